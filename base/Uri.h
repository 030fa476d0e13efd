#pragma once

#include "base/BaseException.h"

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx {

VX_DECLARE_EXCEPTION(ParseException, BaseException);

// A URI as SIP uses it ("sip:alice@example.com:5062;transport=tcp"), parsed by the
// SIP stack's URL parser. Fields keep the escaped form they had on the wire.
class Uri
{
public:
    Uri() = default;
    // Throws ParseException when the text is not a URI.
    explicit Uri(std::string_view text);
    // Like the constructor, without the exception.
    static std::optional<Uri> tryParse(std::string_view text);

    const std::string& scheme() const { return mScheme; }
    const std::string& user() const { return mUser; }
    const std::string& password() const { return mPassword; }
    const std::string& host() const { return mHost; }
    // 0 when the URI names no port.
    int port() const { return mPort; }
    const std::string& path() const { return mPath; }
    // The parameters without the leading ';' ("transport=tcp;lr").
    const std::string& params() const { return mParams; }
    // The headers without the leading '?'.
    const std::string& headers() const { return mHeaders; }

    Uri& scheme(std::string s) { mScheme = std::move(s); return *this; }
    Uri& user(std::string s) { mUser = std::move(s); return *this; }
    Uri& password(std::string s) { mPassword = std::move(s); return *this; }
    Uri& host(std::string s) { mHost = std::move(s); return *this; }
    Uri& port(int p) { mPort = p; return *this; }
    Uri& params(std::string s) { mParams = std::move(s); return *this; }
    Uri& headers(std::string s) { mHeaders = std::move(s); return *this; }

    bool exists(std::string_view param) const;
    // The parameter's value ("" for a parameter without value or a missing one).
    std::string param(std::string_view name) const;
    // Sets or replaces a parameter (empty value: a parameter without value).
    Uri& param(std::string_view name, std::string_view value);
    Uri& removeParam(std::string_view name);

    // user@host or host, without scheme, port or parameters.
    std::string getAor() const;
    bool empty() const { return mScheme.empty() && mHost.empty(); }

    std::string toString() const;

    // Equality as the SIP stack defines it (scheme, user, host without regard to
    // case, port).
    bool operator==(const Uri& other) const;
    bool operator!=(const Uri& other) const { return !(*this == other); }
    // An order for maps: by printed form.
    bool operator<(const Uri& other) const { return toString() < other.toString(); }

private:
    std::string mScheme;
    std::string mUser;
    std::string mPassword;
    std::string mHost;
    int mPort = 0;
    std::string mPath;
    std::string mParams;
    std::string mHeaders;
    std::string mFragment;
    bool mRoot = false; // "scheme://" form
};

std::ostream& operator<<(std::ostream& os, const Uri& uri);

// A SIP name-address: optional display name, a URI and parameters of the
// address itself ("\"Alice\" <sip:alice@example.com>;tag=1234").
class NameAddr
{
public:
    NameAddr() = default;
    // Throws ParseException when the text is not a name-address.
    explicit NameAddr(std::string_view text);
    explicit NameAddr(Uri uri) : mUri(std::move(uri)) {}
    static std::optional<NameAddr> tryParse(std::string_view text);

    // The display name without quotes or escapes.
    const std::string& displayName() const { return mDisplayName; }
    NameAddr& displayName(std::string name) { mDisplayName = std::move(name); return *this; }

    const Uri& uri() const { return mUri; }
    Uri& uri() { return mUri; }

    // Parameters of the address ("tag=1234"), in order.
    const std::vector<std::pair<std::string, std::string>>& params() const { return mParams; }
    bool exists(std::string_view param) const;
    std::string param(std::string_view name) const;
    NameAddr& param(std::string_view name, std::string_view value);

    std::string toString() const;

    bool operator==(const NameAddr& other) const { return mUri == other.mUri; }
    bool operator!=(const NameAddr& other) const { return !(*this == other); }
    bool operator<(const NameAddr& other) const { return mUri < other.mUri; }

private:
    std::string mDisplayName;
    Uri mUri;
    std::vector<std::pair<std::string, std::string>> mParams;
};

std::ostream& operator<<(std::ostream& os, const NameAddr& addr);

} // namespace vx
