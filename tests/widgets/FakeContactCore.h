/*
 * Holds the test data in public containers that a test fills and reads directly, and serves it
 * through the host interface. Constructing the core passes it to setContactTreeHost and destroying
 * it passes null, so keep one at a time and let it outlive whatever queries the host. Buddies put
 * in with add() are handed out by getBuddy() as copies, so a later edit to a stored buddy reaches
 * a test only through a fresh lookup. Category moves and panel clicks are just recorded; they
 * change no buddy.
 */
#pragma once

// What the contact tree asks of the core, kept in memory: buddy records by id,
// their actions, and the category moves asked for.

#include "velmar/Vemvox-QT/widgets/ContactTreeHost.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

class FakeBuddy : public Velmar::BuddyInfo
{
public:
    // message() returns a reference to text, so the string stays valid only as long as the buddy
    // that holds this record.
    struct CallMe : Velmar::VelmarDoc::CallMeInfo
    {
        int importance() const override { return 0; }
        const std::string& message() const override { return text; }
        long expires() const override { return 0; }
        void markSeen() override {}
        bool seen() const override { return false; }
        std::string text;
    };

    std::string name;
    std::string address;
    int presence = 0;
    bool callMeReceived = false;
    bool callMeSent = false;
    bool notify = false;
    bool forwarding = false;
    int missed = 0;
    CallMe callMeRecord;

    std::string displayName() const override { return name; }
    std::string aor() const override { return address; }
    int status() const override { return presence; }
    int lastStatus() const override { return presence; }
    // The last status mirrors presence and setLastStatus() drops its argument, so a difference
    // between old and new status cannot be staged with this fake.
    int rememberStatus() override { return presence; }
    void setLastStatus(int) override {}
    int callStatus() const override { return 0; }
    int friendshipStatus() const override { return 1; }
    std::string statusText() const override { return std::string(); }
    // This flag is independent of callMeRecord.text: a test that wants a message shown has to set
    // both.
    bool hasCallMe() const override { return callMeReceived; }
    const Velmar::VelmarDoc::CallMeInfo& callMe() const override { return callMeRecord; }
    bool callMePending() const override { return callMeSent; }
    bool notifyMe() const override { return notify; }
    Velmar::VelmarDoc::ConsoleActions actions() const override { return {}; }
    // Derived from the count, so the two cannot disagree: 0 gives false, 3 gives true.
    bool hasMissedCalls() const override { return missed > 0; }
    int missedCalls() const override { return missed; }
    bool callForwarding() const override { return forwarding; }
    bool inSession() const override { return false; }
    Velmar::BuddyInfo* clone() const override { return new FakeBuddy(*this); }
};

class FakeContactCore : public IContactTreeHost
{
public:
    FakeContactCore() { setContactTreeHost(this); }
    ~FakeContactCore() override { setContactTreeHost(nullptr); }

    FakeBuddy& add(const std::string& id, const std::string& name, int status)
    {
        // A repeated id reuses the record: address, name and presence are overwritten, while flags
        // such as notify and the missed count stay. The returned reference survives later
        // additions, because std::map does not move its elements.
        FakeBuddy& b = buddies[id];
        b.address = id;
        b.name = name;
        b.presence = status;
        return b;
    }

    std::unique_ptr<Velmar::BuddyInfo> getBuddy(const std::string& id) override
    {
        // Counted before the search, so lookups of unknown ids count too.
        ++lookups;
        auto it = buddies.find(id);
        if (it == buddies.end())
            return nullptr;
        return std::unique_ptr<Velmar::BuddyInfo>(it->second.clone());
    }
    Velmar::VelmarDoc::ConsoleActions buddyActions(const std::string& id) override
    {
        auto it = actions.find(id);
        // Uses find() rather than operator[], so asking about an unknown id yields default actions
        // without adding an entry.
        return it == actions.end() ? Velmar::VelmarDoc::ConsoleActions() : it->second;
    }
    void setBuddyCategory(const std::string& accountId, const std::string& category) override
    {
        // Appended in call order with duplicates kept, so a test can check how often and in what
        // order moves were asked for.
        moves.emplace_back(accountId, category);
    }
    void onMonitorPanelMissedCallsClicked() override { ++missedCallClicks; }
    void onMonitorPanelCallMesClicked() override { ++callMeClicks; }

    std::map<std::string, FakeBuddy> buddies;
    std::map<std::string, Velmar::VelmarDoc::ConsoleActions> actions;
    std::vector<std::pair<std::string, std::string>> moves;
    int missedCallClicks = 0;
    int callMeClicks = 0;
    long lookups = 0;
};
