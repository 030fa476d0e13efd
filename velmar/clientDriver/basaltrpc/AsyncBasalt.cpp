/*
 * Runs calls to the account service one at a time on a worker thread, with retries and failover
 * across a list of service addresses. Each request method wraps its arguments and a result
 * callback in a Call and queues it through post(). The worker takes calls in turn and executes
 * each on mProxy, which it builds on demand and drops when a network error makes it move to the
 * next address. run() has to come first because it builds the address list the worker indexes
 * into. Proxy settings and the address list have a mutex each, since other threads read or change
 * them while the worker runs.
 */
#include "velmar/clientDriver/basaltrpc/AsyncBasalt.h"

#include "velmar/clientDriver/basaltrpc/HttpTransport.h"
#include "velmar/clientDriver/basaltrpc/SoapErrors.h"

#include "base/BaseException.h"
#include "base/Log.h"

#include <pthread.h>
#include <signal.h>

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {

namespace {

// Bounds the address changes made for one call, however many retries it has left. Only UdpError
// and TcpError count towards it.
constexpr int kMaxFailovers = 10;

} // namespace

// Stores the configuration only. The address list stays empty until run(), and currentServiceUrl()
// gives a default entry until then.
AsyncBasalt::AsyncBasalt(std::vector<std::string> serviceUrls, bool plainHttp, std::string proxyHost, int proxyPort,
                         std::string proxyUser, std::string proxyPassword)
    : mServiceUrls(std::move(serviceUrls)), mPlainHttp(plainHttp), mProxyHost(std::move(proxyHost)),
      mProxyPort(proxyPort), mProxyUser(std::move(proxyUser)), mProxyPassword(std::move(proxyPassword)),
      mGuard(std::make_shared<SocketGuard>())
{
}

// Stops the worker before the members it uses go away. An exception must not leave a destructor,
// so failures while signalling are swallowed and the abort and join still take place.
AsyncBasalt::~AsyncBasalt()
{
    try
    {
        // Added straight to the queue to wake a worker waiting in getNext(), which the shutdown
        // flag alone would not do.
        mCalls.add(std::make_unique<TerminatingCall>());
        shutdown();
    }
    catch (...)
    {
    }
    // The attempt on the network ends now instead of at its time limit; no
    // further attempt or pause follows.
    mGuard->abort();
    join();
    // After the join nobody else takes from the queue. Calls still in it are destroyed without
    // being executed.
    while (mCalls.tryGetNext())
    {
    }
}

// Builds the list on the calling thread before the worker exists, because createProxy() indexes
// mUrlList without checking that it is empty.
void AsyncBasalt::run()
{
    buildUrlList();
    vx::ThreadIf::run();
}

void AsyncBasalt::buildUrlList()
{
    std::lock_guard<std::mutex> lock(mUrlMutex);
    mUrlList.clear();
    for (const auto& s : mServiceUrls)
    {
        UrlEntry e;
        if (s.rfind("https://", 0) == 0)
        {
            e.plainHttp = false;
            e.url = s;
        }
        else if (s.rfind("http://", 0) == 0)
        {
            e.plainHttp = true;
            e.url = s;
        }
        else
        {
            e.plainHttp = mPlainHttp;
            e.url = (mPlainHttp ? "http://" : "https://") + s;
        }
        mUrlList.push_back(e);
    }
    // No address configured: the built-in default rather than an index into
    // nothing.
    if (mUrlList.empty())
    {
        const std::string fallback = Basalt::defaultEndpoint();
        mUrlList.push_back({fallback.rfind("https://", 0) != 0, fallback});
    }
    // The index survives a rebuild unless the new list is too short for it, so the address last
    // failed over to stays current.
    if (mUrlIndex >= static_cast<int>(mUrlList.size()))
        mUrlIndex = 0;
}

// Takes ownership of the call at once, so a call refused because of shutdown is deleted here, not
// leaked. The caller must not touch the pointer afterwards.
void AsyncBasalt::post(Call* call)
{
    std::unique_ptr<Call> owned(call);
    if (isShutdown() || !owned)
        return;
    mCalls.add(std::move(owned));
}

// Only records the settings. The worker picks them up before its next attempt; a request already
// under way keeps the old ones.
void AsyncBasalt::setProxy(const std::string& host, int port, const std::string& user, const std::string& password)
{
    std::lock_guard<std::mutex> lock(mSettingsMutex);
    mProxyHost = host;
    mProxyPort = port;
    mProxyUser = user;
    mProxyPassword = password;
    mSettingsChanged = true;
}

// Returns a copy, so a failover on the worker cannot change it in the caller's hands.
AsyncBasalt::UrlEntry AsyncBasalt::currentServiceUrl() const
{
    std::lock_guard<std::mutex> lock(mUrlMutex);
    if (mUrlList.empty())
        return UrlEntry();
    return mUrlList[static_cast<std::size_t>(mUrlIndex)];
}

std::vector<AsyncBasalt::UrlEntry> AsyncBasalt::urlList() const
{
    std::lock_guard<std::mutex> lock(mUrlMutex);
    return mUrlList;
}

// Time limits, kept-alive connections and, for https, the TLS context that
// checks the service's certificate against our CA file.
void AsyncBasalt::prepareConnection(Basalt& proxy, bool plainHttp)
{
    struct soap* soap = proxy.soap;
    soap->connect_timeout = mTiming.connectSeconds;
    soap->send_timeout = mTiming.sendSeconds;
    soap->recv_timeout = mTiming.receiveSeconds;
    soap_set_imode(soap, SOAP_IO_KEEPALIVE);
    soap_set_omode(soap, SOAP_IO_KEEPALIVE);
    soap->keep_alive = 1;
    if (!plainHttp &&
        soap_ssl_client_context(soap, SOAP_SSL_DEFAULT, nullptr, nullptr, mCaFile.c_str(), nullptr, nullptr))
    {
        // The detail is read only when a fault structure exists; the pointer it yields may itself
        // be null, hence the second check in the log line.
        const char* detail = soap->fault ? *soap_faultdetail(soap) : nullptr;
        ErrLog(<< "SOAP SSL context failed: " << proxy.faultString() << "; details: " << (detail ? detail : ""));
    }
}

void AsyncBasalt::createProxy()
{
    auto proxy = std::make_unique<Basalt>();
    if (proxy->soap)
    {
        // Shares the guard with the transport, which lets the destructor's abort() reach the
        // worker's connection.
        if (HttpTransportFields* f = httpTransport(proxy->soap))
            f->guard = mGuard;
        UrlEntry entry;
        {
            std::lock_guard<std::mutex> lock(mUrlMutex);
            entry = mUrlList[static_cast<std::size_t>(mUrlIndex)];
            // The endpoint points into the string held by mUrlList and is no copy. The list must
            // therefore not be rebuilt while this proxy is in use.
            proxy->endpoint = mUrlList[static_cast<std::size_t>(mUrlIndex)].url.c_str();
        }
        prepareConnection(*proxy, entry.plainHttp);
    }
    mProxy = std::move(proxy);
    {
        std::lock_guard<std::mutex> lock(mSettingsMutex);
        // The flag may have been cleared for the previous proxy. Setting it again makes
        // applyProxySettings() configure the new context too. The block ends first because that
        // method locks the same mutex, which is not recursive.
        mSettingsChanged = true;
    }
    applyProxySettings();
}

// On the worker thread only, between attempts: the context is never written
// while a request uses it.
void AsyncBasalt::applyProxySettings()
{
    if (!mProxy || !mProxy->soap)
        return;
    std::string host, user, password;
    int port;
    {
        std::lock_guard<std::mutex> lock(mSettingsMutex);
        // With no proxy object the method has already returned, so a pending change stays flagged
        // until there is a context to apply it to.
        if (!mSettingsChanged)
            return;
        mSettingsChanged = false;
        host = mProxyHost;
        port = mProxyPort;
        user = mProxyUser;
        password = mProxyPassword;
    }
    // Taken after mSettingsMutex is released, so setProxy() never has to wait for whoever holds
    // callbackMutex. Settings that arrive in between raise the flag again and are applied before
    // the next attempt.
    std::lock_guard<std::mutex> lock(callbackMutex);
    if (host.empty())
        setTransportProxy(mProxy->soap, "", 0, "", "");
    else if (!setTransportProxy(mProxy->soap, host, port, user, password))
        ErrLog(<< "HTTP proxy settings too long; connecting directly");
}

// Worker loop. A call is retried to its end before the next one is taken, so a failing call holds
// back those queued behind it.
void AsyncBasalt::thread()
{
    // TLS writes to a peer that went away raise SIGPIPE in the writing thread;
    // here they must end as errors of the attempt.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask belongs to this thread alone; other threads that use a synchronous proxy keep their
    // own.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    while (!isShutdown())
    {
        std::unique_ptr<Call> call = mCalls.getNext();
        if (!call || call->isTerminating())
            break;
        int failovers = 0;
        for (;;)
        {
            bool done = false;
            try
            {
                if (!mProxy)
                    createProxy();
                applyProxySettings();
                // Counted before the attempt, so one that throws in execute() is used up as well.
                // With retries at 2, the first failure leaves 1 and the loop goes on; the second
                // leaves 0 and ends it. A start value of 0 still gives one attempt.
                --call->retries;
                const Call::RetStat r = call->execute(mProxy.get(), callbackMutex);
                if (r.soapError == SoapErr::Ok)
                    done = true;
                else
                {
                    // A network error moves on to the next address; other errors retry on the same
                    // proxy. With three addresses the index goes 0, 1, 2 and back to 0.
                    if (r.soapError == SoapErr::UdpError || r.soapError == SoapErr::TcpError)
                    {
                        ++failovers;
                        // Declared outside the locked block so that the old proxy is destroyed
                        // after mUrlMutex is released. The emptied mProxy makes the next attempt
                        // call createProxy().
                        std::unique_ptr<Basalt> old;
                        {
                            std::lock_guard<std::mutex> lock(mUrlMutex);
                            ++mUrlIndex;
                            old = std::move(mProxy);
                            if (mUrlIndex == static_cast<int>(mUrlList.size()))
                                mUrlIndex = 0;
                        }
                    }
                    waitForShutdown(mTiming.pauseMs);
                }
            }
            catch (const vx::BaseException& e)
            {
                ErrLog(<< "Caught: " << e << " ..ignoring");
            }
            catch (...)
            {
                ErrLog(<< "Caught unknown exception..ignoring");
            }
            if (done || failovers >= kMaxFailovers || call->retries <= 0 || isShutdown())
                break;
        }
    }
    WarningLog(<< "exiting thread");
}

// Like the request methods below, this returns without waiting for the service; loginReturned goes
// along with the call to report the outcome.
void AsyncBasalt::login(const std::string& username, const std::string& password, const std::string& invitation)
{
    post(new Login(username, password, invitation, loginReturned, 5));
}

void AsyncBasalt::acceptPendingBuddy(const std::string& username, const std::string& password,
                                     const std::string& buddyAor)
{
    post(new AcceptPendingBuddy(username, password, buddyAor, acceptPendingBuddyReturned, 5));
}

void AsyncBasalt::rejectPendingBuddy(const std::string& username, const std::string& password,
                                     const std::string& buddyAor)
{
    post(new RejectPendingBuddy(username, password, buddyAor, rejectPendingBuddyReturned, 5));
}

void AsyncBasalt::getBuddies(int mode, const std::string& username, const std::string& password)
{
    post(new GetBuddies(mode, username, password, getBuddiesReturned, 5));
}

void AsyncBasalt::addBuddy(const std::string& username, const std::string& password, const std::string& buddyId)
{
    post(new AddBuddy(username, password, buddyId, addBuddyReturned));
}

void AsyncBasalt::removeBuddy(const std::string& username, const std::string& password, const std::string& buddyAor)
{
    post(new RemoveBuddy(username, password, buddyAor, removeBuddyReturned, 5));
}

void AsyncBasalt::addUser(const std::string& username, const std::string& password, const std::string& displayName,
                          const std::string& email, const std::string& clientLocale, const std::string& systemLocale)
{
    post(new AddUser(username, password, displayName, email, clientLocale, systemLocale, addUserReturned));
}

void AsyncBasalt::addUser1(const std::string& username, const std::string& password,
                           const std::string& hashedPassword, const std::string& displayName,
                           const std::string& email, const std::string& clientLocale,
                           const std::string& systemLocale)
{
    post(new AddUser1(username, password, hashedPassword, displayName, email, clientLocale, systemLocale,
                      addUser1Returned));
}

void AsyncBasalt::changePassword(const std::string& username, const std::string& password,
                                 const std::string& newPassword, const std::string& newHashedPassword,
                                 bool useHashed)
{
    post(new ChangePasswd(username, password, newPassword, newHashedPassword, useHashed, changePasswdReturned));
}

void AsyncBasalt::addContact(const std::string& username, const std::string& password, const std::string& contactId,
                             const std::string& displayName)
{
    post(new AddContact(username, password, contactId, displayName, addContactReturned, 0));
}

void AsyncBasalt::removeContact(const std::string& username, const std::string& password,
                                const std::string& contactId)
{
    post(new RemoveContact(username, password, contactId, removeContactReturned, 5));
}

void AsyncBasalt::getContacts(const std::string& username, const std::string& password)
{
    post(new GetContacts(username, password, getContactsReturned, 5));
}

void AsyncBasalt::renameContact(const std::string& username, const std::string& password,
                                const std::string& oldContactId, const std::string& newContactId,
                                const std::string& displayName)
{
    post(new RenameContact(username, password, oldContactId, newContactId, displayName, renameContactReturned, 5));
}

void AsyncBasalt::updateLanguageProfile(const std::string& username, const std::string& password,
                                        const std::string& clientLocale, const std::string& systemLocale)
{
    post(new UpdateLanguageProfile(username, password, clientLocale, systemLocale, updateLanguageProfileReturned,
                                   5));
}

void AsyncBasalt::addCategory(const std::string& username, const std::string& password, const std::string& category)
{
    post(new AddCategory(username, password, category, addCategoryReturned));
}

void AsyncBasalt::deleteCategory(const std::string& username, const std::string& password,
                                 const std::string& category)
{
    post(new DeleteCategory(username, password, category, deleteCategoryReturned));
}

void AsyncBasalt::renameCategory(const std::string& username, const std::string& password,
                                 const std::string& oldCategory, const std::string& newCategory)
{
    post(new RenameCategory(username, password, oldCategory, newCategory, renameCategoryReturned));
}

void AsyncBasalt::setBuddyCategory(const std::string& username, const std::string& password,
                                   const std::string& buddyId, const std::string& category)
{
    post(new SetBuddyCategory(username, password, buddyId, category, setBuddyCategoryReturned));
}

void AsyncBasalt::getCategorizedBuddies(const std::string& username, const std::string& password)
{
    post(new GetCategorizedBuddies(username, password, getCategorizedBuddiesReturned));
}

void AsyncBasalt::addBuddies(const std::string& username, const std::string& password,
                             const std::vector<std::string>& buddyList)
{
    post(new AddBuddies(username, password, buddyList, addBuddiesReturned, 5));
}

void AsyncBasalt::searchUserByEmail(const std::string& username, const std::string& password,
                                    const std::vector<std::string>& emailList)
{
    post(new SearchUserByEmail(username, password, emailList, searchUserByEmailReturned, 5));
}

namespace {

// A proxy that keeps the address it sends to.
class OwnedEndpointProxy : public Basalt
{
public:
    // The endpoint points into this object's own mUrl, so it is set after mUrl has its value, and
    // the object must stay where it is: a move or copy would leave the pointer aimed at the old
    // string.
    explicit OwnedEndpointProxy(std::string url) : mUrl(std::move(url)) { endpoint = mUrl.c_str(); }

private:
    std::string mUrl;
};

} // namespace

// Copies all four values under one lock, so the caller cannot get the host of one setting with the
// password of another.
void AsyncBasalt::proxySettings(std::string& host, int& port, std::string& user, std::string& password)
{
    std::lock_guard<std::mutex> lock(mSettingsMutex);
    host = mProxyHost;
    port = mProxyPort;
    user = mProxyUser;
    password = mProxyPassword;
}

// Makes a separate proxy for a caller that waits for its answer. It uses the address current at
// this moment and does not follow later failovers; nor does it share mGuard, so the destructor's
// abort() does not reach it.
std::unique_ptr<Basalt> AsyncBasalt::makeSyncProxy(bool useHttpProxy)
{
    const UrlEntry entry = currentServiceUrl();
    auto proxy = std::make_unique<OwnedEndpointProxy>(entry.url);
    if (!proxy->soap)
        return proxy;
    // The caller waits for the answer (the user interface, as a rule): a
    // stalled service must cost it no more than the worker's limits.
    prepareConnection(*proxy, entry.plainHttp);
    struct soap* soap = proxy->soap;
    std::string host, user, password;
    int port = 0;
    proxySettings(host, port, user, password);
    // Both a host and a port are needed here; otherwise the transport is left as it was created.
    if (useHttpProxy && !host.empty() && port != 0)
        setTransportProxy(soap, host, port, user, password);
    return proxy;
}

void AsyncBasalt::getContext()
{
    auto* call = new GetContext(getContextReturned);
    // Set before post(), since afterwards the worker may already have executed and deleted the
    // call. Allows two attempts.
    call->retries = 2;
    post(call);
}

void AsyncBasalt::getCoBranderUrl(int coBranderId)
{
    auto* call = new CoBranderUrl(coBranderId, coBranderUrlReturned);
    // Five attempts, again set while the call still belongs to this thread.
    call->retries = 5;
    post(call);
}

} // namespace Velmar
