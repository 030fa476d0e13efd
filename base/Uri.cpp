/*
 * Turns SIP URIs and name-addresses into plain value objects and back into text. Parsing checks
 * length and control characters first, then runs the sofia-sip decoder on a scratch copy; fromUrl
 * checks the pieces and copies them into strings, so nothing points into that copy once a
 * constructor returns. A Uri keeps its parameters as one string, split and joined again when one
 * is looked up or changed, while a NameAddr keeps its own as a list of pairs. Equality goes the
 * other way and builds a url_t for the library to compare.
 */
#include "base/Uri.h"
#include "base/Strings.h"

#include <sofia-sip/sip_parser.h>
#include <sofia-sip/su_alloc.h>
#include <sofia-sip/url.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <ostream>

namespace vx {

namespace {

// Longest URI or address we accept; anything longer is refused rather than parsed.
constexpr std::size_t kMaxText = 8192;

// Dropping the last reference frees the home and everything allocated from it, also when a
// constructor below leaves by an exception.
struct HomeDeleter
{
    void operator()(su_home_t* h) const { su_home_unref(h); }
};
using Home = std::unique_ptr<su_home_t, HomeDeleter>;

// Throws instead of returning null, so callers use the home unchecked. A bad_alloc is no
// ParseException and therefore passes through both tryParse functions.
Home newHome()
{
    Home h(static_cast<su_home_t*>(su_home_new(sizeof(su_home_t))));
    if (!h)
        throw std::bad_alloc();
    return h;
}

std::string str(const char* s)
{
    return s ? std::string(s) : std::string();
}

// Bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they would be
// negative and fall below 0x20. A zero byte is refused too, so the C string copied later cannot
// end early.
bool hasControlChars(std::string_view s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// Fills a Uri from a parsed url_t; false when the URL lacks what a URI needs.
bool fromUrl(const url_t& u, Uri& out, bool& root, std::string& path, std::string& fragment)
{
    if (u.url_type == url_invalid || !u.url_scheme || !*u.url_scheme)
        return false;
    out.scheme(str(u.url_scheme));
    out.user(str(u.url_user));
    out.password(str(u.url_password));
    out.host(str(u.url_host));
    out.params(str(u.url_params));
    out.headers(str(u.url_headers));
    int port = 0;
    if (u.url_port && *u.url_port)
    {
        for (const char* p = u.url_port; *p; ++p)
            if (!std::isdigit(static_cast<unsigned char>(*p)))
                return false;
        // Five digits at most keep atoi from overflowing an int: "99999" gets past this line and
        // fails the range check, while "005060" is refused here.
        if (std::strlen(u.url_port) > 5)
            return false;
        port = std::atoi(u.url_port);
        if (port < 1 || port > 65535)
            return false;
    }
    out.port(port);
    root = u.url_root != 0;
    path = str(u.url_path);
    fragment = str(u.url_fragment);
    // SIP and SIPS URIs need a host.
    if ((u.url_type == url_sip || u.url_type == url_sips) && out.host().empty())
        return false;
    return true;
}

// Splits at ';' and then at the first '=' only: "a=b=c;;lr" gives {a, "b=c"} and {lr, ""}, with
// the empty item dropped. After a trailing ';' pos equals the size, which substr still accepts.
std::vector<std::pair<std::string, std::string>> splitParams(std::string_view params)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    while (pos <= params.size() && !params.empty())
    {
        std::size_t end = params.find(';', pos);
        std::string_view item = params.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (!item.empty())
        {
            std::size_t eq = item.find('=');
            if (eq == std::string_view::npos)
                out.emplace_back(std::string(item), std::string());
            else
                out.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
        }
        if (end == std::string_view::npos)
            break;
        pos = end + 1;
    }
    return out;
}

std::string joinParams(const std::vector<std::pair<std::string, std::string>>& params)
{
    std::string out;
    for (const auto& [k, v] : params)
    {
        if (!out.empty())
            out += ';';
        out += k;
        if (!v.empty())
            out += '=' + v;
    }
    return out;
}

// Fills a url_t whose strings point into `uri` (which must outlive it).
url_t toUrl(const Uri& uri, const std::string& portText)
{
    url_t u;
    std::memset(&u, 0, sizeof u);
    Home scratch = newHome();
    // The comparison needs the scheme's type number, so a throwaway URL such as "sip:x" is parsed
    // to have the library classify it. Only the number is kept, so the scratch home may go on
    // return.
    std::string probe = uri.scheme() + ":x";
    url_t* parsed = url_make(scratch.get(), probe.c_str());
    u.url_type = parsed ? parsed->url_type : static_cast<signed char>(url_unknown);
    // Null marks an absent part. The port text comes from the caller, since Uri holds only a
    // number, and must outlive the result too.
    auto set = [](const std::string& s) -> const char* { return s.empty() ? nullptr : s.c_str(); };
    u.url_scheme = set(uri.scheme());
    u.url_user = set(uri.user());
    u.url_password = set(uri.password());
    u.url_host = set(uri.host());
    u.url_port = set(portText);
    u.url_params = set(uri.params());
    u.url_headers = set(uri.headers());
    return u;
}

} // namespace

Uri::Uri(std::string_view text)
{
    if (text.empty())
        throw ParseException("empty URI", __FILE__, __LINE__);
    if (text.size() > kMaxText)
        throw ParseException("URI too long", __FILE__, __LINE__);
    if (hasControlChars(text))
        throw ParseException("control character in URI", __FILE__, __LINE__);
    Home home = newHome();
    // url_d cuts the text into pieces in place and needs a terminating zero; a string_view offers
    // neither, hence the copy.
    char* buf = su_strndup(home.get(), text.data(), static_cast<isize_t>(text.size()));
    url_t u;
    std::memset(&u, 0, sizeof u);
    if (!buf || url_d(&u, buf) < 0 || !fromUrl(u, *this, mRoot, mPath, mFragment))
        throw ParseException("invalid URI: " + std::string(text.substr(0, 200)), __FILE__, __LINE__);
    // A URI without a scheme is not one ("alice@example.com" parses as a path).
    if (text.find(':') == std::string_view::npos)
        throw ParseException("URI without scheme: " + std::string(text.substr(0, 200)), __FILE__, __LINE__);
}

std::optional<Uri> Uri::tryParse(std::string_view text)
{
    try
    {
        return Uri(text);
    }
    catch (const ParseException&)
    {
        return std::nullopt;
    }
}

bool Uri::exists(std::string_view name) const
{
    for (const auto& [k, v] : splitParams(mParams))
        if (iequals(k, name))
            return true;
    return false;
}

std::string Uri::param(std::string_view name) const
{
    for (const auto& [k, v] : splitParams(mParams))
        if (iequals(k, name))
            return v;
    return std::string();
}

// Rebuilds the whole parameter string. Each parameter of that name takes the value, so setting a
// to 3 in "a=1;a=2" gives "a=3;a=3"; a new name goes to the end.
Uri& Uri::param(std::string_view name, std::string_view value)
{
    auto params = splitParams(mParams);
    bool found = false;
    for (auto& [k, v] : params)
        if (iequals(k, name))
        {
            v = std::string(value);
            found = true;
        }
    if (!found)
        params.emplace_back(std::string(name), std::string(value));
    mParams = joinParams(params);
    return *this;
}

Uri& Uri::removeParam(std::string_view name)
{
    auto params = splitParams(mParams);
    std::erase_if(params, [&](const auto& p) { return iequals(p.first, name); });
    mParams = joinParams(params);
    return *this;
}

std::string Uri::getAor() const
{
    return mUser.empty() ? mHost : mUser + "@" + mHost;
}

// Writes a separator only for a part that is set, and a password only behind a user. The <
// operator orders by this text, so a change here also changes the order in maps.
std::string Uri::toString() const
{
    if (empty())
        return std::string();
    std::string out = mScheme + ":";
    if (mRoot)
        out += "//";
    if (!mUser.empty())
    {
        out += mUser;
        if (!mPassword.empty())
            out += ":" + mPassword;
        out += "@";
    }
    out += mHost;
    if (mPort != 0)
        out += ":" + std::to_string(mPort);
    // A stored path may lack its leading slash in the "//" form, so one is put in: host "h" and
    // path "a/b" give "h/a/b".
    if (!mPath.empty())
        out += (mRoot && mPath.front() != '/') ? "/" + mPath : mPath;
    if (!mParams.empty())
        out += ";" + mParams;
    if (!mHeaders.empty())
        out += "?" + mHeaders;
    if (!mFragment.empty())
        out += "#" + mFragment;
    return out;
}

bool Uri::operator==(const Uri& other) const
{
    // Both strings must live until url_cmp is done, because a and b only point into them.
    std::string p1 = mPort ? std::to_string(mPort) : std::string();
    std::string p2 = other.mPort ? std::to_string(other.mPort) : std::string();
    url_t a = toUrl(*this, p1);
    url_t b = toUrl(other, p2);
    // toUrl does not carry the path, so it is compared separately.
    return url_cmp(&a, &b) == 0 && mPath == other.mPath;
}

std::ostream& operator<<(std::ostream& os, const Uri& uri)
{
    return os << uri.toString();
}

// --- NameAddr ------------------------------------------------------------------------

namespace {

std::string unquote(std::string_view s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
    {
        std::string out;
        for (std::size_t i = 1; i + 1 < s.size(); ++i)
        {
            // A backslash is dropped and the next character taken literally, unless that character
            // is the closing quote; then the backslash itself is kept.
            if (s[i] == '\\' && i + 2 < s.size())
                ++i;
            out.push_back(s[i]);
        }
        return out;
    }
    return std::string(s);
}

// The reverse of unquote for names without control characters: a"b is written as "a\"b" and reads
// back as a"b.
std::string quote(const std::string& s)
{
    std::string out = "\"";
    for (char c : s)
    {
        // A line break would end the header and start one of the sender's
        // choosing: no control character survives, not even escaped.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

} // namespace

NameAddr::NameAddr(std::string_view text)
{
    if (text.empty())
        throw ParseException("empty address", __FILE__, __LINE__);
    if (text.size() > kMaxText)
        throw ParseException("address too long", __FILE__, __LINE__);
    if (hasControlChars(text))
        throw ParseException("control character in address", __FILE__, __LINE__);
    Home home = newHome();
    char* buf = su_strndup(home.get(), text.data(), static_cast<isize_t>(text.size()));
    char* cursor = buf;
    char const* display = nullptr;
    url_t u;
    std::memset(&u, 0, sizeof u);
    msg_param_t const* params = nullptr;
    char const* comment = nullptr;
    // The decoder moves cursor past what it has read and sets display, u and params to pieces that
    // live in the home, which is why they are copied into members before it goes.
    if (!buf || sip_name_addr_d(home.get(), &cursor, &display, &u, &params, &comment) < 0)
        throw ParseException("invalid address: " + std::string(text.substr(0, 200)), __FILE__, __LINE__);
    // Anything left over that is not white space means the text was not one address.
    while (cursor && (*cursor == ' ' || *cursor == '\t'))
        ++cursor;
    if (cursor && *cursor)
        throw ParseException("trailing text in address: " + std::string(text.substr(0, 200)), __FILE__, __LINE__);
    Uri parsed;
    bool root = false;
    std::string path, fragment;
    // fromUrl asks for a host only with SIP and SIPS; an address needs one whatever the scheme.
    if (!fromUrl(u, parsed, root, path, fragment) || parsed.host().empty())
        throw ParseException("invalid URI in address: " + std::string(text.substr(0, 200)), __FILE__, __LINE__);
    mUri = std::move(parsed);
    mDisplayName = display ? unquote(display) : std::string();
    for (msg_param_t const* p = params; p && *p; ++p)
    {
        std::string_view item(*p);
        std::size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            mParams.emplace_back(std::string(item), std::string());
        else
            mParams.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    }
}

std::optional<NameAddr> NameAddr::tryParse(std::string_view text)
{
    try
    {
        return NameAddr(text);
    }
    catch (const ParseException&)
    {
        return std::nullopt;
    }
}

bool NameAddr::exists(std::string_view name) const
{
    for (const auto& [k, v] : mParams)
        if (iequals(k, name))
            return true;
    return false;
}

std::string NameAddr::param(std::string_view name) const
{
    for (const auto& [k, v] : mParams)
        if (iequals(k, name))
            return v;
    return std::string();
}

// Replaces the first match and returns, unlike the setter of Uri, so later parameters of the same
// name stay as they were.
NameAddr& NameAddr::param(std::string_view name, std::string_view value)
{
    for (auto& [k, v] : mParams)
        if (iequals(k, name))
        {
            v = std::string(value);
            return *this;
        }
    mParams.emplace_back(std::string(name), std::string(value));
    return *this;
}

std::string NameAddr::toString() const
{
    std::string out;
    if (!mDisplayName.empty())
        out = quote(mDisplayName) + " ";
    // The angle brackets are written even without a display name, because they separate the two
    // kinds of parameters: ";lr" before the '>' belongs to the URI, ";tag=1" after it to the
    // address.
    out += "<" + mUri.toString() + ">";
    for (const auto& [k, v] : mParams)
    {
        out += ";" + k;
        if (!v.empty())
            out += "=" + v;
    }
    return out;
}

std::ostream& operator<<(std::ostream& os, const NameAddr& addr)
{
    return os << addr.toString();
}

} // namespace vx
