/*
 * Answers a conversation window's questions with fixed or settable values and turns most of its
 * requests into lines of text. A test sets the public fields before it opens a window and
 * afterwards reads commands, which keeps the requests in the order they came. The core and the
 * preferences are handed out as pointers into this object, so it must outlive the windows that use
 * it.
 */
#pragma once

// A host for conversation windows in tests: the main window's fake core,
// settings in memory, and a record of every command the windows leave to the
// main window.

#include "tests/diagnostics/MemoryStore.h"
#include "tests/mainwindow/FakeCore.h"
#include "velmar/Vemvox-QT/im/IMHost.h"
#include "velmar/Vemvox-QT/prefs/Preferences.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>

namespace imtest {

class FakeIMHost : public IIMHost
{
public:
    FakeIMHost() : prefs(std::make_unique<Preferences>(std::make_unique<MemoryStore>(), CipherKey{})) {}

    Velmar::VelmarDoc* core() override { return &fake; }
    IUserPreferences* userPreferences() override { return prefs.get(); }
    // Null unless a test sets main, so windows then have no main window to refer to.
    QWidget* mainWindow() override { return main; }
    QString ownDisplayName() override { return QStringLiteral("Alice A."); }
    int ownPresence() override { return presence; }
    QString historyFolder() override { return folder; }
    QString styleSheetFolder() override { return styleFolder; }
    QString resourceFolder() override { return QStringLiteral(VX_SKIN_OUTPUT); }
    QMenu* connectMenu() override { return nullptr; }
    QMenu* helpMenu() override { return nullptr; }
    int interfacePointSize() override { return 9; }
    QString translateStatus(const QString& text) override { return text; }
    void callBuddy(const std::string& id) override { commands << QStringLiteral("call ") + QString::fromStdString(id); }
    void sendFile(const std::string& id, const QString& path) override
    {
        commands << QStringLiteral("send ") + QString::fromStdString(id) + QLatin1Char(' ') + path;
    }
    void startDesktopSharing(const std::string& id, bool showMine) override
    {
        // Sharing one's own desktop gives "show <id>", and asking to see the other's gives "view
        // <id>".
        commands << (showMine ? QStringLiteral("show ") : QStringLiteral("view ")) + QString::fromStdString(id);
    }
    void playSound(int resource) override { commands << QStringLiteral("sound %1").arg(resource); }
    // Adds no line, so a test finds no trace of these calls in commands.
    void runCommand(Command) override {}

    mwtest::FakeCore fake;
    std::unique_ptr<Preferences> prefs;
    QWidget* main = nullptr;
    int presence = 1;
    QString folder;
    QString styleFolder;
    QStringList commands;
};

} // namespace imtest
