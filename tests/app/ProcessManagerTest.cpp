/*
 * Starts real child processes through QProcessManager and checks the ids, exit statuses and
 * collected output it reports. Apart from runSync, the ends of children come as signals: a Watch
 * gathers them into lists, and QTest::qWaitFor keeps the event loop running until the lists hold
 * what a test expects. Exit codes come through as they are, while -1 stands for a crash, an end by
 * a signal or a failed start. A Watch has to be connected before the first launch.
 */
#include "velmar/Vemvox-QT/shell/QProcessManager.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString kHelper = QStringLiteral(VX_CHILD_HELPER);
// Milliseconds. qWaitFor returns as soon as its condition holds, so the full time is spent only
// when a test fails.
constexpr int kWait = 15000;

struct Watch
{
    // The lambdas capture this and the connections have no context object, so a Watch must stay at
    // its address while the manager can still emit.
    explicit Watch(QProcessManager& m)
    {
        QObject::connect(&m, &QProcessManager::processLaunched, [this](long id) { launched << id; });
        // processDestroyed has two overloads, without and with output. Both fill ended, so the
        // size checks on it also show that a child's end comes through just one of them.
        QObject::connect(&m, qOverload<long, int>(&QProcessManager::processDestroyed),
                         [this](long id, int status) { ended << qMakePair(id, status); });
        QObject::connect(&m, qOverload<long, int, const QString&>(&QProcessManager::processDestroyed),
                         [this](long id, int status, const QString& out) {
                             ended << qMakePair(id, status);
                             outputs << out;
                         });
    }
    QList<long> launched;
    QList<QPair<long, int>> ended;
    QStringList outputs;
};

TEST(QProcessManager, IdsLaunchExitAndFailedStarts)
{
    QProcessManager manager;
    Watch w(manager);
    // The last argument is the delay before a child counts as launched: the sleeper is past its 5
    // ms long before it ends, "exit 3" is gone within its 5000.
    EXPECT_EQ(manager.launch(kHelper, QStringLiteral("sleep 2"), false, false, 5), 0);
    // A failed start uses up no id: the launch before it got 0, the one after gets 1.
    EXPECT_EQ(manager.launch(QStringLiteral("/nonexistent/program"), QStringList()), -1);
    EXPECT_EQ(manager.launch(kHelper, QStringLiteral("exit 3"), false, false, 5000), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.launched.contains(0) && w.ended.size() == 1; }, kWait));
    EXPECT_EQ(w.ended.first(), qMakePair(1L, 3)); // exited before its check: never "launched"
    EXPECT_FALSE(w.launched.contains(1));
    manager.terminate(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.ended.size() == 2; }, kWait));
    EXPECT_EQ(w.ended.last(), qMakePair(0L, -1)); // ended by a signal
    EXPECT_EQ(manager.count(), 0);
    manager.terminate(0); // gone: nothing happens
}

TEST(QProcessManager, OutputReportAndArgumentSplitting)
{
    EXPECT_EQ(QProcessManager::splitArguments(QStringLiteral("a b  c ")),
              QStringList({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    EXPECT_TRUE(QProcessManager::splitArguments(QString()).isEmpty());

    QProcessManager manager;
    Watch w(manager);
    manager.launch(kHelper, QStringLiteral("version"), true, false, 5000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.outputs.isEmpty(); }, kWait));
    EXPECT_EQ(w.outputs.first(), QStringLiteral("stdOut =\n1.0\nstdErr =\n"));
    EXPECT_EQ(w.ended.first().second, 0);

    manager.launch(kHelper, QStringList{QStringLiteral("crash")}, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.ended.size() == 2; }, kWait));
    EXPECT_EQ(w.ended.last().second, -1); // a crash is reported as such
}

TEST(QProcessManager, ChildThatIgnoresTerminateIsKilled)
{
    QProcessManager manager;
    manager.setKillDelay(200);
    Watch w(manager);
    const long id = manager.launch(kHelper, QStringLiteral("ignore-term"), true, false, 10);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.launched.contains(id); }, kWait));
    // "ready" comes once it ignores the request.
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.process(id)->collectedOutput() == "ready\n"; }, kWait));
    // Sent before "ready", the request could end the child by itself; the status would be -1 all
    // the same and the kill would go untested.
    manager.terminate(id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.ended.isEmpty(); }, kWait));
    EXPECT_EQ(w.ended.first(), qMakePair(id, -1));
    EXPECT_TRUE(w.outputs.first().startsWith(QStringLiteral("stdOut =\nready\n")));
}

TEST(QProcessManager, DestroyingTheManagerKillsForceKillChildren)
{
    auto manager = std::make_unique<QProcessManager>();
    Watch w(*manager);
    const long id = manager->launch(kHelper, QStringLiteral("ignore-term"), true, true, 10);
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->process(id)->collectedOutput() == "ready\n"; }, kWait));
    manager.reset();
    // No event loop runs after reset(), so the destructor itself has to end the child and emit.
    // The Watch outlives the manager here and can receive that.
    ASSERT_EQ(w.ended.size(), 1);
    EXPECT_EQ(w.ended.first(), qMakePair(id, -1));
}

TEST(QProcessManager, RunSyncWithLimitAndFloods)
{
    QString out;
    EXPECT_EQ(QProcessManager::runSync(kHelper, QStringLiteral("version"), &out), 0);
    EXPECT_EQ(out, QStringLiteral("1.0"));
    out.clear();
    // The list form passes arguments whole and through no shell: the space does not split "a b",
    // and $(x); arrives as text.
    EXPECT_EQ(QProcessManager::runSync(kHelper, QStringList{QStringLiteral("args"), QStringLiteral("a b"),
                                                             QStringLiteral("$(x);")},
                                       &out),
              0);
    EXPECT_EQ(out, QStringLiteral("a b\n$(x);\n"));
    EXPECT_EQ(QProcessManager::runSync(kHelper, QStringLiteral("exit 7"), nullptr), 7);
    EXPECT_EQ(QProcessManager::runSync(QStringLiteral("/nonexistent"), QString(), nullptr), -1);
    EXPECT_EQ(QProcessManager::runSync(kHelper, QStringLiteral("sleep 30"), nullptr, 200), -1);
    out.clear();
    // Far more output than a pipe holds: read while it runs, kept up to the limit.
    EXPECT_EQ(QProcessManager::runSync(kHelper, QStringLiteral("flood 5000000"), &out), 0);
    EXPECT_EQ(out.size(), QProcessManager::kOutputLimit);
}

// Libraries open descriptors without close-on-exec (the SIP stack's later
// connections); no program the client starts holds them.
TEST(QProcessManager, ChildrenInheritNoDescriptorsBeyondTheStandardThree)
{
    const int leaky = ::socket(AF_INET, SOCK_DGRAM, 0); // no SOCK_CLOEXEC, as the library's
    ASSERT_GT(leaky, 2);
    const QString number = QString::number(leaky);
    // Compares whole entries, since a substring search for 12 would also hit 112. The headings in
    // launch's output are not numbers and do not disturb it.
    const auto holds = [&](const QString& listing) {
        return listing.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts).contains(number);
    };
    QString out;
    ASSERT_EQ(QProcessManager::runSync(QStringLiteral("/bin/ls"), QStringLiteral("/proc/self/fd"), &out), 0);
    EXPECT_FALSE(holds(out)) << out.toStdString();

    QProcessManager manager;
    Watch w(manager);
    manager.launch(QStringLiteral("/bin/ls"), QStringLiteral("/proc/self/fd"), true, false, 5000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.outputs.isEmpty(); }, kWait));
    EXPECT_FALSE(holds(w.outputs.first())) << w.outputs.first().toStdString();
    ::close(leaky);
}

} // namespace
