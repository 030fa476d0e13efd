// The qlorica program as the client starts it: command line, exit codes, and
// whole runs against our peers on loopback.

#include "tests/lorica/ReportShape.h"
#include "tests/peers/chargen/ChargenStub.h"
#include "tests/peers/http/HttpReceiver.h"
#include "tests/peers/process/Subprocess.h"
#include "tests/peers/stun/StunTestServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// A directory name for the program's state and configuration, unique to this test process. Tests
// declare it first, so it is destroyed after the Subprocess objects. The error_code form of
// remove_all keeps the destructor from throwing.
struct Home
{
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vx-qlorica-home-" + std::to_string(::getpid()));
    ~Home()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Points the program's folders and servers at test values. The STUN address is from a range
// reserved for documentation, so no real server is contacted through it; runs that need a STUN
// peer name it on the command line.
std::vector<std::string> env(const Home& home, const std::string& chargen, const std::string& upload)
{
    return {"XDG_STATE_HOME=" + (home.dir / "state").string(), "XDG_CONFIG_HOME=" + (home.dir / "config").string(),
            "QLORICA_STUN_SERVER=192.0.2.1", "QLORICA_CHARGEN_SERVER=" + chargen, "QLORICA_UPLOAD_URL=" + upload};
}

TEST(QloricaProgram, CommandLinesThatEndAtOnce)
{
    Home home;
    struct Case
    {
        std::vector<std::string> args;
        int exit;
        const char* out;
    };
    // Exit code 1 goes with no output at all, also for an empty command line and for --version
    // followed by anything else.
    const std::vector<Case> table = {
        {{"--version"}, 0, "1.05"},
        {{}, 1, ""},
        {{"--version", "x"}, 1, ""},
        {{"98765"}, 1, ""},
        {{"-hh", "10.0.0.1"}, 1, ""},
        {{"-a", "654321"}, 1, ""},
        // A host but no test: nothing to report, so nothing is posted.
        {{"10.0.0.1"}, 0, "0"},
    };
    for (const Case& c : table)
    {
        std::vector<std::string> argv{QLORICA_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        vxpeer::Subprocess p(argv, env(home, "127.0.0.1", "http://127.0.0.1:9/NAT/receiver.php"));
        EXPECT_EQ(p.wait(10000), c.exit) << argv.size();
        // The row without arguments has no args[0], hence the check in the message.
        EXPECT_EQ(p.readAll(1000), c.out) << (c.args.empty() ? "" : c.args[0]);
    }
}

TEST(QloricaProgram, VerboseOnlyPostsTheNotRunReportAndAFailedUploadStillEndsWell)
{
    Home home;
    vxpeer::HttpReceiver receiver;
    ASSERT_TRUE(receiver.ok());
    // With -v alone no test runs, so the report holds the values for "not run": -1 throughout,
    // except for PortMap, which is 0. The body is compared whole, which also fixes the order and
    // indentation of the elements.
    vxpeer::Subprocess run({QLORICA_BIN, "-v", "127.0.0.1"},
                           env(home, "127.0.0.1", "http://" + receiver.address() + "/NAT/receiver.php"));
    EXPECT_EQ(run.wait(30000), 0);
    EXPECT_EQ(run.readAll(1000), "00");
    auto r = receiver.waitForRequest(1000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                       "<LoricaResult version=\"1.0\">\n"
                       "   <NatType value=\"-1\"/>\n"
                       "   <PortMap value=\"0\"/>\n"
                       "   <Hairpin value=\"-1\"/>\n"
                       "   <IpFragmentation value=\"-1\"/>\n"
                       "   <IpReassembly value=\"-1\"/>\n"
                       "</LoricaResult>\n");

    std::string closed;
    {
        vxpeer::HttpReceiver gone; // a free port that nobody listens on once it is gone
        closed = "http://" + gone.address() + "/NAT/receiver.php";
    }
    // The connection is refused, yet the exit code stays 0: a caller cannot learn from it whether
    // the report arrived.
    vxpeer::Subprocess failed({QLORICA_BIN, "-v", "127.0.0.1"}, env(home, "127.0.0.1", closed));
    EXPECT_EQ(failed.wait(30000), 0);
}

TEST(QloricaProgram, ARunOfEveryQuickTestAgainstLoopbackPeers)
{
    Home home;
    // The three peers are declared before the program is started, so they outlive it, and their
    // ports are known when its command line and environment are put together.
    vxpeer::StunTestServer stun;
    vxpeer::ChargenStub chargen;
    vxpeer::HttpReceiver receiver;
    ASSERT_TRUE(stun.ok() && chargen.ok() && receiver.ok());
    vxpeer::Subprocess run({QLORICA_BIN, "-vmfsipb", "-a", "4", "--rtt", stun.hostPort()},
                           env(home, chargen.address(), "http://" + receiver.address() + "/NAT/receiver.php"));
    EXPECT_EQ(run.wait(60000), 0);
    auto r = receiver.waitForRequest(1000);
    ASSERT_TRUE(r);
    // Measured values differ from run to run, so the body is matched against a pattern, and
    // regex_match requires it to fit from end to end. The pattern is built with the same 4 that
    // follows -a; change both together.
    std::regex shape = vxtest::loopbackReportShape(4);
    EXPECT_TRUE(std::regex_match(r->body, shape)) << r->body;
}

} // namespace
