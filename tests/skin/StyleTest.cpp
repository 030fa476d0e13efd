// The program's style: skinned progress contents and scroll bars, invisible
// splitter handles, and the style plug-in (linked in, and loaded from disk).
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/skin/QVemvoxStyle.h"
#include "velmar/Vemvox-QT/skin/QZlibDir.h"

#include "tests/peers/process/TempDir.h"
#include "tests/skin/SkinTestSupport.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPainter>
#include <QPluginLoader>
#include <QStyleFactory>
#include <QStyleOption>
#include <QStylePlugin>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Each test gets a style of its own, drawn from an archive written into a temporary directory. The
// images are flat colours, so a test can tell from a single pixel which image was painted. The
// archive path is static state of QVemvoxStyle that outlives the object, so it is set before every
// test and reset after it.
class StyleTest : public testing::Test
{
protected:
    void SetUp() override
    {
        SkinXmlWriter xml;
        xml.addResource("sb_bar_bg", "tIMG", testPng(16, 16, 1, true, QColor(200, 200, 200)));
        xml.addResource("sb_bar", "tIMG", testPng(16, 16, 1, true, QColor(100, 100, 100)));
        // The arrow images hold four frames of 16 by 16 pixels, one above the other, which is what
        // the trailing 1, 4 matches. testPng fills frame i with red 10 * i + 5, so the frames read
        // 5, 15, 25 and 35 from top to bottom.
        xml.addResource("sb_arrow_up", "tIMG", testPng(16, 64, 4), 1, 4);
        xml.addResource("sb_arrow_down", "tIMG", testPng(16, 64, 4), 1, 4);
        xml.addResource("progressBar_Small_Background", "tIMG", testPng(8, 10, 1, true, Qt::white));
        xml.addResource("progressBar_Small_determine", "tIMG", testPng(8, 10, 1, true, Qt::blue));
        xml.addResource("progressBar_Small_determine_disabled", "tIMG", testPng(8, 10, 1, true, Qt::gray));
        QZlibDirWriter w;
        w.addMember("vemvoxstyle.xml", xml.toXml());
        const QString path = QString::fromStdString(mDir.file("vemvoxstyle.dir"));
        // A fatal failure here leaves SetUp early, and GoogleTest then skips the test body, so no
        // test runs with a null mStyle.
        ASSERT_TRUE(w.write(path));
        // The path has to be set before the style is constructed on the next line.
        QVemvoxStyle::useResourcesForTesting(path);
        mStyle = std::make_unique<QVemvoxStyle>();
    }
    // Without this reset the path would stay set for later tests in the same process, among them
    // the one that expects no archive.
    void TearDown() override { QVemvoxStyle::resetResourcesForTesting(); }

    // Draws a progress bar's contents and counts the runs of chunk colour on a row.
    int chunks(int progress, int maximum, int width, bool enabled, int* lastBlue = nullptr)
    {
        // The bar is two pixels wider than `width` because the contents are drawn inside a
        // one-pixel border. `width` is therefore the inner width, covering x = 1 to x = width.
        QImage image(width + 2, 12, QImage::Format_ARGB32);
        image.fill(Qt::black);
        QPainter p(&image);
        QStyleOptionProgressBar option;
        option.rect = QRect(0, 0, width + 2, 12);
        option.minimum = 0;
        option.maximum = maximum;
        option.progress = progress;
        option.state = enabled ? QStyle::State_Enabled : QStyle::State_None;
        mStyle->drawControl(QStyle::CE_ProgressBarContents, &option, &p);
        // The painter is ended before any pixel is read, so that all its drawing has reached the
        // image.
        p.end();
        // Disabled bars have a chunk image of their own, which SetUp makes grey, so the colour
        // searched for also proves which image was chosen.
        const QColor chunk = enabled ? QColor(Qt::blue) : QColor(Qt::gray);
        int runs = 0;
        bool in = false;
        for (int x = 0; x < image.width(); ++x)
        {
            const bool c = image.pixelColor(x, 5) == chunk;
            // A run is counted at its first pixel only. The chunks are 8 pixels wide with 2 pixels
            // between them, and those gaps are what keep neighbouring runs apart.
            if (c && !in)
                ++runs;
            // `lastBlue` is written only when a chunk pixel is found, so the caller's starting
            // value survives if there is none.
            if (c && lastBlue)
                *lastBlue = x;
            in = c;
        }
        return runs;
    }

    // Declared before mStyle and so destroyed after it: the directory object outlives the style
    // that was given a path inside it.
    vxtest::TempDir mDir;
    std::unique_ptr<QVemvoxStyle> mStyle;
};

TEST_F(StyleTest, ProgressContentsAreChunksTwoPixelsApart)
{
    ASSERT_TRUE(mStyle->hasProgressImages());
    // Half of the inner 100 pixels is f = 50. Chunks start every 10 pixels, and adding 9 before
    // dividing rounds up, so (50 + 9) / 10 gives 5.
    EXPECT_EQ(chunks(50, 100, 100, true), 5); // f = 50, n = 59 / 10
    EXPECT_EQ(chunks(0, 100, 100, true), 0);
    EXPECT_EQ(chunks(0, 0, 100, true), 0); // no total, no filled part
    EXPECT_EQ(chunks(50, 100, 100, false), 5);
    // At 100 % the last chunk is narrowed to the inner rectangle's right edge.
    int last = -1;
    // Here f = 105 and (105 + 9) / 10 gives 11 chunks. The eleventh starts at x = 1 + 100 = 101
    // and has room for 5 of its 8 pixels, so the last blue pixel is at 105.
    EXPECT_EQ(chunks(100, 100, 105, true, &last), 11);
    EXPECT_EQ(last, 105);
}

TEST_F(StyleTest, PressedScrollBarArrowShowsTheThirdFrame)
{
    ASSERT_TRUE(mStyle->hasScrollBarImages());
    QStyleOptionSlider option;
    option.rect = QRect(0, 0, 16, 120);
    option.orientation = Qt::Vertical;
    option.minimum = 0;
    option.maximum = 100;
    option.pageStep = 10;
    option.subControls = QStyle::SC_All;
    option.state = QStyle::State_Enabled | QStyle::State_Sunken;
    // State_Sunken applies to the whole option. The active subcontrol says which part is pressed,
    // so only the upper arrow may change its frame.
    option.activeSubControls = QStyle::SC_ScrollBarSubLine;
    QImage image(16, 120, QImage::Format_ARGB32);
    image.fill(Qt::black);
    QPainter p(&image);
    mStyle->drawComplexControl(QStyle::CC_ScrollBar, &option, &p);
    p.end();
    // The arrow positions are asked of the style itself, so the test does not depend on its
    // layout. Sampling two pixels inside the corner keeps clear of the edges.
    const QRect sub = mStyle->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSubLine, nullptr);
    const QRect add = mStyle->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddLine, nullptr);
    EXPECT_EQ(image.pixelColor(sub.topLeft() + QPoint(2, 2)), QColor(25, 0, 0)); // frame 2
    EXPECT_EQ(image.pixelColor(add.topLeft() + QPoint(2, 2)), QColor(5, 0, 0));  // frame 0
}

TEST_F(StyleTest, SplitterHandlesAreNotDrawn)
{
    QImage image(10, 40, QImage::Format_ARGB32);
    image.fill(Qt::green);
    QPainter p(&image);
    QStyleOption option;
    option.rect = image.rect();
    // The mouse-over state is set so that a hover highlight would show up as well. The handle must
    // leave the green background untouched in either case.
    option.state = QStyle::State_Enabled | QStyle::State_MouseOver;
    mStyle->drawControl(QStyle::CE_Splitter, &option, &p);
    p.end();
    for (int y = 0; y < 40; y += 5)
        EXPECT_EQ(image.pixelColor(5, y), QColor(Qt::green));
}

TEST_F(StyleTest, MenuItemsThatCannotActLookSo)
{
    // Menus get one text colour for every state (as the program's do).
    const auto draw = [&](bool enabled, bool selected) {
        QImage image(160, 22, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter p(&image);
        QStyleOptionMenuItem option;
        option.rect = image.rect();
        option.menuItemType = QStyleOptionMenuItem::Normal;
        option.text = QStringLiteral("Sign Out");
        option.maxIconWidth = 16;
        // setColor without a colour group sets the role for all groups, the disabled one included.
        // The palette alone would thus give black text in every state, and any grey found below
        // must come from the style.
        option.palette.setColor(QPalette::Text, Qt::black);
        option.palette.setColor(QPalette::WindowText, Qt::black);
        option.palette.setColor(QPalette::ButtonText, Qt::black);
        option.palette.setColor(QPalette::Window, Qt::white);
        option.palette.setColor(QPalette::Light, Qt::white);
        option.state = (enabled ? QStyle::State_Enabled : QStyle::State_None) |
                       (selected ? QStyle::State_Selected : QStyle::State_None);
        if (!enabled)
            option.palette.setCurrentColorGroup(QPalette::Disabled);
        mStyle->drawControl(QStyle::CE_MenuItem, &option, &p);
        p.end();
        return image;
    };
    // On a white background the smallest grey value belongs to the core of the text, since
    // smoothed glyph edges are lighter. It therefore stands for the text colour without the test
    // knowing where the glyphs lie.
    const auto darkest = [](const QImage& image) {
        int least = 255;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                least = std::min(least, qGray(image.pixel(x, y)));
        return least;
    };
    EXPECT_LT(darkest(draw(true, false)), 40) << "enabled text is black";
    // The image is kept because it is used twice: for the brightness limits and for the
    // pixel-by-pixel comparison with a selected disabled item.
    const QImage off = draw(false, false);
    EXPECT_GT(darkest(off), 90) << "disabled text is grey";
    EXPECT_LT(darkest(off), 200) << "but still there";
    // Under the pointer a disabled item does not light up.
    EXPECT_EQ(draw(false, true), off);
}

TEST(StyleWithoutArchive, ScrollBarsFallBackAndProgressBarsStayEmpty)
{
    QVemvoxStyle::resetResourcesForTesting();
    QVemvoxStyle style; // no archive beside the test program
    EXPECT_FALSE(style.hasScrollBarImages());
    EXPECT_FALSE(style.hasProgressImages());
    QImage image(50, 12, QImage::Format_ARGB32);
    image.fill(Qt::black);
    QPainter p(&image);
    QStyleOptionProgressBar option;
    option.rect = image.rect();
    // The minimum stays at its default of 0, so 10 of 10 is a full bar. Any filled part would
    // cover the middle pixel, which has to stay black.
    option.maximum = 10;
    option.progress = 10;
    option.state = QStyle::State_Enabled;
    style.drawControl(QStyle::CE_ProgressBarContents, &option, &p);
    p.end();
    EXPECT_EQ(image.pixelColor(25, 6), QColor(Qt::black));
}

TEST(StylePlugin, LinkedInPluginCreatesTheStyleByName)
{
    bool found = false;
    for (const QString& key : QStyleFactory::keys())
        found = found || key.compare("Vemvox", Qt::CaseInsensitive) == 0;
    EXPECT_TRUE(found);
    // The factory hands ownership to the caller, hence the unique_ptr.
    std::unique_ptr<QStyle> style(QStyleFactory::create("Vemvox"));
    ASSERT_NE(style, nullptr);
    EXPECT_NE(qobject_cast<QVemvoxStyle*>(style.get()), nullptr);
}

TEST(StylePlugin, InstalledPluginLoadsFromDisk)
{
    // VX_STYLE_PLUGIN must expand to a string literal, because QStringLiteral builds its data at
    // compile time.
    QPluginLoader loader(QStringLiteral(VX_STYLE_PLUGIN));
    ASSERT_TRUE(loader.load()) << loader.errorString().toStdString();
    // Qt wraps the plug-in's own JSON in an object under "MetaData", so "Keys" is looked up one
    // level down.
    EXPECT_EQ(loader.metaData().value("MetaData").toObject().value("Keys").toArray().first().toString(), "Vemvox");
    // The instance belongs to the loader and is not deleted here, unlike the style created from
    // it.
    auto* plugin = qobject_cast<QStylePlugin*>(loader.instance());
    ASSERT_NE(plugin, nullptr);
    std::unique_ptr<QStyle> style(plugin->create("Vemvox"));
    ASSERT_NE(style, nullptr);
    // Comparing the class name as text does not require the program and the loaded library to
    // share one meta-object, as a qobject_cast would.
    EXPECT_STREQ(style->metaObject()->className(), "QVemvoxStyle");
    EXPECT_EQ(plugin->create("Windows"), nullptr);
}

} // namespace
