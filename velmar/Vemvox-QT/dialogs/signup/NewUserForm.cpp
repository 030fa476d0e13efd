/*
 * Builds the sign-up wizard's widgets in one pass at fixed pixel positions, then gives them their
 * texts and wires the buttons. Small helpers create the widgets under a parent, so Qt deletes them
 * together with the dialog. The constructor fills the stack in page order, calls languageChange()
 * once the labels exist, and connects the buttons to virtual slots so that a derived class
 * supplies the navigation. Several texts that depend on a brand or on the user's address stay
 * empty or keep a %1 marker until that class fills them.
 */
#include "velmar/Vemvox-QT/dialogs/signup/NewUserForm.h"

#include "base/Log.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// The parent owns the new widget, so callers keep a plain pointer and delete nothing. The geometry
// is relative to that parent and no layout manager is involved, so after a size change the
// neighbours have to be moved by hand.
template <typename T>
T* make(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    auto* widget = new T(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, w, h);
    return widget;
}

// Wrapped labels hold paragraphs and start at the top of their box; single-line labels are centred
// vertically so that they line up with the field beside them.
QLabel* label(QWidget* parent, const char* name, int x, int y, int w, int h, bool wrap = false)
{
    auto* l = make<QLabel>(parent, name, x, y, w, h);
    l->setWordWrap(wrap);
    l->setAlignment(Qt::AlignLeft | (wrap ? Qt::AlignTop : Qt::AlignVCenter));
    return l;
}

// The stack numbers its pages in the order of these calls, and NewUserFormImpl::showPage() selects
// them by that number, so a page added in between shifts the ones after it.
QWidget* page(QStackedWidget* stack, const char* name)
{
    auto* p = new QWidget(stack);
    p->setObjectName(QString::fromLatin1(name));
    stack->addWidget(p);
    return p;
}

// The length limit cuts off typed and pasted text alike, so the checks made later need not test
// for an upper bound.
QLineEdit* whiteEdit(QWidget* parent, const char* name, int x, int y, int w, int h, int maxLength)
{
    auto* e = make<QLineEdit>(parent, name, x, y, w, h);
    e->setMaxLength(maxLength);
    QPalette p = e->palette();
    p.setColor(QPalette::Base, Qt::white);
    e->setPalette(p);
    return e;
}

void notImplemented(const char* slot)
{
    WarningLog(<< "NewUserForm::" << slot << ": Not implemented yet");
}

} // namespace

NewUserForm::NewUserForm(QWidget* parent, const char* name, bool modal) : QDialog(parent)
{
    setObjectName(QString::fromLatin1(name ? name : "NewUserForm"));
    setModal(modal);
    // Equal minimum and maximum widths fix the dialog at 500 pixels, which the absolute positions
    // below rely on; only the height can vary, from 400 to 425.
    setMinimumSize(500, 400);
    setMaximumSize(500, 425);
    resize(500, 400);
    setAutoFillBackground(true);
    {
        QPalette p = palette();
        p.setColor(QPalette::Window, Qt::white);
        setPalette(p);
    }

    frame29 = make<QFrame>(this, "frame29", 0, 0, 500, 64);
    frame29->setFrameShape(QFrame::StyledPanel);
    frame29->setAutoFillBackground(true);
    {
        QPalette p = frame29->palette();
        p.setColor(QPalette::Window, QColor(211, 228, 252));
        frame29->setPalette(p);
    }
    mSetUpAccountTextLabel = label(frame29, "mSetUpAccountTextLabel", 12, 36, 130, 22);
    SetUpProfileTextLabel = label(frame29, "SetUpProfileTextLabel", 150, 36, 130, 22);
    mStartTextLabel = label(frame29, "mStartTextLabel", 288, 36, 90, 22);
    mVemvoxMainLogoLabel = make<QLabel>(frame29, "mVemvoxMainLogoLabel", 12, 4, 200, 30);
    // The logo pixmap is stretched to the label's 200 by 30 pixels, whatever its own size.
    mVemvoxMainLogoLabel->setScaledContents(true);

    // The stack leaves 12 pixels on both sides (12 + 476 + 12 = 500) and ends at 72 + 276 = 348,
    // just above the button row at 360.
    widgetStack = make<QStackedWidget>(this, "widgetStack", 12, 72, 476, 276);

    // 0: the e-mail address
    QWidget* p = mSetUpAccountWStackPage = page(widgetStack, "mSetUpAccountWStackPage");
    mYourEmailAddressTextLabel = label(p, "mYourEmailAddressTextLabel", 8, 8, 460, 120, true);
    groupBox1 = make<QGroupBox>(p, "groupBox1", 8, 140, 460, 64);
    mEmailLineEdit = whiteEdit(groupBox1, "mEmailLineEdit", 12, 26, 436, 26, 64);

    // 1: password and display name
    p = mSetUpProfileWStackPage = page(widgetStack, "mSetUpProfileWStackPage");
    mYourPasswordMustBeATextLabel = label(p, "mYourPasswordMustBeATextLabel", 8, 4, 460, 112, true);
    textLabel15 = label(p, "textLabel15", 8, 124, 150, 24);
    // The limit of 20 is the maximum that the page's text announces in
    // NewUserFormImpl::setBrandTexts(); change both together.
    mPasswordLineEdit = whiteEdit(p, "mPasswordLineEdit", 164, 124, 220, 24, 20);
    mPasswordLineEdit->setEchoMode(QLineEdit::Password);
    textLabel15_2 = label(p, "textLabel15_2", 8, 156, 150, 24);
    mReEnterPasswordLineEdit = whiteEdit(p, "mReEnterPasswordLineEdit", 164, 156, 220, 24, 20);
    mReEnterPasswordLineEdit->setEchoMode(QLineEdit::Password);
    textLabel15_3 = label(p, "textLabel15_3", 8, 188, 150, 24);
    mDisplayNameLineEdit = whiteEdit(p, "mDisplayNameLineEdit", 164, 188, 220, 24, 40);
    mRememberMeCheckBox = make<QCheckBox>(p, "mRememberMeCheckBox", 164, 222, 220, 24);
    mRememberMeCheckBox->setChecked(true);

    // 2: the outcome
    p = mStartWStackPage = page(widgetStack, "mStartWStackPage");
    mStatusTextLabel = label(p, "mStatusTextLabel", 8, 8, 460, 40, true);
    mConfirmEmailTextLabel = label(p, "mConfirmEmailTextLabel", 8, 52, 460, 24);
    QFont bold = mConfirmEmailTextLabel->font();
    bold.setBold(true);
    mConfirmEmailTextLabel->setFont(bold);
    mOptMsgTextLabel = label(p, "mOptMsgTextLabel", 8, 88, 460, 110, true);
    mLastNoteTextLabel = label(p, "mLastNoteTextLabel", 8, 210, 460, 40, true);

    mBackPushButton = make<QPushButton>(this, "mBackPushButton", 142, 360, 80, 28);
    mNextPushButton = make<QPushButton>(this, "mNextPushButton", 228, 360, 80, 28);
    mFinishPushButton = make<QPushButton>(this, "mFinishPushButton", 314, 360, 80, 28);
    mCancelPushButton = make<QPushButton>(this, "mCancelPushButton", 408, 360, 80, 28);
    // Buttons in a QDialog are auto-default unless told otherwise, and Enter in a text field would
    // then click one of them. Switching that off means a page is left only by using a button
    // deliberately.
    for (QPushButton* b : {mBackPushButton, mNextPushButton, mFinishPushButton, mCancelPushButton})
        b->setAutoDefault(false);

    // This has to follow the creation of all the labels, since it writes to them. During
    // construction the call reaches this class's version even when the object is a derived one.
    languageChange();

    // The lambdas call the slots virtually at the time of the click, so the overrides of a derived
    // class run although the connection is made here.
    connect(mBackPushButton, &QPushButton::clicked, this, [this] { pushButton_Back_clicked(); });
    connect(mNextPushButton, &QPushButton::clicked, this, [this] { pushButton_Next_clicked(); });
    connect(mFinishPushButton, &QPushButton::clicked, this, [this] { pushButton_Finish_clicked(); });
    connect(mCancelPushButton, &QPushButton::clicked, this, [this] { pushButton_Cancel_clicked(); });

    // Each call links one pair, so together they form a chain from Back through the buttons and
    // then the fields down to the check box. Tab skips the fields on hidden pages.
    setTabOrder(mBackPushButton, mNextPushButton);
    setTabOrder(mNextPushButton, mFinishPushButton);
    setTabOrder(mFinishPushButton, mCancelPushButton);
    setTabOrder(mCancelPushButton, mEmailLineEdit);
    setTabOrder(mEmailLineEdit, mPasswordLineEdit);
    setTabOrder(mPasswordLineEdit, mReEnterPasswordLineEdit);
    setTabOrder(mReEnterPasswordLineEdit, mDisplayNameLineEdit);
    setTabOrder(mDisplayNameLineEdit, mRememberMeCheckBox);
}

NewUserForm::~NewUserForm() = default;

// Rewrites the fixed texts and can be repeated at any time. It also overwrites texts that a
// derived class has adapted, so that class must put its own back afterwards.
void NewUserForm::languageChange()
{
    auto tr = [](const char* text) { return QCoreApplication::translate("NewUserForm", text); };
    setWindowTitle(tr("New User"));
    mSetUpAccountTextLabel->setText(tr("1. Set Up Account"));
    SetUpProfileTextLabel->setText(tr("2. Set Up Profile"));
    mStartTextLabel->setText(tr("3. Start"));
    mBackPushButton->setText(tr("< &Back"));
    mNextPushButton->setText(tr("&Next >"));
    mFinishPushButton->setText(tr("&Finish"));
    mCancelPushButton->setText(tr("&Cancel"));
    groupBox1->setTitle(tr("Email"));
    textLabel15->setText(tr("Password:"));
    textLabel15_2->setText(tr("Re-enter Password:"));
    textLabel15_3->setText(tr("Display Name:"));
    mRememberMeCheckBox->setText(tr("Remember me"));
    mStatusTextLabel->setText(tr("Sign up process complete. Vemvox has sent an email to"));
    // The bare marker holds the place of the user's address, which showResultTexts() in
    // NewUserFormImpl writes after a successful sign-up.
    mConfirmEmailTextLabel->setText(QStringLiteral("%1"));
    mLastNoteTextLabel->setText(tr("Click Finish to start using %1 now."));
}

void NewUserForm::pushButton_Back_clicked() { notImplemented("pushButton_Back_clicked()"); }
void NewUserForm::pushButton_Next_clicked() { notImplemented("pushButton_Next_clicked()"); }
void NewUserForm::pushButton_Finish_clicked() { notImplemented("pushButton_Finish_clicked()"); }
void NewUserForm::pushButton_Cancel_clicked() { notImplemented("pushButton_Cancel_clicked()"); }
