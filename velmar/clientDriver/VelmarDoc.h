#pragma once

// The client core as the user interface sees it: its operations, the callbacks
// it fires, and the records and enumerations that cross between them.

#include "velmar/clientDriver/Delegate.h"
#include "velmar/useragent/FileInfo.h"
#include "velmar/useragent/filemedia/FileProgress.h"

#include "soapStub.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Velmar {

class Basalt;
class IAudioControl;
class IVelmarPreferences;

namespace CallFailure {
// Failure codes of an outgoing call, as the call events carry them.
enum Code
{
    NotAllowed = 603,
    NoSuchUser = 604,
    TimedOut = 608,
    NoCredentials = 620,
    PstnDisabled = 621,
    NotEnoughBuddies = 622,
    RestrictedNumber = 623,
    NoMatchingCodec = 624,
    AudioProblem = 625,
    NotAvailable = 680,
    Busy = 686,
    Failed = 699
};
} // namespace CallFailure

// Why sign-in or the connection failed.
enum ErrorCode
{
    LoginAuthError = 0,
    LoginNetworkLost = 1,
    LoginSystemError = 2,
    LoginFatalError = 3,
    LoginServerUnreachable = 4
};

// A contact who asks to be added: the inviter's buddy address, its account id,
// and the account id again.
struct InvitationStruct
{
    std::string first;
    std::string second;
    std::string third;

    bool operator==(const InvitationStruct&) const = default;
};

// The account service's answer to a keyword search.
struct KeywordSearchResult
{
    int matchedItems = 0;
    std::string sipUri;
    std::string promotionUrl;
};

class BuddyInfo;

class VelmarDoc
{
public:
    enum ConsoleAction
    {
        SendCallMe = 0,
        ClearCallMe = 1,
        SetNotify = 2,
        CallBuddy = 3,
        IMBuddy = 4,
        SendFile = 5,
        ChangeNickname = 6,
        RemoveBuddyAction = 7,
        // Application set only (no names).
        AppSoundTest = 8,
        AppCommandAll = 9,
        AppDesktopSharing = 10,
        AnswerBuddy = 128,
        HangUpBuddy = 129,
        RejectBuddy = 130,
        HoldBuddy = 131,
        ResumeBuddy = 132,
        SessionResume = 133, // session set only
        SupportDesktopSharing = 144,
        InviteDesktopSharing = 145,
        AcceptDesktopSharingInvite = 146,
        HangupDesktopSharing = 147
    };
    using ConsoleActions = std::set<ConsoleAction>;

    enum AudioAction
    {
        AllSounds = 0,
        RingBack = 1,
        IncomingRing = 2,
        HeldByPeer = 3,
        CallWaiting = 4,
        CallMeReceived = 5,
        BuddyAlert = 6,
        RingNotOnline = 7,
        OutgoingFailedSound = 8
    };

    enum CallResponse
    {
        UserRejected = 2,
        IncomingFailed = 3,
        Missed = 4,
        OutgoingCallFailed = 7,
        UserCancelled = 8,
        IncomingEndedByPeer = 9,
        IncomingHungUp = 10,
        OutgoingEndedByPeer = 11,
        OutgoingHungUp = 12
    };

    // In the numbering of the service's SoapErrorCode.
    enum Result
    {
        Ok = 0,
        AuthFailure = 1,
        AccountExists = 2,
        EmailFormat = 3,
        PasswordFormat = 4,
        DisplayNameFormat = 5,
        MessageFormat = 6,
        ServerError = 7,
        InvalidContactFormat = 9,
        ContactAlreadyExists = 10,
        ContactNotFound = 11,
        InvalidCategoryFormat = 12,
        CategoryAlreadyExists = 13,
        CategoryNotExists = 14,
        CategoryHasBuddy = 15,
        Failed = 17
    };

    // A call-me request received from a contact.
    class CallMeInfo
    {
    public:
        virtual ~CallMeInfo() = default;
        virtual int importance() const = 0;
        virtual const std::string& message() const = 0;
        virtual long expires() const = 0; // seconds since 1970 when the request lapses
        virtual void markSeen() = 0;
        virtual bool seen() const = 0;
    };

    using StringMap = std::map<std::string, std::string>;
    using CategoryMap = std::map<std::string, std::vector<std::string>>;
    using FileDelegate = Delegate<void(const std::string&, const std::string&, const std::string&, long)>;

    VelmarDoc() = default;
    VelmarDoc(const VelmarDoc&) = delete;
    VelmarDoc& operator=(const VelmarDoc&) = delete;
    virtual ~VelmarDoc() = default;

    // --- operations, in slot order --------------------------------------------------
    virtual void process() = 0;
    virtual bool processPending() = 0;
    virtual bool hasPendingEvents() = 0;
    // For an owner that lets its step timer sleep while nothing is due.
    // `setWakeUp` names what the core calls, on any thread, when work is queued
    // for the next step (null: nothing). `msUntilNextStep` tells how long the
    // next step may wait: 0 at once, -1 until woken. The defaults suit a core
    // that must be stepped all the time.
    virtual void setWakeUp(std::function<void()> wake) { (void)wake; }
    virtual int msUntilNextStep() { return 0; }
    virtual void exit() = 0;
    virtual void logout() = 0;
    virtual void login() = 0;
    virtual void startTuning() = 0;
    virtual void finishTuning() = 0;
    virtual void callBuddy(const std::string& buddy) = 0;
    virtual void rejectCall(const std::string& callId) = 0;
    virtual void rejectRingingCall() = 0;
    virtual void hangup(const std::string& callId) = 0;
    virtual void hangupAll() = 0;
    virtual void answer(const std::string& callId) = 0;
    virtual void hold(const std::string& callId) = 0;
    virtual void resume(const std::string& callId) = 0;
    virtual void setCallMe(const std::string& buddy, int importance, const std::string& message, int expires) = 0;
    virtual void clearCallMe(const std::string& buddy) = 0;
    virtual void setNotify(const std::string& buddy) = 0;
    virtual void clearNotify(const std::string& buddy) = 0;
    virtual void clearMissedCall(const std::string& buddy) = 0;
    virtual void clearMissedCalls() = 0;
    virtual void clearAllCallMes() = 0;
    virtual void clearAllNotifications(const std::string& buddy) = 0;
    virtual void setStatus(int status, const std::string& text) = 0;
    virtual ConsoleActions consoleActions() = 0;
    virtual ConsoleActions buddyActions(const std::string& buddy) = 0;
    virtual ConsoleActions sessionActions(const std::string& callId) = 0;
    virtual IVelmarPreferences* preferences() = 0;
    virtual IVelmarPreferences* preferences() const = 0;
    // A copy of the buddy's record, or null for an unknown address.
    virtual std::unique_ptr<BuddyInfo> getBuddy(const std::string& buddy) = 0;
    virtual void callEmail(const std::string& email, const std::string& extension) = 0;
    virtual void callNumber(const std::string& number) = 0;
    virtual bool callUri(const std::string& uri, const std::string& paramName, const std::string& paramValue) = 0;
    // Synchronous. With a proxy made by createServiceProxy on the GUI thread it
    // may run on a worker thread (one proxy per thread); without, it makes its
    // own and belongs on the GUI thread.
    virtual bool searchKeyword(const std::string& keyword, KeywordSearchResult& result, Basalt* proxy = nullptr) = 0;
    virtual void handlePowerEvent(int code) = 0;
    virtual void forceLogin() = 0;
    virtual void suspend() = 0;
    virtual void powerResume() = 0;
    virtual void requestDesktopJoin(const std::string& buddy) = 0;
    virtual void requestDesktopShare(const std::string& buddy) = 0;
    virtual int requestDesktopShareMulti(const std::vector<std::string>& buddies) = 0;
    virtual void rejectDesktopSharing(const std::string& peer) = 0;
    virtual void joinDesktopSharing(const std::string& peer) = 0;
    virtual void confirmDesktopSharing(const std::string& peer) = 0;
    virtual void endDesktopSharingWith(const std::string& peer) = 0;
    virtual void endDesktopSharing() = 0;
    virtual bool isDesktopSharingReady() = 0;
    virtual bool isDesktopSharingBusy() = 0;
    virtual IAudioControl* audioControl() = 0;
    virtual int status() = 0;
    virtual int callStatus() = 0;
    virtual std::unique_ptr<Basalt> createServiceProxy() = 0;
    virtual void* initError() = 0;
    virtual int resetPassword(const std::string& account, const std::string& newPassword) = 0;
    virtual int changePassword(const std::string& newPassword, std::string& cookie) = 0;
    virtual int setDisplayName(const std::string& name) = 0;
    virtual int inviteBuddyByEmail(const std::string& email, const std::string& language, Basalt* proxy = nullptr) = 0;
    virtual int inviteBuddiesByEmail(const std::vector<std::string>& emails, const std::string& language,
                                     Basalt* proxy = nullptr) = 0;
    virtual int createInvitation(const std::string& email, const std::string& language, std::string& url,
                                 Basalt* proxy = nullptr) = 0;
    virtual std::string displayName() = 0;
    virtual std::string clientVersion() = 0;
    virtual std::string webBaseUrl() = 0;
    virtual std::string balanceUrl() = 0;
    virtual std::string webDomain() = 0;
    virtual void sendMessage(const std::string& recipient, const std::string& text) = 0;
    virtual void acceptBuddyInvitation(const std::string& inviter) = 0;
    virtual void rejectBuddyInvitation(const std::string& inviter) = 0;
    // Adds a buddy at once (synchronous): 0 added (pending), 1 the address
    // belongs to no user, 2 already a buddy, 3 already invited, ServerError
    // the service was not reached, Failed the service refused.
    virtual int directInvitation(const std::string& accountId) = 0;
    virtual void asyncAddBuddy(const std::string& accountId) = 0;
    virtual void removeBuddy(const std::string& buddy) = 0;
    virtual void start() = 0;
    virtual void addUser(const std::string& account, const std::string& email, const std::string& password,
                         const std::string& displayName, const std::string& clientLocale,
                         const std::string& systemLocale) = 0;
    virtual void changePasswordAsync(const std::string& newPassword) = 0;
    virtual int addContact(const std::string& id, const std::string& name) = 0;
    virtual void addContactAsync(const std::string& id, const std::string& name) = 0;
    virtual int removeContact(const std::string& id) = 0;
    virtual void removeContactAsync(const std::string& id) = 0;
    virtual void renameContactAsync(const std::string& oldId, const std::string& newId, const std::string& name) = 0;
    virtual void getContacts() = 0;
    virtual bool isContact(const std::string& id) = 0;
    virtual StringMap contacts() = 0;
    virtual int addBuddyList(const std::vector<std::string>& ids, std::vector<std::string>& added,
                             std::string& profileVersion) = 0;
    virtual int searchUserByEmailChunked(const std::vector<std::string>& emails, std::vector<std::string>& found) = 0;
    virtual void addBuddiesAsync(const std::vector<std::string>& ids) = 0;
    virtual void searchUserByEmailAsync(const std::vector<std::string>& emails) = 0;
    virtual int updateLanguageProfile(const std::string& clientLocale, const std::string& systemLocale) = 0;
    virtual void updateLanguageProfileAsync(const std::string& clientLocale, const std::string& systemLocale) = 0;
    virtual void addCategory(const std::string& category) = 0;
    virtual void deleteCategory(const std::string& category) = 0;
    virtual void renameCategory(const std::string& oldName, const std::string& newName) = 0;
    virtual void setBuddyCategory(const std::string& accountId, const std::string& category) = 0;
    virtual void getCategorizedBuddies(bool flag) = 0;
    virtual std::string outboundProxy() = 0;
    virtual void sendDtmf(const std::string& digits, int tone) = 0;
    virtual void sendDtmfToAll(int tone) = 0;
    virtual int networkStatus() = 0;
    virtual void setNetworkStatus(int status) = 0;
    virtual std::string buildNumber() = 0;
    virtual int companyId() = 0;
    virtual void requestCoBranderUrl(int coBranderId) = 0;
    virtual std::string sipDomain() = 0;
    virtual void applyProxySettings(const std::string& user, const std::string& password) = 0;
    virtual bool isExitFinished() = 0;
    virtual bool isInCall() = 0;
    virtual bool hasSession(const std::string& callId) = 0;
    // The SIP address of the peer of a call ("sip:user@host"); empty when the
    // call is not known (any more).
    virtual std::string callPeer(const std::string& callId) = 0;
    virtual bool hasRingingCall() = 0;
    virtual bool hasPlacingCall() = 0;
    virtual void sendFile(const std::string& buddy, const FileInfo& info) = 0;
    virtual void acceptFile(const std::string& buddy, const FileInfo& info) = 0;
    virtual void rejectFile(const std::string& buddy, const FileInfo& info) = 0;
    virtual void cancelFile(const std::string& buddy, const FileInfo& info) = 0;
    virtual void cancelTransfer(const std::string& buddy, const FileInfo& info) = 0;
    // How far the transfer of `fileName` with the buddy has come: bytes done and
    // in all, the recent rate, whether it runs; percent() and secondsLeft()
    // give the bar and the time left. False when no such transfer runs.
    virtual bool fileProgress(const std::string& buddy, const std::string& fileName, FileProgress& progress) = 0;
    virtual void requestBuddies(int mode) = 0;

    // --- callbacks, in declaration order. All fire on the GUI thread. -----------------
    Delegate<void(const std::string&)> displayNameChanged;
    Delegate<void(const std::string&)> buddyRemoved;
    Delegate<void()> exited;
    Delegate<void(const std::string&)> buddyOnlineNotify;
    Delegate<void(const std::string&, const std::string&, int)> messageReceived;
    Delegate<void(const std::string&, const std::string&, int)> messageFailed;
    Delegate<void(AudioAction, bool, bool)> playSound;
    Delegate<void(AudioAction)> stopSound;
    Delegate<void(ErrorCode)> loginError;
    Delegate<void(const InvitationStruct&)> invitationReceived;
    Delegate<void(const std::string&, CallFailure::Code)> outgoingCallFailed;
    Delegate<void(const ConsoleActions&)> consoleActionsChanged;
    Delegate<void()> loggedOut;
    Delegate<void(const std::string&)> buddyUpdated;
    Delegate<void(const std::vector<std::string>&)> buddiesUpdated;
    Delegate<void(const std::string&, const std::string&, const std::string&, const std::string&)> logined;
    Delegate<void()> callSessionsBegun;
    Delegate<void()> callSessionsEnding;
    Delegate<void(const std::string&, const std::string&)> placingCall;
    Delegate<void(const std::string&)> callPlaced;
    Delegate<void(const std::string&, const std::string&)> incomingCall;
    Delegate<void(const std::string&)> callConnected;
    Delegate<void(const std::string&, CallResponse)> callEnded;
    Delegate<void(const std::string&)> callFinished;
    Delegate<void(int)> missedCallsChanged;
    Delegate<void(int)> callMeCountChanged;
    Delegate<void(int, const std::string&)> coBranderUrlReceived;
    Delegate<void(const VelmarVersionInfo&)> versionInfoReceived;
    Delegate<void(bool, int)> contextReturned;
    Delegate<void(Result)> userAdded;
    Delegate<void(Result, const std::string&)> passwordChanged;
    Delegate<void()> noAudioDevice;
    Delegate<void()> callSessionsIdle;
    Delegate<void(const std::string&)> callHeld;
    Delegate<void(const std::string&)> callResumed;
    Delegate<void(const std::string&)> callHeldByPeer;
    Delegate<void(const std::string&)> callResumedByPeer;
    Delegate<void(std::shared_ptr<StringMap>)> contactsRetrieved;
    Delegate<void(const std::string&, const std::string&, int)> contactAdded;
    Delegate<void(const std::string&, int)> contactRemoved;
    Delegate<void(const std::string&, const std::string&, const std::string&, int)> contactRenamed;
    Delegate<void(const std::vector<std::string>&, const std::vector<std::string>&, const std::string&)> buddiesAdded;
    Delegate<void(const std::vector<std::string>&, const std::vector<std::string>&)> usersFoundByEmail;
    Delegate<void(Result)> languageProfileUpdated;
    Delegate<void(const std::string&, Result)> categoryAdded;
    Delegate<void(const std::string&, Result)> categoryDeleted;
    Delegate<void(const std::string&, const std::string&, Result)> categoryRenamed;
    Delegate<void(const std::string&, const std::string&, Result)> buddyCategorySet;
    Delegate<void(std::shared_ptr<CategoryMap>)> categorizedBuddiesReceived;
    Delegate<void(const std::string&, const std::string&, bool)> desktopSharingRequested;
    Delegate<void(const std::string&, bool)> desktopSharingEnded;
    Delegate<void(const std::string&, bool)> desktopSharingJoined;
    Delegate<void(const std::string&, bool)> desktopSharingRejected;
    Delegate<void(const std::string&, int)> desktopSharingFailed;
    Delegate<void(const std::string&, bool)> desktopSharingLeft;
    Delegate<void()> desktopSharingEnding;
    Delegate<void(const std::string&, const std::string&, const std::string&, int)> desktopJoinRequested;
    Delegate<void(const std::string&, const std::string&, const std::string&, int)> desktopJoining;
    FileDelegate fileOffered;
    FileDelegate fileStale;
    FileDelegate fileAccepted;
    FileDelegate fileSendFailed;
    FileDelegate fileOfferWithdrawn;
    FileDelegate fileCancelled;
    FileDelegate fileFinishedByPeer;
    FileDelegate fileFinished;
    FileDelegate fileOfferCancelled;
};

// A buddy as the user interface reads it (a copy; it does not change later).
class BuddyInfo
{
public:
    virtual ~BuddyInfo() = default;
    virtual std::string displayName() const = 0;
    virtual std::string aor() const = 0;
    virtual int status() const = 0;
    virtual int lastStatus() const = 0;
    virtual int rememberStatus() = 0;
    virtual void setLastStatus(int status) = 0;
    virtual int callStatus() const = 0;
    virtual int friendshipStatus() const = 0;
    virtual std::string statusText() const = 0;
    virtual bool hasCallMe() const = 0;
    virtual const VelmarDoc::CallMeInfo& callMe() const = 0;
    virtual bool callMePending() const = 0;
    virtual bool notifyMe() const = 0;
    virtual VelmarDoc::ConsoleActions actions() const = 0;
    virtual bool hasMissedCalls() const = 0;
    virtual int missedCalls() const = 0;
    virtual bool callForwarding() const = 0;
    virtual bool inSession() const = 0;
    virtual BuddyInfo* clone() const = 0;
};

// Names for log lines: "SendCallMe" ..., empty for values without a name.
std::string consoleActionName(int action);
// "Offline", "Online", "Busy", "Away", "DND", "AppearOffline", "Pending", "Unknown".
std::string buddyStatusName(int status);
// The service's code as a Result: 0..6 and 9..15 stay, anything else is 7.
VelmarDoc::Result toResult(int serviceCode);

} // namespace Velmar
