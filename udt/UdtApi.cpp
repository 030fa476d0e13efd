/*
 * Keeps the process-wide table of UDT sockets and puts the UDT:: functions on top of it. Calls
 * that create or act on a socket pass through guarded(), which turns exceptions into a failure
 * value and a per-thread last error. A socket starts as Init, becomes Opened, then Listening or
 * Connected, and ends as Closed. close() shuts the connection but leaves the entry, which
 * collect() removes later, when a new socket is made or a connection request arrives. mControlLock
 * protects the map, the status and the accept queues; it is dropped around opening, handshakes and
 * closing, so status is checked again where a close may have come between.
 */
#include "udt/UdtSocketTable.h"
#include "udt/udt.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace {

// Compares family, port and address, so two clients behind one IP address but on different ports
// count as different peers. Both pointers must refer to storage large enough for the family they
// name.
bool samePeer(const sockaddr_storage& stored, const sockaddr* source)
{
    if (stored.ss_family != source->sa_family)
        return false;
    if (source->sa_family == AF_INET)
    {
        auto* x = reinterpret_cast<const sockaddr_in*>(&stored);
        auto* y = reinterpret_cast<const sockaddr_in*>(source);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (source->sa_family == AF_INET6)
    {
        auto* x = reinterpret_cast<const sockaddr_in6*>(&stored);
        auto* y = reinterpret_cast<const sockaddr_in6*>(source);
        return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    // A transport gives no source address: every request comes from "the" peer.
    return true;
}

// One slot per thread, so a failure on one thread does not overwrite the error another is about to
// read. A successful call does not clear it.
thread_local std::unique_ptr<CUDTException> tLastError;

void setLastError(const CUDTException& e)
{
    tLastError = std::make_unique<CUDTException>(e);
}

// Runs body and returns its result, or stores the error for this thread and returns failure. The
// bad_alloc handler must stand before the std::exception one, its base class, or running out of
// memory would be reported as the general code 7.
template <typename R, typename F>
R guarded(R failure, F&& body)
{
    try
    {
        return body();
    }
    catch (const CUDTException& e)
    {
        setLastError(e);
    }
    catch (const std::bad_alloc&)
    {
        setLastError(CUDTException(3, 0, 0));
    }
    catch (const std::exception&)
    {
        setLastError(CUDTException(7, 0, 0));
    }
    return failure;
}

} // namespace

// ------------------------------------------------------------------ table

UdtSocketTable& UdtSocketTable::instance()
{
    static UdtSocketTable table;
    return table;
}

// Takes the entries out under the lock and closes them after releasing it, because closing joins
// threads and such a thread may be waiting for the lock in onRequest().
UdtSocketTable::~UdtSocketTable()
{
    std::map<int, std::shared_ptr<UdtSocketEntry>> all;
    {
        std::lock_guard<std::mutex> lock(mControlLock);
        all.swap(mSockets);
    }
    for (auto& [id, e] : all)
        e->connection->close(true);
}

// The returned shared_ptr keeps the entry alive after the lock is gone, even if collect() erases
// it from the map meanwhile. An unknown id throws, so callers need no null check.
std::shared_ptr<UdtSocketEntry> UdtSocketTable::find(int id)
{
    std::lock_guard<std::mutex> lock(mControlLock);
    auto it = mSockets.find(id);
    if (it == mSockets.end())
        throw CUDTException(5, 4, 0);
    return it->second;
}

std::shared_ptr<UdtConnection> UdtSocketTable::connection(int id)
{
    return find(id)->connection;
}

int UdtSocketTable::newSocket(int family, int type)
{
    // Creating a socket is one of the two occasions on which closed sockets are cleared away;
    // there is no timer for it here.
    collect();
    int id;
    {
        std::lock_guard<std::mutex> lock(mIdLock);
        // Ids count down, so a smaller id means a newer socket. onRequest() and accept() walk
        // ordered sets of ids and therefore meet the newest first.
        id = --mNextId;
    }
    auto e = std::make_shared<UdtSocketEntry>();
    e->id = id;
    e->family = family;
    e->connection = std::make_shared<UdtConnection>();
    e->connection->setFamily(family);
    e->connection->setSocketType(type);
    e->connection->setSocketId(id);
    // The entry goes into the map after its connection is configured, so other threads cannot find
    // a half-built socket, and a throw from a setter leaves the table as it was.
    std::lock_guard<std::mutex> lock(mControlLock);
    mSockets[id] = std::move(e);
    return id;
}

// Works in two steps under the lock: broken connections are marked Closed, and entries closed long
// enough ago are taken out. Their connections are gathered in toClose and closed once the lock is
// released.
void UdtSocketTable::collect()
{
    std::vector<std::pair<std::shared_ptr<UdtConnection>, bool>> toClose;
    {
        std::lock_guard<std::mutex> lock(mControlLock);
        UdtTimer::TimeOfDay now = UdtTimer::clock();
        std::vector<int> removal;
        for (auto& [id, e] : mSockets)
        {
            if (e->status == UdtSocketState::Closed)
            {
                // A value of -1 means close() is still at work on this socket, so it must stay.
                // Otherwise whole seconds are compared: closed at second 10, the entry stays at 11
                // (difference 1) and goes at 12.
                if (e->closingSeconds != -1 && now.seconds - e->closingSeconds > 1)
                    removal.push_back(id);
                continue;
            }
            // A broken connection with unread data stays usable until the data have been read.
            if (e->connection->isBroken() && e->connection->receiveDataSize() == 0)
            {
                e->status = UdtSocketState::Closed;
                e->closingSeconds = now.seconds;
                e->closingMicros = now.microseconds;
                auto l = mSockets.find(e->listenerId);
                // A connection that broke before being accepted leaves the listener's queue, so
                // that accept() does not hand it out and it no longer counts against the backlog.
                if (e->listenerId != 0 && l != mSockets.end())
                    l->second->queued.erase(id);
            }
        }
        // Removal is a second pass because erasing inside the loop above would invalidate its
        // iterator.
        for (int id : removal)
        {
            auto it = mSockets.find(id);
            // The id may be gone already: an earlier turn of this loop may have removed it along
            // with its listener.
            if (it == mSockets.end())
                continue;
            std::shared_ptr<UdtSocketEntry> e = it->second;
            if (e->listenerId != 0)
            {
                auto l = mSockets.find(e->listenerId);
                if (l != mSockets.end())
                {
                    l->second->accepted.erase(id);
                    l->second->queued.erase(id);
                }
            }
            // Connections still queued on a listener that goes away can no longer be accepted, so
            // they go with it. Accepted ones are not in queued and live on.
            if (e->wasListener)
            {
                for (int q : e->queued)
                {
                    auto qe = mSockets.find(q);
                    if (qe == mSockets.end())
                        continue;
                    toClose.emplace_back(qe->second->connection, false);
                    mSockets.erase(qe);
                }
            }
            toClose.emplace_back(e->connection, true);
            mSockets.erase(id);
        }
    }
    // Closing joins threads; never under the control lock.
    for (auto& [c, release] : toClose)
        c->close(release);
}

void UdtSocketTable::setOption(int id, UdtOption option, const void* value, int length)
{
    find(id)->connection->setOption(option, value, length);
}

void UdtSocketTable::bind(int id, const sockaddr* address, int length)
{
    auto e = find(id);
    if (address == nullptr || length != e->addressSize())
        throw CUDTException(5, 3, 0);
    {
        std::lock_guard<std::mutex> lock(mControlLock);
        if (e->status != UdtSocketState::Init || e->connection->isOpened())
            throw CUDTException(5, 0, 0);
    }
    e->connection->open(address);
    std::lock_guard<std::mutex> lock(mControlLock);
    e->status = UdtSocketState::Opened;
    e->connection->ownAddress(reinterpret_cast<sockaddr*>(&e->ownAddress));
}

void UdtSocketTable::listen(int id, int backlog, const sockaddr* peer)
{
    auto e = find(id);
    if (backlog <= 0)
        throw CUDTException(5, 3, 0);
    {
        std::lock_guard<std::mutex> lock(mControlLock);
        e->backlog = backlog;
        // Calling listen() again on a listening socket changes the backlog and nothing else; the
        // queued connections stay.
        if (e->status == UdtSocketState::Listening)
            return;
        if (e->status != UdtSocketState::Opened)
            throw CUDTException(5, 5, 0);
    }
    // The callback carries the id, not the entry, and onRequest() looks it up each time. A request
    // that comes before the status below is Listening is dropped there, so clearing the queues
    // afterwards loses no connection.
    e->connection->listen(peer, [this, id](const sockaddr* source, const UdtHandshake& request) {
        onRequest(id, source, request);
    });
    std::lock_guard<std::mutex> lock(mControlLock);
    e->queued.clear();
    e->accepted.clear();
    e->wasListener = true;
    e->status = UdtSocketState::Listening;
}

// Handles one connection request: a repeat is passed to the connection made for it earlier, and a
// new one gets a connection that is queued for accept(). The handshake answer is sent without the
// control lock, so the listener's status is tested both before and after.
void UdtSocketTable::onRequest(int listenerId, const sockaddr* source, const UdtHandshake& request)
{
    collect();

    std::shared_ptr<UdtSocketEntry> listener;
    std::shared_ptr<UdtConnection> repeatedFor;
    {
        std::lock_guard<std::mutex> lock(mControlLock);
        auto it = mSockets.find(listenerId);
        if (it == mSockets.end() || it->second->status != UdtSocketState::Listening)
            return;
        listener = it->second;

        // A merged copy is searched, so the listener's own sets can be changed inside the loop.
        // The break makes the first matching peer, the newest connection, decide.
        std::set<int> known = listener->queued;
        known.insert(listener->accepted.begin(), listener->accepted.end());
        for (int id : known)
        {
            auto s = mSockets.find(id);
            if (s == mSockets.end() || !samePeer(s->second->peerAddress, source))
                continue;
            std::shared_ptr<UdtSocketEntry> e = s->second;
            if (e->connection->isBroken())
            {
                // The peer starts over after its connection broke: replace it.
                UdtTimer::TimeOfDay now = UdtTimer::clock();
                e->status = UdtSocketState::Closed;
                e->closingSeconds = now.seconds;
                e->closingMicros = now.microseconds;
                listener->queued.erase(id);
                listener->accepted.erase(id);
            }
            else if (request.initialSequence == e->connection->peerInitialSequence())
            {
                repeatedFor = e->connection;
            }
            break;
        }
        // Accepted connections do not count here. With a backlog of 2 and two queued, a new client
        // is dropped without an answer, while a repeat from a queued one still gets through.
        if (!repeatedFor && static_cast<int>(listener->queued.size()) >= listener->backlog)
            return;
    }
    if (repeatedFor)
    {
        repeatedFor->onRepeatedRequest(request);
        return;
    }

    auto e = std::make_shared<UdtSocketEntry>();
    {
        std::lock_guard<std::mutex> lock(mIdLock);
        e->id = --mNextId;
    }
    e->listenerId = listenerId;
    e->family = listener->family;
    e->connection = UdtConnection::makeAccepted(*listener->connection);
    e->connection->setSocketId(e->id);
    std::memcpy(&e->peerAddress, source, static_cast<std::size_t>(e->addressSize()));
    try
    {
        // The new connection runs on the listener's own UDP socket and, if there is one, its
        // transport, so the client keeps talking to the same address.
        e->connection->open(listener->connection->udpSocket());
        e->connection->plugTransport(listener->connection->channelTransport());
        e->connection->respond(source, request);
    }
    catch (...)
    {
        // The client's next request starts over.
        e->connection->close(false);
        return;
    }
    e->connection->ownAddress(reinterpret_cast<sockaddr*>(&e->ownAddress));

    std::lock_guard<std::mutex> lock(mControlLock);
    // The lock was released during the handshake. Entering the connection as Closed with a time
    // stamp leaves the closing to collect(), which does it outside the lock.
    if (listener->status != UdtSocketState::Listening)
    {
        // The listener closed meanwhile; nobody will accept this one.
        mSockets[e->id] = e;
        UdtTimer::TimeOfDay now = UdtTimer::clock();
        e->status = UdtSocketState::Closed;
        e->closingSeconds = now.seconds;
        e->closingMicros = now.microseconds;
        return;
    }
    listener->queued.insert(e->id);
    // The queue and the map change under the same lock, so an id that accept() takes from the
    // queue can be looked up.
    mSockets[e->id] = e;
    listener->acceptEvent.notify_all();
}

int UdtSocketTable::accept(int id, sockaddr* address, int* length)
{
    auto e = find(id);
    std::unique_lock<std::mutex> lock(mControlLock);
    if (e->status != UdtSocketState::Listening)
        throw CUDTException(5, 6, 0);
    if (address != nullptr && length == nullptr)
        throw CUDTException(5, 3, 0);
    // In non-blocking mode an empty queue is an error at once instead of a wait.
    if (!e->connection->receiveBlocking() && e->queued.empty())
        throw CUDTException(6, 2, 0);
    // Waiting releases the lock, which lets onRequest() queue a connection or close() change the
    // status; either ends the wait.
    e->acceptEvent.wait(lock, [&] { return !e->queued.empty() || e->status != UdtSocketState::Listening; });
    // An empty queue here means the listener was closed. The wake-up is passed on so that other
    // waiting threads leave too.
    if (e->queued.empty())
    {
        e->acceptEvent.notify_all();
        throw CUDTException(2, 1, 0);
    }
    // With ids 8 and 7 queued, 7 is taken, the later arrival. Moving the id to accepted keeps the
    // connection known to onRequest() for repeated requests.
    int newId = *e->queued.begin();
    e->queued.erase(e->queued.begin());
    e->accepted.insert(newId);
    auto it = mSockets.find(newId);
    if (address != nullptr && it != mSockets.end())
    {
        *length = it->second->addressSize();
        std::memcpy(address, &it->second->peerAddress, static_cast<std::size_t>(*length));
    }
    return newId;
}

void UdtSocketTable::connect(int id, const sockaddr* peer, int length, const sockaddr* local)
{
    auto e = find(id);
    if (peer == nullptr || length != e->addressSize())
        throw CUDTException(5, 3, 0);
    std::shared_ptr<UdtConnection> c = e->connection;
    if (c->isConnected())
        throw CUDTException(5, 2, 0);
    UdtSocketState status;
    {
        std::lock_guard<std::mutex> lock(mControlLock);
        status = e->status;
    }
    // An unbound socket is opened here, on local if given. A bound one is Opened already, and
    // local is then not used.
    if (status == UdtSocketState::Init)
    {
        c->open(local);
        std::lock_guard<std::mutex> lock(mControlLock);
        e->status = UdtSocketState::Opened;
        c->ownAddress(reinterpret_cast<sockaddr*>(&e->ownAddress));
    }
    else if (status != UdtSocketState::Opened)
    {
        throw CUDTException(5, 2, 0);
    }
    UDT_transport* transport;
    {
        std::lock_guard<std::mutex> lock(mControlLock);
        transport = e->transport;
    }
    // A transport set before the socket was opened is plugged now, ahead of the handshake, so that
    // the handshake already runs over it.
    if (transport != nullptr)
        c->plugTransport(transport);
    // Runs without the lock, so close() can step in. If it throws, the status stays Opened and
    // connect() may be called again.
    c->connect(peer);
    std::lock_guard<std::mutex> lock(mControlLock);
    // A close that came as the handshake ended keeps the socket closed.
    if (e->status != UdtSocketState::Opened)
        throw CUDTException(2, 1, 0);
    e->status = UdtSocketState::Connected;
    c->ownAddress(reinterpret_cast<sockaddr*>(&e->ownAddress));
    // When the connection cannot tell its peer's address, the one the caller passed is kept.
    if (!c->peerAddress(reinterpret_cast<sockaddr*>(&e->peerAddress)))
        std::memcpy(&e->peerAddress, peer, static_cast<std::size_t>(e->addressSize()));
}

void UdtSocketTable::close(int id, bool release)
{
    auto e = find(id);
    {
        std::lock_guard<std::mutex> lock(mControlLock);
        bool wasListening = e->status == UdtSocketState::Listening;
        e->status = UdtSocketState::Closed;
        // Marks the close as unfinished, so collect() leaves the entry alone. The real time is
        // stored after the connection has closed, and the delay before removal counts from there.
        e->closingSeconds = -1;
        if (wasListening)
            e->acceptEvent.notify_all();
    }
    e->connection->close(release);
    UdtTimer::TimeOfDay now = UdtTimer::clock();
    std::lock_guard<std::mutex> lock(mControlLock);
    e->closingSeconds = now.seconds;
    e->closingMicros = now.microseconds;
}

void UdtSocketTable::setTransport(int id, UDT_transport* transport)
{
    auto e = find(id);
    if (transport == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(mControlLock);
        // Kept in the entry as well as plugged at once, because connect() plugs it again after
        // opening the socket. Null is ignored, so a transport cannot be taken away by this call.
        e->transport = transport;
    }
    e->connection->plugTransport(transport);
}

// -------------------------------------------------------------------- API

namespace UDT {

int socket(int family, int type, int /*protocol*/)
{
    return guarded(-1, [&] { return UdtSocketTable::instance().newSocket(family, type); });
}

int setsockopt(int id, int /*level*/, UdtOption option, const void* value, int length)
{
    return guarded(-1, [&] {
        UdtSocketTable::instance().setOption(id, option, value, length);
        return 0;
    });
}

int bind(int id, const sockaddr* address, int length)
{
    return guarded(-1, [&] {
        UdtSocketTable::instance().bind(id, address, length);
        return 0;
    });
}

int listen(int id, int backlog, const sockaddr* peer)
{
    return guarded(-1, [&] {
        UdtSocketTable::instance().listen(id, backlog, peer);
        return 0;
    });
}

int accept(int id, sockaddr* address, int* length)
{
    return guarded(-1, [&] { return UdtSocketTable::instance().accept(id, address, length); });
}

int connect(int id, const sockaddr* peer, int length, const sockaddr* local)
{
    return guarded(-1, [&] {
        UdtSocketTable::instance().connect(id, peer, length, local);
        return 0;
    });
}

int close(int id, bool release)
{
    return guarded(-1, [&] {
        UdtSocketTable::instance().close(id, release);
        return 0;
    });
}

int setTransport(int id, UDT_transport* transport)
{
    return guarded(-1, [&] {
        UdtSocketTable::instance().setTransport(id, transport);
        return 0;
    });
}

std::int64_t sendfile(int id, std::istream& in, const std::int64_t& offset, const std::int64_t& size,
                      const int& block)
{
    return guarded(std::int64_t(-1), [&] {
        // The temporary shared_ptr lasts until sendfile returns, so the connection object outlives
        // the transfer even if its table entry is removed meanwhile.
        return UdtSocketTable::instance().connection(id)->sendfile(in, offset, size, block);
    });
}

std::int64_t recvfile(int id, std::ostream& out, const std::int64_t& offset, const std::int64_t& size,
                      const int& block)
{
    return guarded(std::int64_t(-1), [&] {
        return UdtSocketTable::instance().connection(id)->recvfile(out, offset, size, block);
    });
}

int perfmon(int id, UdtTransferStats* stats, bool clear)
{
    return guarded(-1, [&] {
        // The id is looked up first, so an unknown socket is reported ahead of a null stats
        // pointer.
        auto c = UdtSocketTable::instance().connection(id);
        if (stats == nullptr)
            throw CUDTException(5, 3, 0);
        c->perfmon(stats, clear);
        return 0;
    });
}

// Gives 0 when no call has failed on this thread; otherwise the code of its latest failure, even
// if calls have succeeded since.
int getLastErrorCode()
{
    return tLastError ? tLastError->getErrorCode() : 0;
}

const char* getLastErrorMessage()
{
    static thread_local CUDTException none(0, 0, 0);
    return tLastError ? tLastError->getErrorMessage() : none.getErrorMessage();
}

} // namespace UDT
