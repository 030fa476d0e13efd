// The emoticon table, the chooser's grid and its mouse and keys, and keys
// turned into pictures in the conversation view but never inside markup.
#include "velmar/Vemvox-QT/browser/HtmlElements.h"
#include "velmar/Vemvox-QT/browser/QWebBrowser.h"
#include "velmar/Vemvox-QT/im/Emoticons.h"

#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTextBlock>

#include <gtest/gtest.h>

#include "Printing.h"

namespace {

// A failed assertion here leaves only this helper, so the calling test goes on and fails later on
// the picture it lacks. The suffix of the path picks the file format.
void writeImage(const QString& path, int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::yellow);
    ASSERT_TRUE(image.save(path));
}

// Opening for writing empties an existing file, which lets the table test put one bad document
// after another under the same name. The file is closed when f goes out of scope, so the bytes are
// on disk before the loader reads them.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

TEST(EmoticonGrid, RowsAndColumnsForTheCount)
{
    // The expected columns are the square root of the count rounded up, and the rows are the count
    // divided by the columns, rounded up. So 10 gives 4 columns and 3 rows with two cells free,
    // and 17 gives 5 columns and 4 rows. Zero stands apart: no columns, yet one row, so the
    // division must not be reached for it.
    const struct
    {
        int n, columns, rows;
    } cases[] = {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {9, 3, 3}, {10, 4, 3}, {12, 4, 3}, {13, 4, 4}, {16, 4, 4}, {17, 5, 4}};
    for (const auto& c : cases)
    {
        const EmoticonGrid g = emoticonGrid(c.n);
        EXPECT_EQ(g.columns, c.columns) << c.n;
        EXPECT_EQ(g.rows, c.rows) << c.n;
    }
}

TEST(EmoticonTable, ReadsItemsAndSkipsWhatCannotBeShown)
{
    QTemporaryDir dir;
    writeImage(dir.filePath(QStringLiteral("a.png")), 20, 20);
    writeImage(dir.filePath(QStringLiteral("wide.png")), 30, 12);
    writeImage(dir.filePath(QStringLiteral("abs.png")), 16, 24);
    const QString file = dir.filePath(QStringLiteral("emoticon.xml"));
    // Of the five items three are kept. The one whose picture is missing is skipped without ending
    // the load, but the element that is not an item ends it, so the item with the key "late" is
    // not read although its picture exists.
    writeFile(file, QStringLiteral("<emoticons>"
                                   "<item><filename>a.png</filename><key_mapping>:)</key_mapping><hint>Smile</hint></item>"
                                   "<item><filename>missing.png</filename><key_mapping>:(</key_mapping></item>"
                                   "<item><filename>wide.png</filename><key_mapping>:-&lt;</key_mapping></item>"
                                   "<item><filename>%1</filename><key_mapping>B)</key_mapping></item>"
                                   "<other/><item><filename>a.png</filename><key_mapping>late</key_mapping></item>"
                                   "</emoticons>")
                        .arg(dir.filePath(QStringLiteral("abs.png")))
                        .toUtf8());
    EmoticonTable table;
    EXPECT_EQ(loadEmoticonTable(file, table), 3);
    ASSERT_EQ(table.items.size(), 3u);
    EXPECT_EQ(table.items[0]->mKey, QStringLiteral(":)"));
    EXPECT_EQ(table.items[0]->mHint, QStringLiteral("Smile"));
    // A relative file name is looked up beside the XML file, not in the working directory.
    EXPECT_EQ(table.items[0]->mPath, dir.filePath(QStringLiteral("a.png")));
    EXPECT_EQ(table.items[1]->mKey, QStringLiteral(":-<"));
    // An absolute file name is used as it stands. Its index is 2 because the skipped item leaves
    // no gap.
    EXPECT_EQ(table.items[2]->mPath, dir.filePath(QStringLiteral("abs.png")));
    // One cell size for all: the largest width and height.
    EXPECT_EQ(table.maxWidth, 30);
    // The width comes from the 30 by 12 picture and the height from the 16 by 24 one, so the cell
    // is 30 by 24, a size that no single picture has.
    EXPECT_EQ(table.maxHeight, 24);

    // An empty file, one that breaks off and one with another root element. The table still holds
    // three items when the first is read, so a failed load must also empty what was there before.
    for (const QByteArray& bad : {QByteArray(), QByteArray("<emoticons><item>"), QByteArray("<smileys/>")})
    {
        writeFile(file, bad);
        EXPECT_EQ(loadEmoticonTable(file, table), 0);
        EXPECT_TRUE(table.items.empty());
    }
    EXPECT_EQ(loadEmoticonTable(dir.filePath(QStringLiteral("none.xml")), table), 0);
}

// The table is shared by the whole test program, so it is cleared before loading and again
// afterwards; otherwise a test could see the pictures of another.
class Chooser : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clearEmoticonTable();
        ensureEmoticonsLoaded(QStringLiteral(VX_SKIN_OUTPUT "/emoticons"));
        // With twelve items the grid has at least 4 columns and 3 rows, so cells 0 to 3 lie in the
        // first row and there is a cell below the first one. A failure here keeps the test body
        // from running.
        ASSERT_GE(emoticonTable().items.size(), 12u);
        owner.resize(300, 200);
        owner.show();
        chooser = new QEmoticonIconChooseForm(&owner, "chooser");
    }
    void TearDown() override { clearEmoticonTable(); }

    // Gives a point well inside a cell, in the chooser's coordinates. With 4 columns, cell 5 is
    // column 1 of row 1. The columns must not be zero, which the check in SetUp ensures.
    QPoint centre(int cell) const
    {
        const int c = chooser->cellSize();
        const int columns = chooser->grid().columns;
        return QPoint(chooser->cellPadding() + (cell % columns) * c + c / 2 - 4,
                      chooser->cellPadding() + (cell / columns) * c + c / 2 - 4);
    }

    QWidget owner;
    QEmoticonIconChooseForm* chooser = nullptr;
};

TEST_F(Chooser, OneClickChoosesPressAndMoveOnlyHighlights)
{
    const int n = static_cast<int>(emoticonTable().items.size());
    const EmoticonGrid g = chooser->grid();
    // With a padding of 8 the chooser is 12 pixels wider than its columns.
    EXPECT_EQ(chooser->width(), g.columns * chooser->cellSize() + chooser->cellPadding() + 4);
    EXPECT_EQ(chooser->cellAt(QPoint(1, 1)), -1);
    EXPECT_EQ(chooser->cellAt(centre(0)), 0);
    EXPECT_EQ(chooser->cellAt(centre(n - 1)), n - 1);
    chooser->setCellPadding(3); // ignored
    EXPECT_EQ(chooser->cellPadding(), 8);

    // Both spies stay for the whole test, so the counts below are running totals over all four
    // times the chooser opens.
    QSignalSpy chosen(chooser, &QEmoticonIconChooseForm::onIconSelected);
    QSignalSpy closed(chooser, &QEmoticonIconChooseForm::onPopupClosed);
    chooser->popupBelow(&owner);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(chooser));
    // Pressed on one, released over another: highlighted, not chosen.
    QTest::mouseMove(chooser, centre(1));
    QTest::mousePress(chooser, Qt::LeftButton, {}, centre(1));
    QTest::mouseMove(chooser, centre(2));
    QTest::mouseRelease(chooser, Qt::LeftButton, {}, centre(2));
    // The highlight follows the pointer to the second cell although the button went down on the
    // first.
    EXPECT_EQ(chooser->hoveredCell(), 2);
    EXPECT_TRUE(chooser->isVisible());
    EXPECT_EQ(chosen.count(), 0);
    // A click on one chooses it and closes the chooser, which is kept.
    QTest::mouseClick(chooser, Qt::LeftButton, {}, centre(2));
    ASSERT_EQ(chosen.count(), 1);
    // Compares addresses: the signal carries a pointer to the table's own item, not a copy, so it
    // is good only until the table is cleared.
    EXPECT_EQ(chosen.at(0).at(0).value<const CEmotIconInfo*>(), emoticonTable().items[2].get());
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(chooser->isVisible());

    // A click outside closes it without a choice; so does Escape.
    chooser->popupBelow(&owner);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(chooser));
    QTest::mouseMove(chooser, centre(3));
    // The position is relative to the chooser and lies 40 pixels past its right edge. As an open
    // popup it still receives the click.
    QTest::mouseClick(chooser, Qt::LeftButton, {}, QPoint(chooser->width() + 40, 5));
    EXPECT_FALSE(chooser->isVisible());
    chooser->popupBelow(&owner);
    QTest::keyClick(chooser, Qt::Key_Escape);
    EXPECT_EQ(chosen.count(), 1);
    // One close from the choice, one from the click outside and one from Escape.
    EXPECT_EQ(closed.count(), 3);
    // The keyboard chooses too.
    chooser->popupBelow(&owner);
    // The first Right only enters the grid at cell 0, and Down then adds one row, which gives the
    // index g.columns expected below. The highlight from the earlier opening is not carried over,
    // or the choice would land further on.
    QTest::keyClick(chooser, Qt::Key_Right);
    QTest::keyClick(chooser, Qt::Key_Down);
    QTest::keyClick(chooser, Qt::Key_Return);
    ASSERT_EQ(chosen.count(), 2);
    EXPECT_EQ(chosen.at(1).at(0).value<const CEmotIconInfo*>(), emoticonTable().items[g.columns].get());
}

TEST(EmoticonView, KeysBecomePicturesInTextOnly)
{
    // The keys are written in plain characters, not as HTML entities: "<3" has to match text that
    // arrives as "&lt;3".
    const QWebBrowser::Replacements pairs = {{QStringLiteral(":)"), QStringLiteral("<img src=\"s\" />")},
                                             {QStringLiteral(":'("), QStringLiteral("<img src=\"c\" />")},
                                             {QStringLiteral("<3"), QStringLiteral("<img src=\"h\" />")}};
    // Text is compared after its entities are decoded and is escaped again on the way out, so
    // "&#39;" comes back as a plain quote while "&amp;" stays. Attribute values and comments come
    // back unchanged, even where they hold a key.
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"hi :) there", "hi <img src=\"s\" /> there"},
        {"<a href=\"http://x.test/:)\" title=':)'>:)</a>", "<a href=\"http://x.test/:)\" title=':)'><img src=\"s\" /></a>"},
        {"<div id=':)'><!-- :) --></div>", "<div id=':)'><!-- :) --></div>"},
        {"sad &#39;? :&#39;( and &lt;3 &amp; x", "sad '? <img src=\"c\" /> and <img src=\"h\" /> &amp; x"},
        {"<b x=\":)\"", "<b x=\":)\""}, // an unfinished tag is no text
    };
    for (const auto& c : cases)
        EXPECT_EQ(replaceInTextNodes(QString::fromUtf8(c.in), pairs), QString::fromUtf8(c.out)) << c.in;
}

TEST(EmoticonView, TheViewShowsTheProgramsPicturesAndKeepsItsSize)
{
    QTemporaryDir dir;
    writeImage(dir.filePath(QStringLiteral("s.png")), 40, 40);
    // A picture of twice the size lies beside the first, so a width of 40 below shows that the
    // table's size counts and not that of the larger file.
    writeImage(dir.filePath(QStringLiteral("s@2x.png")), 80, 80);
    writeFile(dir.filePath(QStringLiteral("emoticon.xml")),
              "<emoticons><item><filename>s.png</filename><key_mapping>:)</key_mapping></item></emoticons>");
    clearEmoticonTable();
    ensureEmoticonsLoaded(dir.path());
    QWebBrowser view(true, QString());
    registerEmoticonImages(&view);
    view.resize(300, 200);
    view.show();
    ASSERT_TRUE(view.appendHtml(QStringLiteral("<div>a :) b</div>")));
    ASSERT_TRUE(view.appendHtml(QStringLiteral("<div>c</div>")));
    QTextBrowser* html = view.htmlView();
    // U+FFFC is the character Qt's text document holds in place of an image, and simplified()
    // turns the break between the two blocks into one space.
    EXPECT_EQ(html->toPlainText().simplified(), QStringLiteral("a \uFFFC b c"));
    // The picture came from the program, at its size in the table.
    const QTextBlock first = html->document()->begin();
    // Stays invalid if the first block holds no image, which the assertion after the loop catches
    // before the format is read.
    QTextFragment image;
    for (auto it = first.begin(); !it.atEnd(); ++it)
        if (it.fragment().charFormat().isImageFormat())
            image = it.fragment();
    ASSERT_TRUE(image.isValid());
    EXPECT_EQ(image.charFormat().toImageFormat().width(), 40);
    // The image name in the document must lead back to picture data that the document can supply.
    EXPECT_FALSE(html->document()->resource(QTextDocument::ImageResource,
                                            QUrl(image.charFormat().toImageFormat().name())).isNull());
    clearEmoticonTable();
}

} // namespace
