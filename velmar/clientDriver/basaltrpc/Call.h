/*
 * Defines the account-service operations as objects that can be queued: each holds its request's
 * arguments and a reference to the delegate that receives the outcome. Call supplies the attempt
 * count and the firing rule, AuthedCall adds the credentials and BuddyAorCall a SIP address; the
 * concrete classes differ in their arguments, their delegate's signature and whether the caller
 * chooses the number of attempts. The worker runs execute(), so subscribers are called on its
 * thread with the callback mutex held. Delegates are not owned and must outlive the calls that
 * refer to them.
 */
#pragma once

#include "velmar/clientDriver/Delegate.h"

#include "soapStub.h"

#include <mutex>
#include <string>
#include <vector>

namespace Velmar {

// A forward declaration is enough here, since this header handles the proxy only through pointers.
class Basalt;

// One queued account-service operation. The worker (AsyncBasalt) takes it from
// its queue, decrements `retries` before each attempt and calls execute() with
// its current proxy; the call sends its request, packs the outcome into a
// RetStat and fires its result delegate when its firing rule says so.
class Call
{
public:
    // The outcome of one attempt.
    struct RetStat
    {
        Basalt* proxy = nullptr; // the proxy the attempt used (not owned)
        int soapError = 0;       // 0, or an error number of SoapErrors.h / an HTTP status
        int code = 0;            // the service's SoapErrorCode; meaningful only when soapError is 0

        // "Succeeded", "Authentication error", "Account exists", "Invalid
        // format", "Other error", or the proxy's fault string when the
        // exchange itself failed.
        const char* text() const;
    };

    // The count includes the first attempt, because the worker decrements before each one: 1 means
    // a single attempt without a retry.
    explicit Call(int retries) : retries(retries) {}
    // Virtual, so that a call can be destroyed through a pointer to Call.
    virtual ~Call() = default;

    // One attempt. Never catches: an exception from the proxy or a subscriber
    // goes to the worker.
    virtual RetStat execute(Basalt* proxy, std::mutex& callbackMutex) = 0;
    // The worker's way to recognise its stop sign, which TerminatingCall gives by overriding this.
    virtual bool isTerminating() const { return false; }

    // Attempts that remain (after the worker's decrement: attempts that may
    // still follow the current one).
    int retries;

protected:
    // Lets derived calls be copied, which RenameContact needs for its by-value delegate, while
    // outside code cannot copy through the base. Declaring it also suppresses the implicit move
    // constructor, so moving a call copies this part.
    Call(const Call&) = default;

    // "Success or last attempt".
    bool successOrLast(const RetStat& r) const { return r.soapError == 0 || retries < 1; }
    // Takes the code as an int, so that operations answering with a bare SoapErrorCode and those
    // answering with a result structure share one way to build the outcome.
    static RetStat makeStat(Basalt* proxy, int soapError, int code);
};

// A call made with the account's credentials.
class AuthedCall : public Call
{
public:
    // Strings are taken by value and moved into the members. The parameters have the members'
    // names, so code added to the body would see the moved-from parameters unless it writes
    // `this->`.
    AuthedCall(std::string username, std::string password, int retries)
        : Call(retries), username(std::move(username)), password(std::move(password))
    {
    }

    // The credentials stay in the call for its whole life, because each attempt sends them again.
    // Subscribers receive the call and can read them too.
    std::string username;
    std::string password;

protected:
    AuthedCall(const AuthedCall&) = default;
};

// A call about a contact given by its SIP address of record.
class BuddyAorCall : public AuthedCall
{
public:
    // Does not check the address: a malformed one is noticed only when execute() calls
    // accountId(), on the worker's thread and not in the code that created the call.
    BuddyAorCall(std::string username, std::string password, std::string buddyAor, int retries)
        : AuthedCall(std::move(username), std::move(password), retries), buddyAor(std::move(buddyAor))
    {
    }

    // The service's account id for `buddyAor` ("alice_AT_example.com@sip..."
    // gives "alice@example.com"). Throws vx::ParseException when the address
    // is not a SIP URI.
    std::string accountId() const;

    // Kept in the form the caller gave, so subscribers can match it with their own data; each
    // attempt converts it anew.
    std::string buddyAor;
};

// The sign for the worker thread to end. Never executed by the worker.
class TerminatingCall : public Call
{
public:
    // The count has no effect, as this call is not executed; the base merely requires one.
    TerminatingCall() : Call(1) {}
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;
    bool isTerminating() const override { return true; }
};

// Logs in with an optional extra string, `invitation`, that is sent as given. Subscribers get the
// service's whole result; it lives only as long as the attempt, so they must copy what they want
// to keep.
class Login : public AuthedCall
{
public:
    using Delegate_t = Delegate<void(Login&, const Call::RetStat&, const VelmarSoapResult&)>;
    // The delegate is bound by reference, not copied, so subscribers added after the call was
    // queued can still be reached.
    Login(std::string username, std::string password, std::string invitation, Delegate_t& delegate, int retries)
        : AuthedCall(std::move(username), std::move(password), retries), invitation(std::move(invitation)),
          delegate(delegate)
    {
    }
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    std::string invitation;
    Delegate_t& delegate;
};

// Needs no credentials, hence the plain Call base. It is tried once, and its outcome is reported
// whether or not a reply came.
class GetContext : public Call
{
public:
    using Delegate_t = Delegate<void(GetContext&, const Call::RetStat&, const VelmarSoapResult&)>;
    explicit GetContext(Delegate_t& delegate) : Call(1), delegate(delegate) {}
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    Delegate_t& delegate;
};

// Derives from Call and not AuthedCall, so `username` and `password` are its own fields. It gets
// one attempt: after a failed exchange it is up to the subscriber to queue another.
class AddUser : public Call
{
public:
    using Delegate_t = Delegate<void(AddUser&, const Call::RetStat&)>;
    // Here the email follows the display name, while the service operation takes it second;
    // execute() does the reordering. Callers must keep to this order, since the compiler cannot
    // tell the strings apart.
    AddUser(std::string username, std::string password, std::string displayName, std::string email,
            std::string clientLocale, std::string systemLocale, Delegate_t& delegate)
        : Call(1), username(std::move(username)), password(std::move(password)), displayName(std::move(displayName)),
          email(std::move(email)), clientLocale(std::move(clientLocale)), systemLocale(std::move(systemLocale)),
          delegate(delegate)
    {
    }
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    std::string username;
    std::string password;
    std::string displayName;
    std::string email;
    std::string clientLocale;
    std::string systemLocale;
    Delegate_t& delegate;
};

// The variant of AddUser that also sends a hashed password. It is a separate type with its own
// delegate signature, so subscribers of one do not receive the other.
class AddUser1 : public Call
{
public:
    using Delegate_t = Delegate<void(AddUser1&, const Call::RetStat&)>;
    AddUser1(std::string username, std::string password, std::string hashedPassword, std::string displayName,
             std::string email, std::string clientLocale, std::string systemLocale, Delegate_t& delegate)
        : Call(1), username(std::move(username)), password(std::move(password)),
          hashedPassword(std::move(hashedPassword)), displayName(std::move(displayName)), email(std::move(email)),
          clientLocale(std::move(clientLocale)), systemLocale(std::move(systemLocale)), delegate(delegate)
    {
    }
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    std::string username;
    std::string password;
    // Sent beside the plain password, not in place of it. The caller computes it; nothing here
    // checks that the two match.
    std::string hashedPassword;
    std::string displayName;
    std::string email;
    std::string clientLocale;
    std::string systemLocale;
    Delegate_t& delegate;
};

// Makes one attempt. On success the string handed to subscribers is the identity cookie from the
// reply; the credentials in the base are the old ones, which authorise the change.
class ChangePasswd : public AuthedCall
{
public:
    using Delegate_t = Delegate<void(ChangePasswd&, const Call::RetStat&, const std::string&)>;
    // `useHashed` selects the service operation. With false, `newHashedPassword` is stored but not
    // sent, so it may be left empty.
    ChangePasswd(std::string username, std::string password, std::string newPassword, std::string newHashedPassword,
                 bool useHashed, Delegate_t& delegate)
        : AuthedCall(std::move(username), std::move(password), 1), newPassword(std::move(newPassword)),
          newHashedPassword(std::move(newHashedPassword)), useHashed(useHashed), delegate(delegate)
    {
    }
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    std::string newPassword;
    std::string newHashedPassword;
    bool useHashed;
    Delegate_t& delegate;
};

// Fetches the buddy list. A failed exchange is reported only on the last attempt, and the list is
// a reference into that attempt's result, so a subscriber that keeps it must copy it.
class GetBuddies : public AuthedCall
{
public:
    using Delegate_t = Delegate<void(GetBuddies&, const Call::RetStat&, const std::vector<VelmarBuddy>&)>;
    GetBuddies(int mode, std::string username, std::string password, Delegate_t& delegate, int retries)
        : AuthedCall(std::move(username), std::move(password), retries), mode(mode), delegate(delegate)
    {
    }
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    int mode; // carried to the result handler, never sent
    Delegate_t& delegate;
};

// Takes the service's own id, unlike the other single-buddy requests below that start from a SIP
// address. One attempt, so subscribers are called once for each queued call unless the proxy
// throws.
class AddBuddy : public AuthedCall
{
public:
    using Delegate_t = Delegate<void(AddBuddy&, const Call::RetStat&)>;
    AddBuddy(std::string username, std::string password, std::string buddyId, Delegate_t& delegate)
        : AuthedCall(std::move(username), std::move(password), 1), buddyId(std::move(buddyId)), delegate(delegate)
    {
    }
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    std::string buddyId;
    Delegate_t& delegate;
};

// Holds a SIP address that execute() turns into an account id. When the address is malformed, the
// exception takes the place of the delegate call, so subscribers hear nothing.
class RemoveBuddy : public BuddyAorCall
{
public:
    using Delegate_t = Delegate<void(RemoveBuddy&, const Call::RetStat&)>;
    RemoveBuddy(std::string username, std::string password, std::string buddyAor, Delegate_t& delegate, int retries)
        : BuddyAorCall(std::move(username), std::move(password), std::move(buddyAor), retries), delegate(delegate)
    {
    }
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    Delegate_t& delegate;
};

// Carries the address of the buddy whose request is accepted. Failed exchanges stay silent until
// the last attempt, so subscribers see one final outcome.
class AcceptPendingBuddy : public BuddyAorCall
{
public:
    using Delegate_t = Delegate<void(AcceptPendingBuddy&, const Call::RetStat&)>;
    AcceptPendingBuddy(std::string username, std::string password, std::string buddyAor, Delegate_t& delegate,
                       int retries)
        : BuddyAorCall(std::move(username), std::move(password), std::move(buddyAor), retries), delegate(delegate)
    {
    }
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    Delegate_t& delegate;
};

// The counterpart of AcceptPendingBuddy, with the same conversion and firing rule but a delegate
// type of its own, so the two answers cannot be mixed up.
class RejectPendingBuddy : public BuddyAorCall
{
public:
    using Delegate_t = Delegate<void(RejectPendingBuddy&, const Call::RetStat&)>;
    RejectPendingBuddy(std::string username, std::string password, std::string buddyAor, Delegate_t& delegate,
                       int retries)
        : BuddyAorCall(std::move(username), std::move(password), std::move(buddyAor), retries), delegate(delegate)
    {
    }
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    Delegate_t& delegate;
};

// Looks up a URL by number, without credentials and in one attempt. Subscribers must test the
// outcome before using the string, which is passed on failure as well.
class CoBranderUrl : public Call
{
public:
    using Delegate_t = Delegate<void(CoBranderUrl&, const Call::RetStat&, const std::string&)>;
    CoBranderUrl(int coBranderId, Delegate_t& delegate) : Call(1), coBranderId(coBranderId), delegate(delegate) {}
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    int coBranderId;
    Delegate_t& delegate;
};

// Adds a contact by an id that is sent unconverted. Since a failed exchange may be retried, the
// same request can reach the service more than once.
class AddContact : public AuthedCall
{
public:
    using Delegate_t = Delegate<void(AddContact&, const Call::RetStat&)>;
    AddContact(std::string username, std::string password, std::string contactId, std::string displayName,
               Delegate_t& delegate, int retries)
        : AuthedCall(std::move(username), std::move(password), retries), contactId(std::move(contactId)),
          displayName(std::move(displayName)), delegate(delegate)
    {
    }
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    std::string contactId;
    std::string displayName;
    Delegate_t& delegate;
};

// Removes a contact by its id. A code other than SoapOk from the service counts as an answer and
// is reported at once, without waiting for the last attempt.
class RemoveContact : public AuthedCall
{
public:
    using Delegate_t = Delegate<void(RemoveContact&, const Call::RetStat&)>;
    RemoveContact(std::string username, std::string password, std::string contactId, Delegate_t& delegate,
                  int retries)
        : AuthedCall(std::move(username), std::move(password), retries), contactId(std::move(contactId)),
          delegate(delegate)
    {
    }
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    std::string contactId;
    Delegate_t& delegate;
};

// Fetches the contact list; the vector belongs to the attempt's result and is gone after the
// callback.
class GetContacts : public AuthedCall
{
public:
    using Delegate_t = Delegate<void(GetContacts&, const Call::RetStat&, const std::vector<VelmarContact>&)>;
    GetContacts(std::string username, std::string password, Delegate_t& delegate, int retries)
        : AuthedCall(std::move(username), std::move(password), retries), delegate(delegate)
    {
    }
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    Delegate_t& delegate;
};

// Unlike the other calls, its delegate takes the call by value, so a subscriber may keep or change
// its copy without touching the queued call. That copy includes the credentials.
class RenameContact : public AuthedCall
{
public:
    using Delegate_t = Delegate<void(RenameContact, const Call::RetStat&)>;
    RenameContact(std::string username, std::string password, std::string oldContactId, std::string newContactId,
                  std::string displayName, Delegate_t& delegate, int retries)
        : AuthedCall(std::move(username), std::move(password), retries), delegate(delegate),
          oldContactId(std::move(oldContactId)), newContactId(std::move(newContactId)),
          displayName(std::move(displayName))
    {
    }
    // Public, because the by-value delegate has to copy the call. The copy's `delegate` still
    // refers to the same delegate object.
    RenameContact(const RenameContact&) = default;
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    // Declared before the strings, and the constructor's initialisers follow the same order,
    // because members are initialised in the order of declaration.
    Delegate_t& delegate;
    std::string oldContactId;
    std::string newContactId;
    std::string displayName;
};

// Sends both locales with the credentials. Its subscribers must be ready for several calls, since
// each attempt is reported even when another may follow.
class UpdateLanguageProfile : public AuthedCall
{
public:
    using Delegate_t = Delegate<void(UpdateLanguageProfile&, const Call::RetStat&)>;
    UpdateLanguageProfile(std::string username, std::string password, std::string clientLocale,
                          std::string systemLocale, Delegate_t& delegate, int retries)
        : AuthedCall(std::move(username), std::move(password), retries), delegate(delegate),
          clientLocale(std::move(clientLocale)), systemLocale(std::move(systemLocale))
    {
    }
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    Delegate_t& delegate;
    std::string clientLocale;
    std::string systemLocale;
};

// Adds one category in a single attempt. The outcome carries only a code, so a subscriber that
// needs the name reads `category` from the call.
class AddCategory : public AuthedCall
{
public:
    using Delegate_t = Delegate<void(AddCategory&, const Call::RetStat&)>;
    AddCategory(std::string username, std::string password, std::string category, Delegate_t& delegate)
        : AuthedCall(std::move(username), std::move(password), 1), category(std::move(category)), delegate(delegate)
    {
    }
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    std::string category;
    Delegate_t& delegate;
};

// Same shape as AddCategory, but a distinct type, so that each delegate tells its subscribers
// which operation ended.
class DeleteCategory : public AuthedCall
{
public:
    using Delegate_t = Delegate<void(DeleteCategory&, const Call::RetStat&)>;
    DeleteCategory(std::string username, std::string password, std::string category, Delegate_t& delegate)
        : AuthedCall(std::move(username), std::move(password), 1), category(std::move(category)), delegate(delegate)
    {
    }
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    std::string category;
    Delegate_t& delegate;
};

// Carries both names, so a subscriber can update its own list from the call once the outcome shows
// success.
class RenameCategory : public AuthedCall
{
public:
    using Delegate_t = Delegate<void(RenameCategory&, const Call::RetStat&)>;
    RenameCategory(std::string username, std::string password, std::string oldCategory, std::string newCategory,
                   Delegate_t& delegate)
        : AuthedCall(std::move(username), std::move(password), 1), oldCategory(std::move(oldCategory)),
          newCategory(std::move(newCategory)), delegate(delegate)
    {
    }
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    std::string oldCategory;
    std::string newCategory;
    Delegate_t& delegate;
};

// Puts a buddy, named by the service's id and not by a SIP address, into a category. It makes one
// attempt.
class SetBuddyCategory : public AuthedCall
{
public:
    using Delegate_t = Delegate<void(SetBuddyCategory&, const Call::RetStat&)>;
    SetBuddyCategory(std::string username, std::string password, std::string buddyId, std::string category,
                     Delegate_t& delegate)
        : AuthedCall(std::move(username), std::move(password), 1), buddyId(std::move(buddyId)),
          category(std::move(category)), delegate(delegate)
    {
    }
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    std::string buddyId;
    std::string category;
    Delegate_t& delegate;
};

// Fetches the buddies grouped by category, in one attempt. The list is also passed when the
// exchange failed, so test the outcome before replacing any stored data.
class GetCategorizedBuddies : public AuthedCall
{
public:
    using Delegate_t =
        Delegate<void(GetCategorizedBuddies&, const Call::RetStat&, const std::vector<VelmarCategory>&)>;
    GetCategorizedBuddies(std::string username, std::string password, Delegate_t& delegate)
        : AuthedCall(std::move(username), std::move(password), 1), delegate(delegate)
    {
    }
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    Delegate_t& delegate;
};

// Adds several buddies with one request. Subscribers get the ids the service reports as added,
// which they can compare with `buddyList`, and the profile version from the reply. Each attempt is
// reported, so a handler must bear repeated calls.
class AddBuddies : public AuthedCall
{
public:
    using Delegate_t = Delegate<void(AddBuddies&, const Call::RetStat&, const std::vector<std::string>&,
                                     const std::string&)>;
    AddBuddies(std::string username, std::string password, std::vector<std::string> buddyList, Delegate_t& delegate,
               int retries)
        : AuthedCall(std::move(username), std::move(password), retries), delegate(delegate),
          buddyList(std::move(buddyList))
    {
    }
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    Delegate_t& delegate;
    std::vector<std::string> buddyList;
};

// Looks up many addresses with one request and passes on the users found. As each attempt is
// reported, a failed outcome need not be the final one: `retries` above 0 in the call means that
// another attempt may follow.
class SearchUserByEmail : public AuthedCall
{
public:
    using Delegate_t = Delegate<void(SearchUserByEmail&, const Call::RetStat&, const std::vector<std::string>&)>;
    SearchUserByEmail(std::string username, std::string password, std::vector<std::string> emailList,
                      Delegate_t& delegate, int retries)
        : AuthedCall(std::move(username), std::move(password), retries), delegate(delegate),
          emailList(std::move(emailList))
    {
    }
    RetStat execute(Basalt* proxy, std::mutex& callbackMutex) override;

    Delegate_t& delegate;
    std::vector<std::string> emailList;
};

} // namespace Velmar
