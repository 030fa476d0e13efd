#pragma once

#include "velmar/Vemvox-QT/im/IMHost.h"

class MainFormImpl;
class MainWindowDialogs;

// The conversation windows' view of one main window: its core, settings,
// names and menus, and the commands they leave to it.
class MainWindowIMHost : public IIMHost
{
public:
    // Either may be null (a window being built, tests of the dialogs alone).
    MainWindowIMHost(MainFormImpl* window, MainWindowDialogs* dialogs) : mWindow(window), mDialogs(dialogs) {}

    MainFormImpl* window() const { return mWindow; }

    Velmar::VelmarDoc* core() override;
    IUserPreferences* userPreferences() override;
    QWidget* mainWindow() override;
    QString ownDisplayName() override;
    int ownPresence() override;
    QString historyFolder() override;
    QString styleSheetFolder() override;
    QString resourceFolder() override;
    QMenu* connectMenu() override;
    QMenu* helpMenu() override;
    int interfacePointSize() override;
    QString translateStatus(const QString& text) override;
    void callBuddy(const std::string& id) override;
    void sendFile(const std::string& id, const QString& path) override;
    void startDesktopSharing(const std::string& id, bool showMine) override;
    void playSound(int resource) override;
    void runCommand(Command command) override;
    void imFormCreated(QIMForm* form) override;

private:
    MainFormImpl* mWindow;
    MainWindowDialogs* mDialogs;
};
