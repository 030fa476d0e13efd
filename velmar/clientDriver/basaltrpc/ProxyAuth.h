#pragma once

#include "velmar/clientDriver/basaltrpc/HttpTransport.h"

namespace Velmar {

// The HTTP proxy side of the transport: the routines HttpTransport installs in
// a context in place of the runtime's, for connecting through a proxy and
// answering its authentication demands.

// Writes the request line and headers of a CONNECT for host:port.
int proxyWriteConnect(struct soap* soap, HttpTransportFields& f, const char* host, int port);
// Adds the proxy credentials to a request sent through the proxy, when the
// proxy has asked for them.
int proxyWriteAuthorization(struct soap* soap, HttpTransportFields& f);
// Header parser: records what a proxy offers, then hands on to the runtime's.
int proxyParseHeader(struct soap* soap, const char* key, const char* value);
// HTTP answer reader: on a 407 it runs the authentication exchange.
int proxyParse(struct soap* soap);
// Connect: to the endpoint or through the proxy, authenticating a tunnel.
SOAP_SOCKET proxyOpen(struct soap* soap, HttpTransportFields& f, const char* endpoint, const char* host, int port);

} // namespace Velmar
