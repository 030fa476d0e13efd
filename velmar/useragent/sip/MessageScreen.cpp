/*
 * Decides from the raw bytes of one datagram whether the SIP stack gets it, it is dropped, or a
 * ready-made error response goes back. screenDatagram walks the header lines once and keeps copies
 * of the few headers a response must repeat. viaProblem then judges the topmost Via of a request,
 * and only after that do header count, size and method lead to an answer. A SIP response is passed
 * or dropped, never answered. No state is kept between calls.
 */
#include "velmar/useragent/sip/MessageScreen.h"

#include "base/Random.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <vector>

namespace Velmar {
namespace Sip {

namespace {

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool isTokenChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
}

bool isIpLiteral(std::string_view host)
{
    // inet_pton needs a terminated string, which a view does not promise, hence the copy. Brackets
    // come off first, so "[::1]" is tested as "::1"; a host name fails both families.
    std::string h(host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    unsigned char buf[16];
    return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// What the top Via of a request tells about where its answer would go. Names
// are the danger: the stack resolves maddr and received, and a transport other
// than the datagram's own, with a blocking lookup.
const char* viaProblem(std::string_view topVia)
{
    // "SIP/2.0/UDP host:port;param=value;..."
    std::size_t slash1 = topVia.find('/');
    // When the first slash is missing, npos is carried on as it is: npos + 1 would wrap to 0 and
    // search from the start again.
    std::size_t slash2 = slash1 == std::string_view::npos ? slash1 : topVia.find('/', slash1 + 1);
    if (slash2 == std::string_view::npos)
        return "a Via without a transport";
    std::string_view rest = topVia.substr(slash2 + 1);
    std::size_t space = rest.find_first_of(" \t");
    if (space == std::string_view::npos)
        return "a Via without a sent-by";
    if (!iequals(trim(rest.substr(0, space)), "UDP"))
        return "a Via that names another transport";
    std::string_view params = rest.substr(space);
    std::size_t semi = params.find(';');
    while (semi != std::string_view::npos)
    {
        std::size_t next = params.find(';', semi + 1);
        std::string_view param = trim(params.substr(semi + 1, next == std::string_view::npos ? next : next - semi - 1));
        std::size_t eq = param.find('=');
        std::string_view name = trim(param.substr(0, eq));
        // A parameter without '=' gets an empty value, so a bare "received" is refused as not
        // being an address.
        std::string_view value = eq == std::string_view::npos ? std::string_view() : trim(param.substr(eq + 1));
        if (iequals(name, "maddr"))
            return "a Via with maddr";
        if (iequals(name, "received") && !isIpLiteral(value))
            return "a Via whose received is not an address";
        semi = next;
    }
    return nullptr;
}

bool hasToTag(std::string_view to)
{
    // Starting at the last '>' leaves out the URI's own parameters: "<sip:a@b;tag=x>" has no To
    // tag, "<sip:a@b>;tag=x" has one. Without brackets the whole value is searched.
    std::size_t close = to.rfind('>');
    std::string_view params = close == std::string_view::npos ? to : to.substr(close);
    std::string lowered(params);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return lowered.find(";tag=") != std::string::npos || lowered.find("; tag=") != std::string::npos;
}

} // namespace

std::string randomHex(std::size_t bytes)
{
    std::vector<unsigned char> b(bytes);
    if (!vx::randomBytes(b.data(), b.size()))
    {
        // The kernel does not refuse in practice.
        std::random_device device;
        for (unsigned char& c : b)
            c = static_cast<unsigned char>(device());
    }
    static const char* const hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b)
    {
        // Two digits per byte, high half first: 0xa7 becomes "a7", so randomHex(8) is 16
        // characters long.
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

bool isKnownMethod(std::string_view method)
{
    // SIP methods are case-sensitive, so the match is exact: "invite" is not known and leads to a
    // 501.
    static const char* const known[] = {"INVITE",  "ACK",    "BYE",       "CANCEL", "OPTIONS", "REGISTER", "INFO",
                                        "PRACK",   "UPDATE", "MESSAGE",   "SUBSCRIBE", "NOTIFY", "REFER", "PUBLISH"};
    for (const char* k : known)
        if (method == k)
            return true;
    return false;
}

Screened screenDatagram(std::string_view data, std::size_t fullLength, const ScreenLimits& limits)
{
    // The action starts as Pass, so returning it untouched lets the datagram through.
    Screened out;
    // Keep-alives (blank lines) are the stack's.
    if (data.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return out;

    auto drop = [&](const char* why) {
        out.action = Screened::Drop;
        out.why = why;
        return out;
    };

    // Lines end in CRLF (a lone LF is taken too).
    std::size_t pos = 0;
    auto nextLine = [&](std::string_view& line) {
        // Text after the last newline does not count as a line. A header section cut off before
        // its blank line therefore leaves the header loop with ended still false, and is dropped.
        std::size_t nl = data.find('\n', pos);
        if (nl == std::string_view::npos)
            return false;
        line = data.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        pos = nl + 1;
        return true;
    };

    std::string_view first;
    if (!nextLine(first))
        return drop("no start line");
    bool response = first.substr(0, 8) == "SIP/2.0 ";
    std::string method;
    if (!response)
    {
        // In "INVITE sip:a@b SIP/2.0" i stops at 6, on the space. The length test has to come
        // before the substr, whose start would wrap around on a line shorter than 8.
        std::size_t i = 0;
        while (i < first.size() && isTokenChar(first[i]))
            ++i;
        if (i == 0 || i >= first.size() || first[i] != ' ' || first.size() < 8 ||
            first.substr(first.size() - 8) != " SIP/2.0")
            return drop("not a SIP message");
        method.assign(first.substr(0, i));
    }

    // The headers an answer needs, unfolded.
    std::vector<std::string> vias;
    std::string from, to, callId, cseq;
    std::size_t headers = 0;
    bool ended = false;
    std::string_view line;
    std::string* last = nullptr;
    while (nextLine(line))
    {
        if (line.empty())
        {
            ended = true;
            break;
        }
        // One CR was already taken off the line's end, so one found here is stray. Header values
        // are copied into the answer, and neither a CR nor a NUL may go with them.
        if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos)
            return drop("a control character in a header");
        if (line.front() == ' ' || line.front() == '\t')
        {
            // A folded line continues the header before it.
            if (last)
                *last += " " + std::string(trim(line));
            continue;
        }
        ++headers;
        // Cleared for each new header, so a fold after one that is not kept is ignored instead of
        // being glued to an earlier value. It also keeps the pointer from being used after a
        // push_back has moved the strings in vias.
        last = nullptr;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = trim(line.substr(0, colon));
        std::string value(trim(line.substr(colon + 1)));
        // All Via values are kept in order because an answer repeats them; of the other headers
        // the first non-empty one counts. The single letters are SIP's compact names.
        if (iequals(name, "Via") || iequals(name, "v"))
        {
            vias.push_back(std::move(value));
            last = &vias.back();
        }
        else if ((iequals(name, "From") || iequals(name, "f")) && from.empty())
            from = std::move(value), last = &from;
        else if ((iequals(name, "To") || iequals(name, "t")) && to.empty())
            to = std::move(value), last = &to;
        else if ((iequals(name, "Call-ID") || iequals(name, "i")) && callId.empty())
            callId = std::move(value), last = &callId;
        else if (iequals(name, "CSeq") && cseq.empty())
            cseq = std::move(value), last = &cseq;
    }
    if (!ended)
        return drop("no end of the headers");

    // The limits themselves are allowed: with maxHeaders at 256, only a 257th header is too many.
    bool tooMany = headers > limits.maxHeaders;
    bool tooLarge = fullLength > limits.maxBytes;
    if (response)
    {
        if (tooMany)
            return drop("a response with too many headers");
        if (tooLarge)
            return drop("a response too large");
        return out;
    }

    if (vias.empty() || vias.front().empty())
        return drop("a request without a usable Via");
    // One Via line may list several hops separated by commas, and only the first is topmost:
    // "SIP/2.0/UDP a, SIP/2.0/UDP b" is judged as "SIP/2.0/UDP a".
    std::string_view topVia = std::string_view(vias.front()).substr(0, vias.front().find(','));
    if (const char* problem = viaProblem(topVia))
        return drop(problem);

    auto answer = [&](int code, const char* reason, bool withAllow) {
        // SIP has no response to an ACK, so it can only be dropped.
        if (method == "ACK")
            return drop("an ACK the stack could not take");
        if (from.empty() || to.empty() || callId.empty() || cseq.empty())
            return drop("a request without From, To, Call-ID or CSeq");
        std::string r = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
        for (const std::string& v : vias)
            r += "Via: " + v + "\r\n";
        r += "From: " + from + "\r\n";
        // A To tag that came with the request must go back unchanged; one is made up only where
        // there is none.
        r += "To: " + to + (hasToTag(to) ? "" : ";tag=" + randomHex(8)) + "\r\n";
        r += "Call-ID: " + callId + "\r\n";
        r += "CSeq: " + cseq + "\r\n";
        if (withAllow && !limits.allow.empty())
            r += "Allow: " + limits.allow + "\r\n";
        r += "Content-Length: 0\r\n\r\n";
        out.action = Screened::Answer;
        out.response = std::move(r);
        out.why = reason;
        return out;
    };
    // The order picks the answer when several apply: too many headers and an unknown method
    // together give the 400.
    if (tooMany)
        return answer(400, "Too Many Headers", false);
    if (tooLarge)
        return answer(513, "Message Too Large", false);
    if (!isKnownMethod(method))
        return answer(501, "Not Implemented", true);
    return out;
}

} // namespace Sip
} // namespace Velmar
