/*
 * Shows one contact's stored messages in a window of their own, with buttons to reload, search and
 * delete them. The constructor settles on one of two modes for the window's lifetime: a browser
 * pane when the history file exists, or a plain text notice with the tool bar disabled when it
 * does not. Later methods tell the modes apart by testing which of the two views is set. Loading
 * goes through render(), which reads the file from disk each time. Deleting only sets a flag and
 * closes the window; the destructor then removes the file.
 */
#include "velmar/Vemvox-QT/im/QIMLogForm.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/browser/QWebBrowser.h"
#include "velmar/Vemvox-QT/im/IMForms.h"
#include "velmar/Vemvox-QT/im/IMHost.h"
#include "velmar/Vemvox-QT/im/MessageHistory.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"

#include <QApplication>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QMessageBox>
#include <QTextBrowser>
#include <QVBoxLayout>

#define VX_SUBSYSTEM ::vx::Log::GUI

QIMLogForm::QIMLogForm(QResourceManager* skin, QResourceManager* appResources, const std::string& contactId,
                       const QString& path, QWidget* parent, const char* name)
    : QSkinFormV2(parent, name, Qt::Window), mContactId(contactId), mHost(imHost()), mAppRes(appResources)
{
    imregistry::add(this);
    // Closing destroys the object, and the delete button relies on that: the file is removed in
    // the destructor.
    setAttribute(Qt::WA_DeleteOnClose);
    setSkin(skin);
    resize(550, 450);
    setMinimumSize(550, 450);
    if (std::unique_ptr<Velmar::BuddyInfo> buddy = imBuddy(mHost, contactId))
        mName = QString::fromStdString(buddy->displayName());
    else
    {
        // Without a contact record the name comes from the id, less everything up to the first
        // colon: "sip:anna" gives "anna", "a:b:c" gives "b:c", and an id with no colon is kept
        // whole.
        const QString id = QString::fromStdString(contactId);
        mName = id.contains(QLatin1Char(':')) ? id.section(QLatin1Char(':'), 1) : id;
    }
    if (!qApp->windowIcon().isNull())
        setWindowIcon(qApp->windowIcon());
    const QColor background = skin && skin->backgroundColor().isValid() ? skin->backgroundColor()
                                                                        : palette().color(QPalette::Window);

    auto* pane = new QWidget(contentPane());
    pane->setObjectName(QStringLiteral("QIMLogForm::mPane"));
    contentPane()->addWidget(pane, PanelLayoutHint(PanelLayoutHint::Fill));
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(5, 5, 5, 5);
    column->setSpacing(3);
    mToolBar = new QPanel(pane, "mIMLogToolBar");
    auto* row = new QHBoxLayout(mToolBar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    // toolButton() parents each button to mToolBar, so the panel must exist before these calls.
    mRefreshButton = toolButton("mRefreshButton", "btn_IM-History_Refresh");
    mDeleteButton = toolButton("mDeleteButton", "btn_IM-History_Delete");
    mSearchButton = toolButton("mSearchButton", "btn_IM-History_Search");
    row->addWidget(mRefreshButton);
    row->addWidget(mDeleteButton);
    row->addWidget(mSearchButton);
    row->addStretch(1);
    // The bar takes its height from the search button, so this has to follow the loading of that
    // button's image.
    mToolBar->setFixedHeight(mSearchButton->sizeHint().height());
    column->addWidget(mToolBar);
    mBrowserFrame = new QFrame(pane);
    mBrowserFrame->setObjectName(QStringLiteral("mBrowserFrame"));
    mBrowserFrame->setFrameShape(QFrame::StyledPanel);
    mBrowserFrame->setFrameShadow(QFrame::Sunken);
    mBrowserFrameLayout = new QVBoxLayout(mBrowserFrame);
    mBrowserFrameLayout->setObjectName(QStringLiteral("mBrowserFrameLayout"));
    mBrowserFrameLayout->setContentsMargins(1, 1, 1, 1);
    mBrowserFrameLayout->setSpacing(0);
    column->addWidget(mBrowserFrame, 1);

    // mPath is set only in this branch, so without a file the destructor has nothing to delete.
    if (!path.isEmpty() && QFile::exists(path))
    {
        mPath = path;
        mBrowser = new QWebBrowser(true, QString(), mBrowserFrame, this, "WebBrowser");
        mBrowser->setFocusPolicy(Qt::StrongFocus);
        mBrowserFrameLayout->addWidget(mBrowser);
    }
    else
    {
        mTextBrowser = new QTextBrowser(mBrowserFrame);
        mTextBrowser->setObjectName(QStringLiteral("mTextBrowser"));
        mTextBrowser->setFocusPolicy(Qt::StrongFocus);
        mBrowserFrameLayout->addWidget(mTextBrowser);
        // Disabling the panel disables its three child buttons too, so none of them can be clicked
        // without a file.
        mToolBar->setEnabled(false);
    }
    // A plain child widget doesn't paint its own background in Qt, so the palette colour shows
    // only with auto-fill on.
    for (QWidget* w : {static_cast<QWidget*>(contentPane()), pane, static_cast<QWidget*>(mToolBar)})
    {
        w->setAutoFillBackground(true);
        QPalette p = w->palette();
        p.setColor(QPalette::Window, background);
        w->setPalette(p);
    }
    connect(mRefreshButton, &QAbstractButton::clicked, this, &QIMLogForm::onRefreshButtonClicked);
    connect(mDeleteButton, &QAbstractButton::clicked, this, &QIMLogForm::onDeleteButtonClicked);
    connect(mSearchButton, &QAbstractButton::clicked, this, &QIMLogForm::onSearchButtonClicked);
    // Sets the title, the tool tips and, without a file, the notice. It uses the three buttons
    // unchecked, so it must run after they are created.
    languageChange();
    if (mBrowser)
    {
        render();
        mBrowser->setFocus();
    }
}

QIMLogForm::~QIMLogForm()
{
    imregistry::remove(this);
    // A failed removal is logged only if the file is still there; one that has already gone counts
    // as deleted.
    if (mDelete && !mPath.isEmpty() && !QFile::remove(mPath) && QFile::exists(mPath))
        WarningLog(<< "Message history: " << mPath.toStdString() << " could not be deleted");
}

QImageButtonV3* QIMLogForm::toolButton(const char* name, const char* image)
{
    auto* button = new QImageButtonV3(mToolBar, name);
    button->setObjectName(QString::fromLatin1(name));
    if (mAppRes)
        if (QResourcePixmap* strip = mAppRes->buttonImage(QLatin1String(image)))
            button->setImageStrip(strip);
    button->setAutoSize(true);
    return button;
}

void QIMLogForm::setTitle()
{
    setWindowTitle(mName.isEmpty() ? tr("History Log") : mName + QStringLiteral(" - ") + tr("History Log"));
}

void QIMLogForm::languageChange()
{
    setTitle();
    mRefreshButton->setToolTip(tr("Refresh"));
    mDeleteButton->setToolTip(tr("Delete log"));
    mSearchButton->setToolTip(tr("Search"));
    // The image names must match those the constructor passes to toolButton(), or a language
    // change would swap the pictures.
    const std::pair<QImageButtonV3*, const char*> buttons[] = {{mRefreshButton, "btn_IM-History_Refresh"},
                                                               {mDeleteButton, "btn_IM-History_Delete"},
                                                               {mSearchButton, "btn_IM-History_Search"}};
    for (const auto& [button, image] : buttons)
        if (mAppRes)
            if (QResourcePixmap* strip = mAppRes->buttonImage(QLatin1String(image)))
                button->setImageStrip(strip);
    // Set as plain text, so a name containing markup characters appears literally.
    if (mTextBrowser)
        mTextBrowser->setPlainText(tr("You have no text message histroy with %1.").arg(mName));
}

void QIMLogForm::render()
{
    if (!mBrowser)
        return;
    // Every path from here on must reach navigateComplete(), or the buttons stay disabled.
    navigateBegin();
    // The style sheet in the user's language, written for other readers of
    // the file too.
    const im::ColumnHeaders headers = im::translatedColumnHeaders();
    if (IIMHost* host = mHost; host && !host->styleSheetFolder().isEmpty())
        im::writeMessageLogStyleSheet(host->styleSheetFolder(), headers);
    // The whole file is read again, so a refresh picks up messages added since the last one. The
    // style sheet is handed to the conversion directly, so the view doesn't depend on the copy
    // written above.
    QFile file(mPath);
    QString html;
    QString error;
    if (file.open(QIODevice::ReadOnly))
        html = im::historyAsHtml(file.readAll(), im::messageLogStyleSheet(headers), &error);
    else
        error = file.errorString();
    // Empty HTML stands for failure, whether the file could not be opened or its contents gave
    // nothing to show. The error text is escaped because it is placed inside HTML.
    if (html.isEmpty())
    {
        WarningLog(<< "History viewer: " << mPath.toStdString() << " cannot be shown: " << error.toStdString());
        html = QStringLiteral("<p>") + tr("The history cannot be shown: %1").arg(error.toHtmlEscaped()) +
               QStringLiteral("</p>");
    }
    mBrowser->setHtml(html);
    navigateComplete();
}

void QIMLogForm::navigateBegin()
{
    for (QImageButtonV3* b : {mRefreshButton, mDeleteButton, mSearchButton})
        b->setEnabled(false);
}

void QIMLogForm::navigateComplete()
{
    for (QImageButtonV3* b : {mRefreshButton, mDeleteButton, mSearchButton})
        b->setEnabled(true);
}

void QIMLogForm::onRefreshButtonClicked()
{
    render();
}

void QIMLogForm::onSearchButtonClicked()
{
    if (!mBrowser)
        return;
    bool ok = false;
    const QString text = QInputDialog::getText(this, tr("Search"), tr("Find:"), QLineEdit::Normal, mLastSearch, &ok);
    // Cancelling or entering nothing keeps the previous search text for the next prompt.
    if (!ok || text.isEmpty())
        return;
    mLastSearch = text;
    QTextBrowser* view = mBrowser->htmlView();
    // From the current place on, then once more from the top.
    if (!view->find(text))
    {
        // A hit moves the cursor, so searching for the same text again finds the next one. After
        // the last hit the search wraps round to the first; the message appears only when the text
        // is nowhere in the view.
        view->moveCursor(QTextCursor::Start);
        if (!view->find(text))
            QMessageBox::information(this, tr("Search"), tr("\"%1\" was not found.").arg(text));
    }
}

void QIMLogForm::onDeleteButtonClicked()
{
    // No is the default button, so pressing Enter by habit keeps the history.
    const auto answer = QMessageBox::warning(this, tr("Confirmation"), tr("Are you sure you want to delete the history log?"),
                                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    // Set before close(), as the destructor that follows reads it to decide whether to remove the
    // file.
    mDelete = true;
    close();
}
