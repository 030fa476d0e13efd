/*
 * Tests the error report from its parts to its delivery: form encoding, facts about the client,
 * the summary line, the counters and the HTTPS post. A report body starts with brief_report, a
 * comma-separated summary encoded as one value, and goes on with separate fields for client,
 * network and echo tests. fields() and splitCommas() take these two layouts apart again. The
 * Reporter fixture directs the settings to local web, echo and STUN servers; a test adjusts them
 * before it creates a DC_Reporter, and the posting tests then run the event loop until reportSent
 * arrives.
 */
#include "velmar/Vemvox-QT/diagnostics/DC_Report.h"
#include "velmar/Vemvox-QT/diagnostics/DC_Reporter.h"
#include "velmar/Vemvox-QT/prefs/CR7VRegistry.h"

#include "MemoryStore.h"
#include "TestCa.h"
#include "tests/peers/process/TempDir.h"
#include "tests/peers/stun/StunTestServer.h"
#include "tests/peers/udpecho/UdpEchoServer.h"
#include "tests/peers/webserver/ScriptedHttpServer.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace {

// Splits a form body into names and values, which stay encoded. "a=1&b=" gives a with "1" and b
// with an empty text. If a name comes twice, the later value wins.
std::map<std::string, std::string> fields(const std::string& body)
{
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    while (pos < body.size())
    {
        std::size_t amp = body.find('&', pos);
        // For the last item amp is npos; the difference is then still at least the rest of the
        // text, and substr stops at the end.
        const std::string item = body.substr(pos, amp - pos);
        const std::size_t eq = item.find('=');
        out[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
        // A closing '&' puts pos at the end of the body, so it adds no empty item.
        pos = amp == std::string::npos ? body.size() : amp + 1;
    }
    return out;
}

// Splits at every comma and pays no heed to quotes, so it suits only lines whose fields hold no
// comma. Empty fields are kept: "a,,b" gives three parts and an empty line gives one.
std::vector<std::string> splitCommas(const std::string& line)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;)
    {
        std::size_t comma = line.find(',', pos);
        out.push_back(line.substr(pos, comma - pos));
        if (comma == std::string::npos)
            return out;
        pos = comma + 1;
    }
}

TEST(Report, FormEncoding)
{
    EXPECT_EQ(formEncode("aZ09*-_"), "aZ09*-_");
    // A space becomes '+', and other bytes outside the unchanged set become lower-case hex. The
    // encoding works on bytes: the accented letter is two in UTF-8 and gives %c3%a9.
    EXPECT_EQ(formEncode("1 10.0.0.1 0.5 ms, \n\"\xc3\xa9&="), "1+10%2e0%2e0%2e1+0%2e5+ms%2c+%0a%22%c3%a9%26%3d");
    EXPECT_EQ(formEncode(""), "");
}

TEST(Report, ClientFactsFromLinuxSources)
{
    EXPECT_EQ(DC_ClientInfo::processorText("processor\t: 0\nmodel name\t: Example CPU 9000 @ 3.10GHz with a long name\n"),
              "Example CPU 9000 @ 3.10GHz with a long name");
    // Without a model name the clock rate stands in, rounded to whole megahertz: 2394.6 gives
    // 2395.
    EXPECT_EQ(DC_ClientInfo::processorText("processor : 0\ncpu MHz\t\t: 2394.6\n"), "2395MHZ");
    EXPECT_EQ(DC_ClientInfo::dateText(1146665229), "2006-05-03 14:07:09 UTC");
    EXPECT_EQ(DC_ClientInfo::languageText(QLocale(QStringLiteral("en_GB"))), "English");
    // Chinese is the case where the territory decides: Taiwan gives the traditional script, China
    // the simplified one.
    EXPECT_EQ(DC_ClientInfo::languageText(QLocale(QStringLiteral("zh_TW"))), "Traditional Chinese");
    EXPECT_EQ(DC_ClientInfo::languageText(QLocale(QStringLiteral("zh_CN"))), "Simplified Chinese");
    EXPECT_EQ(DC_ClientInfo::languageText(QLocale(QStringLiteral("de_DE"))), "Others");
    // All that stands before the '@' goes, the user name along with the password; an address
    // without '@' stays as it is.
    EXPECT_EQ(DC_ClientInfo::withoutCredentials("sip:alice:s3cret@proxy.example:5060"), "sip:proxy.example:5060");
    EXPECT_EQ(DC_ClientInfo::withoutCredentials("sip:proxy.example;transport=tls"), "sip:proxy.example;transport=tls");
    const std::string memory = DC_ClientInfo::memoryText();
    // stoll reads the leading digits and stops at the unit.
    EXPECT_GT(std::stoll(memory), 0);
    EXPECT_EQ(memory.substr(memory.size() - 2), "MB");
    EXPECT_NE(DC_ClientInfo::osText().find('-'), std::string::npos);

    DC_ClientInfo info("System error.", "alice", "1.0", "sip:u:p@h", "");
    EXPECT_FALSE(info.processor.empty());
    // The credentials are dropped in the constructor already, so the form is written from the
    // shortened address.
    EXPECT_EQ(info.outboundProxy, "sip:h");
    std::string body;
    info.appendForm(body);
    const auto f = fields(body);
    EXPECT_EQ(f.at("ErrMsg"), "System+error%2e");
    // at() throws if the name is missing, so this also shows that a field is written when its
    // value is empty.
    EXPECT_EQ(f.at("PersonFW"), "");
    EXPECT_EQ(f.at("OutboundProxy"), "sip%3ah");
    EXPECT_EQ(body.rfind("ErrMsg=", 0), 0u);
    // The fields end with '&', so the next part of the body can be appended directly.
    EXPECT_EQ(body.back(), '&');
}

TEST(Report, SummaryLineAndEchoFields)
{
    DC_ClientInfo client("say \"hi\"", "bob", "1.0", "", "SOAP Login");
    MemoryStore store;
    store.ints["NetworkType"] = 1;
    DC_NetworkInfo network(&store, "127.0.0.1:80", "", 1, 1, 100);
    // Six different values, so that a wrong order in the summary line shows up.
    const int counters[DC_Counters::Count] = {1, 2, 3, 4, 5, 6};
    // An outcome holds the verdict, the text sent and the text that came back.
    DC_EchoOutcome ok{true, "req", "req"};
    DC_EchoOutcome bad{false, "a b\nc", ""};

    const std::string line = briefReport(client, counters, network, ok, bad, 1146665229);
    const auto parts = splitCommas(line);
    // Three quoted texts, six counters and eleven results make 20.
    ASSERT_EQ(parts.size(), 20u);
    // Texts stand in double quotes, and a quote inside gets a backslash.
    EXPECT_EQ(parts[0], "\"say \\\"hi\\\"\"");
    EXPECT_EQ(parts[1], "\"bob\"");
    EXPECT_EQ(parts[2], "\"2006-05-03 14:07:09 UTC\"");
    EXPECT_EQ(std::vector<std::string>(parts.begin() + 3, parts.begin() + 9),
              (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
    // The first two are the network and NAT types. The single T, part 14 of the line, is the
    // passed SIP request test, and the F after it the failed response test.
    EXPECT_EQ(std::vector<std::string>(parts.begin() + 9, parts.end()),
              (std::vector<std::string>{"1", "-1", "F", "F", "F", "T", "F", "F", "F", "F", "F"}));

    std::string body;
    // A passed test adds only its verdict. A failed one also adds what was sent and what came
    // back, here nothing.
    appendEchoForm(body, ok, bad);
    EXPECT_EQ(body, "SoapReqTest=F&SoapRespTest=F&SIPReqTest=T&SIPRespTest=F&SIPRespTestOrgMsg=a+b%0ac&"
                    "SIPRespTestRetMsg=&");

    const std::string whole = buildReportBody(client, counters, network, ok, bad, 1146665229);
    // The summary is encoded as a whole, so its commas and quotes cannot be mistaken for parts of
    // the form.
    EXPECT_EQ(whole.rfind("brief_report=" + formEncode(line) + "&ErrMsg=", 0), 0u);
    const auto f = fields(whole);
    EXPECT_EQ(f.at("NETtype"), "1");
    EXPECT_EQ(f.at("NATtype"), "-1");
    EXPECT_EQ(f.at("ServerReachability"), "F");
    EXPECT_EQ(f.at("Traceroute"), "");
}

TEST(Report, CountersCountEveryIncrementFromManyThreads)
{
    vxtest::TempDir dir;
    CR7VRegistry store(QString::fromStdString(dir.file("counters.ini")));
    // A counter that was never written reads as 0.
    EXPECT_EQ(DC_Counters::read(store, DC_Counters::IMRecvCount), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Four threads with 25 steps each must give exactly 100; if reading and writing back
            // were not one step across threads, some increments would be lost.
            for (int i = 0; i < 25; ++i)
                DC_Counters::increment(store, DC_Counters::IMRecvCount);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(DC_Counters::read(store, DC_Counters::IMRecvCount), 100);
    EXPECT_STREQ(DC_Counters::valueName(DC_Counters::FailureSIPLogin), "failureSIPLogin");
}

class Reporter : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(web.ok());
        web.route("/err_report.php", {});
        settings.reportServer = QString::fromStdString(web.hostPort());
        // The web server's certificate comes from the test's own CA, so the reporter must know
        // that CA or the TLS handshake fails.
        settings.caCertificates = QSslCertificate::fromPath(QString::fromStdString(ca.caFile()));
        settings.echoServer = "127.0.0.1";
        settings.echoPort = echo.port();
        settings.stunServer = QString::fromStdString(stun.hostPort());
        // Reads the member at each call, so a test can change its consent after SetUp.
        settings.consent = [this] { return consent; };
        // Every call makes a new store with the same two values, so nothing written to one store
        // shows up in the next. The 7 and the 0 come back in the posted report.
        settings.openStore = [this] {
            auto s = std::make_unique<MemoryStore>();
            s->ints["successSIPLogin"] = 7;
            s->ints["NetworkType"] = 0;
            return s;
        };
        settings.echoTiming.firstWaitMs = 3000;
        settings.echoTiming.completeWaitMs = 200;
        settings.echoTiming.partialWaitMs = 300;
        settings.traceAttempts = 1;
        settings.probeTimeoutMs = 2000;
    }

    vxtest::TempDir dir;
    // The order of the members matters: the CA needs the directory, and the web server below needs
    // a certificate issued by the CA.
    vxtest::TestCa ca{dir.path(), "report"};
    vxpeer::ScriptedHttpServer web{ca.issueServer("report", {"localhost"}, {"127.0.0.1"})};
    vxpeer::UdpEchoServer echo;
    vxpeer::StunTestServer stun;
    DC_ReporterSettings settings;
    bool consent = true;
};

TEST_F(Reporter, PostsTheWholeReportOverHttps)
{
    DC_Reporter reporter(nullptr, settings);
    // Connected before the start, so the signal cannot be missed.
    QSignalSpy sent(&reporter, &DC_Reporter::reportSent);
    EXPECT_EQ(reporter.reportUrl().toString().toStdString(), "https://" + web.hostPort() + "/err_report.php");
    ASSERT_TRUE(reporter.startReport("Could not contact server.", "alice", "1.0.7", "sip:proxy.example", "SOAP Login"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sent.size() == 1; }, 60000));
    EXPECT_TRUE(sent.at(0).at(0).toBool());
    auto request = web.waitForRequest(1000);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->target, "/err_report.php");
    EXPECT_EQ(request->header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request->header("Host"), web.hostPort());
    const auto f = fields(request->body);
    EXPECT_EQ(f.at("ErrMsg"), "Could+not+contact+server%2e");
    EXPECT_EQ(f.at("Accountid"), "alice");
    EXPECT_EQ(f.at("WhereItStop"), "SOAP+Login");
    EXPECT_EQ(f.at("NETtype"), "0");
    EXPECT_EQ(f.at("SIPReqTest"), "T");
    EXPECT_EQ(f.at("SIPRespTest"), "T");
    // A passed echo test leaves its message out of the form.
    EXPECT_EQ(f.count("SIPReqTestOrgMsg"), 0u);
    EXPECT_EQ(f.at("ServerReachability"), "T");
    EXPECT_EQ(f.at("Traceroute").rfind("1+127%2e0%2e0%2e1+", 0), 0u) << f.at("Traceroute");
    // Percent decoding brings the commas back but leaves '+' for spaces, which does not matter for
    // the parts checked here.
    const auto brief = splitCommas(QUrl::fromPercentEncoding(QByteArray::fromStdString(f.at("brief_report"))).toStdString());
    ASSERT_EQ(brief.size(), 20u);
    // Three texts and two counters come first, so index 5 is the third counter, successSIPLogin,
    // with the 7 from the fixture's store.
    EXPECT_EQ(brief[5], "7");
    EXPECT_EQ(brief[14], "T");
    EXPECT_EQ(brief[15], "T");
    EXPECT_EQ(echo.received(), 2);
}

TEST_F(Reporter, UnresolvedEchoServerStillReports)
{
    settings.echoServer = ""; // nothing to resolve
    DC_Reporter reporter(nullptr, settings);
    QSignalSpy sent(&reporter, &DC_Reporter::reportSent);
    ASSERT_TRUE(reporter.startReport("System error.", "alice", "1.0", "", ""));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sent.size() == 1; }, 60000));
    auto request = web.waitForRequest(1000);
    ASSERT_TRUE(request);
    const auto f = fields(request->body);
    EXPECT_EQ(f.at("SIPReqTest"), "F");
    // A test that could not run counts as failed, so the report carries the text it would have
    // sent and an empty answer.
    EXPECT_EQ(f.at("SIPReqTestOrgMsg"), formEncode(cannedSipRequest()));
    EXPECT_EQ(f.at("SIPReqTestRetMsg"), "");
    EXPECT_EQ(f.at("SIPRespTestOrgMsg"), formEncode(cannedSipResponse()));
    // The trace has no target either when the echo server's name is empty.
    EXPECT_EQ(f.at("ServerReachability"), "F");
    EXPECT_EQ(f.at("Traceroute"), "");
    EXPECT_EQ(echo.received(), 0);
}

TEST_F(Reporter, NothingWithoutConsentOrHttps)
{
    consent = false;
    {
        DC_Reporter reporter(nullptr, settings);
        EXPECT_FALSE(reporter.startReport("x", "alice", "1.0", "", ""));
    }
    consent = true;
    MemoryStore store;
    // Consent is off until someone has given it: an empty store means no.
    EXPECT_FALSE(DC_ReporterSettings::consentGiven(store));
    DC_ReporterSettings::setConsent(store, true);
    EXPECT_TRUE(DC_ReporterSettings::consentGiven(store));
    const DC_ReporterSettings fromStore = DC_ReporterSettings::fromStore(store);
    // A store without any settings still yields a report server.
    EXPECT_FALSE(fromStore.reportServer.isEmpty());

    // The address is always rebuilt as https with the fixed path: a given scheme and path are
    // dropped, while a port is kept. An address with a user name and password gives no URL at all.
    struct Case
    {
        const char* server;
        const char* url;
    } cases[] = {{"report.example", "https://report.example/err_report.php"},
                 {"http://report.example:8080/x", "https://report.example:8080/err_report.php"},
                 {"user:pw@report.example", ""},
                 {"", ""}};
    for (const Case& c : cases)
    {
        settings.reportServer = c.server;
        DC_Reporter reporter(nullptr, settings);
        EXPECT_EQ(reporter.reportUrl().toString().toStdString(), c.url) << c.server;
    }
    settings.reportServer = "";
    DC_Reporter reporter(nullptr, settings);
    // Consent is given by now, so it is the empty server that prevents the report.
    EXPECT_FALSE(reporter.startReport("x", "alice", "1.0", "", ""));
    // Gives a request started by mistake the time to arrive before the count is checked.
    QTest::qWait(100);
    EXPECT_EQ(web.requestCount(), 0);
}

TEST_F(Reporter, DestroyingTheReporterStopsItsWorkers)
{
    vxpeer::UdpEchoServer silent(vxpeer::UdpEchoServer::Silent);
    settings.echoPort = silent.port();
    settings.echoTiming = DC_EchoTest::Timing(); // 32 s of waiting, unless stopped
    auto reporter = std::make_unique<DC_Reporter>(nullptr, settings);
    ASSERT_TRUE(reporter->startReport("x", "alice", "1.0", "", ""));
    // Once both datagrams have arrived, the echo test is in its long wait, which is the state the
    // destruction has to end.
    ASSERT_TRUE(QTest::qWaitFor([&] { return silent.received() == 2; }, 20000));
    reporter.reset();
    QTest::qWait(100);
    // The interrupted run must not post a report after its reporter is gone.
    EXPECT_EQ(web.requestCount(), 0);
}

} // namespace
