/*
 * Checks and converts text the client takes in, and keeps two settings and a small cookie file.
 * The conversions go through iconv with the whole text in memory. A cookie call reduces the URL to
 * a lower-case host, reads the file and, for a change, writes it back whole. gCookieMutex covers
 * that read and write, while gSettingsMutex covers the home address and the file path. The cookie
 * functions take gSettingsMutex inside gCookieMutex through cookieFile, so code holding
 * gSettingsMutex must not ask for gCookieMutex.
 */
#include "velmar/clientDriver/CoreHelpers.h"
#include "base/UserDirs.h"

#include "base/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iconv.h>
#include <langinfo.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#define VX_SUBSYSTEM ::vx::Log::SM

namespace Velmar {

bool hasNonAsciiChars(const char* text)
{
    if (!text)
        return false;
    // Read as unsigned, because where char is signed the high bytes are negative and the
    // comparison would miss them.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p >= 0x81)
            return true;
    return false;
}

namespace {

bool isSpecial(unsigned char c)
{
    // strchr also finds the terminating zero, so without the second test a zero byte would count
    // as special.
    return std::strchr("()<>@,;:\\\"[]'/", c) != nullptr && c != 0;
}

bool isPlain(unsigned char c)
{
    return c >= 0x21 && c <= 0x7E && !isSpecial(c);
}

} // namespace

bool isValidEmail(const char* text)
{
    if (!text || !*text)
        return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    std::size_t localLength = 0;
    unsigned char lastLocal = 0;
    bool sawAt = false;
    while (p[i])
    {
        const unsigned char c = p[i];
        if (c == '@')
        {
            sawAt = true;
            ++i;
            break;
        }
        if (c == '"')
        {
            // A quoted string opens only at the start or after "." or a quote.
            if (!(i == 0 || p[i - 1] == '.' || p[i - 1] == '"'))
                return false;
            ++i;
            bool closed = false;
            while (p[i])
            {
                if (p[i] == '\\')
                {
                    // Looking past the backslash stays inside the text: at worst this is the
                    // terminating zero, which the range test refuses.
                    const unsigned char n = p[i + 1];
                    if (n == ' ' || (n >= 0x21 && n <= 0x7E))
                    {
                        i += 2;
                        continue;
                    }
                    return false;
                }
                if (p[i] == '"')
                {
                    closed = true;
                    ++i;
                    break;
                }
                if (p[i] < 0x21 || p[i] > 0x7E)
                    return false;
                ++i;
            }
            if (!closed || (p[i] != '@' && p[i] != '.'))
                return false;
            // The two quotes count, so an empty quoted string still makes a local part that is not
            // empty.
            localLength += 2;
            lastLocal = '"';
            continue;
        }
        if (!isPlain(c))
            return false;
        ++localLength;
        lastLocal = c;
        ++i;
    }
    if (!sawAt || localLength == 0 || lastLocal == '.')
        return false;
    const unsigned char* d = p + i;
    if (!*d || *d == '.')
        return false;
    bool dot = false;
    for (std::size_t k = 0; d[k]; ++k)
    {
        if (d[k] == '.')
        {
            if (d[k + 1] == '.' || d[k + 1] == 0)
                return false;
            dot = true;
        }
        else if (!isPlain(d[k]))
            return false;
    }
    return dot;
}

// Digits go to the number until the first pause character and to postDial after it, so "+49
// 30-12p34" gives "+493012", "34" and one pause. number and postDial are written only when the
// result is 1; on 0 and 2 they keep what they held.
int parsePhoneNumber(const char* text, std::string* number, std::string* postDial, int* pauses)
{
    if (!text)
        return 0;
    std::string num;
    std::string post;
    const char* p = text;
    while (*p == ' ')
        ++p;
    if (!*p)
        return 0;
    int digits = 0;
    if (*p == '+')
    {
        num.push_back('+');
        // The plus counts as one digit, so the digit count alone would let "+p1" through; the
        // pause branch looks for the plus itself.
        digits = 1;
        ++p;
    }
    else if (std::strlen(p) == 3)
    {
        // Compared with the whole rest of the text, so "9110" has four characters and is read as
        // an ordinary number.
        static const char* const kEmergency[] = {"000", "110", "112", "119", "911", "999"};
        for (const char* e : kEmergency)
            if (std::strcmp(p, e) == 0)
                return 2;
    }
    // Before the first pause a separator sets this and a digit clears it, which refuses two
    // separators in a row. After the pause a digit sets it for good, which refuses a further
    // pause: "12pp34" passes with two pauses, "12p3p4" fails.
    bool separator = false;
    bool inPostDial = false;
    for (; *p; ++p)
    {
        const char c = *p;
        if (c == ' ')
            continue;
        if (c >= '0' && c <= '9')
        {
            if (inPostDial)
            {
                post.push_back(c);
                separator = true;
            }
            else
            {
                num.push_back(c);
                ++digits;
                separator = false;
            }
        }
        else if (c == '#' || c == '>' || c == 'P' || c == 'p')
        {
            if (separator || digits == 0 || (digits == 1 && p > text && p[-1] == '+'))
                return 0;
            if (pauses)
                ++*pauses;
            inPostDial = true;
        }
        else if (c == '(' || c == ')' || c == ',' || c == '-' || c == '.')
        {
            if (separator || inPostDial)
                return 0;
            separator = true;
        }
        else
            return 0;
    }
    if (number)
        *number = num;
    if (postDial)
        *postDial = post;
    return 1;
}

// Null and empty text pass, and so do spaces and bytes outside ASCII.
bool isValidKeyword(const char* text)
{
    if (!text)
        return true;
    static const char kForbidden[] = "!@#$%^&*()_+-=|\\:;'<>?,./~{}[]\"";
    return std::strpbrk(text, kForbidden) == nullptr;
}

bool isValidUri(const char* text, const char* scheme)
{
    if (!text || !scheme)
        return false;
    const std::size_t schemeLength = std::strlen(scheme);
    if (schemeLength > 30)
        return false;
    // When strncmp finds them equal, the text has at least schemeLength characters, so reading the
    // next one stays inside it. Case matters in the comparison.
    if (std::strncmp(text, scheme, schemeLength) != 0 || text[schemeLength] != ':')
        return false;
    const char* rest = text + schemeLength + 1;
    if (std::strchr(rest, '\\'))
        return false;
    const char* at = std::strchr(rest, '@');
    if (!at)
        return true;
    return at[1] != '-' && std::strchr(at + 1, '@') == nullptr;
}

std::string accountIdToAor(const std::string& accountId, const std::string& sipDomain)
{
    const std::string::size_type at = accountId.find('@');
    const std::string user = accountId.substr(0, at);
    const std::string mailDomain = at == std::string::npos ? accountId : accountId.substr(at + 1);
    return "sip:" + user + "_AT_" + mailDomain + "@" + sipDomain;
}

namespace {

std::string charsetOf(int codePage)
{
    if (codePage == kCodePageUtf8)
        return "UTF-8";
    if (codePage == kCodePageSystem)
    {
        // Follows the locale the program has set, so the same bytes can convert differently under
        // another locale.
        const char* cs = nl_langinfo(CODESET);
        return cs && *cs ? cs : "UTF-8";
    }
    // 1252 becomes "CP1252". A name iconv does not know makes convert fail, and the callers then
    // return empty text.
    return "CP" + std::to_string(codePage);
}

// Converts bytes from one character set to another; false when some input
// does not convert.
bool convert(const char* from, const char* to, const char* in, std::size_t inBytes, std::string& out)
{
    // iconv_open takes the target first, the reverse of this function's own order.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    out.clear();
    std::vector<char> buf(4096);
    char* inPtr = const_cast<char*>(in);
    std::size_t inLeft = inBytes;
    bool ok = true;
    while (inLeft > 0)
    {
        char* outPtr = buf.data();
        std::size_t outLeft = buf.size();
        const std::size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        out.append(buf.data(), buf.size() - outLeft);
        // E2BIG only means that the buffer is full: its contents are already appended, and the
        // loop goes on with the remaining input. Other errors, such as a broken or cut-off
        // sequence, end the conversion, and the callers drop the partial output.
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG)
        {
            ok = false;
            break;
        }
    }
    if (ok)
    {
        char* outPtr = buf.data();
        std::size_t outLeft = buf.size();
        // A call without input writes the closing shift sequence of stateful character sets;
        // without it their text could end in the wrong shift state.
        iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
        out.append(buf.data(), buf.size() - outLeft);
    }
    iconv_close(cd);
    return ok;
}

} // namespace

std::string wideToMultiByte(const wchar_t* text, int codePage)
{
    if (!text)
        return std::string();
    std::string out;
    // The length is in bytes and leaves out the terminator: five characters of four bytes each
    // give 20.
    if (!convert("WCHAR_T", charsetOf(codePage).c_str(), reinterpret_cast<const char*>(text),
                 std::wcslen(text) * sizeof(wchar_t), out))
        return std::string();
    return out;
}

std::wstring multiByteToWide(const char* text, int codePage)
{
    if (!text)
        return std::wstring();
    std::string out;
    if (!convert(charsetOf(codePage).c_str(), "WCHAR_T", text, std::strlen(text), out))
        return std::wstring();
    return std::wstring(reinterpret_cast<const wchar_t*>(out.data()), out.size() / sizeof(wchar_t));
}

namespace {

// Guards the two texts below. Their getters return copies, so a caller never reads a text that
// another thread is changing.
std::mutex gSettingsMutex;
std::string gWebHomeUrl = "http://www.vemvox.example/";
std::string gCookieFile;

} // namespace

void setWebHomeUrl(const std::string& url)
{
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    gWebHomeUrl = url;
}

std::string webHomeUrl()
{
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    return gWebHomeUrl;
}

std::string makeWebUrl(const char* text)
{
    if (!text || !*text)
        return webHomeUrl();
    if (std::strncmp(text, "http://", 7) == 0 || std::strncmp(text, "https://", 8) == 0)
        return text;
    return std::string("http://") + text;
}

// ---- cookies ------------------------------------------------------------------

namespace {

// One line of the cookie file, its fields in this order and parted by tabs.
struct Cookie
{
    std::string domain; // host it was set for, lower case
    std::string name;
    std::string value;
    std::int64_t expires = 0; // seconds since 1970
};

// Held from reading the file until it is written back; otherwise two threads could each write
// their own list and one change would be lost.
std::mutex gCookieMutex;

std::string defaultCookieFile()
{
    return vx::xdgDataHome() + "/Vemvox/cookies";
}

std::string hostOf(const std::string& url)
{
    std::string::size_type start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::string::size_type end = url.find_first_of("/?#", start);
    std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (const auto at = host.rfind('@'); at != std::string::npos)
        host.erase(0, at + 1);
    // A host with a bracket is left alone, because the last colon may belong to an IPv6 address.
    if (const auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
        host.erase(colon);
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    return host;
}

bool domainMatches(const std::string& host, const std::string& domain)
{
    if (host == domain)
        return true;
    return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
}

// A tab would shift the fields of a line and a line break would split it.
bool validField(const std::string& s)
{
    return s.find_first_of("\t\r\n") == std::string::npos;
}

// A missing file gives an empty list. Broken and expired lines are skipped, and since storeCookie
// writes this list back, they leave the file at the next change. An expiry that is not a number
// reads as 0 and counts as expired.
std::vector<Cookie> readCookies(const std::string& path)
{
    std::vector<Cookie> out;
    std::ifstream in(path);
    std::string line;
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        Cookie c;
        std::string expires;
        if (!std::getline(fields, c.domain, '\t') || !std::getline(fields, c.name, '\t') ||
            !std::getline(fields, c.value, '\t') || !std::getline(fields, expires))
            continue;
        c.expires = std::strtoll(expires.c_str(), nullptr, 10);
        if (c.expires > now && !c.name.empty())
            out.push_back(c);
    }
    return out;
}

// Writes a temporary file beside the target and renames it over the target, so a reader sees
// either the old or the new contents, and a failed write leaves the old file in place.
bool writeCookies(const std::string& path, const std::vector<Cookie>& cookies)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
    {
        const std::string dir = path.substr(0, slash);
        // For "/a/b/cookies" this tries "/" and "/a", and the call after the loop makes "/a/b".
        // Results are ignored: an existing folder is no problem, and a missing one shows when the
        // temporary file does not open.
        for (std::string::size_type p = 1; p != std::string::npos; p = dir.find('/', p + 1))
            ::mkdir(dir.substr(0, p).c_str(), 0700);
        ::mkdir(dir.c_str(), 0700);
    }
    const std::string tmp = path + ".tmp";
    // The file is created private from the start. The mask belongs to the whole process, so it is
    // put back as soon as the file is open.
    const mode_t old = ::umask(077);
    std::ofstream out(tmp, std::ios::trunc);
    ::umask(old);
    if (!out)
        return false;
    for (const Cookie& c : cookies)
        out << c.domain << '\t' << c.name << '\t' << c.value << '\t' << c.expires << '\n';
    // Closing flushes the buffer, so the test below also sees late write errors such as a full
    // disk.
    out.close();
    // The mask affects new files only; chmod also covers a temporary file left over with wider
    // rights.
    if (!out || ::chmod(tmp.c_str(), 0600) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0)
    {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

// A null value removes the cookie, any other replaces it. Only an entry for exactly this host
// goes; one for a parent domain stays, and getCookie can still find it.
bool storeCookie(const std::string& url, const std::string& name, const std::string* value)
{
    const std::string host = hostOf(url);
    if (host.empty() || name.empty() || !validField(name) || name.find('=') != std::string::npos ||
        (value && !validField(*value)))
        return false;
    std::lock_guard<std::mutex> lock(gCookieMutex);
    const std::string path = cookieFile();
    std::vector<Cookie> cookies = readCookies(path);
    cookies.erase(std::remove_if(cookies.begin(), cookies.end(),
                                 [&](const Cookie& c) { return c.domain == host && c.name == name; }),
                  cookies.end());
    if (value)
    {
        // A year ahead, as the program always stored its cookies.
        Cookie c{host, name, *value, static_cast<std::int64_t>(std::time(nullptr)) + 365LL * 24 * 3600};
        cookies.push_back(c);
    }
    return writeCookies(path, cookies);
}

} // namespace

void setCookieFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    gCookieFile = path;
}

std::string cookieFile()
{
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    return gCookieFile.empty() ? defaultCookieFile() : gCookieFile;
}

// With cookies for "shop.test" and "a.shop.test", the host "a.shop.test" gets the longer one.
// value is left untouched when the result is false.
bool getCookie(const std::string& url, const std::string& name, std::string& value)
{
    const std::string host = hostOf(url);
    if (host.empty() || name.empty())
        return false;
    std::lock_guard<std::mutex> lock(gCookieMutex);
    // The most specific domain wins.
    const Cookie* best = nullptr;
    // best points into this list, so the list must not change until the value is copied.
    std::vector<Cookie> cookies = readCookies(cookieFile());
    for (const Cookie& c : cookies)
        if (c.name == name && domainMatches(host, c.domain) && (!best || c.domain.size() > best->domain.size()))
            best = &c;
    if (!best)
        return false;
    value = best->value;
    return true;
}

bool setCookie(const std::string& url, const std::string& name, const std::string& value)
{
    return storeCookie(url, name, &value);
}

bool clearCookie(const std::string& url, const std::string& name)
{
    return storeCookie(url, name, nullptr);
}

// Built at the first call and kept until the program ends, so callers may hold on to the
// reference.
const std::string& clientVersion()
{
    static const std::string version("0.9.2.19");
    return version;
}

const std::string& clientBuildNumber()
{
    static const std::string build("6476");
    return build;
}

} // namespace Velmar
