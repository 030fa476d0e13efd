// GoogleTest main of the dialog tests that need a home of their own (the
// download folder and the VNC password files are the test's), the offscreen
// platform at the scale the program was built for.
#include "tests/peers/process/TempDir.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#ifndef VX_TEST_SCALE
#define VX_TEST_SCALE "1"
#endif

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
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
    qputenv("QT_SCALE_FACTOR", VX_TEST_SCALE);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
