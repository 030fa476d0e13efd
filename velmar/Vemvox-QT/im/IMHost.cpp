/*
 * Keeps the pointer to the current host, which it does not own, and offers lookups that turn a
 * missing host or core into a null or empty result, so that callers need one check.
 */
#include "velmar/Vemvox-QT/im/IMHost.h"

namespace {
IIMHost* gHost = nullptr;
} // namespace

void setIMHost(IIMHost* host)
{
    gHost = host;
}

IIMHost* imHost()
{
    return gHost;
}

std::unique_ptr<Velmar::BuddyInfo> imBuddy(IIMHost* host, const std::string& id)
{
    Velmar::VelmarDoc* core = host ? host->core() : nullptr;
    return core ? core->getBuddy(id) : nullptr;
}

Velmar::VelmarDoc::ConsoleActions imBuddyActions(IIMHost* host, const std::string& id)
{
    Velmar::VelmarDoc* core = host ? host->core() : nullptr;
    return core ? core->buddyActions(id) : Velmar::VelmarDoc::ConsoleActions();
}

IUserPreferences* imPreferences(IIMHost* host)
{
    return host ? host->userPreferences() : nullptr;
}
