// GoogleTest main for tests of windows and desktop services: a private X
// server (Xvfb) and a private D-Bus session bus of their own, so that the tests
// see a real display and a session bus that nothing else uses. Without Xvfb
// or dbus-daemon the offscreen platform is used and such tests skip.
#include "tests/peers/process/Subprocess.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace {

bool installed(const char* path)
{
    return ::access(path, X_OK) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests (ctest's discovery) needs no display.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    std::unique_ptr<vxpeer::Subprocess> bus, display;
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DESKTOP_SESSION");
    if (installed("/usr/bin/dbus-daemon"))
    {
        bus = std::make_unique<vxpeer::Subprocess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
        if (auto address = bus->waitForLine("unix:", 30000))
            ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    }
    const bool offscreen = std::getenv("VX_TEST_OFFSCREEN") != nullptr;
    if (!offscreen && installed("/usr/bin/Xvfb"))
    {
        display = std::make_unique<vxpeer::Subprocess>(
            std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24",
                                     "-nolisten", "tcp"},
            std::vector<std::string>{}, true);
        if (auto number = display->waitForLine("", 30000); number && !number->empty())
        {
            ::setenv("DISPLAY", (":" + *number).c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        }
    }
    if (!std::getenv("QT_QPA_PLATFORM") || !display)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // As the program runs: no OpenGL unless asked, whatever driver the machine has.
    if (!std::getenv("QT_XCB_GL_INTEGRATION"))
        ::setenv("QT_XCB_GL_INTEGRATION", "none", 1);
    if (!std::getenv("QT_QPA_OFFSCREEN_NO_GLX"))
        ::setenv("QT_QPA_OFFSCREEN_NO_GLX", "1", 1);
    // Qt WebEngine shares its GL contexts with the widgets (tests/browser).
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    int result = 0;
    {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
