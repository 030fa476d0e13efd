/*
 * Answers the conversation windows' questions about the main window and passes their commands on
 * to that window or to its dialogs. Values are looked up at each call and not cached, so an answer
 * follows the present state. When the pointer a call needs is null, a query gives null, zero or an
 * empty string and a command does nothing. Both are plain pointers, so the host must not be used
 * after the objects behind them are gone.
 */
#include "velmar/Vemvox-QT/mainwindow/MainWindowIM.h"

#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"
#include "velmar/Vemvox-QT/im/QIMForm.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"
#include "velmar/Vemvox-QT/sharing/QVncManager.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"

#include <QApplication>
#include <QMenu>

Velmar::VelmarDoc* MainWindowIMHost::core()
{
    return mWindow ? mWindow->core() : nullptr;
}

IUserPreferences* MainWindowIMHost::userPreferences()
{
    return mWindow ? mWindow->preferences() : nullptr;
}

QWidget* MainWindowIMHost::mainWindow()
{
    return mWindow;
}

QString MainWindowIMHost::ownDisplayName()
{
    Velmar::VelmarDoc* doc = core();
    return doc ? QString::fromStdString(doc->displayName()) : QString();
}

int MainWindowIMHost::ownPresence()
{
    return mWindow ? mWindow->currentStatus().code : 0;
}

QString MainWindowIMHost::historyFolder()
{
    // The signed-in account's own folder (the profile's folder names follow
    // the account last signed in, which in tests may be another window's).
    if (!mWindow || !mWindow->isSignedIn() || userLocalSettingDir().isEmpty())
        return QString();
    // Both parts are joined without a separator, so userLocalSettingDir() has to end with a slash
    // itself. The result ends with one too, so a file name can be appended directly. An empty
    // result means there is no history folder at present.
    const QString account = mWindow->accountIdText();
    return account.isEmpty() ? QString() : userLocalSettingDir() + safeFolderName(account) + QLatin1Char('/');
}

QString MainWindowIMHost::styleSheetFolder()
{
    return userLocalSettingDir();
}

QString MainWindowIMHost::resourceFolder()
{
    return mWindow ? mWindow->resourceFolder() : QString();
}

QMenu* MainWindowIMHost::connectMenu()
{
    // Found by object name at any depth below the window, so the string must match the name the
    // menu was given.
    return mWindow ? mWindow->findChild<QMenu*>(QStringLiteral("mConnectMenu")) : nullptr;
}

QMenu* MainWindowIMHost::helpMenu()
{
    return mWindow ? mWindow->findChild<QMenu*>(QStringLiteral("mHelpMenu")) : nullptr;
}

int MainWindowIMHost::interfacePointSize()
{
    return QApplication::font().pointSize();
}

QString MainWindowIMHost::translateStatus(const QString& text)
{
    // translate() takes a C string, so `key` holds the UTF-8 bytes while it reads them. A text
    // without a translation in the "MainFormImpl" context comes back unchanged.
    const QByteArray key = text.toUtf8();
    return QCoreApplication::translate("MainFormImpl", key.constData());
}

void MainWindowIMHost::callBuddy(const std::string& id)
{
    if (mWindow)
        mWindow->callBuddy(id);
}

void MainWindowIMHost::sendFile(const std::string& id, const QString& path)
{
    if (!mDialogs)
        return;
    // An empty path means no file has been chosen yet, so the dialog is opened instead of sending.
    if (path.isEmpty())
        mDialogs->openSendFile(id);
    else
        mDialogs->sendFileTo(id, path);
}

void MainWindowIMHost::startDesktopSharing(const std::string& id, bool showMine)
{
    if (mDialogs)
        mDialogs->startDesktopSharing(id, showMine);
}

void MainWindowIMHost::imFormCreated(QIMForm* form)
{
    // Only a sharing session that is already there: none is started for it.
    if (!mWindow || !form)
        return;
    if (auto* vnc = mWindow->findChild<QVncManager*>(QStringLiteral("MainFormImpl::QVncManager"),
                                                     Qt::FindDirectChildrenOnly))
        vnc->associateForm(form->contactId(), form);
}

void MainWindowIMHost::playSound(int resource)
{
    if (mWindow && mWindow->action())
        mWindow->action()->playSound(resource, false, false, -2, -1);
}

void MainWindowIMHost::runCommand(Command command)
{
    // There is no default branch, so a compiler that checks enum switches can point out a new
    // command left unhandled here.
    switch (command)
    {
    case Command::Forum:
        if (mDialogs)
            mDialogs->openForum();
        break;
    case Command::Homepage:
        // Nothing opens while there is no core or its base address is still empty.
        if (Velmar::VelmarDoc* doc = core(); doc && !doc->webBaseUrl().empty())
            shellOpen(QString::fromStdString(doc->webBaseUrl()));
        break;
    case Command::TipsOfTheDay:
        if (mWindow)
            mWindow->showTipsOfTheDay();
        break;
    case Command::Help:
        if (mDialogs)
            mDialogs->openHelp();
        break;
    case Command::About:
        if (mDialogs)
            mDialogs->openAbout();
        break;
    }
}
