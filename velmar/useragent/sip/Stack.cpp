#include "velmar/useragent/sip/StackImpl.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "velmar/useragent/sip/ParserLimits.h"
#include "velmar/useragent/sip/TlsFolder.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <future>
#include <set>
#include <thread>

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {
namespace Sip {

namespace impl {

std::vector<std::string> splitList(const std::string& value)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= value.size())
    {
        std::size_t comma = value.find(',', start);
        std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::size_t b = item.find_first_not_of(" \t");
        std::size_t e = item.find_last_not_of(" \t");
        if (b != std::string::npos)
            items.push_back(item.substr(b, e - b + 1));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return items;
}

std::string headerText(msg_header_t const* h)
{
    char buf[1024];
    issize_t n = msg_header_field_e(buf, sizeof buf, h, 0);
    if (n < 0)
        return std::string();
    if (static_cast<std::size_t>(n) < sizeof buf)
        return std::string(buf, static_cast<std::size_t>(n));
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    n = msg_header_field_e(big.data(), static_cast<isize_t>(big.size()), h, 0);
    if (n < 0)
        return std::string();
    big.resize(std::min(static_cast<std::size_t>(n), big.size() - 1));
    return big;
}

vx::NameAddr toNameAddr(sip_addr_t const* a)
{
    if (!a)
        return vx::NameAddr();
    std::string text = headerText(reinterpret_cast<msg_header_t const*>(a));
    if (auto parsed = vx::NameAddr::tryParse(text))
        return *parsed;
    return vx::NameAddr();
}

SipMessage toMessage(msg_t* msg, sip_t const* sip)
{
    SipMessage::Data d;
    if (!sip)
        return SipMessage();
    if (sip->sip_request)
    {
        d.request = true;
        d.method = str(sip->sip_request->rq_method_name);
        char* uri = url_as_string(msg_home(msg), sip->sip_request->rq_url);
        d.requestUri = str(uri);
    }
    else if (sip->sip_status)
    {
        d.statusCode = sip->sip_status->st_status;
        d.reason = str(sip->sip_status->st_phrase);
    }
    if (sip->sip_cseq)
    {
        d.cseq = sip->sip_cseq->cs_seq;
        if (!d.request)
            d.method = str(sip->sip_cseq->cs_method_name);
    }
    d.from = toNameAddr(sip->sip_from);
    d.to = toNameAddr(sip->sip_to);
    if (sip->sip_call_id)
        d.callId = str(sip->sip_call_id->i_id);
    if (sip->sip_via)
    {
        d.topViaHost = str(sip->sip_via->v_host);
        d.topViaPort = sip->sip_via->v_port ? std::atoi(sip->sip_via->v_port) : 0;
    }
    if (sip->sip_content_type && sip->sip_content_type->c_type)
        d.contentType = lower(sip->sip_content_type->c_type);
    if (sip->sip_payload && sip->sip_payload->pl_data)
        d.body.assign(sip->sip_payload->pl_data, sip->sip_payload->pl_len);
    if (su_addrinfo_t const* ai = msg ? msg_addrinfo(msg) : nullptr; ai && ai->ai_addr)
    {
        char host[INET6_ADDRSTRLEN] = "";
        if (ai->ai_family == AF_INET)
        {
            auto* sin = reinterpret_cast<sockaddr_in const*>(ai->ai_addr);
            ::inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
            d.sourcePort = ntohs(sin->sin_port);
        }
        else if (ai->ai_family == AF_INET6)
        {
            auto* sin6 = reinterpret_cast<sockaddr_in6 const*>(ai->ai_addr);
            ::inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
            d.sourcePort = ntohs(sin6->sin6_port);
        }
        d.sourceHost = host;
    }

    msg_header_t** head = msg ? msg_chain_head(msg) : nullptr;
    for (msg_header_t* h = head ? *head : nullptr; h; h = h->sh_succ)
    {
        msg_hclass_t* cls = h->sh_class;
        if (!cls || cls == sip_request_class || cls == sip_status_class || cls == sip_separator_class ||
            cls == sip_payload_class || cls == sip_error_class)
            continue;
        if (cls == sip_unknown_class)
        {
            d.headers.emplace_back(str(h->sh_unknown->un_name), str(h->sh_unknown->un_value));
            continue;
        }
        if (!cls->hc_name || !*cls->hc_name)
            continue;
        d.headers.emplace_back(cls->hc_name, headerText(h));
    }
    return SipMessage(std::move(d));
}

std::string unquote(const char* v)
{
    std::string s = str(v);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        s = s.substr(1, s.size() - 2);
    return s;
}

} // namespace impl

namespace {

// Bound on waiting for the stack to finish its own shutdown in the destructor.
// With every usage dropped first it finishes within about a second.
constexpr auto kDestroyWait = std::chrono::seconds(10);

std::once_flag gSuInit;

void initSofia()
{
    std::call_once(gSuInit, [] {
        su_init();
        // The poll loop calls the waits of one socket in the order of their
        // priority, which lets our look at each datagram run before the stack
        // reads it (the default loop gives no order).
        su_port_prefer(su_poll_port_create, su_poll_clone_start);
        vx::Log::redirectSofiaLog();
    });
}

// The first IPv4 address of an interface that is up and not the loopback; the
// loopback address when there is none.
std::string primaryLocalAddress()
{
    std::string found = "127.0.0.1";
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return found;
    for (ifaddrs* i = list; i; i = i->ifa_next)
    {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
            (i->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN];
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text))
        {
            found = text;
            break;
        }
    }
    ::freeifaddrs(list);
    return found;
}

} // namespace

namespace {

// Binds a port the way the stack binds it; the descriptor, or -errno.
int holdPort(ProbeTransport transport, const std::string& address, int port)
{
    int fd = ::socket(AF_INET, (transport == ProbeTransport::Udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    if (transport == ProbeTransport::Tcp)
    {
        // The stack's listening sockets reuse addresses, so a connection still in
        // TIME_WAIT does not count as taken.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.empty() ? "0.0.0.0" : address.c_str(), &sa.sin_addr) != 1)
    {
        ::close(fd);
        return -EADDRNOTAVAIL;
    }
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int err = rc == 0 ? 0 : errno;
    if (rc == 0 && transport == ProbeTransport::Tcp && ::listen(fd, 1) != 0)
        err = errno;
    if (err != 0)
    {
        ::close(fd);
        return -err;
    }
    return fd;
}

} // namespace

int probePort(ProbeTransport transport, const std::string& address, int port)
{
    int fd = holdPort(transport, address, port);
    if (fd < 0)
        return -fd;
    ::close(fd);
    return 0;
}

const char* transportName(int type)
{
    static const char* const names[] = {"UNKNOWN_TRANSPORT", "UDP", "TCP", "TLS", "SCTP", "DCCP", "DTLS"};
    if (type < 0 || type > 6)
        return "UNKNOWN_TRANSPORT";
    return names[type];
}

// --- the stack thread ------------------------------------------------------------------

void Stack::Impl::callback(nua_event_t event, int status, char const*, nua_t* nua, nua_magic_t* magic,
                         nua_handle_t* nh, nua_hmagic_t*, sip_t const* sip, tagi_t[])
{
    auto* self = static_cast<Impl*>(static_cast<void*>(magic));
    self->deferHandleTimer(event, status, nh, sip);
    // Progress reports of the shutdown and acknowledgements of settings
    // carry nothing we act on.
    if ((event == nua_r_shutdown && status < 200) || event == nua_r_set_params || event == nua_r_get_params)
        return;
    bool incoming = nua_event_is_incoming_request(event) || event == nua_i_register;
    bool own = false;
    if (nh)
    {
        std::lock_guard<std::mutex> lock(self->queueMutex);
        own = self->ownHandles.count(nh) != 0;
    }
    Slot slot = Slot::Own;
    std::string source;
    if (incoming)
    {
        if (self->guard)
            if (msg_t* current = nua_current_request(nua))
                self->guard->messageArrived(msg_addrinfo(current));
        Settlement verdict = self->screen(event, status, nua, nh, sip, own);
        if (verdict == Settlement::Settled)
            return;
        if (!own)
        {
            slot = verdict == Settlement::Answered ? Slot::Notice
                   : event == nua_i_invite       ? Slot::Call
                                                 : Slot::Request;
            source = sourceOf(nua);
        }
    }
    nua_saved_event_t saved[1] = {nullptr};
    std::function<void()> wake;
    {
        std::unique_lock<std::mutex> lock(self->queueMutex);
        if (!self->admit(slot, source))
        {
            lock.unlock();
            if (slot != Slot::Notice)
                self->refuse(nua, nh, sip);
            else if (nh)
                nua_handle_destroy(nh);
            return;
        }
        if (!nua_save_event(nua, saved))
        {
            self->release(slot, source);
            return;
        }
        SavedEvent ev(saved[0], nh ? nua_handle_ref(nh) : nullptr);
        // An answer that came over a connection completes a message on it
        // as much as a request does.
        if (!incoming && sip && self->guard)
            if (const nua_event_data_t* data = ev.data())
                if (data->e_msg)
                    self->guard->messageArrived(msg_addrinfo(data->e_msg));
        ev.slot = slot;
        ev.source = std::move(source);
        (slot == Slot::Notice ? self->notices : self->queue).push_back(std::move(ev));
        if (event == nua_r_shutdown)
            self->finalShutdownSeen = true;
        wake = self->wakeCallback;
    }
    self->queueCondition.notify_all();
    if (self->wakeFd >= 0)
    {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(self->wakeFd, &one, sizeof one);
    }
    if (wake)
        wake();
}

// The stack's handle timer fires every second to refresh what the stack keeps
// up by itself (here only publications: registrations and subscriptions are
// refreshed by our own timers) and to follow its own shutdown. Made
// deferrable, it runs whenever the loop wakes anyway, and otherwise at the
// latest after the loop's longest defer: an idle stack no longer wakes once a
// second for nothing. The defer is kept well inside every refresh margin: the
// stack refreshes a publication at least a quarter of its granted time (30 s
// from 90 s on) before it runs out, so a short grant shortens the defer to an
// eighth of it, and a shutdown under way gets its once-a-second checks back.
void Stack::Impl::deferHandleTimer(nua_event_t event, int status, nua_handle_t* nh, sip_t const* sip)
{
    bool changed = false;
    if (event == nua_r_shutdown && !stackShuttingDown)
    {
        stackShuttingDown = true;
        changed = true;
    }
    else if (event == nua_r_publish && status >= 200 && status < 300 && nh)
    {
        publicationGrants[nh] = sip && sip->sip_expires ? sip->sip_expires->ex_delta : 0;
        changed = true;
    }
    else if ((event == nua_r_unpublish && status >= 200) ||
             (event == nua_r_publish && status >= 300 && nh && publicationGrants.count(nh)))
    {
        changed = publicationGrants.erase(nh) != 0;
    }
    if (changed)
        setHandleTimerDefer();
}

void Stack::Impl::setHandleTimerDefer()
{
    // The longest is the library's own default, which its transports' timers
    // have always had.
    constexpr su_duration_t kLongestDeferMs = 15000;
    constexpr su_duration_t kShortestDeferMs = 1000;
    su_duration_t defer = stackShuttingDown ? kShortestDeferMs : kLongestDeferMs;
    for (const auto& [handle, granted] : publicationGrants)
    {
        // No Expires in the answer: the stack refreshes on its own default.
        const unsigned long seconds = granted ? granted : 3600;
        const auto eighth = static_cast<su_duration_t>(std::min<unsigned long>(seconds, 120) * 1000 / 8);
        defer = std::min(defer, eighth);
    }
    su_root_set_max_defer(root, std::max(defer, kShortestDeferMs));
}

std::string Stack::Impl::sourceOf(nua_t* nua)
{
    msg_t* current = nua_current_request(nua);
    su_addrinfo_t const* ai = current ? msg_addrinfo(current) : nullptr;
    if (!ai || !ai->ai_addr)
        return std::string();
    char text[INET6_ADDRSTRLEN] = "";
    if (ai->ai_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in const*>(ai->ai_addr)->sin_addr, text, sizeof text);
    else if (ai->ai_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 const*>(ai->ai_addr)->sin6_addr, text, sizeof text);
    return text;
}

Stack::Impl::Settlement Stack::Impl::screen(nua_event_t event, int status, nua_t* nua, nua_handle_t* nh, sip_t const* sip, bool own)
{
    auto respond = [&](int code, const char* phrase, const HeaderList& headers) {
        Tags tags;
        tags.addHeaders(headers);
        nua_respond(nh ? nh : nua_default(nua), code, phrase, NUTAG_WITH_THIS(nua), TAG_NEXT(tags.list()));
    };
    auto answer = [&](int code, const char* phrase, const HeaderList& headers) {
        respond(code, phrase, headers);
        if (nh && !own)
            nua_handle_destroy(nh);
        return Settlement::Settled;
    };
    if (status >= 200)
    {
        // The stack has answered it (405, 481 ...) and nothing of ours
        // waits for it.
        if (own)
            return Settlement::Pass;
        if (nh)
            nua_handle_destroy(nh);
        return Settlement::Settled;
    }
    if (!sip || !sip->sip_request)
        return Settlement::Pass;
    std::string method = str(sip->sip_request->rq_method_name);
    if (sip->sip_content_encoding)
    {
        for (msg_param_t const* p = sip->sip_content_encoding->k_items; p && *p; ++p)
            if (strcasecmp(*p, "identity") != 0)
                return answer(415, sip_415_Unsupported_media, {{"Accept-Encoding", "identity"}});
    }
    auto types = config.bodyTypes.find(method);
    if (types != config.bodyTypes.end() && sip->sip_payload && sip->sip_payload->pl_len > 0)
    {
        std::string type = sip->sip_content_type && sip->sip_content_type->c_type
                               ? lower(sip->sip_content_type->c_type)
                               : std::string();
        if (std::find(types->second.begin(), types->second.end(), type) == types->second.end())
        {
            std::string accept;
            for (const auto& t : types->second)
                accept += (accept.empty() ? "" : ", ") + t;
            return answer(415, sip_415_Unsupported_media, {{"Accept", accept}});
        }
    }
    // INFO belongs to a call; outside one there is nothing it could be about.
    if (event == nua_i_info && !own)
        return answer(481, sip_481_No_transaction, {});
    if (event == nua_i_options)
    {
        // Answered here with the agent's own Contact and Accept (the
        // stack's answer named its TLS address); the owner only hears of it.
        Tags tags;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            tags.addString(siptag_contact_str, sharedContact);
        }
        // The stack adds application/sdp to an OPTIONS answer by itself.
        std::string accept;
        for (const std::string& type : splitList(config.accept))
            if (lower(type) != "application/sdp")
                accept += (accept.empty() ? "" : ", ") + type;
        if (!accept.empty())
            tags.addString(siptag_accept_str, accept);
        tags.addString(siptag_accept_encoding_str, "identity");
        nua_respond(nh ? nh : nua_default(nua), 200, sip_200_OK, NUTAG_WITH_THIS(nua), TAG_NEXT(tags.list()));
        return Settlement::Answered;
    }
    return Settlement::Pass;
}

bool Stack::Impl::admit(Slot slot, const std::string& source)
{
    switch (slot)
    {
    case Slot::Own:
        return true;
    case Slot::Notice:
        if (notices.size() >= config.maxQueuedNotices)
        {
            ++droppedNotices;
            return false;
        }
        return true;
    case Slot::Call:
        if (queuedNew >= config.maxQueuedEvents)
            return false;
        break;
    case Slot::Request:
        if (queuedNew + config.reservedForCalls >= config.maxQueuedEvents)
            return false;
        if (!source.empty() && queuedBySource[source] >= config.maxQueuedPerSource)
            return false;
        break;
    }
    ++queuedNew;
    if (slot == Slot::Request && !source.empty())
        ++queuedBySource[source];
    return true;
}

void Stack::Impl::release(Slot slot, const std::string& source)
{
    if (slot != Slot::Call && slot != Slot::Request)
        return;
    if (queuedNew > 0)
        --queuedNew;
    if (slot == Slot::Request && !source.empty())
    {
        auto it = queuedBySource.find(source);
        if (it != queuedBySource.end() && --it->second == 0)
            queuedBySource.erase(it);
    }
}

void Stack::Impl::refuse(nua_t* nua, nua_handle_t* nh, sip_t const* sip)
{
    std::string method = sip && sip->sip_request ? str(sip->sip_request->rq_method_name) : std::string();
    bool ours = method == "INVITE" || method == "MESSAGE" || method == "NOTIFY" || method == "INFO" ||
                std::find(config.serverMethods.begin(), config.serverMethods.end(), method) !=
                    config.serverMethods.end();
    if (ours)
        nua_respond(nh ? nh : nua_default(nua), 503, sip_503_Service_unavailable, NUTAG_WITH_THIS(nua),
                    SIPTAG_RETRY_AFTER_STR("5"), TAG_END());
    if (nh)
        nua_handle_destroy(nh);
}

namespace {
// When the library fails to start on a root (a port taken in the instant
// between our hold and its bind), it leaves parts of its start (an event port,
// the agent's memory home) hanging from the root, and a destroy frees only half
// of them, losing the rest. Such a root is kept whole for the life of the
// process instead: a few kilobytes and a descriptor, once per failed start.
void keepFailedRoot(su_root_t* root)
{
    static std::mutex guard;
    static std::vector<su_root_t*>* kept = new std::vector<su_root_t*>();
    std::lock_guard<std::mutex> lock(guard);
    kept->push_back(root);
}
} // namespace

void Stack::Impl::threadMain(std::promise<std::string> started)
{
    root = su_root_create(nullptr);
    if (!root)
    {
        started.set_value("cannot create the stack's event loop");
        return;
    }
    // The stack runs on this thread alone; the owner only posts requests.
    su_root_threading(root, 0);

    const StackConfig& c = config;
    bool tls = c.tlsPort != 0;
    Tags tags;
    tags.addString(nutag_url, "sip:" + c.bindAddress + ":" + std::to_string(c.sipPort));
    if (tls)
    {
        tags.addString(nutag_sips_url, "sips:" + c.bindAddress + ":" + std::to_string(c.tlsPort));
        tags.addString(nutag_certificate_dir, c.tlsFolder);
        tags.add(TPTAG_TLS_VERIFY_POLICY(TPTLS_VERIFY_OUT));
    }
    tags.add(NUTAG_MEDIA_ENABLE(0));
    // Calls: every INVITE and re-INVITE is answered by us, per transaction;
    // the stack acknowledges 2xx answers itself. No early-media extension
    // (100rel) and no session refreshes are offered.
    tags.add(NUTAG_AUTOANSWER(0));
    tags.add(NUTAG_AUTOALERT(0));
    tags.add(NUTAG_AUTOACK(1));
    tags.add(NUTAG_EARLY_MEDIA(0));
    tags.add(NUTAG_ONLY183_100REL(0));
    tags.add(NUTAG_UPDATE_REFRESH(0));
    // A redirect ends the call as any other refusal: nothing is sent to an
    // address the answer names.
    tags.add(NUTAG_AUTO302(0));
    tags.add(NUTAG_AUTO305(0));
    // Requests of these methods are ours to answer (the stack would answer
    // an INFO outside a call with 200). One method per tag: the stack
    // misreads a list given in one.
    std::vector<std::string> applMethods = {"MESSAGE", "NOTIFY", "INFO", "OPTIONS"};
    applMethods.insert(applMethods.end(), c.serverMethods.begin(), c.serverMethods.end());
    for (const auto& m : applMethods)
        tags.addString(nutag_appl_method, m);
    // Only what the agent handles is announced; the stack refuses every
    // other method with 405 and this Allow, and every extension a request
    // requires with 420.
    tags.addString(siptag_allow_str, allowHeader());
    tags.add(SIPTAG_SUPPORTED(nullptr));
    tags.add(NUTAG_SESSION_TIMER(0));
    if (!c.accept.empty())
        tags.addString(siptag_accept_str, c.accept);
    tags.add(NUTAG_OUTBOUND("no-natify no-validate no-options-keepalive no-outbound"));
    tags.add(NUTAG_ENABLEMESSAGE(1));
    tags.add(NTATAG_MAXSIZE(c.maxMessageBytes));
    tags.add(NUTAG_SIP_PARSER(limitedParser(c.maxHeaders, c.maxHeaderBytes, c.maxMessageBytes)));
    // A connection on which a message stops arriving is closed after this
    // silence (the guard's checks cover the rest).
    tags.add(TPTAG_TIMEOUT(10000));
    // See deferHandleTimer.
    tags.add(NUTAG_DEFERRABLE_TIMERS(1));

    releaseHeldPorts();
    nua = nua_create(root, &Impl::callback, reinterpret_cast<nua_magic_t*>(this), TAG_NEXT(tags.list()));
    if (!nua)
    {
        keepFailedRoot(root);
        root = nullptr;
        started.set_value("the SIP stack could not bind its transports");
        return;
    }
    setHandleTimerDefer();
    guardTransports();
    started.set_value(std::string());
    su_root_run(root);
    unguardTransports();
    su_root_destroy(root);
    root = nullptr;
}

void Stack::Impl::releaseHeldPorts()
{
    for (int fd : heldPorts)
        ::close(fd);
    heldPorts.clear();
}

void Stack::Impl::guardTransports()
{
    TransportGuard::Limits limits;
    limits.screen.maxBytes = config.maxMessageBytes;
    limits.screen.maxHeaders = config.maxHeaders;
    limits.screen.allow = allowHeader();
    limits.maxInbound = config.maxInboundConnections;
    limits.maxInboundPerSource = config.maxInboundPerSource;
    limits.idleMs = config.idleConnectionMs;
    limits.messageArrivalMs = config.messageArrivalMs;
    guard = std::make_unique<TransportGuard>(root, limits, config.bindAddress, config.sipPort, config.tlsPort);
}

std::string Stack::Impl::allowHeader() const
{
    std::string allow = "INVITE, ACK, BYE, CANCEL, OPTIONS, INFO, MESSAGE, NOTIFY";
    for (const auto& m : config.allowMethods)
        allow += ", " + m;
    for (const auto& m : config.serverMethods)
        allow += ", " + m;
    return allow;
}

void Stack::Impl::onStackThread(int (*fn)(void*), void* arg)
{
    if (!root)
        return;
    int ret = 0;
    su_task_execute(su_root_task(root), fn, arg, &ret);
}

Stack::Impl::Usage& Stack::Impl::add(Kind kind, nua_handle_t* nh)
{
    auto u = std::make_unique<Usage>();
    u->id = nextId++;
    u->kind = kind;
    if (nh)
    {
        u->nh = nh;
        byNh[nh] = u->id;
        std::lock_guard<std::mutex> lock(queueMutex);
        ownHandles.insert(nh);
    }
    else
    {
        u->nh = nua_default(nua);
        u->sharedHandle = true;
    }
    Usage& ref = *u;
    usages[ref.id] = std::move(u);
    return ref;
}

void Stack::Impl::end(HandleId id)
{
    auto it = usages.find(id);
    if (it == usages.end())
        return;
    Usage& u = *it->second;
    if (u.retryTimer)
        timers.erase(u.retryTimer);
    if (u.refreshTimer)
        timers.erase(u.refreshTimer);
    if (u.nh && !u.sharedHandle)
    {
        byNh.erase(u.nh);
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            ownHandles.erase(u.nh);
        }
        nua_handle_destroy(u.nh);
    }
    usages.erase(it);
}

std::string Stack::Impl::contact() const
{
    vx::Uri uri;
    uri.scheme("sip").user(contactUser);
    if (!contactHostOverride.empty())
        uri.host(contactHostOverride).port(contactPortOverride);
    else
        uri.host(localAddress).port(config.sipPort);
    return "<" + uri.toString() + ">";
}

void Stack::Impl::shareContact()
{
    std::string c = contact();
    std::lock_guard<std::mutex> lock(queueMutex);
    sharedContact = std::move(c);
}

nua_handle_t* Stack::Impl::newHandle(const vx::NameAddr& to)
{
    std::string toText = to.toString();
    std::string fromText = defaultFrom.uri().empty() ? std::string() : defaultFrom.toString();
    std::string contactText = contact();
    nua_handle_t* nh = nua_handle(nua, nullptr, SIPTAG_TO_STR(toText.c_str()),
                                  TAG_IF(!fromText.empty(), SIPTAG_FROM_STR(fromText.c_str())),
                                  SIPTAG_CONTACT_STR(contactText.c_str()), TAG_END());
    if (!nh)
        throw UsageUseException("the SIP stack could not create a handle", __FILE__, __LINE__);
    return nh;
}

bool Stack::Impl::answerChallenge(Usage& u, int status, sip_t const* sip)
{
    msg_auth_t const* au = nullptr;
    if (sip)
        au = status == 401 ? sip->sip_www_authenticate : sip->sip_proxy_authenticate;
    if (!au || !credential)
        return false;
    for (; au; au = au->au_next)
    {
        if (!au->au_scheme || strcasecmp(au->au_scheme, "Digest") != 0)
            continue;
        std::string realm = unquote(msg_params_find(au->au_params, "realm="));
        bool stale = strcasecmp(str(msg_params_find(au->au_params, "stale=")).c_str(), "true") == 0;
        if (realm != credential->realm || realm.find('"') != std::string::npos)
            continue;
        if (u.authAnswered && !stale)
            return false;
        std::string cred = "Digest:\"" + realm + "\":" + credential->user + ":" + credential->password;
        nua_authenticate(u.nh, NUTAG_AUTH(cred.c_str()), TAG_END());
        u.authAnswered = true;
        ++u.inFlight;
        return true;
    }
    return false;
}

void Stack::Impl::runDueTimers()
{
    std::uint64_t now = vx::Clock::getTimeMs();
    std::vector<TimerId> due;
    for (const auto& [id, t] : timers)
        if (t.due <= now)
            due.push_back(id);
    for (TimerId id : due)
    {
        auto it = timers.find(id);
        if (it == timers.end())
            continue; // cancelled by an earlier one
        auto cb = std::move(it->second.callback);
        timers.erase(it);
        try
        {
            cb();
        }
        catch (const std::exception& e)
        {
            InfoLog(<< "timer callback failed: " << e.what());
        }
    }
}

// --- dispatch ---------------------------------------------------------------------------

void Stack::Impl::dispatch(SavedEvent& ev)
{
    const nua_event_data_t* d = ev.data();
    if (!d)
        return;
    auto e = static_cast<nua_event_t>(d->e_event);
    int status = d->e_status;
    nua_handle_t* nh = ev.handle();
    msg_t* msg = d->e_msg;
    sip_t const* sip = msg ? sip_object(msg) : nullptr;

    if (e == nua_r_shutdown)
    {
        if (status >= 200 && !shutDown)
        {
            shutDown = true;
            shuttingDown = true;
            InfoLog(<< "SIP stack shut down: " << status << " " << str(d->e_phrase));
            if (shutdownHandler)
                shutdownHandler->onDumCanBeDeleted();
        }
        return;
    }

    // The stack's own test for requests predates REGISTER being reported.
    bool incoming = nua_event_is_incoming_request(e) || e == nua_i_register;
    if (incoming && (!nh || !findByNh(nh)))
    {
        onIncoming(ev, e, nh, msg, sip);
        return;
    }

    Usage* u = nh ? findByNh(nh) : nullptr;
    if (!u)
    {
        if (e == nua_i_error)
            InfoLog(<< "SIP stack error: " << status << " " << str(d->e_phrase));
        else
            DebugLog(<< "dropping " << nua_event_name(e) << " " << status << " for an ended usage");
        return;
    }

    // A final answer settles one request of ours (an answered challenge sends
    // it again and counts it again).
    if (status >= 200 && !nua_event_is_incoming_request(e) && e != nua_i_register && e != nua_r_cancel &&
        e != nua_i_state && e != nua_i_fork && e != nua_i_terminated && u->inFlight > 0)
        --u->inFlight;
    // The event dies with this call: a handler that throws must not leave it
    // behind for a later answer to refer to.
    struct CurrentEvent
    {
        Impl& d;
        ~CurrentEvent()
        {
            d.currentEvent = nullptr;
            d.currentSaved = nullptr;
            d.currentNotifyUsage = 0;
        }
    } current{*this};
    currentEvent = ev.get();
    currentSaved = &ev;
    switch (u->kind)
    {
    case Kind::Registration:
        if (e == nua_r_method)
            onRegistration(*u, status, msg, sip);
        break;
    case Kind::Publication:
        if (e == nua_r_publish || e == nua_r_unpublish)
            onPublication(*u, e, status, msg, sip);
        break;
    case Kind::Subscription:
        if (e == nua_i_notify)
            onNotify(*u, status, msg, sip);
        else if (e == nua_r_method)
            onSubscription(*u, e, status, msg, sip);
        break;
    case Kind::Pager:
        if (e == nua_r_message)
            onPager(*u, status, msg, sip);
        break;
    case Kind::OutOfDialog:
        if (status >= 200 && (status == 401 || status == 407) && answerChallenge(*u, status, sip))
            break;
        if (status >= 200)
        {
            SipMessage m = toMessage(msg, sip);
            HandleId id = u->id;
            auto it = outOfDialogHandlers.find(u->method);
            if (it != outOfDialogHandlers.end())
            {
                if (status < 300)
                    it->second->onSuccess(m);
                else
                    it->second->onFailure(m);
            }
            end(id);
        }
        break;
    case Kind::InviteServer:
    case Kind::InviteClient:
    case Kind::ForkedDialog:
        onInviteEvent(*u, e, status, msg, sip, d->e_tags);
        break;
    case Kind::ServerRequest:
        break;
    }
}

void Stack::Impl::finishShutdownWhenIdle()
{
    if (!shuttingDown || shutdownCalled || shutDown)
        return;
    for (const auto& [id, u] : usages)
        if (u->inFlight > 0)
            return;
    dropAllAndShutdown();
}

void Stack::Impl::dropAllAndShutdown()
{
    // The stack's own shutdown would wait for every transaction and usage it
    // still has (up to half a minute for a peer that never answers); with the
    // handles dropped first it finishes at once.
    std::vector<HandleId> ids;
    ids.reserve(usages.size());
    for (const auto& [id, u] : usages)
        ids.push_back(id);
    for (HandleId id : ids)
        end(id);
    if (!shutdownCalled)
    {
        shutdownCalled = true;
        nua_shutdown(nua);
    }
}

void Stack::Impl::onIncoming(SavedEvent& ev, nua_event_t e, nua_handle_t* nh, msg_t* msg, sip_t const* sip)
{
    SipMessage m = toMessage(msg, sip);
    // A request inside a dialog whose usage has ended here: the stack has
    // answered it; nothing of ours is left to tell.
    if (sip && sip->sip_to && sip->sip_to->a_tag && e != nua_i_message && e != nua_i_options &&
        e != nua_i_register)
    {
        if (nh)
            nua_handle_destroy(nh);
        return;
    }
    switch (e)
    {
    case nua_i_message:
    {
        Usage& u = add(Kind::ServerRequest, nh);
        u.method = "MESSAGE";
        u.request = std::move(ev);
        HandleId id = u.id;
        if (serverPagerHandler)
            toHandler(id, [&] { serverPagerHandler->onMessageArrived(ServerRequestHandle(owner, id), m); });
        else if (Usage* again = find(id))
            respond(*again, 405, std::string(), HeaderList(), Contents());
        return;
    }
    case nua_i_options:
    {
        // The stack has answered with its capabilities already.
        Usage& u = add(Kind::ServerRequest, nh);
        u.method = "OPTIONS";
        u.answered = true;
        HandleId id = u.id;
        auto it = outOfDialogHandlers.find("OPTIONS");
        if (it != outOfDialogHandlers.end())
            it->second->onReceivedRequest(ServerRequestHandle(owner, id), m);
        end(id);
        return;
    }
    case nua_i_invite:
        onNewInvite(ev, nh, msg, sip);
        return;
    case nua_i_notify:
    {
        // Our subscriptions' NOTIFYs arrive on their own handles; this one
        // belongs to none.
        Usage& u = add(Kind::ServerRequest, nh);
        u.method = "NOTIFY";
        u.request = std::move(ev);
        respond(u, 481, std::string(), HeaderList(), Contents());
        return;
    }
    default:
        break;
    }

    std::string method = sip && sip->sip_request ? str(sip->sip_request->rq_method_name) : std::string();
    auto it = serverHandlers.find(method);
    if (it != serverHandlers.end())
    {
        Usage& u = add(Kind::ServerRequest, nh);
        u.method = method;
        u.request = std::move(ev);
        HandleId id = u.id;
        toHandler(id, [&] { it->second->onRequest(ServerRequestHandle(owner, id), m); });
        return;
    }
    // Requests the stack answered by itself (SUBSCRIBE to an unknown package,
    // PUBLISH ...): only the handle it made is left to release.
    DebugLog(<< "stack answered " << m.brief());
    if (nh)
        nua_handle_destroy(nh);
}

void Stack::Impl::answerIfHeld(HandleId id)
{
    Usage* u = find(id);
    if (!u || u->answered)
        return;
    try
    {
        respond(*u, 500, std::string(), HeaderList(), Contents());
    }
    catch (...)
    {
        // The handler's own failure is the one to report.
    }
}

void Stack::Impl::respond(Usage& u, int code, const std::string& reason, const HeaderList& headers, const Contents& c)
{
    if (u.answered)
        return;
    Tags tags;
    tags.addHeaders(headers);
    tags.addContents(c);
    // The stack reads the phrase on its own thread after this returns, so a
    // phrase of ours must outlive the call: each one is kept once.
    static std::mutex phrasesMutex;
    static std::set<std::string> phrases;
    const char* phrase = sip_status_phrase(code);
    if (!reason.empty() && !hasLineBreak(reason))
    {
        std::lock_guard<std::mutex> lock(phrasesMutex);
        phrase = phrases.insert(reason.substr(0, 128)).first->c_str();
    }
    if (!phrase)
        phrase = "";
    bool final = code >= 200;
    if (u.kind == Kind::Subscription)
    {
        // The NOTIFY being dispatched.
        if (currentEvent && currentNotifyUsage == u.id && !currentNotifyAnswered)
        {
            nua_respond(u.nh, code, phrase, NUTAG_WITH_SAVED(currentEvent), TAG_NEXT(tags.list()));
            currentNotifyAnswered = true;
        }
        return;
    }
    if (u.kind == Kind::InviteServer)
    {
        respondInvite(u, code, phrase, tags);
        return;
    }
    if (!u.request)
        return;
    nua_respond(u.nh, code, phrase, NUTAG_WITH_SAVED(u.request.get()), TAG_NEXT(tags.list()));
    if (final)
    {
        u.answered = true;
        end(u.id);
    }
}

// --- Stack ------------------------------------------------------------------------------

Stack::Stack(const StackConfig& config) : mImpl(std::make_unique<Impl>())
{
    initSofia();
    mImpl->owner = this;
    mImpl->config = config;
    mImpl->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (mImpl->wakeFd < 0)
        throw TransportException(std::string("cannot make the wake-up descriptor: ") + std::strerror(errno), __FILE__,
                                 __LINE__, false);
    if (mImpl->config.bindAddress.empty())
        mImpl->config.bindAddress = "0.0.0.0";
    mImpl->localAddress =
        mImpl->config.bindAddress == "0.0.0.0" ? primaryLocalAddress() : mImpl->config.bindAddress;
    mImpl->shareContact();
    if (config.tlsPort != 0)
    {
        std::string problem = checkTlsFolder(config.tlsFolder);
        if (!problem.empty())
            throw TransportException("TLS material unusable: " + problem, __FILE__, __LINE__, false);
    }
    // The ports are held from here until the stack binds them, so that another
    // program taking one after the owner's checks is found here, before the
    // stack starts: a stack that fails to bind leaves memory behind inside the
    // library, and the owner, choosing its ports again, would pile that up.
    struct Want
    {
        ProbeTransport transport;
        int port;
        const char* name;
    };
    std::vector<Want> wants;
    if (mImpl->config.sipPort != 0)
    {
        wants.push_back({ProbeTransport::Udp, mImpl->config.sipPort, "UDP"});
        wants.push_back({ProbeTransport::Tcp, mImpl->config.sipPort, "TCP"});
    }
    if (config.tlsPort != 0)
        wants.push_back({ProbeTransport::Tcp, config.tlsPort, "TLS"});
    for (const Want& w : wants)
    {
        int fd = holdPort(w.transport, mImpl->config.bindAddress, w.port);
        if (fd < 0)
        {
            mImpl->releaseHeldPorts();
            throw TransportException(std::string("Failed to add ") + w.name + " transport on " +
                                         mImpl->config.bindAddress + ":" + std::to_string(w.port) + ": " +
                                         std::strerror(-fd),
                                     __FILE__, __LINE__, fd == -EADDRINUSE);
        }
        mImpl->heldPorts.push_back(fd);
    }
    std::promise<std::string> started;
    std::future<std::string> result = started.get_future();
    mImpl->thread = std::thread([impl = mImpl.get(), p = std::move(started)]() mutable {
        impl->threadMain(std::move(p));
    });
    std::string error = result.get();
    if (!error.empty())
    {
        mImpl->thread.join();
        mImpl->releaseHeldPorts();
        const std::string& a = mImpl->config.bindAddress;
        bool inUse = probePort(ProbeTransport::Udp, a, config.sipPort) == EADDRINUSE ||
                     probePort(ProbeTransport::Tcp, a, config.sipPort) == EADDRINUSE ||
                     (config.tlsPort && probePort(ProbeTransport::Tcp, a, config.tlsPort) == EADDRINUSE);
        throw TransportException(error, __FILE__, __LINE__, inUse);
    }
}

Stack::~Stack()
{
    Impl& d = *mImpl;
    if (!d.shutDown)
    {
        bool final = false;
        {
            std::lock_guard<std::mutex> lock(d.queueMutex);
            final = d.finalShutdownSeen;
        }
        if (!final)
        {
            d.shutdownHandler = nullptr;
            forceShutdown(nullptr);
            std::unique_lock<std::mutex> lock(d.queueMutex);
            final = d.queueCondition.wait_for(lock, kDestroyWait, [&d] { return d.finalShutdownSeen; });
        }
        if (!final)
        {
            // The stack would not stop; destroying it now could crash the
            // process. Leave it running and let the process exit take it.
            ErrLog(<< "SIP stack did not shut down; leaving it behind");
            d.thread.detach();
            d.usages.clear();
            (void)mImpl.release();
            return;
        }
    }
    // Saved events and held requests refer to the stack: release them first.
    {
        std::lock_guard<std::mutex> lock(d.queueMutex);
        d.queue.clear();
        d.notices.clear();
    }
    d.usages.clear();
    d.byNh.clear();
    d.onStackThread(
        [](void* arg) -> int {
            auto* impl = static_cast<Impl*>(arg);
            nua_destroy(impl->nua);
            impl->nua = nullptr;
            su_root_break(impl->root);
            return 0;
        },
        &d);
    if (d.thread.joinable())
        d.thread.join();
    if (d.wakeFd >= 0)
        ::close(d.wakeFd);
}

int Stack::sipPort() const
{
    return mImpl->config.sipPort;
}

int Stack::tlsPort() const
{
    return mImpl->config.tlsPort;
}

const std::string& Stack::bindAddress() const
{
    return mImpl->config.bindAddress;
}

void Stack::setOutboundProxy(const vx::Uri& proxy)
{
    if (mImpl->shutDown)
        return;
    if (proxy.empty())
    {
        nua_set_params(mImpl->nua, NUTAG_PROXY(static_cast<url_string_t const*>(nullptr)), TAG_END());
        return;
    }
    std::string text = proxy.toString();
    nua_set_params(mImpl->nua, NUTAG_PROXY(text.c_str()), TAG_END());
}

void Stack::setDigestCredential(const std::string& realm, const std::string& user, const std::string& password)
{
    mImpl->credential = Credential{realm, user, password};
}

void Stack::setDefaultFrom(const vx::NameAddr& from)
{
    mImpl->defaultFrom = from;
    if (mImpl->shutDown)
        return;
    std::string text = from.toString();
    nua_set_params(mImpl->nua, SIPTAG_FROM_STR(text.c_str()), TAG_END());
}

const vx::NameAddr& Stack::defaultFrom() const
{
    return mImpl->defaultFrom;
}

void Stack::setContactUser(const std::string& user)
{
    mImpl->contactUser = user;
    mImpl->shareContact();
}

void Stack::setContactOverride(const std::string& host, int port)
{
    mImpl->contactHostOverride = host;
    mImpl->contactPortOverride = port;
    mImpl->shareContact();
}

std::string Stack::contact() const
{
    return mImpl->contact();
}

void Stack::setInstanceId(const std::string& id)
{
    mImpl->instanceId = id;
}

const std::string& Stack::instanceId() const
{
    return mImpl->instanceId;
}

void Stack::setClientRegistrationHandler(ClientRegistrationHandler* handler)
{
    mImpl->registrationHandler = handler;
}

void Stack::addClientPublicationHandler(const std::string& eventType, ClientPublicationHandler* handler)
{
    mImpl->publicationHandlers[eventType] = handler;
}

void Stack::addClientSubscriptionHandler(const std::string& eventType, ClientSubscriptionHandler* handler)
{
    mImpl->subscriptionHandlers[eventType] = handler;
}

void Stack::setClientPagerMessageHandler(ClientPagerMessageHandler* handler)
{
    mImpl->clientPagerHandler = handler;
}

void Stack::setServerPagerMessageHandler(ServerPagerMessageHandler* handler)
{
    mImpl->serverPagerHandler = handler;
}

void Stack::addOutOfDialogHandler(const std::string& method, OutOfDialogHandler* handler)
{
    mImpl->outOfDialogHandlers[method] = handler;
}

void Stack::setInviteSessionHandler(InviteSessionHandler* handler)
{
    mImpl->inviteHandler = handler;
}

void Stack::setDialogSetHandler(DialogSetHandler* handler)
{
    mImpl->dialogSetHandler = handler;
}

void Stack::setServerRequestHandler(const std::string& method, ServerRequestHandler* handler)
{
    mImpl->serverHandlers[method] = handler;
}

void Stack::sendOutOfDialogRequest(const std::string& method, const vx::NameAddr& target)
{
    Impl& d = *mImpl;
    d.checkRunning();
    if (method != "OPTIONS")
        throw UsageUseException("unsupported request " + method, __FILE__, __LINE__);
    nua_handle_t* nh = d.newHandle(vx::NameAddr(target.uri()));
    Impl::Usage& u = d.add(Kind::OutOfDialog, nh);
    u.method = method;
    ++u.inFlight;
    nua_options(nh, TAG_END());
}

bool Stack::process()
{
    Impl& d = *mImpl;
    d.runDueTimers();
    SavedEvent ev;
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(d.queueMutex);
        std::deque<SavedEvent>& from = d.queue.empty() ? d.notices : d.queue;
        if (from.empty())
        {
            d.clearWake();
            return false;
        }
        ev = std::move(from.front());
        from.pop_front();
        d.release(ev.slot, ev.source);
        std::swap(dropped, d.droppedNotices);
        if (d.queue.empty() && d.notices.empty())
            d.clearWake();
    }
    if (dropped)
        InfoLog(<< dropped << " requests answered by the stack were not reported (too many at once)");
    d.dispatch(ev);
    d.finishShutdownWhenIdle();
    return true;
}

int Stack::wakeFd() const
{
    return mImpl->wakeFd;
}

void Stack::setWakeCallback(std::function<void()> callback)
{
    std::lock_guard<std::mutex> lock(mImpl->queueMutex);
    mImpl->wakeCallback = std::move(callback);
}

bool Stack::hasPendingEvents() const
{
    std::lock_guard<std::mutex> lock(mImpl->queueMutex);
    return !mImpl->queue.empty() || !mImpl->notices.empty();
}

std::size_t Stack::pendingEvents() const
{
    std::lock_guard<std::mutex> lock(mImpl->queueMutex);
    return mImpl->queue.size() + mImpl->notices.size();
}

bool Stack::waitForEvent(int ms, std::size_t count) const
{
    std::unique_lock<std::mutex> lock(mImpl->queueMutex);
    return mImpl->queueCondition.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this, count] {
        return mImpl->queue.size() + mImpl->notices.size() >= count;
    });
}

Stack::TimerId Stack::addTimer(std::uint64_t delayMs, std::function<void()> callback)
{
    TimerId id = mImpl->nextTimer++;
    mImpl->timers[id] = Impl::Timer{vx::Clock::getTimeMs() + delayMs, std::move(callback)};
    return id;
}

bool Stack::cancelTimer(TimerId id)
{
    return mImpl->timers.erase(id) != 0;
}

std::size_t Stack::pendingTimers() const
{
    return mImpl->timers.size();
}

std::int64_t Stack::msUntilNextTimer() const
{
    if (mImpl->timers.empty())
        return -1;
    std::uint64_t earliest = UINT64_MAX;
    for (const auto& [id, t] : mImpl->timers)
        earliest = std::min(earliest, t.due);
    const std::uint64_t now = vx::Clock::getTimeMs();
    return earliest <= now ? 0 : static_cast<std::int64_t>(earliest - now);
}

void Stack::shutdown(DumShutdownHandler* handler)
{
    Impl& d = *mImpl;
    d.shutdownHandler = handler;
    d.shuttingDown = true;
    // Waits for the requests still out, then drops what is left and stops.
    d.finishShutdownWhenIdle();
}

void Stack::forceShutdown(DumShutdownHandler* handler)
{
    Impl& d = *mImpl;
    if (handler)
        d.shutdownHandler = handler;
    d.shuttingDown = true;
    if (d.shutDown)
        return;
    d.dropAllAndShutdown();
}

bool Stack::isShuttingDown() const
{
    return mImpl->shuttingDown;
}

bool Stack::isShutDown() const
{
    return mImpl->shutDown;
}

bool Stack::isValid(HandleId id) const
{
    return mImpl->usages.count(id) != 0;
}

std::size_t Stack::usageCount() const
{
    return mImpl->usages.size();
}

// --- handles ----------------------------------------------------------------------------

bool Handle::isValid() const
{
    return mStack && mStack->isValid(mId);
}

Stack* Handle::checkedStack() const
{
    if (!isValid())
        throw UsageUseException("handle is no longer valid", __FILE__, __LINE__);
    return mStack;
}

void ServerRequestHandle::respond(int code, const std::string& reason, const HeaderList& headers,
                                  const Contents& contents)
{
    Stack::Impl& d = *checkedStack()->mImpl;
    d.respond(d.checked(mId), code, reason, headers, contents);
}

bool ServerRequestHandle::answered() const
{
    if (!mStack)
        return false;
    auto* u = mStack->mImpl->find(mId);
    return !u || u->answered;
}

} // namespace Sip
} // namespace Velmar
