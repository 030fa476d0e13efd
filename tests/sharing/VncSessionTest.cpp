// A real desktop-sharing session between two managers over the fake cores:
// x11vnc shows one X server (Xvfb, its root painted red), TigerVNC's viewer
// runs on a second one, both connect only to the address and port their
// session names (a small relay on 127.0.0.1 stands in for the sharing proxy).
// The viewer's screen shows the other desktop's pixels; when the host ends,
// the viewer goes and its side of the session ends in its core.
#include "tests/mainwindow/FakeCore.h"
#include "tests/peers/process/Subprocess.h"
#include "velmar/Vemvox-QT/plugins/VemvoxPluginVNC.h"
#include "velmar/Vemvox-QT/sharing/QVncManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

using mwtest::FakeCore;

namespace {

const std::string kAlice = "sip:alice_AT_mail.test@vemvox.test";
const std::string kBob = "sip:bob_AT_mail.test@vemvox.test";

// An X server of its own, without a window manager.
struct TestScreen
{
    bool start(std::string& why)
    {
        server = std::make_unique<vxpeer::Subprocess>(
            std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"},
            std::vector<std::string>{}, true);
        const auto number = server->waitForLine("", 30000);
        if (!number)
        {
            why = "Xvfb did not start";
            return false;
        }
        name = ":" + *number;
        display = XOpenDisplay(name.c_str());
        return display != nullptr;
    }
    ~TestScreen()
    {
        if (display)
            XCloseDisplay(display);
    }
    void paintRoot(unsigned long pixel)
    {
        const Window root = DefaultRootWindow(display);
        XSetWindowBackground(display, root, pixel);
        XClearWindow(display, root);
        XSync(display, False);
    }
    // The whole screen as a picture.
    QImage picture()
    {
        QImage out(640, 480, QImage::Format_RGB32);
        XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, 640, 480, AllPlanes, ZPixmap);
        if (!image)
            return QImage();
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x)
                out.setPixel(x, y, static_cast<QRgb>(XGetPixel(image, x, y) | 0xff000000u));
        XDestroyImage(image);
        return out;
    }
    // Pixels of the whole screen that are pure red.
    int redPixels()
    {
        XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, 640, 480, AllPlanes, ZPixmap);
        if (!image)
            return 0;
        int red = 0;
        for (int y = 0; y < 480; y += 4)
            for (int x = 0; x < 640; x += 4)
                red += (XGetPixel(image, x, y) & 0xffffff) == 0xff0000;
        XDestroyImage(image);
        return red;
    }

    std::unique_ptr<vxpeer::Subprocess> server;
    std::string name;
    Display* display = nullptr;
};

// What the sharing proxy does: joins the server's connection on one port to
// the viewer's on the other.
struct Relay : QObject
{
    Relay()
    {
        for (QTcpServer* s : {&serverSide, &viewerSide})
        {
            s->listen(QHostAddress::LocalHost, 0);
            connect(s, &QTcpServer::newConnection, this, [this, s] {
                QTcpSocket* c = s->nextPendingConnection();
                (s == &serverSide ? server : viewer) = c;
                connect(c, &QTcpSocket::readyRead, this, &Relay::pipe);
                connect(c, &QTcpSocket::disconnected, this, [this] {
                    for (QTcpSocket* other : {server, viewer})
                        if (other)
                            other->disconnectFromHost();
                });
                pipe();
            });
        }
    }
    void pipe()
    {
        if (!server || !viewer)
            return;
        viewer->write(server->readAll());
        server->write(viewer->readAll());
    }
    QTcpServer serverSide, viewerSide;
    QTcpSocket* server = nullptr;
    QTcpSocket* viewer = nullptr;
};

bool has(const FakeCore& core, const std::string& call)
{
    return std::find(core.calls.begin(), core.calls.end(), call) != core.calls.end();
}

TEST(VncSession, TheViewerShowsTheOtherDesktopAndEndsWithIt)
{
    TestScreen shown, viewing;
    std::string why;
    ASSERT_TRUE(shown.start(why)) << why;
    ASSERT_TRUE(viewing.start(why)) << why;
    shown.paintRoot(0xff0000);
    viewing.paintRoot(0x000080);
    ASSERT_EQ(viewing.redPixels(), 0);

    Relay relay;
    const CipherKey key = *parseCipherKey(QVncManager::kDefaultSharingKey);
    std::string bytes;
    ASSERT_TRUE(base64Decode(aesEncryptString("s3ss10n", key.data()), bytes));
    const std::string password = QByteArray::fromStdString(bytes).toHex().toStdString();

    FakeCore aliceCore, bobCore;
    aliceCore.addBuddy(kBob, "Bob", 1);
    bobCore.addBuddy(kAlice, "Alice", 1);
    QVncManager alice(&aliceCore, nullptr, nullptr, key, QStringLiteral("/usr/bin/"), {});
    QVncManager bob(&bobCore, nullptr, nullptr, key, QStringLiteral("/usr/bin/"), {});
    alice.inviteToShow({kBob});
    bob.inviteToView(kAlice);
    // Each plug-in first ends a server an earlier run may have left.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !alice.plugin()->busy() && !bob.plugin()->busy(); }, 20000));

    // Each program is started on its own screen (the programs take DISPLAY
    // from the environment they are started with).
    qputenv("DISPLAY", QByteArray::fromStdString(shown.name));
    aliceCore.desktopJoinRequested(kBob, password, "127.0.0.1", relay.serverSide.serverPort());
    QCoreApplication::sendPostedEvents();
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.server != nullptr; }, 20000)) << "x11vnc connected to the session";
    EXPECT_TRUE(has(aliceCore, "confirmDesktopSharing " + kBob));
    qputenv("DISPLAY", QByteArray::fromStdString(viewing.name));
    bobCore.desktopJoining(kAlice, password, "127.0.0.1", relay.viewerSide.serverPort());
    QCoreApplication::sendPostedEvents();
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.viewer != nullptr; }, 20000))
        << "the viewer connected to the session; " << (bob.dialog() ? bob.dialog()->state() : -9) << " " << testing::PrintToString(bobCore.calls);

    // The other desktop's red appears on the viewer's screen.
    int red = 0;
    EXPECT_TRUE(QTest::qWaitFor([&] { return (red = viewing.redPixels()) > 2000; }, 30000)) << red;
    QDir().mkpath(QStringLiteral(VX_SCREENSHOT_DIR));
    viewing.picture().save(QStringLiteral(VX_SCREENSHOT_DIR "/sharing_viewer_screen.png"));

    // The host ends the session: its server stops and the picture goes. The
    // viewer's core hears that the peer left (as the session's end reaches
    // it): its viewer is stopped, the core told, and the dialog says why.
    qputenv("DISPLAY", QByteArray::fromStdString(shown.name));
    aliceCore.desktopSharingEnding();
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(QTest::qWaitFor([&] { return alice.plugin()->serverId() == -1; }, 20000)) << "x11vnc ended";
    EXPECT_TRUE(QTest::qWaitFor([&] { return viewing.redPixels() == 0; }, 20000)) << "the picture is gone";
    bobCore.desktopSharingLeft(kAlice, true);
    bobCore.desktopSharingEnding();
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(QTest::qWaitFor([&] { return has(bobCore, "endDesktopSharing") && bob.plugin()->viewerId() == -1; }, 20000));
    ASSERT_TRUE(bob.dialog());
    EXPECT_EQ(bob.dialog()->state(), 2051);
    EXPECT_TRUE(bob.dialog()->isVisible());
}

} // namespace
