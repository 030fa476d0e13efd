// The service worker against real peers on loopback: the fake account service
// (plain and TLS, on several addresses), squid demanding Basic credentials,
// and our proxy demanding NTLM.

#include "FakeAccountService.h"
#include "NtlmProxy.h"
#include "Squid.h"
#include "TestCa.h"

#include "velmar/clientDriver/basaltrpc/AsyncBasalt.h"
#include "velmar/clientDriver/basaltrpc/SoapErrors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

using namespace Velmar;
using vxtest::FakeAccountService;
using Clock = std::chrono::steady_clock;

namespace {

// Every firing of the delegates it is subscribed to.
struct Outcomes
{
    // Guards stats and names, which the delegates fill while the test thread waits and reads.
    std::mutex m;
    std::condition_variable cv;
    // Entry i here belongs to entry i of names, since both are appended under one lock.
    std::vector<Call::RetStat> stats;
    std::vector<std::string> names;

    void add(const char* name, const Call::RetStat& r)
    {
        {
            std::lock_guard<std::mutex> lock(m);
            stats.push_back(r);
            names.push_back(name);
        }
        // Notified after the inner block has released the mutex, so a woken waiter can take it
        // straight away.
        cv.notify_all();
    }
    // Waits for a total since construction, not for n new results: after one call has been seen,
    // the next is awaited with n + 1. The predicate is tested before sleeping, so a result that
    // came earlier is not missed. Returns false when the time runs out.
    bool waitFor(std::size_t n, int ms = 20000)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stats.size() >= n; });
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(m);
        return stats.size();
    }
    // Needs at least one result, because back() on an empty vector is undefined. The tests assert
    // a successful waitFor first.
    Call::RetStat last()
    {
        std::lock_guard<std::mutex> lock(m);
        return stats.back();
    }

    // These handlers fit the differing delegate signatures and keep only the status; the call
    // object and the SOAP result are dropped.
    void onLogin(Login&, const Call::RetStat& r, const VelmarSoapResult&) { add("login", r); }
    void onContext(GetContext&, const Call::RetStat& r, const VelmarSoapResult&) { add("getContext", r); }
    void onLanguage(UpdateLanguageProfile&, const Call::RetStat& r) { add("updateLanguageProfile", r); }
    void onCategory(AddCategory&, const Call::RetStat& r) { add("addCategory", r); }
};

// Builds a started worker whose delegates report to out. The delegates hold a bare pointer to out,
// so out must outlive the worker: the tests declare it first, and locals are destroyed in reverse
// order.
std::unique_ptr<AsyncBasalt> makeWorker(std::vector<std::string> urls, Outcomes& out, AsyncBasalt::Timing timing = {},
                                        const std::string& caFile = "", const std::string& proxyHost = "",
                                        int proxyPort = 0, const std::string& user = "",
                                        const std::string& password = "")
{
    // The false leaves SSL enabled, so an address without a scheme is reached by https, as
    // AsyncBasaltUrls shows.
    auto w = std::make_unique<AsyncBasalt>(std::move(urls), false, proxyHost, proxyPort, user, password);
    w->loginReturned += std::make_pair(&out, &Outcomes::onLogin);
    w->getContextReturned += std::make_pair(&out, &Outcomes::onContext);
    w->updateLanguageProfileReturned += std::make_pair(&out, &Outcomes::onLanguage);
    w->addCategoryReturned += std::make_pair(&out, &Outcomes::onCategory);
    if (!caFile.empty())
        w->setCaFile(caFile);
    w->setTiming(timing);
    // Started last, so that the subscriptions, the CA file and the timing are all in place before
    // the first call.
    w->run();
    return w;
}

// Short pauses keep tests with several failed attempts fast, while the 10-second limits stay below
// the 20 seconds that waitFor allows by default.
AsyncBasalt::Timing quick()
{
    AsyncBasalt::Timing t;
    t.pauseMs = 10;
    t.receiveSeconds = 10;
    t.sendSeconds = 10;
    return t;
}

// The worker moves to the next address right after the delegate of the failed
// attempt has fired: wait for it to get there.
bool eventuallyAt(AsyncBasalt& w, const std::string& url)
{
    // Polls 500 times at 10 ms, so it gives up after about 5 seconds.
    for (int i = 0; i < 500; ++i)
    {
        if (w.currentServiceUrl().url == url)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string serviceUrl(const char* address, int port, bool tls = false)
{
    return std::string(tls ? "https://" : "http://") + address + ":" + std::to_string(port) + "/velmarService";
}

} // namespace

TEST(AsyncBasaltUrls, SchemeFromThePreference)
{
    struct Case
    {
        bool disableSsl;
        std::string configured;
        bool plain;
        std::string url;
    };
    for (const Case& c : {Case{false, "soap.vemvox.test", false, "https://soap.vemvox.test"},
                          Case{true, "soap.vemvox.test:8080", true, "http://soap.vemvox.test:8080"},
                          Case{false, "http://a.test/x", true, "http://a.test/x"},
                          Case{true, "https://a.test/x", false, "https://a.test/x"},
                          Case{false, "HTTPS://a.test", false, "https://HTTPS://a.test"}})
    {
        AsyncBasalt w({c.configured}, c.disableSsl, "", 0, "", "");
        // Started without any call being posted; the test looks only at the list of addresses.
        w.run();
        const auto list = w.urlList();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].plainHttp, c.plain) << c.configured;
        EXPECT_EQ(list[0].url, c.url);
        EXPECT_EQ(w.currentServiceUrl().url, c.url);
    }
    // An empty list falls back to the built-in endpoint, so the worker still has one address to
    // use.
    AsyncBasalt none({}, false, "", 0, "", "");
    none.run();
    ASSERT_EQ(none.urlList().size(), 1u);
    EXPECT_EQ(none.urlList()[0].url, Basalt::defaultEndpoint());
}

TEST(AsyncBasaltFailover, MovesToTheAddressThatAnswers)
{
    FakeAccountService service;
    service.addAccount("alice@a.test", "pa");
    Outcomes out;
    // The same port on 127.0.0.2 refuses: nothing listens there.
    const std::string refusing = serviceUrl("127.0.0.2", service.port());
    auto w = makeWorker({refusing, service.url()}, out, quick());
    w->login("alice@a.test", "pa", "");
    ASSERT_TRUE(out.waitFor(1));
    // Error 0 says the exchange worked and SoapOk says the service accepted the login; the two are
    // separate results.
    EXPECT_EQ(out.last().soapError, 0);
    EXPECT_EQ(out.last().code, SoapOk);
    // The address that answered stays current, so getContext starts there and does not try the
    // refusing one again.
    EXPECT_EQ(w->currentServiceUrl().url, service.url());
    w->getContext();
    ASSERT_TRUE(out.waitFor(2));
    EXPECT_EQ(out.count(), 2u); // the login fired once
    EXPECT_EQ(service.requests(), (std::vector<std::string>{"login", "getContext"}));
    EXPECT_EQ(service.connections(), 1); // one kept-alive connection served both
}

TEST(AsyncBasaltFailover, WrapsAroundAndStopsWithTheCallsAttempts)
{
    // One port that was free when asked for serves all three addresses, so each connection is
    // refused.
    const int port = vxtest::freeLoopbackPort();
    Outcomes out;
    const std::vector<std::string> urls = {serviceUrl("127.0.0.1", port), serviceUrl("127.0.0.2", port),
                                           serviceUrl("127.0.0.3", port)};
    auto w = makeWorker(urls, out, quick());
    w->login("u", "p", ""); // 5 attempts: addresses 1, 2, 3, 1, 2
    ASSERT_TRUE(out.waitFor(1));
    EXPECT_EQ(out.last().soapError, SoapErr::TcpError);
    // Counting from address 0, five failures each move on by one: 5 mod 3 = 2, which is urls[2].
    EXPECT_TRUE(eventuallyAt(*w, urls[2]));
    w->getContext(); // 2 attempts: addresses 3, 1
    ASSERT_TRUE(out.waitFor(2));
    // The position carries over between calls: two more failures make 7 in all, and 7 mod 3 = 1.
    EXPECT_TRUE(eventuallyAt(*w, urls[1]));
    EXPECT_EQ(out.count(), 2u);
}

// An HTTP error shows that the address is reachable, so the worker repeats the call there after a
// pause instead of moving on.
TEST(AsyncBasaltRetry, OtherErrorsStayAtTheAddressAndPause)
{
    FakeAccountService service;
    service.addAccount("alice@a.test", "pa");
    // One scripted 407 for each of the five attempts at a login. With fewer, a later attempt would
    // get a normal answer and the call would succeed.
    for (int i = 0; i < 5; ++i)
        service.script({FakeAccountService::Script::HttpStatus, 407, "", "login"});
    // Two failures for three attempts, so the third one succeeds.
    service.script({FakeAccountService::Script::HttpStatus, 503, "", "updateLanguageProfile"});
    service.script({FakeAccountService::Script::HttpStatus, 503, "", "updateLanguageProfile"});
    Outcomes out;
    AsyncBasalt::Timing timing = quick();
    // Long enough to be measured below, unlike the 10 ms of quick().
    timing.pauseMs = 150;
    auto w = makeWorker({service.url()}, out, timing);

    w->login("alice@a.test", "pa", "");
    ASSERT_TRUE(out.waitFor(1));
    EXPECT_EQ(out.last().soapError, 407);
    // Five requests but a single firing: login reports only its final outcome, while
    // updateLanguageProfile reports each attempt.
    EXPECT_EQ(service.requestCount("login"), 5);

    const auto start = Clock::now();
    w->updateLanguageProfile("alice@a.test", "pa", "fr", "fr_FR");
    // The count includes the login, so 1 + 3 = 4.
    ASSERT_TRUE(out.waitFor(4)); // fires after each of its three attempts
    // Three attempts have two pauses between them, which makes at least 300 ms.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2 * 150));
    EXPECT_EQ(out.last().soapError, 0);
    EXPECT_EQ(out.count(), 4u);
    EXPECT_EQ(w->currentServiceUrl().url, service.url());
}

// Both services have certificates for the same names and differ only in the authority that issued
// them, so the outcome depends on trust and not on a host name mismatch.
TEST(AsyncBasaltTls, VerifiesTheServiceCertificate)
{
    vxtest::TempDir dir;
    vxtest::TestCa ca(dir.path(), "trusted");
    vxtest::TestCa other(dir.path(), "other");
    FakeAccountService::Options good, bad;
    good.tlsKeyFile = ca.issueServer("good", {"localhost"}, {"127.0.0.1"});
    bad.tlsKeyFile = other.issueServer("bad", {"localhost"}, {"127.0.0.1"});
    FakeAccountService goodService(good), badService(bad);

    Outcomes out;
    // Bare addresses: TLS, since the preference does not disable it.
    auto w = makeWorker({goodService.hostPort() + "/velmarService"}, out, quick(), ca.caFile());
    w->getContext();
    ASSERT_TRUE(out.waitFor(1));
    EXPECT_EQ(out.last().soapError, 0);

    Outcomes refused;
    // The good service is listed second, so a worker that moved on after the TLS error would reach
    // it and succeed.
    auto w2 = makeWorker({badService.url(), goodService.url()}, refused, quick(), ca.caFile());
    w2->getContext();
    ASSERT_TRUE(refused.waitFor(1));
    EXPECT_EQ(refused.last().soapError, SoapErr::SslError);
    // A TLS error is no reason to try another address.
    EXPECT_EQ(w2->currentServiceUrl().url, badService.url());
    // The handshake fails before any HTTP request is written, so the service counts none.
    EXPECT_EQ(badService.requestCount("getContext"), 0);
    // This one request came from the first worker.
    EXPECT_EQ(goodService.requestCount("getContext"), 1);

    // No CA file given (the program found none among its data): the service's
    // own authority is not trusted either.
    Outcomes untrusted;
    auto w3 = makeWorker({goodService.url()}, untrusted, quick());
    w3->getContext();
    ASSERT_TRUE(untrusted.waitFor(1));
    EXPECT_EQ(untrusted.last().soapError, SoapErr::SslError);
    // Still the request from the first worker; the third got no further than the handshake.
    EXPECT_EQ(goodService.requestCount("getContext"), 1);
}

TEST(AsyncBasaltShutdown, EndsTheCallInFlightAndDropsTheQueue)
{
    FakeAccountService service;
    service.addAccount("alice@a.test", "pa");
    // The login is accepted but not answered, which keeps the worker busy while addCategory waits
    // in the queue.
    service.script({FakeAccountService::Script::Stall, 0, "", "login"});
    Outcomes out;
    AsyncBasalt::Timing timing = quick();
    timing.receiveSeconds = 120; // the stall would last this long
    auto w = makeWorker({service.url()}, out, timing);
    w->login("alice@a.test", "pa", "");
    w->addCategory("alice@a.test", "pa", "Work");
    // Makes sure the login has reached the service, so that the reset below meets a call in flight
    // and not one still queued.
    ASSERT_TRUE(service.waitForRequests(1, 10000));
    const auto start = Clock::now();
    w.reset();
    // Well below the 120-second receive limit, so passing shows that the stalled call was cut
    // short and not waited out.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(service.requestCount("addCategory"), 0);
    for (const auto& n : out.names)
        EXPECT_NE(n, "addCategory");
}

TEST(AsyncBasaltShutdown, PostAfterShutdownDropsTheCall)
{
    FakeAccountService service;
    Outcomes out;
    auto w = makeWorker({service.url()}, out, quick());
    // A call posted from here on must neither reach the service nor fire a delegate.
    w->shutdown();
    w->getContext();
    // Destroying the worker before the checks leaves it no time to send the call later.
    w.reset();
    EXPECT_EQ(service.requestCount("getContext"), 0);
    EXPECT_EQ(out.count(), 0u);
}

TEST(AsyncBasaltProxy, StalledProxyCostsOnlyTheTimeLimit)
{
    vxtest::NtlmProxy::Options o;
    // The proxy stays silent, so only the worker's own receive limit can end the attempt.
    o.silent = true;
    vxtest::NtlmProxy proxy(o);
    Outcomes out;
    AsyncBasalt::Timing timing = quick();
    timing.receiveSeconds = 1;
    // The target is not meant to be reached, since the request has to pass the silent proxy first.
    auto w = makeWorker({serviceUrl("127.0.0.1", 9)}, out, timing, "", "127.0.0.1", proxy.port(), "alice", "s3cret");
    w->addCategory("alice@a.test", "pa", "Work");
    ASSERT_TRUE(out.waitFor(1));
    // Any error will do; what matters is that the delegate fires within the time waitFor allows.
    EXPECT_NE(out.last().soapError, 0);
}

// A caller's own proxy waits no longer for a stalled service than the worker.
TEST(AsyncBasaltProxy, SyncProxyOfAStalledServiceReturns)
{
    FakeAccountService service;
    service.script({FakeAccountService::Script::Stall, 0, "", "getContext"});
    Outcomes out;
    AsyncBasalt::Timing timing = quick();
    // Set on the worker, yet it has to bound the separate proxy made by makeSyncProxy as well.
    timing.receiveSeconds = 1;
    auto w = makeWorker({service.url()}, out, timing);
    const std::unique_ptr<Basalt> proxy = w->makeSyncProxy(false);
    VelmarSoapResult result;
    EXPECT_NE(proxy->ns__getContext(result), SoapErr::Ok);
    // The request did arrive, so the error comes from the missing reply and not from a failed
    // connection.
    EXPECT_EQ(service.requestCount("getContext"), 1);
}

TEST(AsyncBasaltProxy, SettingsReachTheNextAttempt)
{
    FakeAccountService service;
    vxtest::NtlmProxy proxy;
    Outcomes out;
    auto w = makeWorker({service.url()}, out, quick());
    // Called after run(), so this also shows that a worker already running takes new settings.
    w->setProxy("", 0, "", ""); // no proxy: direct
    w->getContext();
    ASSERT_TRUE(out.waitFor(1));
    EXPECT_EQ(out.last().soapError, 0);
    EXPECT_EQ(proxy.connections(), 0);
    w->setProxy("127.0.0.1", proxy.port(), "alice", "s3cret");
    w->getContext();
    ASSERT_TRUE(out.waitFor(2));
    EXPECT_EQ(out.last().soapError, 0);
    EXPECT_EQ(proxy.authentications(), 1);
    // One request came directly and one through the proxy.
    EXPECT_EQ(service.requestCount("getContext"), 2);
}

// Proxies, for plain HTTP (request forwarded) and TLS (CONNECT tunnel).
class AsyncBasaltThroughProxy : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        FakeAccountService::Options options;
        // The parameter selects TLS. Without it ca stays null, and worker() then passes an empty
        // CA file name.
        if (GetParam())
        {
            ca = std::make_unique<vxtest::TestCa>(dir.path(), "service");
            options.tlsKeyFile = ca->issueServer("server", {"localhost"}, {"127.0.0.1"});
        }
        service = std::make_unique<FakeAccountService>(options);
        service->addAccount("alice@a.test", "pa");
    }
    std::unique_ptr<AsyncBasalt> worker(Outcomes& out, int proxyPort, const std::string& user,
                                        const std::string& password)
    {
        return makeWorker({service->url()}, out, quick(), ca ? ca->caFile() : "", "127.0.0.1", proxyPort, user,
                          password);
    }

    // Declared before ca and service, so the directory holding their key files is removed after
    // both are gone.
    vxtest::TempDir dir;
    std::unique_ptr<vxtest::TestCa> ca;
    std::unique_ptr<FakeAccountService> service;
};

TEST_P(AsyncBasaltThroughProxy, BasicThroughSquid)
{
    vxtest::Squid squid("alice", "s3cret");
    ASSERT_TRUE(squid.ready()) << "squid did not start";
    {
        // Each block has its own worker, so no login or open connection carries over from one set
        // of credentials to the next.
        Outcomes out;
        auto w = worker(out, squid.port(), "alice", "s3cret");
        w->login("alice@a.test", "pa", "");
        w->getContext();
        ASSERT_TRUE(out.waitFor(2));
        // The calls run in the order they were posted, so entry 0 is the login and entry 1 is
        // getContext.
        EXPECT_EQ(out.stats[0].soapError, 0);
        EXPECT_EQ(out.stats[0].code, SoapOk);
        EXPECT_EQ(out.stats[1].soapError, 0);
    }
    {
        Outcomes out;
        auto w = worker(out, squid.port(), "alice", "wrong");
        w->getContext();
        ASSERT_TRUE(out.waitFor(1));
        EXPECT_EQ(out.last().soapError, 407);
    }
    {
        Outcomes out;
        auto w = worker(out, squid.port(), "", "");
        w->getContext();
        ASSERT_TRUE(out.waitFor(1));
        EXPECT_EQ(out.last().soapError, 407);
    }
    // Only the two calls of the first block appear, so the proxy forwarded nothing for wrong or
    // absent credentials.
    EXPECT_EQ(service->requests(), (std::vector<std::string>{"login", "getContext"}));
}

TEST_P(AsyncBasaltThroughProxy, NtlmThroughOurProxy)
{
    vxtest::NtlmProxy proxy;
    {
        Outcomes out;
        auto w = worker(out, proxy.port(), "alice", "s3cret");
        w->login("alice@a.test", "pa", "");
        w->getContext();
        ASSERT_TRUE(out.waitFor(2));
        EXPECT_EQ(out.stats[0].soapError, 0);
        EXPECT_EQ(out.stats[0].code, SoapOk);
        EXPECT_EQ(out.stats[1].soapError, 0);
        EXPECT_EQ(proxy.negotiations(), 1); // one authenticated connection served both
        EXPECT_EQ(proxy.authentications(), 1);
    }
    {
        Outcomes out;
        auto w = worker(out, proxy.port(), "alice", "wrong");
        w->getContext();
        ASSERT_TRUE(out.waitFor(1));
        EXPECT_EQ(out.last().soapError, 407);
        EXPECT_EQ(proxy.failures(), 2); // both attempts of getContext
    }
    // The attempts with the wrong password stopped at the proxy.
    EXPECT_EQ(service->requests(), (std::vector<std::string>{"login", "getContext"}));
}

TEST_P(AsyncBasaltThroughProxy, NtlmIsPreferredOverBasic)
{
    vxtest::NtlmProxy::Options o;
    // With both schemes on offer, the counters below show which one the worker picked.
    o.offerBasicToo = true;
    o.unicode = false;
    vxtest::NtlmProxy proxy(o);
    Outcomes out;
    auto w = worker(out, proxy.port(), "alice", "s3cret");
    w->getContext();
    ASSERT_TRUE(out.waitFor(1));
    EXPECT_EQ(out.last().soapError, 0);
    EXPECT_EQ(proxy.authentications(), 1);
    EXPECT_EQ(proxy.basicLogins(), 0);
}

// The names make a failure readable: false runs as plain and true as tls.
INSTANTIATE_TEST_SUITE_P(Transport, AsyncBasaltThroughProxy, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });
