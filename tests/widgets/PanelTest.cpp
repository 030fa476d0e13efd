// The image panel, the status bar, the title panel and the info panel.
#include "tests/widgets/WidgetTestSupport.h"
#include "velmar/Vemvox-QT/widgets/QImagePanel.h"
#include "velmar/Vemvox-QT/widgets/QInfoPanel.h"
#include "velmar/Vemvox-QT/widgets/QStatusBarEx.h"
#include "velmar/Vemvox-QT/widgets/QTitlePanel.h"

#include <QLabel>
#include <QResizeEvent>
#include <QSignalSpy>

namespace {

// Renders the panels into images and samples pixels at the borders between pieces, using one
// colour per piece so that a shifted or missing piece shows up. The image panel tests also watch
// its cache: setting pictures or resizing decides when it is rebuilt, and painting uses it. The
// status bar and title panel tests repeat the three-piece check in their own layouts. The info
// panel test instead follows the height computed from border, icon and wrapped text while the
// parent's width changes.
const QColor kLeft(200, 0, 0);
const QColor kMiddle(0, 200, 0);
const QColor kRight(0, 0, 200);

TEST(ImagePanel, ThreePieceStripTilesBetweenTheEnds)
{
    // The ends are 10 and 15 wide in a 100 pixel panel, so left covers columns 0 to 9, the middle
    // 10 to 84 and right 85 to 99. The samples sit on both sides of those seams.
    QPixmap left = solidPixmap(10, 20, kLeft);
    QPixmap right = solidPixmap(15, 20, kRight);
    QPixmap middle = solidPixmap(4, 20, kMiddle);
    QPixmap clear = solidPixmap(4, 20, Qt::transparent);
    QImagePanel panel;
    panel.resize(100, 30);
    panel.setBackgroundImages(&left, &right, &middle);
    EXPECT_EQ(panel.imageMode(), QImagePanel::ThreePiece);
    panel.setPaletteBackgroundColor(QColor(1, 2, 3));
    const QImage shot = render(&panel);
    EXPECT_COLOR(pixel(shot, 0, 0), kLeft);
    EXPECT_COLOR(pixel(shot, 9, 19), kLeft);
    EXPECT_COLOR(pixel(shot, 10, 0), kMiddle);
    EXPECT_COLOR(pixel(shot, 84, 5), kMiddle);
    EXPECT_COLOR(pixel(shot, 85, 5), kRight);
    EXPECT_COLOR(pixel(shot, 99, 19), kRight);
    // Where a piece is clear the colour shows, and follows a change.
    panel.setBackgroundImages(&left, &right, &clear);
    EXPECT_COLOR(pixel(render(&panel), 50, 25), QColor(1, 2, 3));
    // The pictures are not set again, so a picture kept from the previous paint must not hide the
    // new colour.
    panel.setPaletteBackgroundColor(QColor(9, 9, 9));
    EXPECT_COLOR(pixel(render(&panel), 50, 25), QColor(9, 9, 9));
    keepShot(render(&panel), QStringLiteral("image_panel_three_piece"));
}

TEST(ImagePanel, NinePieceFrameAndOwnerDrawing)
{
    QPixmap corner = solidPixmap(5, 5, kLeft);
    QPixmap edge = solidPixmap(3, 3, kMiddle);
    QImagePanel panel;
    panel.resize(60, 40);
    int backgroundPaints = 0;
    // The handler draws with the panel's own painter, and its black square must end up above the
    // fill colour.
    QObject::connect(&panel, &QImagePanel::onPaintBackground, [&](QPainter* p) {
        ++backgroundPaints;
        p->fillRect(30, 20, 2, 2, Qt::black);
    });
    panel.setFrameImages(&corner, &corner, &corner, &corner, &edge, &edge, &edge, &edge,
                         QColor(250, 250, 250));
    const QImage shot = render(&panel);
    // With 5 pixel corners on a 60 x 40 panel, the last corner covers columns 55 to 59 and rows 35
    // to 39, and the edges run between the corners.
    EXPECT_COLOR(pixel(shot, 0, 0), kLeft);
    EXPECT_COLOR(pixel(shot, 59, 39), kLeft);
    EXPECT_COLOR(pixel(shot, 1, 20), kMiddle);   // left edge, scaled
    EXPECT_COLOR(pixel(shot, 30, 1), kMiddle);   // top edge
    EXPECT_COLOR(pixel(shot, 20, 20), QColor(250, 250, 250));
    EXPECT_COLOR(pixel(shot, 30, 20), QColor(Qt::black));
    EXPECT_GE(backgroundPaints, 1);
}

TEST(ImagePanel, WithoutALeftPieceKeepsAnEmptyCacheAndResizesRebuildOnce)
{
    QPixmap right = solidPixmap(5, 5, kRight);
    QPixmap middle = solidPixmap(5, 5, kMiddle);
    QImagePanel panel;
    panel.resize(50, 20);
    // A null left piece still selects the three-piece mode, but no picture is built; painting must
    // cope with the null cache.
    panel.setBackgroundImages(nullptr, &right, &middle);
    EXPECT_EQ(panel.imageMode(), QImagePanel::ThreePiece);
    EXPECT_TRUE(panel.cache().isNull());
    render(&panel);

    QPixmap left = solidPixmap(5, 20, kLeft);
    panel.setBackgroundImages(&left, &right, &middle);
    // Taken after the new pictures are set, so the later difference counts what the resize and the
    // two paints cause.
    const int builds = panel.buildCount();
    panel.resize(80, 20);
    EXPECT_EQ(panel.buildCount(), builds); // not yet: at the next paint
    render(&panel);
    // The second paint finds a cache of the right size and must reuse it, so the count rises by
    // one and not by two.
    render(&panel);
    EXPECT_EQ(panel.buildCount(), builds + 1);
    EXPECT_EQ(panel.cacheSize(), QSize(80, 20));

    // A transparent child shows the panel's picture behind it.
    auto* child = new QLabel(&panel);
    child->setGeometry(0, 0, 30, 20);
    child->show();
    panel.show();
    // Column 2 is inside the 5 pixel left piece and also under the label, so the colour has to
    // come through the child.
    EXPECT_COLOR(pixel(render(&panel), 2, 2), kLeft);

    // The mode is refused because no frame pictures were given, and the old mode stays in force.
    panel.setImageMode(QImagePanel::NinePiece); // no corners: unchanged
    EXPECT_EQ(panel.imageMode(), QImagePanel::ThreePiece);
}

TEST(StatusBar, StretchesTheMiddlePieceBetweenTheEnds)
{
    QPixmap left = solidPixmap(10, 25, kLeft);
    QPixmap right = solidPixmap(20, 25, kRight);
    QPixmap middle = solidPixmap(3, 25, kMiddle);
    QStatusBarEx bar;
    bar.resize(300, 25);
    // In a bar of 300 with ends of 10 and 20, the 3 pixel middle piece has to cover columns 10 to
    // 279.
    bar.setBackgroundImages(&left, &right, &middle);
    const QImage shot = render(&bar);
    EXPECT_COLOR(pixel(shot, 9, 10), kLeft);
    EXPECT_COLOR(pixel(shot, 10, 10), kMiddle);
    EXPECT_COLOR(pixel(shot, 279, 10), kMiddle);
    EXPECT_COLOR(pixel(shot, 280, 10), kRight);

    ASSERT_NE(bar.sizeGrip(), nullptr);
    EXPECT_EQ(bar.sizeGrip()->objectName(), QStringLiteral("QStatusBar::resizer"));
    bar.setSizeGripPixmap(solidPixmap(4, 4, QColor(7, 7, 7)));
    EXPECT_TRUE(bar.isGripSkinned());
    bar.show();
    const QImage grip = render(&bar);
    // The grip's geometry is in its parent's coordinates, so its centre can be looked up directly
    // in the picture of the whole bar.
    const QPoint g = bar.sizeGrip()->geometry().center();
    EXPECT_COLOR(pixel(grip, g.x(), g.y()), QColor(7, 7, 7));
    keepShot(grip, QStringLiteral("status_bar"));

    // Only some pieces: the others are drawn as nothing, no crash.
    QStatusBarEx partial;
    partial.resize(100, 25);
    partial.setBackgroundImages(nullptr, &right, nullptr);
    // The right piece keeps its place at columns 80 to 99 even though nothing is drawn before it.
    EXPECT_COLOR(pixel(render(&partial), 90, 10), kRight);
}

TEST(TitlePanel, HeaderTakesThePieceHeightOr24)
{
    QTitlePanel bare(nullptr, nullptr, nullptr);
    bare.resize(200, 100);
    bare.show();
    // Without pictures there is no piece height to take, so the header falls back to 24.
    EXPECT_EQ(bare.headerPanel()->height(), 24);
    EXPECT_EQ(bare.headerPanel()->objectName(), QStringLiteral("mHeaderPanel"));
    EXPECT_EQ(bare.contentPanel()->objectName(), QStringLiteral("QTitlePanel::mContentPanel"));

    QPixmap left = solidPixmap(6, 30, kLeft);
    QPixmap right = solidPixmap(6, 30, kRight);
    QPixmap middle = solidPixmap(2, 30, kMiddle);
    QTitlePanel panel(&left, &right, &middle);
    panel.resize(200, 120);
    panel.show();
    EXPECT_EQ(panel.headerPanel()->height(), 30);
    // The content starts under the 30 pixel header and takes the remaining 120 - 30 = 90 rows.
    EXPECT_EQ(panel.contentPanel()->geometry(), QRect(0, 30, 200, 90));
    const QImage shot = render(&panel);
    EXPECT_COLOR(pixel(shot, 2, 2), kLeft);
    EXPECT_COLOR(pixel(shot, 100, 2), kMiddle);
    EXPECT_COLOR(pixel(shot, 198, 2), kRight);
    EXPECT_COLOR(pixel(shot, 0, 60), QColor(229, 233, 236)); // content border
    EXPECT_COLOR(pixel(shot, 100, 60), QColor(Qt::white));
    keepShot(shot, QStringLiteral("title_panel"));

    QImage by(200, 30, QImage::Format_RGB32);
    by.fill(Qt::black);
    QPainter p(&by);
    // Called directly on a black image, so the colour found in the last row must come from this
    // call.
    panel.onHeaderPanelPaint(&p);
    // The painter has to finish before the image is read.
    p.end();
    EXPECT_COLOR(pixel(by, 100, 29), kMiddle);
}

TEST(InfoPanel, FitsItsHeightAndFollowsItsParent)
{
    // QSignalSpy can record a signal's argument only if its type is known to the meta-type system.
    qRegisterMetaType<QResizeEvent*>();
    QWidget parent;
    parent.resize(300, 200);
    parent.show();
    QInfoPanel panel(&parent);
    panel.show();
    const int lh = panel.fontMetrics().lineSpacing();
    panel.setBorderWidth(2);
    panel.adjustSize();
    // The height is two borders, 4 pixels of padding and the text: with a border of 2 that is 8
    // plus one line.
    EXPECT_EQ(panel.height(), 2 * 2 + 4 + lh);
    panel.setBorderWidth(0);
    panel.setIcon(solidPixmap(32, 32, kLeft));
    panel.adjustSize();
    // The 32 pixel icon plus the 4 pixels of padding sets the lower limit; a taller text line may
    // exceed it.
    EXPECT_GE(panel.height(), 36);
    QSignalSpy resized(&panel, &QInfoPanel::onResize);
    parent.resize(204, 200);
    // The panel keeps 4 pixels less than its parent's width, and follows without a call to
    // adjustSize().
    EXPECT_EQ(panel.width(), 200);
    EXPECT_GE(resized.count(), 1);

    panel.setIcon(QPixmap());
    // A single word without spaces, too long for 200 pixels, so it has to break inside the word to
    // gain a second line.
    panel.setCaption(QString(40, QLatin1Char('w')));
    panel.adjustSize();
    EXPECT_GT(panel.height(), 4 + lh);
    parent.resize(5, 200); // no room for text: one line
    EXPECT_EQ(panel.height(), 4 + lh);

    parent.resize(300, 200);
    panel.setBorderWidth(1);
    panel.setBorderColor(kRight);
    QPalette pal = panel.palette();
    pal.setColor(QPalette::Window, QColor(255, 255, 232));
    panel.setPalette(pal);
    const QImage shot = render(&panel);
    EXPECT_COLOR(pixel(shot, 0, 0), kRight);
    EXPECT_COLOR(pixel(shot, 1, 1), QColor(255, 255, 232));
    keepShot(shot, QStringLiteral("info_panel"));

    // Every pixel is the panel's own: border or background, whatever the
    // border's width (it paints opaquely, so a pixel left out shows garbage).
    panel.setCaption(QString());
    for (int border : {1, 3, 6})
    {
        SCOPED_TRACE(border);
        panel.setBorderWidth(border);
        // Made anew in each pass from the current size, since the border width is part of the
        // height.
        QImage canvas(panel.size(), QImage::Format_ARGB32);
        // Magenta is not among the panel's colours, so a pixel still magenta after drawing was not
        // painted.
        canvas.fill(Qt::magenta);
        QPainter painter(&canvas);
        panel.draw(&painter, canvas.rect());
        painter.end();
        int left = 0;
        for (int y = 0; y < canvas.height(); ++y)
            for (int x = 0; x < canvas.width(); ++x)
                left += canvas.pixelColor(x, y) == QColor(Qt::magenta);
        EXPECT_EQ(left, 0);
        // The inner corner is where border and background meet: in a panel 296 wide with a border
        // of 3, column 292 is the last of the background and 293 the first of the border.
        EXPECT_COLOR(pixel(canvas, canvas.width() - border - 1, canvas.height() - border - 1),
                     QColor(255, 255, 232));
        EXPECT_COLOR(pixel(canvas, canvas.width() - border, canvas.height() - border), kRight);
    }
}

} // namespace
