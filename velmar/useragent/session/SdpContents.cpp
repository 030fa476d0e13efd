/*
 * Translates session descriptions between SDP text and the model classes, using the Sofia-SIP
 * parser and printer. Parsing builds the stack's tree in a memory home, copies it into standard
 * containers and strings, and then lets the home go, so the model never points into the stack's
 * memory. Printing goes the other way: it builds a tree in a fresh home, has the stack print it,
 * and then adjusts the media lines that have no formats. A failed parse returns nothing, with an
 * optional reason, while a failed print throws.
 */
#include "velmar/useragent/session/SdpContents.h"

#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace Velmar {

namespace {

// Direction attributes stay plain attributes both ways (the model says what is
// sent; the stack would otherwise turn them into a mode of its own and print it
// only where it thinks it matters). Media lines need no c= of their own.
constexpr int kParseFlags = sdp_f_mode_manual | sdp_f_c_missing;
// Every codec gets its rtpmap line, the static ones too.
constexpr int kPrintFlags = sdp_f_mode_manual | sdp_f_all_rtpmaps;

// Drops the reference to a home. With the last reference, everything allocated in it goes too,
// which is why nothing below is freed piece by piece, even when an exception leaves print halfway.
struct HomeDeleter
{
    void operator()(su_home_t* home) const { su_home_unref(home); }
};
using Home = std::unique_ptr<su_home_t, HomeDeleter>;

Home newHome()
{
    Home home(static_cast<su_home_t*>(su_home_new(sizeof(su_home_t))));
    if (!home)
        throw std::bad_alloc();
    return home;
}

std::string text(const char* s)
{
    // The stack uses null for absent text; the model makes no difference between absent and empty.
    return s ? std::string(s) : std::string();
}

// Allocates a zeroed structure in the home. The zeroes matter: links that are never set stay null
// and so end their lists.
template <class T>
T* zalloc(su_home_t* home)
{
    auto* p = static_cast<T*>(su_zalloc(home, sizeof(T)));
    if (!p)
        throw std::bad_alloc();
    return p;
}

// Copies up to the first NUL, because it goes through c_str(). The copy lives as long as the home.
const char* dup(su_home_t* home, const std::string& s)
{
    char* p = su_strdup(home, s.c_str());
    if (!p)
        throw std::bad_alloc();
    return p;
}

SdpConnection fromSofia(const sdp_connection_t* c)
{
    SdpConnection out;
    // Network and address types other than the ones tested here become empty strings.
    out.netType = c->c_nettype == sdp_net_in ? "IN" : "";
    out.addrType = c->c_addrtype == sdp_addr_ip4 ? "IP4" : c->c_addrtype == sdp_addr_ip6 ? "IP6" : "";
    out.address = text(c->c_address);
    return out;
}

sdp_connection_t* toSofia(su_home_t* home, const SdpConnection& c)
{
    auto* out = zalloc<sdp_connection_t>(home);
    out->c_size = sizeof *out;
    out->c_nettype = sdp_net_in;
    // Everything but "IP6" is written as IP4, an empty type included, so a default SdpConnection
    // also gets a type.
    out->c_addrtype = c.addrType == "IP6" ? sdp_addr_ip6 : sdp_addr_ip4;
    out->c_address = dup(home, c.address);
    return out;
}

sdp_attribute_t* toSofia(su_home_t* home, const std::vector<SdpAttribute>& attributes)
{
    sdp_attribute_t* head = nullptr;
    // Points at the link to fill next, first the head and then the a_next of the latest node. This
    // keeps the order and needs no special case for the first entry.
    sdp_attribute_t** tail = &head;
    for (const auto& a : attributes)
    {
        auto* out = zalloc<sdp_attribute_t>(home);
        out->a_size = sizeof *out;
        out->a_name = dup(home, a.name);
        // A null value prints as a bare "a=sendrecv"; an empty string would leave a colon behind
        // the name.
        out->a_value = a.value.empty() ? nullptr : dup(home, a.value);
        *tail = out;
        tail = &out->a_next;
    }
    return head;
}

void fromSofia(const sdp_attribute_t* a, std::vector<SdpAttribute>& out)
{
    for (; a; a = a->a_next)
        out.push_back(SdpAttribute{text(a->a_name), text(a->a_value)});
}

bool hasLineBreak(const std::string& s)
{
    // NUL needs its own search, since it would end the character list of find_first_of. It counts
    // as a break because dup would cut the text there.
    return s.find_first_of("\r\n") != std::string::npos || s.find('\0') != std::string::npos;
}

} // namespace

// --- SdpMedium -------------------------------------------------------------------------

void SdpMedium::addAttribute(const std::string& name, const std::string& value)
{
    // Names may repeat and keep their order: values returns them all, firstValue the earliest.
    mAttributes.push_back(SdpAttribute{name, value});
}

bool SdpMedium::exists(const std::string& name) const
{
    for (const auto& a : mAttributes)
        if (a.name == name)
            return true;
    return false;
}

std::vector<std::string> SdpMedium::values(const std::string& name) const
{
    std::vector<std::string> out;
    for (const auto& a : mAttributes)
        if (a.name == name)
            out.push_back(a.value);
    return out;
}

std::string SdpMedium::firstValue(const std::string& name) const
{
    for (const auto& a : mAttributes)
        if (a.name == name)
            return a.value;
    // Also what an attribute without a value gives; exists tells the two cases apart.
    return std::string();
}

bool SdpMedium::isRtp() const
{
    // Searching backwards from position 0 can match only at the start: "RTP/AVP" passes, "UDT" and
    // "TCP/RTP/AVP" do not. Case matters.
    return mProtocol.rfind("RTP/", 0) == 0;
}

// --- SdpContents -----------------------------------------------------------------------

const SdpConnection& SdpContents::connection() const
{
    // Static, so that the returned reference stays valid when there is no connection.
    static const SdpConnection none;
    return mConnection ? *mConnection : none;
}

void SdpContents::addAttribute(const std::string& name, const std::string& value)
{
    mAttributes.push_back(SdpAttribute{name, value});
}

bool SdpContents::exists(const std::string& name) const
{
    for (const auto& a : mAttributes)
        if (a.name == name)
            return true;
    return false;
}

std::optional<SdpContents> SdpContents::parse(const std::string& body, std::string* error)
{
    Home home = newHome();
    sdp_parser_t* parser = sdp_parse(home.get(), body.data(), static_cast<issize_t>(body.size()), kParseFlags);
    // A parser can exist although the text was bad; the session is then null and the parser holds
    // the reason.
    sdp_session_t* s = parser ? sdp_session(parser) : nullptr;
    if (!s)
    {
        if (error)
            *error = parser ? text(sdp_parsing_error(parser)) : std::string("out of memory");
        return std::nullopt;
    }
    SdpContents out;
    if (s->sdp_origin)
    {
        out.mOrigin.user = text(s->sdp_origin->o_username);
        out.mOrigin.sessionId = s->sdp_origin->o_id;
        out.mOrigin.version = s->sdp_origin->o_version;
        // The origin's address is checked separately, as fromSofia reads through its pointer
        // without a test.
        if (s->sdp_origin->o_address)
            out.mOrigin.address = fromSofia(s->sdp_origin->o_address);
    }
    out.mName = text(s->sdp_subject);
    if (s->sdp_connection)
        out.mConnection = fromSofia(s->sdp_connection);
    // Only the first time entry is copied; the model has room for one start and one stop.
    if (s->sdp_time)
    {
        out.mTimeStart = s->sdp_time->t_start;
        out.mTimeStop = s->sdp_time->t_stop;
    }
    fromSofia(s->sdp_attributes, out.mAttributes);
    for (const sdp_media_t* m = s->sdp_media; m; m = m->m_next)
    {
        SdpMedium medium(text(m->m_type_name), static_cast<int>(m->m_port), text(m->m_proto_name));
        // The stack has already joined each payload type with its rtpmap and fmtp lines.
        // "a=rtpmap:101 telephone-event/8000" becomes a codec with that name, type 101 and rate
        // 8000.
        for (const sdp_rtpmap_t* r = m->m_rtpmaps; r; r = r->rm_next)
            medium.addCodec(Codec(text(r->rm_encoding), static_cast<int>(r->rm_pt), static_cast<int>(r->rm_rate),
                                  text(r->rm_fmtp), text(r->rm_params)));
        for (const sdp_list_t* f = m->m_format; f; f = f->l_next)
            medium.addFormat(text(f->l_text));
        for (const sdp_connection_t* c = m->m_connections; c; c = c->c_next)
            medium.addConnection(fromSofia(c));
        std::vector<SdpAttribute> attributes;
        fromSofia(m->m_attributes, attributes);
        for (auto& a : attributes)
            medium.addAttribute(a.name, a.value);
        out.mMedia.push_back(std::move(medium));
    }
    // Everything needed has been copied by now; the tree must not be read after this.
    sdp_parser_free(parser);
    return out;
}

std::string SdpContents::print() const
{
    // What goes into the text must not break its lines.
    auto check = [](const std::string& s) {
        // A value holding "\r\nm=" would add a media line of its own and also upset the pairing of
        // lines and media at the end of print.
        if (hasLineBreak(s))
            throw std::invalid_argument("line break in a session description");
    };
    for (const auto& a : mAttributes)
        check(a.name + a.value);
    for (const auto& m : mMedia)
        for (const auto& a : m.attributes())
            check(a.name + a.value);

    Home home = newHome();
    su_home_t* h = home.get();
    auto* s = zalloc<sdp_session_t>(h);
    s->sdp_size = sizeof *s;
    s->sdp_version[0] = 0;
    auto* o = zalloc<sdp_origin_t>(h);
    o->o_size = sizeof *o;
    // The origin line needs a user field, and "-" is SDP's usual sign for none. The empty session
    // name below gets the same.
    o->o_username = dup(h, mOrigin.user.empty() ? "-" : mOrigin.user);
    o->o_id = mOrigin.sessionId;
    o->o_version = mOrigin.version;
    o->o_address = toSofia(h, mOrigin.address);
    s->sdp_origin = o;
    s->sdp_subject = dup(h, mName.empty() ? "-" : mName);
    if (mConnection)
        s->sdp_connection = toSofia(h, *mConnection);
    // Always added, because SDP requires a time line; 0 and 0 stand for a session without time
    // limits.
    auto* t = zalloc<sdp_time_t>(h);
    t->t_size = sizeof *t;
    t->t_start = static_cast<unsigned long>(mTimeStart);
    t->t_stop = static_cast<unsigned long>(mTimeStop);
    s->sdp_time = t;
    s->sdp_attributes = toSofia(h, mAttributes);

    sdp_media_t** tail = &s->sdp_media;
    for (const auto& m : mMedia)
    {
        check(m.name() + m.protocol());
        auto* out = zalloc<sdp_media_t>(h);
        out->m_size = sizeof *out;
        out->m_session = s;
        // Sets the stack's type code along with the name. A name it doesn't know, such as "file",
        // is kept as a pointer, so it has to live in the home.
        sdp_media_type(out, dup(h, m.name()));
        sdp_media_transport(out, dup(h, m.protocol()));
        // A negative port becomes 0; cast directly, -1 would turn into a huge unsigned number.
        out->m_port = static_cast<unsigned long>(m.port() < 0 ? 0 : m.port());
        out->m_mode = sdp_sendrecv;
        sdp_rtpmap_t** rtail = &out->m_rtpmaps;
        for (const auto& c : m.codecs())
        {
            // RTP payload types have seven bits. A codec with type -1 or 128 is left out and the
            // rest of the line still goes.
            if (c.payloadType < 0 || c.payloadType > 127)
                continue;
            check(c.name + c.parameters + c.encodingParameters);
            auto* r = zalloc<sdp_rtpmap_t>(h);
            r->rm_size = sizeof *r;
            r->rm_encoding = dup(h, c.name);
            r->rm_rate = static_cast<unsigned long>(c.rate);
            // This is the part after the rate, such as the channel count 2 in "L16/44100/2". Null
            // leaves it out, and a null rm_fmtp below means no fmtp line.
            r->rm_params = c.encodingParameters.empty() ? nullptr : dup(h, c.encodingParameters);
            r->rm_fmtp = c.parameters.empty() ? nullptr : dup(h, c.parameters);
            r->rm_pt = static_cast<unsigned>(c.payloadType);
            *rtail = r;
            rtail = &r->rm_next;
        }
        sdp_list_t** ftail = &out->m_format;
        for (const auto& f : m.formats())
        {
            check(f);
            auto* l = zalloc<sdp_list_t>(h);
            l->l_size = sizeof *l;
            l->l_text = dup(h, f);
            *ftail = l;
            ftail = &l->l_next;
        }
        sdp_connection_t** ctail = &out->m_connections;
        for (const auto& c : m.connections())
        {
            *ctail = toSofia(h, c);
            // The new node is already linked in, so the tail moves on to that node's own next
            // link.
            ctail = &(*ctail)->c_next;
        }
        out->m_attributes = toSofia(h, m.attributes());
        *tail = out;
        tail = &out->m_next;
    }

    // With no buffer given, the printer allocates one itself, so the length of the description
    // needs no estimate.
    sdp_printer_t* printer = sdp_print(h, s, nullptr, 0, kPrintFlags);
    const char* message = printer ? sdp_message(printer) : nullptr;
    if (!message)
    {
        // The reason is copied before the printer that holds it is freed.
        std::string why = printer ? text(sdp_printing_error(printer)) : std::string("out of memory");
        if (printer)
            sdp_printer_free(printer);
        throw std::invalid_argument("cannot print the session description: " + why);
    }
    // The message belongs to the printer, so it is copied first.
    std::string printed(message);
    sdp_printer_free(printer);

    // A media line without formats ("m=file 8200 UDT") is printed by the stack
    // with a placeholder format; the line is written as the model holds it.
    std::string result;
    result.reserve(printed.size());
    // Moves in step with the "m=" lines, which the stack prints one per medium in the model's
    // order.
    auto medium = mMedia.begin();
    std::size_t pos = 0;
    while (pos < printed.size())
    {
        std::size_t end = printed.find("\r\n", pos);
        std::string line = printed.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // Skips the two characters of the line end. A last line without one finishes the loop and
        // still gets "\r\n" when it is appended.
        pos = end == std::string::npos ? printed.size() : end + 2;
        if (line.rfind("m=", 0) == 0 && medium != mMedia.end())
        {
            if (medium->codecs().empty() && medium->formats().empty())
            {
                std::size_t space = line.rfind(' ');
                // "m=<name> <port> <proto> <placeholder>": drop the last field.
                if (space != std::string::npos && std::count(line.begin(), line.end(), ' ') >= 3)
                    line.erase(space);
            }
            // Advances for unchanged lines too, or the next "m=" line would be judged by the wrong
            // medium.
            ++medium;
        }
        result += line + "\r\n";
    }
    return result;
}

} // namespace Velmar
