// Every operation of the account service, through the proxy, against the fake
// account service, over plain HTTP and over TLS.

#include "FakeAccountService.h"
#include "TestCa.h"

#include "velmar/clientDriver/basaltrpc/Basalt.h"
#include "velmar/clientDriver/basaltrpc/SoapErrors.h"

#include "soapH.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Velmar;
using vxtest::FakeAccountService;

namespace {

// Runs each test body against a fresh service and proxy; the bool parameter selects TLS when true
// and plain HTTP when false.
class ServiceRoundTrip : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        FakeAccountService::Options options;
        if (GetParam())
        {
            ca = std::make_unique<vxtest::TestCa>(dir.path(), "service");
            // The server certificate is issued for both the host name and the loopback address, by
            // a CA made for this test.
            options.tlsKeyFile = ca->issueServer("server", {"localhost"}, {"127.0.0.1"});
        }
        service = std::make_unique<FakeAccountService>(options);
        url = service->url();
        // The url is a member, not a local, so the characters handed to endpoint outlive SetUp and
        // last as long as the proxy.
        proxy.endpoint = url.c_str();
        if (GetParam())
        {
            // The default flags make the client verify the server, and the CA file is its trust
            // anchor. The null key file means that the client presents no certificate of its own.
            ASSERT_EQ(soap_ssl_client_context(proxy.soap, SOAP_SSL_DEFAULT, nullptr, nullptr, ca->caFile().c_str(),
                                              nullptr, nullptr),
                      SOAP_OK);
        }
    }

    vxtest::TempDir dir;
    std::unique_ptr<vxtest::TestCa> ca;
    std::unique_ptr<FakeAccountService> service;
    std::string url;
    // Declared last, so it is destroyed first, while the url and the service still exist.
    Basalt proxy;
};

} // namespace

TEST_P(ServiceRoundTrip, AccountsAndPasswords)
{
    Basalt& b = proxy;
    VelmarSoapResult r;
    // Two results are checked throughout: the return value says whether the SOAP exchange itself
    // worked (0), and errCode or code carries the service's answer. A refused login therefore
    // still returns 0.
    ASSERT_EQ(b.ns__getContext(r), 0) << b.faultString();
    EXPECT_EQ(r.errCode, SoapOk);
    EXPECT_EQ(r.serviceProxy, "sip:proxy.vemvox.test");
    EXPECT_EQ(r.secureOutboundProxies.size(), 2u);

    // Starts as a failure so that the first SoapOk check cannot pass on a variable the call never
    // wrote.
    SoapErrorCode code = Failed;
    ASSERT_EQ(b.ns__addUser("alice@a.test", "alice@a.test", "pw", "Alice", "en", "en_US", code), 0);
    EXPECT_EQ(code, SoapOk);
    // The same call again: the exchange succeeds, but the service reports the duplicate.
    ASSERT_EQ(b.ns__addUser("alice@a.test", "alice@a.test", "pw", "Alice", "en", "en_US", code), 0);
    EXPECT_EQ(code, AccountExists);
    // The rejected address must leave no account behind, because the next call registers the same
    // user and expects SoapOk rather than AccountExists.
    ASSERT_EQ(b.ns__addUser1("bob@b.test", "not-an-address", "pw", "h", "Bob", "en", "en_US", code), 0);
    EXPECT_EQ(code, EmailFormat);
    ASSERT_EQ(b.ns__addUser1("bob@b.test", "bob@b.test", "pw", "hashB", "Bob", "de", "de_DE", code), 0);
    EXPECT_EQ(code, SoapOk);
    EXPECT_EQ(service->account("bob@b.test").systemLocale, "de_DE");

    // A wrong password comes first, so the successful login after it also shows that r is
    // overwritten by each call.
    ASSERT_EQ(b.ns__login("alice@a.test", "wrong", "", r), 0);
    EXPECT_EQ(r.errCode, AuthFailure);
    ASSERT_EQ(b.ns__login("alice@a.test", "pw", "inv", r), 0);
    EXPECT_EQ(r.errCode, SoapOk);
    EXPECT_EQ(r.displayName, "Alice");
    EXPECT_EQ(r.idCookie, "cookie-alice@a.test");
    EXPECT_FALSE(r.isConfirmed);
    // The hash given to addUser1 is accepted here in place of the plain password "pw".
    ASSERT_EQ(b.ns__login("bob@b.test", "hashB", "", r), 0);
    EXPECT_EQ(r.errCode, SoapOk);

    // Text travels byte for byte, whatever its bytes.
    const std::string odd = "\xe9t\xe9 <&> \"'\x01\x7f\xff\r\n\tend";
    // The name mixes markup characters, quotes, control bytes, a CRLF and bytes that are not valid
    // UTF-8. Escaping, character conversion or line-end normalisation that lost anything would
    // show up here.
    ASSERT_EQ(b.ns__setDisplayName("alice@a.test", "pw", odd, code), 0);
    EXPECT_EQ(code, SoapOk);
    // Looks at the value stored in the service, which covers the request direction; the login
    // below brings the same text back and covers the reply direction.
    EXPECT_EQ(service->account("alice@a.test").displayName, odd);
    ASSERT_EQ(b.ns__login("alice@a.test", "pw", "", r), 0);
    EXPECT_EQ(r.displayName, odd);

    // The password changes form a chain, pw to pw2 to pw3, where each step needs the one before
    // it. Reordering them breaks the later logins.
    ASSERT_EQ(b.ns__changePassword("alice@a.test", "pw", "pw2", r), 0);
    EXPECT_EQ(r.errCode, SoapOk);
    EXPECT_EQ(r.idCookie, "cookie-alice@a.test");
    ASSERT_EQ(b.ns__changePassword1("alice@a.test", "pw2", "pw3", "hash3", r), 0);
    EXPECT_EQ(r.errCode, SoapOk);
    EXPECT_EQ(service->account("alice@a.test").hashedPassword, "hash3");
    // pw2 was replaced by pw3 just above, so it must no longer authenticate.
    ASSERT_EQ(b.ns__changePassword("alice@a.test", "pw2", "x", r), 0);
    EXPECT_EQ(r.errCode, AuthFailure);
    // A reset takes no old password, only the user and the new one; the second form also sets a
    // hash.
    ASSERT_EQ(b.ns__resetPassword("bob@b.test", "new", code), 0);
    EXPECT_EQ(code, SoapOk);
    ASSERT_EQ(b.ns__resetPassword1("bob@b.test", "newer", "hashN", code), 0);
    EXPECT_EQ(code, SoapOk);
    EXPECT_EQ(service->account("bob@b.test").password, "newer");
    // An unknown user is answered with AuthFailure, not with a code of its own.
    ASSERT_EQ(b.ns__resetPassword("nobody@x.test", "new", code), 0);
    EXPECT_EQ(code, AuthFailure);

    std::string cookie, id;
    // Uses the password left by the last reset. The cookie returned is then passed back to recover
    // the user id, so the two operations are checked as inverses.
    ASSERT_EQ(b.ns__cookie("bob@b.test", "newer", cookie), 0);
    EXPECT_EQ(cookie, "cookie-bob@b.test");
    ASSERT_EQ(b.ns__fromCookie(cookie, id), 0);
    EXPECT_EQ(id, "bob@b.test");

    VelmarCoBranderResult co;
    ASSERT_EQ(b.ns__getCoBranderUrl(5, co), 0);
    EXPECT_EQ(co.coBranderUrl, "http://www.vemvox.test/cobrand/5");
    SearchKeywordResult k;
    ASSERT_EQ(b.ns__searchKeyword("b.test", k), 0);
    EXPECT_EQ(k.matchedItems, 1);
    // The expected URI is built from the search keyword itself, not from an account name.
    EXPECT_EQ(k.sipUri, "sip:b.test@vemvox.test");
}

TEST_P(ServiceRoundTrip, BuddiesInvitationsContactsAndCategories)
{
    Basalt& b = proxy;
    // Accounts are put straight into the service, so this test does not depend on the registration
    // operations.
    service->addAccount("alice@a.test", "pa");
    service->addAccount("bob@b.test", "pb");
    service->addAccount("carol@c.test", "pc");
    VelmarSoapResult r;
    SoapErrorCode code = Failed;

    ASSERT_EQ(b.ns__inviteBuddy("alice@a.test", "pa", "dan@d.test", r), 0);
    EXPECT_EQ(r.errCode, SoapOk);
    ASSERT_EQ(b.ns__inviteBuddyByEmail("alice@a.test", "pa", "eve@e.test", "en", code), 0);
    EXPECT_EQ(code, SoapOk);
    // One call carries two addresses, which checks that a list argument arrives whole and in
    // order.
    ASSERT_EQ(b.ns__inviteBuddyListByEmail("alice@a.test", "pa", {"f@f.test", "g@g.test"}, "en", code), 0);
    EXPECT_EQ(code, SoapOk);
    CreateInvitationResult inv;
    ASSERT_EQ(b.ns__createInvitation("alice@a.test", "pa", "h@h.test", "fr", 3, inv), 0);
    // The language "fr" and the number 3 from the call both reappear in the URL.
    EXPECT_EQ(inv.invitationUrl, "http://www.vemvox.test/invite/1?lang=fr&co=3");
    ASSERT_EQ(b.ns__sendInvitationByEmail("alice@a.test", "pa", "i@i.test", "Hi", "Join me", "en", code), 0);
    EXPECT_EQ(code, SoapOk);
    // Five calls of different kinds add six addresses to one list, in call order; the list call
    // accounts for the extra one.
    EXPECT_EQ(service->account("alice@a.test").invitations,
              (std::vector<std::string>{"dan@d.test", "eve@e.test", "f@f.test", "g@g.test", "h@h.test", "i@i.test"}));

    ASSERT_EQ(b.ns__addBuddy("alice@a.test", "pa", "bob@b.test", r), 0);
    EXPECT_EQ(r.errCode, SoapOk);
    ASSERT_EQ(b.ns__addBuddy("alice@a.test", "pa", "bob@b.test", r), 0);
    EXPECT_EQ(r.errCode, ContactAlreadyExists);
    VelmarBuddies buddies;
    // Alice's request is read from bob's side, where she appears as an offer. After bob accepts,
    // alice's own list shows the relation as mutual.
    ASSERT_EQ(b.ns__getBuddies("bob@b.test", "pb", buddies), 0);
    // An assertion rather than an expectation, because the next lines index the first element.
    ASSERT_EQ(buddies.buddies.size(), 1u);
    EXPECT_EQ(buddies.buddies[0].buddyId, "alice@a.test");
    EXPECT_EQ(buddies.buddies[0].status, VelOffered);
    ASSERT_EQ(b.ns__acceptPendingBuddy("bob@b.test", "pb", "alice@a.test", r), 0);
    EXPECT_EQ(r.errCode, SoapOk);
    ASSERT_EQ(b.ns__getBuddies("alice@a.test", "pa", buddies), 0);
    ASSERT_EQ(buddies.buddies.size(), 1u);
    EXPECT_EQ(buddies.buddies[0].status, VelBoth);

    AddBuddyListResult added;
    // Carol names herself as the third entry; the result leaves her out, so three addresses give
    // two added buddies.
    ASSERT_EQ(b.ns__addBuddyList("carol@c.test", "pc", {"alice@a.test", "bob@b.test", "carol@c.test"}, added), 0);
    EXPECT_EQ(added.addedBuddies, (std::vector<std::string>{"alice@a.test", "bob@b.test"}));
    EXPECT_EQ(added.profileVersion, "2");
    ASSERT_EQ(b.ns__rejectPendingBuddy("alice@a.test", "pa", "carol@c.test", r), 0);
    EXPECT_EQ(r.errCode, SoapOk);
    // A rejection keeps the entry in carol's list and only changes its status.
    EXPECT_EQ(service->account("carol@c.test").buddies["alice@a.test"].status, VelRejectedBy);
    ASSERT_EQ(b.ns__removeBuddy("carol@c.test", "pc", "bob@b.test", r), 0);
    EXPECT_EQ(r.errCode, SoapOk);
    // Removing the same buddy a second time finds nothing, and that is reported instead of passing
    // silently.
    ASSERT_EQ(b.ns__removeBuddy("carol@c.test", "pc", "bob@b.test", r), 0);
    EXPECT_EQ(r.errCode, ContactNotFound);

    SearchUserByEmailResult found;
    // The address without an account is left out of the result; it does not make the search fail.
    ASSERT_EQ(b.ns__searchUserByEmail("alice@a.test", "pa", {"bob@b.test", "zed@z.test"}, found), 0);
    EXPECT_EQ(found.foundUsers, (std::vector<std::string>{"bob@b.test"}));

    ASSERT_EQ(b.ns__addContact("alice@a.test", "pa", "+15551234", "Dentist", code), 0);
    EXPECT_EQ(code, SoapOk);
    ASSERT_EQ(b.ns__addContact("alice@a.test", "pa", "+15551234", "Dentist", code), 0);
    EXPECT_EQ(code, ContactAlreadyExists);
    ASSERT_EQ(b.ns__addContact("alice@a.test", "pa", "sip:x@y.test", "X", code), 0);
    // Changes both the number and the display name of the existing entry. The plain list below can
    // show only the new number; the V2 list also shows the name.
    ASSERT_EQ(b.ns__renameContact("alice@a.test", "pa", "+15551234", "+15559999", "Dr. D", code), 0);
    EXPECT_EQ(code, SoapOk);
    VelmarContacts contacts;
    ASSERT_EQ(b.ns__getContacts("alice@a.test", "pa", contacts), 0);
    EXPECT_EQ(contacts.contacts, (std::vector<std::string>{"+15559999", "sip:x@y.test"}));
    ASSERT_EQ(b.ns__removeContact("alice@a.test", "pa", "sip:x@y.test", code), 0);
    EXPECT_EQ(code, SoapOk);
    VelmarContactsV2 contacts2;
    ASSERT_EQ(b.ns__getContactsV2("alice@a.test", "pa", contacts2), 0);
    ASSERT_EQ(contacts2.contacts.size(), 1u);
    EXPECT_EQ(contacts2.contacts[0].contactId, "+15559999");
    EXPECT_EQ(contacts2.contacts[0].displayName, "Dr. D");

    ASSERT_EQ(b.ns__updateLanguageProfile("alice@a.test", "pa", "fr", "fr_FR", code), 0);
    EXPECT_EQ(code, SoapOk);
    // The first of the two language arguments lands in clientLocale; the second is the system
    // locale.
    EXPECT_EQ(service->account("alice@a.test").clientLocale, "fr");

    ASSERT_EQ(b.ns__addCategory("alice@a.test", "pa", "Work", code), 0);
    EXPECT_EQ(code, SoapOk);
    ASSERT_EQ(b.ns__addCategory("alice@a.test", "pa", "Work", code), 0);
    EXPECT_EQ(code, CategoryAlreadyExists);
    ASSERT_EQ(b.ns__addCategory("alice@a.test", "pa", "Spare", code), 0);
    // Putting bob in Work is what makes the deletion below fail with CategoryHasBuddy.
    ASSERT_EQ(b.ns__setBuddyCategory("alice@a.test", "pa", "bob@b.test", "Work", code), 0);
    EXPECT_EQ(code, SoapOk);
    ASSERT_EQ(b.ns__deleteCategory("alice@a.test", "pa", "Work", code), 0);
    EXPECT_EQ(code, CategoryHasBuddy);
    // Renaming keeps the members: bob must turn up under Office at the end. Spare never had a
    // buddy, so it can be deleted.
    ASSERT_EQ(b.ns__renameCategory("alice@a.test", "pa", "Work", "Office", code), 0);
    EXPECT_EQ(code, SoapOk);
    ASSERT_EQ(b.ns__deleteCategory("alice@a.test", "pa", "Spare", code), 0);
    EXPECT_EQ(code, SoapOk);
    VelmarCategorizedBuddies cats;
    ASSERT_EQ(b.ns__getCategorizedBuddies("alice@a.test", "pa", cats), 0);
    // Carol is in alice's list because carol's addBuddyList named alice, and alice's rejection did
    // not remove the entry.
    ASSERT_EQ(cats.categoryList.size(), 2u); // the uncategorized carol, then Office
    EXPECT_EQ(cats.categoryList[0].category, "");
    EXPECT_EQ(cats.categoryList[1].category, "Office");
    ASSERT_EQ(cats.categoryList[1].buddies.size(), 1u);
    EXPECT_EQ(cats.categoryList[1].buddies[0].buddyId, "bob@b.test");
}

// Every TEST_P above runs twice, and the lambda turns the parameter into a readable suffix such as
// AccountsAndPasswords/https.
INSTANTIATE_TEST_SUITE_P(Transport, ServiceRoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

// The certificate carries the right host name and address, so the issuer is the only thing left
// for the client to object to.
TEST(ServiceTls, ACertificateFromAnotherCaIsRefused)
{
    vxtest::TempDir dir;
    vxtest::TestCa trusted(dir.path(), "trusted");
    vxtest::TestCa other(dir.path(), "other");
    FakeAccountService::Options options;
    options.tlsKeyFile = other.issueServer("server", {"localhost"}, {"127.0.0.1"});
    FakeAccountService service(options);
    const std::string url = service.url();
    Basalt b;
    b.endpoint = url.c_str();
    ASSERT_EQ(soap_ssl_client_context(b.soap, SOAP_SSL_DEFAULT, nullptr, nullptr, trusted.caFile().c_str(), nullptr,
                                      nullptr),
              SOAP_OK);
    VelmarSoapResult r;
    // The refusal shows in the return value, since no service answer exists to fill errCode.
    EXPECT_EQ(b.ns__getContext(r), SoapErr::SslError);
    // The client gives up during the handshake, before any HTTP request is sent, so the service
    // must have counted none.
    EXPECT_EQ(service.requestCount("getContext"), 0);
}
