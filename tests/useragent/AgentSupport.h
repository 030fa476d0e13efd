/*
 * Lets a test drive a Velmar::UserAgent on its own thread and check what the agent reported. The
 * agent's callbacks are turned into text lines in one list; a test runs processing steps until an
 * expected line turns up or the time is over. The condition is tested before the deadline, so one
 * that already holds succeeds without any processing. The loop calls waitForWork only when nothing
 * is pending, while draining has no deadline and ends only when the stack's queue is empty. The
 * TLS folder and port starts are static settings of the agent class, so their scope object has to
 * exist before the agents that need them.
 */
#pragma once

// Helpers of the user agent's tests: an agent that records its callbacks, a
// pump that runs processing steps until a condition holds, and temporary folders.

#include "tests/peers/process/TempDir.h"
#include "tests/peers/sip-service/FakeSipService.h"
#include "velmar/useragent/UserAgent.h"
#include "velmar/useragent/sip/Stack.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vxtest {


// Points the agents of this process at a fresh TLS folder, and their TLS port
// search at a random start, for as long as it lives.
class TlsFolderScope
{
public:
    // Derives both port starts from k, the process id modulo 475. Process id 1000 gives k = 50, so
    // the searches start at 20200 and 1300; k is at most 474, which keeps the starts at or below
    // 21896 and 2996.
    TlsFolderScope();
    // Resets the static settings to an empty folder and zero ports instead of restoring earlier
    // values. With two overlapping scopes, the end of either one therefore takes the settings away
    // from the other.
    ~TlsFolderScope();
    // The temporary directory itself; the folder given to the agents is "tls" beneath it.
    const std::string& path() const { return mDir.path(); }

private:
    // Built before the constructor's body, which needs its path, and destroyed after the
    // destructor's body, so the agents' setting is already reset when the directory object goes.
    TempDir mDir;
};

// Overrides the agent's callbacks with recorders and makes some of its inherited members public
// for tests. Nothing is recorded while the base class is being constructed, because virtual calls
// made there don't reach these overrides.
class RecordingAgent : public Velmar::UserAgent
{
public:
    // The defaults describe a loopback agent without a proxy, so a test sets only what matters to
    // it. forService replaces the domain, proxy, address and credentials but keeps the interface,
    // port and null media factory.
    struct Args
    {
        std::string domain = "127.0.0.1";
        std::string proxy;                  // outbound proxy URI, empty for none
        std::string aor;                    // defaults to sip:<user>@<domain>
        std::string user = "alice";
        std::string password = "secret";
        std::string instanceId = "0123abcd1";
        std::string displayName = "Alice";
        std::string iface = "127.0.0.1";
        // Passed to the base constructor twice, for both of its port parameters.
        int port = 5060;
        // A plain pointer handed on to the base class; this class never deletes it.
        Velmar::IAudioMediaFactory* media = nullptr; // the calls' voice channels
    };

    explicit RecordingAgent(const Args& args);
    // An agent of `user` registering with `service` (its realm and address).
    static std::unique_ptr<RecordingAgent> forService(const FakeSipService& service, const std::string& user,
                                                      const std::string& password);

    // Every callback as "name" or "name:arg:arg".
    std::vector<std::string> events;
    // Compares whole strings, arguments included: after "onCallProgress:x:1", counting
    // "onCallProgress" gives 0. This class never clears the list, so to wait for a second
    // registration ask pumpFor for 2 "onRegisterSuccess"; asking for 1 returns at once on the old
    // entry.
    int count(const std::string& event) const { return static_cast<int>(std::count(events.begin(), events.end(), event)); }
    bool has(const std::string& event) const { return count(event) > 0; }

    // Runs processing steps until `done` holds or `ms` pass; false on time-out.
    bool pumpUntil(const std::function<bool()>& done, int ms = 20000);
    // Runs processing steps until the event has been recorded `times` times.
    bool pumpFor(const std::string& event, int times = 1, int ms = 20000);
    // Runs processing steps while the stack has something queued.
    void drain();

    using Velmar::UserAgent::registration;
    using Velmar::UserAgent::retryGiveUpAt;
    using Velmar::UserAgent::stack;

    void onProfileVersion(const std::string& a, const std::string& b) override { add("onProfileVersion", a, b); }
    void onSoftwareProfileVersion(const std::string& v) override { add("onSoftwareProfileVersion", v); }
    // Answers from the public field below, so a test decides what the agent sees; onTunnelReady
    // and onTunnelFailed only record and leave it alone.
    bool isTunnelReady() const override { return tunnelReady; }
    int lastRegisterFailure() const override { return lastFailure; }
    void onRegisterSuccess() override { add("onRegisterSuccess"); }
    void onRegisterRemoved() override { add("onRegisterRemoved"); }
    void onRegisterFailure(int reason) override
    {
        // Kept so that lastRegisterFailure can return it. A later success doesn't reset it.
        lastFailure = reason;
        add("onRegisterFailure", std::to_string(reason));
    }
    // Flags are written as 1 or 0, so progress on "x" with sdp set reads "onCallProgress:x:1".
    void onCallProgress(const std::string& p, bool sdp) override { add("onCallProgress", p, sdp ? "1" : "0"); }
    void onCallAccepted(const std::string& p) override { add("onCallAccepted", p); }
    void onCallEnded(const std::string& p) override { add("onCallEnded", p); }
    void onCallHungUp(const std::string& p) override { add("onCallHungUp", p); }
    void onCallToReady(const std::string& p) override { add("onCallToReady", p); }
    void onCallCancelled(const std::string& p) override { add("onCallCancelled", p); }
    void onSessionCountChanged(const std::string& p, bool l) override { add("onSessionCountChanged", p, l ? "1" : "0"); }
    void onCallFailed(const std::string& p, int c) override { add("onCallFailed", p, std::to_string(c)); }
    void onCallHeld(const std::string& p) override { add("onCallHeld", p); }
    void onCallResumed(const std::string& p) override { add("onCallResumed", p); }
    void onDesktopSharingJoined(const std::string& p) override { add("onDesktopSharingJoined", p); }
    void onDesktopSharingEnded(const std::string& p) override { add("onDesktopSharingEnded", p); }
    void onDesktopSharingEnd(const std::string& p) override { add("onDesktopSharingEnd", p); }
    void onDesktopSharingFailed(const std::string& p, int r) override { add("onDesktopSharingFailed", p, std::to_string(r)); }
    void onCallEvent(const std::string& p, int c) override { add("onCallEvent", p, std::to_string(c)); }
    void onMediaError() override { add("onMediaError"); }
    void onSubscriptionTerminated(const std::string& k) override { add("onSubscriptionTerminated", k); }
    void onPublishFailure(const std::string& k) override { add("onPublishFailure", k); }
    void onDumShutdown() override { add("onDumShutdown"); }
    void onVersionUpdate(const std::string& v) override { add("onVersionUpdate", v); }
    void onMessageReceived(const std::string& p, const std::string& t) override { add("onMessageReceived", p, t); }
    void onMessageFailed(const std::string& p, const std::string& t) override { add("onMessageFailed", p, t); }
    void onRtpTimeout(const std::string& p) override { add("onRtpTimeout", p); }
    void onCallTimeout(const std::string& p, bool s) override { add("onCallTimeout", p, s ? "1" : "0"); }
    // Only the first argument is recorded; the statistics are dropped, so a test can't check them
    // through the events.
    void onCallStatistics(const std::string& p, const vx::voice::RtcpStatistics&) override { add("onCallStatistics", p); }
    void onTunnelFailed() override { add("onTunnelFailed"); }
    void onTunnelReady() override { add("onTunnelReady"); }
    void onCallInitiated(const std::string& p) override { add("onCallInitiated", p); }
    void onCallRejected(const std::string& p) override { add("onCallRejected", p); }
    void onIncomingCall(const Velmar::SipMessage&, const std::string& p) override { add("onIncomingCall", p); }
    void onDesktopSharingRejected(const std::string& p) override { add("onDesktopSharingRejected", p); }
    void onDesktopSharingLeft(const std::string& p) override { add("onDesktopSharingLeft", p); }
    void onDesktopSharingJoinRequest(const std::string& p, const std::string&, const std::string&, int) override
    {
        add("onDesktopSharingJoinRequest", p);
    }
    void onDesktopSharingShareRequest(const std::string& p, const std::string&, const std::string&, int) override
    {
        add("onDesktopSharingShareRequest", p);
    }
    void onDesktopSharingEndAll() override { add("onDesktopSharingEndAll"); }
    void onReserved111(const std::string& p) override { add("onReserved111", p); }
    void onDesktopSharingReady() override { add("onDesktopSharingReady"); }
    void onDesktopSharingRequestJoin(const std::string& p, const std::string&, const std::string&, int) override
    {
        add("onDesktopSharingRequestJoin", p);
    }
    void onBuddyPresence(const Buddy& b) override
    {
        // Keeps the whole object because the event holds only its address text. Both lists grow
        // together: the second onBuddyPresence event belongs to buddies[1].
        buddies.push_back(b);
        add("onBuddyPresence", b.aorText());
    }
    void onReserved115(const std::string& v) override { add("onReserved115", v); }
    void onCallMes(const std::set<CallMe>& c) override
    {
        callMeLists.push_back(c);
        // The event carries just the size, such as "onCallMes:2"; the entries themselves are in
        // callMeLists.
        add("onCallMes", std::to_string(c.size()));
    }
    void onPublishSuccess(const std::string& t) override { add("onPublishSuccess", t); }
    void onPublishRemoved(const std::string& t) override { add("onPublishRemoved", t); }
    void onCallMeFailed(const std::string& t) override { add("onCallMeFailed", t); }
    void onFileFinished(const std::string& p, const Velmar::FileInfo&) override { add("onFileFinished", p); }
    void onFileFinishedByPeer(const std::string& p, const Velmar::FileInfo&) override { add("onFileFinishedByPeer", p); }
    void onIncomingFile(const Velmar::SipMessage&, const std::string& p, const Velmar::FileInfo&) override
    {
        add("onIncomingFile", p);
    }
    void onFileAccepted(const std::string& p, const Velmar::FileInfo&) override { add("onFileAccepted", p); }
    void onFileFailed(const std::string& p, const Velmar::FileInfo&) override { add("onFileFailed", p); }
    void onFileToReady(const std::string& p, const Velmar::FileInfo&) override { add("onFileToReady", p); }
    void onFileCancelledByPeer(const std::string& p, const Velmar::FileInfo&) override { add("onFileCancelledByPeer", p); }
    void onFileTransferError(const std::string& p, const Velmar::FileInfo&) override { add("onFileTransferError", p); }
    void onFileReserved(const std::string& p, const Velmar::FileInfo&) override { add("onFileReserved", p); }

    bool tunnelReady = false;
    int lastFailure = 0;
    // The records of onBuddyPresence and onCallMes, in order.
    std::vector<Buddy> buddies;
    std::vector<std::set<CallMe>> callMeLists;

private:
    // Joins the non-empty parts with colons. An empty second part is left out, so "x" and "" give
    // "name:x", but an empty first part before a filled second keeps its place: "" and "1" give
    // "name::1".
    void add(const std::string& name, const std::string& a = std::string(), const std::string& b = std::string());
};

} // namespace vxtest
