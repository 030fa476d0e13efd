// GoogleTest main of the dialog tests that need a home of their own (the
// download folder and the VNC password files are the test's), the offscreen
// platform at the scale the program is asked for (tests/qtmain/TestScale.h).
#include "tests/peers/process/TempDir.h"
#include "tests/qtmain/TestScale.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    const std::string scale = vxtest::takeTestScale(argc, argv, "1");
    auto home = std::make_unique<vxtest::TempDir>();
    const std::string root = home->path();
    for (const char* sub : {"/config", "/data", "/state", "/cache", "/run", "/Downloads"})
        std::system(("mkdir -p -m 700 " + root + sub).c_str());
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    ::setenv("XDG_DOWNLOAD_DIR", (root + "/Downloads").c_str(), 1);
    ::setenv("VEMVOX_AUDIO_DEVICE", "null", 1);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_SCALE_FACTOR", scale.c_str());
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
