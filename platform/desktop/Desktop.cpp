#include "platform/desktop/Desktop.h"

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>
#include <QWidget>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdlib>
#include <mutex>

namespace vx::platform {

namespace {

std::mutex gHookMutex;
std::function<int()> gIdleSource;
std::function<bool(const QUrl&)> gUrlOpener;

// One display connection for idle queries, opened on first use and kept: the
// query runs every few seconds while the program is up.
int queryX11Idle()
{
    static std::once_flag once;
    static Display* display = nullptr;
    static bool haveExtension = false;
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

} // namespace

int idleMilliseconds()
{
    {
        std::lock_guard<std::mutex> lock(gHookMutex);
        if (gIdleSource)
            return gIdleSource();
    }
    return queryX11Idle();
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
    const bool wasActive = window->isActiveWindow();
    QApplication::alert(window, timeoutMs);
    return wasActive;
}

int osVersionFlag()
{
    return 1;
}

} // namespace vx::platform
