#pragma once

// Finding and loading the web view module (vxwebview.so), once per process.
// It is searched where the data is (shell/DataFolders.h): in portable mode
// beside the program only; otherwise in the program's library folder as seen
// from the program (<bindir>/../lib/vemvox for the prefix the build was
// configured with), in the library folder the build was configured to install
// into, and last beside the program, where a build tree keeps it.

#include <QString>
#include <QStringList>

class QWidget;
class WebViewFactory;

// The module's file name.
QString webViewModuleName();
// The folders searched, in order, each ending with '/'.
QStringList webViewModuleFolders();
// The loaded module's factory, or null with `error` saying why (logged once).
// GUI thread only; the module stays loaded for the life of the process.
WebViewFactory* webViewFactory(QString* error = nullptr);

// Tests: search these folders instead (empty: the usual ones) and forget the
// outcome of an earlier load attempt (a module once loaded stays loaded).
void setWebViewModuleFoldersForTesting(const QStringList& folders);
