#include "velmar/clientDriver/basaltrpc/ProxyAuth.h"

#include <string>

namespace Velmar {

int proxyWriteConnect(struct soap* soap, HttpTransportFields&, const char* host, int port)
{
    const std::string line = "CONNECT " + std::string(host) + ":" + std::to_string(port) + " HTTP/1.1";
    int err = soap->fposthdr(soap, line.c_str(), nullptr);
    if (!err)
        err = soap->fposthdr(soap, nullptr, nullptr);
    return err;
}

int proxyWriteAuthorization(struct soap*, HttpTransportFields&)
{
    return SOAP_OK;
}

int proxyParseHeader(struct soap* soap, const char* key, const char* value)
{
    return httpTransport(soap)->origParseHdr(soap, key, value);
}

int proxyParse(struct soap* soap)
{
    return httpTransport(soap)->origParse(soap);
}

SOAP_SOCKET proxyOpen(struct soap* soap, HttpTransportFields& f, const char* endpoint, const char* host, int port)
{
    return f.origOpen(soap, endpoint, host, port);
}

} // namespace Velmar
