#pragma once

// The main window's side of the maker's web services and of the sign-up,
// upgrade and tuning dialogs: the brand package, the version checks and the
// upgrade, the account balance. One object, a child of the main window
// ("MainFormImpl::mWebServices"); MainWindowDialogs and a few lines of the
// window's event handlers call into it.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <string>

class CoBrandingUtil;
class MainFormImpl;
class QAccountBalanceGetter;
class QTabButtonInfo;
class VemvoxVersionHelper;
struct AccountBalacneInfo;

class MainWindowWebServices : public QObject
{
    Q_OBJECT
public:
    static constexpr int kBalanceRefreshMs = 30 * 60 * 1000;
    static constexpr int kBalanceAfterCallMs = 7000;
    // The default version file when the setting names none.
    static constexpr const char* kDefaultVersionUrl = "https://www.vemvox.com/version.xml";

    // The window's object (made on first use).
    static MainWindowWebServices& of(MainFormImpl& window);
    explicit MainWindowWebServices(MainFormImpl& window);
    ~MainWindowWebServices() override;

    // --- brand package -------------------------------------------------------------------
    // Creates the package object and loads the stored brand's package.
    void setupCoBranding();
    CoBrandingUtil* coBranding() const { return mCoBranding; }
    // The core named the address of a new description file.
    void onCoBranderUrl(const std::string& url);
    // The brand name the package gives, else the window's.
    QString packageBrandName() const;

    // --- balance ---------------------------------------------------------------------------
    // At sign-in: the getter is made once and asked; the answer is asked again
    // every 30 minutes. Nothing for an empty address.
    void requestBalance(const std::string& url);
    void processGetAccountBalance();
    // After a paid call: asked again a little later.
    void refreshBalanceLater();
    void stopBalanceRefresh();
    void refreshBalancePanel();
    // The page a click on the balance opens: the service's, else the account site's.
    QString balanceLink() const;
    QAccountBalanceGetter* balanceGetter() const { return mBalanceGetter; }

    // --- versions and upgrade --------------------------------------------------------------
    // The check at start; true when sign-in may go on at once.
    bool startVersionCheck();
    // "Check for Update".
    void checkForUpdate();
    // The required upgrade (modal); false when the user declined it.
    bool execUpgrade(QWidget* parent);
    VemvoxVersionHelper* versionHelper() const { return mVersionHelper; }

    // --- sign-up and tuning ------------------------------------------------------------------
    void runSignUp();
    void runTuningWizard();

    QStringList allowedHosts(const std::string& setting) const;

private slots:
    void onVersionInfoDownloaded(VemvoxVersionHelper* helper, bool ok);
    void onVersionInfoDownloadedAndUpgrade(VemvoxVersionHelper* helper, bool ok);
    void onCreditInfoRetrieved(const AccountBalacneInfo& info);
    void onPurchaceInfoRetrieved(const AccountBalacneInfo& info);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    VemvoxVersionHelper* makeVersionHelper();
    bool runUpgradeDialog(QWidget* parent);
    void applyBrandName(const QString& name);
    void applyBrandInformation(int kind);

    MainFormImpl& mWindow;
    CoBrandingUtil* mCoBranding = nullptr;
    QAccountBalanceGetter* mBalanceGetter = nullptr;
    int mBalanceTimer = -1;
    VemvoxVersionHelper* mVersionHelper = nullptr;
    bool mUpgradeOpen = false;
};
