/*
 * Builds the dialog from hand-placed widgets: small factories create each one, name it and give it
 * to its parent, and the constructor calls them page by page. Wording comes last, from
 * languageChange, which touches nearly every widget and so needs them all to exist. Button clicks
 * go through lambdas to virtual slots, so a subclass changes what a button does by overriding,
 * without connecting anything itself. The slots here only write a warning to the log.
 */
#include "velmar/Vemvox-QT/dialogs/upgrade/UpgradeForm.h"

#include "base/Log.h"

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// The Qt parent owns and deletes the widget, so the raw pointers kept by the form are never
// deleted by hand. Coordinates are relative to that parent, not to the dialog.
template <typename T>
T* make(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    auto* widget = new T(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, w, h);
    return widget;
}

// Wrapped text starts at the top of its box so that further lines have room below; a single line
// is centred vertically.
QLabel* label(QWidget* parent, const char* name, int x, int y, int w, int h, bool wrap = false)
{
    auto* l = make<QLabel>(parent, name, x, y, w, h);
    l->setWordWrap(wrap);
    l->setAlignment(Qt::AlignLeft | (wrap ? Qt::AlignTop : Qt::AlignVCenter));
    return l;
}

// addWidget appends, so the order of calls fixes each page's index and must follow the Page enum:
// the first call gives 0 (OfferPage), the fourth 3 (ErrorPage). The first page added also becomes
// the current one. No geometry is set because the stack sizes its pages.
QWidget* page(QStackedWidget* stack, const char* name)
{
    auto* p = new QWidget(stack);
    p->setObjectName(QString::fromLatin1(name));
    stack->addWidget(p);
    return p;
}

// The range of 0 to 100 is only a starting point: UpgradeFormImpl sets another on mProgressBar
// while a download runs.
QProgressBar* bar(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    auto* b = make<QProgressBar>(parent, name, x, y, w, h);
    b->setTextVisible(false);
    b->setRange(0, 100);
    b->setValue(0);
    return b;
}

void notImplemented(const char* slot)
{
    WarningLog(<< "UpgradeForm::" << slot << ": Not implemented yet");
}

} // namespace

UpgradeForm::UpgradeForm(QWidget* parent, const char* name, bool modal) : QDialog(parent)
{
    setObjectName(QString::fromLatin1(name ? name : "UpgradeForm"));
    setModal(modal);
    setFixedSize(450, 210);

    mVemvoxMainLogoLabel = make<QLabel>(this, "mVemvoxMainLogoLabel", 10, 8, 32, 32);
    mVemvoxMainLogoLabel->setScaledContents(true);
    // The stack ends at x 440 and y 204, just inside the fixed 450 x 210. Buttons on its pages end
    // at y 150 of 158, so a taller page needs a taller dialog.
    mWidgetStack = make<QStackedWidget>(this, "mWidgetStack", 10, 46, 430, 158);

    QWidget* p = mWStackPage0 = page(mWidgetStack, "mWStackPage0");
    mInfoTextLabel = label(p, "mInfoTextLabel", 0, 0, 320, 150, true);
    mUpgradePushButton = make<QPushButton>(p, "mUpgradePushButton", 330, 122, 96, 28);

    p = mWStackPage1 = page(mWidgetStack, "mWStackPage1");
    mDownLoadingTextLabel = label(p, "mDownLoadingTextLabel", 0, 0, 430, 20);
    mProgressBar = bar(p, "mProgressBar", 0, 24, 426, 18);
    mFileNameTextLabel = label(p, "mFileNameTextLabel", 0, 48, 430, 18);
    mLocationTextLabel = label(p, "mLocationTextLabel", 0, 68, 430, 18);
    mTimeRemaningTextLabel = label(p, "mTimeRemaningTextLabel", 0, 88, 430, 18);
    mCancelPushButton = make<QPushButton>(p, "mCancelPushButton", 330, 122, 96, 28);
    // There is nothing to cancel yet; UpgradeFormImpl enables the button once the package request
    // has started.
    mCancelPushButton->setEnabled(false);

    p = mWStackPage2 = page(mWidgetStack, "mWStackPage2");
    mFinishedProgressBar = bar(p, "mFinishedProgressBar", 0, 24, 426, 18);
    mFinishedProgressBar->setValue(100);
    mDownLoadCompleteTextLabel = label(p, "mDownLoadCompleteTextLabel", 0, 48, 430, 18);
    mBeginUpgradeTextLabel = label(p, "mBeginUpgradeTextLabel", 0, 68, 430, 36, true);

    p = mWStackPage3 = page(mWidgetStack, "mWStackPage3");
    // The rows sit at the same heights as on the progress page, so the switch to this page does
    // not make them jump. The last label is taller and wraps because it can carry the reason for
    // the failure.
    mDownLoadErrorTextLabel = label(p, "mDownLoadErrorTextLabel", 0, 0, 430, 20);
    mDownloadProgressBar = bar(p, "mDownloadProgressBar", 0, 24, 426, 18);
    mFileNameTextLabel2 = label(p, "mFileNameTextLabel2", 0, 48, 430, 18);
    mLocationTextLabel2 = label(p, "mLocationTextLabel2", 0, 68, 430, 18);
    mTimeRemaningTextLabel2 = label(p, "mTimeRemaningTextLabel2", 0, 88, 430, 30, true);
    for (QLabel* l : {mFileNameTextLabel2, mLocationTextLabel2, mTimeRemaningTextLabel2})
    {
        // Works on a copy of the label's palette, so only the text colour changes and the other
        // roles stay as they were.
        QPalette pal = l->palette();
        pal.setColor(QPalette::WindowText, QColor(103, 103, 103));
        l->setPalette(pal);
    }
    mRetryPushButton = make<QPushButton>(p, "mRetryPushButton", 228, 122, 96, 28);
    mCancelPushButton2 = make<QPushButton>(p, "mCancelPushButton2", 330, 122, 96, 28);

    // Push buttons in a QDialog are auto-default, so Enter could press one of them; this turns
    // that off.
    for (QPushButton* b : {mUpgradePushButton, mCancelPushButton, mRetryPushButton, mCancelPushButton2})
        b->setAutoDefault(false);
    // During construction this virtual call reaches UpgradeForm's own version, never an override.
    languageChange();

    connect(mUpgradePushButton, &QPushButton::clicked, this, [this] { mUpgradePushButton_clicked(); });
    connect(mCancelPushButton, &QPushButton::clicked, this, [this] { mCancelPushButton_clicked(); });
    connect(mRetryPushButton, &QPushButton::clicked, this, [this] { mRetryPushButton_clicked(); });
    connect(mCancelPushButton2, &QPushButton::clicked, this, [this] { mCancelPushButton2_clicked(); });
}

UpgradeForm::~UpgradeForm() = default;

// Writes the raw templates: markers such as %1 stay visible until a subclass fills them in.
// Calling it again overwrites any text filled in since, so the caller must restore those values.
void UpgradeForm::languageChange()
{
    auto tr = [](const char* text) { return QCoreApplication::translate("UpgradeForm", text); };
    setWindowTitle(tr("Upgrade"));
    mInfoTextLabel->setText(tr("There is a new version of %1. \n\nDuring Beta, users are required to stay up-to-date "
                               "with the latest release. \n\nClick on the button to upgrade now."));
    mUpgradePushButton->setText(tr("&Upgrade"));
    mDownLoadingTextLabel->setText(tr("Downloading Update: %1 of %2 (%3)"));
    mFileNameTextLabel->setText(tr("File Name: %1"));
    mLocationTextLabel->setText(tr("Location: %1"));
    mTimeRemaningTextLabel->setText(tr("Time Remaining: %1 Seconds (%2 of %3 MB)"));
    mCancelPushButton->setText(tr("&Cancel"));
    mDownLoadCompleteTextLabel->setText(tr("Download completed."));
    mBeginUpgradeTextLabel->setText(tr("Begin to upgrade"));
    mDownLoadErrorTextLabel->setText(tr("%1 encountered download errors."));
    mFileNameTextLabel2->setText(tr("File Name: %1"));
    mLocationTextLabel2->setText(tr("Location: %1"));
    mTimeRemaningTextLabel2->setText(tr("Time Remaining: %1 Seconds (%2 of %3 MB)"));
    mRetryPushButton->setText(tr("&Retry"));
    mCancelPushButton2->setText(tr("&Cancel"));
}

void UpgradeForm::mUpgradePushButton_clicked() { notImplemented("mUpgradePushButton_clicked()"); }
void UpgradeForm::mCancelPushButton_clicked() { notImplemented("mCancelPushButton_clicked()"); }
void UpgradeForm::mRetryPushButton_clicked() { notImplemented("mRetryPushButton_clicked()"); }
void UpgradeForm::mCancelPushButton2_clicked() { notImplemented("mCancelPushButton2_clicked()"); }
