#pragma once

#include "velmar/Vemvox-QT/skin/QPanel.h"

#include <QList>

class QAbstractTabBar;
class QPixmap;
class QResourcePixmap;

// Pages switched by a skinned tab bar (QHorizontalTabBar on top or bottom,
// QVerticalTabBar on the left or right): one QPanel page per tab, named after
// it, filling the widget beside the bar. GUI thread only.
class QImageTabWidget : public QPanel
{
    Q_OBJECT
public:
    enum Position
    {
        Top = 0,
        Bottom = 1,
        Left = 2,
        Right = 3
    };

    QImageTabWidget(int tabPosition, QPixmap* tabStrip, QResourcePixmap* beforeImages,
                    QResourcePixmap* nextImages, QWidget* parent = nullptr,
                    const char* name = nullptr);
    ~QImageTabWidget() override;

    // A new page named `name` with its tab (label = name), or null when a page
    // of that name exists. The first page is shown, later ones start hidden.
    QPanel* addTab(const QString& name, const QString& toolTip, const QPixmap* icon = nullptr);
    // The same at `index` (appended when out of range); the shown page stays.
    QPanel* insertTab(const QString& name, const QString& toolTip, int index,
                      const QPixmap* icon = nullptr);
    // Removes the page's tab and deletes the page. False for a foreign page.
    bool removePage(QPanel* page);

    QPanel* page(const QString& name) const;
    int indexOf(const QString& name) const;
    QPanel* pageAt(int index) const;
    bool hasPage(const QString& name) const { return indexOf(name) >= 0; }
    int count() const { return int(mPages.size()); }
    int currentIndex() const { return mCurrentPage; }
    QAbstractTabBar* tabBar() const { return mTabBar; }
    int tabPosition() const { return mTabPosition; }

    void setCurrentTab(int index);
    void setTabSpacing(int spacing);
    void setTabToolTip(int index, const QString& text);
    void setTabOffset(int offset);
    void setTabMargins(int x, int y);
    virtual void clearTabIcon(int index);
    void setTabPosition(int position);

signals:
    void onSelectTab(int index);
    void onDoubleClickTab(int index);

private slots:
    void onVerticalTabBar_SelectTab(int index);
    void onHorizontalTabBar_SelectTab(int index);
    void onTabBarDoubleClickTab(int index);

private:
    void showPage(int index);
    void setDrawingSide(int position);

    QList<QPanel*> mPages;
    int mTabPosition = Top;
    int mCurrentPage = 0;
    int mVerticalSide = Left;
    int mHorizontalSide = Top;
    QAbstractTabBar* mTabBar;
};
