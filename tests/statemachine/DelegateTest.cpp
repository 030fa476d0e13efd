/*
 * Checks how a Delegate calls its subscribers: in the order they were added, once per
 * subscription, with references passed through as references. Each test builds Recorder objects
 * around one local log vector, subscribes their member functions as object and method pairs, fires
 * the delegate and compares the log with the expected calls. The recorders and the log are bound
 * by address, so they have to outlive the firings. Where a test compares several firings, it
 * clears the log in between.
 */
#include "velmar/clientDriver/Delegate.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Recorder
{
    explicit Recorder(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
    void hit(int v, const std::string& s) { log->push_back(name + ":" + std::to_string(v) + s); }
    void boom(int, const std::string&) { throw std::runtime_error("boom " + name); }
    void ref(int& v) { v += 1; log->push_back(name); }
    std::vector<std::string>* log;
    std::string name;
};

using D = Delegate<void(int, const std::string&)>;

TEST(Delegate, FiresOldestSubscriberFirstAndNothingWhenEmpty)
{
    std::vector<std::string> log;
    D d;
    d(1, "x"); // nobody subscribed
    Recorder a(&log, "A"), b(&log, "B"), c(&log, "C");
    d += std::make_pair(&a, &Recorder::hit);
    d += std::make_pair(&b, &Recorder::hit);
    d += std::make_pair(&c, &Recorder::hit);
    d += std::make_pair(&a, &Recorder::hit); // twice means twice
    d(7, "!");
    EXPECT_EQ(log, (std::vector<std::string>{"A:7!", "B:7!", "C:7!", "A:7!"}));
}

TEST(Delegate, ForwardingNodeHoldsTheSourceAsItWas)
{
    std::vector<std::string> log;
    Recorder x(&log, "X"), y(&log, "Y"), z(&log, "Z"), own(&log, "own");
    D source, forward;
    source += std::make_pair(&x, &Recorder::hit);
    source += std::make_pair(&y, &Recorder::hit);
    // forward takes X and Y, the subscribers source has at this moment. Z joins source later, so
    // firing forward gives X, Y, own while firing source gives X, Y, Z.
    forward += source;
    forward += std::make_pair(&own, &Recorder::hit);
    source += std::make_pair(&z, &Recorder::hit);

    forward(1, "");
    EXPECT_EQ(log, (std::vector<std::string>{"X:1", "Y:1", "own:1"}));
    log.clear();
    source(2, "");
    EXPECT_EQ(log, (std::vector<std::string>{"X:2", "Y:2", "Z:2"}));
}

TEST(Delegate, CopiesAreDeepAndSelfAssignmentKeepsSubscribers)
{
    std::vector<std::string> log;
    Recorder a(&log, "A"), b(&log, "B"), n(&log, "N");
    D first;
    first += std::make_pair(&a, &Recorder::hit);
    first += std::make_pair(&b, &Recorder::hit);
    D copy(first);
    copy += std::make_pair(&n, &Recorder::hit);

    first(1, "");
    EXPECT_EQ(log, (std::vector<std::string>{"A:1", "B:1"}));
    log.clear();
    copy(2, "");
    EXPECT_EQ(log, (std::vector<std::string>{"A:2", "B:2", "N:2"}));

    log.clear();
    // alias names the same object as first, so an assignment that dropped the old chain before
    // copying the right-hand side would lose A and B here.
    D& alias = first;
    first = alias;
    first(3, "");
    EXPECT_EQ(log, (std::vector<std::string>{"A:3", "B:3"}));

    log.clear();
    first = copy; // overwrite drops the old chain
    first(4, "");
    EXPECT_EQ(log, (std::vector<std::string>{"A:4", "B:4", "N:4"}));
}

TEST(Delegate, ThrowingSubscriberEndsTheFiring)
{
    std::vector<std::string> log;
    Recorder a(&log, "A"), b(&log, "B"), c(&log, "C");
    D d;
    d += std::make_pair(&a, &Recorder::hit);
    d += std::make_pair(&b, &Recorder::boom);
    d += std::make_pair(&c, &Recorder::hit);
    EXPECT_THROW(d(1, ""), std::runtime_error);
    EXPECT_EQ(log, (std::vector<std::string>{"A:1"}));
}

TEST(Delegate, ReferencesStayReferences)
{
    std::vector<std::string> log;
    Recorder a(&log, "A"), b(&log, "B");
    Delegate<void(int&)> d;
    d += std::make_pair(&a, &Recorder::ref);
    d += std::make_pair(&b, &Recorder::ref);
    // v goes 0, 1, 2 as both subscribers add to the same variable; a copy made on the way would
    // leave it below 2.
    int v = 0;
    d(v);
    EXPECT_EQ(v, 2);
}

} // namespace
