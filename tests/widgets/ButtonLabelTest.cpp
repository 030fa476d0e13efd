// Image buttons, frame drawers, labels and the small pieces of the kit.
#include "tests/widgets/WidgetTestSupport.h"
#include "velmar/Vemvox-QT/widgets/CEmotIconInfo.h"
#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/widgets/QPixmapData.h"
#include "velmar/Vemvox-QT/widgets/QPixmapSequence.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"

#include <QAccessible>
#include <QBuffer>
#include <QEnterEvent>
#include <QMenu>
#include <QMovie>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

// One row of the state table. The five flags are applied to a button whose strip holds `frames`
// frames, and expectedFrame is the index whose colour must then show at its centre. Orientation 1
// means frames stacked top to bottom, 0 frames side by side.
struct ButtonCase
{
    const char* what;
    int frames;
    int orientation;
    bool toggle;
    bool on;
    bool down;
    bool hover;
    bool disabled;
    int expectedFrame;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's text in a
// failure instead of the raw bytes of the struct.
void PrintTo(const ButtonCase& c, std::ostream* os)
{
    *os << c.what;
}

class ButtonStateTest : public testing::TestWithParam<ButtonCase>
{
};

TEST_P(ButtonStateTest, DrawsTheFrameOfItsState)
{
    const ButtonCase c = GetParam();
    QWidget parent;
    QPixmap strip = c.orientation == 1 ? stripPixmap(20, 10, c.frames, true)
                                       : stripPixmap(20, 10, c.frames, false);
    QImageButtonV3 button(&parent);
    button.setImageStrip(&strip, c.orientation, c.frames);
    // setImageStrip gives the button the size of one frame, not of the strip. The check is fatal
    // because (10, 5), the pixel read below, is the centre only of a 20 by 10 button.
    ASSERT_EQ(button.size(), QSize(20, 10));
    // This has to precede setOn, which has no effect on a button that is not checkable.
    button.setCheckable(c.toggle);
    if (c.on)
        button.setOn(true);
    if (c.down)
        button.setDown(true);
    if (c.hover)
    {
        // A hand-made enter event takes the place of the pointer, so the hover state does not
        // depend on where the real cursor is.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QCoreApplication::sendEvent(&button, &enter);
    }
    button.setEnabled(!c.disabled);
    const QImage shot = render(&button);
    EXPECT_COLOR(pixel(shot, 10, 5), frameColor(c.expectedFrame)) << c.what;
}

// Four stacked frames are read as normal, hover, down and disabled, 0 to 3, and down wins when
// hover is set too. A button that is on takes frame 4 of five, shares frame 2 with down when there
// are four or three, and falls back to frame 0 of two. A disabled button takes the second of two
// frames. Strips laid side by side show frame 0 in both states tried here.
INSTANTIATE_TEST_SUITE_P(
    Frames, ButtonStateTest,
    testing::Values(ButtonCase{"normal", 4, 1, false, false, false, false, false, 0},
                    ButtonCase{"hover", 4, 1, false, false, false, true, false, 1},
                    ButtonCase{"down", 4, 1, false, false, true, true, false, 2},
                    ButtonCase{"disabled", 4, 1, false, false, false, false, true, 3},
                    ButtonCase{"on, 5 frames", 5, 1, true, true, false, false, false, 4},
                    ButtonCase{"on, 4 frames", 4, 1, true, true, false, false, false, 2},
                    ButtonCase{"on, 3 frames", 3, 1, true, true, false, false, false, 2},
                    ButtonCase{"on, 2 frames", 2, 1, true, true, false, false, false, 0},
                    ButtonCase{"disabled, 2 frames", 2, 1, false, false, false, false, true, 1},
                    ButtonCase{"side by side, hover", 4, 0, false, false, false, true, false, 0},
                    ButtonCase{"side by side, disabled", 4, 0, false, false, false, false, true, 0},
                    ButtonCase{"off toggle", 4, 1, true, false, false, false, false, 0}),
    [](const testing::TestParamInfo<ButtonCase>& info) { return caseName(info.param.what); });

// No pixel is compared here: what counts is that each render returns, whatever the strip holds.
TEST(ImageButton, UndecodableStripHasNoFramesAndPaintsSafely)
{
    QPixmap broken;
    broken.loadFromData(QByteArray("not a picture"));
    ASSERT_TRUE(broken.isNull());
    QImageButtonV3 button;
    button.resize(30, 20);
    button.setImageStrip(&broken, 1, 4);
    button.setStretchMode(QImageButtonV3::Scaled);
    render(&button);
    button.setStretchMode(QImageButtonV3::Tiled);
    render(&button);
    // A strip shorter than its frame count has frames of height 0.
    QPixmap thin = stripPixmap(10, 1, 1, true);
    // One pixel of height shared by four frames is 1 / 4 = 0 in integer division. Drawing has to
    // cope with that, since tiling in steps of 0 would never reach the bottom edge.
    button.setImageStrip(&thin, 1, 4);
    EXPECT_EQ(button.frameHeight(), 0);
    for (int mode : {0, 1, 2})
    {
        button.setStretchMode(mode);
        render(&button);
    }
    SUCCEED();
}

TEST(ImageButton, ScaledStripFillsTheButton)
{
    QPixmap strip = stripPixmap(10, 10, 4, true);
    QImageButtonV3 button;
    button.setImageStrip(&strip, 1, 4);
    button.setAutoSize(false);
    button.resize(40, 30);
    button.setStretchMode(QImageButtonV3::Scaled);
    const QImage shot = render(&button);
    // The frame is 10 by 10, so (38, 28) shows its colour only if drawing goes well beyond the
    // frame's own size.
    EXPECT_COLOR(pixel(shot, 38, 28), frameColor(0));
    button.setEnabled(false);
    EXPECT_COLOR(pixel(render(&button), 20, 15), frameColor(3));
}

TEST(ImageButton, DelegatesFireWithTheButton)
{
    QImageButtonV3 button;
    QPixmap strip = stripPixmap(10, 10, 4, true);
    button.setImageStrip(&strip, 1, 4);
    button.setCheckable(true);
    // A delegate takes a receiver and a member function as a pair, so the receiver need not be a
    // QObject. Each handler keeps just its latest call, and the start values, null, false and -1,
    // show a handler that never ran.
    struct Listener
    {
        QImageButtonV3* clicked = nullptr;
        QImageButtonV3* pressed = nullptr;
        bool toggledOn = false;
        int state = -1;
        void onClicked(QImageButtonV3* b) { clicked = b; }
        void onPressed(QImageButtonV3* b) { pressed = b; }
        void onToggled(QImageButtonV3*, bool on) { toggledOn = on; }
        void onState(QImageButtonV3*, int s) { state = s; }
    } listener;
    button.clickedDelegate += std::make_pair(&listener, &Listener::onClicked);
    button.pressedDelegate += std::make_pair(&listener, &Listener::onPressed);
    button.toggledDelegate += std::make_pair(&listener, &Listener::onToggled);
    button.stateChangedDelegate += std::make_pair(&listener, &Listener::onState);
    // One click is a press and a release. The button is checkable, so it ends up on, and the last
    // state reported on the way is 2.
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(listener.clicked, &button);
    EXPECT_EQ(listener.pressed, &button);
    EXPECT_TRUE(listener.toggledOn);
    EXPECT_EQ(listener.state, 2);
}

TEST(ImageButton, SetOnOnlyTogglesToggleButtons)
{
    QImageButtonV3 button;
    button.setOn(true);
    EXPECT_FALSE(button.isChecked());
    button.setCheckable(true);
    button.setOn(true);
    EXPECT_TRUE(button.isChecked());
}

TEST(ImageButton, ReturnClicksOnlyWithAcceptEnterAndAMovieDropsIt)
{
    QImageButtonV3 button;
    QPixmap strip = stripPixmap(10, 10, 4, true);
    button.setImageStrip(&strip, 1, 4);
    // The count runs on through the test: 0 after Return alone, 2 after Return and Enter with
    // acceptEnter set, 3 after Space, and still 3 after Return with a movie.
    QSignalSpy clicks(&button, &QAbstractButton::clicked);
    QTest::keyClick(&button, Qt::Key_Return);
    EXPECT_EQ(clicks.count(), 0);
    button.setAcceptEnter(true);
    QTest::keyClick(&button, Qt::Key_Return);
    QTest::keyClick(&button, Qt::Key_Enter);
    EXPECT_EQ(clicks.count(), 2);
    // Space clicks it as any button.
    QTest::keyClick(&button, Qt::Key_Space);
    EXPECT_EQ(clicks.count(), 3);

    QImage frame(8, 8, QImage::Format_ARGB32);
    frame.fill(Qt::green);
    QByteArray gif;
    QBuffer out(&gif);
    out.open(QIODevice::WriteOnly);
    // The array receives PNG data despite its name. QMovie tells the format from the content, and
    // one still image is enough to give it a current frame.
    frame.save(&out, "PNG");
    QMovie movie;
    // setDevice does not take ownership, so the buffer is made a child of the movie: it lasts as
    // long as the movie and is freed with it.
    auto* in = new QBuffer(&movie);
    in->setData(gif);
    in->open(QIODevice::ReadOnly);
    movie.setDevice(in);
    // Setting a movie drops the strip, and although acceptEnter() still reports true, Return no
    // longer clicks.
    button.setMovie(&movie);
    EXPECT_EQ(button.imageStrip(), nullptr);
    EXPECT_TRUE(button.acceptEnter());
    QTest::keyClick(&button, Qt::Key_Return);
    EXPECT_EQ(clicks.count(), 3);
    ASSERT_NE(button.movie(), nullptr);
    button.resize(10, 10);
    ASSERT_TRUE(waitFor([&] { return !button.movie()->currentPixmap().isNull(); }));
    EXPECT_COLOR(pixel(render(&button), 2, 2), QColor(Qt::green));
}

TEST(ImageButton, PopupMenuShowsOnPressAndReleasesTheButtonWhenHidden)
{
    QWidget window;
    window.resize(100, 100);
    QImageButtonV3 button(&window);
    QPixmap strip = stripPixmap(10, 10, 4, true);
    button.setImageStrip(&strip, 1, 4);
    QMenu menu;
    menu.addAction(QStringLiteral("Busy"));
    button.setPopupMenu(&menu);
    window.show();
    // No release is sent. The press alone has to open the menu, and hiding the menu has to bring
    // the button up again, or it would stay down.
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(waitFor([&] { return menu.isVisible(); }));
    menu.hide();
    EXPECT_FALSE(button.isDown());
}

TEST(ImageButton, NamedByItsToolTipForAssistiveTools)
{
    QImageButtonV3 button;
    button.setToolTip(QStringLiteral("Call"));
    // Qt keeps the interface in its own cache, so it is not deleted here. The same one is asked
    // again below and must answer with the current texts.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&button);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Call"));
    EXPECT_EQ(iface->role(), QAccessible::Button);
    // An explicit accessible name wins over the tool tip, even over one set after it.
    button.setAccessibleName(QStringLiteral("Place a call"));
    button.setToolTip(QStringLiteral("Call now"));
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Place a call"));
    EXPECT_TRUE(button.focusPolicy() & Qt::TabFocus);
}

TEST(PixmapData, DrawsFramesTilesAndScales)
{
    const QPixmap strip = stripPixmap(10, 10, 2, true);
    QPixmapData two(&strip, 1, 2);
    EXPECT_EQ(two.frameWidth(), 10);
    EXPECT_EQ(two.frameHeight(), 10);
    EXPECT_EQ(two.frameRect(3), QRect(0, 10, 10, 10)); // disabled of a two-frame strip
    EXPECT_FALSE(two.frameRect(-1).isValid());

    QImage canvas(40, 40, QImage::Format_RGB32);
    canvas.fill(Qt::white);
    QPainter p(&canvas);
    two.drawFrame(&p, 1, 0, 0);
    // The area is 20 wide, so two tiles of 10 fit, at x 20 and 30, and the pixel read at (35, 5)
    // belongs to the second.
    two.drawTiled(0, &p, QRect(20, 0, 20, -1));
    // The strip is scaled as a whole, not one frame of it: its 20 rows go onto the 20 rows from y
    // 20, so frame 0 covers y 20 to 29 and frame 1 covers y 30 to 39.
    two.drawScaled(&p, 0, QRect(0, 20, 40, 20));
    // A part derives its frame from its state. Disabled gives index 3, which a strip of two frames
    // maps to its second frame, as frameRect(3) showed above.
    QSkinData part;
    part.mEnabled = false;
    part.mX = 30;
    part.mY = 30;
    EXPECT_EQ(part.frameIndex(), 3);
    two.drawPart(part, &p);
    p.end();
    EXPECT_COLOR(pixel(canvas, 5, 5), frameColor(1));
    EXPECT_COLOR(pixel(canvas, 35, 5), frameColor(0));
    EXPECT_COLOR(pixel(canvas, 25, 15), QColor(Qt::white)); // -1 height is one frame high
    EXPECT_COLOR(pixel(canvas, 5, 22), frameColor(0));      // scaled: top half frame 0
    EXPECT_COLOR(pixel(canvas, 35, 35), frameColor(1));

    // A frame count of 0 cannot divide the strip, so the frame width is reported as 0 and drawing
    // must still return.
    QPixmapData none(&strip, 1, 0);
    EXPECT_EQ(none.frameWidth(), 0);
    QPainter q(&canvas);
    none.drawFrame(&q, 0, 0, 0);
}

TEST(ActiveLabel, ElidesInANarrowParentAndRestoresWhenWidened)
{
    QWidget parent;
    parent.resize(400, 30);
    // A hidden widget gets its resize events only once it is shown, so the parent has to be
    // visible for the resizes below to take effect at once.
    parent.show();
    QActiveLabel label(&parent);
    label.setText(QStringLiteral("A rather long text for a status line"));
    label.setAutoTrunc(true);
    QSignalSpy trunc(&label, &QActiveLabel::aboutToTrunc);
    QSignalSpy untrunc(&label, &QActiveLabel::aboutToUnTrunc);
    EXPECT_FALSE(label.isTruncated());
    parent.resize(60, 30);
    EXPECT_TRUE(label.isTruncated());
    EXPECT_TRUE(label.shownText().endsWith(QStringLiteral("...")));
    EXPECT_LE(label.width(), 60 - 3);
    // At 50 the label is already truncated. The signal marks only the change from whole to cut
    // text, so its count stays at 1.
    parent.resize(50, 30);
    EXPECT_EQ(trunc.count(), 1);
    parent.resize(400, 30);
    EXPECT_FALSE(label.isTruncated());
    EXPECT_EQ(untrunc.count(), 1);
    keepShot(render(&label), QStringLiteral("active_label"));
}

TEST(ActiveLabel, PixmapModeAndTextModeAndKeyboardClicks)
{
    QWidget parent;
    QActiveLabel label(&parent);
    label.setPixmap(solidPixmap(12, 12, Qt::red));
    EXPECT_FALSE(label.textMode());
    label.setText(QStringLiteral("Sign in"));
    EXPECT_TRUE(label.textMode());
    QSignalSpy clicks(&label, &QActiveLabel::clicked);
    QTest::keyClick(&label, Qt::Key_Space);
    QTest::keyClick(&label, Qt::Key_Return);
    QTest::mouseClick(&label, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(clicks.count(), 3);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&label);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::Link);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Sign in"));
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(clicks.count(), 4);
}

TEST(ActiveLabel, WrapsAtTheWidthAndEndsForAWidthBelowOneCharacter)
{
    QWidget parent;
    QActiveLabel label(&parent);
    label.setText(QStringLiteral("one two three four five six seven eight"));
    const int line = label.fontMetrics().height();
    label.setWrapWidth(60);
    EXPECT_EQ(label.width(), 60);
    EXPECT_GT(label.height(), line);
    // One pixel is narrower than a letter, so a line must still take at least one character or
    // wrapping would never end. The text has 32 letters, which makes ten lines a loose lower
    // bound. Width 0 then turns wrapping off.
    label.setWrapWidth(1);
    EXPECT_EQ(label.width(), 1);
    EXPECT_GE(label.height(), line * 10);
    label.setWrapWidth(0);
    EXPECT_EQ(label.height(), line);
}

TEST(ActiveButtonLabel, DrawsTheHoverFrameAndTheArrow)
{
    QWidget parent;
    QActiveButtonLabel label(&parent, "status", {}, true);
    label.setText(QStringLiteral("Online"));
    label.setSubText(QStringLiteral(" (Away)"));
    label.setSubTextColor(Qt::gray);
    label.adjustSize();
    const QFontMetrics fm(label.font());
    EXPECT_EQ(label.width(), fm.horizontalAdvance(QStringLiteral("Online (Away)")) + 19);
    EXPECT_EQ(label.height(), fm.height() + 4);
    QImage plain = render(&label);
    EXPECT_FALSE(sameColor(pixel(plain, 5, 0), QColor(175, 187, 224)));

    QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
    QCoreApplication::sendEvent(&label, &enter);
    QImage hover = render(&label);
    EXPECT_COLOR(pixel(hover, 5, 0), QColor(175, 187, 224));
    EXPECT_COLOR(pixel(hover, 5, label.height() - 1), QColor(79, 108, 162));
    EXPECT_COLOR(pixel(hover, label.width() - 1, 5), QColor(79, 108, 162));
    // Only the press is sent, so the next render catches the held state: the top edge, light while
    // hovering, takes the dark colour that the bottom and right edges had.
    QTest::mousePress(&label, Qt::LeftButton, {}, QPoint(3, 3));
    QImage pressed = render(&label);
    EXPECT_COLOR(pixel(pressed, 5, 0), QColor(79, 108, 162));
    keepShot(pressed, QStringLiteral("active_button_label_pressed"));

    // The arrow: rows of 5, 3 and 1 black pixels at height / 2 - 1.
    const int a = label.width() - fm.horizontalAdvance(QStringLiteral(" (Away)")) - 18;
    // The sub text's advance cancels out, leaving arrowX = width - 18 + 9 = width - 9. The top row
    // of the arrow covers five pixels from there, and the last row is the single pixel at arrowX +
    // 2.
    const int arrowX = 4 + a + 1 + fm.horizontalAdvance(QStringLiteral(" (Away)")) + 4;
    const int y = label.height() / 2 - 1;
    EXPECT_COLOR(pixel(hover, arrowX, y), QColor(Qt::black));
    EXPECT_COLOR(pixel(hover, arrowX + 4, y), QColor(Qt::black));
    EXPECT_COLOR(pixel(hover, arrowX + 2, y + 2), QColor(Qt::black));
    EXPECT_FALSE(sameColor(pixel(hover, arrowX, y + 2), QColor(Qt::black)));

    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&label);
    EXPECT_EQ(iface->role(), QAccessible::ButtonMenu);
}

TEST(PixmapSequence, StepsStopsAndLoops)
{
    QPixmapSequence seq;
    for (int i = 0; i < 3; ++i)
        seq.append(solidPixmap(2, 2, frameColor(i)));
    EXPECT_EQ(seq.count(), 3);
    EXPECT_TRUE(seq.step(1)); // not running: nothing moves
    EXPECT_EQ(seq.current(), 0);
    // The last index is 2, so a start at 5 is refused and the sequence stays stopped.
    seq.start(5, false);
    EXPECT_FALSE(seq.isRunning());
    seq.start(1, false);
    // From frame 1 a step of 5 would reach 6; without looping it is held at the last index, 2.
    EXPECT_TRUE(seq.step(5));
    EXPECT_EQ(seq.current(), 2);
    EXPECT_FALSE(seq.step(-1));
    seq.start(1, true);
    // When looping, 1 + 2 = 3 wraps round to 0 in a sequence of three.
    seq.step(2);
    EXPECT_EQ(seq.current(), 0);
    EXPECT_EQ(seq.frame(99)->toImage().pixelColor(0, 0), frameColor(2));
    seq.stop(true);
    EXPECT_EQ(seq.current(), 0);
    for (int i = 0; i < 300; ++i)
        seq.append(solidPixmap(1, 1, Qt::black));
    EXPECT_EQ(seq.count(), 303);
    EXPECT_GE(seq.size(), 303);
}

TEST(SmallPieces, EmoticonSourceNamesAndFontHelpers)
{
    // A dot goes in after the first character, even when that is also the last, and
    // keyOfSourceName takes it out again. A text without that dot is no source name and gives an
    // empty key.
    EXPECT_EQ(CEmotIconInfo::sourceName(QStringLiteral(":)")), QStringLiteral(":.)"));
    EXPECT_EQ(CEmotIconInfo::sourceName(QStringLiteral("x")), QStringLiteral("x."));
    EXPECT_EQ(CEmotIconInfo::imageTag(QStringLiteral(":)")), QStringLiteral("<img source=:.) >"));
    EXPECT_EQ(CEmotIconInfo::keyOfSourceName(QStringLiteral(":.-(")), QStringLiteral(":-("));
    EXPECT_EQ(CEmotIconInfo::keyOfSourceName(QStringLiteral(":)")), QString());
    // This character takes two QChars, so both directions have to agree on where the dot belongs
    // or the round trip would damage it.
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80"); // one character outside the basic plane
    EXPECT_EQ(CEmotIconInfo::keyOfSourceName(CEmotIconInfo::sourceName(smile)), smile);

    QWidget top;
    auto* child = new QWidget(&top);
    auto* grandChild = new QWidget(child);
    setChildrenFontPixelSize(&top, 17);
    EXPECT_EQ(child->font().pixelSize(), 17);
    EXPECT_EQ(grandChild->font().pixelSize(), 17);
    EXPECT_NE(top.font().pixelSize(), 17);
    setFontPointSize(nullptr, 9);
    // A QFont holds either a pixel size or a point size, so this replaces the 17 pixels set above.
    setFontPointSize(child, 9);
    EXPECT_EQ(child->font().pointSize(), 9);

    QImage canvas(20, 20, QImage::Format_RGB32);
    canvas.fill(Qt::white);
    QPainter p(&canvas);
    QFont f = p.font();
    f.setPixelSize(14);
    p.setFont(f);
    drawShadowText(2, 15, QStringLiteral("W"), &p, Qt::black, Qt::red, true);
    p.end();
    bool red = false;
    // Where the glyph lands depends on the font, so the whole canvas is searched instead of one
    // point.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            red = red || sameColor(canvas.pixelColor(x, y), Qt::red);
    EXPECT_TRUE(red);
}

TEST(SmallPieces, PushButtonNamesItselfAndComboBoxReportsFocus)
{
    QWidget window;
    auto* push = new QPushButtonEx(&window, "ok");
    auto* combo = new QComboBoxEx(&window, "status");
    auto* other = new QPushButton(&window);
    window.show();
    // The class has its own clicked signal beside the inherited clicked(bool), so the overload
    // must be named.
    QSignalSpy clicked(push, qOverload<QObject*>(&QPushButtonEx::clicked));
    push->click();
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.at(0).at(0).value<QObject*>(), push);

    QSignalSpy in(combo, &QComboBoxEx::onFocus);
    QSignalSpy out(combo, &QComboBoxEx::onFocusOut);
    // Focus events are sent directly because a real focus change would need an active window.
    QFocusEvent focusIn(QEvent::FocusIn, Qt::TabFocusReason);
    QCoreApplication::sendEvent(combo, &focusIn);
    QFocusEvent focusOut(QEvent::FocusOut, Qt::TabFocusReason);
    QCoreApplication::sendEvent(combo, &focusOut);
    EXPECT_EQ(in.count(), 1);
    EXPECT_EQ(out.count(), 1);
    Q_UNUSED(other);
}

} // namespace
