/*
 * Translates between tunnel commands and their bytes, doing no I/O and keeping no state. Each
 * builder calls header() for the 16 bytes that client frames share, fills in its fields from the
 * returned position and returns the whole frame's length. Readers get a payload without its 8-byte
 * header and check the size before they touch a field. After a reader returns false its output may
 * be partly filled, so use it only after true.
 */
#include "velmar/Tunnel/TunnelProtocol.h"

#include <openssl/evp.h>

#include <cstring>

namespace VxTunnels {

namespace {

// `payload` counts the prefix but not the 8 header bytes. Closing a media port passes 8 + 2 = 10
// for a frame of 18 bytes. The result points at out + 16, where the command's own fields start.
std::uint8_t* header(std::uint8_t* out, Command command, std::size_t payload)
{
    put32(out, command);
    put32(out + 4, static_cast<std::uint32_t>(payload));
    std::memcpy(out + 8, kFixedWord, 4);
    put32(out + 12, 0);
    return out + kHeaderSize + kPrefixSize;
}

} // namespace

void put16(std::uint8_t* at, std::uint32_t v)
{
    at[0] = static_cast<std::uint8_t>(v >> 8);
    at[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* at, std::uint32_t v)
{
    at[0] = static_cast<std::uint8_t>(v >> 24);
    at[1] = static_cast<std::uint8_t>(v >> 16);
    at[2] = static_cast<std::uint8_t>(v >> 8);
    at[3] = static_cast<std::uint8_t>(v);
}

std::uint16_t get16(const std::uint8_t* at)
{
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

std::uint32_t get32(const std::uint8_t* at)
{
    // The casts come before the shifts because a byte is promoted to a signed int, and shifting
    // 0x80 or more left by 24 would run into the sign bit.
    return (static_cast<std::uint32_t>(at[0]) << 24) | (static_cast<std::uint32_t>(at[1]) << 16) |
           (static_cast<std::uint32_t>(at[2]) << 8) | at[3];
}

RequestId sipRequestId()
{
    RequestId id{};
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t>(i);
    return id;
}

RequestId mediaRequestId(std::uint32_t key)
{
    RequestId id{};
    // The key is copied as it lies in memory. keyOfMediaRequest copies it back the same way, so it
    // survives the round trip in either byte order.
    std::memcpy(id.data() + 12, &key, 4);
    return id;
}

bool keyOfMediaRequest(const RequestId& id, std::uint32_t& key)
{
    // This also tells the two kinds of identifier apart: the SIP one has 1 at index 1 and is
    // turned down here.
    for (std::size_t i = 0; i < 12; ++i)
        if (id[i] != 0)
            return false;
    std::memcpy(&key, id.data() + 12, 4);
    return true;
}

std::size_t buildEmpty(std::uint8_t* out, Command command)
{
    header(out, command, kPrefixSize);
    return kHeaderSize + kPrefixSize;
}

std::size_t buildVersionVerify(std::uint8_t* out)
{
    std::memcpy(header(out, kVersionVerify, kPrefixSize + 4), kVersionBytes, 4);
    return kHeaderSize + kPrefixSize + 4;
}

std::size_t buildHello(std::uint8_t* out, const std::string& login, const std::string& serverAddress,
                       const std::uint8_t* randomBlock)
{
    // The 44 in helloLength is the 8-byte prefix, 4 + 2 + 2 for authentication and the two text
    // lengths, 16 zero bytes, and three 4-byte words. A 3-byte login and a 9-byte address give 8 +
    // 44 + 3 + 9 + 20 = 84, so the header announces 76.
    const std::size_t total = helloLength(login.size(), serverAddress.size());
    std::uint8_t* p = header(out, kHello, total - kHeaderSize);
    put32(p, 1); // authentication
    p += 4;
    put16(p, static_cast<std::uint32_t>(login.size()));
    p += 2;
    std::memcpy(p, login.data(), login.size());
    p += login.size();
    put16(p, static_cast<std::uint32_t>(serverAddress.size()));
    p += 2;
    std::memcpy(p, serverAddress.data(), serverAddress.size());
    p += serverAddress.size();
    std::memset(p, 0, 16);
    p += 16;
    // The hash word, the random size and the 20 bytes counted by helloLength all hang on the same
    // test for an empty login. Change them together, or the announced length no longer fits the
    // fields.
    put32(p, login.empty() ? 0 : 1); // hash algorithm: MD5
    p += 4;
    // Written as these bytes, not as a big-endian 0x3B.
    p[0] = 0x3B;
    p[1] = p[2] = p[3] = 0;
    p += 4;
    const std::size_t random = login.empty() ? 0 : 20;
    put32(p, static_cast<std::uint32_t>(random));
    p += 4;
    if (random)
        std::memcpy(p, randomBlock, random);
    return total;
}

std::size_t buildChallengeReply(std::uint8_t* out, const std::uint8_t* digest, const std::string& token)
{
    // The fields after the prefix take 4 + 16 + 2 + 32 = 54 bytes. Both sizes are fixed, so
    // `token` must hold at least 32 characters, as hexToken produces.
    std::uint8_t* p = header(out, kChallengeReply, kPrefixSize + 4 + 16 + 2 + 32);
    put32(p, 16);
    std::memcpy(p + 4, digest, 16);
    put16(p + 20, 32);
    std::memcpy(p + 22, token.data(), 32);
    return kHeaderSize + kPrefixSize + 54;
}

std::size_t buildPortRequest(std::uint8_t* out, Command command, const RequestId& id)
{
    std::memcpy(header(out, command, kPrefixSize + 16), id.data(), 16);
    return kHeaderSize + kPrefixSize + 16;
}

std::size_t buildCloseMediaPort(std::uint8_t* out, std::uint16_t port)
{
    put16(header(out, kCloseMediaPort, kPrefixSize + 2), port);
    return kHeaderSize + kPrefixSize + 2;
}

std::size_t buildDisconnect(std::uint8_t* out)
{
    // The terminating zero is not sent. The text has 22 characters, which makes a payload of 8 + 6
    // + 22 = 36 bytes.
    const std::size_t textLength = sizeof kLeaveText - 1;
    std::uint8_t* p = header(out, kDisconnect, kPrefixSize + 6 + textLength);
    put32(p, kLeaveReason);
    put16(p + 4, static_cast<std::uint32_t>(textLength));
    std::memcpy(p + 6, kLeaveText, textLength);
    return kHeaderSize + kPrefixSize + 6 + textLength;
}

std::size_t buildDataHeader(std::uint8_t* out, std::uint16_t tunnelPort, std::uint16_t destinationPort,
                            std::uint32_t address, std::size_t length)
{
    // The data is not touched here, but both the announced payload and the returned total include
    // it, so the caller can send header and data as one block from `out`.
    std::uint8_t* p = header(out, kDataToServer, kPrefixSize + kDataFieldsSize + length);
    put16(p, tunnelPort);
    put16(p + 2, destinationPort);
    // The address goes out last octet first: the network-order bytes reversed.
    const auto* a = reinterpret_cast<const std::uint8_t*>(&address);
    p[4] = a[3];
    p[5] = a[2];
    p[6] = a[1];
    p[7] = a[0];
    put32(p + 8, static_cast<std::uint32_t>(length));
    return kHeaderSize + kPrefixSize + kDataFieldsSize + length;
}

std::vector<std::uint8_t> challengeDigest(const std::uint8_t* challenge, std::size_t length,
                                          const std::string& secret)
{
    std::vector<std::uint8_t> digest(16);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int n = 0;
    // The chain stops at the first step that fails, a null context included. The context is then
    // freed on the one path out, and an empty vector tells the caller that there is no digest.
    const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, challenge, length) == 1 && EVP_DigestUpdate(ctx, ":", 1) == 1 &&
                    EVP_DigestUpdate(ctx, secret.data(), secret.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest.data(), &n) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        digest.clear();
    return digest;
}

std::string hexToken(const std::uint8_t* bytes16)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i)
    {
        // High half first: 0xAF becomes "af".
        out.push_back(digits[bytes16[i] >> 4]);
        out.push_back(digits[bytes16[i] & 15]);
    }
    return out;
}

bool readChallenge(const std::uint8_t* payload, std::size_t size, Challenge& out)
{
    if (size < 16)
        return false;
    out.algorithm = get32(payload + 8);
    out.length = get32(payload + 12);
    // The subtraction can't wrap because size is at least 16 here. With 20 bytes, an announced
    // length of 4 passes and 5 is refused.
    if (out.length > size - 16 || out.length > kMaxChallenge)
        return false;
    out.bytes.assign(payload + 16, payload + 16 + out.length);
    return true;
}

bool readChallengeReply(const std::uint8_t* payload, std::size_t size, ChallengeReply& out)
{
    if (size < 12)
        return false;
    out.blobSize = get32(payload + 8);
    // The first test keeps the second subtraction from wrapping. With 30 bytes and a blob of 10, 8
    // remain: 2 for the key size and at most 6 for the key.
    if (out.blobSize > size - 12 || size - 12 - out.blobSize < 2)
        return false;
    out.keySize = get16(payload + 12 + out.blobSize);
    return out.keySize <= size - 14 - out.blobSize;
}

bool readServerReady(const std::uint8_t* payload, std::size_t size, ServerReady& out)
{
    // The last field read is the 2-byte port at offset 36, hence 38. Bytes 13 to 31 are passed
    // over.
    if (size < 38)
        return false;
    out.word = get32(payload + 8);
    out.newSession = payload[12] != 0;
    out.timeout = get32(payload + 32);
    out.redirectPort = get16(payload + 36);
    return true;
}

bool readPortGrant(const std::uint8_t* payload, std::size_t size, PortGrant& out)
{
    if (size < 26)
        return false;
    std::memcpy(out.id.data(), payload + 8, 16);
    out.port = get16(payload + 24);
    return true;
}

bool readData(const std::uint8_t* payload, std::size_t size, DataPacket& out)
{
    if (size < 20)
        return false;
    out.port = get16(payload + 8);
    const std::uint32_t n = get32(payload + 16);
    if (n > size - 20)
        return false;
    // Points into the caller's payload without copying, so the packet is valid only as long as
    // that buffer is left unchanged.
    out.data = payload + 20;
    out.length = n;
    return true;
}

bool readDisconnect(const std::uint8_t* payload, std::size_t size, DisconnectNotice& out)
{
    if (size < 14)
        return false;
    // The top bit is dropped, so 0x800000C8 reads as 200.
    out.reason = get32(payload + 8) & 0x7FFFFFFFu;
    const std::uint16_t n = get16(payload + 12);
    if (n > size - 14)
        return false;
    out.text.assign(reinterpret_cast<const char*>(payload + 14), n);
    return true;
}

} // namespace VxTunnels
