/*
 * Checks the log through the files it leaves behind: line format, file mode, roll-over by size and
 * by line count, level filter, lines from sofia-sip and the suppression of repeats. Each fixture
 * test has its own directory and starts the log there; most then write, shut the log down and
 * count or search the lines. The log is shared by the whole process, so TearDown() sends it back
 * to standard error. Two short tests at the end cover the MD5 helper and the private state
 * directory.
 */
#include "base/Clock.h"
#include "base/Log.h"
#include "base/Md5.h"

#include <gtest/gtest.h>

#include <sofia-sip/su_log.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

// The log macros take the subsystem from this name; it shows up as "Vemvox:SM" in the lines
// checked below.
#define VX_SUBSYSTEM ::vx::Log::SM

namespace fs = std::filesystem;

namespace {

class LogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Process id and test name together keep tests that run at the same time out of each
        // other's files.
        dir = fs::temp_directory_path() / ("vxlog-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "resip.log").string();
    }
    void TearDown() override
    {
        // The log is closed before its directory is deleted, then started again without a file so
        // that later tests don't write to a path that is gone.
        vx::Log::shutdown();
        vx::Log::initialize(vx::Log::Cerr, vx::Log::Info, "Vemvox");
        fs::remove_all(dir);
    }

    // A missing file gives an empty list, so a wrong path shows up as a wrong count.
    static std::vector<std::string> lines(const std::string& p)
    {
        std::ifstream in(p);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }

    fs::path dir;
    std::string path;
};

TEST_F(LogTest, LineCarriesLevelSubsystemSourceAndText)
{
    ASSERT_TRUE(vx::Log::initialize(vx::Log::File, vx::Log::Info, "Vemvox", path));
    InfoLog(<< "hello " << 42);
    DebugLog(<< "not written at INFO");
    // Read while the log is still open, so a line has to reach the file as soon as it is written
    // and not at shutdown.
    auto l = lines(path);
    ASSERT_EQ(l.size(), 1u);
    // Searching backwards from position 0 can match at the start alone, so this is a test for a
    // prefix.
    EXPECT_EQ(l[0].rfind("INFO | ", 0), 0u) << l[0];
    EXPECT_NE(l[0].find("| Vemvox:SM |"), std::string::npos) << l[0];
    EXPECT_NE(l[0].find("tests/base/LogTest.cpp:"), std::string::npos) << "source path relative to the tree: " << l[0];
    EXPECT_NE(l[0].find("| hello 42"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(LogTest, FileAboveLimitIsRolledOverAtStartExactLimitIsKept)
{
    struct Case
    {
        std::uint64_t size;
        bool rolled;
    };
    // The two sizes sit on either side of the limit: a file of exactly kRollOverBytes is
    // continued, one byte more moves it to resip2.log.
    for (Case c : {Case{vx::Log::kRollOverBytes, false}, Case{vx::Log::kRollOverBytes + 1, true}})
    {
        // Both files are removed so that the second case can't be decided by what the first one
        // left.
        fs::remove(path);
        fs::remove(vx::Log::rollOverPath(path));
        {
            std::ofstream out(path);
            out << std::string(c.size, 'x');
        }
        ASSERT_TRUE(vx::Log::initialize(vx::Log::File, vx::Log::Info, "Vemvox", path));
        InfoLog(<< "after start");
        vx::Log::shutdown();
        EXPECT_EQ(fs::exists(dir / "resip2.log"), c.rolled) << c.size;
        if (c.rolled)
        {
            // The old file must have moved whole, and the new one holds just the line written
            // after the start.
            EXPECT_EQ(fs::file_size(dir / "resip2.log"), c.size);
            EXPECT_EQ(lines(path).size(), 1u);
        }
        else
        {
            EXPECT_GT(fs::file_size(path), c.size) << "appended to";
        }
    }
}

TEST_F(LogTest, LineLimitStartsAFreshFileAndKeepsThePreviousOne)
{
    ASSERT_TRUE(vx::Log::initialize(vx::Log::File, vx::Log::Info, "Vemvox", path, 10));
    for (int i = 0; i < 25; ++i)
        InfoLog(<< "line " << i);
    vx::Log::shutdown();
    auto current = lines(path);
    auto previous = lines((dir / "resip2.log").string());
    ASSERT_EQ(current.size(), 5u);
    ASSERT_EQ(previous.size(), 10u);
    EXPECT_NE(current.back().find("line 24"), std::string::npos);
    EXPECT_NE(previous.front().find("line 10"), std::string::npos);
}

TEST_F(LogTest, ManyThreadsNeverInterleaveLines)
{
    ASSERT_TRUE(vx::Log::initialize(vx::Log::File, vx::Log::Info, "Vemvox", path));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i)
                InfoLog(<< "thread " << t << " line " << i << " end");
        });
    for (auto& th : threads)
        th.join();
    vx::Log::shutdown();
    auto l = lines(path);
    // 8 threads of 500 lines make 4000. Torn or merged lines would change this count or leave a
    // line without its closing word.
    ASSERT_EQ(l.size(), 4000u);
    for (const auto& line : l)
        ASSERT_EQ(line.substr(line.size() - 4), " end") << line;
}

TEST_F(LogTest, LevelsParseAndFilter)
{
    EXPECT_EQ(vx::Log::toLevel("debug"), vx::Log::Debug);
    EXPECT_EQ(vx::Log::toLevel("ERR"), vx::Log::Err);
    EXPECT_EQ(vx::Log::toLevel("WARNING"), vx::Log::Warning);
    // An unknown name is not an error; it falls back to Info.
    EXPECT_EQ(vx::Log::toLevel("nonsense"), vx::Log::Info);
    EXPECT_EQ(vx::Log::toLevel("NONE"), vx::Log::None);
    vx::Log::setLevel(vx::Log::Warning);
    EXPECT_TRUE(vx::Log::isLogging(vx::Log::Err));
    EXPECT_FALSE(vx::Log::isLogging(vx::Log::Info));
    // None shuts out even the most severe messages.
    vx::Log::setLevel(vx::Log::None);
    EXPECT_FALSE(vx::Log::isLogging(vx::Log::Crit));
}

TEST_F(LogTest, UnwritableFileFallsBackWithoutCrashing)
{
    // A directory stands where the log file should be, so opening it for writing fails even for
    // root.
    fs::create_directories(dir / "blocked");
    EXPECT_FALSE(vx::Log::initialize(vx::Log::File, vx::Log::Info, "Vemvox", (dir / "blocked").string()));
    InfoLog(<< "still fine");
}

TEST_F(LogTest, SofiaLinesArriveWholeUnderTheUserAgentSubsystem)
{
    ASSERT_TRUE(vx::Log::initialize(vx::Log::File, vx::Log::Info, "Vemvox", path));
    vx::Log::redirectSofiaLog();
    // The first call has no newline, so its text has to be held until the second call completes
    // the line. Written separately, they would give two lines.
    su_llog(su_log_default, 1, "tport: %s ", "bound");
    su_llog(su_log_default, 1, "to %d\n", 5060);
    vx::Log::shutdown();
    auto l = lines(path);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find("| Vemvox:UA |"), std::string::npos) << l[0];
    EXPECT_NE(l[0].find("| tport: bound to 5060"), std::string::npos) << l[0];
}

TEST_F(LogTest, ALongSofiaLineIsKeptWholeAndEndsWhereItEnds)
{
    ASSERT_TRUE(vx::Log::initialize(vx::Log::File, vx::Log::Info, "Vemvox", path));
    vx::Log::redirectSofiaLog();
    // Long enough to show whether a fixed buffer on the way cuts the text.
    const std::string message(5000, 'm');
    su_llog(su_log_default, 1, "sent:\n%s\n", message.c_str());
    su_llog(su_log_default, 1, "next\n");
    vx::Log::shutdown();
    auto l = lines(path);
    // The newline inside the first message splits it, giving "sent:", the long text and "next",
    // each as a line of its own.
    ASSERT_EQ(l.size(), 3u);
    EXPECT_NE(l[1].find("| " + message), std::string::npos);
    // The end is checked separately, because the search above would also accept extra characters
    // after the text.
    EXPECT_EQ(l[1].substr(l[1].size() - 3), "mmm");
    EXPECT_NE(l[2].find("| next"), std::string::npos) << l[2];
}

// A failing call retried in a loop logs the same line without end: beyond ten
// a second its repeats are left out, and a line says how many once the second
// has passed. Lines that differ, and the next second's, are written as before.
TEST_F(LogTest, RepeatedLinesAreLeftOutAndCounted)
{
    // Time stands still until it is advanced, so all the calls of the first storm fall into the
    // same second, however slow the machine is.
    vx::ScopedFakeClock clock;
    ASSERT_TRUE(vx::Log::initialize(vx::Log::File, vx::Log::Info, "Vemvox", path));
    vx::Log::redirectSofiaLog();
    // Each round logs one line through our own macro and one through sofia-sip, alternating, so a
    // repeat is not simply the line before. Both ways in must be limited.
    auto storm = [](int times) {
        for (int i = 0; i < times; ++i)
        {
            InfoLog(<< "accept failed: too many open files");
            su_llog(su_log_default, 1, "tport_accept(0x1): accept: %s\n", "Too many open files");
        }
    };
    storm(1000);
    // Twenty lines in the same second, more than the ten allowed for one text. All must arrive,
    // which shows that the limit is kept for each text and not for the log as a whole.
    for (int i = 0; i < 20; ++i)
        InfoLog(<< "distinct line " << i);
    // Moves to the next second, where the count of left-out lines falls due and the allowance
    // starts afresh.
    clock.advanceMs(1000);
    storm(3);
    vx::Log::shutdown();

    auto l = lines(path);
    auto count = [&](const std::string& text) {
        return std::count_if(l.begin(), l.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    // Ten of each in the first second, one count of the rest, three in the next.
    EXPECT_EQ(count("| accept failed: too many open files"), 10 + 1 + 3);
    // 1000 calls less the 10 written leave 990. The count line repeats the original text, which is
    // why it also adds the 1 in the sum above.
    EXPECT_EQ(count("| accept failed: too many open files (repeated 990 more times, left out of the log)"), 1);
    EXPECT_EQ(count("| tport_accept(0x1): accept: Too many open files"), 10 + 1 + 3);
    EXPECT_EQ(count("Too many open files (repeated 990 more times, left out of the log)"), 1);
    EXPECT_EQ(count("| distinct line "), 20);
    // The expected lines come to 14 + 14 + 20 = 48; the bound leaves room for a few others but not
    // for a storm.
    EXPECT_LT(l.size(), 60u);
}

TEST(Md5, LowerCaseHex)
{
    EXPECT_EQ(vx::md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    // A literal and a std::string with the same text must give the same digest.
    EXPECT_EQ(vx::md5Hex("alice:example.com:secret"), vx::md5Hex(std::string("alice:example.com:secret")));
    EXPECT_EQ(vx::md5Hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
}

TEST(StateDir, IsPrivateAndUnderXdgStateHome)
{
    fs::path tmp = fs::temp_directory_path() / ("vxstate-" + std::to_string(::getpid()));
    // The directory must not exist beforehand, so its presence and mode below are the work of
    // userStateDir().
    fs::remove_all(tmp);
    ::setenv("XDG_STATE_HOME", tmp.c_str(), 1);
    // The variable is needed just for this call and is unset right after, before a failed check
    // could leave the test early.
    std::string d = vx::Log::userStateDir();
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(d, (tmp / "Vemvox").string());
    struct stat st{};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    // Nobody but the owner may list or enter the directory.
    EXPECT_EQ(st.st_mode & 0777, 0700);
    fs::remove_all(tmp);
}

} // namespace
