/*
 * Runs an in-process SOAP account service for tests: it listens on a socket, answers operations
 * from accounts held in memory and can be scripted to misbehave. The accept thread hands each
 * connection to a worker thread, which reads requests in turn, records the operation name, applies
 * a matching script and otherwise calls dispatch(). Accounts, scripts, request names, workers and
 * open sockets are shared by these threads and the test's own under mMutex; mChanged wakes waiters
 * when a request arrives or the service stops. stop() has to finish before the gSOAP master
 * context is freed, which the destructor sees to.
 */
#include "FakeAccountService.h"

#include "soapH.h"

#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <stdexcept>

namespace vxtest {

namespace {

// Writes a whole reply (header and body) for the record or response `put`
// writes, counting the length first as the runtime does.
template <typename Put>
int respond(struct soap* s, Put&& put)
{
    s->encodingStyle = "";
    soap_serializeheader(s);
    if (soap_begin_count(s))
        return s->error;
    // With SOAP_IO_LENGTH the reply is first produced only to be counted, and the pass below then
    // sends it. `put` therefore runs twice and has to write the same bytes both times, with no
    // side effects, or Content-Length would not match the body.
    if ((s->mode & SOAP_IO_LENGTH)
        && (soap_envelope_begin_out(s) || soap_putheader(s) || soap_body_begin_out(s) || put()
            || soap_body_end_out(s) || soap_envelope_end_out(s)))
        return s->error;
    if (soap_end_count(s) || soap_response(s, SOAP_OK) || soap_envelope_begin_out(s) || soap_putheader(s)
        || soap_body_begin_out(s) || put() || soap_body_end_out(s) || soap_envelope_end_out(s) || soap_end_send(s))
        return s->error;
    return SOAP_OK;
}

// A record result travels as the record's own element, unqualified.
template <typename Record>
int respondRecord(struct soap* s, const Record& r, const char* name)
{
    // Serializing comes before output, because it lets the runtime note the record's pointers for
    // the passes in respond(). `r` must stay unchanged until respond() returns.
    r.soap_serialize(s);
    return respond(s, [&] { return r.soap_put(s, name, ""); });
}

// Hands the bytes straight to the context's send callback, past gSOAP's buffer and envelope code,
// so a script can send something that is no valid reply at all. serveRequest() ignores the result
// because it ends the connection anyway.
int sendRaw(struct soap* s, const std::string& bytes)
{
    return s->fsend(s, bytes.data(), bytes.size());
}

// Content-Length counts bytes, so a body of "abc" is announced as 3. "Connection: close" matches
// serveRequest(), which ends the connection after sending such a reply.
std::string httpReply(int status, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Type: text/xml; charset=utf-8\r\n"
           + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string faultBody(const std::string& code)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>"
           + code + "</faultcode><faultstring>scripted fault</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body>"
                    "</SOAP-ENV:Envelope>";
}

} // namespace

// Leaves the service listening and accepting when it returns, so url() is usable at once; throws
// std::runtime_error when the context, TLS or the listening socket cannot be set up. The context
// values are defaults that getContext and successful account replies send until setContext()
// replaces them.
FakeAccountService::FakeAccountService(Options options) : mOptions(std::move(options))
{
    mContext.serviceProxy = "sip:proxy.vemvox.test";
    mContext.outboundProxy = "sip:outbound.vemvox.test:5060";
    mContext.secureOutboundProxies = {"sip:o1.vemvox.test:5060", "sip:o2.vemvox.test:443"};
    mContext.latestVersion = "0.9.2.19";
    mContext.baseUrl = "http://www.vemvox.test/";
    mContext.balanceUrl = "http://www.vemvox.test/balance";

    // Clients of a test go away mid-reply on purpose; the test process must
    // not die of it.
    std::signal(SIGPIPE, SIG_IGN);
    mMaster = soap_new1(SOAP_IO_KEEPALIVE);
    if (!mMaster)
        throw std::runtime_error("fake account service: no SOAP context");
    mMaster->socket_flags = MSG_NOSIGNAL;
    mMaster->bind_flags = SO_REUSEADDR;
    mMaster->send_timeout = 10;
    mMaster->recv_timeout = 60;
    if (!mOptions.tlsKeyFile.empty()
        && soap_ssl_server_context(mMaster, SOAP_SSL_DEFAULT, mOptions.tlsKeyFile.c_str(), nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr))
        throw std::runtime_error("fake account service: TLS set-up failed");
    if (!soap_valid_socket(soap_bind(mMaster, mOptions.address.c_str(), mOptions.port, 64)))
    {
        soap_free(mMaster);
        mMaster = nullptr;
        throw std::runtime_error("fake account service: cannot listen on " + mOptions.address);
    }
    // Asks the socket for its real port, because with port 0 in the options the system picks a
    // free one. The address family decides which structure to read it from, and ntohs() turns it
    // from network byte order.
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    getsockname(mMaster->master, reinterpret_cast<struct sockaddr*>(&addr), &len);
    mPort = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    mAcceptThread = std::thread([this] { acceptLoop(); });
}

// stop() joins the threads before the master context is released, as the accept thread uses that
// context until it ends. The release follows gSOAP's order: deserialized objects, then temporary
// data, then the context.
FakeAccountService::~FakeAccountService()
{
    stop();
    if (mMaster)
    {
        soap_destroy(mMaster);
        soap_end(mMaster);
        soap_free(mMaster);
    }
}

// Ends all threads and returns when they have finished; a second call returns at once, even while
// the first is still joining. It must not run on a worker, which would then join itself. Sockets
// are shut down, not closed, which wakes threads blocked on them but leaves each descriptor for
// its owner to close.
void FakeAccountService::stop()
{
    if (mStopping.exchange(true))
        return;
    if (mMaster && soap_valid_socket(mMaster->master))
        ::shutdown(mMaster->master, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (int fd : mOpenSockets)
            ::shutdown(fd, SHUT_RDWR);
    }
    // mStopping was set before mMutex was taken and released above, so a Delay or Stall waiter
    // either has seen it or is already waiting and gets this notification.
    mChanged.notify_all();
    if (mAcceptThread.joinable())
        mAcceptThread.join();
    // The accept thread has ended, so no worker can be added any more. The list is moved out and
    // joined without the lock, because serveConnection() needs mMutex to remove its socket before
    // it ends.
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        workers.swap(mWorkers);
    }
    for (auto& t : workers)
        t.join();
}

std::string FakeAccountService::url() const
{
    return std::string(mOptions.tlsKeyFile.empty() ? "http://" : "https://") + hostPort() + "/" + mOptions.path;
}

std::string FakeAccountService::hostPort() const
{
    return mOptions.address + ":" + std::to_string(mPort);
}

// For an id that already exists this replaces password, hash, name and email but keeps its
// buddies, contacts and other data; setAccount() replaces the whole record. An empty displayName
// becomes the id, which also serves as the email.
void FakeAccountService::addAccount(const std::string& id, const std::string& password, const std::string& displayName,
                                    const std::string& hashedPassword)
{
    std::lock_guard<std::mutex> lock(mMutex);
    Account& a = mAccounts[id];
    a.password = password;
    a.hashedPassword = hashedPassword;
    a.displayName = displayName.empty() ? id : displayName;
    a.email = id;
}

// Returns a copy taken under the lock, so later requests do not change it. An unknown id gives a
// default Account; hasAccount() tells that apart from a stored one.
FakeAccountService::Account FakeAccountService::account(const std::string& id) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mAccounts.find(id);
    return it == mAccounts.end() ? Account() : it->second;
}

bool FakeAccountService::hasAccount(const std::string& id) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mAccounts.count(id) != 0;
}

void FakeAccountService::setAccount(const std::string& id, const Account& account)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAccounts[id] = account;
}

void FakeAccountService::setContext(const VelmarSoapResult& context)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mContext = context;
}

void FakeAccountService::script(Script s)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mScripts.push_back(std::move(s));
}

std::vector<std::string> FakeAccountService::requests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

int FakeAccountService::requestCount(const std::string& operation) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int>(std::count(mRequests.begin(), mRequests.end(), operation));
}

// Waits until at least `n` requests have been recorded since construction, not `n` new ones, and
// returns false when `ms` milliseconds pass first. Requests count as soon as their name is read,
// so a reply may still be on its way.
bool FakeAccountService::waitForRequests(std::size_t n, int ms) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return mRequests.size() >= n; });
}

// Takes out the oldest script that fits `op`; an empty operation fits any. With scripts for
// "login" and then for any operation queued, a getContext request takes the second and leaves the
// first waiting for a login.
bool FakeAccountService::takeScript(const std::string& op, Script& out)
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mScripts.begin(); it != mScripts.end(); ++it)
    {
        if (it->operation.empty() || it->operation == op)
        {
            out = *it;
            mScripts.erase(it);
            return true;
        }
    }
    return false;
}

// Blocks in soap_accept() until a client connects or stop() shuts the listening socket down. Each
// connection gets its own copy of the context, since a gSOAP context may serve only one thread at
// a time.
void FakeAccountService::acceptLoop()
{
    while (!mStopping)
    {
        SOAP_SOCKET s = soap_accept(mMaster);
        if (!soap_valid_socket(s))
        {
            if (mStopping)
                break;
            continue;
        }
        struct soap* copy = soap_copy(mMaster);
        if (!copy)
        {
            soap_force_closesock(mMaster);
            continue;
        }
        // The copy now owns the accepted socket. Forgetting it in the master keeps later clean-up
        // of the master from closing a connection that a worker is using.
        mMaster->socket = SOAP_INVALID_SOCKET;
        ++mConnections;
        std::lock_guard<std::mutex> lock(mMutex);
        // Checked again under mMutex: stop() sets mStopping first and then shuts down the
        // registered sockets under the same lock. So a connection is either registered in time to
        // be shut down or dropped here, and no worker is left waiting on a live client.
        if (mStopping)
        {
            soap_force_closesock(copy);
            soap_free(copy);
            break;
        }
        mOpenSockets.insert(copy->socket);
        mWorkers.emplace_back([this, copy] { serveConnection(copy); });
    }
}

// Owns `soap`, the connection's copy, and frees it at the end. The TLS handshake runs here and not
// in acceptLoop(), so a slow client holds up only its own thread. Requests are served in turn
// until one returns an error, the connection is not to be kept alive or the service stops.
void FakeAccountService::serveConnection(struct soap* soap)
{
    const int fd = soap->socket;
    bool ok = mOptions.tlsKeyFile.empty() || soap_ssl_accept(soap) == SOAP_OK;
    while (ok && !mStopping)
    {
        if (serveRequest(soap) != SOAP_OK || !soap->keep_alive)
            break;
        soap_destroy(soap);
        soap_end(soap);
    }
    {
        // The descriptor leaves the set before it is closed. Otherwise the system could give its
        // number to another socket and stop() would shut down the wrong one.
        std::lock_guard<std::mutex> lock(mMutex);
        mOpenSockets.erase(fd);
    }
    soap_destroy(soap);
    soap_end(soap);
    soap_force_closesock(soap);
    soap_free(soap);
}

// Reads one request as far as its operation element, then answers it by script or through
// dispatch(). Any result but SOAP_OK makes serveConnection() end the connection; the scripted
// cases return SOAP_EOF for that, as they leave the request body unparsed.
int FakeAccountService::serveRequest(struct soap* soap)
{
    if (soap_begin_serve(soap))
        return soap->error ? soap->error : SOAP_EOF;
    if (soap_peek_element(soap))
        return soap->error;
    // soap_peek_element() read the tag without consuming the element, so VX_READ can still parse
    // it in full. A tag of "ns:login" is recorded and matched as "login".
    std::string op = soap->tag;
    if (op.rfind("ns:", 0) == 0)
        op = op.substr(3);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Recorded before any script runs, so dropped and stalled requests count too.
        mRequests.push_back(op);
    }
    mChanged.notify_all();

    Script script;
    if (takeScript(op, script))
    {
        switch (script.action)
        {
        // Waits at most script.value milliseconds, cut short by stop(), and then breaks out to the
        // normal answer from dispatch(). The wait gives mMutex up, so other connections go on
        // meanwhile.
        case Script::Delay:
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait_for(lock, std::chrono::milliseconds(script.value), [this] { return mStopping.load(); });
            break;
        }
        case Script::HttpStatus:
            sendRaw(soap, httpReply(script.value, script.text));
            return SOAP_EOF;
        case Script::SoapFault:
            sendRaw(soap, httpReply(500, faultBody(script.text)));
            return SOAP_EOF;
        case Script::RawBody:
            sendRaw(soap, httpReply(200, script.text));
            return SOAP_EOF;
        case Script::RawReply:
            sendRaw(soap, script.text);
            return SOAP_EOF;
        case Script::Drop:
            return SOAP_EOF;
        case Script::Stall:
        {
            // Holds the connection open without an answer until the service stops; the predicate
            // matters because each recorded request also notifies mChanged.
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait(lock, [this] { return mStopping.load(); });
            return SOAP_EOF;
        }
        }
    }
    return dispatch(soap, op);
}

// Reads the request element of `op` into `req`, then the rest of the message.
#define VX_READ(op)                                                                                      \
    ns__##op req;                                                                                        \
    soap_default_ns__##op(soap, &req);                                                                   \
    if (!soap_get_ns__##op(soap, &req, "ns:" #op, nullptr) || soap_body_end_in(soap)                     \
        || soap_envelope_end_in(soap) || soap_end_recv(soap))                                            \
        return soap->error;

// Answers `op` with its one-member response element.
#define VX_SIMPLE(op, member, value)                                                                     \
    do                                                                                                   \
    {                                                                                                    \
        ns__##op##Response r;                                                                            \
        r.member = value;                                                                                \
        soap_serialize_ns__##op##Response(soap, &r);                                                     \
        return respond(soap, [&] { return soap_put_ns__##op##Response(soap, &r, "ns:" #op "Response", ""); }); \
    } while (0)

// Operations on accounts follow one pattern: read the request with VX_READ, take mMutex, do the
// work, release it, reply. Network reads and writes stay outside the lock, so a slow client cannot
// block the others. Both macros contain returns: VX_READ leaves when the message does not parse,
// VX_SIMPLE always leaves after replying.
int FakeAccountService::dispatch(struct soap* soap, const std::string& op)
{
    // Deferred, so that each branch locks only after reading. The lambdas below take no lock
    // themselves, and the pointers they return are to be used only until the branch unlocks.
    std::unique_lock<std::mutex> lock(mMutex, std::defer_lock);
    auto find = [&](const std::string& id) -> Account* {
        auto it = mAccounts.find(id);
        return it == mAccounts.end() ? nullptr : &it->second;
    };
    // Accepts the plain password or the stored hash sent in its place. The empty check keeps an
    // empty password from matching through a missing hash. An unknown user and a wrong password
    // both give nullptr, hence the same AuthFailure.
    auto authed = [&](const std::string& u, const std::string& p) -> Account* {
        Account* a = find(u);
        if (a && (p == a->password || (!a->hashedPassword.empty() && p == a->hashedPassword)))
            return a;
        return nullptr;
    };
    // The leading "0" lets an empty version parse: "" becomes "1", and "7" is read as "07" and
    // becomes "8", since std::stoi() reads decimal here.
    auto bump = [](Account& a) { a.profileVersion = std::to_string(std::stoi("0" + a.profileVersion) + 1); };
    // Assigning mContext overwrites the whole record, errCode included, so it comes first and this
    // is called only on success. Calling it after bump() puts the new profileVersion in the reply.
    auto fillAccount = [&](VelmarSoapResult& r, const std::string& id, const Account& a) {
        r = mContext;
        r.displayName = a.displayName;
        r.idCookie = "cookie-" + id;
        r.isConfirmed = a.confirmed;
        r.profileVersion = a.profileVersion;
        r.companyId = a.companyId;
    };
    // The search runs first so that front() is not reached for an empty string. "a@b" passes,
    // while "ab" and "@b" fail.
    auto validEmail = [](const std::string& e) { return e.find('@') != std::string::npos && e.front() != '@'; };

    if (op == "getContext")
    {
        VX_READ(getContext);
        lock.lock();
        VelmarSoapResult r = mContext;
        lock.unlock();
        return respondRecord(soap, r, "VelmarSoapResult");
    }
    if (op == "login")
    {
        VX_READ(login);
        VelmarSoapResult r;
        lock.lock();
        if (Account* a = authed(req.username, req.password))
            fillAccount(r, req.username, *a);
        else
            r.errCode = AuthFailure;
        lock.unlock();
        return respondRecord(soap, r, "VelmarSoapResult");
    }
    if (op == "setDisplayName")
    {
        VX_READ(setDisplayName);
        SoapErrorCode code = AuthFailure;
        lock.lock();
        if (Account* a = authed(req.username, req.password))
        {
            a->displayName = req.displayName;
            code = SoapOk;
        }
        lock.unlock();
        VX_SIMPLE(setDisplayName, code, code);
    }
    if (op == "addUser" || op == "addUser1")
    {
        // Each branch has its own request type under the same name `req`, so the fields are copied
        // out before its scope ends and the rest can treat both operations alike. addUser carries
        // no hash, which leaves only the plain password to sign in with.
        std::string username, email, password, hashed, displayName, clientLocale, systemLocale;
        if (op == "addUser")
        {
            VX_READ(addUser);
            username = req.username, email = req.email, password = req.password, displayName = req.displayName;
            clientLocale = req.clientLocale, systemLocale = req.systemLocale;
        }
        else
        {
            VX_READ(addUser1);
            username = req.username, email = req.email, password = req.password, hashed = req.hashedPassword;
            displayName = req.displayName, clientLocale = req.clientLocale, systemLocale = req.systemLocale;
        }
        SoapErrorCode code = SoapOk;
        lock.lock();
        // The first failing check decides: a taken username with a malformed email gives
        // AccountExists, not EmailFormat.
        if (find(username))
            code = AccountExists;
        else if (!validEmail(email))
            code = EmailFormat;
        else if (password.empty())
            code = PasswordFormat;
        else if (displayName.empty())
            code = DisplayNameFormat;
        else
        {
            Account& a = mAccounts[username];
            a.password = password;
            a.hashedPassword = hashed;
            a.displayName = displayName;
            a.email = email;
            a.clientLocale = clientLocale;
            a.systemLocale = systemLocale;
            a.confirmed = false;
        }
        lock.unlock();
        if (op == "addUser")
            VX_SIMPLE(addUser, code, code);
        VX_SIMPLE(addUser1, code, code);
    }
    if (op == "changePassword" || op == "changePassword1")
    {
        std::string username, password, newPassword, newHashed;
        if (op == "changePassword")
        {
            VX_READ(changePassword);
            username = req.username, password = req.password, newPassword = req.newPassword;
        }
        else
        {
            VX_READ(changePassword1);
            username = req.username, password = req.password, newPassword = req.newPassword;
            newHashed = req.newHashedPassword;
        }
        VelmarSoapResult r;
        lock.lock();
        if (Account* a = authed(username, password))
        {
            if (newPassword.empty())
                r.errCode = PasswordFormat;
            else
            {
                a->password = newPassword;
                // For changePassword newHashed is empty, so an old hash stops working together
                // with the old password.
                a->hashedPassword = newHashed;
                fillAccount(r, username, *a);
            }
        }
        else
            r.errCode = AuthFailure;
        lock.unlock();
        return respondRecord(soap, r, "VelmarSoapResult");
    }
    if (op == "resetPassword" || op == "resetPassword1")
    {
        std::string username, newPassword, newHashed;
        if (op == "resetPassword")
        {
            VX_READ(resetPassword);
            username = req.username, newPassword = req.newPassword;
        }
        else
        {
            VX_READ(resetPassword1);
            username = req.username, newPassword = req.newPassword, newHashed = req.newHashedPassword;
        }
        SoapErrorCode code = AuthFailure;
        lock.lock();
        // Uses find() and not authed(): no current password is asked for, and AuthFailure here
        // means an unknown username.
        if (Account* a = find(username))
        {
            a->password = newPassword;
            a->hashedPassword = newHashed;
            code = SoapOk;
        }
        lock.unlock();
        if (op == "resetPassword")
            VX_SIMPLE(resetPassword, code, code);
        VX_SIMPLE(resetPassword1, code, code);
    }
    if (op == "inviteBuddy")
    {
        VX_READ(inviteBuddy);
        VelmarSoapResult r;
        lock.lock();
        if (Account* a = authed(req.username, req.password))
        {
            if (!validEmail(req.targetEmail))
                r.errCode = EmailFormat;
            else
            {
                a->invitations.push_back(req.targetEmail);
                fillAccount(r, req.username, *a);
            }
        }
        else
            r.errCode = AuthFailure;
        lock.unlock();
        return respondRecord(soap, r, "VelmarSoapResult");
    }
    if (op == "inviteBuddyByEmail")
    {
        VX_READ(inviteBuddyByEmail);
        SoapErrorCode code = AuthFailure;
        lock.lock();
        if (Account* a = authed(req.username, req.password))
        {
            code = validEmail(req.targetEmail) ? SoapOk : EmailFormat;
            if (code == SoapOk)
                a->invitations.push_back(req.targetEmail);
        }
        lock.unlock();
        VX_SIMPLE(inviteBuddyByEmail, code, code);
    }
    if (op == "inviteBuddyListByEmail")
    {
        VX_READ(inviteBuddyListByEmail);
        SoapErrorCode code = AuthFailure;
        lock.lock();
        if (Account* a = authed(req.username, req.password))
        {
            code = SoapOk;
            // Good addresses are recorded even when others fail: "a@x", "bad", "b@x" adds two
            // invitations and gives EmailFormat. An empty list gives SoapOk.
            for (const auto& e : req.emailList)
                if (validEmail(e))
                    a->invitations.push_back(e);
                else
                    code = EmailFormat;
        }
        lock.unlock();
        VX_SIMPLE(inviteBuddyListByEmail, code, code);
    }
    if (op == "createInvitation")
    {
        VX_READ(createInvitation);
        CreateInvitationResult r;
        lock.lock();
        if (Account* a = authed(req.username, req.password))
        {
            a->invitations.push_back(req.targetEmail);
            // The counter is raised under mMutex, so two requests at once get different numbers.
            // Language "en" and coBranderId 3 end the address with "?lang=en&co=3".
            r.invitationUrl = "http://www.vemvox.test/invite/" + std::to_string(++mInvitationCounter) + "?lang="
                              + req.language + "&co=" + std::to_string(req.coBranderId);
        }
        else
            r.errCode = AuthFailure;
        lock.unlock();
        return respondRecord(soap, r, "CreateInvitationResult");
    }
    if (op == "sendInvitationByEmail")
    {
        VX_READ(sendInvitationByEmail);
        SoapErrorCode code = AuthFailure;
        lock.lock();
        if (Account* a = authed(req.username, req.password))
        {
            code = validEmail(req.targetEmail) ? (req.message.empty() ? MessageFormat : SoapOk) : EmailFormat;
            if (code == SoapOk)
                a->invitations.push_back(req.targetEmail);
        }
        lock.unlock();
        VX_SIMPLE(sendInvitationByEmail, errCode, code);
    }
    if (op == "addBuddy" || op == "removeBuddy" || op == "acceptPendingBuddy" || op == "rejectPendingBuddy")
    {
        std::string username, password, buddyId;
        if (op == "addBuddy")
        {
            VX_READ(addBuddy);
            username = req.username, password = req.password, buddyId = req.buddyId;
        }
        else if (op == "removeBuddy")
        {
            VX_READ(removeBuddy);
            username = req.username, password = req.password, buddyId = req.buddyId;
        }
        else if (op == "acceptPendingBuddy")
        {
            VX_READ(acceptPendingBuddy);
            username = req.username, password = req.password, buddyId = req.buddyId;
        }
        else
        {
            VX_READ(rejectPendingBuddy);
            username = req.username, password = req.password, buddyId = req.buddyId;
        }
        VelmarSoapResult r;
        lock.lock();
        // Both sides keep an entry for the relation. When alice adds bob, hers becomes
        // VelOfferedBy and his VelOffered; only his can then be accepted or rejected. Accepting
        // sets both to VelBoth, rejecting sets his to VelRejected and hers to VelRejectedBy. A
        // rejected entry stays, so adding again gives ContactAlreadyExists until it is removed.
        Account* a = authed(username, password);
        Account* other = find(buddyId);
        if (!a)
            r.errCode = AuthFailure;
        else if (op == "addBuddy")
        {
            if (buddyId.empty() || buddyId == username)
                r.errCode = InvalidContactFormat;
            else if (a->buddies.count(buddyId))
                r.errCode = ContactAlreadyExists;
            else if (!other)
                r.errCode = AccountExists; // the service's answer for an address of no user
            else
            {
                a->buddies[buddyId] = Buddy{buddyId, VelOfferedBy, ""};
                if (other)
                {
                    other->buddies[username] = Buddy{username, VelOffered, ""};
                    bump(*other);
                }
                bump(*a);
            }
        }
        else if (!a->buddies.count(buddyId))
            r.errCode = ContactNotFound;
        else if (op == "removeBuddy")
        {
            a->buddies.erase(buddyId);
            // addBuddyList also accepts ids of no account, so the other side may be missing here.
            if (other)
            {
                other->buddies.erase(username);
                bump(*other);
            }
            bump(*a);
        }
        else
        {
            const bool accept = op == "acceptPendingBuddy";
            Buddy& b = a->buddies[buddyId];
            if (b.status != VelOffered)
                r.errCode = Failed;
            else
            {
                b.status = accept ? VelBoth : VelRejected;
                if (other && other->buddies.count(username))
                {
                    other->buddies[username].status = accept ? VelBoth : VelRejectedBy;
                    bump(*other);
                }
                bump(*a);
            }
        }
        // Done after the changes, so the reply shows the raised profileVersion; on an error the
        // context and account fields are not filled in.
        if (a && r.errCode == SoapOk)
            fillAccount(r, username, *a);
        lock.unlock();
        return respondRecord(soap, r, "VelmarSoapResult");
    }
    if (op == "getBuddies")
    {
        VX_READ(getBuddies);
        VelmarBuddies r;
        lock.lock();
        if (Account* a = authed(req.username, req.password))
        {
            for (const auto& [id, b] : a->buddies)
            {
                VelmarBuddy vb;
                vb.buddyId = id;
                vb.nickname = b.nickname;
                vb.status = b.status;
                r.buddies.push_back(vb);
            }
        }
        else
            r.errCode = AuthFailure;
        lock.unlock();
        return respondRecord(soap, r, "VelmarBuddies");
    }
    if (op == "getCoBranderUrl")
    {
        VX_READ(getCoBranderUrl);
        VelmarCoBranderResult r;
        if (req.coBranderId < 0)
            r.errCode = NotSupported;
        else
            r.coBranderUrl = "http://www.vemvox.test/cobrand/" + std::to_string(req.coBranderId);
        return respondRecord(soap, r, "VelmarCoBranderResult");
    }
    if (op == "fromCookie")
    {
        VX_READ(fromCookie);
        std::string id;
        lock.lock();
        // Undoes the form that fillAccount() and the cookie operation build: 7 is the length of
        // "cookie-", so "cookie-alice" gives "alice". The prefix must change in all three places
        // together. An unknown cookie yields an empty id, not an error code.
        if (req.idCookie.rfind("cookie-", 0) == 0 && find(req.idCookie.substr(7)))
            id = req.idCookie.substr(7);
        lock.unlock();
        VX_SIMPLE(fromCookie, accountId, id);
    }
    if (op == "cookie")
    {
        VX_READ(cookie);
        std::string c;
        lock.lock();
        // A failed sign-in leaves `c` empty, and that is the only sign of it in the reply.
        if (authed(req.username, req.password))
            c = "cookie-" + req.username;
        lock.unlock();
        VX_SIMPLE(cookie, cookie, c);
    }
    if (op == "searchKeyword")
    {
        VX_READ(searchKeyword);
        SearchKeywordResult r;
        lock.lock();
        // Matching is case-sensitive, and an account that matches by both id and name counts once.
        // An empty keyword would be found in every string, so it is excluded and matches nothing.
        for (const auto& [id, a] : mAccounts)
            if (!req.keyword.empty()
                && (id.find(req.keyword) != std::string::npos || a.displayName.find(req.keyword) != std::string::npos))
                ++r.matchedItems;
        lock.unlock();
        r.sipUri = "sip:" + req.keyword + "@vemvox.test";
        r.promotionUrl = "http://www.vemvox.test/search?q=" + req.keyword;
        return respondRecord(soap, r, "SearchKeywordResult");
    }
    if (op == "searchUserByEmail")
    {
        VX_READ(searchUserByEmail);
        SearchUserByEmailResult r;
        lock.lock();
        if (authed(req.username, req.password))
        {
            for (const auto& e : req.emailList)
                for (const auto& [id, a] : mAccounts)
                    if (a.email == e)
                        r.foundUsers.push_back(id);
        }
        else
            r.errCode = AuthFailure;
        lock.unlock();
        return respondRecord(soap, r, "SearchUserByEmailResult");
    }
    if (op == "addBuddyList")
    {
        VX_READ(addBuddyList);
        AddBuddyListResult r;
        lock.lock();
        if (Account* a = authed(req.username, req.password))
        {
            for (const auto& id : req.buddyList)
            {
                // Unsuitable ids are skipped, not reported as errors; a repeated id is skipped
                // too, because its first occurrence is already in a->buddies. Unlike in addBuddy,
                // an id of no account is added.
                if (id.empty() || id == req.username || a->buddies.count(id))
                    continue;
                a->buddies[id] = Buddy{id, VelOfferedBy, ""};
                if (Account* other = find(id))
                    other->buddies[req.username] = Buddy{req.username, VelOffered, ""};
                r.addedBuddies.push_back(id);
            }
            // One raise serves the whole list: three new buddies take version "4" to "5", and a
            // list that adds nothing leaves it alone.
            if (!r.addedBuddies.empty())
                bump(*a);
            r.profileVersion = a->profileVersion;
        }
        else
            r.errCode = AuthFailure;
        lock.unlock();
        return respondRecord(soap, r, "AddBuddyListResult");
    }
    if (op == "addContact")
    {
        VX_READ(addContact);
        SoapErrorCode code = AuthFailure;
        lock.lock();
        if (Account* a = authed(req.username, req.password))
        {
            // Contacts are kept apart from buddies: the id is not looked up among the accounts, so
            // it may be any non-empty text.
            if (req.contactId.empty())
                code = InvalidContactFormat;
            else if (a->contacts.count(req.contactId))
                code = ContactAlreadyExists;
            else
            {
                a->contacts[req.contactId] = req.displayName;
                bump(*a);
                code = SoapOk;
            }
        }
        lock.unlock();
        VX_SIMPLE(addContact, result, code);
    }
    if (op == "removeContact")
    {
        VX_READ(removeContact);
        SoapErrorCode code = AuthFailure;
        lock.lock();
        if (Account* a = authed(req.username, req.password))
        {
            code = a->contacts.erase(req.contactId) ? SoapOk : ContactNotFound;
            if (code == SoapOk)
                bump(*a);
        }
        lock.unlock();
        VX_SIMPLE(removeContact, result, code);
    }
    if (op == "renameContact")
    {
        VX_READ(renameContact);
        SoapErrorCode code = AuthFailure;
        lock.lock();
        if (Account* a = authed(req.username, req.password))
        {
            if (!a->contacts.count(req.oldContactId))
                code = ContactNotFound;
            else if (req.newContactId.empty())
                code = InvalidContactFormat;
            else if (req.newContactId != req.oldContactId && a->contacts.count(req.newContactId))
                code = ContactAlreadyExists;
            else
            {
                // Erased before the insert, because the ids may be equal when only the name
                // changes; the other order would delete the new entry.
                a->contacts.erase(req.oldContactId);
                a->contacts[req.newContactId] = req.displayName;
                bump(*a);
                code = SoapOk;
            }
        }
        lock.unlock();
        VX_SIMPLE(renameContact, result, code);
    }
    if (op == "getContacts" || op == "getContactsV2")
    {
        std::string username, password;
        if (op == "getContacts")
        {
            VX_READ(getContacts);
            username = req.username, password = req.password;
        }
        else
        {
            VX_READ(getContactsV2);
            username = req.username, password = req.password;
        }
        VelmarContacts r1;
        VelmarContactsV2 r2;
        lock.lock();
        if (Account* a = authed(username, password))
        {
            // Both reply versions are filled in one pass, ids alone for getContacts and ids with
            // names for getContactsV2; only the requested one is sent.
            for (const auto& [id, name] : a->contacts)
            {
                r1.contacts.push_back(id);
                VelmarContact c;
                c.contactId = id;
                c.displayName = name;
                r2.contacts.push_back(c);
            }
        }
        else
            r1.errCode = r2.errCode = AuthFailure;
        lock.unlock();
        if (op == "getContacts")
            return respondRecord(soap, r1, "VelmarContacts");
        return respondRecord(soap, r2, "VelmarContactsV2");
    }
    if (op == "updateLanguageProfile")
    {
        VX_READ(updateLanguageProfile);
        SoapErrorCode code = AuthFailure;
        lock.lock();
        if (Account* a = authed(req.username, req.password))
        {
            a->clientLocale = req.clientLocale;
            a->systemLocale = req.systemLocale;
            code = SoapOk;
        }
        lock.unlock();
        VX_SIMPLE(updateLanguageProfile, result, code);
    }
    if (op == "addCategory" || op == "deleteCategory")
    {
        std::string username, password, category;
        if (op == "addCategory")
        {
            VX_READ(addCategory);
            username = req.username, password = req.password, category = req.category;
        }
        else
        {
            VX_READ(deleteCategory);
            username = req.username, password = req.password, category = req.category;
        }
        SoapErrorCode code = AuthFailure;
        lock.lock();
        if (Account* a = authed(username, password))
        {
            auto it = std::find(a->categories.begin(), a->categories.end(), category);
            // An empty name is refused because setBuddyCategory and getCategorizedBuddies use it
            // for "no category".
            if (category.empty())
                code = InvalidCategoryFormat;
            else if (op == "addCategory")
            {
                code = it != a->categories.end() ? CategoryAlreadyExists : SoapOk;
                if (code == SoapOk)
                    a->categories.push_back(category);
            }
            else if (it == a->categories.end())
                code = CategoryNotExists;
            else if (std::any_of(a->buddies.begin(), a->buddies.end(),
                                 [&](const auto& b) { return b.second.category == category; }))
                code = CategoryHasBuddy;
            else
            {
                // Reached only when no buddy is in the category, so none is left naming a category
                // that is gone.
                a->categories.erase(it);
                code = SoapOk;
            }
            if (code == SoapOk)
                bump(*a);
        }
        lock.unlock();
        if (op == "addCategory")
            VX_SIMPLE(addCategory, result, code);
        VX_SIMPLE(deleteCategory, result, code);
    }
    if (op == "renameCategory")
    {
        VX_READ(renameCategory);
        SoapErrorCode code = AuthFailure;
        lock.lock();
        if (Account* a = authed(req.username, req.password))
        {
            // Renaming a category to its own name gives CategoryAlreadyExists, since the search
            // for the new name also finds the old entry.
            auto it = std::find(a->categories.begin(), a->categories.end(), req.oldCategory);
            if (it == a->categories.end())
                code = CategoryNotExists;
            else if (req.newCategory.empty())
                code = InvalidCategoryFormat;
            else if (std::count(a->categories.begin(), a->categories.end(), req.newCategory))
                code = CategoryAlreadyExists;
            else
            {
                *it = req.newCategory;
                // Buddies refer to their category by name, so they have to follow the rename; one
                // left behind would match no group in getCategorizedBuddies. Changing the entry in
                // place above keeps the order of the categories.
                for (auto& [id, b] : a->buddies)
                    if (b.category == req.oldCategory)
                        b.category = req.newCategory;
                bump(*a);
                code = SoapOk;
            }
        }
        lock.unlock();
        VX_SIMPLE(renameCategory, result, code);
    }
    if (op == "setBuddyCategory")
    {
        VX_READ(setBuddyCategory);
        SoapErrorCode code = AuthFailure;
        lock.lock();
        if (Account* a = authed(req.username, req.password))
        {
            // An empty category passes these checks and takes the buddy out of its group.
            if (!a->buddies.count(req.buddyId))
                code = ContactNotFound;
            else if (!req.category.empty()
                     && !std::count(a->categories.begin(), a->categories.end(), req.category))
                code = CategoryNotExists;
            else
            {
                a->buddies[req.buddyId].category = req.category;
                bump(*a);
                code = SoapOk;
            }
        }
        lock.unlock();
        VX_SIMPLE(setBuddyCategory, result, code);
    }
    if (op == "getCategorizedBuddies")
    {
        VX_READ(getCategorizedBuddies);
        VelmarCategorizedBuddies r;
        lock.lock();
        if (Account* a = authed(req.username, req.password))
        {
            std::vector<std::string> names = a->categories;
            names.insert(names.begin(), std::string()); // buddies without a category
            for (const auto& name : names)
            {
                VelmarCategory c;
                c.category = name;
                for (const auto& [id, b] : a->buddies)
                {
                    if (b.category != name)
                        continue;
                    VelmarBuddy vb;
                    vb.buddyId = id;
                    vb.nickname = b.nickname;
                    vb.status = b.status;
                    c.buddies.push_back(vb);
                }
                // Named categories are sent even when empty, the unnamed one only when it has
                // buddies. With category "Work" and one buddy outside it the reply has two groups;
                // with none outside it, only "Work".
                if (!name.empty() || !c.buddies.empty())
                    r.categoryList.push_back(c);
            }
        }
        else
            r.errCode = AuthFailure;
        lock.unlock();
        return respondRecord(soap, r, "VelmarCategorizedBuddies");
    }
    // Not an operation of the service.
    soap->error = SOAP_NO_METHOD;
    // The operation name is already in the request list by now, so a test can see what an unknown
    // call was named.
    return soap_send_fault(soap);
}

#undef VX_READ
#undef VX_SIMPLE

} // namespace vxtest
