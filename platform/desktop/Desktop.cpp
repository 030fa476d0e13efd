/*
 * Asks the desktop how long the user has been idle and whether another program fills the screen,
 * and passes URLs and attention requests on to it. The idle and full-screen queries talk to X11
 * directly, with D-Bus as the idle fallback, while URLs and alerts go through Qt. Three
 * replaceable functions, guarded by one mutex, can stand in for the idle, full-screen and URL
 * paths. The two X11 queries keep separate connections: the idle one has its own lock, the other
 * relies on a single thread.
 */
#include "platform/desktop/Desktop.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QScreen>
#include <QUrl>
#include <QWidget>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <mutex>

namespace vx::platform {

namespace {

std::mutex gHookMutex;
std::function<int()> gIdleSource;
std::function<bool(const QUrl&)> gUrlOpener;
std::function<bool(const QWidget*)> gFullScreenSource;

// One display connection for idle queries, opened on first use and kept: the
// query runs every few seconds while the program is up.
int queryX11Idle()
{
    static std::once_flag once;
    static Display* display = nullptr;
    static bool haveExtension = false;
    // Runs once per process: if DISPLAY is unset or the connection fails here, later calls return
    // -1 without trying again.
    std::call_once(once, [] {
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name)
            return;
        display = XOpenDisplay(nullptr);
        if (!display)
            return;
        int eventBase = 0, errorBase = 0;
        haveExtension = XScreenSaverQueryExtension(display, &eventBase, &errorBase);
    });
    if (!display || !haveExtension)
        return -1;
    static std::mutex queryMutex; // Xlib connections are not thread-safe
    std::lock_guard<std::mutex> lock(queryMutex);
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info)
        return -1;
    int result = -1;
    if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info))
        result = static_cast<int>(static_cast<unsigned int>(info->idle));
    XFree(info);
    return result;
}

// The session bus's idle monitors, for desktops without X11.
int queryDBusIdle()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return -1;
    QDBusMessage mutter = QDBusMessage::createMethodCall(
        QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core"),
        QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("GetIdletime"));
    // Each of the two bus calls may block for up to 500 ms, so the caller can be held for about a
    // second when neither service answers.
    const QDBusReply<qulonglong> ms = bus.call(mutter, QDBus::Block, 500);
    if (ms.isValid())
        return static_cast<int>(std::min<qulonglong>(ms.value(), 0x7fffffff));
    QDBusMessage saver = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
        QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("GetSessionIdleTime"));
    const QDBusReply<uint> seconds = bus.call(saver, QDBus::Block, 500);
    // The value is widened to 64 bits before multiplying and the product is capped at the int
    // maximum: 5,000,000 gives 5,000,000,000, which is returned as 2,147,483,647.
    if (seconds.isValid())
        return static_cast<int>(std::min<qulonglong>(qulonglong(seconds.value()) * 1000, 0x7fffffff));
    return -1;
}

// The X display for window-manager queries (GUI thread only).
Display* guiDisplay()
{
    static Display* display = nullptr;
    static bool tried = false;
    if (!tried)
    {
        // Set before the attempt, so a failure is remembered too and the connection is not tried
        // again.
        tried = true;
        const char* name = std::getenv("DISPLAY");
        if (name && *name)
            display = XOpenDisplay(nullptr);
    }
    return display;
}

// A window property of 32-bit items (atoms or windows); empty when missing.
std::vector<unsigned long> windowProperty(Display* display, Window window, const char* name, Atom type)
{
    std::vector<unsigned long> out;
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads at most 64 items. A property of another type comes back with no items, which also
    // gives an empty result.
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False, type, &actualType,
                           &format, &count, &after, &data) == Success &&
        data && format == 32)
    {
        // Xlib hands out format 32 data as an array of C longs, 64 bits wide on 64-bit Linux, so
        // the items must not be read as 32-bit integers.
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
    }
    if (data)
        XFree(data);
    return out;
}

bool queryX11FullScreen(const QWidget* own)
{
    Display* display = guiDisplay();
    if (!display)
        return false;
    const Window root = DefaultRootWindow(display);
    const std::vector<unsigned long> active = windowProperty(display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (active.empty() || active[0] == 0)
        return false;
    const Window front = static_cast<Window>(active[0]);
    if (own && own->window()->winId() == static_cast<WId>(front))
        return false;
    const Atom fullScreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
    bool isFull = false;
    for (unsigned long state : windowProperty(display, front, "_NET_WM_STATE", XA_ATOM))
        isFull = isFull || state == fullScreen;
    if (!isFull)
        return false;
    // Only a full-screen window on the screen the user looks at makes him busy.
    XWindowAttributes attributes{};
    int x = 0, y = 0;
    Window child = 0;
    if (!XGetWindowAttributes(display, front, &attributes) ||
        !XTranslateCoordinates(display, front, root, 0, 0, &x, &y, &child))
        return false;
    // The centre decides which screen the window is on: at x 1920 and 1920 wide it is 1920 + 960 =
    // 2880, on the right one of two 1920-wide screens side by side.
    const QPoint centre(x + attributes.width / 2, y + attributes.height / 2);
    const QScreen* frontScreen = QGuiApplication::screenAt(centre);
    const QScreen* ownScreen = own ? own->window()->screen() : QGuiApplication::primaryScreen();
    return frontScreen && frontScreen == ownScreen;
}

} // namespace

bool fullScreenProgramInFront(const QWidget* own)
{
    std::function<bool(const QWidget*)> source;
    {
        // Copied under the lock and called after its release, so the source may itself replace the
        // hook.
        std::lock_guard<std::mutex> lock(gHookMutex);
        source = gFullScreenSource;
    }
    return source ? source(own) : queryX11FullScreen(own);
}

void setFullScreenSourceForTesting(std::function<bool(const QWidget*)> source)
{
    std::lock_guard<std::mutex> lock(gHookMutex);
    gFullScreenSource = std::move(source);
}

int idleMilliseconds()
{
    {
        std::lock_guard<std::mutex> lock(gHookMutex);
        if (gIdleSource)
            return gIdleSource();
    }
    const int x11 = queryX11Idle();
    // With DISPLAY set, the X11 answer stands even when it is -1; D-Bus is asked only when DISPLAY
    // is unset or empty.
    if (x11 >= 0 || (std::getenv("DISPLAY") && *std::getenv("DISPLAY")))
        return x11;
    return queryDBusIdle();
}

void setIdleSourceForTesting(std::function<int()> source)
{
    std::lock_guard<std::mutex> lock(gHookMutex);
    gIdleSource = std::move(source);
}

bool openUrl(const QUrl& url)
{
    std::function<bool(const QUrl&)> opener;
    {
        std::lock_guard<std::mutex> lock(gHookMutex);
        opener = gUrlOpener;
    }
    if (opener)
        return opener(url);
    return QDesktopServices::openUrl(url);
}

void setUrlOpenerForTesting(std::function<bool(const QUrl&)> opener)
{
    std::lock_guard<std::mutex> lock(gHookMutex);
    gUrlOpener = std::move(opener);
}

bool flashWindow(QWidget* window, int timeoutMs)
{
    if (!window)
        return false;
    // Taken first because alerting must not influence the result; a null window gives the same
    // false as an inactive one.
    const bool wasActive = window->isActiveWindow();
    QApplication::alert(window, timeoutMs);
    return wasActive;
}

int osVersionFlag()
{
    return 1;
}

} // namespace vx::platform
