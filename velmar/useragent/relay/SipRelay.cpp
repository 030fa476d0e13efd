/*
 * Turns one SIP datagram into another by parsing it into a sofia-sip message, editing the header
 * list and serializing the result. The three entry points all begin with parse(), which vouches
 * for a first line, CSeq, Call-ID, From and To, so the code behind it reads those without checks.
 * The two rewriters finish through text(), while localAnswer() assembles its reply as a string
 * from single headers. No state is kept between calls; what one direction adds, the other
 * recognizes by comparing host and port with the proxy URI.
 */
#include "velmar/useragent/relay/SipRelay.h"

#include "base/Random.h"

#include <sofia-sip/msg.h>
#include <sofia-sip/msg_header.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_protos.h>
#include <sofia-sip/su_alloc.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace Velmar {
namespace relay {

namespace {

constexpr int kDefaultSipPort = 5060;

// Releases the message together with its home. Headers, copies and strings allocated from that
// home must not outlive the Msg, which is why results are copied into std::string.
struct MsgDeleter
{
    void operator()(msg_t* m) const { msg_destroy(m); }
};
using Msg = std::unique_ptr<msg_t, MsgDeleter>;

// Parses one whole message; null when the stack's parser does not take it.
Msg parse(const char* data, std::size_t length)
{
    Msg msg(msg_make(sip_default_mclass(), 0, data, static_cast<ssize_t>(length)));
    if (!msg)
        return nullptr;
    sip_t* sip = sip_object(msg.get());
    // Getting a message object is not enough: the error flag is tested too, and the headers that
    // callers dereference unchecked must be present.
    if (!sip || (!sip->sip_request && !sip->sip_status) || (msg_get_flags(msg.get(), MSG_FLG_ERROR) != 0) ||
        !sip->sip_cseq || !sip->sip_call_id || !sip->sip_from || !sip->sip_to)
        return nullptr;
    return msg;
}

std::string text(Msg& msg)
{
    sip_t* sip = sip_object(msg.get());
    // Serializing comes before printing because it links inserted and replaced headers into the
    // chain that is printed. An empty result means failure to both callers.
    msg_serialize(msg.get(), reinterpret_cast<msg_pub_t*>(sip));
    std::size_t length = 0;
    char* s = msg_as_string(msg_home(msg.get()), msg.get(), nullptr, 0, &length);
    return s ? std::string(s, length) : std::string();
}

// A missing or empty port counts as 5060, so "sip:host" and "sip:host:5060" are the same place to
// namesProxy().
int portOf(const url_t* url)
{
    if (url && url->url_port && *url->url_port)
        return std::atoi(url->url_port);
    return kDefaultSipPort;
}

int portOf(const vx::Uri& uri)
{
    return uri.port() > 0 ? uri.port() : kDefaultSipPort;
}

bool namesProxy(const url_t* url, const vx::Uri& proxy)
{
    return url && url->url_host && strcasecmp(url->url_host, proxy.host().c_str()) == 0 &&
           portOf(url) == portOf(proxy);
}

std::string urlText(su_home_t* home, const url_t* url)
{
    char* s = url_as_string(home, url);
    return s ? std::string(s) : std::string();
}

// The relay's own Record-Route entry: the proxy's host and port, nothing else.
sip_record_route_t* relayRecordRoute(su_home_t* home, const vx::Uri& proxy)
{
    const std::string value = "<sip:" + proxy.host() + ":" + std::to_string(portOf(proxy)) + ">";
    return sip_record_route_make(home, value.c_str());
}

// Builds a full header line around the bare value. localAnswer() relies on the line ending in
// exactly two characters, CR and LF. A header that cannot be printed gives an empty string.
std::string headerText(su_home_t* home, const char* name, const msg_header_t* h)
{
    char* s = sip_header_as_string(home, reinterpret_cast<const sip_header_t*>(h));
    return s ? std::string(name) + ": " + s + "\r\n" : std::string();
}

} // namespace

// A request takes its destination from the request URI, a response from its top Via. Each failure
// returns nothing and leaves a reason in `why` when the caller passed one.
std::optional<Outgoing> rewriteOutgoing(const char* data, std::size_t length, const vx::Uri& proxy,
                                        const std::string& serverAddress, std::uint16_t sipPort, std::string* why)
{
    Msg msg = parse(data, length);
    if (!msg)
    {
        if (why)
            *why = "not a SIP message";
        return std::nullopt;
    }
    su_home_t* home = msg_home(msg.get());
    sip_t* sip = sip_object(msg.get());
    auto* pub = reinterpret_cast<msg_pub_t*>(sip);
    Outgoing out;
    // The CSeq method serves responses and is the fallback for a request whose first line gives no
    // method name.
    out.method = sip->sip_cseq->cs_method_name ? sip->sip_cseq->cs_method_name : "";
    if (sip->sip_request)
    {
        out.request = true;
        out.method = sip->sip_request->rq_method_name ? sip->sip_request->rq_method_name : out.method;
        if (sip_route_t* route = sip->sip_route)
        {
            if (!namesProxy(route->r_url, proxy))
            {
                // The stack routed strictly: the next hop stands in the Route.
                sip_request_t* rq = sip_request_create(home, sip->sip_request->rq_method,
                                                       sip->sip_request->rq_method_name,
                                                       reinterpret_cast<url_string_t const*>(route->r_url),
                                                       sip->sip_request->rq_version);
                if (rq)
                    msg_header_replace(msg.get(), pub, reinterpret_cast<msg_header_t*>(sip->sip_request),
                                       reinterpret_cast<msg_header_t*>(rq));
            }
            // The top Route entry goes in both cases, but only after its URI has been copied into
            // the request line where needed. Entries below it stay for later hops.
            msg_header_remove(msg.get(), pub, reinterpret_cast<msg_header_t*>(sip->sip_route));
        }
        if (sip->sip_via)
        {
            sip_via_t* via = sip_via_copy(home, sip->sip_via);
            if (via)
            {
                // The copy carries the whole Via list, so it is cut to one entry; otherwise the
                // lower Vias would appear twice after the replacement. Only host and port change:
                // the branch stays, and the stack needs it to match the answer to its transaction.
                via->v_next = nullptr;
                via->v_host = su_strdup(home, serverAddress.c_str());
                via->v_port = su_strdup(home, std::to_string(sipPort).c_str());
                msg_header_replace(msg.get(), pub, reinterpret_cast<msg_header_t*>(sip->sip_via),
                                   reinterpret_cast<msg_header_t*>(via));
            }
        }
        // Read after the Route step, so that a strictly routed request goes to the hop that has
        // just become its request URI.
        const auto destination = vx::Uri::tryParse(urlText(home, sip->sip_request->rq_url));
        if (!destination || destination->host().empty())
        {
            if (why)
                *why = "no destination in the request URI";
            return std::nullopt;
        }
        out.destination = *destination;
    }
    else
    {
        // Takes back the entry that rewriteIncoming() put on top of the request and the stack
        // copied into its response.
        sip_record_route_t* rr = sip->sip_record_route;
        if (rr && namesProxy(rr->r_url, proxy))
            msg_header_remove(msg.get(), pub, reinterpret_cast<msg_header_t*>(rr));
        sip_via_t* top = sip->sip_via;
        if (!top || !top->v_host)
        {
            if (why)
                *why = "a response without Via";
            return std::nullopt;
        }
        // A top Via of "SIP/2.0/UDP pbx.example:5070" gives sip:pbx.example:5070; without a port
        // the URI has none either.
        std::string destination = std::string("sip:") + top->v_host;
        if (top->v_port && *top->v_port)
            destination += std::string(":") + top->v_port;
        const auto uri = vx::Uri::tryParse(destination);
        if (!uri)
        {
            if (why)
                *why = "a Via that names no host";
            return std::nullopt;
        }
        out.destination = *uri;
        // The stack marked where it saw the request come from: the relay.
        const bool rportValue = top->v_rport && *top->v_rport;
        // A bare rport only asks for the port and is left in; one with a value is removed.
        const bool received = top->v_received && *top->v_received;
        if (rportValue || received)
        {
            sip_via_t* via = sip_via_copy(home, top);
            if (via)
            {
                via->v_next = nullptr;
                if (rportValue)
                    msg_header_remove_param(via->v_common, "rport");
                if (received)
                    msg_header_remove_param(via->v_common, "received");
                msg_header_replace(msg.get(), pub, reinterpret_cast<msg_header_t*>(top),
                                   reinterpret_cast<msg_header_t*>(via));
            }
        }
    }
    out.text = text(msg);
    if (out.text.empty())
    {
        if (why)
            *why = "the message could not be written out";
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> rewriteIncoming(const char* data, std::size_t length, const vx::Uri& proxy)
{
    Msg msg = parse(data, length);
    if (!msg)
        return std::nullopt;
    su_home_t* home = msg_home(msg.get());
    sip_t* sip = sip_object(msg.get());
    auto* pub = reinterpret_cast<msg_pub_t*>(sip);
    if (sip->sip_request)
    {
        const sip_method_t m = sip->sip_request->rq_method;
        // Inserted at the top, because the side that receives a request reads its route set from
        // the first entry on.
        if (m == sip_method_invite || m == sip_method_notify)
        {
            if (sip_record_route_t* rr = relayRecordRoute(home, proxy))
                msg_header_insert(msg.get(), pub, reinterpret_cast<msg_header_t*>(rr));
        }
    }
    else
    {
        const sip_method_t m = sip->sip_cseq->cs_method;
        // An INVITE response gets the entry only if it already carries a Record-Route; a SUBSCRIBE
        // response gets it regardless. The status code plays no part.
        if ((m == sip_method_invite && sip->sip_record_route) || m == sip_method_subscribe)
        {
            // The side that sent the request reads the route set of a response backwards, so the
            // relay must stand last to become the stack's first hop.
            if (sip_record_route_t* rr = relayRecordRoute(home, proxy))
            {
                // Last of the list; writing the message out places it.
                sip_record_route_t** end = &sip->sip_record_route;
                while (*end)
                    end = &(*end)->r_next;
                *end = rr;
            }
        }
    }
    std::string out = text(msg);
    if (out.empty())
        return std::nullopt;
    return out;
}

std::optional<std::string> localAnswer(const char* data, std::size_t length, int status, const char* phrase)
{
    Msg msg = parse(data, length);
    if (!msg)
        return std::nullopt;
    sip_t* sip = sip_object(msg.get());
    if (!sip->sip_request || sip->sip_request->rq_method == sip_method_ack || !sip->sip_via)
        return std::nullopt;
    su_home_t* home = msg_home(msg.get());
    std::string out = "SIP/2.0 " + std::to_string(status) + " " + phrase + "\r\n";
    for (sip_via_t* v = sip->sip_via; v; v = v->v_next)
    {
        sip_via_t* one = sip_via_copy(home, v);
        // Each Via is printed alone and in the original order; uncut, the copy would bring the
        // entries behind it along.
        one->v_next = nullptr;
        out += headerText(home, "Via", reinterpret_cast<msg_header_t*>(one));
    }
    out += headerText(home, "From", reinterpret_cast<msg_header_t*>(sip->sip_from));
    std::string to = headerText(home, "To", reinterpret_cast<msg_header_t*>(sip->sip_to));
    // A To that already has a tag belongs to an existing dialog and is kept as it is. The size
    // test skips a header that could not be printed.
    if (!sip->sip_to->a_tag && to.size() > 2)
    {
        std::uint8_t random[6];
        vx::randomBytes(random, sizeof random);
        char tag[16];
        std::snprintf(tag, sizeof tag, "%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2], random[3],
                      random[4], random[5]);
        to.insert(to.size() - 2, std::string(";tag=") + tag);
    }
    out += to;
    out += headerText(home, "Call-ID", reinterpret_cast<msg_header_t*>(sip->sip_call_id));
    out += headerText(home, "CSeq", reinterpret_cast<msg_header_t*>(sip->sip_cseq));
    out += "Content-Length: 0\r\n\r\n";
    return out;
}

} // namespace relay
} // namespace Velmar
