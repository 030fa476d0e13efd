#pragma once

#include <string>

namespace Velmar {
namespace Sip {

// TLS material of the SIP transports lives in one folder owned by the program:
//   agent.pem   the agent's certificate followed by its private key
//   cafile.pem  authorities the agent trusts, loaded when the stack starts
//   <hash>.<n>  the system's authorities, links to its hashed certificate
//               folder, read only when a handshake's chain needs one

// The per-user default: $XDG_CONFIG_HOME/vemvox/sip-tls (~/.config/... without it).
std::string defaultTlsFolder();

// Makes the folder (0700) and, for what is missing, a self-signed certificate
// with a fresh key (agent.pem, 0600); links the system's authorities (made
// again each time, so the folder follows the system's set) and writes a
// cafile.pem holding the agent's own certificate, or a copy of the system's
// bundle where the system has no hashed folder. An existing cafile.pem is
// left alone unless it is a copy of the system's bundle that the links now
// stand for. Returns an empty text, or what went wrong.
std::string prepareTlsFolder(const std::string& folder);

// Checks that agent.pem holds a certificate with its matching key and that
// cafile.pem holds at least one certificate. Returns an empty text, or the problem.
std::string checkTlsFolder(const std::string& folder);

} // namespace Sip
} // namespace Velmar
