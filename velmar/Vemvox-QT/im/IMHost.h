#pragma once

#include "velmar/clientDriver/VelmarDoc.h"

#include <QString>

#include <memory>
#include <string>

class IUserPreferences;
class QIMForm;
class QMenu;
class QWidget;

// What the conversation windows need of the main window and, through it, of
// the client core. The main window installs one host for the process
// (setIMHost); without one the windows work as for a contact the core does not
// know: nothing can be sent, names are account ids. GUI thread only.
class IIMHost
{
public:
    virtual ~IIMHost() = default;

    // The core; null while there is none.
    virtual Velmar::VelmarDoc* core() = 0;
    // The signed-in user's settings; null while there are none.
    virtual IUserPreferences* userPreferences() = 0;
    // The main window (windows dock to it and open beside it); may be null.
    virtual QWidget* mainWindow() = 0;
    // The user's display name and presence code (0 offline ... 5 invisible).
    virtual QString ownDisplayName() = 0;
    virtual int ownPresence() = 0;
    // The folder of the signed-in account's histories and the folder of their
    // style sheet, each ending with '/'; empty while nobody is signed in.
    virtual QString historyFolder() = 0;
    virtual QString styleSheetFolder() = 0;
    // The folder the program's data (emoticons ...) is taken from; empty: the
    // installation's.
    virtual QString resourceFolder() = 0;
    // The main window's Connect and Help menus, shared by the windows' menu
    // bars; null when the main window has none.
    virtual QMenu* connectMenu() = 0;
    virtual QMenu* helpMenu() = 0;
    // The point size of the main window's menus.
    virtual int interfacePointSize() = 0;
    // A buddy's status text in the user's language.
    virtual QString translateStatus(const QString& text) = 0;

    // Commands the windows leave to the main window.
    virtual void callBuddy(const std::string& id) = 0;
    // An empty path: the user chooses the file.
    virtual void sendFile(const std::string& id, const QString& path) = 0;
    virtual void startDesktopSharing(const std::string& id, bool showMine) = 0;
    // Plays one of the program's sounds (222 message failed, 223 message).
    virtual void playSound(int resource) = 0;
    enum class Command
    {
        Forum,
        Homepage,
        TipsOfTheDay,
        Help,
        About
    };
    virtual void runCommand(Command command) = 0;
    // A window was made: the desktop-sharing side may pair with it.
    virtual void imFormCreated(QIMForm* form) { (void)form; }
};

// The host windows made from now on belong to (each window keeps its own, so
// that two main windows in one process - tests - each have theirs).
void setIMHost(IIMHost* host);
IIMHost* imHost();

// Sets the host for a while and puts the previous one back.
class IMHostScope
{
public:
    explicit IMHostScope(IIMHost* host) : mPrevious(imHost()) { setIMHost(host); }
    ~IMHostScope() { setIMHost(mPrevious); }
    IMHostScope(const IMHostScope&) = delete;
    IMHostScope& operator=(const IMHostScope&) = delete;

private:
    IIMHost* mPrevious;
};

// A copy of the core's record of a contact; null without a host, a core or a
// record.
std::unique_ptr<Velmar::BuddyInfo> imBuddy(IIMHost* host, const std::string& id);
Velmar::VelmarDoc::ConsoleActions imBuddyActions(IIMHost* host, const std::string& id);
IUserPreferences* imPreferences(IIMHost* host);
