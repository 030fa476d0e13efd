#pragma once

// Reliable, ordered byte streams over UDP between two peers of this library.
//
// Sockets are integer ids; operations are free functions in namespace UDT. A
// failing operation returns -1 and keeps the reason (a CUDTException) as the
// calling thread's last error, readable with UDT::getLastErrorCode/Message.

#include <cstdint>
#include <iosfwd>

struct sockaddr;

// A packet transport that replaces a socket's UDP socket: every datagram the
// library would send or receive goes through it instead (the file channel
// plugs one that carries datagrams through the tunnel relay). The library never
// deletes it. Implementations must be thread-safe: a listener and the
// connections it accepted may call it from several threads at once.
class UDT_transport
{
public:
    virtual ~UDT_transport() = default;
    // Sends exactly one datagram (8-byte header plus payload); returns the bytes taken.
    virtual int send(const char* data, int length) = 0;
    // Delivers at most one whole datagram of at most `capacity` bytes; returns its
    // length, or 0 or less when none arrived. Must return within a few
    // milliseconds when nothing is waiting: the library polls it in loops.
    virtual int recv(char* buffer, int capacity) = 0;
};

// The library's failure: code = major * 1000 + minor, plus the system error
// (errno) where one caused it.
class CUDTException
{
public:
    // A system error of -1 is replaced by the calling thread's errno.
    explicit CUDTException(int major = 0, int minor = 0, int systemError = -1);
    CUDTException(const CUDTException& other);
    CUDTException& operator=(const CUDTException& other);
    virtual ~CUDTException();

    // "<major text>[: <minor text>][: <system message>]", at most 1023 characters.
    virtual const char* getErrorMessage();
    virtual int getErrorCode() const;

    int getMajor() const { return mMajor; }
    int getMinor() const { return mMinor; }
    int getSystemError() const { return mSystemError; }

private:
    int mMajor;
    int mMinor;
    int mSystemError;
    char mMessage[1024];
};

// Options of UDT::setsockopt; the numbers are part of the interface.
enum class UdtOption : int
{
    MaxSegmentSize = 0,     // int bytes (packet = value - 28, payload = value - 36)
    SendBlocking = 1,       // bool
    ReceiveBlocking = 2,    // bool
    FlightWindow = 4,       // int packets: largest flow window and receive window
    SendBufferBytes = 5,    // int
    ReceiveBufferBytes = 6, // int
    Linger = 7,             // UdtLinger
    UdpSendBuffer = 8,      // int bytes for the UDP socket
    UdpReceiveBuffer = 9,   // int bytes for the UDP socket
    Reserved10 = 10,        // int, stored only
    Reserved11 = 11,        // int, stored only
};

// Value of UdtOption::Linger: how long closing waits for unacknowledged data.
struct UdtLinger
{
    std::uint16_t onoff;
    std::uint16_t seconds;
};

enum class UdtSocketState : int
{
    Init = 1,
    Opened = 2,
    Listening = 3,
    Connected = 4,
    Closed = 5,
};

// Filled by UDT::perfmon. Interval counters run since the last clearing call;
// totals add every cleared interval to the current one.
struct UdtTransferStats
{
    std::int64_t elapsedMs;
    std::int64_t packetsSentTotal;
    std::int64_t packetsReceivedTotal;
    std::int32_t sendLossesTotal;
    std::int32_t receiveLossesTotal;
    std::int32_t retransmissionsTotal;
    std::int32_t acksSentTotal;
    std::int32_t acksReceivedTotal;
    std::int32_t naksSentTotal;
    std::int32_t naksReceivedTotal;
    std::int64_t packetsSent;
    std::int64_t packetsReceived;
    std::int32_t sendLosses;
    std::int32_t receiveLosses;
    std::int32_t retransmissions;
    std::int32_t acksSent;
    std::int32_t acksReceived;
    std::int32_t naksSent;
    std::int32_t naksReceived;
    double sendRateMbps;
    double receiveRateMbps;
    double packetSendPeriodUs;
    std::int32_t flowWindow;
    std::int32_t congestionWindow;
    std::int32_t flightSize;
    double rttMs;
    double linkCapacityBps;
    std::int32_t freeSendBuffer;
    std::int32_t freeReceiveBuffer;
};

namespace UDT {

// Address family 2 (IPv4) or 10 (IPv6); type is recorded, protocol ignored.
int socket(int family, int type, int protocol);
int setsockopt(int id, int level, UdtOption option, const void* value, int length);
int bind(int id, const sockaddr* address, int length);
// `peer` (may be null) is the address the listener expects its peer at: it
// punches a NAT hole towards it and answers connection requests from that IP
// address alone, from any port (a NAT in front of the peer may change it).
// Closing a connection that received data waits, bounded, until the peer has
// confirmed the last acknowledgement, unless linger is off.
int listen(int id, int backlog, const sockaddr* peer);
int accept(int id, sockaddr* address, int* length);
int connect(int id, const sockaddr* peer, int length, const sockaddr* local);
// Also ends a connect in progress on the socket, within about 100 ms; that
// connect fails with 2001.
int close(int id, bool release);
int setTransport(int id, UDT_transport* transport);
std::int64_t sendfile(int id, std::istream& in, const std::int64_t& offset, const std::int64_t& size,
                      const int& block);
// Fails (-1) when the stream ends short of `size`; what did arrive is written.
std::int64_t recvfile(int id, std::ostream& out, const std::int64_t& offset, const std::int64_t& size,
                      const int& block);
int perfmon(int id, UdtTransferStats* stats, bool clear);

// The calling thread's last failure: its code (0 when none) and text.
int getLastErrorCode();
const char* getLastErrorMessage();

} // namespace UDT
