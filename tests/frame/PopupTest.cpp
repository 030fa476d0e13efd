// The notification pop-up base on the offscreen platform: stacking above the
// primary screen's available area (1024 x 768), the life time, the closing
// animation on the shared animation thread, the list of open pop-ups.
#include "tests/frame/FrameTestSupport.h"
#include "velmar/Vemvox-QT/frame/QAutoCloseForm.h"
#include "velmar/Vemvox-QT/shell/QTimerNotifyThread.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"

#include <QApplication>
#include <QEnterEvent>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <vector>

using namespace frametest;

namespace {

class Popup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        createTimerNotifyThread();
        background = QPixmap(QAutoCloseForm::kWidth, QAutoCloseForm::kHeight);
        background.fill(QColor(250, 250, 240));
        // The picture's corners are the outer colour: see-through.
        QImage image = background.toImage().convertToFormat(QImage::Format_ARGB32);
        for (const QPoint& corner : {QPoint(0, 0), QPoint(179, 0), QPoint(0, 119), QPoint(179, 119)})
            image.setPixelColor(corner, Qt::black);
        background = QPixmap::fromImage(image);
        closeStrip = QPixmap(14 * 4, 14);
        closeStrip.fill(QColor(200, 40, 40));
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        right = area.right();
        bottom = area.bottom();
    }
    void TearDown() override
    {
        QAutoCloseForm::closeAll();
        // Closed pop-ups are deleted by the event loop.
        waitFor([] { return QAutoCloseForm::openForms().isEmpty(); });
        settle(20);
        destroyTimerNotifyThread();
    }

    QAutoCloseForm* open(const std::string& key, int lifeTime = 0, int style = 0)
    {
        auto* form = new QAutoCloseForm(key, &background, &closeStrip, QColor(255, 255, 255), lifeTime, style,
                                        nullptr, key.c_str());
        form->showNotification();
        return form;
    }

    QPixmap background;
    QPixmap closeStrip;
    int right = 0;
    int bottom = 0;
};

TEST_F(Popup, StacksFromTheBottomRightCorner)
{
    QAutoCloseForm* a = open("a");
    QAutoCloseForm* b = open("b");
    QAutoCloseForm* c = open("c");
    EXPECT_EQ(a->geometry(), QRect(right - 180, bottom - 121, 180, 120));
    EXPECT_EQ(b->pos(), QPoint(right - 180, bottom - 242));
    EXPECT_EQ(c->pos(), QPoint(right - 180, bottom - 363));
    EXPECT_EQ(a->stackIndex(), 0);
    EXPECT_EQ(c->stackIndex(), 2);
    EXPECT_TRUE(a->windowFlags() & Qt::Tool);
    EXPECT_TRUE(a->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(a->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(a->minimumSize(), QSize(180, 120));
    EXPECT_EQ(a->maximumSize(), QSize(180, 120));
    // The close button in the top-right corner, named after the pop-up.
    QImageButtonV3* close = a->closeButton();
    EXPECT_EQ(close->geometry(), QRect(180 - 14 - 5 - 1, 5, 14, 14));
    EXPECT_EQ(close->objectName(), QStringLiteral("a_CloseBtn"));
    EXPECT_EQ(close->toolTip(), QStringLiteral("Close"));
    // The picture's outer colour is cut away.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(a, 30000));
    a->grab();
    EXPECT_FALSE(a->mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(a->mask().contains(QPoint(1, 0)));
    EXPECT_TRUE(a->mask().contains(QPoint(90, 60)));
}

TEST_F(Popup, ClosingOneInTheMiddleMovesTheNewerDown)
{
    QAutoCloseForm* a = open("a");
    QAutoCloseForm* b = open("b");
    QAutoCloseForm* c = open("c");
    QSignalSpy ignored(b, &QAutoCloseForm::onIgnore);
    QPointer<QAutoCloseForm> gone(b);
    EXPECT_FALSE(QAutoCloseForm::closeForm("nobody"));
    EXPECT_EQ(QAutoCloseForm::openForms().size(), 3);
    EXPECT_TRUE(QAutoCloseForm::closeForm("b"));
    EXPECT_EQ(ignored.count(), 1);
    EXPECT_EQ(c->pos(), QPoint(right - 180, bottom - 242));
    EXPECT_EQ(a->pos(), QPoint(right - 180, bottom - 121));
    EXPECT_EQ(c->stackIndex(), 1);
    EXPECT_EQ(QAutoCloseForm::findForm("b"), nullptr);
    ASSERT_TRUE(waitFor([&] { return gone.isNull(); }));
    // A new one stands above the newest.
    QAutoCloseForm* d = open("d");
    EXPECT_EQ(d->pos(), QPoint(right - 180, bottom - 363));
    // Closing the newest moves nothing.
    d->onCancelClose();
    EXPECT_EQ(c->pos(), QPoint(right - 180, bottom - 242));
}

TEST_F(Popup, FindsByKeyFromTheNewestAndClosesAllNewestFirst)
{
    QAutoCloseForm* first = open("same");
    QAutoCloseForm* second = open("same");
    open("other");
    EXPECT_EQ(QAutoCloseForm::findForm("same"), second);
    std::vector<std::string> order;
    for (QAutoCloseForm* f : QAutoCloseForm::openForms())
        QObject::connect(f, &QAutoCloseForm::onIgnore, [&order, f] { order.push_back(f->key()); });
    bool accepted = false;
    QObject::connect(first, &QAutoCloseForm::onAccept, [&] { accepted = true; });
    std::vector<QWidget*> destroyed;
    struct Sink
    {
        std::vector<QWidget*>* out;
        void gone(QWidget* w) { out->push_back(w); }
    } sink{&destroyed};
    first->destroyedDelegate += std::make_pair(&sink, &Sink::gone);
    first->onOkClose();
    EXPECT_TRUE(accepted);
    ASSERT_TRUE(waitFor([&] { return destroyed.size() == 1; }));
    EXPECT_EQ(destroyed[0], first);
    QAutoCloseForm::closeAll();
    EXPECT_EQ(order, (std::vector<std::string>{"other", "same"}));
    EXPECT_TRUE(QAutoCloseForm::openForms().isEmpty());
}

TEST_F(Popup, LifeTimeEndsInTheAnimation)
{
    QAutoCloseForm* a = open("a", 100, QAutoCloseForm::Fade | QAutoCloseForm::Slide);
    QAutoCloseForm* b = open("b", 0, QAutoCloseForm::Slide);
    QSignalSpy ignored(a, &QAutoCloseForm::onIgnore);
    QPointer<QAutoCloseForm> watch(a);
    ASSERT_TRUE(waitFor([&] { return a->isClosing(); }));
    // Half way through: shorter (the bottom stays) and fainter; the newer one
    // comes down with it.
    ASSERT_TRUE(waitFor([&] { return !watch || (a->height() < 100 && a->windowOpacity() < 0.8); }));
    ASSERT_TRUE(watch);
    EXPECT_EQ(a->geometry().bottom(), bottom - 2);
    EXPECT_EQ(b->y(), a->y() - 121);
    EXPECT_EQ(a->minimumSize(), QSize(0, 0));
    ASSERT_TRUE(waitFor([&] { return watch.isNull(); }));
    EXPECT_EQ(ignored.count(), 1);
    // The newer one took its place exactly.
    EXPECT_EQ(b->pos(), QPoint(right - 180, bottom - 121));
    EXPECT_EQ(b->stackIndex(), 0);
    // A life time of 0 never starts the closing.
    settle(300);
    EXPECT_FALSE(b->isClosing());
}

TEST_F(Popup, APointerRestingOnItHoldsTheCloseBack)
{
    QAutoCloseForm* a = open("a", 50, QAutoCloseForm::Fade);
    QEnterEvent enter(QPointF(20, 20), QPointF(20, 20), a->mapToGlobal(QPointF(20, 20)));
    QCoreApplication::sendEvent(a, &enter);
    EXPECT_FALSE(a->isMouseOutside());
    settle(QAutoCloseForm::kRetryMs + 200);
    EXPECT_FALSE(a->isClosing());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(a, &leave);
    ASSERT_TRUE(waitFor([&] { return a->isClosing(); }));
    // Once closing, the pointer no longer stops it.
    QPointer<QAutoCloseForm> watch(a);
    QCoreApplication::sendEvent(a, &enter);
    EXPECT_TRUE(a->isMouseOutside());
    EXPECT_TRUE(waitFor([&] { return watch.isNull(); }));
}

TEST_F(Popup, TheCloseButtonIgnoresTheNotification)
{
    QAutoCloseForm* a = open("a", 0, 0);
    QSignalSpy ignored(a, &QAutoCloseForm::onIgnore);
    QPointer<QAutoCloseForm> watch(a);
    a->closeButton()->click();
    EXPECT_EQ(ignored.count(), 1);
    EXPECT_TRUE(waitFor([&] { return watch.isNull(); }));
    // Closed by the desktop: it leaves the stack all the same.
    QAutoCloseForm* b = open("b");
    QAutoCloseForm* c = open("c");
    b->close();
    EXPECT_EQ(c->pos(), QPoint(right - 180, bottom - 121));
    EXPECT_EQ(QAutoCloseForm::openForms().size(), 1);
}

} // namespace

namespace {

// A pop-up's picture as skinmaker draws it, at twice the density: black
// outside, a rounded box with a dark border, anti-aliased.
QPixmap roundedPictureAt2()
{
    QImage image(QSize(QAutoCloseForm::kWidth, QAutoCloseForm::kHeight) * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::black);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(20, 60, 140));
    p.drawRoundedRect(QRectF(0, 0, QAutoCloseForm::kWidth, QAutoCloseForm::kHeight), 8, 8);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(1, 1, QAutoCloseForm::kWidth - 2, QAutoCloseForm::kHeight - 2), 7, 7);
    p.end();
    return QPixmap::fromImage(image);
}

} // namespace

// At 200 % the window's shape (in logical pixels) keeps every logical pixel
// that shows any of the picture: the dark edge round all four corners alike.
TEST(PopupShape, RoundedCornersKeepTheirDarkEdgeAtTwiceTheDensity)
{
    const QPixmap picture = roundedPictureAt2();
    const QRegion mask = QSkinCtrlV2::heuristicMask(picture);
    const QImage device = picture.toImage();
    const int w = QAutoCloseForm::kWidth, h = QAutoCloseForm::kHeight;
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x)
        {
            // The same corner pixel of each corner.
            const QPoint corners[] = {{x, y}, {w - 1 - x, y}, {x, h - 1 - y}, {w - 1 - x, h - 1 - y}};
            for (const QPoint& at : corners)
            {
                bool shows = false;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx)
                        shows = shows || device.pixel(at.x() * 2 + dx, at.y() * 2 + dy) != qRgb(0, 0, 0);
                ASSERT_EQ(mask.contains(at), shows) << at.x() << "," << at.y();
            }
            ASSERT_EQ(mask.contains(corners[0]), mask.contains(corners[3])) << x << "," << y;
        }
    // Outside the corners the whole window shows.
    EXPECT_TRUE(mask.contains(QRect(12, 0, w - 24, h)));
    EXPECT_TRUE(mask.contains(QRect(0, 12, w, h - 24)));
}
