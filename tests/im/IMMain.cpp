// GoogleTest main of the conversation windows' tests: a home of its own
// (settings, history files, cookies), silent sound devices, a desktop of its
// own (Xvfb with openbox) at the scale the program is asked for, then the
// application on it.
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
    const std::string scale = vxtest::takeTestScale(argc, argv, "1");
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
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    frametest::X11Desktop desktop;
    std::string error;
    if (!desktop.start(1280, 900, error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    gDesktop = &desktop;
    qputenv("QT_SCALE_FACTOR", scale.c_str());
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    qunsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
