#pragma once

#include "velmar/Vemvox-QT/frame/QSkinFormV2.h"

#include <QPointer>
#include <QString>

class QPanel;
class QPushButton;
class QResourceManager;
class QWebBrowser;

// The tips-of-the-day window: the tips page in a browser beside the main
// window, and a Refresh button in its place when the page cannot be loaded.
// It deletes itself when closed.
class TipsOfTheDayFormV2 : public QSkinFormV2
{
    Q_OBJECT
public:
    TipsOfTheDayFormV2(QResourceManager* skin, QResourceManager* appRes, QWidget* mainWindow, const QString& url);
    ~TipsOfTheDayFormV2() override;

    // Left of the main window, else right of it, else centred over it; then
    // brought to the front.
    void placeBesideMainWindow();
    // The position the rule above gives for a window of `size` beside
    // `mainWindow`, within the available area `available`.
    static QPoint placement(const QSize& size, const QRect& mainWindow, const QRect& available);

    QWebBrowser* browser() const { return mWebBrowser; }
    QPanel* browserPanel() const { return mBrowserPanel; }
    QPanel* refreshPanel() const { return mRefreshPanel; }
    QString url() const { return mUrl; }

public slots:
    void mWebBrowser_signalNavigateError();
    void mRefreshButton_Click();
    void languageChange() override;

private:
    QPointer<QWidget> mMainWindow;
    QString mUrl;
    QPanel* mBrowserPanel;
    QWebBrowser* mWebBrowser;
    QPanel* mRefreshPanel;
    QPushButton* mRefreshButton;
};
