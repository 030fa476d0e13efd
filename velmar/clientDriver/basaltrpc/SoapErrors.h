#pragma once

namespace Velmar {

// The error numbers that the account-service client reports. Everything above
// the proxy (queued calls, the worker, the core) sees these; the SOAP runtime's
// own numbering is translated once, in Basalt.
namespace SoapErr {
enum : int
{
    Eof = -1, // the connection ended before the reply was complete
    Ok = 0,
    ClientFault = 1,
    ServerFault = 2,
    TagMismatch = 3,
    Type = 4,
    SyntaxError = 5,
    NoTag = 6,
    Iob = 7,
    MustUnderstand = 8,
    Namespace = 9,
    UserError = 10,
    FatalError = 11,
    Fault = 12,
    NoMethod = 13,
    GetMethod = 14,
    Eom = 15, // out of memory; also: the proxy has no SOAP context
    Null = 16,
    DuplicateId = 17,
    MissingId = 18,
    Href = 19,
    UdpError = 20,
    TcpError = 21,
    HttpError = 22,
    SslError = 23,
    ZlibError = 24,
    DimeError = 25,
    DimeHref = 26,
    DimeMismatch = 27,
    DimeEnd = 28,
    MimeError = 29,
    MimeHref = 30,
    MimeEnd = 31,
    VersionMismatch = 32,
    PluginError = 33,
    DataEncodingUnknown = 34,
    Required = 35,
    Prohibited = 36,
    Occurs = 37,
    Length = 38,
    FdExceeded = 39,
};
} // namespace SoapErr

// Maps an error number of the SOAP runtime to the numbering above. HTTP status
// codes (100 and up) pass unchanged.
int translateSoapError(int runtimeError);

// Short name of an error number of the numbering above, for logs.
const char* soapErrorName(int error);

} // namespace Velmar
