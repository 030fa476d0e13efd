// The fake SIP service as the operator's proxy between its users: a request
// that names a registered user goes to that user's binding, and the service
// stays in the dialogs of calls (Record-Route), so that ACK, BYE, re-INVITE,
// INFO and CANCEL reach the other end the way they would at an operator.
// Answers go back along the Vias; the service keeps a branch of its own per
// request it sent on, retransmits it over UDP, and gives up after the times
// SIP gives a proxy.

#include "tests/peers/sip-service/FakeSipService.h"

#include "base/Strings.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>

namespace vxtest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kT1Ms = 500;
constexpr int kT2Ms = 4000;
// Timer B/F: no answer at all to a request sent on.
constexpr auto kNoAnswer = std::chrono::seconds(32);
// Timer C: an INVITE that rings without end is cancelled.
constexpr auto kRingLimit = std::chrono::minutes(3);
// How long a branch is kept after its final answer, for the retransmissions
// of that answer.
constexpr auto kLinger = std::chrono::seconds(32);
constexpr std::size_t kUdpLimit = 1300;

// The URIs of the Route headers, in order (a header may hold several).
std::vector<std::string> routesOf(const SipText& request)
{
    std::vector<std::string> out;
    for (const std::string& value : request.headerValues("Route"))
    {
        std::size_t i = 0;
        while ((i = value.find('<', i)) != std::string::npos)
        {
            const std::size_t close = value.find('>', i);
            if (close == std::string::npos)
                break;
            out.push_back(value.substr(i + 1, close - i - 1));
            i = close + 1;
        }
    }
    return out;
}

void setRoutes(SipText& request, const std::vector<std::string>& routes)
{
    request.remove("Route");
    for (const std::string& r : routes)
        request.add("Route", "<" + r + ">");
}

std::string trim(std::string s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.erase(s.begin());
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The CANCEL (or, with the answer's To, the ACK of a refusal) of an INVITE we
// sent: same Request-URI, Via, route and CSeq number.
SipText hopRequestFor(const SipText& sent, const std::string& method, const std::string& to)
{
    SipText r;
    r.request = true;
    r.method = method;
    r.uri = sent.uri;
    r.add("Via", sent.header("Via").value_or(""));
    r.add("Max-Forwards", "70");
    r.add("From", sent.header("From").value_or(""));
    r.add("To", to);
    r.add("Call-ID", sent.callId());
    for (const std::string& route : sent.headerValues("Route"))
        r.add("Route", route);
    r.add("CSeq", std::to_string(sent.cseqNumber()) + " " + method);
    return r;
}

// Removes the top Via (the first value of the first Via header).
void popVia(SipText& m)
{
    for (auto it = m.headers.begin(); it != m.headers.end(); ++it)
    {
        if (!vx::iequals(it->first, "Via"))
            continue;
        const std::size_t comma = it->second.find(',');
        if (comma == std::string::npos)
            m.headers.erase(it);
        else
            it->second = trim(it->second.substr(comma + 1));
        return;
    }
}

} // namespace

bool FakeSipService::isLocal(const vx::Uri& uri) const
{
    const std::string host = lower(uri.host());
    return (host == mOptions.bindAddress || host == lower(mOptions.realm)) &&
           (uri.port() == 0 || uri.port() == mPort);
}

bool FakeSipService::isBoundContact(const vx::Uri& uri) const
{
    const int port = uri.port() ? uri.port() : 5060;
    for (const auto& [aor, list] : mBindings)
        for (const Binding& b : list)
        {
            auto contact = vx::Uri::tryParse(b.contact);
            if (contact && lower(contact->host()) == lower(uri.host()) &&
                (contact->port() ? contact->port() : 5060) == port)
                return true;
        }
    return false;
}

bool FakeSipService::proxyRequest(const SipText& request, const Peer& from)
{
    const bool inDialog = !request.addressParam("To", "tag").empty();
    // A route through us that names us first: we are past that hop.
    std::vector<std::string> routes = routesOf(request);
    if (!routes.empty())
        if (auto top = vx::Uri::tryParse(routes.front()); top && isLocal(*top))
            routes.erase(routes.begin());
    auto target = vx::Uri::tryParse(request.uri);
    if (!target)
        return false;

    if (inDialog)
    {
        // Within a dialog: on along its route, unless it ends here (a
        // subscription's refresh, a sharing dialog of the service's account).
        std::optional<vx::Uri> next = routes.empty() ? target : vx::Uri::tryParse(routes.front());
        if (!next || isLocal(*next))
            return false;
        // Only to a user of the service: it is nobody's relay to elsewhere.
        if (!isBoundContact(*next))
        {
            respond(request, from, 404);
            return true;
        }
        SipText onward = request;
        setRoutes(onward, routes);
        forward(onward, *next, from, false);
        return true;
    }

    // Outside a dialog: only requests for a user of this service's domain go
    // on; what the service serves itself stays here.
    const std::string& m = request.method;
    if (m == "REGISTER" || m == "SUBSCRIBE" || m == "PUBLISH" || m == "MESSAGE")
        return false;
    if (!isLocal(*target) || target->user().empty())
        return false;
    if (m == "INVITE" && target->user() == mOptions.sharingAccount)
        return false;

    auto refuse = [&](int code, const std::string& reason = std::string()) {
        if (m == "INVITE")
            mCallAnswers.push_back(code);
        respond(request, from, code, reason);
    };
    if (!authenticate(request, from))
        return true;
    const int hops = std::atoi(request.header("Max-Forwards").value_or("70").c_str());
    if (hops <= 0)
    {
        refuse(483);
        return true;
    }
    const std::string aor = aorOf(request.uri);
    std::string contact;
    for (const auto& [bound, list] : mBindings)
        if (aorOf(bound) == aor && !list.empty())
            contact = list.back().contact;
    if (contact.empty())
    {
        // An account that is not signed in is unavailable; a name the service
        // does not know has nobody behind it.
        if (hasAccount(aor))
            refuse(480);
        else
            refuse(404, "No matching subscriber");
        return true;
    }
    auto next = vx::Uri::tryParse(contact);
    if (!next)
    {
        refuse(480);
        return true;
    }
    if (m == "INVITE")
        respond(request, from, 100);
    SipText onward = request;
    onward.uri = contact;
    setRoutes(onward, routes);
    onward.remove("Authorization");
    onward.remove("Proxy-Authorization");
    // Only the service says who is calling.
    onward.remove("P-Asserted-Identity");
    if (auto f = vx::NameAddr::tryParse(request.header("From").value_or("")))
        onward.add("P-Asserted-Identity", "<" + f->uri().toString() + ">");
    forward(onward, *next, from, m == "INVITE");
    return true;
}

void FakeSipService::forward(SipText request, const vx::Uri& next, const Peer& from, bool recordRoute)
{
    const int hops = std::atoi(request.header("Max-Forwards").value_or("70").c_str());
    if (hops <= 0)
    {
        if (request.method != "ACK")
            respond(request, from, 483);
        return;
    }
    request.set("Max-Forwards", std::to_string(hops - 1));
    if (recordRoute)
        request.headers.insert(request.headers.begin(),
                               {"Record-Route", "<sip:" + mOptions.bindAddress + ":" + std::to_string(mPort) + ";lr>"});
    const std::string branch = "z9hG4bK" + randomToken(8);
    bool tcp = vx::iequals(next.param("transport"), "tcp");
    auto build = [&](const char* transport) {
        SipText r = request;
        r.headers.insert(r.headers.begin(), {"Via", std::string("SIP/2.0/") + transport + " " +
                                                        mOptions.bindAddress + ":" + std::to_string(mPort) +
                                                        ";branch=" + branch + ";rport"});
        return r;
    };
    SipText sent = build("UDP");
    if (sent.toString().size() > kUdpLimit)
        tcp = true;
    if (tcp)
        sent = build("TCP");
    Peer to;
    if (!peerFor(next, tcp, to))
    {
        if (request.method != "ACK")
        {
            if (request.method == "INVITE")
                mCallAnswers.push_back(480);
            respond(request, from, 480);
        }
        return;
    }
    const std::string text = sent.toString();
    sendText(text, to);
    if (request.method == "ACK")
        return; // no answer comes to an ACK

    auto b = std::make_unique<ProxyBranch>();
    b->method = request.method;
    b->callerTransaction = request.branch() + " " + request.method;
    b->callerBranch = request.branch();
    b->caller = from;
    b->callee = to;
    b->sent = sent;
    b->text = text;
    b->next = Clock::now() + std::chrono::milliseconds(kT1Ms);
    b->deadline = Clock::now() + kNoAnswer;
    if (request.method == "INVITE")
        mProxiedInvites[b->callerBranch] = branch;
    mProxyBranches[branch] = std::move(b);
}

void FakeSipService::proxyAck(const SipText& request)
{
    // The ACK of a refusal ends the caller's INVITE transaction here (the
    // proxy acknowledged the refusal itself); the ACK of a success belongs to
    // the dialog and goes on along its route.
    if (mServerTransactions.count(request.branch() + " INVITE"))
        return;
    if (request.addressParam("To", "tag").empty())
        return;
    std::vector<std::string> routes = routesOf(request);
    if (!routes.empty())
        if (auto top = vx::Uri::tryParse(routes.front()); top && isLocal(*top))
            routes.erase(routes.begin());
    std::optional<vx::Uri> next = vx::Uri::tryParse(routes.empty() ? request.uri : routes.front());
    if (!next || isLocal(*next) || !isBoundContact(*next))
        return;
    mRequests.push_back(request.toSipMessage());
    SipText onward = request;
    setRoutes(onward, routes);
    forward(onward, *next, Peer{}, false);
}

void FakeSipService::proxyCancel(const SipText& request, const Peer& from)
{
    auto known = mProxiedInvites.find(request.branch());
    auto it = known == mProxiedInvites.end() ? mProxyBranches.end() : mProxyBranches.find(known->second);
    if (it == mProxyBranches.end())
    {
        respond(request, from, 481);
        return;
    }
    respond(request, from, 200);
    ProxyBranch& b = *it->second;
    if (b.final || b.cancelled)
        return;
    b.cancelled = true;
    sendText(hopRequestFor(b.sent, "CANCEL", b.sent.header("To").value_or("")).toString(), b.callee);
}

bool FakeSipService::onProxiedResponse(const SipText& response)
{
    auto it = mProxyBranches.find(response.branch());
    if (it == mProxyBranches.end())
        return false;
    ProxyBranch& b = *it->second;
    // The answer to our CANCEL shares the INVITE's branch; it ends nothing.
    if (response.cseqMethod() != b.method)
        return true;
    const bool invite = b.method == "INVITE";
    auto ackRefusal = [&] {
        sendText(hopRequestFor(b.sent, "ACK", response.header("To").value_or("")).toString(), b.callee);
    };
    if (response.code < 200)
    {
        if (!b.provisional && invite)
            b.deadline = Clock::now() + kRingLimit;
        b.provisional = true;
        // Trying is hop by hop: the caller has ours.
        if (response.code > 100 && !b.final)
            relayResponse(b, response);
        return true;
    }
    if (b.final)
    {
        // A retransmission: a success goes on again (its ACK comes from the
        // caller); a refusal was acknowledged here.
        if (invite && response.code < 300)
            relayResponse(b, response);
        else if (invite)
            ackRefusal();
        return true;
    }
    b.final = true;
    b.finishedAt = Clock::now();
    if (invite)
    {
        mCallAnswers.push_back(response.code);
        if (response.code >= 300)
            ackRefusal();
    }
    relayResponse(b, response);
    return true;
}

void FakeSipService::relayResponse(ProxyBranch& b, SipText response)
{
    popVia(response);
    const std::string text = response.toString();
    keepAnswer(b.callerTransaction, text);
    sendText(text, b.caller);
}

void FakeSipService::proxyTimers()
{
    const auto now = Clock::now();
    std::vector<std::string> timedOut;
    for (auto it = mProxyBranches.begin(); it != mProxyBranches.end();)
    {
        ProxyBranch& b = *it->second;
        if (b.final)
        {
            if (now - b.finishedAt > kLinger)
            {
                mProxiedInvites.erase(b.callerBranch);
                it = mProxyBranches.erase(it);
                continue;
            }
        }
        else if (now >= b.deadline)
            timedOut.push_back(it->first);
        else if (!b.provisional && b.callee.connection < 0 && now >= b.next)
        {
            sendText(b.text, b.callee);
            b.interval = b.method == "INVITE" ? b.interval * 2 : std::min(b.interval * 2, kT2Ms);
            b.next = now + std::chrono::milliseconds(b.interval);
        }
        ++it;
    }
    for (const std::string& branch : timedOut)
    {
        auto it = mProxyBranches.find(branch);
        if (it == mProxyBranches.end())
            continue;
        ProxyBranch& b = *it->second;
        // Nobody answered in time: the caller learns it, and an INVITE that
        // rang too long is cancelled at the callee.
        if (b.method == "INVITE" && b.provisional && !b.cancelled)
        {
            sendText(hopRequestFor(b.sent, "CANCEL", b.sent.header("To").value_or("")).toString(), b.callee);
            b.cancelled = true;
        }
        SipText timeout = makeResponse(b.sent, 408, std::string(), randomToken(4));
        if (b.method == "INVITE")
            mCallAnswers.push_back(408);
        b.final = true;
        b.finishedAt = now;
        relayResponse(b, timeout);
    }
}

std::vector<int> FakeSipService::callAnswers() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mCallAnswers;
}

} // namespace vxtest
