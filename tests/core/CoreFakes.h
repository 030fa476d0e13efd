/*
 * Lets a test run the core in one process and decide how its surroundings answer. The core reads
 * settings from the preferences and calls the audio engine and the user agent through their
 * interfaces, while the test scripts the same objects through public fields and reads back what
 * they logged. The fake agent reports its results as events queued in the core's MachineSet, and
 * for registration also as direct notices. Queued events need processing steps to take effect, so
 * a test starts an action and then calls pumpUntil with the condition it expects.
 */
#pragma once

// Stand-ins the core's tests build the core with: preferences held in memory,
// a scriptable user agent, a voice engine of plain numbers, and a pump that
// runs processing steps until a condition holds.

#include "velmar/clientDriver/GUIDriver.h"
#include "velmar/clientDriver/IVelmarPreferences.h"
#include "velmar/clientDriver/MachineEvents.h"
#include "velmar/clientDriver/UserAgentNotices.h"
#include "velmar/clientDriver/VelmarAudioControl.h"
#include "velmar/useragent/IUserAgent.h"
#include "velmar/useragent/UserAgent.h"

#include "base/Md5.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

namespace vxtest {

// The overrides read the public fields at the moment of the call, so a test can change a setting
// under a running core. Several setters drop their argument, among them those for the SOAP proxy,
// the buddies, the co-brand name and the user proxy; a test that needs a proxy sets the fields
// itself.
class FakePreferences : public Velmar::IVelmarPreferences
{
public:
    std::string pw = "secret";
    std::string account = "alice@mail.test";
    std::string instance = "inst1";
    std::string profile;
    std::vector<std::string> services;
    std::string domain = "vemvox.test";
    int sipPort = 0;
    std::string waveIn, waveOut;
    // 0 means nothing is stored, and networkType() then returns the caller's default.
    int netType = 0;
    bool remember = true;
    Velmar::OutstandingInvitationMap outstanding;
    int coBrand = 0;
    bool useProxy = false;
    std::string proxyHost;
    int proxyPort = 0;
    bool proxyAuth = false;
    std::string proxyUser, proxyPassword;
    int connection = -1; // direct unless a test says otherwise
    bool vnc = false;
    std::string outbound;
    std::vector<std::string> secureOutbound;
    bool plainHttp = true;
    bool plainPassword = true;
    std::string tunnel = "sip:127.0.0.1:1";
    std::string tunnelUser = "vmx", tunnelPassword = "271828";
    bool altEnabled = false;
    std::string altRealm, altUser, altUri, altPassword, altName, altProxy;

    std::string password() const override { return pw; }
    // Worked out anew on each call, so changing the account, the domain or the password in a test
    // changes the hash with it.
    std::string hashedPassword() const override { return hashPassword(account, domain, pw); }
    // The flag is ignored: the password is kept in either case.
    void setPassword(const std::string& p, bool) override { pw = p; }
    std::string hashPassword(const std::string& id, const std::string& d, const std::string& p) const override
    {
        // The order and the colons matter, as anything comparing hashes must build the same
        // string: id "a", domain "b" and password "c" hash the text "a:b:c". This is the layout of
        // the first hash in digest authentication, with the domain as realm.
        return vx::md5Hex(id + ":" + d + ":" + p);
    }
    std::string accountId() const override { return account; }
    void setAccountId(const std::string& id, bool) override { account = id; }
    std::string instanceId() const override { return instance; }
    void setInstanceId(const std::string& id) override { instance = id; }
    void setProfileVersion(const std::string& v) override { profile = v; }
    std::string profileVersion() const override { return profile; }
    std::vector<std::string> soapServices() const override { return services; }
    void setSoapProxy(const std::string&) override {}
    std::string soapProxy() const override { return {}; }
    void setEnableSoapProxy(bool) override {}
    bool enableSoapProxy() const override { return false; }
    std::string sipDomain() const override { return domain; }
    void setSipListenPort(int p) override { sipPort = p; }
    int sipListenPort() const override { return sipPort; }
    void setBuddies(const std::string&) override {}
    std::string buddies() const override { return {}; }
    std::string waveInDeviceName() const override { return waveIn; }
    std::string waveOutDeviceName() const override { return waveOut; }
    void setWaveInDeviceName(const std::string& n) override { waveIn = n; }
    void setWaveOutDeviceName(const std::string& n) override { waveOut = n; }
    int networkType(int d, bool* found) const override
    {
        // The caller may pass null. Otherwise the answer is true even when the value returned is
        // only the default.
        if (found)
            *found = true;
        // With d = 3, a stored 0 gives 3 and a stored 2 gives 2. Setting the type to 0 therefore
        // brings the default back.
        return netType ? netType : d;
    }
    void setNetworkType(int t) override { netType = t; }
    bool rememberMe() const override { return remember; }
    // The assignment replaces what the caller's map held; nothing is merged.
    void outstandingInvitations(Velmar::OutstandingInvitationMap& m) const override { m = outstanding; }
    // Keyed by the invitation's first member, so adding one with the same key overwrites the
    // earlier entry. Removal looks at the key alone and does nothing when it is absent.
    void addOutstandingInvitation(const Velmar::OutstandingInvitation& i) override { outstanding[i.first] = i; }
    void removeOutstandingInvitation(const Velmar::OutstandingInvitation& i) override { outstanding.erase(i.first); }
    void clearOutstandingInvitations() override { outstanding.clear(); }
    int coBrandId() const override { return coBrand; }
    std::string coBrandName() const override { return {}; }
    void setCoBrandName(const std::string&) override {}
    void proxySettings(bool& use, std::string& host, int& port) const override
    {
        // The host and the port are filled in even when the proxy is off, so the caller has to go
        // by the flag.
        use = useProxy;
        host = proxyHost;
        port = proxyPort;
    }
    int userProxySetting() const override { return 0; }
    int connectionType() const override { return connection; }
    bool userProxyEnableAuth() const override { return proxyAuth; }
    std::string userProxyUserName() const override { return proxyUser; }
    std::string userProxyPassword() const override { return proxyPassword; }
    void setUserProxy(int, const std::string&, int, bool, const std::string&, const std::string&) override {}
    bool vncExecutablesPresent() const override { return vnc; }
    std::string outboundProxy() const override { return outbound; }
    std::vector<std::string> secureOutboundProxies() const override { return secureOutbound; }
    std::string version() const override { return "0.9.2.19"; }
    // True by default, as is the answer on hashed passwords below, so a test that wants SSL or
    // hashed passwords has to clear the field first.
    bool disableSSL() const override { return plainHttp; }
    bool disableHashedPwd() const override { return plainPassword; }
    std::string tunnelServer() const override { return tunnel; }
    int tunnelTimeout() const override { return 30; }
    std::string tunnelLogin() const override { return tunnelUser; }
    std::string tunnelSecret() const override { return tunnelPassword; }
    std::string versionCheckUrl() const override { return {}; }
    bool disableUpgradeCheck() const override { return true; }
    int maximumLogLines() const override { return -1; }
    bool disableUserCoBrandId() const override { return true; }
    bool enableAltUserAgent() const override { return altEnabled; }
    std::string altUserAgentType() const override { return {}; }
    std::string altUserAgentRealm() const override { return altRealm; }
    std::string altUserAgentUserId() const override { return altUser; }
    std::string altUserAgentUserUri() const override { return altUri; }
    std::string altUserAgentPassword() const override { return altPassword; }
    std::string altUserAgentDisplayName() const override { return altName; }
    std::string altUserAgentOutboundProxy() const override { return altProxy; }
};

// A voice engine of plain numbers.
class FakeAudio : public Velmar::AudioEngineAccess
{
public:
    // The setters store values as given, without clamping, so a test sees exactly what the control
    // sent. A test writes -1 here to act as an engine whose volume cannot be read.
    int speaker = 100, mic = 100, level = 3;
    std::vector<std::string> recording{"Mic A", "Mic B"};
    std::vector<std::string> playback{"Speaker A", "Speaker B"};
    // Indexes into the lists above: 1 is "Mic B" and "Speaker B". They are returned unchecked, so
    // a test that shortens a list must adjust them too.
    int preferredRec = 1, preferredPlay = 1;
    bool available = true;
    bool refuseDevices = false;  // every selection but (-1, -1) fails
    // Set alone, it leaves real devices working: (0, 1) still succeeds while (-1, -1) fails.
    bool refuseDefaults = false; // (-1, -1) fails too
    bool factoryMute = false;
    std::vector<std::pair<int, int>> selections;

    int setSpeakerVolume(int v) override { speaker = v; return 0; }
    int speakerVolume() override { return speaker; }
    int setMicVolume(int v) override { mic = v; return 0; }
    int micVolume() override { return mic; }
    int setSoundDevices(int r, int p) override
    {
        // Logged before the verdict, so refused attempts are in the list too and a fallback shows
        // up as a second entry.
        selections.emplace_back(r, p);
        // The default pair is decided first, which keeps it out of reach of refuseDevices.
        if (r == -1 && p == -1)
            return refuseDefaults ? -1 : 0;
        // One side may be -1 with a real device on the other: (0, -1) passes, while (2, 0) fails
        // with two microphones. The casts keep the comparison signed; against the unsigned size,
        // -1 would turn into a huge number and be refused.
        if (refuseDevices || r < -1 || p < -1 || r >= static_cast<int>(recording.size()) ||
            p >= static_cast<int>(playback.size()))
            return -1;
        return 0;
    }
    int inputLevel() override { return level; }
    int checkAudioAvailable() override { return available ? 0 : -1; }
    std::vector<std::string> recordingDevices() override { return recording; }
    std::vector<std::string> playbackDevices() override { return playback; }
    int preferredRecordingDevice() override { return preferredRec; }
    int preferredPlaybackDevice() override { return preferredPlay; }
    // Looser than setSoundDevices: indexes past the end of the lists pass, the refuse flags are
    // not consulted and nothing is logged.
    int tuningSetSoundDevices(int r, int p) override { return r < -1 || p < -1 ? -1 : 0; }
    int tuningTerminate() override { return 0; }
    void setFactoryMicMute(bool on) override { factoryMute = on; }
};

// A user agent that does what the test says: it registers at once (or fails
// as told) and finishes its shutdown on the next processing step (or never).
class FakeUserAgent : public Velmar::IUserAgent,
                      public Velmar::IFileTransferUserAgent,
                      public Velmar::UserAgentNotices
{
public:
    // The arguments are copied, but the machine set is held by reference and has to outlive the
    // agent. Inside the constructor the name args means the parameter, not the member.
    FakeUserAgent(Velmar::MachineSet& set, const Velmar::UserAgentArgs& args) : args(args), mSet(set)
    {
        mAor = vx::NameAddr(args.aor.toString());
        // A working copy: setOutboundProxy() replaces it, while args keeps the proxy the agent was
        // built with.
        mProxy = args.outboundProxy;
    }

    // Script.
    int registerFailure = -1;  // -1: succeed; else the reason reported
    // May be switched on later: a shutdown left hanging then finishes on the next process().
    bool finishShutdown = true;
    bool tunnelOk = true;      // initExternalTunnel answers this
    // Holds registration, shutdown, proxy, password and tunnel calls, apart from ops, so the order
    // between the two lists is not recorded.
    std::vector<std::string> calls;
    bool shuttingDown = false;
    std::vector<std::string> unsubscribed;
    std::vector<std::pair<std::string, std::string>> messages;
    std::string tunnelProxy; // "host:port user/password" the tunnel was given
    // Calls, publications, subscriptions, sharing and file operations, in order.
    std::vector<std::string> ops;
    bool makeCallOk = true;
    // Tests compare these texts literally, so changing the wording or spacing of an entry breaks
    // the tests that look for it.
    void op(const std::string& what) { ops.push_back(what); }
    // Matches a whole entry, not a prefix: after "accept 7", asking for "accept" gives false. It
    // tells neither how often nor in what order things happened.
    bool did(const std::string& what) const { return std::find(ops.begin(), ops.end(), what) != ops.end(); }

    Velmar::UserAgentArgs args;

    const std::string& domain() const override { return args.domain; }
    void setOutboundProxy(const vx::Uri& p) override { mProxy = p; calls.push_back("setOutboundProxy"); }
    void changePassword(const std::string&) override { calls.push_back("changePassword"); }
    const vx::NameAddr& aor() const override { return mAor; }
    const vx::Uri& outboundProxy() const override { return mProxy; }
    // Nothing here assigns the member, so the address stays empty.
    const std::string& mediaAddress() const override { return mMedia; }
    void startRegistering() override
    {
        calls.push_back("startRegistering");
        if (registerFailure < 0)
        {
            // The event is queued before the notice is raised, so it is already in the set when
            // the listeners of the notice run.
            mSet.enqueue(new Velmar::AppEvent(Velmar::AppEvent::uaRegisterSuccess));
            registered();
        }
        else
        {
            // Stored before the event and the notice go out, so a listener that asks
            // lastRegisterFailure() gets this reason.
            mLastFailure = registerFailure;
            // A reason of 0 queues authFail; 5, for example, queues failed.
            mSet.enqueue(new Velmar::AppEvent(registerFailure == 0 ? Velmar::AppEvent::authFail
                                                                   : Velmar::AppEvent::failed));
            registrationFailed(registerFailure == 0 ? "Authorizating failed on a registration" : "Some other failure");
        }
    }
    void stopRegistering() override {}
    void shutdown() override
    {
        // Only marks the shutdown as begun. The finished event comes from a later process(), which
        // lets a test observe the state in between.
        calls.push_back("shutdown");
        shuttingDown = true;
    }
    void unsubscribeAll() override {}
    void acceptCall(const std::string& id) override { op("accept " + id); }
    void rejectCall(const std::string& id, int code) override { op("reject " + id + " " + std::to_string(code)); }
    void sendProvisional(const std::string& id, int code) override { op("provisional " + id + " " + std::to_string(code)); }
    bool makeCall(const std::string& id, const std::string& target, bool) override
    {
        // Logged even when makeCallOk is false, so an entry proves the attempt, not its success.
        op("call " + id + " " + target);
        return makeCallOk;
    }
    bool makeConferenceCalls(const std::list<std::string>&) override { return true; }
    void hangup(const std::string& id) override { op("hangup " + id); }
    void hangupAll() override {}
    void mute(const std::string&, bool) override {}
    bool sendDtmf(const std::string&, int) override { return false; }
    void sendDtmfToAll(int) override {}
    void acceptDesktopSharing() override { op("sharing accept"); }
    void rejectDesktopSharing(int code) override { op("sharing reject " + std::to_string(code)); }
    void requestDesktopSharing(const std::string&) override {}
    void requestDesktopSharing(const std::string& t, bool shares) override
    {
        // With shares true, target "bob" gives "sharing request bob view"; with false it ends in
        // "show". The other two overloads leave no entry.
        op(std::string("sharing request ") + t + (shares ? " view" : " show"));
    }
    void requestDesktopSharing(const std::list<std::string>&) override {}
    void hangupDesktopSharing(bool) override {}
    void endDesktopSharing(bool) override { op("sharing end"); }
    int startCallRecording(const std::string&) override { return 0; }
    int stopCallRecording() override { return 0; }
    int pauseCallRecording() override { return 0; }
    int reserved1(int) override { return 0; }
    int reserved2() override { return 0; }
    void setRtpTimeout(int) override {}
    int rtpTimeout() const override { return 60; }
    bool moveToConference(const std::string&) override { return false; }
    // False even after makeCall(), as the fake keeps no table of calls.
    bool hasCall(const std::string&) override { return false; }
    bool holdCall(const std::string& id) override { op("hold " + id); return true; }
    bool resumeCall(const std::string& id) override { op("resume " + id); return true; }
    void reserved3() override {}
    void reserved4() override {}
    void reserved5() override {}
    void reserved6() override {}
    void reserved7() override {}
    // Kept as pairs of target and text in a list of their own, so did() does not find messages.
    void sendMessage(const std::string& t, const std::string& text) override { messages.emplace_back(t, text); }
    void makeCallMe(const std::string& t, int, const std::string&, int e) override
    {
        // Only the target and the last number are logged; the two arguments between them are
        // dropped.
        op("callme " + t + " " + std::to_string(e));
    }
    void cancelCallMe(const std::string& t) override { op("cancel callme " + t); }
    void subscribeBuddyList() override {}
    void subscribeCallMes() override { op("subscribe callmes"); }
    bool subscribeMessageSummary(const std::string&) override { return false; }
    bool unsubscribeMessageSummary(const std::string&) override { return false; }
    void publishStatus(int status, int callStatus, const std::string& note, const std::string&,
                       const std::map<std::string, std::string>&) override
    {
        // Status 1, call status 0 and note "lunch" give "publish 1 0 lunch". An empty note leaves
        // a trailing space, which an expected text must include.
        op("publish " + std::to_string(status) + " " + std::to_string(callStatus) + " " + note);
    }
    bool subscribe(const std::string& aor) override { op("subscribe " + aor); return true; }
    bool unsubscribe(const std::string& aor) override
    {
        // Goes to its own list, whereas subscribe() writes to ops.
        unsubscribed.push_back(aor);
        return true;
    }
    void subscribedBuddies(std::list<std::string>&) override {}
    void onProfileVersion(const std::string&, const std::string&) override {}
    void onSoftwareProfileVersion(const std::string&) override {}
    void process() override
    {
        // Three conditions: a shutdown was asked for, the script lets it end, and it has not been
        // reported yet. The last one keeps repeated steps from queuing the finished event again.
        if (shuttingDown && finishShutdown && !mShutdownReported)
        {
            mShutdownReported = true;
            mSet.enqueue(new Velmar::AppEvent(Velmar::AppEvent::finished));
        }
    }
    bool hasPendingWork() override { return false; }
    void subscribeSelf() override {}
    vx::Uri buddiesUri() const override { return vx::Uri("sip:buddies@" + args.domain); }
    void setAllowedCodecs(const std::set<std::string>&) override {}
    void setUnavailable(bool) override {}
    bool unavailable() const override { return false; }
    bool initExternalTunnel(const vx::Uri&, const std::string&, int type, bool useProxy, const std::string& host,
                            int port, const std::string& user, const std::string& password, int) override
    {
        // Only the type goes into the log, so type 2 reads "initExternalTunnel:2".
        calls.push_back("initExternalTunnel:" + std::to_string(type));
        // Host "h", port 80, user "u" and password "p" give "h:80 u/p". Without a proxy the text
        // is cleared, so nothing remains from an earlier attempt.
        tunnelProxy = useProxy ? host + ":" + std::to_string(port) + " " + user + "/" + password : std::string();
        if (tunnelOk)
        {
            // Set before the event is queued, so whoever handles uaRegister finds isTunnelReady()
            // true. When tunnelOk is false no event is queued, and the caller learns of it from
            // the return value alone.
            mTunnelReady = true;
            mSet.enqueue(new Velmar::AppEvent(Velmar::AppEvent::uaRegister));
        }
        return tunnelOk;
    }
    int tunnelMode() const override { return 0; }
    bool filesViaTunnel() const override { return false; }
    void processTunnel() override {}
    bool isTunnelReady() const override { return mTunnelReady; }
    int lastRegisterFailure() const override { return mLastFailure; }
    // This callback and the others down to onTunnelReady() are empty: calling one adds no log
    // entry and queues no event.
    void onRegisterSuccess() override {}
    void onRegisterRemoved() override {}
    void onRegisterFailure(int) override {}
    void onCallProgress(const std::string&, bool) override {}
    void onCallAccepted(const std::string&) override {}
    void onCallEnded(const std::string&) override {}
    void onCallHungUp(const std::string&) override {}
    void onCallToReady(const std::string&) override {}
    void onCallCancelled(const std::string&) override {}
    void onSessionCountChanged(const std::string&, bool) override {}
    void onCallFailed(const std::string&, int) override {}
    void onCallHeld(const std::string&) override {}
    void onCallResumed(const std::string&) override {}
    void onDesktopSharingJoined(const std::string&) override {}
    void onDesktopSharingEnded(const std::string&) override {}
    void onDesktopSharingEnd(const std::string&) override {}
    void onDesktopSharingFailed(const std::string&, int) override {}
    void onCallEvent(const std::string&, int) override {}
    void onMediaError() override {}
    void onSubscriptionTerminated(const std::string&) override {}
    void onPublishFailure(const std::string&) override {}
    void onDumShutdown() override {}
    void onVersionUpdate(const std::string&) override {}
    void onMessageReceived(const std::string&, const std::string&) override {}
    void onMessageFailed(const std::string&, const std::string&) override {}
    void onReserved95(const std::string&) override {}
    void onRtpTimeout(const std::string&) override {}
    void onCallTimeout(const std::string&, bool) override {}
    void onCallStatistics(const std::string&, const vx::voice::RtcpStatistics&) override {}
    void onTunnelFailed() override {}
    void onTunnelReady() override {}

    // File entries carry the first argument and the file's name; the other details of the FileInfo
    // are not logged.
    void sendFile(const std::string& p, const Velmar::FileInfo& i) override { op("file send " + p + " " + i.name); }
    void acceptFile(const std::string& p, const Velmar::FileInfo& i) override { op("file accept " + p + " " + i.name); }
    // Leaves no entry; the overload that takes a FileInfo does.
    void rejectFile(const std::string&, int) override {}
    void rejectFile(const std::string& p, const Velmar::FileInfo& i, int c) override
    {
        op("file reject " + p + " " + i.name + " " + std::to_string(c));
    }
    void cancelFile(const std::string& p, const Velmar::FileInfo& i) override { op("file cancel " + p + " " + i.name); }
    void cancelAllFiles() override {}
    void finishFile(const std::string& p, const Velmar::FileInfo& i) override { op("file finish " + p + " " + i.name); }
    void onFileFinished(const std::string&, const Velmar::FileInfo&) override {}
    void onFileFinishedByPeer(const std::string&, const Velmar::FileInfo&) override {}
    void fileProgress(const std::string&, const std::string&, UdtTransferStats*) override {}
    void onIncomingFile(const Velmar::SipMessage&, const std::string&, const Velmar::FileInfo&) override {}
    void onFileAccepted(const std::string&, const Velmar::FileInfo&) override {}
    void onFileFailed(const std::string&, const Velmar::FileInfo&) override {}
    void onFileToReady(const std::string&, const Velmar::FileInfo&) override {}
    void onFileCancelledByPeer(const std::string&, const Velmar::FileInfo&) override {}
    void sendFileProvisional(const std::string& p, const Velmar::FileInfo& i) override
    {
        op("file provisional " + p + " " + i.name);
    }
    void onFileTransferError(const std::string&, const Velmar::FileInfo&) override {}
    bool isFileConnectionPending(const std::string&, const Velmar::FileInfo&) override { return false; }
    void onFileReserved(const std::string&, const Velmar::FileInfo&) override {}

private:
    // Not owned. The agent queues its events here, so the set must still exist when
    // startRegistering(), process() or initExternalTunnel() runs.
    Velmar::MachineSet& mSet;
    vx::NameAddr mAor;
    vx::Uri mProxy;
    std::string mMedia;
    bool mShutdownReported = false;
    bool mTunnelReady = false;
    int mLastFailure = 0;
};

// Runs the core's processing step until `done` holds or `ms` pass.
// Runs the core's processing step until `done` holds or `ms` pass. With a
// real agent the step runs as soon as the agent's stack has something for it
// (its wake-up descriptor), else every 2 ms.
inline bool pumpUntil(Velmar::VelmarDoc& core, const std::function<bool()>& done, int ms = 10000)
{
    // Real time from the standard steady clock, so a change of the system time does not shift the
    // deadline.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Tested before the first step: a condition that already holds returns true without running
    // the core.
    while (!done())
    {
        // Looked at only after the condition has failed, so a last step that overruns the limit
        // but brings the condition about still counts as success. A single long step is not cut
        // short.
        if (std::chrono::steady_clock::now() > end)
            return false;
        core.process();
        // Looked up on each round, since a step may create or replace the agent. With no agent, or
        // with the fake one, the cast gives null and the loop takes the plain sleep.
        auto* driver = dynamic_cast<Velmar::GUIDriver*>(&core);
        auto* agent = driver ? dynamic_cast<Velmar::UserAgent*>(driver->mainUserAgent()) : nullptr;
        if (agent)
        {
            // The result of the poll is not needed: data, a timeout and an interruption all lead
            // to the next round. The descriptor is only watched here, not read.
            pollfd p{agent->wakeFd(), POLLIN, 0};
            ::poll(&p, 1, 2);
        }
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace vxtest
