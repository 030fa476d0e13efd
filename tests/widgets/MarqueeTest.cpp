// The marquee: start positions, roll steps, items, links and painting.
#include "tests/widgets/WidgetTestSupport.h"
#include "velmar/Vemvox-QT/widgets/QMarquee.h"

#include <QAccessible>
#include <QEnterEvent>
#include <QLineEdit>
#include <QPaintEvent>
#include <QSignalSpy>
#include <QTest>

namespace {

// Sets the geometry the tests calculate with: a band 300 wide at the bottom of a larger window.
// Text widths are measured with the band's own font, so expected offsets hold whichever font the
// system supplies.
struct MarqueeFixture : testing::Test
{
    MarqueeFixture()
    {
        QFont f = marquee.font();
        f.setPixelSize(12);
        marquee.setFont(f);
        marquee.resize(300, 20);
        // In a window whose focus is elsewhere (focus pauses a linked item, as
        // the pointer does), away from the pointer.
        window.resize(320, 100);
        window.move(400, 400);
        marquee.move(0, 60);
        focus->move(0, 0);
        window.show();
        focus->setFocus();
    }
    int textWidth(const QString& text) const { return marquee.fontMetrics().horizontalAdvance(text); }

    // Declared first because the two children below take its address as they are constructed. As
    // their parent it also deletes them, so the reference needs no delete of its own.
    QWidget window;
    QLineEdit* focus = new QLineEdit(&window);
    QMarquee& marquee = *new QMarquee(&window);
};

TEST_F(MarqueeFixture, ScrollsLeftThroughItsItemsAndStartsOverAfterTheLast)
{
    marquee.addTextItems({{QStringLiteral("first item"), QString()},
                          {QStringLiteral("second one"), QString()},
                          {QStringLiteral("third text"), QString()}});
    marquee.setRollMode(QMarquee::ScrollLeft);
    marquee.setRollMode(QMarquee::ScrollLeft); // already rolling: fine
    // Scrolling left starts with the text just outside the right edge, so the first offset equals
    // the band's width.
    EXPECT_EQ(marquee.xOffset(), 300);
    const int tw = textWidth(QStringLiteral("first item"));
    int steps = 0;
    // The step limit turns a text that never leaves into a failed comparison instead of an endless
    // loop.
    while (marquee.currentItem() == 0 && steps < 2000)
    {
        marquee.processMove();
        ++steps;
    }
    // Each step moves one pixel. With a text 50 wide, 350 steps bring x to -50, where its end
    // touches the left edge, and step 351 changes to the next item.
    EXPECT_EQ(steps, 300 + tw + 1); // leaves once x + tw reached 0
    EXPECT_EQ(marquee.xOffset(), 300);
    // Two more passes take the second and third items off, which leads back to item 0. steps keeps
    // counting from above, so 6000 limits all three passes together.
    for (int pass = 0; pass < 2 && steps < 6000; ++pass)
    {
        const int item = marquee.currentItem();
        while (marquee.currentItem() == item && steps < 6000)
        {
            marquee.processMove();
            ++steps;
        }
    }
    EXPECT_EQ(marquee.currentItem(), 0);
    marquee.setRollMode(QMarquee::Still);
    EXPECT_FALSE(marquee.isRolling());
}

// A lone text comes to rest once seen whole and the timer stops: one that
// fits where the still mode centres it, on its first arrival; a wider one
// after a whole pass, at its start. Both directions.
TEST_F(MarqueeFixture, ALoneTextComesToRestOnceSeenWhole)
{
    const QString narrow = QStringLiteral("Welcome to Vemvox");
    const QString wide = QString(60, QLatin1Char('w'));
    // The wide cases mean something only if the text really exceeds the band.
    ASSERT_GT(textWidth(wide), 300);
    struct Case
    {
        QMarquee::RollMode mode;
        QString text;
        int restX;
        bool passesFirst;
    };
    const int tw = textWidth(narrow);
    // A narrow text rests where its middle meets the band's: 300 / 2 - tw / 2, so a width of 100
    // gives x 100. A wide one rests at 0 with its beginning in view, whichever way it rolled.
    const Case cases[] = {{QMarquee::ScrollLeft, narrow, 150 - tw / 2, false},
                          {QMarquee::ScrollRight, narrow, 150 - tw / 2, false},
                          {QMarquee::ScrollLeft, wide, 0, true},
                          {QMarquee::ScrollRight, wide, 0, true}};
    marquee.setRestsWhenAlone(true);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.text.size()));
        marquee.setCaption(c.text);
        marquee.setRollMode(c.mode);
        EXPECT_TRUE(marquee.isRolling());
        const int start = marquee.xOffset();
        bool wrapped = false;
        int steps = 0;
        for (int last = start; !marquee.isResting() && steps < 5000; ++steps)
        {
            marquee.processMove();
            // Being back at the start offset counts as a wrap only if the previous step was
            // elsewhere, so standing at the start at first is not mistaken for a completed pass.
            wrapped = wrapped || (marquee.xOffset() == start && last != start);
            last = marquee.xOffset();
        }
        ASSERT_TRUE(marquee.isResting());
        EXPECT_EQ(marquee.xOffset(), c.restX);
        EXPECT_EQ(wrapped, c.passesFirst);
        EXPECT_FALSE(marquee.isRolling());
        // Called by hand although the timer has stopped, so the resting state itself has to hold
        // the text in place.
        marquee.processMove();
        EXPECT_EQ(marquee.xOffset(), c.restX) << "a resting text moved";

        // Nothing that only shows the band again sets it moving.
        window.hide();
        window.show();
        // Leaving is what resumes a paused link, so it must not wake a text that has come to rest.
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(&marquee, &leave);
        EXPECT_FALSE(marquee.isRolling());
        marquee.resize(320, 20);
        EXPECT_TRUE(marquee.isResting());
        // The resting place follows the band's width: at 320 the centre moves to 160, while a wide
        // text stays at 0.
        EXPECT_EQ(marquee.xOffset(), c.text == narrow ? 160 - tw / 2 : 0);
        // Back to 300, the width from which the expected offsets in the table were worked out.
        marquee.resize(300, 20);

        // A notice is a new text: it rolls in, and so does the caption after it.
        marquee.setNotice(QStringLiteral("Signed in"));
        EXPECT_FALSE(marquee.isResting());
        EXPECT_TRUE(marquee.isRolling());
        // steps was not reset, so the limit covers both the caption's roll and the notice's.
        while (!marquee.isResting() && steps < 10000)
        {
            marquee.processMove();
            ++steps;
        }
        EXPECT_TRUE(marquee.isResting());
        // An empty notice gives the band back to the caption, which counts as a new text again and
        // has to roll in.
        marquee.setNotice(QString());
        EXPECT_TRUE(marquee.isRolling());
        marquee.setRollMode(QMarquee::Still);
    }

    // Several items keep taking turns.
    marquee.addTextItems({{QStringLiteral("one"), QString()}, {QStringLiteral("two"), QString()}});
    // Resting when alone is still switched on here; two items must keep it from taking effect. One
    // pass takes little more than 300 steps, so 2000 cover several turns.
    marquee.setRollMode(QMarquee::ScrollLeft);
    for (int i = 0; i < 2000; ++i)
        marquee.processMove();
    EXPECT_FALSE(marquee.isResting());
    EXPECT_TRUE(marquee.isRolling());
    marquee.setRollMode(QMarquee::Still);
}

TEST_F(MarqueeFixture, BouncingNarrowTextEndsEachLegAtAnEdge)
{
    marquee.setCaption(QStringLiteral("bounce"));
    marquee.setRollMode(QMarquee::BounceHorizontal);
    // Steps that need not divide the distance show that each leg is cut off at the edge. With a
    // text 44 wide the travel is 256, which is a multiple of neither 7 nor 3, yet the turn must
    // happen at exactly 256.
    marquee.setSteps(7, 3);
    const int tw = textWidth(QStringLiteral("bounce"));
    EXPECT_EQ(marquee.xOffset(), 0);
    int guard = 0;
    while (!marquee.movingBack() && ++guard < 1000)
        marquee.processMove();
    EXPECT_EQ(marquee.xOffset(), 300 - tw);
    // guard runs on from the first loop, so 2000 is the limit for both legs together.
    while (marquee.movingBack() && ++guard < 2000)
        marquee.processMove();
    EXPECT_EQ(marquee.xOffset(), 0);
}

TEST_F(MarqueeFixture, RollingUpWrapsWideTextIntoCentredLines)
{
    marquee.resize(120, 60);
    const QString text = QStringLiteral("a text that is twice as wide as the band");
    marquee.setCaption(text);
    marquee.setRollMode(QMarquee::RollUp);
    const QStringList lines = marquee.lines();
    EXPECT_GE(lines.size(), 2);
    // Joined without a separator, so the blanks at the breaks must stay in the lines and no
    // character may be lost or doubled.
    EXPECT_EQ(lines.join(QString()), text);
    EXPECT_EQ(marquee.yOffset(), 60);
    marquee.processMove();
    // The text starts just below the band, at its height of 60, and one step lifts it by 3.
    EXPECT_EQ(marquee.yOffset(), 57);
    // Ten more steps bring the offset to 27, far enough up for lines to be visible. The top left
    // corner is still empty and can serve as the background sample below.
    for (int i = 0; i < 10; ++i)
        marquee.processMove();
    QPalette p = marquee.palette();
    p.setColor(QPalette::WindowText, Qt::black);
    marquee.setPalette(p);
    const QImage shot = render(&marquee);
    keepShot(shot, QStringLiteral("marquee_roll_up"));
    // Ink in the left and right halves of the band: the lines are centred.
    EXPECT_TRUE(anyOtherThan(shot, QRect(10, 0, 50, 60), pixel(shot, 0, 0)));
    EXPECT_TRUE(anyOtherThan(shot, QRect(60, 0, 50, 60), pixel(shot, 0, 0)));
}

TEST_F(MarqueeFixture, IntervalItemsAndLinks)
{
    marquee.setRollInterval(0);
    marquee.setRollInterval(101);
    // Neither 0 nor 101 is accepted as it stands: after both calls the interval reads 100.
    EXPECT_EQ(marquee.rollInterval(), 100);
    marquee.setRollInterval(50);
    EXPECT_EQ(marquee.rollInterval(), 50);

    QSignalSpy changed(&marquee, &QMarquee::onMarqueeTextItemsChanged);
    marquee.addTextItems({{QString(), QStringLiteral("http://a")}});
    // An item without text is dropped even if it has a link, and a call that adds nothing sends no
    // change signal.
    EXPECT_EQ(changed.count(), 0);
    marquee.setCaption(QStringLiteral("Welcome"));
    EXPECT_EQ(marquee.shownText(), QStringLiteral("Welcome"));
    QSignalSpy links(&marquee, &QMarquee::onLinkClicked);
    QTest::mouseClick(&marquee, Qt::LeftButton, {}, QPoint(5, 5));
    // A caption has no link, so a click is ignored and the Tab key passes the band by.
    EXPECT_EQ(links.count(), 0);
    EXPECT_EQ(marquee.focusPolicy(), Qt::NoFocus);

    marquee.addTextItems({{QString(), QString()}, {QStringLiteral("Offer"), QStringLiteral("https://example.invalid/offer")}});
    // One signal for the call, not one per item; the empty entry is again left out of the list.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(marquee.textItems().size(), 1);
    EXPECT_EQ(marquee.cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(&marquee, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_EQ(links.count(), 1);
    EXPECT_EQ(links.at(0).at(0).toString(), QStringLiteral("https://example.invalid/offer"));
    EXPECT_EQ(marquee.focusPolicy(), Qt::TabFocus);
    QTest::keyClick(&marquee, Qt::Key_Return);
    // The count includes the earlier click: Return follows the link just as the mouse does.
    EXPECT_EQ(links.count(), 2);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&marquee);
    EXPECT_EQ(iface->role(), QAccessible::Link);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Offer"));

    // The pointer on a link pauses the motion; leaving resumes it.
    marquee.setRollMode(QMarquee::ScrollLeft);
    EXPECT_TRUE(marquee.isRolling());
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(&marquee, &enter);
    EXPECT_FALSE(marquee.isRolling());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&marquee, &leave);
    EXPECT_TRUE(marquee.isRolling());
    // Read before waiting, so any later difference is a move that no call in this test made.
    const int x = marquee.xOffset();
    ASSERT_TRUE(waitFor([&] { return marquee.xOffset() != x; })); // the timer's thread moves it
    // Its window put away, the band stands still; shown again, it rolls on.
    window.hide();
    EXPECT_FALSE(marquee.isRolling());
    window.show();
    EXPECT_TRUE(marquee.isRolling());
    marquee.clearTextItems();
    EXPECT_EQ(changed.count(), 2);
    // With the items gone the caption set earlier shows again, so adding items must not overwrite
    // it.
    EXPECT_EQ(marquee.shownText(), QStringLiteral("Welcome"));
    marquee.setRollMode(QMarquee::Still);
}

TEST_F(MarqueeFixture, StillTextFollowsItsAlignment)
{
    marquee.resize(200, 30);
    marquee.setCaption(QStringLiteral("Welcome to Vemvox"));
    QPalette p = marquee.palette();
    p.setColor(QPalette::WindowText, Qt::black);
    marquee.setPalette(p);
    QWidget& back = window;
    // The line edit would otherwise be in the picture and count as ink.
    focus->hide();
    marquee.move(0, 0);
    back.resize(200, 30);
    back.setAutoFillBackground(true);
    QPalette bp = back.palette();
    // On a white ground any other colour must come from the text or its shadow, so the empty areas
    // can be checked as well as the filled ones.
    bp.setColor(QPalette::Window, Qt::white);
    back.setPalette(bp);
    marquee.setShadow(true, QColor(150, 150, 150));
    marquee.setStillAlignment(QMarquee::AlignRightEdge | QMarquee::AlignAtYOffset);
    QImage shot = render(&back);
    keepShot(shot, QStringLiteral("marquee_still_right"));
    // Checks both sides: the left 60 pixels stay empty and the right 60 hold ink, so a centred
    // text spreading into both would fail.
    EXPECT_FALSE(anyOtherThan(shot, QRect(0, 0, 60, 30), Qt::white));
    EXPECT_TRUE(anyOtherThan(shot, QRect(140, 0, 60, 30), Qt::white));
    marquee.setStillAlignment(QMarquee::AlignLeftEdge | QMarquee::AlignTopEdge);
    shot = render(&back);
    EXPECT_TRUE(anyOtherThan(shot, QRect(0, 0, 40, 15), Qt::white));
    EXPECT_FALSE(anyOtherThan(shot, QRect(150, 0, 50, 30), Qt::white));
}

// Scrolling repaints only where the text was and is now (the rest of the band
// stays as it is), and the text drawn from its cached picture lands where the
// offsets say, shadow and all.
TEST_F(MarqueeFixture, AStepRepaintsOnlyWhereTheTextWasAndIs)
{
    struct PaintLog : QObject
    {
        QVector<QRect> areas;
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint)
                areas.append(static_cast<QPaintEvent*>(e)->region().boundingRect());
            // False lets the event go on to the band, so logging does not stop it from painting.
            return false;
        }
    } log;
    const QString text = QStringLiteral("roll");
    marquee.setCaption(text);
    marquee.setShadow(true, Qt::red);
    marquee.setRollMode(QMarquee::ScrollLeft);
    // At one pixel a step the text goes from 300 to about 150, clear of both edges, so its
    // repainted area is not cut short by the band's border.
    for (int i = 0; i < 150; ++i)
        marquee.processMove();
    ASSERT_TRUE(waitFor([&] { return marquee.isVisible(); }));
    // Paints still pending from showing the window are dealt with before the filter goes in; they
    // may cover the whole band and would break the width limit.
    QCoreApplication::processEvents();
    marquee.installEventFilter(&log);
    for (int i = 0; i < 5; ++i)
    {
        marquee.processMove();
        // Run after each step so that its repaint is delivered separately, not merged with those
        // of later steps.
        QCoreApplication::processEvents();
    }
    marquee.removeEventFilter(&log);
    ASSERT_FALSE(log.areas.isEmpty());
    const int band = marquee.width();
    const int tw = textWidth(text);
    for (const QRect& r : log.areas)
    {
        EXPECT_LT(r.width(), band / 2) << "a step repainted " << r.width() << " of " << band << " pixels";
        // The offset is read after the last step. Since x only falls while scrolling left, every
        // earlier area has to reach at least as far right as the text ends now.
        EXPECT_GE(r.right(), marquee.xOffset() + tw - 1);
    }

    marquee.setRollMode(QMarquee::Still);
    marquee.setStillAlignment(QMarquee::AlignLeftEdge | QMarquee::AlignTopEdge);
    const QImage shot = render(&marquee);
    keepShot(shot, QStringLiteral("marquee_cached_text"));
    bool red = false;
    for (int y = 0; y < shot.height() && !red; ++y)
        for (int x = 0; x <= tw + 1 && !red; ++x)
            red = shot.pixelColor(x, y).red() > 200 && shot.pixelColor(x, y).green() < 80;
    EXPECT_TRUE(red) << "no shadow at the text's place";
    // Beyond a margin of 8 pixels for the shadow, everything must equal the far corner's
    // background, so no remains of the scrolled text are left.
    EXPECT_FALSE(anyOtherThan(shot, QRect(tw + 8, 0, band - tw - 8, shot.height()), shot.pixelColor(band - 1, 0)));
}

} // namespace
