#include "velmar/Vemvox-QT/shell/Language.h"

#include "velmar/Vemvox-QT/shell/QLocaleUtil.h"

#include <QCoreApplication>
#include <QEvent>

bool changeLanguage(QLocaleUtil& locale, const QString& code)
{
    if (code.isEmpty() || !locale.isAvailable(code))
        return false;
    if (!locale.setLocale(code))
        return false;
    setApplicationFontForLocale(locale.currentLocale());
    // The windows take the new texts now, not at the next turn of the loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
    return true;
}
