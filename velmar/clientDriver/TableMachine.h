#pragma once

#include "velmar/clientDriver/Machine.h"

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace Velmar {

// A non-transitive action the table owns (the class itself has no virtual
// destructor, so it is only ever destroyed as this final type).
struct OwnedAction final : NonTransitiveAction
{
    using NonTransitiveAction::NonTransitiveAction;
};

// The states and transitions of one machine kind, owned together. A prototype
// and all its clones share one table; the table lives as long as any of them.
struct MachineTable
{
    State* state(const std::string& name, int timeout = 0)
    {
        states.push_back(std::make_unique<State>(name, timeout));
        return states.back().get();
    }
    Transition* external(State* from, const std::string& name, State* to, TransitionPredicate* predicate)
    {
        transitions.push_back(std::make_unique<Transition>(from, name, to, predicate));
        return transitions.back().get();
    }
    Transition* internal(State* state, const std::string& name, TransitionPredicate* predicate)
    {
        transitions.push_back(std::make_unique<Transition>(state, name, predicate));
        return transitions.back().get();
    }
    NonTransitiveAction* nonTransitive(const std::string& name, TransitionPredicate* predicate)
    {
        predicates.emplace_back(predicate);
        return &actions.emplace_back(name, predicate);
    }
    State* find(const std::string& name) const
    {
        for (const auto& s : states)
            if (s->name == name)
                return s.get();
        return nullptr;
    }

    std::vector<std::unique_ptr<State>> states;
    std::vector<std::unique_ptr<Transition>> transitions;
    std::vector<std::unique_ptr<TransitionPredicate>> predicates;
    std::list<OwnedAction> actions; // not movable; a list keeps them in place
};

// A machine over a table: its states and transitions are registered from the
// table in order, and the first state is the initial one.
class TableMachine : public Machine
{
public:
    TableMachine(const MachineType& type, std::string name, std::shared_ptr<MachineTable> table)
        : Machine(type, std::move(name)), mTable(std::move(table))
    {
        for (const auto& s : mTable->states)
            addState(s.get());
        for (const auto& t : mTable->transitions)
            addTransition(t.get());
        for (auto& a : mTable->actions)
            addNonTransitiveAction(&a);
        if (!mTable->states.empty())
            setState(mTable->states.front().get());
    }

    Machine* clone(const std::string& name) const override { return new TableMachine(*this, name); }
    const MachineTable& table() const { return *mTable; }

protected:
    TableMachine(const TableMachine& other, const std::string& name) : Machine(other, name), mTable(other.mTable) {}

private:
    std::shared_ptr<MachineTable> mTable;
};

} // namespace Velmar
