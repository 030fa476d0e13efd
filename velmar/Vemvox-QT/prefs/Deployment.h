#pragma once

#include "velmar/Tunnel/TunnelSocket.h"

// The service addresses a fresh installation starts with. Each is only the
// default of a preference ("sipDomain", "soapDomain", "ReportServer",
// "TunnelServer", "TunnelLogin", "TunnelSecret", "StunServer"), so a deployment changes them
// in the store, not here.
namespace Deployment {

inline constexpr const char* kSipDomain = "vemvox.example";
inline constexpr const char* kSoapHostPrimary = "soap.vemvox.example";
inline constexpr const char* kSoapHostRegional = "soap-eu.vemvox.example";
inline constexpr const char* kReportServer = "report.vemvox.example";
inline constexpr const char* kStunServer = "stun.vemvox.example";
inline constexpr const char* kTunnelServer = "sip:tunnel.vemvox.example:13838";
inline constexpr const char* kTunnelLogin = VxTunnels::kDefaultTunnelLogin;
inline constexpr const char* kTunnelSecret = VxTunnels::kDefaultTunnelSecret;

} // namespace Deployment
