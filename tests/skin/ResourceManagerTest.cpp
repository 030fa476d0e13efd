// The skin resource manager: skin XML read into the four tables, look-ups by type,
// and the archives found only where the installation keeps them.
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/skin/QZlibDir.h"
#include "velmar/Vemvox-QT/skin/SkinFolders.h"

#include "tests/peers/process/TempDir.h"
#include "tests/skin/SkinTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QMovie>

#include <gtest/gtest.h>

#include <zlib.h>

namespace {

QByteArray resource(const QString& attributes, const QByteArray& data)
{
    return "<IMAGE_RESOURCE_FILE " + attributes.toLatin1() + "><DATA>" + data + "</DATA></IMAGE_RESOURCE_FILE>";
}

QByteArray skin(const QByteArray& header, const QByteArray& body)
{
    return "<SKIN>" + header + body + "</SKIN>";
}

TEST(ResourceManager, TablesFrameSizesAndAttributes)
{
    const QByteArray strip = testPng(20, 80).toHex();
    const QByteArray wide = testPng(80, 20).toHex();
    const QByteArray xml = skin("<HEADER><BACKGROUND_COLOR>16777215</BACKGROUND_COLOR></HEADER>",
        resource("RESOURCE_ID=\"plain\" TYPE_ID=\"tIMG\"", testPng(7, 9).toHex())
        + resource("RESOURCE_ID=\"v4\" TYPE_ID=\"tIBN\" ORIENTATION=\"1\" IMAGE_COUNT=\"4\"", strip)
        + resource("RESOURCE_ID=\"h4\" TYPE_ID=\"tIBR\" ORIENTATION=\"0\" IMAGE_COUNT=\"4\"", wide)
        + resource("RESOURCE_ID=\"same\" TYPE_ID=\"tIMG\"", testPng(1, 1).toHex())
        + resource("RESOURCE_ID=\"same\" TYPE_ID=\"tIMG\"", testPng(2, 2).toHex())
        + resource("RESOURCE_ID=\"same\" TYPE_ID=\"tIBN\"", testPng(3, 3).toHex())
        + resource("RESOURCE_ID=\"ignored\" TYPE_ID=\"timg\"", testPng(4, 4).toHex())
        + resource("RESOURCE_ID=\"zero\" TYPE_ID=\"tIMG\" IMAGE_COUNT=\"0\"", testPng(6, 6).toHex())
        + resource("RESOURCE_ID=\"nan\" TYPE_ID=\"tIMG\" IMAGE_COUNT=\"four\" ORIENTATION=\"1\"", testPng(6, 6).toHex())
        + resource("RESOURCE_ID=\"odd\" TYPE_ID=\"tIMG\"", testPng(5, 5).toHex() + "A")
        + resource("RESOURCE_ID=\"junk\" TYPE_ID=\"tIMG\"", "0011zz")
        + resource("RESOURCE_ID=\"notimage\" TYPE_ID=\"tIMG\"", "00112233"));
    auto m = QResourceManager::fromXml(xml);
    ASSERT_TRUE(m->isLoaded());
    EXPECT_EQ(m->backgroundColor(), QColor(255, 255, 255));

    ASSERT_NE(m->pixmap("plain"), nullptr);
    EXPECT_EQ(m->image("plain")->frameWidth(), 7);
    EXPECT_EQ(m->image("plain")->frameHeight(), 9);
    EXPECT_EQ(m->buttonImage("v4")->frameWidth(), 20);
    EXPECT_EQ(m->buttonImage("v4")->frameHeight(), 20);
    EXPECT_EQ(m->borderImage("h4")->frameWidth(), 20);
    EXPECT_EQ(m->borderImage("h4")->frameHeight(), 20);
    // Tables are separate; the later of two resources of one table wins.
    EXPECT_EQ(m->pixmap("v4"), nullptr);
    EXPECT_EQ(m->buttonPixmap("plain"), nullptr);
    EXPECT_EQ(m->pixmap("same")->width(), 2);
    EXPECT_EQ(m->buttonPixmap("same")->width(), 3);
    EXPECT_EQ(m->image("ignored"), nullptr);
    EXPECT_EQ(m->movie("plain"), nullptr);
    // A count that is no number or below 1 counts as 1.
    EXPECT_EQ(m->image("zero")->imageCount(), 1);
    EXPECT_EQ(m->image("zero")->frameWidth(), 6);
    EXPECT_EQ(m->image("nan")->imageCount(), 1);
    EXPECT_EQ(m->image("nan")->frameHeight(), 6);
    // An odd last digit is ignored; other characters make no picture.
    EXPECT_FALSE(m->pixmap("odd")->isNull());
    ASSERT_NE(m->image("junk"), nullptr);
    EXPECT_TRUE(m->pixmap("junk")->isNull());
    EXPECT_EQ(m->image("junk")->frameWidth(), 0);
    EXPECT_TRUE(m->pixmap("notimage")->isNull());
    EXPECT_EQ(m->ids(QResourceManager::ButtonImage), QStringList({"same", "v4"}));
}

TEST(ResourceManager, HeaderRules)
{
    // The last colour wins; 255 is pure blue.
    auto two = QResourceManager::fromXml(
        skin("<HEADER><BACKGROUND_COLOR>16777215</BACKGROUND_COLOR><BACKGROUND_COLOR>255</BACKGROUND_COLOR></HEADER>", ""));
    EXPECT_EQ(two->backgroundColor(), QColor(0, 0, 255));
    // HEADER that is not the first child is not read.
    auto late = QResourceManager::fromXml(
        skin(resource("RESOURCE_ID=\"a\" TYPE_ID=\"tIMG\"", testPng(2, 2).toHex())
                 + "<HEADER><BACKGROUND_COLOR>255</BACKGROUND_COLOR></HEADER>", ""));
    EXPECT_FALSE(late->backgroundColor().isValid());
    EXPECT_NE(late->pixmap("a"), nullptr);
    // XML that does not parse leaves the manager empty and says why.
    auto broken = QResourceManager::fromXml("<SKIN><HEADER>");
    EXPECT_FALSE(broken->isLoaded());
    EXPECT_FALSE(broken->errorText().isEmpty());
    EXPECT_EQ(broken->pixmap("a"), nullptr);
}

// A skin's pictures are decoded when first asked for, not with the skin: the
// frame sizes come from the files' headers until then, and a file whose body
// turns out broken then has no picture and no size.
TEST(ResourceManager, PicturesAreDecodedOnFirstUse)
{
    const QByteArray whole = testPng(40, 10);
    const QByteArray cut = whole.left(whole.size() - 24); // the image data cut short
    auto m = QResourceManager::fromXml(
        skin("", resource("RESOURCE_ID=\"strip\" TYPE_ID=\"tIBN\" IMAGE_COUNT=\"4\"", whole.toHex()) +
                     resource("RESOURCE_ID=\"cut\" TYPE_ID=\"tIMG\"", cut.toHex())));
    QResourcePixmap* strip = m->buttonImage("strip");
    ASSERT_NE(strip, nullptr);
    EXPECT_FALSE(strip->isDecoded());
    EXPECT_EQ(strip->frameWidth(), 10);
    EXPECT_EQ(strip->frameHeight(), 10);
    EXPECT_FALSE(strip->isDecoded()) << "the sizes decoded the picture";
    const QPixmap* picture = m->buttonPixmap("strip");
    EXPECT_TRUE(strip->isDecoded());
    ASSERT_FALSE(picture->isNull());
    EXPECT_EQ(picture->size(), QSize(40, 10));
    EXPECT_EQ(m->buttonPixmap("strip"), picture) << "the picture moved";
    EXPECT_EQ(picture->toImage().pixelColor(0, 0), QImage::fromData(whole).convertToFormat(picture->toImage().format()).pixelColor(0, 0));

    QResourcePixmap* broken = m->image("cut");
    ASSERT_NE(broken, nullptr);
    EXPECT_EQ(broken->frameWidth(), 40);
    EXPECT_TRUE(m->pixmap("cut")->isNull());
    EXPECT_EQ(broken->frameWidth(), 0);
    EXPECT_EQ(broken->frameHeight(), 0);
}

TEST(ResourceManager, MoviesAndHugeImagesAreHandled)
{
    // A PNG header claiming 100000 x 100000 pixels is refused before decoding.
    QByteArray huge = testPng(4, 4);
    huge[16] = 0; huge[17] = 1; huge[18] = static_cast<char>(0x86); huge[19] = static_cast<char>(0xA0);
    huge[20] = 0; huge[21] = 1; huge[22] = static_cast<char>(0x86); huge[23] = static_cast<char>(0xA0);
    const quint32 crc = static_cast<quint32>(crc32(0, reinterpret_cast<const Bytef*>(huge.constData() + 12), 17));
    for (int i = 0; i < 4; ++i)
        huge[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
    auto m = QResourceManager::fromXml(skin("", resource("RESOURCE_ID=\"huge\" TYPE_ID=\"tIMG\"", huge.toHex())
                                                + resource("RESOURCE_ID=\"m\" TYPE_ID=\"tMOV\"", testPng(3, 3).toHex())));
    ASSERT_NE(m->image("huge"), nullptr);
    EXPECT_TRUE(m->pixmap("huge")->isNull());
    ASSERT_NE(m->movie("m"), nullptr);
    EXPECT_TRUE(m->movie("m")->isValid());
}

class SkinArchives : public testing::Test
{
protected:
    void TearDown() override
    {
        qunsetenv("VEMVOX_PORTABLE");
        resetProgramDriveTypeForTesting();
        for (const QString& folder : mMade)
            QDir(folder).removeRecursively();
    }
    // Makes a folder beside the test program (the program folder of portable mode).
    QString besideProgram(const QString& folder)
    {
        const QString path = QCoreApplication::applicationDirPath() + "/" + folder;
        QDir().mkpath(path);
        mMade << path;
        return path;
    }
    static void writeSkin(const QString& path, const QByteArray& member, const QByteArray& xml)
    {
        QZlibDirWriter w;
        w.addMember(member, xml);
        ASSERT_TRUE(w.write(path));
    }
    QStringList mMade;
};

TEST_F(SkinArchives, MissingArchiveOrMemberGivesAnEmptyManager)
{
    vxtest::TempDir dir;
    QResourceManager missing(QString::fromStdString(dir.file("none.dir")), "x.xml");
    EXPECT_FALSE(missing.isLoaded());
    EXPECT_EQ(missing.pixmap("anything"), nullptr);
    EXPECT_FALSE(missing.backgroundColor().isValid());

    const QString path = QString::fromStdString(dir.file("skin.dir"));
    writeSkin(path, "Other.xml", skin("<HEADER><BACKGROUND_COLOR>1</BACKGROUND_COLOR></HEADER>", ""));
    QResourceManager noMember(path, "VemvoxSkin.xml");
    EXPECT_FALSE(noMember.isLoaded());
    EXPECT_EQ(noMember.errorText(), "File open failed: VemvoxSkin.xml");
    EXPECT_FALSE(noMember.backgroundColor().isValid());

    QResourceManager good(path, "Other.xml");
    EXPECT_TRUE(good.isLoaded());
    EXPECT_EQ(good.backgroundColor(), QColor(0, 0, 1));
}

TEST_F(SkinArchives, FoundBesideTheProgramOnlyInPortableMode)
{
    qputenv("VEMVOX_PORTABLE", "1");
    resetProgramDriveTypeForTesting();
    const QString programDir = QCoreApplication::applicationDirPath() + "/";
    EXPECT_EQ(skinSearchFolders(), QStringList({programDir}));

    qputenv("VEMVOX_PORTABLE", "0");
    resetProgramDriveTypeForTesting();
    const QStringList installed = skinSearchFolders();
    ASSERT_GE(installed.size(), 2);
    EXPECT_TRUE(installed.first().endsWith("/share/vemvox/")) << installed.first().toStdString();
    EXPECT_EQ(installed.last(), programDir);

    // Never relative to the working directory.
    vxtest::TempDir work;
    QDir(QString::fromStdString(work.path())).mkpath("skins");
    QFile planted(QString::fromStdString(work.file("skins/planted.dir")));
    ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    planted.close();
    const QString before = QDir::currentPath();
    QDir::setCurrent(QString::fromStdString(work.path()));
    EXPECT_TRUE(findResourceFile("skins/planted.dir").isEmpty());
    QDir::setCurrent(before);

    for (const char* bad : {"../skins/x.dir", "/etc/passwd", "skins//x.dir", "", "skins/../../x"})
        EXPECT_TRUE(findResourceFile(bad).isEmpty()) << bad;
}

TEST_F(SkinArchives, BrokenChosenSkinFallsBackToTheDefault)
{
    qputenv("VEMVOX_PORTABLE", "1");
    resetProgramDriveTypeForTesting();
    const QString skins = besideProgram("skins");
    writeSkin(skins + "/VemvoxSkin.dir", "VemvoxSkin.xml",
              skin("<HEADER><BACKGROUND_COLOR>65280</BACKGROUND_COLOR></HEADER>", ""));
    writeSkin(skins + "/Broken.dir", "Wrong.xml", skin("", ""));
    writeSkin(skins + "/Red.dir", "Red.xml", skin("<HEADER><BACKGROUND_COLOR>16711680</BACKGROUND_COLOR></HEADER>", ""));

    EXPECT_EQ(loadWindowSkin("Red.dir")->backgroundColor(), QColor(255, 0, 0));
    EXPECT_EQ(loadWindowSkin("Broken.dir")->backgroundColor(), QColor(0, 255, 0));
    EXPECT_EQ(loadWindowSkin("Missing.DIR")->backgroundColor(), QColor(0, 255, 0));
    EXPECT_EQ(loadWindowSkin("../skins/Red.dir")->backgroundColor(), QColor(0, 255, 0));
    EXPECT_EQ(loadWindowSkin()->backgroundColor(), QColor(0, 255, 0));
    EXPECT_FALSE(loadAppResources()->isLoaded());
}

} // namespace

namespace {

// A picture whose every pixel tells where it is: (x * 30, y * 40, blue).
QImage telling(int width, int height, int blue)
{
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x * 30, y * 40, blue));
    return image;
}

QByteArray pngOf(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A canvas of `size` logical pixels at twice the density.
QImage canvasAt2(QSize size)
{
    QImage image(size * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    return image;
}

} // namespace

TEST(ResourceManager, PicturesAtTwiceTheDensityRideOnTheirOneXPicture)
{
    const QImage one = telling(4, 2, 50);
    const QImage two = telling(8, 4, 200);
    const QImage stripTwo = telling(4, 16, 120);
    const QByteArray xml = skin("<HEADER/>",
        // The 2x picture may come first.
        resource("RESOURCE_ID=\"pic@2x\" TYPE_ID=\"tIMG\"", pngOf(two).toHex())
        + resource("RESOURCE_ID=\"pic\" TYPE_ID=\"tIMG\"", pngOf(one).toHex())
        + resource("RESOURCE_ID=\"bad\" TYPE_ID=\"tIMG\"", pngOf(one).toHex())
        + resource("RESOURCE_ID=\"bad@2x\" TYPE_ID=\"tIMG\"", testPng(7, 4).toHex())
        + resource("RESOURCE_ID=\"lonely@2x\" TYPE_ID=\"tIMG\"", pngOf(two).toHex())
        + resource("RESOURCE_ID=\"@2x\" TYPE_ID=\"tIMG\"", testPng(3, 3).toHex())
        + resource("RESOURCE_ID=\"strip\" TYPE_ID=\"tIBN\" ORIENTATION=\"1\" IMAGE_COUNT=\"4\"", testPng(2, 8).toHex())
        + resource("RESOURCE_ID=\"strip@2x\" TYPE_ID=\"tIBN\" ORIENTATION=\"1\" IMAGE_COUNT=\"4\"",
                   pngOf(stripTwo).toHex()));
    auto m = QResourceManager::fromXml(xml);
    ASSERT_TRUE(m->isLoaded());
    const QPixmap* pic = m->pixmap("pic");
    ASSERT_NE(pic, nullptr);
    // The 1x picture stays what every size is counted in.
    EXPECT_EQ(pic->size(), QSize(4, 2));
    EXPECT_EQ(pic->devicePixelRatio(), 1.0);
    ASSERT_NE(m->image("pic")->hiDpiPixmap(), nullptr);
    EXPECT_EQ(m->image("pic")->hiDpiPixmap()->size(), QSize(8, 4));
    EXPECT_EQ(m->image("pic")->hiDpiPixmap()->devicePixelRatio(), 2.0);
    // Not twice the size, no 1x picture: nothing; "@2x" alone is an id.
    EXPECT_EQ(m->image("bad")->hiDpiPixmap(), nullptr);
    EXPECT_EQ(m->image("lonely"), nullptr);
    EXPECT_EQ(m->ids(QResourceManager::Image), QStringList({"@2x", "bad", "pic"}));
    ASSERT_NE(m->buttonImage("strip")->hiDpiPixmap(), nullptr);
    EXPECT_EQ(m->buttonImage("strip")->frameHeight(), 2);

    // Looked up for a ratio above 1 only, also through a copy.
    EXPECT_EQ(&skinPixmapFor(*pic, 1.0), pic);
    EXPECT_EQ(skinPixmapFor(*pic, 2.0).cacheKey(), m->image("pic")->hiDpiPixmap()->cacheKey());
    const QPixmap copy = *pic;
    EXPECT_EQ(skinPixmapFor(copy, 2.0).cacheKey(), m->image("pic")->hiDpiPixmap()->cacheKey());
    EXPECT_EQ(&skinPixmapFor(*m->pixmap("bad"), 2.0), m->pixmap("bad"));

    // At 100 % a 2x drawing is never decoded, nor through a piece cut to keep;
    // the first draw at 2x decodes it, also through the piece.
    {
        const QByteArray xml2 = skin("<HEADER/>", resource("RESOURCE_ID=\"p\" TYPE_ID=\"tIMG\"", pngOf(one).toHex()) +
                                                      resource("RESOURCE_ID=\"p@2x\" TYPE_ID=\"tIMG\"", pngOf(two).toHex()));
        auto lazy = QResourceManager::fromXml(xml2);
        const QPixmap* p1 = lazy->pixmap("p");
        ASSERT_NE(p1, nullptr);
        const QPixmap kept = skinPixmapCopy(*p1, QRect(1, 0, 2, 2));
        QImage flat(4, 2, QImage::Format_ARGB32_Premultiplied);
        {
            QPainter painter(&flat);
            drawSkinPixmap(painter, QPointF(0, 0), *p1);
            drawSkinPixmap(painter, QPointF(0, 0), kept);
        }
        EXPECT_FALSE(lazy->image("p")->isHiDpiDecoded());
        EXPECT_EQ(skinPixmapFor(kept, 2.0).size(), QSize(4, 4));
        EXPECT_TRUE(lazy->image("p")->isHiDpiDecoded());
    }

    // A piece (1x pixels (1, 0, 2, 2)) drawn at ratio 2 is the 2x picture's
    // pixels (2, 0, 4, 4), not the 1x ones blown up.
    QImage out = canvasAt2(QSize(2, 2));
    {
        QPainter p(&out);
        drawSkinPixmap(p, QRectF(0, 0, 2, 2), *pic, QRectF(1, 0, 2, 2));
    }
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            ASSERT_EQ(out.pixel(x, y), two.pixel(x + 2, y)) << x << "," << y;
    // Tiled from one logical pixel in: two device pixels.
    out = canvasAt2(QSize(4, 2));
    {
        QPainter p(&out);
        drawSkinTiledPixmap(p, QRectF(0, 0, 4, 2), *pic, QPointF(1, 0));
    }
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            ASSERT_EQ(out.pixel(x, y), two.pixel((x + 2) % 8, y)) << x << "," << y;
    // At ratio 1 the 1x picture is drawn.
    QImage flat(4, 2, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter p(&flat);
        drawSkinPixmap(p, QPointF(0, 0), *pic);
    }
    EXPECT_EQ(flat.pixel(3, 1), one.pixel(3, 1));

    // A frame cut once and kept brings the same frame of the 2x strip.
    const QPixmap frame = skinPixmapCopy(*m->buttonPixmap("strip"), QRect(0, 4, 2, 2));
    EXPECT_EQ(frame.size(), QSize(2, 2));
    const QPixmap& frame2 = skinPixmapFor(frame, 2.0);
    ASSERT_EQ(frame2.size(), QSize(4, 4));
    EXPECT_EQ(frame2.devicePixelRatio(), 2.0);
    EXPECT_EQ(frame2.toImage().pixel(1, 3), stripTwo.pixel(1, 8 + 3));

    // Gone with the skin.
    m.reset();
    EXPECT_EQ(&skinPixmapFor(copy, 2.0), &copy);
}

// Animations pair as pictures do, but their 2x movie is made only when first
// asked for at a ratio above 1; one of another size than twice the 1x frames,
// or one that is no picture, is left out and the 1x movie plays as it is.
TEST(ResourceManager, AnimationsAtTwiceTheDensityAreMadeWhenFirstWanted)
{
    const QImage one = telling(4, 2, 50);
    const QImage two = telling(8, 4, 200);
    const QByteArray xml = skin("<HEADER/>",
        resource("RESOURCE_ID=\"spin@2x\" TYPE_ID=\"tMOV\"", pngOf(two).toHex())
        + resource("RESOURCE_ID=\"spin\" TYPE_ID=\"tMOV\"", pngOf(one).toHex())
        + resource("RESOURCE_ID=\"odd\" TYPE_ID=\"tMOV\"", pngOf(one).toHex())
        + resource("RESOURCE_ID=\"odd@2x\" TYPE_ID=\"tMOV\"", testPng(7, 4).toHex())
        + resource("RESOURCE_ID=\"junk\" TYPE_ID=\"tMOV\"", pngOf(one).toHex())
        + resource("RESOURCE_ID=\"junk@2x\" TYPE_ID=\"tMOV\"", QByteArray("not a picture").toHex())
        + resource("RESOURCE_ID=\"alone\" TYPE_ID=\"tMOV\"", pngOf(one).toHex())
        + resource("RESOURCE_ID=\"lonely@2x\" TYPE_ID=\"tMOV\"", pngOf(two).toHex())
        // A picture's 2x drawing is no movie's.
        + resource("RESOURCE_ID=\"alone@2x\" TYPE_ID=\"tIMG\"", pngOf(two).toHex()));
    auto m = QResourceManager::fromXml(xml);
    ASSERT_TRUE(m->isLoaded());
    EXPECT_EQ(m->ids(QResourceManager::Movie), QStringList({"alone", "junk", "odd", "spin"}));
    EXPECT_EQ(m->movie("lonely"), nullptr);

    QMovie* spin = m->movie("spin");
    ASSERT_NE(spin, nullptr);
    EXPECT_EQ(skinMovieFor(spin, 1.0), nullptr);
    EXPECT_FALSE(m->isHiDpiMovieLoaded("spin"));
    QMovie* spin2 = skinMovieFor(spin, 2.0);
    ASSERT_NE(spin2, nullptr);
    EXPECT_TRUE(m->isHiDpiMovieLoaded("spin"));
    EXPECT_EQ(skinMovieFor(spin, 1.5), spin2);

    // A frame of the 1x movie comes from the 2x one at ratio 2, the 1x size.
    ASSERT_TRUE(spin->jumpToFrame(0));
    const QPixmap frame = skinMovieFrame(*spin, spin2);
    EXPECT_EQ(frame.devicePixelRatio(), 2.0);
    EXPECT_EQ(frame.deviceIndependentSize().toSize(), QSize(4, 2));
    EXPECT_EQ(frame.toImage().pixel(5, 3), two.pixel(5, 3));
    EXPECT_EQ(skinMovieFrame(*spin, nullptr).toImage().pixel(3, 1), one.pixel(3, 1));

    for (const char* id : {"odd", "junk", "alone"})
    {
        SCOPED_TRACE(id);
        QMovie* movie = m->movie(id);
        ASSERT_NE(movie, nullptr);
        EXPECT_TRUE(movie->isValid());
        EXPECT_EQ(skinMovieFor(movie, 2.0), nullptr);
        EXPECT_FALSE(m->isHiDpiMovieLoaded(id));
        // The 1x frame is drawn where there is no 2x one.
        ASSERT_TRUE(movie->jumpToFrame(0));
        EXPECT_EQ(skinMovieFrame(*movie, skinMovieFor(movie, 2.0)).devicePixelRatio(), 1.0);
    }

    // Gone with the skin: a later skin's movies start afresh.
    m.reset();
    auto again = QResourceManager::fromXml(xml);
    EXPECT_FALSE(again->isHiDpiMovieLoaded("spin"));
    ASSERT_NE(skinMovieFor(again->movie("spin"), 2.0), nullptr);
}

// A skin read from its archive leaves the 2x drawings there: none is held at
// 100 %, where a picture wanted at 2x (the tray's) brings in its own drawing
// only; they pair as from memory. An archive that lost them by then leaves
// the 1x pictures alone, and is not read again for each draw.
TEST(ResourceManager, TwiceTheDensityDrawingsStayInTheArchiveUntilAskedFor)
{
    const QImage one = telling(4, 2, 50);
    const QImage two = telling(8, 4, 200);
    const QImage stripTwo = telling(4, 16, 120);
    const QByteArray full = skin("<HEADER/>",
        resource("RESOURCE_ID=\"pic@2x\" TYPE_ID=\"tIMG\"", pngOf(two).toHex())
        + resource("RESOURCE_ID=\"pic\" TYPE_ID=\"tIMG\"", pngOf(one).toHex())
        + resource("RESOURCE_ID=\"bad\" TYPE_ID=\"tIMG\"", pngOf(one).toHex())
        + resource("RESOURCE_ID=\"bad@2x\" TYPE_ID=\"tIMG\"", testPng(7, 4).toHex())
        + resource("RESOURCE_ID=\"lonely@2x\" TYPE_ID=\"tIMG\"", pngOf(two).toHex())
        + resource("RESOURCE_ID=\"strip\" TYPE_ID=\"tIBN\" ORIENTATION=\"1\" IMAGE_COUNT=\"4\"", testPng(2, 8).toHex())
        + resource("RESOURCE_ID=\"strip@2x\" TYPE_ID=\"tIBN\" ORIENTATION=\"1\" IMAGE_COUNT=\"4\"",
                   pngOf(stripTwo).toHex())
        + resource("RESOURCE_ID=\"spin@2x\" TYPE_ID=\"tMOV\"", pngOf(two).toHex())
        + resource("RESOURCE_ID=\"spin\" TYPE_ID=\"tMOV\"", pngOf(one).toHex()));
    vxtest::TempDir dir;
    const QString path = QString::fromStdString(dir.file("skin.dir"));
    auto write = [&](const QByteArray& xml) {
        QZlibDirWriter w;
        w.addMember("skin.xml", xml);
        ASSERT_TRUE(w.write(path));
    };
    write(full);

    QResourceManager m(path, "skin.xml");
    ASSERT_TRUE(m.isLoaded());
    const QPixmap* pic = m.pixmap("pic");
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(pic->size(), QSize(4, 2));
    EXPECT_TRUE(m.image("pic")->isHiDpiInArchive());
    EXPECT_TRUE(m.buttonImage("strip")->isHiDpiInArchive());
    EXPECT_EQ(m.image("lonely"), nullptr);
    QImage flat(4, 2, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter p(&flat);
        drawSkinPixmap(p, QPointF(0, 0), *pic);
    }
    EXPECT_EQ(flat.pixel(3, 1), one.pixel(3, 1));
    EXPECT_TRUE(m.image("pic")->isHiDpiInArchive());

    // The first draw at 2x, through the 1x picture as drawing code finds it.
    const QPixmap& pic2 = skinPixmapFor(*pic, 2.0);
    ASSERT_EQ(pic2.size(), QSize(8, 4));
    EXPECT_EQ(pic2.devicePixelRatio(), 2.0);
    EXPECT_EQ(pic2.toImage().pixel(5, 3), two.pixel(5, 3));
    EXPECT_FALSE(m.image("pic")->isHiDpiInArchive());
    EXPECT_TRUE(m.buttonImage("strip")->isHiDpiInArchive());
    const QPixmap frame = skinPixmapCopy(*m.buttonPixmap("strip"), QRect(0, 4, 2, 2));
    const QPixmap& frame2 = skinPixmapFor(frame, 2.0);
    ASSERT_EQ(frame2.size(), QSize(4, 4));
    EXPECT_EQ(frame2.toImage().pixel(1, 3), stripTwo.pixel(1, 8 + 3));
    EXPECT_EQ(m.image("bad")->hiDpiPixmap(), nullptr);
    EXPECT_TRUE(m.image("bad")->isHiDpiDecoded());
    EXPECT_NE(skinMovieFor(m.movie("spin"), 2.0), nullptr);

    // An animation wanted at 2x brings in its own drawing.
    QResourceManager movieFirst(path, "skin.xml");
    QMovie* spin = movieFirst.movie("spin");
    ASSERT_NE(spin, nullptr);
    EXPECT_EQ(skinMovieFor(spin, 1.0), nullptr);
    EXPECT_FALSE(movieFirst.isHiDpiMovieLoaded("spin"));
    EXPECT_TRUE(movieFirst.image("pic")->isHiDpiInArchive());
    QMovie* spin2 = skinMovieFor(spin, 2.0);
    ASSERT_NE(spin2, nullptr);
    ASSERT_TRUE(spin->jumpToFrame(0));
    EXPECT_EQ(skinMovieFrame(*spin, spin2).toImage().pixel(5, 3), two.pixel(5, 3));
    EXPECT_TRUE(movieFirst.image("pic")->isHiDpiInArchive());
    EXPECT_EQ(movieFirst.image("pic")->hiDpiPixmap()->size(), QSize(8, 4));

    // The archive changed under a loaded skin: its 2x drawings are gone.
    QResourceManager stale(path, "skin.xml");
    write(skin("<HEADER/>", resource("RESOURCE_ID=\"pic\" TYPE_ID=\"tIMG\"", pngOf(one).toHex())));
    EXPECT_EQ(skinMovieFor(stale.movie("spin"), 2.0), nullptr);
    const QPixmap* old = stale.pixmap("pic");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(&skinPixmapFor(*old, 2.0), old);
    EXPECT_EQ(stale.image("pic")->hiDpiPixmap(), nullptr);
    EXPECT_FALSE(stale.image("pic")->isHiDpiInArchive());
    EXPECT_TRUE(stale.image("pic")->isHiDpiDecoded());
}

// The program icon offers each size its theme folder holds (as the file's
// header says) and draws each from its own file: asked for a size between,
// the next larger file scaled down; never one blown up.
TEST(ProgramIcon, EachSizeIsDrawnFromItsOwnFile)
{
    vxtest::TempDir dir;
    const QString root = QString::fromStdString(dir.path());
    struct File
    {
        const char* folder;
        QImage image;
    };
    const std::vector<File> files = {{"16x16", telling(16, 16, 40)},
                                     {"64x64", telling(64, 64, 220)},
                                     // The folder's name is not what counts.
                                     {"24x24", telling(22, 22, 130)}};
    for (const File& f : files)
    {
        const QString folder = root + "/icons/hicolor/" + f.folder + "/apps";
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(f.image.save(folder + "/vemvox.png"));
    }
    ASSERT_TRUE(QDir().mkpath(root + "/icons/hicolor/48x48/apps")); // no file there

    const QIcon icon = programIcon(root);
    ASSERT_FALSE(icon.isNull());
    QList<QSize> sizes = icon.availableSizes();
    std::sort(sizes.begin(), sizes.end(), [](QSize a, QSize b) { return a.width() < b.width(); });
    EXPECT_EQ(sizes, (QList<QSize>{QSize(16, 16), QSize(22, 22), QSize(64, 64)}));

    struct Case
    {
        QSize asked;
        QSize drawn;
        int blue; // which file it came from
    };
    for (const Case& c : {Case{QSize(16, 16), QSize(16, 16), 40}, Case{QSize(22, 22), QSize(22, 22), 130},
                          Case{QSize(32, 32), QSize(32, 32), 220}, Case{QSize(128, 128), QSize(64, 64), 220}})
    {
        SCOPED_TRACE(c.asked.width());
        EXPECT_EQ(icon.actualSize(c.asked), c.drawn);
        const QImage drawn = icon.pixmap(c.asked).toImage();
        ASSERT_EQ(drawn.size(), c.drawn);
        EXPECT_EQ(qBlue(drawn.pixel(drawn.width() / 2, drawn.height() / 2)), c.blue);
    }
    // A copy of the icon (each window's) draws the same.
    const QIcon copy = icon;
    EXPECT_EQ(copy.pixmap(QSize(16, 16)).toImage(), icon.pixmap(QSize(16, 16)).toImage());
}
