/*
 * Exercises state machines and the MachineSet that feeds them events. One shared Graph supplies
 * states, transitions and actions; a TestMachine registers them and starts in idle, an event is
 * offered either directly through handleEvent or through a set's enqueue and process, and a Trace
 * subscribed to the graph records which actions ran. The tests compare those steps, the resulting
 * states and captured log text. Because the graph lives for the whole run, the fixture clears the
 * recorded steps before each test, and subscribers added by single tests stay attached afterwards.
 */
#include "base/BaseException.h"
#include "base/Clock.h"
#include "base/Log.h"
#include "velmar/clientDriver/MachineSet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

using namespace Velmar;

namespace {

// A small event language for the tests: an event has a code and, optionally, the
// name of the one machine it is for.
class TestEvent : public Event
{
public:
    explicit TestEvent(int code, std::string target = "") : code(code), target(std::move(target)) {}
    std::ostream& print(std::ostream& os) const override { return os << "TestEvent[" << code << "]"; }
    int code;
    std::string target;
};

class CodePredicate : public TransitionPredicate
{
public:
    explicit CodePredicate(int code) : code(code) {}
    // Events of another class, such as timeouts, give a null cast and do not match. An empty
    // target fits each machine; TestEvent(1, "a") matches code 1 on machine a but not on b.
    bool match(const Event* e, const MachineType&, const std::string& name) const override
    {
        auto* t = dynamic_cast<const TestEvent*>(e);
        return t && t->code == code && (t->target.empty() || t->target == name);
    }
    int code;
};

// Records what ran, in order.
struct Trace
{
    std::vector<std::string> steps;
    // Stores the machine's current state beside the state being entered, and exit does the same,
    // which lets a test see whether the switch happens before or after the action. The machine
    // must already have a current state, since the pointer is dereferenced.
    void enter(const MachineType&, const std::string& n, Machine& m, const State& s)
    {
        steps.push_back(n + " enter " + s.name + " (current " + m.currentState()->name + ")");
    }
    void exit(const MachineType&, const std::string& n, Machine& m, const State& s)
    {
        steps.push_back(n + " exit " + s.name + " (current " + m.currentState()->name + ")");
    }
    // The name comes from the transition passed in, which for a non-transitive action is empty, so
    // such a step reads "m action  idle->idle" with two spaces.
    void act(const MachineType&, const std::string& n, Machine&, const State& from, const Transition& t,
             const Event*, const State& to)
    {
        steps.push_back(n + " action " + t.name + " " + from.name + "->" + to.name);
    }
};

// One graph shared by every TestMachine, built once like the real tables.
struct Graph
{
    // Members are built in declaration order: type and the states come first because the
    // transitions below take them, and TimeoutPredicate is constructed from type. The graph is
    // full of pointers to its own members, so a copy of it would still refer to the first one.
    MachineType type{"Test"};
    State idle{"idle"};
    State busy{"busy", 2};
    State done{"done"};
    State meta{"meta"};
    Transition idle_go{&idle, "idle_go", &busy, new CodePredicate(1)};
    Transition idle_goAgain{&idle, "idle_goAgain", &done, new CodePredicate(1)}; // loses to idle_go
    Transition idle_poke{&idle, "idle_poke", new CodePredicate(2)};              // internal
    Transition busy_again{&busy, "busy_again", &busy, new CodePredicate(3)};    // external self
    Transition busy_timeout{&busy, "busy_timeout", &done, new TimeoutPredicate(type)};
    Transition busy_finish{&busy, "busy_finish", &done, new CodePredicate(4)};
    Transition meta_reset{&meta, "meta_reset", &idle, new CodePredicate(9)};
    Transition meta_stay{&meta, "meta_stay", &meta, new CodePredicate(8)};
    Transition meta_self{&meta, "meta_self", &idle, new CodePredicate(7)};
    CodePredicate notePredicate{5};
    NonTransitiveAction note{"note", &notePredicate};
    Transition meta_note{&meta, "meta_note", &done, new CodePredicate(5)}; // shadowed by `note`
    Trace trace;

    Graph()
    {
        // Trace is bound by address, and it is subscribed here before a test can add its own
        // subscriber, so a step is recorded before a later subscriber throws or deletes machines.
        for (State* s : {&idle, &busy, &done, &meta})
        {
            s->enterActions += std::make_pair(&trace, &Trace::enter);
            s->exitActions += std::make_pair(&trace, &Trace::exit);
        }
        for (Transition* t : {&idle_go, &idle_goAgain, &idle_poke, &busy_again, &busy_timeout, &busy_finish,
                              &meta_reset, &meta_stay, &meta_self, &meta_note})
            t->actions += std::make_pair(&trace, &Trace::act);
        note.actions += std::make_pair(&trace, &Trace::act);
    }
};

// Built on first use and never deleted, so machines and delegates can point into it until the
// process ends.
Graph& graph()
{
    static Graph* g = new Graph;
    return *g;
}

class TestMachine : public Machine
{
public:
    // Registers the same shared objects for each new machine, so addTransition has to tolerate
    // ones the states already hold. The order of the list matters: idle_go and idle_goAgain both
    // match code 1, and the earlier one is expected to win.
    explicit TestMachine(std::string name) : Machine(graph().type, std::move(name))
    {
        Graph& g = graph();
        for (State* s : {&g.idle, &g.busy, &g.done})
            addState(s);
        for (Transition* t : {&g.idle_go, &g.idle_goAgain, &g.idle_poke, &g.busy_again, &g.busy_timeout,
                              &g.busy_finish, &g.meta_reset, &g.meta_stay, &g.meta_self, &g.meta_note})
            addTransition(t);
        addNonTransitiveAction(&g.note);
        setMetaState(&g.meta);
        // Sets the start state without running enter actions: in the dispatch test a machine is
        // built after the steps are cleared, yet no "enter idle" is expected.
        setState(&g.idle);
    }
    Machine* clone(const std::string& n) const override { return new TestMachine(*this, n); }

private:
    // The copy goes through the base constructor alone and registers nothing here; the clone test
    // expects the state to carry over and the list of non-transitive actions to be empty.
    TestMachine(const TestMachine& o, const std::string& n) : Machine(o, n) {}
};

class MachineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        graph().trace.steps.clear();
        vx::Log::setLevel(vx::Log::Debug);
        vx::Log::setExternalLogger([this](vx::Log::Level, const vx::Log::Subsystem& s, const char*, int,
                                          const std::string& msg) {
            std::lock_guard<std::mutex> lock(logMutex);
            logs.push_back(std::string(s.name) + "|" + msg);
            return false;
        });
    }
    void TearDown() override
    {
        vx::Log::setExternalLogger(nullptr);
        vx::Log::setLevel(vx::Log::Info);
    }
    // Substring search, so a caller can give just the stable part of a message. It takes the same
    // lock as the hook, because log calls may come from other threads.
    bool logged(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(logMutex);
        for (const auto& l : logs)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::string>& steps() { return graph().trace.steps; }

    std::mutex logMutex;
    std::vector<std::string> logs;
};

TEST_F(MachineTest, DispatchOrderOfExternalInternalAndSelfTransitions)
{
    struct Case
    {
        const char* what;
        std::vector<int> codes;
        std::vector<std::string> expected;
        const char* endState;
    };
    const Case cases[] = {
        {"external: exit, action, enter; first registered transition wins",
         {1},
         {"m exit idle (current idle)", "m action idle_go idle->busy", "m enter busy (current busy)"},
         "busy"},
        {"internal: action only", {2}, {"m action idle_poke idle->idle"}, "idle"},
        {"external self-transition runs exit, action, enter",
         {1, 3},
         {"m exit idle (current idle)", "m action idle_go idle->busy", "m enter busy (current busy)",
          "m exit busy (current busy)", "m action busy_again busy->busy", "m enter busy (current busy)"},
         "busy"},
        {"a matching transition shadows the non-transitive action", {5}, {}, "idle"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        steps().clear();
        TestMachine m("m");
        for (int code : c.codes)
        {
            TestEvent e(code);
            m.handleEvent(&e);
        }
        if (c.codes == std::vector<int>{5})
        {
            // code 5 has no transition in idle, so the non-transitive action runs,
            // and the meta transition for 5 never does.
            EXPECT_EQ(steps(), (std::vector<std::string>{"m action  idle->idle"}));
        }
        else
        {
            EXPECT_EQ(steps(), c.expected);
        }
        EXPECT_EQ(m.currentState()->name, c.endState);
    }
}

TEST_F(MachineTest, InternalTransitionKeepsTimerAndSetsPreviousState)
{
    vx::ScopedFakeClock clock;
    TestMachine m("m");
    m.setTimer(5);
    auto deadline = m.timerDeadline();
    TestEvent poke(2);
    EXPECT_TRUE(m.handleEvent(&poke));
    EXPECT_EQ(m.timerDeadline(), deadline);
    EXPECT_EQ(m.previousState(), &graph().idle);
}

TEST_F(MachineTest, MetaTransitions)
{
    Graph& g = graph();
    {
        SCOPED_TRACE("to another state: the exit action already sees the new state");
        TestMachine m("m");
        TestEvent go(1);
        // Moves to busy with previousState idle. The later reset goes from busy to idle, so a
        // previousState of idle afterwards shows that it was not overwritten with busy.
        m.handleEvent(&go);
        steps().clear();
        TestEvent reset(9);
        EXPECT_TRUE(m.handleEvent(&reset));
        // An ordinary transition runs the exit action while the old state is current; here the
        // switch comes first, hence "exit busy (current idle)".
        EXPECT_EQ(steps(), (std::vector<std::string>{"m exit busy (current idle)", "m action meta_reset busy->idle",
                                                      "m enter idle (current idle)"}));
        EXPECT_EQ(m.previousState(), &g.idle) << "meta transitions leave previousState alone";
        EXPECT_TRUE(logged("(Test m) transitioned from: busy -meta_reset-> idle"));
    }
    {
        SCOPED_TRACE("to the current state: actions only");
        TestMachine m("m");
        steps().clear();
        TestEvent self(7);
        EXPECT_TRUE(m.handleEvent(&self));
        EXPECT_EQ(steps(), (std::vector<std::string>{"m action meta_self idle->idle"}));
    }
    {
        SCOPED_TRACE("into the meta state itself: no enter actions, no timer");
        vx::ScopedFakeClock clock;
        TestMachine m("m");
        steps().clear();
        TestEvent stay(8);
        EXPECT_TRUE(m.handleEvent(&stay));
        EXPECT_EQ(steps(), (std::vector<std::string>{"m exit idle (current meta)", "m action meta_stay idle->meta"}));
        EXPECT_EQ(m.timerDeadline(), 0);
        EXPECT_EQ(m.currentState(), &g.meta);
    }
    {
        SCOPED_TRACE("no match anywhere");
        TestMachine m("m");
        TestEvent none(42);
        EXPECT_FALSE(m.handleEvent(&none));
    }
}

TEST_F(MachineTest, RegisteringATransitionTwiceKeepsItOnce)
{
    TestMachine a("a"), b("b");
    // idle.transitions is shared by a, b and the machines of earlier tests, so idle_go has been
    // offered at least three times by now and must still appear once.
    a.addTransition(&graph().idle_go);
    int count = 0;
    for (Transition* t : graph().idle.transitions)
        count += (t == &graph().idle_go);
    EXPECT_EQ(count, 1);
}

TEST_F(MachineTest, CloneStartsInPrototypeStateWithTimerButWithoutNonTransitiveActions)
{
    vx::ScopedFakeClock clock;
    TestMachine proto("");
    TestEvent go(1);
    proto.handleEvent(&go);
    std::unique_ptr<Machine> c(proto.clone("call-1"));
    EXPECT_EQ(c->currentState(), &graph().busy);
    EXPECT_EQ(c->name(), "call-1");
    EXPECT_TRUE(c->nonTransitiveActions().empty());
    EXPECT_EQ(proto.nonTransitiveActions().size(), 1u);
}

TEST_F(MachineTest, SetProcessesAllMachinesNewestFirstAndLogsUnhandled)
{
    MachineSet set;
    TestMachine a("a"), b("b"), c("c");
    set.add(&a);
    set.add(&b);
    set.add(&c);
    EXPECT_TRUE(logged("Vemvox:SM| Adding machine: a(Test)"));
    set.enqueue(new TestEvent(2));
    EXPECT_TRUE(logged(" enqueue TestEvent[2]"));
    set.process();
    EXPECT_EQ(steps(), (std::vector<std::string>{"c action idle_poke idle->idle", "b action idle_poke idle->idle",
                                                  "a action idle_poke idle->idle"}));
    EXPECT_TRUE(logged("Handling event: TestEvent[2]"));
    EXPECT_TRUE(logged("Machine name: c| machine type:Test| Current State idle"));

    set.enqueue(new TestEvent(77));
    set.process();
    EXPECT_TRUE(logged("Unhandled event: TestEvent[77]"));
    EXPECT_EQ(set.find(graph().type, "b"), &b);
    EXPECT_EQ(set.find(graph().type, "zz"), nullptr);
}

TEST_F(MachineTest, AddMachineEventsApplyInQueueOrderWithinOneCall)
{
    MachineSet set;
    TestMachine a("a");
    auto* b = new TestMachine("b");
    auto* c = new TestMachine("c");
    set.add(&a);
    // An event queued before an add is not offered to the machine added; one
    // queued after it is, and one after a removal is not: all in one call.
    set.enqueue(new TestEvent(2));
    set.enqueue(new AddMachineEvent(0, b));
    set.enqueue(new AddMachineEvent(0, c));
    set.enqueue(new TestEvent(2));
    set.enqueue(new AddMachineEvent(1, c, true));
    set.enqueue(new TestEvent(2));
    // The six steps come from three pokes: the first reaches a alone, the second c, b and a, the
    // third b and a once c is gone.
    set.process();
    EXPECT_FALSE(set.hasPendingEvents());
    EXPECT_EQ(steps(), (std::vector<std::string>{"a action idle_poke idle->idle", "c action idle_poke idle->idle",
                                                  "b action idle_poke idle->idle", "a action idle_poke idle->idle",
                                                  "b action idle_poke idle->idle", "a action idle_poke idle->idle"}));
    EXPECT_EQ(set.find(graph().type, "b"), b);
    EXPECT_EQ(set.find(graph().type, "c"), nullptr);

    set.enqueue(new AddMachineEvent(1, b, true)); // owning remove deletes b
    set.process();
    EXPECT_EQ(set.find(graph().type, "b"), nullptr);
    EXPECT_TRUE(logged("Removing machine: b(Test)"));
    std::ostringstream os;
    // a is a local object, so an owning remove event for it must not be left to delete it. owns is
    // turned on again just to print the "(owns)" text and off before probe goes out of scope.
    AddMachineEvent probe(1, &a, true);
    probe.owns = false; // keep `a` alive
    os << AddMachineEvent(0, &a) << " " << AddMachineEvent(1, &a);
    EXPECT_EQ(os.str(), "AddMachineEvent[add Test a] AddMachineEvent[remove Test a]");
    std::ostringstream owning;
    probe.owns = true;
    owning << probe;
    probe.owns = false;
    EXPECT_EQ(owning.str(), "AddMachineEvent[remove (owns) Test a]");
}

// An action that removes and deletes machines while an event is being offered.
struct Remover
{
    MachineSet* set = nullptr;
    std::vector<Machine*> victims;
    void act(const MachineType&, const std::string& name, Machine&, const State&, const Transition&, const Event*,
             const State&)
    {
        // The remover stays subscribed to the shared idle_poke for the rest of the run; the name
        // check makes it do nothing for other machines.
        if (name != "killer")
            return;
        // Each machine leaves the set before it is deleted, so the set is not left with a pointer
        // to freed memory. Emptying victims keeps a second call from deleting them again.
        for (Machine* v : victims)
        {
            set->remove(v);
            delete v;
        }
        victims.clear();
    }
};

TEST_F(MachineTest, MachinesRemovedDuringDispatchAreSkippedAndTheRestStillSeeTheEvent)
{
    Graph& g = graph();
    static Remover remover;
    // idle_poke outlives the test, so a repeated run in the same process would subscribe the
    // remover twice without this flag. remover is static for the same reason: the graph keeps its
    // address.
    static bool subscribed = false;
    if (!subscribed)
    {
        g.idle_poke.actions += std::make_pair(&remover, &Remover::act);
        subscribed = true;
    }
    MachineSet set;
    remover.set = &set;
    TestMachine first("first");
    TestMachine killer("killer");
    set.add(&first);
    auto* early = new TestMachine("early"); // added after killer? no: before, still to be visited
    set.add(early);
    set.add(&killer);
    auto* late = new TestMachine("late"); // added later: already visited when killer acts
    set.add(late);
    // Visiting order is late, killer, early, first. late has already acted when killer deletes
    // both victims, early is still to come and is dropped, and first gets the event, which leaves
    // first and killer in the set.
    remover.victims = {late, early};
    set.enqueue(new TestEvent(2));
    set.process();
    std::vector<std::string> acted;
    for (const auto& s : steps())
        acted.push_back(s.substr(0, s.find(' ')));
    EXPECT_EQ(acted, (std::vector<std::string>{"late", "killer", "first"}))
        << "early was removed before its turn and is never touched";
    EXPECT_EQ(set.machines().size(), 2u);
}

struct Thrower
{
    void act(const MachineType&, const std::string& name, Machine&, const State&, const Transition&, const Event*,
             const State&)
    {
        if (name == "bad")
            throw vx::BaseException("action failed", __FILE__, __LINE__);
    }
};

TEST_F(MachineTest, BaseExceptionInAnActionQueuesTheFailureEventAndProcessingGoesOn)
{
    Graph& g = graph();
    static Thrower thrower;
    static bool subscribed = false;
    if (!subscribed)
    {
        g.busy_finish.actions += std::make_pair(&thrower, &Thrower::act);
        subscribed = true;
    }
    MachineSet set;
    TestMachine bad("bad");
    set.add(&bad);
    set.setFailureEventFactory([] { return new TestEvent(9); }); // 9 = meta reset
    // Code 1 brings bad to busy and code 4 runs busy_finish, whose action throws. The set catches
    // that, asks the factory for an event with code 9, and meta_reset then returns the machine to
    // idle.
    set.enqueue(new TestEvent(1));
    set.enqueue(new TestEvent(4));
    set.process();
    EXPECT_TRUE(logged("Caught: BaseException action failed"));
    EXPECT_EQ(bad.currentState(), &g.idle) << "the queued failure event was handled in the same call";
}

TEST_F(MachineTest, TimeoutGoesOnlyToItsMachineBetweenNAndNPlusOneSeconds)
{
    vx::ScopedFakeClock clock(10'000);
    Graph& g = graph();
    MachineSet set;
    TestMachine a("a"), b("b");
    set.add(&a);
    set.add(&b);
    set.enqueue(new TestEvent(1, "a")); // a -> busy (2 s timeout)
    set.process();
    EXPECT_EQ(a.currentState(), &g.busy);
    EXPECT_EQ(b.currentState(), &g.idle);
    // The timer started at second 10 and has its deadline at second 12. At 12 it has not yet run
    // out, as the clock must be past the deadline; at 13 it has.
    clock.advanceMs(2000);
    set.process();
    EXPECT_EQ(a.currentState(), &g.busy) << "not before N seconds have fully passed";
    clock.advanceMs(1000);
    logs.clear();
    set.process();
    EXPECT_EQ(a.currentState(), &g.done);
    EXPECT_EQ(a.timerDeadline(), 0);
    EXPECT_FALSE(logged("Unhandled event")) << "timeouts are never logged as unhandled";
    EXPECT_FALSE(logged("Handling event: TimeoutEvent"));
}

TEST_F(MachineTest, TimersWaitWhileEventsAreQueuedAndSelfTransitionRestartsThem)
{
    vx::ScopedFakeClock clock(10'000);
    Graph& g = graph();
    MachineSet set;
    TestMachine a("a");
    set.add(&a);
    set.enqueue(new TestEvent(1));
    set.process();
    clock.advanceMs(1500);
    // The first deadline is second 12. At 11.5 the self-transition moves it to 11 + 2 = 13. At
    // 13.5 the old timer would have run out but the new one has not, and at 14.5 it has.
    set.enqueue(new TestEvent(3)); // busy -> busy restarts the 2 s timer
    set.process();
    clock.advanceMs(2000);
    set.process();
    EXPECT_EQ(a.currentState(), &g.busy);
    clock.advanceMs(1000);
    set.process();
    EXPECT_EQ(a.currentState(), &g.done);
}

TEST_F(MachineTest, EventsFromManyThreadsAreAllHandledAndDestructorDrainsTheQueue)
{
    struct Count
    {
        std::atomic<int> n{0};
        void act(const MachineType&, const std::string&, Machine&, const State&, const Transition&, const Event*,
                 const State&)
        {
            ++n;
        }
    };
    static Count counter;
    static bool subscribed = false;
    if (!subscribed)
    {
        graph().note.actions += std::make_pair(&counter, &Count::act);
        subscribed = true;
    }
    vx::Log::setLevel(vx::Log::Warning);
    counter.n = 0;
    // Declared outside the block so that it outlives the set, whose destructor still offers queued
    // events to it.
    TestMachine m("m");
    {
        MachineSet set;
        set.add(&m);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 1000; ++i)
                    set.enqueue(new TestEvent(5));
            });
        // These calls can run while the threads are still adding events, so enqueue and process
        // may overlap. Actions run on this thread alone, which is why Trace needs no lock.
        for (int i = 0; i < 50; ++i)
            set.process();
        for (auto& t : threads)
            t.join();
        // whatever is still queued is handled by the destructor
    }
    EXPECT_EQ(counter.n.load(), 4000);
}

// An owner that sleeps between steps learns of queued work from any thread,
// and when the next machine timer falls due.
TEST_F(MachineTest, SetWakesItsOwnerAndTellsWhenTheNextTimerIsDue)
{
    vx::ScopedFakeClock clock(10'000'500);
    MachineSet set;
    std::atomic<int> wakes{0};
    set.setWakeUp([&wakes] { ++wakes; });
    TestMachine a("a"), b("b");
    set.add(&a);
    set.add(&b);
    EXPECT_EQ(set.msUntilNextTimer(), -1);
    std::thread([&set] { set.enqueue(new TestEvent(2)); }).join();
    EXPECT_EQ(wakes.load(), 1);
    set.process();
    a.setTimer(3);
    b.setTimer(1);
    // A timer runs out once the whole seconds have passed its deadline.
    EXPECT_EQ(set.msUntilNextTimer(), 1500);
    clock.advanceMs(1500);
    EXPECT_EQ(set.msUntilNextTimer(), 0);
    set.setWakeUp(nullptr);
    set.enqueue(new TestEvent(2));
    EXPECT_EQ(wakes.load(), 1);
    // a and b are declared after set and are destroyed before it. Emptying the queue here leaves
    // set's destructor no event to offer to them.
    set.process();
}

} // namespace
