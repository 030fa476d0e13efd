// vx-fake-account-service: the fake account service as a program, for trying
// the client by hand. See README.md beside this file.

#include "FakeAccountService.h"
#include "tests/peers/demo/DemoData.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// A signal handler may portably write a volatile sig_atomic_t, so the handler just sets this flag
// and leaves the shutdown to main().
volatile std::sig_atomic_t gStop = 0;

void onSignal(int)
{
    gStop = 1;
}

int usage()
{
    std::cerr << "usage: vx-fake-account-service [--address A] [--port P] [--tls KEY_AND_CERT.pem]\n"
                 "                              [--account ID:PASSWORD[:DISPLAY NAME]]... [--data FILE]\n"
                 "                              [--service-proxy SIP-URI] [--outbound-proxy SIP-URI]\n"
                 "                              [--base-url URL]\n";
    return 2;
}

// The demo file's accounts with their buddies (mutual friends), categories and
// phone-book contacts.
void addDemoAccounts(vxtest::FakeAccountService& service, const vxpeer::DemoData& data)
{
    for (const auto& d : data.accounts)
    {
        service.addAccount(d.id, d.password, d.displayName);
        // account() returns by value, so the changes below touch a local copy and reach the
        // service only through setAccount() at the end of the pass.
        auto account = service.account(d.id);
        account.categories = d.categories;
        for (const auto& b : d.buddies)
        {
            // A buddy whose id has no account in the demo data is still added, with the id as its
            // nickname.
            const auto* other = data.find(b.id);
            account.buddies[b.id] =
                vxtest::FakeAccountService::Buddy{other ? other->displayName : b.id, VelBoth, b.category};
        }
        // Contacts are keyed by number, so a repeated number keeps the display name that comes
        // last.
        for (const auto& c : d.contacts)
            account.contacts[c.number] = c.displayName;
        service.setAccount(d.id, account);
    }
}

} // namespace

// Returns 2 for bad arguments or unreadable demo data, 1 when an exception escapes the service
// setup or run, and 0 after a stop signal.
int main(int argc, char** argv)
{
    vxtest::FakeAccountService::Options options;
    std::vector<std::string> accounts;
    vxpeer::DemoData demo;
    VelmarSoapResult context{};
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // Options come strictly in pairs of name and value, so a trailing name without a value
        // ends in the usage text, even for a known option.
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--address")
            options.address = value;
        else if (arg == "--port")
            options.port = std::atoi(value.c_str());
        else if (arg == "--tls")
            options.tlsKeyFile = value;
        else if (arg == "--account")
            accounts.push_back(value);
        else if (arg == "--data")
        {
            std::string error;
            if (!vxpeer::loadDemoData(value, demo, error))
            {
                std::cerr << "vx-fake-account-service: " << error << "\n";
                return 2;
            }
        }
        else if (arg == "--service-proxy")
            context.serviceProxy = value;
        else if (arg == "--outbound-proxy")
            context.outboundProxy = value;
        else if (arg == "--base-url")
            context.baseUrl = value;
        else
            return usage();
    }
    try
    {
        vxtest::FakeAccountService service(options);
        service.setContext(context);
        addDemoAccounts(service, demo);
        // For "anna:pw:Anna B", c1 is 4 and c2 is 7, so the password is the 2 characters from
        // index 5 and the rest is the display name. For "anna:pw", c2 is npos and the password
        // runs to the end. Only the first two colons split, so a display name may contain colons
        // but a password may not.
        for (const auto& a : accounts)
        {
            const auto c1 = a.find(':');
            if (c1 == std::string::npos)
                return usage();
            const auto c2 = a.find(':', c1 + 1);
            service.addAccount(a.substr(0, c1), a.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1),
                               c2 == std::string::npos ? "" : a.substr(c2 + 1));
        }
        // The handlers go in before the "listening" line is printed, so whoever waits for that
        // line can send a signal at once and still get an orderly stop. std::endl flushes the line
        // even into a pipe.
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        std::cout << "listening " << service.url() << std::endl;
        // pause() sleeps until a handler has run, after which the loop tests the flag again.
        while (!gStop)
            pause();
        service.stop();
    }
    catch (const std::exception& e)
    {
        std::cerr << "vx-fake-account-service: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
