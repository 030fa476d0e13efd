// Runs the program itself (its test build) as separate processes on the
// offscreen platform, each test in a home of its own.
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "FatImage.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString kProgram = QStringLiteral(VX_PROGRAM);
constexpr int kWait = 30000;

class ProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mHome.isValid());
        QDir().mkpath(path("run"));
        QFile::setPermissions(path("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        mEnv = QProcessEnvironment::systemEnvironment();
        mEnv.insert(QStringLiteral("HOME"), mHome.path());
        mEnv.insert(QStringLiteral("XDG_RUNTIME_DIR"), path("run"));
        mEnv.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
        mEnv.insert(QStringLiteral("XDG_DATA_HOME"), path("data"));
        mEnv.insert(QStringLiteral("XDG_STATE_HOME"), path("state"));
        mEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        mEnv.insert(QStringLiteral("VEMVOX_TEST_REPORT"), path("report"));
        mEnv.insert(QStringLiteral("VEMVOX_PORTABLE"), QStringLiteral("0"));
        mEnv.remove(QStringLiteral("VEMVOX_TEST_CRASH"));
    }
    void TearDown() override
    {
        // Restarts after an exception are processes of their own: none may
        // outlive the test (they would hold its output open).
        for (const auto& [pid, line] : allLines())
            if (pid > 0 && pid != ::getpid() && !gone(pid))
                ::kill(static_cast<pid_t>(pid), SIGKILL);
        for (auto& p : mRunning)
            if (p->state() != QProcess::NotRunning)
            {
                p->kill();
                p->waitForFinished(5000);
            }
    }

    // Ended (a zombie counts: nobody may be reaping it here).
    static bool gone(qint64 pid)
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray text = stat.readAll();
        const int close = text.lastIndexOf(')');
        return close < 0 || text.mid(close + 2, 1) == "Z";
    }

    QString path(const char* rel) const { return mHome.path() + QLatin1Char('/') + QLatin1String(rel); }

    QProcess* start(const QStringList& args)
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(mEnv);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->setStandardOutputFile(QProcess::nullDevice());
        p->start(kProgram, args);
        EXPECT_TRUE(p->waitForStarted(kWait));
        mRunning.push_back(std::move(p));
        return mRunning.back().get();
    }

    int runToEnd(const QStringList& args)
    {
        QProcess* p = start(args);
        EXPECT_TRUE(p->waitForFinished(kWait)) << args.join(' ').toStdString();
        return p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1000;
    }

    // The report's lines of one process, without the process id.
    QStringList lines(qint64 pid) const
    {
        QFile f(mHome.path() + QStringLiteral("/report"));
        QStringList out;
        if (!f.open(QIODevice::ReadOnly))
            return out;
        const QString prefix = QString::number(pid) + QLatin1Char(' ');
        for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n')))
            if (line.startsWith(prefix))
                out << line.mid(prefix.size());
        return out;
    }

    // Every report line as (pid, text).
    QList<QPair<qint64, QString>> allLines() const
    {
        QFile f(mHome.path() + QStringLiteral("/report"));
        QList<QPair<qint64, QString>> out;
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            out.append({line.section(QLatin1Char(' '), 0, 0).toLongLong(), line.section(QLatin1Char(' '), 1)});
        return out;
    }

    QByteArray logFile() const
    {
        QFile f(mHome.path() + QStringLiteral("/state/Vemvox/resip.log"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    bool waitForLine(qint64 pid, const QString& line, int count = 1)
    {
        const bool ok = QTest::qWaitFor([&] { return lines(pid).count(line) >= count; }, kWait);
        if (!ok)
            ADD_FAILURE() << "no \"" << line.toStdString() << "\" in:\n"
                          << lines(pid).join(QLatin1Char('\n')).toStdString();
        return ok;
    }

    QTemporaryDir mHome;
    QProcessEnvironment mEnv;
    std::vector<std::unique_ptr<QProcess>> mRunning;
};

TEST_F(ProgramTest, SecondStartsHandTheirTargetsToTheRunningInstance)
{
    QProcess* first = start({QStringLiteral("-u"), QStringLiteral("alice"), QStringLiteral("-p"),
                             QStringLiteral("secret")});
    const qint64 pid = first->processId();
    ASSERT_TRUE(waitForLine(pid, QStringLiteral("signed-in alice")));
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    EXPECT_FALSE(cmdline.readAll().contains("secret"));

    EXPECT_EQ(runToEnd({QStringLiteral("-vemvox"), QStringLiteral("vemvoxto:bob%20b")}), 0);
    EXPECT_TRUE(waitForLine(pid, QStringLiteral("dial bob b")));
    EXPECT_TRUE(waitForLine(pid, QStringLiteral("raise")));

    EXPECT_EQ(runToEnd({QStringLiteral("-vemvox"), QStringLiteral("vemvoxto:carol?add")}), 0);
    EXPECT_TRUE(waitForLine(pid, QStringLiteral("add carol")));

    EXPECT_EQ(runToEnd({QStringLiteral("-sip"), QStringLiteral("5550100")}), 0);
    EXPECT_TRUE(waitForLine(pid, QStringLiteral("dial 5550100")));

    // Sign-in arguments are not handed over: only the wake-up arrives.
    EXPECT_EQ(runToEnd({QStringLiteral("-u"), QStringLiteral("mallory"), QStringLiteral("-p"), QStringLiteral("x")}), 0);
    EXPECT_TRUE(waitForLine(pid, QStringLiteral("message Wake up!"), 4));
    EXPECT_TRUE(waitForLine(pid, QStringLiteral("raise"), 4));
    EXPECT_FALSE(lines(pid).join(' ').contains(QStringLiteral("mallory")));

    // The log tells who started and what was handed over.
    const QByteArray log = logFile();
    EXPECT_TRUE(log.contains(QStringLiteral("Vemvox " VX_VERSION " started, pid %1, instance socket %2")
                                 .arg(pid)
                                 .arg(path("run/vemvox/Vemvox_Instance"))
                                 .toUtf8()))
        << log.toStdString();
    EXPECT_TRUE(log.contains("Hand-over received: call bob b"));
    EXPECT_TRUE(log.contains("Hand-over received: add contact carol"));
    EXPECT_EQ(log.count(" started, pid "), 1) << "only the running instance writes the log";

    // "-exit" ends at once without a word to the running instance.
    EXPECT_EQ(runToEnd({QStringLiteral("-exit"), QStringLiteral("-sip"), QStringLiteral("1")}), 255);
    EXPECT_EQ(lines(pid).count(QStringLiteral("message Wake up!")), 4);

    // While it runs, links of the scheme start this program; afterwards they do not.
    QFile mimeapps(path("config/mimeapps.list"));
    ASSERT_TRUE(mimeapps.open(QIODevice::ReadOnly));
    EXPECT_TRUE(mimeapps.readAll().contains("x-scheme-handler/vemvoxto=vemvox-vemvoxto-handler.desktop;"));
    mimeapps.close();
    first->terminate();
    ASSERT_TRUE(first->waitForFinished(kWait));
    EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first->exitCode(), 0);
    ASSERT_TRUE(mimeapps.open(QIODevice::ReadOnly));
    EXPECT_FALSE(mimeapps.readAll().contains("vemvoxto"));
    EXPECT_FALSE(QFile::exists(path("data/applications/vemvox-vemvoxto-handler.desktop")));
}

// The installed desktop entry, reached the way a browser reaches it: through
// the desktop's own opener (xdg-open, as a generic desktop runs it), which finds
// the entry through the desktop's MIME cache and runs its Exec line. The entry is the one
// the build installs, unchanged; "vemvox" on its PATH is this test build.
TEST_F(ProgramTest, LinksOpenedByTheDesktopReachTheProgramClosedOrRunning)
{
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty())
        GTEST_SKIP() << "xdg-open is not installed (package xdg-utils, see scripts/install-deps.sh)";

    // Installed as a package installs it: the entry, then the desktop's cache of
    // which entry takes which type, made from the entry's MimeType line.
    ASSERT_TRUE(QDir().mkpath(path("data/applications")));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VX_DESKTOP_ENTRY), path("data/applications/vemvox.desktop")));
    ASSERT_EQ(QProcess::execute(QStringLiteral("update-desktop-database"), {path("data/applications")}), 0)
        << "update-desktop-database (package desktop-file-utils) is missing or failed";
    ASSERT_TRUE(QDir().mkpath(path("bin")));
    ASSERT_TRUE(QFile::link(kProgram, path("bin/vemvox")));

    QProcessEnvironment env = mEnv;
    env.insert(QStringLiteral("PATH"), path("bin") + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    // Nothing of this machine's desktop: no other entries, no desktop of a kind.
    env.insert(QStringLiteral("XDG_DATA_DIRS"), path("none"));
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), path("none"));
    env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("X-Generic"));
    for (const char* name : {"KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "DESKTOP_SESSION",
                             "BROWSER", "WAYLAND_DISPLAY"})
        env.remove(QLatin1String(name));
    // xdg-open asks for handlers of a scheme only inside a graphical session; the
    // program itself stays on the offscreen platform and never opens it.
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":vemvox-test"));

    std::vector<std::unique_ptr<QProcess>> openers;
    auto open = [&](const QString& link) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedChannels);
        p->start(opener, {link});
        EXPECT_TRUE(p->waitForStarted(kWait));
        openers.push_back(std::move(p));
        return openers.back().get();
    };
    // The process that reported a line.
    auto reporter = [&](const QString& line) {
        qint64 found = 0;
        const bool seen = QTest::qWaitFor(
            [&] {
                for (const auto& [pid, text] : allLines())
                    if (text == line)
                        found = pid;
                return found != 0;
            },
            kWait);
        EXPECT_TRUE(seen) << "nobody reported \"" << line.toStdString() << "\"";
        return found;
    };
    auto endProgram = [&](qint64 pid, QProcess* openedBy) {
        ::kill(static_cast<pid_t>(pid), SIGTERM);
        EXPECT_TRUE(QTest::qWaitFor([&] { return gone(pid); }, kWait));
        // The opener ran the program in its place and ends with it, content.
        EXPECT_TRUE(openedBy->state() == QProcess::NotRunning || openedBy->waitForFinished(kWait));
        EXPECT_EQ(openedBy->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(openedBy->exitCode(), 0);
    };

    // Closed: the link starts the program with the link's target.
    QProcess* first = open(QStringLiteral("vemvoxto:bob%20b"));
    const qint64 pid = reporter(QStringLiteral("pending-call bob b"));
    ASSERT_NE(pid, 0);
    ASSERT_TRUE(waitForLine(pid, QStringLiteral("shown")));

    // Running: the next link is handed over through the per-user channel, and
    // that opener ends at once.
    QProcess* second = open(QStringLiteral("vemvoxto:carol"));
    ASSERT_TRUE(second->waitForFinished(kWait));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_TRUE(waitForLine(pid, QStringLiteral("pending-call carol")));
    EXPECT_TRUE(waitForLine(pid, QStringLiteral("raise")));
    EXPECT_TRUE(logFile().contains("Hand-over received: call carol")) << logFile().toStdString();

    endProgram(pid, first);
    // The running program's own registration is gone; the installed entry
    // takes the next link and starts the program anew.
    QFile list(path("config/mimeapps.list"));
    EXPECT_FALSE(list.open(QIODevice::ReadOnly) && list.readAll().contains("vemvoxto"));
    QProcess* third = open(QStringLiteral("vemvoxto:dave?add"));
    const qint64 again = reporter(QStringLiteral("pending-add dave"));
    ASSERT_NE(again, 0);
    EXPECT_NE(again, pid);
    endProgram(again, third);
}

TEST_F(ProgramTest, StaleSocketOfADeadInstanceIsReplaced)
{
    QDir().mkpath(path("run/vemvox"));
    QFile::setPermissions(path("run/vemvox"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray socketPath = QFile::encodeName(path("run/vemvox/Vemvox_Instance"));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.constData(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);

    QProcess* first = start({});
    const qint64 pid = first->processId();
    ASSERT_TRUE(waitForLine(pid, QStringLiteral("listening")));
    ASSERT_TRUE(waitForLine(pid, QStringLiteral("shown")));
    // Not signed in: the target waits for the sign-in instead of being lost.
    EXPECT_EQ(runToEnd({QStringLiteral("-vemvox"), QStringLiteral("vemvoxto:dave")}), 0);
    EXPECT_TRUE(waitForLine(pid, QStringLiteral("pending-call dave")));
    EXPECT_FALSE(lines(pid).contains(QStringLiteral("dial dave")));
}

TEST_F(ProgramTest, CrashRestartsTheProgramOnce)
{
    QProcess* p = start({QStringLiteral("-test-crash"), QStringLiteral("-sip"), QStringLiteral("123")});
    const qint64 pid = p->processId();
    ASSERT_TRUE(waitForLine(pid, QStringLiteral("restarted 1 signal 11")));
    ASSERT_TRUE(waitForLine(pid, QStringLiteral("error-box")));
    ASSERT_TRUE(waitForLine(pid, QStringLiteral("listening"), 2)); // the restarted run owns the instance
    QTest::qWait(200);
    EXPECT_EQ(lines(pid).count(QStringLiteral("crashing")), 1);
    EXPECT_FALSE(lines(pid).contains(QStringLiteral("restarted 2 signal 11")));
    // The restarted program ran without the original arguments.
    EXPECT_EQ(lines(pid).count(QStringLiteral("pending-call 123")), 1);
    // Nor with the sockets of the run that crashed: the port it held is free.
    const QStringList held = lines(pid).filter(QStringLiteral("holding udp "));
    ASSERT_EQ(held.size(), 1);
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<quint16>(held.first().section(QLatin1Char(' '), 2).toUInt()));
    EXPECT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(udp);
    p->terminate();
    ASSERT_TRUE(p->waitForFinished(kWait));
    EXPECT_EQ(p->exitCode(), 0);
    QFile crashLog(path("state/Vemvox/crash.log"));
    ASSERT_TRUE(crashLog.open(QIODevice::ReadOnly));
    EXPECT_TRUE(crashLog.readAll().contains("fatal signal 11 (access violation)"));
}

TEST_F(ProgramTest, CrashAtEveryStartStopsAfterAFewRestartsAndSaysWhy)
{
    mEnv.insert(QStringLiteral("VEMVOX_TEST_CRASH"), QStringLiteral("1"));
    QProcess* p = start({});
    const qint64 pid = p->processId();
    ASSERT_TRUE(waitForLine(pid, QStringLiteral("stopped-box access violation")));
    const QStringList report = lines(pid);
    EXPECT_EQ(report.count(QStringLiteral("crashing")), 4);
    EXPECT_TRUE(report.contains(QStringLiteral("restarted 3 signal 11")));
    EXPECT_FALSE(report.contains(QStringLiteral("restarted 4 signal 11")));
    p->terminate();
    ASSERT_TRUE(p->waitForFinished(kWait));
    EXPECT_EQ(lines(pid).count(QStringLiteral("crashing")), 4) << "the box's run is no fifth start";
}

TEST_F(ProgramTest, ExceptionRestartsTheProgramOnce)
{
    QProcess* p = start({QStringLiteral("-test-throw"), QStringLiteral("-sip"), QStringLiteral("123")});
    ASSERT_TRUE(p->waitForFinished(kWait));
    EXPECT_EQ(p->exitCode(), 255);
    // The restart is a new process: find it by its report.
    qint64 restartedPid = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const auto& [pid, line] : allLines())
                if (line == QLatin1String("restarted 1 signal 0"))
                    restartedPid = pid;
            return restartedPid != 0;
        },
        kWait));
    EXPECT_TRUE(waitForLine(restartedPid, QStringLiteral("error-box")));
    EXPECT_TRUE(waitForLine(restartedPid, QStringLiteral("shown")));
    EXPECT_FALSE(lines(restartedPid).contains(QStringLiteral("throwing")));
    EXPECT_FALSE(lines(restartedPid).contains(QStringLiteral("pending-call 123")));
    ::kill(static_cast<pid_t>(restartedPid), SIGTERM);
    EXPECT_TRUE(QTest::qWaitFor([&] { return gone(restartedPid); }, kWait));
    EXPECT_TRUE(logFile().contains("Fatal error: the main window cannot be made"));
}

// A failure before the window exists, at every start: after the restarts the
// last run tells the user why instead of ending in silence.
TEST_F(ProgramTest, ExceptionAtEveryStartStopsAfterAFewRestartsAndSaysWhy)
{
    mEnv.insert(QStringLiteral("VEMVOX_TEST_THROW"), QStringLiteral("1"));
    start({});
    qint64 boxPid = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const auto& [pid, line] : allLines())
                if (line == QLatin1String("stopped-box the main window cannot be made"))
                    boxPid = pid;
            return boxPid != 0;
        },
        kWait))
        << "no box; the report:\n" << [&] {
               QStringList all;
               for (const auto& [pid, line] : allLines())
                   all << QString::number(pid) + QLatin1Char(' ') + line;
               return all.join(QLatin1Char('\n')).toStdString();
           }();
    int throwing = 0;
    bool thirdRestart = false, fourthRestart = false;
    for (const auto& [pid, line] : allLines())
    {
        throwing += line == QLatin1String("throwing");
        thirdRestart |= line == QLatin1String("restarted 3 signal 0");
        fourthRestart |= line == QLatin1String("restarted 4 signal 0");
    }
    EXPECT_EQ(throwing, 4);
    EXPECT_TRUE(thirdRestart);
    EXPECT_FALSE(fourthRestart);
    // The box's run ends when asked to, without yet another start.
    ::kill(static_cast<pid_t>(boxPid), SIGTERM);
    EXPECT_TRUE(QTest::qWaitFor([&] { return gone(boxPid); }, kWait));
    QTest::qWait(500);
    int after = 0;
    for (const auto& [pid, line] : allLines())
        after += line == QLatin1String("throwing");
    EXPECT_EQ(after, 4);
}

// Started over SSH or outside a desktop session: one plain message and exit
// code 1, not Qt's abort and the crash restarts after it.
TEST_F(ProgramTest, WithoutADisplayItSaysSoOnceAndEnds)
{
    struct Case
    {
        const char* display;
        const char* expected;
    } cases[] = {
        {nullptr, "Vemvox cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set."},
        {":987", "Vemvox cannot open a display: could not connect to display :987."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.display ? c.display : "unset");
        QProcessEnvironment env = mEnv;
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("DISPLAY"));
        if (c.display)
        {
            env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(c.display));
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        }
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(kProgram, {});
        ASSERT_TRUE(p.waitForFinished(kWait));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 1);
        const QString errors = QString::fromLocal8Bit(p.readAllStandardError());
        EXPECT_TRUE(errors.startsWith(QLatin1String(c.expected))) << errors.toStdString();
        EXPECT_EQ(errors.count(QLatin1String("cannot open a display")), 1) << errors.toStdString();
        EXPECT_FALSE(errors.contains(QLatin1String("restarting"))) << errors.toStdString();
        EXPECT_FALSE(errors.contains(QLatin1String("qt.qpa"))) << errors.toStdString();
    }
    EXPECT_TRUE(allLines().isEmpty());
}

// A program on a FAT stick (the usual portable case): its folders, settings and
// remembered password all land on the stick.
TEST_F(ProgramTest, PortableOnFatKeepsEverythingOnTheStick)
{
    FatImage stick;
    QString why;
    if (!stick.mount(why))
        GTEST_SKIP() << why.toStdString();
    const QString own = stick.path() + QLatin1Char('/');
    ASSERT_TRUE(QFile::copy(kProgram, own + QStringLiteral("vemvox")));
    // FAT has no modes: every file there is executable by its owner already.
    QFile::setPermissions(own + QStringLiteral("vemvox"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    mEnv.insert(QStringLiteral("VEMVOX_PORTABLE"), QStringLiteral("1"));
    QProcess p;
    p.setProcessEnvironment(mEnv);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(own + QStringLiteral("vemvox"), {QStringLiteral("-u"), QStringLiteral("alice"), QStringLiteral("-p"),
                                             QStringLiteral("secret")});
    ASSERT_TRUE(p.waitForStarted(kWait));
    ASSERT_TRUE(waitForLine(p.processId(), QStringLiteral("signed-in alice")));
    p.terminate();
    ASSERT_TRUE(p.waitForFinished(kWait));
    EXPECT_EQ(p.exitCode(), 0);

    for (const char* folder : {"VemvoxData/Vemvox/APC", "VemvoxData/Vemvox/alice/Profile",
                               "VemvoxData/Vemvox/plugin", "VemvoxData/Vemvox/alice/Cache"})
        EXPECT_TRUE(QFileInfo(own + QLatin1String(folder)).isDir()) << folder;
    QFile key(own + QStringLiteral("prefs.key"));
    ASSERT_TRUE(key.open(QIODevice::ReadOnly)) << "mounted through " << stick.how().toStdString();
    EXPECT_EQ(key.readAll().trimmed().size(), 32);
    QFile prefs(own + QStringLiteral("prefs.xml"));
    ASSERT_TRUE(prefs.open(QIODevice::ReadOnly));
    const QByteArray xml = prefs.readAll();
    EXPECT_TRUE(xml.contains("key=\"accountId\" value=\"alice\"")) << xml.toStdString();
    const QByteArray option = "key=\"encryptedpassword\" value=\"";
    const int at = xml.indexOf(option);
    ASSERT_GE(at, 0) << xml.toStdString();
    const int value = at + option.size();
    EXPECT_EQ(xml.indexOf('"', value) - value, 172) << "the remembered password is empty";
    EXPECT_FALSE(xml.contains("secret"));
}

} // namespace
