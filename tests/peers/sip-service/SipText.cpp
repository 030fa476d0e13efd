/*
 * Turns SIP text into a SipText and back, and answers questions about its headers. For a byte
 * stream, frameLength() tells how many bytes the next message takes, and parse() then splits such
 * a piece into start line, headers and body. Compact header names are expanded during parsing, so
 * later lookups need only the long name, in whatever case. toString() writes the message out with
 * a freshly counted Content-Length, makeResponse() builds a reply from a request's headers, and
 * toSipMessage() converts the text form to a Velmar::SipMessage.
 */
#include "tests/peers/sip-service/SipText.h"

#include "base/Strings.h"
#include "base/Uri.h"

#include <openssl/rand.h>

#include <cctype>
#include <stdexcept>

namespace vxtest {

namespace {

std::string trim(std::string_view s)
{
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos)
        return std::string();
    std::size_t e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

// Maps a one-letter compact name to its long form, ignoring case: both "i" and "I" give "Call-ID".
// Longer names and unlisted letters come back unchanged.
std::string fullName(const std::string& name)
{
    static const std::pair<const char*, const char*> compact[] = {
        {"i", "Call-ID"},      {"m", "Contact"},        {"e", "Content-Encoding"}, {"l", "Content-Length"},
        {"c", "Content-Type"}, {"f", "From"},           {"s", "Subject"},          {"k", "Supported"},
        {"t", "To"},           {"v", "Via"},            {"o", "Event"},            {"u", "Allow-Events"},
        {"r", "Refer-To"},     {"b", "Referred-By"},    {"x", "Session-Expires"}};
    if (name.size() == 1)
        for (const auto& [c, full] : compact)
            if (vx::iequals(name, c))
                return full;
    return name;
}

// Scans the raw head, start line included, and takes the first match. A start line such as "INVITE
// sip:bob SIP/2.0" also has a colon, but the name before it, "INVITE sip", does not match. Gives 0
// without the header; std::stoul throws when the value does not start with a number, which
// frameLength() relies on.
std::size_t contentLengthOf(std::string_view head)
{
    std::size_t pos = 0;
    while (pos < head.size())
    {
        std::size_t eol = head.find("\r\n", pos);
        std::string_view line = head.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos)
        {
            std::string name = fullName(trim(line.substr(0, colon)));
            if (vx::iequals(name, "Content-Length"))
                return static_cast<std::size_t>(std::stoul(trim(line.substr(colon + 1))));
        }
        if (eol == std::string_view::npos)
            break;
        pos = eol + 2;
    }
    return 0;
}

} // namespace

// The result has two hex digits per byte, so 8 bytes give 16 characters. Throws rather than return
// a token that is not random.
std::string randomToken(std::size_t bytes)
{
    std::vector<unsigned char> b(bytes);
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
        throw std::runtime_error("RAND_bytes failed");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b)
    {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

const char* reasonPhrase(int code)
{
    switch (code)
    {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 412: return "Conditional Request Failed";
    case 415: return "Unsupported Media Type";
    case 423: return "Interval Too Brief";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 486: return "Busy Here";
    case 488: return "Not Acceptable Here";
    case 489: return "Bad Event";
    case 500: return "Server Internal Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Server Time-out";
    case 603: return "Decline";
    default: return "Unknown";
    }
}

// Returns 0 while more bytes are needed, npos when the stream cannot be used, and otherwise the
// bytes to take off the front, leading blank lines included. With 4 bytes of blank lines, headers
// ending at offset 104 and Content-Length 10, the result is 104 + 4 + 10 = 118.
std::size_t SipText::frameLength(std::string_view stream)
{
    // Blank lines between messages are keep-alives.
    std::size_t start = 0;
    while (start + 1 < stream.size() && stream[start] == '\r' && stream[start + 1] == '\n')
        start += 2;
    std::size_t end = stream.find("\r\n\r\n", start);
    // Limits how much is gathered for a peer that never ends its headers; exactly 65536 bytes
    // still wait for more.
    if (end == std::string_view::npos)
        return stream.size() - start > 65536 ? std::string_view::npos : 0;
    std::size_t length = 0;
    try
    {
        length = contentLengthOf(stream.substr(start, end - start));
    }
    catch (...)
    {
        return std::string_view::npos;
    }
    std::size_t total = end + 4 + length;
    return stream.size() >= total ? total : 0;
}

// Expects one whole message; leading blank lines are skipped as in frameLength(). On failure the
// result is empty and error, if given, holds the cause; on success error is not touched.
std::optional<SipText> SipText::parse(std::string_view text, std::string* error)
{
    auto fail = [&](const char* why) -> std::optional<SipText> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    while (text.size() >= 2 && text.substr(0, 2) == "\r\n")
        text.remove_prefix(2);
    std::size_t headEnd = text.find("\r\n\r\n");
    if (headEnd == std::string_view::npos)
        return fail("no end of headers");
    std::string_view head = text.substr(0, headEnd);
    SipText m;
    std::size_t eol = head.find("\r\n");
    std::string start(head.substr(0, eol));
    if (start.rfind("SIP/2.0 ", 0) == 0)
    {
        // In "SIP/2.0 200 OK" the code starts at offset 8 and the reason at 12. Eleven characters
        // are the least that hold a three-digit code; the reason may be missing.
        if (start.size() < 11)
            return fail("bad status line");
        m.code = std::atoi(start.c_str() + 8);
        m.reason = start.size() > 12 ? start.substr(12) : std::string();
    }
    else
    {
        // The first and the last space bound the URI: for "INVITE sip:bob SIP/2.0" they are at 6
        // and 14, which leaves "sip:bob". With a single space both are the same and the line is
        // refused.
        std::size_t a = start.find(' ');
        std::size_t b = start.rfind(' ');
        if (a == std::string::npos || b == a || start.substr(b + 1) != "SIP/2.0")
            return fail("bad request line");
        m.request = true;
        m.method = start.substr(0, a);
        m.uri = start.substr(a + 1, b - a - 1);
    }
    std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
    while (pos < head.size())
    {
        std::size_t next = head.find("\r\n", pos);
        std::string line(head.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
        pos = next == std::string_view::npos ? head.size() : next + 2;
        // A line that starts with a space or tab continues the header before it and is joined to
        // that value with one space.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
        {
            if (m.headers.empty())
                return fail("folded first header");
            m.headers.back().second += " " + trim(line);
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            return fail("header without colon");
        m.headers.emplace_back(fullName(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    }
    std::size_t length = 0;
    if (auto cl = m.header("Content-Length"))
        length = static_cast<std::size_t>(std::atol(cl->c_str()));
    else
        length = text.size() - headEnd - 4;
    if (headEnd + 4 + length > text.size())
        return fail("body shorter than Content-Length");
    m.body = std::string(text.substr(headEnd + 4, length));
    return m;
}

std::string SipText::toString() const
{
    std::string out;
    if (request)
        out = method + " " + uri + " SIP/2.0\r\n";
    else
        out = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
    for (const auto& [n, v] : headers)
        if (!vx::iequals(n, "Content-Length"))
            out += n + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

// Gives the first match, which for Via is the topmost one. headerValues() gives all of them in
// message order, one entry per header line, without splitting comma lists.
std::optional<std::string> SipText::header(std::string_view name) const
{
    for (const auto& [n, v] : headers)
        if (vx::iequals(n, name))
            return v;
    return std::nullopt;
}

std::vector<std::string> SipText::headerValues(std::string_view name) const
{
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (vx::iequals(n, name))
            out.push_back(v);
    return out;
}

// Removes every header of that name first, so one is left, and it stands at the end rather than in
// the old place.
void SipText::set(const std::string& name, const std::string& value)
{
    remove(name);
    add(name, value);
}

void SipText::add(const std::string& name, const std::string& value)
{
    headers.emplace_back(name, value);
}

void SipText::remove(std::string_view name)
{
    for (auto it = headers.begin(); it != headers.end();)
        it = vx::iequals(it->first, name) ? headers.erase(it) : std::next(it);
}

// For "1 INVITE" this is "INVITE"; empty when the header or the space is missing.
std::string SipText::cseqMethod() const
{
    std::string v = header("CSeq").value_or("");
    std::size_t sp = v.find(' ');
    return sp == std::string::npos ? std::string() : trim(v.substr(sp + 1));
}

unsigned SipText::cseqNumber() const
{
    // strtoul() stops at the space before the method. A missing header counts as 0.
    return static_cast<unsigned>(std::strtoul(header("CSeq").value_or("0").c_str(), nullptr, 10));
}

std::string SipText::branch() const
{
    std::string via = header("Via").value_or("");
    // One Via line may list several hops, separated by commas; only the first is wanted. From
    // "SIP/2.0/TCP host;branch=z9hG4bKa1;rport" the result is "z9hG4bKa1".
    via = via.substr(0, via.find(','));
    std::size_t b = via.find("branch=");
    if (b == std::string::npos)
        return std::string();
    std::size_t e = via.find_first_of(";, ", b + 7);
    return via.substr(b + 7, e == std::string::npos ? std::string::npos : e - b - 7);
}

// An absent header and one that does not parse as an address both give an empty string.
std::string SipText::addressParam(std::string_view name, std::string_view param) const
{
    auto v = header(name);
    if (!v)
        return std::string();
    auto addr = vx::NameAddr::tryParse(*v);
    return addr ? addr->param(param) : std::string();
}

Velmar::SipMessage SipText::toSipMessage(const std::string& sourceHost, int sourcePort) const
{
    Velmar::SipMessage::Data d;
    d.request = request;
    // A response has no method in its start line, so it is taken from CSeq.
    d.method = request ? method : cseqMethod();
    d.requestUri = uri;
    d.statusCode = code;
    d.reason = reason;
    if (auto f = header("From"))
        d.from = vx::NameAddr::tryParse(*f).value_or(vx::NameAddr());
    if (auto t = header("To"))
        d.to = vx::NameAddr::tryParse(*t).value_or(vx::NameAddr());
    d.callId = callId();
    d.cseq = cseqNumber();
    std::string via = header("Via").value_or("");
    std::size_t sp = via.find(' ');
    if (sp != std::string::npos)
    {
        // From "SIP/2.0/TCP host:5060;branch=x" this cuts "host:5060", then splits it at the last
        // colon. Without a semicolon the rest of the value is used; without a colon topViaPort is
        // left as it was.
        std::string sentBy = via.substr(sp + 1, via.find(';') - sp - 1);
        std::size_t colon = sentBy.rfind(':');
        d.topViaHost = trim(sentBy.substr(0, colon));
        if (colon != std::string::npos)
            d.topViaPort = std::atoi(sentBy.c_str() + colon + 1);
    }
    std::string type = header("Content-Type").value_or("");
    // Parameters are cut off and the rest lowered, so "Text/Plain; charset=utf-8" becomes
    // "text/plain".
    type = trim(type.substr(0, type.find(';')));
    for (char& c : type)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    d.contentType = type;
    d.body = body;
    d.headers = headers;
    d.sourceHost = sourceHost;
    d.sourcePort = sourcePort;
    return Velmar::SipMessage(std::move(d));
}

// Copies the headers that tie a response to its request, with all Via lines in their order, since
// the response travels back along them. An empty reason is filled in from reasonPhrase().
SipText makeResponse(const SipText& request, int code, const std::string& reason, const std::string& toTag)
{
    SipText r;
    r.code = code;
    r.reason = reason.empty() ? reasonPhrase(code) : reason;
    for (const auto& [n, v] : request.headers)
        if (vx::iequals(n, "Via") || vx::iequals(n, "From") || vx::iequals(n, "Call-ID") || vx::iequals(n, "CSeq"))
            r.headers.emplace_back(n, v);
    std::string to = request.header("To").value_or("");
    // A tag already present belongs to an existing dialog and must stay as it is. A 100 response
    // gets no new tag, because it does not set up a dialog.
    if (!toTag.empty() && code > 100 && request.addressParam("To", "tag").empty())
        to += ";tag=" + toTag;
    r.headers.emplace_back("To", to);
    return r;
}

} // namespace vxtest
