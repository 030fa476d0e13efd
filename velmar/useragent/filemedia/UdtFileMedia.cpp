/*
 * Sends or receives one file per channel over the reliable-UDP library, each transfer on a thread
 * of its own. A channel obtains its port and library socket when built; the session then gives it
 * the peer's address and the file, and starting it hands the work to a transfer object. That
 * object's thread binds or connects, moves the bytes through a counting stream buffer, closes the
 * socket and then tells the listener how it ended. Channel and factory share the transfer object,
 * so releasing a channel only signals the thread, and the factory joins it later. Address and file
 * must be set before the start, because the thread copies them as it begins.
 */
#include "velmar/useragent/filemedia/UdtFileMedia.h"

#include "base/Log.h"
#include "base/UserDirs.h"
#include "velmar/useragent/IUserAgent.h"
#include "velmar/useragent/relay/ExternalTunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <istream>
#include <ostream>
#include <streambuf>
#include <thread>

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {

namespace {

using Clock = std::chrono::steady_clock;

// The window over which the recent rate is measured.
constexpr auto kRateWindow = std::chrono::seconds(5);
// How often the sending side looks for the receiver's connection.
constexpr auto kAcceptPoll = std::chrono::milliseconds(20);

std::int64_t millisBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The peer's media address as the session gives it. Only a dotted IPv4 unicast
// address will do: a host name is never looked up here, and 0.0.0.0 would let
// the listener take a connection from anyone.
bool peerAddress(const std::string& address, int port, sockaddr_in& out)
{
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &out.sin_addr) != 1)
        return false;
    const std::uint32_t host = ntohl(out.sin_addr.s_addr);
    if (host == INADDR_ANY || host == INADDR_BROADCAST || (host >> 28) == 0xE)
        return false;
    out.sin_port = htons(static_cast<std::uint16_t>(port));
    return true;
}

// Takes port and host in host byte order and converts both. Port 0 lets the system choose a port,
// which the sender uses in tunnel mode.
sockaddr_in anyAddress(std::uint16_t port, std::uint32_t host = INADDR_ANY)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(host);
    return a;
}

const sockaddr* sa(const sockaddr_in& a)
{
    return reinterpret_cast<const sockaddr*>(&a);
}

// Describes the library's latest error, so it has to be read right after the failing call, before
// another library call can replace it.
std::string lastUdtError()
{
    return std::to_string(UDT::getLastErrorCode()) + " " + UDT::getLastErrorMessage();
}

// An unbuffered stream buffer over a file descriptor that counts the bytes it
// moved, so that another thread can read how far the library has come. The
// library reads and writes in large blocks, which go straight to the file.
class CountingFileBuf : public std::streambuf
{
public:
    // The descriptor is borrowed: this class never closes it, so whoever opened it must keep it
    // open for as long as the buffer is in use.
    explicit CountingFileBuf(int fd) : mFd(fd) {}
    // Relaxed order is enough because the count stands alone: no other data is published through
    // it.
    std::int64_t moved() const { return mMoved.load(std::memory_order_relaxed); }

protected:
    // Loops until n bytes are read or the file ends, since one read() may return fewer. A result
    // below n tells the stream about end of file or an error.
    std::streamsize xsgetn(char* s, std::streamsize n) override
    {
        std::streamsize done = 0;
        // underflow() may have left one byte in the get area. It comes first in file order and was
        // counted when it was read, so it is handed out here without counting it again.
        if (gptr() < egptr() && n > 0)
        {
            *s = *gptr();
            gbump(1);
            done = 1;
        }
        while (done < n)
        {
            const ssize_t r = ::read(mFd, s + done, static_cast<std::size_t>(n - done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            done += r;
            mMoved.fetch_add(r, std::memory_order_relaxed);
        }
        return done;
    }

    // Serves single-character reads and peeks. It fetches one byte into mOne and makes that the
    // whole get area, so the descriptor is at most one byte ahead of the stream's reader.
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        ssize_t r;
        do
            r = ::read(mFd, &mOne, 1);
        while (r < 0 && errno == EINTR);
        if (r != 1)
            return traits_type::eof();
        mMoved.fetch_add(1, std::memory_order_relaxed);
        setg(&mOne, &mOne, &mOne + 1);
        return traits_type::to_int_type(mOne);
    }

    // write() may take only part of a block: of 1000 bytes it may accept 600, and the next round
    // offers the remaining 400. On a full disk or another error the loop stops, and the short
    // result marks the stream as failed.
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        std::streamsize done = 0;
        while (done < n)
        {
            const ssize_t r = ::write(mFd, s + done, static_cast<std::size_t>(n - done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            done += r;
            mMoved.fetch_add(r, std::memory_order_relaxed);
        }
        return done;
    }

    // There is no put area, so each single character written comes here and goes straight to the
    // file. An end-of-file argument is a request to flush: nothing is waiting, so it reports
    // success.
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }

    // The open mode is ignored because the descriptor has one position for reading and writing.
    // Seeking does not change mMoved, which counts bytes transferred and not a place in the file.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
        // A peeked byte puts the descriptor ahead of the reader. After a peek at offset 0 the
        // descriptor stands at 1 with one byte unread, so a seek of 0 from the current place
        // becomes -1 and lands on 0 again.
        if (whence == SEEK_CUR)
            off -= egptr() - gptr();
        // The buffered byte belongs to the old position; if it were kept, the next read would
        // return it in front of the data at the new one.
        setg(nullptr, nullptr, nullptr);
        const off_t r = ::lseek(mFd, static_cast<off_t>(off), whence);
        return r < 0 ? pos_type(off_type(-1)) : pos_type(static_cast<off_type>(r));
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode mode) override
    {
        return seekoff(off_type(pos), std::ios_base::beg, mode);
    }

private:
    int mFd;
    char mOne = 0;
    std::atomic<std::int64_t> mMoved{0};
};

// A private place for one received file: the folder is made (or made private)
// for this user only, and the file is created there exclusively, mode 0600,
// under a random name of ours. Nothing the peer sends goes into the name.
int createReceiveFile(const std::string& folder, std::string& path, std::string& why)
{
    // Returns an open descriptor that the caller must close, or -1 with the reason in `why`.
    // `path` is written only on success.
    if (!vx::makePrivateDirs(folder, &why))
        return -1;
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    {
        why = folder + " is not a folder";
        return -1;
    }
    // The owner of a folder can rename or replace the files in it, whatever mode the files have,
    // so only a folder of our own will do.
    if (st.st_uid != ::geteuid())
    {
        why = folder + " belongs to another user";
        return -1;
    }
    // The mask 077 picks the permissions of group and others. A folder with 0755 gives 055 and is
    // changed to 0700; one that already has 0700 gives 0 and is left alone.
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    {
        why = "cannot make " + folder + " private: " + std::strerror(errno);
        return -1;
    }
    std::string name = folder + "/vemvox-XXXXXX.part";
    // The 5 is the length of ".part", which tells mkostemps where the six X characters end; change
    // both together. The X characters are replaced inside `name`, which then holds the real file
    // name.
    const int fd = ::mkostemps(name.data(), 5, O_CLOEXEC);
    if (fd < 0)
    {
        why = "cannot create a file in " + folder + ": " + std::strerror(errno);
        return -1;
    }
    path = name;
    return fd;
}

} // namespace

// ------------------------------------------------------------------ transport

UDTFileTransport::UDTFileTransport(ExternalTunnel& relay) : mRelay(relay) {}

UDTFileTransport::~UDTFileTransport() = default;

// Reports every datagram of valid length as sent, even after detach(), when it is simply
// discarded. To the library that looks like loss on the network, not like a broken socket.
int UDTFileTransport::send(const char* data, int length)
{
    if (length < 0)
        return -1;
    if (!mDetached.load(std::memory_order_acquire))
        mRelay.sendRtp(this, data, length);
    return length;
}

// Returns 0 when no packet came, and also when the packet is larger than `capacity`: a datagram is
// never cut to fit.
int UDTFileTransport::recv(char* buffer, int capacity)
{
    auto packet = mPackets.getNext(1);
    if (!packet || packet->size() > static_cast<std::size_t>(capacity))
        return 0;
    std::memcpy(buffer, packet->data(), packet->size());
    return static_cast<int>(packet->size());
}

void UDTFileTransport::receivedRtp(const void* data, int length)
{
    if (length <= 0 || mDetached.load(std::memory_order_acquire))
        return;
    // A peer (or the tunnel) sending faster than the library reads costs
    // datagrams, never memory without bound; the protocol resends what is lost.
    if (mPackets.size() >= kFileTransportQueueLimit)
    {
        ++mDropped;
        return;
    }
    // The bytes are copied with their length, so zero bytes survive and the caller's buffer is
    // free again when this returns.
    mPackets.add(std::string(static_cast<const char*>(data), static_cast<std::size_t>(length)));
}

// The flag is set before the queue is emptied, so that later arrivals are turned away instead of
// filling it again. The object stays usable, because the transfer thread may still call send() and
// recv() on it until it ends.
void UDTFileTransport::detach()
{
    mDetached.store(true, std::memory_order_release);
    while (mPackets.tryGetNext())
    {
    }
}

// ------------------------------------------------------------------- transfer

// Everything one channel's transfer thread uses. The channel and the factory
// share it, so that a deleted channel's thread can finish (and be joined)
// after the channel itself is gone.
class UdtFileTransfer
{
public:
    // Changed only under mMutex. stop() decides by the phase whether it may close the socket from
    // outside, so a new blocking step in the thread needs a phase that stop() knows about.
    enum class Phase
    {
        Idle,       // not started
        Starting,   // thread started: binding, listening, creating the file
        Waiting,    // the sender waits for the receiver's connection
        Connecting, // the receiver's handshake (a close cuts it short)
        Moving,     // data moving
        Closing,    // the thread closes its socket (a close may wait for the last ACK)
        Done,
    };

    UdtFileTransfer(bool tunnel, ExternalTunnel* relay, IFileTransferUserAgent* listener)
        : mTunnel(tunnel), mRelay(relay), mListener(listener)
    {
    }
    // The thread uses nearly every member, so it must have ended before anything else is torn
    // down.
    ~UdtFileTransfer()
    {
        if (mThread.joinable())
            mThread.join();
        closeProbe();
        if (mSocket >= 0)
            UDT::close(mSocket, true);
    }

    const bool mTunnel;
    ExternalTunnel* const mRelay;
    std::unique_ptr<UDTFileTransport> mTransport;

    // Guarded by mMutex.
    mutable std::mutex mMutex;
    Phase mPhase = Phase::Idle;
    bool mSender = true;
    // Set once by stop() and never cleared: a stopped transfer cannot be started again.
    bool mStopping = false;
    int mSocket = -1;     // the library socket: the listener, then the accepted connection
    int mProbe = -1;      // direct mode: holds the found port until the thread starts
    std::uint16_t mPort = 0;
    std::string mRemoteAddress;
    int mRemotePort = 0;
    std::string mTransferId;
    FileInfo mInfo;
    std::string mReceiveFolder;

    // Progress, guarded by mProgressMutex.
    std::mutex mProgressMutex;
    const CountingFileBuf* mStream = nullptr; // the file being read or written
    // Never falls during a transfer, so a progress bar does not jump back when an estimate comes
    // out lower than the one before.
    std::int64_t mDone = 0;
    bool mFinished = false;
    // A default time point means "not yet" for both the start and the end.
    Clock::time_point mDataStart{};
    Clock::time_point mDataEnd{};
    // Oldest first: the time of a progress query and the value of mDone then.
    std::deque<std::pair<Clock::time_point, std::int64_t>> mSamples;

    // Set when run() has nothing left to do, or by stop() when there never was a thread. The
    // factory joins on this flag, so that join waits only for the thread to return.
    std::atomic<bool> mThreadDone{false};

    bool start(bool sender, std::string folder)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // The check and the change to Starting happen under one lock, so of two callers only
            // one can start a thread. A channel without a port or without a library socket is
            // refused here too.
            if (mPhase != Phase::Idle || mStopping || mPort == 0 || mSocket < 0)
                return false;
            mSender = sender;
            mReceiveFolder = std::move(folder);
            mPhase = Phase::Starting;
        }
        mThread = std::thread([this] { run(); });
        return true;
    }

    // Ends the transfer without a callback. Never waits on the network: a
    // socket is closed here only where that ends a blocked call at once; in the
    // other phases the thread notices the flag itself.
    void stop()
    {
        {
            // Recursive: a callback that deletes its channel ends up here on
            // the same thread.
            std::lock_guard<std::recursive_mutex> lock(mCallbackMutex);
            // Taking mCallbackMutex waits for a callback running on another thread, and with the
            // listener cleared no later one can begin. A listener must therefore not wait, inside
            // a callback, for the thread that is deleting the channel.
            mListener = nullptr;
        }
        // The socket is closed only after mMutex is released, because the transfer thread needs
        // that mutex to move on and progress queries take it as well.
        int toClose = -1;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mStopping)
                return;
            mStopping = true;
            // No thread exists that could clean up, so it is done here. Without mThreadDone the
            // factory would keep this transfer in its list as still running.
            if (mPhase == Phase::Idle)
            {
                closeProbe();
                toClose = mSocket;
                mSocket = -1;
                mPhase = Phase::Done;
                mThreadDone = true;
            }
            else if (mPhase == Phase::Moving || mPhase == Phase::Connecting)
            {
                // Closing the socket ends a connect, sendfile or recvfile that is blocking the
                // thread. In Starting the next enter() sees the flag, and in Waiting the accept
                // loop sees it within about one 20 ms poll.
                toClose = mSocket;
            }
        }
        if (toClose >= 0)
            UDT::close(toClose, true);
    }

    // Locks mMutex, which is not recursive, so it must not be called with that mutex held. The
    // same goes for moving() and enter().
    bool stopping() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mStopping;
    }

    // The caller holds mMutex, except in the destructor, where no thread is left. Resetting to -1
    // makes a second call do nothing.
    void closeProbe()
    {
        if (mProbe >= 0)
        {
            ::close(mProbe);
            mProbe = -1;
        }
    }

    bool moving() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPhase == Phase::Moving;
    }

    bool libraryStats(UdtTransferStats* stats) const
    {
        int socket;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mPhase != Phase::Moving)
                return false;
            socket = mSocket;
        }
        // The library is asked without holding mMutex, so the data phase can end in the meantime.
        // The second moving() check throws such numbers away, and the local copy leaves the
        // caller's struct untouched on failure.
        UdtTransferStats s{};
        if (UDT::perfmon(socket, &s, false) != 0 || !moving())
            return false;
        *stats = s;
        return true;
    }

    // Called with mProgressMutex held while data move.
    void updateDoneLocked(bool sender, int socket, std::int64_t total)
    {
        // The phase becomes Moving shortly before beginData() sets the stream, so a query in
        // between finds none and keeps the old count.
        if (!mStream)
            return;
        std::int64_t estimate = mStream->moved();
        if (sender)
        {
            // Read from the file is not yet sent: what the send buffer still
            // holds is unacknowledged, and while the buffer is full one more
            // block may be read and waiting to go in.
            UdtTransferStats s{};
            if (UDT::perfmon(socket, &s, false) != 0)
                return;
            // Suppose the buffer holds 1000 bytes, 300 are free and 5000 were read from the file:
            // 700 are still unacknowledged, so 4300 count as done. With 0 free, another block is
            // subtracted as well.
            const std::int64_t held = std::int64_t{kFileSendBufferBytes} - s.freeSendBuffer;
            estimate -= held + (s.freeSendBuffer <= 0 ? kFileSendBlock : 0);
        }
        // Early on the estimate can be negative, since a block may be read before anything is
        // acknowledged. The outer max then keeps the old value, and the inner min keeps it from
        // passing the file's size.
        mDone = std::max(mDone, std::min(estimate, total));
    }

    // Takes what it needs under mMutex, lets it go and only then locks mProgressMutex. The two are
    // never held together in this class; keep it so, and no lock order has to be observed between
    // them.
    bool progress(FileProgress& out)
    {
        bool sender, movingNow;
        std::int64_t total;
        int socket;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            sender = mSender;
            movingNow = mPhase == Phase::Moving;
            total = mInfo.size;
            socket = mSocket;
        }
        std::lock_guard<std::mutex> lock(mProgressMutex);
        const auto now = Clock::now();
        if (movingNow)
            updateDoneLocked(sender, socket, total);
        out.bytesTotal = total;
        out.bytesDone = mDone;
        out.finished = mFinished;
        out.transferring = movingNow;
        // After the data phase the end time replaces `now`, so the elapsed time stands still
        // however late the query comes.
        if (mDataStart != Clock::time_point{})
            out.elapsedMs = millisBetween(mDataStart, mDataEnd != Clock::time_point{} ? mDataEnd : now);
        else
            out.elapsedMs = 0;
        out.bytesPerSecond = 0;
        if (movingNow)
        {
            // One sample per 200 ms at most, so a caller that polls quickly does not make the
            // queue grow: five seconds need about 25 entries.
            if (mSamples.empty() || now - mSamples.back().first >= std::chrono::milliseconds(200))
                mSamples.emplace_back(now, mDone);
            // The front goes only if the sample after it is also at least five seconds old. With
            // ages 7, 5.5, 3 and 1 the first is dropped and 5.5 stays, so the span still covers
            // the whole window.
            while (mSamples.size() > 2 && now - mSamples[1].first >= kRateWindow)
                mSamples.pop_front();
            const auto& first = mSamples.front();
            // With 3,000,000 bytes more than four seconds ago the rate is 750,000. A span under
            // one second is too short to measure, so the average since the start is used:
            // 2,000,000 bytes in 4000 ms give 500,000. In the first second the rate stays 0,
            // meaning unknown.
            const double span = std::chrono::duration<double>(now - first.first).count();
            if (span >= 1.0)
                out.bytesPerSecond = static_cast<double>(mDone - first.second) / span;
            else if (out.elapsedMs >= 1000)
                out.bytesPerSecond = static_cast<double>(mDone) * 1000.0 / static_cast<double>(out.elapsedMs);
        }
        return movingNow;
    }

    void join()
    {
        // A thread that joins itself gets an exception, so a call made from the transfer's own
        // thread leaves the join to someone else.
        if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id())
            mThread.join();
    }

private:
    enum class Outcome
    {
        Sent,
        Received,
        Failed,
    };

    void run()
    {
        // An exception that left the thread's function would end the whole process; here it
        // becomes an ordinary failed transfer.
        try
        {
            bool sender;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                sender = mSender;
                // The probe only held the port; the library binds it now.
                closeProbe();
            }
            if (sender)
                send();
            else
                receive();
        }
        catch (const std::exception& e)
        {
            WarningLog(<< "File transfer thread: " << e.what());
            failed();
        }
        // Comes after the callback, so whoever sees the flag also knows that the listener has been
        // served.
        mThreadDone = true;
    }

    // The thread's own copy of the settings, so that it holds no lock while it waits on the
    // network.
    struct Setup
    {
        FileInfo info;
        std::string transferId;
        sockaddr_in peer{};
        bool peerValid = false;
        std::uint16_t port = 0;
        int socket = -1;
    };

    Setup setup()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        Setup s;
        s.info = mInfo;
        s.transferId = mTransferId;
        // An unusable address is only noted and logged here; send() and receive() both test
        // peerValid and end the transfer.
        s.peerValid = peerAddress(mRemoteAddress, mRemotePort, s.peer);
        if (!s.peerValid)
            WarningLog(<< "File transfer " << mTransferId << ": the peer's media address is not usable: \""
                       << mRemoteAddress << "\" port " << mRemotePort);
        s.port = mPort;
        s.socket = mSocket;
        return s;
    }

    // Moves to `next` unless the channel is being stopped.
    bool enter(Phase next)
    {
        // Testing the flag and changing the phase under one lock leaves stop() no gap: either it
        // sees the new phase and acts on it, or the thread sees the flag here.
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping)
            return false;
        mPhase = next;
        return true;
    }

    void beginData(const CountingFileBuf& stream)
    {
        // The clock starts here, after the connection is made, so the time spent waiting for the
        // peer does not lower the average rate.
        std::lock_guard<std::mutex> lock(mProgressMutex);
        mStream = &stream;
        mDataStart = Clock::now();
    }

    // Progress queries stop reading a stream before it goes away, however the
    // transfer ends.
    struct StreamGuard
    {
        // Declare the guard after the stream buffer: locals are destroyed in reverse order, so the
        // pointer is cleared while the buffer still exists.
        UdtFileTransfer& transfer;
        ~StreamGuard()
        {
            std::lock_guard<std::mutex> lock(transfer.mProgressMutex);
            transfer.mStream = nullptr;
        }
    };

    void endData(bool whole, std::int64_t size)
    {
        int socket;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // From here on progress() no longer reports moving data and stop() leaves the socket
            // to this thread.
            mPhase = Phase::Closing;
            socket = mSocket;
        }
        std::lock_guard<std::mutex> lock(mProgressMutex);
        // The last count, while the connection still holds its buffers.
        if (!whole)
            updateDoneLocked(mSender, socket, size);
        mStream = nullptr;
        if (mDataStart != Clock::time_point{})
            mDataEnd = Clock::now();
        // Once everything went through, the exact size replaces the sender's estimate, which may
        // lag behind by what the buffer held.
        if (whole)
        {
            mDone = size;
            mFinished = true;
        }
        mSamples.clear();
    }

    void send()
    {
        Setup s = setup();
        if (!s.peerValid || s.info.size < 0)
            return failed();

        // The file is opened before the socket listens, so a missing or unreadable file ends the
        // transfer at once and not after the peer has connected.
        const int fd = ::open(s.info.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
        {
            WarningLog(<< "File transfer " << s.transferId << ": cannot open the file to send: "
                       << std::strerror(errno));
            return failed();
        }
        struct FdGuard
        {
            int fd;
            ~FdGuard() { ::close(fd); }
        } guard{fd};

        // Through the tunnel the library's UDP socket carries nothing; it is
        // bound to loopback on any port rather than to the tunnel's port
        // number, which means nothing on this machine.
        const sockaddr_in local = mTunnel ? anyAddress(0, INADDR_LOOPBACK) : anyAddress(s.port);
        if (UDT::bind(s.socket, sa(local), sizeof local) != 0)
        {
            WarningLog(<< "File transfer " << s.transferId << ": cannot bind port " << s.port << ": "
                       << lastUdtError());
            return failed();
        }
        if (mTunnel)
            UDT::setTransport(s.socket, mTransport.get());
        // Only the negotiated peer's address may connect.
        if (UDT::listen(s.socket, 1, sa(s.peer)) != 0)
        {
            WarningLog(<< "File transfer " << s.transferId << ": cannot listen: " << lastUdtError());
            return failed();
        }
        // False when the channel was stopped meanwhile. failed() is still needed then: it closes
        // the socket, and with the listener gone it calls nobody.
        if (!enter(Phase::Waiting))
            return failed();
        InfoLog(<< "File transfer " << s.transferId << ": waiting on port " << s.port << " for "
                << inet_ntoa(s.peer.sin_addr) << ":" << ntohs(s.peer.sin_port));

        // With a non-blocking accept the loop below can watch both the stop flag and the deadline.
        // Nobody closes the listener from outside in this phase, so a blocking call could not be
        // cut short.
        const bool nonBlocking = false;
        UDT::setsockopt(s.socket, 0, UdtOption::ReceiveBlocking, &nonBlocking, sizeof nonBlocking);
        const auto deadline = Clock::now() + std::chrono::milliseconds(kFileAcceptTimeoutMs);
        int connection = -1;
        while (connection < 0)
        {
            connection = UDT::accept(s.socket, nullptr, nullptr);
            if (connection >= 0)
                break;
            // Code 6002 alone keeps the loop polling; after any other error, or once the channel
            // is stopped, the transfer ends.
            if (UDT::getLastErrorCode() != 6002 || stopping())
                return failed();
            if (Clock::now() > deadline)
            {
                WarningLog(<< "File transfer " << s.transferId << ": the peer did not connect within "
                           << kFileAcceptTimeoutMs / 1000 << " s");
                return failed();
            }
            std::this_thread::sleep_for(kAcceptPoll);
        }
        const bool blocking = true;
        UDT::setsockopt(connection, 0, UdtOption::ReceiveBlocking, &blocking, sizeof blocking);

        CountingFileBuf buffer(fd);
        std::istream in(&buffer);
        StreamGuard streamGuard{*this};
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Closing the listener without release keeps the UDP socket that
            // the accepted connection shares; a stopped channel's thread
            // closes the connection on its way out.
            UDT::close(mSocket, false);
            // The new socket and the phase change under the same lock, so when stop() sees Moving
            // it closes the connection and not the old listener. If stop() came first, the phase
            // stays as it is and the check below leads to finish(), which closes the connection.
            mSocket = connection;
            if (!mStopping)
                mPhase = Phase::Moving;
        }
        if (stopping())
            return failed();
        beginData(buffer);
        InfoLog(<< "File transfer " << s.transferId << ": sending " << s.info.size << " bytes of \"" << s.info.name
                << "\"");

        std::int64_t sent = 0;
        // An empty file needs no library call: `sent` stays 0, equals the size and counts as
        // whole. The receiving side treats a size of 0 the same way.
        if (s.info.size > 0)
        {
            const std::int64_t offset = 0;
            const std::int64_t size = s.info.size;
            const int block = kFileSendBlock;
            sent = UDT::sendfile(connection, in, offset, size, block);
        }
        // A file that has become shorter than the agreed size gives a smaller count and is
        // reported as a failure.
        const bool whole = sent == s.info.size;
        if (!whole)
            WarningLog(<< "File transfer " << s.transferId << ": sending failed after " << buffer.moved()
                       << " bytes read: " << lastUdtError());
        // Must come before finish(): on a failure the last count is read from the connection,
        // which finish() closes.
        endData(whole, s.info.size);
        finish(whole ? Outcome::Sent : Outcome::Failed);
    }

    void receive()
    {
        Setup s = setup();
        if (!s.peerValid)
            return failed();
        // The size decides how much is received and is compared with the result, so a negative one
        // is turned away before any file is made.
        if (s.info.size < 0)
        {
            WarningLog(<< "File transfer " << s.transferId << ": refusing a negative size " << s.info.size);
            return failed();
        }
        std::string folder;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            folder = mReceiveFolder;
        }
        std::string path, why;
        // Made before connecting, so a folder that cannot be used ends the transfer before the
        // peer is contacted.
        const int fd = createReceiveFile(folder, path, why);
        if (fd < 0)
        {
            WarningLog(<< "File transfer " << s.transferId << ": " << why);
            return failed();
        }
        // Anything short of a whole file handed to the user goes, before
        // anyone hears of the failure.
        int file = fd;
        // Becomes true only when the listener has been told about the finished file. Until then
        // each way out of this function, an exception included, removes the file.
        bool keep = false;
        // May run twice on a failure, once from fail() and once from the guard. With `file` at -1
        // the second run closes nothing, and it finds the file already removed.
        auto discard = [&] {
            if (file >= 0)
                ::close(file);
            file = -1;
            if (!keep)
                ::unlink(path.c_str());
        };
        struct Discard
        {
            decltype(discard)& run;
            ~Discard() { run(); }
        } discardAtExit{discard};
        auto fail = [&] {
            discard();
            failed();
        };

        // Set before connecting, so that the handshake itself already goes through the relay.
        if (mTunnel)
            UDT::setTransport(s.socket, mTransport.get());
        if (!enter(Phase::Connecting))
            return fail();
        const sockaddr_in local = anyAddress(s.port);
        // In direct mode the library binds the channel's own port, the one the probe held and the
        // session knows. In tunnel mode no local address is given, since the port belongs to the
        // relay.
        if (UDT::connect(s.socket, sa(s.peer), sizeof s.peer, mTunnel ? nullptr : sa(local)) != 0)
        {
            WarningLog(<< "File transfer " << s.transferId << ": cannot connect to " << inet_ntoa(s.peer.sin_addr)
                       << ":" << ntohs(s.peer.sin_port) << ": " << lastUdtError());
            return fail();
        }

        CountingFileBuf buffer(file);
        std::ostream out(&buffer);
        StreamGuard streamGuard{*this};
        if (!enter(Phase::Moving))
            return fail();
        beginData(buffer);
        InfoLog(<< "File transfer " << s.transferId << ": receiving " << s.info.size << " bytes");

        std::int64_t got = 0;
        if (s.info.size > 0)
        {
            const std::int64_t offset = 0;
            const std::int64_t size = s.info.size;
            const int block = kFileReceiveBlock;
            got = UDT::recvfile(s.socket, out, offset, size, block);
        }
        // A short receive is a failure, whatever the library says.
        bool whole = got == s.info.size && buffer.moved() == s.info.size;
        if (!whole)
            WarningLog(<< "File transfer " << s.transferId << ": receiving failed after " << buffer.moved()
                       << " of " << s.info.size << " bytes: " << lastUdtError());
        if (whole)
        {
            // Two more checks before the user gets the file: its size on disk must match, and
            // close() must succeed, because some file systems report a failed write only then.
            struct stat st{};
            if (::fstat(file, &st) != 0 || st.st_size != s.info.size)
                whole = false;
            const int closing = file;
            // Cleared before the close, so that discard() cannot close the same number again; by
            // then another thread may have been given it for a different file.
            file = -1;
            if (::close(closing) != 0)
            {
                WarningLog(<< "File transfer " << s.transferId << ": writing the file failed: "
                           << std::strerror(errno));
                whole = false;
            }
        }
        endData(whole, s.info.size);
        if (!whole)
            return fail();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // finish() copies mInfo for the callback, so the path has to be in place before it is
            // called.
            mInfo.path = path;
        }
        // False means the channel was stopped after the last byte arrived. Nobody was told of the
        // file, so the guard removes it and the path is cleared again.
        keep = finish(Outcome::Received);
        if (!keep)
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mInfo.path.clear();
            InfoLog(<< "File transfer " << s.transferId << ": received, but the channel was ended; file removed");
        }
    }

    void failed() { finish(Outcome::Failed); }

    // Closes what is left of the socket, then tells the listener how the
    // transfer ended; true when it was told.
    bool finish(Outcome outcome)
    {
        // The callback works on copies and runs without mMutex, so a listener may ask the channel
        // for its progress or file information from inside it.
        FileInfo info;
        std::string id;
        int socket;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mPhase = Phase::Closing;
            info = mInfo;
            id = mTransferId;
            socket = mSocket;
        }
        // Here, on this thread, before anyone hears of the end: closing a
        // connection that received data may wait a moment until the sender has
        // confirmed the last ACK.
        if (socket >= 0)
            UDT::close(socket, true);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mPhase = Phase::Done;
        }
        {
            std::lock_guard<std::mutex> lock(mProgressMutex);
            mStream = nullptr;
            // Covers a transfer that began to move data but left before endData(), for example
            // through an exception; without an end time its elapsed time would go on growing.
            if (mDataStart != Clock::time_point{} && mDataEnd == Clock::time_point{})
                mDataEnd = Clock::now();
        }
        // Held through the whole callback, so a stop() on another thread returns only when the
        // listener is finished with the call.
        std::lock_guard<std::recursive_mutex> lock(mCallbackMutex);
        if (!mListener)
            return false;
        switch (outcome)
        {
        case Outcome::Sent:
            InfoLog(<< "File transfer " << id << ": sent \"" << info.name << "\"");
            mListener->onFileFinished(id, info);
            break;
        case Outcome::Received:
            InfoLog(<< "File transfer " << id << ": received \"" << info.name << "\"");
            mListener->onFileFinishedByPeer(id, info);
            break;
        case Outcome::Failed:
            mListener->onFileTransferError(id, info);
            break;
        }
        return true;
    }

    std::thread mThread;
    std::recursive_mutex mCallbackMutex;
    // Not owned. Guarded by mCallbackMutex and null once stop() has run.
    IFileTransferUserAgent* mListener;
};

// -------------------------------------------------------------------- channel

UdtFileMediaChannel::UdtFileMediaChannel(UdtFileMediaFactory& factory, const std::string& address,
                                         std::uint16_t lowest, std::uint16_t highest, std::uint16_t* port,
                                         bool tunnel, IFileTransferUserAgent* listener)
    : mFactory(&factory),
      mLocalAddress(address),
      mLowest(std::min(lowest, highest)),
      mHighest(std::max(lowest, highest)),
      mTunnel(tunnel)
{
    mTransfer = std::make_shared<UdtFileTransfer>(tunnel, tunnel ? &factory.relay() : nullptr, listener);
    // No lock is needed in this constructor, since no other thread knows the transfer yet.
    UdtFileTransfer& t = *mTransfer;
    const std::uint16_t start = port ? *port : mLowest;

    t.mSocket = UDT::socket(AF_INET, SOCK_STREAM, 0);
    const int segment = kFileSegmentSize;
    // updateDoneLocked() subtracts the library's free space from this same constant. If the buffer
    // were set to another size, the sender's progress would be wrong.
    const int sendBuffer = kFileSendBufferBytes;
    // The library wants these sizes before the socket is bound or connected. If a step fails,
    // mPort stays 0, and start() refuses a channel without a port.
    if (t.mSocket < 0 ||
        UDT::setsockopt(t.mSocket, 0, UdtOption::MaxSegmentSize, &segment, sizeof segment) != 0 ||
        UDT::setsockopt(t.mSocket, 0, UdtOption::SendBufferBytes, &sendBuffer, sizeof sendBuffer) != 0)
    {
        WarningLog(<< "Cannot make a reliable-UDP socket for a file channel: " << lastUdtError());
    }
    else if (tunnel)
    {
        t.mTransport = std::make_unique<UDTFileTransport>(*t.mRelay);
        const int granted = t.mRelay->requestMediaPort(t.mTransport.get());
        // A result outside 1 to 65535 counts as no port, and the transport is then not registered
        // as a receiver.
        if (granted > 0 && granted <= 65535)
        {
            t.mPort = static_cast<std::uint16_t>(granted);
            t.mRelay->addMediaReceiver(t.mTransport.get());
        }
        else
            WarningLog(<< "No tunnel port for a file channel");
    }
    else if (!open(start))
    {
        WarningLog(<< "No free port for a file channel in [" << mLowest << ", " << mHighest << ")");
    }
    // No port is reported as 0, never as the port the search started from.
    if (port)
        *port = t.mPort;
}

UdtFileMediaChannel::~UdtFileMediaChannel()
{
    release();
}

// With the range 8200 to 8500 and a start of 8496 it tries 8496 and 8498, then 8200, 8202 and so
// on up to 8494. The top of the range itself is never tried.
bool UdtFileMediaChannel::open(std::uint16_t start)
{
    // Every second port from the start up to the top of the range, then from
    // the bottom up to the start. A start outside the range begins at the bottom.
    if (start < mLowest || start >= mHighest)
        start = mLowest;
    // A port counts as free if a UDP socket can be bound to it. That socket stays open as mProbe,
    // which keeps other programs off the port until run() closes it just before the library binds.
    auto tryPort = [this](int p) {
        if (p <= 0 || p > 65535)
            return false;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const sockaddr_in a = anyAddress(static_cast<std::uint16_t>(p));
        if (::bind(fd, sa(a), sizeof a) != 0)
        {
            ::close(fd);
            return false;
        }
        mTransfer->mProbe = fd;
        mTransfer->mPort = static_cast<std::uint16_t>(p);
        return true;
    };
    // The counter is an int, so adding 2 near 65535 cannot wrap round to a low port.
    for (int p = start; p < mHighest; p += 2)
        if (tryPort(p))
            return true;
    for (int p = mLowest; p < start; p += 2)
        if (tryPort(p))
            return true;
    return false;
}

bool UdtFileMediaChannel::startSending()
{
    return start(true);
}

bool UdtFileMediaChannel::startReceiving()
{
    return start(false);
}

bool UdtFileMediaChannel::start(bool sender)
{
    if (mReleased)
        return false;
    // Read at the start, so a later setReceiveFolder() affects only transfers started after it.
    const std::string folder = mFactory ? mFactory->receiveFolder() : UdtFileMediaFactory::defaultReceiveFolder();
    if (!mTransfer->start(sender, folder))
    {
        WarningLog(<< "A file channel without a port, or started twice, does not start");
        return false;
    }
    return true;
}

void UdtFileMediaChannel::setRemote(const std::string& address, int port)
{
    {
        std::lock_guard<std::mutex> lock(mTransfer->mMutex);
        mTransfer->mRemoteAddress = address;
        mTransfer->mRemotePort = port;
    }
    // The address is stored whatever it is, and the thread checks it again when it starts. The
    // relay is told only of one that passes peerAddress().
    sockaddr_in peer{};
    if (mTunnel && !mReleased && mTransfer->mPort != 0 && peerAddress(address, port, peer))
        mTransfer->mRelay->setSendDestination(mTransfer->mTransport.get(), address, port);
}

void UdtFileMediaChannel::remote(std::string& address, int& port) const
{
    // Both values are read under one lock, so they come from the same setRemote() call.
    std::lock_guard<std::mutex> lock(mTransfer->mMutex);
    address = mTransfer->mRemoteAddress;
    port = mTransfer->mRemotePort;
}

int UdtFileMediaChannel::localPort() const
{
    // Set in the constructor and not changed afterwards, so it is read without the lock.
    return mTransfer->mPort;
}

bool UdtFileMediaChannel::progress(UdtTransferStats* stats)
{
    return stats != nullptr && mTransfer->libraryStats(stats);
}

bool UdtFileMediaChannel::progress(FileProgress& out)
{
    return mTransfer->progress(out);
}

void UdtFileMediaChannel::setTransferId(const std::string& id)
{
    // finish() reads the id at the end, so a change during the transfer still reaches the
    // callback.
    std::lock_guard<std::mutex> lock(mTransfer->mMutex);
    mTransfer->mTransferId = id;
}

void UdtFileMediaChannel::setFileInfo(const FileInfo& info)
{
    std::lock_guard<std::mutex> lock(mTransfer->mMutex);
    // The thread took its copy when it started; later changes would only
    // confuse what fileInfo() reports about the running transfer.
    if (mTransfer->mPhase == UdtFileTransfer::Phase::Idle)
        mTransfer->mInfo = info;
}

FileInfo UdtFileMediaChannel::fileInfo() const
{
    std::lock_guard<std::mutex> lock(mTransfer->mMutex);
    return mTransfer->mInfo;
}

bool UdtFileMediaChannel::isConnectionPending() const
{
    return !mTransfer->moving();
}

UDTFileTransport* UdtFileMediaChannel::transport() const
{
    // Null in direct mode. The transfer object owns it, so it lives on until the transfer's thread
    // has been joined.
    return mTransfer->mTransport.get();
}

// Runs from the destructor and from deleteAllChannels(), whichever comes first; the second call
// does nothing. The listener is silenced first, then the relay lets go of the transport, and only
// then is the transport detached and the transfer handed to the factory.
void UdtFileMediaChannel::release()
{
    if (mReleased)
        return;
    mReleased = true;
    mTransfer->stop();
    if (UDTFileTransport* t = mTransfer->mTransport.get())
    {
        mTransfer->mRelay->removeMediaReceiver(t);
        if (mTransfer->mPort != 0)
            mTransfer->mRelay->releaseMediaPort(t);
        t->detach();
    }
    if (mFactory)
        mFactory->retire(this, mTransfer);
    mFactory = nullptr;
}

// -------------------------------------------------------------------- factory

UdtFileMediaFactory::UdtFileMediaFactory(ExternalTunnel* relay)
    : mRelay(relay ? relay : &ExternalTunnel::instance()), mReceiveFolder(defaultReceiveFolder())
{
    // The process's relay and the library's socket table must outlive this
    // factory, which gives tunnel ports back and waits for transfer threads
    // when it goes: made before it, they are destroyed after it.
    UdtTransferStats unused{};
    UDT::perfmon(-1, &unused, false);
}

UdtFileMediaFactory::~UdtFileMediaFactory()
{
    deleteAllChannels();
    std::list<std::shared_ptr<UdtFileTransfer>> ended;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ended.swap(mEnded);
    }
    // Here the process does wait for the threads, since nothing is left that could join them
    // later. The list was swapped out first, so the lock is not held during the wait.
    for (auto& t : ended)
        t->join();
}

IFileMediaChannel* UdtFileMediaFactory::createChannel(const std::string& address, std::uint16_t lowest,
                                                      std::uint16_t highest, std::uint16_t* port,
                                                      IFileTransferUserAgent* listener)
{
    reapEnded();
    // Built outside the lock, because the port search and the relay's answer may take time and
    // other channels use the same mutex.
    auto* channel = new UdtFileMediaChannel(*this, address, lowest, highest, port, mTunnelMode.load(), listener);
    std::lock_guard<std::mutex> lock(mMutex);
    mChannels.push_back(channel);
    return channel;
}

void UdtFileMediaFactory::deleteAllChannels()
{
    for (;;)
    {
        UdtFileMediaChannel* channel = nullptr;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mChannels.empty())
                break;
            channel = mChannels.front();
        }
        // Called without the lock, since release() ends in retire(), which takes the same mutex.
        // That call removes the channel, so each round sees a shorter list.
        channel->release();
    }
    reapEnded();
}

void UdtFileMediaFactory::setReceiveFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mReceiveFolder = folder;
}

std::string UdtFileMediaFactory::receiveFolder() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceiveFolder;
}

std::string UdtFileMediaFactory::defaultReceiveFolder()
{
    return vx::xdgBaseDir("XDG_CACHE_HOME", ".cache") + "/vemvox/incoming";
}

std::size_t UdtFileMediaFactory::channelCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mChannels.size();
}

// Looks every 10 ms and at least once, so a timeout of 0 simply asks whether all is finished. Only
// transfers of released channels count; running ones are not waited for.
bool UdtFileMediaFactory::waitForEndedTransfers(int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        reapEnded();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mEnded.empty())
                return true;
        }
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void UdtFileMediaFactory::setRelay(ExternalTunnel* relay)
{
    // Affects channels made afterwards; an existing transfer keeps the relay pointer it was built
    // with. Null brings back the process's own relay.
    mRelay = relay ? relay : &ExternalTunnel::instance();
}

ExternalTunnel& UdtFileMediaFactory::relay()
{
    return *mRelay;
}

void UdtFileMediaFactory::retire(UdtFileMediaChannel* channel, std::shared_ptr<UdtFileTransfer> transfer)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mChannels.remove(channel);
        // The list's share keeps the transfer alive while its thread runs, even after the channel
        // has been deleted.
        mEnded.push_back(std::move(transfer));
    }
    reapEnded();
}

// Picks out the transfers whose threads are through and joins those only, so it can be called from
// anywhere without waiting on the network. Joining and destroying happen after the lock is
// released, on a separate list.
void UdtFileMediaFactory::reapEnded()
{
    std::list<std::shared_ptr<UdtFileTransfer>> done;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto it = mEnded.begin(); it != mEnded.end();)
        {
            if ((*it)->mThreadDone.load())
            {
                done.push_back(std::move(*it));
                it = mEnded.erase(it);
            }
            else
                ++it;
        }
    }
    for (auto& t : done)
        t->join();
}

IFileMediaFactory* getFileMediaFactory()
{
    // A local static is made once even if several threads call this at the same moment, and it is
    // destroyed at exit, when its destructor ends and joins what is left.
    static UdtFileMediaFactory factory;
    return &factory;
}

} // namespace Velmar
