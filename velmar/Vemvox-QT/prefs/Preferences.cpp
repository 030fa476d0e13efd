/*
 * Holds the program's settings on top of a key/value store. The constructor takes a store and an
 * optional cipher key, and load() copies many values into members, converting older password and
 * window position forms on the way. Getters answer either from those members or straight from the
 * store, so a setter for a loaded value has to update the member as well as the store. Passwords
 * pass through encrypt() and decrypt(); without a key nothing can be encrypted, and older readable
 * entries are left where they are. Lists are kept as comma-separated text.
 */
#include "velmar/Vemvox-QT/prefs/Preferences.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/prefs/CR7VRegistry.h"
#include "velmar/Vemvox-QT/prefs/Deployment.h"
#include "velmar/Vemvox-QT/prefs/PreferenceStore.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#define VX_SUBSYSTEM ::vx::Log::SM

namespace {

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// stay intact.
std::string lowerBytes(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Reads the leading digits and stops at the first other character: "8080/x" gives 8080. Text
// without leading digits gives 0, as does a number over 65535; testing inside the loop also keeps
// `port` from overflowing.
int parsePort(const std::string& text)
{
    int port = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            break;
        port = port * 10 + (c - '0');
        if (port > 65535)
            return 0;
    }
    return port;
}

// Room for the stored form of every password: a password over 127 bytes takes
// more than one block, more than 256 characters of Base64.
constexpr int kEncryptedSize = 1024;

// Listed in order of preference, and the position matters: readPassword() picks the decoding by
// index, with 0 and 1 encrypted, 2 plain Base64 and 3 plain text. The spellings are names in
// existing stores, so they must stay as they are. The loops over this table use a fixed 4.
const char* const kPasswordNames[] = {"encryptedpassword", "encrypedpassword", "encpassword",
                                      "password"};

} // namespace

// The key may turn out to be missing; the object still works then, but cannot encrypt or decrypt
// passwords.
Preferences::Preferences()
    : Preferences(openPreferenceStore(false), loadOrCreateCipherKey(cipherKeyPath()))
{
}

// `store` must not be null, as load() uses it at once. Construction can also write to the store:
// load() moves an old password to the encrypted form and saves a new instance id.
Preferences::Preferences(std::unique_ptr<RegistryInterface> store, std::optional<CipherKey> key)
    : mStore(std::move(store)), mKey(key)
{
    load();
}

Preferences::~Preferences() = default;

// The key file sits in the program folder on a removable drive and in the INI file's folder
// otherwise, so it travels with the settings it decrypts. The program folder is joined without a
// separator and so has to end in one.
std::string Preferences::cipherKeyPath()
{
    if (programDriveType() == DriveRemovable)
        return (programFolder() + QStringLiteral("prefs.key")).toStdString();
    return (QFileInfo(CR7VRegistry::defaultPath()).absolutePath() + QStringLiteral("/Vemvox.key"))
        .toStdString();
}

// `size` counts the terminating zero and must be at least 1, so a size of 256 returns at most 255
// bytes.
std::string Preferences::readText(const char* name, int size, const char* defaultValue,
                                  bool* found) const
{
    std::vector<char> buffer(static_cast<std::size_t>(size), '\0');
    mStore->readString(name, buffer.data(), size, defaultValue, found);
    // Ends the text inside the buffer even if the store filled it to the last byte.
    buffer.back() = '\0';
    return std::string(buffer.data());
}

int Preferences::readNumber(const char* name, int defaultValue, bool* found) const
{
    return mStore->readInt(name, defaultValue, found);
}

// Const because only the store behind mStore changes; getters that convert old entries rely on
// this. The value goes out as a C string and so ends at its first zero byte.
void Preferences::writeText(const char* name, const std::string& value) const
{
    mStore->writeString(name, value.c_str());
}

void Preferences::writeNumber(const char* name, int value) const
{
    mStore->writeInt(name, value);
}

// Gives an empty string without a key, so writing the result then empties the entry. Callers about
// to delete a readable older form must check mKey first.
std::string Preferences::encrypt(const std::string& text) const
{
    if (text.empty() || !mKey)
        return std::string();
    return aesEncryptString(text, mKey->data(), 16);
}

// Follows the rule of aesDecryptString when there is no key: only an empty stored form counts as
// read correctly.
std::string Preferences::decrypt(const std::string& stored, bool* ok) const
{
    if (!mKey)
    {
        if (ok)
            *ok = stored.empty();
        return std::string();
    }
    return aesDecryptString(stored, mKey->data(), 16, ok);
}

// The order matters in places: the account id, SIP domain and password must be in their members
// before the hash is made from them.
void Preferences::load()
{
    mAccountId = lowerBytes(readText("accountId"));
    mRememberMe = readNumber("rememberMe", 0) != 0;
    mSignMeInAutomatically = readNumber("signMeInAutomatically", 0) != 0;
    mCtrlFlags = readNumber("CtrlFlags", kDefaultCtrlFlags);
    mAppCtrlFlags = readNumber("AppCtrlFlags", 2);
    mSipDomain = readText("sipDomain", 1024, Deployment::kSipDomain);

    bool found = false;
    // The null default together with `found` separates a configured host from none. A configured
    // host replaces both default hosts instead of being added to them.
    const std::string soapDomain = readText("soapDomain", 1024, nullptr, &found);
    if (found && !soapDomain.empty())
    {
        mSoapServices = {soapDomain};
        WarningLog(<< "Using specified soap service at " << soapDomain);
    }
    else
    {
        mSoapServices = {Deployment::kSoapHostPrimary, Deployment::kSoapHostRegional};
        for (const std::string& host : mSoapServices)
            WarningLog(<< "Using default soap service at " << host);
    }

    mRingtoneFilename = readText("RingtoneFilename");
    // This can change the store, since readPassword() converts older forms and removes them.
    mPassword = readPassword();
    mHashedPassword = hashPassword(mAccountId, mSipDomain, mPassword);

    // The fresh id serves as the default of the read below. Getting it back means nothing was
    // stored, and it is then saved so that later starts keep the same id. randomHex can throw,
    // which would end the construction.
    const std::string generated = randomHex(8);
    const std::string stored = readText("instanceId", 1024, generated.c_str());
    if (stored.empty() || stored == generated)
        setInstanceId(generated);
    else
        mInstanceId = stored;

    mOutboundProxy = readText("outboundProxy");
    const std::string secure = readText("secureOutboundProxies");
    mSecureOutboundProxies.clear();
    std::size_t pos = 0;
    // Splits at commas, but unlike splitList() drops an empty item at the end: "a,b," gives "a"
    // and "b", while "a,,b" keeps the empty one in the middle.
    while (pos < secure.size())
    {
        const std::size_t comma = secure.find(',', pos);
        if (comma == std::string::npos)
        {
            mSecureOutboundProxies.push_back(secure.substr(pos));
            break;
        }
        mSecureOutboundProxies.push_back(secure.substr(pos, comma - pos));
        pos = comma + 1;
    }

    mShowTip = readNumber("showTip", 1) != 0;
    mProfileVersion = readText("profileVersion");
    mCoBrandName = readText("CoBrandName");
    mWaveInDeviceName = readText("WaveInDeviceName");
    mWaveOutDeviceName = readText("WaveOutDeviceName");
    mWaveOutRingingDeviceName = readText("WaveOutRingingDeviceName");
    mBuddies = readText("buddies");
    mSipListenPort = readNumber("sipListenPort", 5100);
    mReportServer = readText("ReportServer", 1024, Deployment::kReportServer);
    mTunnelServer = readText("TunnelServer", 1024, Deployment::kTunnelServer);
    mConnectionType = readNumber("ConnectionType", 0);
    mTunnelTimeout = readNumber("TunnelTimeout", 59);
    mTunnelLogin = readText("TunnelLogin", 1024, Deployment::kTunnelLogin);
    mTunnelSecret = readText("TunnelSecret", 1024, Deployment::kTunnelSecret);
    mUserProxySetting = readNumber("UserProxySetting", 0);
    mImFormWidth = readNumber("imFormWidth", 0);
    mImFormHeight = readNumber("imFormHeight", 0);
    bool haveX = false, haveY = false;
    mImFormPosX = readNumber("imFormPosX", 0, &haveX);
    mImFormPosY = readNumber("imFormPosY", 0, &haveY);
    // Both coordinates come from the packed value if either one is missing, so a half-written pair
    // is not mixed with it. With no packed value both become 0.
    if (!haveX || !haveY)
    {
        // The older packed form: x in the high 16 bits, y in the low 16 bits.
        const unsigned packed = static_cast<unsigned>(readNumber("imFormPos", 0));
        // For example, 6553800 is 100 * 65536 + 200 and gives x = 100, y = 200.
        mImFormPosX = static_cast<int>((packed >> 16) & 0xFFFF);
        mImFormPosY = static_cast<int>(packed & 0xFFFF);
    }
    mBalanceUrl = readText("BalanceUrl");
    mVncAbsPath = readText("vncAbsPath");
}

// Finds the preferred nonempty password entry, decodes it and moves it to the encrypted form.
// Returns an empty string if there is none or if it cannot be decoded. It is called from
// setPassword() as well as load(), so the conversion can happen at either time.
std::string Preferences::readPassword()
{
    int winner = -1;
    std::string value;
    bool present[4] = {};
    // Goes on after the first hit, because the clean-up at the end needs to know which of the
    // older entries exist.
    for (int i = 0; i < 4; ++i)
    {
        std::vector<char> buffer(kEncryptedSize, '\0');
        bool found = false;
        const int n =
            mStore->readString(kPasswordNames[i], buffer.data(), kEncryptedSize, nullptr, &found);
        // An entry that exists but is empty still counts as present, so it can be removed, but it
        // cannot win. An empty "encryptedpassword" therefore lets an older entry through.
        present[i] = n != 0 || found;
        if (n != 0 && winner < 0)
        {
            winner = i;
            value = buffer.data();
        }
    }
    if (winner < 0)
        return std::string();

    std::string password;
    bool ok = true;
    switch (winner)
    {
    case 0:
    case 1:
        password = decrypt(value, &ok);
        break;
    case 2:
        // This form is encoded but not encrypted, so it can be read without a key. The text ends
        // at its first zero byte.
        ok = base64Decode(value, password);
        if (const auto zero = password.find('\0'); zero != std::string::npos)
            password.resize(zero);
        break;
    default:
        password = value;
    }
    if (!ok)
    {
        // Nothing is rewritten or removed: the right key (a restored key file)
        // still reads it, and the user's next sign-in replaces it anyway.
        WarningLog(<< "The stored password cannot be read with this installation's key; "
                      "it must be entered again");
        return std::string();
    }

    // Without a key, encrypt() would give an empty string and the loop below would then delete the
    // only readable copy.
    if (winner > 0 && !password.empty() && !mKey)
    {
        WarningLog(<< "No password key; the stored password is left in its older form");
        return password;
    }
    // The new form is written before the older ones are deleted, so an interruption between the
    // two steps leaves a copy in the store.
    if (winner > 0)
        writeText("encryptedpassword", encrypt(password));
    // Every older form goes once the password is held in the encrypted one.
    for (int i = 1; i < 4; ++i)
        if (present[i])
            mStore->deleteValue(kPasswordNames[i]);
    return password;
}

// The older entries have to go too. readPassword() skips an empty "encryptedpassword" and would
// otherwise bring an old password back at the next start.
void Preferences::forgetStoredPassword()
{
    writeText("encryptedpassword", std::string());
    for (int i = 1; i < 4; ++i)
        mStore->deleteValue(kPasswordNames[i]);
}

// ---- Velmar::IVelmarPreferences

std::string Preferences::password() const { return mPassword; }
std::string Preferences::hashedPassword() const { return mHashedPassword; }

// `remember` decides only what is stored; the password and its hash are held in memory for this
// run either way. An empty password clears both memory and store.
void Preferences::setPassword(const std::string& password, bool remember)
{
    if (password.empty())
    {
        mPassword.clear();
        mHashedPassword.clear();
        forgetStoredPassword();
        return;
    }
    if (!remember)
    {
        // Nothing of the password stays on disk when the user did not ask for
        // it, older forms that could not be read at start-up included.
        forgetStoredPassword();
    }
    else
    {
        // Reading also converts an older form. A stored password that cannot be decoded comes back
        // empty, differs from the new one and so is replaced.
        const std::string stored = readPassword();
        if (stored != password)
        {
            if (!mKey)
                WarningLog(<< "No password key; the password is not remembered");
            // Without a key this writes an empty entry, in line with the warning above.
            writeText("encryptedpassword", encrypt(password));
        }
    }
    mPassword = password;
    // Uses the account id held at this moment, so a new account id must be set before its
    // password.
    mHashedPassword = hashPassword(mAccountId, mSipDomain, mPassword);
}

std::string Preferences::hashPassword(const std::string& accountId, const std::string& domain,
                                      const std::string& password) const
{
    // The leading :: picks the free function; without it this method would call itself until the
    // stack runs out.
    return ::hashPassword(accountId, domain, password);
}

std::string Preferences::accountId() const { return mAccountId; }

// Keeps the id in memory even when it is not to be remembered, and empties the stored one in that
// case. The password hash is not made again here; that happens in setPassword().
void Preferences::setAccountId(const std::string& accountId, bool remember)
{
    mAccountId = lowerBytes(accountId);
    mRememberMe = remember;
    writeText("accountId", remember && !mAccountId.empty() ? mAccountId : std::string());
    writeNumber("rememberMe", remember ? 1 : 0);
}

std::string Preferences::instanceId() const { return mInstanceId; }

void Preferences::setInstanceId(const std::string& id)
{
    mInstanceId = id;
    writeText("instanceId", id);
}

void Preferences::setProfileVersion(const std::string& version)
{
    mProfileVersion = version;
    writeText("profileVersion", version);
}

std::string Preferences::profileVersion() const { return mProfileVersion; }
std::vector<std::string> Preferences::soapServices() const { return mSoapServices; }

void Preferences::setSoapProxy(const std::string& proxy)
{
    mSoapProxy = proxy;
    writeText("soapProxy", proxy);
}

std::string Preferences::soapProxy() const { return mSoapProxy; }
void Preferences::setEnableSoapProxy(bool enable) { writeNumber("enableSoapProxy", enable ? 1 : 0); }
bool Preferences::enableSoapProxy() const { return readNumber("enableSoapProxy", 0) != 0; }
std::string Preferences::sipDomain() const { return mSipDomain; }
// Changes the port for this run only; the next load() takes the stored value again.
void Preferences::setSipListenPort(int port) { mSipListenPort = port; }
int Preferences::sipListenPort() const { return mSipListenPort; }

void Preferences::setBuddies(const std::string& buddies)
{
    mBuddies = buddies;
    writeText("buddies", buddies);
}

std::string Preferences::buddies() const { return mBuddies; }
std::string Preferences::waveInDeviceName() const { return mWaveInDeviceName; }
std::string Preferences::waveOutDeviceName() const { return mWaveOutDeviceName; }

void Preferences::setWaveInDeviceName(const std::string& name)
{
    mWaveInDeviceName = name;
    writeText("WaveInDeviceName", name);
}

void Preferences::setWaveOutDeviceName(const std::string& name)
{
    mWaveOutDeviceName = name;
    writeText("WaveOutDeviceName", name);
}

// Read from the store on each call; `found` lets the caller tell a stored value from the default.
int Preferences::networkType(int defaultValue, bool* found) const
{
    return readNumber("NetworkType", defaultValue, found);
}

void Preferences::setNetworkType(int type) { writeNumber("NetworkType", type); }
bool Preferences::rememberMe() const { return mRememberMe; }

// Keeps empty items, also at the end: "a,,b" gives three items and "a," two. Invitation records
// need this, because an empty field must still hold its place among the three. Only an empty text
// gives no items.
std::vector<std::string> Preferences::splitList(const std::string& text)
{
    std::vector<std::string> items;
    if (text.empty())
        return items;
    std::size_t pos = 0;
    while (true)
    {
        const std::size_t comma = text.find(',', pos);
        items.push_back(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return items;
}

// Makes an item fit for a comma-separated list. The percent sign is escaped as well, or an item
// that really contains "%2C" would come back as a comma: "a,b%" becomes "a%2Cb%25".
std::string Preferences::escapeItem(const std::string& item)
{
    std::string out;
    for (char c : item)
    {
        if (c == '%')
            out += "%25";
        else if (c == ',')
            out += "%2C";
        else
            out += c;
    }
    return out;
}

std::string Preferences::unescapeItem(const std::string& item)
{
    std::string out;
    for (std::size_t i = 0; i < item.size(); ++i)
    {
        // Needs two characters after the percent sign. A percent sign that starts neither of the
        // two codes is copied as it is, so "50%" stays "50%".
        if (item[i] == '%' && i + 2 < item.size())
        {
            const std::string code = item.substr(i + 1, 2);
            if (code == "25" || code == "2C" || code == "2c")
            {
                out += code == "25" ? '%' : ',';
                // Together with the loop's own step this passes the whole code. The output is not
                // scanned again, so "%252C" correctly becomes "%2C" and not a comma.
                i += 2;
                continue;
            }
        }
        out += item[i];
    }
    return out;
}

// Replaces the contents of `invitations`; an absent or empty entry leaves it empty.
void Preferences::loadOutstandingInvitations(Velmar::OutstandingInvitationMap& invitations) const
{
    invitations.clear();
    bool found = false;
    // This first read has no buffer and only asks for the length, so the list is not bound to a
    // fixed size. The real read adds 1 for the terminating zero.
    const int size = mStore->readString("outstandingInvitation", nullptr, 0, nullptr, &found);
    if (!found || size <= 0)
        return;
    const std::vector<std::string> items = splitList(readText("outstandingInvitation", size + 1));
    // Whole records only: a damaged tail is dropped rather than misread.
    for (std::size_t i = 0; i + 2 < items.size(); i += 3)
    {
        Velmar::OutstandingInvitation record{unescapeItem(items[i]), unescapeItem(items[i + 1]),
                                             unescapeItem(items[i + 2])};
        invitations.emplace(record.first, record);
    }
}

void Preferences::storeOutstandingInvitations(const Velmar::OutstandingInvitationMap& invitations)
{
    std::string text;
    for (const auto& [key, record] : invitations)
    {
        // Each record adds at least its two inner commas, so the text is empty only before the
        // first one, even if all fields of a record are empty.
        if (!text.empty())
            text += ',';
        // The map key is not written, since loading takes it from the first field again. The
        // commas between fields must stay unescaped, so each field is escaped by itself.
        text += escapeItem(record.first) + ',' + escapeItem(record.second) + ',' +
                escapeItem(record.third);
    }
    writeText("outstandingInvitation", text);
}

void Preferences::outstandingInvitations(Velmar::OutstandingInvitationMap& invitations) const
{
    loadOutstandingInvitations(invitations);
}

// The invitations have no copy in a member: adding and removing read the whole list from the
// store, change it and write it back.
void Preferences::addOutstandingInvitation(const Velmar::OutstandingInvitation& invitation)
{
    Velmar::OutstandingInvitationMap invitations;
    loadOutstandingInvitations(invitations);
    invitations.emplace(invitation.first, invitation);
    storeOutstandingInvitations(invitations);
}

void Preferences::removeOutstandingInvitation(const Velmar::OutstandingInvitation& invitation)
{
    Velmar::OutstandingInvitationMap invitations;
    loadOutstandingInvitations(invitations);
    invitations.erase(invitation.first);
    storeOutstandingInvitations(invitations);
}

void Preferences::clearOutstandingInvitations()
{
    storeOutstandingInvitations({});
}

int Preferences::coBrandId() const { return readNumber("CoBrandID", 1); }
std::string Preferences::coBrandName() const { return mCoBrandName; }
// Affects this run only; the stored name is left alone.
void Preferences::setCoBrandName(const std::string& name) { mCoBrandName = name; }

// Accepts either a single "host:port" or a blank-separated list with one entry per protocol, from
// which it takes the http one: "http=proxy:8080 ftp=other:21" gives "proxy" and 8080. Without a
// port it uses 80; an unreadable port gives 0. `host` and `port` keep their values if the text is
// empty or is a list without an http entry, so callers should preset them.
void Preferences::parseProxyList(const std::string& text, std::string& host, int& port)
{
    if (text.empty())
        return;
    const std::size_t http = text.find("http=");
    std::string entry;
    if (http != std::string::npos)
    {
        const std::size_t start = http + 5;
        const std::size_t blank = text.find(' ', start);
        entry = text.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
    }
    else
    {
        // An equals sign or a blank marks a list, and here it has no http entry. Taking it whole
        // would turn it into a host name.
        if (text.find('=') != std::string::npos || text.find(' ') != std::string::npos)
            return;
        entry = text;
    }
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos)
    {
        host = entry;
        port = 80;
    }
    else
    {
        host = entry.substr(0, colon);
        port = parsePort(entry.substr(colon + 1));
    }
}

// Looks for a proxy in the environment. `host` and `port` are changed only when the result is
// true.
bool Preferences::systemProxy(std::string& host, int& port)
{
    const char* text = nullptr;
    // The first variable that is set and not empty wins. If its value turns out to be unusable,
    // the later ones are not tried.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    {
        const char* v = std::getenv(name);
        if (v && *v)
        {
            text = v;
            break;
        }
    }
    if (!text)
        return false;
    std::string value = text;
    const std::size_t scheme = value.find("://");
    // A value without a scheme, such as "proxy:3128", is read by the same rules as a proxy list.
    if (scheme == std::string::npos)
    {
        std::string h;
        int p = 0;
        parseProxyList(value, h, p);
        if (h.empty())
            return false;
        host = h;
        port = p;
        return true;
    }
    const std::string name = lowerBytes(value.substr(0, scheme));
    if (name != "http" && name != "https")
        return false; // a SOCKS proxy cannot carry the program's HTTP traffic
    std::string rest = value.substr(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    // Searches from the end, because the credentials may contain an '@' themselves while the host
    // cannot.
    if (const std::size_t at = rest.rfind('@'); at != std::string::npos)
        rest = rest.substr(at + 1); // credentials in the URL are not ours to use
    std::string h;
    int p = 80;
    // A bracketed IPv6 host contains colons, so its port may only be looked for after the closing
    // bracket.
    if (!rest.empty() && rest.front() == '[')
    {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos)
            return false;
        h = rest.substr(1, close - 1);
        if (close + 1 < rest.size() && rest[close + 1] == ':')
            p = parsePort(rest.substr(close + 2));
    }
    else
    {
        const std::size_t colon = rest.find(':');
        h = rest.substr(0, colon);
        if (colon != std::string::npos)
            p = parsePort(rest.substr(colon + 1));
    }
    // The port is 80 if none was given, so 0 here means one was given that parsePort() could not
    // use.
    if (h.empty() || p <= 0)
        return false;
    host = h;
    port = p;
    return true;
}

// A nonzero user setting takes precedence, and its host and port are passed on as stored, even if
// empty. Otherwise the environment is examined on each call. All three outputs are set on every
// path.
void Preferences::proxySettings(bool& useProxy, std::string& host, int& port) const
{
    if (mUserProxySetting != 0)
    {
        useProxy = true;
        host = readText("UserProxyHost", 256);
        port = readNumber("UserProxyPort", 0);
        return;
    }
    std::string h;
    int p = 0;
    if (systemProxy(h, p))
    {
        useProxy = true;
        host = h;
        port = p;
    }
    else
    {
        useProxy = false;
        host.clear();
        port = 0;
    }
}

int Preferences::userProxySetting() const { return mUserProxySetting; }
int Preferences::connectionType() const { return mConnectionType; }
bool Preferences::userProxyEnableAuth() const { return readNumber("UserProxyEnableAuth", 0) != 0; }
std::string Preferences::userProxyUserName() const { return readText("UserProxyUserName", 256); }

// A getter that may write: a password found only in the plain entry is moved to the encrypted one.
// Without a key the plain entry stays and is simply returned.
std::string Preferences::userProxyPassword() const
{
    const std::string stored = readText("UserProxyPwdEnc", kEncryptedSize);
    // Any encrypted entry settles the matter. If it cannot be decrypted the result is empty, and
    // the plain entry is not consulted.
    if (!stored.empty())
        return decrypt(stored);
    bool found = false;
    const std::string legacy = readText("UserProxyPwd", 128, nullptr, &found);
    // An entry that exists but is empty goes on, so that it too is deleted below when there is a
    // key.
    if (!found && legacy.empty())
        return std::string();
    if (mKey)
    {
        writeText("UserProxyPwdEnc", encrypt(legacy));
        mStore->deleteValue("UserProxyPwd");
    }
    return legacy;
}

void Preferences::setUserProxyEnableAuth(bool enable) { writeNumber("UserProxyEnableAuth", enable ? 1 : 0); }
void Preferences::setUserProxyUserName(const std::string& name) { writeText("UserProxyUserName", name); }

void Preferences::setUserProxyPassword(const std::string& password)
{
    // An empty password, or a missing key, leaves this entry empty. The plain entry must then be
    // gone, or userProxyPassword() would fall back to it and return the old password.
    writeText("UserProxyPwdEnc", encrypt(password));
    mStore->deleteValue("UserProxyPwd");
}

// Only the setting itself has a member; host, port and credentials are read from the store when
// asked for. So proxySettings() sees the whole change at once.
void Preferences::setUserProxy(int setting, const std::string& host, int port, bool enableAuth,
                               const std::string& userName, const std::string& password)
{
    mUserProxySetting = setting;
    writeNumber("UserProxySetting", setting);
    writeText("UserProxyHost", host);
    writeNumber("UserProxyPort", port);
    setUserProxyEnableAuth(enableAuth);
    setUserProxyUserName(userName);
    setUserProxyPassword(password);
}

// The names are appended directly, so the path has to end in a separator. Both programs must be
// regular files or links to such. With an error code passed in, a file system error counts as
// absent instead of throwing.
bool Preferences::vncExecutablesPresent() const
{
    if (mVncAbsPath.empty())
        return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(mVncAbsPath + "vncviewer", ec) &&
           std::filesystem::is_regular_file(mVncAbsPath + "x11vnc", ec);
}

std::string Preferences::outboundProxy() const { return mOutboundProxy; }
std::vector<std::string> Preferences::secureOutboundProxies() const { return mSecureOutboundProxies; }
// Not part of load(): this and the other getters that call readText() or readNumber() directly see
// a changed store without a restart.
std::string Preferences::version() const { return readText("version", 256); }
bool Preferences::disableSSL() const { return readNumber("disableSSL", 0) != 0; }
// Defaults to 1, so hashed passwords count as disabled until the store says otherwise.
bool Preferences::disableHashedPwd() const { return readNumber("disableHashedPwd", 1) != 0; }
std::string Preferences::tunnelServer() const { return mTunnelServer; }
int Preferences::tunnelTimeout() const { return mTunnelTimeout; }
std::string Preferences::tunnelLogin() const { return mTunnelLogin; }
std::string Preferences::tunnelSecret() const { return mTunnelSecret; }
std::string Preferences::versionCheckUrl() const { return readText("versionCheckUrl", 1024); }
bool Preferences::disableUpgradeCheck() const { return readNumber("disableUpgradeCheck", 0) != 0; }

int Preferences::maximumLogLines() const
{
    return storedLogLineLimit(*mStore);
}

// Works on a bare store, so the log level can be had without constructing Preferences, which would
// load everything and might write.
std::string storedLogLevel(RegistryInterface& store)
{
    std::vector<char> buffer(1024, '\0');
    store.readString("LogLevel", buffer.data(), static_cast<int>(buffer.size()), "INFO", nullptr);
    buffer.back() = '\0';
    return std::string(buffer.data());
}

// Returns -1 when the limit is switched off. A stored number cannot produce that value by itself,
// since anything below 0 is raised to 0: -5 gives 0, 500 stays 500.
int storedLogLineLimit(RegistryInterface& store)
{
    if (store.readInt("disableLogLineLimit", 0, nullptr) != 0)
        return -1;
    // Below the floor counts as the floor, a negative number included.
    return std::max(store.readInt("maximumLogLines", 0, nullptr), 0);
}

bool Preferences::disableUserCoBrandId() const { return readNumber("disableUserCoBrandId", 0) != 0; }
bool Preferences::enableAltUserAgent() const { return readNumber("enableAltUserAgent", 0) != 0; }
std::string Preferences::altUserAgentType() const { return readText("altUserAgentType", 1024); }
std::string Preferences::altUserAgentRealm() const { return readText("altUserAgentRealm", 256); }
std::string Preferences::altUserAgentUserId() const { return readText("altUserAgentUserId", 128); }
std::string Preferences::altUserAgentUserUri() const { return readText("altUserAgentUserUri", 256); }

// Converts a plain entry the way userProxyPassword() does, writing the encrypted form before
// deleting the plain one. An empty plain entry is left where it is.
std::string Preferences::altUserAgentPassword() const
{
    const std::string stored = readText("altUserAgentPasswordEnc", kEncryptedSize);
    if (!stored.empty())
        return decrypt(stored);
    const std::string legacy = readText("altUserAgentPassword", 256);
    if (legacy.empty())
        return std::string();
    if (mKey)
    {
        writeText("altUserAgentPasswordEnc", encrypt(legacy));
        mStore->deleteValue("altUserAgentPassword");
    }
    return legacy;
}

std::string Preferences::altUserAgentDisplayName() const { return readText("altUserAgentDisplayName", 128); }
std::string Preferences::altUserAgentOutboundProxy() const { return readText("altUserAgentOutboundProxy", 256); }

void Preferences::setWaveOutRingingDeviceName(const std::string& name)
{
    mWaveOutRingingDeviceName = name;
    writeText("WaveOutRingingDeviceName", name);
}

bool Preferences::disableLogLineLimit() const { return readNumber("disableLogLineLimit", 0) != 0; }
std::string Preferences::balanceUrl() const { return mBalanceUrl; }
std::string Preferences::coBrandHosts() const { return readText("CoBrandHosts", 1024, ""); }
std::string Preferences::balanceHosts() const { return readText("BalanceHosts", 1024, ""); }
std::string Preferences::upgradeSigningKey() const { return readText("UpgradeSigningKey", 4096, ""); }
std::string Preferences::pluginSigningKey() const { return readText("PluginSigningKey", 4096, ""); }
std::string Preferences::updaterCommand() const { return readText("UpdaterCommand", 1024, ""); }

void Preferences::setAltUserAgentRealm(const std::string& v) { writeText("altUserAgentRealm", v); }
void Preferences::setAltUserAgentUserId(const std::string& v) { writeText("altUserAgentUserId", v); }
void Preferences::setAltUserAgentUserUri(const std::string& v) { writeText("altUserAgentUserUri", v); }

void Preferences::setAltUserAgentPassword(const std::string& v)
{
    writeText("altUserAgentPasswordEnc", encrypt(v));
    // Needed for the same reason as in setUserProxyPassword(): the getter falls back to this entry
    // whenever the encrypted one is empty.
    mStore->deleteValue("altUserAgentPassword");
}

void Preferences::setAltUserAgentDisplayName(const std::string& v) { writeText("altUserAgentDisplayName", v); }
void Preferences::setAltUserAgentOutboundProxy(const std::string& v) { writeText("altUserAgentOutboundProxy", v); }

// ---- IAppPreferences

void Preferences::frameGeometry(int& left, int& top, int& right, int& bottom) const
{
    left = readNumber("frameLeft", 0);
    top = readNumber("frameTop", 0);
    right = readNumber("frameRight", 0);
    bottom = readNumber("frameBottom", 0);
}

void Preferences::setFrameGeometry(int left, int top, int right, int bottom)
{
    writeNumber("frameLeft", left);
    writeNumber("frameTop", top);
    writeNumber("frameRight", right);
    writeNumber("frameBottom", bottom);
}

std::string Preferences::waveOutRingingDeviceName() const { return mWaveOutRingingDeviceName; }
std::string Preferences::loricaLastExecTime() const { return readText("loricaLastExecTime", 256); }
void Preferences::setLoricaLastExecTime(const std::string& time) { writeText("loricaLastExecTime", time); }
std::string Preferences::reportServer() const { return mReportServer; }
int Preferences::appCtrlFlags() const { return mAppCtrlFlags; }

void Preferences::setAppCtrlFlags(int flags)
{
    // An unchanged value is not written, so the default from load() does not reach the store until
    // a flag really changes.
    if (flags == mAppCtrlFlags)
        return;
    mAppCtrlFlags = flags;
    writeNumber("AppCtrlFlags", flags);
}

// Tests the bit with value 2. The default of 2 in load() therefore means on for this flag and off
// for startMinimized(), which tests the bit with value 4.
bool Preferences::runAtStartup() const { return (mAppCtrlFlags >> 1) & 1; }
bool Preferences::startMinimized() const { return (mAppCtrlFlags >> 2) & 1; }

void Preferences::setRunAtStartup(bool run)
{
    // Touches one bit and keeps the others: 6 with `run` false becomes 4, and with `run` true it
    // stays 6.
    setAppCtrlFlags(run ? (mAppCtrlFlags | 2) : (mAppCtrlFlags & ~2));
}

// ---- IUserPreferences

int Preferences::ctrlFlags() const { return mCtrlFlags; }

void Preferences::setCtrlFlags(int flags)
{
    if (flags == mCtrlFlags)
        return;
    mCtrlFlags = flags;
    writeNumber("CtrlFlags", flags);
}

bool Preferences::popupOnContactOnline() const { return flag(0); }
bool Preferences::popupOnContactOffline() const { return flag(1); }
bool Preferences::bringToFrontOnCall() const { return flag(2); }
bool Preferences::popupOnIncomingCall() const { return flag(3); }
bool Preferences::soundOnIncomingCall() const { return flag(4); }
bool Preferences::soundOnMessage() const { return flag(5); }
bool Preferences::soundOnCallMe() const { return flag(6); }
bool Preferences::soundOnNotifyMe() const { return flag(7); }
bool Preferences::soundOnContactOnline() const { return flag(8); }
bool Preferences::soundOnContactOffline() const { return flag(9); }
bool Preferences::awayWhenIdle() const { return flag(10); }
bool Preferences::busyInFullScreen() const { return flag(11); }
bool Preferences::hideOfflineContacts() const { return flag(12); }
bool Preferences::saveMessageHistory() const { return flag(13); }
bool Preferences::ctrlFlagBit14() const { return flag(14); }
bool Preferences::useCustomRingtone() const { return flag(15); }

void Preferences::setRecverClosDialogWhenFinished(bool c) { writeNumber("recverClosDialogWhenFinished", c ? 1 : 0); }
bool Preferences::recverClosDialogWhenFinished() const { return readNumber("recverClosDialogWhenFinished", 0) != 0; }
void Preferences::setSenderClosDialogWhenFinished(bool c) { writeNumber("senderClosDialogWhenFinished", c ? 1 : 0); }
bool Preferences::senderClosDialogWhenFinished() const { return readNumber("senderClosDialogWhenFinished", 0) != 0; }
bool Preferences::signMeInAutomatically() const { return mSignMeInAutomatically; }

// The member has to follow the store here, because the getter answers from the member.
void Preferences::setSignMeInAutomatically(bool on)
{
    mSignMeInAutomatically = on;
    writeNumber("signMeInAutomatically", on ? 1 : 0);
}

bool Preferences::showTip() const { return mShowTip; }

void Preferences::setShowTip(bool show)
{
    mShowTip = show;
    writeNumber("showTip", show ? 1 : 0);
}

std::string Preferences::lastTip() const { return readText("lastTip", 1024); }
void Preferences::setLastTip(const std::string& tip) { writeText("lastTip", tip); }
std::string Preferences::skinFile() const { return readText("skinfile", 1024); }
void Preferences::setSkinFile(const std::string& file) { writeText("skinfile", file); }
void Preferences::dialedEmails(std::vector<std::string>& list) const { list = splitList(readText("dialedEmails", 5120)); }
void Preferences::dialedNumbers(std::vector<std::string>& list) const { list = splitList(readText("dialedNumbers", 5120)); }

// Puts the number at the front of the list, most recent first.
void Preferences::addDialedNumber(const std::string& number)
{
    // The list is joined without escaping, so a comma inside a number would split it in two at the
    // next read.
    if (number.find(',') != std::string::npos)
    {
        WarningLog(<< "Invalid dialed number containing ',' " << number << ". Ignoring");
        return;
    }
    std::vector<std::string> list;
    dialedNumbers(list);
    // Removes an earlier entry of the same number, so that dialling it again moves it to the front
    // instead of listing it twice.
    list.erase(std::remove(list.begin(), list.end(), number), list.end());
    // Checked before the insert, so the list holds up to 21 numbers: 20 grow to 21, and 21 lose
    // the last one and are 21 again.
    if (list.size() > 20)
        list.pop_back();
    list.insert(list.begin(), number);
    std::string text;
    for (std::size_t i = 0; i < list.size(); ++i)
        text += (i ? "," : "") + list[i];
    writeText("dialedNumbers", text);
}

void Preferences::clearDialedEmails() { writeText("dialedEmails", std::string()); }
void Preferences::clearDialedNumbers() { writeText("dialedNumbers", std::string()); }
void Preferences::setShowDialPad(bool show) { writeNumber("showDialPad", show ? 1 : 0); }
bool Preferences::showDialPad() const { return readNumber("showDialPad", 1) != 0; }

std::string Preferences::language(const std::string& defaultValue) const
{
    // The size of 16 leaves room for 15 bytes of text.
    return readText("language", 16, defaultValue.c_str());
}

void Preferences::setLanguage(const std::string& language) { writeText("language", language); }
int Preferences::buddyListSortCol(int defaultValue) const { return readNumber("buddyListSortCol", defaultValue); }
void Preferences::setBuddyListSortCol(int column) { writeNumber("buddyListSortCol", column); }
int Preferences::buddyListSortOrder() const { return readNumber("buddyListSortOrder", 0); }
void Preferences::setBuddyListSortOrder(int order) { writeNumber("buddyListSortOrder", order); }
std::string Preferences::buddyListColumnOrder() const { return readText("buddyListColumnOrder", 256, "00 01 02 03"); }
void Preferences::setBuddyListColumnOrder(const std::string& order) { writeText("buddyListColumnOrder", order); }

// Goes through the setters so that members and store change together. Account, password, proxy and
// device settings are not touched.
void Preferences::resetUserSettings()
{
    clearDialedEmails();
    clearDialedNumbers();
    setCtrlFlags(kDefaultCtrlFlags);
    clearOutstandingInvitations();
    setProfileVersion(std::string());
    setBuddies(std::string());
    setShowTip(true);
}

void Preferences::setAwayIdleMinutes(int minutes) { writeNumber("AwayIdleMinutes", minutes); }
int Preferences::awayIdleMinutes() const { return readNumber("AwayIdleMinutes", 20); }
void Preferences::setLoginAsStatus(int status) { writeNumber("LoginAsStatus", status); }
int Preferences::loginAsStatus() const { return readNumber("LoginAsStatus", 0); }
void Preferences::setImFormFontFamily(const std::string& family) { writeText("imFormFontFamily", family); }

std::string Preferences::imFormFontFamily(const std::string& defaultValue) const
{
    return readText("imFormFontFamily", 64, defaultValue.c_str());
}

void Preferences::setImFormFontSize(int size) { writeNumber("imFormFontSize", size); }
int Preferences::imFormFontSize(int defaultValue) const { return readNumber("imFormFontSize", defaultValue); }
void Preferences::setImFormFontStyle(int style) { writeNumber("imFormFontStyle", style); }
int Preferences::imFormFontStyle(int defaultValue) const { return readNumber("imFormFontStyle", defaultValue); }
void Preferences::setImFormFontEffect(int effect) { writeNumber("imFormFontEffect", effect); }
int Preferences::imFormFontEffect(int defaultValue) const { return readNumber("imFormFontEffect", defaultValue); }
void Preferences::setImFormColor(const std::string& color) { writeText("imFormColor", color); }

std::string Preferences::imFormColor(const std::string& defaultValue) const
{
    return readText("imFormColor", 16, defaultValue.c_str());
}

void Preferences::setImFormWidth(int width)
{
    // Skips the write when nothing changed. The value compared may be a default that imFormWidth()
    // put in the member, in which case the store still has no width.
    if (width == mImFormWidth)
        return;
    mImFormWidth = width;
    writeNumber("imFormWidth", width);
}

void Preferences::setImFormHeight(int height)
{
    if (height == mImFormHeight)
        return;
    mImFormHeight = height;
    writeNumber("imFormHeight", height);
}

// A width of 0 means not set. The first default given is then kept in the member but not stored,
// so a later call with another default still returns the first one.
int Preferences::imFormWidth(int defaultValue)
{
    if (mImFormWidth == 0)
        mImFormWidth = defaultValue;
    return mImFormWidth;
}

int Preferences::imFormHeight(int defaultValue)
{
    if (mImFormHeight == 0)
        mImFormHeight = defaultValue;
    return mImFormHeight;
}

// The two new values are written before the packed one is deleted. load() prefers the pair when
// both halves exist, so stopping in between does no harm.
void Preferences::setImFormPos(int x, int y)
{
    if (x == mImFormPosX && y == mImFormPosY)
        return;
    mImFormPosX = x;
    mImFormPosY = y;
    // Two values of their own: negative positions (a screen left of the primary
    // one) and positions past 65535 survive.
    writeNumber("imFormPosX", x);
    writeNumber("imFormPosY", y);
    mStore->deleteValue("imFormPos");
}

int Preferences::imFormPosX(int defaultValue)
{
    // Here too 0 stands for not set, so a stored x of 0 is replaced by the default; a negative x
    // is kept.
    if (mImFormPosX == 0)
        mImFormPosX = defaultValue;
    return mImFormPosX;
}

int Preferences::imFormPosY(int defaultValue)
{
    if (mImFormPosY == 0)
        mImFormPosY = defaultValue;
    return mImFormPosY;
}

int Preferences::buddyDoubleClickBehavior() const
{
    const int v = readNumber("BuddyDoubleClickBehavior", 1);
    // A stored value of 2 or more is read as 1, the same value that is used when nothing is
    // stored.
    return v >= 2 ? 1 : v;
}

void Preferences::setBuddyDoubleClickBehavior(int behavior)
{
    // Only 0 and 1 are stored; anything else, such as -1 or 2, becomes 1.
    writeNumber("BuddyDoubleClickBehavior", behavior < 0 || behavior > 1 ? 1 : behavior);
}

namespace {
// Applied when reading, because the store may hold a number that did not come through the setters:
// 3 or more is read as 0.
int deviceMode(int v) { return v >= 3 ? 0 : v; }
// Applied when writing: 0, 1 and 2 pass, anything else is stored as 0.
int validDeviceMode(int v) { return v < 0 || v > 2 ? 0 : v; }
} // namespace

int Preferences::wavInDeviceMode() const { return deviceMode(readNumber("WavInDeviceMode", 0)); }
void Preferences::setWavInDeviceMode(int mode) { writeNumber("WavInDeviceMode", validDeviceMode(mode)); }
int Preferences::wavOutDeviceMode() const { return deviceMode(readNumber("WavOutDeviceMode", 0)); }
void Preferences::setWavOutDeviceMode(int mode) { writeNumber("WavOutDeviceMode", validDeviceMode(mode)); }
int Preferences::ringOutDeviceMode() const { return deviceMode(readNumber("RingOutDeviceMode", 0)); }
void Preferences::setRingOutDeviceMode(int mode) { writeNumber("RingOutDeviceMode", validDeviceMode(mode)); }
std::string Preferences::ringtoneFilename() const { return mRingtoneFilename; }

void Preferences::setRingtoneFilename(const std::string& file)
{
    mRingtoneFilename = file;
    writeText("RingtoneFilename", file);
}

std::string Preferences::vncAbsPath() const { return mVncAbsPath; }

// Returns true only if the path changed. The member is updated as well, so vncExecutablesPresent()
// checks the new folder straight away.
bool Preferences::setVncAbsPath(const std::string& path)
{
    if (path == mVncAbsPath)
        return false;
    writeText("vncAbsPath", path);
    mVncAbsPath = path;
    return true;
}
