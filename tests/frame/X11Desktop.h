#pragma once

// A desktop of its own for the tests where window state matters: an X server
// (Xvfb) with a small window manager (openbox, configured for exact moves),
// and synthetic pointer input through the XTest extension, as a user's hand
// would give it.

#include "tests/peers/process/Subprocess.h"
#include "tests/peers/process/TempDir.h"

#include <QColor>
#include <QPoint>
#include <QRect>

#include <memory>
#include <string>

typedef struct _XDisplay Display;

namespace frametest {

class X11Desktop
{
public:
    // The root window's colour: what shows through a window's mask.
    static constexpr unsigned kRootPixel = 0x5a7a5a;
    static QColor rootColor() { return QColor(0x5a, 0x7a, 0x5a); }

    X11Desktop();
    ~X11Desktop();

    // Starts the server and the window manager and points DISPLAY and the Qt
    // platform at them (call before the QApplication is made). False with a
    // reason on failure.
    bool start(int width, int height, std::string& error);

    // Pointer input at global (X server) coordinates; each call waits until the
    // server has it.
    void movePointer(const QPoint& global);
    void press(int button = 1);
    void release(int button = 1);

    // What a task bar does to bring a window to the front (also out of the task bar).
    void requestActivation(unsigned long window);
    // What the window manager's close command does.
    void requestClose(unsigned long window);
    // A panel along the bottom edge, `height` pixels high, that keeps windows off
    // its area; 0 when it could not be made.
    unsigned long addBottomPanel(int height);
    void removePanel(unsigned long panel);

private:
    std::unique_ptr<vxtest::TempDir> mDir;
    std::unique_ptr<vxpeer::Subprocess> mServer;
    std::unique_ptr<vxpeer::Subprocess> mWindowManager;
    Display* mDisplay = nullptr;
    int mWidth = 0;
    int mHeight = 0;
};

} // namespace frametest
