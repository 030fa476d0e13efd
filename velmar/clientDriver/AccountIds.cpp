/*
 * Cuts the user and domain out of an address and joins them with "@".
 */
#include "velmar/clientDriver/AccountIds.h"

namespace Velmar {

std::string aorToAccountId(const std::string& aor)
{
    if (aor.size() < 4)
        return std::string();
    const std::string::size_type at = aor.find("_AT_", 4);
    if (at == std::string::npos)
        return std::string();
    const std::string user = aor.substr(4, at - 4);
    const std::string::size_type domainStart = at + 4;
    const std::string::size_type domainEnd = aor.find('@', domainStart);
    const std::string domain =
        aor.substr(domainStart, domainEnd == std::string::npos ? std::string::npos : domainEnd - domainStart);
    return user + "@" + domain;
}

} // namespace Velmar
