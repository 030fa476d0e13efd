/*
 * Runs the command-line parser and the restart bookkeeping on hand-made argument vectors and
 * compares the results field by field. Both parsers get their input through the same small helper,
 * which owns the strings and hands out pointers to them, so a test can also look at what the
 * parser did to the arguments. Restart counting is driven by passing each result in as the next
 * state, with times given as plain numbers, so the checks do not depend on the clock.
 */
#include "velmar/Vemvox-QT/app/CommandLine.h"
#include "velmar/Vemvox-QT/app/CrashGuard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace {

// argv with writable strings, as a program gets it.
struct Args
{
    // The program name goes in before the pointers are taken, because inserting moves the strings
    // and can reallocate the vector. The pointers refer to this object's own storage, so storage
    // must not change afterwards.
    explicit Args(std::vector<std::string> items) : storage(std::move(items))
    {
        storage.insert(storage.begin(), "vemvox");
        for (auto& s : storage)
            pointers.push_back(s.data());
        // argv ends with a null pointer that argc does not count: for "-sip 5550100" argc is 3 and
        // there are four pointers.
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage.size()); }
    char** argv() { return pointers.data(); }
    std::vector<std::string> storage;
    std::vector<char*> pointers;
};

TEST(CommandLine, TargetsAndSignIn)
{
    // The rows fix the edges of the target syntax. The scheme is matched with case, 1023
    // characters after it are taken and 1024 refused, and an escaped line break or zero byte
    // refuses the target. The lone byte %E9 is not valid UTF-8 and comes out as the two bytes c3
    // a9.
    const struct
    {
        std::vector<std::string> args;
        bool exit, hasTarget;
        // Null leaves the text of an accepted target unchecked, as in the row with 1023
        // characters.
        const char* target;
        const char* kind;
        const char* user;
        const char* password;
    } cases[] = {
        {{"-vemvox", "vemvoxto:alice"}, false, true, "alice", "", "", ""},
        {{"-vemvox", "vemvoxto:alice?add"}, false, true, "alice", "add", "", ""},
        {{"-vemvox", "vemvoxto:?add"}, false, true, "", "add", "", ""},
        {{"-vemvox", "alice"}, false, false, "", "", "", ""},
        {{"-vemvox", "VEMVOXTO:alice"}, false, false, "", "", "", ""},
        {{"-vemvox", "vemvoxto:J%C3%BCrgen%20M"}, false, true, "J\xc3\xbcrgen M", "", "", ""},
        {{"-vemvox", "vemvoxto:caf%E9?add"}, false, true, "caf\xc3\xa9", "add", "", ""},
        {{"-vemvox", "vemvoxto:a%0Ab"}, false, false, "", "", "", ""},
        {{"-vemvox", "vemvoxto:a%00b"}, false, false, "", "", "", ""},
        {{"-vemvox", "vemvoxto:" + std::string(1023, 'x')}, false, true, nullptr, "", "", ""},
        {{"-vemvox", "vemvoxto:" + std::string(1024, 'x')}, false, false, "", "", "", ""},
        {{"-sip", "5550100"}, false, true, "5550100", "", "", ""},
        {{"-sip"}, false, false, "", "", "", ""},
        {{"-u", "alice", "-p"}, false, false, "", "", "alice", ""},
        {{"-u", "alice", "-p", "secret"}, false, false, "", "", "alice", "secret"},
        {{"-user", "bob", "-u", "carol"}, false, false, "", "", "carol", ""},
        {{"-p", "secret", "x"}, false, false, "", "", "", "secret"},
        {{"-exit", "-sip", "5550100"}, true, false, "", "", "", ""},
        {{"-exit"}, true, false, "", "", "", ""},
        {{}, false, false, "", "", "", ""},
    };
    for (const auto& c : cases)
    {
        Args args(c.args);
        const StartupRequest r = parseCommandLine(args.argc(), args.argv());
        // The second argument is cut to 40 characters so that the long rows stay readable in a
        // failure. The empty row needs its own label, because front() on an empty vector is
        // undefined.
        const std::string label = c.args.empty() ? "(none)" : c.args.front() + " " + (c.args.size() > 1 ? c.args[1].substr(0, 40) : "");
        EXPECT_EQ(r.exitAtOnce, c.exit) << label;
        EXPECT_EQ(r.hasTarget, c.hasTarget) << label;
        if (c.hasTarget && c.target)
        {
            EXPECT_EQ(r.target.target, c.target) << label;
        }
        if (c.hasTarget)
        {
            EXPECT_EQ(r.target.kind, c.kind) << label;
        }
        EXPECT_EQ(r.user, c.user) << label;
        EXPECT_EQ(r.password, c.password) << label;
    }
}

TEST(CommandLine, PasswordIsWipedFromTheArguments)
{
    Args args({"-u", "alice", "-p", "secret"});
    const StartupRequest r = parseCommandLine(args.argc(), args.argv());
    EXPECT_EQ(r.password, "secret");
    EXPECT_STREQ(args.argv()[4], "");
    // An empty string needs just its first byte cleared, so all six bytes of "secret" are compared
    // with zero. Index 4 counts the program name as 0.
    EXPECT_EQ(std::memcmp(args.argv()[4], "\0\0\0\0\0\0", 6), 0);
    EXPECT_STREQ(args.argv()[2], "alice");
}

TEST(CrashGuard, RestartsAreCountedWithinTheWindow)
{
    using CrashGuard::RestartState;
    RestartState next;
    ASSERT_TRUE(CrashGuard::nextRestart(RestartState{}, 1000, next));
    EXPECT_EQ(next.count, 1);
    EXPECT_EQ(next.windowStart, 1000);
    RestartState state = next;
    ASSERT_TRUE(CrashGuard::nextRestart(state, 1010, next));
    // The result becomes the next input, so the calls at 1000, 1010 and 1020 bring the count to 1,
    // 2 and 3.
    state = next;
    ASSERT_TRUE(CrashGuard::nextRestart(state, 1020, next));
    EXPECT_EQ(next.count, 3);
    state = next;
    EXPECT_FALSE(CrashGuard::nextRestart(state, 1030, next)); // a fourth within a minute: no
    // The state passed in still has a count of 3, so it is the elapsed time that lets this call
    // succeed.
    ASSERT_TRUE(CrashGuard::nextRestart(state, 1000 + CrashGuard::kWindowSeconds + 1, next));
    EXPECT_EQ(next.count, 1); // a new window

    Args args({"-crash-restart", "2", "1000", "11"});
    RestartState parsed;
    ASSERT_TRUE(CrashGuard::parseRestartSwitch(args.argc(), args.argv(), parsed));
    EXPECT_EQ(parsed.count, 2);
    EXPECT_EQ(parsed.windowStart, 1000);
    EXPECT_EQ(parsed.signal, 11);
    // Three ways to fail: a count that is not a number, one value too few, and another switch with
    // the right number of values.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"-crash-restart", "x", "1", "1"},
          std::vector<std::string>{"-crash-restart", "1", "1"}, std::vector<std::string>{"-sip", "1", "2", "3"}})
    {
        Args b(bad);
        EXPECT_FALSE(CrashGuard::parseRestartSwitch(b.argc(), b.argv(), parsed));
    }
    EXPECT_STREQ(CrashGuard::crashText(SIGSEGV), "access violation");
    EXPECT_STREQ(CrashGuard::crashText(SIGFPE), "divide by zero");
    EXPECT_STREQ(CrashGuard::crashText(SIGABRT), "unspecified Structured Exception");
}

} // namespace
