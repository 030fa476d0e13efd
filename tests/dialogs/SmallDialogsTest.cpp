// The about box with and without a brand, the phone-book number editor over
// the fake core, and the language picker on its own and as the main window
// runs it (the choice is stored and installed).
#include "DialogsFixture.h"

#include "velmar/Vemvox-QT/dialogs/forms/AboutFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/forms/EditPhoneNumberFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/forms/LanguageChooseFormImpl.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowForms.h"
#include "velmar/Vemvox-QT/shell/QLocaleUtil.h"
#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"
#include "tests/peers/process/TempDir.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

using namespace dlgtest;

namespace {

// Directly under the label, starting at its left edge.
bool sitsUnder(const QWidget* link, const QWidget* label)
{
    // Positions are relative to the parent widget, so this only means something when link and
    // label share one. The fit is exact: a label at y 100 with height 20 needs its link at y 120,
    // and a gap of one pixel fails.
    return link->isVisibleTo(link->window()) && link->x() == label->x() && link->y() == label->y() + label->height();
}

TEST(About, BrandAreaFollowsTheBrandAndTheLinksStayUnderTheirLabels)
{
    // Keeps ownership of the resources and the skin. The setup below gets only raw pointers to
    // them, so this object has to outlive each dialog made in the loop.
    Skins skins;
    QPixmap brandLogo(120, 60);
    brandLogo.fill(Qt::darkGreen);
    // Two conditions are told apart here. Brand ids 0 and 1 show no brand area even though a
    // website is given; with id 5 the area shows, and then the website alone decides whether there
    // is a brand link.
    struct Case
    {
        int brand;
        const char* website;
        bool brandArea;
        bool brandLink;
    } cases[] = {
        {0, "https://brand.test/", false, false},
        {1, "https://brand.test/", false, false},
        {5, "https://brand.test/", true, true},
        {5, "", true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.brand);
        AboutSetup s;
        s.appResources = skins.appRes.get();
        s.skin = skins.skin.get();
        s.coBrandId = c.brand;
        s.loginLogo = brandLogo;
        s.brandName = QStringLiteral("Brandy");
        s.aboutText = QStringLiteral("Brandy phones, brought to you by Brandy.");
        s.aboutWebsite = QString::fromLatin1(c.website);
        s.clientVersion = QStringLiteral("3.1.4");
        s.buildNumber = QStringLiteral("2718");
        QStringList opened;
        // Records the address instead of opening it, so pressing a link in the test has no effect
        // outside it.
        s.openUrl = [&](const QString& url) { opened << url; };
        AboutFormImpl about(s, nullptr, "AboutFormImpl");
        about.show();
        // isVisible() is true only once the window itself is shown, so the visibility checks below
        // have to wait for this.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&about, 30000));
        EXPECT_EQ(about.windowTitle(), "About Brandy");
        EXPECT_TRUE(about.mVemvoxTextLabel->text().contains("Version 3.1.4 (build 2718)"));
        EXPECT_EQ(about.mSVNOLabel->isVisible(), c.brandArea);
        EXPECT_EQ(about.mLine->isVisible(), c.brandArea);
        EXPECT_EQ(about.brandLink() != nullptr, c.brandLink);
        EXPECT_TRUE(sitsUnder(about.makerLink(), about.mVemvoxTextLabel));
        EXPECT_TRUE(sitsUnder(about.voiceKitLink(), about.mTextLabel3));
        // Everything of the window is inside it, the OK button included.
        EXPECT_LE(about.mOKPushButton->geometry().bottom(), about.height());
        // Without the brand area the button is expected at y 385, which is 540 less 155. The
        // branded cases only require that it ends inside the window.
        if (!c.brandArea)
            EXPECT_EQ(about.mOKPushButton->y(), 540 - 155);
        about.voiceKitLink()->doPress();
        if (about.brandLink())
            about.brandLink()->doPress();
        // The voice kit link is pressed in each case and gives one address; the brand link adds
        // the second where it exists.
        EXPECT_EQ(opened.size(), c.brandLink ? 2 : 1);
        about.mOKPushButton->click();
        EXPECT_EQ(about.result(), QDialog::Accepted);
    }
}

TEST(About, ABrandSiteThatIsNoWebLinkIsNotOpened)
{
    AboutSetup s;
    s.coBrandId = 4;
    // The link is still built for such an address. The refusal is expected at the press, which
    // must not reach openUrl.
    s.aboutWebsite = QStringLiteral("file:///etc/passwd");
    QStringList opened;
    s.openUrl = [&](const QString& url) { opened << url; };
    AboutFormImpl about(s);
    // An ASSERT, because the next line dereferences the link.
    ASSERT_NE(about.brandLink(), nullptr);
    about.brandLink()->doPress();
    EXPECT_TRUE(opened.isEmpty());
}

class PhoneNumber : public ::testing::Test
{
protected:
    // Google Test builds a new fixture object for each test, so no contact or recorded call
    // carries over from one test to another.
    mwtest::FakeCore core;
};

TEST_F(PhoneNumber, SavesNormalisedNumbersAndRefusesWhatCannotBeDialled)
{
    core.addBuddy("+15550100", "Pizza Place", 0);
    // The contact that causes the duplicate error. The last case types "+49 30 123456", which
    // matches this entry only after its spaces are removed, so the lookup has to use the
    // normalised number.
    core.addBuddy("+4930123456", "Taken", 0);
    // In the first case the spaces, brackets and hyphen go while the dialling suffix stays: " +1
    // (555) 010-0199 pp12 " is saved as "+15550100199pp12". A SIP URI is kept as typed, with its
    // capitals.
    struct Case
    {
        const char* previous;
        const char* typed;
        const char* saved; // null: refused with the error
        const char* error;
    } cases[] = {
        {"+15550100", " +1 (555) 010-0199 pp12 ", "+15550100199pp12", nullptr},
        {"+15550100", "+15550100", "+15550100", nullptr}, // unchanged, though the core knows it
        {"+15550100", "SIP:bob@example.test", "SIP:bob@example.test", nullptr},
        {"+15550100", "911", nullptr, "Please enter a valid phone number or SIP URI."},
        {"+15550100", "   ", nullptr, "Please enter a valid phone number or SIP URI."},
        {"+15550100", "call me maybe", nullptr, "Please enter a valid phone number or SIP URI."},
        {"+15550100", "+49 30 123456", nullptr, "This contact is already in your Phone Book."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.typed);
        // The cases share one core, so without this the rename calls of earlier cases would be
        // counted in the later ones.
        core.calls.clear();
        EditPhoneNumberFormImpl form(&core, QString::fromLatin1(c.previous), QStringLiteral("Pizza Place"), nullptr);
        QStringList errors;
        // Set before Save is pressed, so that a refusal lands in the list, where its exact text
        // can be compared.
        form.showError = [&](const QString& text) { errors << text; };
        EXPECT_EQ(form.mNameLineEdit->text(), "Pizza Place");
        // The blanks around the name are there to be trimmed: the expected call ends in "Pizza
        // Palace" without them.
        form.mNameLineEdit->setText(QStringLiteral("  Pizza Palace "));
        form.mContactIdLineEidt->setText(QString::fromLatin1(c.typed));
        form.mSavePushButton->click();
        if (c.saved)
        {
            EXPECT_TRUE(errors.isEmpty()) << errors.join('|').toStdString();
            EXPECT_EQ(form.result(), QDialog::Accepted);
            // Comparing the whole list also proves that there was exactly one call. It carries the
            // old number, the number to save and the trimmed name, in that order.
            EXPECT_EQ(core.callsOf("renameContactAsync"),
                      std::vector<std::string>{std::string("renameContactAsync ") + c.previous + " " + c.saved +
                                               " Pizza Palace"});
        }
        else
        {
            EXPECT_EQ(errors, QStringList{QString::fromLatin1(c.error)});
            EXPECT_TRUE(core.callsOf("renameContactAsync").empty());
            EXPECT_NE(form.result(), QDialog::Accepted);
        }
    }
}

TEST(PhoneNumberFromWindow, TheWindowRenamesThroughTheCore)
{
    mwtest::Harness h;
    MainFormImpl& w = h.make();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, 30000));
    h.core->addBuddy("+15550100", "Pizza Place", 0);
    // Set up before the dialog is opened, so that the steps in the lambda are ready when the form
    // appears. Pressing Save as the last step ends the dialog.
    ModalDriver<EditPhoneNumberFormImpl> driver([](EditPhoneNumberFormImpl& form) {
        EXPECT_EQ(form.objectName(), "mEditPhoneNumberFormImpl");
        EXPECT_EQ(form.mContactIdLineEidt->text(), "+15550100");
        form.mNameLineEdit->setText(QStringLiteral("Pizza Palace"));
        form.mSavePushButton->click();
    });
    w.dialogs().openEditPhoneNumber(QStringLiteral("+15550100"), QStringLiteral("Pizza Place"));
    // Polls for the call, so the test does not depend on the rename having reached the core when
    // openEditPhoneNumber returns.
    ASSERT_TRUE(waitFor([&] { return !h.core->callsOf("renameContactAsync").empty(); }));
    EXPECT_EQ(driver.count(), 1);
    // Only the name was edited, so the old and the new number in the call are the same.
    EXPECT_EQ(h.core->callsOf("renameContactAsync"),
              std::vector<std::string>{"renameContactAsync +15550100 +15550100 Pizza Palace"});
}

// A locale folder with translations of these names (empty files: the picker
// needs only their names).
struct Locales
{
    explicit Locales(const QStringList& names)
    {
        // Opening for writing creates the file, and the temporary QFile closes it again at the end
        // of the statement.
        for (const QString& n : names)
            QFile(QString::fromStdString(dir.file("VemvoxTr_" + n.toStdString() + ".qm"))).open(QIODevice::WriteOnly);
        // Built last, when the folder already holds its files, so it finds them whenever it looks.
        util = std::make_unique<QLocaleUtil>(QString::fromStdString(dir.path()));
    }
    // Declared before util and therefore destroyed after it, so the folder exists as long as the
    // object that was given its path.
    vxtest::TempDir dir;
    std::unique_ptr<QLocaleUtil> util;
};

TEST(Language, ApplyAndDoubleClickSwitchAtOnceAndOkLeavesTheChoice)
{
    Locales locales({"de_DE", "zh_TW"});
    QStringList applied;
    LanguageChooseFormImpl picker(nullptr, locales.util.get(), [&](const QString& l) { applied << l; });
    QListWidget* list = picker.mLanguagesListBox;
    // Two translations give three entries: en_US is offered although the folder has no file for
    // it.
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->item(0)->text(), "English (United States) [en_US]");
    EXPECT_EQ(list->currentRow(), picker.appliedRow()) << "the current language is the applied entry";
    EXPECT_EQ(picker.selectedLocale(), locales.util->currentLocale());
    EXPECT_FALSE(picker.mApplyPushButton->isEnabled());

    // Finds the entry by the locale in brackets at its end, so the test depends neither on how the
    // language name is spelled nor on the order of the entries.
    const QList<QListWidgetItem*> found = list->findItems(QStringLiteral("[de_DE]"), Qt::MatchEndsWith);
    ASSERT_EQ(found.size(), 1);
    const int german = list->row(found.first());
    list->setCurrentRow(german);
    EXPECT_TRUE(picker.mApplyPushButton->isEnabled());
    picker.mApplyPushButton->click();
    EXPECT_EQ(applied, QStringList{"de_DE"});
    // Once applied, the selected entry is the applied one, and the button goes off again just as
    // it was at the start.
    EXPECT_FALSE(picker.mApplyPushButton->isEnabled());
    // Double-clicking the applied entry applies it again; Apply stays off.
    emit list->itemDoubleClicked(list->item(german));
    EXPECT_EQ(applied, (QStringList{"de_DE", "de_DE"}));
    EXPECT_FALSE(picker.mApplyPushButton->isEnabled());
    picker.mOkPushButton->click();
    EXPECT_EQ(picker.result(), QDialog::Accepted);

    // The last pair of brackets counts, so "a [b] c [pt_BR]" gives pt_BR and not b. Text without
    // brackets comes back unchanged.
    EXPECT_EQ(LanguageChooseFormImpl::localeOfEntry("Deutsch (Deutschland) [de_DE]"), "de_DE");
    EXPECT_EQ(LanguageChooseFormImpl::localeOfEntry("a [b] c [pt_BR]"), "pt_BR");
    EXPECT_EQ(LanguageChooseFormImpl::localeOfEntry("klingon"), "klingon");
}

TEST(Language, TheMainWindowStoresTheChoiceAndInstallsIt)
{
    mwtest::Harness h;
    MainFormImpl& w = h.make();
    mainwindowforms::changeLanguage(w, QStringLiteral("en_US"));
    EXPECT_EQ(static_cast<IUserPreferences&>(*w.preferences()).language(""), "en_US");
    // A language without a translation is stored, and the window keeps a language it has.
    mainwindowforms::changeLanguage(w, QStringLiteral("xx_YY"));
    EXPECT_EQ(static_cast<IUserPreferences&>(*w.preferences()).language(""), "xx_YY");
    // The window may have no locale object, in which case only the stored preference is checked.
    if (w.localeUtil())
        EXPECT_FALSE(w.localeUtil()->currentLocale().isEmpty());
}

} // namespace
