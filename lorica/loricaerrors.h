#pragma once

#include <stdexcept>
#include <string>

namespace Lorica {

// The failures the tests and the two request managers raise; what() is the
// text given when thrown.
struct StunUserTimedout : std::runtime_error
{
    StunUserTimedout() : std::runtime_error("Lorica::StunUserTimedout") {}
};

struct StunHostUnreachable : std::runtime_error
{
    StunHostUnreachable() : std::runtime_error("Lorica::StunHostUnreachable") {}
};

struct UserTimedout : std::runtime_error
{
    UserTimedout() : std::runtime_error("Lorica::UserTimedout") {}
};

struct HostUnreachable : std::runtime_error
{
    HostUnreachable() : std::runtime_error("Lorica::HostUnreachable") {}
};

// Anything else: a broken precondition or an unexpected system failure.
struct LoricaUndefined : std::runtime_error
{
    LoricaUndefined() : std::runtime_error("Lorica::LoricaUndefined") {}
    explicit LoricaUndefined(const std::string& what) : std::runtime_error(what) {}
};

// Result codes that stand next to the types above in reports and on stdout.
constexpr int kResultTimedOut = 10060;
constexpr int kResultUnreachable = 10065;

} // namespace Lorica
