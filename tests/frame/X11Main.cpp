// GoogleTest main for the tests that need a real desktop: an X server and a
// window manager of their own (X11Desktop), then the application on it.
#include "tests/frame/X11Desktop.h"
#include "tests/qtmain/TestScale.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>

frametest::X11Desktop* gDesktop = nullptr;

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    const std::string scale = vxtest::takeTestScale(argc, argv, "1");
    frametest::X11Desktop desktop;
    std::string error;
    if (!desktop.start(1024, 768, error))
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
