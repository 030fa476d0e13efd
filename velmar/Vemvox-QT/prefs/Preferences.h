#pragma once

#include "velmar/Vemvox-QT/prefs/IAppPreferences.h"
#include "velmar/Vemvox-QT/prefs/IUserPreferences.h"
#include "velmar/Vemvox-QT/prefs/PasswordCipher.h"
#include "velmar/Vemvox-QT/prefs/RegistryInterface.h"
#include "velmar/clientDriver/IVelmarPreferences.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The log settings, read straight from a store: the log file starts before the
// main window creates the settings object. The level text is "LogLevel"
// (default "INFO"); the line limit is "maximumLogLines", or -1 (none) when
// "disableLogLineLimit" is set.
std::string storedLogLevel(RegistryInterface& store);
int storedLogLineLimit(RegistryInterface& store);

// The program's one settings object, behind the core's, the installation's and
// the user's preference interfaces. Some values are read once at construction
// and held; the rest are read from the store at each call. Used on the GUI
// thread only.
//
// Passwords are stored encrypted (PasswordCipher.h) with a key kept in a file
// readable only by the user (see cipherKeyPath); older clear-text and Base64
// values are moved to the encrypted form and removed when read.
class Preferences : public Velmar::IVelmarPreferences, public IAppPreferences, public IUserPreferences
{
public:
    static constexpr int kDefaultCtrlFlags = 9471;

    // Opens the installation's store and password key.
    Preferences();
    // Works on the given store; without a key passwords are neither stored nor read.
    Preferences(std::unique_ptr<RegistryInterface> store, std::optional<CipherKey> key);
    ~Preferences() override;

    // Where the password key lives: beside "prefs.xml" in portable mode, else
    // beside the user's preference file.
    static std::string cipherKeyPath();

    // Velmar::IVelmarPreferences
    std::string password() const override;
    std::string hashedPassword() const override;
    void setPassword(const std::string& password, bool remember) override;
    std::string hashPassword(const std::string& accountId, const std::string& domain,
                             const std::string& password) const override;
    std::string accountId() const override;
    void setAccountId(const std::string& accountId, bool remember) override;
    std::string instanceId() const override;
    void setInstanceId(const std::string& id) override;
    void setProfileVersion(const std::string& version) override;
    std::string profileVersion() const override;
    std::vector<std::string> soapServices() const override;
    void setSoapProxy(const std::string& proxy) override;
    std::string soapProxy() const override;
    void setEnableSoapProxy(bool enable) override;
    bool enableSoapProxy() const override;
    std::string sipDomain() const override;
    void setSipListenPort(int port) override;
    int sipListenPort() const override;
    void setBuddies(const std::string& buddies) override;
    std::string buddies() const override;
    std::string waveInDeviceName() const override;
    std::string waveOutDeviceName() const override;
    void setWaveInDeviceName(const std::string& name) override;
    void setWaveOutDeviceName(const std::string& name) override;
    int networkType(int defaultValue, bool* found) const override;
    void setNetworkType(int type) override;
    bool rememberMe() const override;
    void outstandingInvitations(Velmar::OutstandingInvitationMap& invitations) const override;
    void addOutstandingInvitation(const Velmar::OutstandingInvitation& invitation) override;
    void removeOutstandingInvitation(const Velmar::OutstandingInvitation& invitation) override;
    void clearOutstandingInvitations() override;
    int coBrandId() const override;
    std::string coBrandName() const override;
    void setCoBrandName(const std::string& name) override;
    void proxySettings(bool& useProxy, std::string& host, int& port) const override;
    int userProxySetting() const override;
    int connectionType() const override;
    bool userProxyEnableAuth() const override;
    std::string userProxyUserName() const override;
    std::string userProxyPassword() const override;
    void setUserProxy(int setting, const std::string& host, int port, bool enableAuth,
                      const std::string& userName, const std::string& password) override;
    bool vncExecutablesPresent() const override;
    std::string outboundProxy() const override;
    std::vector<std::string> secureOutboundProxies() const override;
    std::string version() const override;
    bool disableSSL() const override;
    bool disableHashedPwd() const override;
    std::string tunnelServer() const override;
    int tunnelTimeout() const override;
    std::string tunnelLogin() const override;
    std::string tunnelSecret() const override;
    std::string versionCheckUrl() const override;
    bool disableUpgradeCheck() const override;
    int maximumLogLines() const override;
    bool disableUserCoBrandId() const override;
    bool enableAltUserAgent() const override;
    std::string altUserAgentType() const override;
    std::string altUserAgentRealm() const override;
    std::string altUserAgentUserId() const override;
    std::string altUserAgentUserUri() const override;
    std::string altUserAgentPassword() const override;
    std::string altUserAgentDisplayName() const override;
    std::string altUserAgentOutboundProxy() const override;
    virtual void setWaveOutRingingDeviceName(const std::string& name);
    virtual bool disableLogLineLimit() const;
    virtual std::string balanceUrl() const;
    // The hosts the brand package and the balance may come from (blank- or
    // comma-separated; empty: the web home address's host), the upgrade's
    // public key and the command that installs an upgrade package.
    std::string coBrandHosts() const;
    std::string balanceHosts() const;
    std::string upgradeSigningKey() const;
    // The key (32 hex digits) desktop-sharing passwords are encrypted with.
    std::string desktopSharingKey() const
    {
        return readText("DesktopSharingKey", 64, "a1c3e5f7092b4d6f8e0a2c4e6a8cae0d");
    }
    // The key plug-in updates are checked against ("PluginSigningKey": PEM,
    // or 32 bytes in Base64 or hex); empty: no update is installed.
    std::string pluginSigningKey() const;
    std::string updaterCommand() const;
    // A text setting by name, with the value used when it is not set (the
    // addresses of the maker's web pages and test numbers).
    std::string textSetting(const char* name, const char* defaultValue) const
    {
        return readText(name, 1024, defaultValue);
    }

    // IAppPreferences
    void frameGeometry(int& left, int& top, int& right, int& bottom) const override;
    void setFrameGeometry(int left, int top, int right, int bottom) override;
    std::string waveOutRingingDeviceName() const override;
    std::string loricaLastExecTime() const override;
    void setLoricaLastExecTime(const std::string& time) override;
    std::string reportServer() const override;
    int appCtrlFlags() const override;
    void setAppCtrlFlags(int flags) override;
    bool runAtStartup() const override;
    bool startMinimized() const override;
    void setRunAtStartup(bool run) override;

    // IUserPreferences
    int ctrlFlags() const override;
    void setCtrlFlags(int flags) override;
    bool popupOnContactOnline() const override;
    bool popupOnContactOffline() const override;
    bool bringToFrontOnCall() const override;
    bool popupOnIncomingCall() const override;
    bool soundOnIncomingCall() const override;
    bool soundOnMessage() const override;
    bool soundOnCallMe() const override;
    bool soundOnNotifyMe() const override;
    bool awayWhenIdle() const override;
    bool busyInFullScreen() const override;
    bool hideOfflineContacts() const override;
    bool saveMessageHistory() const override;
    bool ctrlFlagBit14() const override;
    bool soundOnContactOnline() const override;
    bool soundOnContactOffline() const override;
    void setRecverClosDialogWhenFinished(bool close) override;
    bool recverClosDialogWhenFinished() const override;
    void setSenderClosDialogWhenFinished(bool close) override;
    bool senderClosDialogWhenFinished() const override;
    bool signMeInAutomatically() const override;
    void setSignMeInAutomatically(bool on) override;
    bool showTip() const override;
    void setShowTip(bool show) override;
    std::string lastTip() const override;
    void setLastTip(const std::string& tip) override;
    std::string skinFile() const override;
    void setSkinFile(const std::string& file) override;
    void dialedEmails(std::vector<std::string>& list) const override;
    void dialedNumbers(std::vector<std::string>& list) const override;
    void addDialedNumber(const std::string& number) override;
    void clearDialedEmails() override;
    void clearDialedNumbers() override;
    void setShowDialPad(bool show) override;
    bool showDialPad() const override;
    std::string language(const std::string& defaultValue) const override;
    void setLanguage(const std::string& language) override;
    int buddyListSortCol(int defaultValue) const override;
    void setBuddyListSortCol(int column) override;
    int buddyListSortOrder() const override;
    void setBuddyListSortOrder(int order) override;
    std::string buddyListColumnOrder() const override;
    void setBuddyListColumnOrder(const std::string& order) override;
    void resetUserSettings() override;
    void setAwayIdleMinutes(int minutes) override;
    int awayIdleMinutes() const override;
    void setLoginAsStatus(int status) override;
    int loginAsStatus() const override;
    void setImFormFontFamily(const std::string& family) override;
    std::string imFormFontFamily(const std::string& defaultValue) const override;
    void setImFormFontSize(int size) override;
    int imFormFontSize(int defaultValue) const override;
    void setImFormFontStyle(int style) override;
    int imFormFontStyle(int defaultValue) const override;
    void setImFormFontEffect(int effect) override;
    int imFormFontEffect(int defaultValue) const override;
    void setImFormColor(const std::string& color) override;
    std::string imFormColor(const std::string& defaultValue) const override;
    void setImFormWidth(int width) override;
    void setImFormHeight(int height) override;
    int imFormWidth(int defaultValue) override;
    int imFormHeight(int defaultValue) override;
    void setImFormPos(int x, int y) override;
    int imFormPosX(int defaultValue) override;
    int imFormPosY(int defaultValue) override;
    int buddyDoubleClickBehavior() const override;
    void setBuddyDoubleClickBehavior(int behavior) override;
    int wavInDeviceMode() const override;
    void setWavInDeviceMode(int mode) override;
    int wavOutDeviceMode() const override;
    void setWavOutDeviceMode(int mode) override;
    int ringOutDeviceMode() const override;
    void setRingOutDeviceMode(int mode) override;
    std::string ringtoneFilename() const override;
    void setRingtoneFilename(const std::string& file) override;
    bool useCustomRingtone() const override;
    std::string vncAbsPath() const override;
    bool setVncAbsPath(const std::string& path) override;

    // Alternative user agent settings written by the options dialog.
    void setAltUserAgentRealm(const std::string& value);
    void setAltUserAgentUserId(const std::string& value);
    void setAltUserAgentUserUri(const std::string& value);
    void setAltUserAgentPassword(const std::string& value);
    void setAltUserAgentDisplayName(const std::string& value);
    void setAltUserAgentOutboundProxy(const std::string& value);
    void setUserProxyEnableAuth(bool enable);
    void setUserProxyUserName(const std::string& name);
    void setUserProxyPassword(const std::string& password);

    // The proxy named by a system proxy text: "host:port", "host", or a list
    // "http=host:port https=...". Leaves host and port alone when it names none.
    static void parseProxyList(const std::string& text, std::string& host, int& port);
    // The system proxy from the environment (http_proxy, HTTP_PROXY, all_proxy).
    static bool systemProxy(std::string& host, int& port);

    // "ServiceAccounts": blank-separated account ids that take every
    // invitation without asking (accounts the operator runs); none by default.
    std::string serviceAccounts() const { return readText("ServiceAccounts", 4096, ""); }

    // The maker's web home page (the about box, the options' password link)
    // and the voice kit's web site (the about box).
    std::string makerWebSite() const { return readText("makerWebSite", 1024, "https://www.vemvox.com/"); }
    std::string voiceKitWebSite() const { return readText("voiceKitWebSite", 1024, "https://www.vemvox.com/voice/"); }

    // Splitting and joining of comma lists; items are stored with ',' and '%'
    // escaped so that an item may hold a comma.
    static std::vector<std::string> splitList(const std::string& text);
    static std::string escapeItem(const std::string& item);
    static std::string unescapeItem(const std::string& item);

private:
    void load();
    std::string readText(const char* name, int size = 1024, const char* defaultValue = nullptr,
                         bool* found = nullptr) const;
    int readNumber(const char* name, int defaultValue, bool* found = nullptr) const;
    void writeText(const char* name, const std::string& value) const;
    void writeNumber(const char* name, int value) const;
    bool flag(int bit) const { return (mCtrlFlags >> bit) & 1; }
    std::string encrypt(const std::string& text) const;
    std::string decrypt(const std::string& stored, bool* ok = nullptr) const;
    std::string readPassword();
    // Empties "encryptedpassword" and removes the older forms.
    void forgetStoredPassword();
    void storeOutstandingInvitations(const Velmar::OutstandingInvitationMap& invitations);
    void loadOutstandingInvitations(Velmar::OutstandingInvitationMap& invitations) const;

    std::unique_ptr<RegistryInterface> mStore;
    std::optional<CipherKey> mKey;

    std::string mAccountId;
    bool mRememberMe = false;
    bool mSignMeInAutomatically = false;
    int mCtrlFlags = kDefaultCtrlFlags;
    int mAppCtrlFlags = 2;
    std::string mSipDomain;
    std::vector<std::string> mSoapServices;
    std::string mSoapProxy;
    std::string mRingtoneFilename;
    std::string mPassword;
    std::string mHashedPassword;
    std::string mInstanceId;
    std::string mOutboundProxy;
    std::vector<std::string> mSecureOutboundProxies;
    bool mShowTip = true;
    std::string mProfileVersion;
    std::string mCoBrandName;
    std::string mWaveInDeviceName;
    std::string mWaveOutDeviceName;
    std::string mWaveOutRingingDeviceName;
    std::string mBuddies;
    int mSipListenPort = 5100;
    std::string mReportServer;
    std::string mTunnelServer;
    std::string mTunnelLogin;
    std::string mTunnelSecret;
    int mConnectionType = 0;
    int mTunnelTimeout = 59;
    int mUserProxySetting = 0;
    int mImFormWidth = 0;
    int mImFormHeight = 0;
    int mImFormPosX = 0;
    int mImFormPosY = 0;
    std::string mBalanceUrl;
    std::string mVncAbsPath;
};
