/*
 * Runs a private X server and window manager as child processes and drives them over one Xlib
 * connection. start launches the server, learns its display number, points the environment at it,
 * connects, then launches openbox and waits for it. The other methods use that connection without
 * checking it, so they need a start that succeeded. Each of them ends in XSync: on return the
 * server has handled the request, but the window manager and the application may still have to
 * react, so callers wait for the effect themselves.
 */
#include "tests/frame/X11Desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace frametest {

namespace {

// Exact moves and sizes: no resistance at edges or other windows, no margins,
// one desktop, and windows keep the position they ask for.
const char* kOpenboxConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <resistance><strength>0</strength><screen_edge_strength>0</screen_edge_strength></resistance>
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy><center>no</center></placement>
  <desktops><number>1</number></desktops>
  <margins><top>0</top><bottom>0</bottom><left>0</left><right>0</right></margins>
  <keyboard></keyboard>
  <mouse><dragThreshold>1</dragThreshold><doubleClickTime>200</doubleClickTime></mouse>
  <applications></applications>
</openbox_config>
)";

void pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

X11Desktop::X11Desktop() = default;

// The connection closes while the server still runs, because Xlib ends the whole process when it
// finds its server gone. The window manager goes next, then the server. mDir is declared first and
// so destroyed last, which keeps openbox's configuration folder in place until openbox has gone.
// After a failed start the null members are skipped.
X11Desktop::~X11Desktop()
{
    if (mDisplay)
        XCloseDisplay(mDisplay);
    mWindowManager.reset();
    mServer.reset();
}

bool X11Desktop::start(int width, int height, std::string& error)
{
    mWidth = width;
    mHeight = height;
    mDir = std::make_unique<vxtest::TempDir>();
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // With -displayfd 1 the server picks a free display number itself and writes it to its
    // standard output, so parallel runs do not collide. A line "99" becomes display ":99".
    mServer = std::make_unique<vxpeer::Subprocess>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"},
        std::vector<std::string>{}, true);
    const auto number = mServer->waitForLine("", 30000);
    if (!number)
    {
        error = "Xvfb did not start";
        return false;
    }
    const std::string display = ":" + *number;
    // The final 1 replaces an inherited value, so a QApplication made later connects here and not
    // to the user's own desktop.
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);

    mDisplay = XOpenDisplay(display.c_str());
    if (!mDisplay)
    {
        error = "cannot open display " + display;
        return false;
    }
    int event = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(mDisplay, &event, &errorBase, &major, &minor))
    {
        error = "the X server has no XTest";
        return false;
    }
    const Window root = DefaultRootWindow(mDisplay);
    XSetWindowBackground(mDisplay, root, kRootPixel);
    // A new background shows only where the window is painted again, hence the clear.
    XClearWindow(mDisplay, root);
    XSync(mDisplay, False);

    const std::string config = mDir->file("rc.xml");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // openbox reads it.
    std::ofstream(config) << kOpenboxConfig;
    mWindowManager = std::make_unique<vxpeer::Subprocess>(
        std::vector<std::string>{"/usr/bin/openbox", "--sm-disable", "--config-file", config},
        std::vector<std::string>{"DISPLAY=" + display, "HOME=" + mDir->path(),
                                 "XDG_CONFIG_HOME=" + mDir->path(), "XDG_CACHE_HOME=" + mDir->path()},
        true);
    // Ready once it names itself on the root window.
    const Atom check = XInternAtom(mDisplay, "_NET_SUPPORTING_WM_CHECK", False);
    // Up to 300 tries 50 ms apart, about 15 seconds. A missing property also returns Success, so
    // the item count decides.
    for (int i = 0; i < 300; ++i)
    {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool found = XGetWindowProperty(mDisplay, root, check, 0, 1, False, XA_WINDOW, &type, &format,
                                              &count, &after, &data)
                               == Success
                           && count == 1;
        if (data)
            XFree(data);
        if (found)
        {
            // The work area is published right after.
            pause(200);
            return true;
        }
        pause(50);
    }
    error = "openbox did not start";
    return false;
}

void X11Desktop::movePointer(const QPoint& global)
{
    // Screen -1 means the one the pointer is on. The last argument is a delay, and CurrentTime is
    // 0: no delay.
    XTestFakeMotionEvent(mDisplay, -1, global.x(), global.y(), CurrentTime);
    XSync(mDisplay, False);
}

void X11Desktop::press(int button)
{
    XTestFakeButtonEvent(mDisplay, static_cast<unsigned>(button), True, CurrentTime);
    XSync(mDisplay, False);
}

void X11Desktop::release(int button)
{
    XTestFakeButtonEvent(mDisplay, static_cast<unsigned>(button), False, CurrentTime);
    XSync(mDisplay, False);
}

// The message goes to the root window with the substructure masks, which is where a window manager
// listens; the window to activate is named inside the event.
void X11Desktop::requestActivation(unsigned long window)
{
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(mDisplay, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2; // from a pager or task bar
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(mDisplay, DefaultRootWindow(mDisplay), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(mDisplay, False);
}

void X11Desktop::requestClose(unsigned long window)
{
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(mDisplay, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(mDisplay, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With no event mask the message goes straight to the client that created the window. It is a
    // request: the client does the closing.
    XSendEvent(mDisplay, window, False, NoEventMask, &event);
    XSync(mDisplay, False);
}

unsigned long X11Desktop::addBottomPanel(int height)
{
    const Window root = DefaultRootWindow(mDisplay);
    XSetWindowAttributes attributes = {};
    attributes.background_pixel = 0x303030;
    const Window panel = XCreateWindow(mDisplay, root, 0, mHeight - height, mWidth, height, 0, CopyFromParent,
                                       InputOutput, CopyFromParent, CWBackPixel, &attributes);
    const Atom typeAtom = XInternAtom(mDisplay, "_NET_WM_WINDOW_TYPE", False);
    const Atom dock = XInternAtom(mDisplay, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(mDisplay, panel, typeAtom, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&dock), 1);
    // Entry 3 is the space kept at the bottom, entries 10 and 11 the first and last column it
    // covers: 0 to 1023 on a screen 1024 wide. Xlib takes 32-bit properties as an array of long,
    // whatever the size of long.
    long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, mWidth - 1};
    XChangeProperty(mDisplay, panel, XInternAtom(mDisplay, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
    // The older property is just the first four entries of the same array.
    XChangeProperty(mDisplay, panel, XInternAtom(mDisplay, "_NET_WM_STRUT", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 4);
    // Type and struts are set before mapping, so the window manager finds them when it first sees
    // the window.
    XMapWindow(mDisplay, panel);
    XSync(mDisplay, False);
    return panel;
}

void X11Desktop::removePanel(unsigned long panel)
{
    XDestroyWindow(mDisplay, panel);
    XSync(mDisplay, False);
}

} // namespace frametest
