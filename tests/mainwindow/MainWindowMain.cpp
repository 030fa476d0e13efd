// GoogleTest main of the main window's tests: a home of its own (preferences,
// profile folders, cookies, the URL-scheme entry), silent sound devices, and a
// desktop of its own (Xvfb with openbox), then the application on it.
#include "tests/frame/X11Desktop.h"
#include "tests/peers/process/TempDir.h"
#include "tests/qtmain/TestScale.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

frametest::X11Desktop* gDesktop = nullptr;

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
#ifdef VX_PICTURE_TESTS
    const std::string scale = vxtest::takeTestScale(argc, argv, "1");
#endif
    auto home = std::make_unique<vxtest::TempDir>();
    const std::string root = home->path();
    for (const char* sub : {"/config", "/data", "/state", "/cache", "/run"})
        std::system(("mkdir -p -m 700 " + root + sub).c_str());
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    ::setenv("VEMVOX_AUDIO_DEVICE", "null", 1);
    ::setenv("VEMVOX_PORTABLE", "0", 1);
    // No session bus of the user's: the tray falls back to its own means.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    frametest::X11Desktop desktop;
    std::string error;
#ifdef VX_PICTURE_TESTS
    // Room for windows pictured at twice their size.
    const int screenScale = 2;
#else
    const int screenScale = 1;
#endif
    if (!desktop.start(1024 * screenScale, 768 * screenScale, error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    gDesktop = &desktop;
#ifdef VX_PICTURE_TESTS
    // Picture programs draw at the scale their run asks for (100 or 200 %).
    qputenv("QT_SCALE_FACTOR", scale.c_str());
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    qunsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
#endif
    QApplication app(argc, argv);
    const int result = RUN_ALL_TESTS();
    return result;
}
