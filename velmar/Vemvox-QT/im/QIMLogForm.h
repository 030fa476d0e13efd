#pragma once

#include "velmar/Vemvox-QT/frame/QSkinFormV2.h"

#include <string>

class IIMHost;
class QFrame;
class QImageButtonV3;
class QPanel;
class QResourceManager;
class QTextBrowser;
class QVBoxLayout;
class QWebBrowser;

// The message history of one contact, shown as a table through the history
// style sheet; it can be shown again (Refresh), searched and deleted. One per
// contact, made and found through IMForms.h; deleted when it is closed, and
// the file goes with it when the user chose Delete. GUI thread only.
class QIMLogForm : public QSkinFormV2
{
    Q_OBJECT
public:
    // `path` names the history file; when it does not exist a note says so and
    // the tool bar is disabled.
    QIMLogForm(QResourceManager* skin, QResourceManager* appResources, const std::string& contactId,
               const QString& path, QWidget* parent = nullptr, const char* name = nullptr);
    ~QIMLogForm() override;

    const std::string& contactId() const { return mContactId; }
    IIMHost* host() const { return mHost; }
    const QString& path() const { return mPath; }
    QString name() const { return mName; }
    bool deleteRequested() const { return mDelete; }
    // The view of the history (null when there was no file) and the note.
    QWebBrowser* browser() const { return mBrowser; }
    QTextBrowser* noteView() const { return mTextBrowser; }

public slots:
    void languageChange() override;
    void onRefreshButtonClicked();
    void onDeleteButtonClicked();
    void onSearchButtonClicked();
    void setTitle();
    void navigateComplete();
    void navigateBegin();

private:
    void render();
    QImageButtonV3* toolButton(const char* name, const char* image);

    std::string mContactId;
    IIMHost* mHost;
    QString mName;
    QString mPath;
    bool mDelete = false;
    QString mLastSearch;
    QResourceManager* mAppRes;
    QPanel* mToolBar = nullptr;
    QImageButtonV3* mRefreshButton = nullptr;
    QImageButtonV3* mDeleteButton = nullptr;
    QImageButtonV3* mSearchButton = nullptr;
    QFrame* mBrowserFrame = nullptr;
    QVBoxLayout* mBrowserFrameLayout = nullptr;
    QWebBrowser* mBrowser = nullptr;
    QTextBrowser* mTextBrowser = nullptr;
};
