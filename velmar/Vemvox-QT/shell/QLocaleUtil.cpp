/*
 * Switches the translations, layout direction and font of the running program. The constructor
 * scans a folder for translation files and then tries the system's language. setLocale finds a
 * name in that list, swaps the Qt and program translators, and refreshes the layout direction,
 * which tells the open windows. The font is separate: fontFamilyForLocale picks a family with
 * fontconfig's help and setApplicationFontForLocale applies it, which changeLanguage does after a
 * successful setLocale. mAvailable and mFileNames run in parallel, so an index means the same
 * translation in both.
 */
#include "velmar/Vemvox-QT/shell/QLocaleUtil.h"

#include "base/Log.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QTextCodec>
#include <QWidget>

#include <fontconfig/fontconfig.h>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// The basis of all locale comparisons here: "de" matches "de_DE". An empty prefix matches any
// text, so callers have to refuse empty names themselves.
bool startsWithNoCase(const QString& text, const QString& prefix)
{
    return text.startsWith(prefix, Qt::CaseInsensitive);
}

// "NorwegianBokmal" -> "Norwegian Bokmal": a blank before every capital that
// does not already follow one.
QString spacedName(const QString& name)
{
    QString out;
    for (int i = 0; i < name.size(); ++i)
    {
        const QChar c = name.at(i);
        if (i > 0 && c.isUpper() && name.at(i - 1) != QLatin1Char(' '))
            out += QLatin1Char(' ');
        out += c;
    }
    return out;
}

} // namespace

QLocaleUtil::QLocaleUtil(const QString& localeFolder, QObject* parent)
    : QObject(parent), mCurrent(QString::fromLatin1(kDefaultLocale))
{
    setObjectName(QStringLiteral("QLocaleUtil"));
    mFolder = localeFolder;
    // An empty folder stays empty; with a slash added it would mean the root folder.
    if (!mFolder.isEmpty() && !mFolder.endsWith(QLatin1Char('/')))
        mFolder += QLatin1Char('/');
    // The default locale goes in first, in both lists, so it is available even when the folder
    // holds no translations.
    mAvailable << QLocale(QString::fromLatin1(kDefaultLocale));
    mFileNames << QString::fromLatin1(kDefaultLocale);
    scanTranslations(mFolder);
    mFont = QApplication::font();
    // No fallback is asked for, as no earlier translation exists to go back to. The second call
    // finds the default locale already current and just refreshes the direction.
    if (!setLocale(QLocale::system().name(), false))
        setLocale(QString::fromLatin1(kDefaultLocale), false);
}

QLocaleUtil::~QLocaleUtil()
{
    // The application keeps plain pointers to the two translators, so they must be taken out
    // before this object goes.
    removeTranslators();
}

void QLocaleUtil::scanTranslations(const QString& folder)
{
    const QDir dir(folder);
    const QStringList names =
        dir.entryList(QDir::Files, QDir::Name | QDir::IgnoreCase);
    for (const QString& file : names)
    {
        if (!file.startsWith(QLatin1String("VemvoxTr_")) || !file.endsWith(QLatin1String(".qm")))
            continue;
        // "VemvoxTr_" has 9 characters and ".qm" has 3. "VemvoxTr_zh_tw.qm" gives "zh_tw"; that
        // spelling is kept for loading, while the locale is built from "zh_TW".
        QString name = file.mid(9);
        name.chop(3);
        const QString spelling = name;
        if (name.size() == 5 && name.contains(QLatin1Char('_')))
            name = name.left(3) + name.mid(3).toUpper();
        const QLocale locale(name);
        // QLocale turns names it does not know into "C"; such files are left out of both lists.
        if (locale.name() == QLatin1String("C"))
            continue;
        mAvailable << locale;
        mFileNames << spelling;
    }
}

bool QLocaleUtil::isAvailable(const QString& name) const
{
    return findLocale(name);
}

bool QLocaleUtil::findLocale(const QString& name, QLocale* found) const
{
    if (name.isEmpty())
        return false;
    // The first match wins. The default locale is first and the files follow sorted by name, so
    // with zh_cn and zh_tw present "zh" finds zh_CN.
    for (const QLocale& locale : mAvailable)
    {
        if (startsWithNoCase(locale.name(), name))
        {
            if (found)
                *found = locale;
            return true;
        }
    }
    return false;
}

QString QLocaleUtil::systemLocale() const
{
    const QString name = QLocale::system().name();
    return isAvailable(name) ? name : QString::fromLatin1(kDefaultLocale);
}

QString QLocaleUtil::translationFileName(const QString& name) const
{
    // The name is used as given, without folder or ".qm"; the file on disk may spell it in another
    // case.
    return isAvailable(name) ? QStringLiteral("VemvoxTr_") + name : QString();
}

bool QLocaleUtil::localeStartsWith(const QString& text) const
{
    return startsWithNoCase(mCurrent, text);
}

void QLocaleUtil::removeTranslators()
{
    // The flags record which translator is really installed, so this can be called at any time,
    // also twice.
    if (mQtInstalled)
        QCoreApplication::removeTranslator(&mQtTranslator);
    if (mProgramInstalled)
        QCoreApplication::removeTranslator(&mProgramTranslator);
    mQtInstalled = mProgramInstalled = false;
}

bool QLocaleUtil::loadTranslation(QTranslator& translator, const QString& prefix,
                                  const QString& name)
{
    if (name.isEmpty())
        return false;
    // Loading discards what the translator held before, even when it fails; setLocale therefore
    // has to load the previous language again when it falls back.
    if (translator.load(prefix + name, mFolder))
        return true;
    // File names may spell the country in lower case ("zh_tw"); use the spelling
    // found when the folder was scanned.
    for (int i = 0; i < mAvailable.size(); ++i)
    {
        if (startsWithNoCase(mAvailable.at(i).name(), name) ||
            startsWithNoCase(mFileNames.at(i), name))
        {
            // With name "zh_TW" and a file "VemvoxTr_zh_tw.qm", the first attempt fails where file
            // names are case-sensitive, and the stored spelling "zh_tw" succeeds here. A spelling
            // equal to name was already tried above.
            if (mFileNames.at(i) != name && translator.load(prefix + mFileNames.at(i), mFolder))
                return true;
        }
    }
    return false;
}

bool QLocaleUtil::setLocale(const QString& name, bool fallback)
{
    // A name that begins with the current one counts as already set: the windows are refreshed,
    // but onLocaleChange is not emitted. mCurrent is never empty, so this cannot match by
    // accident.
    if (!name.isEmpty() && startsWithNoCase(name, mCurrent))
    {
        refreshLayoutDirection(true);
        return true;
    }
    QLocale wanted;
    if (!findLocale(name, &wanted))
    {
        // Nothing has been removed yet, so an unknown name leaves the current language in place.
        emit onLocaleChange();
        return false;
    }
    const QString previous = mCurrent;
    const QString defaultName = QString::fromLatin1(kDefaultLocale);
    if (mCurrent != defaultName)
    {
        // From here on the default locale is current until a translation loads. The old name lives
        // on in previous for the fallback.
        removeTranslators();
        mCurrent = defaultName;
    }

    bool success = false;
    // The default language needs no files, as its texts are those in the source; removing the
    // translators was enough.
    if (startsWithNoCase(defaultName, name))
    {
        refreshLayoutDirection(true);
        success = true;
    }
    else
    {
        // Qt's translator goes in before the program's because the one installed last is searched
        // first, so the program's texts win where both have one.
        if (loadTranslation(mQtTranslator, QStringLiteral("qt_"), name))
            mQtInstalled = QCoreApplication::installTranslator(&mQtTranslator);
        else if (fallback && loadTranslation(mQtTranslator, QStringLiteral("qt_"), previous))
            mQtInstalled = QCoreApplication::installTranslator(&mQtTranslator);

        // Installing a translator sends LanguageChange to every widget, which
        // is how open windows learn about it; the direction is refreshed too.
        if (loadTranslation(mProgramTranslator, QStringLiteral("VemvoxTr_"), name))
        {
            mProgramInstalled = QCoreApplication::installTranslator(&mProgramTranslator);
            mCurrent = name;
            success = true;
        }
        else if (fallback && previous != defaultName &&
                 loadTranslation(mProgramTranslator, QStringLiteral("VemvoxTr_"), previous))
        {
            mProgramInstalled = QCoreApplication::installTranslator(&mProgramTranslator);
            // The old language is back, but success stays false, so changeLanguage leaves the font
            // alone.
            mCurrent = previous;
        }
        else
            WarningLog(<< "No translation " << name.toStdString() << " in " << mFolder.toStdString());
        refreshLayoutDirection(true);
    }
    if (success)
        chooseCodec();
    emit onLocaleChange();
    return success;
}

void QLocaleUtil::chooseCodec()
{
    const QString codec = translationCodecFor(mCurrent);
    // If no codec was found, the earlier name stays.
    if (!codec.isEmpty())
        mCodecName = codec;
}

QString translationCodecFor(const QString& localeName)
{
    QStringList candidates;
    if (startsWithNoCase(localeName, QStringLiteral("zh_tw")))
        candidates = {QStringLiteral("Big5"), QStringLiteral("Big5-HKSCS")};
    else if (startsWithNoCase(localeName, QStringLiteral("zh_cn")))
        candidates = {QStringLiteral("GB18030"), QStringLiteral("GB2312"), QStringLiteral("GBK")};
    else
        candidates = {QStringLiteral("Latin1"), QStringLiteral("ISO8859-1"),
                      QStringLiteral("ISO8859-15")};
    for (const QString& name : candidates)
        if (QTextCodec* codec = QTextCodec::codecForName(name.toLatin1()))
            return QString::fromLatin1(codec->name());
    return QString();
}

void QLocaleUtil::refreshLayoutDirection(bool post)
{
    // Context, text and remark are the key Qt's own translation files use, so they must stay
    // exactly as they are. Without a translation the key itself comes back, which counts as left
    // to right.
    const QString direction = QCoreApplication::translate(
        "QApplication", "QT_LAYOUT_DIRECTION",
        "Translate this string to the string 'LTR' in left-to-right languages or to 'RTL' in "
        "right-to-left languages (such as Hebrew and Arabic) to get proper widget layout.");
    QApplication::setLayoutDirection(direction == QLatin1String("RTL") ? Qt::RightToLeft
                                                                       : Qt::LeftToRight);
    for (QWidget* widget : QApplication::topLevelWidgets())
    {
        if (post)
            QCoreApplication::postEvent(widget, new QEvent(QEvent::LanguageChange));
        else
        {
            QEvent event(QEvent::LanguageChange);
            QCoreApplication::sendEvent(widget, &event);
        }
    }
}

QString QLocaleUtil::localeDisplayName(const QLocale& locale, int flags)
{
    // With both flags set, de_DE gives "German (Germany) [de_DE]".
    QString out = spacedName(QLocale::languageToString(locale.language()));
    if (flags & ShowCountry)
        out += QStringLiteral(" (") + spacedName(QLocale::territoryToString(locale.territory())) +
               QLatin1Char(')');
    if (flags & ShowLocaleName)
        out += QStringLiteral(" [") + locale.name() + QLatin1Char(']');
    return out;
}

namespace {

// Returns the font database's own spelling of the family, or an empty text when it is not
// installed. The whole name must match, not just its beginning.
QString installedFamily(const QString& wanted)
{
    for (const QString& family : QFontDatabase::families())
        if (family.size() == wanted.size() && family.compare(wanted, Qt::CaseInsensitive) == 0)
            return family;
    return QString();
}

// fontconfig's best sans-serif family that covers the language ("zh-tw", "th").
QString fontconfigFamilyFor(const QString& localeName)
{
    QString language = localeName.toLower();
    language.replace(QLatin1Char('_'), QLatin1Char('-'));
    const int dash = language.indexOf(QLatin1Char('-'));
    // Drops a country that repeats the language: "de_DE" becomes "de-de" and then "de", the form
    // fontconfig lists, while "zh-tw" keeps its country.
    if (dash > 0 && language.mid(dash + 1) == language.left(dash))
        language = language.left(dash);
    if (!FcInit())
        return QString();
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    const QByteArray lang = language.toLatin1();
    if (!lang.isEmpty())
    {
        FcLangSet* langs = FcLangSetCreate();
        FcLangSetAdd(langs, reinterpret_cast<const FcChar8*>(lang.constData()));
        FcPatternAddLangSet(pattern, FC_LANG, langs);
        // The pattern holds its own copy of the set, so this one is released here.
        FcLangSetDestroy(langs);
    }
    // Both substitutions have to run before the match: they bring in the user's font rules and
    // fill in the defaults that FcFontMatch expects.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    QString family;
    FcChar8* name = nullptr;
    if (match && FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch)
        family = QString::fromUtf8(reinterpret_cast<const char*>(name));
    if (match)
        FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    return family;
}

} // namespace

QString fontFamilyForLocale(const QString& localeName)
{
    // A font with every script wins whatever the language.
    const QString universal = installedFamily(QStringLiteral("Arial Unicode MS"));
    if (!universal.isEmpty())
        return universal;
    const QString chosen = fontconfigFamilyFor(localeName);
    const QString installed = installedFamily(chosen);
    if (!installed.isEmpty())
        return installed;
    // A family fontconfig names but Qt does not list is still used; the current application font
    // is the last resort.
    return chosen.isEmpty() ? QApplication::font().family() : chosen;
}

void setApplicationFontForLocale(const QString& localeName)
{
    // Starting from the current font keeps its other attributes. The size is set in pixels, so it
    // replaces any point size.
    QFont font = QApplication::font();
    font.setFamily(fontFamilyForLocale(localeName));
    font.setPixelSize(12);
    QApplication::setFont(font);
}
