// The small forms as the user sees them, in the default skin, at the scale the
// run asks for (build/tests/dialogs/screenshots/<form>@<scale>x.png).
#include "DialogsFixture.h"

#include "velmar/Vemvox-QT/dialogs/forms/AboutFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/forms/CallMeFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/forms/EditPhoneNumberFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/forms/LanguageChooseFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/forms/ProxyAuthInputFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/forms/ResetPasswordFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/options/OptionsFormImpl.h"
#include "velmar/Vemvox-QT/shell/QLocaleUtil.h"
#include "tests/peers/process/TempDir.h"

#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QStackedWidget>

using namespace dlgtest;

namespace {

// Fills the forms with fixed sample data, shows them and hands them to shot, which gets the
// picture's name. The tests themselves compare nothing; the pictures are the result. Each form
// lives in its own block or loop round, so it is gone before the next one is built, while the
// skins outlive them all. The options window is built once and photographed page by page.
TEST(Shots, SmallForms)
{
    Skins skins;
    for (int brand : {1, 5})
    {
        // A fresh setup per round, so nothing carries over from one brand to the next.
        AboutSetup s;
        s.appResources = skins.appRes.get();
        s.skin = skins.skin.get();
        s.coBrandId = brand;
        // A plain coloured pixmap serves as the logo, so no image file is needed.
        QPixmap logo(160, 80);
        logo.fill(QColor(40, 120, 60));
        s.loginLogo = logo;
        // Brand 1 shows "Vemvox" and brand 5 "Brandy"; the pictures are about_brand1 and
        // about_brand5.
        s.brandName = brand > 1 ? QStringLiteral("Brandy") : QStringLiteral("Vemvox");
        s.aboutText = QStringLiteral("Brandy phones: calls and messages for the whole family, brought to you by "
                                     "Brandy Communications.");
        s.aboutWebsite = QStringLiteral("https://brandy.example/");
        s.clientVersion = QStringLiteral("3.1.4");
        s.buildNumber = QStringLiteral("2718");
        AboutFormImpl about(s);
        about.show();
        shot(&about, QStringLiteral("about_brand%1").arg(brand));
    }
    {
        EditPhoneNumberFormImpl form(nullptr, QStringLiteral("+15550100"), QStringLiteral("Pizza Place"),
                                     skins.skin.get());
        form.show();
        shot(&form, QStringLiteral("phone_number"));
    }
    {
        // Declared before the locale helper and the picker, so the directory is still there while
        // they use it.
        vxtest::TempDir dir;
        // Opening for writing creates an empty file, for example VemvoxTr_de_DE.qm, and the
        // temporary QFile closes it again. The files hold no translations; they just give the
        // helper names to find.
        for (const char* n : {"de_DE", "zh_TW", "zh_CN", "fr_FR"})
            QFile(QString::fromStdString(dir.file(std::string("VemvoxTr_") + n + ".qm"))).open(QIODevice::WriteOnly);
        QLocaleUtil locales(QString::fromStdString(dir.path()));
        LanguageChooseFormImpl picker(skins.skin.get(), &locales, {});
        // Rows count from zero, so this selects the second language.
        picker.mLanguagesListBox->setCurrentRow(1);
        picker.show();
        shot(&picker, QStringLiteral("language"));
    }
    {
        ProxyAuthInputFormImpl prompt;
        prompt.mUserNameLineEdit->setText(QStringLiteral("proxyuser"));
        // The field masks its text, so the picture shows placeholder characters and not the word.
        prompt.mPasswordLineEdit->setText(QStringLiteral("secret"));
        prompt.show();
        shot(&prompt, QStringLiteral("proxy_credentials"));
    }
    {
        CallMeFormImpl form(skins.skin.get(), {QStringLiteral("Ann Example"), QStringLiteral("Ben")});
        form.mShortMessageLineEdit->setText(QStringLiteral("Call me when you are back, please"));
        form.show();
        shot(&form, QStringLiteral("call_me"));
    }
    {
        // The core is null, which is enough here because the form is shown but Reset is not
        // clicked.
        ResetPasswordFormImpl form(nullptr, skins.skin.get(), QStringLiteral("Vemvox"));
        form.mEmailLineEdit->setText(QStringLiteral("alice@mail.test"));
        form.mNewPasswordLineEdit->setText(QStringLiteral("secret7"));
        // The second password field stays empty, so the picture has filled and empty fields side
        // by side.
        form.show();
        shot(&form, QStringLiteral("reset_password"));
    }
}

TEST(Shots, EveryOptionsPage)
{
    Skins skins;
    mwtest::FakeCore core;
    std::unique_ptr<Preferences> prefs = mwtest::memoryPreferences([](MemoryStore& s) {
        s.ints["enableAltUserAgent"] = 1;
        // This saved device is not among the input devices listed below, so the page is drawn for
        // a headset that is not plugged in.
        s.texts["WaveInDeviceName"] = "USB Headset";
        s.ints["WavInDeviceMode"] = 0;
    });
    // Goes through the setter and not the callback above, because the store holds the proxy
    // password in encrypted form. The doubled backslash is one character in the name.
    prefs->setUserProxy(1, "proxy.corp.example", 3128, true, "CORP\\alice", "secret");
    // The setup carries raw pointers to the core, preferences and skins, which are declared
    // earlier and so outlive the window.
    OptionsSetup s;
    s.core = &core;
    s.preferences = prefs.get();
    s.skin = skins.skin.get();
    s.appResources = skins.appRes.get();
    s.displayName = QStringLiteral("Alice Example");
    s.inputDevices = {QStringLiteral("Built-in Microphone"), QStringLiteral("Webcam Microphone")};
    s.outputDevices = {QStringLiteral("Built-in Speakers"), QStringLiteral("HDMI Output")};
    s.signedIn = true;
    OptionsFormImpl w(s);
    w.show();
    // Runs over the list's own count, so a page added later is photographed without a change here.
    for (int row = 0; row < w.pageList()->count(); ++row)
    {
        w.pageList()->setCurrentRow(row);
        // The name holds both the row and the page's id, as the two may differ: row 2 with id 7
        // would give options_2_page7.
        shot(&w, QStringLiteral("options_%1_page%2").arg(row).arg(w.currentPageId()));
    }
}

} // namespace
