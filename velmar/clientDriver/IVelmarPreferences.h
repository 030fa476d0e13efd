#pragma once

// The settings the client core reads and writes. Header-only and free of the
// user interface's types, so the core includes it without pulling in Qt; the
// shell's Preferences implements it.

#include <map>
#include <string>
#include <vector>

namespace Velmar {

// A contact invitation still waiting for an answer: three texts the core fills.
struct OutstandingInvitation
{
    std::string first;
    std::string second;
    std::string third;

    bool operator==(const OutstandingInvitation&) const = default;
};

// Invitations keyed by their first text (byte order); one record per key.
using OutstandingInvitationMap = std::map<std::string, OutstandingInvitation>;

class IVelmarPreferences
{
public:
    virtual ~IVelmarPreferences() = default;

    // The account password in clear and its hash (MD5 of "id:domain:password"
    // in lower-case hex).
    virtual std::string password() const = 0;
    virtual std::string hashedPassword() const = 0;
    // Stores the password; with `remember` false nothing is kept on disk.
    virtual void setPassword(const std::string& password, bool remember) = 0;
    virtual std::string hashPassword(const std::string& accountId, const std::string& domain,
                                     const std::string& password) const = 0;
    // The account id in lower case.
    virtual std::string accountId() const = 0;
    virtual void setAccountId(const std::string& accountId, bool remember) = 0;
    virtual std::string instanceId() const = 0;
    virtual void setInstanceId(const std::string& id) = 0;
    virtual void setProfileVersion(const std::string& version) = 0;
    virtual std::string profileVersion() const = 0;
    // Account-service hosts, in the order to try them.
    virtual std::vector<std::string> soapServices() const = 0;
    virtual void setSoapProxy(const std::string& proxy) = 0;
    virtual std::string soapProxy() const = 0;
    virtual void setEnableSoapProxy(bool enable) = 0;
    virtual bool enableSoapProxy() const = 0;
    virtual std::string sipDomain() const = 0;
    // Changes the port for this run only.
    virtual void setSipListenPort(int port) = 0;
    virtual int sipListenPort() const = 0;
    virtual void setBuddies(const std::string& buddies) = 0;
    virtual std::string buddies() const = 0;
    virtual std::string waveInDeviceName() const = 0;
    virtual std::string waveOutDeviceName() const = 0;
    virtual void setWaveInDeviceName(const std::string& name) = 0;
    virtual void setWaveOutDeviceName(const std::string& name) = 0;
    virtual int networkType(int defaultValue, bool* found) const = 0;
    virtual void setNetworkType(int type) = 0;
    virtual bool rememberMe() const = 0;
    virtual void outstandingInvitations(OutstandingInvitationMap& invitations) const = 0;
    virtual void addOutstandingInvitation(const OutstandingInvitation& invitation) = 0;
    virtual void removeOutstandingInvitation(const OutstandingInvitation& invitation) = 0;
    virtual void clearOutstandingInvitations() = 0;
    virtual int coBrandId() const = 0;
    virtual std::string coBrandName() const = 0;
    // Changes the co-brand name for this run only.
    virtual void setCoBrandName(const std::string& name) = 0;
    // The HTTP proxy to use: the user's own, or the system's.
    virtual void proxySettings(bool& useProxy, std::string& host, int& port) const = 0;
    virtual int userProxySetting() const = 0;
    virtual int connectionType() const = 0;
    virtual bool userProxyEnableAuth() const = 0;
    virtual std::string userProxyUserName() const = 0;
    virtual std::string userProxyPassword() const = 0;
    virtual void setUserProxy(int setting, const std::string& host, int port, bool enableAuth,
                              const std::string& userName, const std::string& password) = 0;
    virtual bool vncExecutablesPresent() const = 0;
    virtual std::string outboundProxy() const = 0;
    virtual std::vector<std::string> secureOutboundProxies() const = 0;
    virtual std::string version() const = 0;
    virtual bool disableSSL() const = 0;
    virtual bool disableHashedPwd() const = 0;
    virtual std::string tunnelServer() const = 0;
    virtual int tunnelTimeout() const = 0;
    // The login name and secret the tunnel server expects of this client.
    virtual std::string tunnelLogin() const = 0;
    virtual std::string tunnelSecret() const = 0;
    virtual std::string versionCheckUrl() const = 0;
    virtual bool disableUpgradeCheck() const = 0;
    // -1 for no limit.
    virtual int maximumLogLines() const = 0;
    virtual bool disableUserCoBrandId() const = 0;
    virtual bool enableAltUserAgent() const = 0;
    virtual std::string altUserAgentType() const = 0;
    virtual std::string altUserAgentRealm() const = 0;
    virtual std::string altUserAgentUserId() const = 0;
    virtual std::string altUserAgentUserUri() const = 0;
    virtual std::string altUserAgentPassword() const = 0;
    virtual std::string altUserAgentDisplayName() const = 0;
    virtual std::string altUserAgentOutboundProxy() const = 0;
};

} // namespace Velmar
