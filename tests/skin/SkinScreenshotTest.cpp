// The default skin drawn by the build: every resource the windows ask for is
// present and decodes, and each archive's images are shown on a real window under
// Xvfb, grabbed into PNGs (build/tests/skin/screenshots/) to look at.
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/skin/QVemvoxStyle.h"

#include "tests/peers/process/Subprocess.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMovie>
#include <QPainter>
#include <QProgressBar>
#include <QScrollBar>
#include <QScreen>
#include <QDomDocument>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Both paths are macros the build must define. The archives and the emoticon files are read from
// under kOut, and the grabbed pictures are written under kShots.
const QString kOut = QStringLiteral(VX_SKIN_OUTPUT);
const QString kShots = QStringLiteral(VX_SCREENSHOT_DIR);

// Puts the prefix before each suffix and keeps the order: "list_" with {"top", "left"} gives
// "list_top" and "list_left".
QStringList expand(const QString& prefix, const QStringList& suffixes)
{
    QStringList out;
    for (const QString& s : suffixes)
        out << prefix + s;
    return out;
}

// What the windows ask for, by table.
const QStringList kSkinBorders = {"frameLeftTop", "frameTop", "frameRightTop", "frameRight",
                                  "frameRightBottom", "frameBottom", "frameLeftBottom", "frameLeft"};
// The window skin test also requires exactly four frames of each of these, so an id added here
// needs a strip with IMAGE_COUNT 4.
const QStringList kSkinButtons = {"winMinimize", "winMaximize", "winRestore", "winClose"};
const QStringList kSkinImages = {"menubarBgLeft", "menubarBgCenter", "menubarBgRight"};
const QStringList kStyleImages = {"sb_bar_bg", "sb_bar", "sb_arrow_down", "sb_arrow_up",
                                  "progressBar_Small_Background", "progressBar_Small_determine",
                                  "progressBar_Small_determine_disabled"};

// Ids of the button strips in the application archive. appImages() appends them to its own list,
// so an id added here must be in the archive's image table as well as in its button table.
QStringList appStrips()
{
    QStringList ids = {"btn_Login", "btn_AddFriends", "btn_Call2", "btn_IM", "btn_CallMe",
                       "btn_DesktopShare", "btn_ShareFile", "btn_Mute", "btn_Answer", "btn_Hangup",
                       "btn_dialpad", "btn_ArrowLeft", "btn_ArrowRight", "btn_MyVemvox", "btn_arrow",
                       "SW_btn_close", "SW_btn_close3", "btn_right_menu", "btn_Hold2", "btn_Resume2",
                       "btn_Hangup2", "btn_History", "btn_Notify2"};
    ids << expand("dialpad_btn_", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "Star", "0", "hash"});
    ids << expand("callLog_btn_", {"all", "received", "dialed", "missed", "callme", "delete"});
    return ids;
}

QStringList appImages()
{
    QStringList ids = {"logo", "arrow", "bg_TopPanel", "tabbar_top", "tabbar_contacts", "tabbarbg",
                       "statusbarbg", "sizeGrip", "separateLabel_bg", "Zeltra_logo", "DialPanel_bg",
                       "icon_expand", "icon_collapse", "icon_expand_gray", "icon_phoneBuddy_16x16", "SW_bg",
                       "SW_bg2", "refresh_bg", "icon_info", "icon_info_16x16", "icon_phone", "icon_hold",
                       "icon_cross", "icon_microphone", "icon_microphone_mute", "icon_bandwidth",
                       "icon_todo_notify_24x24", "wizard_header", "logo_login", "logo_login_small",
                       "addWizard_CopyPaste", "outlookWarning", "buttonbarbg", "im_button_bar_bg",
                       "frame_lefttop", "frame_top", "frame_righttop"};
    ids << expand("mon_info_", {"open_left", "open_center", "open_right", "close_left", "close_center",
                                "close_right", "left", "center", "right"});
    ids << expand("monitor_", {"lefttop", "top", "righttop", "left", "right", "leftbottom", "bottom", "rightbottom"});
    // Three looks of six parts give 18 ids. The empty look yields the plain name, so
    // "mon_part_left" stands beside "mon_part_left_over" and "mon_part_left_selected".
    for (const QString& look : {"", "_over", "_selected"})
        for (const QString& part : {"mon_part_left", "mon_part_center", "mon_part_right", "mon_part_col_left",
                                    "mon_part_col_center", "mon_part_col_right"})
            ids << part + look;
    ids << expand("icon_status_", {"available_16x16", "busy_16x16", "idle_16x16", "offline_16x16",
                                   "onPhone_16x16", "forwarded_16x16", "ghostBuddy_16x16", "missed_call_16x16"});
    ids << "icon_todo_CallMeRec_16x16" << "icon_todo_callMeSent_16x16";
    ids << expand("icon_tray_", {"login_16x16", "logout_16x16", "busy_16x16", "idle_16x16", "offline_16x16",
                                 "events_16x16", "inComing_16x16_01", "inComing_16x16_02", "mute_16x16"});
    // Two ids for a name, so "Call" gives "icon_Call" and "icon_Call_disable".
    for (const QString& name : {"AddFriends", "Call", "IM", "FileTransfer", "CallMe", "Notify", "DesktopShow", "DesktopView"})
        ids << "icon_" + name << "icon_" + name + "_disable";
    ids << expand("list_", {"lefttop", "top", "righttop", "left", "right", "leftbottom", "bottom", "rightbottom"});
    ids << expand("IM_Status_Frame", {"Left", "Center", "Right"}) << expand("IM_Panel_", {"Left", "Right", "Bottom"})
        << expand("IMbar2_", {"left", "center", "right"}) << expand("IMbottom_", {"left", "center", "right"});
    // Ids are looked up exactly as spelled, so "callLog_icon_recived" here and
    // "callLog_btn_received" in appStrips() are unrelated keys.
    ids << expand("callLog_icon_", {"recived", "dialed", "missed", "callme"})
        << expand("callLogMenu_", {"left", "center", "right"});
    // The three blue ids are written out because they share no prefix: "bluebox_left", but
    // "blue_box_center".
    ids << expand("whitebox_", {"left", "center", "right"}) << "bluebox_left" << "blue_box_center" << "blue_box_right";
    ids << expand("icon_option_", {"general", "personal", "password", "events", "sound_devices", "advanced"});
    // The strips are expected in the image table too, because the application test checks this
    // whole list against that table.
    return ids + appStrips();
}

// An archive or member that can't be read still gives a manager, only one that is not loaded, so
// callers check isLoaded() before they use it.
std::unique_ptr<QResourceManager> open(const QString& archive, const QString& xml)
{
    return std::make_unique<QResourceManager>(kOut + "/" + archive, xml);
}

// Lays images out on a sheet with their ids under them, vertical strips split
// into their frames side by side; the sheet is shown in a window and grabbed.
QPixmap showSheet(const QString& name, const QList<QPair<QString, const QPixmap*>>& images, const QColor& ground,
                  const QList<int>& frameCounts = {})
{
    // Cells wrap at this fixed width, and only the sheet's height grows with the number of images.
    const int width = 1200;
    QWidget window;
    window.setWindowTitle(name);
    QPalette pal = window.palette();
    pal.setColor(QPalette::Window, ground);
    window.setPalette(pal);
    window.setAutoFillBackground(true);
    // x and y are the top left corner of the next cell, and rowHeight is the tallest cell so far
    // in the current row.
    int x = 5, y = 5, rowHeight = 0;
    for (int i = 0; i < images.size(); ++i)
    {
        // The pointers are followed without a check, so they must not be null and their owner must
        // outlive this call.
        const QPixmap& strip = *images[i].second;
        // An image without a count is one frame, which is how the emoticons are shown. A count
        // below 1 is raised to 1, so the division below can't be by zero.
        const int frames = i < frameCounts.size() ? std::max(1, frameCounts[i]) : 1;
        // Frames of a vertical strip side by side, 3 pixels apart.
        const int fh = strip.height() / frames;
        // A 20 x 80 strip of 4 frames becomes a picture 4 * (20 + 3) = 92 wide and 20 high.
        QPixmap laid(frames * (strip.width() + 3), fh);
        // A new QPixmap has undefined content. Cleared to transparent, the gaps and the
        // see-through parts of the frames show the ground colour.
        laid.fill(Qt::transparent);
        {
            // The painter lives in its own block so that it has finished with the picture before
            // the label takes it.
            QPainter p(&laid);
            for (int f = 0; f < frames; ++f)
                p.drawPixmap(f * (strip.width() + 3), 0, strip, 0, f * fh, strip.width(), fh);
        }
        // At least 120 wide to leave room for the caption: the 92 wide picture above would need
        // only 102 and gets 120.
        const int cellWidth = std::max(120, laid.width() + 10);
        // With cells of 120 starting at x = 5, nine fit in a row. The tenth would end at 1205,
        // past the width of 1200, and begins the next row.
        if (x + cellWidth > width)
        {
            x = 5;
            y += rowHeight + 6;
            rowHeight = 0;
        }
        // The labels are children of the window, which deletes them when it goes out of scope.
        auto* picture = new QLabel(&window);
        picture->setPixmap(laid);
        picture->setGeometry(x, y, cellWidth, laid.height());
        picture->setAlignment(Qt::AlignCenter);
        auto* caption = new QLabel(images[i].first, &window);
        QFont f = caption->font();
        f.setPixelSize(10);
        caption->setFont(f);
        caption->setAlignment(Qt::AlignCenter);
        caption->setGeometry(x, y + laid.height() + 2, cellWidth, 13);
        // The 16 covers the caption under the picture: a gap of 2, its height of 13 and 1 to
        // spare.
        rowHeight = std::max(rowHeight, laid.height() + 16);
        x += cellWidth;
    }
    // y is still the top of the last row here, so that row's height has to be added.
    window.setFixedSize(width, y + rowHeight + 5);
    window.show();
    // This function returns a value, and an ASSERT macro works only in one that returns void, so a
    // window that never shows is recorded as a failure and the grab goes on.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window, 10000));
    QApplication::processEvents();
    const QPixmap shot = window.grab();
    QDir().mkpath(kShots);
    const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
    shot.save(kShots + "/" + name + "@" + scale + "x.png");
    return shot;
}

// Lists one table's pictures with their ids. The pixmaps belong to the skin, which must outlive
// the list. Counts are appended, not reset, so several calls can share one list.
QList<QPair<QString, const QPixmap*>> collect(const QResourceManager& skin, QResourceManager::ResourceType type,
                                              QList<int>* counts = nullptr)
{
    QList<QPair<QString, const QPixmap*>> out;
    for (const QString& id : skin.ids(type))
    {
        // A type other than Image or ButtonImage falls through to the border table, so this must
        // not be called for movies.
        const QResourcePixmap* r = type == QResourceManager::Image ? skin.image(id)
                                   : type == QResourceManager::ButtonImage ? skin.buttonImage(id)
                                                                           : skin.borderImage(id);
        out.append({id, r->pixmap()});
        // A non-zero orientation means frames stacked vertically, the only layout showSheet() can
        // split. A side-by-side strip is given as 1 and shown whole.
        if (counts)
            *counts << (r->orientation() != 0 ? r->imageCount() : 1);
    }
    return out;
}

// Checks that each id is in the given table, decodes and has a frame size. A missing id ends this
// list's check, not the calling test, since ASSERT returns only from the function it stands in.
void expectAll(const QResourceManager& skin, QResourceManager::ResourceType type, const QStringList& ids)
{
    for (const QString& id : ids)
    {
        const QResourcePixmap* r = type == QResourceManager::Image ? skin.image(id)
                                   : type == QResourceManager::ButtonImage ? skin.buttonImage(id)
                                                                           : skin.borderImage(id);
        ASSERT_NE(r, nullptr) << "missing " << id.toStdString();
        // The picture is asked for before the sizes on purpose: until it is decoded they come from
        // the file's header, so a file with a broken body would still look right.
        EXPECT_FALSE(r->pixmap()->isNull()) << id.toStdString();
        EXPECT_GT(r->frameWidth(), 0) << id.toStdString();
        EXPECT_GT(r->frameHeight(), 0) << id.toStdString();
    }
}

TEST(DefaultSkin, WindowSkinHoldsFrameButtonsAndMenuBar)
{
    auto skin = open("skins/VemvoxSkin.dir", "VemvoxSkin.xml");
    ASSERT_TRUE(skin->isLoaded()) << skin->errorText().toStdString();
    EXPECT_TRUE(skin->backgroundColor().isValid());
    expectAll(*skin, QResourceManager::BorderImage, kSkinBorders);
    expectAll(*skin, QResourceManager::ButtonImage, kSkinButtons);
    expectAll(*skin, QResourceManager::Image, kSkinImages);
    // The left and right edges take the right-hand corners' heights.
    EXPECT_EQ(skin->borderImage("frameLeftTop")->frameHeight(), skin->borderImage("frameRightTop")->frameHeight());
    EXPECT_EQ(skin->borderImage("frameLeftBottom")->frameHeight(), skin->borderImage("frameRightBottom")->frameHeight());
    // The window buttons have normal, hover, pressed and inactive frames.
    for (const QString& id : kSkinButtons)
        EXPECT_EQ(skin->buttonImage(id)->imageCount(), 4);

    // The three calls add to the pictures and the counts in the same order, because showSheet()
    // matches the two lists by index.
    QList<int> counts;
    auto all = collect(*skin, QResourceManager::BorderImage, &counts);
    all += collect(*skin, QResourceManager::ButtonImage, &counts);
    all += collect(*skin, QResourceManager::Image, &counts);
    const QPixmap shot = showSheet("VemvoxSkin", all, QColor(255, 255, 255), counts);
    EXPECT_FALSE(shot.isNull());
}

TEST(DefaultSkin, AppResourcesHoldEveryImageTheWindowsUse)
{
    auto app = open("appres/appres.dir", "appres.xml");
    ASSERT_TRUE(app->isLoaded()) << app->errorText().toStdString();
    // appImages() includes the strips, so those are checked in the image table here and in the
    // button table on the next line.
    expectAll(*app, QResourceManager::Image, appImages());
    expectAll(*app, QResourceManager::ButtonImage, appStrips());
    for (const QString& id : appStrips())
        EXPECT_GE(app->buttonImage(id)->imageCount(), 4) << id.toStdString();
    // The tab strip's six frames and the close strip's side-by-side frames.
    EXPECT_EQ(app->pixmap("tabbar_top")->width() % 6, 0);
    // Orientation 0 means the frames lie side by side, so a frame's width, not its height, is the
    // strip's divided by the count.
    EXPECT_EQ(app->buttonImage("SW_btn_close")->orientation(), 0);
    // Pop-up backgrounds are shaped by their outer (black) colour.
    EXPECT_EQ(app->pixmap("SW_bg")->size(), QSize(180, 120));
    EXPECT_EQ(app->pixmap("SW_bg")->toImage().pixelColor(0, 0), QColor(Qt::black));
    for (const char* id : {"login_animation", "searchBar"})
    {
        QMovie* movie = app->movie(id);
        ASSERT_NE(movie, nullptr) << id;
        // A valid movie may still be a single still picture, so the frame count is checked too.
        // QMovie gives 0 for a format that can't tell its count, which fails as well.
        EXPECT_TRUE(movie->isValid()) << id;
        EXPECT_GT(movie->frameCount(), 1) << id;
    }

    QList<int> counts;
    auto images = collect(*app, QResourceManager::Image, &counts);
    showSheet("appres", images, QColor(255, 255, 255), counts);
}

TEST(DefaultSkin, StyleImagesDrawScrollBarsAndProgressBars)
{
    auto style = open("style/vemvoxstyle.dir", "vemvoxstyle.xml");
    ASSERT_TRUE(style->isLoaded());
    expectAll(*style, QResourceManager::Image, kStyleImages);
    EXPECT_EQ(style->image("sb_arrow_up")->imageCount(), 4);

    // The style is pointed at the built archive before it is created, and the reset at the end
    // undoes this for tests that follow.
    QVemvoxStyle::useResourcesForTesting(kOut + "/style/vemvoxstyle.dir");
    // setStyle() does not take ownership. Declared before the window, the style is destroyed after
    // it and the widgets that use it.
    std::unique_ptr<QStyle> vx(createVemvoxStyle());
    QWidget window;
    window.setStyle(vx.get());
    window.setFixedSize(320, 200);
    auto* vbar = new QScrollBar(Qt::Vertical, &window);
    vbar->setGeometry(280, 10, 16, 180);
    vbar->setRange(0, 100);
    auto* hbar = new QScrollBar(Qt::Horizontal, &window);
    hbar->setGeometry(10, 170, 260, 16);
    hbar->setRange(0, 100);
    hbar->setValue(40);
    // Bars at y = 10, 40 and 70: one at 35 %, a full one, and a disabled one at 60 % for the
    // disabled chunk image.
    for (int i = 0; i < 3; ++i)
    {
        auto* bar = new QProgressBar(&window);
        bar->setStyle(vx.get());
        bar->setGeometry(10, 10 + 30 * i, 250, 16);
        bar->setValue(i == 0 ? 35 : i == 1 ? 100 : 60);
        bar->setTextVisible(false);
        bar->setEnabled(i != 2);
    }
    // In Qt a style set on a widget does not pass to its children, so each child is given it
    // directly.
    for (QWidget* child : window.findChildren<QWidget*>())
        child->setStyle(vx.get());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 10000));
    const QImage shot = window.grab().toImage();
    QDir().mkpath(kShots);
    shot.save(kShots + "/style@" + qEnvironmentVariable("QT_SCALE_FACTOR", "1") + "x.png");
    // The chunk colour of a full bar reaches its right end.
    const qreal dpr = shot.devicePixelRatio();
    // The full bar covers x 10 to 259 and y 40 to 55, so (254, 48) is near its right end at mid
    // height. The grab is in device pixels: at ratio 2 the point read is (508, 96).
    const QColor end = shot.pixelColor(int(254 * dpr), int(10 + 30 + 8) * dpr);
    // This relies on the chunk image having a red value below 150 at that point; a new chunk
    // colour may need another limit.
    EXPECT_LT(end.red(), 150) << "no chunk at the end of a full progress bar";
    QVemvoxStyle::resetResourcesForTesting();
}

TEST(DefaultSkin, EmoticonsAreListedWithTheirImages)
{
    // The emoticons are loose files beside an XML list, not an archive, so they are read without
    // the resource manager.
    QFile file(kOut + "/emoticons/emoticon.xml");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(&file));
    ASSERT_EQ(doc.documentElement().tagName(), "emoticons");
    QList<QPair<QString, const QPixmap*>> faces;
    // Owns the pictures. Each is allocated on its own, so the pointers held in faces stay good
    // when the vector grows.
    std::vector<std::unique_ptr<QPixmap>> keep;
    int count = 0;
    for (QDomElement item = doc.documentElement().firstChildElement("item"); !item.isNull();
         item = item.nextSiblingElement("item"))
    {
        const QString key = item.firstChildElement("key_mapping").text();
        // && binds tighter than ||, so a key fails if it has '<' or a double quote, or if it has
        // an apostrophe and is not exactly :'( .
        EXPECT_FALSE(key.contains('<') || key.contains('"') || key.contains('\'') && key != ":'(") << key.toStdString();
        keep.push_back(std::make_unique<QPixmap>(kOut + "/emoticons/" + item.firstChildElement("filename").text()));
        EXPECT_FALSE(keep.back()->isNull()) << key.toStdString();
        faces.append({key + "  " + item.firstChildElement("hint").text(), keep.back().get()});
        ++count;
    }
    EXPECT_GE(count, 12);
    showSheet("emoticons", faces, QColor(255, 255, 255));
}

} // namespace

int main(int argc, char** argv)
{
    // Takes Google Test's own options out of argv, so the loop below sees only what is left.
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no window, so it returns before an X server is started.
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    // "--scale=2" shows everything at 200 %.
    for (int i = 1; i < argc; ++i)
        if (qstrncmp(argv[i], "--scale=", 8) == 0)
            qputenv("QT_SCALE_FACTOR", argv[i] + 8);
    // A real X server of our own, unless the caller gives one.
    std::unique_ptr<vxpeer::Subprocess> xvfb;
    // An unset or empty variable starts a private server; any other value keeps the DISPLAY the
    // caller has set.
    if (qEnvironmentVariableIsEmpty("VX_SKIN_USE_DISPLAY"))
    {
        // With "-displayfd 1" the server picks a free display number itself and writes it to its
        // standard output, so parallel runs don't collide.
        xvfb = std::make_unique<vxpeer::Subprocess>(
            std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"},
            std::vector<std::string>{}, true);
        const auto line = xvfb->waitForLine("", 30000);
        if (!line)
        {
            std::fprintf(stderr, "Xvfb did not start\n");
            return 1;
        }
        // The line read is the bare number: "99" becomes ":99".
        qputenv("DISPLAY", (":" + *line).c_str());
    }
    // Qt reads the platform and the scale factor while QApplication is constructed, so both must
    // be in the environment before the next line.
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Declared after xvfb and so destroyed before it: the application closes its connection while
    // the server is still running.
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
