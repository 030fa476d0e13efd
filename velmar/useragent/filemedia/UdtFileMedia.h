#pragma once

// File channels over the reliable-UDP library (udt/): the factory, the channel
// and the transport that carries a channel's datagrams through the tunnel relay.
//
// Threads: the session's thread makes, queries and deletes channels and never
// waits on the network there. Each started channel runs its transfer on a
// thread of its own (listen/accept/send or connect/receive, blocking in the
// library), which also raises the callbacks. A deleted channel's thread ends
// by itself; the factory joins it later. In tunnel mode the relay thread hands
// datagrams to the transport's queue, and the library's threads read it.

#include "base/Fifo.h"
#include "udt/udt.h"
#include "velmar/useragent/filemedia/IFileMediaChannel.h"
#include "velmar/useragent/media/IAudioMediaChannel.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace Velmar {

class ExternalTunnel;
class UdtFileMediaFactory;
class UdtFileTransfer;

// The library's settings for file channels.
constexpr int kFileSegmentSize = 1024;       // so each data packet carries 988 bytes
constexpr int kFileSendBlock = 366000;       // bytes handed to the library per step
constexpr int kFileSendBufferBytes = 40960000;
// Bytes written to the file per step: small enough that the receiving side's
// progress moves every second or so at the library's paced rates.
constexpr int kFileReceiveBlock = 64 * 1024;
// How long the sending side waits for the receiver to connect: beyond the
// receiver's 30 s handshake time-out.
constexpr int kFileAcceptTimeoutMs = 60000;
// Datagrams from the relay waiting for the library, at most.
constexpr std::size_t kFileTransportQueueLimit = 8192;

// A channel's datagrams through the tunnel relay: what the library sends goes
// to the relay under this transport's key; what the relay delivers waits in a
// queue for the library to read.
class UDTFileTransport final : public UDT_transport, public ITransportMedia
{
public:
    explicit UDTFileTransport(ExternalTunnel& relay);
    ~UDTFileTransport() override;

    int send(const char* data, int length) override;
    // Waits at most 1 ms for the next datagram; 0 when none came. A datagram
    // larger than `capacity` is dropped whole (the library then sees a loss).
    int recv(char* buffer, int capacity) override;
    // Called by the relay on its thread.
    void receivedRtp(const void* data, int length) override;

    // The channel is gone: nothing is sent or queued any more.
    void detach();
    std::size_t queued() const { return mPackets.size(); }
    std::uint64_t droppedDatagrams() const { return mDropped.load(); }

private:
    ExternalTunnel& mRelay;
    std::atomic<bool> mDetached{false};
    std::atomic<std::uint64_t> mDropped{0};
    vx::Fifo<std::string> mPackets;
};

class UdtFileMediaChannel final : public IFileMediaChannel
{
public:
    // Takes a port as IFileMediaFactory::createChannel describes; made by the factory.
    UdtFileMediaChannel(UdtFileMediaFactory& factory, const std::string& address, std::uint16_t lowest,
                        std::uint16_t highest, std::uint16_t* port, bool tunnel, IFileTransferUserAgent* listener);
    ~UdtFileMediaChannel() override;
    UdtFileMediaChannel(const UdtFileMediaChannel&) = delete;
    UdtFileMediaChannel& operator=(const UdtFileMediaChannel&) = delete;

    bool startSending() override;
    bool startReceiving() override;
    void setRemote(const std::string& address, int port) override;
    void remote(std::string& address, int& port) const override;
    int localPort() const override;
    bool progress(UdtTransferStats* stats) override;
    bool progress(FileProgress& out) override;
    void setTransferId(const std::string& id) override;
    void setFileInfo(const FileInfo& info) override;
    FileInfo fileInfo() const override;
    bool isConnectionPending() const override;

    // Ends the transfer without callbacks and gives the port back; the object
    // stays for its owner to delete. Idempotent.
    void release();
    bool released() const { return mReleased; }
    bool tunnel() const { return mTunnel; }
    const std::string& localAddress() const { return mLocalAddress; }
    // The tunnel transport, or null in direct mode.
    UDTFileTransport* transport() const;

private:
    // Direct mode: finds and holds a free UDP port. False when none is free.
    bool open(std::uint16_t start);
    bool start(bool sender);

    UdtFileMediaFactory* mFactory;
    std::shared_ptr<UdtFileTransfer> mTransfer;
    std::string mLocalAddress;
    std::uint16_t mLowest;
    std::uint16_t mHighest;
    bool mTunnel;
    bool mReleased = false;
};

class UdtFileMediaFactory final : public IFileMediaFactory
{
public:
    // `relay` null: the process's relay.
    explicit UdtFileMediaFactory(ExternalTunnel* relay = nullptr);
    // The relay of the channels made from now on (null: the process's).
    void setRelay(ExternalTunnel* relay);
    // Releases the live channels and waits for every transfer thread.
    ~UdtFileMediaFactory() override;
    UdtFileMediaFactory(const UdtFileMediaFactory&) = delete;
    UdtFileMediaFactory& operator=(const UdtFileMediaFactory&) = delete;

    IFileMediaChannel* createChannel(const std::string& address, std::uint16_t lowest, std::uint16_t highest,
                                     std::uint16_t* port, IFileTransferUserAgent* listener) override;
    void setTunnelMode(bool on) override { mTunnelMode = on; }
    bool tunnelMode() const override { return mTunnelMode; }
    void deleteAllChannels() override;

    // Where received files are written, each under a name of the channel's own
    // in this folder (made private to the user when needed). The default is
    // "vemvox/incoming" in the user's cache folder, on the same disk as the
    // home folder the files usually end up in, and not limited by a memory
    // backed temporary folder.
    void setReceiveFolder(const std::string& folder);
    std::string receiveFolder() const;
    static std::string defaultReceiveFolder();

    std::size_t channelCount() const;
    // Waits up to `timeoutMs` until the threads of every ended channel have
    // finished; true when they all have.
    bool waitForEndedTransfers(int timeoutMs);

    ExternalTunnel& relay();

private:
    friend class UdtFileMediaChannel;
    // The channel is gone or released: its transfer is joined once it ends.
    void retire(UdtFileMediaChannel* channel, std::shared_ptr<UdtFileTransfer> transfer);
    void reapEnded();

    ExternalTunnel* mRelay;
    std::atomic<bool> mTunnelMode{false};
    mutable std::mutex mMutex;
    std::string mReceiveFolder;
    std::list<UdtFileMediaChannel*> mChannels;
    std::list<std::shared_ptr<UdtFileTransfer>> mEnded;
};

} // namespace Velmar
