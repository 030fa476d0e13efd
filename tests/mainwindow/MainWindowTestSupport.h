#pragma once

// What the main window's tests share: a window over the fake core (or any core
// the test makes), with preferences in memory, the archives of the build tree,
// no instance channel and no system watchers; a recorder of the events the
// window receives; screenshots.

#include "FakeCore.h"
#include "tests/diagnostics/MemoryStore.h"
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"
#include "velmar/Vemvox-QT/prefs/Preferences.h"

#include <QDir>
#include <QEvent>
#include <QImage>
#include <QObject>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <vector>

// Reaches the window's private parts the tests drive directly.
class MainFormImplTestAccess
{
public:
    static void prepareForSleep(MainFormImpl& w, bool sleeping) { w.onPrepareForSleep(sleeping); }
    static QUSBMonitorThread& driveMonitor(MainFormImpl& w) { return *w.mDriveMonitor; }
};

namespace mwtest {

constexpr int kWait = 15000;

inline bool waitFor(const std::function<bool()>& done, int ms = kWait)
{
    return QTest::qWaitFor(done, ms);
}

// Records the events of the core bridge's numbers that reach an object; the
// types in `swallow` are kept from the window's handlers.
class EventRecorder : public QObject
{
public:
    explicit EventRecorder(QObject* target) : mTarget(target) { target->installEventFilter(this); }
    std::vector<int> types;
    std::set<int> swallow;
    int count(int type) const { return static_cast<int>(std::count(types.begin(), types.end(), type)); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const int type = static_cast<int>(event->type());
        if (watched == mTarget && type >= 1000 && type < 12000)
        {
            types.push_back(type);
            return swallow.count(type) != 0;
        }
        return false;
    }

private:
    QObject* mTarget;
};

inline std::unique_ptr<Preferences> memoryPreferences(const std::function<void(MemoryStore&)>& setup = {})
{
    auto store = std::make_unique<MemoryStore>();
    // The tips window loads a web page; only the tests of it want it.
    store->ints["showTip"] = 0;
    // No version server here: sign-in does not wait for a check.
    store->ints["disableUpgradeCheck"] = 1;
    if (setup)
        setup(*store);
    return std::make_unique<Preferences>(std::move(store), CipherKey{});
}

struct WindowOptions
{
    std::function<void(MemoryStore&)> store;
    std::function<Velmar::VelmarDoc*(Velmar::IVelmarPreferences&)> createCore;
    std::function<void(Velmar::VelmarDoc*)> destroyCore;
    std::function<std::unique_ptr<MainWindowDialogs>(MainFormImpl&)> createDialogs;
    // The control interface's channel (null: none).
    vx::platform::InstanceServer* controlServer = nullptr;
    // The program's languages (null: none).
    QLocaleUtil* locale = nullptr;
    // Whether the desktop has a tray (null: it has).
    std::function<bool()> trayAvailable;
    // The desktop area to fit in (null: the test screen's).
    std::function<QRect()> availableArea;
};

// A window over a new fake core (the core is the window's; `core` points at it
// while the window lives).
struct Harness
{
    FakeCore* core = nullptr;
    std::unique_ptr<MainFormImpl> window;

    MainFormImpl& make(WindowOptions options = {})
    {
        MainWindowEnvironment env;
        if (options.createCore)
        {
            env.createCore = options.createCore;
            env.destroyCore = options.destroyCore;
        }
        else
        {
            env.createCore = [this](Velmar::IVelmarPreferences&) -> Velmar::VelmarDoc* { return core = new FakeCore(); };
            env.destroyCore = [this](Velmar::VelmarDoc* c) {
                delete c;
                core = nullptr;
            };
        }
        env.registerUrlScheme = false;
        env.watchSystem = false;
        env.trayIcon = false;
        // Closing hides, as on a desktop with a tray, unless a test says otherwise.
        env.trayAvailable = options.trayAvailable ? options.trayAvailable : [] { return true; };
        env.availableArea = options.availableArea;
        env.resourceFolder = QStringLiteral(VX_SKIN_OUTPUT);
        env.createDialogs = options.createDialogs;
        env.controlServer = options.controlServer;
        env.preferences = memoryPreferences(options.store);
        window = std::make_unique<MainFormImpl>(options.locale, std::move(env));
        return *window;
    }

    template <typename T = QWidget>
    T* child(const char* name) const
    {
        return window->findChild<T*>(QString::fromLatin1(name));
    }
};

inline void keepShot(QWidget* widget, const QString& name)
{
    QDir().mkpath(QStringLiteral(VX_SCREENSHOT_DIR));
    widget->grab().save(QStringLiteral(VX_SCREENSHOT_DIR "/") + name + QStringLiteral(".png"));
}

} // namespace mwtest

// Readable QStrings in test failures.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
