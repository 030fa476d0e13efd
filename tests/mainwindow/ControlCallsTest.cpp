// Two calls at once, watched and driven through the control interface's
// command-line client: every notice names the call it is about, the status
// lines speak only of the call the CALL command placed, and a call refused at
// once is told by its error alone.
#include "SignedInWindow.h"

#include "platform/desktop/InstanceChannel.h"
#include "velmar/Vemvox-QT/control/ControlApi.h"

#include <QProcess>
#include <QTemporaryDir>

using namespace mwtest;
using Velmar::VelmarDoc;

namespace {

class ControlCalls : public SignedInWindow
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        mPath = mDir.filePath(QStringLiteral("instance"));
        mServer = std::make_unique<vx::platform::InstanceServer>(mPath);
        ASSERT_TRUE(mServer->listen());
    }
    void TearDown() override
    {
        if (mListener.state() != QProcess::NotRunning)
        {
            mListener.kill();
            mListener.waitForFinished(5000);
        }
        SignedInWindow::TearDown();
    }

    QStringList toolArgs(const QStringList& items) const
    {
        return QStringList{QStringLiteral("--socket"), mPath} + items;
    }
    // Runs the client with the items until it ends; its lines after the attach.
    QStringList run(const QStringList& items)
    {
        QProcess tool;
        tool.start(QStringLiteral(VX_CONTROL_TOOL), toolArgs(items + QStringList{QStringLiteral("--listen"),
                                                                                 QStringLiteral("300")}));
        EXPECT_TRUE(tool.waitForStarted(10000));
        EXPECT_TRUE(waitFor([&] { return tool.state() == QProcess::NotRunning; }, 30000));
        return lines(tool.readAllStandardOutput());
    }
    static QStringList lines(const QByteArray& output)
    {
        QStringList out;
        for (const QString& line : QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            if (!line.startsWith(QLatin1String("ATTACH")) && !line.startsWith(QLatin1String("NOTICE 0x800F")))
                out << line;
        return out;
    }

    QTemporaryDir mDir;
    QString mPath;
    std::unique_ptr<vx::platform::InstanceServer> mServer;
    QProcess mListener;
};

TEST_F(ControlCalls, TwoCallsAtOnceEachToldAsItself)
{
    WindowOptions options;
    options.controlServer = mServer.get();
    MainFormImpl& w = signedIn([](FakeCore& core) { core.addBuddy("sip:bob@vx", "Bob Builder", 1); }, options);
    FakeCore& core = *h.core;
    ControlApi* control = w.controlApi();
    ASSERT_NE(control, nullptr);
    core.callPeers = {{"in:1", "sip:bob@vx"}, {"out:1", "sip:5550100@vx"}, {"out:2", "sip:5550177@vx"}};

    // A client that only listens, from before the first call to the end.
    mListener.start(QStringLiteral(VX_CONTROL_TOOL),
                    toolArgs({QStringLiteral("--until"), QStringLiteral("ERROR 97"), QStringLiteral("--timeout"),
                              QStringLiteral("60000")}));
    ASSERT_TRUE(mListener.waitForStarted(10000));
    ASSERT_TRUE(waitFor([&] { return control->clientCount() == 1; }));

    // Bob calls; the client answers with 3030.
    core.sessions["in:1"] = {VelmarDoc::AnswerBuddy, VelmarDoc::HoldBuddy}; // ringing: 128, 131
    core.ringing = true;
    core.incomingCall("in:1", "Bob Builder");
    run({QStringLiteral("msg:3030")});
    EXPECT_TRUE(core.called("answer in:1"));
    core.ringing = false;
    core.sessions["in:1"] = {VelmarDoc::HangUpBuddy, VelmarDoc::ResumeBuddy}; // connected: 129, 132
    core.callConnected("in:1");
    core.stopSound(VelmarDoc::IncomingRing);

    // The client places a second call, which rings and is answered.
    run({QStringLiteral("CALL 5550100")});
    ASSERT_TRUE(waitFor([&] { return !core.callsOf("callNumber").empty(); }));
    core.sessions["out:1"] = {VelmarDoc::RejectBuddy}; // placing: 130
    core.placingCall("out:1", "5550100");
    core.callPlaced("out:1");
    core.playSound(VelmarDoc::RingBack, true, false);
    core.sessions["out:1"] = {VelmarDoc::HangUpBuddy, VelmarDoc::ResumeBuddy};
    core.callConnected("out:1");

    // The current call is the one the user picked, not the number dialled last.
    rows().select(QStringLiteral("in:1"));
    EXPECT_EQ(run({QStringLiteral("msg:3035")}), QStringList{QStringLiteral("NOTICE 0x8008 Bob Builder")});

    // Bob hangs up: only his call ends; then the client ends its own.
    core.callEnded("in:1", VelmarDoc::IncomingEndedByPeer);
    core.callFinished("in:1");
    EXPECT_TRUE(run({QStringLiteral("SET CALL 5550100 STATUS FINISHED")}).isEmpty());
    EXPECT_TRUE(core.called("hangup out:1"));
    core.callEnded("out:1", VelmarDoc::OutgoingHungUp);
    core.callFinished("out:1");
    core.callSessionsEnding();

    // A call the core refuses at once: its error and nothing else.
    run({QStringLiteral("CALL 5550177")});
    ASSERT_TRUE(waitFor([&] { return core.callsOf("callNumber").size() == 2; }));
    core.callSessionsBegun();
    core.callEnded("out:2", VelmarDoc::OutgoingCallFailed);
    core.outgoingCallFailed("out:2", Velmar::CallFailure::Busy);
    core.callFinished("out:2");
    core.callSessionsEnding();

    ASSERT_TRUE(waitFor([&] { return mListener.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(mListener.exitCode(), 0);
    const QStringList heard = lines(mListener.readAllStandardOutput());
    const QStringList expected = {
        QStringLiteral("NOTICE 0x8001"),
        QStringLiteral("NOTICE 0x8011 in:1\\nBob Builder"),
        QStringLiteral("NOTICE 0x8003"),
        QStringLiteral("NOTICE 0x8013 in:1\\nBob Builder"),
        QStringLiteral("NOTICE 0x8002"),
        QStringLiteral("NOTICE 0x8012 in:1\\nBob Builder"),
        QStringLiteral("REPLY CALL 5550100 STATUS RINGING"),
        QStringLiteral("NOTICE 0x8003"),
        QStringLiteral("NOTICE 0x8013 out:1\\n5550100"),
        QStringLiteral("REPLY CALL 5550100 STATUS IN_PROGRESS"),
        QStringLiteral("NOTICE 0x8004"),
        QStringLiteral("NOTICE 0x8014 in:1\\nBob Builder"),
        QStringLiteral("NOTICE 0x8004"),
        QStringLiteral("NOTICE 0x8014 out:1\\n5550100"),
        QStringLiteral("REPLY CALL 5550100 STATUS FINISHED"),
        QStringLiteral("REPLY ERROR 97 Outgoing call failed"),
    };
    EXPECT_EQ(heard, expected);
}

} // namespace
