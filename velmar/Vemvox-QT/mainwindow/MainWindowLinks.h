#pragma once

// The addresses of the maker's web pages and test numbers the main window
// opens or calls. Each is a setting whose default hangs off the web home
// address (or the SIP domain), so an installation can point them elsewhere.

#include <QString>

#include <functional>

class Preferences;

struct WebAddresses
{
    QString forum;          // "ForumUrl"
    QString chineseForum;   // "ForumUrlChinese"
    QString serviceStatus;  // "ServiceStatusUrl"
    QString partner;        // "PartnerUrl"
    QString soundTest;      // "SoundTestUri"
    QString soundTestTw;    // "SoundTestUriTw"
    QString soundTestCn;    // "SoundTestUriCn"
    QString channelEnglish; // "PartnerChannelEnglishUri"
    QString channelChinese; // "PartnerChannelChineseUri"
};

WebAddresses webAddresses(const Preferences& prefs);

// The help page: the web base, a language folder ("tw/" for zh_TW; none for
// en_US or a name that is not five letters long) and "faq.html".
QString helpPageUrl(const QString& webBase, const QString& language);
// The home page: the web base, with "tw/" or "cn/" for Chinese.
QString homePageUrl(const QString& webBase, const QString& language);
// The sound-test address for the user-interface language.
QString soundTestAddress(const WebAddresses& links, const QString& language);

// A brand's link is taken only as https to one of the brand's hosts.
bool isBrandLink(const QString& url, const std::function<bool(const QString&)>& isBrandHost);
// Opens an http, https or mailto address in the user's browser; anything else
// is refused (false).
bool openSafeWebPage(const QString& url);
