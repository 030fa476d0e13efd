/*
 * Builds the client side of an NTLMv2 exchange and the base64 text form of its messages.
 * negotiateMessage opens the exchange, parseChallenge checks the server's reply and extracts its
 * fields, and authenticateMessage turns that Challenge plus the credentials into the final
 * message. There the password becomes a v2 hash, computeResponses keys both responses with it, and
 * buildAuthenticate lays them out. Failures travel as an empty Bytes or nullopt, so callers must
 * test results before sending. The shared state is the MD4 algorithm, loaded once per process.
 */
#include "base/Ntlm.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

namespace Velmar {
namespace Ntlm {

namespace {

// Also bounds the NT response: target info of at most 2048 bytes plus 48 gives 2096, well within a
// security buffer's 16-bit length.
constexpr std::size_t kMaxChallenge = 2048;
const std::uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// Little-endian: bytes 34 12 read as 0x1234. There is no bounds check, so callers must have
// verified the message size.
std::uint16_t get16(const Bytes& b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t get32(const Bytes& b, std::size_t at)
{
    // Widened before shifting, because a top byte of 0x80 or more shifted by 24 would not fit a
    // signed int.
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8)
           | (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Keeps just the low 16 bits of v; higher bits are dropped silently.
void put16(Bytes& b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A security buffer: length, maximum length, offset.
void putBuffer(Bytes& b, std::size_t at, std::size_t length, std::size_t offset)
{
    put16(b, at, static_cast<std::uint32_t>(length));
    put16(b, at + 2, static_cast<std::uint32_t>(length));
    put32(b, at + 4, static_cast<std::uint32_t>(offset));
}

// The buffer described at `at`, or nothing when it does not lie inside `m`.
std::optional<std::pair<std::size_t, std::size_t>> buffer(const Bytes& m, std::size_t at)
{
    const std::size_t length = get16(m, at);
    const std::size_t offset = get32(m, at + 4);
    // Comparing with the bytes left avoids a sum that could wrap where size_t has 32 bits. In a
    // 50-byte message, offset 48 allows length 2 but not 3.
    if (offset > m.size() || length > m.size() - offset)
        return std::nullopt;
    return std::make_pair(offset, length);
}

std::string upper(const std::string& s)
{
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// MD4 lives in OpenSSL's legacy provider; it is loaded into a library context
// of our own so that nothing else in the process sees legacy algorithms.
EVP_MD* md4Algorithm()
{
    static std::once_flag once;
    static EVP_MD* md = nullptr;
    // A failed load is remembered too: md stays null and each later call returns null without
    // retrying. On success the algorithm is kept for the life of the process.
    std::call_once(once, [] {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        if (!ctx)
            return;
        if (!OSSL_PROVIDER_load(ctx, "legacy") || !OSSL_PROVIDER_load(ctx, "default"))
            return;
        md = EVP_MD_fetch(ctx, "MD4", nullptr);
    });
    return md;
}

} // namespace

// Message type 1: signature, type at byte 8, flags at byte 12. The remaining bytes stay zero, so
// no domain or workstation is named.
Bytes negotiateMessage()
{
    Bytes m(41, 0);
    std::memcpy(m.data(), kSignature, 8);
    put32(m, 8, 1);
    put32(m, 12, kNegotiateFlags);
    return m;
}

std::optional<Challenge> parseChallenge(const Bytes& m)
{
    // The 48-byte minimum covers each fixed field read below, the last being the target info
    // descriptor at bytes 40 to 47.
    if (m.size() < 48 || m.size() > kMaxChallenge || std::memcmp(m.data(), kSignature, 8) != 0 || get32(m, 8) != 2)
        return std::nullopt;
    Challenge c;
    c.flags = get32(m, 20);
    c.unicode = (c.flags & kNegotiateUnicode) != 0;
    if (!(c.flags & kNegotiateNtlm) || !(c.flags & kNegotiateExtendedSessionSecurity))
        return std::nullopt;
    const auto name = buffer(m, 12);
    const auto info = buffer(m, 40);
    if (!name || !info)
        return std::nullopt;
    // A name of 256 bytes or more is not rejected; targetName just stays empty, and the hash and
    // the reply then both use an empty domain.
    if (name->second > 0 && name->second < 256)
    {
        // In Unicode form this keeps the low byte of each two-byte unit, so 12 bytes give 6
        // characters. characterForm later restores the zero high bytes.
        for (std::size_t i = 0; i < name->second; i += c.unicode ? 2 : 1)
            c.targetName.push_back(static_cast<char>(m[name->first + i]));
    }
    std::memcpy(c.serverChallenge, m.data() + 24, 8);
    c.targetInfo.assign(m.begin() + static_cast<std::ptrdiff_t>(info->first),
                        m.begin() + static_cast<std::ptrdiff_t>(info->first + info->second));
    return c;
}

Bytes hmacMd5(const Bytes& key, const Bytes& data)
{
    Bytes out(16);
    unsigned int n = 16;
    if (!HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n))
        return Bytes();
    return out;
}

Bytes md4(const Bytes& data)
{
    EVP_MD* md = md4Algorithm();
    if (!md)
        return Bytes();
    Bytes out(16);
    unsigned int n = 16;
    if (!EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr))
        return Bytes();
    return out;
}

// Widens byte by byte without decoding: "ab" becomes 61 00 62 00 in Unicode form and 61 62
// otherwise.
Bytes characterForm(const std::string& text, bool unicode)
{
    Bytes out;
    out.reserve(text.size() * 2);
    for (char c : text)
    {
        out.push_back(static_cast<std::uint8_t>(c));
        if (unicode)
            out.push_back(0);
    }
    return out;
}

Bytes ntlmV2Hash(const std::string& user, const std::string& domain, const std::string& password, bool unicode)
{
    const Bytes ntHash = md4(characterForm(password, unicode));
    if (ntHash.empty())
        return Bytes();
    // The user name is upper-cased for the hash but the domain is used as received;
    // buildAuthenticate sends the user name in its original case.
    return hmacMd5(ntHash, characterForm(upper(user) + domain, unicode));
}

Responses computeResponses(const Bytes& v2Hash, const Challenge& challenge, std::uint64_t timestamp,
                           const std::uint8_t clientNonce[8])
{
    // Layout: proof in 0 to 15, fixed header at 16, timestamp at 24, client nonce at 32, target
    // info from 44, then four zero bytes. Target info of 100 bytes gives a 148-byte response.
    Bytes blob(challenge.targetInfo.size() + 48, 0);
    // Parked here temporarily so that the HMAC input, byte 8 onward, is the server challenge
    // followed by the blob. Writing the 16-byte proof then overwrites it, so this order matters.
    std::memcpy(blob.data() + 8, challenge.serverChallenge, 8);
    put32(blob, 16, 0x00000101);
    for (int i = 0; i < 8; ++i)
        blob[24 + i] = static_cast<std::uint8_t>(timestamp >> (8 * i));
    std::memcpy(blob.data() + 32, clientNonce, 8);
    if (!challenge.targetInfo.empty())
        std::memcpy(blob.data() + 44, challenge.targetInfo.data(), challenge.targetInfo.size());
    Responses r;
    const Bytes proof = hmacMd5(v2Hash, Bytes(blob.begin() + 8, blob.end()));
    std::memcpy(blob.data(), proof.data(), 16);
    r.nt = std::move(blob);

    // The LM response is an HMAC over both challenges followed by the client nonce: 16 + 8 = 24
    // bytes.
    Bytes lmData(challenge.serverChallenge, challenge.serverChallenge + 8);
    lmData.insert(lmData.end(), clientNonce, clientNonce + 8);
    r.lm = hmacMd5(v2Hash, lmData);
    r.lm.insert(r.lm.end(), clientNonce, clientNonce + 8);
    return r;
}

Bytes buildAuthenticate(const Challenge& challenge, const std::string& user, const Responses& responses)
{
    const Bytes domain = characterForm(challenge.targetName, challenge.unicode);
    const Bytes userText = characterForm(user, challenge.unicode);
    const Bytes workstation = characterForm("WORKSTATION", challenge.unicode);
    // Payloads follow the 72-byte header back to back. With a 24-byte LM and a 148-byte NT
    // response, NT starts at 96 and the domain at 244; the descriptors below must use these same
    // offsets.
    const std::size_t ntOffset = 72 + responses.lm.size();
    const std::size_t domainOffset = ntOffset + responses.nt.size();
    const std::size_t userOffset = domainOffset + domain.size();
    const std::size_t workstationOffset = userOffset + userText.size();
    Bytes m(workstationOffset + workstation.size(), 0);
    std::memcpy(m.data(), kSignature, 8);
    put32(m, 8, 3);
    putBuffer(m, 12, responses.lm.size(), 72);
    putBuffer(m, 20, responses.nt.size(), ntOffset);
    putBuffer(m, 28, domain.size(), domainOffset);
    putBuffer(m, 36, userText.size(), userOffset);
    putBuffer(m, 44, workstation.size(), workstationOffset);
    putBuffer(m, 52, 0, 0);
    // Echoes the server's flags with this one bit cleared, so the text encoding announced matches
    // the one used for the names above.
    put32(m, 60, challenge.flags & ~0x00010000u);
    std::memcpy(m.data() + 72, responses.lm.data(), responses.lm.size());
    std::memcpy(m.data() + ntOffset, responses.nt.data(), responses.nt.size());
    std::memcpy(m.data() + domainOffset, domain.data(), domain.size());
    std::memcpy(m.data() + userOffset, userText.data(), userText.size());
    std::memcpy(m.data() + workstationOffset, workstation.data(), workstation.size());
    return m;
}

Bytes authenticateMessage(const Challenge& challenge, const std::string& user, const std::string& password)
{
    const Bytes hash = ntlmV2Hash(user, challenge.targetName, password, challenge.unicode);
    // Empty when MD4 is unavailable or a digest failed; stopping here keeps computeResponses from
    // running without a key.
    if (hash.size() != 16)
        return Bytes();
    std::uint8_t nonce[8];
    if (RAND_bytes(nonce, sizeof nonce) != 1)
        return Bytes();
    return buildAuthenticate(challenge, user, computeResponses(hash, challenge, fileTimeNow(), nonce));
}

std::string base64(const Bytes& data)
{
    // The extra byte holds the terminating NUL that EVP_EncodeBlock writes: 5 bytes need 8
    // characters plus 1. The resize below drops it.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

std::optional<Bytes> unbase64(const std::string& text)
{
    // Whitespace is removed first so that line-wrapped text passes the multiple-of-four check.
    // Empty text gives nullopt, not an empty result.
    std::string t;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            t.push_back(c);
    if (t.empty() || t.size() % 4 != 0)
        return std::nullopt;
    Bytes out(t.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(t.data()),
                                  static_cast<int>(t.size()));
    if (n < 0)
        return std::nullopt;
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as data.
    if (t.size() >= 1 && t[t.size() - 1] == '=')
        --size;
    // With two padding characters both checks apply: 8 characters ending in "==" decode to 6
    // bytes, trimmed to 4.
    if (t.size() >= 2 && t[t.size() - 2] == '=')
        --size;
    out.resize(size);
    return out;
}

std::uint64_t fileTimeNow()
{
    const auto since1970 = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    // Counts 100-nanosecond ticks from 1601 instead of seconds from 1970, with whole-second
    // precision; Unix time 0 becomes 116444736000000000.
    return (static_cast<std::uint64_t>(since1970) + 11644473600ULL) * 10000000ULL;
}

} // namespace Ntlm
} // namespace Velmar
