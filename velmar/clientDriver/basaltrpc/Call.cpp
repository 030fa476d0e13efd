/*
 * Carries out one attempt of each queued account-service operation. Apart from the terminating
 * call, each execute() makes a fresh result, runs one Basalt operation through run(), condenses
 * the exchange error and the service's code with makeStat(), and returns that outcome to the
 * worker. Subscribers hear of it through fire(), which holds the callback mutex; the exchange
 * itself runs without it, so a slow reply does not block the mutex. There are two firing rules:
 * some calls stay silent about a failed exchange while attempts remain, the others report each
 * attempt.
 */
#include "velmar/clientDriver/basaltrpc/Call.h"

#include "velmar/clientDriver/AccountIds.h"
#include "velmar/clientDriver/basaltrpc/Basalt.h"
#include "velmar/clientDriver/basaltrpc/SoapErrors.h"

#include "base/Uri.h"

namespace Velmar {

namespace {

// Runs one proxy operation; a missing proxy counts as a proxy without context.
template <typename Op>
int run(Basalt* proxy, Op&& op)
{
    // The operation runs at once on this thread, so the lambdas may capture the caller's locals by
    // reference. Without a proxy `op` is not called and the caller's result keeps its initial
    // value.
    return proxy ? op(*proxy) : SoapErr::Eom;
}

// Runs the subscribers with the callback mutex held, so other code that holds the same mutex keeps
// callbacks out meanwhile. std::mutex is not recursive: a subscriber must not lock it again on
// this thread. The guard also releases it when a subscriber throws.
template <typename D, typename... A>
void fire(std::mutex& m, D& delegate, A&&... args)
{
    std::lock_guard<std::mutex> lock(m);
    delegate(std::forward<A>(args)...);
}

} // namespace

// The exchange error goes first, since `code` holds no answer from the service when the exchange
// failed. The fault string is fetched from the proxy when text() is called, not when the outcome
// was made, so call it before the proxy runs another operation or is destroyed.
const char* Call::RetStat::text() const
{
    if (soapError != 0)
        return proxy ? proxy->faultString() : "";
    switch (code)
    {
    case SoapOk: return "Succeeded";
    case AuthFailure: return "Authentication error";
    case AccountExists: return "Account exists";
    // These four codes share one text; a caller who must tell which field was refused has to read
    // `code`.
    case EmailFormat:
    case PasswordFormat:
    case DisplayNameFormat:
    case MessageFormat: return "Invalid format";
    default: return "Other error";
    }
}

// After a failed exchange no reply was read: the code says Failed, so that a
// reader who forgets to test soapError never sees success.
Call::RetStat Call::makeStat(Basalt* proxy, int soapError, int code)
{
    RetStat r;
    r.proxy = proxy;
    r.soapError = soapError;
    // For example, soapError 15 with code SoapOk gives Failed, while soapError 0 with AuthFailure
    // keeps AuthFailure.
    r.code = soapError == 0 ? code : static_cast<int>(Failed);
    return r;
}

std::string BuddyAorCall::accountId() const
{
    // Throws here when the address cannot be parsed; only the parsed address of record goes on to
    // the conversion.
    const vx::Uri uri(buddyAor);
    return aorToAccountId("sip:" + uri.getAor());
}

// Sends nothing and fires nothing; the fixed -1 reads as a failed exchange.
Call::RetStat TerminatingCall::execute(Basalt* proxy, std::mutex&)
{
    return makeStat(proxy, -1, Failed);
}

// Created with retries 3, the call runs with 2, 1 and 0 after the worker's decrements: a failed
// exchange is silent at 2 and 1 and reported at 0. A refusal such as AuthFailure comes with
// soapError 0, so it is reported at once, whatever attempts remain.
Call::RetStat Login::execute(Basalt* proxy, std::mutex& m)
{
    // Local to the attempt, so a retry starts with nothing left over from an earlier failed reply.
    VelmarSoapResult result;
    // The operation takes its strings by value, so the members stay intact for a retry and for the
    // subscribers.
    const int err = run(proxy, [&](Basalt& p) { return p.ns__login(username, password, invitation, result); });
    const RetStat r = makeStat(proxy, err, result.errCode);
    if (successOrLast(r))
        fire(m, delegate, *this, r, result);
    return r;
}

// The constructor grants one attempt, so `retries` is 0 here after the worker's decrement and a
// failure is reported too.
Call::RetStat GetContext::execute(Basalt* proxy, std::mutex& m)
{
    VelmarSoapResult result;
    const int err = run(proxy, [&](Basalt& p) { return p.ns__getContext(result); });
    const RetStat r = makeStat(proxy, err, result.errCode);
    if (successOrLast(r))
        fire(m, delegate, *this, r, result);
    return r;
}

Call::RetStat AddUser::execute(Basalt* proxy, std::mutex& m)
{
    // The start value SoapOk cannot pass for success when no reply came, because makeStat()
    // replaces it with Failed.
    SoapErrorCode code = SoapOk;
    const int err = run(proxy, [&](Basalt& p) {
        // The operation wants the email before the password, unlike this class's constructor. All
        // are strings, so the compiler would not notice a swap.
        return p.ns__addUser(username, email, password, displayName, clientLocale, systemLocale, code);
    });
    const RetStat r = makeStat(proxy, err, code);
    fire(m, delegate, *this, r);
    return r;
}

Call::RetStat AddUser1::execute(Basalt* proxy, std::mutex& m)
{
    SoapErrorCode code = SoapOk;
    const int err = run(proxy, [&](Basalt& p) {
        return p.ns__addUser1(username, email, password, hashedPassword, displayName, clientLocale, systemLocale,
                              code);
    });
    const RetStat r = makeStat(proxy, err, code);
    fire(m, delegate, *this, r);
    return r;
}

Call::RetStat ChangePasswd::execute(Basalt* proxy, std::mutex& m)
{
    VelmarSoapResult result;
    const int err = run(proxy, [&](Basalt& p) {
        // Only the first form sends the hashed password; the second leaves `newHashedPassword`
        // unused.
        return useHashed ? p.ns__changePassword1(username, password, newPassword, newHashedPassword, result)
                         : p.ns__changePassword(username, password, newPassword, result);
    });
    const RetStat r = makeStat(proxy, err, result.errCode);
    // The cookie is passed on after a failure as well, so subscribers must test the outcome before
    // using it.
    fire(m, delegate, *this, r, result.idCookie);
    return r;
}

Call::RetStat GetBuddies::execute(Basalt* proxy, std::mutex& m)
{
    VelmarBuddies result;
    const int err = run(proxy, [&](Basalt& p) { return p.ns__getBuddies(username, password, result); });
    const RetStat r = makeStat(proxy, err, result.errCode);
    if (successOrLast(r))
        fire(m, delegate, *this, r, result.buddies);
    return r;
}

Call::RetStat AddBuddy::execute(Basalt* proxy, std::mutex& m)
{
    VelmarSoapResult result;
    // Sends `buddyId` as it was given, with no conversion from a SIP address.
    const int err = run(proxy, [&](Basalt& p) { return p.ns__addBuddy(username, password, buddyId, result); });
    const RetStat r = makeStat(proxy, err, result.errCode);
    fire(m, delegate, *this, r);
    return r;
}

Call::RetStat RemoveBuddy::execute(Basalt* proxy, std::mutex& m)
{
    VelmarSoapResult result;
    // Converted before the request: a malformed address throws from here, so nothing is sent and
    // the delegate is not fired.
    const std::string id = accountId();
    const int err = run(proxy, [&](Basalt& p) { return p.ns__removeBuddy(username, password, id, result); });
    const RetStat r = makeStat(proxy, err, result.errCode);
    if (successOrLast(r))
        fire(m, delegate, *this, r);
    return r;
}

Call::RetStat AcceptPendingBuddy::execute(Basalt* proxy, std::mutex& m)
{
    VelmarSoapResult result;
    // As in RemoveBuddy, a malformed address ends the attempt before anything is sent.
    const std::string id = accountId();
    const int err = run(proxy, [&](Basalt& p) { return p.ns__acceptPendingBuddy(username, password, id, result); });
    const RetStat r = makeStat(proxy, err, result.errCode);
    if (successOrLast(r))
        fire(m, delegate, *this, r);
    return r;
}

Call::RetStat RejectPendingBuddy::execute(Basalt* proxy, std::mutex& m)
{
    VelmarSoapResult result;
    const std::string id = accountId();
    const int err = run(proxy, [&](Basalt& p) { return p.ns__rejectPendingBuddy(username, password, id, result); });
    const RetStat r = makeStat(proxy, err, result.errCode);
    if (successOrLast(r))
        fire(m, delegate, *this, r);
    return r;
}

Call::RetStat CoBranderUrl::execute(Basalt* proxy, std::mutex& m)
{
    VelmarCoBranderResult result;
    const int err = run(proxy, [&](Basalt& p) { return p.ns__getCoBranderUrl(coBranderId, result); });
    const RetStat r = makeStat(proxy, err, result.errCode);
    if (successOrLast(r))
        fire(m, delegate, *this, r, result.coBranderUrl);
    return r;
}

Call::RetStat AddContact::execute(Basalt* proxy, std::mutex& m)
{
    SoapErrorCode code = SoapOk;
    const int err =
        run(proxy, [&](Basalt& p) { return p.ns__addContact(username, password, contactId, displayName, code); });
    const RetStat r = makeStat(proxy, err, code);
    if (successOrLast(r))
        fire(m, delegate, *this, r);
    return r;
}

Call::RetStat RemoveContact::execute(Basalt* proxy, std::mutex& m)
{
    SoapErrorCode code = SoapOk;
    const int err = run(proxy, [&](Basalt& p) { return p.ns__removeContact(username, password, contactId, code); });
    const RetStat r = makeStat(proxy, err, code);
    if (successOrLast(r))
        fire(m, delegate, *this, r);
    return r;
}

Call::RetStat GetContacts::execute(Basalt* proxy, std::mutex& m)
{
    VelmarContactsV2 result;
    // Uses the V2 operation, whose result type differs from that of ns__getContacts.
    const int err = run(proxy, [&](Basalt& p) { return p.ns__getContactsV2(username, password, result); });
    const RetStat r = makeStat(proxy, err, result.errCode);
    if (successOrLast(r))
        fire(m, delegate, *this, r, result.contacts);
    return r;
}

Call::RetStat RenameContact::execute(Basalt* proxy, std::mutex& m)
{
    SoapErrorCode code = SoapOk;
    const int err = run(proxy, [&](Basalt& p) {
        // The old id goes before the new one; swapped, the call would still compile.
        return p.ns__renameContact(username, password, oldContactId, newContactId, displayName, code);
    });
    const RetStat r = makeStat(proxy, err, code);
    // By value: every subscriber gets its own copy of the call.
    if (successOrLast(r))
        fire(m, delegate, *this, r);
    return r;
}

// Fires after each attempt, even when more may follow: with retries 3 and three failed exchanges,
// subscribers are called three times.
Call::RetStat UpdateLanguageProfile::execute(Basalt* proxy, std::mutex& m)
{
    SoapErrorCode code = SoapOk;
    const int err = run(proxy, [&](Basalt& p) {
        return p.ns__updateLanguageProfile(username, password, clientLocale, systemLocale, code);
    });
    const RetStat r = makeStat(proxy, err, code);
    fire(m, delegate, *this, r);
    return r;
}

Call::RetStat AddCategory::execute(Basalt* proxy, std::mutex& m)
{
    SoapErrorCode code = SoapOk;
    const int err = run(proxy, [&](Basalt& p) { return p.ns__addCategory(username, password, category, code); });
    const RetStat r = makeStat(proxy, err, code);
    fire(m, delegate, *this, r);
    return r;
}

Call::RetStat DeleteCategory::execute(Basalt* proxy, std::mutex& m)
{
    SoapErrorCode code = SoapOk;
    const int err = run(proxy, [&](Basalt& p) { return p.ns__deleteCategory(username, password, category, code); });
    const RetStat r = makeStat(proxy, err, code);
    fire(m, delegate, *this, r);
    return r;
}

Call::RetStat RenameCategory::execute(Basalt* proxy, std::mutex& m)
{
    SoapErrorCode code = SoapOk;
    const int err = run(proxy, [&](Basalt& p) {
        return p.ns__renameCategory(username, password, oldCategory, newCategory, code);
    });
    const RetStat r = makeStat(proxy, err, code);
    fire(m, delegate, *this, r);
    return r;
}

Call::RetStat SetBuddyCategory::execute(Basalt* proxy, std::mutex& m)
{
    SoapErrorCode code = SoapOk;
    const int err =
        run(proxy, [&](Basalt& p) { return p.ns__setBuddyCategory(username, password, buddyId, category, code); });
    const RetStat r = makeStat(proxy, err, code);
    fire(m, delegate, *this, r);
    return r;
}

Call::RetStat GetCategorizedBuddies::execute(Basalt* proxy, std::mutex& m)
{
    VelmarCategorizedBuddies result;
    const int err = run(proxy, [&](Basalt& p) { return p.ns__getCategorizedBuddies(username, password, result); });
    const RetStat r = makeStat(proxy, err, result.errCode);
    // Fired on failure too, so an empty list may mean "no reply" as well as "no categories".
    fire(m, delegate, *this, r, result.categoryList);
    return r;
}

// Reports each attempt without asking successOrLast(), so a subscriber can see a failure and later
// a success for the same call.
Call::RetStat AddBuddies::execute(Basalt* proxy, std::mutex& m)
{
    AddBuddyListResult result;
    const int err = run(proxy, [&](Basalt& p) { return p.ns__addBuddyList(username, password, buddyList, result); });
    const RetStat r = makeStat(proxy, err, result.errCode);
    fire(m, delegate, *this, r, result.addedBuddies, result.profileVersion);
    return r;
}

// Like AddBuddies, reports each attempt, also those that a retry may follow.
Call::RetStat SearchUserByEmail::execute(Basalt* proxy, std::mutex& m)
{
    SearchUserByEmailResult result;
    const int err =
        run(proxy, [&](Basalt& p) { return p.ns__searchUserByEmail(username, password, emailList, result); });
    const RetStat r = makeStat(proxy, err, result.errCode);
    fire(m, delegate, *this, r, result.foundUsers);
    return r;
}

} // namespace Velmar
