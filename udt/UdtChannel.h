#pragma once

// A connection's packet pipe: a UDP socket, or the UDT_transport plugged in its
// place, with the conversion between UdtPacket and the datagram layout.

#include "udt/UdtPacket.h"

#include <sys/socket.h>

#include <atomic>
#include <memory>

class UDT_transport;

// A UDP socket shared by a listener and the connections it accepted; the
// descriptor closes when the last of them lets go.
class UdtUdpSocket
{
public:
    explicit UdtUdpSocket(int fd) : mFd(fd) {}
    ~UdtUdpSocket();
    UdtUdpSocket(const UdtUdpSocket&) = delete;
    UdtUdpSocket& operator=(const UdtUdpSocket&) = delete;
    int fd() const { return mFd; }

private:
    int mFd;
};

class UdtChannel
{
public:
    // Largest datagram that the per-call stack buffers take; bigger ones use a
    // temporary heap buffer.
    static constexpr int kWorkBufferSize = 9000;

    explicit UdtChannel(int family);
    ~UdtChannel();
    UdtChannel(const UdtChannel&) = delete;
    UdtChannel& operator=(const UdtChannel&) = delete;

    void setUdpSendBuffer(int bytes) { mSendBufferSize = bytes; }
    void setUdpReceiveBuffer(int bytes) { mReceiveBufferSize = bytes; }

    // A new UDP socket, bound to `address` when given. Throws CUDTException.
    void open(const sockaddr* address);
    // Takes an existing (shared) UDP socket and re-applies the options.
    void adopt(std::shared_ptr<UdtUdpSocket> socket);
    std::shared_ptr<UdtUdpSocket> udpSocket() const { return mSocket; }
    // Without a transport, connects the UDP socket to `peer`.
    void connect(const sockaddr* peer);
    // Lets go of the UDP socket.
    void close();

    int addressSize() const;
    // Fill `out` (addressSize() bytes); false when the socket has no such name.
    bool ownAddress(sockaddr* out) const;
    bool peerAddress(sockaddr* out) const;

    // A non-null transport replaces the UDP socket for every later packet.
    void plug(UDT_transport* transport);
    UDT_transport* transport() const { return mTransport.load(std::memory_order_acquire); }

    // Unconnected send; returns bytes sent (negative on failure).
    int sendTo(const UdtPacket& packet, const sockaddr* address);
    // One datagram into `packet` (payload pointing at `packet.length` bytes of
    // room). Returns the datagram size; packet.length becomes the payload length,
    // 0 for runts. A failure or time-out returns a negative value after a 100 ms
    // pause, which keeps handshake and listener loops from spinning. `from` gets
    // the source address (zeroed with a transport).
    int recvFrom(UdtPacket& packet, sockaddr* from);
    // Connected send.
    void send(const UdtPacket& packet);
    // Connected receive into `packet` as above, without the pause; packet.length
    // of 0 or less means no packet.
    void recv(UdtPacket& packet);

private:
    void applyOptions();

    int mFamily;
    int mSendBufferSize = 102400;
    int mReceiveBufferSize = 409600;
    std::shared_ptr<UdtUdpSocket> mSocket;
    std::atomic<UDT_transport*> mTransport{nullptr};
};
