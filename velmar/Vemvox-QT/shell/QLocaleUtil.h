#pragma once

#include <QFont>
#include <QList>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QTranslator>

// The program's languages: which translations are installed (the
// "VemvoxTr_<locale>.qm" files of the locale folder), installing the program's
// and Qt's translators for one of them, the layout direction, and the language
// names shown to the user.
class QLocaleUtil : public QObject
{
    Q_OBJECT
public:
    static constexpr const char* kDefaultLocale = "en_US";

    // Scans `localeFolder` and installs the system's language when it is
    // available, else the default one.
    explicit QLocaleUtil(const QString& localeFolder, QObject* parent = nullptr);
    ~QLocaleUtil() override;

    // Installs a language. With `fallback`, a missing translation falls back to
    // the previous language. Emits onLocaleChange() (unless the language was
    // already current) and returns whether the requested language is now current.
    bool setLocale(const QString& name, bool fallback = false);

    // Some available locale's name starts with `name` (any letter case).
    bool isAvailable(const QString& name) const;
    // The first available locale whose name starts with `name`, if any.
    bool findLocale(const QString& name, QLocale* found = nullptr) const;
    // The system's locale name when it is available, else the default.
    QString systemLocale() const;
    // "VemvoxTr_" + name when available, else empty.
    QString translationFileName(const QString& name) const;
    bool localeStartsWith(const QString& text) const;

    enum DisplayFlags
    {
        ShowCountry = 1,
        ShowLocaleName = 2
    };
    // The language's English name, with " (Country)" and " [xx_YY]" on request.
    static QString localeDisplayName(const QLocale& locale, int flags);

    QString currentLocale() const { return mCurrent; }
    const QList<QLocale>& availableLocales() const { return mAvailable; }
    QString localeFolder() const { return mFolder; }
    // The 8-bit codec chosen for the current language's translated texts (Big5
    // for Traditional Chinese, GB18030 for Simplified Chinese, Latin-1 otherwise).
    QString translationCodecName() const { return mCodecName; }

    // Re-reads the layout direction from the translation ("RTL" means right to
    // left) and tells every top-level window that the language changed.
    void refreshLayoutDirection(bool post = true);

signals:
    void onLocaleChange();

private:
    void scanTranslations(const QString& folder);
    void removeTranslators();
    bool loadTranslation(QTranslator& translator, const QString& prefix, const QString& name);
    void chooseCodec();

    QFont mFont;
    QString mCurrent;
    QTranslator mProgramTranslator;
    QTranslator mQtTranslator;
    bool mProgramInstalled = false;
    bool mQtInstalled = false;
    QList<QLocale> mAvailable;
    QList<QString> mFileNames; // the file's own spelling per available locale ("zh_tw")
    QString mFolder;
    QString mCodecName;
};

// The codec rule on its own (see QLocaleUtil::translationCodecName); empty when
// none of the candidates exists.
QString translationCodecFor(const QString& localeName);

// Chooses an application font that can show the language and makes it the
// application font at 12 pixels.
void setApplicationFontForLocale(const QString& localeName);
// The family setApplicationFontForLocale would choose.
QString fontFamilyForLocale(const QString& localeName);
