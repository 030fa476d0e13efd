/*
 * Keeps a list of pages in step with the tabs of a bar, so that a page and its tab share one
 * index. Selection runs through the bar: setCurrentTab() only tells the bar, and the bar's select
 * signal leads to showPage(), which swaps the pages and passes the signal on. Inserting and
 * removing change both the list and the bar, then correct the current index for the shift. Which
 * bar class is used is settled in the constructor, while setTabPosition() docks that bar at a
 * side.
 */
#include "velmar/Vemvox-QT/widgets/QImageTabWidget.h"

#include "velmar/Vemvox-QT/widgets/QTabBars.h"

QImageTabWidget::QImageTabWidget(int tabPosition, QPixmap* tabStrip, QResourcePixmap* beforeImages,
                                 QResourcePixmap* nextImages, QWidget* parent, const char* name)
    : QPanel(parent, name)
{
    setAutoFillBackground(false);
    // Any value other than Top or Bottom gets the vertical bar, including one outside the enum,
    // which setTabPosition() then does not dock.
    if (tabPosition == Top || tabPosition == Bottom)
    {
        mTabBar = new QHorizontalTabBar(tabStrip, beforeImages, nextImages, false, this,
                                        "mHorizontalTabBar");
        connect(mTabBar, &QAbstractTabBar::onSelectTab, this,
                &QImageTabWidget::onHorizontalTabBar_SelectTab);
    }
    else
    {
        mTabBar = new QVerticalTabBar(tabStrip, beforeImages, nextImages, false, this,
                                      "mVerticalTabBar");
        connect(mTabBar, &QAbstractTabBar::onSelectTab, this,
                &QImageTabWidget::onVerticalTabBar_SelectTab);
    }
    connect(mTabBar, &QAbstractTabBar::onDoubleClickTab, this,
            &QImageTabWidget::onTabBarDoubleClickTab);
    setTabPosition(tabPosition);
}

QImageTabWidget::~QImageTabWidget()
{
    // Deleting a child widget also takes it off its parent's child list, so Qt does not delete the
    // pages a second time.
    qDeleteAll(mPages);
    mPages.clear();
}

QPanel* QImageTabWidget::addTab(const QString& name, const QString& toolTip, const QPixmap* icon)
{
    return insertTab(name, toolTip, -1, icon);
}

QPanel* QImageTabWidget::insertTab(const QString& name, const QString& toolTip, int index,
                                   const QPixmap* icon)
{
    // Names must be unique because indexOf() finds a page by its object name and returns the first
    // match.
    if (hasPage(name))
        return nullptr;
    const bool append = index < 0 || index >= mPages.size();
    const int at = append ? int(mPages.size()) : index;
    auto* page = new QPanel(this, name.toUtf8().constData());
    // The page is in the list before the bar learns of the tab, so a select signal for this index
    // finds its page.
    mPages.insert(at, page);
    addWidget(page, PanelLayoutHint(PanelLayoutHint::Fill));
    mTabBar->insertTab(at, name, icon);
    mTabBar->setTabToolTip(at, toolTip);
    if (mPages.size() == 1)
    {
        mCurrentPage = 0;
        page->show();
    }
    else
    {
        page->hide();
        // A page put at or before the shown one pushes it back: with page 2 shown, inserting at 1
        // makes it page 3.
        if (at <= mCurrentPage)
            ++mCurrentPage;
        // The shown page follows the bar's current tab.
        mTabBar->setCurrentTab(mTabBar->currentIndex());
    }
    update();
    return page;
}

bool QImageTabWidget::removePage(QPanel* page)
{
    const int index = mPages.indexOf(page);
    if (index < 0)
        return false;
    const bool wasCurrent = index == mCurrentPage;
    mTabBar->removeTab(index);
    mPages.removeAt(index);
    delete page;
    if (wasCurrent)
    {
        // The old index may now belong to the next page. With -1, showPage() finds no old page to
        // hide and takes whatever index the bar reports as new.
        mCurrentPage = -1;
        if (!mPages.isEmpty())
            mTabBar->setCurrentTab(mTabBar->currentIndex());
        else
            mCurrentPage = 0;
    }
    else if (index < mCurrentPage)
    {
        // A page ahead of the shown one is gone: with page 3 shown, removing page 1 makes it page
        // 2.
        --mCurrentPage;
    }
    update();
    return true;
}

QPanel* QImageTabWidget::page(const QString& name) const
{
    const int i = indexOf(name);
    return i < 0 ? nullptr : mPages.at(i);
}

int QImageTabWidget::indexOf(const QString& name) const
{
    for (int i = 0; i < mPages.size(); ++i)
        if (mPages.at(i)->objectName() == name)
            return i;
    return -1;
}

QPanel* QImageTabWidget::pageAt(int index) const
{
    return index >= 0 && index < mPages.size() ? mPages.at(index) : nullptr;
}

void QImageTabWidget::setCurrentTab(int index)
{
    mTabBar->setCurrentTab(index);
}

void QImageTabWidget::setTabSpacing(int spacing)
{
    mTabBar->setSpacing(spacing);
}

void QImageTabWidget::setTabToolTip(int index, const QString& text)
{
    mTabBar->setTabToolTip(index, text);
}

void QImageTabWidget::setTabOffset(int offset)
{
    mTabBar->setTabOffset(offset);
}

void QImageTabWidget::setTabMargins(int x, int y)
{
    mTabBar->setTabMargins(x, y);
}

void QImageTabWidget::clearTabIcon(int index)
{
    mTabBar->clearTabIcon(index);
    mTabBar->update();
}

void QImageTabWidget::setDrawingSide(int position)
{
    // The images are mirrored only when the side really changes, since a second mirroring would
    // undo the first. The remembered sides start at Left and Top, so Right mirrors once, Right
    // again does nothing, and Left mirrors back.
    if (mTabBar->orientation() == 0 && (position == Left || position == Right)
        && position != mVerticalSide)
    {
        mVerticalSide = position;
        mTabBar->mirrorImages();
    }
    else if (mTabBar->orientation() == 1 && (position == Top || position == Bottom)
             && position != mHorizontalSide)
    {
        mHorizontalSide = position;
        mTabBar->mirrorImages();
    }
    mTabBar->update();
}

void QImageTabWidget::setTabPosition(int position)
{
    // Indexed by Position, so the order must stay Top, Bottom, Left, Right.
    static const int anchors[] = {PanelLayoutHint::Top, PanelLayoutHint::Bottom,
                                  PanelLayoutHint::Left, PanelLayoutHint::Right};
    if (position >= Top && position <= Right)
    {
        setDrawingSide(position);
        addWidget(mTabBar, PanelLayoutHint(anchors[position]));
        mTabBar->show();
    }
    doLayout();
    mTabPosition = position;
}

void QImageTabWidget::showPage(int index)
{
    if (QPanel* old = pageAt(mCurrentPage); old && mCurrentPage != index)
        old->hide();
    // Set before the signal, so slots that ask for currentIndex() get the new page. The page
    // itself is shown after they have run, and it is looked up again then in case they changed the
    // list.
    mCurrentPage = index;
    emit onSelectTab(index);
    if (QPanel* shown = pageAt(index))
        shown->show();
}

void QImageTabWidget::onVerticalTabBar_SelectTab(int index)
{
    showPage(index);
}

void QImageTabWidget::onHorizontalTabBar_SelectTab(int index)
{
    showPage(index);
}

void QImageTabWidget::onTabBarDoubleClickTab(int index)
{
    emit onDoubleClickTab(index);
}
