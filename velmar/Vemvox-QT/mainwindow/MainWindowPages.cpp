/*
 * Builds and runs the pages inside the main window: the contact tree area, the group directory and
 * the tabs a brand adds. Each web page is paired with a hidden refresh button; a navigation error
 * hides the browser and shows the button, and a click swaps them back and loads again. Brand tabs
 * arrive as signals from the attached CoBrandingUtil, are checked against the brand's hosts and
 * then recorded in mTabs, keyed by button. The click, error, resize and reload handlers work from
 * that map, so a tab must be entered before its first load and taken out when its page goes.
 */
#include "velmar/Vemvox-QT/mainwindow/MainWindowPages.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/browser/QWebBrowser.h"
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"
#include "velmar/Vemvox-QT/services/CoBrandingUtil.h"
#include "velmar/Vemvox-QT/shell/QLocaleUtil.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/widgets/QImageTabWidget.h"
#include "velmar/clientDriver/CoreHelpers.h"

#include <QCoreApplication>
#include <QPainter>
#include <QResizeEvent>
#include <QUrl>

#include <algorithm>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// Uses the main window's translation context, so the texts here share its translations.
QString windowText(const char* text)
{
    return QCoreApplication::translate("MainFormImpl", text);
}

// Both roles are set because plain widgets fill with Window while item views and text fields use
// Base. Without the auto-fill flag a plain child widget would let its parent's background show
// through.
void setBackground(QWidget* widget, const QColor& colour)
{
    widget->setAutoFillBackground(true);
    QPalette pal = widget->palette();
    pal.setColor(QPalette::Window, colour);
    pal.setColor(QPalette::Base, colour);
    widget->setPalette(pal);
}

} // namespace

// There is one object per window, found again by its name among the direct children. The name must
// stay the same as the one set in the constructor, or each call would create another. The window
// is the parent and deletes it, hence the bare new.
MainWindowPages& MainWindowPages::of(MainFormImpl& window)
{
    auto* pages =
        window.findChild<MainWindowPages*>(QStringLiteral("MainFormImpl::mPages"), Qt::FindDirectChildrenOnly);
    return pages ? *pages : *new MainWindowPages(window);
}

MainWindowPages::MainWindowPages(MainFormImpl& window) : QObject(&window), mWindow(window)
{
    setObjectName(QStringLiteral("MainFormImpl::mPages"));
}

MainWindowPages::~MainWindowPages() = default;

QString MainWindowPages::language() const
{
    // The name is in lower case either way: zh_TW gives zh_tw, and without a locale object en_us
    // is used.
    return mWindow.localeUtil() ? mWindow.localeUtil()->currentLocale().toLower() : QStringLiteral("en_us");
}

// ---- contact page ----------------------------------------------------------------------

QPanel* MainWindowPages::buildTreeArea(QPanel* contactArea)
{
    // Two nested panels: the outer one has the white ground and reports size changes, the inner
    // one has the margins and the painted frame and is returned to the caller to hold the tree.
    mTreeParentPanel = new QPanel(contactArea, "mBuddyTreeViewParentPanel");
    setBackground(mTreeParentPanel, Qt::white);
    contactArea->addWidget(mTreeParentPanel, PanelLayoutHint(PanelLayoutHint::Fill));
    connect(mTreeParentPanel, &QPanel::onResize, this, [this](QResizeEvent* event) {
        if (!event)
            return;
        // The tree is not created here, so it is looked up at each resize; until it exists there
        // is no column to adjust.
        if (auto* tree = mTreePanel->findChild<QBuddyTreeView*>(QString(), Qt::FindDirectChildrenOnly))
            tree->setColumnWidth(0, event->size().width());
    });

    mTreePanel = new QPanel(mTreeParentPanel, "MainFormImpl::mBuddyTreeViewPanel");
    setBackground(mTreePanel, QColor(223, 227, 236));
    mTreePanel->setMargins(5, 7, 5, 6);
    mTreePanel->mCustomPaint = true;
    mTreeParentPanel->addWidget(mTreePanel, PanelLayoutHint(PanelLayoutHint::Fill));
    connect(mTreePanel, &QPanel::onPaint, this, &MainWindowPages::onPanelPaint);
    return mTreePanel;
}

QPushButtonEx* MainWindowPages::makeRefreshButton(QWidget* parent, const char* name)
{
    auto* button = new QPushButtonEx(parent, name);
    button->resize(kRefreshWidth, kRefreshHeight);
    button->setText(windowText("Refresh"));
    if (QResourceManager* skin = mWindow.windowSkin())
        setBackground(button, skin->backgroundColor());
    // The button stays hidden until a page fails to load.
    button->hide();
    return button;
}

void MainWindowPages::buildGroupDirectory(QPanel* contactArea)
{
    mGroupPanel = new QPanel(contactArea, "MainFormImpl::mVemvoxPBXGroupParentPanel");
    setBackground(mGroupPanel, Qt::white);
    mGroupPanel->setMargins(5, 7, 5, 6);
    mGroupPanel->mCustomPaint = true;
    contactArea->addWidget(mGroupPanel, PanelLayoutHint(PanelLayoutHint::Fill));
    connect(mGroupPanel, &QPanel::onResize, this, &MainWindowPages::onGroupPanelResize);
    // The picture is painted first and the frame over it. Both fill the space left when the
    // browser is hidden after an error.
    connect(mGroupPanel, &QPanel::onPaint, this, [this](QPainter* painter, const QRect& rect) {
        drawRefreshBackgroundPixmap(painter, mGroupPanel, QStringLiteral("refresh_bg"));
        onPanelPaint(painter, rect);
    });

    // The browser stays hidden until showGroupDirectory() shows it and gives it its address.
    mGroupBrowser = new QWebBrowser(false, QString(), mGroupPanel, &mWindow, "MainFormImpl::mVemvoxPBXGroupWebBrowser");
    mGroupPanel->addWidget(mGroupBrowser, PanelLayoutHint(PanelLayoutHint::Fill));
    mGroupBrowser->hide();
    mGroupRefreshButton = makeRefreshButton(mGroupPanel, "MainFormImpl::mVemvoxPBXGroupRefershButton");
    // The signal is overloaded, so the version with the object has to be named. The button is not
    // added to the panel's layout and shares its space with the browser, so it is raised to the
    // top.
    connect(mGroupBrowser, qOverload<QObject*>(&QWebBrowser::signalNavigateError), this, [this](QObject*) {
        mGroupBrowser->hide();
        mGroupRefreshButton->show();
        mGroupRefreshButton->raise();
    });
    connect(mGroupRefreshButton, &QPushButtonEx::clicked, this, [this](QObject*) {
        mGroupRefreshButton->hide();
        mGroupBrowser->show();
        mGroupBrowser->navigate(groupDirectoryUrl());
    });
    mGroupPanel->hide();
}

QString MainWindowPages::groupDirectoryUrl()
{
    // The home address is read at each call, so a changed one is used from the next load on.
    QString site = QString::fromStdString(Velmar::webHomeUrl());
    if (!site.endsWith(QLatin1Char('/')))
        site += QLatin1Char('/');
    return site + QStringLiteral("sso/group/");
}

// Either panel may not have been built yet. A view that is neither of the two hides both.
void MainWindowPages::showOnlyView(int view)
{
    if (mTreeParentPanel)
        mTreeParentPanel->setVisible(view == TreeView);
    if (mGroupPanel)
        mGroupPanel->setVisible(view == GroupDirectoryView);
}

void MainWindowPages::showGroupDirectory()
{
    if (!mGroupBrowser)
        return;
    // Chosen again while shown, it loads again: the directory changes on the site.
    mGroupRefreshButton->hide();
    mGroupBrowser->show();
    mWindow.showOnlyView(GroupDirectoryView);
    mGroupBrowser->navigate(groupDirectoryUrl());
}

// Centred across, and 40 pixels above the middle of the space below the picture. With an area of
// 400 by 500, a button of 80 by 24 and a picture 200 high, x is 160 and y is 200 + 150 - 40 = 310.
// If the button would stick out below, it is moved up to the lower edge: in an area 100 high y
// comes to 110 and is cut to 76.
QPoint MainWindowPages::refreshButtonPosition(QSize area, QSize button, int pictureHeight)
{
    const int x = (area.width() - button.width()) / 2;
    int y = pictureHeight + (area.height() - pictureHeight) / 2 - 40;
    if (y + button.height() > area.height())
        y = area.height() - button.height();
    // In an area lower than the picture the button keeps to the top.
    return {x, std::max(0, y)};
}

void MainWindowPages::onGroupPanelResize(QResizeEvent* event)
{
    QResourceManager* res = mWindow.appResources();
    QPixmap* picture = res ? res->pixmap(QStringLiteral("refresh_bg")) : nullptr;
    // Without the picture there is no height to work from, so the button stays where it is.
    if (!event || !picture || !mGroupRefreshButton)
        return;
    mGroupRefreshButton->move(refreshButtonPosition(event->size(), mGroupRefreshButton->size(), picture->height()));
}

// ---- painting ------------------------------------------------------------------------------

void MainWindowPages::onPanelPaint(QPainter* painter, const QRect& rect)
{
    // Draws the frame from eight skin pieces: the sides are stretched and come first, then the
    // corners at their own size.
    QResourceManager* res = mWindow.appResources();
    if (!painter || !res)
        return;
    auto piece = [res](const char* id) { return res->pixmap(QString::fromLatin1(id)); };
    QPixmap* lt = piece("list_lefttop");
    QPixmap* lb = piece("list_leftbottom");
    QPixmap* rt = piece("list_righttop");
    QPixmap* rb = piece("list_rightbottom");
    QPixmap* l = piece("list_left");
    QPixmap* t = piece("list_top");
    QPixmap* r = piece("list_right");
    QPixmap* b = piece("list_bottom");
    // A skin without the frame draws none rather than a partial one.
    if (!lt || !lb || !rt || !rb || !l || !t || !r || !b)
        return;
    // QRect's right and bottom are the last pixels inside, hence the + 1 and - 1 below. With top
    // 0, bottom 99 and left corners 10 high, the left side runs from 10 to 89 and the lower corner
    // starts at 90.
    const int left = rect.left(), top = rect.top(), right = rect.right(), bottom = rect.bottom();
    // In a panel too small for its corners the strip between them would have a negative size and
    // is left out.
    auto stretch = [painter](int x1, int y1, int x2, int y2, const QPixmap& p) {
        if (x2 >= x1 && y2 >= y1)
            drawSkinPixmap(*painter, QRect(QPoint(x1, y1), QPoint(x2, y2)), p);
    };
    stretch(left, top + lt->height(), left + l->width() - 1, bottom - lb->height(), *l);
    stretch(left + lb->width(), top, right - rt->width(), top + t->height() - 1, *t);
    stretch(right - r->width() + 1, top + rt->height(), right, bottom - rb->height(), *r);
    stretch(left + lb->width(), bottom - b->height() + 1, right - rt->width(), bottom, *b);
    drawSkinPixmap(*painter, QPointF(left, top), *lt);
    drawSkinPixmap(*painter, QPointF(left, bottom - lb->height() + 1), *lb);
    drawSkinPixmap(*painter, QPointF(right - rt->width() + 1, top), *rt);
    drawSkinPixmap(*painter, QPointF(right - rb->width() + 1, bottom - rb->height() + 1), *rb);
}

void MainWindowPages::drawRefreshBackgroundPixmap(QPainter* painter, QPanel* panel, const QString& id)
{
    QResourceManager* res = mWindow.appResources();
    QPixmap* picture = res ? res->pixmap(id) : nullptr;
    if (!painter || !panel || !picture)
        return;
    // A picture larger than the panel gets a negative offset and overhangs on both sides: 300 wide
    // in a panel of 200 starts at -50.
    drawSkinPixmap(*painter, QPointF((panel->width() - picture->width()) / 2, (panel->height() - picture->height()) / 2), *picture);
}

// ---- brand tabs ------------------------------------------------------------------------------

void MainWindowPages::attachBrand(CoBrandingUtil* brand)
{
    // Attaching the same brand again is ignored, as a second connection would run each handler
    // twice per signal.
    if (!brand || mBrand == brand)
        return;
    mBrand = brand;
    connect(brand, &CoBrandingUtil::tabButtonUpdated, this, &MainWindowPages::onTabButtonUpdated);
    connect(brand, &CoBrandingUtil::removeTabButton, this,
            [this](CoBrandingUtil* b, QTabButtonInfo* tab) { onRemoveTabButton(b, tab); });
}

bool MainWindowPages::isAllowedBrandLink(const CoBrandingUtil& brand, const QString& url)
{
    // A relative or empty address has no host and is refused along with those of other hosts.
    const QUrl parsed(url, QUrl::StrictMode);
    return parsed.isValid() && parsed.scheme() == QLatin1String("https") && !parsed.host().isEmpty() &&
           brand.isBrandHost(parsed.host());
}

// Finds the first tab with a higher order than the new one; page 0 keeps its place and is not
// looked at. Tabs of equal order stay as they arrived. With orders 1, 3 and 5 at indexes 1 to 3, a
// new tab of order 3 gets index 3, while one of order 6 finds no later tab and gets -1.
int MainWindowPages::brandTabInsertIndex(CoBrandingUtil* brand, const QTabButtonInfo& tab) const
{
    auto* tabs = mWindow.findChild<QImageTabWidget*>(QStringLiteral("MainFormImpl::mMainImageTabWidget"));
    if (!tabs || !brand || tabs->count() <= 1)
        return -1;
    const int order = brand->tabButtonOrder(tab.name);
    for (int i = 1; i < tabs->count(); ++i)
    {
        QPanel* page = tabs->pageAt(i);
        // Relies on a brand page having its tab's name as its object name.
        if (page && brand->tabButtonOrder(page->objectName()) >= order + 1)
            return i;
    }
    return -1;
}

void MainWindowPages::onTabButtonUpdated(CoBrandingUtil* brand, QTabButtonInfo* tab)
{
    auto* tabs = mWindow.findChild<QImageTabWidget*>(QStringLiteral("MainFormImpl::mMainImageTabWidget"));
    if (!brand || !tab || !tabs || tab->name.isEmpty())
        return;
    // The package comes from the network: its pages are shown only from the
    // brand's own hosts and only over https.
    if (!isAllowedBrandLink(*brand, tab->linkUrl))
    {
        WarningLog(<< "Brand tab " << tab->name.toStdString() << " refused: its page is not an https page of the brand");
        return;
    }
    // A tab that is already there is navigated to the address and keeps its place; everything
    // after this block is for a new tab.
    if (QPanel* page = tabs->page(tab->name))
    {
        if (auto* browser = page->findChild<QWebBrowser*>(tab->name))
            browser->navigate(tab->linkUrl);
        return;
    }

    // The tip is the brand's text for the link, else its text for the tab name, else the bare
    // name.
    QString tip = brand->localizedText(tab->linkUrl, language());
    if (tip.isEmpty())
        tip = brand->localizedText(tab->name, language());
    if (tip.isEmpty())
        tip = tab->name;
    QPanel* page =
        tabs->insertTab(tab->name, tip, brandTabInsertIndex(brand, *tab), tab->image.isNull() ? nullptr : &tab->image);
    if (!page)
        return;
    page->setMargins(5, 7, 5, 6);
    setBackground(page, Qt::white);
    page->mCustomPaint = true;
    connect(page, &QPanel::onPaint, this, &MainWindowPages::onCoBrandTabPanelPaint);
    connect(page, &QPanel::onResize, this, &MainWindowPages::onTabPanelPageResize);

    // The browser is given the tab's name because updates and removal find it on the page by that
    // name.
    auto* browser = new QWebBrowser(false, tab->linkUrl, page, &mWindow, tab->name.toUtf8().constData());
    connect(browser, &QWebBrowser::signalNavigateComplete, &mWindow,
            [](const QString& url) { DebugLog(<< "Brand page loaded: " << url.toStdString()); });
    browser->setDocumentReady(false);
    page->addWidget(browser, PanelLayoutHint(PanelLayoutHint::Fill));

    // The button and the error signal come before the first load, so that a
    // page failing at once still gets its refresh button.
    QPushButtonEx* button = makeRefreshButton(page, nullptr);
    // A first position, taken from the tab widget's size; later resizes of the page place the
    // button by the picture.
    button->move((tabs->width() - kRefreshWidth) / 2, (tabs->height() - kRefreshHeight) / 2);
    connect(button, &QPushButtonEx::clicked, this, &MainWindowPages::onTabRefreshButtonClicked);
    connect(browser, qOverload<QObject*>(&QWebBrowser::signalNavigateError), this,
            &MainWindowPages::onTabBrowserNavigateError);
    // The record has to be in place before the load as well: the error handler finds the button
    // through mTabs and would otherwise do nothing.
    mTabs[button] = TabRecord{button, browser, tab->linkUrl};
    browser->navigate(QString());
}

void MainWindowPages::onTabRefreshButtonClicked(QObject* sender)
{
    auto* button = qobject_cast<QPushButtonEx*>(sender);
    // Looking the button up by pointer also turns away one whose tab is no longer recorded.
    auto it = button ? mTabs.find(button) : mTabs.end();
    if (it == mTabs.end())
        return;
    button->hide();
    it->second.browser->show();
    it->second.browser->navigate(it->second.linkUrl);
}

void MainWindowPages::onTabBrowserNavigateError(QObject* sender)
{
    auto* browser = qobject_cast<QWebBrowser*>(sender);
    if (!browser)
        return;
    // The map is keyed by button, so a browser is found by walking the records.
    for (auto& [button, record] : mTabs)
        if (record.browser == browser)
        {
            browser->hide();
            button->show();
            button->raise();
        }
}

void MainWindowPages::onTabPanelPageResize(QResizeEvent* event)
{
    QResourceManager* res = mWindow.appResources();
    QPixmap* picture = res ? res->pixmap(QStringLiteral("refresh_bg")) : nullptr;
    if (!event || !picture)
        return;
    // The signal does not say which page was resized, so the buttons of all recorded tabs are
    // moved. This counts on the tab pages sharing one size.
    for (auto& [button, record] : mTabs)
        button->move(refreshButtonPosition(event->size(), button->size(), picture->height()));
}

void MainWindowPages::onCoBrandTabPanelPaint(QPainter* painter, const QRect& rect)
{
    auto* tabs = mWindow.findChild<QImageTabWidget*>(QStringLiteral("MainFormImpl::mMainImageTabWidget"));
    // The slot is not told which panel is painting, so page 0 supplies the size by which the
    // picture is centred.
    if (tabs)
        drawRefreshBackgroundPixmap(painter, tabs->pageAt(0), QStringLiteral("refresh_bg"));
    onPanelPaint(painter, rect);
}

bool MainWindowPages::onRemoveTabButton(CoBrandingUtil*, QTabButtonInfo* tab)
{
    auto* tabs = mWindow.findChild<QImageTabWidget*>(QStringLiteral("MainFormImpl::mMainImageTabWidget"));
    QPanel* page = tabs && tab ? tabs->page(tab->name) : nullptr;
    if (!page)
        return false;
    // The record goes before the page, because it refers to the button and browser inside that
    // page; left behind, it would lead the other handlers to widgets that can be gone.
    if (auto* browser = page->findChild<QWebBrowser*>(tab->name))
        for (auto it = mTabs.begin(); it != mTabs.end(); ++it)
            if (it->second.browser == browser)
            {
                mTabs.erase(it);
                // Erasing makes the iterator invalid, so the loop must stop here.
                break;
            }
    return tabs->removePage(page);
}

void MainWindowPages::reloadBrandTabs()
{
    // Tabs taken out by onRemoveTabButton() are no longer in the map and so are not touched.
    for (auto& [button, record] : mTabs)
        record.browser->navigate(QString());
}
