// The registry of run-time machines: the one owner of every machine made per
// call, transfer, buddy and subscription.

#include "velmar/clientDriver/GUIDriver.h"

#include "base/Log.h"

#include <algorithm>

#define VX_SUBSYSTEM ::vx::Log::SM

namespace Velmar {

// An add request for a run-time machine that the core can disarm (clean-up
// deletes machines whose request is still queued).
class RegisterMachineEvent : public AddMachineEvent
{
public:
    RegisterMachineEvent(GUIDriver& core, Machine* machine) : AddMachineEvent(0, machine, false), mCore(core)
    {
        mCore.mPendingAdds.push_back(this);
    }
    ~RegisterMachineEvent() override
    {
        std::lock_guard<std::mutex> lock(mCore.mDynamicMutex);
        auto& list = mCore.mPendingAdds;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }

private:
    GUIDriver& mCore;
};

Machine* GUIDriver::registerMachine(Machine* machine)
{
    std::unique_ptr<Machine> owned(machine);
    std::lock_guard<std::mutex> lock(mDynamicMutex);
    auto key = std::make_pair(machine->type().id(), machine->name());
    auto it = mRuntime.find(key);
    if (it != mRuntime.end())
        return it->second.get();
    Machine* m = owned.get();
    mRuntime.emplace(std::move(key), std::move(owned));
    mMachineSet.enqueue(new RegisterMachineEvent(*this, m));
    return m;
}

Machine* GUIDriver::runtimeMachine(const MachineType& type, const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mDynamicMutex);
    auto it = mRuntime.find(std::make_pair(type.id(), name));
    return it == mRuntime.end() ? nullptr : it->second.get();
}

std::vector<Machine*> GUIDriver::runtimeMachines(const MachineType& type) const
{
    std::lock_guard<std::mutex> lock(mDynamicMutex);
    std::vector<Machine*> out;
    for (auto it = mRuntime.lower_bound(std::make_pair(type.id(), std::string()));
         it != mRuntime.end() && it->first.first == type.id(); ++it)
        out.push_back(it->second.get());
    return out;
}

void GUIDriver::releaseMachine(const MachineType& type, const std::string& name, bool deferred)
{
    std::unique_ptr<Machine> m;
    {
        std::lock_guard<std::mutex> lock(mDynamicMutex);
        auto it = mRuntime.find(std::make_pair(type.id(), name));
        if (it == mRuntime.end())
            return;
        m = std::move(it->second);
        mRuntime.erase(it);
        if (!deferred)
            for (AddMachineEvent* e : mPendingAdds)
                if (e->machine == m.get())
                    e->machine = nullptr;
    }
    if (deferred)
    {
        // Its add request, if still queued, comes first: the set takes it in
        // and lets it go again in queue order.
        mMachineSet.enqueue(new AddMachineEvent(1, m.release(), true));
        return;
    }
    mMachineSet.remove(m.get());
}

} // namespace Velmar
