#pragma once

// The main window's side of the small forms: the about box, the language
// picker, the proxy credentials prompt, the call-me request, the password
// reset and the phone-book number editor. MainWindowDialogs calls in here.

#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"

#include <QString>

#include <string>

class MainFormImpl;
class QWidget;

namespace mainwindowforms {

// The prompt for the proxy's credentials. False when the user cancelled
// (`declined` set) or a prompt is open already (`declined` left alone).
// Credentials the user asks to remember are kept, encrypted, in the settings.
bool execProxyCredentials(MainFormImpl* window, QWidget* parent, std::string& user, std::string& password,
                          bool& declined);

void runAbout(MainFormImpl& window);
void runLanguage(MainFormImpl& window);
// Switches the program's language now and keeps the choice for the next start.
void changeLanguage(MainFormImpl& window, const QString& locale);

// `fixedAccount`: the signed-in user's account is given and cannot be changed.
void runResetPassword(MainFormImpl& window, bool fixedAccount);
void closeResetPassword();

bool execCallMe(MainFormImpl* window, QWidget* parent, const QStringList& names,
                MainWindowDialogs::CallMeRequest& request);

// The options window on a page (at most one: an open window is only raised,
// keeping its page and edits).
void openOptions(MainFormImpl& window, int page);
// An open options window is told whether the per-user settings are out of reach.
void optionsDisableLogoutUserSetting(bool disable);

// Edits a phone-book entry; true when the core was asked to change it.
bool runEditPhoneNumber(MainFormImpl& window, const QString& number, const QString& name);

} // namespace mainwindowforms
