// Queued calls: what each sends, its retry count, and when its result
// delegate fires. The worker's loop is stood in for by attempt(): decrement,
// execute, repeat while the attempt failed and attempts remain.

#include "FakeAccountService.h"
#include "RawServer.h"
#include "Squid.h"

#include "velmar/clientDriver/AccountIds.h"
#include "velmar/clientDriver/basaltrpc/Basalt.h"
#include "velmar/clientDriver/basaltrpc/Call.h"
#include "velmar/clientDriver/basaltrpc/SoapErrors.h"

#include <gtest/gtest.h>

using namespace Velmar;
using vxtest::FakeAccountService;

namespace {

// Drives account calls synchronously against a fake service and checks both ends: the requests
// that arrive and the values that subscribers receive. A test binds a recorder to a call's
// delegate type, builds the call with that delegate, then hands it to attempt() with the fixture's
// proxy and mutex. RetStat separates two kinds of failure, and the tests lean on this: soapError
// is nonzero when the exchange itself failed, while code carries the service's own verdict. Only
// the first kind leads to another attempt. The fixture's url and proxy are shared by the calls of
// a test, so redirecting the endpoint affects each call made afterwards.
struct Attempts
{
    int count = 0;
    Call::RetStat last;
};

// Because the count drops before execute(), a call sees the attempts still left after the current
// one: starting at 5 it sees 4, 3, 2, 1, 0. The body runs before the test, so a call built with 0
// retries still gets one attempt and ends at -1.
Attempts attempt(Call& call, Basalt& proxy, std::mutex& m)
{
    Attempts a;
    do
    {
        --call.retries;
        a.last = call.execute(&proxy, m);
        // Only soapError is tested here; a reply with a nonzero code ends the loop however many
        // attempts remain.
        ++a.count;
    } while (a.last.soapError != 0 && call.retries > 0);
    return a;
}

// Counts firings of any result delegate and keeps the last RetStat.
struct Recorder
{
    int fired = 0;
    Call::RetStat last;
    std::vector<std::string> strings;

    // A template over the call type lets one recorder subscribe to delegates of different calls.
    // RetStat is copied, so it can be inspected after the attempt is over.
    template <typename C>
    void on(C&, const Call::RetStat& r)
    {
        ++fired;
        last = r;
    }
    // For delegates that pass one result value besides the RetStat, such as Login's; the value
    // itself is ignored.
    template <typename C, typename A>
    void on1(C&, const Call::RetStat& r, const A&)
    {
        ++fired;
        last = r;
    }
};

class Calls : public ::testing::Test
{
protected:
    void SetUp() override
    {
        service.addAccount("alice@a.test", "pa");
        service.addAccount("bob@b.test", "pb");
        url = service.url();
        // The endpoint is a raw pointer into url's buffer, so url must stay alive and unchanged
        // while the proxy uses it.
        proxy.endpoint = url.c_str();
    }
    // Sends later calls to a loopback port from freeLoopbackPort(), where the connection is
    // expected to fail with TcpError. Assigning url may move its buffer, so the endpoint has to be
    // set again straight after.
    void pointAtNothing()
    {
        url = "http://127.0.0.1:" + std::to_string(vxtest::freeLoopbackPort()) + "/velmarService";
        proxy.endpoint = url.c_str();
    }

    FakeAccountService service;
    std::string url;
    Basalt proxy;
    std::mutex mutex;
    Recorder rec;
};

} // namespace

// Login stays silent while attempts remain: the first four failures leave retries at 4 to 1 and
// fire nothing, and the fifth leaves 0 and fires. Code is Failed as well, so a subscriber that
// looks only at code does not mistake a transport error for success.
TEST_F(Calls, LoginFiresOnceAfterItsLastFailedAttempt)
{
    pointAtNothing();
    Login::Delegate_t d;
    d += std::make_pair(&rec, &Recorder::on1<Login, VelmarSoapResult>);
    Login call("alice@a.test", "pa", "", d, 5);
    const Attempts a = attempt(call, proxy, mutex);
    EXPECT_EQ(a.count, 5);
    EXPECT_EQ(rec.fired, 1);
    EXPECT_EQ(rec.last.soapError, SoapErr::TcpError);
    EXPECT_EQ(rec.last.code, Failed);
    EXPECT_STRNE(rec.last.text(), "");
}

TEST_F(Calls, AddContactMakesOneAttemptAndFiresOnce)
{
    for (bool reachable : {false, true})
    {
        if (!reachable)
            pointAtNothing();
        else
        {
            // The unreachable pass overwrote url, so the real address is restored before the
            // second pass.
            url = service.url();
            proxy.endpoint = url.c_str();
        }
        Recorder r;
        AddContact::Delegate_t d;
        d += std::make_pair(&r, &Recorder::on<AddContact>);
        AddContact call("alice@a.test", "pa", "+1555", "Dentist", d, 0);
        const Attempts a = attempt(call, proxy, mutex);
        EXPECT_EQ(a.count, 1) << reachable;
        // Built with 0 retries, decremented once to -1. The delegate must therefore fire on a
        // negative count too, not just on exactly 0.
        EXPECT_EQ(call.retries, -1);
        EXPECT_EQ(r.fired, 1) << reachable;
        EXPECT_EQ(r.last.soapError, reachable ? 0 : SoapErr::TcpError);
    }
}

// Unlike Login, this call reports each attempt, so subscribers can see failures that a later
// attempt makes good. With two scripted failures the delegate fires three times: 503, 503, then 0.
TEST_F(Calls, EveryAttemptCallsFireAfterEachAttempt)
{
    struct Case
    {
        int failures;
        int expectedAttempts;
    };
    for (const Case c : {Case{5, 5}, Case{2, 3}})
    {
        // Each scripted reply serves one attempt. Five failures use up all five attempts, so none
        // is left over to disturb the second case.
        for (int i = 0; i < c.failures; ++i)
            service.script({FakeAccountService::Script::HttpStatus, 503, "busy", "updateLanguageProfile"});
        Recorder r;
        UpdateLanguageProfile::Delegate_t d;
        d += std::make_pair(&r, &Recorder::on<UpdateLanguageProfile>);
        UpdateLanguageProfile call("alice@a.test", "pa", "fr", "fr_FR", d, 5);
        const Attempts a = attempt(call, proxy, mutex);
        EXPECT_EQ(a.count, c.expectedAttempts);
        EXPECT_EQ(r.fired, c.expectedAttempts);
        // An HTTP error status appears unchanged in soapError, which is why a 503 counts as a
        // failed attempt and is retried.
        EXPECT_EQ(r.last.soapError, c.failures >= 5 ? 503 : 0);
    }
}

// A wrong password is an answer, not a failed exchange: soapError is 0 and code is AuthFailure.
// The loop stops after one attempt with retries at 4, and the delegate must fire although attempts
// remain.
TEST_F(Calls, ServiceVerdictEndsTheRetries)
{
    Recorder r;
    Login::Delegate_t d;
    d += std::make_pair(&r, &Recorder::on1<Login, VelmarSoapResult>);
    Login call("alice@a.test", "wrong", "", d, 5);
    const Attempts a = attempt(call, proxy, mutex);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(r.fired, 1);
    EXPECT_EQ(r.last.soapError, 0);
    EXPECT_EQ(r.last.code, AuthFailure);
    EXPECT_STREQ(r.last.text(), "Authentication error");
}

// With soapError 0 the text follows from code: 3 and 6 share one text, and values without a text
// of their own, such as 17 and -1, give "Other error". With soapError 21 the code is ignored, so
// code 0 does not read "Succeeded"; the text is empty because no fault string was set.
TEST(RetStat, Text)
{
    struct Case
    {
        int soapError;
        int code;
        const char* text;
    };
    for (const Case c : {Case{0, 0, "Succeeded"}, Case{0, 1, "Authentication error"}, Case{0, 2, "Account exists"},
                         Case{0, 3, "Invalid format"}, Case{0, 6, "Invalid format"}, Case{0, 7, "Other error"},
                         Case{0, 17, "Other error"}, Case{0, -1, "Other error"}, Case{21, 0, ""}})
    {
        Call::RetStat r;
        r.soapError = c.soapError;
        r.code = c.code;
        EXPECT_STREQ(r.text(), c.text) << c.soapError << "/" << c.code;
    }
}

TEST_F(Calls, TransportErrorTextIsTheFaultString)
{
    pointAtNothing();
    Recorder r;
    AddCategory::Delegate_t d;
    d += std::make_pair(&r, &Recorder::on<AddCategory>);
    AddCategory call("alice@a.test", "pa", "Work", d);
    attempt(call, proxy, mutex);
    EXPECT_EQ(r.last.soapError, SoapErr::TcpError);
    // The proxy still holds the fault of the last attempt, so the recorded copy can be compared
    // with it. The next check rules out two empty strings matching.
    EXPECT_STREQ(r.last.text(), proxy.faultString());
    EXPECT_STRNE(r.last.text(), "");
}

// The two calls depend on their order: the first changes the password from "pa" to "p2", and the
// second signs in with "p2".
TEST_F(Calls, ChangePasswordPicksTheOperationByUseHashed)
{
    Recorder r;
    ChangePasswd::Delegate_t d;
    std::string cookie;
    // ChangePasswd passes a cookie string as its third argument, which Recorder's handlers do not
    // keep, so a small local subscriber stores it.
    struct CookieKeeper
    {
        std::string* out;
        void on(ChangePasswd&, const Call::RetStat&, const std::string& c) { *out = c; }
    } keeper{&cookie};
    d += std::make_pair(&keeper, &CookieKeeper::on);
    ChangePasswd plain("alice@a.test", "pa", "p2", "h2", false, d);
    attempt(plain, proxy, mutex);
    EXPECT_EQ(cookie, "cookie-alice@a.test");
    // "h2" was given to the call, but with the flag false it does not reach the account; the
    // hashed password stays empty.
    EXPECT_EQ(service.account("alice@a.test").hashedPassword, "");
    ChangePasswd hashed("alice@a.test", "p2", "p3", "h3", true, d);
    attempt(hashed, proxy, mutex);
    EXPECT_EQ(service.account("alice@a.test").hashedPassword, "h3");
    EXPECT_EQ(service.requests(), (std::vector<std::string>{"changePassword", "changePassword1"}));
}

TEST_F(Calls, BuddyAddressesAreSentAsAccountIds)
{
    vxtest::RawServer raw;
    const std::string rawUrl = raw.url();
    proxy.endpoint = rawUrl.c_str();
    // One canned success per call. With errCode 0 each call ends after its first attempt, so
    // exactly three requests are expected.
    for (int i = 0; i < 3; ++i)
        raw.replyBody("<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/"
                      "envelope/\"><SOAP-ENV:Body><VelmarSoapResult><errCode>0</errCode></VelmarSoapResult>"
                      "</SOAP-ENV:Body></SOAP-ENV:Envelope>");
    const std::string aor = "sip:bob_AT_b.test@sip.vemvox.test";
    RemoveBuddy::Delegate_t d1;
    AcceptPendingBuddy::Delegate_t d2;
    RejectPendingBuddy::Delegate_t d3;
    RemoveBuddy c1("alice@a.test", "pa", aor, d1, 5);
    AcceptPendingBuddy c2("alice@a.test", "pa", aor, d2, 5);
    RejectPendingBuddy c3("alice@a.test", "pa", aor, d3, 5);
    attempt(c1, proxy, mutex);
    attempt(c2, proxy, mutex);
    attempt(c3, proxy, mutex);
    const auto requests = raw.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& q : requests)
    {
        EXPECT_NE(q.find("<buddyId>bob@b.test</buddyId>"), std::string::npos) << q;
        EXPECT_EQ(q.find("_AT_"), std::string::npos);
    }
}

TEST_F(Calls, RenameContactSubscribersGetTheirOwnCopies)
{
    struct Mutator
    {
        std::vector<std::string> seen;
        // Takes the call by value, so the assignment below changes this subscriber's copy alone.
        // The second subscriber and the original call must still read "new".
        void on(RenameContact c, const Call::RetStat&)
        {
            seen.push_back(c.newContactId);
            c.newContactId = "changed";
        }
    } first, second;
    RenameContact::Delegate_t d;
    d += std::make_pair(&first, &Mutator::on);
    d += std::make_pair(&second, &Mutator::on);
    RenameContact call("alice@a.test", "pa", "old", "new", "Name", d, 5);
    attempt(call, proxy, mutex);
    EXPECT_EQ(first.seen, (std::vector<std::string>{"new"}));
    EXPECT_EQ(second.seen, (std::vector<std::string>{"new"}));
    EXPECT_EQ(call.newContactId, "new");
}

TEST_F(Calls, ResultsReachTheDelegates)
{
    // The account is built from an empty Account, so the password has to be set again to match the
    // "pa" that the calls send.
    service.setAccount("alice@a.test", [] {
        FakeAccountService::Account a;
        a.password = "pa";
        a.buddies["bob@b.test"] = {"Bobby", VelBoth, "Work"};
        a.categories = {"Work"};
        a.contacts["+1555"] = "Dentist";
        return a;
    }());
    struct Sink
    {
        std::vector<VelmarBuddy> buddies;
        std::vector<VelmarCategory> categories;
        std::vector<VelmarContact> contacts;
        std::vector<std::string> added, found;
        std::string profile, coBrand;
        int mode = 0;
        void onBuddies(GetBuddies& c, const Call::RetStat&, const std::vector<VelmarBuddy>& b)
        {
            // The mode comes from the call object rather than the reply, which shows that a
            // subscriber can read the request's own parameters from its first argument.
            mode = c.mode;
            buddies = b;
        }
        void onCats(GetCategorizedBuddies&, const Call::RetStat&, const std::vector<VelmarCategory>& c)
        {
            categories = c;
        }
        void onContacts(GetContacts&, const Call::RetStat&, const std::vector<VelmarContact>& c) { contacts = c; }
        void onAdded(AddBuddies&, const Call::RetStat&, const std::vector<std::string>& a, const std::string& p)
        {
            added = a;
            profile = p;
        }
        void onFound(SearchUserByEmail&, const Call::RetStat&, const std::vector<std::string>& f) { found = f; }
        void onCoBrand(CoBranderUrl&, const Call::RetStat&, const std::string& u) { coBrand = u; }
    } sink;
    GetBuddies::Delegate_t d1;
    d1 += std::make_pair(&sink, &Sink::onBuddies);
    GetCategorizedBuddies::Delegate_t d2;
    d2 += std::make_pair(&sink, &Sink::onCats);
    GetContacts::Delegate_t d3;
    d3 += std::make_pair(&sink, &Sink::onContacts);
    AddBuddies::Delegate_t d4;
    d4 += std::make_pair(&sink, &Sink::onAdded);
    SearchUserByEmail::Delegate_t d5;
    d5 += std::make_pair(&sink, &Sink::onFound);
    CoBranderUrl::Delegate_t d6;
    d6 += std::make_pair(&sink, &Sink::onCoBrand);

    GetBuddies c1(7, "alice@a.test", "pa", d1, 5);
    GetCategorizedBuddies c2("alice@a.test", "pa", d2);
    GetContacts c3("alice@a.test", "pa", d3, 5);
    AddBuddies c4("alice@a.test", "pa", {"carol@c.test"}, d4, 5);
    SearchUserByEmail c5("alice@a.test", "pa", {"bob@b.test"}, d5, 5);
    CoBranderUrl c6(9, d6);
    for (Call* c : std::initializer_list<Call*>{&c1, &c2, &c3, &c4, &c5, &c6})
        attempt(*c, proxy, mutex);
    EXPECT_EQ(sink.mode, 7);
    ASSERT_EQ(sink.buddies.size(), 1u);
    EXPECT_EQ(sink.buddies[0].nickname, "Bobby");
    ASSERT_EQ(sink.categories.size(), 1u);
    EXPECT_EQ(sink.categories[0].category, "Work");
    ASSERT_EQ(sink.contacts.size(), 1u);
    EXPECT_EQ(sink.contacts[0].displayName, "Dentist");
    EXPECT_EQ(sink.added, (std::vector<std::string>{"carol@c.test"}));
    EXPECT_EQ(sink.profile, "2");
    EXPECT_EQ(sink.found, (std::vector<std::string>{"bob@b.test"}));
    EXPECT_EQ(sink.coBrand, "http://www.vemvox.test/cobrand/9");
}

// The proxy is null, so execute() must return without using it. Its soapError of -1 counts as a
// failure, but the single retry means a loop like attempt() drops to 0 and stops after one pass.
TEST(TerminatingCall, SendsNothing)
{
    TerminatingCall t;
    std::mutex m;
    EXPECT_TRUE(t.isTerminating());
    EXPECT_EQ(t.retries, 1);
    const Call::RetStat r = t.execute(nullptr, m);
    EXPECT_EQ(r.soapError, -1);
    EXPECT_EQ(r.code, Failed);
}

// The "_AT_" marker is what makes an address convertible. The host part after it may be absent,
// but an address with an ordinary "@" and no marker gives an empty id, as do a bare "sip" and an
// empty string.
TEST(AccountIds, FromAddressOfRecord)
{
    struct Case
    {
        const char* aor;
        const char* id;
    };
    for (const Case c : {Case{"sip:alice_AT_example.com@sip.vemvox.test", "alice@example.com"},
                         Case{"sip:alice_AT_example.com", "alice@example.com"}, Case{"sip:alice@sip.test", ""},
                         Case{"sip", ""}, Case{"", ""}})
        EXPECT_EQ(aorToAccountId(c.aor), c.id) << c.aor;
}
