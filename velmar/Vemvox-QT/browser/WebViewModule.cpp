/*
 * Finds the web view plug-in on disk, loads it once and hands out its factory. The folder list
 * feeds the search in webViewFactory(), which keeps the outcome, factory or error text, in one
 * shared state that later calls answer from. The testing setter replaces the folders and clears
 * that outcome, so the next call searches again.
 */
#include "velmar/Vemvox-QT/browser/WebViewModule.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/browser/WebView.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPluginLoader>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

QString withSlash(const QString& path)
{
    // Callers append the file name directly, so "/a" becomes "/a/" while "/a/" stays as it is.
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

struct ModuleState
{
    bool tried = false;
    WebViewFactory* factory = nullptr;
    QString error;
    QStringList testFolders;
};

ModuleState& state()
{
    static ModuleState s;
    return s;
}

} // namespace

QString webViewModuleName()
{
    return QStringLiteral(VEMVOX_WEBVIEW_MODULE);
}

QStringList webViewModuleFolders()
{
    if (!state().testFolders.isEmpty())
        return state().testFolders;
    const QString programDir = withSlash(QCoreApplication::applicationDirPath());
    // On a removable drive only the program's own folder is searched, never one belonging to the
    // host machine.
    if (programDriveType() == DriveRemovable)
        return {programDir};
    QStringList folders;
    // cleanPath resolves ".." so that the duplicate checks below can compare plain strings:
    // "/x/bin/../lib" becomes "/x/lib/".
    folders << withSlash(QDir::cleanPath(programDir + QStringLiteral(VEMVOX_MODULE_FROM_BIN)));
    const QString configured = withSlash(QStringLiteral(VEMVOX_MODULE_DIR));
    if (!folders.contains(configured))
        folders << configured;
    if (!folders.contains(programDir))
        folders << programDir;
    return folders;
}

WebViewFactory* webViewFactory(QString* error)
{
    ModuleState& s = state();
    if (!s.tried)
    {
        // Set before the search so that a failure is remembered too; later calls neither search
        // nor log again.
        s.tried = true;
        QString path;
        for (const QString& folder : webViewModuleFolders())
            if (QFileInfo(folder + webViewModuleName()).isFile())
            {
                path = folder + webViewModuleName();
                break;
            }
        if (path.isEmpty())
            s.error = QCoreApplication::translate("QWebBrowser", "%1 was not found in %2")
                          .arg(webViewModuleName(), webViewModuleFolders().join(QStringLiteral(", ")));
        else
        {
            // Never unloaded: Qt WebEngine cannot be shut down and started again.
            auto* loader = new QPluginLoader(path, QCoreApplication::instance());
            QObject* root = loader->instance();
            // The cast accepts null, so a failed load also leaves the factory null and is told
            // apart below by root.
            s.factory = qobject_cast<WebViewFactory*>(root);
            if (!root)
                s.error = loader->errorString();
            else if (!s.factory)
                s.error = QCoreApplication::translate("QWebBrowser", "%1 is not the program's web view").arg(path);
            else
                InfoLog(<< "Browser: web view module loaded from " << path.toStdString());
        }
        if (!s.factory)
            ErrLog(<< "Browser: web pages cannot be shown: " << s.error.toStdString());
    }
    // On success the caller's string is left untouched.
    if (!s.factory && error)
        *error = s.error;
    return s.factory;
}

void setWebViewModuleFoldersForTesting(const QStringList& folders)
{
    ModuleState& s = state();
    s.testFolders.clear();
    for (const QString& folder : folders)
        s.testFolders << withSlash(folder);
    // An empty list brings the standard folders back.
    s.tried = false;
    s.factory = nullptr;
    s.error.clear();
}
