#pragma once

#include "base/BaseException.h"
#include "base/Fifo.h"
#include "base/Uri.h"
#include "velmar/clientDriver/BuddyState.h"
#include "velmar/clientDriver/CoreLogging.h"
#include "velmar/clientDriver/CoreMachines.h"
#include "velmar/clientDriver/MachineEvents.h"
#include "velmar/clientDriver/IVelmarPreferences.h"
#include "velmar/clientDriver/NetChecks.h"
#include "velmar/clientDriver/MachineSet.h"
#include "velmar/clientDriver/VelmarDoc.h"
#include "velmar/clientDriver/basaltrpc/AsyncBasalt.h"
#include "velmar/Tunnel/TunnelSocket.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velmar {

class AudioEngineAccess;
class ExternalTunnel;
class IAudioMediaFactory;
class IUserAgent;
class IVelmarPreferences;
struct UserAgentNotices;
class VelmarAudioControl;

// The core's exception for a tunnel that could not be started.
VX_DECLARE_EXCEPTION(ExternalTunelException, vx::BaseException);

// What `sipLoginFailed` says when the service can be reached only through a
// tunnel and this build has none.
inline constexpr const char* kNoTunnelText =
    "The service cannot be reached directly from this network (no answer over UDP), and connecting "
    "through the tunnel server is not available in this version.";

// What a user agent is made from.
struct UserAgentArgs
{
    std::string domain;
    vx::Uri outboundProxy;
    vx::Uri aor;
    std::string userId;
    std::string password;
    std::string instanceTag;
    std::string displayName;
    int sipPort = 0;
    // The optional alternative account's agent: its events must not drive the
    // main account's application machine.
    bool alternative = false;
};

// The NAT-type test: the STUN server; result 0..8 as the STUN client gives it.
using NatDetector = std::function<int(const std::string& stunServer)>;

// Deployment settings and the seams tests use. The defaults are the product's.
struct CoreOptions
{
    // Makes a user agent; the result must also be a UserAgentNotices. Default:
    // a DesktopUserAgent.
    std::function<std::unique_ptr<IUserAgent>(MachineSet&, IAudioMediaFactory*, const UserAgentArgs&)> userAgentFactory;
    // The voice engine the audio control works on; null: the process-wide one.
    std::shared_ptr<AudioEngineAccess> audioEngine;
    // The STUN server of the NAT-type test; empty skips the test.
    std::string stunServer = "stun.vemvox.example";
    NatDetector natDetector;
    // The maker's web server the port probe tries on 80 and 443; empty: skipped.
    std::string webHost = "www.vemvox.example";
    // Whether a sign-in error starts the port probe.
    bool portProbe = true;
    // The web base used after four failed service-context requests.
    std::string defaultWebBaseUrl = "http://www.vemvox.example/";
    // Whether the network is up (the recovery loop's ping check).
    std::function<bool()> networkAlive;
    // The account-service worker's CA file (the program's comes with its data:
    // AsyncBasalt::kCaFileName in the data folder found at run time; empty:
    // TLS addresses trust nothing) and time limits.
    std::string caFile;
    AsyncBasalt::Timing serviceTiming;
    // Pause of the recovery loop before it signs in again. It grows with each
    // sign-in attempt in a row that the service failed, up to the maximum, and
    // starts again after a sign-in; a failed local ping (network down) always
    // waits the plain pause.
    int brokenRetrySeconds = 5;
    int brokenRetryMaxSeconds = 300;
    // The desktop-sharing proxy's account: sharing requests go to it, and
    // only its invitations are taken.
    std::string desktopSharingProxy = "desktopsharing";
    // Whether the user agents can reach the service through the tunnel server;
    // null: what this build offers (externalTunnelAvailable).
    std::function<bool()> tunnelAvailable;
    // The tunnel's transports (the server's TLS port, trusted CAs, time
    // limits); its login name and secret are preferences.
    VxTunnels::TunnelSettings tunnelTransport;
    // The main agent's relay and its local SIP port (-1: that of
    // "sip:127.0.0.1:9090"; 0: any free port); null: the process's relay.
    // Tests running two cores in one process give each a relay of its own.
    ExternalTunnel* tunnelRelay = nullptr;
    int tunnelLocalPort = -1;
};

// The client core: the one implementation of VelmarDoc.
class GUIDriver : public VelmarDoc
{
public:
    GUIDriver(IAudioMediaFactory* factory, IVelmarPreferences* preferences, CoreOptions options = CoreOptions());
    ~GUIDriver() override;

    // The one core of the process (null outside its life).
    static GUIDriver* self();

    // --- VelmarDoc ------------------------------------------------------------------
    void process() override;
    bool processPending() override;
    bool hasPendingEvents() override;
    void setWakeUp(std::function<void()> wake) override;
    int msUntilNextStep() override;
    void exit() override;
    void logout() override;
    void login() override;
    void startTuning() override;
    void finishTuning() override;
    void callBuddy(const std::string& buddy) override;
    void rejectCall(const std::string& callId) override;
    void rejectRingingCall() override;
    void hangup(const std::string& callId) override;
    void hangupAll() override;
    void answer(const std::string& callId) override;
    void hold(const std::string& callId) override;
    void resume(const std::string& callId) override;
    void setCallMe(const std::string& buddy, int importance, const std::string& message, int expires) override;
    void clearCallMe(const std::string& buddy) override;
    void setNotify(const std::string& buddy) override;
    void clearNotify(const std::string& buddy) override;
    void clearMissedCall(const std::string& buddy) override;
    void clearMissedCalls() override;
    void clearAllCallMes() override;
    void clearAllNotifications(const std::string& buddy) override;
    void setStatus(int status, const std::string& text) override;
    ConsoleActions consoleActions() override;
    ConsoleActions buddyActions(const std::string& buddy) override;
    ConsoleActions sessionActions(const std::string& callId) override;
    IVelmarPreferences* preferences() override { return mPreferences; }
    IVelmarPreferences* preferences() const override { return mPreferences; }
    std::unique_ptr<BuddyInfo> getBuddy(const std::string& buddy) override;
    void callEmail(const std::string& email, const std::string& extension) override;
    void callNumber(const std::string& number) override;
    bool callUri(const std::string& uri, const std::string& paramName, const std::string& paramValue) override;
    bool searchKeyword(const std::string& keyword, KeywordSearchResult& result, Basalt* proxy = nullptr) override;
    void handlePowerEvent(int code) override;
    void forceLogin() override;
    void suspend() override;
    void powerResume() override;
    void requestDesktopJoin(const std::string& buddy) override;
    void requestDesktopShare(const std::string& buddy) override;
    int requestDesktopShareMulti(const std::vector<std::string>& buddies) override;
    void rejectDesktopSharing(const std::string& peer) override;
    void joinDesktopSharing(const std::string& peer) override;
    void confirmDesktopSharing(const std::string& peer) override;
    void endDesktopSharingWith(const std::string& peer) override;
    void endDesktopSharing() override;
    bool isDesktopSharingReady() override;
    bool isDesktopSharingBusy() override;
    IAudioControl* audioControl() override;
    int status() override { return mStatus; }
    int callStatus() override { return mCallStatus; }
    std::unique_ptr<Basalt> createServiceProxy() override;
    void* initError() override { return nullptr; }
    int resetPassword(const std::string& account, const std::string& newPassword) override;
    int changePassword(const std::string& newPassword, std::string& cookie) override;
    int setDisplayName(const std::string& name) override;
    int inviteBuddyByEmail(const std::string& email, const std::string& language, Basalt* proxy = nullptr) override;
    int inviteBuddiesByEmail(const std::vector<std::string>& emails, const std::string& language,
                             Basalt* proxy = nullptr) override;
    int createInvitation(const std::string& email, const std::string& language, std::string& url,
                         Basalt* proxy = nullptr) override;
    std::string displayName() override;
    std::string clientVersion() override;
    std::string webBaseUrl() override;
    std::string balanceUrl() override;
    std::string webDomain() override;
    void sendMessage(const std::string& recipient, const std::string& text) override;
    void acceptBuddyInvitation(const std::string& inviter) override;
    void rejectBuddyInvitation(const std::string& inviter) override;
    int directInvitation(const std::string& accountId) override;
    void asyncAddBuddy(const std::string& accountId) override;
    void removeBuddy(const std::string& buddy) override;
    void start() override;
    void addUser(const std::string& account, const std::string& email, const std::string& password,
                 const std::string& displayName, const std::string& clientLocale,
                 const std::string& systemLocale) override;
    void changePasswordAsync(const std::string& newPassword) override;
    int addContact(const std::string& id, const std::string& name) override;
    void addContactAsync(const std::string& id, const std::string& name) override;
    int removeContact(const std::string& id) override;
    void removeContactAsync(const std::string& id) override;
    void renameContactAsync(const std::string& oldId, const std::string& newId, const std::string& name) override;
    void getContacts() override;
    bool isContact(const std::string& id) override;
    StringMap contacts() override;
    int addBuddyList(const std::vector<std::string>& ids, std::vector<std::string>& added,
                     std::string& profileVersion) override;
    int searchUserByEmailChunked(const std::vector<std::string>& emails, std::vector<std::string>& found) override;
    void addBuddiesAsync(const std::vector<std::string>& ids) override;
    void searchUserByEmailAsync(const std::vector<std::string>& emails) override;
    int updateLanguageProfile(const std::string& clientLocale, const std::string& systemLocale) override;
    void updateLanguageProfileAsync(const std::string& clientLocale, const std::string& systemLocale) override;
    void addCategory(const std::string& category) override;
    void deleteCategory(const std::string& category) override;
    void renameCategory(const std::string& oldName, const std::string& newName) override;
    void setBuddyCategory(const std::string& accountId, const std::string& category) override;
    void getCategorizedBuddies(bool flag) override;
    std::string outboundProxy() override;
    void sendDtmf(const std::string& digits, int tone) override;
    void sendDtmfToAll(int tone) override;
    int networkStatus() override;
    void setNetworkStatus(int status) override;
    std::string buildNumber() override;
    int companyId() override { return mCoBrandId; }
    void requestCoBranderUrl(int coBranderId) override;
    std::string sipDomain() override;
    void applyProxySettings(const std::string& user, const std::string& password) override;
    bool isExitFinished() override { return mExitFinished; }
    bool isInCall() override;
    bool hasSession(const std::string& callId) override;
    std::string callPeer(const std::string& callId) override;
    bool hasRingingCall() override;
    bool hasPlacingCall() override;
    void sendFile(const std::string& buddy, const FileInfo& info) override;
    void acceptFile(const std::string& buddy, const FileInfo& info) override;
    void rejectFile(const std::string& buddy, const FileInfo& info) override;
    void cancelFile(const std::string& buddy, const FileInfo& info) override;
    void cancelTransfer(const std::string& buddy, const FileInfo& info) override;
    bool fileProgress(const std::string& buddy, const std::string& fileName, FileProgress& progress) override;
    void requestBuddies(int mode) override;

    // --- own delegates ------------------------------------------------------------------
    Delegate<void()> loginStarted;
    Delegate<void()> sipLoginSucceeded;
    Delegate<void(const std::string&)> sipLoginFailed;
    Delegate<void()> soapLoginSucceeded;
    // The account service could not be reached or answered with a fault (the
    // reason, for the diagnostics report); a refused password is not one.
    Delegate<void(const std::string&)> soapLoginFailed;
    Delegate<void(const std::string&, unsigned short)> callQualityChanged;
    Delegate<void(const std::string&)> phoneCallEnded;

    // --- used by the core's other parts --------------------------------------------------
    void setAudioMediaFactory(IAudioMediaFactory* factory);
    std::unique_ptr<IUserAgent> makeUserAgent(const std::string& domain, const vx::Uri& outboundProxy,
                                              const vx::Uri& aor, const std::string& userId,
                                              const std::string& password, const std::string& displayName,
                                              bool alternative = false);
    void createUserAgent();
    void useTunnel(IUserAgent& agent);
    // Run-time machines (per call, transfer, buddy, subscription) are owned
    // here alone; everyone else names them by kind and name. Registering takes
    // ownership and queues the set's add request; it answers the machine now
    // registered under that kind and name (an earlier one wins, the new one is
    // dropped). Null when the core does not hold such a machine.
    Machine* registerMachine(Machine* machine);
    Machine* runtimeMachine(const MachineType& type, const std::string& name) const;
    // Every run-time machine of a kind, in name order.
    std::vector<Machine*> runtimeMachines(const MachineType& type) const;
    // Deferred: the set removes and deletes it when it reaches the request;
    // otherwise it leaves the set and is deleted at once.
    void releaseMachine(const MachineType& type, const std::string& name, bool deferred);
    // The instance tag a user agent presents for `userId`.
    std::string instanceTag(const std::string& userId) const;

    // Runs `job` on the GUI thread at the start of the next processing step.
    // Any thread may call it; jobs still queued when the core goes away are
    // dropped.
    void postToGui(std::function<void()> job);
    // Tells the owner there is work for the next step (any thread).
    void wakeOwner();

    // For tests and the main window's diagnostics.
    IUserAgent* mainUserAgent() const { return mUserAgent.get(); }
    IUserAgent* altUserAgent() const { return mAltUserAgent.get(); }
    MachineSet& machineSet() { return mMachineSet; }
    AsyncBasalt& serviceWorker() { return *mWorker; }
    Machine* appMachine() const;
    bool audioDevicesReady() const { return mAudioReady; }
    int connectionType() const { return mConnectionType; }
    bool tunnelInUse() const { return mTunnelInUse; }
    bool tunnelAvailable() const;
    std::size_t buddyCount();
    std::vector<std::string> buddyAddresses();
    int missedCallTotal() const { return mMissedCalls; }

private:
    friend class GUIDriverTestAccess;
    struct LoginSnapshot;

    // Whether the list holds the address already, as a buddy or as one invited.
    enum class KnownBuddy { No, Yes, Invited };
    KnownBuddy knownBuddy(const std::string& address);

    // Application machine (sign-in, sign-out, exit, recovery).
    void buildMachines();
    void onEnterLoggedOut(const MachineType&, const std::string&, Machine&, const State&);
    void onEnterTryingLogin(const MachineType&, const std::string&, Machine&, const State&);
    void startLogin(const MachineType&, const std::string&, Machine&, const State&);
    void onEnterInitializing(const MachineType&, const std::string&, Machine&, const State&);
    void reportConsoleActionsEnter(const MachineType&, const std::string&, Machine&, const State&);
    void onEnterLoggingOut(const MachineType&, const std::string&, Machine&, const State&);
    void onEnterExiting(const MachineType&, const std::string&, Machine&, const State&);
    void onExit(const MachineType&, const std::string&, Machine&, const State&);
    void enterBroken(const MachineType&, const std::string&, Machine&, const State&);
    void onEnterPing(const MachineType&, const std::string&, Machine&, const State&);
    void onAuthFailed(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                      const Event*, const State&);
    void startRegistering(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                          const Event*, const State&);
    void onInitAuthFailed(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                          const Event*, const State&);
    void cleanUpAction(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                       const Event*, const State&);
    void onRegistered(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                      const Event*, const State&);
    void onRegisterFailed(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                          const Event*, const State&);
    void onTuningFinished(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                          const Event*, const State&);
    void onLogoutFailed(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                        const Event*, const State&);
    void onLogoutFinished(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                          const Event*, const State&);
    void requestLogout(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                       const Event*, const State&);
    void metaFailed(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                    const Event*, const State&);
    void onMetaExit(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                    const Event*, const State&);
    void onExitFinished(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                        const Event*, const State&);
    void onLoggingOutTimeout(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                             const Event*, const State&);

    void cleanUp();
    void shutdownAgent(std::unique_ptr<IUserAgent>& agent);
    // Ends, for the user interface, the calls the clean-up is about to take away.
    void endCallsLeftAtCleanUp();
    void reportConsoleActions();
    void reportLoginError(ErrorCode code);
    void requestStopSound(AudioAction action);
    void setupAudioDevices(bool notify);
    void onInitialized();
    void setOwnPresence(int status, int callStatus, const std::string& text, const std::string& displayName);
    std::string credential() const;
    bool appIn(const char* state) const;
    // The buddy action set of a record of the buddy map; the caller holds the lock.
    ConsoleActions buddyActionsOf(const BuddyState& buddy);

    // Handlers of the user agents' notices.
    void onRegistrationFailed(const std::string& reason);
    void onAltRegistered();
    void onAltRegistrationFailed(const std::string& reason);
    void onSessionLimit(bool atLimit);
    void onAudioDevicesChanged(int value);

    // Account-service results. Each runs on the worker thread only long enough
    // to copy its outcome to the GUI thread (postToGui).
    void onLoginReturned(Login& call, const Call::RetStat& r, const VelmarSoapResult& result);
    void onGetContextReturned(GetContext& call, const Call::RetStat& r, const VelmarSoapResult& result);
    void onAddUserReturned(AddUser& call, const Call::RetStat& r);
    void onAddUser1Returned(AddUser1& call, const Call::RetStat& r);
    void reportSignUp(const Call::RetStat& r);
    void onChangePasswdReturned(ChangePasswd& call, const Call::RetStat& r, const std::string& cookie);
    void onCoBranderUrlReturned(CoBranderUrl& call, const Call::RetStat& r, const std::string& url);
    void onUpdateLanguageProfileReturned(UpdateLanguageProfile& call, const Call::RetStat& r);
    void onAddBuddyReturned(AddBuddy& call, const Call::RetStat& r);
    void onRemoveBuddyReturned(RemoveBuddy& call, const Call::RetStat& r);
    void onAcceptPendingBuddyReturned(AcceptPendingBuddy& call, const Call::RetStat& r);
    void onRejectPendingBuddyReturned(RejectPendingBuddy& call, const Call::RetStat& r);
    void onGetBuddiesReturned(GetBuddies& call, const Call::RetStat& r, const std::vector<VelmarBuddy>& buddies);
    void onAddContactReturned(AddContact& call, const Call::RetStat& r);
    void onRemoveContactReturned(RemoveContact& call, const Call::RetStat& r);
    void onGetContactsReturned(GetContacts& call, const Call::RetStat& r, const std::vector<VelmarContact>& list);
    void onRenameContactReturned(RenameContact call, const Call::RetStat& r);
    void onAddBuddiesReturned(AddBuddies& call, const Call::RetStat& r, const std::vector<std::string>& added,
                              const std::string& profileVersion);
    void onSearchUserByEmailReturned(SearchUserByEmail& call, const Call::RetStat& r,
                                     const std::vector<std::string>& found);
    void onAddCategoryReturned(AddCategory& call, const Call::RetStat& r);
    void onDeleteCategoryReturned(DeleteCategory& call, const Call::RetStat& r);
    void onRenameCategoryReturned(RenameCategory& call, const Call::RetStat& r);
    void onSetBuddyCategoryReturned(SetBuddyCategory& call, const Call::RetStat& r);
    void onGetCategorizedBuddiesReturned(GetCategorizedBuddies& call, const Call::RetStat& r,
                                         const std::vector<VelmarCategory>& categories);

    // The sign-in result, on the GUI thread.
    void applyLogin(const LoginSnapshot& snapshot, const Call::RetStat& r, const VelmarSoapResult& result,
                    int connectionType, const std::string& proxy);
    void prepareConnection(const VelmarSoapResult& result);

    // Contact list (GUI thread).
    void loadBuddyList(const std::vector<VelmarBuddy>& buddies);
    void deltaLoad(const std::vector<VelmarBuddy>& buddies);
    void commonFinish(bool pending, bool fullLoad);
    bool handleLoadedBuddy(const VelmarBuddy& buddy, bool& pending,
                           const OutstandingInvitationMap& outstanding);
    bool addBuddyRecord(const BuddyState& record, bool notify);
    void removeBuddyRecord(const std::string& address);
    // Ends the subscription to a contact and has the buddies machine drop its record.
    void dropBuddy(const std::string& address);
    void makeGhost(const std::string& accountId, bool notify);
    void findBuddyRecord(const VelmarBuddy& buddy, const std::string& address);
    void createBuddyRecord(const VelmarBuddy& buddy, const std::string& address);
    void subscribeBuddy(const std::string& address);
    void ensurePublishMachine(const std::string& address);
    void subscribeBuddyList();
    void subscribeOwnCallMes();
    void announceOutstandingInvitations();
    void onInvitation(const InvitationStruct& invitation);
    void onRemoveBuddy(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                       const Event*, const State&);
    void onBuddyUpdate(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                       const Event*, const State&);
    void checkProfileVersion(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                             const Event*, const State&);
    void logSoapError(const std::string& label, int soapError, const std::string& text);
    // Whether a result belongs to a session that has ended: asked for with
    // another account than the one now in the preferences (its lists must not
    // reach the next one's), or arriving while nobody is signed in (a sign-in
    // loads the lists afresh; records made now would outlive the sign-out).
    bool fromEarlierSession(const std::string& asker) const;

    // Call sessions (GUIDriverCalls.cpp).
    void buildCallMachines();
    std::string newCallId();
    bool addCallMachine(const std::string& callId, const std::string& peerAddress);
    Machine* sessionMachine(const std::string& callId) const;
    // The session of a call id, or else the first (in call-id order) with that peer.
    Machine* sessionFor(const std::string& callIdOrPeer) const;
    std::string sessionState(const std::string& callIdOrPeer) const;
    std::vector<Machine*> sessions() const { return runtimeMachines(MachineTypes::targetCall()); }
    IUserAgent* agentOf(const CallFields& call) const;
    void queueCall(int code, const std::string& callId, bool autoHold = false);
    bool audioAvailable() const;
    struct CallCounts
    {
        int receiving = 0, placing = 0, talking = 0, held = 0, heldByPeer = 0;
    };
    CallCounts countCalls() const;
    void play(AudioAction action, bool once = false);
    void holdFirstTalkingCall(const std::string& except);
    void startOutgoingCall(const std::string& callId, const std::string& peer, const std::string& peerAddress,
                           bool phone, int uriParameter, const std::string& uriValue);
    bool isBuddy(const std::string& address);
    std::string buddyName(const std::string& address);
    void refuseIncoming(IUserAgent* agent, const std::string& callId, int code);
    // AppCall and TargetCall actions.
    void addIncomingCall(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                         const Event*, const State&);
    void onIncomingWhileInCall(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                               const Event*, const State&);
    void checkNoOneInCall(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                          const Event*, const State&);
    void onCallsBegun(const MachineType&, const std::string&, Machine&, const State&);
    void onCallsEnding(const MachineType&, const std::string&, Machine&, const State&);
    void onCallsIdle(const MachineType&, const std::string&, Machine&, const State&);
    void stopRingBack(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                      const Event*, const State&);
    void playRingBack(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                      const Event*, const State&);
    void placeCall(const MachineType&, const std::string&, Machine&, const State&, const Transition&, const Event*,
                   const State&);
    void preparePlacingCall(const MachineType&, const std::string&, Machine&, const State&);
    void onCallPlaced(const MachineType&, const std::string&, Machine&, const State&);
    void ringIncomingCall(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                          const Event*, const State&);
    void onReceivingCall(const MachineType&, const std::string&, Machine&, const State&);
    void answerCall(const MachineType&, const std::string&, Machine&, const State&, const Transition&, const Event*,
                    const State&);
    void rejectIncomingCall(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                            const Event*, const State&);
    void onMissedCall(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                      const Event*, const State&);
    void refuseMissedCall(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                          const Event*, const State&);
    void onIncomingFailed(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                          const Event*, const State&);
    void onOutgoingCallFailed(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                              const Event*, const State&);
    void cancelOutgoingCall(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                            const Event*, const State&);
    void holdIfOtherCallActive(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                               const Event*, const State&);
    void onCallConnected(const MachineType&, const std::string&, Machine&, const State&);
    void holdCall(const MachineType&, const std::string&, Machine&, const State&, const Transition&, const Event*,
                  const State&);
    void resumeCall(const MachineType&, const std::string&, Machine&, const State&, const Transition&, const Event*,
                    const State&);
    void onResumed(const MachineType&, const std::string&, Machine&, const State&, const Transition&, const Event*,
                   const State&);
    void onCallHeldEnter(const MachineType&, const std::string&, Machine&, const State&);
    void onHeldByPeer(const MachineType&, const std::string&, Machine&, const State&);
    void onResumedByPeer(const MachineType&, const std::string&, Machine&, const State&);
    void hangupCall(const MachineType&, const std::string&, Machine&, const State&, const Transition&, const Event*,
                    const State&);
    void onCallEndedByPeer(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                           const Event*, const State&);
    void onConnectedCallFailed(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                               const Event*, const State&);
    void onCallGone(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                    const Event*, const State&);
    void onEndingTimeout(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                         const Event*, const State&);
    void onCallEnding(const MachineType&, const std::string&, Machine&, const State&);
    void onCallReady(const MachineType&, const std::string&, Machine&, const State&);
    void onCallLeavesReady(const MachineType&, const std::string&, Machine&, const State&);
    void soundAfterPlacing(const MachineType&, const std::string&, Machine&, const State&);
    void soundAfterReceiving(const MachineType&, const std::string&, Machine&, const State&);
    void soundAfterInCall(const MachineType&, const std::string&, Machine&, const State&);
    void soundAfterOnHold(const MachineType&, const std::string&, Machine&, const State&);

    // Desktop sharing (GUIDriverSharing.cpp).
    void buildSharingMachine();
    Machine* sharingMachine() const;
    void sharingAction(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                       const Event*, const State&);
    void onSharingReady(const MachineType&, const std::string&, Machine&, const State&);
    void onSharingEnding(const MachineType&, const std::string&, Machine&, const State&);

    // Presence publication (GUIDriverPresence.cpp).
    void buildPublishMachines();
    void onStatusPublish(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                         const Event*, const State&);
    void onFailedPublish(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                         const Event*, const State&);
    void onRetryPublish(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                        const Event*, const State&);

    // Subscriptions and the buddies machine (GUIDriverBuddies.cpp).
    void buildBuddyMachines();
    void onBuddySubscribe(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                          const Event*, const State&);
    void onFailedSubscribe(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                           const Event*, const State&);
    void onResubscribe(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                       const Event*, const State&);
    void onSubscriptionWaits(const MachineType&, const std::string&, Machine&, const State&);

    // Call-me requests (GUIDriverCallMe.cpp).
    void buildCallMeMachines();
    void onCallMeAdd(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                     const Event*, const State&);
    void onCallMeSending(const MachineType&, const std::string&, Machine&, const State&);
    void onCallMeSent(const MachineType&, const std::string&, Machine&, const State&);
    void onCallMeExpired(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                         const Event*, const State&);
    void onCallMeRemove(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                        const Event*, const State&);
    void onCallMeRemoved(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                         const Event*, const State&);
    void onCallMeNone(const MachineType&, const std::string&, Machine&, const State&);
    void onCallMesUpdate(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                         const Event*, const State&);
    void updateCallMeBuddy(const std::string& address, int sentExpiry, bool onlyIfKnown = true);

    // Instant messages (GUIDriverMessages.cpp).
    void buildMessageMachine();
    void onIMReceived(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                      const Event*, const State&);
    void onIMSendFailed(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                        const Event*, const State&);
    void pruneMessages();

    // File transfer (GUIDriverFiles.cpp).
    void buildFileMachines();
    bool addTransfer(const std::string& peer, const FileInfo& info);
    void fileAction(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                    const Event*, const State&);
    void onTransferReady(const MachineType&, const std::string&, Machine&, const State&);
    void queueTransferReady(const std::string& machineName);

    IVelmarPreferences* mPreferences;
    IAudioMediaFactory* mFactory;
    CoreOptions mOptions;

    std::map<std::string, BuddyState> mBuddies;
    mutable std::recursive_mutex mBuddyMutex;
    std::mutex mContactMutex;
    StringMap mContacts;
    int mCoBrandId = -1;
    int mMissedCalls = 0;

    // The singleton machines and the prototypes the run-time machines are cloned from.
    std::vector<std::unique_ptr<Machine>> mSingletons;
    Machine* mApp = nullptr;
    Machine* mBuddiesMachine = nullptr;
    Machine* mAppCall = nullptr;
    Machine* mSharing = nullptr;
    std::unique_ptr<Machine> mTargetCallPrototype;
    std::unique_ptr<Machine> mBuddyCallMePrototype;
    std::unique_ptr<Machine> mSubscribeBuddyPrototype;
    std::unique_ptr<Machine> mPublishPrototype;
    std::unique_ptr<Machine> mCallMePublishPrototype;
    std::unique_ptr<Machine> mTargetFileTransferPrototype;
    std::string mBuddyListSubscription; // names of the two subscription machines; empty: none
    std::string mOwnCallMeSubscription;
    std::uint64_t mCallCounter = 0;

    MachineSet mMachineSet;
    // The alternative agent's relay: the main agent's tunnel session stays its
    // own. Declared before the agents, so it outlives them.
    std::unique_ptr<ExternalTunnel> mAltRelay;
    std::unique_ptr<IUserAgent> mUserAgent;
    std::unique_ptr<IUserAgent> mAltUserAgent;
    mutable std::mutex mDynamicMutex;
    std::map<std::pair<int, std::string>, std::unique_ptr<Machine>> mRuntime;

    int mStatus = 0;
    int mCallStatus = 0;
    std::string mStatusText;

    vx::Uri mOutboundProxy;
    std::string mSipDomain;
    std::string mDisplayName;
    std::string mWebBaseUrl; // written only on the GUI thread
    std::string mBalanceUrl;
    std::string mWebDomain;
    std::string mIdCookie;
    std::string mInvitationCookie;
    std::string mPendingProfileVersion;

    std::unique_ptr<VelmarAudioControl> mAudioControl;
    std::map<std::string, InvitationStruct> mAnnounced;
    std::unique_ptr<AsyncBasalt> mWorker;

    int mImSequence = 0;
    struct PendingMessage
    {
        std::string text;
        std::uint64_t expires = 0;
    };
    std::map<int, PendingMessage> mPendingSent;
    struct PartialMessage
    {
        std::uint64_t expires = 0;
        int count = 0;
        std::map<int, std::string> parts;
    };
    std::map<std::string, std::map<int, PartialMessage>> mPartialReceived;

    bool mAudioReady = false;
    bool mExitFinished = false;
    bool mSessionLimit = false;
    bool mTunnelInUse = false;
    int mConnectionType = 0;
    bool mFirstTunnelFailure = true;
    int mContextAttempts = 0;
    int mSignInFailuresInARow = 0;
    bool mLastFailureWasSignIn = false;

    vx::Fifo<std::function<void()>> mGuiJobs;
    // The owner's wake-up (setWakeUp), shared with the machine set's.
    std::shared_ptr<std::function<void()>> mWake;
    std::mutex mWakeMutex;

    // Add requests queued for run-time machines that the set has not taken in
    // yet; clean-up disarms them before it deletes their machines.
    friend class RegisterMachineEvent;
    std::vector<AddMachineEvent*> mPendingAdds;

    struct LoginSnapshot
    {
        std::string account;
        int connectionType = 0;
        std::string outboundProxy;
        std::vector<std::string> secureOutboundProxies;
        bool disableUserCoBrandId = false;
    };
    std::mutex mLoginMutex;
    LoginSnapshot mLoginSnapshot;

    std::vector<std::unique_ptr<ScanPortThread>> mProbes;
};

// Cuts a message text into parts of at most `maxBytes` bytes, never inside a
// UTF-8 character.
std::vector<std::string> splitMessage(const std::string& text, std::size_t maxBytes);

// Creates the core; null when it cannot be allocated. An exception of the
// constructor reaches the caller.
GUIDriver* createDoc(IAudioMediaFactory* factory, IVelmarPreferences* preferences,
                     CoreOptions options = CoreOptions());
void destroyDoc(VelmarDoc* doc);

} // namespace Velmar
