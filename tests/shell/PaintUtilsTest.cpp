/*
 * Checks text fitting, pixmap painting and small widget helpers by their visible results. Text
 * tests measure with the application's own font and derive their limits from those measurements,
 * so they hold whatever font the machine has. Painting tests start from a black surface and read
 * single pixels back, which shows both what was painted and where it stops. The widget tests look
 * at positions, palettes and item ownership after each helper has run.
 */
#include "velmar/Vemvox-QT/shell/PaintUtils.h"
#include "velmar/Vemvox-QT/shell/WidgetUtils.h"

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QTreeWidget>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

QFontMetrics metrics()
{
    return QFontMetrics(QApplication::font());
}

TEST(ElideText, KeepsWhatFitsAndCutsTheRest)
{
    const QFontMetrics fm = metrics();
    const QString text = QStringLiteral("Alice Wonderland");
    // Starts as true, so the false expected below proves that the function writes the flag when
    // nothing is cut.
    bool elided = true;
    EXPECT_EQ(elideText(fm, text, fm.horizontalAdvance(text), &elided), text);
    EXPECT_FALSE(elided);

    // Text exactly as wide as the limit is kept whole, but a shortened one must stay below it,
    // dots included. Chopping the three dots leaves the part that must be an unchanged start of
    // the text.
    const int max = fm.horizontalAdvance(text) / 2;
    const QString cut = elideText(fm, text, max, &elided);
    EXPECT_TRUE(elided);
    EXPECT_TRUE(cut.endsWith(QLatin1String("...")));
    EXPECT_LT(fm.horizontalAdvance(cut), max);
    EXPECT_TRUE(text.startsWith(cut.chopped(3)));

    // When not even the dots fit they are returned anyway, so the result can be wider than the
    // limit. Empty text stays empty and gets no dots.
    EXPECT_EQ(elideText(fm, text, 1, &elided), QStringLiteral("..."));
    EXPECT_EQ(elideText(fm, QString(), 0), QString());
}

TEST(WrapText, LinesStayNarrowerThanTheWidthAndTheWalkEnds)
{
    const QFontMetrics fm = metrics();
    const QString fits = QStringLiteral("short");
    EXPECT_EQ(wrapTextToWidth(fm, fm.horizontalAdvance(fits), fits), fits);

    const QString text = QStringLiteral("The quick brown fox jumps over the lazy dog");
    const int width = fm.horizontalAdvance(QStringLiteral("quick brown"));
    QStringList lines;
    splitTextToWidth(fm, width, text, lines);
    ASSERT_GT(lines.size(), 1);
    for (const QString& line : lines)
        EXPECT_LT(fm.horizontalAdvance(line), width) << line.toStdString();
    // Joining the pieces with nothing between them gives the text back, so the split drops no
    // character, not even the spaces at the breaks.
    EXPECT_EQ(lines.join(QString()), text);
    EXPECT_FALSE(wrapTextToWidth(fm, width, text).endsWith(QLatin1Char('\n')));

    // Every character is wider than the line: one character a line, and it ends.
    splitTextToWidth(fm, 1, QStringLiteral("abc"), lines);
    EXPECT_EQ(lines, QStringList({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));

    // A surrogate pair is never split.
    const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80\xf0\x9f\x98\x80");
    // The two emoji take four UTF-16 units. Cutting by unit would give four lines, each with half
    // a character.
    splitTextToWidth(fm, 1, emoji, lines);
    EXPECT_EQ(lines.size(), 2);

    const QString word(4000, QLatin1Char('m'));
    splitTextToWidth(fm, 200, word, lines);
    EXPECT_EQ(lines.join(QString()), word);
}

// The target is 20 wide: left covers x 0 to 2, right covers 18 and 19 (20 - 2), and the one-pixel
// middle is repeated over 3 to 17. The pixels tested are the ones on both sides of each seam. Note
// the argument order: left, right, middle.
TEST(ThreePartPixmaps, PiecesLandAtTheirEdges)
{
    QPixmap left(3, 4), right(2, 4), middle(1, 4);
    left.fill(Qt::red);
    right.fill(Qt::blue);
    middle.fill(Qt::yellow);
    QPixmap target(20, 4);
    target.fill(Qt::black);
    drawThreePartBackground(left, right, middle, target);
    const QImage img = target.toImage();
    EXPECT_EQ(img.pixelColor(0, 0), QColor(Qt::red));
    EXPECT_EQ(img.pixelColor(2, 3), QColor(Qt::red));
    EXPECT_EQ(img.pixelColor(3, 1), QColor(Qt::yellow));
    EXPECT_EQ(img.pixelColor(17, 2), QColor(Qt::yellow));
    EXPECT_EQ(img.pixelColor(18, 0), QColor(Qt::blue));
    EXPECT_EQ(img.pixelColor(19, 3), QColor(Qt::blue));
}

TEST(PaintItemLabel, FillsTheSelectionAndLeavesTheRestWhite)
{
    QImage img(200, 20, QImage::Format_RGB32);
    img.fill(Qt::black);
    {
        // The block ends the painter before the image is read.
        QPainter painter(&img);
        paintItemLabel(&painter, QPalette(), QRect(0, 0, 200, 20), QStringLiteral("Bob"),
                       QStringLiteral("(2)"), QFont(), 2, true, 20, 2, nullptr, QColor(10, 200, 10),
                       Qt::black);
    }
    EXPECT_EQ(img.pixelColor(5, 10), QColor(Qt::white));  // before the selection
    EXPECT_EQ(img.pixelColor(18, 0), QColor(0, 33, 99));  // its outline
    EXPECT_EQ(img.pixelColor(195, 10), QColor(Qt::white)); // after it
    bool filled = false;
    // Scans a stretch of the row just inside the outline and is content with one pixel in the fill
    // colour, since the width of the selection depends on the font.
    for (int x = 19; x < 60; ++x)
        filled = filled || img.pixelColor(x, 1) == QColor(10, 200, 10);
    EXPECT_TRUE(filled);
}

TEST(WidgetHelpers, CentreHonoursTheRectangleOrigin)
{
    QWidget w;
    w.resize(100, 50);
    centerInRect(&w, QRect(200, 100, 400, 300));
    // x = 200 + (400 - 100) / 2 = 350 and y = 100 + (300 - 50) / 2 = 225. In the next case the
    // spare pixel is lost in integer division: (101 - 100) / 2 = 0.
    EXPECT_EQ(w.pos(), QPoint(350, 225));
    centerInRect(&w, QRect(0, 0, 101, 51));
    EXPECT_EQ(w.pos(), QPoint(0, 0));
}

TEST(WidgetHelpers, MenusColoursAndTrees)
{
    QWidget parent;
    QMenu* menu = createPopupMenu(&parent, QStringLiteral("contactMenu"));
    EXPECT_EQ(menu->parent(), &parent);
    EXPECT_EQ(menu->objectName(), QStringLiteral("contactMenu"));
    EXPECT_EQ(menu->palette().color(QPalette::WindowText), systemColor(ColorMenuText));
    // Every menu made here greys its disabled items.
    EXPECT_EQ(menu->palette().color(QPalette::Disabled, QPalette::WindowText), systemColor(ColorGrayText));
    EXPECT_NE(menu->palette().color(QPalette::Disabled, QPalette::Text),
              menu->palette().color(QPalette::Active, QPalette::Text));
    QFont big = parent.font();
    big.setPointSize(31);
    applyToChildPopupMenus(&parent, big);
    EXPECT_EQ(menu->font().pointSize(), 31);

    QPalette palette;
    // Reads back the disabled and inactive groups, because setting the active one alone would
    // leave a list without focus in its old colours.
    setHighlightColors(palette, Qt::red, Qt::green);
    EXPECT_EQ(palette.color(QPalette::Disabled, QPalette::Highlight), QColor(Qt::red));
    EXPECT_EQ(palette.color(QPalette::Inactive, QPalette::HighlightedText), QColor(Qt::green));

    QTreeWidget view;
    auto* a = new QTreeWidgetItem(&view, {QStringLiteral("a")});
    auto* b = new QTreeWidgetItem(&view, {QStringLiteral("b")});
    auto* child = new QTreeWidgetItem(a, {QStringLiteral("a1")});
    new QTreeWidgetItem(child, {QStringLiteral("a1x")});
    // Taken items no longer belong to the view, so the caller must delete them; qDeleteAll does
    // that below.
    const QList<QTreeWidgetItem*> taken = takeTopLevelItems(&view);
    EXPECT_EQ(taken, (QList<QTreeWidgetItem*>{a, b}));
    EXPECT_EQ(view.topLevelItemCount(), 0);
    // Deletes the whole subtree below `a` but not `a` itself, so `child` must not be used after
    // this.
    deleteListViewChildren(a);
    EXPECT_EQ(a->childCount(), 0);
    qDeleteAll(taken);
    EXPECT_TRUE(takeTopLevelItems(nullptr).isEmpty());
    deleteListViewChildren(nullptr);
}

} // namespace
