/*
 * Replaces the client core with plain in-memory state: a test writes the public fields, the window
 * calls the overrides, and most of these append a line to `calls` and return a fixed value.
 * Commands change nothing else, so a test that wants a call in progress sets that state itself.
 * Buddies are handed out as copies of the records in `buddies`. The life of the core is a small
 * countdown: exit() starts it and process() advances it. The wake-up and the keyword searches may
 * be used from other threads and share one mutex, while `calls` has no lock and belongs to the GUI
 * thread.
 */
#pragma once

// A client core for the main window's tests: it records every call it gets
// ("name arg arg ..."), answers from what the test scripted (buddy records and
// their actions, the console actions, call and exit state), lets the test fire
// any of its delegates, and tells the pump when it wants the next step.

#include "velmar/clientDriver/VelmarDoc.h"
#include "velmar/clientDriver/basaltrpc/Basalt.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace mwtest {

// A record whose fields are returned as they stand. Copying it takes a snapshot: later changes to
// the original do not reach the copy, with the sole exception of `notified`, which both share.
class FakeBuddy : public Velmar::BuddyInfo
{
public:
    // The request is stored inside the buddy and copied with it, so markSeen() on a copy leaves
    // the core's record unseen.
    struct CallMe : Velmar::VelmarDoc::CallMeInfo
    {
        int importance() const override { return priority; }
        const std::string& message() const override { return text; }
        long expires() const override { return 0; }
        void markSeen() override { seenFlag = true; }
        bool seen() const override { return seenFlag; }
        std::string text;
        int priority = 1;
        bool seenFlag = false;
    };

    std::string name;
    std::string address;
    int presence = 0;
    // Shared with the core's record, as the real core's copies share it.
    std::shared_ptr<int> notified = std::make_shared<int>(0);
    // An int and not a flag, because callStatus() returns it unchanged. It is separate from the
    // core's own `inCall`.
    int inCall = 0;
    std::string text;
    // hasCallMe() looks only at this flag, not at callMeRecord, so a test that scripts a request
    // sets both.
    bool callMeReceived = false;
    bool callMeSent = false;
    bool notify = false;
    bool forwarding = false;
    // Feeds both queries: 2 makes hasMissedCalls() true and missedCalls() 2, and 0 makes the first
    // false.
    int missed = 0;
    Velmar::VelmarDoc::ConsoleActions actionSet;
    CallMe callMeRecord;

    std::string displayName() const override { return name; }
    std::string aor() const override { return address; }
    int status() const override { return presence; }
    int lastStatus() const override { return *notified; }
    // Stores the present status as the last one and returns it. With presence 1 and a last status
    // of 0, calling this on a copy makes lastStatus() 1 on the core's record too, since the write
    // goes through the shared pointer.
    int rememberStatus() override { return *notified = presence; }
    void setLastStatus(int s) override { *notified = s; }
    int callStatus() const override { return inCall; }
    int friendshipStatus() const override { return 1; }
    std::string statusText() const override { return text; }
    bool hasCallMe() const override { return callMeReceived; }
    const Velmar::VelmarDoc::CallMeInfo& callMe() const override { return callMeRecord; }
    bool callMePending() const override { return callMeSent; }
    bool notifyMe() const override { return notify; }
    Velmar::VelmarDoc::ConsoleActions actions() const override { return actionSet; }
    bool hasMissedCalls() const override { return missed > 0; }
    int missedCalls() const override { return missed; }
    bool callForwarding() const override { return forwarding; }
    bool inSession() const override { return false; }
    // The caller owns the new object. It is an ordinary copy, so it still shares `notified` with
    // this one.
    Velmar::BuddyInfo* clone() const override { return new FakeBuddy(*this); }
};

// Works from both sides: the test fills the fields before the window asks, and reads `calls`
// afterwards. An id missing from the maps is no error; each lookup has a default answer for it.
class FakeCore : public Velmar::VelmarDoc
{
public:
    // --- what the test scripts ------------------------------------------------------
    std::map<std::string, FakeBuddy> buddies;
    // Returned by consoleActions(). It starts empty, so no console action is offered until the
    // test adds some.
    ConsoleActions appActions;
    // Answers isInCall() and also callStatus(), as 1 or 0. `ringing` is independent, so a test can
    // have either without the other.
    bool inCall = false;
    bool ringing = false;
    // Call id -> the actions its session allows.
    std::map<std::string, ConsoleActions> sessions;
    // Call id -> the peer's SIP address.
    std::map<std::string, std::string> callPeers;
    // Steps until the exit counts as finished after exit() (-1: never).
    int exitSteps = 0;
    // What msUntilNextStep answers (0 work queued, -1 nothing until woken).
    std::atomic<int> nextStep{0};
    // No web server behind it: the tips page fails to load at once.
    std::string webBase;
    // Runs at the end of every process(), on the thread that called it; left empty, it is skipped.
    std::function<void()> onProcess;
    // What a keyword search answers.
    bool keywordAnswers = false;
    // Copied to the caller on every search, even when keywordAnswers is false.
    Velmar::KeywordSearchResult keywordResult;

    // --- what the test reads --------------------------------------------------------
    std::atomic<int> steps{0};
    // One line per recorded call, in the order they came. There is no lock, so only the GUI thread
    // may touch it.
    std::vector<std::string> calls;
    // Grows in step with keywordProxies: entry i of each belongs to the same search. Both are
    // written under mWakeMutex.
    std::vector<std::string> keywordAsked;
    // Whether each search came with a proxy of the caller's.
    std::vector<bool> keywordProxies;
    // Returns a copy made under the lock, so a test can read it while a worker is still searching.
    std::vector<std::string> keywordsAsked()
    {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        return keywordAsked;
    }

    // Creates the record or reuses the one with this id. Adding the same id twice replaces the
    // name, presence and actions but keeps the rest, such as missed calls. The reference stays
    // valid while other buddies are added, as a std::map does not move its elements.
    FakeBuddy& addBuddy(const std::string& id, const std::string& name, int presence)
    {
        FakeBuddy& b = buddies[id];
        b.address = id;
        b.name = name;
        b.presence = presence;
        b.actionSet = {CallBuddy, IMBuddy, SendFile, SendCallMe, SetNotify, RemoveBuddyAction};
        return b;
    }
    // Calls whose text starts with `prefix`.
    std::vector<std::string> callsOf(const std::string& prefix) const
    {
        // The prefix is compared as plain text, not by whole names: "hangup" finds "hangup c1" and
        // also "hangupAll". Add a space after the name to leave the second out.
        std::vector<std::string> out;
        for (const std::string& c : calls)
            if (c.compare(0, prefix.size(), prefix) == 0)
                out.push_back(c);
        return out;
    }
    // The whole line must match, arguments included: after callBuddy("sip:bob"), "callBuddy
    // sip:bob" is found and "callBuddy" alone is not.
    bool called(const std::string& text) const
    {
        for (const std::string& c : calls)
            if (c == text)
                return true;
        return false;
    }
    // The owner's wake-up, as a queue of the core would call it.
    void wake()
    {
        // The function is copied under the lock and called after its release. It may come back
        // into setWakeUp() or hasWakeUp(), which take the same mutex, and std::mutex cannot be
        // locked twice by one thread.
        std::function<void()> w;
        {
            std::lock_guard<std::mutex> lock(mWakeMutex);
            w = mWake;
        }
        // Calling an empty std::function throws, so without a wake-up set this does nothing.
        if (w)
            w();
    }
    bool hasWakeUp()
    {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        return static_cast<bool>(mWake);
    }

    // --- the steps and the life ------------------------------------------------------
    void process() override
    {
        // The hook runs last and so sees the new step count and countdown. With exitSteps 2, the
        // exit is finished after the second process() that follows exit(); steps taken before
        // exit() do not count.
        ++steps;
        if (mExiting && exitSteps > 0)
            --exitSteps;
        if (onProcess)
            onProcess();
    }
    bool processPending() override { record("processPending"); return false; }
    // Follows the same scripted value as msUntilNextStep(): only 0 means pending work, while a
    // positive delay and -1 do not.
    bool hasPendingEvents() override { return nextStep == 0; }
    void setWakeUp(std::function<void()> wake) override
    {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        // Setting an empty function removes the wake-up; hasWakeUp() is then false.
        mWake = std::move(wake);
    }
    int msUntilNextStep() override { return nextStep; }
    void exit() override { record("exit"); mExiting = true; }
    // Needs both the call to exit() and a countdown at zero. With the default of 0 the exit is
    // finished at once; -1 is never counted down and so never gets there.
    bool isExitFinished() override { return mExiting && exitSteps == 0; }
    void* initError() override { return nullptr; }
    void start() override { record("start"); }
    void login() override { record("login"); }
    void logout() override { record("logout"); }
    void setStatus(int status, const std::string& text) override { record("setStatus", status, text); }

    // --- queries ---------------------------------------------------------------------
    std::unique_ptr<Velmar::BuddyInfo> getBuddy(const std::string& id) override
    {
        // The caller gets a copy of its own, or null for an unknown id. A copy fetched earlier
        // does not show what the test changes in the record later, so the window has to ask again.
        auto it = buddies.find(id);
        return it == buddies.end() ? nullptr : std::make_unique<FakeBuddy>(it->second);
    }
    ConsoleActions buddyActions(const std::string& id) override
    {
        auto it = buddies.find(id);
        // An id without a record may still be called, and nothing more.
        return it == buddies.end() ? ConsoleActions{CallBuddy} : it->second.actionSet;
    }
    ConsoleActions consoleActions() override { return appActions; }
    ConsoleActions sessionActions(const std::string& callId) override
    {
        const auto it = sessions.find(callId);
        // An unknown call allows no actions at all.
        return it == sessions.end() ? ConsoleActions() : it->second;
    }
    // There is no audio behind this core and, below, no preferences either: these queries return
    // null.
    Velmar::IAudioControl* audioControl() override { return nullptr; }
    bool isInCall() override { return inCall; }
    bool hasRingingCall() override { return ringing; }
    Velmar::IVelmarPreferences* preferences() override { return nullptr; }
    Velmar::IVelmarPreferences* preferences() const override { return nullptr; }
    // A proxy no test calls: only its presence is looked at.
    std::unique_ptr<Velmar::Basalt> createServiceProxy() override { return std::make_unique<Velmar::Basalt>(); }
    std::string clientVersion() override { return "test"; }
    std::string webBaseUrl() override { return webBase; }
    std::string webDomain() override { return "127.0.0.1"; }
    std::string displayName() override { return "Tester"; }
    std::string sipDomain() override { return "vemvox.test"; }
    std::string balanceUrl() override { return std::string(); }
    int status() override { return 0; }
    int callStatus() override { return inCall ? 1 : 0; }

    // --- everything else is recorded --------------------------------------------------
    void startTuning() override { record("startTuning"); }
    void finishTuning() override { record("finishTuning"); }
    // Only the line "callBuddy sip:bob" comes of this. No session is created and `inCall` keeps
    // the value the test gave it; the commands after it work the same way.
    void callBuddy(const std::string& buddy) override { record("callBuddy", buddy); }
    void rejectCall(const std::string& callId) override { record("rejectCall", callId); }
    void rejectRingingCall() override { record("rejectRingingCall"); }
    void hangup(const std::string& callId) override { record("hangup", callId); }
    void hangupAll() override { record("hangupAll"); }
    void answer(const std::string& callId) override { record("answer", callId); }
    void hold(const std::string& callId) override { record("hold", callId); }
    void resume(const std::string& callId) override { record("resume", callId); }
    // The arguments follow in order, separated by single spaces: "setCallMe sip:bob 2 hello 60".
    // An empty message leaves two spaces in a row, which an exact comparison has to include.
    void setCallMe(const std::string& buddy, int importance, const std::string& message, int expires) override { record("setCallMe", buddy, importance, message, expires); }
    void clearCallMe(const std::string& buddy) override { record("clearCallMe", buddy); }
    void setNotify(const std::string& buddy) override { record("setNotify", buddy); }
    void clearNotify(const std::string& buddy) override { record("clearNotify", buddy); }
    void clearMissedCall(const std::string& buddy) override { record("clearMissedCall", buddy); }
    void clearMissedCalls() override { record("clearMissedCalls"); }
    void clearAllCallMes() override { record("clearAllCallMes"); }
    void clearAllNotifications(const std::string& buddy) override { record("clearAllNotifications", buddy); }
    void callEmail(const std::string& email, const std::string& extension) override { record("callEmail", email, extension); }
    void callNumber(const std::string& number) override { record("callNumber", number); }
    bool callUri(const std::string& uri, const std::string& paramName, const std::string& paramValue) override { record("callUri", uri, paramName, paramValue); return false; }
    bool searchKeyword(const std::string& keyword, Velmar::KeywordSearchResult& result, Velmar::Basalt* proxy) override
    {
        // Runs on a worker of the window: the record waits for the GUI thread.
        std::lock_guard<std::mutex> lock(mWakeMutex);
        // Does not go through record(), which would write to `calls` from the worker thread. The
        // lock is held to the end, so the keyword and its proxy entry appear together.
        keywordAsked.push_back(keyword);
        keywordProxies.push_back(proxy != nullptr);
        result = keywordResult;
        return keywordAnswers;
    }
    void handlePowerEvent(int code) override { record("handlePowerEvent", code); }
    void forceLogin() override { record("forceLogin"); }
    void suspend() override { record("suspend"); }
    void powerResume() override { record("powerResume"); }
    void requestDesktopJoin(const std::string& buddy) override { record("requestDesktopJoin", buddy); }
    void requestDesktopShare(const std::string& buddy) override { record("requestDesktopShare", buddy); }
    // The list is recorded as "...", so the line tells that the call was made but not for whom.
    int requestDesktopShareMulti(const std::vector<std::string>& buddies) override { record("requestDesktopShareMulti", buddies); return 0; }
    void rejectDesktopSharing(const std::string& peer) override { record("rejectDesktopSharing", peer); }
    void joinDesktopSharing(const std::string& peer) override { record("joinDesktopSharing", peer); }
    void confirmDesktopSharing(const std::string& peer) override { record("confirmDesktopSharing", peer); }
    void endDesktopSharingWith(const std::string& peer) override { record("endDesktopSharingWith", peer); }
    void endDesktopSharing() override { record("endDesktopSharing"); }
    bool isDesktopSharingReady() override { record("isDesktopSharingReady"); return false; }
    bool isDesktopSharingBusy() override { record("isDesktopSharingBusy"); return false; }
    int resetPassword(const std::string& account, const std::string& newPassword) override { record("resetPassword", account, newPassword); return 0; }
    // `cookie` is an output of the real call. Here it is recorded as the caller passed it and left
    // unchanged.
    int changePassword(const std::string& newPassword, std::string& cookie) override { record("changePassword", newPassword, cookie); return 0; }
    int setDisplayName(const std::string& name) override { record("setDisplayName", name); return 0; }
    // The proxy pointer also becomes "...", whether it is null or not, so the line ends in " ..."
    // either way.
    int inviteBuddyByEmail(const std::string& email, const std::string& language, Velmar::Basalt* proxy) override { record("inviteBuddyByEmail", email, language, proxy); return 0; }
    int inviteBuddiesByEmail(const std::vector<std::string>& emails, const std::string& language, Velmar::Basalt* proxy) override { record("inviteBuddiesByEmail", emails, language, proxy); return 0; }
    int createInvitation(const std::string& email, const std::string& language, std::string& url, Velmar::Basalt* proxy) override { record("createInvitation", email, language, url, proxy); return 0; }
    void sendMessage(const std::string& recipient, const std::string& text) override { record("sendMessage", recipient, text); }
    void acceptBuddyInvitation(const std::string& inviter) override { record("acceptBuddyInvitation", inviter); }
    void rejectBuddyInvitation(const std::string& inviter) override { record("rejectBuddyInvitation", inviter); }
    int directInvitation(const std::string& accountId) override { record("directInvitation", accountId); return 0; }
    void asyncAddBuddy(const std::string& accountId) override { record("asyncAddBuddy", accountId); }
    void removeBuddy(const std::string& buddy) override { record("removeBuddy", buddy); }
    void addUser(const std::string& account, const std::string& email, const std::string& password, const std::string& displayName, const std::string& clientLocale, const std::string& systemLocale) override { record("addUser", account, email, password, displayName, clientLocale, systemLocale); }
    void changePasswordAsync(const std::string& newPassword) override { record("changePasswordAsync", newPassword); }
    int addContact(const std::string& id, const std::string& name) override { record("addContact", id, name); return 0; }
    void addContactAsync(const std::string& id, const std::string& name) override { record("addContactAsync", id, name); }
    int removeContact(const std::string& id) override { record("removeContact", id); return 0; }
    void removeContactAsync(const std::string& id) override { record("removeContactAsync", id); }
    void renameContactAsync(const std::string& oldId, const std::string& newId, const std::string& name) override { record("renameContactAsync", oldId, newId, name); }
    void getContacts() override { record("getContacts"); }
    // Queries in this part are recorded as well, so code that polls them makes `calls` grow
    // without any command being given.
    bool isContact(const std::string& id) override { record("isContact", id); return false; }
    StringMap contacts() override { record("contacts"); return StringMap(); }
    // Neither output is filled. Both lists show as "..." while profileVersion shows its incoming
    // text.
    int addBuddyList(const std::vector<std::string>& ids, std::vector<std::string>& added, std::string& profileVersion) override { record("addBuddyList", ids, added, profileVersion); return 0; }
    int searchUserByEmailChunked(const std::vector<std::string>& emails, std::vector<std::string>& found) override { record("searchUserByEmailChunked", emails, found); return 0; }
    void addBuddiesAsync(const std::vector<std::string>& ids) override { record("addBuddiesAsync", ids); }
    void searchUserByEmailAsync(const std::vector<std::string>& emails) override { record("searchUserByEmailAsync", emails); }
    int updateLanguageProfile(const std::string& clientLocale, const std::string& systemLocale) override { record("updateLanguageProfile", clientLocale, systemLocale); return 0; }
    void updateLanguageProfileAsync(const std::string& clientLocale, const std::string& systemLocale) override { record("updateLanguageProfileAsync", clientLocale, systemLocale); }
    void addCategory(const std::string& category) override { record("addCategory", category); }
    void deleteCategory(const std::string& category) override { record("deleteCategory", category); }
    void renameCategory(const std::string& oldName, const std::string& newName) override { record("renameCategory", oldName, newName); }
    void setBuddyCategory(const std::string& accountId, const std::string& category) override { record("setBuddyCategory", accountId, category); }
    // A bool is recorded as a number: "getCategorizedBuddies 1" for true and
    // "getCategorizedBuddies 0" for false.
    void getCategorizedBuddies(bool flag) override { record("getCategorizedBuddies", flag); }
    std::string outboundProxy() override { record("outboundProxy"); return std::string(); }
    void sendDtmf(const std::string& digits, int tone) override { record("sendDtmf", digits, tone); }
    void sendDtmfToAll(int tone) override { record("sendDtmfToAll", tone); }
    int networkStatus() override { record("networkStatus"); return 0; }
    void setNetworkStatus(int status) override { record("setNetworkStatus", status); }
    std::string buildNumber() override { record("buildNumber"); return std::string(); }
    int companyId() override { record("companyId"); return 0; }
    void requestCoBranderUrl(int coBranderId) override { record("requestCoBranderUrl", coBranderId); }
    void applyProxySettings(const std::string& user, const std::string& password) override { record("applyProxySettings", user, password); }
    bool hasSession(const std::string& callId) override { record("hasSession", callId); return false; }
    std::string callPeer(const std::string& callId) override
    {
        // Recorded before the lookup, so the line is there for an unknown call too; the answer is
        // then an empty string.
        record("callPeer", callId);
        const auto it = callPeers.find(callId);
        return it == callPeers.end() ? std::string() : it->second;
    }
    bool hasPlacingCall() override { record("hasPlacingCall"); return false; }
    // FileInfo has no text form here and shows as "...": the buddy can be checked from the line,
    // the file cannot.
    void sendFile(const std::string& buddy, const Velmar::FileInfo& info) override { record("sendFile", buddy, info); }
    void acceptFile(const std::string& buddy, const Velmar::FileInfo& info) override { record("acceptFile", buddy, info); }
    void rejectFile(const std::string& buddy, const Velmar::FileInfo& info) override { record("rejectFile", buddy, info); }
    void cancelFile(const std::string& buddy, const Velmar::FileInfo& info) override { record("cancelFile", buddy, info); }
    void cancelTransfer(const std::string& buddy, const Velmar::FileInfo& info) override { record("cancelTransfer", buddy, info); }
    bool fileProgress(const std::string& buddy, const std::string& fileName, Velmar::FileProgress&) override
    {
        // The progress argument is neither filled nor recorded; false is the whole answer.
        record("fileProgress", buddy, fileName);
        return false;
    }
    void requestBuddies(int mode) override { record("requestBuddies", mode); }

private:
    // Being an exact match and no template, this overload is preferred for strings; without it
    // they would fall through to the template and be recorded as "...".
    static std::string text(const std::string& s) { return s; }
    static std::string text(const char* s) { return s; }
    template <typename T>
    static std::string text(const T& v)
    {
        // Numbers and enums go through long long, so an enum shows its numeric value and a
        // fraction is cut off (3.7 gives "3"). The test must be made at compile time, because the
        // cast would not compile for a list or a structure.
        if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>)
            return std::to_string(static_cast<long long>(v));
        else
            return "...";
    }
    template <typename... Args>
    void record(const char* name, const Args&... args)
    {
        // The name comes first, then the fold adds each argument from left to right with a space
        // before it: sendDtmf("5", 1) gives "sendDtmf 5 1". With no arguments the line is the bare
        // name.
        std::string line = name;
        ((line += " " + text(args)), ...);
        // Takes no lock, so an override that may run on another thread must not call record().
        calls.push_back(line);
    }

    // Guards mWake, keywordAsked and keywordProxies. Never hold it while calling the wake-up.
    std::mutex mWakeMutex;
    std::function<void()> mWake;
    // Set by exit() and never cleared, so one object serves for one life; a test that restarts the
    // core needs a new one.
    bool mExiting = false;
};

} // namespace mwtest
