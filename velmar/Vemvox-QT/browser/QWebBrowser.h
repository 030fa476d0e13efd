#pragma once

#include <QFrame>
#include <QHash>
#include <QImage>
#include <QMap>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <utility>
#include <vector>

class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QTextBrowser;
class QVBoxLayout;
class WebView;

// A view for the program's own HTML (conversation history, tips) and for web
// pages. The program's HTML renders in a QTextBrowser: nothing remote or local
// is loaded for it and no script runs. http and https pages show in a web view
// from the web view module (WebViewModule.h), loaded and made the first time
// one is needed; without the module a message takes the page's place. Links
// clicked in either open outside, and only when they are http, https or
// mailto. GUI thread only.
class QWebBrowser : public QFrame
{
    Q_OBJECT
public:
    using Replacements = std::vector<std::pair<QString, QString>>;

    // In HTML mode the program writes the document (setHtml); otherwise `url`
    // is the page navigate() loads when given none. `owner` is the window the
    // view serves (by default the parent); it takes dropped files and typed
    // keys through the signals.
    QWebBrowser(bool htmlMode, const QString& url, QWidget* parent = nullptr, QWidget* owner = nullptr,
                const char* name = nullptr, Qt::WindowFlags flags = {});
    ~QWebBrowser() override;

    // Loads a page: http and https in the web view; "about:blank" empties the
    // view; other schemes are refused (signalNavigateError). An empty URL
    // loads the default one.
    void navigate(const QString& url);
    // A page of the program's own web service (the tip of the day): fetched
    // and shown in the program-HTML view, which loads nothing further and runs
    // no script, so it shows wherever the program runs, with or without a
    // graphics stack the web engine could draw with. An empty URL loads the
    // default one; signalNavigateComplete or signalNavigateError tell how it
    // went.
    void navigateProgramPage(const QString& url);
    // Writes a document in one go (empty: a blank page). 0 on success.
    int writeHtml(const QString& text);
    // In HTML mode: applies the replacement list (to text between tags only),
    // writes the text with a line feed added, and returns true; false when not
    // in HTML mode or empty.
    bool setHtml(const QString& text);
    // The same, adding the text at the end of what is written (a conversation
    // growing message by message); only the new part is laid out.
    bool appendHtml(const QString& text);
    // An image the program's HTML may name in <img src="name">; nothing else is
    // loaded for it. A null image forgets the name.
    void setImageResource(const QString& name, const QImage& image);
    // Clicks on links open them (http, https and mailto only) when set, the
    // default; otherwise they are only reported (signalLinkClicked).
    void setOpenLinks(bool open) { mOpenLinks = open; }
    void setDocumentReady(bool htmlMode) { mHtmlMode = htmlMode; }
    bool isHtmlMode() const { return mHtmlMode; }
    bool isWritten() const { return mWritten; }
    // Pairs applied by setHtml, in order (not owned; may be null).
    void setReplacementList(const Replacements* list) { mReplacements = list; }
    QString defaultUrl() const { return mDefaultUrl; }
    // The text last written, before hiding and showing by id.
    QString writtenHtml() const { return mHtml; }

    void scrollToBottom();
    void setGeometryKeepBottom(int x, int y, int width, int height, bool keepBottom);
    // Ids of the document's elements (for a web page: as of its last load).
    QStringList documentElements() const;
    // Sets the display of the element with that id when the id starts with the
    // prefix (any case); false when it does not. An empty id is left alone.
    // Without `renderNow` the view changes at the next renderDisplay(), so that
    // many elements change in one pass.
    bool setDisplayIfIdPrefix(const QString& elementId, const QString& prefix, const QString& display,
                              bool renderNow = true);
    void renderDisplay();
    void copySelection();
    void setFont(const QFont& font);

    // The views; the web view is null until a web page was first asked for,
    // and stays null when the module is missing (the message is shown then).
    QTextBrowser* htmlView() const { return mHtmlView; }
    WebView* webView() const { return mWebView; }
    QLabel* unavailableView() const { return mUnavailable; }
    // The text of the key last passed on by signalOnSetFocus.
    QString forwardedText() const { return mForwardedText; }

public slots:
    void onLinkClicked(const QString& url);

signals:
    void signalNavigateComplete(const QString& url);
    // A link clicked while links are not opened by the view.
    void signalLinkClicked(const QString& url);
    void signalNavigateError();
    void signalNavigateError(QObject* browser);
    // A key typed into the view that is not for it: event type, key, modifiers.
    void signalOnSetFocus(int type, int key, int modifiers);
    // Files dropped on the view (local files only).
    void signalFilesDropped(const QStringList& paths);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool ensureWebView();
    void fetchIntoHtmlView(const QUrl& url);
    bool webShown() const;
    void showUnavailable(const QString& why);
    void showView(QWidget* view);
    void render();
    void onNavigateBegin();
    void onNavigateComplete(const QUrl& url, bool ok);
    void watch(QWidget* widget);
    void followWebInput();
    void showContextMenu(QWidget* view, const QPoint& pos);
    bool handleKey(QKeyEvent* event);
    bool handleDrag(QEvent* event);

    bool mHtmlMode;
    bool mWritten = false;
    bool mOpenLinks = true;
    QHash<QString, QImage> mImages;
    QString mDefaultUrl;
    QString mHtml;
    QMap<QString, QString> mDisplay;
    QStringList mWebIds;
    const Replacements* mReplacements = nullptr;
    QPointer<QWidget> mOwner;
    QPointer<QWidget> mSavedFocus;
    QVBoxLayout* mLayout;
    QTextBrowser* mHtmlView;
    WebView* mWebView = nullptr;
    QNetworkAccessManager* mFetcher = nullptr;
    QPointer<QNetworkReply> mFetch;
    QLabel* mUnavailable = nullptr;
    QString mForwardedText;
};
