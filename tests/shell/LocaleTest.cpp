/*
 * Drives QLocaleUtil with the compiled translations of the test folder and watches what a language
 * switch changes: the translated text, the current locale name, the change signal and the layout
 * direction. The translator, direction and font belong to the whole application, so one test could
 * affect the next; tests therefore choose their starting language themselves, and direction and
 * font are put back. The remaining tests check display names, codecs and fonts without switching.
 */
#include "velmar/Vemvox-QT/shell/QLocaleUtil.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

const QString kFolder = QStringLiteral(VX_TEST_LOCALE_DIR);

// Looks the text up at the moment of the call, so it shows which translation is loaded. With none
// loaded, translate() returns the source text, which is what the English checks expect.
QString errorText()
{
    return QCoreApplication::translate("QApplication", "Vemvox Error");
}

QStringList names(const QList<QLocale>& locales)
{
    QStringList out;
    for (const QLocale& l : locales)
        out << l.name();
    return out;
}

class LocaleTest : public ::testing::Test
{
protected:
    void TearDown() override { QApplication::setLayoutDirection(Qt::LeftToRight); }
};

// Lookup ignores case ("ZH_tw") and accepts a bare language ("de" finds de_DE). A language without
// a file yields false and an empty file name.
TEST_F(LocaleTest, TranslationFilesMakeTheirLanguagesAvailable)
{
    QLocaleUtil util(kFolder);
    EXPECT_EQ(names(util.availableLocales()),
              QStringList({QStringLiteral("en_US"), QStringLiteral("de_DE"), QStringLiteral("he_IL"),
                           QStringLiteral("zh_TW")}));
    EXPECT_TRUE(util.isAvailable(QStringLiteral("ZH_tw")));
    EXPECT_TRUE(util.isAvailable(QStringLiteral("de")));
    EXPECT_FALSE(util.isAvailable(QStringLiteral("fr")));
    EXPECT_EQ(util.translationFileName(QStringLiteral("de_DE")), QStringLiteral("VemvoxTr_de_DE"));
    EXPECT_TRUE(util.translationFileName(QStringLiteral("fr")).isEmpty());
}

TEST_F(LocaleTest, SwitchingLanguages)
{
    QLocaleUtil util(kFolder);
    // The starting language is set before the spy is attached, so this switch is not in the counts
    // below.
    util.setLocale(QStringLiteral("en_US"));
    QSignalSpy changed(&util, &QLocaleUtil::onLocaleChange);

    EXPECT_TRUE(util.setLocale(QStringLiteral("de_DE")));
    EXPECT_EQ(util.currentLocale(), QStringLiteral("de_DE"));
    EXPECT_EQ(errorText(), QStringLiteral("Vemvox-Fehler"));
    EXPECT_EQ(changed.count(), 1);

    EXPECT_TRUE(util.setLocale(QStringLiteral("de_DE"))); // already current: no signal
    EXPECT_EQ(changed.count(), 1);
    // "de" differs from the current "de_DE", so it counts as a switch although the language is the
    // same, and the short name is kept as the current one.
    EXPECT_TRUE(util.setLocale(QStringLiteral("de"))); // the full way
    EXPECT_EQ(changed.count(), 2);

    // A refused language still sends the signal: the count goes from 2 to 3 while the locale stays
    // "de". Listeners cannot take the signal as proof of a new language.
    EXPECT_FALSE(util.setLocale(QStringLiteral("fr_FR"))); // not installed
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(util.currentLocale(), QStringLiteral("de"));

    EXPECT_TRUE(util.setLocale(QStringLiteral("zh_TW")));
    EXPECT_EQ(errorText(), QString::fromUtf8("Vemvox \xe9\x8c\xaf\xe8\xaa\xa4"));
    EXPECT_EQ(util.translationCodecName(), QStringLiteral("Big5"));

    // Unlike "de", the bare "en" is stored under its full name, en_US.
    EXPECT_TRUE(util.setLocale(QStringLiteral("en")));
    EXPECT_EQ(util.currentLocale(), QStringLiteral("en_US"));
    EXPECT_EQ(errorText(), QStringLiteral("Vemvox Error"));
    EXPECT_TRUE(util.localeStartsWith(QStringLiteral("EN")));
}

TEST_F(LocaleTest, RightToLeftLanguageTurnsOpenWindows)
{
    QLocaleUtil util(kFolder);
    util.setLocale(QStringLiteral("en_US"));
    QWidget window;
    window.show();
    ASSERT_TRUE(util.setLocale(QStringLiteral("he")));
    EXPECT_EQ(QApplication::layoutDirection(), Qt::RightToLeft);
    // The application's direction is checked at once, but the open window gets up to 5 s of event
    // processing to follow; the wait ends as soon as it has turned.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.layoutDirection() == Qt::RightToLeft; }, 5000));
    ASSERT_TRUE(util.setLocale(QStringLiteral("de")));
    EXPECT_EQ(QApplication::layoutDirection(), Qt::LeftToRight);
}

// Works on a copy of the folder, so that a damaged French file can be added without touching the
// shared one. With true as second argument a failed load goes back to the language before, "de";
// with false it ends at en_US. Both calls return false, so the caller must ask currentLocale() for
// the result.
TEST_F(LocaleTest, BrokenTranslationFallsBackToThePreviousLanguage)
{
    QTemporaryDir dir;
    for (const QString& f : QDir(kFolder).entryList({QStringLiteral("*.qm")}))
        ASSERT_TRUE(QFile::copy(kFolder + QLatin1Char('/') + f, dir.filePath(f)));
    QFile bad(dir.filePath(QStringLiteral("VemvoxTr_fr.qm")));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("not a translation");
    bad.close();

    QLocaleUtil util(dir.path());
    ASSERT_TRUE(util.setLocale(QStringLiteral("de")));
    EXPECT_FALSE(util.setLocale(QStringLiteral("fr"), true));
    EXPECT_EQ(util.currentLocale(), QStringLiteral("de"));
    EXPECT_EQ(errorText(), QStringLiteral("Vemvox-Fehler"));
    EXPECT_FALSE(util.setLocale(QStringLiteral("fr"), false));
    EXPECT_EQ(util.currentLocale(), QStringLiteral("en_US"));
    EXPECT_EQ(errorText(), QStringLiteral("Vemvox Error"));
}

TEST(LocaleNames, DisplayNamesAndCodecs)
{
    // Flags add to the language name: the country in round brackets, the locale name in square
    // ones. The expected "Bokmal" is plain ASCII, without the accent.
    const QLocale nb(QStringLiteral("nb_NO"));
    EXPECT_EQ(QLocaleUtil::localeDisplayName(nb, 0), QStringLiteral("Norwegian Bokmal"));
    EXPECT_EQ(QLocaleUtil::localeDisplayName(nb, QLocaleUtil::ShowCountry | QLocaleUtil::ShowLocaleName),
              QStringLiteral("Norwegian Bokmal (Norway) [nb_NO]"));
    EXPECT_EQ(QLocaleUtil::localeDisplayName(QLocale(QStringLiteral("zh_TW")), QLocaleUtil::ShowCountry),
              QStringLiteral("Chinese (Taiwan)"));

    EXPECT_EQ(translationCodecFor(QStringLiteral("zh_TW")), QStringLiteral("Big5"));
    EXPECT_EQ(translationCodecFor(QStringLiteral("zh_CN")), QStringLiteral("GB18030"));
    EXPECT_EQ(translationCodecFor(QStringLiteral("fr_FR")), QStringLiteral("ISO-8859-1"));
}

// The font is shared by all tests in the process. The checks are EXPECT, not ASSERT, so that a
// failure still reaches the line that restores it.
TEST(ApplicationFont, TwelvePixelsOfAnInstalledFamily)
{
    const QFont saved = QApplication::font();
    setApplicationFontForLocale(QStringLiteral("de_DE"));
    EXPECT_EQ(QApplication::font().pixelSize(), 12);
    EXPECT_TRUE(QFontDatabase::families().contains(QApplication::font().family()))
        << QApplication::font().family().toStdString();
    EXPECT_FALSE(fontFamilyForLocale(QStringLiteral("th_TH")).isEmpty());
    QApplication::setFont(saved);
}

} // namespace
