/*
 * A widget that keeps up to three views in one layout and shows one of them: a text view for the
 * program's own HTML, a web view made on first need, and a label giving the reason when there is
 * no web view. The program's HTML is kept as source beside a map of display values by id, and
 * render() builds the visible text from both. Operations on the content ask webShown() which view
 * they concern. An event filter on the views turns typing and dropped files into signals for the
 * owner.
 */
#include "velmar/Vemvox-QT/browser/QWebBrowser.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/browser/HtmlElements.h"
#include "velmar/Vemvox-QT/browser/WebView.h"
#include "velmar/Vemvox-QT/browser/WebViewModule.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QVBoxLayout>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// The view for the program's own HTML: loads nothing from anywhere (no remote
// images or style sheets, no local files either) and runs no script.
class LocalHtmlView : public QTextBrowser
{
public:
    // Holds a reference to the browser's image map, not a copy, so images registered after
    // construction are found too.
    explicit LocalHtmlView(QWidget* parent, const QHash<QString, QImage>& images)
        : QTextBrowser(parent), mImages(images)
    {
        // With both switched off the view never follows a link itself; a click only emits
        // anchorClicked, and the browser decides.
        setOpenLinks(false);
        setOpenExternalLinks(false);
        setFrameShape(QFrame::NoFrame);
        setContextMenuPolicy(Qt::CustomContextMenu);
        setAcceptDrops(true);
        viewport()->setAcceptDrops(true);
    }

    QVariant loadResource(int, const QUrl& url) override
    {
        // Images the program registers itself (document()->addResource) never
        // reach this; only the program's own resources may be loaded: its
        // images given by name (emoticons) and its compiled-in files.
        const auto image = mImages.constFind(url.toString());
        if (image != mImages.constEnd())
            return *image;
        if (url.scheme() == QLatin1String("qrc"))
            return QTextBrowser::loadResource(QTextDocument::ImageResource, url);
        // Everything else, web addresses and local paths included, yields an empty result and is
        // counted.
        ++blockedLoads;
        return QVariant();
    }

    int blockedLoads = 0;

private:
    const QHash<QString, QImage>& mImages;
};

} // namespace

QWebBrowser::QWebBrowser(bool htmlMode, const QString& url, QWidget* parent, QWidget* owner, const char* name,
                         Qt::WindowFlags flags)
    : QFrame(parent, flags), mHtmlMode(htmlMode), mOwner(owner ? owner : parent)
{
    const QString base = name ? QString::fromLatin1(name) : QStringLiteral("QWebBrowser");
    setObjectName(base);
    setFrameShape(QFrame::NoFrame);
    mLayout = new QVBoxLayout(this);
    mLayout->setObjectName(base + QStringLiteral("FrameLayout"));
    mLayout->setContentsMargins(0, 0, 0, 0);
    mHtmlView = new LocalHtmlView(this, mImages);
    mHtmlView->setObjectName(base + QStringLiteral("WebBrowser"));
    mHtmlView->setFocusPolicy(Qt::StrongFocus);
    // The browser either opens the link itself, under the rules for outside links, or leaves it to
    // the owner through the signal.
    connect(mHtmlView, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) {
        if (mOpenLinks)
            onLinkClicked(link.toString());
        else
            emit signalLinkClicked(link.toString());
    });
    connect(mHtmlView, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { showContextMenu(mHtmlView, pos); });
    // Keys arrive at the text view itself but drags and drops at its viewport, so both need the
    // filter.
    watch(mHtmlView);
    watch(mHtmlView->viewport());
    mLayout->addWidget(mHtmlView);
    setFocusProxy(mHtmlView);
    // Only remembered here: it is loaded when a navigation is later asked for with an empty
    // address.
    if (!htmlMode)
        mDefaultUrl = url;
}

QWebBrowser::~QWebBrowser()
{
    // Its hooks call into this object: it goes while the object is whole.
    if (mWebView)
        delete mWebView->widget();
}

// Makes the web view on first need. False means that the label with the reason is showing instead.
// A failure is not remembered, so the next navigation asks for the factory again.
bool QWebBrowser::ensureWebView()
{
    if (mWebView)
        return true;
    QString error;
    WebViewFactory* factory = webViewFactory(&error);
    if (!factory)
    {
        showUnavailable(error);
        return false;
    }
    WebView::Hooks hooks;
    hooks.loadStarted = [this] { onNavigateBegin(); };
    hooks.loadFinished = [this](bool ok) { onNavigateComplete(mWebView->url(), ok); };
    hooks.openOutside = [](const QUrl& url) { shellOpen(url.toString(), LinkOrigin::Outside); };
    hooks.refused = [](const QString& scheme) {
        WarningLog(<< "Web view: refused a navigation to a " << scheme.toStdString() << " address");
    };
    mWebView = factory->create(this, std::move(hooks));
    QWidget* view = mWebView->widget();
    view->setObjectName(objectName() + QStringLiteral("WebView"));
    watch(view);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    view->setAcceptDrops(false); // drops go to the owner, never into the page
    connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint& pos) {
        showContextMenu(view, pos);
    });
    followWebInput();
    mLayout->addWidget(view);
    // Hidden until showView() picks it, so webShown() stays false and the text view remains the
    // one operations act on.
    view->hide();
    return true;
}

bool QWebBrowser::webShown() const
{
    // isVisible() also needs every parent to be visible, so this is false in a hidden window even
    // if the web view is the chosen one.
    return mWebView && mWebView->widget()->isVisible();
}

void QWebBrowser::showUnavailable(const QString& why)
{
    if (!mUnavailable)
    {
        mUnavailable = new QLabel(this);
        mUnavailable->setObjectName(objectName() + QStringLiteral("Unavailable"));
        mUnavailable->setAlignment(Qt::AlignCenter);
        mUnavailable->setWordWrap(true);
        // The reason is inserted into the message, and plain text keeps Qt from interpreting any
        // markup in it.
        mUnavailable->setTextFormat(Qt::PlainText);
        mUnavailable->setMargin(12);
        mUnavailable->setTextInteractionFlags(Qt::TextSelectableByMouse);
        mLayout->addWidget(mUnavailable);
    }
    mUnavailable->setText(tr("Web pages cannot be shown: the program's web view could not be loaded.\n"
                             "Reinstalling the program should bring it back.\n\n(%1)")
                              .arg(why));
    showView(mUnavailable);
}

// Makes the given view the only visible one; views not made yet are null and skipped. The focus
// proxy moves along, so setFocus() on the browser reaches what the user sees.
void QWebBrowser::showView(QWidget* view)
{
    for (QWidget* w : {static_cast<QWidget*>(mHtmlView), mWebView ? mWebView->widget() : nullptr,
                       static_cast<QWidget*>(mUnavailable)})
        if (w)
            w->setVisible(w == view);
    setFocusProxy(view);
}

void QWebBrowser::watch(QWidget* widget)
{
    widget->installEventFilter(this);
}

void QWebBrowser::navigate(const QString& url)
{
    const QString target = url.isEmpty() ? mDefaultUrl : url;
    const QUrl parsed(target.trimmed(), QUrl::StrictMode);
    // A blank page needs no web view: the text view is emptied, and completion is signalled before
    // this call returns.
    if (target == QLatin1String("about:blank"))
    {
        mHtmlView->clear();
        showView(mHtmlView);
        emit signalNavigateComplete(target);
        return;
    }
    if (!isWebUrl(parsed))
    {
        WarningLog(<< "Browser: not loading " << parsed.scheme().toStdString() << " address");
        // Both overloads are emitted, so listeners get the error whether or not they want to know
        // which browser it came from.
        emit signalNavigateError();
        emit signalNavigateError(this);
        return;
    }
    if (!ensureWebView())
    {
        emit signalNavigateError();
        emit signalNavigateError(this);
        return;
    }
    showView(mWebView->widget());
    // Success or failure is signalled later, when the loadFinished hook calls
    // onNavigateComplete().
    mWebView->load(parsed);
}

namespace {

// A program page is a small document: anything much larger is no such page.
constexpr qint64 kMaxProgramPage = 2 * 1024 * 1024;

} // namespace

// Fetches a page and shows it in the text view, where no script runs and no web view is needed.
// Addresses that are not web addresses go to navigate(), which handles the blank page and signals
// errors for the rest.
void QWebBrowser::navigateProgramPage(const QString& url)
{
    const QString target = url.isEmpty() ? mDefaultUrl : url;
    const QUrl parsed(target.trimmed(), QUrl::StrictMode);
    if (!isWebUrl(parsed))
    {
        navigate(target); // refused the same way
        return;
    }
    fetchIntoHtmlView(parsed);
}

void QWebBrowser::fetchIntoHtmlView(const QUrl& url)
{
    if (mFetch)
        mFetch->abort();
    if (!mFetcher)
        mFetcher = new QNetworkAccessManager(this);
    QNetworkRequest request(url);
    // Redirects are followed only to the same scheme, host and port, so the page cannot come from
    // another server than the one asked for.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    // Ends a fetch in which no data moves for 30 seconds; the finished handler then treats it as
    // an error.
    request.setTransferTimeout(30000);
    QNetworkReply* reply = mFetcher->get(request);
    mFetch = reply;
    // Counts the bytes received rather than trusting an announced size. Beyond 2097152 bytes the
    // fetch is aborted and ends as a failure in the finished handler.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kMaxProgramPage)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, url] {
        reply->deleteLater();
        if (reply->error() == QNetworkReply::OperationCanceledError && mFetch != reply)
            return; // replaced by a newer fetch
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
        // An empty page counts as a failure as well. The size is checked again because progress
        // reports may come too late to stop a quick reply. On failure the current view and its
        // content stay.
        if (reply->error() != QNetworkReply::NoError || status >= 400 || body.isEmpty() ||
            body.size() > kMaxProgramPage)
        {
            WarningLog(<< "Browser: program page " << url.toString().toStdString() << " failed: "
                       << reply->errorString().toStdString());
            emit signalNavigateError();
            emit signalNavigateError(this);
            return;
        }
        mHtml = QString::fromUtf8(body);
        // The display values belonged to the ids of the previous document and must not hide parts
        // of the new one.
        mDisplay.clear();
        render();
        showView(mHtmlView);
        emit signalNavigateComplete(url.toString());
    });
}

// Replaces the whole document. Empty text also clears the display values, while other text keeps
// them; setHtml() therefore clears them itself beforehand.
int QWebBrowser::writeHtml(const QString& text)
{
    if (text.isEmpty())
    {
        mHtml.clear();
        mDisplay.clear();
        mHtmlView->clear();
        showView(mHtmlView);
        return 0;
    }
    mHtml = text;
    render();
    showView(mHtmlView);
    return 0;
}

void QWebBrowser::render()
{
    // Setting the HTML resets the scroll position, so it is saved and put back. The scroll bar
    // clamps it if the new content is shorter.
    const int scroll = mHtmlView->verticalScrollBar()->value();
    mHtmlView->setHtml(htmlWithDisplay(mHtml, mDisplay));
    mHtmlView->verticalScrollBar()->setValue(scroll);
}

bool QWebBrowser::setHtml(const QString& text)
{
    if (!mHtmlMode || text.isEmpty())
        return false;
    // Replacements are applied once, before the text is stored, so render() can rebuild from mHtml
    // as often as needed without applying them again.
    QString html = mReplacements ? replaceInTextNodes(text, *mReplacements) : text;
    html += QLatin1Char('\n');
    mDisplay.clear();
    if (writeHtml(html) != 0)
        return false;
    mWritten = true;
    return true;
}

bool QWebBrowser::appendHtml(const QString& text)
{
    if (!mHtmlMode || text.isEmpty())
        return false;
    QString html = mReplacements ? replaceInTextNodes(text, *mReplacements) : text;
    html += QLatin1Char('\n');
    // The source keeps hidden elements too; only the copy shown below leaves them out. A later
    // render() can therefore bring them back.
    mHtml += html;
    mWritten = true;
    showView(mHtmlView);
    // Only the new part is parsed and laid out: a long conversation does not
    // slow down each message it gets.
    const QString shown = htmlWithDisplay(html, mDisplay);
    QScrollBar* bar = mHtmlView->verticalScrollBar();
    const int scroll = bar->value();
    // A cursor of its own, so the view's cursor is not sent to the end of the document.
    QTextCursor cursor(mHtmlView->document());
    cursor.movePosition(QTextCursor::End);
    // The new part starts a block of its own, with none of the last one's looks.
    if (!cursor.block().text().isEmpty())
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    else
    {
        // The last block is empty, as in a fresh document, so it is reused with its formats reset;
        // inserting another would leave a blank line.
        cursor.setBlockFormat(QTextBlockFormat());
        cursor.setBlockCharFormat(QTextCharFormat());
        cursor.setCharFormat(QTextCharFormat());
    }
    cursor.insertHtml(shown);
    // New text does not scroll the view by itself; following it takes a call to scrollToBottom().
    bar->setValue(scroll);
    return true;
}

// A null image removes the name. Nothing is redrawn here: the map is consulted when the text view
// next loads a resource.
void QWebBrowser::setImageResource(const QString& name, const QImage& image)
{
    if (image.isNull())
        mImages.remove(name);
    else
        mImages.insert(name, image);
}

// Applies the changes that setDisplayIfIdPrefix() collected with renderNow false. On a web page
// they took effect through a script already.
void QWebBrowser::renderDisplay()
{
    if (!webShown())
        render();
}

void QWebBrowser::scrollToBottom()
{
    if (webShown())
        mWebView->runScript(QStringLiteral("window.scrollTo(0, document.body.scrollHeight);"));
    else
        mHtmlView->verticalScrollBar()->setValue(mHtmlView->verticalScrollBar()->maximum());
}

void QWebBrowser::setGeometryKeepBottom(int x, int y, int width, int height, bool keepBottom)
{
    const int oldHeight = this->height();
    if (!keepBottom || height == oldHeight || webShown())
    {
        setGeometry(x, y, width, height);
        return;
    }
    QScrollBar* bar = mHtmlView->verticalScrollBar();
    // Both values must be read before the resize, which changes the scroll range.
    const bool atBottom = bar->value() >= bar->maximum();
    const int value = bar->value();
    setGeometry(x, y, width, height);
    // Keep what was at the bottom in view: at the end it stays at the end,
    // elsewhere the view moves by the change in height.
    if (layout())
        layout()->activate();
    // The activated layout has already resized the view, so maximum() is the new one. Shrinking
    // from 300 to 200 at value 50 gives 150: the bottom edge was at 350 and still is.
    bar->setValue(atBottom ? bar->maximum() : value + (oldHeight - height));
}

QStringList QWebBrowser::documentElements() const
{
    // These ids were collected when the page finished loading; elements a page adds later are not
    // among them.
    if (webShown())
        return mWebIds;
    return htmlElementIds(mHtml);
}

// Sets the display of one element if its id begins with the prefix, ignoring case, and returns
// false only if it does not. An empty id counts as handled. With renderNow false, many ids can be
// changed and then shown by a single renderDisplay().
bool QWebBrowser::setDisplayIfIdPrefix(const QString& elementId, const QString& prefix, const QString& display,
                                       bool renderNow)
{
    if (elementId.isEmpty())
        return true;
    if (!elementId.startsWith(prefix, Qt::CaseInsensitive))
        return false;
    if (webShown())
    {
        // Our own script, in a world of its own: the page's scripts do not see it.
        const auto quoted = [](const QString& s) {
            // Makes a single-quoted script literal. Backslashes are doubled first, because the
            // later steps add backslashes of their own that must stay single.
            QString out = s;
            out.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('\''), QLatin1String("\\'"));
            out.replace(QLatin1Char('\n'), QLatin1String("\\n")).replace(QLatin1Char('\r'), QLatin1String("\\r"));
            return QLatin1Char('\'') + out + QLatin1Char('\'');
        };
        // The two-argument arg() fills both places in one pass, so a "%2" inside the id is not
        // mistaken for the second place.
        mWebView->runScript(
            QStringLiteral("(function(){var e=document.getElementById(%1); if (e) e.style.display=%2;})();")
                .arg(quoted(elementId), quoted(display)));
        return true;
    }
    // Stays in force for parts appended later as well, until the document is replaced.
    mDisplay.insert(elementId, display);
    if (renderNow)
        render();
    return true;
}

void QWebBrowser::copySelection()
{
    if (webShown())
        mWebView->copy();
    else
        mHtmlView->copy();
}

void QWebBrowser::setFont(const QFont& font)
{
    QFrame::setFont(font);
    mHtmlView->setFont(font);
    if (mWebView)
        mWebView->widget()->setFont(font);
    if (mUnavailable)
        mUnavailable->setFont(font);
}

void QWebBrowser::onLinkClicked(const QString& url)
{
    // Links in what peers write come from outside: http, https and mailto only.
    if (!shellOpen(url, LinkOrigin::Outside))
        WarningLog(<< "Browser: link not opened (only http, https and mailto are)");
}

void QWebBrowser::onNavigateBegin()
{
    followWebInput();
    QWidget* top = window();
    // Notes who has the keyboard before the page loads, so that onNavigateComplete() can give it
    // back; it may be null.
    mSavedFocus = top->focusProxy() ? top->focusProxy() : top->focusWidget();
}

void QWebBrowser::followWebInput()
{
    // Input reaches the web view's inner widget, which the view makes (and may
    // replace) as it shows pages.
    if (!mWebView)
        return;
    for (QWidget* child : mWebView->widget()->findChildren<QWidget*>())
    {
        // Installing the same filter twice does not deliver events twice, so this may run as often
        // as the view changes.
        watch(child);
        // Qt sends drag events only to widgets that accept drops; handleDrag() then takes them
        // before the page can.
        child->setAcceptDrops(true);
    }
}

void QWebBrowser::onNavigateComplete(const QUrl& url, bool ok)
{
    followWebInput();
    // Loading a page does not take the keyboard away from where the user is.
    if (mSavedFocus && !mSavedFocus->hasFocus())
        mSavedFocus->setFocus();
    if (!ok)
    {
        emit signalNavigateError();
        emit signalNavigateError(this);
        return;
    }
    mWebIds.clear();
    // The script's result may arrive after this browser is gone; the guarded pointer is null then.
    // The old page's ids are cleared already, so they are not reported for the new page.
    const QPointer<QWebBrowser> self(this);
    mWebView->runScript(
        QStringLiteral("Array.prototype.map.call(document.querySelectorAll('[id]'), function(e){return e.id;})"),
        [self](const QVariant& ids) {
            if (self)
                self->mWebIds = ids.toStringList();
        });
    emit signalNavigateComplete(url.toString());
}

void QWebBrowser::showContextMenu(QWidget* view, const QPoint& pos)
{
    // Only what a selection offers: copy it, or select everything.
    QMenu menu(this);
    QAction* copy = menu.addAction(tr("&Copy"));
    QAction* all = menu.addAction(tr("Select &All"));
    const bool web = mWebView && view == mWebView->widget();
    copy->setEnabled(web ? mWebView->hasSelection() : mHtmlView->textCursor().hasSelection());
    // exec() returns null when the menu is dismissed, which matches neither action.
    QAction* chosen = menu.exec(view->mapToGlobal(pos));
    if (chosen == copy)
        copySelection();
    else if (chosen == all)
    {
        if (web)
            mWebView->selectAll();
        else
            mHtmlView->selectAll();
    }
}

bool QWebBrowser::handleKey(QKeyEvent* event)
{
    // Pressing Control alone comes before the letter of a shortcut and must not be forwarded as
    // typing.
    if (event->key() == Qt::Key_Control)
        return false;
    if (event->modifiers() & Qt::ControlModifier)
    {
        if (event->key() == Qt::Key_C)
        {
            copySelection();
            return true;
        }
        return false; // other shortcuts stay with the view (select all ...)
    }
    // Navigation keys scroll the view; everything else is typing meant for the
    // owner's input field.
    switch (event->key())
    {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return false;
    default:
        break;
    }
    // Stored before the signal, which carries only the key code and the modifiers, not the typed
    // text.
    mForwardedText = event->text();
    emit signalOnSetFocus(QEvent::KeyPress, event->key(), static_cast<int>(event->modifiers()));
    return true;
}

bool QWebBrowser::handleDrag(QEvent* event)
{
    // Qt's drag-enter and drag-move events derive from QDropEvent, so one cast serves all three
    // event types.
    auto* drop = static_cast<QDropEvent*>(event);
    const QMimeData* mime = drop->mimeData();
    QStringList files;
    if (mime && mime->hasUrls())
        for (const QUrl& url : mime->urls())
            if (url.isLocalFile())
                files << url.toLocalFile();
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove)
    {
        // A drag without local files is refused and also kept from the view, which would otherwise
        // judge it by its own rules.
        if (files.isEmpty())
        {
            drop->setDropAction(Qt::IgnoreAction);
            drop->ignore();
            return true;
        }
        // Control asks for a copy and Shift for a move, with Control winning if both are held;
        // otherwise the source's proposal stands.
        const Qt::KeyboardModifiers keys = drop->modifiers();
        if (keys & Qt::ControlModifier)
            drop->setDropAction(Qt::CopyAction);
        else if (keys & Qt::ShiftModifier)
            drop->setDropAction(Qt::MoveAction);
        else
            drop->setDropAction(drop->proposedAction());
        drop->accept();
        return true;
    }
    if (event->type() == QEvent::Drop)
    {
        // The owner takes them through the signal: Qt sends every drop of a
        // drag to the widget that accepted its entry, so it cannot be passed on
        // as a drop.
        if (!files.isEmpty())
            emit signalFilesDropped(files);
        drop->acceptProposedAction();
        return true;
    }
    return false;
}

bool QWebBrowser::eventFilter(QObject* watched, QEvent* event)
{
    // The view may replace its inner widgets, which it keeps below itself.
    if (mWebView && event->type() == QEvent::ChildPolished && watched->isWidgetType() &&
        (watched == mWebView->widget() || mWebView->widget()->isAncestorOf(static_cast<QWidget*>(watched))))
        followWebInput();
    // A handler that returns true ends the event here; with false it goes on to the view as usual.
    switch (event->type())
    {
    case QEvent::KeyPress:
        return handleKey(static_cast<QKeyEvent*>(event));
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return handleDrag(event);
    default:
        return QFrame::eventFilter(watched, event);
    }
}
