// The web view (from its module): made for the first web page only, kept to
// http and https.
// A program of its own because Chromium inside Qt WebEngine keeps memory it
// never frees, which the leak checker would report (see CMakeLists.txt).
#include "tests/browser/BrowserFixtures.h"

namespace {

using namespace vxtest;

class WebView : public LocalView
{
};

TEST_F(WebView, MadeForTheFirstWebPageOnly)
{
    WebServer server;
    server.pages.insert(QStringLiteral("/start"),
                        QStringLiteral("<html><body><h1 id=\"head\">Welcome</h1><p id=\"tip1\">First tip</p>"
                                       "<p id=\"tip2\">Second tip</p><a id=\"out\" href=\"file:///etc/passwd\">x</a>"
                                       "</body></html>"));
    QWebBrowser page(false, server.url(QStringLiteral("/start")), &mOwner, &mOwner, "start");
    page.setGeometry(0, 0, 520, 360);
    page.show();
    QSignalSpy complete(&page, &QWebBrowser::signalNavigateComplete);
    QSignalSpy failed(&page, qOverload<>(&QWebBrowser::signalNavigateError));
    QSignalSpy failedWith(&page, qOverload<QObject*>(&QWebBrowser::signalNavigateError));

    // Not a web page: refused, and no web engine for it.
    page.navigate(QStringLiteral("file:///etc/passwd"));
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(failedWith.count(), 1);
    EXPECT_EQ(failedWith.at(0).at(0).value<QObject*>(), &page);
    EXPECT_EQ(page.webView(), nullptr);

    page.navigate(QString()); // the default page
    ASSERT_NE(page.webView(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return complete.count() == 1; }, 60000));
    EXPECT_EQ(complete.at(0).at(0).toString(), server.url(QStringLiteral("/start")));
    EXPECT_EQ(server.requests.value(QStringLiteral("/start")), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return page.documentElements().size() == 4; }, 10000));

    // Hiding by id works on web pages too.
    EXPECT_TRUE(page.setDisplayIfIdPrefix(QStringLiteral("tip1"), QStringLiteral("tip"), QStringLiteral("none")));
    QString display;
    page.webView()->runScript(QStringLiteral("document.getElementById('tip1').style.display"),
                                          [&](const QVariant& v) { display = v.toString(); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return display == QLatin1String("none"); }, 10000));

    // The page cannot take the view to a local file.
    page.webView()->runScript(QStringLiteral("document.getElementById('out').click()"));
    QTest::qWait(500);
    EXPECT_EQ(page.webView()->url().scheme(), QStringLiteral("http"));
    QTest::qWait(300);
    screenshot(&page, "web-view.png");

    // Typing and dropping files reach the owner from the web view too.
    QWidget* inner = page.webView()->widget()->focusProxy();
    ASSERT_NE(inner, nullptr);
    QSignalSpy keys(&page, &QWebBrowser::signalOnSetFocus);
    QSignalSpy dropped(&page, &QWebBrowser::signalFilesDropped);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_H, Qt::NoModifier, QStringLiteral("h"));
    QCoreApplication::sendEvent(inner, &press);
    EXPECT_EQ(keys.count(), 1);
    EXPECT_EQ(page.forwardedText(), QStringLiteral("h"));
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/photo.png"))});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &files, Qt::LeftButton, {});
    QCoreApplication::sendEvent(inner, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &files, Qt::LeftButton, {});
    QCoreApplication::sendEvent(inner, &drop);
    ASSERT_EQ(dropped.count(), 1);
    EXPECT_EQ(dropped.at(0).at(0).toStringList(), QStringList{QStringLiteral("/tmp/photo.png")});
    EXPECT_EQ(page.webView()->url().scheme(), QStringLiteral("http")); // the page did not open the file

    // A page that cannot be loaded is an error.
    page.navigate(QStringLiteral("http://127.0.0.1:1/nothing"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return failed.count() == 2; }, 60000));
    EXPECT_EQ(failedWith.count(), 2);
}

} // namespace
