#pragma once

// A NAT lab of three network namespaces: a client behind a router that may NAT,
// and a server network with two addresses (198.51.100.10 and .11). Everything
// runs inside the namespaces; the lab removes them when it ends, and removes
// labs left behind by test processes that no longer exist.
//
//   client 10.0.0.2 --- 10.0.0.1 router 198.51.100.1 --- 198.51.100.10/.11 server

#include <string>
#include <vector>

namespace vxtest {

class NetLab
{
public:
    enum class Nat
    {
        None,           // routed, no translation
        FullCone,          // one port per socket, every sender let in
        AddressRestricted, // one port per socket, senders at any port of an address it sent to
        PortRestricted,    // one port per socket, only answers from where it sent
        Symmetric          // a random port per destination
    };
    enum class Fragments
    {
        Pass,
        DropInbound, // fragments arriving from the server side are dropped
        DropOutbound // fragments leaving the client side are dropped
    };
    struct Options
    {
        Nat nat = Nat::None;
        bool hairpin = false;
        Fragments fragments = Fragments::Pass;
    };

    static constexpr const char* kClient = "10.0.0.2";
    static constexpr const char* kRouterOut = "198.51.100.1";
    static constexpr const char* kServer = "198.51.100.10";
    static constexpr const char* kServerAlt = "198.51.100.11";

    // Empty when namespaces can be made here, else why not.
    static std::string unavailableReason();

    NetLab(const std::string& tag, const Options& options);
    ~NetLab();
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;

    bool ok() const { return mError.empty(); }
    const std::string& error() const { return mError; }

    // An argument vector that runs `argv` inside the client or server namespace.
    std::vector<std::string> inClient(const std::vector<std::string>& argv) const;
    std::vector<std::string> inServer(const std::vector<std::string>& argv) const;

private:
    bool run(const std::vector<std::string>& argv);
    bool inNs(const std::string& ns, const std::vector<std::string>& argv);
    void build(const Options& options);

    std::string mPrefix;
    std::vector<std::string> mNamespaces;
    std::string mError;
};

} // namespace vxtest
