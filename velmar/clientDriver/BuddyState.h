#pragma once

#include "velmar/clientDriver/VelmarDoc.h"
#include "velmar/useragent/IUserAgent.h"

#include <atomic>
#include <ctime>
#include <iosfwd>
#include <memory>
#include <string>

namespace Velmar {

class Machine;

// A call-me request received from a contact.
class CallMeState : public VelmarDoc::CallMeInfo
{
public:
    CallMeState() = default;
    // Expires the record's lifetime from now.
    explicit CallMeState(const IUserAgent::CallMe& record);

    int importance() const override { return mImportance; }
    const std::string& message() const override { return mMessage; }
    long expires() const override { return static_cast<long>(mExpiry); }
    void markSeen() override { mSeen = true; }
    bool seen() const override { return mSeen; }

    // `seen` plays no part.
    bool operator==(const CallMeState& o) const
    {
        return mImportance == o.mImportance && mExpiry == o.mExpiry && mMessage == o.mMessage;
    }
    bool operator!=(const CallMeState& o) const { return !(*this == o); }

    int mImportance = 0;
    std::string mMessage;
    std::time_t mExpiry = 0;
    bool mSeen = false;
};

std::ostream& operator<<(std::ostream& os, const CallMeState& c);

// The core's record of one buddy: its presence as the SIP side last reported
// it, and what the core adds (call-me requests both ways, notify-me, missed
// calls, the buddy's machines).
class BuddyState : public BuddyInfo, public IUserAgent::Buddy
{
public:
    // The raw presence status of records made from the service's buddy lists
    // before any presence arrived, and of ghosts.
    static constexpr int kRawUnknown = 5;
    static constexpr int kRawPending = 4;

    explicit BuddyState(const IUserAgent::Buddy& buddy);
    explicit BuddyState(const std::string& address);
    BuddyState(const std::string& address, const std::string& displayName, int rawStatus, int friendship,
               const std::string& text);
    BuddyState(const BuddyState&) = default;
    BuddyState& operator=(const BuddyState&) = default;

    std::string displayName() const override { return IUserAgent::Buddy::displayName; }
    std::string aor() const override { return aorText(); }
    int status() const override { return toStatus(IUserAgent::Buddy::status); }
    int lastStatus() const override { return *mLastStatus; }
    int rememberStatus() override { return *mLastStatus = status(); }
    void setLastStatus(int s) override { *mLastStatus = s; }
    int callStatus() const override { return IUserAgent::Buddy::callStatus; }
    int friendshipStatus() const override { return friendship; }
    std::string statusText() const override { return callStatus() == 1 ? "In Call" : textStatus; }
    bool hasCallMe() const override { return receivedCallMe.mExpiry != 0; }
    const VelmarDoc::CallMeInfo& callMe() const override { return receivedCallMe; }
    bool callMePending() const override { return sentCallMeExp != 0; }
    bool notifyMe() const override { return notifyExp != 0; }
    VelmarDoc::ConsoleActions actions() const override;
    bool hasMissedCalls() const override { return missedCallNumber > 0; }
    int missedCalls() const override { return missedCallNumber; }
    bool callForwarding() const override { return hasCallForwarding(); }
    bool inSession() const override;
    BuddyInfo* clone() const override { return new BuddyState(*this); }

    // A ghost: a buddy asked for (or whose invitation was accepted) that has
    // not confirmed yet.
    bool isGhost() const { return IUserAgent::Buddy::status == kRawPending && textStatus == "Pending"; }
    // Copies the presence part of `other`, keeping what the core added.
    void setPresence(const IUserAgent::Buddy& other) { static_cast<IUserAgent::Buddy&>(*this) = other; }

    // Whether a presence update carries a display name: the agent leaves
    // "Unknown" (or nothing) when the document has none.
    static bool namesBuddy(const IUserAgent::Buddy& update)
    {
        return !update.displayName.empty() && update.displayName != "Unknown";
    }
    // Raw presence status to the core's contact status.
    static int toStatus(int raw);

    // The buddy's call-me machine and call-me publisher are the core's run-time
    // machines named by `aor()`; the record holds no pointer to them.
    CallMeState receivedCallMe;
    int notifyExp = 0;
    int sentCallMeExp = 0;
    int missedCallNumber = 0;
    // The status last announced to the user, shared by the record and every
    // copy made of it: the window remembers it on the copy it was handed, and
    // the record must know it at its next update, or a call-me request would
    // announce the buddy's sign-in again.
    std::shared_ptr<std::atomic<int>> mLastStatus = std::make_shared<std::atomic<int>>(-1);
};

std::ostream& operator<<(std::ostream& os, const BuddyState& b);

} // namespace Velmar
