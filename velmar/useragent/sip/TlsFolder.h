#pragma once

#include <string>

namespace Velmar {
namespace Sip {

// TLS material of the SIP transports lives in one folder owned by the program:
//   agent.pem   the agent's certificate followed by its private key
//   cafile.pem  the authorities whose certificates the agent trusts

// The per-user default: $XDG_CONFIG_HOME/vemvox/sip-tls (~/.config/... without it).
std::string defaultTlsFolder();

// Makes the folder (0700) and, for what is missing, a self-signed certificate
// with a fresh key (agent.pem, 0600) and a trust list (cafile.pem: the system's
// authorities when it has a bundle, else the agent's own certificate). Existing
// files are left alone. Returns an empty text, or what went wrong.
std::string prepareTlsFolder(const std::string& folder);

// Checks that agent.pem holds a certificate with its matching key and that
// cafile.pem holds at least one certificate. Returns an empty text, or the problem.
std::string checkTlsFolder(const std::string& folder);

} // namespace Sip
} // namespace Velmar
