/*
 * Sends padded UDP requests, repeats them until they are answered, and uses two of them to see
 * whether large datagrams get through in each direction. request() enters a request in
 * m_transaction_map and sends it, poll() does one round of waiting, reading and retransmitting,
 * and wait() blocks until readOne() completes the request or the limit passes. mMutex guards the
 * map and each context has its own mutex, taken second wherever both are held. NCharGenTransaction
 * ties request() to destroy(), and IpFragmentReassembly::run() works through that handle.
 */
#include "lorica/nchargen.h"

#include "lorica/inetutil.h"
#include "lorica/loricaerrors.h"
#include "lorica/trace.h"
#include "stund/stun.h"

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

namespace Lorica {

namespace {

std::uint32_t randomId()
{
    std::uint32_t id = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1)
        id = stunRandom32();
    return id;
}

// Writes v big-endian at byte offset `at`. The caller must leave four bytes there; request() does,
// as it refuses lengths below the 12-byte header. memcpy avoids any alignment demand on the
// buffer.
void put32(std::vector<char>& buf, std::size_t at, std::uint32_t v)
{
    v = htonl(v);
    std::memcpy(buf.data() + at, &v, 4);
}

} // namespace

// Shared between the map and the threads using it, so the socket closes only when the last holder
// lets go, not at the moment destroy() erases the entry.
struct NCharGenClient::ClientTransactionCntx : PendingRequest
{
    int fd = -1;
    std::uint32_t id = 0;
    sockaddr_in destination{};
    std::vector<char> request;
    std::uint32_t responseLength = 0;
    std::uint32_t bytesReceived = 0;

    ~ClientTransactionCntx()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

NCharGenClient::NCharGenClient() = default;

NCharGenClient::~NCharGenClient() = default;

NCharGenClient& NCharGenClient::instance()
{
    // Built on the first call; the language makes that initialization happen once even if several
    // threads arrive together.
    static ManagerDriver<NCharGenClient> driver;
    return driver.manager;
}

std::uint32_t NCharGenClient::request(const sockaddr_in& destination, std::uint32_t requestLength,
                                      std::uint32_t responseLength)
{
    // These bounds are relied on later: the header always fits into the request, and readOne()
    // always has room for the id.
    if (requestLength < req_header_bytes_ || responseLength < rsp_header_bytes_ ||
        requestLength > kMaxDatagram || responseLength > kMaxDatagram)
        throw LoricaUndefined("NCharGenClient: request or response length out of range");

    auto c = std::make_shared<ClientTransactionCntx>();
    c->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c->fd < 0)
        throw LoricaUndefined(std::string("NCharGenClient: cannot open a socket: ") + std::strerror(errno));
    c->destination = destination;
    // The timer is set before the context enters the map, since poll() reads its deadline as soon
    // as it can find it there.
    c->startTimer();
    c->responseLength = responseLength;
    // The header overwrites the first 12 bytes of this fill: a request of 20 bytes ends as 12
    // header bytes and eight "1".
    c->request.assign(requestLength, '1');

    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The id is chosen and entered under one lock, so two concurrent requests cannot settle on
        // the same one.
        do
            c->id = randomId();
        while (m_transaction_map.count(c->id) != 0);
        put32(c->request, 0, c->id);
        put32(c->request, 4, requestLength);
        put32(c->request, 8, responseLength);
        m_transaction_map[c->id] = c;
    }

    LORICA_TRACE(<< "sending request to " << destination);
    {
        // Held so that this first send and a retransmission by poll() do not overlap. A failed
        // send is only traced; the timer will try again.
        std::lock_guard<std::mutex> lock(c->mutex);
        if (::sendto(c->fd, c->request.data(), c->request.size(), 0,
                     reinterpret_cast<const sockaddr*>(&destination), sizeof destination) < 0)
            LORICA_TRACE(<< "sendto() failed: " << std::strerror(errno));
    }
    // A poll() already asleep has neither this socket nor its deadline in its list; the wake-up
    // makes it build a new one.
    mWakeUp.interrupt();
    return c->id;
}

// The caller holds c.mutex. The timer advances even when sendto() fails, so a failing send is not
// repeated without pause.
void NCharGenClient::retransmit(ClientTransactionCntx& c)
{
    if (c.completed)
        return;
    if (::sendto(c.fd, c.request.data(), c.request.size(), 0,
                 reinterpret_cast<const sockaddr*>(&c.destination), sizeof c.destination) < 0)
        LORICA_TRACE(<< "sendto() failed: " << std::strerror(errno));
    c.advanceTimer();
}

void NCharGenClient::poll()
{
    // Drained before the map is read: a request added later leaves its wake-up byte in place and
    // ends the wait at once. Draining after the snapshot could swallow that byte.
    LORICA_TRACE(<< "wake-up pair drained: " << mWakeUp.drain());

    std::vector<pollfd> fds{{mWakeUp.readFd(), POLLIN, 0}};
    // Runs parallel to fds; the 0 only fills the slot of the wake-up descriptor.
    std::vector<std::uint32_t> ids{0};
    TimeVal min = tv_max();
    std::vector<std::uint32_t> retx_cntxs;
    TimeVal now = tv_now();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& [id, c] : m_transaction_map)
        {
            std::lock_guard<std::mutex> cLock(c->mutex);
            if (c->completed)
                continue;
            fds.push_back(pollfd{c->fd, POLLIN, 0});
            ids.push_back(id);
            // No retransmissions are left, but the socket stays in fds, so a late answer is still
            // read.
            if (c->next == tv_max())
                continue;
            // Collects every request that shares the earliest deadline. Deadlines 300, 250, 250
            // leave min at 250 and the last two ids in the list.
            if (c->next == min)
                retx_cntxs.push_back(id);
            else if (c->next < min)
            {
                min = c->next;
                retx_cntxs.assign(1, id);
            }
        }
    }

    // No lock is held while waiting, so other threads can add, await and destroy requests. That is
    // why the entries are looked up again by id afterwards.
    int timeoutMs = pollTimeoutMs(min, now);
    int ready = pollOnce(fds, timeoutMs);
    LORICA_TRACE(<< "select()ed, now : " << tv_now());
    if (ready < 0)
        return;

    if (ready == 0)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        now = tv_now();
        for (std::uint32_t id : retx_cntxs)
        {
            auto it = m_transaction_map.find(id);
            if (it == m_transaction_map.end())
                continue;
            std::lock_guard<std::mutex> cLock(it->second->mutex);
            // Checked against a fresh clock reading; a request that is not yet due is left for a
            // later round.
            if (!(now < it->second->next))
                retransmit(*it->second);
        }
        return;
    }

    // The set of requests may have changed, so the round ends here. Unread datagrams are not lost:
    // poll() reports their sockets again next time.
    if (interrupted(fds[0]))
        return;

    std::lock_guard<std::mutex> lock(mMutex);
    for (std::size_t i = 1; i < fds.size(); ++i)
    {
        if (!(fds[i].revents & (POLLIN | POLLERR)))
            continue;
        auto it = m_transaction_map.find(ids[i]);
        if (it == m_transaction_map.end())
            continue;
        std::lock_guard<std::mutex> cLock(it->second->mutex);
        LORICA_TRACE(<< "poll() : onSocketReadable");
        if (!readOne(*it->second))
            LORICA_TRACE(<< "select() lied, unable to read.");
    }
}

// Called with c.mutex held. False means that nothing usable was read; true also covers datagrams
// that were read and ignored, after which the request stays pending.
bool NCharGenClient::readOne(ClientTransactionCntx& c)
{
    std::vector<char> buf(c.responseLength);
    // With MSG_TRUNC recv() returns the full length of the datagram even when it exceeds the
    // buffer, which is how an oversized answer shows up below.
    ssize_t n = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0)
    {
        traceReceiveFailure(errno);
        return false;
    }
    if (static_cast<std::size_t>(n) > buf.size())
    {
        LORICA_TRACE(<< "response buffer is too small for incoming message");
        return false;
    }
    if (n < static_cast<ssize_t>(rsp_header_bytes_))
    {
        LORICA_TRACE(<< "response smaller than required header size");
        return true;
    }
    std::uint32_t id;
    std::memcpy(&id, buf.data(), 4);
    if (ntohl(id) != c.id)
    {
        LORICA_TRACE(<< "trasaction id in response mismatch");
        return true;
    }
    // Retransmission can bring several answers; the size recorded from the first one stands.
    if (c.completed)
        return true;
    // Stored before complete(), so a woken waiter finds the size in place.
    c.bytesReceived = static_cast<std::uint32_t>(n);
    c.complete();

    // A wrong size or pattern is only traced, as the request is already complete. Judging the size
    // is left to whoever called wait().
    if (static_cast<std::uint32_t>(n) != c.responseLength)
        LORICA_TRACE(<< "response size not match requested");
    else if (std::any_of(buf.begin() + rsp_header_bytes_, buf.begin() + n, [](char ch) { return ch != '1'; }))
        LORICA_TRACE(<< "response pattern not match");
    return true;
}

std::uint32_t NCharGenClient::wait(std::uint32_t id, TimeVal limit)
{
    Deadline deadline = tv_to_xtime(limit);
    std::shared_ptr<ClientTransactionCntx> c;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = m_transaction_map.find(id);
        if (it == m_transaction_map.end())
            throw LoricaUndefined("no such transaction");
        // The copied pointer keeps the context alive while waiting, and mMutex is released first
        // because poll() needs it to deliver the answer.
        c = it->second;
    }
    c->waitCompleted<UserTimedout>(deadline);
    std::lock_guard<std::mutex> cLock(c->mutex);
    return c->bytesReceived;
}

void NCharGenClient::destroy(std::uint32_t id)
{
    std::shared_ptr<ClientTransactionCntx> c;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = m_transaction_map.find(id);
        if (it == m_transaction_map.end())
            throw LoricaUndefined("no such transaction");
        c = it->second;
        m_transaction_map.erase(it);
    }
    mWakeUp.interrupt();
    // Declared after c, so the mutex is unlocked before the last reference can free the context
    // that contains it. The entry is already gone from the map if the check below throws.
    std::lock_guard<std::mutex> cLock(c->mutex);
    if (c->wait_cnt != 0)
        throw LoricaUndefined("destroying a transaction that's still being waited by application!");
}

void NCharGenClient::stop()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The flag is set before the wake-up, so a poll() that returns because of it is followed
        // by a stopped() that reads true.
        mStop = true;
    }
    mWakeUp.interrupt();
}

bool NCharGenClient::stopped() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mStop;
}

NCharGenTransaction::NCharGenTransaction(const sockaddr_in& destination, std::uint32_t requestLength,
                                         std::uint32_t responseLength, NCharGenClient& client)
    : mClient(client), mId(client.request(destination, requestLength, responseLength))
{
}

NCharGenTransaction::~NCharGenTransaction()
{
    // An exception leaving a destructor would end the program, so the failure is only traced.
    try
    {
        mClient.destroy(mId);
    }
    catch (const std::exception& e)
    {
        LORICA_TRACE(<< "NCharGenTransaction: " << e.what());
    }
}

std::uint32_t NCharGenTransaction::wait(TimeVal limit)
{
    return mClient.wait(mId, limit);
}

IpFragmentReassembly::IpFragmentReassembly(std::string server, std::uint32_t requestSize,
                                           std::uint32_t responseSize, int timeLimitMs)
    : mServer(std::move(server)), mRequestSize(requestSize), mResponseSize(responseSize),
      mTimeLimitMs(timeLimitMs)
{
}

int IpFragmentReassembly::run()
{
    mFragmentation = false;
    mReassembly = false;

    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    if (!stunParseHostAndPort(mServer.c_str(), addr, port, kChargenPort))
    {
        LORICA_TRACE(<< "IpFragmentReassembly::run(): the chargen server name cannot be used: " << mServer);
        return kResultUnreachable;
    }
    const sockaddr_in destination = makeAddress(addr, port);
    LORICA_TRACE(<< destination);

    try
    {
        // The first request is large with a 4-byte answer, the second is 12 bytes with a large
        // answer, so each tests one direction. Both are sent before the first wait. Each wait has
        // the full limit, so a run can last about twice mTimeLimitMs.
        NCharGenTransaction a(destination, mRequestSize, rsp_header_bytes_);
        NCharGenTransaction b(destination, req_header_bytes_, mResponseSize);
        mFragmentation = a.wait(tv_msec(mTimeLimitMs)) == rsp_header_bytes_;
        mReassembly = b.wait(tv_msec(mTimeLimitMs)) == mResponseSize;
    }
    catch (const UserTimedout& e)
    {
        LORICA_TRACE(<< "IpFragmentReassembly::run() exception caught:" << e.what());
    }
    catch (const HostUnreachable& e)
    {
        LORICA_TRACE(<< "IpFragmentReassembly::run() exception caught:" << e.what());
        return kResultUnreachable;
    }
    catch (const std::exception& e)
    {
        throw LoricaUndefined(e.what());
    }
    catch (...)
    {
        throw LoricaUndefined();
    }
    return 0;
}

void IpFragmentReassembly::writeReport(std::ostream& os) const
{
    os << "   <IpFragmentation value=\"" << (mFragmentation ? 1 : 0) << "\"/>\n";
    os << "   <IpReassembly value=\"" << (mReassembly ? 1 : 0) << "\"/>\n";
}

void IpFragmentReassembly::writeNotRun(std::ostream& os)
{
    // -1 sets a test that was not run apart from one that failed, which writes 0.
    os << "   <IpFragmentation value=\"-1\"/>\n";
    os << "   <IpReassembly value=\"-1\"/>\n";
}

std::ostream& operator<<(std::ostream& os, const IpFragmentReassembly& t)
{
    return os << "IP Fragmentation result: " << (t.fragmentation() ? "Pass" : "Failed") << "\n"
              << "IP Reassembly    result: " << (t.reassembly() ? "Pass" : "Failed") << "\n";
}

} // namespace Lorica
