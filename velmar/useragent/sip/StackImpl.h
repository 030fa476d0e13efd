#pragma once

// The private parts of the stack layer, shared by its source files: the core
// (Stack.cpp) and one file per client usage (registration, publication,
// subscription, pager). Only files in sip/ include it.

#include "velmar/useragent/sip/Stack.h"
#include "velmar/useragent/sip/MessageScreen.h"
#include "velmar/useragent/sip/TransportGuard.h"

#include <sofia-sip/msg_addr.h>
#include <sofia-sip/msg_header.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_protos.h>
#include <sofia-sip/sip_status.h>
#include <sofia-sip/sip_tag.h>
#include <sofia-sip/su.h>
#include <sofia-sip/su_tag.h>
#include <sofia-sip/su_wait.h>
#include <sofia-sip/tport_tag.h>
#include <sofia-sip/url.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <strings.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <thread>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace Velmar {
namespace Sip {

namespace impl {

inline std::string str(const char* s)
{
    return s ? std::string(s) : std::string();
}

inline std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The items of a comma-separated header value, trimmed.
std::vector<std::string> splitList(const std::string& value);

inline bool isToken(const std::string& s)
{
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || std::strchr("-.!%*_+`'~", c)))
            return false;
    return true;
}

inline bool hasLineBreak(const std::string& s)
{
    return s.find_first_of("\r\n") != std::string::npos || s.find('\0') != std::string::npos;
}

// The room an event takes in the queue: events of our own usages, new requests
// from outside (calls apart), and notices of requests the stack has answered.
enum class Slot
{
    Own,
    Call,
    Request,
    Notice
};

// A saved stack event with the handle it came on, released with its owner.
// The handle is kept beside the event because the stack's saved copy leaves it
// out for some requests (REGISTER).
class SavedEvent
{
public:
    SavedEvent() = default;
    SavedEvent(nua_saved_event_t e, nua_handle_t* nh) : mEvent(e), mHandle(nh) {}
    SavedEvent(SavedEvent&& o) noexcept
        : slot(o.slot), source(std::move(o.source)), mEvent(o.mEvent), mHandle(o.mHandle)
    {
        o.mEvent = nullptr;
        o.mHandle = nullptr;
    }
    SavedEvent& operator=(SavedEvent&& o) noexcept
    {
        if (this != &o)
        {
            reset();
            slot = o.slot;
            source = std::move(o.source);
            mEvent = o.mEvent;
            mHandle = o.mHandle;
            o.mEvent = nullptr;
            o.mHandle = nullptr;
        }
        return *this;
    }
    ~SavedEvent() { reset(); }
    void reset()
    {
        if (mEvent)
            nua_destroy_event(&mEvent);
        if (mHandle)
            nua_handle_unref(mHandle);
        mEvent = nullptr;
        mHandle = nullptr;
    }
    explicit operator bool() const { return mEvent != nullptr; }
    nua_saved_event_t* get() { return &mEvent; }
    nua_handle_t* handle() const { return mHandle; }
    const nua_event_data_t* data() const { return mEvent ? nua_event_data(&mEvent) : nullptr; }

    // Which room of the queue it takes, and from where it came.
    Slot slot = Slot::Own;
    std::string source;

private:
    nua_saved_event_t mEvent = nullptr;
    nua_handle_t* mHandle = nullptr;
};

// A tag list built at run time; owns the strings it points at.
class Tags
{
public:
    void add(tag_type_t t, tag_value_t v) { mTags.push_back(tagi_t{t, v}); }
    void addString(tag_type_t t, std::string s)
    {
        mStrings.push_back(std::move(s));
        mTags.push_back(tagi_t{t, reinterpret_cast<tag_value_t>(mStrings.back().c_str())});
    }
    void addHeaders(const HeaderList& headers)
    {
        for (const auto& [name, value] : headers)
        {
            if (!isToken(name) || hasLineBreak(value))
                throw UsageUseException("invalid header " + name.substr(0, 64), __FILE__, __LINE__);
            addString(siptag_header_str, name + ": " + value);
        }
    }
    void addContents(const Contents& c)
    {
        if (c.empty())
            return;
        if (hasLineBreak(c.type))
            throw UsageUseException("invalid content type", __FILE__, __LINE__);
        addString(siptag_content_type_str, c.type);
        mStrings.push_back(c.body);
        mTags.push_back(tagi_t{siptag_payload_str, reinterpret_cast<tag_value_t>(mStrings.back().c_str())});
    }
    tagi_t* list()
    {
        if (mTags.empty() || mTags.back().t_tag != nullptr)
            mTags.push_back(tagi_t{nullptr, 0});
        return mTags.data();
    }

private:
    std::vector<tagi_t> mTags;
    std::deque<std::string> mStrings; // stable addresses
};

std::string headerText(msg_header_t const* h);

vx::NameAddr toNameAddr(sip_addr_t const* a);

SipMessage toMessage(msg_t* msg, sip_t const* sip);

std::string unquote(const char* v);

enum class Kind
{
    Registration,
    Publication,
    Subscription,
    Pager,
    OutOfDialog,
    ServerRequest,
    InviteServer,
    InviteClient,
    // A dialog a forked INVITE made besides the one we keep: acknowledged and
    // ended at once.
    ForkedDialog
};

struct Credential
{
    std::string realm;
    std::string user;
    std::string password;
};

} // namespace impl

using namespace impl;

struct Stack::Impl
{
    Stack* owner = nullptr;
    StackConfig config;

    // Stack thread.
    std::thread thread;
    su_root_t* root = nullptr;
    nua_t* nua = nullptr;
    // Stack thread: the time each publication was last granted (seconds),
    // which bounds how long the stack's handle timer may be put off.
    std::unordered_map<nua_handle_t*, unsigned long> publicationGrants;
    bool stackShuttingDown = false;
    void deferHandleTimer(nua_event_t event, int status, nua_handle_t* nh, sip_t const* sip);
    void setHandleTimerDefer();

    // Saved events, filled on the stack thread.
    mutable std::mutex queueMutex;
    mutable std::condition_variable queueCondition;
    std::deque<SavedEvent> queue;
    // Notices of requests the stack has answered by itself (OPTIONS): kept
    // apart so that a stream of them never delays anything else, and bounded.
    std::deque<SavedEvent> notices;
    std::size_t droppedNotices = 0;
    // New requests from outside in the queue, in all and by source address.
    std::size_t queuedNew = 0;
    std::unordered_map<std::string, std::size_t> queuedBySource;
    bool finalShutdownSeen = false; // under queueMutex
    std::string sharedContact;      // contact(), for the stack thread (under queueMutex)
    // Wakes the owner when an event is queued (eventfd; and the callback,
    // copied under queueMutex).
    int wakeFd = -1;
    // The ports held from the owner's checks until the stack binds them (see
    // Stack::Stack).
    std::vector<int> heldPorts;
    void releaseHeldPorts();
    std::function<void()> wakeCallback;
    // Handles of our usages, so that the stack thread can tell requests within
    // them from new ones (under queueMutex).
    std::unordered_set<nua_handle_t*> ownHandles;

    // Everything below belongs to the owner thread.
    struct Usage
    {
        HandleId id = 0;
        nua_handle_t* nh = nullptr;
        Kind kind = Kind::Registration;
        bool authAnswered = false;
        std::string target;       // To of the usage, as text
        std::string eventType;    // publications and subscriptions
        int expires = 0;
        HeaderList extraHeaders;
        std::string registrar;
        std::string callId;        // one Call-ID for every REGISTER of a registration
        TimerId retryTimer = 0;
        TimerId refreshTimer = 0;
        bool removing = false;
        bool stopAfterRemove = true;
        // A REGISTER asked for while another was still unanswered: sent once the
        // answer is in (a registrar must see them one at a time).
        bool registerQueued = false;
        bool removalSent = false;  // the REGISTER in flight removes the binding
        Contents contents;        // publication body
        // A new body, or the removal, asked for while a PUBLISH was out: sent
        // once its answer is in (one PUBLISH of a publication at a time).
        bool updatePending = false;
        bool endPending = false;
        bool ending = false;
        bool gotNotify = false;
        std::deque<Contents> sentPages;
        std::string method;       // outgoing out-of-dialog request, or incoming request
        SavedEvent request;       // an incoming request waiting for its answer
        bool answered = false;
        bool connected = false;
        bool terminated = false;
        bool sharedHandle = false; // the stack's default handle: never destroyed
        int inFlight = 0;          // requests sent by us that have no final answer yet

        // Invite usages (StackInvite.cpp).
        std::string dialogCallId;  // Call-ID of the dialog
        vx::NameAddr remote;       // the peer's address (To of ours, From of theirs)
        bool dialogReported = false; // onNewClientSession has been raised
        bool cancelled = false;    // we sent CANCEL for our INVITE
        bool byeSent = false;
        bool ended = false;        // end() asked for, a BYE or CANCEL is under way
        SavedEvent reinvite;       // an incoming re-INVITE waiting for its answer
        bool reinviteWithOffer = false;
        bool answerInAck = false;  // our 200 to a re-INVITE carried an offer
        bool offerOut = false;     // our re-INVITE waits for its final answer
        Contents offerSent;        // its offer, sent again after a glare
        std::deque<Contents> queuedOffers; // re-offers asked for while a transaction ran
        TimerId glareTimer = 0;
    };

    std::unordered_map<HandleId, std::unique_ptr<Usage>> usages;
    std::unordered_map<nua_handle_t*, HandleId> byNh;
    HandleId nextId = 1;

    // The NOTIFY being dispatched, so that its handler can answer it.
    nua_saved_event_t* currentEvent = nullptr;
    SavedEvent* currentSaved = nullptr; // the event being dispatched, to keep a request past it
    HandleId currentNotifyUsage = 0;
    bool currentNotifyAnswered = false;

    struct Timer
    {
        std::uint64_t due;
        std::function<void()> callback;
    };
    std::map<TimerId, Timer> timers;
    TimerId nextTimer = 1;

    std::optional<Credential> credential;
    vx::NameAddr defaultFrom;
    std::string contactUser;
    std::string contactHostOverride;
    int contactPortOverride = 0;
    std::string localAddress; // the address the Contact names without an override
    std::string instanceId;

    ClientRegistrationHandler* registrationHandler = nullptr;
    std::map<std::string, ClientPublicationHandler*> publicationHandlers;
    std::map<std::string, ClientSubscriptionHandler*> subscriptionHandlers;
    ClientPagerMessageHandler* clientPagerHandler = nullptr;
    ServerPagerMessageHandler* serverPagerHandler = nullptr;
    std::map<std::string, OutOfDialogHandler*> outOfDialogHandlers;
    InviteSessionHandler* inviteHandler = nullptr;
    DialogSetHandler* dialogSetHandler = nullptr;
    std::map<std::string, ServerRequestHandler*> serverHandlers;

    DumShutdownHandler* shutdownHandler = nullptr;
    bool shuttingDown = false;
    bool shutdownCalled = false; // nua_shutdown has been asked for
    bool shutDown = false;

    // --- stack thread ---------------------------------------------------------------

    static void callback(nua_event_t event, int status, char const*, nua_t* nua, nua_magic_t* magic,
                         nua_handle_t* nh, nua_hmagic_t*, sip_t const* sip, tagi_t[]);

    // The address a request came from ("" when the stack does not say).
    static std::string sourceOf(nua_t* nua);

    // What the stack thread did with an incoming request.
    enum class Settlement
    {
        Pass,     // the owner answers it
        Answered, // answered here; the owner hears of it as a notice
        Settled   // answered (or dropped) here; nothing of it is left
    };

    // Requests the stack thread settles without the owner, so that they never
    // take a place in the queue.
    Settlement screen(nua_event_t event, int status, nua_t* nua, nua_handle_t* nh, sip_t const* sip, bool own);

    // Room in the queue for one more event of this kind (under queueMutex).
    // Answers to our own requests and requests inside our own usages always
    // get in; new requests from outside share a bounded room in which one
    // source cannot take more than its share and calls keep a reserve.
    bool admit(Slot slot, const std::string& source);

    // Gives back what admit() took (under queueMutex).
    void release(Slot slot, const std::string& source);

    // Turns a new request away on the stack thread. Requests the stack leaves
    // to us get 503; it has answered the others itself.
    void refuse(nua_t* nua, nua_handle_t* nh, sip_t const* sip);

    void threadMain(std::promise<std::string> started);

    // Our checks in front of the stack's transports (stack thread).
    std::unique_ptr<TransportGuard> guard;

    void guardTransports();

    void unguardTransports() { guard.reset(); }

    // The methods the agent handles: the stack's own and the configured ones.
    std::string allowHeader() const;

    // Resets the wake-up descriptor (under queueMutex, queue found empty).
    void clearWake()
    {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wakeFd, &count, sizeof count);
    }

    // Runs `fn` on the stack thread and waits for it.
    void onStackThread(int (*fn)(void*), void* arg);

    // --- registry --------------------------------------------------------------------

    Usage* find(HandleId id)
    {
        auto it = usages.find(id);
        return it == usages.end() ? nullptr : it->second.get();
    }

    Usage* findByNh(nua_handle_t* nh)
    {
        auto it = byNh.find(nh);
        return it == byNh.end() ? nullptr : find(it->second);
    }

    // A usage of `nh`; a request the stack took on its default handle (nh null)
    // is answered through that handle.
    Usage& add(Kind kind, nua_handle_t* nh);

    void end(HandleId id);

    Usage& checked(HandleId id)
    {
        Usage* u = find(id);
        if (!u)
            throw UsageUseException("handle is no longer valid", __FILE__, __LINE__);
        return *u;
    }

    void checkRunning() const
    {
        if (shutDown || shuttingDown)
            throw UsageUseException("the SIP stack is shutting down", __FILE__, __LINE__);
    }

    // The Contact of every request and dialog-creating answer. The stack would
    // pick its TLS address for it whenever TLS is enabled, so it is given
    // explicitly: the UDP/TCP address, or the override (tunnel mode).
    std::string contact() const;

    void shareContact();

    nua_handle_t* newHandle(const vx::NameAddr& to);

    // --- authentication ---------------------------------------------------------------

    // Answers a 401/407 once per challenge with the credential of its realm.
    // False when it cannot: no credential for that realm, another scheme, or the
    // challenge already answered (the credential was refused).
    bool answerChallenge(Usage& u, int status, sip_t const* sip);

    // --- timers ------------------------------------------------------------------------

    void runDueTimers();

    // --- dispatch ----------------------------------------------------------------------

    void dispatch(SavedEvent& ev);
    void onRegistration(Usage& u, int status, msg_t* msg, sip_t const* sip);
    void sendRegister(Usage& u);
    void cancelRegistrationTimers(Usage& u);
    void onPublication(Usage& u, nua_event_t e, int status, msg_t* msg, sip_t const* sip);
    void sendPublish(Usage& u);
    void onSubscription(Usage& u, nua_event_t e, int status, msg_t* msg, sip_t const* sip);
    void sendSubscribe(Usage& u);

    // What the handler answered to a failed request: a negative delay ends the
    // usage after `fail` has reported it, otherwise `resend` runs once the delay
    // is over, unless the usage has gone or the stack is shutting down by then.
    template <class Fail>
    void retryOrEnd(HandleId id, int seconds, Fail&& fail, void (Impl::*resend)(Usage&))
    {
        Usage* u = find(id);
        if (!u)
            return;
        if (seconds < 0)
        {
            fail();
            end(id);
            return;
        }
        u->retryTimer = owner->addTimer(static_cast<std::uint64_t>(seconds) * 1000, [this, id, resend] {
            if (Usage* r = find(id))
            {
                r->retryTimer = 0;
                if (!shuttingDown)
                    (this->*resend)(*r);
            }
        });
    }
    static int retryAfterOf(sip_t const* sip)
    {
        return sip && sip->sip_retry_after ? static_cast<int>(sip->sip_retry_after->af_delta) : 0;
    }
    void onNotify(Usage& u, int status, msg_t* msg, sip_t const* sip);
    void onPager(Usage& u, int status, msg_t* msg, sip_t const* sip);
    void onIncoming(SavedEvent& ev, nua_event_t e, nua_handle_t* nh, msg_t* msg, sip_t const* sip);
    void onInviteEvent(Usage& u, nua_event_t e, int status, msg_t* msg, sip_t const* sip, tagi_t const* tags);
    void onNewInvite(SavedEvent& ev, nua_handle_t* nh, msg_t* msg, sip_t const* sip);
    void respondInvite(Usage& u, int code, const char* phrase, Tags& tags);
    void onInviteResponse(Usage& u, int status, msg_t* msg, sip_t const* sip);
    void onReinvite(Usage& u, msg_t* msg, sip_t const* sip);
    void onForked(tagi_t const* tags);
    void sendReinvite(Usage& u, const Contents& offer);
    void sendQueuedOffer(Usage& u);
    void respondReinvite(Usage& u, int code, const Contents& body);
    void endInvite(Usage& u);
    void terminateInvite(Usage& u, InviteEndReason reason, const SipMessage& msg);
    void respond(Usage& u, int code, const std::string& reason, const HeaderList& headers, const Contents& c);
    void answerIfHeld(HandleId id);
    template <typename F>
    void toHandler(HandleId request, F&& call);
    void finishShutdownWhenIdle();
    void dropAllAndShutdown();
};

// Hands an incoming request to its handler. A handler that throws leaves no
// request held: the peer gets 500 and the usage ends before the exception
// goes on to the caller of process().
template <typename F>
inline void Stack::Impl::toHandler(HandleId request, F&& call)
{
    try
    {
        call();
    }
    catch (...)
    {
        answerIfHeld(request);
        throw;
    }
}

} // namespace Sip
} // namespace Velmar
