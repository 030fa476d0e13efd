#pragma once

#include "base/Uri.h"
#include "tests/peers/sip-service/SharingRelay.h"
#include "tests/peers/sip-service/SipText.h"
#include "velmar/useragent/sip/SipMessage.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vxtest {

// The SIP service side for tests, on 127.0.0.x over UDP and TCP (one port):
//   - a registrar with digest authentication that can announce a profile
//     version and fail on demand;
//   - the presence service: PUBLISH of "presence" (the user's own document)
//     and "callme" (a request left with another user), SUBSCRIBE to a single
//     user's presence, to the buddy list ("buddies@<domain>": one NOTIFY per
//     buddy of the subscriber's list), to the own address with ";buddies"
//     (the profile version), to "callme" (the requests left for the user) and
//     to "message-summary"; NOTIFYs in any state a test scripts;
//   - a proxy for MESSAGE between registered users, which vouches for the
//     sender (P-Asserted-Identity);
//   - the desktop-sharing proxy: an account that answers sharing requests
//     (INVITEs) and sends invitations and member lists (INVITEs, re-INVITEs);
//   - a proxy for calls and every other request between registered users:
//     INVITEs (and any request outside a dialog that names a user) go to the
//     user's binding, the service stays in the dialog (Record-Route), and
//     ACK, CANCEL, BYE, re-INVITE, INFO and the rest follow their route.
// Users are named by their address of record ("sip:alice@vemvox.test"); the
// digest user of an address is its user part with "_AT_" read as "@".
// It runs its own thread; every operation may be called from any thread.
class FakeSipService
{
public:
    struct Options
    {
        std::string bindAddress = "127.0.0.1";
        int port = 0;                      // 0: a free port
        std::string realm = "vemvox.test";
        std::map<std::string, std::string> users; // digest user -> password
        bool requireAuth = true;           // challenges REGISTER, SUBSCRIBE, PUBLISH, MESSAGE
        int challengeCode = 401;           // or 407
        // The desktop-sharing proxy's account (user part, in the realm): the
        // target of sharing requests and the From of its invitations.
        std::string sharingAccount = "desktopsharing";
        // When set (32 hex digits, the clients' desktop-sharing key), the
        // proxy brokers sessions between two registered users as the
        // operator's does: it answers the request, invites the other party,
        // tells the requester who joined, and relays the VNC data between
        // the two on ports of its own. Unset, requests get the fixed answer
        // of setSharingAnswer.
        std::string sharingKey;
    };

    // One desktop-sharing dialog of the proxy: a request it took, or an
    // invitation it sent.
    struct SharingDialog
    {
        std::string request;              // the request's description (requests only)
        std::vector<std::string> answers; // descriptions the agent answered with, in order
        int finalCode = 0;                // the final answer to our INVITE (invitations)
        bool connected = false;
        bool ended = false;
        std::vector<int> offerRefusals;   // codes of re-offers the agent refused
    };

    struct Binding
    {
        std::string contact;               // the contact's URI
        int expires = 0;
    };

    // How the NOTIFYs of one subscription leave: one after the answer to the
    // one before (as a notifier must), or without waiting for answers, ten
    // every 20 ms (a storm).
    enum class Pacing
    {
        OneAtATime,
        Burst
    };

    struct Subscription
    {
        int id = 0;
        std::string subscriber;            // address of record of the subscriber
        std::string event;                 // "presence", "callme", "message-summary"
        std::string resource;              // the Request-URI
        std::string contact;               // the subscriber's Contact header
        bool active = true;
        std::vector<int> notifyAnswers;    // answers to our NOTIFYs, in order
        int notifiesSent = 0;
    };

    struct CallMeRequest
    {
        std::string from;                  // address of record of the requester
        std::string message;
        int priority = 0;
        int expires = 0;                   // seconds still to run
    };

    explicit FakeSipService(Options options);
    ~FakeSipService();
    FakeSipService(const FakeSipService&) = delete;
    FakeSipService& operator=(const FakeSipService&) = delete;

    int port() const { return mPort; }
    const std::string& address() const { return mOptions.bindAddress; }
    // "sip:<address>:<port>"
    std::string uri() const;

    // --- registrar -------------------------------------------------------------------
    // Value of the version header put into every 2xx to REGISTER; empty: none.
    void setVersion(const std::string& version);
    // The next `count` REGISTERs are answered with `code` (and Retry-After when set).
    void failNext(int code, int count = 1, int retryAfter = 0);
    // Every REGISTER is answered with `code` until cleared (0).
    void failAlways(int code);
    // REGISTERs are left unanswered while set.
    void setSilent(bool silent);
    // Expiry granted at most; 0 for what the client asked.
    void setMaxExpires(int seconds);
    void setPassword(const std::string& user, const std::string& password);
    // Forgets every nonce issued so far: credentials built on one are then
    // answered with a stale challenge.
    void expireNonces();

    // REGISTER requests received (challenged ones included).
    int registerCount() const;
    // Answers sent to REGISTERs, in order ("200", "401" ...).
    std::vector<int> answers() const;
    std::vector<Velmar::SipMessage> registers() const;
    std::vector<Binding> bindings(const std::string& aor) const;
    // Blocks until at least `count` REGISTERs arrived or `ms` passed.
    bool waitForRegisters(int count, int ms) const;

    // --- presence ------------------------------------------------------------------
    // The users whose presence the buddy-list subscription of `aor` reports.
    void setBuddies(const std::string& aor, const std::vector<std::string>& buddies);
    // The profile version the subscription to the own address reports.
    void setProfileVersion(const std::string& aor, const std::string& version);
    // A presence document for `aor` as if it had published it (body as is).
    void setPresenceDocument(const std::string& aor, const std::string& body);
    // The document `aor` published last; empty when none is in force.
    std::string presenceDocument(const std::string& aor) const;
    // Publications in force (each with its entity tag) of `aor` for `event`.
    int publicationCount(const std::string& aor, const std::string& event) const;
    // Call-me requests in force addressed to `aor`, by requester.
    std::vector<CallMeRequest> callMeRequests(const std::string& aor) const;
    void setNotifyPacing(Pacing pacing);
    // State of the first NOTIFY of new subscriptions ("active" or "pending").
    void setInitialState(const std::string& state);
    // New subscriptions of this event are refused with `code` (0: accepted).
    void refuseSubscriptions(const std::string& event, int code);
    // Expiry granted to subscriptions at most; 0 for what the client asked.
    void setMaxSubscriptionExpires(int seconds);
    // Expiry granted to publications at most; 0 for what the client asked.
    void setMaxPublicationExpires(int seconds);
    // Whether new subscriptions get their first NOTIFY at once (default) or
    // only when a test sends one with notify().
    void setAutoNotify(bool on);
    // PUBLISHes of this event are refused with `code` (0: accepted).
    void refusePublications(const std::string& event, int code);

    std::vector<Subscription> subscriptions() const;
    // Blocks until `count` subscriptions of `event` (any state) were made.
    bool waitForSubscriptions(const std::string& event, int count, int ms) const;
    // Sends a NOTIFY within subscription `id`: Subscription-State `state`
    // ("active;expires=600", "pending", "terminated;reason=rejected" ...) with
    // the body (none when empty). A terminated state ends the subscription.
    bool notify(int id, const std::string& state, const std::string& body = std::string(),
                const std::string& contentType = "application/pidf+xml");
    // Blocks until subscription `id` has `count` answers to NOTIFYs.
    bool waitForNotifyAnswers(int id, int count, int ms) const;

    // --- messages --------------------------------------------------------------------
    // The next `count` MESSAGEs are refused with `code` instead of relayed.
    void failNextMessages(int code, int count = 1);
    // Final answers the service relayed or gave to MESSAGEs, in order.
    std::vector<int> messageAnswers() const;

    // --- the desktop-sharing proxy ----------------------------------------------------
    // "sip:<sharingAccount>@<realm>"
    std::string sharingUri() const;
    // How the next sharing requests are answered: 200 with `sdp`, or `code`.
    void setSharingAnswer(const std::string& sdp, int code = 200);
    // Sends an invitation with `sdp` from the proxy's account to `target` (the
    // agent's contact); the id of its dialog.
    int inviteToSharing(const std::string& target, const std::string& sdp);
    // A new offer (member lists) in a sharing dialog.
    void reofferSharing(int dialog, const std::string& sdp);
    void endSharing(int dialog);
    // Dialog ids in the order they began (requests and invitations).
    std::vector<int> sharingDialogs() const;
    SharingDialog sharing(int dialog) const;

    // --- the proxy -------------------------------------------------------------------
    // Final answers relayed (or given) to INVITEs the proxy routed, in order.
    std::vector<int> callAnswers() const;

    // --- every request ---------------------------------------------------------------
    // Requests received of `method` (every method when empty), in order.
    std::vector<Velmar::SipMessage> requests(const std::string& method = std::string()) const;
    bool waitForRequests(const std::string& method, int count, int ms) const;
    // Runs `done` checks under the service's lock until one holds or `ms` pass.
    bool waitUntil(const std::function<bool()>& done, int ms) const;

private:
    struct Peer
    {
        std::string host;
        int port = 0;
        int connection = -1;           // TCP: the socket it came on; -1: UDP
    };
    struct ClientTransaction;
    struct ServerTransaction;
    struct Dialog;
    struct Publication;
    // One request the proxy sent on: where it came from and where it went.
    struct ProxyBranch
    {
        std::string method;
        std::string callerTransaction; // the key of the caller's server transaction
        std::string callerBranch;
        Peer caller;
        Peer callee;
        SipText sent;                  // as sent on, our Via on top
        std::string text;
        std::chrono::steady_clock::time_point next;
        std::chrono::steady_clock::time_point deadline;
        int interval = 500;
        bool provisional = false;
        bool final = false;
        bool cancelled = false;
        std::chrono::steady_clock::time_point finishedAt;
    };
    struct SharingCall
    {
        SharingDialog view;
        std::string callId;
        std::string local;  // our party with its tag: the From of our requests
        std::string remote; // the agent's party (with its tag once known): the To of our requests
        std::string target; // the agent's Contact URI
        unsigned cseq = 0;
        int brokered = 0;   // the brokered session it belongs to, or 0
        // Our initial INVITE's final answer (the code, 408 for none).
        std::function<void(int)> onFinal;
    };
    // A session the proxy brokers between the requester and one invitee.
    struct BrokeredSharing
    {
        std::string sessionId, key, shareHost, requester, requesterText, invitee;
        int requestDialog = 0, inviteDialog = 0;
        std::unique_ptr<SharingRelay> relay;
        bool over = false;
    };

    void run();
    void readUdp();
    void acceptTcp();
    void readTcp(int fd);
    void closeConnection(int fd);
    void onMessage(const std::string& text, const Peer& from);
    void onRequest(const SipText& request, const Peer& from);
    void onResponse(const SipText& response);
    void respond(const SipText& request, const Peer& to, int code, const std::string& reason = std::string(),
                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                 const std::string& body = std::string(), const std::string& contentType = std::string());
    void sendText(const std::string& text, const Peer& to);
    // The peer a request to `uri` goes to (a connection of ours when `tcp`);
    // false when it cannot be reached.
    bool peerFor(const vx::Uri& uri, bool tcp, Peer& to);
    // Sends a request of ours to `target` (a SIP URI); `done` gets the final
    // answer, or nothing after 32 s without one.
    void sendRequest(SipText request, const std::string& target, std::function<void(const SipText*)> done);
    void timers();

    // The user behind a request: false (and a challenge sent) when it does
    // not carry valid credentials.
    bool authenticate(const SipText& request, const Peer& from);
    bool authorized(const SipText& request, bool& stale, std::string& user);
    std::string challenge(bool stale);

    void onRegister(const SipText& request, const Peer& from);
    void onSubscribe(const SipText& request, const Peer& from);
    void onPublish(const SipText& request, const Peer& from);
    void onMessageRequest(const SipText& request, const Peer& from);
    // The sharing proxy (FakeSharingProxy.cpp).
    void onInvite(const SipText& request, const Peer& from);
    // True when the BYE was one of a sharing dialog (and answered).
    bool onSharingBye(const SipText& request, const Peer& from);
    // An INVITE (or BYE) of ours within a sharing call.
    void sendInDialog(SharingCall& c, const std::string& method, const std::string& sdp);
    void ack(SharingCall& c, const SipText& response);
    // The brokered request `c` (not yet in the table, to be `id`).
    void brokerRequest(const SipText& request, const Peer& from, SharingCall& c, int id);
    // The sharing line for one party of a brokered session.
    std::string brokeredOffer(const BrokeredSharing& s, int port, const std::vector<std::string>& invitees,
                              const std::vector<std::string>& joined) const;
    // Ends a brokered session from the dialog `by` (whose party left).
    void endBrokered(int session, int by);

    // The proxy (FakeSipProxy.cpp). True when the request was routed onwards
    // (or refused as such); false when it is for the service itself.
    bool proxyRequest(const SipText& request, const Peer& from);
    void proxyAck(const SipText& request);
    void proxyCancel(const SipText& request, const Peer& from);
    // Sends `request` on to `next` with our Via on top; `from` gets the answers.
    void forward(SipText request, const vx::Uri& next, const Peer& from, bool recordRoute);
    bool onProxiedResponse(const SipText& response);
    void relayResponse(ProxyBranch& b, SipText response);
    void proxyTimers();
    bool isLocal(const vx::Uri& uri) const;
    // Whether `uri` reaches the host and port of a registered contact.
    bool isBoundContact(const vx::Uri& uri) const;
    // Whether `aor` names an account of the service (signed in or not).
    bool hasAccount(const std::string& aor) const;
    // The answer a server transaction repeats when its request comes again.
    void keepAnswer(const std::string& transaction, const std::string& text);

    void sendNotify(Dialog& d, const std::string& state, const std::string& body, const std::string& contentType);
    void pumpNotifies(Dialog& d);
    void initialNotifies(Dialog& d);
    void notifyPresenceOf(const std::string& aor);
    void notifyCallMes(const std::string& aor);
    std::string presenceBodyOf(const std::string& aor) const;
    std::string callMeBodyOf(const std::string& aor) const;
    std::string profileBodyOf(const std::string& aor) const;
    void endDialog(Dialog& d);

    Options mOptions;
    int mPort = 0;
    int mUdp = -1;
    int mListen = -1;
    int mWake[2] = {-1, -1};
    std::thread mThread;
    std::atomic<bool> mStop{false};

    mutable std::recursive_mutex mMutex;
    mutable std::condition_variable_any mCondition;

    std::map<int, std::string> mConnections;                 // TCP socket -> bytes read, not yet whole
    std::map<std::string, int> mOutgoing;                    // "host:port" -> TCP socket we opened
    std::map<std::string, std::unique_ptr<ClientTransaction>> mClientTransactions; // by branch
    std::map<std::string, std::unique_ptr<ServerTransaction>> mServerTransactions; // by branch + method
    std::map<std::string, std::unique_ptr<Dialog>> mDialogs;                       // by Call-ID + our tag
    std::map<std::string, std::unique_ptr<Publication>> mPublications;             // by entity tag
    int mNextSubscriptionId = 1;

    // Registrar.
    std::string mVersion;
    std::deque<std::pair<int, int>> mFailures; // code, retry-after
    int mFailAlways = 0;
    bool mSilent = false;
    int mMaxExpires = 0;
    int mRegisterCount = 0;
    std::vector<int> mAnswers;
    std::vector<Velmar::SipMessage> mRegisters;
    std::map<std::string, std::vector<Binding>> mBindings;
    std::map<std::string, bool> mNonces; // issued nonces

    // Presence and messages.
    std::map<std::string, std::vector<std::string>> mBuddies;
    std::map<std::string, std::string> mProfileVersions;
    std::map<std::string, std::string> mPresetDocuments;
    Pacing mPacing = Pacing::OneAtATime;
    std::string mInitialState = "active";
    std::map<std::string, int> mRefusals;
    std::map<std::string, int> mPublishRefusals;
    bool mAutoNotify = true;
    int mMaxSubscriptionExpires = 0;
    int mMaxPublicationExpires = 0;
    std::deque<int> mMessageFailures;
    std::vector<int> mMessageAnswers;
    std::vector<Velmar::SipMessage> mRequests;

    // Desktop sharing.
    std::string mSharingAnswer;
    int mSharingCode = 200;
    int mNextSharing = 0;
    std::vector<int> mSharingOrder;
    std::map<int, std::unique_ptr<SharingCall>> mSharing;
    int mNextBrokered = 0;
    std::map<int, std::unique_ptr<BrokeredSharing>> mBrokered;

    // Proxy.
    std::map<std::string, std::unique_ptr<ProxyBranch>> mProxyBranches; // by our branch
    std::map<std::string, std::string> mProxiedInvites;                 // caller's branch -> ours
    std::vector<int> mCallAnswers;
};

// A port on `address` where UDP and TCP are both free right now (3000-4999).
int freePort(const std::string& address = "127.0.0.1");

// The address of record of a URI text: "sip:" + user@host (":port" when given).
std::string aorOf(const std::string& uri);

} // namespace vxtest
