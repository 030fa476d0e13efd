// Events dispatched per second through a machine set of 100 machines, and log
// lines written per second. Run: build/bench/statemachine/bench_statemachine
#include "base/Log.h"
#include "velmar/clientDriver/MachineSet.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <unistd.h>

#define VX_SUBSYSTEM ::vx::Log::SM

using namespace Velmar;

namespace {

// Carries a code and the name of the one machine meant to take it; CodePredicate checks both.
class CodeEvent : public Event
{
public:
    CodeEvent(int code, std::string target) : code(code), target(std::move(target)) {}
    std::ostream& print(std::ostream& os) const override { return os << "CodeEvent[" << code << "]"; }
    int code;
    std::string target;
};

class CodePredicate : public TransitionPredicate
{
public:
    explicit CodePredicate(int code) : code(code) {}
    // An event of another type, or a null one, makes the cast yield null and so does not match. An
    // event with code 1 and target "m7" passes the code test on every machine that offers it, but
    // the name test on m7 alone.
    bool match(const Event* e, const MachineType&, const std::string& name) const override
    {
        auto* c = dynamic_cast<const CodeEvent*>(e);
        return c && c->code == code && c->target == name;
    }
    int code;
};

struct Sink
{
    long n = 0;
    void act(const MachineType&, const std::string&, Machine&, const State&, const Transition&, const Event*,
             const State&)
    {
        ++n;
    }
};

// The states and transitions that all bench machines share. The transitions and their actions hold
// addresses of members, so a Graph must stay where it was built; a copy would point into the
// original.
struct Graph
{
    MachineType type{"Bench"};
    State a{"a"}, b{"b"};
    // Both transitions wait for code 1, so the same kind of event moves a machine from a to b and
    // back again, and there is a way out of either state however long the run is.
    Transition ab{&a, "a_go", &b, new CodePredicate(1)};
    Transition ba{&b, "b_go", &a, new CodePredicate(1)};
    Sink sink;
    Graph()
    {
        ab.actions += std::make_pair(&sink, &Sink::act);
        ba.actions += std::make_pair(&sink, &Sink::act);
    }
};

Graph& graph()
{
    // Built on the first call and kept until the program ends, so the pointers that machines take
    // into it stay valid.
    static Graph g;
    return g;
}

class BenchMachine : public Machine
{
public:
    explicit BenchMachine(std::string name) : Machine(graph().type, std::move(name))
    {
        addState(&graph().a);
        addState(&graph().b);
        addTransition(&graph().ab);
        addTransition(&graph().ba);
        // Starting in a makes a_go the transition that a machine's first event fires.
        setState(&graph().a);
    }
    Machine* clone(const std::string& n) const override { return new BenchMachine(*this, n); }

private:
    BenchMachine(const BenchMachine& o, const std::string& n) : Machine(o, n) {}
};

// Every event is offered to all 100 machines; one of them takes it.
void BM_DispatchHundredMachines(benchmark::State& state)
{
    vx::Log::setLevel(vx::Log::Warning); // the release default logs at INFO; see the logging benchmark
    std::vector<std::unique_ptr<BenchMachine>> machines;
    // machines owns the objects and the set gets bare pointers. The set is declared later, so it
    // is destroyed first, while those pointers are still good.
    MachineSet set;
    for (int i = 0; i < 100; ++i)
    {
        machines.push_back(std::make_unique<BenchMachine>("m" + std::to_string(i)));
        set.add(machines.back().get());
    }
    const int batch = static_cast<int>(state.range(0));
    int i = 0;
    for (auto _ : state)
    {
        // i runs on across passes, so the targets rotate: a batch of 1 goes to m0, then m1 and so
        // on, while a batch of 100 gives each machine one event.
        for (int k = 0; k < batch; ++k)
            set.enqueue(new CodeEvent(1, machines[(i++) % 100]->name()));
        set.process();
    }
    // Counts events, not offers: a batch of 100 is 100 items, though it means 10,000 offers to
    // machines.
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_DispatchHundredMachines)->Arg(1)->Arg(100);

// The same with the logger at INFO writing to a file, as the program runs by default.
void BM_DispatchHundredMachinesLoggingInfo(benchmark::State& state)
{
    // The process id keeps two runs at the same time from writing to one file.
    auto path = std::filesystem::temp_directory_path() / ("vxbench-" + std::to_string(::getpid()) + ".log");
    vx::Log::initialize(vx::Log::File, vx::Log::Info, "Vemvox", path.string(), 10000);
    std::vector<std::unique_ptr<BenchMachine>> machines;
    MachineSet set;
    for (int i = 0; i < 100; ++i)
    {
        machines.push_back(std::make_unique<BenchMachine>("m" + std::to_string(i)));
        set.add(machines.back().get());
    }
    int i = 0;
    for (auto _ : state)
    {
        for (int k = 0; k < 100; ++k)
            set.enqueue(new CodeEvent(1, machines[(i++) % 100]->name()));
        set.process();
    }
    state.SetItemsProcessed(state.iterations() * 100);
    vx::Log::shutdown();
    std::filesystem::remove(path);
    // Removing a file that does not exist is no error, so this also holds when the log did not
    // roll over.
    std::filesystem::remove(vx::Log::rollOverPath(path.string()));
}
BENCHMARK(BM_DispatchHundredMachinesLoggingInfo);

void BM_LogLinesToFile(benchmark::State& state)
{
    auto path = std::filesystem::temp_directory_path() / ("vxbench-lines-" + std::to_string(::getpid()) + ".log");
    vx::Log::initialize(vx::Log::File, vx::Log::Info, "Vemvox", path.string(), 10000);
    // Local to the function, so with four threads each one numbers its own lines.
    long n = 0;
    for (auto _ : state)
        InfoLog(<< "Handling event: CodeEvent[" << n++ << "] for machine m42 in state idle");
    // Each thread reports its own passes and the library adds them up, so the rate is for all
    // threads together.
    state.SetItemsProcessed(state.iterations());
    vx::Log::shutdown();
    std::filesystem::remove(path);
    std::filesystem::remove(vx::Log::rollOverPath(path.string()));
}
BENCHMARK(BM_LogLinesToFile)->Threads(1)->Threads(4);

void BM_LogLineBelowLevel(benchmark::State& state)
{
    // The level belongs to the whole process and earlier benchmarks change it, so it is set again
    // here; Info leaves the debug line below it.
    vx::Log::setLevel(vx::Log::Info);
    long n = 0;
    for (auto _ : state)
        DebugLog(<< "never formatted " << n++);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineBelowLevel);

} // namespace

BENCHMARK_MAIN();
