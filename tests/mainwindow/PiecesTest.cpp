// The parts of the main window that stand on their own: the pump's timing,
// the message box and the tips window, the drive monitor, the login manager's
// sleep announcements (on a private bus), the placeholders of later dialogs.
#include "MainWindowTestSupport.h"

#include "tests/peers/process/Subprocess.h"
#include "velmar/Vemvox-QT/dialogs/MessageFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/TipsOfTheDayFormV2.h"
#include "velmar/Vemvox-QT/browser/QWebBrowser.h"
#include "tests/peers/webserver/ScriptedHttpServer.h"
#include "velmar/Vemvox-QT/mainwindow/CorePump.h"
#include "velmar/Vemvox-QT/mainwindow/CustomEvents.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"
#include "velmar/Vemvox-QT/mainwindow/SystemWatchers.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QPointer>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTimer>

#include <atomic>

using namespace mwtest;

namespace {

// Exercises these parts directly, without building a main window. The pure calculations, such as
// the pump's delays and the tips window's position, are called with fixed times and rectangles, so
// neither a clock nor a screen decides the outcome. Modal boxes block the test while they run, so
// a timer set up beforehand operates them from inside their own event loop. The monitor thread,
// the local web server and the private bus answer in their own time, so the tests poll for their
// results with waitFor, which also lets posted events arrive.
TEST(CorePump, TheDelayFollowsTheCoresAnswer)
{
    // In both inputs -1 means that nothing is pending. The smaller pending time wins, so a core
    // answer of 5 with a re-sort due in 150 gives 5. A core answer of 99999 is cut to kMaxSleepMs,
    // and a re-sort that is already due gives 1, not 0.
    const struct
    {
        int core, resortWait, delay;
    } cases[] = {
        {0, -1, CorePump::kStepMs},        // work keeps coming: the classic period
        {-1, -1, CorePump::kMaxSleepMs},   // nothing due: sleep until woken
        {300, -1, 300},                    // a timer falls due
        {99999, -1, CorePump::kMaxSleepMs},
        {-1, 150, 150},                    // a pending re-sort bounds the sleep
        {-1, 0, 1},
        {5, 150, 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CorePump::nextDelay(c.core, c.resortWait), c.delay) << c.core << " " << c.resortWait;
}

// Times are passed in as plain milliseconds, so the 400 ms spacing can be checked without waiting.
// The last argument tells whether the user is signed in, the one before it whether a re-sort is
// wanted.
TEST(CorePump, ResortsAreBatchedAndWaitForTheSignIn)
{
    CorePump pump;
    EXPECT_FALSE(pump.resortDue(0, true, false)); // signed out: it waits
    // The -1 is the value nextDelay takes for nothing pending, so a re-sort held back by the
    // missing sign-in does not keep waking the pump.
    EXPECT_EQ(pump.resortWait(0, true, false), -1);
    EXPECT_TRUE(pump.resortDue(1000, true, true));
    EXPECT_FALSE(pump.resortDue(1200, true, true)); // within 400 ms of the last
    // The last re-sort ran at 1000, so the next may run at 1400, which is 200 ms after 1200. The
    // refused call at 1200 must not have moved that start, or the call at 1400 would fail.
    EXPECT_EQ(pump.resortWait(1200, true, true), 200);
    EXPECT_TRUE(pump.resortDue(1400, true, true));
    // By now 3600 ms have passed since the last re-sort, so only the missing request holds it
    // back.
    EXPECT_FALSE(pump.resortDue(5000, false, true));
    // The first trim is due at once, even at time 0, and that call starts the interval. The next
    // is due exactly at kTrimMs, not a millisecond sooner.
    EXPECT_TRUE(pump.trimDue(0));
    EXPECT_FALSE(pump.trimDue(CorePump::kTrimMs - 1));
    EXPECT_TRUE(pump.trimDue(CorePump::kTrimMs));
}

class Dialogs : public ::testing::Test
{
protected:
    std::unique_ptr<QResourceManager> skin = std::make_unique<QResourceManager>(
        QStringLiteral(VX_SKIN_OUTPUT "/skins/VemvoxSkin.dir"), QStringLiteral("VemvoxSkin.xml"));

    // Runs `act` on the message box once it is open.
    static void whenOpen(const std::function<void(QDialog&)>& act)
    {
        // The timer is on the heap because whenOpen returns before the box exists. It must be
        // called before the blocking exec function, whose event loop then delivers the timeouts.
        auto* timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, [timer, act] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            {
                // The timer stops before `act` runs, so an action that lets events through cannot
                // be started a second time. It is deleted later, not here, because the running
                // lambda and its copy of `act` belong to the timer's connection.
                timer->stop();
                timer->deleteLater();
                act(*dialog);
            }
        });
        timer->start(20);
    }
};

TEST_F(Dialogs, TheMessageBoxAnswersYesNoOrClosed)
{
    ASSERT_TRUE(skin->isLoaded());
    // The results are three distinct codes: 1 for Yes, 2 for No and 0 for a box closed without an
    // answer.
    const struct
    {
        const char* what;
        std::function<void(QDialog&)> act;
        int result;
    } cases[] = {
        {"yes", [](QDialog& d) { d.findChild<QPushButton*>(QStringLiteral("mYesPushButton"))->click(); }, 1},
        {"no", [](QDialog& d) { d.findChild<QPushButton*>(QStringLiteral("mNoPushButton"))->click(); }, 2},
        {"closed", [](QDialog& d) { d.close(); }, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Capturing by reference works because execMessageForm returns only after the action has
        // ended the box, while `c` is still in scope.
        whenOpen([&](QDialog& d) {
            EXPECT_EQ(d.windowTitle(), QStringLiteral("Vemvox - Invite"));
            EXPECT_EQ(d.findChild<QTextEdit*>(QStringLiteral("mTextEdit"))->toPlainText(), QStringLiteral("Accept?"));
            EXPECT_EQ(d.focusWidget(), d.findChild<QPushButton*>(QStringLiteral("mYesPushButton")));
            if (std::string(c.what) == "yes")
                keepShot(&d, QStringLiteral("message_box"));
            c.act(d);
        });
        EXPECT_EQ(execMessageForm(skin.get(), nullptr, QStringLiteral("Vemvox - Invite"), QStringLiteral("Accept?")),
                  c.result);
    }
}

TEST_F(Dialogs, TheNotifyMeBoxHasOneButtonInPlaceOfNo)
{
    // A plain filled pixmap is enough here, as the test checks the box's text and buttons and not
    // the picture.
    QPixmap icon(49, 44);
    icon.fill(Qt::darkCyan);
    whenOpen([](QDialog& d) {
        auto* yes = d.findChild<QPushButton*>(QStringLiteral("mYesPushButton"));
        auto* no = d.findChild<QPushButton*>(QStringLiteral("mNoPushButton"));
        EXPECT_FALSE(no->isVisible());
        // The single button takes the place of the hidden one, and pressing it gives 1, the same
        // code as Yes in the message box.
        EXPECT_EQ(yes->pos(), no->pos());
        EXPECT_EQ(yes->text(), QStringLiteral("&OK"));
        EXPECT_EQ(d.findChild<QTextEdit*>(QStringLiteral("mIconTextEdit"))->toPlainText(),
                  QStringLiteral("Vemvox will notify you when Bob is available."));
        keepShot(&d, QStringLiteral("notify_me_box"));
        yes->click();
    });
    EXPECT_EQ(execNotifyMeForm(skin.get(), nullptr, QStringLiteral("Notify Me"), QStringLiteral("Bob"), &icon), 1);
}

TEST(TipsWindow, ItStandsBesideTheMainWindow)
{
    const QRect desk(0, 0, 1024, 740);
    const QSize tips(561, 479);
    // Room on the left: directly left, tops aligned.
    EXPECT_EQ(TipsOfTheDayFormV2::placement(tips, QRect(600, 50, 325, 616), desk), QPoint(39, 50));
    // At the left edge: on the right.
    EXPECT_EQ(TipsOfTheDayFormV2::placement(tips, QRect(0, 50, 325, 616), desk), QPoint(325, 50));
    // Wide main window: against the right edge, centred vertically.
    EXPECT_EQ(TipsOfTheDayFormV2::placement(tips, QRect(100, 0, 700, 600), desk), QPoint(1023 - 561, (740 - 479) / 2));
    // A main window filling the desktop: centred over it.
    EXPECT_EQ(TipsOfTheDayFormV2::placement(tips, desk, desk), QPoint((1024 - 561) / 2, (740 - 479) / 2));
}

TEST(TipsWindow, AnUnloadablePageShowsRefreshWhichLoadsItAgain)
{
    auto skin = std::make_unique<QResourceManager>(QStringLiteral(VX_SKIN_OUTPUT "/skins/VemvoxSkin.dir"),
                                                   QStringLiteral("VemvoxSkin.xml"));
    // The window deletes itself after closing, so a QPointer is used: it turns null at that moment
    // and the test can wait for it.
    QPointer<TipsOfTheDayFormV2> tips = new TipsOfTheDayFormV2(skin.get(), nullptr, nullptr,
                                                               QStringLiteral("file:///nonexistent/tips.html"));
    tips->placeBesideMainWindow();
    EXPECT_TRUE(waitFor([&] { return tips->refreshPanel()->isVisible(); }, 10000));
    EXPECT_FALSE(tips->browserPanel()->isVisible());
    keepShot(tips, QStringLiteral("tips_refresh"));
    tips->findChild<QPushButton*>(QStringLiteral("mRefreshButton"))->click();
    EXPECT_TRUE(waitFor([&] { return tips->refreshPanel()->isVisible(); }, 10000)); // the same page fails again
    tips->close();
    // The window was given a bare pointer to the skin, which is destroyed at the end of the test,
    // so the window has to be gone first.
    EXPECT_TRUE(waitFor([&] { return tips.isNull(); }));
}

TEST(TipsWindow, TheTipShowsAsProgramHtmlWithoutTheWebEngine)
{
    vxpeer::ScriptedHttpServer server;
    ASSERT_TRUE(server.ok());
    vxpeer::ScriptedHttpServer::Response page;
    // The image points to another port than the test's server, so the tip's text has to appear
    // without depending on that picture.
    page.body = "<html><body><h2>Tip of the day</h2><p>Press Ctrl+M to mute the microphone.</p>"
                "<img src=\"http://127.0.0.1:9/track.png\"></body></html>";
    page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    server.route("/en/tipOfTheDay.html", page);
    auto skin = std::make_unique<QResourceManager>(QStringLiteral(VX_SKIN_OUTPUT "/skins/VemvoxSkin.dir"),
                                                   QStringLiteral("VemvoxSkin.xml"));
    const QString base = QString::fromStdString(server.base());
    QPointer<TipsOfTheDayFormV2> tips =
        new TipsOfTheDayFormV2(skin.get(), nullptr, nullptr, base + QStringLiteral("/en/tipOfTheDay.html"));
    tips->placeBesideMainWindow();
    QWebBrowser* browser = tips->browser();
    // The page arrives over HTTP while events are processed, so its text is polled for and not
    // read straight after placing the window.
    EXPECT_TRUE(waitFor([&] { return browser->htmlView()->toPlainText().contains(QLatin1String("Ctrl+M")); }, 10000));
    EXPECT_TRUE(browser->htmlView()->isVisible());
    EXPECT_EQ(browser->webView(), nullptr) << "the web engine is not needed for it";
    EXPECT_FALSE(tips->refreshPanel()->isVisible());
    QTest::qWait(100);
    keepShot(tips, QStringLiteral("tips_plain_html"));
    tips->close();
    EXPECT_TRUE(waitFor([&] { return tips.isNull(); }));

    // A page the service does not have still offers Refresh.
    tips = new TipsOfTheDayFormV2(skin.get(), nullptr, nullptr, base + QStringLiteral("/en/missing.html"));
    // The server has a route for the tip page only, so this address fails although the server
    // itself can be reached, unlike the missing local file in the test before.
    tips->placeBesideMainWindow();
    EXPECT_TRUE(waitFor([&] { return tips->refreshPanel()->isVisible(); }, 10000));
    tips->close();
    EXPECT_TRUE(waitFor([&] { return tips.isNull(); }));
}

// Stands in for the object that is told to quit. Qt hands event types from the user range to
// customEvent in the receiver's own thread, so the count rises only while the test processes
// events.
class QuitReceiver : public QObject
{
public:
    std::atomic<int> quits{0};

protected:
    void customEvent(QEvent* e) override
    {
        if (static_cast<int>(e->type()) == VemvoxCustomEvents::QuitApp)
            ++quits;
    }
};

TEST(DriveMonitor, TellsOnceTheDriveHasGoneAndEnds)
{
    QuitReceiver receiver;
    QUSBMonitorThread monitor(&receiver);
    // The probe and the test share these two values across threads, hence the atomics. The probe
    // is set before start() so that the thread never runs without it.
    std::atomic<int> checks{0};
    std::atomic<bool> present{true};
    monitor.setProbe([&] {
        ++checks;
        return present.load();
    });
    monitor.start();
    // Two completed checks show that the monitor went round at least once with the drive present,
    // so the zero below means something.
    ASSERT_TRUE(waitFor([&] { return checks >= 2; }));
    EXPECT_EQ(receiver.quits, 0);
    present = false;
    EXPECT_TRUE(waitFor([&] { return receiver.quits == 1; }));
    // Nobody asks the thread to stop here: it has to end by itself after its one announcement.
    EXPECT_TRUE(monitor.wait(5000));
    // A mounted folder is present as long as it stays mounted.
    QUSBMonitorThread real(&receiver);
    real.setDriveRoot(QStringLiteral("/"));
    real.start();
    // An event that must not come cannot be waited for, so a fixed time passes with events
    // processed. The count stays at the 1 left by the first monitor.
    QTest::qWait(700);
    EXPECT_EQ(receiver.quits, 1);
    // This drive never goes away, so the thread has to be stopped, and a QThread must have
    // finished before its object is destroyed.
    real.stopAndWait();
}

// A message bus of the test's own, standing in for the system bus.
class PrivateBus
{
public:
    PrivateBus()
    {
        // With --nofork the daemon stays the direct child process, and --print-address=1 writes
        // its address to standard output, where start() reads it.
        mDaemon = std::make_unique<vxpeer::Subprocess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
    }
    // Gives false if the daemon did not start or printed no address within ten seconds; `address`
    // is changed only on success.
    bool start(std::string& address)
    {
        if (!mDaemon->started())
            return false;
        const std::optional<std::string> line = mDaemon->waitForLine("unix:", 10000);
        if (!line)
            return false;
        address = *line;
        return true;
    }

private:
    std::unique_ptr<vxpeer::Subprocess> mDaemon;
};

TEST(PowerEvents, TheLoginManagersSleepAnnouncementsReachTheWindow)
{
    PrivateBus bus;
    std::string address;
    ASSERT_TRUE(bus.start(address)) << "no private bus";
    // Qt keeps bus connections by name, so two different names are needed to get two separate
    // connections, one for the listener and one for the sender.
    QDBusConnection watcherBus = QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("w"));
    QDBusConnection manager = QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("m"));
    ASSERT_TRUE(watcherBus.isConnected() && manager.isConnected());
    // Owning this name makes the second connection the login manager as far as the bus is
    // concerned, so signals matched by sender come through.
    ASSERT_TRUE(manager.registerService(QStringLiteral("org.freedesktop.login1")));
    {
        // The watcher lives in an inner block so that it is gone before its connection is dropped
        // below.
        PowerEventWatcher watcher(watcherBus);
        ASSERT_TRUE(watcher.isConnected());
        QSignalSpy spy(&watcher, &PowerEventWatcher::prepareForSleep);
        for (bool sleeping : {true, false})
        {
            QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                             QStringLiteral("org.freedesktop.login1.Manager"),
                                                             QStringLiteral("PrepareForSleep"));
            signal << sleeping;
            ASSERT_TRUE(manager.send(signal));
            // The spy is not cleared between rounds, so the count is 1 after the announcement of
            // sleep and 2 after that of waking, and last() is the newest.
            ASSERT_TRUE(waitFor([&] { return spy.count() == (sleeping ? 1 : 2); }));
            EXPECT_EQ(spy.last().at(0).toBool(), sleeping);
        }
        // Nobody answers Inhibit on this bus: the watcher goes on without a lock.
        EXPECT_FALSE(watcher.holdsInhibitor());
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("w"));
    QDBusConnection::disconnectFromBus(QStringLiteral("m"));
}

TEST(WithoutAWindow, NothingIsUpgradedOrChecked)
{
    std::vector<QString> told;
    MainWindowDialogs dialogs([&](const QString& text) { told.push_back(text); });
    dialogs.openNotifyMe("sip:bob@vx");
    // Without a window there is no version check and nothing to upgrade.
    EXPECT_TRUE(dialogs.execUpgrade(nullptr));
    EXPECT_TRUE(dialogs.startVersionCheck());
    // Messages still queued are delivered first, so the empty list also rules out a late one.
    QCoreApplication::processEvents();
    EXPECT_TRUE(told.empty());
}

} // namespace
