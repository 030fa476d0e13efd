#pragma once

#include <QString>

class QLocaleUtil;

// Switches the user-interface language at run time: the program's and Qt's
// translators of `code` (a locale name such as "de_DE"; "en_US" is the
// program's own texts) are installed through the locale object and the
// language's font becomes the application font. Qt then sends
// QEvent::LanguageChange to every open window, whose changeEvent puts its
// texts in place again. False, and nothing changed, when no translation of
// that language is installed.
bool changeLanguage(QLocaleUtil& locale, const QString& code);
