// vx-fake-sip-service: the fake SIP service as a program, for trying the client
// by hand (scripts/run.sh starts it with the demo accounts).
//
//   vx-fake-sip-service [--address 127.0.0.1] [--port 0] [--realm REALM]
//                       [--account ID:PASSWORD]... [--data FILE]
//                       [--max-expires SECONDS] [--sharing-key-file FILE]
//
// Accounts sign in with their account id as digest user; the realm defaults to
// the address, which is also the SIP domain the fake account service hands out
// (its service proxy "sip:127.0.0.1"). The demo file's buddies make each
// account's buddy-list subscription, so signed-in buddies see each other's
// presence; calls, messages and the rest go between signed-in accounts through
// the service. --max-expires limits the time a registration is granted for, so
// that clients notice within that time when the service has gone. Prints
// "listening sip:ADDRESS:PORT" and serves until SIGINT or SIGTERM. With
// --sharing-key-file (the clients' desktop-sharing key) it brokers desktop
// sharing between two signed-in accounts and relays their VNC programs' data.

#include "tests/peers/demo/DemoData.h"
#include "tests/peers/process/PeerSupport.h"
#include "tests/peers/sip-service/FakeSipService.h"
#include "velmar/useragent/Pidf.h"

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The address of record of an account id in a SIP domain: the id's "@"
// written as "_AT_" in the user part.
std::string addressOfRecord(const std::string& id, const std::string& domain)
{
    std::string user = id;
    if (const auto at = user.find('@'); at != std::string::npos)
        user.replace(at, 1, "_AT_");
    return "sip:" + user + "@" + domain;
}

int usage()
{
    std::cerr << "usage: vx-fake-sip-service [--address A] [--port P] [--realm R]\n"
                 "                           [--account ID:PASSWORD]... [--data FILE]\n"
                 "                           [--max-expires SECONDS] [--sharing-key-file FILE]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    vxtest::FakeSipService::Options options;
    vxpeer::DemoData demo;
    bool realmGiven = false;
    int maxExpires = 0;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--address")
            options.bindAddress = value;
        else if (arg == "--port")
            options.port = std::atoi(value.c_str());
        else if (arg == "--realm")
        {
            options.realm = value;
            realmGiven = true;
        }
        else if (arg == "--account")
        {
            const auto colon = value.find(':');
            if (colon == std::string::npos || colon == 0)
                return usage();
            options.users[value.substr(0, colon)] = value.substr(colon + 1);
        }
        else if (arg == "--max-expires")
        {
            maxExpires = std::atoi(value.c_str());
            if (maxExpires <= 0)
                return usage();
        }
        else if (arg == "--sharing-key-file")
        {
            // The clients' desktop-sharing key (32 hex digits): with it the
            // service brokers sharing sessions between its users.
            std::ifstream in(value);
            std::string key;
            in >> key;
            if (key.size() != 32 || key.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            {
                std::cerr << "vx-fake-sip-service: " << value << " does not hold a key of 32 hex digits\n";
                return 2;
            }
            options.sharingKey = key;
        }
        else if (arg == "--data")
        {
            std::string error;
            if (!vxpeer::loadDemoData(value, demo, error))
            {
                std::cerr << "vx-fake-sip-service: " << error << "\n";
                return 2;
            }
            for (const auto& a : demo.accounts)
                options.users[a.id] = a.password;
        }
        else
            return usage();
    }
    if (!realmGiven)
        options.realm = options.bindAddress;

    // Before the service's threads exist, so that only this thread takes them.
    const sigset_t stop = vxpeer::blockStopSignals();
    try
    {
        vxtest::FakeSipService service(options);
        service.setMaxExpires(maxExpires);
        for (const auto& a : demo.accounts)
        {
            // Until an account publishes, its buddies see it offline under its
            // name, as a service that knows its accounts tells.
            const std::string aor = addressOfRecord(a.id, options.bindAddress);
            Velmar::PresenceDocument offline;
            offline.entity = vx::Uri::tryParse(aor).value_or(vx::Uri());
            Velmar::PresenceTuple tuple;
            tuple.id = aor.substr(4, aor.find('@') - 4);
            tuple.contact = aor;
            tuple.note = "Offline";
            if (!a.displayName.empty())
                tuple.attributes["displayName"] = a.displayName;
            offline.tuples.push_back(tuple);
            service.setPresenceDocument(aor, offline.write());
            std::vector<std::string> buddies;
            for (const auto& b : a.buddies)
                buddies.push_back(addressOfRecord(b.id, options.bindAddress));
            service.setBuddies(aor, buddies);
        }
        std::cout << "listening " << service.uri() << std::endl;
        vxpeer::waitForStopSignal(stop);
    }
    catch (const std::exception& e)
    {
        std::cerr << "vx-fake-sip-service: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
