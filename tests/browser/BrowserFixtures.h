/*
 * Gives each test a shown window with a browser in HTML mode inside it, and records what leaves
 * the browser: links opened, files dropped and requests made to the server. The hooks for opening
 * links and finding the module are global, so they are set before the browser is made and taken
 * back after the test. The server runs on the test's own event loop and answers only while the
 * test waits.
 */
#pragma once

// What the browser tests share: a web server on 127.0.0.1, the window the
// browser serves, and screenshots.
#include "platform/desktop/Desktop.h"
#include "velmar/Vemvox-QT/browser/QWebBrowser.h"
#include "velmar/Vemvox-QT/browser/WebView.h"
#include "velmar/Vemvox-QT/browser/WebViewModule.h"

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QScreen>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>

// Readable QStrings in failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace vxtest {

inline void screenshot(QWidget* widget, const char* name)
{
    // The result of save() is not checked, so a picture that cannot be written does not fail a
    // test.
    widget->grab().save(QStringLiteral(VX_SCREENSHOT_DIR "/") + QLatin1String(name));
}

// A tiny web server on 127.0.0.1 that counts what it is asked for.
class WebServer : public QObject
{
public:
    WebServer()
    {
        // Port 0 lets the system pick a free port, which url() then reads back. EXPECT is used
        // because ASSERT returns from the function, which a constructor does not allow.
        EXPECT_TRUE(mServer.listen(QHostAddress::LocalHost, 0));
        connect(&mServer, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied.
            while (QTcpSocket* s = mServer.nextPendingConnection())
            {
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    const QByteArray request = s->readAll();
                    // The second word of the request line: "GET /img.png HTTP/1.1" gives
                    // "/img.png". value() gives an empty path where there is no second word.
                    const QByteArray path = request.split(' ').value(1);
                    // Counted before the page is looked up, so a request answered with 404 shows
                    // in total() as well.
                    ++requests[QString::fromLatin1(path)];
                    QByteArray body = pages.value(QString::fromLatin1(path)).toUtf8();
                    const QByteArray status = body.isEmpty() ? "404 Not Found" : "200 OK";
                    s->write("HTTP/1.0 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                    // Closes only after the bytes still waiting have been written.
                    s->disconnectFromHost();
                });
            }
        });
    }
    QString url(const QString& path) const
    {
        // The path has to bring its own leading slash.
        return QStringLiteral("http://127.0.0.1:%1%2").arg(mServer.serverPort()).arg(path);
    }
    int total() const
    {
        int n = 0;
        for (int v : requests)
            n += v;
        return n;
    }

    // Path to HTML; a path that is absent or has an empty page is answered with 404.
    QMap<QString, QString> pages;
    QMap<QString, int> requests;

private:
    QTcpServer mServer;
};

// The window the browser serves: it takes the files dropped on the view.
class DropTarget : public QWidget
{
public:
    void attach(QWebBrowser* browser)
    {
        QObject::connect(browser, &QWebBrowser::signalFilesDropped,
                         [this](const QStringList& files) { dropped += files; });
    }
    QStringList dropped;
};

class LocalView : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The web view module as built (beside the program, not beside the tests).
        setWebViewModuleFoldersForTesting({QStringLiteral(VX_WEBVIEW_MODULE_DIR)});
        // Links are noted and reported as opened, so no real browser starts.
        vx::platform::setUrlOpenerForTesting([this](const QUrl& url) {
            opened << url.toString();
            return true;
        });
        mOwner.resize(520, 360);
        mBrowser = new QWebBrowser(true, QString(), &mOwner, &mOwner, "history");
        mBrowser->setGeometry(0, 0, 520, 360);
        mOwner.attach(mBrowser);
        mOwner.show();
        // A failure here skips the test body, but TearDown() still runs.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&mOwner, 30000));
    }
    void TearDown() override
    {
        // The opener captured this fixture, so it must be gone before the fixture is destroyed.
        vx::platform::setUrlOpenerForTesting(nullptr);
        setWebViewModuleFoldersForTesting({});
    }

    DropTarget mOwner;
    QWebBrowser* mBrowser = nullptr;
    QStringList opened;
};

} // namespace vxtest
