/*
 * Builds a fixed-size skinned window whose content pane holds two panels for the same area: the
 * browser with the tips page, and a panel with a Refresh button that starts hidden. The browser's
 * navigation error signal swaps to the button; a click on it swaps back and loads mUrl again.
 * Showing is a separate step: placeBesideMainWindow() works out a position from the main window
 * and its screen, then shows and raises the window.
 */
#include "velmar/Vemvox-QT/dialogs/TipsOfTheDayFormV2.h"

#include "velmar/Vemvox-QT/browser/QWebBrowser.h"
#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"

#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>

TipsOfTheDayFormV2::TipsOfTheDayFormV2(QResourceManager* skin, QResourceManager* appRes, QWidget* mainWindow,
                                       const QString& url)
    : QSkinFormV2(nullptr, "TipsOfTheDayFormV2"), mMainWindow(mainWindow), mUrl(url)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setSkin(skin);
    if (QSkinCtrlV2* frame = skinControl())
        frame->setFixedFrame(true);
    setFixedSize(561, 479);
    if (appRes)
        if (QPixmap* icon = appRes->pixmap(QStringLiteral("logo_login_small")))
            setWindowIcon(QIcon(*icon));
    const QColor background = skin && skin->backgroundColor().isValid() ? skin->backgroundColor()
                                                                        : palette().color(QPalette::Window);
    auto coloured = [&](QWidget* w) {
        w->setAutoFillBackground(true);
        QPalette p = w->palette();
        p.setColor(QPalette::Window, background);
        p.setColor(QPalette::Button, background);
        w->setPalette(p);
    };
    mBrowserPanel = new QPanel(contentPane(), "mPanel1_WebBrowser");
    coloured(mBrowserPanel);
    contentPane()->addWidget(mBrowserPanel, PanelLayoutHint(PanelLayoutHint::Fill));
    mWebBrowser = new QWebBrowser(false, url, mBrowserPanel);
    mBrowserPanel->addWidget(mWebBrowser, PanelLayoutHint(PanelLayoutHint::Fill));
    mRefreshPanel = new QPanel(contentPane(), "mPanel2");
    coloured(mRefreshPanel);
    contentPane()->addWidget(mRefreshPanel, PanelLayoutHint(PanelLayoutHint::Fill));
    mRefreshButton = new QPushButton(mRefreshPanel);
    mRefreshButton->setObjectName(QStringLiteral("mRefreshButton"));
    coloured(mRefreshButton);
    mRefreshButton->resize(90, 26);
    // Centres the 90 x 26 button in the 561 x 479 window, then lifts it 20 pixels: (235, 206).
    mRefreshButton->move((561 - 90) / 2, (479 - 26) / 2 - 20);
    mRefreshPanel->addWidget(mRefreshButton, PanelLayoutHint(PanelLayoutHint::ByFlags));
    mRefreshPanel->hide();
    languageChange();
    // Connected before the first navigation below, so an error raised during that call already
    // reaches the slot.
    connect(mWebBrowser, qOverload<>(&QWebBrowser::signalNavigateError), this,
            &TipsOfTheDayFormV2::mWebBrowser_signalNavigateError);
    connect(mRefreshButton, &QPushButton::clicked, this, &TipsOfTheDayFormV2::mRefreshButton_Click);
    mWebBrowser->navigateProgramPage(url);
}

TipsOfTheDayFormV2::~TipsOfTheDayFormV2() = default;

void TipsOfTheDayFormV2::languageChange()
{
    setWindowTitle(tr("Tips of the day"));
    if (mRefreshButton)
        mRefreshButton->setText(tr("Refresh"));
}

void TipsOfTheDayFormV2::mWebBrowser_signalNavigateError()
{
    mBrowserPanel->hide();
    mRefreshPanel->show();
}

void TipsOfTheDayFormV2::mRefreshButton_Click()
{
    mRefreshPanel->hide();
    mWebBrowser->navigateProgramPage(mUrl);
    mBrowserPanel->show();
}

QPoint TipsOfTheDayFormV2::placement(const QSize& size, const QRect& m, const QRect& available)
{
    const int w = size.width(), h = size.height();
    int x = m.left() - w;
    int y = m.top();
    if (x < available.left())
    {
        x = m.right() + 1;
        if (x + w - 1 >= available.right())
        {
            // A main window that covers the available area leaves no side free, so the window is
            // centred over it. A missing main window ends here too, as the caller then passes the
            // available area itself: at 1024 x 768 the result is (231, 144).
            if (m == available)
            {
                x = m.left() + (m.width() - w) / 2;
                y = m.top() + (m.height() - h) / 2;
            }
            else
            {
                // Neither side has room: keep to the right edge, centred vertically. With 1920 x
                // 1040 available and a main window from x = 200 to 1599, the left gives -361 and
                // the right 1600 + 560 = 2160, so x becomes 1919 - 561 = 1358.
                x = available.right() - w;
                y = available.top() + (available.height() - h) / 2;
            }
        }
    }
    return QPoint(x, y);
}

void TipsOfTheDayFormV2::placeBesideMainWindow()
{
    QScreen* screen = mMainWindow ? mMainWindow->screen() : QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const QRect main = mMainWindow ? mMainWindow->frameGeometry() : available;
    const QPoint at = placement(size(), main, available);
    if (QSkinCtrlV2* frame = skinControl())
    {
        frame->saveNormalGeometry(QRect(at, size()));
        frame->restore();
    }
    move(at);
    show();
    activateWindow();
    raise();
}
