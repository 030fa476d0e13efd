// The control interface driven by the command-line client (tools/vemvox-control)
// against a fake main window and a fake audio control.
#include "platform/desktop/InstanceChannel.h"
#include "velmar/Vemvox-QT/control/ControlApi.h"
#include "velmar/Vemvox-QT/control/ControlProtocol.h"
#include "velmar/Vemvox-QT/control/ControlWindow.h"
#include "velmar/Vemvox-QT/control/DtmfSuffix.h"
#include "velmar/Vemvox-QT/prefs/CR7VRegistry.h"
#include "velmar/Vemvox-QT/prefs/Preferences.h"
#include "velmar/clientDriver/IAudioControl.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>

using namespace vx::control;
using namespace vx::platform;

// Readable QStrings in failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

class FakeAudio : public Velmar::IAudioControl
{
public:
    int setMicVolume(int) override { return 0; }
    int micVolume() override { return 0; }
    int setSpeakerVolume(int) override { return 0; }
    bool isMicMuted() override { return false; }
    void setMicMuted(bool) override {}
    bool isSpeakerMuted() override { return false; }
    void setSpeakerMuted(bool) override {}
    int speakerVolume() override { return 0; }
    std::string recordingDevice() override { return input; }
    std::string playbackDevice() override { return output; }
    bool setSoundDevices(const std::string& recording, const std::string& playback) override
    {
        input = recording;
        output = playback;
        ++selections;
        return true;
    }
    bool audioAvailable() override { return true; }
    void process() override {}

    std::string input, output;
    int selections = 0;
};

// The main window as the control interface sees it, over a fake core: dialling
// places call "out:N", which rings at once and connects; hanging up finishes.
class FakeWindow : public IControlWindow
{
public:
    explicit FakeWindow(Preferences* prefs) : mPrefs(prefs) {}

    bool isSignedIn() const override { return signedIn; }
    bool canHangUp() const override { return inCall; }
    bool canAnswer() const override { return ringing; }
    bool isMuted() const override { return muted; }
    void showWindow() override { ++shown; }
    void setDialText(const QString& text) override { dialText = text; }
    void onDialButtonClicked() override
    {
        dialled << dialText;
        if (!control)
            return;
        const QString id = QStringLiteral("out:%1").arg(dialled.size());
        QTimer::singleShot(10, [this, id] {
            control->notifyOutgoingCall(id);
            control->notifyCallRinging(id);
            inCall = true;
            currentCall = id;
            control->notifyCallInProgress(id);
        });
    }
    void onHangupButtonClicked() override { hangUp(currentCall); }
    void hangUp(const QString& id) override
    {
        ++hangUps;
        hungUp << id;
        inCall = false;
        if (control)
            QTimer::singleShot(10, [this, id] { control->notifyCallFinished(id); });
    }
    void onAnswerButtonClicked() override { ++answers; }
    void toggleMute() override { muted = !muted; ++muteToggles; }
    void onDialpadButtonClicked(QChar key) override { keys += key; }
    bool changePassword(const QString& password) override
    {
        newPassword = password;
        return true;
    }
    void setPasswordResetEnabled(bool enabled) override { passwordReset = enabled; }
    void showNextViewTab() override { ++tabs; }
    void setDoNotBringToFrontOnCall(bool on) override { noFront = on; }
    void setDoNotShowIncomingPopup(bool on) override { noPopup = on; }
    void quit() override { ++quits; }
    QString marqueeText() const override { return QStringLiteral("news\nhttp://example.invalid/"); }
    QString coBrandName() const override { return QStringLiteral("Vemvox"); }
    QString currentCallPeerName() const override { return QStringLiteral("Bob"); }
    QString groupNames() const override { return QStringLiteral("Friends\nWork"); }
    QString contactListText() const override { return QStringLiteral("Friends 1\nbob Bob"); }
    QString accountInfoText() const override { return QStringLiteral("alice\nAlice"); }
    QString callInfoText(const QString& id) const override { return id + QStringLiteral("\nBob"); }
    Preferences* preferences() override { return mPrefs; }
    Velmar::IAudioControl* audioControl() override { return &audio; }

    ControlApi* control = nullptr;
    FakeAudio audio;
    bool signedIn = true, inCall = false, ringing = false, muted = false;
    bool passwordReset = true, noFront = false, noPopup = false;
    int shown = 0, hangUps = 0, answers = 0, muteToggles = 0, tabs = 0, quits = 0;
    QString dialText, keys, newPassword, currentCall;
    QStringList dialled, hungUp;

private:
    Preferences* mPrefs;
};

const CipherKey kKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

class ControlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        mPrefs = std::make_unique<Preferences>(
            std::make_unique<CR7VRegistry>(mDir.filePath(QStringLiteral("Vemvox.ini"))), kKey);
        mPrefs->setPassword("s3cret", false);
        mPrefs->setWaveInDeviceName("Built-in Mic");
        mPrefs->setWaveOutDeviceName("Built-in Speaker");
        mWindow = std::make_unique<FakeWindow>(mPrefs.get());
        mPath = mDir.filePath(QStringLiteral("instance"));
        mServer = std::make_unique<InstanceServer>(mPath);
        ASSERT_TRUE(mServer->listen());
        mControl = std::make_unique<ControlApi>(*mServer, *mWindow);
        mControl->setDtmfKeyIntervalMs(30);
        mWindow->control = mControl.get();
    }

    // Runs the client with the items; returns its output lines.
    QStringList run(const QStringList& args, int* exitCode = nullptr)
    {
        QProcess tool;
        tool.start(QStringLiteral(VX_CONTROL_TOOL), QStringList{QStringLiteral("--socket"), mPath} + args);
        EXPECT_TRUE(tool.waitForStarted(10000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return tool.state() == QProcess::NotRunning; }, 30000));
        if (exitCode)
            *exitCode = tool.exitCode();
        return QString::fromUtf8(tool.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QStringList replies(const QStringList& lines)
    {
        QStringList out;
        for (const QString& line : lines)
            if (line.startsWith(QLatin1String("REPLY ")))
                out << line.mid(6);
        return out;
    }

    QTemporaryDir mDir;
    std::unique_ptr<Preferences> mPrefs;
    std::unique_ptr<FakeWindow> mWindow;
    QString mPath;
    std::unique_ptr<InstanceServer> mServer;
    std::unique_ptr<ControlApi> mControl;
};

TEST(DtmfSuffix, WellFormedAndMalformedTokens)
{
    CallToken t;
    ASSERT_TRUE(parseCallToken(QStringLiteral("5550100[3(123#)(45)]"), t));
    EXPECT_EQ(t.target, QStringLiteral("5550100"));
    EXPECT_EQ(t.delaySeconds, 3);
    EXPECT_EQ(t.dtmfGroups, (QStringList{QStringLiteral("123#"), QStringLiteral("45")}));
    ASSERT_TRUE(parseCallToken(QStringLiteral("alice@example.invalid"), t));
    EXPECT_EQ(t.target, QStringLiteral("alice@example.invalid"));
    EXPECT_TRUE(t.dtmfGroups.isEmpty());
    EXPECT_EQ(t.delaySeconds, -1);

    for (const char* bad : {"", "[2(1)]", "555[2(1)", "555[2(1", "555[(1)]", "555[x(1)]", "555[2]",
                            "555[2()]", "555[2(1a)]", "555[2(1)]x", "555(1)", "555[601(1)]",
                            "555[99999999999(1)]", "555[2(1)(2]", "55\x01" "5", "555]"})
        EXPECT_FALSE(parseCallToken(QString::fromLatin1(bad), t)) << bad;
    EXPECT_FALSE(parseCallToken(QString(1024, QLatin1Char('5')), t));
}

TEST_F(ControlTest, AttachPingAndTheCommandTable)
{
    // Signed out: attached with state 1, no account notice, PING unanswered.
    mWindow->signedIn = false;
    QStringList out = run({QStringLiteral("PING"), QStringLiteral("PROTOCOL 1.0")});
    ASSERT_FALSE(out.isEmpty());
    EXPECT_EQ(out[0], QStringLiteral("ATTACH 1"));
    EXPECT_EQ(replies(out), QStringList{QStringLiteral("PROTOCOL 1.0")});

    mWindow->signedIn = true;
    out = run({QStringLiteral("ping"), QStringLiteral("--until"), QStringLiteral("PONG")});
    EXPECT_EQ(out, (QStringList{QStringLiteral("ATTACH 0"), QStringLiteral("NOTICE 0x800F alice\\nAlice"),
                                QStringLiteral("REPLY PONG")}));

    struct Row
    {
        const char* command;
        bool inCall;
        const char* reply; // nullptr: none
    };
    const Row rows[] = {
        {"PROTOCOL 2.0", false, "ERROR 27 Invalid version number"},
        {"PROTOCOL", false, nullptr},
        {"FROBNICATE", false, "ERROR 02 Unknown command"},
        {"DISABLEPASSWORDRESET", false, "AFFIRMATIVE"},
        {"SET FOO", false, "ERROR 02 Unknown command"},
        {"SET CALL 999 STATUS FINISHED", false, "ERROR 20 Unknown call Nonexistant call number used"},
        {"SET CALL", false, nullptr},
        {"CALL 555[2(9)", false, "ERROR 92 The called email/number is not valid"},
        {"CALL 555[2(9x)]", false, "ERROR 92 The called email/number is not valid"},
        {"CALL 555(9)", false, "ERROR 92 The called email/number is not valid"},
        {"NEWPASSWORD n3w", false, "ERROR 08 Modify password failed"},
        {"NEWPASSWORD wrong n3w", false, "ERROR 08 Modify password failed"},
        {"CALL", false, nullptr},
    };
    for (const Row& row : rows)
    {
        mWindow->inCall = row.inCall;
        const QStringList r = replies(run({QString::fromLatin1(row.command), QStringLiteral("--listen"),
                                           QStringLiteral("300")}));
        EXPECT_EQ(r, row.reply ? QStringList{QString::fromLatin1(row.reply)} : QStringList{}) << row.command;
    }
    EXPECT_FALSE(mWindow->passwordReset);
    EXPECT_TRUE(mWindow->dialled.isEmpty());
    EXPECT_TRUE(mWindow->newPassword.isEmpty());

    // The current password lets a program set a new one.
    EXPECT_EQ(replies(run({QStringLiteral("NEWPASSWORD s3cret n3w"), QStringLiteral("--until"),
                           QStringLiteral("REPLY")})),
              QStringList{QStringLiteral("MODIFIED")});
    EXPECT_EQ(mWindow->newPassword, QStringLiteral("n3w"));

    // EXIT answers, then closes the window (after the handler, not inside it).
    EXPECT_EQ(replies(run({QStringLiteral("EXIT"), QStringLiteral("--until"), QStringLiteral("REPLY")})),
              QStringList{QStringLiteral("EXITING")});
    EXPECT_TRUE(QTest::qWaitFor([&] { return mWindow->quits == 1; }, 5000));
}

TEST_F(ControlTest, CallWithDtmfIntoTheFakeCoreAndHangUp)
{
    // The call rings and connects; one second later 9# is played, a second
    // later 4; a PING sent meanwhile is answered at once; then the client
    // hangs the call up by its id.
    const QString token = QStringLiteral("5550100[1(9#)(4)]");
    const QStringList out = run({QStringLiteral("CALL ") + token, QStringLiteral("wait:400"),
                                 QStringLiteral("PING"), QStringLiteral("wait:2500"),
                                 QStringLiteral("set call ") + token + QStringLiteral(" status finished"),
                                 QStringLiteral("--until"), QStringLiteral("STATUS FINISHED"),
                                 QStringLiteral("--timeout"), QStringLiteral("20000")});
    EXPECT_EQ(mWindow->dialled, QStringList{QStringLiteral("5550100")});
    EXPECT_EQ(mControl->callId(), token);
    EXPECT_EQ(mWindow->keys, QStringLiteral("9#4"));
    EXPECT_EQ(mWindow->hangUps, 1);
    const QStringList r = replies(out);
    EXPECT_EQ(r, (QStringList{QStringLiteral("CALL ") + token + QStringLiteral(" STATUS RINGING"),
                              QStringLiteral("CALL ") + token + QStringLiteral(" STATUS IN_PROGRESS"),
                              QStringLiteral("PONG"),
                              QStringLiteral("CALL ") + token + QStringLiteral(" STATUS FINISHED")}));
    EXPECT_TRUE(out.contains(QStringLiteral("NOTICE 0x8003")));
    EXPECT_TRUE(out.contains(QStringLiteral("NOTICE 0x8013 out:1\\nBob")));
    EXPECT_TRUE(out.contains(QStringLiteral("NOTICE 0x8004")));

    // While its call is up a second CALL is refused, and a hang-up of a call
    // that is not up is refused too.
    mControl->notifyCallInProgress(QStringLiteral("in:5")); // someone else's call
    EXPECT_EQ(replies(run({QStringLiteral("CALL 5550111"), QStringLiteral("wait:300"), QStringLiteral("CALL 5550122"),
                           QStringLiteral("--until"), QStringLiteral("ERROR")})),
              (QStringList{QStringLiteral("CALL 5550111 STATUS RINGING"), QStringLiteral("CALL 5550111 STATUS IN_PROGRESS"),
                           QStringLiteral("ERROR 96 An outgoing call exists in ROUTING/RINGING/EARLYMEDIA state")}));
    EXPECT_TRUE(mControl->isCallActive());
    mControl->notifyCallFinished(QStringLiteral("out:2"));
    EXPECT_FALSE(mControl->isCallActive());
    // The id is the last CALL's; a short command answers its error.
    mControl->notifyCallFinished(QStringLiteral("in:5"));
    struct Row
    {
        QString command;
        const char* reply;
    };
    const Row rows[] = {
        {QStringLiteral("SET CALL 5550111 STATUS FINISHED"), "ERROR 24 Cannot hangup inactive call"},
        {QStringLiteral("SET CALL 5550111"), "ERROR 01 General syntax error"},
        {QStringLiteral("SET CALL 5550111 STATE FINISHED"), "ERROR 01 General syntax error"},
        {QStringLiteral("SET CALL 5550111 STATUS"), "ERROR 02 Unknown command"},
        {QStringLiteral("SET CALL ") + token + QStringLiteral(" STATUS FINISHED"),
         "ERROR 20 Unknown call Nonexistant call number used"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(replies(run({row.command, QStringLiteral("--until"), QStringLiteral("ERROR")})),
                  QStringList{QString::fromLatin1(row.reply)})
            << row.command.toStdString();
    EXPECT_EQ(mWindow->hungUp, (QStringList{QStringLiteral("out:1")}));
}

// Counts the timer events an object receives.
class TimerEventCounter : public QObject
{
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Timer)
            ++count;
        return false;
    }
};

TEST_F(ControlTest, NoDelayPlaysTheGroupsInTurnWithoutSpinning)
{
    auto* ticks = mControl->findChild<QTimer*>(QStringLiteral("ControlApi::dtmfTicks"));
    ASSERT_NE(ticks, nullptr);
    TimerEventCounter counter;
    ticks->installEventFilter(&counter);
    run({QStringLiteral("CALL 5550100[0(123)(45)(6)]"), QStringLiteral("--listen"), QStringLiteral("100")});
    EXPECT_TRUE(QTest::qWaitFor([&] { return mWindow->keys.size() == 6 && !mControl->isPlayingDtmf(); }, 10000));
    EXPECT_EQ(mWindow->keys, QStringLiteral("123456"));
    // One tick per group, give or take the ones that found a group playing;
    // a timer firing at every turn of the event loop counts in the thousands.
    EXPECT_LE(counter.count, 6);
}

TEST_F(ControlTest, WindowMessagesAndRequests)
{
    mWindow->ringing = true;
    mWindow->inCall = true;
    const QStringList out = run({QStringLiteral("msg:3025"), QStringLiteral("msg:3026"), QStringLiteral("msg:3026"),
                                 QStringLiteral("msg:3030"), QStringLiteral("msg:3031"), QStringLiteral("msg:3032"),
                                 QStringLiteral("msg:3033"), QStringLiteral("msg:3035"), QStringLiteral("msg:3036"),
                                 QStringLiteral("msg:3038"), QStringLiteral("msg:3040"), QStringLiteral("msg:3042"),
                                 QStringLiteral("--until"), QStringLiteral("0x800E")});
    EXPECT_EQ(mWindow->tabs, 1);
    EXPECT_TRUE(mWindow->muted);
    EXPECT_EQ(mWindow->muteToggles, 1); // "mute on" twice toggles once
    EXPECT_EQ(mWindow->answers, 1);
    EXPECT_EQ(mWindow->hangUps, 1);
    EXPECT_TRUE(mWindow->noFront);
    EXPECT_TRUE(mWindow->noPopup);
    for (const char* line : {"NOTICE 0x8006 news\\nhttp://example.invalid/", "NOTICE 0x8007 Vemvox",
                             "NOTICE 0x8008 Bob", "NOTICE 0x800D Friends\\nWork", "NOTICE 0x800E Friends 1\\nbob Bob"})
        EXPECT_TRUE(out.contains(QString::fromLatin1(line))) << line;

    int starts = 0;
    mControl->setProgramStarter([&] { return ++starts > 0; });
    run({QStringLiteral("msg:3027"), QStringLiteral("msg:3037"), QStringLiteral("msg:3039"),
         QStringLiteral("msg:3034"), QStringLiteral("--listen"), QStringLiteral("300")});
    EXPECT_FALSE(mWindow->muted);
    EXPECT_FALSE(mWindow->noFront);
    EXPECT_FALSE(mWindow->noPopup);
    EXPECT_EQ(starts, 1);
}

// Raw clients on threads, for what the tool does not do on purpose.
struct RawClient
{
    InstanceClient client;
    bool attach(const QString& path)
    {
        if (!client.connectTo(path, 5000) || !client.send(windowMessageFrame(kDiscoverMessage)))
            return false;
        InstanceFrame frame;
        return client.receive(frame, 5000);
    }
};

TEST_F(ControlTest, OnlyAttachedClientsCountAndRepliesGoToTheAsker)
{
    // Nothing from a client that has not attached is acted on, and the
    // hand-over kinds are never commands: a contact named EXIT is only a contact.
    std::atomic<int> phase{0};
    std::atomic<bool> strangerGotReply{false}, otherGotReply{false}, otherGotNotice{false}, askerGotPong{false};
    std::thread stranger([&] {
        InstanceClient c;
        if (!c.connectTo(mPath, 5000))
            return;
        c.send({kCommand, "EXIT"});
        c.send(windowMessageFrame(kMuteOn));
        InstanceFrame f;
        strangerGotReply = c.receive(f, 800);
    });
    stranger.join();
    std::thread other([&] {
        RawClient c;
        if (!c.attach(mPath))
            return;
        phase = 1;
        InstanceFrame f;
        QDeadlineTimer deadline(4000);
        while (c.client.receive(f, static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))))
        {
            if (f.kind == kReply)
                otherGotReply = true;
            if (f.kind == kMarqueeChanged)
            {
                otherGotNotice = true;
                break;
            }
        }
    });
    std::thread asker([&] {
        while (phase == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        RawClient c;
        if (!c.attach(mPath))
            return;
        c.client.send({kAddContact, QByteArray("EXIT\0", 5)});
        c.client.send({kCommand, "PING"});
        InstanceFrame f;
        while (c.client.receive(f, 3000))
            if (f.kind == kReply && f.data == QByteArray("PONG\0", 5))
            {
                askerGotPong = true;
                break;
            }
        phase = 2;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return phase == 2; }, 10000));
    mControl->notifyMarquee(QStringLiteral("breaking"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return otherGotNotice.load(); }, 10000));
    asker.join();
    other.join();
    EXPECT_FALSE(strangerGotReply);
    EXPECT_EQ(mWindow->quits, 0);
    EXPECT_FALSE(mWindow->muted);
    EXPECT_TRUE(askerGotPong);
    EXPECT_FALSE(otherGotReply);
    EXPECT_TRUE(otherGotNotice);
}

TEST_F(ControlTest, AHungClientIsDroppedAndOthersCarryOn)
{
    InstanceServerLimits limits = mServer->limits();
    limits.maxQueuedBytes = 128 * 1024;
    mServer->setLimits(limits);
    std::atomic<bool> attached{false}, release{false};
    std::thread hung([&] {
        RawClient c;
        if (!c.attach(mPath))
            return;
        attached = true;
        // Never reads again, until told to go.
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return attached && mControl->clientCount() == 1; }, 10000));
    for (int i = 0; i < 20 && mControl->clientCount() > 0; ++i)
        mControl->notifyMarquee(QString(30000, QLatin1Char('m')));
    EXPECT_TRUE(QTest::qWaitFor([&] { return mControl->clientCount() == 0; }, 10000));
    release = true;
    hung.join();
    // The next client is served as usual.
    EXPECT_EQ(replies(run({QStringLiteral("PING"), QStringLiteral("--until"), QStringLiteral("PONG")})),
              QStringList{QStringLiteral("PONG")});
}

TEST_F(ControlTest, SoundDevicesBelongToOneClientUntilReleased)
{
    std::atomic<int> step{0};
    auto record = [](const char* out, const char* in, const char* ring = nullptr) {
        QByteArray r((ring ? 3 : 2) * kDeviceNameField, '\0');
        r.replace(0, int(strlen(out)), out);
        r.replace(kDeviceNameField, int(strlen(in)), in);
        if (ring)
            r.replace(2 * kDeviceNameField, int(strlen(ring)), ring);
        return r;
    };
    auto waitStep = [&](int s) {
        while (step < s)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    std::thread first([&] {
        RawClient c;
        if (!c.attach(mPath))
            return;
        c.client.send({kSoundDevices, record("USB Headset", "USB Mic")});
        step = 1;
        waitStep(2);
        c.client.send(windowMessageFrame(kReleaseSoundDevices));
        waitStep(3);
        // Taking the devices back, then vanishing, gives them back too.
        c.client.send({kSoundDevicesWithRinging, record("Windows default device", "Dock Mic", "All devices")});
        waitStep(4);
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return step == 1 && mWindow->audio.selections == 1; }, 10000));
    EXPECT_EQ(mWindow->audio.output, "USB Headset");
    EXPECT_EQ(mWindow->audio.input, "USB Mic");

    // A second client is ignored while the first controls the devices; a short
    // record is read only as far as it goes.
    std::atomic<int> second{0};
    std::thread other([&] {
        RawClient c;
        if (!c.attach(mPath))
            return;
        c.client.send({kSoundDevices, record("Other", "Other")});
        c.client.send({kSoundDevices, QByteArray(600, 'x')});
        second = 1;
        while (second < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        c.client.send({kSoundDevices, QByteArray("Short Out\0", 10)});
        while (second < 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        c.client.send(windowMessageFrame(kDetach));
        while (second < 4)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return second == 1; }, 10000));
    QTest::qWait(300);
    EXPECT_EQ(mWindow->audio.selections, 1);
    step = 2;
    ASSERT_TRUE(QTest::qWaitFor([&] { return mWindow->audio.selections == 2; }, 10000));
    EXPECT_EQ(mWindow->audio.output, "Built-in Speaker");
    EXPECT_EQ(mWindow->audio.input, "Built-in Mic");
    second = 2;
    ASSERT_TRUE(QTest::qWaitFor([&] { return mWindow->audio.selections == 3; }, 10000));
    EXPECT_EQ(mWindow->audio.output, "Short Out");
    EXPECT_EQ(mWindow->audio.input, "");
    second = 3;
    ASSERT_TRUE(QTest::qWaitFor([&] { return mWindow->audio.selections == 4 && mControl->clientCount() == 1; }, 10000));
    second = 4;
    other.join();
    // The user's own ringing settings, which a client may change only for as
    // long as it holds the devices.
    mPrefs->setWaveOutRingingDeviceName("Desk Bell");
    mPrefs->setRingOutDeviceMode(0);
    mPrefs->setWavInDeviceMode(1);
    mPrefs->setWavOutDeviceMode(0);
    step = 3;
    ASSERT_TRUE(QTest::qWaitFor([&] { return mWindow->audio.selections == 5; }, 10000));
    EXPECT_EQ(mPrefs->wavOutDeviceMode(), 1);
    EXPECT_EQ(mPrefs->wavInDeviceMode(), 0);
    EXPECT_EQ(mPrefs->ringOutDeviceMode(), 2);
    EXPECT_EQ(mPrefs->waveOutRingingDeviceName(), "All devices");
    step = 4;
    first.join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return mWindow->audio.selections == 6; }, 10000));
    EXPECT_EQ(mWindow->audio.input, "Built-in Mic");
    EXPECT_EQ(mControl->clientCount(), 0);
    EXPECT_EQ(mPrefs->waveOutRingingDeviceName(), "Desk Bell");
    EXPECT_EQ(mPrefs->ringOutDeviceMode(), 0);
    EXPECT_EQ(mPrefs->wavInDeviceMode(), 1);
    EXPECT_EQ(mPrefs->wavOutDeviceMode(), 0);
    EXPECT_EQ(mPrefs->waveInDeviceName(), "Built-in Mic");
}

TEST_F(ControlTest, AClientOfAnotherUserIsRefused)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to run the client as another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Let the other user reach the socket so that only the credential checks stand.
    QTemporaryDir open(QStringLiteral("/tmp/vx-ctl-XXXXXX"));
    ::chmod(QFile::encodeName(open.path()).constData(), 0777);
    const QString path = open.path() + QStringLiteral("/instance");
    InstanceServer server(path);
    ASSERT_TRUE(server.listen());
    ::chmod(QFile::encodeName(path).constData(), 0777);
    ControlApi control(server, *mWindow);
    QSignalSpy refused(&server, &InstanceServer::peerRefused);

    const pid_t child = ::fork();
    if (child == 0)
    {
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(9);
        ::execl(VX_CONTROL_TOOL, VX_CONTROL_TOOL, "--socket", path.toUtf8().constData(), "EXIT",
                static_cast<char*>(nullptr));
        ::_exit(8);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return refused.count() > 0; }, 10000));
    int status = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20000));
    EXPECT_EQ(WEXITSTATUS(status), 2); // the tool refuses a program of another user too
    QTest::qWait(100);
    EXPECT_EQ(control.clientCount(), 0);
    EXPECT_EQ(mWindow->quits, 0);
}

} // namespace
