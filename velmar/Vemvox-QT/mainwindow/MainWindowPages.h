#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QString>

#include <map>

class CoBrandingUtil;
class MainFormImpl;
class QPainter;
class QPanel;
class QPushButtonEx;
class QRect;
class QResizeEvent;
class QTabButtonInfo;
class QWebBrowser;

// The pages of the main window's tab widget beyond the contact tree itself:
// the framed tree area of the contact page, the group directory page (a web
// page of the account site, item 3 of the view switcher) and one tab page per
// brand tab of the brand package. A page that cannot be loaded gives way to a
// refresh button over the "refresh_bg" picture; a click loads it again.
// A brand page loads only https addresses of the brand's own hosts. GUI thread
// only; a child object of the window ("MainFormImpl::mPages").
class MainWindowPages : public QObject
{
    Q_OBJECT
public:
    static constexpr int kRefreshWidth = 72;
    static constexpr int kRefreshHeight = 20;
    // The contact area's views for showOnlyView.
    enum View
    {
        TreeView = 0,
        GroupDirectoryView = 1,
        CallLogView = 2
    };

    // The window's object (made on first use).
    static MainWindowPages& of(MainFormImpl& window);
    explicit MainWindowPages(MainFormImpl& window);
    ~MainWindowPages() override;

    // --- contact page ----------------------------------------------------------------
    // Builds the framed panels the contact tree lives in, filling `contactArea`;
    // returns the panel the tree is to fill.
    QPanel* buildTreeArea(QPanel* contactArea);
    // The group directory's panel, browser and refresh button, filling
    // `contactArea` (hidden until chosen).
    void buildGroupDirectory(QPanel* contactArea);
    void showOnlyView(int view);
    // Item 3 of the switcher: (re)loads the directory and shows only it.
    void showGroupDirectory();
    // "<account web site>sso/group/".
    static QString groupDirectoryUrl();

    // Where a refresh button of size `button` goes in an area of size `area`
    // when the centred "refresh_bg" picture is `pictureHeight` high: centred,
    // 40 pixels above the picture's lower edge, never below (nor above) the area.
    static QPoint refreshButtonPosition(QSize area, QSize button, int pictureHeight);

    // --- brand tabs ------------------------------------------------------------------
    // Follows the package's tab announcements.
    void attachBrand(CoBrandingUtil* brand);
    void onTabButtonUpdated(CoBrandingUtil* brand, QTabButtonInfo* tab);
    bool onRemoveTabButton(CoBrandingUtil* brand, QTabButtonInfo* tab);
    void onTabRefreshButtonClicked(QObject* sender);
    void onTabBrowserNavigateError(QObject* sender);
    void onTabPanelPageResize(QResizeEvent* event);
    // Every brand page loads its own address again (after each sign-in).
    void reloadBrandTabs();
    // Where a new brand tab goes so that brand tabs keep the package's order
    // behind the contact page; -1 appends.
    int brandTabInsertIndex(CoBrandingUtil* brand, const QTabButtonInfo& tab) const;
    // Only https pages of the brand's own hosts are shown.
    static bool isAllowedBrandLink(const CoBrandingUtil& brand, const QString& url);
    int brandTabCount() const { return int(mTabs.size()); }

    // --- painting ----------------------------------------------------------------------
    // The list frame over `rect` (inclusive edges).
    void onPanelPaint(QPainter* painter, const QRect& rect);
    // `id` drawn unscaled at the centre of `panel`; nothing without either.
    void drawRefreshBackgroundPixmap(QPainter* painter, QPanel* panel, const QString& id);

private:
    struct TabRecord
    {
        QPushButtonEx* button = nullptr;
        QWebBrowser* browser = nullptr;
        QString linkUrl;
    };

    QPushButtonEx* makeRefreshButton(QWidget* parent, const char* name);
    void onGroupPanelResize(QResizeEvent* event);
    void onCoBrandTabPanelPaint(QPainter* painter, const QRect& rect);
    QString language() const;

    MainFormImpl& mWindow;
    QPanel* mTreeParentPanel = nullptr;
    QPanel* mTreePanel = nullptr;
    QPanel* mGroupPanel = nullptr;
    QWebBrowser* mGroupBrowser = nullptr;
    QPushButtonEx* mGroupRefreshButton = nullptr;
    QPointer<CoBrandingUtil> mBrand;
    // Keyed by the page's refresh button; the widgets belong to their page.
    std::map<QPushButtonEx*, TabRecord> mTabs;
};
