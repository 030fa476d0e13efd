// Classic STUN messages: the attribute codecs, the encoder and decoder, the
// Binding Request builder, server-name parsing and the small print helpers.

#include "stund/stun.h"

#include "base/Random.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <sstream>
#include <vector>

// Turns STUN datagrams into StunMessage values and back, and signs and checks them with HMAC-SHA1.
// Decoding resets the message, compares the header length with the datagram, then walks the
// attributes, handing known bodies to helpers that check their length. Encoding sends the fields
// through a Writer whose failure flag is tested at the end, and patches the header length last.
// stunSerializeMessage and stunCheckIntegrity share stunComputeHmac and must feed it the same
// bytes. Addresses and ports are in host byte order in the structures and in network order on the
// wire.
bool operator==(const StunAddress& a, const StunAddress& b)
{
    return a.port == b.port && a.addr == b.addr;
}

namespace {

// Copying through memcpy permits any alignment, since an attribute can start at an odd offset. The
// caller must have checked that two bytes are there.
std::uint16_t get16(const char* p)
{
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return ntohs(v);
}

std::uint32_t get32(const char* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

// Only an 8-byte IPv4 body succeeds: pad, family, two bytes of port, four of address. For another
// family, pad and family are already stored when it returns false.
bool decodeAtrAddress(const char* body, unsigned int hdrLen, StunAtrAddress& result)
{
    if (hdrLen != 8)
    {
        std::clog << "hdrLen wrong for Address" << std::endl;
        return false;
    }
    result.pad = static_cast<std::uint8_t>(body[0]);
    result.family = static_cast<std::uint8_t>(body[1]);
    if (result.family == IPv4Family)
    {
        result.ipv4.port = get16(body + 2);
        result.ipv4.addr = get32(body + 4);
        return true;
    }
    if (result.family == IPv6Family)
        std::clog << "ipv6 not supported" << std::endl;
    else
        std::clog << "bad address family: " << static_cast<int>(result.family) << std::endl;
    return false;
}

bool decodeAtrChangeRequest(const char* body, unsigned int hdrLen, StunAtrChangeRequest& result)
{
    if (hdrLen != 4)
    {
        std::clog << "hdr length = " << hdrLen << " expecting " << 4 << std::endl;
        std::clog << "Incorrect size for ChangeRequest" << std::endl;
        return false;
    }
    result.value = get32(body);
    return true;
}

// The longest accepted length is 252, as 256 is refused and lengths go in steps of 4. Padding NULs
// count in sizeValue: a 5-character name from encodeAtrString arrives with sizeValue 8.
bool decodeAtrString(const char* body, unsigned int hdrLen, StunAtrString& result)
{
    if (hdrLen >= STUN_MAX_STRING)
    {
        std::clog << "String is too large" << std::endl;
        return false;
    }
    if (hdrLen % 4 != 0)
    {
        std::clog << "Bad length string " << hdrLen << std::endl;
        return false;
    }
    result.sizeValue = static_cast<std::uint16_t>(hdrLen);
    std::memcpy(result.value, body, hdrLen);
    result.value[hdrLen] = 0;
    return true;
}

bool decodeAtrIntegrity(const char* body, unsigned int hdrLen, StunAtrIntegrity& result)
{
    if (hdrLen != 20)
    {
        std::clog << "MessageIntegrity must be 20 bytes" << std::endl;
        return false;
    }
    std::memcpy(result.hash, body, 20);
    return true;
}

// The body is two pad bytes, class, number, then the reason, so a length of 20 leaves 16 reason
// characters. Class 4 with number 20 is error 420.
bool decodeAtrError(const char* body, unsigned int hdrLen, StunAtrError& result)
{
    // The reason must fit its buffer (STUN_MAX_STRING characters and a NUL).
    if (hdrLen > 4 + STUN_MAX_STRING)
    {
        std::clog << "head on Error too large" << std::endl;
        return false;
    }
    // Must come before the subtraction below, which would wrap for a shorter body.
    if (hdrLen < 4)
        return false;
    result.pad = get16(body);
    result.errorClass = static_cast<std::uint8_t>(body[2]);
    result.number = static_cast<std::uint8_t>(body[3]);
    result.sizeReason = static_cast<std::uint16_t>(hdrLen - 4);
    std::memcpy(result.reason, body + 4, result.sizeReason);
    result.reason[result.sizeReason] = 0;
    return true;
}

// A type takes two bytes, so the limit of 16 bytes fills exactly the 8 slots. Lengths are
// multiples of 4, which makes the count even; stunSerializeMessage repeats a type to get there.
bool decodeAtrUnknown(const char* body, unsigned int hdrLen, StunAtrUnknown& result)
{
    if (hdrLen % 4 != 0 || hdrLen > 2 * STUN_MAX_UNKNOWN_ATTRIBUTES)
        return false;
    result.numAttributes = static_cast<std::uint16_t>(hdrLen / 2);
    for (unsigned int i = 0; i < result.numAttributes; ++i)
        result.attrType[i] = get16(body + 2 * i);
    return true;
}

// Bounded writer: once the buffer is full every write is dropped and ok() is false.
class Writer
{
public:
    Writer(char* buf, unsigned int len) : mBegin(buf), mPos(buf), mEnd(buf + len) {}

    void u8(std::uint8_t v) { bytes(&v, 1); }
    void u16(std::uint16_t v)
    {
        v = htons(v);
        bytes(&v, 2);
    }
    void u32(std::uint32_t v)
    {
        v = htonl(v);
        bytes(&v, 4);
    }
    // The other writers end here. A write that does not fit is dropped whole and blocks later
    // ones, even shorter ones that would fit, so the buffer holds an unbroken start of the
    // message.
    void bytes(const void* p, std::size_t n)
    {
        if (!mOk || static_cast<std::size_t>(mEnd - mPos) < n)
        {
            mOk = false;
            return;
        }
        std::memcpy(mPos, p, n);
        mPos += n;
    }
    void zeros(std::size_t n)
    {
        static const char z[4] = {};
        while (n > 0)
        {
            std::size_t k = n < 4 ? n : 4;
            bytes(z, k);
            n -= k;
        }
    }
    // Counts accepted bytes only, so it is the message length only while ok() holds.
    unsigned int size() const { return static_cast<unsigned int>(mPos - mBegin); }
    char* begin() const { return mBegin; }
    bool ok() const { return mOk; }

private:
    char* mBegin;
    char* mPos;
    char* mEnd;
    bool mOk = true;
};

// The family goes out as IPv4 whatever atr.family says, so an address built in code with family
// still 0 is encoded the same way.
void encodeAtrAddress(Writer& w, std::uint16_t type, const StunAtrAddress& atr)
{
    w.u16(type);
    w.u16(8);
    w.u8(atr.pad);
    w.u8(IPv4Family);
    w.u16(atr.ipv4.port);
    w.u32(atr.ipv4.addr);
}

// Classic STUN strings are a multiple of 4 bytes: a shorter text is padded with
// NULs, which the receiver's C string does not see.
void encodeAtrString(Writer& w, std::uint16_t type, const StunAtrString& atr)
{
    // Rounds up to a multiple of 4: size 5 gives 8 with three NULs, size 252 stays 252. From 253
    // on the result is 256, which decodeAtrString refuses, so the attribute is left out.
    unsigned int size = atr.sizeValue > STUN_MAX_STRING ? STUN_MAX_STRING : atr.sizeValue;
    unsigned int padded = (size + 3u) & ~3u;
    if (padded >= STUN_MAX_STRING)
        return; // no decoder would take it
    w.u16(type);
    w.u16(static_cast<std::uint16_t>(padded));
    w.bytes(atr.value, size);
    w.zeros(padded - size);
}

void printAtr(std::ostream& os, const char* name, const StunAtrAddress& a)
{
    os << name << " = ";
    stunPrintAddress(os, a.ipv4);
    os << std::endl;
}

} // namespace

// A repeated attribute overwrites the earlier one. MESSAGE-INTEGRITY is stored but not verified;
// that takes stunCheckIntegrity on the raw bytes.
bool stunDecodeMessage(const char* buf, unsigned int bufLen, StunMessage& msg, bool verbose)
{
    if (verbose)
        std::clog << "Received stun message: " << bufLen << " bytes" << std::endl;
    // Clears flags and values from an earlier use of msg, so nothing stale survives even when the
    // checks below fail.
    msg = StunMessage{};

    if (buf == nullptr || bufLen < 20)
    {
        std::clog << "Bad message" << std::endl;
        return false;
    }
    msg.msgHdr.msgType = get16(buf);
    msg.msgHdr.msgLength = get16(buf + 2);
    std::memcpy(msg.msgHdr.id, buf + 4, 16);

    // Refuses a truncated datagram as well as one with trailing bytes: for 28 bytes the field must
    // say 8. The loop below relies on this to take the field as the number of bytes left in buf.
    if (msg.msgHdr.msgLength + 20u != bufLen)
    {
        std::clog << "Message header length doesn't match message size: " << msg.msgHdr.msgLength
                  << " - " << bufLen << std::endl;
        return false;
    }

    const char* body = buf + 20;
    unsigned int size = msg.msgHdr.msgLength;
    // body and size move together, so size is what remains from body on. With one CHANGE-REQUEST
    // it goes from 8 to 4 after the attribute header, then to 0.
    while (size > 0)
    {
        if (size < 4)
        {
            std::clog << "claims attribute is larger than size of message "
                      << "(attribute type=" << (size >= 2 ? get16(body) : 0) << ")" << std::endl;
            return false;
        }
        std::uint16_t atrType = get16(body);
        unsigned int attrLen = get16(body + 2);
        // Keeps the decoders inside the buffer: they are told attrLen but not how much of the
        // message is left.
        if (attrLen + 4 > size)
        {
            std::clog << "claims attribute is larger than size of message "
                      << "(attribute type=" << atrType << ")" << std::endl;
            return false;
        }
        body += 4;
        size -= 4;

        auto fail = [](const char* name) {
            std::clog << "problem parsing " << name << std::endl;
            return false;
        };

        // A has flag is set before its body is decoded, so after a failure it can be true beside
        // an empty or half-filled value. Use msg only when the result is true.
        switch (atrType)
        {
        case MappedAddress:
            msg.hasMappedAddress = true;
            if (!decodeAtrAddress(body, attrLen, msg.mappedAddress))
                return fail("MappedAddress");
            if (verbose)
                printAtr(std::clog, "MappedAddress", msg.mappedAddress);
            break;
        case ResponseAddress:
            msg.hasResponseAddress = true;
            if (!decodeAtrAddress(body, attrLen, msg.responseAddress))
                return fail("ResponseAddress");
            if (verbose)
                printAtr(std::clog, "ResponseAddress", msg.responseAddress);
            break;
        case ChangeRequest:
            msg.hasChangeRequest = true;
            if (!decodeAtrChangeRequest(body, attrLen, msg.changeRequest))
                return fail("ChangeRequest");
            if (verbose)
                std::clog << "ChangeRequest = " << msg.changeRequest.value << std::endl;
            break;
        case SourceAddress:
            msg.hasSourceAddress = true;
            if (!decodeAtrAddress(body, attrLen, msg.sourceAddress))
                return fail("SourceAddress");
            if (verbose)
                printAtr(std::clog, "SourceAddress", msg.sourceAddress);
            break;
        case ChangedAddress:
            msg.hasChangedAddress = true;
            if (!decodeAtrAddress(body, attrLen, msg.changedAddress))
                return fail("ChangedAddress");
            if (verbose)
                printAtr(std::clog, "ChangedAddress", msg.changedAddress);
            break;
        case Username:
            msg.hasUsername = true;
            if (!decodeAtrString(body, attrLen, msg.username))
                return fail("Username");
            if (verbose)
                std::clog << "Username = " << msg.username.value << std::endl;
            break;
        case Password:
            msg.hasPassword = true;
            if (!decodeAtrString(body, attrLen, msg.password))
                return fail("Password");
            if (verbose)
                std::clog << "Password = " << msg.password.value << std::endl;
            break;
        case MessageIntegrity:
            msg.hasMessageIntegrity = true;
            if (!decodeAtrIntegrity(body, attrLen, msg.messageIntegrity))
                return fail("MessageIntegrity");
            break;
        case ErrorCode:
            msg.hasErrorCode = true;
            if (!decodeAtrError(body, attrLen, msg.errorCode))
                return fail("ErrorCode");
            if (verbose)
                std::clog << "ErrorCode = " << static_cast<int>(msg.errorCode.errorClass) << " "
                          << static_cast<int>(msg.errorCode.number) << " "
                          << msg.errorCode.reason << std::endl;
            break;
        case UnknownAttribute:
            msg.hasUnknownAttributes = true;
            if (!decodeAtrUnknown(body, attrLen, msg.unknownAttributes))
                return fail("UnknownAttribute");
            break;
        case ReflectedFrom:
            msg.hasReflectedFrom = true;
            if (!decodeAtrAddress(body, attrLen, msg.reflectedFrom))
                return fail("ReflectedFrom");
            if (verbose)
                printAtr(std::clog, "ReflectedFrom", msg.reflectedFrom);
            break;
        default:
            if (verbose)
                std::clog << "Unknown attribute: " << atrType << std::endl;
            // Types from 0x8000 up are skipped by their length; a lower one fails the whole
            // message, even if everything before it decoded.
            if (atrType <= 0x7FFF)
                return false; // comprehension-required
            break;
        }
        // The next attribute starts right after this body: attrLen is not rounded up, so any
        // padding must be counted in it.
        body += attrLen;
        size -= attrLen;
    }
    return true;
}

// Attributes go out in a fixed order with MESSAGE-INTEGRITY last, where stunCheckIntegrity demands
// it. Whether it is written depends on password alone; msg.hasMessageIntegrity and its hash are
// ignored.
unsigned int stunSerializeMessage(char* buf, unsigned int bufLen, const StunMessage& msg,
                                  const StunAtrString& password, bool verbose)
{
    Writer w(buf, bufLen);
    w.u16(msg.msgHdr.msgType);
    // Holds the place of the length, which is patched into the buffer once the size is known.
    w.u16(0);
    w.bytes(msg.msgHdr.id, 16);
    if (verbose)
        std::clog << "Encoding stun message: " << std::endl;

    auto addr = [&](bool has, std::uint16_t type, const char* text, const StunAtrAddress& a) {
        if (!has)
            return;
        if (verbose)
        {
            std::clog << text;
            stunPrintAddress(std::clog, a.ipv4) << std::endl;
        }
        encodeAtrAddress(w, type, a);
    };

    addr(msg.hasMappedAddress, MappedAddress, "Encoding MappedAddress: ", msg.mappedAddress);
    addr(msg.hasResponseAddress, ResponseAddress, "Encoding ResponseAddress: ", msg.responseAddress);
    if (msg.hasChangeRequest)
    {
        if (verbose)
            std::clog << "Encoding ChangeRequest: " << msg.changeRequest.value << std::endl;
        w.u16(ChangeRequest);
        w.u16(4);
        w.u32(msg.changeRequest.value);
    }
    addr(msg.hasSourceAddress, SourceAddress, "Encoding SourceAddress: ", msg.sourceAddress);
    addr(msg.hasChangedAddress, ChangedAddress, "Encoding ChangedAddress: ", msg.changedAddress);
    if (msg.hasUsername)
    {
        if (verbose)
            std::clog << "Encoding Username: " << msg.username.value << std::endl;
        encodeAtrString(w, Username, msg.username);
    }
    if (msg.hasPassword)
    {
        if (verbose)
            std::clog << "Encoding Password: " << msg.password.value << std::endl;
        encodeAtrString(w, Password, msg.password);
    }
    if (msg.hasErrorCode)
    {
        const StunAtrError& e = msg.errorCode;
        // This clamp, like the one on the unknown types below, keeps the read inside the array
        // when the caller set a larger size.
        unsigned int reasonSize = e.sizeReason > STUN_MAX_STRING ? STUN_MAX_STRING : e.sizeReason;
        if (verbose)
            std::clog << "Encoding ErrorCode: class=" << static_cast<int>(e.errorClass)
                      << " number=" << static_cast<int>(e.number) << " reason=" << e.reason
                      << std::endl;
        w.u16(ErrorCode);
        w.u16(static_cast<std::uint16_t>(4 + reasonSize));
        w.u16(e.pad);
        w.u8(e.errorClass);
        w.u8(e.number);
        w.bytes(e.reason, reasonSize);
    }
    if (msg.hasUnknownAttributes)
    {
        const StunAtrUnknown& u = msg.unknownAttributes;
        unsigned int count = u.numAttributes > STUN_MAX_UNKNOWN_ATTRIBUTES
                                 ? STUN_MAX_UNKNOWN_ATTRIBUTES
                                 : u.numAttributes;
        if (verbose)
            std::clog << "Encoding UnknownAttribute: ???" << std::endl;
        w.u16(UnknownAttribute);
        // An odd list is filled up by repeating its last type: 3 types take 6 bytes, rounded up to
        // 8, and the write after the loop supplies the fourth. Length and extra write must stay in
        // step.
        w.u16(static_cast<std::uint16_t>((2 * count + 3) & ~3u));
        for (unsigned int i = 0; i < count; ++i)
            w.u16(u.attrType[i]);
        if (count % 2 == 1)
            w.u16(u.attrType[count - 1]);
    }
    addr(msg.hasReflectedFrom, ReflectedFrom, "Encoding ReflectedFrom: ", msg.reflectedFrom);

    if (password.sizeValue > 0)
    {
        // The length field already counts the integrity attribute, so a receiver
        // can check the bytes before it exactly as they arrived.
        unsigned int finalBody = w.size() - 20 + 24;
        // Of the constants above, 20 is the header and 24 the integrity attribute: with only a
        // CHANGE-REQUEST the size is 28, the field says 32 and the finished message has 52 bytes.
        // After a failed write the size means nothing, hence the ok() test.
        if (w.ok() && bufLen >= 4)
        {
            std::uint16_t len = htons(static_cast<std::uint16_t>(finalBody));
            std::memcpy(buf + 2, &len, 2);
        }
        char hmac[20] = {};
        unsigned int keySize = password.sizeValue > STUN_MAX_STRING ? STUN_MAX_STRING
                                                                     : password.sizeValue;
        // Must run before the attribute itself is written, so that the HMAC covers just the bytes
        // ahead of it.
        if (w.ok())
            stunComputeHmac(hmac, buf, static_cast<int>(w.size()), password.value,
                            static_cast<int>(keySize));
        w.u16(MessageIntegrity);
        w.u16(20);
        w.bytes(hmac, 20);
    }
    if (verbose)
        std::clog << std::endl;

    // One test covers all the writes above, since a failed Writer stays failed. buf may then hold
    // part of a message.
    if (!w.ok())
        return 0;
    // With a password this repeats the value that was already hashed; without one it is the first
    // real length written.
    std::uint16_t len = htons(static_cast<std::uint16_t>(w.size() - 20));
    std::memcpy(buf + 2, &len, 2);
    return w.size();
}

void stunMakeBindingRequest(StunMessage& msg, const StunAtrString& username, bool changePort,
                            bool changeIp, int testId)
{
    msg = StunMessage{};
    msg.msgHdr.msgType = BindRequestMsg;
    for (int i = 0; i < 16; i += 4)
    {
        std::uint32_t r = stunRandom32();
        msg.msgHdr.id[i + 0] = static_cast<std::uint8_t>(r);
        msg.msgHdr.id[i + 1] = static_cast<std::uint8_t>(r >> 8);
        msg.msgHdr.id[i + 2] = static_cast<std::uint8_t>(r >> 16);
        msg.msgHdr.id[i + 3] = static_cast<std::uint8_t>(r >> 24);
    }
    // Must follow the loop, which would overwrite it. Only the low 8 bits of testId are kept, and
    // the other 15 bytes stay random.
    if (testId != 0)
        msg.msgHdr.id[0] = static_cast<std::uint8_t>(testId);

    msg.hasChangeRequest = true;
    msg.changeRequest.value = (changeIp ? ChangeIpFlag : 0u) | (changePort ? ChangePortFlag : 0u);

    // An empty name leaves the attribute out instead of sending one of length 0.
    if (username.sizeValue > 0)
    {
        msg.hasUsername = true;
        msg.username = username;
    }
}

// Works on locals and assigns hostAddr and port only at the end, which keeps them untouched on
// failure. The port is checked first, so a bad one costs no name lookup, which can block.
bool stunParseHostAndPort(const char* peerName, std::uint32_t& hostAddr, std::uint16_t& port,
                          std::uint16_t defaultPort)
{
    if (peerName == nullptr)
        return false;
    // Takes at most 511 characters; a longer name is cut there.
    std::string host(peerName, ::strnlen(peerName, 511));
    long portNum = defaultPort;
    std::string::size_type colon = host.find(':');
    if (colon != std::string::npos)
    {
        std::string portText = host.substr(colon + 1);
        host.erase(colon);
        char* end = nullptr;
        errno = 0;
        long v = std::strtol(portText.c_str(), &end, 10);
        // "host:5000" gives 5000, while "host:5000x" keeps the default because end stops at the x.
        // "host:" parses as 0 and fails the range check, as does an overflow, which becomes -1.
        if (*end == 0)
            portNum = (errno == ERANGE) ? -1 : v;
    }
    if (portNum < 1024 || portNum > 65534)
        return false;
    if (host.empty())
        return false;

    std::uint32_t addr = 0;
    // A leading digit commits to the dotted form with no fallback to a lookup, so a host name that
    // starts with a digit is refused.
    if (host[0] >= '0' && host[0] <= '9')
    {
        in_addr a{};
        if (inet_pton(AF_INET, host.c_str(), &a) != 1)
        {
            std::cerr << "not a dotted IPv4 address: " << host << std::endl;
            return false;
        }
        addr = ntohl(a.s_addr);
    }
    else
    {
        // Asking for AF_INET alone is what makes the sockaddr_in cast below valid. Only the first
        // result is used.
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
        if (rc != 0 || res == nullptr)
        {
            std::cerr << "error was " << rc << " (" << gai_strerror(rc) << ") resolving " << host
                      << std::endl;
            if (res)
                freeaddrinfo(res);
            return false;
        }
        addr = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
        freeaddrinfo(res);
    }
    hostAddr = addr;
    port = static_cast<std::uint16_t>(portNum);
    return true;
}

bool stunParseServerName(const char* serverName, StunAddress& stunServerAddr)
{
    bool ok = stunParseHostAndPort(serverName, stunServerAddr.addr, stunServerAddr.port, STUN_PORT);
    // 65535 lies just outside the range that parsing accepts, so it cannot be mistaken for a
    // parsed port.
    if (!ok)
        stunServerAddr.port = 0xFFFF;
    return ok;
}

// Host order keeps the first octet in the top byte, hence the shifts by 24, 16 and 8.
std::ostream& stunPrintAddress(std::ostream& strm, const StunAddress& addr)
{
    strm << ((addr.addr >> 24) & 0xFF) << '.' << ((addr.addr >> 16) & 0xFF) << '.'
         << ((addr.addr >> 8) & 0xFF) << '.' << (addr.addr & 0xFF) << ':' << addr.port;
    return strm;
}

std::string stunAddressText(const StunAddress& addr)
{
    std::ostringstream os;
    stunPrintAddress(os, addr);
    return os.str();
}

std::ostream& stunPrintTransactionId(std::ostream& strm, const std::uint8_t id[16])
{
    for (int i = 0; i < 16; ++i)
    {
        if (i)
            strm << ':';
        // Without the cast a uint8_t would print as a character; bytes 1, 10 and 255 come out as
        // 1:10:255.
        strm << static_cast<unsigned int>(id[i]);
    }
    return strm;
}

std::uint32_t stunRandom32()
{
    return vx::randomWord();
}

void stunComputeHmac(char hmac[20], const char* input, int length, const char* key, int keySize)
{
    // Rounds up to whole 64-byte blocks filled with zeros: 28 bytes become 64, 64 stay 64 and 65
    // become 128. Sender and receiver agree only if both pad alike.
    std::vector<unsigned char> padded((static_cast<std::size_t>(length) + 63) / 64 * 64, 0);
    if (length > 0)
        std::memcpy(padded.data(), input, static_cast<std::size_t>(length));
    unsigned int outLen = 20;
    unsigned char out[EVP_MAX_MD_SIZE];
    static const char noKey = 0;
    // For an empty key HMAC gets the address of a static byte with length 0, so the caller's key
    // pointer is not used.
    HMAC(EVP_sha1(), keySize > 0 ? key : &noKey, keySize, padded.data(), padded.size(), out,
         &outLen);
    std::memcpy(hmac, out, 20);
}

// Walks the raw bytes to the integrity attribute and hashes what precedes it. The length field is
// hashed as received, which works because the sender had already counted the attribute's 24 bytes
// in it.
bool stunCheckIntegrity(const char* buf, unsigned int bufLen, const StunAtrString& password)
{
    // A header plus a bare integrity attribute makes 44 bytes, the shortest message that can pass.
    if (bufLen < 20 + 24)
        return false;
    unsigned int pos = 20;
    while (pos + 4 <= bufLen)
    {
        std::uint16_t type = get16(buf + pos);
        unsigned int len = get16(buf + pos + 2);
        if (pos + 4 + len > bufLen)
            return false;
        if (type == MessageIntegrity)
        {
            // The attribute must end the buffer; bytes after it would not be covered by the hash.
            if (len != 20 || pos + 24 != bufLen)
                return false;
            char expected[20];
            unsigned int keySize = password.sizeValue > STUN_MAX_STRING ? STUN_MAX_STRING
                                                                         : password.sizeValue;
            stunComputeHmac(expected, buf, static_cast<int>(pos), password.value,
                            static_cast<int>(keySize));
            // CRYPTO_memcmp takes the same time wherever the bytes differ, so the timing does not
            // tell how many of them matched.
            return CRYPTO_memcmp(expected, buf + pos + 4, 20) == 0;
        }
        pos += 4 + len;
    }
    return false;
}

// At 256 characters the NUL lands in the last of the 257 bytes. A password that long still works
// as an HMAC key, but as an attribute encodeAtrString sends no text over 252.
StunAtrString stunMakeString(const std::string& text)
{
    StunAtrString s;
    std::size_t n = text.size() > STUN_MAX_STRING ? STUN_MAX_STRING : text.size();
    std::memcpy(s.value, text.data(), n);
    s.value[n] = 0;
    s.sizeValue = static_cast<std::uint16_t>(n);
    return s;
}
