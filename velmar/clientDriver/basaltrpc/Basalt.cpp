/*
 * Performs the account service's operations as blocking SOAP calls, using one gSOAP context per
 * object. Each operation hands call() two steps: a generated send function that writes the request
 * to `endpoint`, and a reader built on readReply, which sorts out HTTP errors, foreign XML, faults
 * and the expected response and settles the connection through finish. The runtime's error is
 * translated before it reaches the caller. The return value says whether the exchange worked; what
 * the service answered is in the out parameter. Context and endpoint are used without a lock, so
 * an object must not serve two threads at once.
 */
#include "velmar/clientDriver/basaltrpc/Basalt.h"

#include "velmar/clientDriver/basaltrpc/HttpTransport.h"
#include "velmar/clientDriver/basaltrpc/SoapErrors.h"

#include "soapH.h"

#include <sys/socket.h>

#include <cstring>
#include <mutex>

namespace Velmar {

namespace {

// Guards gDefaultEndpoint. Readers copy the string while holding the lock, so a later
// setDefaultEndpoint cannot change text that a proxy is using.
std::mutex gDefaultMutex;
// Deployments point this at the account service (the preference "soapDomain"
// overrides it for the worker); nothing is sent here unless nobody did.
std::string gDefaultEndpoint = "http://localhost/velmarService";

// Tests the tag that soap_peek_element has just read, so it is meaningful only straight after a
// successful peek.
bool isFaultElement(struct soap* soap)
{
    // soap_match_tag returns 0 (SOAP_OK) on a match, hence the negation.
    return !soap_match_tag(soap, soap->tag, "SOAP-ENV:Fault");
}

// Whether a fault code names `local` in the envelope namespace. The runtime
// rewrites the prefix of a qualified name it reads to the prefix our namespace
// table gives its namespace, so any prefix bound to either envelope namespace
// arrives as "SOAP-ENV".
bool isEnvelopeCode(const char* code, const char* local)
{
    // The 9 is the length of "SOAP-ENV:". The rest must match in full, not as a prefix:
    // "SOAP-ENV:Server" matches `Server`, "SOAP-ENV:Server.Busy" does not. A null code matches
    // nothing.
    return code && std::strncmp(code, "SOAP-ENV:", 9) == 0 && std::strcmp(code + 9, local) == 0;
}

// Reads a SOAP Fault at the current place and turns its fault code into the
// operation's error.
int readFault(struct soap* soap)
{
    // Clears what earlier steps left behind, so that an error seen from here on belongs to reading
    // the fault.
    soap->error = SOAP_OK;
    // If the fault itself cannot be parsed, the caller gets the parse error and not one of the
    // fault statuses below.
    if (soap_getfault(soap))
        return soap->error;
    // soap_faultcode returns the address of the code pointer, so the code may be null here;
    // isEnvelopeCode allows for that.
    const char* code = *soap_faultcode(soap);
    int status;
    // SOAP 1.1 says Server and Client where SOAP 1.2 says Receiver and Sender; both pairs end in
    // the same two statuses. Any code outside the envelope namespace, or with a longer name, falls
    // through to SOAP_FAULT.
    if (isEnvelopeCode(code, "Server") || isEnvelopeCode(code, "Receiver"))
        status = SOAP_SVR_FAULT;
    else if (isEnvelopeCode(code, "Client") || isEnvelopeCode(code, "Sender"))
        status = SOAP_CLI_FAULT;
    else if (isEnvelopeCode(code, "MustUnderstand"))
        status = SOAP_MUSTUNDERSTAND;
    else if (isEnvelopeCode(code, "VersionMismatch"))
        status = SOAP_VERSIONMISMATCH;
    else
        status = SOAP_FAULT;
    // These functions return 0 on success, so each step runs only if the one before it worked.
    // Their failures do not change the result, which the fault code has already decided.
    if (!soap_body_end_in(soap) && !soap_envelope_end_in(soap))
        (void)soap_end_recv(soap);
    // Set last, because the closing reads above may have put their own value in soap->error.
    return soap->error = status;
}

// Reads the independent (multi-reference) elements that follow the response
// up to the end of the Body. Each must be of a type of the schema.
int readIndependents(struct soap* soap)
{
    // Each pass consumes one element; the loop ends at the end of the Body or at the first error.
    for (;;)
    {
        // The peek fails with SOAP_NO_TAG when no further element starts here. That is the normal
        // end and is turned into SOAP_OK; other errors are returned as they are.
        if (soap_peek_element(soap))
        {
            if (soap->error == SOAP_NO_TAG)
                soap->error = SOAP_OK;
            return soap->error;
        }
        // Receives the type the runtime recognised. It is not used, since only the success of the
        // parse matters here.
        int type = 0;
        // A null return always counts as failure: if the runtime set no error, SOAP_TAG_MISMATCH
        // stands in, so that the caller does not take 0 for success.
        if (!soap_getelement(soap, nullptr, &type))
            return soap->error ? soap->error : (soap->error = SOAP_TAG_MISMATCH);
    }
}

// Ends a reply: closes the connection unless the whole message was read and
// the connection is kept alive. A reply that failed half way never stays on a
// kept-alive connection, where the next call would read its rest.
int finish(struct soap* soap, int err, bool wholeMessage)
{
    // A failure with `wholeMessage` true leaves keep_alive as it was, so a service that answers
    // with an ordinary fault does not cost a new connection for the next call.
    if (err && !wholeMessage)
        soap->keep_alive = 0;
    // Must come before soap_closesock, which looks at soap->error as well as keep_alive when it
    // decides whether to close.
    soap->error = err;
    soap_closesock(soap);
    // Returns the caller's error and not soap->error, so trouble while closing does not replace
    // the outcome of the reply.
    return err;
}

// The reading common to every operation. `readResponse` reads the Body's
// first element and returns false on failure (with soap->error set).
template <typename ReadResponse>
int readReply(struct soap* soap, ReadResponse&& readResponse)
{
    // Reads the HTTP header. The steps after this one follow the nesting of the message (Envelope,
    // Header, Body, content) and cannot be reordered, because the stream is read once from front
    // to back.
    if (soap_begin_recv(soap))
    {
        // The runtime reports an HTTP failure as the status number itself. With a 404, for
        // example, soap->error is 404, faultCode() then gives "SOAP-ENV:Client", faultString()
        // gives "HTTP error", and 404 goes on to translateSoapError.
        if (soap->error >= 100 && soap->error < 600)
        {
            *soap_faultcode(soap) = "SOAP-ENV:Client";
            *soap_faultstring(soap) = "HTTP error";
            *soap_faultdetail(soap) = nullptr;
        }
        return finish(soap, soap->error, false);
    }
    // The runtime can accept a root element that is not a SOAP envelope without an error, leaving
    // version at 0, so the return value alone is not enough.
    if (soap_envelope_begin_in(soap) || soap->version == 0)
    {
        // Kept in a local because soap->error is overwritten below. SOAP_OK in the list that
        // follows is the case where only the version test failed.
        const int e = soap->error;
        // Not a SOAP envelope: some other XML, or no XML at all.
        if (e == SOAP_OK || e == SOAP_TAG_MISMATCH || e == SOAP_NO_TAG || e == SOAP_VERSIONMISMATCH
            || (e >= 200 && e < 600))
        {
            // soap_set_fault derives the fault's code and text from soap->error, so the error has
            // to be in place first.
            soap->error = SOAP_VERSIONMISMATCH;
            soap_set_fault(soap);
            return finish(soap, SOAP_VERSIONMISMATCH, false);
        }
        // What remains, such as a connection that broke while the envelope was read, keeps its own
        // code, so it is not mistaken for a server that speaks something else.
        return finish(soap, e, false);
    }
    // For both functions nonzero means failure, and the Body is entered only if the header was
    // read.
    if (soap_recv_header(soap) || soap_body_begin_in(soap))
        return finish(soap, soap->error, false);

    // Peeking does not consume the element: if it is not a fault, readResponse below still finds
    // it as the Body's first element.
    if (!soap_peek_element(soap) && isFaultElement(soap))
    {
        const int e = readFault(soap);
        // readFault returns one of these five statuses once it has parsed a fault. Any other value
        // is the error that stopped the parse, and finish then gives up keep-alive.
        return finish(soap, e, e == SOAP_CLI_FAULT || e == SOAP_SVR_FAULT || e == SOAP_MUSTUNDERSTAND
                                   || e == SOAP_VERSIONMISMATCH || e == SOAP_FAULT);
    }
    // The peek may have failed, for instance on an empty Body. Its error is cleared so that
    // readResponse reports its own result.
    soap->error = SOAP_OK;

    // The left side is a success flag and the right side an error code, so the negation belongs to
    // the first only. Independent elements are read only after the response itself succeeded.
    if (!readResponse() || readIndependents(soap))
    {
        // Makes sure a failed read gives a nonzero code even where the reader returned false
        // without setting an error; otherwise the call would look successful.
        const int e = soap->error ? soap->error : SOAP_TAG_MISMATCH;
        // Level 2 is directly inside Envelope and Body, so the mismatch concerns the response
        // element as a whole. A mismatch deeper in the response is returned without this second
        // look.
        if ((e == SOAP_TAG_MISMATCH || e == SOAP_NO_TAG) && soap->level == 2)
        {
            // Not the response we expected: perhaps a fault in its place.
            if (!soap_peek_element(soap) && isFaultElement(soap))
            {
                // The fault's status replaces the mismatch, since it says more about why the
                // expected response is absent.
                const int f = readFault(soap);
                return finish(soap, f, false);
            }
            *soap_faultcode(soap) = soap->version == 2 ? "SOAP-ENV:Sender" : "SOAP-ENV:Client";
            // Puts the mismatch back after the second peek may have changed soap->error, so that
            // soap_set_fault describes the right error. The fault string is cleared so that a new
            // text can be filled in.
            soap->error = e;
            *soap_faultstring(soap) = nullptr;
            soap_set_fault(soap);
        }
        return finish(soap, e, false);
    }
    // Reads the closing tags and then the end of the HTTP message. Without the last step, unread
    // bytes could be left for the next reply on the same connection.
    if (soap_body_end_in(soap) || soap_envelope_end_in(soap) || soap_end_recv(soap))
        return finish(soap, soap->error, false);
    return finish(soap, SOAP_OK, true);
}

// Reader for operations whose response element is the result record itself. The record is reset
// first, so values from an earlier use do not mix with the new reply. After a failed read it may
// be partly filled; after a failed send this function never runs and the record is untouched.
template <typename Record>
int readRecord(struct soap* soap, Record& result, const char* name)
{
    result.soap_default(soap);
    return readReply(soap, [&] { return result.soap_in(soap, name, nullptr) != nullptr; });
}

// Reader for operations with a generated response wrapper. The caller's lambda fills a local
// wrapper, from which the operation copies the single value on success.
template <typename ReadResponse>
int readSimple(struct soap* soap, ReadResponse&& readResponse)
{
    return readReply(soap, readResponse);
}

} // namespace

// On failure to create the context or install the transport, the object still exists with a null
// `soap`, and each operation returns SoapErr::Eom.
Basalt::Basalt() : endpoint(nullptr)
{
    // May return null when memory runs out; that is checked only after the endpoint is set, so
    // `endpoint` is valid in either case.
    soap = soap_new();
    {
        // The inner braces release the lock as soon as the copy is made.
        std::lock_guard<std::mutex> lock(gDefaultMutex);
        mDefaultEndpoint = gDefaultEndpoint;
    }
    // Points into the member string, so mDefaultEndpoint must not change or move while `endpoint`
    // still refers to it.
    endpoint = mDefaultEndpoint.c_str();
    if (!soap)
        return;
    // Faults and envelope tags are matched by the prefixes of this table; a table already present
    // is kept.
    if (!soap->namespaces)
        soap_set_namespaces(soap, namespaces);
    // A peer that went away must give an error, not SIGPIPE.
    soap->socket_flags = MSG_NOSIGNAL;
    // The largest contact list is a few hundred kilobytes; a reply that goes
    // on far beyond that ends as a broken reply instead of in all the memory
    // the runtime would otherwise give it (2 GB).
    soap->recv_maxlength = kMaxReplyBytes;
    // No line break after the XML declaration.
    soap->prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    // Without the transport the context is given up altogether. Setting the pointer to null makes
    // call() refuse to work and keeps the destructor from freeing the context twice.
    if (!installHttpTransport(soap))
    {
        soap_free(soap);
        soap = nullptr;
    }
}

// Sets up only the endpoint; this constructor creates no gSOAP context and installs no transport.
Basalt::Basalt(NoContext) : endpoint(nullptr)
{
    std::lock_guard<std::mutex> lock(gDefaultMutex);
    mDefaultEndpoint = gDefaultEndpoint;
    endpoint = mDefaultEndpoint.c_str();
}

// The order matters: soap_destroy deletes the C++ objects the runtime manages, soap_end then frees
// its other data, soap_done detaches the context, and soap_free releases it last.
Basalt::~Basalt()
{
    if (!soap)
        return;
    soap_destroy(soap);
    soap_end(soap);
    soap_done(soap);
    soap_free(soap);
}

// Returns a copy, made under the lock, which stays valid whatever is set later.
std::string Basalt::defaultEndpoint()
{
    std::lock_guard<std::mutex> lock(gDefaultMutex);
    return gDefaultEndpoint;
}

// Affects proxies constructed afterwards; existing ones keep the copy they took in their
// constructor.
void Basalt::setDefaultEndpoint(const std::string& endpoint)
{
    std::lock_guard<std::mutex> lock(gDefaultMutex);
    gDefaultEndpoint = endpoint;
}

// Never returns null. The text belongs to the runtime, so copy it before making another call or
// deleting the proxy.
const char* Basalt::faultString() const
{
    // soap->fault is tested first because soap_faultstring would create a fault structure where
    // there is none.
    if (!soap || !soap->fault)
        return "";
    const char* s = *soap_faultstring(soap);
    return s ? s : "";
}

const char* Basalt::faultCode() const
{
    if (!soap || !soap->fault)
        return "";
    const char* s = *soap_faultcode(soap);
    return s ? s : "";
}

// Common path of the operations. The lambdas run before this returns, which is why they may
// capture the operation's parameters and local response by reference.
template <typename Send, typename Read>
int Basalt::call(Send&& send, Read&& read)
{
    // The context could not be set up, which is reported as out of memory.
    if (!soap)
        return SoapErr::Eom;
    // The reply is read only if the request went out; a send error is translated and returned
    // directly.
    int err = send();
    if (err == SOAP_OK)
        err = read();
    return translateSoapError(err);
}

// Pattern of the record operations: the reader fills `result` in place, so trust its content only
// when SoapErr::Ok is returned.
int Basalt::ns__getContext(VelmarSoapResult& result)
{
    return call([&] { return soap_send_ns__getContext(soap, endpoint, nullptr); },
                [&] { return readRecord(soap, result, "VelmarSoapResult"); });
}

int Basalt::ns__login(std::string username, std::string password, std::string invitation, VelmarSoapResult& result)
{
    return call([&] { return soap_send_ns__login(soap, endpoint, nullptr, username, password, invitation); },
                [&] { return readRecord(soap, result, "VelmarSoapResult"); });
}

// Pattern of the single-value operations. On failure `code` is set to SoapOk, so it says nothing
// by itself: check the return value first, then the code.
int Basalt::ns__setDisplayName(std::string username, std::string password, std::string displayName, SoapErrorCode& code)
{
    ns__setDisplayNameResponse response;
    const int err = call([&] { return soap_send_ns__setDisplayName(soap, endpoint, nullptr, username, password, displayName); },
                         [&] { return readSimple(soap, [&] { return soap_in_ns__setDisplayNameResponse(soap, "", &response, nullptr) != nullptr; }); });
    // `response` holds a service answer only when both sending and reading worked.
    if (err == SoapErr::Ok)
        code = response.code;
    else
        code = SoapOk;
    return err;
}

// `email` comes second here, while AsyncBasalt::addUser1 takes it after the display name. The
// parameters are all strings, so the compiler does not notice a swap.
int Basalt::ns__addUser1(std::string username, std::string email, std::string password, std::string hashedPassword, std::string displayName, std::string clientLocale, std::string systemLocale, SoapErrorCode& code)
{
    ns__addUser1Response response;
    const int err = call([&] { return soap_send_ns__addUser1(soap, endpoint, nullptr, username, email, password, hashedPassword, displayName, clientLocale, systemLocale); },
                         [&] { return readSimple(soap, [&] { return soap_in_ns__addUser1Response(soap, "", &response, nullptr) != nullptr; }); });
    if (err == SoapErr::Ok)
        code = response.code;
    else
        code = SoapOk;
    return err;
}

// Sends the new password in two forms, as given and hashed; ns__changePassword sends only the
// first.
int Basalt::ns__changePassword1(std::string username, std::string password, std::string newPassword, std::string newHashedPassword, VelmarSoapResult& result)
{
    return call([&] { return soap_send_ns__changePassword1(soap, endpoint, nullptr, username, password, newPassword, newHashedPassword); },
                [&] { return readRecord(soap, result, "VelmarSoapResult"); });
}

// Unlike the change operations, takes no current password.
int Basalt::ns__resetPassword1(std::string username, std::string newPassword, std::string newHashedPassword, SoapErrorCode& code)
{
    ns__resetPassword1Response response;
    const int err = call([&] { return soap_send_ns__resetPassword1(soap, endpoint, nullptr, username, newPassword, newHashedPassword); },
                         [&] { return readSimple(soap, [&] { return soap_in_ns__resetPassword1Response(soap, "", &response, nullptr) != nullptr; }); });
    if (err == SoapErr::Ok)
        code = response.code;
    else
        code = SoapOk;
    return err;
}

// As in ns__addUser1, `email` precedes the password, which differs from the order of
// AsyncBasalt::addUser.
int Basalt::ns__addUser(std::string username, std::string email, std::string password, std::string displayName, std::string clientLocale, std::string systemLocale, SoapErrorCode& code)
{
    ns__addUserResponse response;
    const int err = call([&] { return soap_send_ns__addUser(soap, endpoint, nullptr, username, email, password, displayName, clientLocale, systemLocale); },
                         [&] { return readSimple(soap, [&] { return soap_in_ns__addUserResponse(soap, "", &response, nullptr) != nullptr; }); });
    if (err == SoapErr::Ok)
        code = response.code;
    else
        code = SoapOk;
    return err;
}

int Basalt::ns__changePassword(std::string username, std::string password, std::string newPassword, VelmarSoapResult& result)
{
    return call([&] { return soap_send_ns__changePassword(soap, endpoint, nullptr, username, password, newPassword); },
                [&] { return readRecord(soap, result, "VelmarSoapResult"); });
}

int Basalt::ns__resetPassword(std::string username, std::string newPassword, SoapErrorCode& code)
{
    ns__resetPasswordResponse response;
    const int err = call([&] { return soap_send_ns__resetPassword(soap, endpoint, nullptr, username, newPassword); },
                         [&] { return readSimple(soap, [&] { return soap_in_ns__resetPasswordResponse(soap, "", &response, nullptr) != nullptr; }); });
    if (err == SoapErr::Ok)
        code = response.code;
    else
        code = SoapOk;
    return err;
}

int Basalt::ns__inviteBuddy(std::string username, std::string password, std::string targetEmail, VelmarSoapResult& result)
{
    return call([&] { return soap_send_ns__inviteBuddy(soap, endpoint, nullptr, username, password, targetEmail); },
                [&] { return readRecord(soap, result, "VelmarSoapResult"); });
}

int Basalt::ns__inviteBuddyByEmail(std::string username, std::string password, std::string targetEmail, std::string language, SoapErrorCode& code)
{
    ns__inviteBuddyByEmailResponse response;
    const int err = call([&] { return soap_send_ns__inviteBuddyByEmail(soap, endpoint, nullptr, username, password, targetEmail, language); },
                         [&] { return readSimple(soap, [&] { return soap_in_ns__inviteBuddyByEmailResponse(soap, "", &response, nullptr) != nullptr; }); });
    if (err == SoapErr::Ok)
        code = response.code;
    else
        code = SoapOk;
    return err;
}

// The whole list goes out in one request and gets one code back, so a failure cannot be traced to
// a single address.
int Basalt::ns__inviteBuddyListByEmail(std::string username, std::string password, std::vector<std::string> emailList, std::string language, SoapErrorCode& code)
{
    ns__inviteBuddyListByEmailResponse response;
    const int err = call([&] { return soap_send_ns__inviteBuddyListByEmail(soap, endpoint, nullptr, username, password, emailList, language); },
                         [&] { return readSimple(soap, [&] { return soap_in_ns__inviteBuddyListByEmailResponse(soap, "", &response, nullptr) != nullptr; }); });
    if (err == SoapErr::Ok)
        code = response.code;
    else
        code = SoapOk;
    return err;
}

int Basalt::ns__createInvitation(std::string username, std::string password, std::string targetEmail, std::string language, int coBranderId, CreateInvitationResult& result)
{
    return call([&] { return soap_send_ns__createInvitation(soap, endpoint, nullptr, username, password, targetEmail, language, coBranderId); },
                [&] { return readRecord(soap, result, "CreateInvitationResult"); });
}

// Both the out parameter and the response member are named errCode here, not `code` as in the
// similar operations.
int Basalt::ns__sendInvitationByEmail(std::string username, std::string password, std::string targetEmail, std::string subject, std::string message, std::string language, SoapErrorCode& errCode)
{
    ns__sendInvitationByEmailResponse response;
    const int err = call([&] { return soap_send_ns__sendInvitationByEmail(soap, endpoint, nullptr, username, password, targetEmail, subject, message, language); },
                         [&] { return readSimple(soap, [&] { return soap_in_ns__sendInvitationByEmailResponse(soap, "", &response, nullptr) != nullptr; }); });
    if (err == SoapErr::Ok)
        errCode = response.errCode;
    else
        errCode = SoapOk;
    return err;
}

int Basalt::ns__addBuddy(std::string username, std::string password, std::string buddyId, VelmarSoapResult& result)
{
    return call([&] { return soap_send_ns__addBuddy(soap, endpoint, nullptr, username, password, buddyId); },
                [&] { return readRecord(soap, result, "VelmarSoapResult"); });
}

int Basalt::ns__removeBuddy(std::string username, std::string password, std::string buddyId, VelmarSoapResult& result)
{
    return call([&] { return soap_send_ns__removeBuddy(soap, endpoint, nullptr, username, password, buddyId); },
                [&] { return readRecord(soap, result, "VelmarSoapResult"); });
}

int Basalt::ns__acceptPendingBuddy(std::string username, std::string password, std::string buddyId, VelmarSoapResult& result)
{
    return call([&] { return soap_send_ns__acceptPendingBuddy(soap, endpoint, nullptr, username, password, buddyId); },
                [&] { return readRecord(soap, result, "VelmarSoapResult"); });
}

int Basalt::ns__rejectPendingBuddy(std::string username, std::string password, std::string buddyId, VelmarSoapResult& result)
{
    return call([&] { return soap_send_ns__rejectPendingBuddy(soap, endpoint, nullptr, username, password, buddyId); },
                [&] { return readRecord(soap, result, "VelmarSoapResult"); });
}

int Basalt::ns__getBuddies(std::string username, std::string password, VelmarBuddies& result)
{
    return call([&] { return soap_send_ns__getBuddies(soap, endpoint, nullptr, username, password); },
                [&] { return readRecord(soap, result, "VelmarBuddies"); });
}

int Basalt::ns__getCoBranderUrl(int coBranderId, VelmarCoBranderResult& result)
{
    return call([&] { return soap_send_ns__getCoBranderUrl(soap, endpoint, nullptr, coBranderId); },
                [&] { return readRecord(soap, result, "VelmarCoBranderResult"); });
}

// On failure `accountId` is emptied, so an identifier from an earlier call is not taken for the
// answer.
int Basalt::ns__fromCookie(std::string idCookie, std::string& accountId)
{
    ns__fromCookieResponse response;
    const int err = call([&] { return soap_send_ns__fromCookie(soap, endpoint, nullptr, idCookie); },
                         [&] { return readSimple(soap, [&] { return soap_in_ns__fromCookieResponse(soap, "", &response, nullptr) != nullptr; }); });
    if (err == SoapErr::Ok)
        accountId = response.accountId;
    else
        accountId = std::string();
    return err;
}

// `cookie` is likewise emptied on failure; an empty string alone does not tell a failed call from
// an empty answer.
int Basalt::ns__cookie(std::string username, std::string password, std::string& cookie)
{
    ns__cookieResponse response;
    const int err = call([&] { return soap_send_ns__cookie(soap, endpoint, nullptr, username, password); },
                         [&] { return readSimple(soap, [&] { return soap_in_ns__cookieResponse(soap, "", &response, nullptr) != nullptr; }); });
    if (err == SoapErr::Ok)
        cookie = response.cookie;
    else
        cookie = std::string();
    return err;
}

int Basalt::ns__searchKeyword(std::string keyword, SearchKeywordResult& result)
{
    return call([&] { return soap_send_ns__searchKeyword(soap, endpoint, nullptr, keyword); },
                [&] { return readRecord(soap, result, "SearchKeywordResult"); });
}

int Basalt::ns__searchUserByEmail(std::string username, std::string password, std::vector<std::string> emailList, SearchUserByEmailResult& result)
{
    return call([&] { return soap_send_ns__searchUserByEmail(soap, endpoint, nullptr, username, password, emailList); },
                [&] { return readRecord(soap, result, "SearchUserByEmailResult"); });
}

// Returns a record for the list, in contrast to ns__inviteBuddyListByEmail with its single code.
int Basalt::ns__addBuddyList(std::string username, std::string password, std::vector<std::string> buddyList, AddBuddyListResult& result)
{
    return call([&] { return soap_send_ns__addBuddyList(soap, endpoint, nullptr, username, password, buddyList); },
                [&] { return readRecord(soap, result, "AddBuddyListResult"); });
}

// `result` is a plain code here and in the contact and category operations that change data, not a
// record: on failure it becomes SoapOk.
int Basalt::ns__addContact(std::string username, std::string password, std::string contactId, std::string displayName, SoapErrorCode& result)
{
    ns__addContactResponse response;
    const int err = call([&] { return soap_send_ns__addContact(soap, endpoint, nullptr, username, password, contactId, displayName); },
                         [&] { return readSimple(soap, [&] { return soap_in_ns__addContactResponse(soap, "", &response, nullptr) != nullptr; }); });
    if (err == SoapErr::Ok)
        result = response.result;
    else
        result = SoapOk;
    return err;
}

int Basalt::ns__removeContact(std::string username, std::string password, std::string contactId, SoapErrorCode& result)
{
    ns__removeContactResponse response;
    const int err = call([&] { return soap_send_ns__removeContact(soap, endpoint, nullptr, username, password, contactId); },
                         [&] { return readSimple(soap, [&] { return soap_in_ns__removeContactResponse(soap, "", &response, nullptr) != nullptr; }); });
    if (err == SoapErr::Ok)
        result = response.result;
    else
        result = SoapOk;
    return err;
}

// Old identifier first, then the new one; both are strings, so a swapped pair compiles.
int Basalt::ns__renameContact(std::string username, std::string password, std::string oldContactId, std::string newContactId, std::string displayName, SoapErrorCode& result)
{
    ns__renameContactResponse response;
    const int err = call([&] { return soap_send_ns__renameContact(soap, endpoint, nullptr, username, password, oldContactId, newContactId, displayName); },
                         [&] { return readSimple(soap, [&] { return soap_in_ns__renameContactResponse(soap, "", &response, nullptr) != nullptr; }); });
    if (err == SoapErr::Ok)
        result = response.result;
    else
        result = SoapOk;
    return err;
}

int Basalt::ns__getContacts(std::string username, std::string password, VelmarContacts& result)
{
    return call([&] { return soap_send_ns__getContacts(soap, endpoint, nullptr, username, password); },
                [&] { return readRecord(soap, result, "VelmarContacts"); });
}

// Differs from ns__getContacts in the request sent and in the record type; the element name passed
// to the reader has to go with that type.
int Basalt::ns__getContactsV2(std::string username, std::string password, VelmarContactsV2& result)
{
    return call([&] { return soap_send_ns__getContactsV2(soap, endpoint, nullptr, username, password); },
                [&] { return readRecord(soap, result, "VelmarContactsV2"); });
}

int Basalt::ns__updateLanguageProfile(std::string username, std::string password, std::string clientLocale, std::string systemLocale, SoapErrorCode& result)
{
    ns__updateLanguageProfileResponse response;
    const int err = call([&] { return soap_send_ns__updateLanguageProfile(soap, endpoint, nullptr, username, password, clientLocale, systemLocale); },
                         [&] { return readSimple(soap, [&] { return soap_in_ns__updateLanguageProfileResponse(soap, "", &response, nullptr) != nullptr; }); });
    if (err == SoapErr::Ok)
        result = response.result;
    else
        result = SoapOk;
    return err;
}

int Basalt::ns__addCategory(std::string username, std::string password, std::string category, SoapErrorCode& result)
{
    ns__addCategoryResponse response;
    const int err = call([&] { return soap_send_ns__addCategory(soap, endpoint, nullptr, username, password, category); },
                         [&] { return readSimple(soap, [&] { return soap_in_ns__addCategoryResponse(soap, "", &response, nullptr) != nullptr; }); });
    if (err == SoapErr::Ok)
        result = response.result;
    else
        result = SoapOk;
    return err;
}

int Basalt::ns__deleteCategory(std::string username, std::string password, std::string category, SoapErrorCode& result)
{
    ns__deleteCategoryResponse response;
    const int err = call([&] { return soap_send_ns__deleteCategory(soap, endpoint, nullptr, username, password, category); },
                         [&] { return readSimple(soap, [&] { return soap_in_ns__deleteCategoryResponse(soap, "", &response, nullptr) != nullptr; }); });
    if (err == SoapErr::Ok)
        result = response.result;
    else
        result = SoapOk;
    return err;
}

// The old name precedes the new one, in the same order as AsyncBasalt::renameCategory.
int Basalt::ns__renameCategory(std::string username, std::string password, std::string oldCategory, std::string newCategory, SoapErrorCode& result)
{
    ns__renameCategoryResponse response;
    const int err = call([&] { return soap_send_ns__renameCategory(soap, endpoint, nullptr, username, password, oldCategory, newCategory); },
                         [&] { return readSimple(soap, [&] { return soap_in_ns__renameCategoryResponse(soap, "", &response, nullptr) != nullptr; }); });
    if (err == SoapErr::Ok)
        result = response.result;
    else
        result = SoapOk;
    return err;
}

int Basalt::ns__setBuddyCategory(std::string username, std::string password, std::string buddyId, std::string category, SoapErrorCode& result)
{
    ns__setBuddyCategoryResponse response;
    const int err = call([&] { return soap_send_ns__setBuddyCategory(soap, endpoint, nullptr, username, password, buddyId, category); },
                         [&] { return readSimple(soap, [&] { return soap_in_ns__setBuddyCategoryResponse(soap, "", &response, nullptr) != nullptr; }); });
    if (err == SoapErr::Ok)
        result = response.result;
    else
        result = SoapOk;
    return err;
}

// Reads the whole answer into one record in a single exchange, so its size falls under the receive
// limit set in the constructor.
int Basalt::ns__getCategorizedBuddies(std::string username, std::string password, VelmarCategorizedBuddies& result)
{
    return call([&] { return soap_send_ns__getCategorizedBuddies(soap, endpoint, nullptr, username, password); },
                [&] { return readRecord(soap, result, "VelmarCategorizedBuddies"); });
}
} // namespace Velmar
