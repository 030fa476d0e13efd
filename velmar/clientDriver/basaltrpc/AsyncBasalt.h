#pragma once

#include "velmar/clientDriver/basaltrpc/Basalt.h"
#include "velmar/clientDriver/basaltrpc/Call.h"

#include "base/Fifo.h"
#include "base/ThreadIf.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velmar {

class SocketGuard;

// Runs the core's account-service calls on a thread of its own: one queue,
// taken in order; each call against a proxy made when first needed, retried
// after a pause, and moved on to the next service address when the current
// one cannot be reached. Outcomes arrive through the result delegates, on the
// worker thread, under `callbackMutex`.
class AsyncBasalt : public vx::ThreadIf
{
public:
    struct UrlEntry
    {
        bool plainHttp = false;
        std::string url;
    };

    // Time limits of one attempt and the pause after a failed one. A stalled
    // service or proxy costs at most these, never the worker or the exit.
    struct Timing
    {
        int connectSeconds = 10;
        int sendSeconds = 30;
        int receiveSeconds = 30;
        int pauseMs = 1000;
    };

    // Copies everything; builds no address list and starts no thread.
    AsyncBasalt(std::vector<std::string> serviceUrls, bool plainHttp, std::string proxyHost, int proxyPort,
                std::string proxyUser, std::string proxyPassword);
    // Stops the thread: calls still queued are dropped unexecuted, the call in
    // progress ends with its current attempt (cut short if it is on the
    // network).
    ~AsyncBasalt() override;

    // Builds the address list and starts the thread. Subscribe to the
    // delegates before.
    void run();

    // The result delegates (see Call.h for their signatures).
    AcceptPendingBuddy::Delegate_t acceptPendingBuddyReturned;
    RejectPendingBuddy::Delegate_t rejectPendingBuddyReturned;
    Login::Delegate_t loginReturned;
    RemoveBuddy::Delegate_t removeBuddyReturned;
    AddBuddy::Delegate_t addBuddyReturned;
    GetContext::Delegate_t getContextReturned;
    AddUser::Delegate_t addUserReturned;
    AddUser1::Delegate_t addUser1Returned;
    ChangePasswd::Delegate_t changePasswdReturned;
    GetBuddies::Delegate_t getBuddiesReturned;
    CoBranderUrl::Delegate_t coBranderUrlReturned;
    AddContact::Delegate_t addContactReturned;
    RemoveContact::Delegate_t removeContactReturned;
    GetContacts::Delegate_t getContactsReturned;
    RenameContact::Delegate_t renameContactReturned;
    AddBuddies::Delegate_t addBuddiesReturned;
    SearchUserByEmail::Delegate_t searchUserByEmailReturned;
    UpdateLanguageProfile::Delegate_t updateLanguageProfileReturned;
    AddCategory::Delegate_t addCategoryReturned;
    DeleteCategory::Delegate_t deleteCategoryReturned;
    RenameCategory::Delegate_t renameCategoryReturned;
    SetBuddyCategory::Delegate_t setBuddyCategoryReturned;
    GetCategorizedBuddies::Delegate_t getCategorizedBuddiesReturned;

    // The queue operations; none waits for the service.
    void login(const std::string& username, const std::string& password, const std::string& invitation);
    void acceptPendingBuddy(const std::string& username, const std::string& password, const std::string& buddyAor);
    void rejectPendingBuddy(const std::string& username, const std::string& password, const std::string& buddyAor);
    void getBuddies(int mode, const std::string& username, const std::string& password);
    void addBuddy(const std::string& username, const std::string& password, const std::string& buddyId);
    void removeBuddy(const std::string& username, const std::string& password, const std::string& buddyAor);
    void addUser(const std::string& username, const std::string& password, const std::string& displayName,
                 const std::string& email, const std::string& clientLocale, const std::string& systemLocale);
    void addUser1(const std::string& username, const std::string& password, const std::string& hashedPassword,
                  const std::string& displayName, const std::string& email, const std::string& clientLocale,
                  const std::string& systemLocale);
    void changePassword(const std::string& username, const std::string& password, const std::string& newPassword,
                        const std::string& newHashedPassword, bool useHashed);
    void addContact(const std::string& username, const std::string& password, const std::string& contactId,
                    const std::string& displayName);
    void removeContact(const std::string& username, const std::string& password, const std::string& contactId);
    void getContacts(const std::string& username, const std::string& password);
    void renameContact(const std::string& username, const std::string& password, const std::string& oldContactId,
                       const std::string& newContactId, const std::string& displayName);
    void updateLanguageProfile(const std::string& username, const std::string& password,
                               const std::string& clientLocale, const std::string& systemLocale);
    void addCategory(const std::string& username, const std::string& password, const std::string& category);
    void deleteCategory(const std::string& username, const std::string& password, const std::string& category);
    void renameCategory(const std::string& username, const std::string& password, const std::string& oldCategory,
                        const std::string& newCategory);
    void setBuddyCategory(const std::string& username, const std::string& password, const std::string& buddyId,
                          const std::string& category);
    void getCategorizedBuddies(const std::string& username, const std::string& password);
    void addBuddies(const std::string& username, const std::string& password,
                    const std::vector<std::string>& buddyList);
    void searchUserByEmail(const std::string& username, const std::string& password,
                           const std::vector<std::string>& emailList);
    void getContext();
    void getCoBranderUrl(int coBranderId);

    // Takes ownership. After shutdown has begun the call is dropped at once.
    void post(Call* call);

    // New HTTP proxy settings (empty host: none). They reach the worker's
    // proxy before its next attempt.
    void setProxy(const std::string& host, int port, const std::string& user, const std::string& password);
    // The service address in use.
    UrlEntry currentServiceUrl() const;
    // The HTTP proxy settings in force (empty host: none).
    void proxySettings(std::string& host, int& port, std::string& user, std::string& password);
    // A proxy of its own for a caller that talks to the service on its own
    // thread: pointed at the address in use, with the worker's CA file, time
    // limits (Timing) and keep-alive, and with the worker's HTTP proxy
    // settings when `useHttpProxy` is set and they name a host and a port.
    std::unique_ptr<Basalt> makeSyncProxy(bool useHttpProxy);
    // The service addresses as run() made them.
    std::vector<UrlEntry> urlList() const;

    // The CA certificate file for TLS service addresses; set before run(). It
    // comes with the program's data (kCaFileName), whose folder only the
    // program knows at run time. None set: TLS addresses trust nothing.
    void setCaFile(const std::string& path) { mCaFile = path; }
    static constexpr const char* kCaFileName = "root_cert_vemvox.pem";
    // Set before run().
    void setTiming(const Timing& timing) { mTiming = timing; }

    // Held while a result delegate fires.
    std::mutex callbackMutex;

protected:
    void thread() override;

private:
    void buildUrlList();
    void createProxy();
    void prepareConnection(Basalt& proxy, bool plainHttp);
    void applyProxySettings();

    vx::Fifo<std::unique_ptr<Call>> mCalls;
    std::unique_ptr<Basalt> mProxy;
    mutable std::mutex mUrlMutex;
    std::vector<UrlEntry> mUrlList;
    std::vector<std::string> mServiceUrls;
    bool mPlainHttp;

    std::mutex mSettingsMutex;
    std::string mProxyHost;
    int mProxyPort;
    std::string mProxyUser;
    std::string mProxyPassword;
    bool mSettingsChanged = false;

    int mUrlIndex = 0;
    std::string mCaFile;
    Timing mTiming;
    std::shared_ptr<SocketGuard> mGuard;
};

} // namespace Velmar
