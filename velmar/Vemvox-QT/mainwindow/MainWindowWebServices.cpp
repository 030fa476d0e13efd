/*
 * Runs the main window's web-backed jobs: the brand package, the account balance, the version
 * check with its upgrade dialog, and the sign-up and tuning wizards. Helpers for the first three
 * are made on first need and kept in members. They report back through signals, whose slots update
 * the window, the balance panel or the stored preferences. The balance loop feeds itself: a
 * request starts a repeating timer, each tick asks again, and stopping deletes the getter so that
 * the next sign-in starts afresh. The modal dialogs run nested event loops, so their entry points
 * guard against a second start.
 */
#include "velmar/Vemvox-QT/mainwindow/MainWindowWebServices.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/dialogs/signup/NewUserFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/tuning/TuningWizardFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/upgrade/UpgradeFormImpl.h"
#include "velmar/Vemvox-QT/control/ControlApi.h"
#include "velmar/Vemvox-QT/mainwindow/CustomEvents.h"
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"
#include "velmar/Vemvox-QT/mainwindow/MainFormImplAction.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowPages.h"
#include "velmar/Vemvox-QT/mainwindow/MonitorPanel.h"
#include "velmar/Vemvox-QT/plugins/PluginSignature.h"
#include "velmar/Vemvox-QT/services/CoBrandingUtil.h"
#include "velmar/Vemvox-QT/services/QAccountBalanceGetter.h"
#include "velmar/Vemvox-QT/services/ServiceHosts.h"
#include "velmar/Vemvox-QT/services/UpgradePackage.h"
#include "velmar/Vemvox-QT/services/VemvoxVersionHelper.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"
#include "velmar/Vemvox-QT/shell/QLocaleUtil.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"
#include "velmar/Vemvox-QT/widgets/QMarquee.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/VelmarDoc.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QTimerEvent>

#define VX_SUBSYSTEM ::vx::Log::GUI

// Registers the open sign-up wizard as the receiver of the core's answer
// (MainFormBridge.cpp).
void setSignUpDialogReceiver(QObject* dialog);

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("MainFormImpl", text);
}

QString languageOf(const MainFormImpl& window)
{
    return window.localeUtil() ? window.localeUtil()->currentLocale() : QStringLiteral("en_US");
}

} // namespace

// Finds the object by its name among the window's direct children. The constructor must therefore
// set exactly this name: with another name the search would fail and every call would add a
// further object. A new one is parented to the window, which deletes it.
MainWindowWebServices& MainWindowWebServices::of(MainFormImpl& window)
{
    auto* services = window.findChild<MainWindowWebServices*>(QStringLiteral("MainFormImpl::mWebServices"),
                                                              Qt::FindDirectChildrenOnly);
    return services ? *services : *new MainWindowWebServices(window);
}

MainWindowWebServices::MainWindowWebServices(MainFormImpl& window) : QObject(&window), mWindow(window)
{
    setObjectName(QStringLiteral("MainFormImpl::mWebServices"));
}

MainWindowWebServices::~MainWindowWebServices()
{
    // The window is being taken apart: only what this object owns goes.
    delete mBalanceGetter;
}

// Host names read from the setting take precedence. When the setting yields none, the list falls
// back to the single host of the web home address, and it stays empty if that address has no host
// either.
QStringList MainWindowWebServices::allowedHosts(const std::string& setting) const
{
    QStringList hosts = ServiceHosts::parse(QString::fromStdString(setting));
    if (hosts.isEmpty())
        if (const QString home = ServiceHosts::hostOf(QString::fromStdString(Velmar::webHomeUrl())); !home.isEmpty())
            hosts << home;
    return hosts;
}

// ---- brand package ----------------------------------------------------------------------

void MainWindowWebServices::setupCoBranding()
{
    // Repeated calls are harmless, so callers that need the package simply call this first.
    if (mCoBranding)
        return;
    Preferences& prefs = mWindow.action()->preferences();
    mCoBranding = new CoBrandingUtil(mWindow.findChild<QFileDownloadManager*>(), &mWindow,
                                     allowedHosts(prefs.coBrandHosts()));
    mCoBranding->setObjectName(QStringLiteral("MainFormImpl::mCoBrandingUtil"));
    // The pages and the three handlers below are connected before the stored package is loaded, so
    // that anything the load announces already has a receiver.
    MainWindowPages::of(mWindow).attachBrand(mCoBranding);
    connect(mCoBranding, &CoBrandingUtil::descFileDownloaded, this,
            [this](CoBrandingUtil* brand, const QString& path) { brand->applyDescriptionFile(path); });
    connect(mCoBranding, &CoBrandingUtil::setCoBrandingName, this,
            [this](CoBrandingUtil*, const QString& name) { applyBrandName(name); });
    connect(mCoBranding, &CoBrandingUtil::informationUpdated, this,
            [this](CoBrandingUtil*, CoBrandingUtil::CoBrandingItemType kind) { applyBrandInformation(kind); });
    const int id = static_cast<const Velmar::IVelmarPreferences&>(prefs).coBrandId();
    // Id 0 means no brand is stored: the object then exists but has loaded nothing.
    if (id != 0)
        mCoBranding->setCoBrandUrl(mCoBranding->descriptionFilePath(id));
}

void MainWindowWebServices::onCoBranderUrl(const std::string& url)
{
    // Makes sure mCoBranding exists before it is used below; a stored brand is loaded first.
    setupCoBranding();
    const int id = static_cast<const Velmar::IVelmarPreferences&>(mWindow.action()->preferences()).coBrandId();
    // The download is given the stored file's path plus ".tmp", not the stored path itself. When
    // it is done, descFileDownloaded hands the path to applyDescriptionFile.
    mCoBranding->startDownload(QString::fromStdString(url), mCoBranding->descriptionFilePath(id) + QStringLiteral(".tmp"));
}

QString MainWindowWebServices::packageBrandName() const
{
    return mCoBranding ? mCoBranding->brandName() : mWindow.coBrandName();
}

void MainWindowWebServices::applyBrandName(const QString& name)
{
    // A package without a name leaves the stored name, the title and the window's texts as they
    // are.
    if (name.isEmpty())
        return;
    static_cast<Velmar::IVelmarPreferences&>(mWindow.action()->preferences()).setCoBrandName(name.toStdString());
    mWindow.setWindowTitle(name);
    mWindow.updateAllCoBrandNameString(name);
}

void MainWindowWebServices::applyBrandInformation(int kind)
{
    if (!mCoBranding)
        return;
    switch (kind)
    {
    case CoBrandingUtil::AppIcon:
        // A missing picture keeps the current window icon.
        if (!mCoBranding->appIcon().isNull())
            mWindow.setWindowIcon(QIcon(mCoBranding->appIcon()));
        break;
    case CoBrandingUtil::LoginLogo:
        // The logo is shown only while the loaded package is the brand named in the preferences,
        // so a package with another id cannot replace the login picture.
        if (mCoBranding->coBrandId() ==
            static_cast<const Velmar::IVelmarPreferences&>(mWindow.action()->preferences()).coBrandId())
            if (auto* logo = mWindow.findChild<QLabel*>(QStringLiteral("MainFormImpl::mLogoPixLabel")))
            {
                logo->setPixmap(mCoBranding->loginLogo());
                logo->show();
            }
        break;
    case CoBrandingUtil::MarqueeText:
        if (auto* marquee = mWindow.findChild<QMarquee*>(QStringLiteral("MainFormImpl::mMarquee")))
        {
            // Cleared first, because a repeated update would otherwise add its texts to the
            // earlier ones.
            marquee->clearTextItems();
            marquee->addTextItems(mCoBranding->marqueeItems(languageOf(mWindow)));
        }
        break;
    default:
        break;
    }
}

// ---- balance ------------------------------------------------------------------------------

void MainWindowWebServices::requestBalance(const std::string& url)
{
    if (url.empty())
        return;
    // Account, password, address and hosts are fixed when the getter is made. A later call with
    // another address still asks the first one until stopBalanceRefresh() deletes the getter.
    if (!mBalanceGetter)
    {
        Preferences& prefs = mWindow.action()->preferences();
        const Velmar::IVelmarPreferences& core = prefs;
        mBalanceGetter = new QAccountBalanceGetter(mWindow.findChild<QFileDownloadManager*>(),
                                                   QString::fromStdString(core.accountId()),
                                                   QString::fromStdString(core.password()), QString::fromStdString(url),
                                                   allowedHosts(prefs.balanceHosts()), false, this,
                                                   "MainFormImpl::mBalanceGetter");
        connect(mBalanceGetter, &QAccountBalanceGetter::creditInfoRetrieved, this,
                &MainWindowWebServices::onCreditInfoRetrieved);
        connect(mBalanceGetter, &QAccountBalanceGetter::purchaseInfoRetrieved, this,
                &MainWindowWebServices::onPurchaceInfoRetrieved);
    }
    // With an address that is not allowed, neither a download nor the timer starts, though the
    // getter stays.
    if (!mBalanceGetter->isAllowed())
        return;
    mBalanceGetter->startDownload();
    // The timer's own ticks come back through here, so the test for -1 keeps one timer running
    // instead of adding one per request.
    if (mBalanceTimer < 0)
        mBalanceTimer = startTimer(kBalanceRefreshMs);
}

void MainWindowWebServices::processGetAccountBalance()
{
    if (Velmar::VelmarDoc* core = mWindow.core())
        requestBalance(core->balanceUrl());
}

void MainWindowWebServices::refreshBalanceLater()
{
    if (!mBalanceGetter)
        return;
    // The getter and the sign-in state are tested again after the 7 seconds, since a sign-out in
    // between may have called stopBalanceRefresh(). Each call queues its own request; two calls 2
    // seconds apart give two requests, 2 seconds apart.
    QTimer::singleShot(kBalanceAfterCallMs, this, [this] {
        if (mBalanceGetter && mWindow.isSignedIn())
            processGetAccountBalance();
    });
}

void MainWindowWebServices::stopBalanceRefresh()
{
    if (mBalanceTimer >= 0)
        killTimer(mBalanceTimer);
    // Back to -1, so that the next requestBalance() starts a new timer and timerEvent() matches no
    // stale id.
    mBalanceTimer = -1;
    delete mBalanceGetter;
    // Must be cleared with the delete: the other methods take a non-null pointer as a live getter,
    // and a new sign-in needs one made with its own account.
    mBalanceGetter = nullptr;
    if (BalancePanel* panel = mWindow.balancePanel())
        panel->hide();
}

void MainWindowWebServices::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == mBalanceTimer)
        processGetAccountBalance();
}

void MainWindowWebServices::refreshBalancePanel()
{
    BalancePanel* panel = mWindow.balancePanel();
    if (!mBalanceGetter || !panel)
        return;
    const QString language = languageOf(mWindow);
    QString caption, currency, number, link;
    // The reply kind decides what the panel shows. For a credit reply the currency is put directly
    // before the number: "$" and "12.50" become "$12.50". An offer shows its caption with no
    // amount. Any other kind returns early and leaves the panel as it was, hidden or not.
    if (mBalanceGetter->replyKind() == QAccountBalanceGetter::CreditBalance)
    {
        mBalanceGetter->creditInfo(language, caption, currency, number, link);
        panel->setBalance(caption, currency + number);
    }
    else if (mBalanceGetter->replyKind() == QAccountBalanceGetter::PurchaseOffer)
    {
        mBalanceGetter->purchaseInfo(language, caption, link);
        panel->setBalance(caption, QString());
    }
    else
        return;
    panel->show();
}

void MainWindowWebServices::onCreditInfoRetrieved(const AccountBalacneInfo&)
{
    refreshBalancePanel();
}

void MainWindowWebServices::onPurchaceInfoRetrieved(const AccountBalacneInfo&)
{
    refreshBalancePanel();
}

QString MainWindowWebServices::balanceLink() const
{
    // A link from the service wins once a reply has arrived. Otherwise the path is appended to the
    // core's base address without adding a slash, so that address has to end in one. Without a
    // core the result is empty.
    if (mBalanceGetter && mBalanceGetter->replyKind() != QAccountBalanceGetter::NoReply &&
        !mBalanceGetter->info().link.isEmpty())
        return mBalanceGetter->info().link;
    Velmar::VelmarDoc* core = mWindow.core();
    return core ? QString::fromStdString(core->webBaseUrl()) + QStringLiteral("sso/balance/") : QString();
}

// ---- versions ------------------------------------------------------------------------------

VemvoxVersionHelper* MainWindowWebServices::makeVersionHelper()
{
    // The helper is made once, so the version address and the running version are those at the
    // first check; later changes to the setting have no effect on it.
    if (!mVersionHelper)
    {
        const Velmar::IVelmarPreferences& prefs = mWindow.action()->preferences();
        QString source = QString::fromStdString(prefs.versionCheckUrl());
        if (source.isEmpty())
            source = QString::fromLatin1(kDefaultVersionUrl);
        Velmar::VelmarDoc* core = mWindow.core();
        const QString running =
            QString::fromStdString(core ? core->clientVersion() : Velmar::clientVersion());
        mVersionHelper = new VemvoxVersionHelper(running, mWindow.findChild<QFileDownloadManager*>(), source, this);
    }
    // The check at start and the user's check share this helper but answer differently. Dropping
    // the earlier connection leaves one slot per answer; without it, a second check would also
    // trigger the first one's reaction, or the same one twice.
    disconnect(mVersionHelper, &VemvoxVersionHelper::versionInfoDownloaded, this, nullptr);
    return mVersionHelper;
}

bool MainWindowWebServices::startVersionCheck()
{
    VemvoxVersionHelper* helper = makeVersionHelper();
    connect(helper, &VemvoxVersionHelper::versionInfoDownloaded, this, &MainWindowWebServices::onVersionInfoDownloaded);
    helper->startDownload();
    // Sign-in has to wait: the answer reaches the window later as a SoftwareUpdate or CanLogin
    // event.
    return false;
}

void MainWindowWebServices::checkForUpdate()
{
    VemvoxVersionHelper* helper = makeVersionHelper();
    connect(helper, &VemvoxVersionHelper::versionInfoDownloaded, this,
            &MainWindowWebServices::onVersionInfoDownloadedAndUpgrade);
    helper->startDownload();
}

// SoftwareUpdate needs both conditions: an upgrade marked as required while the running version is
// already the newest still gives CanLogin. The events are posted, not sent, so the window handles
// them after this slot has returned; Qt's queue then owns and deletes them.
void MainWindowWebServices::onVersionInfoDownloaded(VemvoxVersionHelper* helper, bool)
{
    using namespace VemvoxCustomEvents;
    // A failed check only lets a waiting sign-in go on.
    if (helper->upgradeRequired() && helper->newerVersionAvailable())
        QCoreApplication::postEvent(&mWindow, new QPlainEvent(SoftwareUpdate));
    else
        QCoreApplication::postEvent(&mWindow, new QPlainEvent(CanLogin));
}

void MainWindowWebServices::onVersionInfoDownloadedAndUpgrade(VemvoxVersionHelper* helper, bool ok)
{
    // Unlike the check at start, this one was asked for by the user, so a failure is reported
    // rather than passed over.
    if (!ok)
    {
        QMessageBox::warning(&mWindow, mWindow.windowTitle(), tr("Unable to contact versioning server"));
        return;
    }
    if (helper->newerVersionAvailable())
        runUpgradeDialog(&mWindow);
    else
        QMessageBox::information(&mWindow, mWindow.windowTitle(),
                                 tr("You are currently using the latest version of %1 (%2)")
                                     .arg(mWindow.coBrandName(), helper->runningVersion()));
}

bool MainWindowWebServices::execUpgrade(QWidget* parent)
{
    // Only a check that found a newer release leads here; anything else goes on.
    if (!mVersionHelper || !mVersionHelper->newerVersionAvailable())
        return true;
    return runUpgradeDialog(parent);
}

bool MainWindowWebServices::runUpgradeDialog(QWidget* parent)
{
    // exec() below keeps handling events, so another request can arrive while the dialog is open.
    // It returns true at once instead of opening a second dialog.
    if (mUpgradeOpen || !mVersionHelper)
        return true;
    Preferences& prefs = mWindow.action()->preferences();
    UpgradeOptions options;
    options.brandName = mWindow.coBrandName();
    options.latestVersion = mVersionHelper->latestVersion();
    options.runningVersion = mVersionHelper->runningVersion();
    options.signingKey = PluginSignature::parsePublicKey(QByteArray::fromStdString(prefs.upgradeSigningKey()));
    options.updaterCommand = UpgradePackage::updaterCommand(QString::fromStdString(prefs.updaterCommand()));
    // An unknown settings folder stays empty; appending to it would give the relative path
    // "update/". The suffix is added without a separator, so the folder has to end in one.
    options.updateFolder = userLocalSettingDir().isEmpty() ? QString() : userLocalSettingDir() + QStringLiteral("update/");
    mUpgradeOpen = true;
    UpgradeFormImpl form(mWindow.windowSkin(), mWindow.appResources(), mWindow.findChild<QFileDownloadManager*>(),
                         mVersionHelper->downloadUrl(), mVersionHelper->md5Checksum(), options, parent,
                         "Upgrade Form");
    // A started updater counts as acceptance even when the dialog was closed with another result.
    const bool accepted = form.exec() == QDialog::Accepted || form.updaterStarted();
    mUpgradeOpen = false;
    return accepted;
}

// ---- sign-up and tuning ---------------------------------------------------------------------

void MainWindowWebServices::runSignUp()
{
    // One wizard at a time: the window still gets events while the wizard is open.
    if (NewUserFormImpl::instance())
        return;
    setupCoBranding();
    const QString page = mCoBranding->registrationUrl();
    // A brand may have its own registration page. It is opened outside the program when its
    // address passes the host check, and the wizard is not shown. With no page, or one on another
    // host, the wizard runs.
    if (!page.isEmpty() && ServiceHosts::isAllowedUrl(QUrl(page), mCoBranding->allowedHosts()))
    {
        shellOpen(page, LinkOrigin::Outside);
        return;
    }
    NewUserFormSetup setup;
    setup.core = mWindow.core();
    setup.locale = mWindow.localeUtil();
    setup.brandName = mWindow.coBrandName();
    setup.packageBrandName = packageBrandName();
    setup.skin = mWindow.windowSkin();
    if (auto* field = mWindow.findChild<QLineEdit*>(QStringLiteral("MainFormImpl::mAccountIdLineEdit")))
        setup.emailValidator = field->validator();
    QString account, password;
    // The wizard lives in this block, so its fields are copied out before it is destroyed at the
    // closing brace.
    bool remember = false;
    {
        NewUserFormImpl wizard(setup, &mWindow, "NewUserFormImpl");
        setSignUpDialogReceiver(&wizard);
        wizard.restart(mWindow.appResources());
        const bool accepted = wizard.exec() == QDialog::Accepted;
        // Cleared before the result is looked at, so that a cancelled wizard is not left
        // registered as receiver after its destruction.
        setSignUpDialogReceiver(nullptr);
        if (!accepted)
            return;
        account = wizard.mEmailLineEdit->text().trimmed();
        password = wizard.mPasswordLineEdit->text();
        remember = wizard.mRememberMeCheckBox->isChecked();
    }
    Preferences& prefs = mWindow.action()->preferences();
    static_cast<Velmar::IVelmarPreferences&>(prefs).setAccountId(account.toStdString(), remember);
    if (ControlApi* control = mWindow.controlApi())
        control->notifyAccount(account.toLower());
    static_cast<Velmar::IVelmarPreferences&>(prefs).setPassword(password.toStdString(), remember);
    static_cast<IUserPreferences&>(prefs).setSignMeInAutomatically(remember);
    if (auto* field = mWindow.findChild<QLineEdit*>(QStringLiteral("MainFormImpl::mAccountIdLineEdit")))
        field->setText(account);
    if (auto* field = mWindow.findChild<QLineEdit*>(QStringLiteral("MainFormImpl::mPasswordLineEdit")))
        field->setText(password);
    if (auto* box = mWindow.findChild<QCheckBox*>(QStringLiteral("MainFormImpl::mRememberMeCheckBox")))
        box->setChecked(remember);
    mWindow.onLoginChangeStatusAvailable();
    // Locked during the 3-second wait below, so the user does not start a sign-in of their own
    // meanwhile.
    mWindow.setLoginControlsEnabled(false);
    // The new account signs in a moment later, as if the user had pressed Sign In.
    QPointer<MainFormImpl> window(&mWindow);
    // The values are captured by copy, as this method has long returned when the timer fires. The
    // window is tested through a QPointer, and nothing happens if it is already signed in by then.
    QTimer::singleShot(3000, this, [window, account, password, remember] {
        if (window && !window->isSignedIn())
            window->signIn(account, password, remember, remember);
    });
}

void MainWindowWebServices::runTuningWizard()
{
    Velmar::VelmarDoc* core = mWindow.core();
    if (!core)
        return;
    // Paired with finishTuning() below; between the two there is no early return, so each start is
    // followed by its finish, whatever the wizard's result.
    core->startTuning();
    {
        TuningWizardSetup setup;
        setup.audio = core->audioControl();
        setup.preferences = &mWindow.action()->preferences();
        setup.skin = mWindow.windowSkin();
        setup.appResources = mWindow.appResources();
        TuningWizardFormImpl wizard(setup, &mWindow, "TuningWizardFormImpl");
        // The result is not used. The enclosing block destroys the wizard, which holds the core's
        // audio control through its setup, before finishTuning() is called.
        wizard.exec();
    }
    core->finishTuning();
}
