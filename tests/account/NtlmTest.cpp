// NTLM messages and the NTLMv2 computation, checked against the published
// NTLMSSP example (user "User", domain "Domain", password "Password").

#include "base/Ntlm.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Velmar::Ntlm;

namespace {

// Checks the NTLM code from the bottom up: digests, the NTLMv2 hash and responses, then the three
// messages of the handshake. Expected bytes are written as hex text and decoded by a helper, while
// message fields are read back at fixed offsets as little-endian numbers. Incoming challenges are
// assembled by hand, so that single fields can be damaged and the parser's refusal observed.
Bytes hex(const char* s)
{
    Bytes out;
    // Stops at the terminator or at a lone last digit, so "abc" yields just 0xab.
    for (; s[0] && s[1]; s += 2)
    {
        while (*s == ' ')
            ++s;
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(s, 2), nullptr, 16)));
    }
    return out;
}

// The published example's target information: NetBIOS domain "Domain",
// NetBIOS computer "Server", end of list.
Challenge exampleChallenge()
{
    Challenge c;
    c.unicode = true;
    c.flags = 0xe28a8233;
    const Bytes sc = hex("0123456789abcdef");
    std::memcpy(c.serverChallenge, sc.data(), 8);
    c.targetName = "Domain";
    c.targetInfo = hex("02000c0044006f006d00610069006e00" "01000c00530065007200760065007200" "00000000");
    return c;
}

// Reads little-endian: bytes 07 82 08 a2 give 0xa2088207. The top byte is widened to unsigned
// first, since shifting a promoted int by 24 could run into the sign bit.
std::uint32_t get32(const Bytes& b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

} // namespace

TEST(NtlmVectors, PublishedNtlmV2Example)
{
    const Bytes v2 = ntlmV2Hash("User", "Domain", "Password", true);
    EXPECT_EQ(v2, hex("0c868a403bfd7a93a3001ef22ef02e3f"));

    // The time (0) and the nonce are passed in rather than generated, which makes the responses
    // reproducible. The nonce reappears as the last 8 of the LM response's 24 bytes.
    const std::uint8_t nonce[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    const Responses r = computeResponses(v2, exampleChallenge(), 0, nonce);
    EXPECT_EQ(r.lm, hex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));
    // The target information is 36 bytes, so the response is 84: a 16-byte proof, the 28 bytes
    // checked below, the target information and 4 more.
    ASSERT_EQ(r.nt.size(), exampleChallenge().targetInfo.size() + 48);
    EXPECT_EQ(Bytes(r.nt.begin(), r.nt.begin() + 16), hex("68cd0ab851e51c96aabc927bebef6a1c"));
    // The blob after the proof: version 1.1, time 0, the nonce, the target information.
    EXPECT_EQ(Bytes(r.nt.begin() + 16, r.nt.begin() + 44),
              hex("0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000"));
}

TEST(NtlmVectors, Primitives)
{
    EXPECT_EQ(md4(Bytes()), hex("31d6cfe0d16ae931b73c59d7e0c089c0"));
    const std::string abc = "abc";
    EXPECT_EQ(md4(Bytes(abc.begin(), abc.end())), hex("a448017aaf21d8525fc10ae87aa6729d"));
    // RFC 2104 test case 2.
    const std::string key = "Jefe", data = "what do ya want for nothing?";
    EXPECT_EQ(hmacMd5(Bytes(key.begin(), key.end()), Bytes(data.begin(), data.end())),
              hex("750c783e6ab0b503eaa86e310a5db738"));
}

TEST(NtlmMessages, NegotiateIs41Bytes)
{
    const Bytes m = negotiateMessage();
    ASSERT_EQ(m.size(), 41u);
    // Comparing 8 bytes includes the terminating zero, which is part of the signature.
    EXPECT_EQ(std::memcmp(m.data(), "NTLMSSP", 8), 0);
    EXPECT_EQ(get32(m, 8), 1u);
    EXPECT_EQ(get32(m, 12), 0xa2088207u);
    // 41 bytes are 13 full groups of three plus two bytes, so 14 groups of four characters.
    EXPECT_EQ(base64(m).size(), 56u);
}

namespace {

// A challenge message with the given parts and flags.
Bytes challenge(std::uint32_t flags, const Bytes& name, const Bytes& info, std::size_t nameOffset = 48)
{
    // The fixed header takes 48 bytes; the name and then the information follow it. The nameOffset
    // argument changes only the header field, not where the name is placed.
    Bytes m(48, 0);
    std::memcpy(m.data(), "NTLMSSP", 8);
    m[8] = 2;
    m[12] = static_cast<std::uint8_t>(name.size());
    m[13] = static_cast<std::uint8_t>(name.size() >> 8);
    m[16] = static_cast<std::uint8_t>(nameOffset);
    m[17] = static_cast<std::uint8_t>(nameOffset >> 8);
    for (int i = 0; i < 4; ++i)
        m[20 + i] = static_cast<std::uint8_t>(flags >> (8 * i));
    // The server challenge is the bytes 1 to 8, so its last byte must parse as 8.
    for (int i = 0; i < 8; ++i)
        m[24 + i] = static_cast<std::uint8_t>(i + 1);
    const std::size_t infoOffset = 48 + name.size();
    // Only the low length byte is written, so info must stay under 256 bytes. The name has both
    // bytes because one test passes 256 of them.
    m[40] = static_cast<std::uint8_t>(info.size());
    m[44] = static_cast<std::uint8_t>(infoOffset);
    m[45] = static_cast<std::uint8_t>(infoOffset >> 8);
    m.insert(m.end(), name.begin(), name.end());
    m.insert(m.end(), info.begin(), info.end());
    return m;
}

// The smallest set used here that parses: dropping either of the first two flags gets the message
// refused, while dropping Unicode only changes how the name is decoded.
constexpr std::uint32_t kGood = kNegotiateNtlm | kNegotiateExtendedSessionSecurity | kNegotiateUnicode;

} // namespace

TEST(NtlmMessages, ChallengeParsing)
{
    const Bytes info = hex("0000000000");
    {
        const auto c = parseChallenge(challenge(kGood, characterForm("DOM", true), info));
        ASSERT_TRUE(c);
        EXPECT_TRUE(c->unicode);
        EXPECT_EQ(c->targetName, "DOM");
        EXPECT_EQ(c->targetInfo, info);
        EXPECT_EQ(c->serverChallenge[7], 8);
    }
    {
        const auto c = parseChallenge(challenge(kGood & ~kNegotiateUnicode, characterForm("DOM", false), info));
        ASSERT_TRUE(c);
        EXPECT_EQ(c->targetName, "DOM");
    }
    // No extended session security, no NTLM: refused.
    EXPECT_FALSE(parseChallenge(challenge(kGood & ~kNegotiateExtendedSessionSecurity, {}, info)));
    EXPECT_FALSE(parseChallenge(challenge(kGood & ~kNegotiateNtlm, {}, info)));
    // A target name of 256 bytes or more is left out.
    {
        // The oversized name does not fail the message; parsing succeeds with an empty name.
        const auto c = parseChallenge(challenge(kGood, Bytes(256, 'x'), info));
        ASSERT_TRUE(c);
        EXPECT_EQ(c->targetName, "");
    }
    // Buffers that point outside the message.
    Bytes outside = challenge(kGood, characterForm("DOM", true), info);
    // The message is 59 bytes long (48 + 6 + 5), so a name offset of 240 lies past its end.
    outside[16] = 0xF0;
    EXPECT_FALSE(parseChallenge(outside));
    Bytes longInfo = challenge(kGood, {}, info);
    // Claims 255 bytes of information at offset 48 in a message of 53.
    longInfo[40] = 0xFF;
    EXPECT_FALSE(parseChallenge(longInfo));
    // Not a type 2 message, or too short.
    Bytes type3 = challenge(kGood, {}, info);
    type3[8] = 3;
    EXPECT_FALSE(parseChallenge(type3));
    EXPECT_FALSE(parseChallenge(Bytes(20, 0)));
}

// Time and nonce are not supplied here, so lengths and offsets are checked instead of response
// bytes. In Unicode the domain starts at 180, the user at 186 and the workstation at 196, for 218
// bytes in total; with one byte per character the total is 199.
TEST(NtlmMessages, AuthenticateLayout)
{
    for (bool unicode : {true, false})
    {
        Challenge c = exampleChallenge();
        // Only this member changes while flags stays the same, so the string encoding must follow
        // the member.
        c.unicode = unicode;
        c.targetName = "Dom";
        const Bytes m = authenticateMessage(c, "alice", "pw");
        ASSERT_FALSE(m.empty());
        const std::size_t k = unicode ? 2 : 1;
        const std::size_t ntLength = c.targetInfo.size() + 48;
        EXPECT_EQ(get32(m, 8), 3u);
        EXPECT_EQ(m[12], 24);        // LM response length
        EXPECT_EQ(get32(m, 16), 72u); // LM response offset
        EXPECT_EQ(m[20], ntLength);
        EXPECT_EQ(get32(m, 24), 96u);
        EXPECT_EQ(get32(m, 32), 96u + ntLength); // domain follows the NT response
        EXPECT_EQ(m[28], 3 * k);
        EXPECT_EQ(get32(m, 40), 96u + ntLength + 3 * k); // then the user
        EXPECT_EQ(m[36], 5 * k);
        EXPECT_EQ(m[44], 11 * k); // "WORKSTATION"
        EXPECT_EQ(get32(m, 60), c.flags & ~0x00010000u);
        EXPECT_EQ(m.size(), 96u + ntLength + (3 + 5 + 11) * k);
        // Holds for both encodings, because UTF-16 little-endian puts the low byte of 'a' first.
        EXPECT_EQ(m[96 + ntLength + 3 * k], 'a');
    }
}

TEST(NtlmMessages, Base64RoundTrip)
{
    // Lengths 1 to 4 cover two padding characters, one, none, and a second group.
    for (const char* text : {"", "a", "ab", "abc", "abcd"})
    {
        const Bytes b(text, text + std::strlen(text));
        const auto back = unbase64(base64(b));
        if (b.empty())
            EXPECT_FALSE(back);
        else
        {
            ASSERT_TRUE(back) << text;
            EXPECT_EQ(*back, b);
        }
    }
    EXPECT_FALSE(unbase64("not base64!"));
}
