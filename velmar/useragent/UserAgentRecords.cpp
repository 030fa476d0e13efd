/*
 * Builds buddy and call-me records from address text, gives each address its key form and writes
 * the records to streams. The constructors parse the address once, and text that does not parse
 * leaves a default vx::Uri instead of raising an error. The key form comes from UserAgent::aorKey
 * on first use and is then kept, so the address has to be final by the first aorText() call.
 */
#include "velmar/useragent/IUserAgent.h"
#include "velmar/useragent/UserAgent.h"

#include <ostream>

namespace Velmar {

namespace {

vx::Uri parseAddress(const std::string& text)
{
    if (auto uri = vx::Uri::tryParse(text))
        return *uri;
    return vx::Uri();
}

} // namespace

IUserAgent::Buddy::Buddy(const std::string& address_) : address(parseAddress(address_)) {}

IUserAgent::Buddy::Buddy(const std::string& address_, const std::string& displayName_, int status_, int friendship_,
                         const std::string& textStatus_)
    : address(parseAddress(address_)), displayName(displayName_), status(status_), textStatus(textStatus_),
      friendship(friendship_)
{
}

// An empty mAddressText means not worked out yet. The reference returned points into the record
// and lives no longer than it.
const std::string& IUserAgent::Buddy::aorText() const
{
    if (mAddressText.empty())
        mAddressText = UserAgent::aorKey(address);
    return mAddressText;
}

IUserAgent::CallMe::CallMe(const std::string& address_, const std::string& text_, int priority_, int expires_)
    : address(parseAddress(address_)), text(text_), priority(priority_), expires(expires_)
{
}

const std::string& IUserAgent::CallMe::aorText() const
{
    if (mAddressText.empty())
        mAddressText = UserAgent::aorKey(address);
    return mAddressText;
}

std::ostream& operator<<(std::ostream& os, const IUserAgent::Buddy& b)
{
    return os << "Buddy[aor=" << b.address << " displayName=" << b.displayName << " status=" << b.status
              << " call status=" << b.callStatus << " textStatus=" << b.textStatus
              << " hasCallForwarding=" << (b.hasCallForwarding() ? 1 : 0) << "]";
}

std::ostream& operator<<(std::ostream& os, const IUserAgent::CallMe& c)
{
    return os << "CallMe[aor=" << c.address << " text=" << c.text << " priority=" << c.priority
              << " expires=" << c.expires << "]";
}

std::ostream& operator<<(std::ostream& os, const std::set<IUserAgent::CallMe>& callMes)
{
    os << "[";
    // Puts the separator before each record except the first; an empty set prints "[]".
    bool first = true;
    for (const auto& c : callMes)
    {
        if (!first)
            os << ", ";
        first = false;
        os << c;
    }
    return os << "]";
}

} // namespace Velmar
