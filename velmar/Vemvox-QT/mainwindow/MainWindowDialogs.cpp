#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowAddContacts.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowWebServices.h"
#include "velmar/Vemvox-QT/mainwindow/NotifyForms.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"

#include <QCoreApplication>
#include <QTimer>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

QString trDialogs(const char* text)
{
    return QCoreApplication::translate("MainFormImpl", text);
}

// A modal dialog opens from the event loop, never inside the step of the
// core that asked for it (its delegates run there): the dialog's own loop must
// not step the core again underneath.
void later(std::function<void()> open)
{
    if (gMainFormImpl)
        QTimer::singleShot(0, gMainFormImpl, [open = std::move(open)] {
            if (gMainFormImpl)
                open();
        });
}

} // namespace

MainWindowDialogs::MainWindowDialogs(std::function<void(const QString&)> notAvailable)
    : mNotAvailable(std::move(notAvailable))
{
}

MainWindowDialogs::~MainWindowDialogs() = default;

QString MainWindowDialogs::notAvailableText(const QString& what)
{
    return trDialogs("%1 is not available yet.").arg(what);
}

void MainWindowDialogs::notAvailable(const QString& what)
{
    InfoLog(<< "Not available yet: " << what.toStdString());
    if (mNotAvailable)
        mNotAvailable(notAvailableText(what));
}

bool MainWindowDialogs::execUpgrade(QWidget* parent)
{
    return gMainFormImpl ? MainWindowWebServices::of(*gMainFormImpl).execUpgrade(parent) : true;
}

bool MainWindowDialogs::startVersionCheck()
{
    return gMainFormImpl ? MainWindowWebServices::of(*gMainFormImpl).startVersionCheck() : true;
}

bool MainWindowDialogs::execProxyCredentials(QWidget*, std::string&, std::string&)
{
    notAvailable(trDialogs("Entering proxy credentials"));
    return false;
}

void MainWindowDialogs::openSignUp()
{
    later([] { MainWindowWebServices::of(*gMainFormImpl).runSignUp(); });
}
void MainWindowDialogs::openResetPassword() { notAvailable(trDialogs("Resetting a password")); }
void MainWindowDialogs::openServiceStatus() { notAvailable(trDialogs("The service status page")); }
void MainWindowDialogs::openOptions(int) { notAvailable(trDialogs("The options dialog")); }
void MainWindowDialogs::openAddContacts()
{
    later([] { runAddContactsWizard(*gMainFormImpl, 0, QString(), QString(), "addFriendsFormImplEnterContactIdPage"); });
}
void MainWindowDialogs::openAddPhoneNumber()
{
    later([] { runAddContactsWizard(*gMainFormImpl, 1, QString(), QString(), "addFriendsFormImplStartContactPage"); });
}
void MainWindowDialogs::openNewFolder() { notAvailable(trDialogs("Adding a folder")); }
void MainWindowDialogs::openImportContacts()
{
    later([] { runAddContactsWizard(*gMainFormImpl, 5, QString(), QString(), "addFriendsFormImplEnterContactIdPage"); });
}
void MainWindowDialogs::openExportContacts()
{
    later([] { exportContactsOfWindow(*gMainFormImpl); });
}
void MainWindowDialogs::openAddContactFor(const QString& target)
{
    later([target] { runAddContactsWizardFor(*gMainFormImpl, target); });
}
void MainWindowDialogs::openMessageHistory(const std::string&) { notAvailable(trDialogs("The message history")); }
void MainWindowDialogs::openTuningWizard()
{
    later([] { MainWindowWebServices::of(*gMainFormImpl).runTuningWizard(); });
}
void MainWindowDialogs::openSoundTest() { notAvailable(trDialogs("The sound test")); }
void MainWindowDialogs::openLanguage() { notAvailable(trDialogs("Choosing the language")); }
void MainWindowDialogs::openAbout() { notAvailable(trDialogs("The about box")); }
void MainWindowDialogs::openHelp() { notAvailable(trDialogs("The help pages")); }
void MainWindowDialogs::openForum() { notAvailable(trDialogs("The forum")); }
void MainWindowDialogs::openCheckForUpdate()
{
    if (gMainFormImpl)
        MainWindowWebServices::of(*gMainFormImpl).checkForUpdate();
}
void MainWindowDialogs::openReportProblem() { notAvailable(trDialogs("Reporting a problem")); }
void MainWindowDialogs::openCallMe(const std::string&) { notAvailable(trDialogs("Call me requests")); }
bool MainWindowDialogs::execCallMe(QWidget*, const QStringList&, CallMeRequest&)
{
    notAvailable(trDialogs("Call me requests"));
    return false;
}
void MainWindowDialogs::openNotifyMe(const std::string&) { notAvailable(trDialogs("Notify me requests")); }
void MainWindowDialogs::openSendFile(const std::string&) { notAvailable(trDialogs("Sending files")); }
void MainWindowDialogs::openDesktopSharing(const std::string&) { notAvailable(trDialogs("Desktop sharing")); }
void MainWindowDialogs::showIMForm(const std::string&) { notAvailable(trDialogs("Instant messaging")); }

namespace {

// The contact pop-ups live this long (ms) unless the pointer rests on them.
constexpr int kContactPopupLifeMs = 3000;

bool showContactPopup(ContactNotice kind, const std::string& buddy, int lifeMs)
{
    if (!gMainFormImpl || !gMainFormImpl->appResources())
        return false;
    const QColor colour = gMainFormImpl->windowSkin() ? gMainFormImpl->windowSkin()->backgroundColor() : QColor();
    showContactNotification(kind, buddy, gMainFormImpl->appResources(), colour, lifeMs);
    return true;
}

} // namespace

void MainWindowDialogs::showContactOnlinePopup(const std::string& buddy, const QString& name)
{
    if (!showContactPopup(ContactNotice::SignedIn, buddy, kContactPopupLifeMs) && mNotAvailable)
        mNotAvailable(trDialogs("%1 is online.").arg(name));
}

void MainWindowDialogs::showContactOfflinePopup(const std::string& buddy, const QString& name)
{
    if (!showContactPopup(ContactNotice::SignedOff, buddy, kContactPopupLifeMs) && mNotAvailable)
        mNotAvailable(trDialogs("%1 went offline.").arg(name));
}

void MainWindowDialogs::showNotifyMePopup(const std::string& buddy, const QString& name)
{
    // The answer to the user's own request stays until the user reacts.
    if (!showContactPopup(ContactNotice::Available, buddy, 0) && mNotAvailable)
        mNotAvailable(trDialogs("%1 is available now.").arg(name));
}

bool MainWindowDialogs::hasIncomingCallPopup(const std::string& buddy)
{
    return findIncomingCallNotification(buddy) != nullptr;
}
