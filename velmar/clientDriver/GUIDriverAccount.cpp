// Account operations, the contact list, invitations, phone-book contacts and
// categories. Results of the service worker reach this state only on the GUI
// thread: each handler copies its outcome into a job for postToGui.

#include "velmar/clientDriver/GUIDriver.h"

#include "base/Log.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/IVelmarPreferences.h"
#include "velmar/clientDriver/MachineEvents.h"
#include "velmar/clientDriver/basaltrpc/Basalt.h"
#include "velmar/clientDriver/basaltrpc/SoapErrors.h"
#include "velmar/useragent/IUserAgent.h"

#include <algorithm>
#include <cctype>

#define VX_SUBSYSTEM ::vx::Log::SM

namespace Velmar {

namespace {

// Lowers one byte at a time, which suits account ids. Bytes of a multi-byte character are left to
// the current C locale.
std::string lower(std::string s)
{
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Gives an empty name and the spelling "uncategoried" one shared key, "uncategorized", and returns
// other names unchanged. Loaded lists and category replies both pass through here, so a buddy
// without a category has the same key in both.
std::string normaliseCategory(const std::string& name)
{
    return name.empty() || name == "uncategoried" ? "uncategorized" : name;
}

// A reply counts as a success only when the call itself got through (soapError 0) and the service
// accepted the request (code 0). Handlers that must tell the two failures apart test the fields
// themselves.
bool ok(const Call::RetStat& r)
{
    return r.soapError == 0 && r.code == 0;
}

} // namespace

// Tells a reply handler whether the session that sent the request is over. It is called inside the
// posted job, not before posting, because a sign-out or a change of account can happen while the
// job waits.
bool GUIDriver::fromEarlierSession(const std::string& asker) const
{
    // The account is compared first: if A asks, signs out and B signs in, the application state
    // looks signed in again and only the id shows that the reply is A's.
    if (asker != mPreferences->accountId())
    {
        InfoLog(<< "Dropping a result asked for by an account that has signed out since");
        return true;
    }
    // The same account id is not enough, since the preferences can still name the account after
    // sign-out. Only these four states count as a live session, so a new signed-in state must be
    // added here or its replies are dropped.
    if (appIn(AppStates::initializing) || appIn(AppStates::registering) || appIn(AppStates::ready) || appIn(AppStates::tuning))
        return false;
    InfoLog(<< "Dropping a result that arrived while nobody is signed in");
    return true;
}

// ---- proxies -------------------------------------------------------------------------

std::unique_ptr<Basalt> GUIDriver::createServiceProxy()
{
    // proxySettings fills all three variables, but only the flag is passed on here. Host, port and
    // login reach the worker separately, through setProxy in applyProxySettings.
    bool useProxy = false;
    std::string host;
    int port = 0;
    mPreferences->proxySettings(useProxy, host, port);
    return mWorker->makeSyncProxy(useProxy);
}

// Chooses the proxy login in a fixed order: the login stored in the preferences if proxy
// authentication is enabled there, then the user and password passed in, then none. An enabled
// stored login therefore wins even when the caller supplies another one.
void GUIDriver::applyProxySettings(const std::string& user, const std::string& password)
{
    bool useProxy = false;
    std::string host;
    int port = 0;
    mPreferences->proxySettings(useProxy, host, port);
    // With the proxy switched off, the worker gets an empty host and an empty login, which replace
    // the values set before.
    if (!useProxy)
        mWorker->setProxy(std::string(), 8080, std::string(), std::string());
    else if (mPreferences->userProxyEnableAuth())
        mWorker->setProxy(host, port, mPreferences->userProxyUserName(), mPreferences->userProxyPassword());
    else if (!user.empty())
        mWorker->setProxy(host, port, user, password);
    else
        mWorker->setProxy(host, port, std::string(), std::string());
}

// ---- synchronous operations -----------------------------------------------------------

namespace {

// Runs one synchronous service operation: the caller's proxy or a new one.
template <typename F>
int withProxy(GUIDriver& core, Basalt* given, F&& body)
{
    // Owns a proxy made here until the body has returned. A proxy given by the caller is only
    // borrowed and is not destroyed.
    std::unique_ptr<Basalt> own;
    Basalt* proxy = given;
    if (!proxy)
    {
        own = core.createServiceProxy();
        proxy = own.get();
    }
    // The bodies passed in declare no return type, so all returns within one body must deduce to
    // the same type. That is why they cast Result values to int next to a plain return 0.
    return body(*proxy);
}

} // namespace

// Sets a password for the named account without using the signed-in account's credential.
// Preferences and user agent stay untouched, and the result is the service's code mapped by
// toResult, or ServerError if the request was not sent or did not get through.
int GUIDriver::resetPassword(const std::string& account, const std::string& newPassword)
{
    InfoLog(<< "Resetting password");
    // A new password for an account the caller need not own: it travels only
    // over TLS, never to a plain-HTTP service address.
    if (mWorker->currentServiceUrl().plainHttp)
    {
        WarningLog(<< "Password reset refused: the service address is not HTTPS");
        return static_cast<int>(ServerError);
    }
    return withProxy(*this, nullptr, [&](Basalt& proxy) {
        SoapErrorCode code = SoapOk;
        int err;
        if (mPreferences->disableHashedPwd())
            err = proxy.ns__resetPassword(account, newPassword, code);
        else
        {
            // The hash domain is the web domain without its scheme.
            const std::string domain = webDomain();
            const std::string::size_type slash = domain.find('/');
            // Without a slash the host cannot be separated from the scheme, so the operation ends
            // before anything is sent.
            if (slash == std::string::npos)
                return static_cast<int>(ServerError);
            // std::min keeps the start within the string, because substr throws when it lies past
            // the end. For "a/" the start would be 3 with a size of 2, and the result is an empty
            // host instead.
            const std::string host = domain.substr(std::min(domain.size(), slash + 2));
            err = proxy.ns__resetPassword1(account, newPassword, mPreferences->hashPassword(account, host, newPassword),
                                           code);
        }
        if (err != 0)
        {
            logSoapError("reset password", err, proxy.faultString());
            return static_cast<int>(ServerError);
        }
        const int mapped = toResult(code);
        InfoLog(<< "reset password server code: " << mapped);
        return mapped;
    });
}

// Changes the password at the service first, and only then in the user agent and the preferences,
// so a failure leaves the local password as it was. The cookie is written only on success. The
// call blocks; changePasswordAsync is the posted counterpart.
int GUIDriver::changePassword(const std::string& newPassword, std::string& cookie)
{
    InfoLog(<< "Changing password");
    return withProxy(*this, nullptr, [&](Basalt& proxy) {
        // Read once and used for both the service call and the user agent, so the two cannot
        // disagree on whether the plain password or the hash is in use.
        const bool plain = mPreferences->disableHashedPwd();
        const std::string account = mPreferences->accountId();
        const std::string newHash = mPreferences->hashPassword(account, mPreferences->sipDomain(), newPassword);
        VelmarSoapResult result{};
        const int err = plain ? proxy.ns__changePassword(account, mPreferences->password(), newPassword, result)
                              : proxy.ns__changePassword1(account, mPreferences->hashedPassword(), newPassword,
                                                          newHash, result);
        if (err != 0)
        {
            logSoapError("changing password", err, proxy.faultString());
            return static_cast<int>(ServerError);
        }
        if (result.errCode != 0)
        {
            WarningLog(<< "SOAP server returns error on setting password [ns__changePassword()]");
            return static_cast<int>(toResult(result.errCode));
        }
        cookie = result.idCookie;
        // There may be no user agent. If there is one, it receives the same form of the password
        // that was sent to the service: plain text when hashing is disabled, otherwise the new
        // hash.
        if (mUserAgent)
            mUserAgent->changePassword(plain ? newPassword : newHash);
        // The current remember-me choice is passed along so that changing the password does not
        // change that setting.
        mPreferences->setPassword(newPassword, mPreferences->rememberMe());
        return 0;
    });
}

// Renames the account at the service and then locally. Presence and listeners are updated only
// after the service has accepted the name, so a refused name is not shown.
int GUIDriver::setDisplayName(const std::string& name)
{
    InfoLog(<< "Set display name: " << name);
    return withProxy(*this, nullptr, [&](Basalt& proxy) {
        SoapErrorCode code = SoapOk;
        // A nonzero return means that the call failed and code holds no answer. Only when it is
        // zero does code tell whether the service accepted the name.
        if (const int err = proxy.ns__setDisplayName(mPreferences->accountId(), credential(), name, code))
        {
            logSoapError("set display name", err, proxy.faultString());
            return static_cast<int>(ServerError);
        }
        if (code != 0)
        {
            WarningLog(<< "[setDisplayName]SOAP server returns error: " << code << " => " << toResult(code));
            return static_cast<int>(toResult(code));
        }
        // The present status, call status and status text are passed back in so that only the name
        // changes.
        setOwnPresence(mStatus, mCallStatus, mStatusText, name);
        displayNameChanged(name);
        return 0;
    });
}

// Sends one invitation mail through the caller's proxy, or through a new one when given is null.
// Success and refusal both come back as the mapped service code, while a failed call gives
// ServerError.
int GUIDriver::inviteBuddyByEmail(const std::string& email, const std::string& language, Basalt* given)
{
    InfoLog(<< "send Invitation (by email): " << email);
    return withProxy(*this, given, [&](Basalt& proxy) {
        SoapErrorCode code = SoapOk;
        if (const int err = proxy.ns__inviteBuddyByEmail(mPreferences->accountId(), credential(), email, language, code))
        {
            logSoapError("invite buddy by email", err, proxy.faultString());
            return static_cast<int>(ServerError);
        }
        return static_cast<int>(toResult(code));
    });
}

// The whole list goes out in a single call with a single code, so the caller cannot learn from the
// result which address caused a refusal.
int GUIDriver::inviteBuddiesByEmail(const std::vector<std::string>& emails, const std::string& language,
                                    Basalt* given)
{
    for (const std::string& e : emails)
        InfoLog(<< "send Invitations (by emailList): " << e);
    return withProxy(*this, given, [&](Basalt& proxy) {
        SoapErrorCode code = SoapOk;
        if (const int err =
                proxy.ns__inviteBuddyListByEmail(mPreferences->accountId(), credential(), emails, language, code))
        {
            logSoapError("invite buddy by email", err, proxy.faultString());
            return static_cast<int>(ServerError);
        }
        return static_cast<int>(toResult(code));
    });
}

// Asks the service for an invitation link. The url is assigned only on success, so on an error the
// caller's string keeps its old value.
int GUIDriver::createInvitation(const std::string& email, const std::string& language, std::string& url,
                                Basalt* given)
{
    InfoLog(<< "create an invitation for " << email);
    return withProxy(*this, given, [&](Basalt& proxy) {
        CreateInvitationResult result{};
        if (const int err = proxy.ns__createInvitation(mPreferences->accountId(), credential(), email, language,
                                                       mPreferences->coBrandId(), result))
        {
            logSoapError("create invitation by email", err, proxy.faultString());
            return static_cast<int>(ServerError);
        }
        if (result.errCode != 0)
        {
            WarningLog(<< "create inviatation by email failed,SOAP server returns error: " << toResult(result.errCode));
            return static_cast<int>(toResult(result.errCode));
        }
        url = result.invitationUrl;
        return 0;
    });
}

// Failed stands both for an empty locale, in which case nothing is sent, and for a call that did
// not get through. Otherwise the service's own code is returned without passing through toResult.
int GUIDriver::updateLanguageProfile(const std::string& clientLocale, const std::string& systemLocale)
{
    if (clientLocale.empty() || systemLocale.empty())
        return Failed;
    return withProxy(*this, nullptr, [&](Basalt& proxy) {
        SoapErrorCode code = SoapOk;
        if (proxy.ns__updateLanguageProfile(mPreferences->accountId(), credential(), clientLocale, systemLocale, code))
            return static_cast<int>(Failed);
        return static_cast<int>(code);
    });
}

// Returns false for a failed call and for a service error alike, and leaves out untouched in both
// cases. It handles the proxy itself because withProxy returns an int.
bool GUIDriver::searchKeyword(const std::string& keyword, KeywordSearchResult& out, Basalt* given)
{
    std::unique_ptr<Basalt> own = given ? nullptr : createServiceProxy();
    Basalt* proxy = given ? given : own.get();
    SearchKeywordResult result{};
    const int err = proxy->ns__searchKeyword(keyword, result);
    if (err != 0 || result.errCode != 0)
    {
        // The proxy has a fault text only if the call itself failed. With err 0 the error lies in
        // result.errCode, so a fixed text is logged.
        logSoapError("search keyword", err, err ? proxy->faultString() : "server error");
        return false;
    }
    out.matchedItems = result.matchedItems;
    out.sipUri = result.sipUri;
    out.promotionUrl = result.promotionUrl;
    return true;
}

// ---- posted operations ----------------------------------------------------------------

void GUIDriver::addUser(const std::string& account, const std::string& email, const std::string& password,
                        const std::string& displayName, const std::string& clientLocale,
                        const std::string& systemLocale)
{
    // The lowered id is used both as the account name and as input to the password hash. Hashing
    // the name as typed would give a hash that belongs to a different spelling.
    const std::string id = lower(account);
    if (mPreferences->disableHashedPwd())
        mWorker->addUser(id, password, displayName, email, clientLocale, systemLocale);
    else
        mWorker->addUser1(id, password, mPreferences->hashPassword(id, mPreferences->sipDomain(), password), displayName,
                          email, clientLocale, systemLocale);
}

// Posts the change and returns at once. The local password is not touched here but in
// onChangePasswdReturned, once the service has accepted the new one.
void GUIDriver::changePasswordAsync(const std::string& newPassword)
{
    const bool hashed = !mPreferences->disableHashedPwd();
    const std::string account = mPreferences->accountId();
    mWorker->changePassword(account, mPreferences->password(), newPassword,
                            hashed ? mPreferences->hashPassword(account, mPreferences->sipDomain(), newPassword)
                                   : std::string(),
                            hashed);
}

void GUIDriver::updateLanguageProfileAsync(const std::string& clientLocale, const std::string& systemLocale)
{
    mWorker->updateLanguageProfile(mPreferences->accountId(), credential(), clientLocale, systemLocale);
}

void GUIDriver::requestCoBranderUrl(int coBranderId)
{
    mWorker->getCoBranderUrl(coBranderId);
}

// Both sign-up calls, with and without the hash, end here.
void GUIDriver::reportSignUp(const Call::RetStat& r)
{
    // The values are copied out first because the job runs later on the GUI thread, when the reply
    // object may be gone.
    const int soapError = r.soapError;
    const int code = r.code;
    const std::string text = r.text();
    postToGui([this, soapError, code, text] {
        Result result;
        if (soapError != 0)
        {
            logSoapError("adding user", soapError, text);
            result = ServerError;
        }
        else
        {
            result = toResult(code);
            InfoLog(<< "adding user server code: " << result);
        }
        userAdded(result);
    });
}

void GUIDriver::onAddUserReturned(AddUser&, const Call::RetStat& r)
{
    reportSignUp(r);
}

void GUIDriver::onAddUser1Returned(AddUser1&, const Call::RetStat& r)
{
    reportSignUp(r);
}

// Completes changePasswordAsync. Both passwords and the hashed flag are taken from the call, not
// from the preferences, so a setting changed in the meantime cannot alter which form the user
// agent receives.
void GUIDriver::onChangePasswdReturned(ChangePasswd& call, const Call::RetStat& r, const std::string& cookie)
{
    const int soapError = r.soapError;
    const int code = r.code;
    const std::string text = r.text();
    const std::string newPassword = call.newPassword;
    const std::string newHash = call.newHashedPassword;
    const bool hashed = call.useHashed;
    const std::string asker = call.username;
    postToGui([=, this] {
        // The new password and the cookie are the asking account's: another
        // account signed in since must not take them for its own.
        if (asker != mPreferences->accountId())
        {
            InfoLog(<< "Dropping a password change of an account that has signed out since");
            return;
        }
        // Each of the three outcomes reports through passwordChanged, but only code 0 changes the
        // user agent and the preferences.
        if (soapError != 0)
        {
            logSoapError("changing password", soapError, text);
            passwordChanged(ServerError, cookie);
        }
        else if (code == 0)
        {
            if (mUserAgent)
                mUserAgent->changePassword(hashed ? newHash : newPassword);
            mPreferences->setPassword(newPassword, mPreferences->rememberMe());
            passwordChanged(Ok, cookie);
        }
        else
        {
            WarningLog(<< "SOAP server returns error on setting password [ns__changePassword()]");
            passwordChanged(toResult(code), cookie);
        }
    });
}

void GUIDriver::onCoBranderUrlReturned(CoBranderUrl& call, const Call::RetStat& r, const std::string& url)
{
    // A failed request ends silently: coBranderUrlReceived is raised only with a URL the service
    // has returned.
    if (!ok(r))
        return;
    const int id = call.coBranderId;
    postToGui([this, id, url] { coBranderUrlReceived(id, url); });
}

void GUIDriver::onUpdateLanguageProfileReturned(UpdateLanguageProfile&, const Call::RetStat& r)
{
    // A call that did not get through is dropped without notice, while a refusal by the service is
    // reported with its mapped result.
    if (r.soapError != 0)
        return;
    const Result result = toResult(r.code);
    postToGui([this, result] { languageProfileUpdated(result); });
}

// ---- buddy records ---------------------------------------------------------------------

bool GUIDriver::addBuddyRecord(const BuddyState& record, bool notify)
{
    // Adds a record and its machine, or returns false and leaves an existing record exactly as it
    // is. Callers use the result to tell new buddies from known ones; to change a known buddy they
    // need findBuddyRecord.
    const std::string address = record.aor();
    {
        // Check, machine registration and insertion share one lock, so two callers cannot both
        // find the address free and register two machines for it.
        std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
        if (mBuddies.count(address))
            return false;
        InfoLog(<< "adding buddy machines for " << address);
        registerMachine(mBuddyCallMePrototype->clone(address));
        mBuddies.emplace(address, record);
    }
    // Listeners are called after the lock is released. Bulk loads pass false here and announce the
    // whole list once at the end, instead of once per buddy.
    if (notify)
        buddyUpdated(address);
    return true;
}

// The counterpart of addBuddyRecord and ensurePublishMachine: it releases the machines both may
// have registered for the address, then erases the record. An unknown address changes nothing, so
// a repeated removal does no harm.
void GUIDriver::removeBuddyRecord(const std::string& address)
{
    InfoLog(<< "removing buddy machines for " << address);
    std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
    auto it = mBuddies.find(address);
    if (it == mBuddies.end())
        return;
    releaseMachine(MachineTypes::buddyCallMe(), address, false);
    releaseMachine(MachineTypes::callMe(), address, false);
    mBuddies.erase(it);
}

// Adds a placeholder for a buddy whose invitation is still open, named by its account id and with
// friendship 0. An existing record, ghost or not, is never downgraded to a placeholder.
void GUIDriver::makeGhost(const std::string& accountId, bool notify)
{
    const std::string address = accountIdToAor(accountId, mSipDomain);
    {
        std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
        if (mBuddies.count(address))
            return;
    }
    DebugLog(<< "making ghost: " << address << " for " << accountId);
    // The lock was released after the check above, so another record may have appeared since.
    // addBuddyRecord checks again under its own lock.
    addBuddyRecord(BuddyState(address, accountId, BuddyState::kRawPending, 0, "Pending"), notify);
}

// Brings an existing record in line with the service's entry, and despite its name returns
// nothing. A ghost listed here has become a real buddy: its status moves from pending to unknown
// and its presence is subscribed. An unknown address is ignored.
void GUIDriver::findBuddyRecord(const VelmarBuddy& buddy, const std::string& address)
{
    bool changed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
        auto it = mBuddies.find(address);
        if (it == mBuddies.end())
            return;
        BuddyState& b = it->second;
        if (b.friendship != buddy.status)
        {
            b.friendship = buddy.status;
            changed = true;
        }
        if (b.isGhost())
        {
            // The base class member is named in full because BuddyState has a status() method of
            // its own, which hides it.
            b.IUserAgent::Buddy::status = BuddyState::kRawUnknown;
            b.textStatus = "Unknown";
            changed = true;
            subscribeBuddy(address);
        }
    }
    // The flag is carried out of the locked block so that listeners run without the lock, and are
    // not called at all when nothing differed.
    if (changed)
        buddyUpdated(address);
}

namespace {

// What a buddy is called until its presence names it: the nickname the
// service keeps for it, else its account id.
std::string serviceName(const VelmarBuddy& buddy)
{
    return buddy.nickname.empty() ? buddy.buddyId : buddy.nickname;
}

} // namespace

// The record is created before the subscription is requested, because onBuddyUpdate discards
// presence for an address that has no record.
void GUIDriver::createBuddyRecord(const VelmarBuddy& buddy, const std::string& address)
{
    addBuddyRecord(BuddyState(address, serviceName(buddy), BuddyState::kRawUnknown, buddy.status, "Unknown"), true);
    subscribeBuddy(address);
}

void GUIDriver::subscribeBuddy(const std::string& address)
{
    mMachineSet.enqueue(new SubscribeEvent(SubscribeEvent::subscribe, "presence_buddies", address, false));
}

// Registers the buddy's callMe machine at most once. Missing buddies and ghosts are skipped, so
// this must be called again after a ghost has become a real buddy, as deltaLoad does.
void GUIDriver::ensurePublishMachine(const std::string& address)
{
    std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
    auto it = mBuddies.find(address);
    if (it == mBuddies.end() || it->second.isGhost() || runtimeMachine(MachineTypes::callMe(), address))
        return;
    registerMachine(mCallMePublishPrototype->clone(address));
}

void GUIDriver::subscribeBuddyList()
{
    if (!mUserAgent)
        return;
    const std::string address = mUserAgent->buddiesUri().toString();
    // The machine is registered only the first time, and the stored address marks that this was
    // done. Later calls, after another load for instance, just queue a new subscribe event.
    if (mBuddyListSubscription.empty())
    {
        mBuddyListSubscription = address;
        registerMachine(mSubscribeBuddyPrototype->clone(address));
    }
    mMachineSet.enqueue(new SubscribeEvent(SubscribeEvent::subscribe, "presence_buddies", address, false));
}

void GUIDriver::subscribeOwnCallMes()
{
    // The suffix gives the account's own subscription a name apart from its address: account
    // "alice" becomes "alice;callme". As with the buddy list, the stored name ensures that the
    // machine is registered once.
    const std::string name = mPreferences->accountId() + ";callme";
    if (mOwnCallMeSubscription.empty())
    {
        mOwnCallMeSubscription = name;
        registerMachine(mSubscribeBuddyPrototype->clone(name));
    }
    mMachineSet.enqueue(new SubscribeEvent(SubscribeEvent::subscribe, "callme", name, true));
}

// Announces an invitation once per key. Loads and the stored invitations can both bring up the
// same one, and the second is swallowed until accepting or rejecting it removes the key.
void GUIDriver::onInvitation(const InvitationStruct& invitation)
{
    if (mAnnounced.count(invitation.first))
        return;
    // Recorded before the listeners run, so an invitation that comes in again during the callback
    // is already known. A listener that throws also leaves it marked as announced.
    mAnnounced.emplace(invitation.first, invitation);
    invitationReceived(invitation);
}

void GUIDriver::announceOutstandingInvitations()
{
    OutstandingInvitationMap outstanding;
    mPreferences->outstandingInvitations(outstanding);
    for (const auto& [key, inv] : outstanding)
    {
        // The try block is inside the loop so that a failure in one invitation does not keep the
        // remaining ones from being announced.
        try
        {
            onInvitation(InvitationStruct{inv.first, inv.second, inv.third});
        }
        catch (const vx::BaseException& e)
        {
            InfoLog(<< "Caught: " << e);
            WarningLog(<< "problem in [onInvitation(" << inv.first << ")]");
        }
    }
}

// ---- loads --------------------------------------------------------------------------------

bool GUIDriver::handleLoadedBuddy(const VelmarBuddy& buddy, bool& pending,
                                  const OutstandingInvitationMap& outstanding)
{
    // Turns one loaded entry into local state and returns true only if a new record was added. A
    // buddy already in the list therefore gives false, just as an invitation does. The pending
    // flag is set but never cleared here, so one open entry marks the whole load.
    const std::string address = accountIdToAor(buddy.buddyId, mSipDomain);
    switch (static_cast<int>(buddy.status))
    {
    case VelBoth:
    case VelIgnoredBy:
        InfoLog(<< (buddy.status == VelBoth ? "make both: " : "make ignoredBy: ") << address);
        return addBuddyRecord(BuddyState(address, serviceName(buddy), BuddyState::kRawUnknown, buddy.status, "Unknown"),
                              false);
    case VelOffered: {
        pending = true;
        bool known = false;
        // An invitation whose stored key equals the buddy id is not announced here, because
        // commonFinish announces the stored ones after the load.
        for (const auto& [key, inv] : outstanding)
            known = known || inv.first == buddy.buddyId;
        if (!known)
            onInvitation(InvitationStruct{address, buddy.buddyId, buddy.buddyId});
        return false;
    }
    // This account has invited the buddy, who has not answered yet. The record is a pending one,
    // but unlike makeGhost it carries the service's nickname and friendship status.
    case VelOfferedBy:
        pending = true;
        InfoLog(<< "make ghost: " << address);
        return addBuddyRecord(
            BuddyState(address, serviceName(buddy), BuddyState::kRawPending, VelOfferedBy, "Pending"), false);
    default:
        return false;
    }
}

// The common end of both full loads. The records must exist by now, since the publish machines are
// created from the list as it stands.
void GUIDriver::commonFinish(bool pending, bool fullLoad)
{
    // The version is stored only if no invitation is open. Otherwise the old one stays, so
    // checkProfileVersion still sees a difference at the next version event and asks for the list
    // again.
    if (!pending)
    {
        InfoLog(<< "storing profile version");
        mPreferences->setProfileVersion(mPendingProfileVersion);
        mPendingProfileVersion.clear();
    }
    else
        InfoLog(<< "pending buddies -- do not store profile version");
    const std::vector<std::string> addresses = buddyAddresses();
    // The categorized load passes false because it reports its buddies itself through
    // categorizedBuddiesReceived.
    if (fullLoad)
        buddiesUpdated(addresses);
    for (const std::string& a : addresses)
        ensurePublishMachine(a);
    subscribeBuddyList();
    subscribeOwnCallMes();
    announceOutstandingInvitations();
}

void GUIDriver::onGetCategorizedBuddiesReturned(GetCategorizedBuddies& call, const Call::RetStat& r,
                                                const std::vector<VelmarCategory>& categories)
{
    const int soapError = r.soapError;
    const int code = r.code;
    const std::string asker = call.username;
    postToGui([this, soapError, code, categories, asker] {
        if (fromEarlierSession(asker))
            return;
        if (soapError != 0)
        {
            // If the categorized call does not get through, the plain list is requested instead.
            // Mode 1 makes its reply a full load. A refusal by the service (nonzero code) has no
            // such fallback.
            requestBuddies(1);
            return;
        }
        if (code != 0)
            return;
        auto map = std::make_shared<CategoryMap>();
        OutstandingInvitationMap outstanding;
        mPreferences->outstandingInvitations(outstanding);
        bool pending = false;
        for (const VelmarCategory& c : categories)
        {
            // Handling an entry can call listeners, and a sign-out may begin meanwhile. Both loops
            // test for it so that no further buddies are added to a session that is ending.
            if (appIn(AppStates::loggedOut) || appIn(AppStates::loggingOut))
                break;
            // The entry is created even if the category has no buddies, so empty categories reach
            // the client too. An empty name and "uncategorized" add to the same list.
            std::vector<std::string>& list = (*map)[normaliseCategory(c.category)];
            for (const VelmarBuddy& b : c.buddies)
            {
                if (appIn(AppStates::loggedOut) || appIn(AppStates::loggingOut))
                    break;
                // Only buddies newly added by this load are listed; invitations and buddies that
                // already had a record are not.
                if (handleLoadedBuddy(b, pending, outstanding))
                    list.push_back(accountIdToAor(b.buddyId, mSipDomain));
            }
        }
        commonFinish(pending, false);
        categorizedBuddiesReceived(map);
    });
}

void GUIDriver::onGetBuddiesReturned(GetBuddies& call, const Call::RetStat& r, const std::vector<VelmarBuddy>& buddies)
{
    const bool success = ok(r);
    // The mode given to requestBuddies comes back with the call and decides how the reply is read:
    // 1 is a full load, any other value is a delta load that also removes buddies.
    const int mode = call.mode;
    const std::string asker = call.username;
    postToGui([this, success, mode, buddies, asker] {
        InfoLog(<< "Entering onGetBuddiesReturned()");
        if (success && !fromEarlierSession(asker))
        {
            if (mode == 1)
                loadBuddyList(buddies);
            else
                deltaLoad(buddies);
        }
        InfoLog(<< "Leaving onGetBuddiesReturned()");
    });
}

// Adds what is missing and removes nothing. Single additions are not announced; commonFinish
// reports the complete list once.
void GUIDriver::loadBuddyList(const std::vector<VelmarBuddy>& buddies)
{
    OutstandingInvitationMap outstanding;
    mPreferences->outstandingInvitations(outstanding);
    bool pending = false;
    for (const VelmarBuddy& b : buddies)
    {
        if (appIn(AppStates::loggedOut) || appIn(AppStates::loggingOut))
            break;
        handleLoadedBuddy(b, pending, outstanding);
    }
    commonFinish(pending, true);
}

// Makes the local list match the reply: entries are updated or created, and whatever is not in
// kept is dropped afterwards. If the list holds A and B and the reply confirms only A, B is
// removed. An empty successful reply thus empties the list.
void GUIDriver::deltaLoad(const std::vector<VelmarBuddy>& buddies)
{
    std::set<std::string> kept;
    for (const VelmarBuddy& b : buddies)
    {
        const std::string address = accountIdToAor(b.buddyId, mSipDomain);
        switch (static_cast<int>(b.status))
        {
        case VelBoth:
        case VelIgnoredBy: {
            bool known = false;
            {
                std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
                known = mBuddies.count(address) != 0;
            }
            if (known)
                findBuddyRecord(b, address);
            else
                createBuddyRecord(b, address);
            // Must follow the update above, because a record that is still a ghost would be passed
            // over.
            ensurePublishMachine(address);
            kept.insert(address);
            break;
        }
        // The invitation is still open, so an existing ghost must survive the sweep below. Nothing
        // is created if there is none.
        case VelOfferedBy:
            kept.insert(address);
            break;
        case VelOffered:
            onInvitation(InvitationStruct{address, b.buddyId, b.buddyId});
            break;
        case VelRejectedBy:
            // The address is not put in kept, so a record that exists for it is removed by the
            // sweep below.
            buddyRemoved(address);
            break;
        default:
            break;
        }
    }
    for (const std::string& address : buddyAddresses())
    {
        if (kept.count(address))
            continue;
        dropBuddy(address);
    }
}

// Ends the presence subscription of a buddy that is no ghost, then queues the removal. The record
// is still there on return; onRemoveBuddy erases it when the event is handled.
void GUIDriver::dropBuddy(const std::string& address)
{
    {
        std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
        auto it = mBuddies.find(address);
        if (it != mBuddies.end() && !it->second.isGhost() && mUserAgent)
        {
            try
            {
                mUserAgent->unsubscribe(address);
            }
            catch (const vx::BaseException& e)
            {
                // A failed unsubscribe is only logged, so that the buddy still leaves the list.
                WarningLog(<< "problem in [unsubscribe(" << address << ")] " << e);
            }
        }
    }
    mMachineSet.enqueue(new BuddyEvent(BuddyEvent::remove, address));
}

// The mode is not interpreted here. It travels with the call and is read again in
// onGetBuddiesReturned.
void GUIDriver::requestBuddies(int mode)
{
    mWorker->getBuddies(mode, mPreferences->accountId(), credential());
}

void GUIDriver::getCategorizedBuddies(bool)
{
    mWorker->getCategorizedBuddies(mPreferences->accountId(), credential());
}

// ---- the buddies machine's actions ---------------------------------------------------------

void GUIDriver::onRemoveBuddy(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                              const Event* event, const State&)
{
    // The cast yields null for a missing event and for one of another type, and both are ignored.
    const auto* e = dynamic_cast<const BuddyEvent*>(event);
    if (!e)
        return;
    // The record goes first, so a listener that looks at the list during buddyRemoved no longer
    // finds the buddy.
    removeBuddyRecord(e->address);
    buddyRemoved(e->address);
}

// Applies a presence document to an existing record. The decision to alert is made under the lock,
// while sound and listeners wait until it is released. Presence for an unknown address is dropped
// and does not create a buddy.
void GUIDriver::onBuddyUpdate(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                              const Event* event, const State&)
{
    const auto* e = dynamic_cast<const BuddyEvent*>(event);
    if (!e)
        return;
    const std::string key = e->state.aor();
    bool notify = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
        auto it = mBuddies.find(key);
        if (it == mBuddies.end())
        {
            InfoLog(<< "Received a notify for a non-existent buddy");
            return;
        }
        InfoLog(<< "Buddy update: " << e->state);
        // Must be read before setPresence overwrites it; it is stored below as the last status.
        const int before = it->second.status();
        // A document that names nobody (an offline buddy's) keeps the name
        // the buddy is known by.
        const std::string name = it->second.displayName();
        it->second.setPresence(e->state);
        if (!BuddyState::namesBuddy(e->state))
            it->second.IUserAgent::Buddy::displayName = name;
        it->second.setLastStatus(before);
        // The alert needs status 1, a notify request on this buddy and call status 0. If one of
        // them is missing, the request stays set for a later update.
        notify = it->second.status() == 1 && it->second.notifyMe() && it->second.callStatus() == 0;
    }
    if (notify)
    {
        InfoLog(<< "Notify fired for: " << key);
        playSound(BuddyAlert, true, false);
        // Clears the request so that the alert fires once and not again with each further update
        // in the same status.
        clearNotify(key);
        buddyOnlineNotify(key);
    }
    buddyUpdated(key);
}

void GUIDriver::checkProfileVersion(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                                    const Event* event, const State&)
{
    const auto* e = dynamic_cast<const ProfileVersionEvent*>(event);
    // An unchanged version costs no request. A different one, newer or older, asks for a delta
    // load, since mode 0 is not the full load.
    if (!e || e->version == mPreferences->profileVersion())
        return;
    InfoLog(<< "ProfileVersionEvent.getBuddyVersion() => " << e->version);
    requestBuddies(0);
}

// ---- invitations and buddies --------------------------------------------------------------

void GUIDriver::acceptBuddyInvitation(const std::string& inviter)
{
    InfoLog(<< "accept buddy invitation: " << inviter);
    // Forgetting the key lets a later invitation from the same inviter be announced again. This
    // happens at once, whether or not the service then takes the answer.
    mAnnounced.erase(inviter);
    mWorker->acceptPendingBuddy(mPreferences->accountId(), credential(), inviter);
}

void GUIDriver::rejectBuddyInvitation(const std::string& inviter)
{
    InfoLog(<< "reject buddy invitation: " << inviter);
    mAnnounced.erase(inviter);
    mWorker->rejectPendingBuddy(mPreferences->accountId(), credential(), inviter);
}

void GUIDriver::onAcceptPendingBuddyReturned(AcceptPendingBuddy& call, const Call::RetStat& r)
{
    const int soapError = r.soapError;
    const int code = r.code;
    const std::string text = r.text();
    const std::string address = call.buddyAor;
    const std::string asker = call.username;
    // Failures are logged even if the session has ended, but only a successful reply for the
    // current session adds a record.
    postToGui([=, this] {
        if (soapError != 0)
            logSoapError("accept invitation", soapError, text);
        else if (code != 0)
            WarningLog(<< "SOAP call failed to accept invitation: " << address);
        // The list shows the buddy as pending only once the service took the answer.
        if (soapError != 0 || code != 0 || fromEarlierSession(asker))
            return;
        const std::string id = aorToAccountId(address);
        if (id.empty())
            return;
        // The address is rebuilt from the account id with the current SIP domain, so that its key
        // has the same form as that of the other records.
        const std::string buddy = accountIdToAor(id, mSipDomain);
        DebugLog(<< "making PendingBuddy ghost: " << id << " for " << buddy);
        addBuddyRecord(BuddyState(buddy, id, BuddyState::kRawPending, 0, "Pending"), true);
    });
}

void GUIDriver::onRejectPendingBuddyReturned(RejectPendingBuddy& call, const Call::RetStat& r)
{
    const int soapError = r.soapError;
    const int code = r.code;
    const std::string text = r.text();
    const std::string address = call.buddyAor;
    // A rejection leaves the buddy list as it is, so the reply is only logged and no session check
    // is needed.
    postToGui([=, this] {
        if (soapError != 0)
            logSoapError("reject invitation", soapError, text);
        else if (code != 0)
            WarningLog(<< "SOAP call failed rejecting invitation: " << address);
    });
}

// Sorts an address into unknown, invited (a ghost) or real buddy. The answer is a snapshot: the
// lock is released on return and the list can change before the caller acts on it.
GUIDriver::KnownBuddy GUIDriver::knownBuddy(const std::string& address)
{
    std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
    auto it = mBuddies.find(address);
    if (it == mBuddies.end())
        return KnownBuddy::No;
    return it->second.isGhost() ? KnownBuddy::Invited : KnownBuddy::Yes;
}

void GUIDriver::asyncAddBuddy(const std::string& accountId)
{
    InfoLog(<< "asyncAddBuddy(" << accountId << ")");
    const std::string address = accountIdToAor(accountId, mSipDomain);
    // The lookup here serves only the log; the request is sent whatever it finds. The ghost is
    // added in onAddBuddyReturned after the service has agreed.
    const KnownBuddy known = knownBuddy(address);
    if (known == KnownBuddy::Invited)
        WarningLog(<< "Tried to invite a buddy that already invited " << address);
    if (known != KnownBuddy::No)
        WarningLog(<< "Tried to add a buddy that already exists " << address);
    mWorker->addBuddy(mPreferences->accountId(), credential(), accountId);
}

void GUIDriver::onAddBuddyReturned(AddBuddy& call, const Call::RetStat& r)
{
    const int soapError = r.soapError;
    const bool success = ok(r);
    const std::string id = call.buddyId;
    const std::string asker = call.username;
    postToGui([=, this] {
        InfoLog(<< "Entering onAddBuddyReturned() for " << id);
        if (fromEarlierSession(asker))
            return;
        // A ghost is added and announced only on success. The two failure branches differ just in
        // what they log, and neither changes the list.
        if (success)
            makeGhost(id, true);
        else if (soapError == SoapErr::TcpError)
            WarningLog(<< "SOAP call failure caused by RPC error (timeout, failed to connect and etc)--AddBuddy failed : "
                       << id);
        else
            WarningLog(<< "SOAP call failure caused by non-RPC error:AddBuddy failed (?) : " << id);
    });
}

// Invites a user and waits for the answer. The result is 0 for invited, 1 for no such user, 2 for
// already a buddy, 3 for already invited, and ServerError or Failed otherwise. For 2 and 3 found
// locally, no call is made.
int GUIDriver::directInvitation(const std::string& accountId)
{
    // Lowered before the lookup, so that "Bob" and "bob" lead to the same address and the same
    // record.
    const std::string id = lower(accountId);
    InfoLog(<< "directInvitation(" << id << ")");
    const std::string address = accountIdToAor(id, mSipDomain);
    switch (knownBuddy(address))
    {
    case KnownBuddy::Invited:
        WarningLog(<< "Tried to invite a buddy that already invited " << address);
        return 3;
    case KnownBuddy::Yes:
        WarningLog(<< "Tried to add a buddy that already exists " << address);
        return 2;
    case KnownBuddy::No:
        break;
    }
    std::unique_ptr<Basalt> proxy = createServiceProxy();
    VelmarSoapResult result{};
    if (proxy->ns__addBuddy(mPreferences->accountId(), credential(), id, result) != 0)
    {
        WarningLog(<< "Failed soap call to add friend: " << id);
        // Not reached is not "no such user": the caller must not offer an
        // invitation mail for it.
        return ServerError;
    }
    if (result.errCode != 0)
    {
        WarningLog(<< "SOAP server returns error to add friend: " << id);
        // 2 (AccountExists in the service's numbering) is its answer for an
        // address that belongs to no user; the list already holding the
        // contact is the same as our own "already a buddy"; any other refusal
        // is a failure, never an addition.
        if (result.errCode == ::AccountExists)
            return 1;
        if (result.errCode == ::ContactAlreadyExists)
            return 2;
        return Failed;
    }
    makeGhost(id, true);
    return 0;
}

// Adds several buddies in one blocking call. Both outputs are written only when the service
// reports 0. Failed also covers an empty list and a call that did not get through; other values
// are the service's own code.
int GUIDriver::addBuddyList(const std::vector<std::string>& ids, std::vector<std::string>& added,
                            std::string& profileVersion)
{
    if (ids.empty())
        return Failed;
    std::unique_ptr<Basalt> proxy = createServiceProxy();
    AddBuddyListResult result{};
    if (proxy->ns__addBuddyList(mPreferences->accountId(), credential(), ids, result) != 0)
        return Failed;
    if (result.errCode == 0)
    {
        // Ghosts are made for the ids the service says it added, which can be fewer than were
        // asked for. They are not announced one by one, so the caller has to refresh from the
        // returned list.
        for (const std::string& id : result.addedBuddies)
            makeGhost(id, false);
        added = result.addedBuddies;
        profileVersion = result.profileVersion;
    }
    return result.errCode;
}

void GUIDriver::addBuddiesAsync(const std::vector<std::string>& ids)
{
    mWorker->addBuddies(mPreferences->accountId(), credential(), ids);
}

void GUIDriver::onAddBuddiesReturned(AddBuddies& call, const Call::RetStat& r, const std::vector<std::string>& added,
                                     const std::string& profileVersion)
{
    const bool success = ok(r);
    const int soapError = r.soapError;
    const std::vector<std::string> asked = call.buddyList;
    const std::string asker = call.username;
    // Listeners receive the ids asked for next to the addresses actually added and can compare the
    // two. On failure buddiesAdded is not raised.
    postToGui([=, this] {
        InfoLog(<< "Entering onAddBuddiesReturned()");
        if (fromEarlierSession(asker))
            return;
        if (!success)
        {
            if (soapError == SoapErr::TcpError)
                WarningLog(<< "SOAP call failure caused by RPC error (timeout, failed to connect and etc)--AddBuddies failed");
            else
                WarningLog(<< "SOAP call failure caused by non-RPC error:AddBuddies failed (?) : ");
        }
        else
        {
            std::vector<std::string> addresses;
            for (const std::string& id : added)
            {
                makeGhost(id, false);
                addresses.push_back(accountIdToAor(id, mSipDomain));
            }
            buddiesAdded(asked, addresses, profileVersion);
        }
        InfoLog(<< "Leaving onAddBuddiesReturned()");
    });
}

void GUIDriver::removeBuddy(const std::string& buddy)
{
    InfoLog(<< "removeBuddy Aor (" << buddy << ") ");
    {
        std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
        // No request is sent for an address that is not in the list. A known buddy keeps its
        // record at this point, since the service has not confirmed the removal yet.
        if (!mBuddies.count(buddy))
            return;
    }
    mWorker->removeBuddy(mPreferences->accountId(), credential(), buddy);
}

void GUIDriver::onRemoveBuddyReturned(RemoveBuddy& call, const Call::RetStat& r)
{
    const std::string address = call.buddyAor;
    InfoLog(<< "Entering onRemoveBuddyReturned() for " << address);
    if (r.soapError == SoapErr::TcpError)
        WarningLog(<< "SOAP call failure caused by RPC error (timeout, failed to connect and etc)--RemoveBuddy failed (RpcFailed) : "
                   << address);
    else if (!ok(r))
        WarningLog(<< "SOAP call failure caused by non-RPC error--RemoveBuddy failed (?) : " << address);
    else
        // The service has dropped the contact: the list follows now rather
        // than with the next delta load, which may be a sign-in away.
        dropBuddy(address);
    InfoLog(<< "Exiting onRemoveBuddyReturned() for " << address);
}

// ---- search ------------------------------------------------------------------------------

int GUIDriver::searchUserByEmailChunked(const std::vector<std::string>& emails, std::vector<std::string>& found)
{
    // Searches in blocks of 50 addresses over one proxy and stops at the first failure. Users
    // found by earlier blocks stay in found even if a later block fails, and results are appended
    // to what the caller had there.
    if (emails.empty())
        return Failed;
    std::unique_ptr<Basalt> proxy = createServiceProxy();
    int last = 0;
    for (std::size_t i = 0; i < emails.size(); i += 50)
    {
        // The upper bound is clipped for the last block: 120 addresses give 0 to 49, 50 to 99 and
        // 100 to 119.
        const std::vector<std::string> chunk(emails.begin() + static_cast<long>(i),
                                             emails.begin() + static_cast<long>(std::min(emails.size(), i + 50)));
        SearchUserByEmailResult result{};
        if (proxy->ns__searchUserByEmail(mPreferences->accountId(), credential(), chunk, result) != 0)
            return Failed;
        last = result.errCode;
        if (last != 0)
            return last;
        found.insert(found.end(), result.foundUsers.begin(), result.foundUsers.end());
    }
    return last;
}

void GUIDriver::searchUserByEmailAsync(const std::vector<std::string>& emails)
{
    mWorker->searchUserByEmail(mPreferences->accountId(), credential(), emails);
}

void GUIDriver::onSearchUserByEmailReturned(SearchUserByEmail& call, const Call::RetStat& r,
                                            const std::vector<std::string>& found)
{
    if (!ok(r))
        return;
    const std::vector<std::string> asked = call.emailList;
    postToGui([this, asked, found] { usersFoundByEmail(asked, found); });
}

// ---- phone-book contacts -------------------------------------------------------------------

bool GUIDriver::isContact(const std::string& id)
{
    // The contacts have a mutex of their own, apart from the buddy list's. It is not recursive, so
    // this must not be called by code that already holds it.
    std::lock_guard<std::mutex> lock(mContactMutex);
    return mContacts.count(id) != 0;
}

// Returns a copy made under the lock, so the caller can walk through it while replies change the
// original.
VelmarDoc::StringMap GUIDriver::contacts()
{
    std::lock_guard<std::mutex> lock(mContactMutex);
    return mContacts;
}

// Adds a contact at the service and then to the local map. A known id returns 2 without a call,
// and the existing name is kept.
int GUIDriver::addContact(const std::string& id, const std::string& name)
{
    if (id.empty())
        return Failed;
    if (isContact(id))
        return 2;
    std::unique_ptr<Basalt> proxy = createServiceProxy();
    SoapErrorCode code = SoapOk;
    if (proxy->ns__addContact(mPreferences->accountId(), credential(), id, name, code) != 0)
        return Failed;
    // The map follows the service: a refused contact is not stored. The lock is taken only here,
    // so it is not held during the blocking call.
    if (code == 0)
    {
        std::lock_guard<std::mutex> lock(mContactMutex);
        mContacts[id] = name;
    }
    return code;
}

// The counterpart of addContact. An id missing from the local map gives ContactNotFound without
// asking the service, so the contacts have to be loaded before this is of use.
int GUIDriver::removeContact(const std::string& id)
{
    if (id.empty())
        return Failed;
    if (!isContact(id))
        return ContactNotFound;
    std::unique_ptr<Basalt> proxy = createServiceProxy();
    SoapErrorCode code = SoapOk;
    if (proxy->ns__removeContact(mPreferences->accountId(), credential(), id, code) != 0)
        return Failed;
    if (code == 0)
    {
        std::lock_guard<std::mutex> lock(mContactMutex);
        mContacts.erase(id);
    }
    return code;
}

void GUIDriver::addContactAsync(const std::string& id, const std::string& name)
{
    mWorker->addContact(mPreferences->accountId(), credential(), id, name);
}

void GUIDriver::removeContactAsync(const std::string& id)
{
    mWorker->removeContact(mPreferences->accountId(), credential(), id);
}

void GUIDriver::renameContactAsync(const std::string& oldId, const std::string& newId, const std::string& name)
{
    mWorker->renameContact(mPreferences->accountId(), credential(), oldId, newId, name);
}

void GUIDriver::getContacts()
{
    mWorker->getContacts(mPreferences->accountId(), credential());
}

void GUIDriver::onAddContactReturned(AddContact& call, const Call::RetStat& r)
{
    // A failed call and a service refusal are folded into one number for contactAdded, where 0
    // means that the contact was added.
    const int result = r.soapError != 0 ? static_cast<int>(Failed) : r.code;
    const std::string id = call.contactId;
    const std::string name = call.displayName;
    const std::string asker = call.username;
    postToGui([=, this] {
        if (fromEarlierSession(asker))
            return;
        // The inner block ends the lock before the listeners run. They may call isContact or
        // contacts, which would block forever on this non-recursive mutex if it were still held.
        if (result == 0)
        {
            std::lock_guard<std::mutex> lock(mContactMutex);
            mContacts[id] = name;
        }
        contactAdded(id, name, result);
    });
}

void GUIDriver::onRemoveContactReturned(RemoveContact& call, const Call::RetStat& r)
{
    const int result = r.soapError != 0 ? static_cast<int>(Failed) : r.code;
    const std::string id = call.contactId;
    const std::string asker = call.username;
    postToGui([=, this] {
        if (fromEarlierSession(asker))
            return;
        // The contact leaves the map before contactRemoved is raised, and a failed removal keeps
        // it.
        if (result == 0)
        {
            std::lock_guard<std::mutex> lock(mContactMutex);
            mContacts.erase(id);
        }
        contactRemoved(id, result);
    });
}

void GUIDriver::onRenameContactReturned(RenameContact call, const Call::RetStat& r)
{
    const bool success = ok(r);
    // A refusal by the service loses its own code here: listeners get 0 or Failed.
    const int result = success ? 0 : static_cast<int>(Failed);
    const std::string oldId = call.oldContactId;
    const std::string newId = call.newContactId;
    const std::string name = call.displayName;
    const std::string asker = call.username;
    postToGui([=, this] {
        if (fromEarlierSession(asker))
            return;
        if (success)
        {
            std::lock_guard<std::mutex> lock(mContactMutex);
            // Only a contact present in the map is renamed, so a rename cannot bring back one that
            // was removed while the call was under way.
            if (mContacts.count(oldId))
            {
                // With equal ids only the display name changes. Otherwise the old key is erased
                // and the name is stored under the new one, replacing an entry already there.
                if (oldId != newId)
                    mContacts.erase(oldId);
                mContacts[newId] = name;
            }
        }
        contactRenamed(oldId, newId, name, result);
    });
}

void GUIDriver::onGetContactsReturned(GetContacts& call, const Call::RetStat& r, const std::vector<VelmarContact>& list)
{
    if (!ok(r))
        return;
    const std::string asker = call.username;
    postToGui([this, list, asker] {
        if (fromEarlierSession(asker))
            return;
        auto map = std::make_shared<StringMap>();
        for (const VelmarContact& c : list)
            map->emplace(c.contactId, c.displayName);
        // An empty list is not reported, so a client waiting for contactsRetrieved gets no signal
        // when the account has no contacts.
        if (map->empty())
            return;
        {
            std::lock_guard<std::mutex> lock(mContactMutex);
            // emplace leaves existing entries alone, so a contact already in the map keeps its
            // local name. Listeners are given the names as the service sent them.
            for (const auto& [id, name] : *map)
                mContacts.emplace(id, name);
        }
        contactsRetrieved(map);
    });
}

// ---- categories ------------------------------------------------------------------------------

void GUIDriver::addCategory(const std::string& c)
{
    mWorker->addCategory(mPreferences->accountId(), mPreferences->password(), c);
}

void GUIDriver::deleteCategory(const std::string& c)
{
    mWorker->deleteCategory(mPreferences->accountId(), mPreferences->password(), c);
}

void GUIDriver::renameCategory(const std::string& oldName, const std::string& newName)
{
    mWorker->renameCategory(mPreferences->accountId(), mPreferences->password(), oldName, newName);
}

void GUIDriver::setBuddyCategory(const std::string& accountId, const std::string& category)
{
    mWorker->setBuddyCategory(mPreferences->accountId(), mPreferences->password(), accountId, category);
}

namespace {

// Maps a reply to the result the category listeners receive. A failed call has no meaningful
// service code, so it becomes ServerError without looking at r.code.
VelmarDoc::Result categoryResult(const Call::RetStat& r)
{
    return r.soapError != 0 ? VelmarDoc::ServerError : toResult(r.code);
}

} // namespace

void GUIDriver::onAddCategoryReturned(AddCategory& call, const Call::RetStat& r)
{
    const Result result = categoryResult(r);
    const std::string name = call.category;
    // Success and failure take the same path, so listeners must check the result before they show
    // the category.
    postToGui([=, this] { categoryAdded(name, result); });
}

void GUIDriver::onDeleteCategoryReturned(DeleteCategory& call, const Call::RetStat& r)
{
    const Result result = categoryResult(r);
    const std::string name = call.category;
    postToGui([=, this] { categoryDeleted(name, result); });
}

void GUIDriver::onRenameCategoryReturned(RenameCategory& call, const Call::RetStat& r)
{
    const Result result = categoryResult(r);
    const std::string oldName = call.oldCategory;
    const std::string newName = call.newCategory;
    // The new name comes first and the old one second, the reverse of renameCategory. Both are
    // strings, so the compiler would not notice a swap.
    postToGui([=, this] { categoryRenamed(newName, oldName, result); });
}

void GUIDriver::onSetBuddyCategoryReturned(SetBuddyCategory& call, const Call::RetStat& r)
{
    const Result result = categoryResult(r);
    const std::string id = call.buddyId;
    // Normalised like the names of a loaded list, so a buddy moved to the empty category is
    // reported under "uncategorized", the key the client already has from the load.
    const std::string category = normaliseCategory(call.category);
    // The call carries an account id while the client knows buddies by address, so the id is
    // converted first. This happens inside the job, where mSipDomain is read on the GUI thread.
    postToGui([=, this] { buddyCategorySet(accountIdToAor(id, mSipDomain), category, result); });
}

} // namespace Velmar
