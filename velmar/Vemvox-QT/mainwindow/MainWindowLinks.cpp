/*
 * Works out which web pages and SIP addresses the main window uses and checks or opens links. A
 * setting wins where there is one; otherwise the address is built from the web home address or the
 * SIP domain. The language helpers then choose among such addresses by locale name.
 */
#include "velmar/Vemvox-QT/mainwindow/MainWindowLinks.h"

#include "velmar/Vemvox-QT/prefs/Preferences.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"
#include "velmar/clientDriver/CoreHelpers.h"

#include <QUrl>

namespace {

// An empty setting counts as unset, so clearing one brings the default back and does not switch
// the link off.
QString setting(const Preferences& prefs, const char* name, const QString& fallback)
{
    const std::string value = prefs.textSetting(name, "");
    return value.empty() ? fallback : QString::fromStdString(value);
}

// An empty address stays empty and does not turn into a lone slash.
QString withSlash(QString url)
{
    if (!url.isEmpty() && !url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return url;
}

} // namespace

WebAddresses webAddresses(const Preferences& prefs)
{
    const QString home = withSlash(QString::fromStdString(Velmar::webHomeUrl()));
    QString domain = QString::fromStdString(static_cast<const Velmar::IVelmarPreferences&>(prefs).sipDomain());
    // Without a SIP domain in the settings, the host of the web home page stands in. The lambda
    // below refers to `domain`, so this must be settled before the first address is built.
    if (domain.isEmpty())
        domain = QUrl(home).host();
    const auto sip = [&domain](const char* user) { return QStringLiteral("sip:%1@%2").arg(QLatin1String(user), domain); };
    WebAddresses a;
    a.forum = setting(prefs, "ForumUrl", home + QStringLiteral("forum/"));
    a.chineseForum = setting(prefs, "ForumUrlChinese", home + QStringLiteral("cn/forum/"));
    a.serviceStatus = setting(prefs, "ServiceStatusUrl", home + QStringLiteral("status/"));
    a.partner = setting(prefs, "PartnerUrl", home + QStringLiteral("partner/"));
    a.soundTest = setting(prefs, "SoundTestUri", sip("soundtest"));
    a.soundTestTw = setting(prefs, "SoundTestUriTw", sip("soundtest-tw"));
    a.soundTestCn = setting(prefs, "SoundTestUriCn", sip("soundtest-cn"));
    a.channelEnglish = setting(prefs, "PartnerChannelEnglishUri", sip("channel-en"));
    a.channelChinese = setting(prefs, "PartnerChannelChineseUri", sip("channel-zh"));
    return a;
}

// `webBase` must end with a slash, as the folder is appended directly. The second half of the
// locale makes the folder, so fr_CA gives "ca/". The comparison with en_US is exact, so the name
// must come in that form: "en_us" would give "us/".
QString helpPageUrl(const QString& webBase, const QString& language)
{
    QString folder;
    if (language != QLatin1String("en_US") && language.size() == 5)
        folder = language.right(2).toLower() + QLatin1Char('/');
    return webBase + folder + QStringLiteral("faq.html");
}

QString homePageUrl(const QString& webBase, const QString& language)
{
    // Matched by prefix and in either case, so a longer name such as zh_TW.UTF-8 also counts as
    // zh_TW.
    if (language.startsWith(QLatin1String("zh_tw"), Qt::CaseInsensitive))
        return webBase + QStringLiteral("tw/");
    if (language.startsWith(QLatin1String("zh_cn"), Qt::CaseInsensitive))
        return webBase + QStringLiteral("cn/");
    return webBase;
}

QString soundTestAddress(const WebAddresses& links, const QString& language)
{
    if (language.startsWith(QLatin1String("zh_tw"), Qt::CaseInsensitive))
        return links.soundTestTw;
    if (language.startsWith(QLatin1String("zh_cn"), Qt::CaseInsensitive))
        return links.soundTestCn;
    return links.soundTest;
}

bool isBrandLink(const QString& url, const std::function<bool(const QString&)>& isBrandHost)
{
    // StrictMode refuses a malformed address where the default mode would repair it. User info is
    // refused because text before an @ can pass for the host. Without an `isBrandHost` function no
    // link is accepted.
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    return parsed.isValid() && parsed.scheme() == QLatin1String("https") && !parsed.host().isEmpty() &&
           parsed.userInfo().isEmpty() && isBrandHost && isBrandHost(parsed.host());
}

bool openSafeWebPage(const QString& url)
{
    // The scheme is not checked here: shellOpen() decides, told that the address comes from
    // outside.
    return shellOpen(url, LinkOrigin::Outside);
}
