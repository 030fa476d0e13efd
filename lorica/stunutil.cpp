/*
 * Sends STUN Binding Requests, repeats them on a timer and hands the reported addresses to the
 * waiting caller. send() registers a request and wakes the loop, poll() watches the sockets and
 * runs the timers, readSocket() matches an answer by its id and completes the request, and wait()
 * sleeps on the request until then. StunTransaction ties send() and destroy() to the lifetime of
 * an object. mMutex guards the list and the map, and each request has a mutex of its own; where
 * both are held, mMutex is taken first.
 */
#include "lorica/stunutil.h"

#include "lorica/inetutil.h"
#include "lorica/loricaerrors.h"
#include "lorica/trace.h"
#include "stund/stun.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

namespace Lorica {

namespace {

// StunAddress holds port and address in host byte order, sockaddr_in in network order.
StunAddress toStun(const sockaddr_in& a)
{
    return StunAddress{ntohs(a.sin_port), ntohl(a.sin_addr.s_addr)};
}

sockaddr_in fromStun(const StunAddress& a)
{
    return makeAddress(a.addr, a.port);
}

} // namespace

std::string idText(const TrId& id)
{
    std::ostringstream os;
    stunPrintTransactionId(os, id.data());
    return os.str();
}

StunBinding::StunBinding() : mSource(zeroAddress()), mMapped(zeroAddress()), mChanged(zeroAddress())
{
}

// The socket, id, destination, flags and serialized bytes are filled in by send() before
// registration and stay fixed, so each retransmission is identical and readSocket() can hold an
// answer against what was asked. The timer, completed and binding change later, under the
// inherited mutex.
struct TrMngr::TrImpl : PendingRequest
{
    int sock = -1;
    TrId id{};
    sockaddr_in destination{};
    int changeFlags = 0;
    StunBinding binding;
    char request[2048];
    unsigned int requestLen = 0;
};

TrMngr::TrMngr() = default;

TrMngr::~TrMngr()
{
    LORICA_TRACE(<< "TrMngr::m_max_fds_size: " << m_max_fds_size);
}

TrMngr& TrMngr::instance()
{
    static ManagerDriver<TrMngr> driver;
    return driver.manager;
}

// The caller holds mMutex. The returned pointer keeps the request alive after that lock is
// released, even if destroy() removes it meanwhile.
std::shared_ptr<TrMngr::TrImpl> TrMngr::find(const TrId& id, const char* what) const
{
    auto it = m_trid_map.find(id);
    if (it == m_trid_map.end())
        throw LoricaUndefined(what);
    return *it->second;
}

TrId TrMngr::send(int sock, const sockaddr_in& destination, int changeFlags)
{
    setNonBlocking(sock, true);

    auto tr = std::make_shared<TrImpl>();
    tr->sock = sock;
    tr->destination = destination;
    tr->changeFlags = changeFlags;
    // Started before registration, because the worker may read the timer from then on.
    tr->startTimer();

    StunMessage req;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Ids are 128 random bits; a clash with a live one is drawn again.
        do
        {
            stunMakeBindingRequest(req, StunAtrString{}, (changeFlags & kChangePort) != 0,
                                   (changeFlags & kChangeIp) != 0, 0);
            std::memcpy(tr->id.data(), req.msgHdr.id, 16);
        } while (m_trid_map.count(tr->id) != 0);
        tr->requestLen = stunSerializeMessage(tr->request, sizeof tr->request, req, StunAtrString{},
                                              false);
        // Registered before the first send, so an answer that beats this call
        // back is already recognised.
        m_trimpls.push_back(tr);
        // List iterators stay valid while other entries come and go, so destroy() can erase from
        // both containers without searching the list.
        m_trid_map[tr->id] = std::prev(m_trimpls.end());
    }

    LORICA_TRACE(<< "sending STUN request");
    LORICA_TRACE(<< "raw_id: " << idText(tr->id));

    {
        // Keeps the worker from retransmitting or completing the request during the first send. A
        // failed send is only traced; the timer brings the next try.
        std::lock_guard<std::mutex> lock(tr->mutex);
        if (::sendto(sock, tr->request, tr->requestLen, MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&destination), sizeof destination) < 0)
            LORICA_TRACE(<< "sendto() failed: " << std::strerror(errno));
    }
    // The worker may be asleep in a poll that lacks this socket or ends after the new timer.
    mWakeUp.interrupt();
    return tr->id;
}

// Called with mMutex and tr.mutex held. The id is unchanged, so an answer to an earlier copy still
// matches. The timer advances after a failed send too.
void TrMngr::retransmit(TrImpl& tr)
{
    if (tr.completed)
        return;
    TimeVal now = tv_now();
    LORICA_TRACE(<< "re-tx timer fired, raw_id:" << idText(tr.id));
    LORICA_TRACE(<< "now : " << now);
    if (::sendto(tr.sock, tr.request, tr.requestLen, MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&tr.destination), sizeof tr.destination) < 0)
        LORICA_TRACE(<< "sendto() failed: " << std::strerror(errno));
    // An unanswered transaction this old is left to its waiter's deadline.
    if (!tr.advanceTimer())
        LORICA_TRACE(<< "retransmissions given up, raw_id:" << idText(tr.id));
}

void TrMngr::poll()
{
    // Drained before the list is scanned, not after: send() registers first and wakes second, so a
    // request that the scan misses still has its wake-up queued and ends the wait at once.
    LORICA_TRACE(<< "wake-up pair drained: " << mWakeUp.drain());

    std::vector<pollfd> fds{{mWakeUp.readFd(), POLLIN, 0}};
    TimeVal min = tv_max();
    // The requests that share the earliest timer, kept as ids because the lock is released during
    // the wait and a request may be destroyed by then.
    std::vector<TrId> due;
    TimeVal now = tv_now();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& tr : m_trimpls)
        {
            std::lock_guard<std::mutex> trLock(tr->mutex);
            if (tr->completed)
                continue;
            // Transactions may share a socket; it is listed once, since readSocket() empties it
            // for all of them.
            if (std::none_of(fds.begin(), fds.end(), [&](const pollfd& p) { return p.fd == tr->sock; }))
                fds.push_back(pollfd{tr->sock, POLLIN, 0});
            // No more retransmissions, but the socket is already listed, so a late answer still
            // counts.
            if (tr->next == tv_max())
                continue;
            // With timers at 10.250, 10.250 and 10.500 the first sets min, the second joins it in
            // due, and the third waits for a later pass.
            if (tr->next == min)
                due.push_back(tr->id);
            else if (tr->next < min)
            {
                min = tr->next;
                due.assign(1, tr->id);
            }
        }
    }
    if (min != tv_max() && tv_add(now, tv_sec(120)) < min)
        LORICA_TRACE(<< "min_timer is " << min << ", it's longer than 2 minutes, are you sure?");

    int timeoutMs = pollTimeoutMs(min, now);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The wake-up end counts too: pending transactions on two sockets give 3.
        m_max_fds_size = std::max(m_max_fds_size, fds.size());
    }

    int ready = pollOnce(fds, timeoutMs);
    if (ready < 0)
        return;

    if (ready == 0)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        now = tv_now();
        for (const TrId& id : due)
        {
            auto it = m_trid_map.find(id);
            if (it == m_trid_map.end())
                continue; // destroyed meanwhile
            TrImpl& tr = **it->second;
            std::lock_guard<std::mutex> trLock(tr.mutex);
            // The timer is compared with a fresh clock reading, so a wait that ended early leaves
            // the request to the next pass.
            if (!(now < tr.next))
                retransmit(tr);
        }
        return;
    }

    // The list may have changed, so fds is rebuilt first. Sockets that are readable as well are
    // reported again by the next poll.
    if (interrupted(fds[0]))
        return;

    std::lock_guard<std::mutex> lock(mMutex);
    for (std::size_t i = 1; i < fds.size(); ++i)
    {
        // POLLERR counts as readable because the receive call fetches and clears a pending socket
        // error.
        if (!(fds[i].revents & (POLLIN | POLLERR)))
            continue;
        LORICA_TRACE(<< "poll() : onSocketReadable");
        if (!readSocket(fds[i].fd))
            LORICA_TRACE(<< "select() lied, unable to read.");
    }
}

// Called with mMutex held, as it looks ids up in the map. Reads until recvfrom() fails, normally
// on an empty queue, and returns whether at least one datagram came.
bool TrMngr::readSocket(int fd)
{
    bool readAny = false;
    for (;;)
    {
        char buf[2048];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &fromLen);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            traceReceiveFailure(errno);
            return readAny;
        }
        readAny = true;

        StunMessage msg;
        if (!stunDecodeMessage(buf, static_cast<unsigned int>(n), msg, false))
            continue;
        TrId id;
        std::memcpy(id.data(), msg.msgHdr.id, 16);
        LORICA_TRACE(<< "recevied STUN response " << n << " bytes." << "raw_id: " << idText(id));
        if (msg.msgHdr.msgType != BindResponseMsg)
        {
            LORICA_TRACE(<< "not a Binding Response (type " << msg.msgHdr.msgType << "), ignored");
            continue;
        }

        auto it = m_trid_map.find(id);
        if (it == m_trid_map.end())
        {
            LORICA_TRACE(<< "recevied stray response");
            continue;
        }
        LORICA_TRACE(<< "received resposne has matching transaction");
        TrImpl& tr = **it->second;
        std::lock_guard<std::mutex> trLock(tr.mutex);
        // Retransmissions can bring several answers. The first accepted one stands, so the binding
        // no longer changes once completed is set.
        if (tr.completed)
        {
            LORICA_TRACE(<< "duplicated response, disgard");
            continue;
        }
        std::uint32_t flags = ((tr.changeFlags & kChangePort) ? ChangePortFlag : 0u) |
                              ((tr.changeFlags & kChangeIp) ? ChangeIpFlag : 0u);
        // A matching id is not enough: the answer must reach the socket that asked, from a source
        // that fits the requested change of address or port. A refused answer leaves the request
        // pending for a later one.
        if (tr.sock != fd || !stunResponseSourceOk(toStun(tr.destination), flags, toStun(from), msg))
        {
            LORICA_TRACE(<< "response from unexpected source " << from << ", ignored");
            continue;
        }

        // An attribute missing from the response leaves its address at zero.
        if (msg.hasSourceAddress)
            tr.binding.source(fromStun(msg.sourceAddress.ipv4));
        if (msg.hasMappedAddress)
            tr.binding.mapped(fromStun(msg.mappedAddress.ipv4));
        if (msg.hasChangedAddress)
            tr.binding.changed(fromStun(msg.changedAddress.ipv4));
        tr.complete();
    }
}

StunBinding TrMngr::wait(const TrId& id, TimeVal limit)
{
    // Fixed first, so time spent waiting for the locks counts towards the limit.
    Deadline deadline = tv_to_xtime(limit);
    std::shared_ptr<TrImpl> tr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        tr = find(id, "trying to wait on a non-existent transaction!");
    }
    // mMutex is free by now; the worker needs it to deliver the answer.
    tr->waitCompleted<StunUserTimedout>(deadline);
    std::lock_guard<std::mutex> trLock(tr->mutex);
    return tr->binding;
}

// Removes the request before looking for waiters, so the id is gone even when this throws. A
// waiter holds its own pointer, but an answer that arrives after the removal no longer reaches it.
void TrMngr::destroy(const TrId& id)
{
    std::shared_ptr<TrImpl> tr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = m_trid_map.find(id);
        if (it == m_trid_map.end())
            throw LoricaUndefined("Transaction Manager doesn't have the transaction!");
        tr = *it->second;
        m_trimpls.erase(it->second);
        m_trid_map.erase(it);
    }
    mWakeUp.interrupt();
    std::lock_guard<std::mutex> trLock(tr->mutex);
    if (tr->wait_cnt != 0)
        throw LoricaUndefined("destroying a transaction that's still being waited by application!");
}

int TrMngr::socket(const TrId& id) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The request's own lock is not needed, since sock is fixed before registration.
    return find(id, "non-existent transaction!")->sock;
}

sockaddr_in TrMngr::destination(const TrId& id) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return find(id, "non-existent transaction!")->destination;
}

TimeVal TrMngr::nextRetransmission(const TrId& id) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto tr = find(id, "non-existent transaction!");
    std::lock_guard<std::mutex> trLock(tr->mutex);
    return tr->next;
}

void TrMngr::stop()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Set before the wake-up, so the woken worker finds it when it asks stopped().
        mStop = true;
    }
    mWakeUp.interrupt();
}

bool TrMngr::stopped() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mStop;
}

std::size_t TrMngr::maxFdsSize() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return m_max_fds_size;
}

StunTransaction::StunTransaction(int sock, const sockaddr_in& destination, int changeFlags,
                                 TrMngr& manager)
    : mManager(manager), mId(manager.send(sock, destination, changeFlags))
{
}

StunTransaction::~StunTransaction()
{
    // destroy() throws while someone still waits, and an exception leaving a destructor would end
    // the program.
    try
    {
        mManager.destroy(mId);
    }
    catch (const std::exception& e)
    {
        LORICA_TRACE(<< "StunTransaction: " << e.what());
    }
}

StunBinding StunTransaction::wait(TimeVal limit)
{
    return mManager.wait(mId, limit);
}

int StunTransaction::socket() const
{
    return mManager.socket(mId);
}

sockaddr_in StunTransaction::destination() const
{
    return mManager.destination(mId);
}

sockaddr_in stunServerAddress(const std::string& host)
{
    StunAddress a;
    if (!stunParseServerName(host.c_str(), a))
    {
        std::cerr << "STUN server name cannot be used: " << host << std::endl;
        throw StunHostUnreachable();
    }
    return fromStun(a);
}

sockaddr_in localAddressTo(int sock, const sockaddr_in& destination)
{
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0)
        throw LoricaUndefined(std::string("localAddressTo: getsockname: ") + std::strerror(errno));
    if (len != sizeof local || local.sin_family != AF_INET)
        throw LoricaUndefined("localAddressTo: not an IPv4 socket");
    if (local.sin_addr.s_addr != htonl(INADDR_ANY))
        return local;

    // The address the route towards the destination leaves from. A probe socket
    // asks the kernel: connecting and dissolving the test socket itself would
    // give up its automatically chosen port.
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        throw LoricaUndefined(std::string("localAddressTo: socket: ") + std::strerror(errno));
    sockaddr_in route{};
    socklen_t routeLen = sizeof route;
    // Connecting a datagram socket sends nothing; it makes the kernel choose the route and with it
    // the source address.
    int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    if (rc == 0)
        rc = ::getsockname(probe, reinterpret_cast<sockaddr*>(&route), &routeLen);
    // Saved before close(), which may overwrite errno.
    int e = errno;
    ::close(probe);
    if (rc != 0)
        throw LoricaUndefined(std::string("localAddressTo: ") + std::strerror(e));
    // Only the address comes from the probe. A wildcard socket on port 40000 yields the route's
    // address with port 40000.
    local.sin_addr = route.sin_addr;
    return local;
}

} // namespace Lorica
