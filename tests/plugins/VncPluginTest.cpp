/*
 * Runs the VNC plug-in against two shell scripts that take the places of x11vnc and vncviewer in a
 * temporary folder. Both append their command line to calls.log, which the tests poll while the
 * event loop delivers process ends. Constructing the plug-in already launches a stop command, so
 * each test waits for that to finish before it starts or counts anything. The last test stands
 * apart and compares the password file's bytes with those of the real vncpasswd.
 */
#include "velmar/Vemvox-QT/plugins/VemvoxPluginVNC.h"
#include "velmar/Vemvox-QT/plugins/VncPasswordFile.h"
#include "velmar/Vemvox-QT/shell/QProcessManager.h"

#include "PluginTestSupport.h"
#include "tests/peers/process/Subprocess.h"
#include "tests/peers/process/TempDir.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

constexpr int kWait = 20000;

// Stand-ins for x11vnc and vncviewer that log their command lines. The server
// keeps running until the stop command ("-env ... -R stop") ends it; the viewer ends by
// itself with 7 when its peer port is 1.
const QByteArray kServer =
    "#!/bin/sh\nd=$(dirname \"$0\")\necho \"x11vnc $*\" >> \"$d/calls.log\"\n"
    "if [ \"$3\" = \"-R\" ]; then sleep 0.3; [ -f \"$d/server.pid\" ] && kill $(cat \"$d/server.pid\"); exit 0; fi\n"
    "cp \"$5\" \"$d/server-passwd.copy\"\necho $$ > \"$d/server.pid\"\nexec sleep 30\n";
const QByteArray kViewer =
    "#!/bin/sh\nd=$(dirname \"$0\")\necho \"vncviewer $*\" >> \"$d/calls.log\"\n"
    "case \"$5\" in *::1) exit 7;; esac\nexec sleep 30\n";

class Vnc : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The plug-in keeps its password files here; a folder of its own for each test keeps them
        // out of the user's session.
        qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.path()));
        folder = QString::fromStdString(dir.path()) + "/";
        writeScript(folder + "x11vnc", kServer);
        writeScript(folder + "vncviewer", kViewer);
    }
    QStringList calls() const
    {
        return QString::fromUtf8(readAll(folder + "calls.log")).split('\n', Qt::SkipEmptyParts);
    }
    vxtest::TempDir dir;
    vxtest::TempDir runtime;
    QString folder;
    QProcessManager processes;
};

TEST_F(Vnc, ServerStartAndStop)
{
    VemvoxPluginVNC vnc(&processes, folder, nullptr, "QVncManager::mVncPlugin");
    // A new plug-in first ends any server left running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls().size() == 1; }, kWait));
    EXPECT_EQ(calls().first(), "x11vnc -env X11VNC_REMOTE=VEMVOX_X11VNC_REMOTE -R stop");
    // The script logs first and then sleeps 0.3 s, so the log line alone does not mean that the
    // stop command has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vnc.busy(); }, kWait));

    QSignalSpy launched(&vnc, &VemvoxPluginVNC::serverLaunchedNotify);
    vnc.setPeer("s3cret", "127.0.0.1", 5500);
    ASSERT_TRUE(vnc.start(true));
    ASSERT_TRUE(QTest::qWaitFor([&] { return launched.size() == 1; }, kWait));
    EXPECT_EQ(launched.first().first().toLongLong(), vnc.serverId());
    // The script logs its call before it copies the password file, so once the copy exists the log
    // line compared below is there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(folder + "server-passwd.copy"); }, kWait));
    const QString passwd = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR")) + "/vemvox-vnc-server.passwd";
    EXPECT_EQ(calls().last(),
              "x11vnc -env X11VNC_REMOTE=VEMVOX_X11VNC_REMOTE -norc -rfbauth " + passwd +
                  " -no6 -rfbport 0 -viewonly -connect 127.0.0.1:5500");
    // Qt reports the owner's rights a second time as the user's when the owner is the current
    // user; what matters is that group and others have none.
    EXPECT_EQ(QFileInfo(passwd).permissions(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    EXPECT_EQ(readAll(folder + "server-passwd.copy"), VncPasswordFile::obscure("s3cret"));
    // Command lines can be seen by other processes, so the password may travel only inside the
    // file.
    EXPECT_FALSE(calls().last().contains("s3cret"));

    // Stopping runs the stop command once, however often it is asked.
    EXPECT_TRUE(vnc.stop());
    EXPECT_TRUE(vnc.stop());
    EXPECT_TRUE(vnc.stopRequested());
    // Stopping is asynchronous: the stop script kills the server by its recorded process number,
    // and the id returns to -1 once the plug-in has noticed the end.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vnc.serverMode() && vnc.serverId() == -1; }, kWait));
    EXPECT_EQ(calls().filter("-R stop").size(), 2); // start-up and this stop
    // The password file goes away with the server, which is why the script kept a copy.
    EXPECT_FALSE(QFileInfo::exists(passwd));
}

TEST_F(Vnc, ViewerEndsByItselfOrWhenStopped)
{
    VemvoxPluginVNC vnc(&processes, folder);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vnc.busy(); }, kWait));
    QSignalSpy ended(&vnc, &VemvoxPluginVNC::clientTerminationNotify);

    vnc.setPeer("pw", "peer.example", 1);
    ASSERT_TRUE(vnc.start(false));
    // Taken before the event loop runs again, so it is still the id of the viewer that is about to
    // exit.
    const long first = vnc.viewerId();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.size() == 1; }, kWait));
    EXPECT_EQ(ended.at(0).at(0).toLongLong(), first);
    // The signal carries the process id and then the exit code, here the script's 7.
    EXPECT_EQ(ended.at(0).at(1).toInt(), 7);
    EXPECT_FALSE(vnc.stopRequested());
    EXPECT_TRUE(calls().last().endsWith("-AutoSelect=0 -PreferredEncoding=ZRLE -passwd " +
                                        QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR")) +
                                        "/vemvox-vnc-viewer.passwd peer.example::1"));

    vnc.setPeer("pw", "10.1.2.3", 5900);
    ASSERT_TRUE(vnc.start(false));
    // Makes sure that the second viewer is really running, so its end comes from stop() and not
    // from a failed start.
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls().last().endsWith("10.1.2.3::5900"); }, kWait));
    EXPECT_TRUE(vnc.stop());
    EXPECT_TRUE(vnc.stopRequested());
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.size() == 2; }, kWait));
    // The flag outlasts the viewer's end, so whoever handles the signal can tell a requested stop
    // from the viewer quitting by itself.
    EXPECT_TRUE(vnc.stopRequested());
}

TEST_F(Vnc, UnusablePeersStartNothing)
{
    VemvoxPluginVNC vnc(&processes, folder);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vnc.busy(); }, kWait));
    // Counted after the start-up stop command, so any further line would come from a peer that
    // should have been refused.
    const int before = calls().size();
    struct Case
    {
        // The hosts look like an option, contain a space or contain a shell separator; ports 0 and
        // 70000 fall outside 1 to 65535.
        const char* password;
        const char* host;
        int port;
    } cases[] = {{"pw", "-display", 5500}, {"pw", "a b", 5500}, {"pw", "host;rm", 5500},
                 {"pw", "127.0.0.1", 0},    {"pw", "127.0.0.1", 70000}, {"", "127.0.0.1", 5500}};
    for (const Case& c : cases)
    {
        vnc.setPeer(c.password, c.host, c.port);
        EXPECT_FALSE(vnc.start(false)) << c.host << " " << c.port;
        EXPECT_FALSE(vnc.start(true)) << c.host << " " << c.port;
    }
    // A process started by mistake gets time to log itself.
    QTest::qWait(100);
    EXPECT_EQ(calls().size(), before);
}

TEST(VncPasswordFile, MatchesTheVncToolsFormat)
{
    const char* vncpasswd = "/usr/bin/vncpasswd";
    if (::access(vncpasswd, X_OK) != 0)
        GTEST_SKIP() << "vncpasswd (tigervnc-tools) is not installed";
    vxtest::TempDir dir;
    // Shorter than, longer than and far below the eight characters that VNC passwords use, so both
    // padding and cutting are compared.
    for (const char* password : {"s3cret", "longer than eight", "x"})
    {
        const std::string input = dir.file("in");
        writeScript(QString::fromStdString(input), QByteArray(password) + "\n");
        // "vncpasswd -f" reads the password on standard input and writes the file.
        vxpeer::Subprocess tool({"/bin/sh", "-c", std::string(vncpasswd) + " -f < '" + input + "'"});
        const std::string out = tool.readAll(10000);
        EXPECT_EQ(QByteArray::fromStdString(out), VncPasswordFile::obscure(password)) << password;
    }
}

} // namespace
