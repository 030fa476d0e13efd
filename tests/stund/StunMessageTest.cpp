/*
 * Pins the STUN codec to exact bytes and to its accept and reject rules. Small helpers turn hex
 * text into wire bytes and back and build messages with a fixed transaction ID; the tests then
 * encode, compare with expected hex, decode and inspect the result, or pass hand-made packets
 * straight to the decoder. Table-driven cases name the failing row. Message integrity, binding
 * requests, server-name parsing and the printing helpers are checked on their own.
 */
#include "stund/stun.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Spaces are dropped before pairing, so the hex can be grouped freely. Digits are read in twos,
// and an odd last digit is ignored: "0102 0" gives two bytes.
std::string fromHex(std::string hex)
{
    std::string out;
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

std::string toHex(const std::string& bytes)
{
    static const char* d = "0123456789abcdef";
    std::string out;
    // unsigned char keeps bytes from 0x80 up positive; with a signed char the shift would give a
    // negative index into d.
    for (unsigned char c : bytes)
    {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

const std::string kId = "000102030405060708090a0b0c0d0e0f";

// The ID bytes are 0 to 15, the same sequence as kId, so expected packets can be built from that
// text. The length field is left for the encoder.
StunMessage baseMessage(std::uint16_t type)
{
    StunMessage m;
    m.msgHdr.msgType = type;
    for (int i = 0; i < 16; ++i)
        m.msgHdr.id[i] = static_cast<std::uint8_t>(i);
    return m;
}

StunAtrAddress addr(std::uint32_t a, std::uint16_t port)
{
    StunAtrAddress r;
    r.family = IPv4Family;
    r.ipv4 = StunAddress{port, a};
    return r;
}

// With an empty password no MESSAGE-INTEGRITY is added, which is why the golden packets hold just
// the attributes they list.
std::string encode(const StunMessage& m, const std::string& password = "")
{
    char buf[2048];
    unsigned int n = stunSerializeMessage(buf, sizeof buf, m, stunMakeString(password), false);
    return std::string(buf, n);
}

struct Golden
{
    const char* name;
    std::function<void(StunMessage&)> fill;
    const char* attributes; // hex after the header
    std::function<void(const StunMessage&)> check;
};

TEST(StunMessage, EveryAttributeEncodesToItsGoldenBytesAndDecodesBack)
{
    const std::uint32_t a = 0xC0000201; // 192.0.2.1
    const std::vector<Golden> table = {
        {"MAPPED-ADDRESS", [&](StunMessage& m) { m.hasMappedAddress = true; m.mappedAddress = addr(a, 3478); },
         "0001 0008 0001 0d96 c0000201",
         [&](const StunMessage& m) { EXPECT_EQ(m.mappedAddress.ipv4, (StunAddress{3478, a})); }},
        {"RESPONSE-ADDRESS", [&](StunMessage& m) { m.hasResponseAddress = true; m.responseAddress = addr(a, 1); },
         "0002 0008 0001 0001 c0000201",
         [&](const StunMessage& m) { EXPECT_TRUE(m.hasResponseAddress); }},
        {"CHANGE-REQUEST", [](StunMessage& m) { m.hasChangeRequest = true; m.changeRequest.value = 6; },
         "0003 0004 00000006",
         [](const StunMessage& m) { EXPECT_EQ(m.changeRequest.value, 6u); }},
        {"SOURCE-ADDRESS", [&](StunMessage& m) { m.hasSourceAddress = true; m.sourceAddress = addr(a, 65535); },
         "0004 0008 0001 ffff c0000201",
         [&](const StunMessage& m) { EXPECT_EQ(m.sourceAddress.ipv4.port, 65535); }},
        {"CHANGED-ADDRESS", [&](StunMessage& m) { m.hasChangedAddress = true; m.changedAddress = addr(0x7F000002, 3479); },
         "0005 0008 0001 0d97 7f000002",
         [](const StunMessage& m) { EXPECT_EQ(m.changedAddress.ipv4, (StunAddress{3479, 0x7F000002})); }},
        {"USERNAME", [](StunMessage& m) { m.hasUsername = true; m.username = stunMakeString("abcd"); },
         "0006 0004 61626364",
         [](const StunMessage& m) { EXPECT_STREQ(m.username.value, "abcd"); }},
        {"PASSWORD", [](StunMessage& m) { m.hasPassword = true; m.password = stunMakeString("wxyz1234"); },
         "0007 0008 7778797a31323334",
         [](const StunMessage& m) { EXPECT_EQ(m.password.sizeValue, 8); }},
        {"ERROR-CODE 401", [](StunMessage& m) { stunFillErrorResponse(m, 4, 1, "Unauthorized"); m.msgHdr.msgType = 0x0101; },
         "0009 0010 0000 04 01 556e617574686f72697a6564",
         [](const StunMessage& m) {
             EXPECT_EQ(m.errorCode.errorClass, 4);
             EXPECT_EQ(m.errorCode.number, 1);
             EXPECT_STREQ(m.errorCode.reason, "Unauthorized");
         }},
        {"UNKNOWN-ATTRIBUTES, odd count repeats the last",
         [](StunMessage& m) {
             // Three types take 6 bytes, and attributes are kept to multiples of four, so the last
             // one is written again to reach 8. The decoder cannot tell the repeat from a real
             // entry and reports four.
             m.hasUnknownAttributes = true;
             m.unknownAttributes.numAttributes = 3;
             m.unknownAttributes.attrType[0] = 0x20;
             m.unknownAttributes.attrType[1] = 0x21;
             m.unknownAttributes.attrType[2] = 0x22;
         },
         "000a 0008 0020 0021 0022 0022",
         [](const StunMessage& m) {
             EXPECT_EQ(m.unknownAttributes.numAttributes, 4);
             EXPECT_EQ(m.unknownAttributes.attrType[3], 0x22);
         }},
        {"REFLECTED-FROM", [&](StunMessage& m) { m.hasReflectedFrom = true; m.reflectedFrom = addr(0x0A000001, 0); },
         "000b 0008 0001 0000 0a000001",
         [](const StunMessage& m) { EXPECT_EQ(m.reflectedFrom.ipv4.addr, 0x0A000001u); }},
    };

    for (const Golden& g : table)
    {
        SCOPED_TRACE(g.name);
        StunMessage m = baseMessage(0x0101);
        g.fill(m);
        std::string attrs = fromHex(g.attributes);
        // The length counts the attributes without the 20-byte header, high byte first: one
        // address attribute is 4 + 8 = 12 bytes, giving 00 0c.
        char len[2] = {static_cast<char>(attrs.size() >> 8), static_cast<char>(attrs.size() & 0xFF)};
        std::string expected = fromHex("0101") + std::string(len, 2) + fromHex(kId) + attrs;

        std::string wire = encode(m);
        EXPECT_EQ(toHex(wire), toHex(expected));

        StunMessage back;
        ASSERT_TRUE(stunDecodeMessage(wire.data(), static_cast<unsigned int>(wire.size()), back, false));
        EXPECT_EQ(back.msgHdr.msgType, 0x0101);
        EXPECT_EQ(std::memcmp(back.msgHdr.id, m.msgHdr.id, 16), 0);
        g.check(back);
        EXPECT_EQ(toHex(encode(back)), toHex(expected)) << "decoded message encodes the same";
    }
}

TEST(StunMessage, MessageIntegrityIsHmacSha1OverThePaddedMessage)
{
    StunMessage m = baseMessage(BindRequestMsg);
    std::string wire = encode(m, "secret");
    // The header length 0x18 is 24, the 4-byte attribute header plus the 20-byte HMAC, so it
    // already counts the integrity attribute itself.
    EXPECT_EQ(toHex(wire), "00010018" + kId + "00080014" + "4dbda735578d4dbdd2ad33ae58aa19d7ec651404");

    StunMessage back;
    ASSERT_TRUE(stunDecodeMessage(wire.data(), static_cast<unsigned int>(wire.size()), back, false));
    EXPECT_TRUE(back.hasMessageIntegrity);

    const unsigned int n = static_cast<unsigned int>(wire.size());
    EXPECT_TRUE(stunCheckIntegrity(wire.data(), n, stunMakeString("secret")));
    EXPECT_FALSE(stunCheckIntegrity(wire.data(), n, stunMakeString("secreT")));
    // Byte 5 lies in the transaction ID, which starts at byte 4. Flipping one bit there shows that
    // the header is covered by the HMAC too.
    wire[5] ^= 1;
    EXPECT_FALSE(stunCheckIntegrity(wire.data(), n, stunMakeString("secret")));
    std::string none = encode(baseMessage(BindRequestMsg));
    EXPECT_FALSE(stunCheckIntegrity(none.data(), static_cast<unsigned int>(none.size()),
                                    stunMakeString("secret")));
}

TEST(StunMessage, StringsThatAreNotAMultipleOfFourArePaddedWithNuls)
{
    StunMessage m = baseMessage(BindRequestMsg);
    m.hasUsername = true;
    m.username = stunMakeString("abcde");
    std::string wire = encode(m);
    // The 20-byte header is cut off. The five letters gain three NULs, and the length field says
    // 8, so it includes the padding; the decoded string ends at the first NUL and reads "abcde"
    // again.
    EXPECT_EQ(toHex(wire.substr(20)), "00060008616263646500" "0000");
    StunMessage back;
    ASSERT_TRUE(stunDecodeMessage(wire.data(), static_cast<unsigned int>(wire.size()), back, false));
    EXPECT_STREQ(back.username.value, "abcde");
}

struct Bad
{
    const char* name;
    std::string bytes;
    bool ok;
};

// lengthAdjust changes just the length written in the header, not the bytes that follow. With 12
// attribute bytes and -4 the header says 8; the cast of -4 wraps, and the unsigned addition wraps
// back to the right value. The adjusted length must not fall below zero.
std::string msgWith(const std::string& attrsHex, int lengthAdjust = 0)
{
    std::string attrs = fromHex(attrsHex);
    std::size_t len = attrs.size() + static_cast<std::size_t>(lengthAdjust);
    char l[2] = {static_cast<char>(len >> 8), static_cast<char>(len & 0xFF)};
    return fromHex("0101") + std::string(l, 2) + fromHex(kId) + attrs;
}

// Returns hex rather than bytes because msgWith expects hex. The attribute length covers the four
// bytes before the reason, so 256 characters give 260, or 01 04.
std::string errorAttr(std::size_t reasonLen)
{
    std::size_t len = 4 + reasonLen;
    char l[2] = {static_cast<char>(len >> 8), static_cast<char>(len & 0xFF)};
    std::string a = fromHex("0009") + std::string(l, 2) + fromHex("00000401") + std::string(reasonLen, 'x');
    return toHex(a);
}

TEST(StunMessage, DecoderAcceptsAndRejectsByTheRules)
{
    // In the long rows the repeat count is in hex digits, twice the number of bytes: 504 sixes
    // make 252 bytes of 0x66. Neighbouring rows mark the limits, with 252 bytes of user name
    // accepted and 256 refused.
    const std::vector<Bad> table = {
        {"bare 20-byte Binding Request", fromHex("0001 0000" + kId), true},
        {"shorter than a header", fromHex("0001 0000 0001020304050607080910111213"), false},
        {"header length 8 with 12 body bytes", msgWith("0003 0004 00000000 0003 0004", -4), false},
        {"attribute longer than the message", msgWith("0001 000c 0001 0d96 c0000201"), false},
        {"two stray bytes after the attributes", msgWith("0003 0004 00000000 0000"), false},
        {"optional unknown 0x8022 is skipped", msgWith("8022 0004 41424344"), true},
        {"mandatory unknown 0x0020 fails", msgWith("0020 0008 0001 0d96 c0000201"), false},
        {"ERROR-CODE of length 2", msgWith("0009 0002 0000"), false},
        {"ERROR-CODE of length 4, empty reason", msgWith("0009 0004 00000401"), true},
        {"ERROR-CODE with a 256-byte reason", msgWith(errorAttr(256)), true},
        {"ERROR-CODE with a 257-byte reason overflows its buffer", msgWith(errorAttr(257)), false},
        {"USERNAME of 6 bytes", msgWith("0006 0006 616263646566"), false},
        {"USERNAME of 256 bytes", msgWith("0006 0100" + std::string(512, '6')), false},
        {"USERNAME of 252 bytes", msgWith("0006 00fc" + std::string(504, '6')), true},
        {"IPv6 family", msgWith("0001 0008 0002 0d96 c0000201"), false},
        {"address of 12 bytes", msgWith("0001 000c 0001 0d96 c0000201 00000000"), false},
        {"CHANGE-REQUEST of 8 bytes", msgWith("0003 0008 00000000 00000000"), false},
        {"MESSAGE-INTEGRITY of 16 bytes", msgWith("0008 0010" + std::string(32, '0')), false},
        {"UNKNOWN-ATTRIBUTES of 6 bytes", msgWith("000a 0006 000100020003"), false},
        {"UNKNOWN-ATTRIBUTES of 20 bytes", msgWith("000a 0014" + std::string(40, '0')), false},
    };
    for (const Bad& b : table)
    {
        StunMessage m;
        EXPECT_EQ(stunDecodeMessage(b.bytes.data(), static_cast<unsigned int>(b.bytes.size()), m, false), b.ok)
            << b.name;
    }

    StunMessage m;
    std::string empty = msgWith("0009 0004 00000401");
    ASSERT_TRUE(stunDecodeMessage(empty.data(), static_cast<unsigned int>(empty.size()), m, false));
    EXPECT_EQ(m.errorCode.sizeReason, 0);
    EXPECT_STREQ(m.errorCode.reason, "");
}

TEST(StunMessage, BindingRequestCarriesChangeFlagsTestIdAndAFreshId)
{
    StunMessage a, b;
    // The flags are given as port, then IP: true, true yields 6. A change request is present even
    // when both are false, while an empty user name adds no attribute.
    stunMakeBindingRequest(a, StunAtrString{}, true, true, 3);
    stunMakeBindingRequest(b, stunMakeString("user"), false, false, 0);
    EXPECT_EQ(a.msgHdr.msgType, BindRequestMsg);
    EXPECT_TRUE(a.hasChangeRequest);
    EXPECT_EQ(a.changeRequest.value, 6u);
    EXPECT_EQ(a.msgHdr.id[0], 3);
    EXPECT_FALSE(a.hasUsername);
    EXPECT_TRUE(b.hasChangeRequest);
    EXPECT_EQ(b.changeRequest.value, 0u);
    EXPECT_TRUE(b.hasUsername);
    EXPECT_NE(std::memcmp(a.msgHdr.id + 1, b.msgHdr.id + 1, 15), 0);

    StunMessage ip, port;
    stunMakeBindingRequest(ip, StunAtrString{}, false, true, 0);
    stunMakeBindingRequest(port, StunAtrString{}, true, false, 0);
    EXPECT_EQ(ip.changeRequest.value, ChangeIpFlag);
    EXPECT_EQ(port.changeRequest.value, ChangePortFlag);
}

TEST(StunMessage, ServerNamesParseWithPortRulesAndNeverInventAnAddress)
{
    struct Case
    {
        const char* text;
        bool ok;
        std::uint32_t addr;
        std::uint16_t port;
    };
    // Ports from 1024 to 65534 are taken, and a missing port or one followed by other text gives
    // 3478. A number outside the range, a negative one or an empty port fails the whole name. A
    // failed row must end with address 0 and port 65535.
    const std::vector<Case> table = {
        {"10.0.0.1", true, 0x0A000001, 3478},
        {"10.0.0.1:5000", true, 0x0A000001, 5000},
        {"10.0.0.1:5000x", true, 0x0A000001, 3478},
        {"10.0.0.1:1024", true, 0x0A000001, 1024},
        {"10.0.0.1:65534", true, 0x0A000001, 65534},
        {"10.0.0.1:65535", false, 0, 65535},
        {"10.0.0.1:1023", false, 0, 65535},
        {"10.0.0.1:80", false, 0, 65535},
        {"10.0.0.1:0", false, 0, 65535},
        {"10.0.0.1:65536", false, 0, 65535},
        {"10.0.0.1:-3", false, 0, 65535},
        {"10.0.0.1:", false, 0, 65535},
        {"10.1", false, 0, 65535},
        {"300.1.2.3", false, 0, 65535},
        {"1.2.3.4.5", false, 0, 65535},
        {":3478", false, 0, 65535},
        {"", false, 0, 65535},
    };
    for (const Case& c : table)
    {
        StunAddress a;
        EXPECT_EQ(stunParseServerName(c.text, a), c.ok) << c.text;
        EXPECT_EQ(a.addr, c.addr) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
    }

    // 7 and 9 are markers: a failed parse has to leave the caller's variables as they were.
    std::uint32_t addr = 7;
    std::uint16_t port = 9;
    EXPECT_FALSE(stunParseHostAndPort("10.0.0.1:0", addr, port, 3478));
    EXPECT_EQ(addr, 7u);
    EXPECT_EQ(port, 9);
}

TEST(StunMessage, PrintHelpers)
{
    std::ostringstream a, id;
    stunPrintAddress(a, StunAddress{65535, 0xC0A80001});
    EXPECT_EQ(a.str(), "192.168.0.1:65535");
    std::uint8_t raw[16];
    // 15 * 17 is 255, so the values span the whole byte range. They must print as decimal numbers;
    // streaming a uint8_t directly would write characters.
    for (int i = 0; i < 16; ++i)
        raw[i] = static_cast<std::uint8_t>(i * 17);
    stunPrintTransactionId(id, raw);
    EXPECT_EQ(id.str(), "0:17:34:51:68:85:102:119:136:153:170:187:204:221:238:255");

    // Three bytes need six digits and a NUL. The length is passed separately because the input
    // begins with a zero byte.
    char hex[7];
    stunToHexText("\x00\x7f\xff", 3, hex);
    EXPECT_STREQ(hex, "007fff");
    for (int i = 0; i < 200; ++i)
    {
        std::uint16_t p = stunPickPort();
        ASSERT_GE(p, 16384);
        ASSERT_LE(p, 32767);
    }
}

} // namespace
