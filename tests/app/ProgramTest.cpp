// Runs the program itself (its test build) as separate processes on the
// offscreen platform, each test in a home of its own.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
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
        for (auto& p : mRunning)
            if (p->state() != QProcess::NotRunning)
            {
                p->kill();
                p->waitForFinished(5000);
            }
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

TEST_F(ProgramTest, CrashAtEveryStartStopsAfterAFewRestarts)
{
    mEnv.insert(QStringLiteral("VEMVOX_TEST_CRASH"), QStringLiteral("1"));
    QProcess* p = start({});
    const qint64 pid = p->processId();
    ASSERT_TRUE(p->waitForFinished(kWait));
    EXPECT_EQ(p->exitStatus(), QProcess::CrashExit);
    const QStringList report = lines(pid);
    EXPECT_EQ(report.count(QStringLiteral("crashing")), 4);
    EXPECT_TRUE(report.contains(QStringLiteral("restarted 3 signal 11")));
    EXPECT_FALSE(report.contains(QStringLiteral("restarted 4 signal 11")));
}

} // namespace
