#pragma once

#include "base/BaseException.h"
#include "base/Uri.h"
#include "velmar/Tunnel/TunnelSocket.h"
#include "velmar/useragent/IUserAgent.h"
#include "velmar/useragent/Pidf.h"
#include "velmar/useragent/sip/Handlers.h"

#include <cstdint>
#include <list>
#include <map>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace Velmar {

class ExternalTunnel;
class IAudioMediaFactory;
class IFileMediaFactory;
class SdpContents;

namespace Sip {
class Stack;
}

// The SIP user agent of one account. It is abstract: every event it reports is
// one of its own virtual callbacks, which the client core's subclass implements.
// All operations and callbacks run on the thread that calls process().
class UserAgent : public IUserAgent,
                  public IFileTransferUserAgent,
                  public Sip::InviteSessionHandler,
                  public Sip::ClientRegistrationHandler,
                  public Sip::ClientSubscriptionHandler,
                  public Sip::ClientPublicationHandler,
                  public Sip::OutOfDialogHandler,
                  public Sip::ClientPagerMessageHandler,
                  public Sip::ServerPagerMessageHandler,
                  public Sip::DumShutdownHandler,
                  public Sip::DialogSetHandler
{
public:
    class Exception : public vx::BaseException
    {
    public:
        Exception(std::string msg, std::string file, int line)
            : vx::BaseException(std::move(msg), std::move(file), line)
        {
        }
        const char* name() const noexcept override { return "UserAgent::Exception"; }
    };

    // The UDP port argument is not used: the agent picks its UDP port at random
    // (5000 to 34999); TCP shares it. Construction fails with UserAgent::Exception
    // when no port up to 65535 is free, and with the stack's exception when the
    // transports cannot start for any other reason.
    UserAgent(IAudioMediaFactory* audioMediaFactory, const std::string& domain, const vx::Uri& outboundProxy,
              const vx::Uri& aor, const std::string& userId, const std::string& password,
              const std::string& instanceId, const std::string& displayName,
              const std::string& transportInterface, int udpPort, int tcpPort);
    ~UserAgent() override;
    UserAgent(const UserAgent&) = delete;
    UserAgent& operator=(const UserAgent&) = delete;

    // Folder of the TLS transport's certificate, key and trusted authorities
    // (agent.pem, cafile.pem). Missing files are made there on construction.
    // Defaults to the per-user folder of Sip::defaultTlsFolder().
    static void setTlsFolder(const std::string& folder);
    static std::string tlsFolder();

    // Where the port searches start instead of the random UDP port and 5061, so
    // that tests can predict them; 0 restores the normal start.
    static void setFirstPortsForTesting(int udp, int tls);

    // "sip:" + user@host, with ":port" when the URI carries one.
    static std::string aorKey(const vx::Uri& uri);

    // --- IUserAgent -----------------------------------------------------------
    const std::string& domain() const override { return mDomain; }
    void setOutboundProxy(const vx::Uri& proxy) override;
    void changePassword(const std::string& password) override;
    const vx::NameAddr& aor() const override { return mAor; }
    const vx::Uri& outboundProxy() const override { return mOutboundProxy; }
    const std::string& mediaAddress() const override { return mMediaAddress; }
    void startRegistering() override;
    void stopRegistering() override;
    void shutdown() override;
    void unsubscribeAll() override;
    void acceptCall(const std::string& peer) override;
    void rejectCall(const std::string& peer, int code) override;
    void sendProvisional(const std::string& peer, int code) override;
    bool makeCall(const std::string& callId, const std::string& target, bool conference) override;
    bool makeConferenceCalls(const std::list<std::string>& targets) override;
    void hangup(const std::string& peer) override;
    void hangupAll() override;
    void mute(const std::string& peer, bool on) override;
    bool sendDtmf(const std::string& peer, int tone) override;
    void sendDtmfToAll(int tone) override;
    void acceptDesktopSharing() override;
    void rejectDesktopSharing(int code) override;
    void requestDesktopSharing(const std::string& target) override;
    void requestDesktopSharing(const std::string& target, bool targetShares) override;
    void requestDesktopSharing(const std::list<std::string>& targets) override;
    void hangupDesktopSharing(bool dropOnly) override;
    void endDesktopSharing(bool dropOnly) override;
    int startCallRecording(const std::string& target) override;
    int stopCallRecording() override;
    int pauseCallRecording() override;
    int reserved1(int value) override;
    int reserved2() override;
    void setRtpTimeout(int seconds) override { mRtpTimeout = seconds; }
    int rtpTimeout() const override { return mRtpTimeout; }
    bool moveToConference(const std::string& peer) override;
    bool hasCall(const std::string& peer) override;
    bool holdCall(const std::string& peer) override;
    bool resumeCall(const std::string& peer) override;
    void reserved3() override;
    void reserved4() override;
    void reserved5() override;
    void reserved6() override;
    void reserved7() override;
    void sendMessage(const std::string& target, const std::string& text) override;
    void makeCallMe(const std::string& target, int priority, const std::string& text, int expires) override;
    void cancelCallMe(const std::string& target) override;
    void subscribeBuddyList() override;
    void subscribeCallMes() override;
    bool subscribeMessageSummary(const std::string& target) override;
    bool unsubscribeMessageSummary(const std::string& target) override;
    void publishStatus(int status, int callStatus, const std::string& note, const std::string& displayName,
                       const std::map<std::string, std::string>& attributes) override;
    bool subscribe(const std::string& aor) override;
    bool unsubscribe(const std::string& aor) override;
    void subscribedBuddies(std::list<std::string>& out) override;
    void process() override;
    bool hasPendingWork() override;
    std::int64_t msUntilNextTimer() override;
    void subscribeSelf() override;
    vx::Uri buddiesUri() const override;
    void setAllowedCodecs(const std::set<std::string>& codecs) override { mAllowedCodecs = codecs; }
    void setUnavailable(bool unavailable) override { mUnavailable = unavailable; }
    bool unavailable() const override { return mUnavailable; }
    bool initExternalTunnel(const vx::Uri& sipServer, const std::string& tunnelServer, int connectionType,
                            bool useProxy, const std::string& proxyHost, int proxyPort, const std::string& proxyUser,
                            const std::string& proxyPassword, int keepAliveSeconds) override;
    int tunnelMode() const override;
    bool filesViaTunnel() const override { return mFilesViaTunnel; }
    void processTunnel() override;

    // Callbacks that the agent answers itself: never raised.
    void onReserved95(const std::string&) override {}

    // --- callbacks added by the agent (slots 101 to 119) ----------------------
    virtual void onCallInitiated(const std::string& callId) = 0;                                  // 101
    virtual void onCallRejected(const std::string& callId) = 0;                                   // 102
    virtual void onReserved103(const std::string&, const std::string&, const std::string&, int) {} // 103
    virtual void onReserved104(const std::string&, const std::string&, int) {}                    // 104
    // `callId`: the id the agent gives the new dialog (see IUserAgent).
    virtual void onIncomingCall(const SipMessage& invite, const std::string& callId) = 0;         // 105
    virtual void onDesktopSharingRejected(const std::string& member) = 0;                         // 106
    virtual void onDesktopSharingLeft(const std::string& member) = 0;                             // 107
    virtual void onDesktopSharingJoinRequest(const std::string& party, const std::string& sessionKey,
                                             const std::string& address, int port) = 0;           // 108
    virtual void onDesktopSharingShareRequest(const std::string& party, const std::string& sessionKey,
                                              const std::string& address, int port) = 0;          // 109
    virtual void onDesktopSharingEndAll() = 0;                                                    // 110
    virtual void onReserved111(const std::string& peer) = 0;                                      // 111
    virtual void onDesktopSharingReady() = 0;                                                     // 112
    virtual void onDesktopSharingRequestJoin(const std::string& party, const std::string& sessionKey,
                                             const std::string& address, int port) = 0;           // 113
    virtual void onBuddyPresence(const Buddy& buddy) = 0;                                         // 114
    virtual void onReserved115(const std::string& value) = 0;                                     // 115
    virtual void onCallMes(const std::set<CallMe>& callMes) = 0;                                  // 116
    virtual void onPublishSuccess(const std::string& target) = 0;                                 // 117
    virtual void onPublishRemoved(const std::string& target) = 0;                                 // 118
    virtual void onCallMeFailed(const std::string& target) = 0;                                   // 119

    // --- IFileTransferUserAgent (operations) -----------------------------------
    void sendFile(const std::string& target, const FileInfo& info) override;
    void acceptFile(const std::string& peer, const FileInfo& info) override;
    void rejectFile(const std::string& key, int code) override;
    void rejectFile(const std::string& peer, const FileInfo& info, int code) override;
    void cancelFile(const std::string& peer, const FileInfo& info) override;
    void cancelAllFiles() override;
    void finishFile(const std::string& peer, const FileInfo& info) override;
    void fileProgress(const std::string& peer, const std::string& fileName, UdtTransferStats* stats) override;
    void sendFileProvisional(const std::string& peer, const FileInfo& info) override;
    bool isFileConnectionPending(const std::string& peer, const FileInfo& info) override;
    bool transferProgress(const std::string& peer, const std::string& fileName, FileProgress& progress) override;

    // --- NAT detection and tunnel mode (UserAgentTunnel.cpp) --------------------------
    // Classifies the NAT between this host and a STUN server ("host[:port]",
    // port 3478 when none) and logs the verdict. `type` is the classification
    // (7: the server did not answer), `publicAddress` the mapped address in
    // dotted form ("0.0.0.0" without an answer). Returns `preservesPort`. It
    // waits for the server (seconds when it is silent): never on the GUI thread.
    static bool detectNatType(const std::string& server, int& type, std::string& publicAddress,
                              bool& preservesPort, bool& hairpin);
    // The line logged for a NAT type.
    static const char* natTypeText(int type);

    // What initExternalTunnel gives the relay besides its arguments.
    struct TunnelOptions
    {
        std::string login = VxTunnels::kDefaultTunnelLogin;
        std::string secret = VxTunnels::kDefaultTunnelSecret;
        VxTunnels::TunnelSettings transport;
        // The relay's local SIP port: -1 the port of the SIP server URI (9090
        // when it names none), 0 any free port. The stack is pointed at the
        // port the relay binds in the end.
        int localPort = -1;
        // The relay; null: the process's one (ExternalTunnel::instance()).
        ExternalTunnel* relay = nullptr;
    };
    // Before initExternalTunnel.
    void setTunnelOptions(TunnelOptions options);
    bool tunnelActive() const { return mTunnelActive; }

    // --- not part of the interfaces ----------------------------------------------
    // Replaces the audio media factory (after a power resume) and gives it the
    // agent's tunnel state.
    void setAudioMediaFactory(IAudioMediaFactory* factory);
    IAudioMediaFactory* audioMediaFactory() const { return mAudioMediaFactory; }

    // Ports the transports ended on.
    int udpPort() const { return mUdpPort; }
    int tcpPort() const { return mTcpPort; }
    int tlsPort() const { return mTlsPort; }

    const std::string& userId() const { return mUserId; }
    const std::string& displayName() const { return mDisplayName; }
    const std::string& instanceId() const { return mInstanceId; }
    const std::string& profileVersion() const { return mProfileVersion; }
    const std::set<std::string>& allowedCodecs() const { return mAllowedCodecs; }
    bool isShuttingDown() const { return mShuttingDown; }

    // Changes the display name of the agent's address; later requests carry it.
    void setDisplayName(const std::string& name);
    // The document of the last publishStatus.
    const PresenceDocument& presenceDocument() const { return mPresenceDocument; }
    // Addresses (IP literals) whose out-of-dialog MESSAGEs are taken: the
    // outbound proxy's and the domain's when they are literals, and those the
    // registrar answered from.
    const std::set<std::string>& trustedSources() const { return mTrustedSources; }

    // The shared retry decision for failed registrations, publications and
    // subscriptions: seconds until the next try, or -1 to give up.
    int onRequestRetry();

    // Waits up to `ms` milliseconds until the stack has something for process().
    bool waitForWork(int ms);
    // Turns readable as soon as the stack has something for process(), so the
    // owner can run its step at once rather than on its next tick; an owner
    // woken by it runs process() while hasPendingWork() (each step hands over
    // what is queued, within a slice of kDispatchSliceMs). See Sip::Stack::wakeFd.
    int wakeFd() const;
    static constexpr std::uint64_t kDispatchSliceMs = 10;
    // Called on the stack thread each time the stack queues something for
    // process() (see Sip::Stack::setWakeCallback); set it before registering.
    void setWakeCallback(std::function<void()> callback);

    // Calls (UserAgentCalls.cpp): how many sessions the three tables hold, and
    // the peer's key of a call, empty when the id names none.
    int sessionCount() const;
    std::string callPeer(const std::string& callId) const;
    // The call tables (CallRecords.h, for the agent's own sources).
    struct Calls;
    // File transfers and desktop sharing (TransferRecords.h).
    struct Files;
    struct Sharing;

    // The desktop-sharing proxy's account (user, or an e-mail address that
    // becomes "_AT_" in the user part): sharing requests go to it, and only
    // its invitations are taken. Empty: desktop sharing is off.
    void setDesktopSharingProxy(const std::string& account);
    // The file channels' maker; null: the process's factory.
    void setFileMediaFactory(IFileMediaFactory* factory);

protected:
    Sip::Stack& stack() { return *mStack; }
    Sip::ClientRegistrationHandle registration() const { return mRegistration; }
    std::int64_t retryGiveUpAt() const { return mRetryGiveUpAt; }

    // --- Sip::ClientRegistrationHandler ----------------------------------------------
    void onSuccess(Sip::ClientRegistrationHandle h, const SipMessage& response) override;
    void onRemoved(Sip::ClientRegistrationHandle h, const SipMessage& response) override;
    int onRequestRetry(Sip::ClientRegistrationHandle h, int retrySeconds, const SipMessage& response) override;
    void onFailure(Sip::ClientRegistrationHandle h, const SipMessage& response) override;

    // --- Sip::ClientPublicationHandler -----------------------------------------------
    void onSuccess(Sip::ClientPublicationHandle h, const SipMessage& response) override;
    void onRemove(Sip::ClientPublicationHandle h, const SipMessage& response) override;
    void onFailure(Sip::ClientPublicationHandle h, const SipMessage& response) override;
    int onRequestRetry(Sip::ClientPublicationHandle h, int retrySeconds, const SipMessage& response) override;

    // --- Sip::ClientSubscriptionHandler ----------------------------------------------
    void onRefreshRejected(Sip::ClientSubscriptionHandle h, const SipMessage& response) override;
    void onUpdatePending(Sip::ClientSubscriptionHandle h, const SipMessage& notify) override;
    void onUpdateActive(Sip::ClientSubscriptionHandle h, const SipMessage& notify) override;
    void onUpdateExtension(Sip::ClientSubscriptionHandle h, const SipMessage& notify) override;
    int onRequestRetry(Sip::ClientSubscriptionHandle h, int retrySeconds, const SipMessage& response) override;
    void onTerminated(Sip::ClientSubscriptionHandle h, const SipMessage& msg) override;
    void onNewSubscription(Sip::ClientSubscriptionHandle h, const SipMessage& notify) override;

    // --- Sip::OutOfDialogHandler -------------------------------------------------------
    void onSuccess(const SipMessage& response) override;
    void onFailure(const SipMessage& response) override;
    void onReceivedRequest(Sip::ServerOutOfDialogHandle h, const SipMessage& request) override;

    // --- Sip::ClientPagerMessageHandler ----------------------------------------------
    void onSuccess(Sip::ClientPagerMessageHandle h, const SipMessage& response) override;
    void onFailure(Sip::ClientPagerMessageHandle h, const SipMessage& response,
                   const Sip::Contents& contents) override;

    // --- Sip::ServerPagerMessageHandler ----------------------------------------------
    void onMessageArrived(Sip::ServerPagerMessageHandle h, const SipMessage& message) override;

    // --- Sip::InviteSessionHandler (UserAgentCalls.cpp) -------------------------------
    void onNewSession(Sip::ServerInviteSessionHandle h, const Sip::Contents& offer, const SipMessage& invite) override;
    void onOffer(Sip::InviteSessionHandle h, const SipMessage& msg, const Sip::Contents& offer) override;
    void onOfferRequired(Sip::InviteSessionHandle h, const SipMessage& msg) override;
    void onNewClientSession(Sip::InviteSessionHandle h, const SipMessage& response) override;
    void onProvisional(Sip::InviteSessionHandle h, const SipMessage& response) override;
    void onEarlyMedia(Sip::InviteSessionHandle h, const SipMessage& response, const Sip::Contents& sdp) override;
    void onConnected(Sip::InviteSessionHandle h, const SipMessage& response) override;
    void onAnswer(Sip::InviteSessionHandle h, const SipMessage& msg, const Sip::Contents& answer) override;
    void onOfferRejected(Sip::InviteSessionHandle h, const SipMessage& response) override;
    void onTerminated(Sip::InviteSessionHandle h, Sip::InviteEndReason reason, const SipMessage& msg) override;
    void onInfo(Sip::InviteSessionHandle h, const SipMessage& msg) override; // UserAgentFiles.cpp

    // --- Sip::DialogSetHandler (UserAgentCalls.cpp) ----------------------------------
    void onNonDialogCreatingProvisional(const SipMessage& response) override;

    // --- Sip::DumShutdownHandler -----------------------------------------------------
    void onDumCanBeDeleted() override;

private:
    void createStack(const std::string& transportInterface, int tcpPort);
    void forceShutdown();

    // Calls (UserAgentCalls.cpp).
    void checkCalls();          // the once-a-second checks
    void refusePendingCalls();  // at shutdown
    std::string callMediaAddress() const;
    // Offers the call's media again, held or resumed; false when no offer went out.
    bool reOffer(const std::string& callId, bool hold);
    // An early answer for the call, in a dialog or not.
    void earlyMedia(const std::string& callId, const SdpContents& sdp);
    std::unique_ptr<Calls> mCalls;

    // File transfers (UserAgentFiles.cpp) and desktop sharing
    // (UserAgentSharing.cpp) take the events of their own invite sessions
    // before the calls see them; each returns true when the event was its.
    struct InviteEvent
    {
        enum Kind { NewSession, Offer, NewClientSession, Connected, Answer, OfferRejected, Terminated } kind;
        mutable Sip::InviteSessionHandle h; // a handle's operations are not const
        const SipMessage& msg;
        const SdpContents* sdp = nullptr; // the body when it is a session description
        Sip::InviteEndReason reason = Sip::InviteEndReason::Error;
    };
    bool fileInviteEvent(const InviteEvent& e);
    bool sharingInviteEvent(const InviteEvent& e);
    bool otherInviteEvent(const InviteEvent& e) { return fileInviteEvent(e) || sharingInviteEvent(e); }
    void deliverFileEnds();    // each step: the file channels' ends, on this thread
    void refusePendingFiles(); // at shutdown
    void endSharingAtShutdown();
    // A sharing request to the proxy; `party`: whom the exchange is with.
    void requestSharing(const std::string& shareHost, const std::list<std::string>& invitees,
                        const std::string& party);
    std::unique_ptr<Files> mFiles;
    std::unique_ptr<Sharing> mSharing;

    // What one of our subscriptions is for (kept beside its handle, which
    // tells nothing once the subscription has ended).
    enum class SubscriptionKind
    {
        Presence,       // one address, or the buddy list of the domain
        Self,           // the own address with ";buddies": profile version
        CallMes,        // the call-me requests left for the user
        MessageSummary
    };
    struct SubscriptionInfo
    {
        SubscriptionKind kind = SubscriptionKind::Presence;
        std::string key;    // "sip:" + the target's address of record
        vx::Uri target;     // as subscribed
        std::string event;
        Sip::ClientSubscriptionHandle handle;
    };

    // --- presence, call-me requests (UserAgentPresence.cpp) ---------------------------
    Sip::Contents presenceContents(const PresenceDocument& doc) const;
    void rememberTrustedSource(const std::string& host);
    void onCallMePublication(Sip::ClientPublicationHandle h, const SipMessage& response, bool success,
                             bool removed);
    std::string callMeTarget(Sip::ClientPublicationHandle h) const;

    // --- subscriptions (UserAgentSubscriptions.cpp) -------------------------------------
    Sip::ClientSubscriptionHandle startSubscription(SubscriptionKind kind, const vx::Uri& target,
                                                    const std::string& event);
    const SubscriptionInfo* subscriptionInfo(const Sip::Handle& h) const;
    void forgetSubscription(const Sip::ClientSubscriptionHandle& h);
    void onPresenceUpdate(const SubscriptionInfo& info, const PresenceDocument& doc);
    void onCallMeListUpdate(const PresenceDocument& doc);
    Buddy buddyFromTuple(const vx::Uri& entity, const PresenceTuple& tuple) const;
    // Subscribes again to what `info` names, after `seconds` (0: now), unless
    // a subscription to it exists by then.
    void resubscribe(const SubscriptionInfo& info, int seconds);
    bool isBuddyList(const SubscriptionInfo& info) const;
    void continueShutdownWhenUnsubscribed();

    std::unique_ptr<Sip::Stack> mStack;

    vx::NameAddr mAor;
    vx::Uri mOutboundProxy;
    std::string mUserId;
    std::string mDomain;
    std::string mPassword;
    std::string mDisplayName;
    std::string mTransportInterface;
    std::string mProfileVersion;
    std::string mMediaAddress;
    std::string mInstanceId;

    int mUdpPort = 0;
    int mTcpPort = 0;
    int mTlsPort = 5061;

    std::set<std::string> mAllowedCodecs;
    IAudioMediaFactory* mAudioMediaFactory = nullptr;

    bool mShuttingDown = false;
    bool mUnregisterAsked = false;         // the shutdown has asked for the removal
    std::int64_t mShutdownDeadline = 0;   // seconds of vx::Clock; 0: none
    std::uint64_t mNextCheckTime = 0;      // milliseconds of vx::Clock
    int mRtpTimeout = 60;

    // Registration.
    Sip::ClientRegistrationHandle mRegistration;
    bool mRegisteredOnce = false;
    std::int64_t mRetryGiveUpAt = 0;      // seconds of vx::Clock; 0: no window open

    // Presence: the last document and its publication (kept from the moment
    // the first PUBLISH goes out, so that a second status updates it).
    PresenceDocument mPresenceDocument;
    Sip::ClientPublicationHandle mPresencePublication;
    // Subscriptions whose first NOTIFY arrived and that have not ended.
    std::list<Sip::ClientSubscriptionHandle> mSubscriptions;
    // Presence subscriptions by the key of their target, made when the
    // SUBSCRIBE is sent: a second subscribe to one target is refused.
    std::map<std::string, Sip::ClientSubscriptionHandle> mPresenceSubscriptions;
    Sip::ClientSubscriptionHandle mSelfSubscription;
    Sip::ClientSubscriptionHandle mCallMeSubscription;
    std::map<std::string, Sip::ClientSubscriptionHandle> mMessageSummarySubscriptions;
    std::map<Sip::HandleId, SubscriptionInfo> mSubscriptionInfo;
    // Call-me requests by the target the core gave, made when sent; a second
    // request to one target updates its publication.
    std::map<std::string, Sip::ClientPublicationHandle> mCallMePublications;
    std::map<Sip::HandleId, std::string> mCallMeTargets;
    std::map<std::string, Sip::ClientPagerMessageHandle> mPagers;
    std::set<std::string> mTrustedSources;

    // Tunnel mode.
    ExternalTunnel& relay() const;
    void endTunnel();
    // True when the registration waits for the tunnel (it is sent once the
    // tunnel is applied: before, its Contact would name no reachable address).
    bool registerWhenTunnelReady();
    TunnelOptions mTunnelOptions;
    bool mTunnelActive = false;
    bool mTunnelApplied = false;
    bool mRegisterOnTunnelReady = false;
    vx::Uri mTunnelServer;
    std::int64_t mTunnelCheckTime = 0;    // seconds of vx::Clock; 0: not armed
    bool mFilesViaTunnel = false;

    bool mUnavailable = false;
};

} // namespace Velmar
