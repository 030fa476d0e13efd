#pragma once

#include "soapStub.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vxtest {

// An account service for tests: the server side of the account-service schema
// over HTTP or HTTPS on a loopback address, with accounts, buddies,
// categories, contacts and invitations held in memory, and scripted
// misbehaviour (delays, HTTP errors, SOAP faults, raw replies, dropped
// connections, replies that never come).
//
// Control surface, usable from GoogleTest in-process (and from the command
// line through vx-fake-account-service, see README.md):
//   - construct with Options, then url() is where it listens (port 0 picks one);
//   - addAccount()/account() seed and inspect the data;
//   - script() queues one behaviour for the next matching request;
//   - requests() lists the operations received, in order.
class FakeAccountService
{
public:
    struct Options
    {
        std::string address = "127.0.0.1";
        int port = 0;           // 0: a free port
        std::string tlsKeyFile; // key and certificate (PEM); empty: plain HTTP
        std::string path = "velmarService";
    };

    struct Buddy
    {
        std::string nickname;
        SoapFriendStatus status = VelBoth;
        std::string category;
    };

    struct Account
    {
        std::string password;
        std::string hashedPassword;
        std::string displayName;
        std::string email;
        std::string clientLocale;
        std::string systemLocale;
        bool confirmed = true;
        int companyId = 0;
        std::string profileVersion = "1";
        std::map<std::string, Buddy> buddies;
        std::vector<std::string> categories;
        std::map<std::string, std::string> contacts; // contact id -> display name
        std::vector<std::string> invitations;        // e-mail addresses invited
    };

    // One scripted behaviour, used up by the first request it matches.
    struct Script
    {
        enum Action
        {
            Delay,      // wait `value` ms, then answer normally
            HttpStatus, // answer with HTTP status `value` and `text` as body
            SoapFault,  // answer with a SOAP 1.1 Fault: code `text`, string "scripted fault"
            RawBody,    // answer 200 with `text` as the whole XML body
            RawReply,   // send `text` as it stands (status line, headers and all)
            Drop,       // close the connection without answering
            Stall,      // never answer (until the service stops)
        };
        Action action = Delay;
        int value = 0;
        std::string text;
        std::string operation; // e.g. "login"; empty matches any
    };

    explicit FakeAccountService(Options options);
    FakeAccountService() : FakeAccountService(Options()) {}
    ~FakeAccountService();
    FakeAccountService(const FakeAccountService&) = delete;
    FakeAccountService& operator=(const FakeAccountService&) = delete;

    int port() const { return mPort; }
    // "http(s)://address:port/path".
    std::string url() const;
    // "address:port" without scheme (a bare service address).
    std::string hostPort() const;

    void addAccount(const std::string& id, const std::string& password, const std::string& displayName = "",
                    const std::string& hashedPassword = "");
    Account account(const std::string& id) const;
    bool hasAccount(const std::string& id) const;
    void setAccount(const std::string& id, const Account& account);

    // What getContext and login return besides the account's own fields.
    void setContext(const VelmarSoapResult& context);

    void script(Script s);
    std::vector<std::string> requests() const;
    int requestCount(const std::string& operation) const;
    // Connections accepted so far.
    int connections() const { return mConnections.load(); }
    // Waits until `n` requests have arrived or `ms` passed; true when they did.
    bool waitForRequests(std::size_t n, int ms) const;

    void stop();

private:
    struct Connection;
    void acceptLoop();
    void serveConnection(struct soap* soap);
    int serveRequest(struct soap* soap);
    bool takeScript(const std::string& op, Script& out);
    int dispatch(struct soap* soap, const std::string& op);

    Options mOptions;
    int mPort = 0;
    struct soap* mMaster = nullptr;
    std::thread mAcceptThread;
    std::atomic<bool> mStopping{false};
    std::atomic<int> mConnections{0};

    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::map<std::string, Account> mAccounts;
    VelmarSoapResult mContext;
    std::deque<Script> mScripts;
    std::vector<std::string> mRequests;
    std::set<int> mOpenSockets;
    std::vector<std::thread> mWorkers;
    int mInvitationCounter = 0;
};

} // namespace vxtest
