// The VNC plug-in with the real programs (x11vnc, TigerVNC's vncviewer) on a
// virtual X display: both directions connect and pass the password check.

#include "velmar/Vemvox-QT/plugins/VemvoxPluginVNC.h"
#include "velmar/Vemvox-QT/plugins/VncPasswordFile.h"
#include "velmar/Vemvox-QT/shell/QProcessManager.h"

#include "tests/peers/process/Subprocess.h"
#include "tests/peers/process/TempDir.h"
#include "tests/peers/webserver/PeerDaemons.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

namespace {

constexpr int kWait = 30000;

QString fileText(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class RealVnc : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* bin : {"/usr/bin/Xvfb", "/usr/bin/x11vnc", "/usr/bin/vncviewer"})
            if (::access(bin, X_OK) != 0)
                GTEST_SKIP() << bin << " is not installed";
        // -displayfd picks a free display and writes its number.
        xvfb = std::make_unique<vxpeer::Subprocess>(
            std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten",
                                     "tcp"},
            std::vector<std::string>{}, true);
        auto number = xvfb->waitForLine("", 20000);
        ASSERT_TRUE(number) << "Xvfb did not start";
        oldDisplay = qgetenv("DISPLAY");
        qputenv("DISPLAY", QByteArray(":") + QByteArray::fromStdString(*number));
        qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.path()));
        peerPassword = dir.file("peer.passwd");
        ASSERT_TRUE(VncPasswordFile::write(QString::fromStdString(peerPassword), "s3cret"));
        QObject::connect(&processes, qOverload<long, int, const QString&>(&QProcessManager::processDestroyed),
                         [this](long id, int, const QString& out) { outputs[id] = out; });
    }
    void TearDown() override
    {
        qputenv("DISPLAY", oldDisplay);
    }

    vxtest::TempDir dir;
    vxtest::TempDir runtime;
    std::unique_ptr<vxpeer::Subprocess> xvfb;
    QByteArray oldDisplay;
    std::string peerPassword;
    QProcessManager processes;
    QMap<long, QString> outputs;
};

TEST_F(RealVnc, ServerConnectsToAListeningViewerAndStops)
{
    const std::uint16_t port = vxpeer::freeTcpPort();
    const std::string viewerLog = dir.file("viewer.log");
    vxpeer::Subprocess viewer({"/bin/sh", "-c",
                               "exec /usr/bin/vncviewer -listen " + std::to_string(port) + " -passwd " + peerPassword +
                                   " > " + viewerLog + " 2>&1"});
    // (A probe connection would be taken for the server: the viewer serves one.)
    ASSERT_TRUE(QTest::qWaitFor([&] { return fileText(viewerLog).contains("Listening on port"); }, kWait));

    VemvoxPluginVNC vnc(&processes, "/usr/bin/");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vnc.busy(); }, kWait));
    QSignalSpy launched(&vnc, &VemvoxPluginVNC::serverLaunchedNotify);
    vnc.setPeer("s3cret", "127.0.0.1", port);
    ASSERT_TRUE(vnc.start(true));
    const long server = vnc.serverId();
    // The viewer has checked the password and receives the desktop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fileText(viewerLog).contains("Using pixel format"); }, kWait))
        << fileText(viewerLog).toStdString();
    EXPECT_EQ(launched.size(), 1);

    ASSERT_TRUE(vnc.stop());
    ASSERT_TRUE(QTest::qWaitFor([&] { return outputs.contains(server); }, kWait));
    EXPECT_TRUE(outputs[server].contains("reverse_connect: 127.0.0.1:" + QString::number(port) + "/127.0.0.1 OK"))
        << outputs[server].toStdString();
    EXPECT_FALSE(outputs[server].contains("Listening for VNC connections on TCP port"));
    EXPECT_FALSE(vnc.serverMode());
}

TEST_F(RealVnc, ViewerLogsInToAServer)
{
    // The plug-in's start-up stop command reaches only servers of its own
    // channel: the peer below, started after it, is not one of them.
    VemvoxPluginVNC vnc(&processes, "/usr/bin/");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vnc.busy(); }, kWait));

    const std::uint16_t port = vxpeer::freeTcpPort();
    const std::string serverLog = dir.file("x11vnc.log");
    vxpeer::Subprocess server({"/usr/bin/x11vnc", "-norc", "-rfbauth", peerPassword, "-rfbport", std::to_string(port),
                               "-localhost", "-no6", "-forever", "-o", serverLog},
                              {}, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return vxpeer::tcpAccepts(port); }, kWait));
    // Our stop command leaves a server of another channel running.
    VemvoxPluginVNC other(&processes, "/usr/bin/");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !other.busy(); }, kWait));
    QSignalSpy ended(&vnc, &VemvoxPluginVNC::clientTerminationNotify);
    vnc.setPeer("s3cret", "127.0.0.1", port);
    ASSERT_TRUE(vnc.start(false));
    const long viewer = vnc.viewerId();
    // The server picks the encoding once the viewer passed the password check.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fileText(serverLog).contains("Using ZRLE encoding for client"); }, kWait))
        << fileText(serverLog).toStdString();
    EXPECT_TRUE(vnc.stop());
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.size() == 1; }, kWait));
    EXPECT_TRUE(vnc.stopRequested());
    EXPECT_TRUE(outputs[viewer].contains("Using pixel format")) << outputs[viewer].toStdString();
}

} // namespace
