/*
 * Lays out the call-me form and turns its input into an importance, a lifetime and a short
 * message. CallMeForm creates the widgets, default texts and connections; CallMeFormImpl overrides
 * the slots, restricts the time fields, shows the first addressee and applies the skin. Importance
 * is stored at each click, while the times are parsed only when Send is pressed, just before the
 * dialog is accepted. The caller therefore reads hours, minutes and expiry after acceptance; the
 * message comes straight from its field.
 */
#include "velmar/Vemvox-QT/dialogs/forms/CallMeFormImpl.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/dialogs/DialogDress.h"
#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QGroupBox>
#include <QRegularExpressionValidator>
#include <QShowEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("CallMeForm", text);
}

// The parent owns the new widget, and x and y count from the parent's top left corner.
template <typename T>
T* make(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    auto* widget = new T(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, w, h);
    return widget;
}

// Works on a copy of the widget's current font, so family and size are kept.
void bold(QWidget* w)
{
    QFont f = w->font();
    f.setBold(true);
    w->setFont(f);
}

// Without auto-fill a child widget would not paint its Window colour, and the palette change would
// not show.
void setWindowColour(QWidget* w, const QColor& colour)
{
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, colour);
    w->setPalette(p);
}

} // namespace

CallMeForm::CallMeForm(QWidget* parent, const char* name, bool modal) : QDialog(parent)
{
    setObjectName(QString::fromLatin1(name ? name : "CallMeForm"));
    setModal(modal);
    setMinimumSize(459, 350);
    resize(459, 350);
    textLabel2 = make<QLabel>(this, "textLabel2", 15, 8, 420, 30);
    {
        QPalette p = textLabel2->palette();
        p.setColor(QPalette::WindowText, QColor(32, 96, 171));
        textLabel2->setPalette(p);
        bold(textLabel2);
    }
    mFrame = make<QFrame>(this, "mFrame", 10, 44, 439, 220);
    mFrame->setFrameShape(QFrame::StyledPanel);
    setWindowColour(mFrame, Qt::white);
    mToTextLabel = make<QLabel>(mFrame, "mToTextLabel", 12, 10, 30, 22);
    bold(mToTextLabel);
    textLabel1_2_2_3 = make<QLabel>(mFrame, "textLabel1_2_2_3", 12, 42, 90, 22);
    bold(textLabel1_2_2_3);
    mHourLineEdit = make<QLineEdit>(mFrame, "mHourLineEdit", 105, 42, 40, 22);
    mHourLineEdit->setMaxLength(3);
    mHourLineEdit->setAlignment(Qt::AlignRight);
    textLabel1_2_2_2_2_2_2 = make<QLabel>(mFrame, "textLabel1_2_2_2_2_2_2", 146, 42, 10, 22);
    textLabel1_2_2_2_2_2_2->setAlignment(Qt::AlignCenter);
    mMinLineEdit = make<QLineEdit>(mFrame, "mMinLineEdit", 157, 42, 40, 22);
    mMinLineEdit->setMaxLength(2);
    mMinLineEdit->setAlignment(Qt::AlignRight);
    textLabel1_2_2_2_2_2 = make<QLabel>(mFrame, "textLabel1_2_2_2_2_2", 203, 42, 80, 22);
    // The three radio buttons share this box as their parent, which makes them exclude one another
    // without a button group.
    mImportanceButtonGroup = make<QGroupBox>(mFrame, "mImportanceButtonGroup", 12, 72, 415, 50);
    mImportanceButtonGroup->setFlat(true);
    bold(mImportanceButtonGroup);
    mHighRadioButton = make<QRadioButton>(mImportanceButtonGroup, "mHighRadioButton", 10, 22, 80, 22);
    mMedRadioButton = make<QRadioButton>(mImportanceButtonGroup, "mMedRadioButton", 100, 22, 80, 22);
    mLowRadioButton = make<QRadioButton>(mImportanceButtonGroup, "mLowRadioButton", 190, 22, 80, 22);
    // Child widgets inherit the bold font of the group box; this sets the buttons back to normal
    // weight so that only the title stands out.
    for (QRadioButton* b : {mHighRadioButton, mMedRadioButton, mLowRadioButton})
    {
        QFont f = b->font();
        f.setBold(false);
        b->setFont(f);
    }
    // Has to agree with the initial value of mImportance, which is 1: checking a button from code
    // emits no clicked signal, so no slot would bring the two into line.
    mMedRadioButton->setChecked(true);
    textLabel1_2_2_2 = make<QLabel>(mFrame, "textLabel1_2_2_2", 12, 132, 415, 22);
    textLabel1_2_2_2->setTextFormat(Qt::RichText);
    mShortMessageLineEdit = make<QLineEdit>(mFrame, "mShortMessageLineEdit", 12, 158, 415, 24);
    // The limit is also spelled out in the label text set by languageChange(); change both
    // together.
    mShortMessageLineEdit->setMaxLength(50);
    mSendPushButton = make<QPushButton>(this, "mSendPushButton", 254, 274, 90, 28);
    mCancelPushButton = make<QPushButton>(this, "mCancelPushButton", 354, 274, 90, 28);
    textLabel3 = make<QLabel>(this, "textLabel3", 15, 308, 430, 36);
    textLabel3->setWordWrap(true);
    setTabOrder(mSendPushButton, mCancelPushButton);
    // Runs before the connections below, so filling in the default time does not call the
    // text-changed slot during construction.
    languageChange();
    // The slots are virtual, so these connections made in the base class run the overrides of
    // CallMeFormImpl once that object is built.
    connect(mSendPushButton, &QPushButton::clicked, this, &CallMeForm::mSendPushButton_clicked);
    connect(mCancelPushButton, &QPushButton::clicked, this, &CallMeForm::mCancelPushButton_clicked);
    connect(mHighRadioButton, &QRadioButton::clicked, this, &CallMeForm::mHighRadioButton_clicked);
    connect(mMedRadioButton, &QRadioButton::clicked, this, &CallMeForm::mMedRadioButton_clicked);
    connect(mLowRadioButton, &QRadioButton::clicked, this, &CallMeForm::mLowRadioButton_clicked);
    connect(mHourLineEdit, &QLineEdit::textChanged, this, &CallMeForm::timeLineEdit_textChanged);
    connect(mMinLineEdit, &QLineEdit::textChanged, this, &CallMeForm::timeLineEdit_textChanged);
}

void CallMeForm::languageChange()
{
    setWindowTitle(tr("Call Me"));
    textLabel2->setText(tr("Call Me!"));
    mToTextLabel->setText(tr("To:"));
    textLabel1_2_2_3->setText(tr("Expires in:"));
    // Offers 00:15 at first, then leaves the user's times alone when the language changes. Only if
    // both fields have been emptied does a language change bring the default back.
    if (mHourLineEdit->text().isEmpty() && mMinLineEdit->text().isEmpty())
    {
        mHourLineEdit->setText(QStringLiteral("00"));
        mMinLineEdit->setText(QStringLiteral("15"));
    }
    textLabel1_2_2_2_2_2_2->setText(QStringLiteral(":"));
    textLabel1_2_2_2_2_2->setText(tr("(hh: mm)"));
    mImportanceButtonGroup->setTitle(tr("Importance:"));
    mHighRadioButton->setText(tr("High"));
    mMedRadioButton->setText(tr("Med"));
    mLowRadioButton->setText(tr("Low"));
    textLabel1_2_2_2->setText(tr("<b>Short Message:</b> (maximum 50 characters)"));
    mShortMessageLineEdit->setToolTip(tr("Type a short message"));
    mSendPushButton->setText(tr("&Send"));
    mCancelPushButton->setText(tr("&Cancel"));
    textLabel3->setText(tr("Set a timer on your message, and ask your Contact to call you back."));
}

// Only captions and the tool tip are renewed, so a typed message and the chosen importance survive
// the switch.
void CallMeForm::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        languageChange();
    QDialog::changeEvent(event);
}

void CallMeForm::mSendPushButton_clicked() { WarningLog(<< "CallMeForm::mSendPushButton_clicked(): Not implemented yet"); }
void CallMeForm::mCancelPushButton_clicked() { WarningLog(<< "CallMeForm::mCancelPushButton_clicked(): Not implemented yet"); }
void CallMeForm::mHighRadioButton_clicked() { WarningLog(<< "CallMeForm::mHighRadioButton_clicked(): Not implemented yet"); }
void CallMeForm::mMedRadioButton_clicked() { WarningLog(<< "CallMeForm::mMedRadioButton_clicked(): Not implemented yet"); }
void CallMeForm::mLowRadioButton_clicked() { WarningLog(<< "CallMeForm::mLowRadioButton_clicked(): Not implemented yet"); }
void CallMeForm::timeLineEdit_textChanged(const QString&) { WarningLog(<< "CallMeForm::timeLineEdit_textChanged(): Not implemented yet"); }

// ---- implementation ------------------------------------------------------------------------------

CallMeFormImpl::CallMeFormImpl(QResourceManager* skin, const QStringList& names, QWidget* parent, const char* name)
    : CallMeForm(parent, name, true)
{
    // Only values in range can be typed (0 to 99 hours, 0 to 59 minutes).
    mHourLineEdit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("0{0,1}[0-9]{0,2}")), mHourLineEdit));
    // One digit, or two with the first from 0 to 5: "7" and "59" fit, and the second digit of "60"
    // is refused. The hour pattern above takes up to two digits after an optional zero, so "099"
    // fits and "100" does not.
    mMinLineEdit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-5]?[0-9]")), mMinLineEdit));

    mToSomeOneTextLabel = new QActiveLabel(mFrame, "CallMeFormImpl::mToSomeOneTextLabel");
    // The "To:" label starts at 12 and is 30 wide, so the name begins at 46.
    mToSomeOneTextLabel->move(mToTextLabel->x() + mToTextLabel->width() + 4, mToTextLabel->y());
    {
        QFont f = mToSomeOneTextLabel->font();
        f.setBold(true);
        mToSomeOneTextLabel->setFont(f);
        QPalette p = mToSomeOneTextLabel->palette();
        p.setColor(QPalette::WindowText, QColor(0, 51, 153));
        mToSomeOneTextLabel->setPalette(p);
    }
    mToSomeOneTextLabel->setAutoTrunc(true);
    // An empty list is allowed and leaves the name blank.
    mToSomeOneTextLabel->setText(names.isEmpty() ? QString() : names.first());
    mToSomeOneTextLabel->adjustSize();
    mSendPushButton->setFocus();

    // Fonts and colours that differ from the common look are set after this call, because
    // dressDialog() sets the children's font size to 12 and creates the panel whose colour is read
    // next.
    DialogDress dress = dressDialog(this, skin, "CallMeFormImpl::mContentPanel");
    mPanel = dress.panel;
    mSkinCtrl = std::move(dress.frame);
    const QColor background = mPanel->palette().color(QPalette::Window);
    // Both texts lie outside the white frame, so they take the panel's colour; the importance box
    // lies inside it and takes the frame's.
    setWindowColour(textLabel2, background);
    setWindowColour(textLabel3, background);
    setWindowColour(mImportanceButtonGroup, mFrame->palette().color(QPalette::Window));
    // Raises the heading from the 12 pixels set by dressDialog().
    setFontPixelSize(textLabel2, 16);
    bold(textLabel2);
    // Keeps the addressee's name within the frame (set after the fonts).
    mToSomeOneTextLabel->adjustSize();
}

// The unique_ptr member needs the complete QSkinCtrlV2 to delete it, and that type is included
// here but only declared in the header.
CallMeFormImpl::~CallMeFormImpl() = default;

// Returned as typed, with no trimming; it may be empty, since Send does not depend on it.
QString CallMeFormImpl::message() const
{
    return mShortMessageLineEdit->text();
}

// Text that is no number counts as 0. "02" and "30" give 2 hours and 30 minutes, or 9000 seconds;
// "00" and "00" become one minute, so a request does not expire the moment it is made.
void CallMeFormImpl::readTimes()
{
    bool ok = false;
    mHours = mHourLineEdit->text().toInt(&ok);
    if (!ok)
        mHours = 0;
    mMinutes = mMinLineEdit->text().toInt(&ok);
    if (!ok)
        mMinutes = 0;
    if (mHours == 0 && mMinutes == 0)
        mMinutes = 1;
}

// The times are read before accept(), so they are ready when the caller gets control back. Cancel
// skips this step and leaves them as they were.
void CallMeFormImpl::mSendPushButton_clicked()
{
    readTimes();
    accept();
}

void CallMeFormImpl::mCancelPushButton_clicked() { reject(); }
void CallMeFormImpl::mHighRadioButton_clicked() { mImportance = 2; }
void CallMeFormImpl::mMedRadioButton_clicked() { mImportance = 1; }
void CallMeFormImpl::mLowRadioButton_clicked() { mImportance = 0; }

// Spontaneous events come from the window system, for example when a minimised window is restored;
// the focus then stays where the user left it.
void CallMeFormImpl::showEvent(QShowEvent* event)
{
    CallMeForm::showEvent(event);
    // Enter sends what the form offers.
    if (!event->spontaneous())
        mSendPushButton->setFocus();
}

// Send needs something in both fields. "00" in both is enough, as readTimes() turns that into one
// minute.
void CallMeFormImpl::timeLineEdit_textChanged(const QString&)
{
    mSendPushButton->setEnabled(!mHourLineEdit->text().isEmpty() && !mMinLineEdit->text().isEmpty());
}
