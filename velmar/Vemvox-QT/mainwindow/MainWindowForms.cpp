/*
 * Runs the small dialogs for the main window: each function collects what a form needs from the
 * window, its preferences and its core, shows the form and carries the answer back. All but the
 * options window live on the stack and run through exec(), so their function returns once the user
 * is done. The options window is allocated and shown without blocking, and reaches the main window
 * later through callbacks stored in its setup. The callbacks that touch the window hold a QPointer
 * to it, so one that fires after the window is gone does nothing.
 */
#include "velmar/Vemvox-QT/mainwindow/MainWindowForms.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/dialogs/forms/AboutFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/forms/CallMeFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/forms/EditPhoneNumberFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/forms/LanguageChooseFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/forms/ProxyAuthInputFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/forms/ResetPasswordFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/options/OptionsFormImpl.h"
#include "velmar/Vemvox-QT/mainwindow/MainFormImplAction.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"
#include "velmar/Vemvox-QT/sound/QAudioDevice.h"
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowWebServices.h"
#include "velmar/Vemvox-QT/prefs/Preferences.h"
#include "velmar/Vemvox-QT/services/CoBrandingUtil.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"
#include "velmar/Vemvox-QT/shell/QLocaleUtil.h"
#include "velmar/clientDriver/VelmarDoc.h"

#include <QAction>
#include <QCheckBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QScreen>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace mainwindowforms {

bool execProxyCredentials(MainFormImpl* window, QWidget* parent, std::string& user, std::string& password,
                          bool& declined)
{
    // exec() spins its own event loop, so a second request can arrive here while the first prompt
    // is still up.
    if (ProxyAuthInputFormImpl::instance())
        return false;
    ProxyAuthInputFormImpl prompt(parent, "MainFormImpl::proxyAuthInputForm");
    if (prompt.exec() != QDialog::Accepted)
    {
        InfoLog(<< "Proxy credentials: the user cancelled");
        declined = true;
        return false;
    }
    declined = false;
    // The credentials are handed on in the system's local 8-bit encoding, unlike the call-me
    // message below, which goes out as UTF-8.
    user = prompt.userName().toLocal8Bit().toStdString();
    password = prompt.password().toLocal8Bit().toStdString();
    // With no window, or a window without preferences, the credentials still go back to the caller
    // but nothing is stored.
    if (Preferences* prefs = window ? window->preferences() : nullptr)
    {
        if (prompt.remember())
        {
            // Kept only as the user asked, the password in its encrypted form.
            prefs->setUserProxyUserName(user);
            prefs->setUserProxyPassword(password);
            prefs->setUserProxyEnableAuth(true);
        }
        else if (prefs->userProxyEnableAuth())
        {
            // The kept credentials were just refused; the core would send them
            // again instead of the ones typed now.
            prefs->setUserProxyEnableAuth(false);
            prefs->setUserProxyPassword(std::string());
        }
    }
    // The log tells that credentials were given and whether they were kept, not what they were.
    InfoLog(<< "Proxy credentials given" << (prompt.remember() ? " (remembered)" : ""));
    return true;
}

void runAbout(MainFormImpl& window)
{
    // Each source below may be missing. The fields it would have filled then keep what AboutSetup
    // starts with, so the box opens even without preferences, branding or a core.
    AboutSetup setup;
    setup.appResources = window.appResources();
    setup.skin = window.windowSkin();
    setup.brandName = window.coBrandName();
    if (Preferences* prefs = window.preferences())
    {
        setup.coBrandId = prefs->coBrandId();
        const QString maker = QString::fromStdString(prefs->makerWebSite());
        // An empty setting must not overwrite the value the setup already has.
        if (!maker.isEmpty())
            setup.makerSite = maker;
        const QString kit = QString::fromStdString(prefs->voiceKitWebSite());
        if (!kit.isEmpty())
            setup.voiceKitSite = kit;
    }
    if (CoBrandingUtil* brand = MainWindowWebServices::of(window).coBranding())
    {
        setup.loginLogo = brand->loginLogo();
        setup.aboutText = brand->aboutText();
        setup.aboutWebsite = brand->aboutWebsite();
    }
    if (Velmar::VelmarDoc* core = window.core())
    {
        setup.clientVersion = QString::fromStdString(core->clientVersion());
        setup.buildNumber = QString::fromStdString(core->buildNumber());
    }
    AboutFormImpl about(setup, &window, "AboutFormImpl");
    about.exec();
}

// Tries the window's own switch first. If that returns false, the locale is written to the
// preferences and then the user settings are applied, which install whatever language is stored.
// Applying before storing would bring back the old language. An empty locale changes nothing.
void changeLanguage(MainFormImpl& window, const QString& locale)
{
    if (locale.isEmpty())
        return;
    // Installs the translations and the language's font, and stores the choice.
    if (window.changeLanguage(locale))
        return;
    // The stored language is what the window installs (now and at the next start).
    if (Preferences* prefs = window.preferences())
        static_cast<IUserPreferences&>(*prefs).setLanguage(locale.toStdString());
    window.applyUserSettings(0);
}

void runLanguage(MainFormImpl& window)
{
    // The picker gets the language switch as a callback and can use it while it is open; the
    // accepted choice is applied again after exec(). Because exec() runs an event loop, both paths
    // check the guard before they touch the window.
    QPointer<MainFormImpl> guard(&window);
    LanguageChooseFormImpl picker(window.windowSkin(), window.localeUtil(),
                                  [guard](const QString& locale) {
                                      if (guard)
                                          changeLanguage(*guard, locale);
                                  },
                                  &window);
    if (picker.exec() == QDialog::Accepted && guard)
        changeLanguage(window, picker.selectedLocale());
}

void runResetPassword(MainFormImpl& window, bool fixedAccount)
{
    // An open dialog is only brought forward: `fixedAccount` is not applied to it, so it keeps the
    // account state it was opened with.
    if (ResetPasswordFormImpl* open = ResetPasswordFormImpl::instance())
    {
        open->raise();
        open->activateWindow();
        return;
    }
    ResetPasswordFormImpl dialog(window.core(), window.windowSkin(),
                                 MainWindowWebServices::of(window).packageBrandName(), &window);
    // The flag counts only while signed in, since otherwise there is no account to fix.
    if (fixedAccount && window.isSignedIn())
        dialog.setFixedAccount(window.accountIdText());
    dialog.exec();
}

void closeResetPassword()
{
    // Rejecting ends the dialog's exec() loop, after which the runResetPassword() call that opened
    // it returns. The dialog lives on that function's stack, so it must not be deleted from here.
    if (ResetPasswordFormImpl* open = ResetPasswordFormImpl::instance())
        open->reject();
}

bool execCallMe(MainFormImpl* window, QWidget* parent, const QStringList& names,
                MainWindowDialogs::CallMeRequest& request)
{
    CallMeFormImpl form(window ? window->windowSkin() : nullptr, names, parent, "CallMeFormImpl");
    if (form.exec() != QDialog::Accepted)
        return false;
    // `request` is written only after the form was accepted; on false it still holds what the
    // caller put there.
    request.importance = form.importance();
    request.message = form.message().toUtf8().toStdString();
    request.expiresSeconds = form.expiresSeconds();
    return true;
}

void openOptions(MainFormImpl& window, int page)
{
    if (OptionsFormImpl* open = OptionsFormImpl::instance())
    {
        open->show();
        open->raise();
        open->activateWindow();
        return;
    }
    // The setup is a snapshot of the current values plus callbacks for what the user changes
    // later. It cannot be filled without preferences, so in that case no window opens.
    Preferences* prefs = window.preferences();
    if (!prefs)
        return;
    QPointer<MainFormImpl> w(&window);
    OptionsSetup s;
    s.core = window.core();
    s.preferences = prefs;
    s.audio = window.audioControl();
    s.skin = window.windowSkin();
    s.appResources = window.appResources();
    s.displayName = s.core ? QString::fromUtf8(s.core->displayName().c_str()) : QString();
    s.rememberMe = prefs->rememberMe();
    s.signInAutomatically = prefs->signMeInAutomatically();
    s.connectionType = static_cast<Velmar::IVelmarPreferences&>(*prefs).networkType(3, nullptr);
    s.page = page;
    s.removableDrive = programDriveType() == DriveRemovable;
    s.brandName = window.coBrandName();
    {
        // A temporary device object, used to fill the two name lists and gone at the end of the
        // block.
        const QAudioDevice devices{QString(), QString(), QString()};
        devices.waveInNames(s.inputDevices);
        devices.waveOutNames(s.outputDevices);
    }
    s.programPath = QCoreApplication::applicationFilePath();
    s.signedIn = window.isSignedIn();
    s.passwordChangeAllowed = window.passwordResetEnabled();
    // The wizard and the sound test follow the enabled state of the window's own menu items,
    // looked up by id. If an item is not found, the value in OptionsSetup stands.
    if (QAction* tuning = window.menuItem(292))
        s.tuningWizardEnabled = tuning->isEnabled();
    if (QAction* test = window.menuItem(296))
        s.soundTestEnabled = test->isEnabled();
    const int minutes = static_cast<IUserPreferences&>(*prefs).awayIdleMinutes();
    // Minutes become milliseconds, and 20 minutes stand in for a zero or negative setting: 5 gives
    // 300000, 0 gives 1200000.
    s.awayTimeoutMs = (minutes > 0 ? minutes : 20) * 60000;
    s.changePasswordPage = QString::fromStdString(prefs->makerWebSite());
    // The idle limit, the sound players and the language follow the stored settings.
    s.setAwayTimeoutMs = [w](int) {
        // The number passed in is not used, so the new limit must already be in the preferences
        // when this is called.
        if (w)
            w->applyUserSettings(0);
    };
    // The sign-in fields are found by object name. These strings must match the names the main
    // window gives its widgets: a field that is not found is skipped without a word, so a rename
    // there would quietly stop the update.
    s.updateSignInPanel = [w](bool remember, const QString& account, const QString& password, bool automatic) {
        if (!w)
            return;
        if (auto* field = w->findChild<QLineEdit*>(QStringLiteral("MainFormImpl::mAccountIdLineEdit")))
            field->setText(account);
        if (auto* field = w->findChild<QLineEdit*>(QStringLiteral("MainFormImpl::mPasswordLineEdit")))
            field->setText(password);
        if (auto* box = w->findChild<QCheckBox*>(QStringLiteral("MainFormImpl::mRememberMeCheckBox")))
            box->setChecked(remember);
        if (auto* box = w->findChild<QCheckBox*>(QStringLiteral("MainFormImpl::mSignMeInAutomaticallyCheckBox")))
            box->setChecked(automatic);
    };
    s.setSignInPassword = [w](const QString& password) {
        if (w)
            if (auto* field = w->findChild<QLineEdit*>(QStringLiteral("MainFormImpl::mPasswordLineEdit")))
                field->setText(password);
    };
    // The contact tree and the full-screen watch follow an apply at once.
    s.setOfflineBuddiesVisible = [w](bool visible) {
        if (w)
            w->setOfflineBuddiesVisible(visible);
    };
    s.checkFullScreen = [w](bool on) {
        if (!w)
            return;
        if (on)
            w->startCheckFullScreenTimer();
        else
            w->stopCheckFullScreenTimer();
    };
    s.proxySettingsApplied = [w] {
        if (!w)
            return;
        // New proxy settings: a proxy that refused before may be asked again.
        w->dialogs().forgetDeclinedProxyCredentials();
        // Downloads (updates, plug-ins, brand pictures) take the same proxy at once.
        w->applyProxySettings();
        // The core is started here only while signed out; a signed-in session is left running as
        // it is.
        if (!w->isSignedIn() && w->core())
            w->core()->start();
    };
    s.desktopSharingChanged = [w](bool present) {
        if (!w)
            return;
        // The desktop-sharing items come and go with the VNC programs.
        if (present)
            w->enableDesktopSharing();
        else
            w->disableDesktopSharing();
        w->setDesktopSharingEnabled(present);
    };
    s.setRingingDevice = [w](int index) {
        if (w && w->action())
            w->action()->setSoundDeviceIndex(index);
    };
    s.resetSoundPlayers = [w] {
        if (w && w->action())
            w->action()->resetSoundPlayers();
    };
    // The reset dialog blocks in exec(), so it is started from the event loop by a zero timer and
    // the options window's call can return first. The main window may go in between, so it is
    // checked again when the timer fires.
    s.openResetPassword = [w] {
        if (w)
            QTimer::singleShot(0, w, [w] {
                if (w)
                    runResetPassword(*w, true);
            });
    };
    s.openTuningWizard = [w] {
        if (w)
            w->dialogs().openTuningWizard();
    };
    s.openSoundTest = [w] {
        if (w)
            w->dialogs().openSoundTest();
    };
    s.openUrl = [](const QString& url) { shellOpen(url); };
    // Created without a parent, so Qt does not delete it along with the main window. Its lifetime
    // rests on two things instead: WA_DeleteOnClose when the user closes it, and the connection to
    // destroyed() when the main window goes first.
    auto* options = new OptionsFormImpl(s, nullptr, "OptionsFormImpl",
                                        Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    options->setAttribute(Qt::WA_DeleteOnClose);
    // It works on the window's settings and core: it goes with the window.
    QObject::connect(&window, &QObject::destroyed, options, [options] { delete options; });
    // No device changes while a call uses them.
    QObject::connect(&window, &MainFormImpl::incallSwitch, options,
                     [options](bool inCall) { options->setToNotInCall(!inCall); });
    // Centres the form in the screen area left free by task bars and docks. In an area of 1920 by
    // 1040 at the origin the centre is 959, 519, so a form of 600 by 400 is moved to 659, 319.
    if (QScreen* screen = QGuiApplication::primaryScreen())
    {
        const QRect area = screen->availableGeometry();
        options->move(area.center() - QPoint(options->width() / 2, options->height() / 2));
    }
    options->show();
    options->raise();
    options->activateWindow();
    // The focus is set once the form is shown, and the old name is selected so that typing
    // replaces it.
    if (page == 1)
    {
        // Opened to change the display name.
        options->mDisplayNameLineEdit->setFocus();
        options->mDisplayNameLineEdit->selectAll();
    }
}

void optionsDisableLogoutUserSetting(bool disable)
{
    // With no options window open the call has no effect, and nothing is kept for one opened
    // later.
    if (OptionsFormImpl* open = OptionsFormImpl::instance())
        open->disableLogoutUserSetting(disable);
}

bool runEditPhoneNumber(MainFormImpl& window, const QString& number, const QString& name)
{
    // The form is given the core to work on; all that comes back here is whether it was accepted.
    EditPhoneNumberFormImpl form(window.core(), number, name, window.windowSkin(), &window);
    return form.exec() == QDialog::Accepted;
}

} // namespace mainwindowforms
