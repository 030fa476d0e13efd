/*
 * Keeps the process-wide host pointer and supplies a host that passes requests on to the core and
 * clicks to two handlers. A missing core gives null or default results and drops a category
 * change, so rows need no test of their own. Both the installed host and the core are held as
 * plain pointers and are not deleted here.
 */
#include "velmar/Vemvox-QT/widgets/ContactTreeHost.h"

namespace {
IContactTreeHost* gHost = nullptr;
} // namespace

// Whoever installs a host has to pass null here before destroying it, or rows would reach a dead
// object.
void setContactTreeHost(IContactTreeHost* host)
{
    gHost = host;
}

IContactTreeHost* contactTreeHost()
{
    return gHost;
}

CoreContactTreeHost::CoreContactTreeHost(Velmar::VelmarDoc* core, std::function<void()> onMissedCalls,
                                         std::function<void()> onCallMes)
    : mCore(core), mOnMissedCalls(std::move(onMissedCalls)), mOnCallMes(std::move(onCallMes))
{
}

std::unique_ptr<Velmar::BuddyInfo> CoreContactTreeHost::getBuddy(const std::string& id)
{
    return mCore ? mCore->getBuddy(id) : nullptr;
}

Velmar::VelmarDoc::ConsoleActions CoreContactTreeHost::buddyActions(const std::string& id)
{
    return mCore ? mCore->buddyActions(id) : Velmar::VelmarDoc::ConsoleActions();
}

void CoreContactTreeHost::setBuddyCategory(const std::string& accountId, const std::string& category)
{
    if (mCore)
        mCore->setBuddyCategory(accountId, category);
}

void CoreContactTreeHost::onMonitorPanelMissedCallsClicked()
{
    // Calling an empty std::function throws, so this test is what makes the handler optional.
    if (mOnMissedCalls)
        mOnMissedCalls();
}

void CoreContactTreeHost::onMonitorPanelCallMesClicked()
{
    if (mOnCallMes)
        mOnCallMes();
}

QString buddyDisplayName(const Velmar::BuddyInfo* buddy)
{
    if (!buddy)
        return QString();
    return QString::fromStdString(buddy->displayName());
}
