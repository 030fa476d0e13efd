// The pages of the main window's tab widget: the framed contact tree with a
// selected contact, the group directory page with its refresh button, and the
// brand tabs a brand package in the brand folder adds (pages only from https
// addresses of the brand's hosts). No web view module is offered here, so every
// page load fails at once and the refresh buttons come into view, as they do
// for a page that cannot be loaded.
#include "SignedInWindow.h"

#include "velmar/Vemvox-QT/browser/QWebBrowser.h"
#include "velmar/Vemvox-QT/browser/WebViewModule.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowPages.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowWebServices.h"
#include "velmar/Vemvox-QT/services/CoBrandingUtil.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/QImageTabWidget.h"

#include <QBuffer>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeWidgetItemIterator>

using namespace mwtest;

namespace {

// Each test builds its window through signedIn() after SetUp has named the folders to search for a
// web view module, so page loads in it already fail in the expected way.
class Pages : public SignedInWindow
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(noModules.isValid());
        // The temporary folder is empty and is the sole one listed, so the outcome does not depend
        // on what is installed on the machine.
        setWebViewModuleFoldersForTesting({noModules.path() + QLatin1Char('/')});
    }
    void TearDown() override
    {
        // The base is torn down first, while the module folders still point to the empty one. The
        // list is static state and is reset last so that it does not leak into other tests.
        SignedInWindow::TearDown();
        setWebViewModuleFoldersForTesting({});
    }

    // The widget as shown, and at twice the size.
    static void shots(QWidget* widget, const QString& name)
    {
        keepShot(widget, name);
        // With a device pixel ratio of 2 the widget paints in its usual coordinates onto twice the
        // pixels: a 300 by 560 window gives a 600 by 1120 picture.
        QImage twice(widget->size() * 2, QImage::Format_ARGB32_Premultiplied);
        twice.setDevicePixelRatio(2);
        // A new QImage has undefined contents, so it is cleared before the widget is rendered into
        // it.
        twice.fill(Qt::transparent);
        widget->render(&twice);
        twice.save(QStringLiteral(VX_SCREENSHOT_DIR "/") + name + QStringLiteral("_200.png"));
    }

    QImageTabWidget* tabs() const { return h.child<QImageTabWidget>("MainFormImpl::mMainImageTabWidget"); }
    QPixmap* picture(const char* id) const { return h.window->appResources()->pixmap(QString::fromLatin1(id)); }

    // The folder is deleted with this member, so it lasts for the whole test including TearDown.
    QTemporaryDir noModules;
};

TEST_F(Pages, TheContactTreeSitsInItsFrameAndShowsTheSelectedContact)
{
    MainFormImpl& w = signedIn([](FakeCore& core) {
        core.addBuddy("sip:a@vx", "Anna", 1).text = "Available";
        core.addBuddy("sip:b@vx", "Bert", 0).text = "Offline";
    });
    w.resize(300, 560);
    QBuddyTreeView* tree = w.buddyTree();
    auto* inner = qobject_cast<QPanel*>(tree->parentWidget());
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->objectName(), "MainFormImpl::mBuddyTreeViewPanel");
    EXPECT_EQ(inner->parentWidget()->objectName(), "mBuddyTreeViewParentPanel");
    // These margins return in the tree's geometry below: an inner panel of 290 by 400 would place
    // the tree at (5, 7) with a size of 280 by 387.
    EXPECT_EQ(inner->margins(), QMargins(5, 7, 5, 6));

    QTreeWidgetItem* anna = nullptr;
    // The iterator also walks nested items, so Anna is found even when her row lies beneath
    // another one.
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if ((*it)->text(0).contains(QLatin1String("Anna")))
            anna = *it;
    ASSERT_TRUE(anna);
    tree->setCurrentItem(anna);
    QTest::qWait(100);
    ASSERT_TRUE(tree->isVisible());
    EXPECT_EQ(tree->selectedItems(), QList<QTreeWidgetItem*>{anna});
    EXPECT_EQ(tree->geometry(), inner->rect().adjusted(5, 7, -5, -6)) << "the tree fills the frame's inside";
    // The width is compared with the outer panel, not with the inner one whose inside the tree
    // fills.
    EXPECT_EQ(tree->columnWidth(0), inner->parentWidget()->width()) << "column 0 follows the area's width";

    // The frame's corners are the skin's pieces, drawn unscaled over the
    // panel's colour in its corners.
    const QImage drawn = inner->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The piece is painted over the panel's colour, so its translucent pixels blend as they do on
    // screen. The painter is a temporary that ends with its statement, which finishes the drawing
    // before the image is returned. Both sides of the comparison use RGB32, because images of
    // different formats would not compare equal.
    auto corner = [](const QPixmap& piece) {
        QImage expected(piece.size(), QImage::Format_RGB32);
        expected.fill(QColor(223, 227, 236));
        QPainter(&expected).drawPixmap(0, 0, piece);
        return expected;
    };
    const QPixmap lt = *picture("list_lefttop");
    const QPixmap rb = *picture("list_rightbottom");
    EXPECT_EQ(drawn.copy(QRect(QPoint(0, 0), lt.size())), corner(lt));
    // The last corner starts at the panel's size less the piece's size: in a 290 by 400 panel a
    // piece of 8 by 8 would start at (282, 392).
    EXPECT_EQ(drawn.copy(QRect(QPoint(drawn.width() - rb.width(), drawn.height() - rb.height()), rb.size())),
              corner(rb));
    shots(&w, QStringLiteral("pages_contact_selected"));
}

TEST_F(Pages, TheGroupDirectoryLoadsEachTimeItIsChosenAndOffersRefreshWhenItFails)
{
    MainFormImpl& w = signedIn();
    w.resize(300, 560);
    auto* views = h.child<QComboBox>("MainFormImpl::mViewComboBox");
    auto* panel = h.child<QPanel>("MainFormImpl::mVemvoxPBXGroupParentPanel");
    auto* browser = h.child<QWebBrowser>("MainFormImpl::mVemvoxPBXGroupWebBrowser");
    auto* refresh = h.child<QPushButton>("MainFormImpl::mVemvoxPBXGroupRefershButton");
    auto* treeArea = h.child<QPanel>("mBuddyTreeViewParentPanel");
    ASSERT_TRUE(panel && browser && refresh && treeArea);
    EXPECT_FALSE(panel->isVisible());
    // Just the end of the entry is compared, so whatever text precedes the name does not matter.
    EXPECT_TRUE(views->itemText(3).endsWith(QLatin1String("Group Directory")));
    // The signal is overloaded, so qOverload picks the form that carries a QObject pointer. The
    // spy counts every failed load from here to the end of the test, which is why the expected
    // counts run on as 1, 2 and 3.
    QSignalSpy failed(browser, qOverload<QObject*>(&QWebBrowser::signalNavigateError));

    for (int choice = 1; choice <= 2; ++choice)
    {
        SCOPED_TRACE(choice);
        // The slot is called directly and not through the combo box, so the index check below
        // shows that the slot itself moves the box to entry 3.
        w.mViewComboBox_activated(3);
        QTest::qWait(50);
        EXPECT_EQ(views->currentIndex(), 3);
        EXPECT_EQ(failed.count(), choice) << "chosen again while shown, it loads again";
        EXPECT_TRUE(panel->isVisible());
        EXPECT_FALSE(treeArea->isVisible());
        EXPECT_FALSE(browser->isVisible());
        EXPECT_TRUE(refresh->isVisible());
    }
    EXPECT_TRUE(MainWindowPages::groupDirectoryUrl().endsWith(QLatin1String("/sso/group/")));

    // The button: centred, 40 pixels above the picture's lower edge, after a resize too.
    const int p = picture("refresh_bg")->height();
    for (QSize size : {QSize(300, 560), QSize(420, 700)})
    {
        w.resize(size);
        QTest::qWait(100);
        // The placement is checked twice, against the shared function and against the formula
        // written out, so that a change to the function alone cannot pass unnoticed. The
        // expression p + (height - p) / 2 is the lower edge of a picture centred in the panel.
        EXPECT_EQ(refresh->pos(), MainWindowPages::refreshButtonPosition(panel->size(), refresh->size(), p));
        EXPECT_EQ(refresh->x(), (panel->width() - refresh->width()) / 2);
        EXPECT_EQ(refresh->y(), p + (panel->height() - p) / 2 - 40);
    }
    shots(&w, QStringLiteral("pages_group_directory_refresh"));

    QTest::mouseClick(refresh, Qt::LeftButton);
    QTest::qWait(50);
    EXPECT_EQ(failed.count(), 3) << "a click loads the page again";

    w.mViewComboBox_activated(0);
    QTest::qWait(50);
    EXPECT_TRUE(treeArea->isVisible());
    EXPECT_FALSE(panel->isVisible());
}

// The function is static and needs no window, so this test runs without the fixture.
TEST(PagesPlacement, TheRefreshButtonNeverLeavesTheArea)
{
    struct Case
    {
        QSize area;
        int picture;
        QPoint expected;
    };
    // The button is 72 by 20. In the first row x is (300 - 72) / 2 = 114 and y is 32 + 184 - 40 =
    // 176; the odd sizes of the second row show the halves rounded down. In the third, y would be
    // 32 - 1 - 40 = -9 and is raised to 0. In the fourth, it would be 200 - 75 - 40 = 85, and is
    // held at 50 - 20 = 30 so that the button ends on the area's edge.
    const Case cases[] = {
        {{300, 400}, 32, {114, 32 + 184 - 40}},
        {{301, 401}, 33, {114, 33 + 184 - 40}},
        {{300, 30}, 32, {114, 0}},    // the area is lower than the picture
        {{100, 50}, 200, {14, 30}},   // the button would end below the edge
    };
    for (const Case& c : cases)
        EXPECT_EQ(MainWindowPages::refreshButtonPosition(c.area, QSize(72, 20), c.picture), c.expected)
            << c.area.width() << "x" << c.area.height();
}

TEST_F(Pages, ABrandPackageAddsItsTabsFromItsOwnHostsOnly)
{
    MainFormImpl& w = signedIn();
    w.resize(300, 560);
    CoBrandingUtil* brand = MainWindowWebServices::of(w).coBranding();
    ASSERT_TRUE(brand);
    QTemporaryDir data;
    // The data folder is set before descriptionFilePath is asked for, and the subfolder for brand
    // 7 is created before anything is written.
    brand->setDataFolder(data.path() + QLatin1Char('/'));
    brand->setAllowedHosts({QStringLiteral("127.0.0.1")});
    const QString folder = data.path() + QStringLiteral("/7/");
    QDir().mkpath(folder);
    QImage icon(16, 16, QImage::Format_ARGB32);
    icon.fill(Qt::darkCyan);
    ASSERT_TRUE(icon.save(folder + "tab.png"));
    // The size is read from the saved file, so the description always agrees with the picture in
    // the folder, however the PNG was encoded.
    const QString size = QString::number(QFileInfo(folder + "tab.png").size());
    // The two values are filled in by one arg call, so a percent sign in the attributes would not
    // be taken for another place marker.
    auto tab = [&](const QString& attributes) {
        return QStringLiteral("<tab_button_image file_name=\"tab.png\" size=\"%1\" "
                              "download_url=\"https://127.0.0.1/tab.png\" %2/>")
            .arg(size, attributes);
    };
    QFile description(brand->descriptionFilePath(7));
    ASSERT_TRUE(description.open(QIODevice::WriteOnly));
    // Two of the four tabs are meant to be refused, one for its host and one for its scheme. They
    // stand between News and Shop, so the accepted pages must also close the gap and come out as 1
    // and 2.
    description.write(("<brand id=\"7\" version=\"1\" name=\"Partner\">" +
                       tab("name=\"News\" link_url=\"https://127.0.0.1/news\"") +
                       tab("name=\"Elsewhere\" link_url=\"https://elsewhere.test/x\"") +
                       tab("name=\"Plain\" link_url=\"http://127.0.0.1/plain\"") +
                       tab("name=\"Shop\" link_url=\"https://127.0.0.1/shop\"") + "</brand>")
                          .toUtf8());
    // Closing the file writes out what is still buffered, so the brand reads a complete
    // description on the next line.
    description.close();
    brand->setCoBrandUrl(brand->descriptionFilePath(7));
    QTest::qWait(100);

    // Behind the contact page, in the package's order; other hosts and plain
    // http get no page.
    ASSERT_EQ(tabs()->count(), 3);
    EXPECT_EQ(tabs()->pageAt(1)->objectName(), "News");
    EXPECT_EQ(tabs()->pageAt(2)->objectName(), "Shop");
    EXPECT_FALSE(tabs()->page("Elsewhere"));
    EXPECT_FALSE(tabs()->page("Plain"));
    // This host merely begins with the allowed one, so the whole host has to match. The last of
    // the three checks shows that a port, path and query do not stand in the way.
    EXPECT_FALSE(MainWindowPages::isAllowedBrandLink(*brand, "https://127.0.0.1.elsewhere.test/"));
    EXPECT_FALSE(MainWindowPages::isAllowedBrandLink(*brand, "ftp://127.0.0.1/"));
    EXPECT_TRUE(MainWindowPages::isAllowedBrandLink(*brand, "https://127.0.0.1:8443/a?b"));

    QPanel* news = tabs()->page("News");
    // The browser carries the same object name as its page, so it is looked up inside the page and
    // not from the window.
    auto* browser = news->findChild<QWebBrowser*>("News");
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->defaultUrl(), "https://127.0.0.1/news");
    auto buttons = news->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 1);
    QPushButton* refresh = buttons[0];
    tabs()->setCurrentTab(1);
    QTest::qWait(100);
    EXPECT_FALSE(browser->isVisible()) << "the failed page gives way to its refresh button";
    EXPECT_TRUE(refresh->isVisible());
    EXPECT_EQ(refresh->text(), "Refresh");
    shots(&w, QStringLiteral("pages_brand_tab_refresh"));

    // Announced again (its picture arrived): the same page loads again.
    QSignalSpy failed(browser, qOverload<QObject*>(&QWebBrowser::signalNavigateError));
    emit brand->tabButtonUpdated(brand, brand->tabButton("News"));
    EXPECT_EQ(tabs()->count(), 3);
    EXPECT_EQ(failed.count(), 1);
    QTest::mouseClick(refresh, Qt::LeftButton);
    EXPECT_EQ(failed.count(), 2) << "a click loads the page again";
    // Each sign-in loads every brand page again.
    MainWindowPages::of(w).reloadBrandTabs();
    // The spy listens to the News browser alone, so the reload of Shop does not add to the count.
    EXPECT_EQ(failed.count(), 3);

    // A tab whose page moved to another host keeps its page but does not load it.
    QTabButtonInfo moved = *brand->tabButton("News");
    moved.linkUrl = QStringLiteral("https://elsewhere.test/news");
    emit brand->tabButtonUpdated(brand, &moved);
    EXPECT_EQ(failed.count(), 3);

    // Announced out of order, the tabs still follow the package's order.
    MainWindowPages& pages = MainWindowPages::of(w);
    // The removal reports true for a tab that had a page. Afterwards the contact page is the one
    // left, and brandTabCount does not include it.
    for (const char* name : {"News", "Shop"})
        EXPECT_TRUE(pages.onRemoveTabButton(brand, brand->tabButton(name)));
    ASSERT_EQ(tabs()->count(), 1);
    EXPECT_EQ(pages.brandTabCount(), 0);
    // Shop goes in first and stands at 1 until News is announced and placed before it.
    emit brand->tabButtonUpdated(brand, brand->tabButton("Shop"));
    emit brand->tabButtonUpdated(brand, brand->tabButton("News"));
    ASSERT_EQ(tabs()->count(), 3);
    EXPECT_EQ(tabs()->pageAt(1)->objectName(), "News");
    EXPECT_EQ(tabs()->pageAt(2)->objectName(), "Shop");

    // A reset of the package takes every brand page away.
    brand->reset();
    EXPECT_EQ(tabs()->count(), 1);
    EXPECT_EQ(MainWindowPages::of(w).brandTabCount(), 0);
    // The entry is made by hand because the brand has just been reset. With no page of that name
    // left, the removal reports false.
    QTabButtonInfo gone;
    gone.name = QStringLiteral("News");
    EXPECT_FALSE(MainWindowPages::of(w).onRemoveTabButton(brand, &gone));
}

} // namespace
