// The kit drawn from the default skin the build makes: one window with the
// menu bar, the tab widget, the contact tree, the message input with an
// emoticon and the status bar with its marquee, kept as a picture to look at.
#include "tests/widgets/FakeContactCore.h"
#include "tests/widgets/WidgetTestSupport.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/CEmotIconInfo.h"
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"
#include "velmar/Vemvox-QT/widgets/QIMTextEdit.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/widgets/QImageMenuBar.h"
#include "velmar/Vemvox-QT/widgets/QImageTabWidget.h"
#include "velmar/Vemvox-QT/widgets/QMarquee.h"
#include "velmar/Vemvox-QT/widgets/QStatusBarEx.h"
#include "velmar/Vemvox-QT/widgets/QTabBars.h"
#include "velmar/Vemvox-QT/widgets/SkinMovieLabel.h"

#include <QLabel>
#include <QMenu>
#include <QMovie>
#include <QVBoxLayout>

namespace {

TEST(DefaultSkin, DialPadDigitsStandInColumns)
{
    QResourceManager app(QStringLiteral(VX_SKIN_OUTPUT "/appres/appres.dir"), QStringLiteral("appres.xml"));
    ASSERT_TRUE(app.isLoaded()) << app.errorText().toStdString();
    // The centre of the digit's dark ink in the key's first frame, left of
    // where the letters start.
    const auto digitCentre = [&](const char* id) {
        QPixmap* strip = app.pixmap(QLatin1String(id));
        if (!strip)
            return -1.0;
        const QImage frame = strip->toImage().copy(0, 0, strip->width(), strip->height() / 4);
        double sum = 0;
        int count = 0;
        for (int y = 0; y < frame.height(); ++y)
            for (int x = 0; x < frame.width() / 2 + 8; ++x)
                if (qAlpha(frame.pixel(x, y)) > 200 && qGray(frame.pixel(x, y)) < 110)
                {
                    sum += x;
                    ++count;
                }
        return count ? sum / count : -1.0;
    };
    const double one = digitCentre("dialpad_btn_1");
    ASSERT_GT(one, 0);
    for (const char* id : {"dialpad_btn_2", "dialpad_btn_3", "dialpad_btn_4", "dialpad_btn_5", "dialpad_btn_6",
                           "dialpad_btn_7", "dialpad_btn_8", "dialpad_btn_9", "dialpad_btn_Star", "dialpad_btn_0",
                           "dialpad_btn_hash"})
    {
        SCOPED_TRACE(id);
        const double centre = digitCentre(id);
        ASSERT_GT(centre, 0);
        // Within a pixel: the glyphs' own shapes differ that much; letters
        // beside the digit pushed it two pixels aside.
        EXPECT_NEAR(centre, one, 1.0);
    }
}

namespace {

// `image` blown up to twice its size, each pixel a 2x2 block: what a 1x
// picture looks like on a 200 % screen.
QImage blownUp(const QImage& image)
{
    return image.convertToFormat(QImage::Format_ARGB32).scaled(image.size() * 2, Qt::IgnoreAspectRatio,
                                                               Qt::FastTransformation);
}

// Pixels where two pictures of one size differ by more than `tolerance` in
// a channel.
int differing(const QImage& a, const QImage& b, int tolerance)
{
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    int n = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col)
        {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            if (std::abs(qRed(p) - qRed(q)) > tolerance || std::abs(qGreen(p) - qGreen(q)) > tolerance
                || std::abs(qBlue(p) - qBlue(q)) > tolerance || std::abs(qAlpha(p) - qAlpha(q)) > tolerance)
                ++n;
        }
    return n;
}

// The mean difference of two pictures of one size, per channel (0-255).
double meanDifference(const QImage& a, const QImage& b)
{
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col)
        {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q))
                   + std::abs(qAlpha(p) - qAlpha(q));
        }
    return sum / std::max(1, 4 * x.width() * x.height());
}

} // namespace

// Every picture of the three archives comes at twice the density too: exactly
// twice the size, the same drawing (averaged down it is the 1x picture), and
// sharper than the 1x picture blown up where it has edges.
TEST(DefaultSkin, EveryPictureComesAtTwiceTheDensity)
{
    struct Archive
    {
        const char* path;
        const char* xml;
    } archives[] = {{"/skins/VemvoxSkin.dir", "VemvoxSkin.xml"},
                    {"/appres/appres.dir", "appres.xml"},
                    {"/style/vemvoxstyle.dir", "vemvoxstyle.xml"}};
    int pictures = 0;
    for (const Archive& a : archives)
    {
        QResourceManager skin(QStringLiteral(VX_SKIN_OUTPUT) + QLatin1String(a.path), QLatin1String(a.xml));
        ASSERT_TRUE(skin.isLoaded()) << a.path;
        for (auto table : {QResourceManager::Image, QResourceManager::ButtonImage, QResourceManager::BorderImage})
            for (const QString& id : skin.ids(table))
            {
                SCOPED_TRACE((QLatin1String(a.path) + QLatin1Char(' ') + id).toStdString());
                QResourcePixmap* record = table == QResourceManager::Image         ? skin.image(id)
                                          : table == QResourceManager::ButtonImage ? skin.buttonImage(id)
                                                                                   : skin.borderImage(id);
                ASSERT_NE(record, nullptr);
                ASSERT_FALSE(record->pixmap()->isNull());
                const QPixmap* hi = record->hiDpiPixmap();
                ASSERT_NE(hi, nullptr);
                EXPECT_EQ(hi->size(), record->pixmap()->size() * 2);
                EXPECT_EQ(hi->devicePixelRatio(), 2.0);
                const QImage down = hi->toImage().convertToFormat(QImage::Format_ARGB32).scaled(
                    record->pixmap()->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
                const QImage one = record->pixmap()->toImage();
                // Text and anti-aliased edges land a little differently at
                // each size (thin strokes of a 12-pixel icon most: about
                // 12); another picture is far off.
                EXPECT_LE(meanDifference(down, one), 16.0);
                ++pictures;
            }
    }
    EXPECT_GT(pictures, 200);

    QResourceManager app(QStringLiteral(VX_SKIN_OUTPUT "/appres/appres.dir"), QStringLiteral("appres.xml"));
    for (const char* id : {"SW_bg", "logo_login", "dialpad_btn_1", "btn_Login", "icon_status_available_16x16"})
    {
        SCOPED_TRACE(id);
        QResourcePixmap* record = app.image(QLatin1String(id));
        ASSERT_NE(record, nullptr);
        ASSERT_NE(record->hiDpiPixmap(), nullptr);
        EXPECT_GT(differing(record->hiDpiPixmap()->toImage(), blownUp(record->pixmap()->toImage()), 40), 20);
    }
}

// Drawn into pixels of ratio 2 a skinned button shows the 2x drawing pixel for
// pixel, not the 1x one blown up.
TEST(DefaultSkin, WidgetsDrawTheTwiceDensityPicturesAtARatioOf2)
{
    QResourceManager app(QStringLiteral(VX_SKIN_OUTPUT "/appres/appres.dir"), QStringLiteral("appres.xml"));
    ASSERT_TRUE(app.isLoaded());
    QResourcePixmap* key = app.buttonImage(QStringLiteral("dialpad_btn_1"));
    ASSERT_NE(key, nullptr);
    ASSERT_NE(key->hiDpiPixmap(), nullptr);
    QImageButtonV3 button(nullptr, "key");
    button.setImageStrip(key);
    button.resize(key->frameWidth(), key->frameHeight());
    const auto render = [](QWidget& w, qreal ratio) {
        QImage image(w.size() * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image.convertToFormat(QImage::Format_ARGB32);
    };
    const QImage hiFrame =
        key->hiDpiPixmap()->toImage().copy(0, 0, key->frameWidth() * 2, key->frameHeight() * 2).convertToFormat(
            QImage::Format_ARGB32);
    const QImage at2 = render(button, 2);
    EXPECT_EQ(differing(at2, hiFrame, 0), 0);
    EXPECT_GT(differing(at2, blownUp(key->pixmap()->toImage().copy(0, 0, key->frameWidth(), key->frameHeight())), 40),
              20);
    // At 100 % nothing changes: the 1x frame.
    EXPECT_EQ(differing(render(button, 1),
                        key->pixmap()->toImage().copy(0, 0, key->frameWidth(), key->frameHeight()), 0),
              0);
}

namespace {

const QString kAppRes = QStringLiteral(VX_SKIN_OUTPUT "/appres/appres.dir");

// Moves `movie` on to frame `n` one frame at a time: a movie that keeps no
// frames reads them in order.
void goToFrame(QMovie& movie, int n)
{
    for (int f = std::max(0, movie.currentFrameNumber()); f <= n; ++f)
        movie.jumpToFrame(f);
}

QImage renderAt(QWidget& w, qreal ratio)
{
    QImage image(w.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    image.setDevicePixelRatio(1);
    return image.convertToFormat(QImage::Format_ARGB32);
}

} // namespace

// Every animation of the skin comes at twice the density too: as many frames,
// each exactly twice the size and the same drawing (averaged down it is the 1x
// frame), sharper than the 1x frame blown up. Its movie is made only when
// first asked for at a ratio above 1, and only once.
TEST(DefaultSkin, EveryAnimationComesAtTwiceTheDensity)
{
    QResourceManager app(kAppRes, QStringLiteral("appres.xml"));
    ASSERT_TRUE(app.isLoaded());
    // The 2x movies ride on the 1x ones and are no resources of their own.
    EXPECT_EQ(app.ids(QResourceManager::Movie), QStringList({"login_animation", "searchBar"}));
    for (const QString& id : app.ids(QResourceManager::Movie))
    {
        SCOPED_TRACE(id.toStdString());
        QMovie* one = app.movie(id);
        ASSERT_NE(one, nullptr);
        EXPECT_EQ(skinMovieFor(one, 1.0), nullptr);
        EXPECT_FALSE(app.isHiDpiMovieLoaded(id));
        QMovie* two = skinMovieFor(one, 2.0);
        ASSERT_NE(two, nullptr);
        EXPECT_TRUE(app.isHiDpiMovieLoaded(id));
        EXPECT_EQ(skinMovieFor(one, 2.0), two);
        ASSERT_GT(one->frameCount(), 1);
        EXPECT_EQ(two->frameCount(), one->frameCount());
        // A frame from the middle: the bar's first one is only its track.
        const int middle = one->frameCount() / 2;
        QImage midOne, midTwo;
        for (int f = 0; f < one->frameCount(); ++f)
        {
            ASSERT_TRUE(one->jumpToFrame(f)) << f;
            ASSERT_TRUE(two->jumpToFrame(f)) << f;
            const QImage a = one->currentImage();
            const QImage b = two->currentImage();
            ASSERT_EQ(b.size(), a.size() * 2) << f;
            const QImage down = b.convertToFormat(QImage::Format_ARGB32).scaled(a.size(), Qt::IgnoreAspectRatio,
                                                                                Qt::SmoothTransformation);
            // Through the GIF's palette of at most 256 colours both lose a little.
            EXPECT_LE(meanDifference(down, a), 16.0) << f;
            if (f == middle)
            {
                midOne = a;
                midTwo = b;
            }
        }
        EXPECT_GT(differing(midTwo, blownUp(midOne), 40), 20);
    }
}

// A label (setSkinMovie) or a skinned button playing a skin animation: drawn
// into pixels of ratio 2 it shows the 2x frame of the frame its movie is at,
// pixel for pixel, not the 1x frame blown up; at a ratio of 1 the 1x frame,
// and the 2x movie is never made.
TEST(DefaultSkin, AnimationsShowTheirTwiceDensityFramesAtARatioOf2)
{
    struct Player
    {
        const char* name;
        std::function<std::unique_ptr<QWidget>(QMovie*)> make;
        // The movie whose frame number the widget shows.
        std::function<QMovie*(QWidget&)> clock;
    };
    const Player players[] = {
        {"label",
         [](QMovie* movie) {
             auto label = std::make_unique<QLabel>();
             setSkinMovie(label.get(), movie);
             return std::unique_ptr<QWidget>(std::move(label));
         },
         [](QWidget& w) { return static_cast<QLabel&>(w).movie(); }},
        {"button",
         [](QMovie* movie) {
             auto button = std::make_unique<QImageButtonV3>(nullptr, "animated");
             button->setMovie(movie);
             // Its own copy plays; held still to be compared.
             button->movie()->stop();
             return std::unique_ptr<QWidget>(std::move(button));
         },
         [](QWidget& w) { return static_cast<QImageButtonV3&>(w).movie(); }},
    };
    // The frames to compare with, read in order from a skin of their own.
    QResourceManager reference(kAppRes, QStringLiteral("appres.xml"));
    QMovie* refOne = reference.movie(QStringLiteral("login_animation"));
    ASSERT_NE(refOne, nullptr);
    QMovie* refTwo = skinMovieFor(refOne, 2.0);
    ASSERT_NE(refTwo, nullptr);
    std::vector<QImage> ones, twos;
    for (int f = 0; f < refOne->frameCount(); ++f)
    {
        ASSERT_TRUE(refOne->jumpToFrame(f) && refTwo->jumpToFrame(f));
        ones.push_back(refOne->currentImage().convertToFormat(QImage::Format_ARGB32));
        twos.push_back(refTwo->currentImage().convertToFormat(QImage::Format_ARGB32));
    }
    ASSERT_GT(ones.size(), 7u);

    for (const Player& player : players)
    {
        SCOPED_TRACE(player.name);
        QResourceManager app(kAppRes, QStringLiteral("appres.xml"));
        QMovie* movie = app.movie(QStringLiteral("login_animation"));
        ASSERT_NE(movie, nullptr);
        std::unique_ptr<QWidget> w = player.make(movie);
        QMovie* clock = player.clock(*w);
        ASSERT_NE(clock, nullptr);
        goToFrame(*clock, 3);
        ASSERT_EQ(clock->currentFrameNumber(), 3);
        const QImage& one3 = ones[3];
        w->resize(one3.size());

        EXPECT_EQ(differing(renderAt(*w, 1), one3, 0), 0);
        EXPECT_FALSE(app.isHiDpiMovieLoaded(QStringLiteral("login_animation")));

        const QImage at2 = renderAt(*w, 2);
        ASSERT_EQ(at2.size(), one3.size() * 2);
        EXPECT_EQ(differing(at2, twos[3], 0), 0);
        EXPECT_GT(differing(at2, blownUp(one3), 40), 20);
        EXPECT_TRUE(app.isHiDpiMovieLoaded(QStringLiteral("login_animation")));
        keepShot(at2, QStringLiteral("login_animation_%1@2x").arg(QLatin1String(player.name)));

        // As the movie moves on, so does the 2x frame; at 100 % again, the 1x.
        goToFrame(*clock, 7);
        EXPECT_EQ(differing(renderAt(*w, 2), twos[7], 0), 0);
        EXPECT_EQ(differing(renderAt(*w, 1), ones[7], 0), 0);
    }
}

TEST(DefaultSkin, TheSignInWordmarksTaglineStandsClearOfTheName)
{
    QResourceManager app(QStringLiteral(VX_SKIN_OUTPUT "/appres/appres.dir"), QStringLiteral("appres.xml"));
    ASSERT_TRUE(app.isLoaded()) << app.errorText().toStdString();
    QPixmap* logo = app.pixmap(QStringLiteral("logo"));
    ASSERT_NE(logo, nullptr);
    const QImage image = logo->toImage();
    // Right of the mark only text is drawn: its inked rows fall into two runs,
    // the name and the tagline, with clear rows between them.
    const int textLeft = image.height();
    std::vector<bool> inked(static_cast<std::size_t>(image.height()), false);
    for (int y = 0; y < image.height(); ++y)
        for (int x = textLeft; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 40)
                inked[static_cast<std::size_t>(y)] = true;
    int runs = 0;
    for (int y = 0; y < image.height(); ++y)
        runs += inked[static_cast<std::size_t>(y)] && (y == 0 || !inked[static_cast<std::size_t>(y - 1)]);
    EXPECT_EQ(runs, 2);
    keepShot(image, QStringLiteral("sign_in_wordmark"));
}

TEST(DefaultSkin, TheKitDrawsFromTheBuiltSkin)
{
    QResourceManager skin(QStringLiteral(VX_SKIN_OUTPUT "/skins/VemvoxSkin.dir"), QStringLiteral("VemvoxSkin.xml"));
    QResourceManager app(QStringLiteral(VX_SKIN_OUTPUT "/appres/appres.dir"), QStringLiteral("appres.xml"));
    ASSERT_TRUE(skin.isLoaded()) << skin.errorText().toStdString();
    ASSERT_TRUE(app.isLoaded()) << app.errorText().toStdString();
    for (const char* id : {"tabbar_top", "statusbarbg", "sizeGrip", "icon_expand", "icon_collapse",
                           "icon_expand_gray", "icon_status_available_16x16", "btn_arrow", "tabbar_contacts"})
        ASSERT_NE(app.pixmap(QLatin1String(id)), nullptr) << id;
    ASSERT_NE(app.buttonImage(QStringLiteral("btn_ArrowLeft")), nullptr);

    FakeContactCore core;
    QWidget window;
    window.resize(320, 560);
    QPalette p = window.palette();
    p.setColor(QPalette::Window, skin.backgroundColor().isValid() ? skin.backgroundColor() : QColor(237, 241, 247));
    window.setPalette(p);
    window.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* bar = new QImageMenuBar(&window, "mMainMenuBar");
    bar->setSkin(&skin);
    for (const char* title : {"&Vemvox", "&Contacts", "&Actions", "&Tools", "&Help"})
        bar->addMenu(QString::fromLatin1(title))->addAction(QStringLiteral("Item"));
    layout->addWidget(bar);

    auto* tabs = new QImageTabWidget(QImageTabWidget::Top, app.pixmap(QStringLiteral("tabbar_top")),
                                     app.buttonImage(QStringLiteral("btn_ArrowLeft")),
                                     app.buttonImage(QStringLiteral("btn_ArrowRight")), &window);
    tabs->setTabSpacing(-8);
    tabs->setTabOffset(5);
    tabs->setTabMargins(-12, 4);
    QPanel* page = tabs->addTab(QStringLiteral("Page0"), QStringLiteral("Contact List"),
                                app.pixmap(QStringLiteral("tabbar_contacts")));
    tabs->addTab(QStringLiteral("Page1"), QStringLiteral("News"));
    layout->addWidget(tabs, 1);

    auto* tree = new QBuddyTreeView(page, "mGeneralBuddyTreeView");
    page->addWidget(tree, PanelLayoutHint(PanelLayoutHint::Fill));
    QPixmap* open = app.pixmap(QStringLiteral("icon_expand"));
    QPixmap* closed = app.pixmap(QStringLiteral("icon_collapse"));
    QPixmap* empty = app.pixmap(QStringLiteral("icon_expand_gray"));
    QPixmap* online = app.pixmap(QStringLiteral("icon_status_available_16x16"));
    QPixmap* offline = app.pixmap(QStringLiteral("icon_status_offline_16x16"));
    QPixmap* events = app.pixmap(QStringLiteral("btn_arrow"));
    const QColor groupColor(102, 153, 204);
    auto* contacts = new QBuddyGroup(tree, QStringLiteral("Contacts"), QStringLiteral("uncategorized"), closed, open,
                                     empty, groupColor, true, false, false, true, 0);
    auto* friends = new QBuddyGroup(tree, QStringLiteral("Friends"), QStringLiteral("Friends"), closed, open, empty,
                                    groupColor, true, true, true, false, 0);
    new QBuddyGroup(tree, QStringLiteral("Phone Book"), QStringLiteral("phonebook"), closed, open, empty, groupColor,
                    false, false, false, false, 0);
    contacts->setExpanded(true);
    friends->setExpanded(true);
    const struct
    {
        const char* id;
        const char* name;
        int status;
        bool notify;
    } people[] = {{"sip:ana@vx", "Ana Lima", 1, false}, {"sip:ben@vx", "Ben Okafor", 3, true},
                  {"sip:chen@vx", "Chen Wei", 0, false}, {"sip:dora@vx", "Dora Novak", 0, false}};
    for (const auto& person : people)
    {
        core.add(person.id, person.name, person.status).notify = person.notify;
        auto* row = new QBuddyItem(contacts, QString::fromUtf8(person.name), QString::fromUtf8(person.id), events,
                                   person.status ? online : offline);
        if (person.status == 3)
            row->mStatusText = QStringLiteral("(Away)");
    }
    tree->setCurrentItem(contacts->child(0));
    contacts->child(0)->setSelected(true);

    auto* input = new QIMTextEdit(&window);
    input->setFixedHeight(60);
    input->setPlainText(QStringLiteral("See you at  five "));
    input->moveCursor(QTextCursor::End);
    CEmotIconInfo smile(QStringLiteral(VX_SKIN_OUTPUT "/emoticons/smile.png"), QStringLiteral(":)"),
                        QStringLiteral("Smile"));
    ASSERT_FALSE(smile.mPixmap.isNull());
    input->insertEmoticon(&smile);
    layout->addWidget(input);
    EXPECT_EQ(input->plainMessage(), QStringLiteral("See you at  five :)"));

    auto* status = new QStatusBarEx(&window);
    status->setFixedHeight(25);
    QPixmap* statusBg = app.pixmap(QStringLiteral("statusbarbg"));
    status->setBackgroundImages(statusBg, statusBg, statusBg);
    status->setSizeGripPixmap(*app.pixmap(QStringLiteral("sizeGrip")));
    auto* marquee = new QMarquee(status, "mMarquee");
    marquee->setCaption(QStringLiteral("Welcome to Vemvox"));
    marquee->setStillAlignment(0);
    status->addWidget(marquee, 1);
    layout->addWidget(status);

    window.show();
    waitFor([] { return false; }, 100); // let sorting and layouts settle
    const QImage shot = render(&window);
    keepShot(shot, QStringLiteral("default_skin_window"));

    // The menu bar shows the skin's centre piece, not the window colour.
    const QColor background = window.palette().color(QPalette::Window);
    EXPECT_FALSE(sameColor(pixel(shot, bar->width() - 30, 2), background));
    // The current tab is drawn from the strip, over the tab bar's background tile.
    const QPoint tabAt = tabs->tabBar()->mapTo(&window, QPoint(20, 5));
    EXPECT_FALSE(sameColor(pixel(shot, tabAt.x(), tabAt.y()), background));
    EXPECT_EQ(tree->topLevelItem(0), contacts);
    EXPECT_EQ(contacts->countText(), QStringLiteral(" (2/4)"));
}

} // namespace
