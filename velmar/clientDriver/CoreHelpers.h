#pragma once

// Small free functions the client core and the user interface share: what the
// user typed (e-mail, telephone number, keyword, SIP URI), account ids and SIP
// addresses, text conversions, web addresses, browser cookies and the client's
// version. None keeps state but the settings below; any thread may call them.

#include "velmar/clientDriver/AccountIds.h"

#include <string>

namespace Velmar {

// True when some byte lies in 0x81..0xFF (0x80 alone does not count).
bool hasNonAsciiChars(const char* text);

bool isValidEmail(const char* text);

// 0: not a telephone number, 1: a telephone number, 2: an emergency number.
// `number` receives the dialled digits (with a leading "+"), `postDial` the
// digits after the first pause character; `pauses` is only ever incremented.
int parsePhoneNumber(const char* text, std::string* number = nullptr, std::string* postDial = nullptr,
                     int* pauses = nullptr);

// True when the text holds none of the characters a keyword may not contain.
bool isValidKeyword(const char* text);

// `text` starts with `scheme` ":" and the rest holds no backslash and at most one
// "@", which "-" does not follow.
bool isValidUri(const char* text, const char* scheme);

// "alice@mail.test" with domain "sip.test" gives "sip:alice_AT_mail.test@sip.test".
std::string accountIdToAor(const std::string& accountId, const std::string& sipDomain);

// Code pages of the conversions below.
constexpr int kCodePageSystem = 0;    // the locale's character set
constexpr int kCodePageUtf8 = 65001;

// Wide to narrow text and back in the given code page. Text that does not
// convert gives the empty text; there is no length limit.
std::string wideToMultiByte(const wchar_t* text, int codePage);
std::wstring multiByteToWide(const char* text, int codePage);

// A web address from what the user or a peer gave: null or empty gives the
// web home address; "http://" and "https://" addresses stay as they are;
// anything else gets "http://" in front.
std::string makeWebUrl(const char* text);
// The web home address (a deployment setting).
void setWebHomeUrl(const std::string& url);
std::string webHomeUrl();

// The current user's web cookies, kept in a private file (0600) shared by the
// program's web views and the core. `getCookie` finds the cookie of that name
// whose domain and path match the URL.
bool getCookie(const std::string& url, const std::string& name, std::string& value);
// Stores the cookie for the URL's host, valid for a year.
bool setCookie(const std::string& url, const std::string& name, const std::string& value);
// Removes the cookie.
bool clearCookie(const std::string& url, const std::string& name);
// Where the cookies live; by default "cookies" in the per-user data folder.
void setCookieFile(const std::string& path);
std::string cookieFile();

const std::string& clientVersion();
const std::string& clientBuildNumber();

} // namespace Velmar
