#pragma once

#include "velmar/clientDriver/Delegate.h"

#include <string>

namespace Velmar {

// The four notices a core user agent sends besides its machine events.
struct UserAgentNotices
{
    virtual ~UserAgentNotices() = default;
    Delegate<void()> registered;
    Delegate<void(const std::string&)> registrationFailed;
    Delegate<void(const std::string&, unsigned short)> callQuality;
    Delegate<void(bool)> sessionLimit;
};

} // namespace Velmar
