#pragma once

// What the browser needs of a web view, and the plug-in interface of the module
// that makes one (WebViewModule.h loads it). Linking Qt WebEngine costs every
// session tens of MiB even when no web page is ever shown, so only the module
// links it, and the program loads the module when it first shows a page.
// Nothing here may need code from the program: the module links Qt alone.

#include <QString>
#include <QUrl>
#include <QVariant>
#include <QtPlugin>

#include <functional>

class QWidget;

// The pages the web view shows: http and https with a host.
inline bool isWebUrl(const QUrl& url)
{
    return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
           !url.host().isEmpty();
}

// A web page view. Pages stay on http, https and about:blank; mailto links and
// windows a page opens go to openOutside; other navigations are refused. The
// page may not read local files and runs no plug-ins.
class WebView
{
public:
    // Called on the GUI thread while the view lives.
    struct Hooks
    {
        std::function<void()> loadStarted;
        std::function<void(bool ok)> loadFinished;
        // Addresses for the desktop to open (mailto, links opening new windows).
        std::function<void(const QUrl& url)> openOutside;
        // A navigation the view refused (its scheme).
        std::function<void(const QString& scheme)> refused;
    };

    virtual ~WebView() = default;

    // The widget to lay out; it owns the view (deleting it deletes the view).
    virtual QWidget* widget() = 0;
    virtual void load(const QUrl& url) = 0;
    virtual QUrl url() const = 0;
    // Runs our own script in a world of its own (the page's scripts do not see
    // it, the document is shared); `done` gets its result.
    virtual void runScript(const QString& script, std::function<void(const QVariant&)> done = {}) = 0;
    virtual void copy() = 0;
    virtual void selectAll() = 0;
    virtual bool hasSelection() const = 0;
};

// The root object of the module.
class WebViewFactory
{
public:
    virtual ~WebViewFactory() = default;
    // A view that is a child of `parent`.
    virtual WebView* create(QWidget* parent, WebView::Hooks hooks) = 0;
};

#define VEMVOX_WEBVIEW_FACTORY_IID "org.vemvox.WebViewFactory/1.0"
Q_DECLARE_INTERFACE(WebViewFactory, VEMVOX_WEBVIEW_FACTORY_IID)
