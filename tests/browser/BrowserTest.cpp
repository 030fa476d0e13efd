/*
 * Checks the browser widget as its owner sees it: HTML is written with setHtml(), then real or
 * hand-made mouse, key, drag and menu events go to the inner text view, and the tests look at the
 * signals, the clipboard and the visible text that result. The HTML helpers behind showing and
 * hiding are tested first, on plain strings. The last test takes the web view module away and
 * checks that the widget falls back to a message. No test here brings up the web engine.
 */
#include "tests/browser/BrowserFixtures.h"
#include "velmar/Vemvox-QT/browser/HtmlElements.h"
#include "velmar/Vemvox-QT/browser/QWebBrowser.h"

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
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace vxtest;

TEST(HtmlElements, IdsAndHiding)
{
    // The ids come in double quotes, in single quotes and without quotes. The one inside the
    // comment must not count, and the span has none.
    const QString html = QStringLiteral(
        "<div id=\"msg1\">One <b>bold</b><div id='msg1a'>inner</div></div>"
        "<!-- <div id=\"ghost\"> --><p id=msg2>Two<br/></p><img id=\"pic\" src=\"x\"><span>free</span>"
        "<div id=\"msg3\"><div>nested</div>Three</div>");
    // In document order, with the nested msg1a right after the element that holds it.
    EXPECT_EQ(htmlElementIds(html), (QStringList{QStringLiteral("msg1"), QStringLiteral("msg1a"),
                                                 QStringLiteral("msg2"), QStringLiteral("pic"),
                                                 QStringLiteral("msg3")}));
    struct Row
    {
        std::map<QString, QString> display;
        // nullptr means that the HTML comes back unchanged.
        const char* expected;
    };
    // Hiding cuts the element out of the text together with what it holds, so msg1a goes with
    // msg1. For msg3 the cut must end at its own closing tag and not at that of the nested div.
    // The img has no closing tag and goes alone. The value is compared without case, as "NONE"
    // shows, and "block" changes nothing.
    const Row rows[] = {
        {{}, nullptr},
        {{{QStringLiteral("msg1"), QStringLiteral("none")}},
         "<!-- <div id=\"ghost\"> --><p id=msg2>Two<br/></p><img id=\"pic\" src=\"x\"><span>free</span>"
         "<div id=\"msg3\"><div>nested</div>Three</div>"},
        {{{QStringLiteral("msg3"), QStringLiteral("NONE")}, {QStringLiteral("pic"), QStringLiteral("none")}},
         "<div id=\"msg1\">One <b>bold</b><div id='msg1a'>inner</div></div>"
         "<!-- <div id=\"ghost\"> --><p id=msg2>Two<br/></p><span>free</span>"},
        {{{QStringLiteral("msg2"), QStringLiteral("block")}}, nullptr},
    };
    for (const Row& row : rows)
    {
        QMap<QString, QString> display;
        for (const auto& [id, value] : row.display)
            display.insert(id, value);
        EXPECT_EQ(htmlWithDisplay(html, display), row.expected ? QString::fromUtf8(row.expected) : html);
    }
    // An element never closed is hidden to the end.
    QMap<QString, QString> hide{{QStringLiteral("a"), QStringLiteral("none")}};
    EXPECT_EQ(htmlWithDisplay(QStringLiteral("x<div id=a>y<div>z"), hide), QStringLiteral("x"));
}

TEST_F(LocalView, WritesOnlyInHtmlModeWithTheReplacements)
{
    // Made outside HTML mode, so setHtml() is refused and the default address stays. Nothing
    // navigates, so the address is never asked for.
    QWebBrowser page(false, QStringLiteral("http://127.0.0.1:9/start"));
    EXPECT_FALSE(page.setHtml(QStringLiteral("<p>hello</p>")));
    EXPECT_FALSE(page.isWritten());
    EXPECT_EQ(page.defaultUrl(), QStringLiteral("http://127.0.0.1:9/start"));
    // In HTML mode a null string is refused too.
    EXPECT_FALSE(mBrowser->setHtml(QString()));

    const QWebBrowser::Replacements emoticons = {{QStringLiteral(":-)"), QStringLiteral("[smile]")},
                                                 {QStringLiteral(":("), QStringLiteral("[sad]")}};
    // The list is handed over by address and stays alive through the write below that uses it.
    mBrowser->setReplacementList(&emoticons);
    ASSERT_TRUE(mBrowser->setHtml(QStringLiteral("<p>hi :-) and :-) but :(</p>")));
    EXPECT_TRUE(mBrowser->isWritten());
    // The written HTML is kept with the replacements already made and a line end added.
    EXPECT_EQ(mBrowser->writtenHtml(), QStringLiteral("<p>hi [smile] and [smile] but [sad]</p>\n"));
    EXPECT_EQ(mBrowser->htmlView()->toPlainText().trimmed(), QStringLiteral("hi [smile] and [smile] but [sad]"));
    // Writing the program's HTML never brings up the web engine.
    EXPECT_EQ(mBrowser->webView(), nullptr);
    EXPECT_EQ(mBrowser->objectName(), QStringLiteral("history"));
    EXPECT_EQ(mBrowser->htmlView()->objectName(), QStringLiteral("historyWebBrowser"));
}

TEST_F(LocalView, LoadsNothingAndOpensOnlySafeLinks)
{
    WebServer server;
    // One attempt of each kind: style sheet, script, background image, remote image and local
    // images with and without a scheme. The three server addresses are filled in by a single arg()
    // call, so a percent sign in one of them would not be taken for a marker.
    const QString html =
        QStringLiteral("<html><head><link rel=\"stylesheet\" href=\"%1\"><script>document.write('ran')</script>"
                       "</head><body style=\"background-image: url(%2)\">"
                       "<p>alice: look <img src=\"%3\"><img src=\"file:///etc/hostname\"><img src=\"/etc/hostname\"></p>"
                       "<p><a href=\"https://example.invalid/page\">a page</a> "
                       "<a href=\"file:///etc/passwd\">a file</a> <a href=\"javascript:alert(1)\">a script</a></p>"
                       "</body></html>")
            .arg(server.url(QStringLiteral("/style.css")), server.url(QStringLiteral("/bg.png")),
                 server.url(QStringLiteral("/img.png")));
    ASSERT_TRUE(mBrowser->setHtml(html));
    // Runs the event loop so that a request, had one been made, would reach the server and be
    // counted. Without the wait a total of 0 would prove nothing.
    QTest::qWait(300);
    EXPECT_EQ(server.total(), 0);
    EXPECT_FALSE(mBrowser->htmlView()->toPlainText().contains(QStringLiteral("ran")));

    // A real click on the first link opens it outside; the others are refused.
    QTextBrowser* view = mBrowser->htmlView();
    QTextCursor cursor = view->document()->find(QStringLiteral("a page"));
    ASSERT_FALSE(cursor.isNull());
    // Two characters into "a page", so the click lands inside the link and not on its edge.
    cursor.setPosition(cursor.selectionStart() + 2);
    const QPoint at = view->cursorRect(cursor).center();
    // cursorRect() is in viewport coordinates, so the click goes to the viewport.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !opened.isEmpty(); }, 5000));
    // These go straight to the slot that handles a click. The list of opened links must still hold
    // just the first one afterwards.
    for (const char* link : {"file:///etc/passwd", "javascript:alert(1)", "vemvoxto:bob"})
        mBrowser->onLinkClicked(QString::fromLatin1(link));
    EXPECT_EQ(opened, QStringList{QStringLiteral("https://example.invalid/page")});
    screenshot(&mOwner, "local-view.png");
}

TEST_F(LocalView, KeysCopyAndGoToTheOwner)
{
    ASSERT_TRUE(mBrowser->setHtml(QStringLiteral("<p>bob: see you at nine</p>")));
    QSignalSpy keys(mBrowser, &QWebBrowser::signalOnSetFocus);
    QTextBrowser* view = mBrowser->htmlView();
    view->setFocus();
    view->selectAll();
    // Emptied first, so that the text found below can only come from this Ctrl+C.
    QApplication::clipboard()->clear();
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(keys.count(), 0);
    EXPECT_EQ(QApplication::clipboard()->text().trimmed(), QStringLiteral("bob: see you at nine"));
    QTest::keyClick(view, Qt::Key_A);
    // Fatal, because the next line reads the first signal.
    ASSERT_EQ(keys.count(), 1);
    EXPECT_EQ(keys.at(0).at(1).toInt(), int(Qt::Key_A));
    EXPECT_EQ(mBrowser->forwardedText(), QStringLiteral("a"));
    // A modifier pressed alone is not passed on either, so the count stays at 1.
    QTest::keyClick(view, Qt::Key_Control);
    QTest::keyClick(view, Qt::Key_PageDown); // scrolling stays with the view
    EXPECT_EQ(keys.count(), 1);
}

TEST_F(LocalView, FilesDroppedGoToTheOwner)
{
    ASSERT_TRUE(mBrowser->setHtml(QStringLiteral("<p>drop here</p>")));
    QSignalSpy dropped(mBrowser, &QWebBrowser::signalFilesDropped);
    QMimeData files;
    // One local file and one web address: only the file is passed on, as a plain path.
    files.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/report.pdf")), QUrl(QStringLiteral("https://x.invalid/"))});
    // In a scroll area the viewport is the widget that receives drag and drop events.
    QWidget* target = mBrowser->htmlView()->viewport();
    // Copy and move are both offered with Shift held, and the view must choose move.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction | Qt::MoveAction, &files, Qt::LeftButton, Qt::ShiftModifier);
    QCoreApplication::sendEvent(target, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::MoveAction);
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &files, Qt::LeftButton, {});
    QCoreApplication::sendEvent(target, &drop);
    ASSERT_EQ(dropped.count(), 1);
    EXPECT_EQ(dropped.at(0).at(0).toStringList(), QStringList{QStringLiteral("/tmp/report.pdf")});
    // The same list reaches the owner through the connection made in attach().
    EXPECT_EQ(mOwner.dropped, QStringList{QStringLiteral("/tmp/report.pdf")});

    // A drag without files is refused on entering.
    QMimeData text;
    text.setText(QStringLiteral("just text"));
    QDragEnterEvent refused(QPoint(10, 10), Qt::CopyAction, &text, Qt::LeftButton, {});
    QCoreApplication::sendEvent(target, &refused);
    EXPECT_FALSE(refused.isAccepted());
}

TEST_F(LocalView, ShowAndHideById)
{
    ASSERT_TRUE(mBrowser->setHtml(QStringLiteral("<div id=\"msg1\">First</div><div id=\"msg2\">Second</div>"
                                                 "<div id=\"tip\">Third</div>")));
    EXPECT_EQ(mBrowser->documentElements(),
              (QStringList{QStringLiteral("msg1"), QStringLiteral("msg2"), QStringLiteral("tip")}));
    // False because the id "tip" does not start with "msg".
    EXPECT_FALSE(mBrowser->setDisplayIfIdPrefix(QStringLiteral("tip"), QStringLiteral("msg"), QStringLiteral("none")));
    // Without an id the call still returns true but hides nothing: msg2 is visible in the check
    // below.
    EXPECT_TRUE(mBrowser->setDisplayIfIdPrefix(QString(), QStringLiteral("msg"), QStringLiteral("none")));
    // The prefix is compared without case, so "MSG" matches msg1.
    EXPECT_TRUE(mBrowser->setDisplayIfIdPrefix(QStringLiteral("msg1"), QStringLiteral("MSG"), QStringLiteral("none")));
    EXPECT_EQ(mBrowser->htmlView()->toPlainText().trimmed(), QStringLiteral("Second\nThird"));
    // The hidden element was kept and comes back in its old place.
    EXPECT_TRUE(mBrowser->setDisplayIfIdPrefix(QStringLiteral("msg1"), QStringLiteral("msg"), QStringLiteral("block")));
    EXPECT_EQ(mBrowser->htmlView()->toPlainText().trimmed(), QStringLiteral("First\nSecond\nThird"));
}

TEST_F(LocalView, ContextMenuOffersOnlyCopyAndSelectAll)
{
    ASSERT_TRUE(mBrowser->setHtml(QStringLiteral("<p>some history</p>")));
    QStringList items;
    // Set before the menu is asked for, because the items are compared right after the request
    // returns. The menu has to run its own event loop there, in which this timer fires, reads the
    // items and closes the menu.
    QTimer::singleShot(200, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()))
        {
            for (QAction* a : menu->actions())
                items << a->text();
            // Taken from the screen, since the menu is a window of its own; done only on X11.
            if (QGuiApplication::platformName() == QLatin1String("xcb"))
                QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, 600, 400).save(
                    QStringLiteral(VX_SCREENSHOT_DIR "/local-menu.png"));
            menu->close();
        }
    });
    emit mBrowser->htmlView()->customContextMenuRequested(QPoint(20, 20));
    // The ampersands mark the shortcut letters and are part of the text.
    EXPECT_EQ(items, (QStringList{QStringLiteral("&Copy"), QStringLiteral("Select &All")}));
}

// Without a usable web view module a web page becomes a message in its place
// and an error; the program's own HTML still shows.
TEST_F(LocalView, WithoutTheWebViewModuleAWebPageIsAMessage)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    struct Case
    {
        const char* name;
        QByteArray module; // written as the module file; empty: none there
        // A part of the message the user must see, which tells the two failures apart.
        const char* shown;
    };
    const Case cases[] = {
        {"missing", QByteArray(), "not found"},
        {"not a library", QByteArray("ELF? no, just text\n"), "vxwebview.so"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const QString path = folder.filePath(webViewModuleName());
        // Both cases use the same path, so what an earlier one left is removed first.
        QFile::remove(path);
        if (!c.module.isEmpty())
        {
            // The file is closed at the end of this block, so its content is on disk before the
            // module is looked for.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.module);
        }
        // Replaces the folder set in SetUp(); TearDown() clears it.
        setWebViewModuleFoldersForTesting({folder.path()});
        QWebBrowser page(false, QStringLiteral("http://127.0.0.1:9/start"), &mOwner, &mOwner, "start");
        page.setGeometry(0, 0, 520, 360);
        page.show();
        // The signal has two forms with the same name, and both must be sent for each failure.
        QSignalSpy failed(&page, qOverload<>(&QWebBrowser::signalNavigateError));
        QSignalSpy failedWith(&page, qOverload<QObject*>(&QWebBrowser::signalNavigateError));
        // A null address asks for the default page. The failure is reported before the call
        // returns, so no waiting is needed.
        page.navigate(QString());
        EXPECT_EQ(failed.count(), 1);
        EXPECT_EQ(failedWith.count(), 1);
        EXPECT_EQ(page.webView(), nullptr);
        // Fatal, because the message view is used from here on.
        ASSERT_NE(page.unavailableView(), nullptr);
        EXPECT_TRUE(page.unavailableView()->isVisible());
        EXPECT_FALSE(page.htmlView()->isVisible());
        EXPECT_TRUE(page.unavailableView()->text().startsWith(QStringLiteral("Web pages cannot be shown")));
        EXPECT_TRUE(page.unavailableView()->text().contains(QLatin1String(c.shown)))
            << page.unavailableView()->text().toStdString();
        screenshot(&page, c.module.isEmpty() ? "no-web-view.png" : "broken-web-view.png");

        // Asking again neither crashes nor hides the message; the program's
        // HTML takes the view back.
        page.navigate(QStringLiteral("https://127.0.0.1:9/other"));
        // The second attempt is reported again and not swallowed.
        EXPECT_EQ(failed.count(), 2);
        EXPECT_TRUE(page.unavailableView()->isVisible());
        // The page was made outside HTML mode, where setHtml() is refused; after this call the
        // write below is accepted.
        page.setDocumentReady(true);
        ASSERT_TRUE(page.setHtml(QStringLiteral("<p>still here</p>")));
        EXPECT_TRUE(page.htmlView()->isVisible());
        EXPECT_FALSE(page.unavailableView()->isVisible());
    }
}

} // namespace
