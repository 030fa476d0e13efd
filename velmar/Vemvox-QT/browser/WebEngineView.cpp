// The web view module: the only code that links Qt WebEngine. It links Qt and
// nothing of the program (the program's logger, link opener and test hooks live
// in the program), so everything it has to tell goes through WebView::Hooks.
#include "velmar/Vemvox-QT/browser/WebView.h"

#include <QObject>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <unistd.h>

namespace {

// Pages stay on http and https; mailto goes to the desktop; everything else is
// refused. New windows open outside.
class WebPage : public QWebEnginePage
{
public:
    WebPage(const WebView::Hooks& hooks, QObject* parent) : QWebEnginePage(parent), mHooks(hooks) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override
    {
        if (isWebUrl(url) || url == QUrl(QStringLiteral("about:blank")))
            return true;
        if (url.scheme() == QLatin1String("mailto"))
        {
            if (mHooks.openOutside)
                mHooks.openOutside(url);
        }
        else if (mHooks.refused)
            mHooks.refused(url.scheme());
        return false;
    }
    QWebEnginePage* createWindow(WebWindowType) override
    {
        // The link target is only known once it navigates; a throw-away page
        // hands it to the desktop.
        auto* page = new QWebEnginePage(profile(), this);
        const WebView::Hooks& hooks = mHooks;
        connect(page, &QWebEnginePage::urlChanged, page, [page, &hooks](const QUrl& url) {
            if (hooks.openOutside)
                hooks.openOutside(url);
            page->deleteLater();
        });
        return page;
    }

private:
    const WebView::Hooks& mHooks; // the view's, which outlives its page
};

class EngineView : public QWebEngineView, public WebView
{
public:
    EngineView(QWidget* parent, Hooks hooks) : QWebEngineView(parent), mHooks(std::move(hooks))
    {
        auto* page = new WebPage(mHooks, this);
        QWebEngineSettings* settings = page->settings();
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        setPage(page);
        connect(this, &QWebEngineView::loadStarted, this, [this] {
            if (mHooks.loadStarted)
                mHooks.loadStarted();
        });
        connect(this, &QWebEngineView::loadFinished, this, [this](bool ok) {
            if (mHooks.loadFinished)
                mHooks.loadFinished(ok);
        });
    }

    QWidget* widget() override { return this; }
    void load(const QUrl& url) override { QWebEngineView::load(url); }
    QUrl url() const override { return QWebEngineView::url(); }
    void runScript(const QString& script, std::function<void(const QVariant&)> done) override
    {
        if (done)
            page()->runJavaScript(script, QWebEngineScript::ApplicationWorld, std::move(done));
        else
            page()->runJavaScript(script, QWebEngineScript::ApplicationWorld);
    }
    void copy() override { page()->triggerAction(QWebEnginePage::Copy); }
    void selectAll() override { page()->triggerAction(QWebEnginePage::SelectAll); }
    bool hasSelection() const override { return QWebEngineView::hasSelection(); }

private:
    Hooks mHooks;
};

} // namespace

class WebEngineViewFactory : public QObject, public WebViewFactory
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID VEMVOX_WEBVIEW_FACTORY_IID)
    Q_INTERFACES(WebViewFactory)

public:
    WebView* create(QWidget* parent, WebView::Hooks hooks) override
    {
        // Chromium's sandbox cannot run as root; for everyone else it stays on.
        if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        return new EngineView(parent, std::move(hooks));
    }
};

#include "WebEngineView.moc"
