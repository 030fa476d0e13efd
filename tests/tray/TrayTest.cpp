/*
 * Checks the tray icon, from stepping through its animation frames to registering with a desktop
 * tray host. The early tests drive QTrayIcon directly and read back the tip, the clicks and the
 * colour it shows, with plain coloured pixmaps standing for pictures. For the last test, a watcher
 * object on its own thread and bus connection plays the desktop's part. A global test environment
 * starts that thread before the first test and keeps it in gHost, and the last test stops and
 * replaces it. Waiting is done with the event loop running, since timers and D-Bus calls to the
 * icon are served there.
 */
#include "velmar/Vemvox-QT/shell/HiDpiPictures.h"
#include "velmar/Vemvox-QT/widgets/QPixmapSequence.h"
#include "velmar/Vemvox-QT/tray/QTrayIcon.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

// Readable QStrings in failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// One flat colour per picture lets a single pixel tell which picture is shown.
QPixmap solid(QColor colour)
{
    QPixmap p(22, 22);
    p.fill(colour);
    return p;
}

// The colour the tray is showing now.
QColor shown(const QTrayIcon& tray)
{
    // An invalid colour equals none of the colours used in the tests, so a missing icon fails a
    // comparison and does not crash.
    if (!tray.trayIcon())
        return QColor();
    return tray.trayIcon()->icon().pixmap(22, 22).toImage().pixelColor(11, 11);
}

TEST(PixmapSequence, StartStepStopAndFrames)
{
    QPixmapSequence seq;
    EXPECT_EQ(seq.frame(), nullptr);
    for (QColor c : {Qt::red, Qt::green, Qt::blue})
        seq.append(solid(c));
    seq.start(5, true); // out of range: ignored
    EXPECT_FALSE(seq.isRunning());
    EXPECT_TRUE(seq.step(1)); // stopped: no change
    EXPECT_EQ(seq.current(), 0);
    seq.start(1, false);
    // The return value tells whether the run has reached its end. One step back from frame 1 has
    // not, while a step of 5 goes past the last frame, is held at index 2 and returns true.
    EXPECT_FALSE(seq.step(-1));
    EXPECT_TRUE(seq.step(5));
    EXPECT_EQ(seq.current(), 2); // stays on the last without looping
    seq.start(2, true);
    seq.step(1);
    EXPECT_EQ(seq.current(), 0); // back to the first when looping
    // Indexes outside the sequence are clamped: 9 gives the last frame and -1 the first.
    EXPECT_EQ(seq.frame(9)->toImage().pixelColor(0, 0), QColor(Qt::blue));
    EXPECT_EQ(seq.frame(-1)->toImage().pixelColor(0, 0), QColor(Qt::red));
    seq.stop(true);
    EXPECT_FALSE(seq.isRunning());
    EXPECT_EQ(seq.current(), 0);
}

TEST(TrayIcon, TipShowHideAndClicks)
{
    QTrayIcon tray;
    // The tip is 73 characters long and the tray shows the first 63, so "END" is cut off there
    // while toolTip() still returns the full text.
    const QString longTip = QString(70, QLatin1Char('x')) + QStringLiteral("END");
    tray.setToolTip(longTip);
    tray.setIcon(solid(Qt::gray));
    EXPECT_EQ(tray.toolTip(), longTip);
    EXPECT_EQ(tray.shownToolTip(), QString(63, QLatin1Char('x')));
    tray.hide(); // hidden: nothing happens
    EXPECT_FALSE(tray.isShown());
    tray.show();
    // The second show() must not add the icon again, which is what addCount() confirms.
    tray.show();
    EXPECT_EQ(tray.addCount(), 1);
    ASSERT_TRUE(tray.trayIcon());
    EXPECT_EQ(tray.trayIcon()->toolTip(), QString(63, QLatin1Char('x')));

    QSignalSpy clicks(&tray, &QTrayIcon::clicked);
    QSignalSpy doubles(&tray, &QTrayIcon::doubleClicked);
    // The signals of the inner QSystemTrayIcon are emitted by hand, so no desktop or real mouse
    // click is needed.
    emit tray.trayIcon()->activated(QSystemTrayIcon::Trigger);
    emit tray.trayIcon()->activated(QSystemTrayIcon::DoubleClick);
    emit tray.trayIcon()->activated(QSystemTrayIcon::Context); // no menu: nothing
    EXPECT_EQ(clicks.count(), 1);
    EXPECT_EQ(doubles.count(), 1);

    QMenu menu;
    menu.addAction(QStringLiteral("Show Vemvox"));
    menu.addAction(QStringLiteral("Sign Out"));
    menu.addSeparator();
    menu.addAction(QStringLiteral("Exit"));
    tray.setPopup(&menu);
    EXPECT_EQ(tray.trayIcon()->contextMenu(), &menu);
    // The menu is expected near the pointer. Placing it at 300, 200 keeps the menu inside the area
    // grabbed below, which starts at 200, 100 and is 400 by 300.
    QCursor::setPos(300, 200);
    emit tray.trayIcon()->activated(QSystemTrayIcon::Context);
    EXPECT_TRUE(QTest::qWaitFor([&] { return menu.isVisible(); }, 5000));
    // Being visible does not mean being painted yet, so the picture is taken a little later.
    QTest::qWait(100);
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
    {
        const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0, 200, 100, 400, 300);
        screen.save(QStringLiteral(VX_SCREENSHOT_DIR "/tray-menu.png"));
    }
    menu.hide();
    tray.hide();
    EXPECT_FALSE(tray.isShown());
    // hide() also gives up the inner icon, so pointers obtained from trayIcon() earlier must not
    // be used after it.
    EXPECT_EQ(tray.trayIcon(), nullptr);
}

TEST(TrayIcon, AnimationKeepsTheIconSetMeanwhile)
{
    QTrayIcon tray;
    QPixmapSequence frames;
    EXPECT_EQ(tray.startAnimation(50, 0, true), 0); // no sequence yet
    for (QColor c : {Qt::red, Qt::green, Qt::blue})
        frames.append(solid(c));
    tray.setIcon(solid(Qt::gray));
    tray.show();
    tray.setAnimation(&frames);
    EXPECT_GT(tray.startAnimation(40, 0, true), 0);
    // Which frame is showing at a given moment depends on the timer, so the colours are collected
    // until each of the three has been seen.
    std::set<QRgb> seen;
    EXPECT_TRUE(QTest::qWaitFor([&] {
        seen.insert(shown(tray).rgb());
        return seen.count(QColor(Qt::red).rgb()) && seen.count(QColor(Qt::green).rgb()) &&
               seen.count(QColor(Qt::blue).rgb());
    }, 10000));
    // A new icon during the animation waits for its end ...
    tray.setIcon(solid(Qt::yellow));
    EXPECT_TRUE(tray.isAnimating());
    // While the animation runs, icon() still returns the gray one. Yellow takes its place only
    // once stopAnimation() has been called.
    EXPECT_EQ(tray.icon().toImage().pixelColor(0, 0), QColor(Qt::gray));
    tray.stopAnimation();
    EXPECT_EQ(shown(tray), QColor(Qt::yellow));
    EXPECT_EQ(tray.icon().toImage().pixelColor(0, 0), QColor(Qt::yellow));
    // ... unless the animation is to stop for it.
    tray.startAnimation(40, 1, true);
    tray.setIcon(solid(Qt::cyan), true);
    EXPECT_FALSE(tray.isAnimating());
    EXPECT_EQ(shown(tray), QColor(Qt::cyan));
    // This is three frame intervals of 40 ms. A timer left running would have put a frame over the
    // cyan icon by then.
    QTest::qWait(120);
    EXPECT_EQ(shown(tray), QColor(Qt::cyan));
}

// A skin picture goes to the tray with its 2x drawing, so the tray takes the
// size its panel and screen want; so does each frame of an animation. Others
// go as they are.
TEST(TrayIcon, SkinPicturesComeWithTheirTwiceDensityDrawing)
{
    // The normal and the double-density drawing get different colours, so the colour read back
    // tells which one the tray used.
    const auto skinPicture = [](QColor one, QColor two) {
        QPixmap picture(16, 16);
        picture.fill(one);
        QPixmap hiDpi(32, 32);
        hiDpi.fill(two);
        hiDpi.setDevicePixelRatio(2);
        setHiDpiPicture(picture, hiDpi);
        // Copies of a QPixmap share its cache key, so the returned picture still matches the key
        // under which its 2x drawing was registered.
        return picture;
    };
    const QPixmap idle = skinPicture(Qt::red, Qt::blue);
    const QPixmap ring = skinPicture(Qt::green, Qt::yellow);
    const auto at = [](const QTrayIcon& tray, qreal ratio) {
        const QPixmap p = tray.trayIcon()->icon().pixmap(QSize(16, 16), ratio);
        // The position comes from the pixmap's real size: a 16 by 16 request at ratio 2 can yield
        // 32 by 32 pixels, whose centre is at 16, 16.
        return p.toImage().pixelColor(p.width() / 2, p.height() / 2);
    };

    QTrayIcon tray;
    tray.setIcon(idle);
    tray.show();
    ASSERT_NE(tray.trayIcon(), nullptr);
    EXPECT_EQ(at(tray, 1.0), QColor(Qt::red));
    EXPECT_EQ(at(tray, 2.0), QColor(Qt::blue));

    QPixmapSequence frames;
    frames.append(ring);
    frames.append(idle);
    tray.setAnimation(&frames);
    EXPECT_GT(tray.startAnimation(40, 0, true), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return at(tray, 2.0) == QColor(Qt::yellow); }, 10000));
    // The event loop does not run between the wait and this line, so the ring frame is still the
    // one showing.
    EXPECT_EQ(at(tray, 1.0), QColor(Qt::green));
    tray.stopAnimation();

    tray.setIcon(solid(Qt::gray));
    EXPECT_EQ(at(tray, 2.0), QColor(Qt::gray));
    // The 2x drawings are registered by cache key apart from the pixmaps, so they are removed here
    // to leave nothing behind for other tests.
    forgetHiDpiPicture(idle.cacheKey());
    forgetHiDpiPicture(ring.cacheKey());
}

// A StatusNotifierItem host of our own, on a connection and thread of its
// own, that records which items register.
class FakeWatcher : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const
    {
        // Registrations arrive on the watcher's thread while the tests read the list from their
        // own, so both sides take the mutex and the reader gets a copy.
        std::lock_guard<std::mutex> lock(mutex);
        return registered;
    }

public slots:
    void RegisterStatusNotifierItem(const QString& service)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Entries are appended without looking for duplicates, so an icon that registers twice
        // shows up as two.
        registered << service;
    }
    void RegisterStatusNotifierHost(const QString&) {}

public:
    mutable std::mutex mutex;
    QStringList registered;
};

class WatcherThread : public QThread
{
public:
    void run() override
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-host"));
        // The watcher is created inside run() so that it belongs to this thread, and exec() below
        // delivers its D-Bus calls here.
        FakeWatcher watcher;
        bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                           QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties);
        // The name is claimed after the object is in place, so a client that sees the service
        // appear can call it at once.
        bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        current = &watcher;
        // ready is set after current, so whoever sees ready as true also finds the watcher.
        ready = true;
        exec();
        // The pointer is cleared before the watcher goes out of scope. From then on items()
        // returns an empty list.
        current = nullptr;
        bus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        // Dropping the named connection lets the next WatcherThread open a new one under the same
        // name.
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-host"));
    }
    QStringList items() const { return current ? current.load()->items() : QStringList(); }
    std::atomic<FakeWatcher*> current{nullptr};
    std::atomic<bool> ready{false};
};

// The item's tip as the host reads it (over the host's connection, from
// another thread, while this one serves the item).
QString tipOf(const QString& service)
{
    std::atomic<bool> done{false};
    QDBusMessage reply;
    // The call blocks its thread until the item answers, and the item is served by the test's
    // thread. Making the call from there would wait on itself, so a helper thread calls while the
    // wait below keeps the event loop running. That wait allows 15 seconds, longer than the call's
    // own 10 second limit.
    std::thread reader([&] {
        QDBusMessage get = QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierItem"),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("ToolTip");
        reply = QDBusConnection(QStringLiteral("fake-host")).call(get, QDBus::Block, 10000);
        done = true;
    });
    (void)QTest::qWaitFor([&] { return done.load(); }, 15000);
    // The join also makes it correct to read reply here, since the other thread wrote it.
    reader.join();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
    {
        ADD_FAILURE() << "no tip: " << reply.errorMessage().toStdString();
        return QString();
    }
    // (sa(iiay)ss): icon name, icon pixmaps, title, text.
    const QDBusArgument arg = reply.arguments().first().value<QDBusVariant>().variant().value<QDBusArgument>();
    QString iconName, title, text;
    arg.beginStructure();
    arg >> iconName;
    arg.beginArray();
    // D-Bus arguments can only be read in order, so each pixmap is unpacked and dropped to get to
    // the title behind them.
    while (!arg.atEnd())
    {
        int w, h;
        QByteArray data;
        arg.beginStructure();
        arg >> w >> h >> data;
        arg.endStructure();
    }
    arg.endArray();
    arg >> title >> text;
    arg.endStructure();
    return title;
}

// The tray host runs before the first icon is made: Qt decides once per
// process whether the desktop has one.
std::unique_ptr<WatcherThread> gHost;

class TrayHostEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // Without an X11 platform and a session bus gHost stays empty, and the test that needs the
        // host skips itself.
        if (QGuiApplication::platformName() != QLatin1String("xcb") || !QDBusConnection::sessionBus().isConnected())
            return;
        gHost = std::make_unique<WatcherThread>();
        gHost->start();
        (void)QTest::qWaitFor([] {
            // Both conditions matter: ready says the thread has set itself up, and the bus query
            // says the name is really registered as seen from this connection.
            return gHost->ready.load() && QDBusConnection::sessionBus().interface()->isServiceRegistered(
                                              QStringLiteral("org.kde.StatusNotifierWatcher"));
        }, 30000);
    }
    void TearDown() override
    {
        if (gHost)
        {
            gHost->quit();
            // quit() only asks the event loop to end. The thread must have finished before the
            // object is destroyed, because destroying a running QThread aborts the program.
            gHost->wait();
            gHost.reset();
        }
    }
};

// Registered during static initialization, so it is known before the tests run. GoogleTest takes
// ownership of the object, so it is not deleted here.
testing::Environment* const gTrayHost = testing::AddGlobalTestEnvironment(new TrayHostEnvironment);

TEST(TrayIcon, ReAddedWhenTheTrayHostRestarts)
{
    if (!gHost)
        GTEST_SKIP() << "needs Xvfb and a private session bus";
    // A reference, so that replacing the host below also replaces gHost and TearDown() stops the
    // new thread.
    std::unique_ptr<WatcherThread>& host = gHost;
    ASSERT_TRUE(QDBusConnection::sessionBus().interface()->isServiceRegistered(
        QStringLiteral("org.kde.StatusNotifierWatcher")));

    // The watcher never removes entries, so the new icon is recognised by the count growing by one
    // and not by a total of one.
    const qsizetype before = host->items().size(); // icons of the tests before
    QTrayIcon tray;
    tray.setIcon(solid(Qt::darkGreen));
    tray.setToolTip(QStringLiteral("Vemvox - Online"));
    tray.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return host->items().size() == before + 1; }, 10000));
    EXPECT_EQ(tipOf(host->items().last()), QStringLiteral("Vemvox - Online"));

    // The host goes and comes back: the icon registers again, with the tip it
    // has now (and only once).
    host->quit();
    host->wait();
    // The tip changes while no host is running, so the new host can only learn it if the icon
    // registers with its present state.
    tray.setToolTip(QStringLiteral("Vemvox - Away"));
    host = std::make_unique<WatcherThread>();
    host->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return host->ready.load(); }, 10000));
    // The new watcher starts with an empty list, so the expected total is one, whatever the count
    // was before.
    EXPECT_TRUE(QTest::qWaitFor([&] { return host->items().size() == 1; }, 10000));
    // Leaves time for a second registration to arrive, which the next check would then catch.
    QTest::qWait(200);
    EXPECT_EQ(host->items().size(), 1);
    if (!host->items().isEmpty())
    {
        EXPECT_EQ(tipOf(host->items().first()), QStringLiteral("Vemvox - Away"));
    }
    tray.hide();
}

} // namespace

#include "TrayTest.moc"
