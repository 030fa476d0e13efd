// The web pages of the main window: the group directory (a page of the
// account web site shown in place of the contact tree) and the brand's tabs
// behind the contact page. A page that fails to load is replaced by a refresh
// button over the "refresh_bg" picture until the user clicks it.
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/browser/QWebBrowser.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowLinks.h"
#include "velmar/Vemvox-QT/services/CoBrandingUtil.h"
#include "velmar/Vemvox-QT/shell/QLocaleUtil.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/widgets/QImageTabWidget.h"
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"

#include <QPainter>
#include <QResizeEvent>
#include <QTimer>

// Each web page sits on a panel with a hidden refresh button: a navigation error hides the browser
// and shows the button, and a click does the reverse and navigates again. The group directory is
// built on first use and keeps its widgets in members, while the brand tabs keep a record of
// browser and address in mBrandTabs, keyed by the button. A brand tab is recognised by its name,
// which is both the key of its page and the object name of its browser, so updating and removing a
// tab rely on the same name.
#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// The size is fixed here because a brand tab places its button from these numbers before any
// resize event has arrived.
constexpr int kRefreshWidth = 72;
constexpr int kRefreshHeight = 20;

// The refresh button centred across and 40 pixels above the lower edge of the
// centred picture, never below the area.
QPoint refreshButtonPlace(const QSize& area, const QSize& button, int pictureHeight)
{
    // In an area 300 wide and 400 high with a picture 200 high, x is (300 - 72) / 2 = 114 and y is
    // 200 + 100 - 40 = 260.
    const int x = (area.width() - button.width()) / 2;
    int y = pictureHeight + (area.height() - pictureHeight) / 2 - 40;
    // Matters when the picture is taller than the area: with an area 100 high and a picture 200
    // high, y comes to 200 - 50 - 40 = 110, and the button, 20 high, is pulled back to 80.
    if (y + button.height() > area.height())
        y = area.height() - button.height();
    return {x, y};
}

} // namespace

QPushButtonEx* MainFormImpl::makeRefreshButton(QWidget* parent)
{
    auto* button = new QPushButtonEx(parent);
    button->resize(kRefreshWidth, kRefreshHeight);
    button->hide();
    button->setText(tr("Refresh"));
    // Without a skin, or with one that gives no valid colour, the button keeps the default
    // palette.
    if (mWindowSkin && mWindowSkin->backgroundColor().isValid())
    {
        QPalette p = button->palette();
        p.setColor(QPalette::Button, mWindowSkin->backgroundColor());
        button->setPalette(p);
    }
    return button;
}

// Only the size of the panel is used, to centre the picture; a picture larger than the panel gets
// negative offsets and is cropped evenly on both sides. If the painter, the panel or the picture
// is missing, nothing is drawn.
void MainFormImpl::drawRefreshBackgroundPixmap(QPainter* painter, QWidget* panel, const QString& name)
{
    QPixmap* picture = mAppRes ? mAppRes->pixmap(name) : nullptr;
    if (!painter || !panel || !picture)
        return;
    painter->drawPixmap((panel->width() - picture->width()) / 2, (panel->height() - picture->height()) / 2, *picture);
}

// ---- group directory -------------------------------------------------------------------------

QString MainFormImpl::groupDirectoryUrl() const
{
    // The path is appended as it is, so webBase() has to end with a slash.
    return webBase() + QStringLiteral("sso/group/");
}

// Runs once, when showGroupDirectory() finds no panel yet. It leaves the panel hidden and does not
// navigate explicitly; the caller does both the loading and the showing.
void MainFormImpl::buildGroupDirectoryPage()
{
    mGroupDirectoryPanel = new QPanel(mContactParentPanel, "MainFormImpl::mVemvoxPBXGroupParentPanel");
    mGroupDirectoryPanel->setAutoFillBackground(true);
    QPalette p = mGroupDirectoryPanel->palette();
    p.setColor(QPalette::Window, Qt::white);
    mGroupDirectoryPanel->setPalette(p);
    mGroupDirectoryPanel->setMargins(5, 7, 5, 6);
    mGroupDirectoryPanel->mCustomPaint = true;
    mContactParentPanel->addWidget(mGroupDirectoryPanel, PanelLayoutHint(PanelLayoutHint::Fill));
    mGroupDirectoryBrowser = new QWebBrowser(false, groupDirectoryUrl(), mGroupDirectoryPanel, this,
                                             "MainFormImpl::mVemvoxPBXGroupWebBrowser");
    mGroupDirectoryPanel->addWidget(mGroupDirectoryBrowser, PanelLayoutHint(PanelLayoutHint::Fill));
    mGroupDirectoryRefresh = makeRefreshButton(mGroupDirectoryPanel);
    mGroupDirectoryRefresh->setObjectName(QStringLiteral("MainFormImpl::mVemvoxPBXGroupRefershButton"));
    connect(mGroupDirectoryRefresh, &QAbstractButton::clicked, this, [this] {
        // Shown before it loads: a load can fail at once.
        mGroupDirectoryRefresh->hide();
        mGroupDirectoryBrowser->show();
        mGroupDirectoryBrowser->navigate(groupDirectoryUrl());
    });
    connect(mGroupDirectoryBrowser, qOverload<QObject*>(&QWebBrowser::signalNavigateError), this, [this](QObject*) {
        mGroupDirectoryBrowser->hide();
        mGroupDirectoryRefresh->show();
    });
    connect(mGroupDirectoryPanel, &QPanel::onPaint, this, [this](QPainter* painter, const QRect&) {
        drawRefreshBackgroundPixmap(painter, mGroupDirectoryPanel, QStringLiteral("refresh_bg"));
    });
    // The place is worked out from the size in the event, and only when the picture is there,
    // because its height decides how far down the button goes.
    connect(mGroupDirectoryPanel, &QPanel::onResize, this, [this](QResizeEvent* event) {
        QPixmap* picture = mAppRes ? mAppRes->pixmap(QStringLiteral("refresh_bg")) : nullptr;
        if (event && picture)
            mGroupDirectoryRefresh->move(
                refreshButtonPlace(event->size(), mGroupDirectoryRefresh->size(), picture->height()));
    });
    mGroupDirectoryPanel->hide();
}

void MainFormImpl::showGroupDirectory()
{
    // Index 3 stands for the group directory both in the combo box and in showOnlyView(), so the
    // two numbers have to change together.
    mViewComboBox->setCurrentIndex(3);
    if (!mGroupDirectoryPanel)
        buildGroupDirectoryPage();
    // Chosen again, the page loads again.
    mGroupDirectoryRefresh->hide();
    mGroupDirectoryBrowser->show();
    mGroupDirectoryBrowser->navigate(groupDirectoryUrl());
    showOnlyView(3);
    disableContactButtons();
    onUpdateAllMainButtons();
}

// ---- brand tabs ------------------------------------------------------------------------------

void MainFormImpl::onTabButtonUpdated(CoBrandingUtil* brand, QTabButtonInfo* tab)
{
    // The name has to be filled in, since the page and its browser are looked up by it later.
    if (!tab || !mMainImageTabWidget || tab->name.isEmpty())
        return;
    // A brand's page comes only from the brand's own hosts, over https.
    if (!isBrandLink(tab->linkUrl, [brand](const QString& host) { return brand && brand->isBrandHost(host); }))
    {
        WarningLog(<< "Brand tab refused: " << tab->linkUrl.toStdString());
        return;
    }
    // A name already in use means an update: the address changes in place and no second tab is
    // inserted. The tool tip and the image of the existing tab are left as they are.
    if (QPanel* page = mMainImageTabWidget->page(tab->name))
    {
        if (auto* browser = page->findChild<QWebBrowser*>(tab->name))
        {
            // The record has to follow the new address too, or the refresh button would bring back
            // the old page after a failure.
            for (auto& [button, record] : mBrandTabs)
                if (record.browser == browser)
                    record.url = tab->linkUrl;
            browser->navigate(tab->linkUrl);
        }
        return;
    }
    // The tip is looked up by the link address and the lower-case locale name, with "en_us" when
    // there is no locale object; without a brand it is empty.
    const QString tip = brand ? brand->localizedText(tab->linkUrl, mLocale ? mLocale->currentLocale().toLower()
                                                                           : QStringLiteral("en_us"))
                              : QString();
    QPanel* page = mMainImageTabWidget->insertTab(tab->name, tip, -1, tab->image.isNull() ? nullptr : &tab->image);
    if (!page)
        return;
    page->setMargins(5, 7, 5, 6);
    page->setAutoFillBackground(true);
    QPalette p = page->palette();
    p.setColor(QPalette::Window, Qt::white);
    page->setPalette(p);
    page->mCustomPaint = true;
    connect(page, &QPanel::onPaint, this, [this, page](QPainter* painter, const QRect&) {
        drawRefreshBackgroundPixmap(painter, mMainImageTabWidget->pageAt(0) ? mMainImageTabWidget->pageAt(0) : page,
                                    QStringLiteral("refresh_bg"));
    });
    auto* browser = new QWebBrowser(false, tab->linkUrl, page, this, tab->name.toUtf8().constData());
    browser->setObjectName(tab->name);
    // The focus goes back to the contact tree from a timer, after the browser has finished
    // handling its own focus change; the tree is checked again then because it may be gone by that
    // time.
    connect(browser, &QWebBrowser::signalOnSetFocus, this, [this](int, int, int) {
        QTimer::singleShot(5, this, [this] {
            if (mGeneralBuddyTreeView)
                mGeneralBuddyTreeView->setFocus();
        });
    });
    browser->setDocumentReady(false);
    browser->navigate(QString());
    page->addWidget(browser, PanelLayoutHint(PanelLayoutHint::Fill));
    QPushButtonEx* refresh = makeRefreshButton(page);
    // A first place in the middle of the tab widget, used until a resize event puts the button
    // relative to the picture.
    refresh->move((mMainImageTabWidget->width() - kRefreshWidth) / 2,
                  (mMainImageTabWidget->height() - kRefreshHeight) / 2);
    // The handler looks the record up at the time of the click and does not capture the address,
    // so it follows later updates, and a button without a record does nothing.
    connect(refresh, &QPushButtonEx::clicked, this, [this](QObject* sender) {
        const auto it = mBrandTabs.find(qobject_cast<QPushButtonEx*>(sender));
        if (it == mBrandTabs.end())
            return;
        it->first->hide();
        it->second.browser->show();
        it->second.browser->navigate(it->second.url);
    });
    // The records are keyed by button, so the one belonging to the failed browser has to be
    // searched for by value.
    connect(browser, qOverload<QObject*>(&QWebBrowser::signalNavigateError), this, [this](QObject* sender) {
        auto* failed = qobject_cast<QWebBrowser*>(sender);
        if (!failed)
            return;
        for (auto& [button, record] : mBrandTabs)
            if (record.browser == failed)
            {
                failed->hide();
                button->show();
            }
    });
    // Moves the buttons of all brand tabs, not just the one on this page, by the size this page
    // was given.
    connect(page, &QPanel::onResize, this, [this](QResizeEvent* event) {
        QPixmap* picture = mAppRes ? mAppRes->pixmap(QStringLiteral("refresh_bg")) : nullptr;
        if (!event || !picture)
            return;
        for (auto& [button, record] : mBrandTabs)
            button->move(refreshButtonPlace(event->size(), button->size(), picture->height()));
    });
    mBrandTabs[refresh] = BrandTab{browser, tab->linkUrl};
}

// Returns false when there is no tab, no tab widget or no page of that name. The record is erased
// before the page is removed, so that mBrandTabs does not keep pointers to a button and browser
// that go away with the page.
bool MainFormImpl::onRemoveTabButton(CoBrandingUtil*, QTabButtonInfo* tab)
{
    QPanel* page = tab && mMainImageTabWidget ? mMainImageTabWidget->page(tab->name) : nullptr;
    if (!page)
        return false;
    if (auto* browser = page->findChild<QWebBrowser*>(tab->name))
        for (auto it = mBrandTabs.begin(); it != mBrandTabs.end(); ++it)
            if (it->second.browser == browser)
            {
                mBrandTabs.erase(it);
                // Erasing invalidates the iterator, so the loop must not advance after it.
                break;
            }
    return mMainImageTabWidget->removePage(page);
}

// Visibility is not touched: a tab that shows its refresh button goes on showing it until the user
// clicks.
void MainFormImpl::reloadBrandTabs()
{
    for (auto& [button, record] : mBrandTabs)
        record.browser->navigate(QString());
}
