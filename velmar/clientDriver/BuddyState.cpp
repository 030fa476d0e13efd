/*
 * Builds buddy and call-me records, maps raw presence to contact status and prints both for logs.
 * Questions about actions and sessions are passed to the running driver by address, so copies of a
 * record give the same answers as the original.
 */
#include "velmar/clientDriver/BuddyState.h"

#include "velmar/clientDriver/GUIDriver.h"

#include <ostream>

namespace Velmar {

// Turns a lifetime into a moment: 60 seconds read at time 1000 gives an expiry of 1060.
CallMeState::CallMeState(const IUserAgent::CallMe& record)
    : mImportance(record.priority), mMessage(record.text), mExpiry(std::time(nullptr) + record.expires)
{
}

std::ostream& operator<<(std::ostream& os, const CallMeState& c)
{
    return os << "CallMe: [importance=" << c.mImportance << " message=" << c.mMessage
              << " expires=" << c.mExpiry << "]";
}

BuddyState::BuddyState(const IUserAgent::Buddy& buddy) : IUserAgent::Buddy(buddy)
{
}

BuddyState::BuddyState(const std::string& address) : IUserAgent::Buddy(address)
{
    // Drops any name the base constructor set, so the record starts unnamed.
    IUserAgent::Buddy::displayName.clear();
}

BuddyState::BuddyState(const std::string& address, const std::string& name, int rawStatus, int friendshipStatus,
                       const std::string& text)
    : IUserAgent::Buddy(address, name, rawStatus, friendshipStatus, text)
{
}

// Raw 4 (pending) becomes 6, and raw 5 (unknown) becomes -1, also the starting value of the last
// announced status. Values outside 1 to 6 give 0.
int BuddyState::toStatus(int raw)
{
    switch (raw)
    {
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 4: return 6;
    case 5: return -1;
    case 6: return 4;
    default: return 0;
    }
}

VelmarDoc::ConsoleActions BuddyState::actions() const
{
    // Asked of the core's record, not of this one: a copy the user interface
    // keeps holds machine pointers that die with the record.
    GUIDriver* core = GUIDriver::self();
    // Without a running driver the buddy offers a default set of actions.
    return core ? core->buddyActions(aor()) : VelmarDoc::ConsoleActions{};
}

bool BuddyState::inSession() const
{
    GUIDriver* core = GUIDriver::self();
    return core && core->hasSession(aor());
}

std::ostream& operator<<(std::ostream& os, const BuddyState& b)
{
    return os << "BuddyState: [ aor=" << b.aor() << " displayName=" << b.displayName() << " status=" << b.status()
              << " callStatus=" << b.callStatus() << " friendshipStatus=" << b.friendshipStatus()
              << " text=" << b.statusText() << " callMe=" << b.receivedCallMe << " notifyExp=" << b.notifyExp
              << " sentCallMeExp=" << b.sentCallMeExp << " hasCallForwarding=" << (b.callForwarding() ? 1 : 0)
              << "]";
}

} // namespace Velmar
