#pragma once

#include "velmar/useragent/sip/Stack.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vxtest {

// The SIP service side for tests, on the agent's own stack layer in the server
// role: a registrar with digest authentication that can announce a profile
// version and fail on demand, and the desktop-sharing proxy (an account that
// answers sharing requests and sends invitations and member lists). It runs its
// own thread; every setter may be called from any thread.
class FakeSipService : private Velmar::Sip::ServerRequestHandler, private Velmar::Sip::InviteSessionHandler
{
public:
    struct Options
    {
        std::string bindAddress = "127.0.0.1";
        int port = 0;                      // 0: a free port
        std::string realm = "vemvox.test";
        std::map<std::string, std::string> users; // digest user -> password
        bool requireAuth = true;
        int challengeCode = 401;           // or 407
        // The desktop-sharing proxy's account (user part, in the realm): the
        // From of its invitations and the target of sharing requests.
        std::string sharingAccount = "desktopsharing";
    };

    // One desktop-sharing dialog of the proxy: a request it took, or an
    // invitation it sent.
    struct SharingDialog
    {
        std::string request;            // the request's description (requests only)
        std::vector<std::string> answers; // descriptions the agent answered with, in order
        int finalCode = 0;              // the final answer to our INVITE (invitations)
        bool connected = false;
        bool ended = false;
        std::vector<int> offerRefusals; // codes of re-offers the agent refused
    };

    struct Binding
    {
        std::string contact;               // the contact's URI
        int expires = 0;
    };

    explicit FakeSipService(Options options);
    ~FakeSipService() override;

    int port() const { return mPort; }
    const std::string& address() const { return mOptions.bindAddress; }
    // "sip:<address>:<port>"
    std::string uri() const;

    // Value of the version header put into every 2xx to REGISTER; empty: none.
    void setVersion(const std::string& version);
    // The next `count` REGISTERs are answered with `code` (and Retry-After when set).
    void failNext(int code, int count = 1, int retryAfter = 0);
    // Every REGISTER is answered with `code` until cleared (0).
    void failAlways(int code);
    // REGISTERs are left unanswered while set.
    void setSilent(bool silent);
    // Expiry granted at most; 0 for what the client asked.
    void setMaxExpires(int seconds);
    void setPassword(const std::string& user, const std::string& password);
    // Forgets every nonce issued so far: credentials built on one are then
    // answered with a stale challenge.
    void expireNonces();

    // --- the desktop-sharing proxy --------------------------------------------
    // "sip:<sharingAccount>@<realm>"
    std::string sharingUri() const;
    // How the next sharing requests are answered: 200 with `sdp`, or `code`.
    void setSharingAnswer(const std::string& sdp, int code = 200);
    // Sends an invitation with `sdp` from the proxy's account to `target` (the
    // agent's contact); the id of its dialog.
    int inviteToSharing(const std::string& target, const std::string& sdp);
    // A new offer (member lists) in a sharing dialog.
    void reofferSharing(int dialog, const std::string& sdp);
    void endSharing(int dialog);
    // Dialog ids in the order they began (requests and invitations).
    std::vector<int> sharingDialogs() const;
    SharingDialog sharing(int dialog) const;

    // REGISTER requests received (challenged ones included).
    int registerCount() const;
    // Answers sent, in order ("200", "401" ...).
    std::vector<int> answers() const;
    std::vector<Velmar::SipMessage> registers() const;
    std::vector<Binding> bindings(const std::string& aor) const;
    // Blocks until at least `count` REGISTERs arrived or `ms` passed.
    bool waitForRegisters(int count, int ms) const;

private:
    void onRequest(Velmar::Sip::ServerRequestHandle h, const Velmar::SipMessage& request) override;
    // True when the request carries valid credentials; `stale` tells a
    // credential over a forgotten nonce from a wrong one.
    bool authorized(const Velmar::SipMessage& request, bool& stale);
    // The sharing proxy's invite sessions.
    void onNewSession(Velmar::Sip::ServerInviteSessionHandle h, const Velmar::Sip::Contents& offer,
                      const Velmar::SipMessage& invite) override;
    void onOffer(Velmar::Sip::InviteSessionHandle h, const Velmar::SipMessage& msg,
                 const Velmar::Sip::Contents& offer) override;
    void onConnected(Velmar::Sip::InviteSessionHandle h, const Velmar::SipMessage& msg) override;
    void onAnswer(Velmar::Sip::InviteSessionHandle h, const Velmar::SipMessage& msg,
                  const Velmar::Sip::Contents& answer) override;
    void onOfferRejected(Velmar::Sip::InviteSessionHandle h, const Velmar::SipMessage& response) override;
    void onTerminated(Velmar::Sip::InviteSessionHandle h, Velmar::Sip::InviteEndReason reason,
                      const Velmar::SipMessage& msg) override;
    // The dialog of a handle, or 0.
    int dialogOf(const Velmar::Sip::InviteSessionHandle& h) const;
    // Runs on the service's thread, which owns the stack.
    void post(std::function<void()> job);
    std::string challenge(bool stale);
    void run();

    Options mOptions;
    int mPort = 0;
    std::unique_ptr<Velmar::Sip::Stack> mStack;
    std::thread mThread;
    std::atomic<bool> mStop{false};

    mutable std::mutex mMutex;
    mutable std::condition_variable mCondition;
    std::string mVersion;
    std::deque<std::pair<int, int>> mFailures; // code, retry-after
    int mFailAlways = 0;
    bool mSilent = false;
    int mMaxExpires = 0;
    int mRegisterCount = 0;
    std::vector<int> mAnswers;
    std::vector<Velmar::SipMessage> mRegisters;
    std::map<std::string, std::vector<Binding>> mBindings;
    std::map<std::string, bool> mNonces; // issued nonces

    std::deque<std::function<void()>> mJobs;
    std::string mSharingAnswer;
    int mSharingCode = 200;
    int mNextDialog = 0;
    std::vector<int> mDialogOrder;
    std::map<int, SharingDialog> mDialogs;
    std::map<int, Velmar::Sip::InviteSessionHandle> mHandles;
};

// A port on `address` where UDP and TCP are both free right now (3000-4999).
int freePort(const std::string& address = "127.0.0.1");

} // namespace vxtest
