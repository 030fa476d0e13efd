/*
 * Turns error numbers of the gSOAP runtime into the client's own numbering, and gives numbers of
 * that second numbering short names for logs. The two functions expect different inputs: a runtime
 * code has to pass through translateSoapError before soapErrorName can name it correctly. Both are
 * plain switches without state, and both answer for every int by falling back to a general value.
 * From 100 up the two numberings coincide for codes without a case of their own, which is how an
 * HTTP status reaches the caller.
 */
#include "velmar/clientDriver/basaltrpc/SoapErrors.h"

#include <stdsoap2.h>

namespace Velmar {

// The cases use the runtime's macros, not their numbers, so the mapping follows the header it is
// built with. Several runtime codes may share one result, so the translation can't be reversed.
int translateSoapError(int e)
{
    switch (e)
    {
    case SOAP_EOF: return SoapErr::Eof;
    case SOAP_OK: return SoapErr::Ok;
    case SOAP_CLI_FAULT: return SoapErr::ClientFault;
    case SOAP_SVR_FAULT: return SoapErr::ServerFault;
    case SOAP_TAG_MISMATCH: return SoapErr::TagMismatch;
    case SOAP_TYPE: return SoapErr::Type;
    case SOAP_SYNTAX_ERROR: return SoapErr::SyntaxError;
    case SOAP_NO_TAG: return SoapErr::NoTag;
    case SOAP_IOB: return SoapErr::Iob;
    case SOAP_MUSTUNDERSTAND: return SoapErr::MustUnderstand;
    case SOAP_NAMESPACE: return SoapErr::Namespace;
    case SOAP_USER_ERROR: return SoapErr::UserError;
    case SOAP_FATAL_ERROR: return SoapErr::FatalError;
    case SOAP_FAULT: return SoapErr::Fault;
    case SOAP_NO_METHOD: return SoapErr::NoMethod;
    // An HTTP body without any XML in it: not a SOAP envelope.
    case SOAP_NO_DATA: return SoapErr::VersionMismatch;
    // The runtime has a code for each kind of HTTP method; the client's numbering has one for them
    // all.
    case SOAP_GET_METHOD:
    case SOAP_PUT_METHOD:
    case SOAP_PATCH_METHOD:
    case SOAP_DEL_METHOD:
    case SOAP_HTTP_METHOD: return SoapErr::GetMethod;
    case SOAP_EOM:
    case SOAP_MOE: return SoapErr::Eom;
    case SOAP_HDR: return SoapErr::TagMismatch;
    case SOAP_NULL: return SoapErr::Null;
    case SOAP_DUPLICATE_ID: return SoapErr::DuplicateId;
    case SOAP_MISSING_ID: return SoapErr::MissingId;
    case SOAP_HREF: return SoapErr::Href;
    case SOAP_UDP_ERROR: return SoapErr::UdpError;
    case SOAP_TCP_ERROR: return SoapErr::TcpError;
    case SOAP_HTTP_ERROR: return SoapErr::HttpError;
    case SOAP_SSL_ERROR: return SoapErr::SslError;
    case SOAP_ZLIB_ERROR: return SoapErr::ZlibError;
    case SOAP_DIME_ERROR: return SoapErr::DimeError;
    case SOAP_DIME_HREF: return SoapErr::DimeHref;
    case SOAP_DIME_MISMATCH: return SoapErr::DimeMismatch;
    case SOAP_DIME_END: return SoapErr::DimeEnd;
    case SOAP_MIME_ERROR: return SoapErr::MimeError;
    case SOAP_MIME_HREF: return SoapErr::MimeHref;
    case SOAP_MIME_END: return SoapErr::MimeEnd;
    case SOAP_VERSIONMISMATCH: return SoapErr::VersionMismatch;
    case SOAP_PLUGIN_ERROR: return SoapErr::PluginError;
    case SOAP_DATAENCODINGUNKNOWN: return SoapErr::DataEncodingUnknown;
    case SOAP_REQUIRED: return SoapErr::Required;
    case SOAP_PROHIBITED: return SoapErr::Prohibited;
    case SOAP_OCCURS: return SoapErr::Occurs;
    case SOAP_LENGTH: return SoapErr::Length;
    // Failed checks of a value's content have no number of their own here and count as type
    // errors.
    case SOAP_PATTERN:
    case SOAP_FIXED:
    case SOAP_EMPTY: return SoapErr::Type;
    case SOAP_FD_EXCEEDED: return SoapErr::FdExceeded;
    case SOAP_UTF_ERROR:
    case SOAP_LEVEL: return SoapErr::SyntaxError;
    case SOAP_NTLM_ERROR: return SoapErr::HttpError;
    case SOAP_END_TAG: return SoapErr::TagMismatch;
    case SOAP_ERR: return SoapErr::Eof;
    default: break;
    }
    // Tested after the switch, so a listed code keeps its mapping whatever its size. For example,
    // 404 has no case and returns as 404.
    if (e >= 100)
        return e; // an HTTP status, or a runtime code above the HTTP range
    // Reached by unlisted codes below 100, negative ones included, so that they can't be mistaken
    // for one of the client's own numbers.
    return SoapErr::FatalError;
}

// Returns string literals, so the caller must not free them and may keep them.
const char* soapErrorName(int e)
{
    switch (e)
    {
    case SoapErr::Eof: return "end of input";
    case SoapErr::Ok: return "ok";
    case SoapErr::ClientFault: return "client fault";
    case SoapErr::ServerFault: return "server fault";
    case SoapErr::TagMismatch: return "tag mismatch";
    case SoapErr::Type: return "type error";
    case SoapErr::SyntaxError: return "syntax error";
    case SoapErr::NoTag: return "no tag";
    case SoapErr::MustUnderstand: return "must understand";
    case SoapErr::Fault: return "fault";
    case SoapErr::Eom: return "out of memory";
    case SoapErr::UdpError: return "UDP error";
    case SoapErr::TcpError: return "TCP error";
    case SoapErr::HttpError: return "HTTP error";
    case SoapErr::SslError: return "TLS error";
    case SoapErr::VersionMismatch: return "version mismatch";
    // Numbers without a name end here: 503 gives "HTTP status", while Iob (7) gives "SOAP error".
    default: return e >= 100 ? "HTTP status" : "SOAP error";
    }
}

} // namespace Velmar
