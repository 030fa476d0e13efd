/*
 * Carries UDT packets as datagrams over a UDP socket or, once one is plugged, over a transport,
 * which then takes precedence for sending and receiving. open() makes a socket and adopt() shares
 * an existing one; both then set its options. sendTo() and recvFrom() work with explicit
 * addresses, while send() and recv() rely on connect() having fixed the peer. For both receive
 * calls packet.length is the payload capacity going in and the result coming out, so callers must
 * set it again before each call.
 */
#include "udt/UdtChannel.h"

#include "udt/udt.h"

#include <netinet/in.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

// Channels share this object through shared_ptr, so the descriptor is closed when the last of them
// lets go.
UdtUdpSocket::~UdtUdpSocket()
{
    if (mFd >= 0)
        ::close(mFd);
}

UdtChannel::UdtChannel(int family) : mFamily(family) {}

UdtChannel::~UdtChannel() = default;

int UdtChannel::addressSize() const
{
    return mFamily == AF_INET ? static_cast<int>(sizeof(sockaddr_in)) : static_cast<int>(sizeof(sockaddr_in6));
}

void UdtChannel::open(const sockaddr* address)
{
    int fd = ::socket(mFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw CUDTException(1, 0, errno);
    // Owned before bind() is tried, so a failed bind closes the descriptor. errno is read into the
    // exception before that happens.
    auto sock = std::make_shared<UdtUdpSocket>(fd);
    if (address != nullptr && ::bind(fd, address, static_cast<socklen_t>(addressSize())) != 0)
        throw CUDTException(1, 1, errno);
    mSocket = std::move(sock);
    applyOptions();
}

void UdtChannel::adopt(std::shared_ptr<UdtUdpSocket> socket)
{
    mSocket = std::move(socket);
    // The options belong to the socket, so setting them here also affects the other channels that
    // share it.
    applyOptions();
}

void UdtChannel::applyOptions()
{
    int fd = mSocket->fd();
    // One millisecond: a receive with no data comes back with an error after that time instead of
    // blocking its thread for good.
    timeval tv{0, 1000};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &mReceiveBufferSize, sizeof mReceiveBufferSize) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &mSendBufferSize, sizeof mSendBufferSize) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        throw CUDTException(1, 2, errno);
}

void UdtChannel::connect(const sockaddr* peer)
{
    if (transport() != nullptr || !mSocket)
        return;
    // Fixing the peer in the kernel lets send() leave out the address, makes the socket drop
    // datagrams from others, and gives peerAddress() an answer.
    if (::connect(mSocket->fd(), peer, static_cast<socklen_t>(addressSize())) != 0)
        throw CUDTException(1, 4, errno);
}

void UdtChannel::close()
{
    mSocket.reset();
}

bool UdtChannel::ownAddress(sockaddr* out) const
{
    if (!mSocket)
        return false;
    socklen_t len = static_cast<socklen_t>(addressSize());
    return ::getsockname(mSocket->fd(), out, &len) == 0;
}

bool UdtChannel::peerAddress(sockaddr* out) const
{
    if (!mSocket)
        return false;
    socklen_t len = static_cast<socklen_t>(addressSize());
    // Fails on a socket that was not connected, so callers need another source for the address
    // then.
    return ::getpeername(mSocket->fd(), out, &len) == 0;
}

void UdtChannel::plug(UDT_transport* transport)
{
    if (transport != nullptr)
        mTransport.store(transport, std::memory_order_release);
}

namespace {

// Room for one datagram: on the stack when it fits the work size, else on the heap.
class DatagramBuffer
{
public:
    explicit DatagramBuffer(int size)
    {
        if (size > UdtChannel::kWorkBufferSize)
        {
            mHeap.resize(static_cast<std::size_t>(size));
            mData = mHeap.data();
        }
        else
        {
            // mData then points into the object itself, so a buffer is used where it was made and
            // not copied.
            mData = mStack;
        }
    }
    char* data() { return mData; }

private:
    char mStack[UdtChannel::kWorkBufferSize];
    std::vector<char> mHeap;
    char* mData;
};

} // namespace

// Returns the bytes sent including the header, or -1 without a usable socket or address. A
// negative packet length sends the header alone.
int UdtChannel::sendTo(const UdtPacket& packet, const sockaddr* address)
{
    int payload = packet.length > 0 ? packet.length : 0;
    int size = kUdtHeaderSize + payload;
    DatagramBuffer buf(size);
    UdtWire::encodeHeader(packet, buf.data());
    UdtWire::encodePayload(packet, buf.data() + kUdtHeaderSize);
    if (UDT_transport* t = transport())
        return t->send(buf.data(), size);
    if (!mSocket || address == nullptr)
        return -1;
    return static_cast<int>(::sendto(mSocket->fd(), buf.data(), static_cast<std::size_t>(size), MSG_NOSIGNAL,
                                     address, static_cast<socklen_t>(addressSize())));
}

int UdtChannel::recvFrom(UdtPacket& packet, sockaddr* from)
{
    int capacity = packet.length > 0 ? packet.length : 0;
    int size = capacity + kUdtHeaderSize;
    DatagramBuffer buf(size);
    int r;
    if (UDT_transport* t = transport())
    {
        // A transport names no sender. The zeroed address has neither IP family, so the listener's
        // peer comparison treats all such requests as one peer.
        std::memset(from, 0, static_cast<std::size_t>(addressSize()));
        r = t->recv(buf.data(), size);
        if (r > size) // a transport that overfills is not believed
            r = 0;
    }
    else if (mSocket)
    {
        socklen_t len = static_cast<socklen_t>(addressSize());
        // MSG_TRUNC makes the call return the datagram's real length even when it was cut. With
        // room for 100 payload bytes, one carrying 150 gives r above size and is dropped.
        r = static_cast<int>(
            ::recvfrom(mSocket->fd(), buf.data(), static_cast<std::size_t>(size), MSG_TRUNC, from, &len));
        if (r > size) // truncated: larger than anything this end accepts
            r = 0;
    }
    else
    {
        r = -1;
    }

    if (r <= kUdtHeaderSize)
    {
        packet.length = r > 0 ? 0 : r;
        // Keeps a caller's loop from spinning on a dead socket. An expired receive timeout arrives
        // as -1 too and waits here as well.
        if (r < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return r;
    }
    UdtWire::decode(buf.data(), r, packet, packet.payload, capacity);
    return r;
}

void UdtChannel::send(const UdtPacket& packet)
{
    int payload = packet.length > 0 ? packet.length : 0;
    char header[kUdtHeaderSize];
    UdtWire::encodeHeader(packet, header);
    UDT_transport* t = transport();
    // Data packets on a UDP socket skip this branch: header and payload are gathered by sendmsg()
    // below, without copying the payload.
    if (t != nullptr || packet.isControl())
    {
        // Control words are converted into a copy; the packet stays in host order.
        int size = kUdtHeaderSize + payload;
        DatagramBuffer buf(size);
        std::memcpy(buf.data(), header, kUdtHeaderSize);
        UdtWire::encodePayload(packet, buf.data() + kUdtHeaderSize);
        if (t != nullptr)
            t->send(buf.data(), size);
        else if (mSocket)
            ::send(mSocket->fd(), buf.data(), static_cast<std::size_t>(size), MSG_NOSIGNAL);
        return;
    }
    if (!mSocket)
        return;
    iovec iov[2] = {{header, kUdtHeaderSize}, {packet.payload, static_cast<std::size_t>(payload)}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = payload > 0 ? 2 : 1;
    ::sendmsg(mSocket->fd(), &msg, MSG_NOSIGNAL);
}

void UdtChannel::recv(UdtPacket& packet)
{
    int capacity = packet.length > 0 ? packet.length : 0;
    if (UDT_transport* t = transport())
    {
        int size = capacity + kUdtHeaderSize;
        DatagramBuffer buf(size);
        int r = t->recv(buf.data(), size);
        if (r <= kUdtHeaderSize || r > size)
        {
            // Zero means a bare header or an overfilled buffer; a negative length means an error
            // or fewer bytes than a header.
            packet.length = r > size ? 0 : r - kUdtHeaderSize;
            return;
        }
        UdtWire::decode(buf.data(), r, packet, packet.payload, capacity);
        return;
    }
    if (!mSocket)
    {
        packet.length = -1;
        return;
    }
    char header[kUdtHeaderSize];
    iovec iov[2] = {{header, kUdtHeaderSize}, {packet.payload, static_cast<std::size_t>(capacity)}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    // The payload lands directly in packet.payload, so its contents may have changed even when the
    // datagram is rejected below.
    ssize_t r = ::recvmsg(mSocket->fd(), &msg, 0);
    // Without MSG_TRUNC as an argument the return value stops at the buffer size, so a cut
    // datagram shows in msg_flags alone.
    if (r <= kUdtHeaderSize || (msg.msg_flags & MSG_TRUNC) != 0)
    {
        // A timeout or error returns -1 and so gives a negative length, while short or cut
        // datagrams give 0.
        packet.length = r <= 0 ? static_cast<int>(r) - kUdtHeaderSize : 0;
        return;
    }
    UdtWire::decodeHeader(header, packet);
    packet.length = static_cast<int>(r) - kUdtHeaderSize;
    // Gets nothing but the packet, so the header fields and the length must be set before it.
    UdtWire::payloadToHost(packet);
}
