// The server half of classic STUN (four sockets on two addresses and two
// ports), short-term credentials, and helpers that open sockets probed through a
// server.

#include "stund/stun.h"

#include <openssl/rand.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>

namespace {

// State shared by the credential functions. The mutex guards the test user and password, which can
// be changed while requests are being answered. The two keys are written only by the constructor
// and are therefore read without the lock.
struct ServerSecrets
{
    std::mutex mutex;
    std::string testUser;
    std::string testPassword;
    // Keys of the digests inside derived user names and passwords: drawn per
    // process, so no key is part of the program.
    unsigned char userNameKey[16];
    unsigned char passwordKey[16];

    ServerSecrets()
    {
        if (RAND_bytes(userNameKey, sizeof userNameKey) != 1 ||
            RAND_bytes(passwordKey, sizeof passwordKey) != 1)
        {
            for (auto& b : userNameKey)
                b = static_cast<unsigned char>(stunRandom32());
            for (auto& b : passwordKey)
                b = static_cast<unsigned char>(stunRandom32());
        }
    }
};

ServerSecrets& secrets()
{
    // Built on first use. C++ guarantees a single construction even when several threads arrive
    // together, so the keys stay the same for the life of the process.
    static ServerSecrets s;
    return s;
}

// Waits up to `ms` (-1: without limit) until `fd` is readable.
bool waitReadable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    int rc;
    // A signal that interrupts poll does not end the wait. A timeout gives 0 and therefore false.
    do
        rc = ::poll(&p, 1, ms);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// Waits for one datagram and decodes it into resp. False covers a timeout, a failed receive and a
// datagram that does not decode; there is no second attempt within the call.
bool receiveAnswer(int fd, StunMessage& resp, bool verbose, int waitMs)
{
    if (!waitReadable(fd, waitMs))
        return false;
    char msg[2048];
    // Goes in as the size of the buffer and comes back as the length received.
    int msgLen = sizeof msg;
    StunAddress from;
    if (!stunUdpReceive(fd, msg, &msgLen, &from.addr, &from.port, verbose))
        return false;
    return stunDecodeMessage(msg, static_cast<unsigned int>(msgLen), resp, verbose);
}

} // namespace

// Sets the one fixed user whose message integrity stunAnswerRequest checks. An empty name switches
// that user off, because it is never matched there.
void stunServerSetTestCredentials(const std::string& username, const std::string& password)
{
    ServerSecrets& s = secrets();
    // Both strings change under one lock, so a reader cannot pair the new name with the old
    // password.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.testUser = username;
    s.testPassword = password;
}

// Seconds since midnight UTC, starting again at 0 each day: 01:02:03 gives 3600 + 120 + 3 = 3723.
std::uint64_t stunSecondsOfDay()
{
    std::time_t now = std::time(nullptr);
    std::tm t{};
    // The _r form fills the caller's own buffer instead of a static one that threads would share.
    gmtime_r(&now, &t);
    return static_cast<std::uint64_t>(t.tm_hour) * 3600 + static_cast<std::uint64_t>(t.tm_min) * 60 +
           static_cast<std::uint64_t>(t.tm_sec);
}

// Writes two lower-case digits per byte and a closing zero, so result needs room for 2 * len + 1
// characters: 41 for a 20-byte digest.
void stunToHexText(const char* data, int len, char* result)
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < len; ++i)
    {
        // Where char is signed, a byte such as 0xAF would be negative and the shift would index
        // before the table. As unsigned it gives "a" and "f".
        auto c = static_cast<unsigned char>(data[i]);
        result[2 * i] = hex[c >> 4];
        result[2 * i + 1] = hex[c & 0x0F];
    }
    result[2 * len] = 0;
}

// Joins the source address, a random number and a time value, then appends a keyed digest of that
// text. Each field is 8 hex digits and a colon, so the text has 3 * 9 = 27 characters and the
// whole name 67.
void stunDeriveUserName(const StunAddress& source, StunAtrString& username)
{
    std::uint64_t t = stunSecondsOfDay();
    t = t - (t % 20) * 60;

    char text[32];
    std::snprintf(text, sizeof text, "%08x:%08x:%08x:", source.addr, stunRandom32(),
                  static_cast<std::uint32_t>(t));
    int textLen = static_cast<int>(std::strlen(text));

    ServerSecrets& s = secrets();
    char hmac[20];
    stunComputeHmac(hmac, text, textLen, reinterpret_cast<const char*>(s.userNameKey),
                    sizeof s.userNameKey);

    // Clearing first leaves nothing of an earlier, longer name behind the new one.
    username = StunAtrString{};
    std::memcpy(username.value, text, static_cast<std::size_t>(textLen));
    // Writes 40 digits and a closing zero; the size set next does not count the zero.
    stunToHexText(hmac, 20, username.value + textLen);
    username.sizeValue = static_cast<std::uint16_t>(textLen + 40);
}

// The password is a keyed digest of the user name, so none has to be stored: within one process
// the same name gives the same password, and stunAnswerRequest can compute it again from the name
// in a request.
void stunDerivePassword(const StunAtrString& username, StunAtrString& password)
{
    ServerSecrets& s = secrets();
    char hmac[20];
    stunComputeHmac(hmac, username.value, username.sizeValue,
                    reinterpret_cast<const char*>(s.passwordKey), sizeof s.passwordKey);
    password = StunAtrString{};
    stunToHexText(hmac, 20, password.value);
    password.sizeValue = 40;
}

// The order is fixed: the password is computed from the finished user name.
void stunDeriveCredentials(const StunAddress& source, StunAtrString& username,
                           StunAtrString& password)
{
    stunDeriveUserName(source, username);
    stunDerivePassword(username, password);
}

// Turns resp into an error response. Class and number together form the code, so 4 and 32 stand
// for 432. The transaction id is not set here; the callers copy it from the request.
void stunFillErrorResponse(StunMessage& resp, int cl, int number, const char* reason)
{
    resp.msgHdr.msgType = BindErrorResponseMsg;
    resp.hasErrorCode = true;
    resp.errorCode.errorClass = static_cast<std::uint8_t>(cl);
    resp.errorCode.number = static_cast<std::uint8_t>(number);
    // A null reason becomes an empty text, and a long one is cut at STUN_MAX_STRING.
    std::size_t n = ::strnlen(reason ? reason : "", STUN_MAX_STRING);
    std::memset(resp.errorCode.reason, 0, sizeof resp.errorCode.reason);
    std::memcpy(resp.errorCode.reason, reason ? reason : "", n);
    // Classic STUN wants the reason to be a multiple of 4 bytes long, so it is padded with spaces
    // and the padded size is stored: the 22 characters of "Integrity check failed" become 24.
    while (n % 4 != 0)
        resp.errorCode.reason[n++] = ' ';
    resp.errorCode.sizeReason = static_cast<std::uint16_t>(n);
}

// Issues a user name made for the address in from, with its password. The id is copied from the
// request so that the client can match the answer.
void stunFillSharedSecretResponse(const StunMessage& req, const StunAddress& from, StunMessage& resp)
{
    resp.msgHdr.msgType = SharedSecretResponseMsg;
    std::memcpy(resp.msgHdr.id, req.msgHdr.id, 16);
    resp.hasUsername = true;
    stunDeriveUserName(from, resp.username);
    resp.hasPassword = true;
    stunDerivePassword(resp.username, resp.password);
}

// Works out the answer to one request without sending it. True means resp is to be sent, error
// responses included; false means no answer. myAddr is where the request arrived and altAddr
// differs from it in both address and port, so the caller has to pass them according to the
// receiving socket. The change flags tell it which socket to send from, and hmacPassword goes on
// to stunSerializeMessage.
bool stunAnswerRequest(const char* buf, unsigned int bufLen, const StunAddress& from,
                       const StunAddress& myAddr, const StunAddress& altAddr, StunMessage& resp,
                       StunAddress& destination, StunAtrString& hmacPassword, bool& changePort,
                       bool& changeIp, bool verbose)
{
    // Cleared before anything can return, so an error response goes out with both change flags
    // false, from the socket the request came in on.
    resp = StunMessage{};
    changePort = false;
    changeIp = false;

    StunMessage req;
    if (!stunDecodeMessage(buf, bufLen, req, verbose))
    {
        if (verbose)
            std::clog << "Request did not parse" << std::endl;
        return false;
    }
    if (verbose)
        std::clog << "Request parsed ok" << std::endl;

    StunAddress mapped = req.mappedAddress.ipv4;
    std::uint32_t flags = req.changeRequest.value;

    // Answers go back to the sender only: a RESPONSE-ADDRESS would let anyone
    // aim this server's traffic at a third party.
    destination = from;
    if (req.hasResponseAddress && verbose)
        std::clog << "Ignoring ResponseAddress; answering the sender" << std::endl;

    switch (req.msgHdr.msgType)
    {
    case SharedSecretRequestMsg:
        if (verbose)
            std::clog << "Received SharedSecretRequestMsg on udp. send error 433." << std::endl;
        stunFillSharedSecretResponse(req, from, resp);
        return true;

    case BindRequestMsg:
        // Credentials are optional: a request without MESSAGE-INTEGRITY goes straight on to the
        // normal answer.
        if (!req.hasMessageIntegrity)
        {
            if (verbose)
                std::clog << "BindRequest does not contain MessageIntegrity" << std::endl;
        }
        else if (!req.hasUsername)
        {
            if (verbose)
                std::clog << "No UserName. Send 432." << std::endl;
            // Without a user name there is no telling which password the digest was made with.
            stunFillErrorResponse(resp, 4, 32, "No UserName and contains MessageIntegrity");
            std::memcpy(resp.msgHdr.id, req.msgHdr.id, 16);
            return true;
        }
        else
        {
            if (verbose)
                std::clog << "Validating username: " << req.username.value << std::endl;
            std::string testUser, testPassword;
            {
                ServerSecrets& s = secrets();
                // The strings are copied out so that the lock is not held during the integrity
                // check and the logging.
                std::lock_guard<std::mutex> lock(s.mutex);
                testUser = s.testUser;
                testPassword = s.testPassword;
            }
            // The test for empty keeps a request with an empty name from matching when no test
            // user has been set.
            if (!testUser.empty() && testUser == req.username.value)
            {
                if (verbose)
                    std::clog << "Validating MessageIntegrity" << std::endl;
                StunAtrString key = stunMakeString(testPassword);
                // Works on the bytes as received, not on the decoded request, because the digest
                // covers the encoded message.
                if (!stunCheckIntegrity(buf, bufLen, key))
                {
                    if (verbose)
                        std::clog << "MessageIntegrity is bad. Sending " << std::endl;
                    stunFillErrorResponse(resp, 4, 3, "Integrity check failed");
                    std::memcpy(resp.msgHdr.id, req.msgHdr.id, 16);
                    return true;
                }
                hmacPassword = key;
            }
            else
            {
                if (verbose)
                    std::clog << "Invalid username: " << req.username.value << "Send 430."
                              << std::endl;
                stunDerivePassword(req.username, hmacPassword);
            }
        }

        if (mapped.port == 0)
            mapped = from;
        changeIp = (flags & ChangeIpFlag) != 0;
        changePort = (flags & ChangePortFlag) != 0;

        if (verbose)
        {
            std::clog << "Request is valid:" << std::endl;
            std::clog << "\t flags=" << flags << std::endl;
            std::clog << "\t changeIp=" << changeIp << std::endl;
            std::clog << "\t changePort=" << changePort << std::endl;
            std::clog << "\t from = ";
            stunPrintAddress(std::clog, from) << std::endl;
            std::clog << "\t respond to = ";
            stunPrintAddress(std::clog, destination) << std::endl;
            std::clog << "\t mapped = ";
            stunPrintAddress(std::clog, mapped) << std::endl;
        }

        resp.msgHdr.msgType = BindResponseMsg;
        // The client finds its request by this id; stunClassifyNat drops an answer whose id it did
        // not send.
        std::memcpy(resp.msgHdr.id, req.msgHdr.id, 16);

        resp.hasMappedAddress = true;
        resp.mappedAddress.family = IPv4Family;
        resp.mappedAddress.ipv4 = mapped;

        resp.hasSourceAddress = true;
        resp.sourceAddress.family = IPv4Family;
        // Has to agree with the socket stunServerPoll picks from the same flags. For a request
        // that arrived on A1:P1 with only changeIp set, this gives A2:P1.
        resp.sourceAddress.ipv4.port = changePort ? altAddr.port : myAddr.port;
        resp.sourceAddress.ipv4.addr = changeIp ? altAddr.addr : myAddr.addr;

        resp.hasChangedAddress = true;
        resp.changedAddress.family = IPv4Family;
        // stunClassifyNat takes the target of test I(2) from here and checks the source of the
        // answers to tests II and III against it.
        resp.changedAddress.ipv4 = altAddr;

        if (req.hasUsername && req.username.sizeValue > 0)
        {
            resp.hasUsername = true;
            resp.username = req.username;
            // Names from stunDeriveUserName are 67 characters long and so pass this limit; a name
            // of 64 or fewer is echoed without a reflected address.
            if (req.username.sizeValue > 64)
            {
                // A derived user name begins with the address it was issued to.
                char hex[9] = {};
                // Eight of the nine characters are filled, so the last stays zero and ends the
                // string for strtoul.
                std::memcpy(hex, req.username.value, 8);
                resp.hasReflectedFrom = true;
                resp.reflectedFrom.family = IPv4Family;
                resp.reflectedFrom.ipv4.port = 0;
                resp.reflectedFrom.ipv4.addr =
                    static_cast<std::uint32_t>(std::strtoul(hex, nullptr, 16));
            }
        }
        return true;

    default:
        if (verbose)
            std::clog << "Unknown or unsupported request " << std::endl;
        return false;
    }
}

// Opens one socket for each pairing of the two addresses with the two ports. If one cannot be
// opened, those already open are closed again and the result is false.
bool stunServerOpen(StunServerSockets& info, const StunAddress& myAddr, const StunAddress& altAddr,
                    bool verbose)
{
    // Checked before info is touched. altAddr is also told to clients as the changed address,
    // where a zero would give them nowhere to send to.
    if (myAddr.port == 0 || altAddr.port == 0 || myAddr.addr == 0 || altAddr.addr == 0)
        return false;

    info = StunServerSockets{};
    info.myAddr = myAddr;
    info.altAddr = altAddr;

    auto open = [&](int& fd, std::uint16_t port, const StunAddress& side) {
        fd = stunUdpOpen(port, side.addr, verbose);
        if (fd < 0)
        {
            std::clog << "Can't open ";
            stunPrintAddress(std::clog, side) << std::endl;
            stunServerClose(info);
            return false;
        }
        return true;
    };
    // The chain stops at the first failure. Otherwise later sockets would still be opened after
    // stunServerClose had run, and would stay open.
    return open(info.myFd, myAddr.port, myAddr) && open(info.altPortFd, altAddr.port, myAddr) &&
           open(info.altIpFd, myAddr.port, altAddr) && open(info.altIpPortFd, altAddr.port, altAddr);
}

// Each descriptor is set to -1 after closing, so a second call cannot close a number the system
// has since given to something else.
void stunServerClose(StunServerSockets& info)
{
    for (int* fd : {&info.myFd, &info.altPortFd, &info.altIpFd, &info.altIpPortFd})
    {
        stunUdpClose(*fd);
        *fd = -1;
    }
}

// Waits up to 100 ms and handles at most one datagram, so it has to be called again for the next
// one. Every path returns true, also after a poll error or a request that does not parse, so the
// result does not tell whether an answer was sent.
bool stunServerPoll(StunServerSockets& info, bool verbose)
{
    // The order carries meaning: indexes 2 and 3 are the alternate address, odd indexes the
    // alternate port. The names and the two recvAlt flags depend on it.
    pollfd fds[4] = {{info.myFd, POLLIN, 0},
                     {info.altPortFd, POLLIN, 0},
                     {info.altIpFd, POLLIN, 0},
                     {info.altIpPortFd, POLLIN, 0}};
    int e = ::poll(fds, 4, 100);
    if (e < 0)
    {
        if (errno != EINTR)
            std::clog << "Error on select: " << std::strerror(errno) << std::endl;
        return true;
    }
    if (e == 0)
        return true;

    static const char* const names[4] = {"A1:P1", "A1:P2", "A2:P1", "A2:P2"};
    int which = -1;
    // Only the first ready socket is served; a datagram waiting on another one stays queued for a
    // later call.
    for (int i = 0; i < 4; ++i)
        if (fds[i].revents & (POLLIN | POLLERR))
        {
            which = i;
            break;
        }
    if (which < 0)
        return true;
    if (verbose)
        std::clog << "received on " << names[which] << std::endl;
    bool recvAltIp = which >= 2;
    bool recvAltPort = which % 2 == 1;

    char msg[2048];
    int msgLen = sizeof msg;
    StunAddress from;
    if (!stunUdpReceive(fds[which].fd, msg, &msgLen, &from.addr, &from.port, verbose))
    {
        if (verbose)
            std::clog << "Get message did not return a valid message" << std::endl;
        return true;
    }
    if (verbose)
    {
        std::clog << "Got a request (len=" << msgLen << ") from ";
        stunPrintAddress(std::clog, from) << std::endl;
    }
    if (msgLen <= 0)
        return true;

    // The address and port the request arrived on, and the other ones.
    StunAddress own{recvAltPort ? info.altAddr.port : info.myAddr.port,
                    recvAltIp ? info.altAddr.addr : info.myAddr.addr};
    // Differs from own in both address and port: for a request on A2:P1, own is A2:P1 and other is
    // A1:P2.
    StunAddress other{recvAltPort ? info.myAddr.port : info.altAddr.port,
                      recvAltIp ? info.myAddr.addr : info.altAddr.addr};

    StunMessage resp;
    StunAddress dest;
    StunAtrString hmacPassword;
    bool changePort = false;
    bool changeIp = false;
    if (!stunAnswerRequest(msg, static_cast<unsigned int>(msgLen), from, own, other, resp, dest,
                           hmacPassword, changePort, changeIp, verbose))
    {
        if (verbose)
            std::clog << "Failed to parse message" << std::endl;
        return true;
    }

    char buf[2048];
    unsigned int len = stunSerializeMessage(buf, sizeof buf, resp, hmacPassword, verbose);
    // A length of 0 means there is nothing to send, and an address or port of zero cannot be
    // answered.
    if (dest.addr == 0 || dest.port == 0 || len == 0)
        return true;

    // A change flag flips the side the request came in on. For a request on A2:P1 with changeIp,
    // true != true is false, so the answer leaves from A1:P1 through myFd. With no flags it leaves
    // from where the request arrived.
    bool sendAltIp = recvAltIp != changeIp;
    bool sendAltPort = recvAltPort != changePort;
    int sendFd = sendAltIp ? (sendAltPort ? info.altIpPortFd : info.altIpFd)
                           : (sendAltPort ? info.altPortFd : info.myFd);
    stunUdpSend(sendFd, buf, static_cast<int>(len), dest.addr, dest.port, verbose);
    return true;
}

// Sends one test request and waits once for an answer. sAddr may be null; otherwise its port and
// address choose the local end, and a decoded answer overwrites it with the mapped address. A
// caller that wants to probe again from the same local end has to set it anew.
void stunProbeOnce(const StunAddress& dest, int testNum, bool verbose, StunAddress* sAddr, int waitMs)
{
    int fd;
    if (stunUdpOpenRun(sAddr ? sAddr->port : 0, sAddr ? sAddr->addr : 0, verbose, &fd, 1) == 0)
        return;

    StunAtrString noString;
    stunSendTestRequest(fd, dest, noString, noString, testNum, verbose);

    StunMessage resp;
    bool ok = receiveAnswer(fd, resp, verbose, waitMs);
    if (verbose)
    {
        std::clog << "Got a response" << std::endl;
        std::clog << "\t ok=" << ok << std::endl;
        std::clog << "\t id=" << static_cast<int>(resp.msgHdr.id[0]) << std::endl;
        std::clog << "\t mappedAddr=";
        stunPrintAddress(std::clog, resp.mappedAddress.ipv4) << std::endl;
        std::clog << "\t changedAddr=";
        stunPrintAddress(std::clog, resp.changedAddress.ipv4) << std::endl;
        std::clog << std::endl;
    }
    if (sAddr && ok)
        *sAddr = resp.mappedAddress.ipv4;
    stunUdpClose(fd);
}

// Returns a socket together with the address the server saw it under, or -1 with mappedAddr
// unchanged. The NAT mapping belongs to the local port that sent the request, so the socket is
// kept open for the caller, who has to close it.
int stunOpenMappedSocket(const StunAddress& dest, StunAddress& mappedAddr, int port,
                         const StunAddress* srcAddr, bool verbose, int waitMs)
{
    int fd;
    if (stunUdpOpenRun(port, srcAddr ? srcAddr->addr : 0, verbose, &fd, 1) == 0)
        return -1;
    StunAtrString noString;
    stunSendTestRequest(fd, dest, noString, noString, 1, verbose);
    StunMessage resp;
    if (!receiveAnswer(fd, resp, verbose, waitMs))
    {
        stunUdpClose(fd);
        return -1;
    }
    mappedAddr = resp.mappedAddress.ipv4;
    return fd;
}

// Looks for two consecutive ports of which the first is even, the usual layout for RTP with RTCP,
// and returns the index of the first or -1. Ports 5000 and 5001 in front give 0; 5001, 5002, 5003
// give 1; 5000, 5007, 5008 give -1.
int stunChooseSocketPair(const std::uint16_t mappedPorts[3])
{
    if (mappedPorts[0] % 2 == 0 && mappedPorts[1] == mappedPorts[0] + 1)
        return 0;
    if (mappedPorts[0] % 2 == 1 && mappedPorts[1] % 2 == 0 && mappedPorts[2] == mappedPorts[1] + 1)
        return 1;
    return -1;
}

// Opens three sockets to get two, because the first mapped port may be odd: if the NAT numbers its
// mappings in sequence, the second and third then form the pair. On success the caller owns fd1
// and fd2, and mappedAddr belongs to fd1. On failure both are -1.
bool stunOpenSocketPair(const StunAddress& dest, StunAddress& mappedAddr, int& fd1, int& fd2,
                        int port, const StunAddress* srcAddr, bool verbose, int waitMs)
{
    fd1 = -1;
    fd2 = -1;
    int fd[3] = {-1, -1, -1};
    auto closeAll = [&] {
        for (int& f : fd)
        {
            stunUdpClose(f);
            f = -1;
        }
    };
    // No closeAll is needed here, since stunUdpOpenRun has already closed whatever it opened.
    if (stunUdpOpenRun(port, srcAddr ? srcAddr->addr : 0, verbose, fd, 3) == 0)
        return false;

    StunAtrString noString;
    // All three requests go out before any answer is awaited, which leaves other traffic little
    // time to take a mapped port in between.
    for (int i = 0; i < 3; ++i)
        stunSendTestRequest(fd[i], dest, noString, noString, 1, verbose);

    StunAddress mapped[3];
    for (int i = 0; i < 3; ++i)
    {
        StunMessage resp;
        // Each socket is read for its own answer, so the order of arrival does not matter. One
        // missing answer gives up the whole attempt.
        if (!receiveAnswer(fd[i], resp, verbose, waitMs))
        {
            closeAll();
            return false;
        }
        mapped[i] = resp.mappedAddress.ipv4;
    }

    if (verbose)
    {
        std::clog << "--- stunOpenSocketPair --- " << std::endl;
        for (const StunAddress& m : mapped)
        {
            std::clog << "\t mappedAddr=";
            stunPrintAddress(std::clog, m) << std::endl;
        }
    }

    std::uint16_t ports[3] = {mapped[0].port, mapped[1].port, mapped[2].port};
    int first = stunChooseSocketPair(ports);
    if (first < 0)
    {
        closeAll();
        return false;
    }
    fd1 = fd[first];
    fd2 = fd[first + 1];
    mappedAddr = mapped[first];
    // The pair now belongs to the caller. Taking it out of the array makes the closeAll below
    // close only the spare socket.
    fd[first] = -1;
    fd[first + 1] = -1;
    closeAll();
    return true;
}
