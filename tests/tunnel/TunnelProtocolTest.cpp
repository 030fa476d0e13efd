// The tunnel's wire format: frames as the client builds them, byte for byte,
// and the readers' checks of what a server sends.

#include "base/Md5.h"
#include "velmar/Tunnel/TunnelDns.h"
#include "velmar/Tunnel/TunnelProtocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace VxTunnels;

namespace {

// No lookup in these tests may reach the system's name servers: until a test
// starts its own dnsmasq, names go to a port where nothing answers.
class NoSystemResolver : public ::testing::Environment
{
public:
    // googletest calls this once, before the first test of the program runs, so the setting holds
    // for all of them until a test changes it.
    void SetUp() override { TunnelDns::setNameServers("127.0.0.1:9"); }
};
// googletest takes ownership of the environment and deletes it, so nothing here frees it. The
// constant exists for its initializer, which registers the environment before main can start the
// tests.
const auto* const kNoSystemResolver = ::testing::AddGlobalTestEnvironment(new NoSystemResolver);

// Takes ints so that values such as 0xDA need no cast at the call. A value above 255 would lose
// its upper bits silently.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<std::uint8_t> out;
    for (int b : list)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// Copies n bytes out for comparison. Nothing checks the range, so from + n must stay within the
// buffer.
std::vector<std::uint8_t> slice(const std::uint8_t* p, std::size_t from, std::size_t n)
{
    return std::vector<std::uint8_t>(p + from, p + from + n);
}

// Expected at bytes 8 to 15 of a frame. These bytes count as payload: a ping has nothing else, so
// it is 16 bytes long and announces 8.
const std::vector<std::uint8_t> kPrefix = bytes({0xDA, 0x1F, 0x7A, 0xD1, 0, 0, 0, 0});

TEST(TunnelFrames, ControlFramesCarryHeaderPrefixAndFields)
{
    std::uint8_t f[kControlRoom];
    // The builders return the size of the whole frame, while bytes 4 to 7 announce only what
    // follows the 8-byte header. The same buffer serves each build in turn, so a frame must be
    // checked before the next one is built.
    ASSERT_EQ(buildEmpty(f, kPing), 16u);
    EXPECT_EQ(slice(f, 0, 8), bytes({0, 0, 0, 1, 0, 0, 0, 8}));
    EXPECT_EQ(slice(f, 8, 8), kPrefix);

    ASSERT_EQ(buildVersionVerify(f), 20u);
    EXPECT_EQ(slice(f, 0, 8), bytes({0, 0, 0, 2, 0, 0, 0, 12}));
    EXPECT_EQ(slice(f, 16, 4), bytes({0x01, 0x00, 0x04, 0x42}));

    // Header 8, prefix 8 and identifier 16 make 32 bytes, of which 24 are announced. The SIP
    // identifier is simply the bytes 0 to 15.
    ASSERT_EQ(buildPortRequest(f, kSipPortRequest, sipRequestId()), 32u);
    EXPECT_EQ(slice(f, 0, 8), bytes({0, 0, 0, 202, 0, 0, 0, 24}));
    EXPECT_EQ(slice(f, 16, 16), bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));

    ASSERT_EQ(buildCloseMediaPort(f, 0x1F90), 18u);
    EXPECT_EQ(slice(f, 4, 4), bytes({0, 0, 0, 10}));
    // The port goes out high byte first, whatever the machine's own order.
    EXPECT_EQ(slice(f, 16, 2), bytes({0x1F, 0x90}));

    ASSERT_EQ(buildDisconnect(f), 44u);
    EXPECT_EQ(slice(f, 4, 4), bytes({0, 0, 0, 36}));
    // A four-byte reason, 200, then a two-byte text length, 22. The text follows without a closing
    // zero: 16 + 4 + 2 + 22 = 44.
    EXPECT_EQ(slice(f, 16, 6), bytes({0, 0, 0, 200, 0, 22}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f + 22), 22), "I'd like to leave now.");
}

TEST(TunnelFrames, MediaRequestIdentifierCarriesTheKeyInMachineOrder)
{
    const RequestId id = mediaRequestId(0x11223344);
    std::uint32_t key = 0;
    // Read back with memcpy rather than compared byte by byte: the last four bytes are 44 33 22 11
    // on a little-endian machine and 11 22 33 44 on a big-endian one.
    std::memcpy(&key, id.data() + 12, 4);
    EXPECT_EQ(key, 0x11223344u);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(id[i], 0);
    std::uint32_t back = 0;
    EXPECT_TRUE(keyOfMediaRequest(id, back));
    EXPECT_EQ(back, 0x11223344u);
    // The SIP identifier must be refused here, or the grant of the SIP port could be taken for
    // that of a media channel.
    EXPECT_FALSE(keyOfMediaRequest(sipRequestId(), back));
}

TEST(TunnelFrames, HelloWithAndWithoutLogin)
{
    std::uint8_t f[kControlRoom];
    std::uint8_t random[20];
    for (int i = 0; i < 20; ++i)
        random[i] = static_cast<std::uint8_t>(0xA0 + i);

    const std::size_t n = buildHello(f, "vmx", "127.0.0.1", random);
    // The 44 are the parts of fixed size: prefix 8, four fields of 4, two text lengths of 2 and 16
    // zero bytes. With login 3, address 9 and random block 20 the frame has 84 bytes and announces
    // 76.
    ASSERT_EQ(n, 8u + 44 + 3 + 9 + 20);
    EXPECT_EQ(slice(f, 0, 8), bytes({0, 0, 0, 200, 0, 0, 0, 76}));
    // Past header and prefix, so the offsets below count from the first field of the Hello.
    const std::uint8_t* p = f + 16;
    EXPECT_EQ(slice(p, 0, 4), bytes({0, 0, 0, 1}));
    EXPECT_EQ(slice(p, 4, 2), bytes({0, 3}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 6), 3), "vmx");
    EXPECT_EQ(slice(p, 9, 2), bytes({0, 9}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 11), 9), "127.0.0.1");
    EXPECT_EQ(slice(p, 20, 16), std::vector<std::uint8_t>(16, 0));
    EXPECT_EQ(slice(p, 36, 4), bytes({0, 0, 0, 1}));
    // Here the byte that is not zero comes first, while the other four-byte fields have it last.
    // The order is part of the wire format and must stay as it is.
    EXPECT_EQ(slice(p, 40, 4), bytes({0x3B, 0, 0, 0}));
    EXPECT_EQ(slice(p, 44, 4), bytes({0, 0, 0, 20}));
    EXPECT_EQ(slice(p, 48, 20), slice(random, 0, 20));

    // Without a login: flag and random-block length zero, no block.
    const std::size_t m = buildHello(f, "", "10.1.2.3", random);
    // Only the 8 characters of the address are added to the fixed parts: 8 + 44 + 8 = 60 bytes.
    ASSERT_EQ(m, 8u + 44 + 8);
    EXPECT_EQ(slice(f, 4, 4), bytes({0, 0, 0, 52}));
    EXPECT_EQ(slice(f + 16, 30, 4), bytes({0, 0, 0, 0}));
    EXPECT_EQ(slice(f + 16, 38, 4), bytes({0, 0, 0, 0}));
}

TEST(TunnelFrames, ChallengeReplyIsTheDigestOverChallengeColonSecret)
{
    const std::vector<std::uint8_t> challenge(20, 0x42); // 20 bytes: all of them count
    const auto digest = challengeDigest(challenge.data(), challenge.size(), "271828");
    ASSERT_EQ(digest.size(), 16u);
    // Worked out a second way: the byte 0x42 is the letter B, so the digest is that of twenty B's
    // followed by ":271828".
    EXPECT_EQ(hexToken(digest.data()), vx::md5Hex(std::string(20, '\x42') + ":271828"));
    // Leaving out the last four bytes gives another digest, so the length passed in counts and is
    // not cut to 16.
    EXPECT_NE(challengeDigest(challenge.data(), 16, "271828"), digest);

    std::uint8_t tokenBytes[16];
    for (int i = 0; i < 16; ++i)
        tokenBytes[i] = static_cast<std::uint8_t>(i * 17);
    const std::string token = hexToken(tokenBytes);
    EXPECT_EQ(token, "00112233445566778899aabbccddeeff");

    std::uint8_t f[kControlRoom];
    // 8 + 8 + 4 + 16 + 2 + 32 = 70. The digest has a four-byte length in front of it, the token a
    // two-byte one.
    ASSERT_EQ(buildChallengeReply(f, digest.data(), token), 70u);
    EXPECT_EQ(slice(f, 0, 8), bytes({0, 0, 0, 100, 0, 0, 0, 62}));
    EXPECT_EQ(slice(f, 16, 4), bytes({0, 0, 0, 16}));
    EXPECT_EQ(slice(f, 20, 16), digest);
    EXPECT_EQ(slice(f, 36, 2), bytes({0, 32}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f + 38), 32), token);
}

TEST(TunnelFrames, DataWritesPortsAndTheAddressLastOctetFirst)
{
    std::vector<std::uint8_t> f(kDataFrameRoom);
    // The data is put in place first, at offset 28. buildDataHeader then fills the 28 bytes before
    // it and must leave it alone, which saves copying the data again.
    std::memcpy(f.data() + 28, "abc", 3);
    in_addr a{};
    inet_pton(AF_INET, "10.1.2.3", &a);
    ASSERT_EQ(buildDataHeader(f.data(), 4000, 5060, a.s_addr, 3), 31u);
    EXPECT_EQ(slice(f.data(), 0, 8), bytes({0, 0, 0, 205, 0, 0, 0, 23}));
    EXPECT_EQ(slice(f.data(), 8, 8), kPrefix);
    EXPECT_EQ(slice(f.data(), 16, 12), bytes({0x0F, 0xA0, 0x13, 0xC4, 3, 2, 1, 10, 0, 0, 0, 3}));
    inet_pton(AF_INET, "192.0.2.7", &a);
    buildDataHeader(f.data(), 1, 2, a.s_addr, 0);
    EXPECT_EQ(slice(f.data(), 20, 4), bytes({0x07, 0x02, 0x00, 0xC0}));
}

// What a server sends is only read within its payload.
TEST(TunnelFrames, ReadersRefuseFieldsOutsideThePayload)
{
    // Eight bytes stand in for the prefix. The readers get the payload without the frame header,
    // and they accept zeros here.
    std::vector<std::uint8_t> p(8, 0);
    auto add32 = [&p](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            p.push_back(static_cast<std::uint8_t>(v >> s));
    };
    Challenge c;
    add32(1);
    add32(16);
    // The payload is now 32 bytes: prefix 8, a first field of 4, the length at bytes 12 to 15, and
    // 16 bytes of challenge.
    p.resize(p.size() + 16, 7);
    EXPECT_TRUE(readChallenge(p.data(), p.size(), c));
    EXPECT_EQ(c.bytes.size(), 16u);
    EXPECT_FALSE(readChallenge(p.data(), p.size() - 1, c)) << "announced 16, 15 there";
    p[15] = 0xFF; // length 0x000000FF
    EXPECT_FALSE(readChallenge(p.data(), p.size(), c));
    // Twelve bytes end just before the length field, so the reader has to refuse before it reads
    // that field.
    EXPECT_FALSE(readChallenge(p.data(), 12, c));

    using Reader = std::function<bool(const std::vector<std::uint8_t>&)>;
    // These wrappers give the readers one signature, so that a single table can hold them all.
    // What was read is dropped; only the verdict counts.
    const Reader asData = [](const auto& p) { DataPacket d; return readData(p.data(), p.size(), d); };
    const Reader asGrant = [](const auto& p) { PortGrant g; return readPortGrant(p.data(), p.size(), g); };
    const Reader asDisconnect = [](const auto& p) { DisconnectNotice n; return readDisconnect(p.data(), p.size(), n); };
    const Reader asReply = [](const auto& p) { ChallengeReply r; return readChallengeReply(p.data(), p.size(), r); };
    const Reader asReady = [](const auto& p) { ServerReady r; return readServerReady(p.data(), p.size(), r); };
    struct Case
    {
        const char* what;
        Reader read;
        std::vector<std::uint8_t> payload;
        bool accepted;
    };
    std::vector<std::uint8_t> data(8, 0);
    // The port is 0x1000 and the length, at bytes 16 to 19, is 4. Raising byte 19 to 5 below
    // announces one byte more than there is.
    data.insert(data.end(), {0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 'a', 'b', 'c', 'd'});
    std::vector<std::uint8_t> dataLong(data);
    dataLong[19] = 5;
    std::vector<std::uint8_t> grant(26, 0);
    std::vector<std::uint8_t> disconnect(8, 0);
    // The reason is 200 with bit 31 set. Byte 13 is the low byte of the text length, so 3 there
    // reaches one byte past "ok".
    disconnect.insert(disconnect.end(), {0x80, 0, 0, 200, 0, 2, 'o', 'k'});
    std::vector<std::uint8_t> disconnectLong(disconnect);
    disconnectLong[13] = 3;
    std::vector<std::uint8_t> reply(8, 0);
    // A digest of 2 bytes, then a key length of 1 at bytes 14 and 15 and the key itself. With byte
    // 15 set to 9, eight of the announced bytes are missing.
    reply.insert(reply.end(), {0, 0, 0, 2, 9, 9, 0, 1, 5});
    std::vector<std::uint8_t> replyLong(reply);
    replyLong[15] = 9;
    const std::vector<Case> cases = {
        {"data", asData, data, true},
        {"data longer than its frame", asData, dataLong, false},
        {"grant", asGrant, grant, true},
        {"grant cut short", asGrant, std::vector<std::uint8_t>(25, 0), false},
        {"disconnect", asDisconnect, disconnect, true},
        {"disconnect text beyond the frame", asDisconnect, disconnectLong, false},
        {"challenge reply", asReply, reply, true},
        {"challenge reply key beyond the frame", asReply, replyLong, false},
        {"server ready", asReady, std::vector<std::uint8_t>(38, 0), true},
        {"server ready cut short", asReady, std::vector<std::uint8_t>(37, 0), false},
    };
    for (const Case& k : cases)
        EXPECT_EQ(k.read(k.payload), k.accepted) << k.what;
    DataPacket d;
    ASSERT_TRUE(readData(data.data(), data.size(), d));
    EXPECT_EQ(d.port, 0x1000);
    // The data has no closing zero, so the string must be built with its length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data), d.length), "abcd");
    DisconnectNotice n;
    ASSERT_TRUE(readDisconnect(disconnect.data(), disconnect.size(), n));
    EXPECT_EQ(n.reason, 200u) << "bit 31 of the reason is cleared";
    EXPECT_EQ(n.text, "ok");
}

TEST(TunnelNames, AddressLiterals)
{
    struct Case
    {
        const char* text;
        bool literal;
    };
    // The whole text has to be an address. Short forms such as 1.2.3, an octet above 255 or a
    // trailing letter make it a name, and so does a name that merely starts with hex digits. Empty
    // text is no literal either.
    for (const Case& c : std::vector<Case>{{"10.0.0.5", true},
                                          {"198.51.100.20", true},
                                          {"256.1.1.1", false},
                                          {"1.2.3", false},
                                          {"1.2.3.4.5", false},
                                          {"1.2.3.4x", false},
                                          {"::1", true},
                                          {"fe80::1", true},
                                          {"2001:db8::1", true},
                                          {"tunnel.example", false},
                                          {"deadbeef.example", false},
                                          {"", false}})
        EXPECT_EQ(isAddressLiteral(c.text), c.literal) << c.text;
}

} // namespace
