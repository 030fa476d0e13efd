// The core's helpers and the print forms and predicates of its events.

#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/MachineEvents.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <unistd.h>

using namespace Velmar;

namespace {

// Each pair is an input and the expected verdict. The text is streamed into the expectation, so a
// failing row names itself.
TEST(Helpers, Email)
{
    const std::vector<std::pair<const char*, bool>> cases = {
        {"a@b.cd", true},
        {"john.smith@mail.example.com", true},
        {"\"a\\ b\"@x.org", true},
        {"\"a b\"@x.org", false},
        {"a@bcd", false},
        {"a@.b.cd", false},
        {"a@b.cd.", false},
        {"a@b..cd", false},
        {"a.@b.cd", false},
        {"a b@c.de", false},
        {"abc.de", false},
        {"a@b@c.de", false},
        {"a\x80@b.cd", false},
        {"", false},
        {"@b.cd", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(isValidEmail(text), valid) << text;
    // Null is an ordinary invalid input, just like the empty string in the table.
    EXPECT_FALSE(isValidEmail(nullptr));
}

TEST(Helpers, PhoneNumbers)
{
    // The result is 0 for a refused text, 1 for a parsed number and 2 for a bare 911 or 112.
    // Leading spaces keep the 2, while a trailing space or a plus sign turns 911 into an ordinary
    // number with result 1.
    struct Case
    {
        const char* text;
        int result;
        const char* number;
        const char* post;
        int pauses;
    };
    // Each P before the second group of digits adds one pause, so 12PP34 gives number 12, post 34
    // and two pauses. After the post digits have begun, another P or a dash refuses the text. Two
    // dashes in a row are refused, yet a bracket followed by a space is fine.
    const std::vector<Case> cases = {
        {"911", 2, "", "", 0},
        {"  112", 2, "", "", 0},
        {"911 ", 1, "911", "", 0},
        {"+911", 1, "+911", "", 0},
        {"(555) 123-4567", 1, "5551234567", "", 0},
        {"555--1234", 0, "", "", 0},
        {"555-", 1, "555", "", 0},
        {"+#", 0, "", "", 0},
        {"12P34", 1, "12", "34", 1},
        {"12PP34", 1, "12", "34", 2},
        {"12P3P4", 0, "", "", 1},
        {"12P3-4", 0, "", "", 1},
        {"12a4", 0, "", "", 0},
        {"   ", 0, "", "", 0},
        {"", 0, "", "", 0},
    };
    for (const Case& c : cases)
    {
        std::string number;
        std::string post;
        int pauses = 0;
        EXPECT_EQ(parsePhoneNumber(c.text, &number, &post, &pauses), c.result) << c.text;
        // Number and post are checked only for result 1, so the empty strings in the other rows
        // promise nothing about what the parser leaves there.
        if (c.result == 1)
        {
            EXPECT_EQ(number, c.number) << c.text;
            EXPECT_EQ(post, c.post) << c.text;
        }
        // The pause count is compared for refused texts too: 12P3P4 stops at the second P with the
        // count still at 1.
        EXPECT_EQ(pauses, c.pauses) << c.text;
    }
    EXPECT_EQ(parsePhoneNumber(nullptr), 0);
}

TEST(Helpers, KeywordsAndUris)
{
    EXPECT_TRUE(isValidKeyword(""));
    EXPECT_TRUE(isValidKeyword("pizza delivery"));
    // Every character is tried behind a letter, so the refusal cannot come from its being the
    // first one.
    for (char c : std::string("!@#$%^&*()_+-=|\\:;'<>?,./~{}[]\""))
        EXPECT_FALSE(isValidKeyword((std::string("a") + c).c_str())) << c;
    EXPECT_TRUE(isValidUri("sip:bob@host.test", "sip"));
    // The user part is optional, but the scheme must equal the second argument, and a host may not
    // begin with a hyphen.
    EXPECT_TRUE(isValidUri("sip:host.test", "sip"));
    EXPECT_FALSE(isValidUri("sip:bob@-host.test", "sip"));
    EXPECT_FALSE(isValidUri("sip:bob@a@host.test", "sip"));
    EXPECT_FALSE(isValidUri("sip:bob\\x@host.test", "sip"));
    EXPECT_FALSE(isValidUri("tel:+123", "sip"));
    EXPECT_FALSE(isValidUri(nullptr, "sip"));
    EXPECT_FALSE(isValidUri("sip:x", nullptr));
    // The two bytes form one valid UTF-8 character and count as non-ASCII. The lone byte 0x80 in
    // the next check does not, so the helper is no plain test of the high bit.
    EXPECT_TRUE(hasNonAsciiChars("caf\xc3\xa9"));
    EXPECT_FALSE(hasNonAsciiChars("a\x80"));
}

TEST(Helpers, AccountIdsBothWays)
{
    // The at sign of the account id becomes _AT_, and the result is the user part at the given
    // domain. The loop converts each pair both ways, so a change to one direction must be matched
    // in the other.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"alice@mail.test", "sip:alice_AT_mail.test@vemvox.test"},
        {"j.doe@sub.mail.org", "sip:j.doe_AT_sub.mail.org@vemvox.test"},
    };
    for (const auto& [id, aor] : cases)
    {
        EXPECT_EQ(accountIdToAor(id, "vemvox.test"), aor);
        EXPECT_EQ(aorToAccountId(aor), id);
    }
    EXPECT_EQ(aorToAccountId("sip"), "");
    // A well-formed address whose user part has no _AT_ yields an empty string, not the bare user
    // name.
    EXPECT_EQ(aorToAccountId("sip:alice@vemvox.test"), "");
}

TEST(Helpers, WebUrlsAndConversions)
{
    // The home address must be set before the next two checks, because null and empty input both
    // fall back to it.
    setWebHomeUrl("http://home.test/");
    EXPECT_EQ(makeWebUrl(nullptr), "http://home.test/");
    EXPECT_EQ(makeWebUrl(""), "http://home.test/");
    EXPECT_EQ(makeWebUrl("www.test"), "http://www.test");
    EXPECT_EQ(makeWebUrl("http://a.test/x"), "http://a.test/x");
    EXPECT_EQ(makeWebUrl("https://a.test/x"), "https://a.test/x");
    // A round trip of 5000 characters fails if either conversion cuts the text at a smaller
    // buffer.
    const std::string long_(5000, 'x');
    EXPECT_EQ(wideToMultiByte(multiByteToWide(long_.c_str(), kCodePageUtf8).c_str(), kCodePageUtf8), long_);
    EXPECT_EQ(wideToMultiByte(L"caf\u00e9", kCodePageUtf8), "caf\xc3\xa9");
    // The bytes 0xFF and 0xFE never occur in UTF-8, and invalid input gives an empty result.
    EXPECT_EQ(multiByteToWide("\xff\xfe", kCodePageUtf8), L"");
    EXPECT_EQ(clientVersion(), "0.9.2.19");
    EXPECT_EQ(clientBuildNumber(), "6476");
}

TEST(Helpers, Cookies)
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char dir[] = "/tmp/vxcookiesXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The jar directory does not exist yet: the first lookup has to fail quietly and the first
    // store has to create the directory.
    setCookieFile(std::string(dir) + "/jar/cookies");
    std::string value;
    EXPECT_FALSE(getCookie("http://web.test", "VelmarInvite", value));
    EXPECT_TRUE(setCookie("http://web.test/path", "first", "1"));
    EXPECT_TRUE(setCookie("http://web.test", "VelmarInvite", "abc"));
    // This name ends with the other cookie's name. A lookup or a clear that matched on part of the
    // name would return the wrong value or remove both.
    EXPECT_TRUE(setCookie("http://web.test", "xVelmarInvite", "other"));
    EXPECT_TRUE(getCookie("http://web.test/x", "VelmarInvite", value));
    EXPECT_EQ(value, "abc");
    EXPECT_TRUE(getCookie("http://www.web.test", "first", value));
    EXPECT_EQ(value, "1");
    EXPECT_FALSE(getCookie("http://other.test", "first", value));
    EXPECT_FALSE(setCookie("http://web.test", "bad\tname", "v"));
    EXPECT_TRUE(clearCookie("http://web.test", "VelmarInvite"));
    EXPECT_FALSE(getCookie("http://web.test", "VelmarInvite", value));
    EXPECT_TRUE(getCookie("http://web.test", "xVelmarInvite", value));
    // Failed EXPECT checks do not leave the test, so the temporary directory is removed after them
    // as well.
    std::system((std::string("rm -rf ") + dir).c_str());
}

// Takes the base type, so the expected texts are reached only if print dispatches to the derived
// event.
std::string printed(const Event& e)
{
    std::ostringstream os;
    e.print(os);
    return os.str();
}

TEST(Events, PrintForms)
{
    // A code without a text prints as nothing: AppEvent 99 gives empty brackets, and CallEvent 1
    // leaves the space after the call id.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {printed(AppEvent(13)), "AppEvent[tryLogin]"},
        {printed(AppEvent(99)), "AppEvent[]"},
        {printed(TuneEvent(1)), "TuneEvent[finished]"},
        {printed(CallEvent(0, "sip:b@x", "b")), "CallEvent [sip:b@x outgoing]"},
        {printed(CallEvent(686, "c", "")), "CallEvent [c Busy]"},
        {printed(CallEvent(1, "c", "")), "CallEvent [c ]"},
        {printed(DesktopSharingEvent(16, "p", "p")), "DesktopSharingEvent [p failed]"},
        {printed(PublishEvent(0, "alice")), "PublishEvent[publish presence alice]"},
        {printed(SubscribeEvent(1, "callme", "a;callme", true)), "SubscribeEvent[failed callme a;callme]"},
        {printed(ProfileVersionEvent(0, "7", "")), "ProfileVersionEvent[7]"},
        {printed(BuddyEvent(1, "sip:a@b")), "BuddyEvent[remove]"},
        {printed(CallMeEvent(4, "t", 600)), "CallMeEvent[add 600]"},
        {printed(CallMesEvent(0, {})), "CallMesEvent[update]"},
        {printed(IMEvent(2, "p", "b")), "IMEvent[IM send faild]"},
        {printed(FileTransferEvent(13, "p", "")), "FileTransferEvent [p udt_ready]"},
    };
    for (const auto& [got, want] : cases)
        EXPECT_EQ(got, want);
}

TEST(Events, Predicates)
{
    const MachineType& app = MachineTypes::app();
    AppEvent soapError(7), soundError(10), failed(6);
    TuneEvent tune(0);
    // Code 6 stands for failure in general and also accepts the more specific codes 7 and 10.
    EXPECT_TRUE(AppPredicate(6).match(&soapError, app, "Velmar"));
    EXPECT_TRUE(AppPredicate(6).match(&soundError, app, "Velmar"));
    EXPECT_FALSE(AppPredicate(5).match(&failed, app, "Velmar"));
    EXPECT_FALSE(AppPredicate(6).match(&tune, app, "Velmar"));

    CallEvent busy(486, "c1", "");
    // Here 20 accepts the failure code 486. With a second argument of 1 the machine's name must
    // equal the call id; with 0, as in the last check, the name is not compared.
    EXPECT_TRUE(CallPredicate(20, 1).match(&busy, MachineTypes::targetCall(), "c1"));
    EXPECT_FALSE(CallPredicate(20, 1).match(&busy, MachineTypes::targetCall(), "c2"));
    EXPECT_TRUE(CallPredicate(20, 0).match(&busy, MachineTypes::appCall(), "AppCall"));

    DesktopSharingEvent ds(4, "p", "p");
    EXPECT_TRUE(DesktopSharingPredicate(4).match(&ds, MachineTypes::desktopSharing(), "DesktopSharing"));
    // The event and the name are those of the check above, so only the machine type causes the
    // refusal.
    EXPECT_FALSE(DesktopSharingPredicate(4).match(&ds, MachineTypes::appCall(), "DesktopSharing"));

    // The two-argument form reaches the presence machine whatever its name. The call-me form goes
    // only to the call-me machine named after its peer.
    PublishEvent presence(0, "whatever");
    PublishEvent callMe(0, "callme", "sip:b@x", 1, "m", 60);
    PublishEvent odd(0, "other", "x", 0, "", 0);
    EXPECT_TRUE(PublishPredicate(0).match(&presence, MachineTypes::presence(), "alice"));
    EXPECT_FALSE(PublishPredicate(0).match(&presence, MachineTypes::callMe(), "sip:b@x"));
    EXPECT_TRUE(PublishPredicate(0).match(&callMe, MachineTypes::callMe(), "sip:b@x"));
    EXPECT_FALSE(PublishPredicate(0).match(&callMe, MachineTypes::callMe(), "sip:a@x"));
    EXPECT_FALSE(PublishPredicate(0).match(&odd, MachineTypes::presence(), "alice"));

    // The last argument decides whether names count: with false any subscription machine matches,
    // with true only the one of the same name.
    SubscribeEvent any(0, "presence_buddies", "sip:b@x", false);
    SubscribeEvent named(0, "callme", "a;callme", true);
    EXPECT_TRUE(SubscribePredicate(0).match(&any, MachineTypes::subscribeBuddy(), "whoever"));
    EXPECT_TRUE(SubscribePredicate(0).match(&named, MachineTypes::subscribeBuddy(), "a;callme"));
    EXPECT_FALSE(SubscribePredicate(0).match(&named, MachineTypes::subscribeBuddy(), "b;callme"));

    CallMeEvent cm(0, "sip:b@x");
    EXPECT_TRUE(CallMePredicate(0).match(&cm, MachineTypes::buddyCallMe(), "sip:b@x"));
    EXPECT_FALSE(CallMePredicate(0).match(&cm, MachineTypes::buddyCallMe(), "sip:c@x"));

    FileTransferEvent ft(500, "sip:b@x", "");
    ft.fileInfo.name = "f.txt";
    // An empty third argument makes the second address fall back to the peer.
    EXPECT_EQ(ft.secondAddress, "sip:b@x");
    EXPECT_TRUE(FileTransferPredicate(12, 1).match(&ft, MachineTypes::targetFileTransfer(),
                                                   transferName("sip:b@x", "f.txt")));
    EXPECT_FALSE(FileTransferPredicate(12, 1).match(&ft, MachineTypes::targetFileTransfer(),
                                                    transferName("sip:b@x", "g.txt")));
    // The pair is kept apart: ("sip:b@xf", ".txt") names another transfer.
    EXPECT_NE(transferName("sip:b@xf", ".txt"), transferName("sip:b@x", "f.txt"));
    EXPECT_TRUE(FileTransferPredicate(12, 0).match(&ft, MachineTypes::appFileTransfer(), "AppFileTransfer"));
}

TEST(Events, BuddyStateViews)
{
    // Raw 4 and 6 swap places, 5 reads as -1, and the out-of-range 7 falls back to 0.
    const std::vector<std::pair<int, int>> statuses = {{1, 1}, {2, 2}, {3, 3}, {4, 6}, {5, -1}, {6, 4}, {0, 0}, {7, 0}};
    for (const auto& [raw, status] : statuses)
        EXPECT_EQ(BuddyState("sip:a@b", "A", raw, 0, "x").status(), status) << raw;
    BuddyState b("sip:a@b", "A", 1, 0, "note");
    EXPECT_EQ(b.aor(), "sip:a@b");
    EXPECT_EQ(b.statusText(), "note");
    // A call status of 1 takes precedence over the buddy's own note.
    b.IUserAgent::Buddy::callStatus = 1;
    EXPECT_EQ(b.statusText(), "In Call");
    // The caller owns the clone.
    std::unique_ptr<BuddyInfo> copy(b.clone());
    EXPECT_EQ(copy->displayName(), "A");
    EXPECT_FALSE(copy->hasCallMe());
    // Incoming calls: the caller's number, or the From display name.
    SipMessage::Data d;
    d.request = true;
    d.method = "INVITE";
    d.from = vx::NameAddr("\"Bob\" <sip:5551234@host.test>");
    // An all-digit user part wins over the display name. For the second call the user part is bob,
    // so the display name Bob is shown.
    CallEvent numbered(nullptr, SipMessage(d), "sip:5551234@host.test", "");
    EXPECT_EQ(numbered.peerText(), "5551234");
    d.from = vx::NameAddr("\"Bob\" <sip:bob@host.test>");
    CallEvent named(nullptr, SipMessage(d), "sip:bob@host.test", "");
    EXPECT_EQ(named.peerText(), "Bob");
}

} // namespace
