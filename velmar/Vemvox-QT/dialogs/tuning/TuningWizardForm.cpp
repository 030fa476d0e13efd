/*
 * Builds the wizard's widgets by hand, at absolute positions and without a layout. Small helpers
 * create the named children, and the constructor uses them to fill the pages, then sets the texts
 * through languageChange() and last connects the signals to the virtual slots. Those slots only
 * log here, so the behaviour comes from a derived class that overrides them. The order in which
 * the pages are added fixes their index in the stack, which page switching counts on.
 */
#include "velmar/Vemvox-QT/dialogs/tuning/TuningWizardForm.h"

#include "base/Log.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// The parent passed in owns the widget, so callers keep plain pointers and delete nothing. The
// geometry is relative to that parent: a slider inside a group box is placed from the box's
// corner.
template <typename T>
T* make(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    auto* widget = new T(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, w, h);
    return widget;
}

QLabel* label(QWidget* parent, const char* name, int x, int y, int w, int h, bool wrap = false)
{
    auto* l = make<QLabel>(parent, name, x, y, w, h);
    l->setWordWrap(wrap);
    l->setAlignment(Qt::AlignLeft | (wrap ? Qt::AlignTop : Qt::AlignVCenter));
    return l;
}

// The page gets no geometry because the stack sizes its pages itself. addWidget() appends, so the
// first call makes index 0 and the fifth index 4.
QWidget* page(QStackedWidget* stack, const char* name)
{
    auto* p = new QWidget(stack);
    p->setObjectName(QString::fromLatin1(name));
    stack->addWidget(p);
    return p;
}

QSlider* slider(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    auto* s = make<QSlider>(parent, name, x, y, w, h);
    s->setOrientation(Qt::Horizontal);
    s->setRange(0, 100);
    s->setSingleStep(10);
    return s;
}

void notImplemented(const char* slot)
{
    WarningLog(<< "TuningWizardForm::" << slot << ": Not implemented yet");
}

} // namespace

TuningWizardForm::TuningWizardForm(QWidget* parent, const char* name, bool modal) : QDialog(parent)
{
    setObjectName(QString::fromLatin1(name ? name : "TuningWizardForm"));
    setModal(modal);
    // Nothing rearranges the children on a resize, so the size is fixed. The positions are worked
    // out for it: the last button starts at 412 and is 78 wide, ending at 490, which leaves the
    // same margin of 10 as on the left.
    setFixedSize(500, 303);

    mPixmapLabel = make<QLabel>(this, "mPixmapLabel", 10, 10, 122, 211);
    mPixmapLabel->setScaledContents(true);
    mWidgetStack = make<QStackedWidget>(this, "mWidgetStack", 144, 10, 346, 236);
    mLine = make<QFrame>(this, "mLine", 10, 254, 480, 2);
    mLine->setFrameShape(QFrame::HLine);
    mLine->setFrameShadow(QFrame::Sunken);

    QWidget* p = mWStackPage1 = page(mWidgetStack, "mWStackPage1");
    mTextLabel1 = label(p, "mTextLabel1", 0, 0, 346, 230, true);

    p = mWStackPage2 = page(mWidgetStack, "mWStackPage2");
    mTextLabel2 = label(p, "mTextLabel2", 0, 0, 346, 40, true);
    mMicrophoneTextLabel = label(p, "mMicrophoneTextLabel", 0, 52, 346, 20);
    mMicrophoneComboBox = make<QComboBox>(p, "mMicrophoneComboBox", 0, 74, 340, 26);
    mSpeakerTextLabel = label(p, "mSpeakerTextLabel", 0, 114, 346, 20);
    mSpeakerComboBox = make<QComboBox>(p, "mSpeakerComboBox", 0, 136, 340, 26);

    p = mWStackPage3 = page(mWidgetStack, "mWStackPage3");
    mSpeakerVolumeButtonGroup = make<QGroupBox>(p, "mSpeakerVolumeButtonGroup", 0, 0, 340, 86);
    mSpeakerVolumeSlider = slider(mSpeakerVolumeButtonGroup, "mSpeakerVolumeSlider", 12, 30, 316, 40);
    mSpeakerVolumeSlider->setPageStep(1);
    mSpeakerVolumeSlider->setTickPosition(QSlider::TicksBelow);
    mTestPushButton = make<QPushButton>(p, "mTestPushButton", 0, 98, 90, 28);
    mTextLabel3 = label(p, "mTextLabel3", 0, 136, 346, 60, true);

    p = mWStackPage4 = page(mWidgetStack, "mWStackPage4");
    mMicrophoneVolumeProgressBar = make<QProgressBar>(p, "mMicrophoneVolumeProgressBar", 0, 0, 340, 20);
    // Ten values, 0 to 9. QProgressBar ignores a value outside its range, so a level of 12 would
    // leave the bar where it was.
    mMicrophoneVolumeProgressBar->setRange(0, 9);
    mMicrophoneVolumeProgressBar->setValue(0);
    mMicrophoneVolumeProgressBar->setTextVisible(false);
    mMicrophoneVolumeButtonGroup = make<QGroupBox>(p, "mMicrophoneVolumeButtonGroup", 0, 30, 340, 76);
    mMicrophoneVolumeSlider = slider(mMicrophoneVolumeButtonGroup, "mMicrophoneVolumeSlider", 12, 30, 316, 30);
    mMicrophoneVolumeSlider->setTickPosition(QSlider::NoTicks);
    mTextLabel4 = label(p, "mTextLabel4", 0, 116, 346, 100, true);

    p = mWStackPage5 = page(mWidgetStack, "mWStackPage5");
    mTextLabel5 = label(p, "mTextLabel5", 0, 0, 346, 230, true);

    mBackPushButton = make<QPushButton>(this, "mBackPushButton", 166, 266, 78, 28);
    mNextPushButton = make<QPushButton>(this, "mNextPushButton", 248, 266, 78, 28);
    mFinishPushButton = make<QPushButton>(this, "mFinishPushButton", 330, 266, 78, 28);
    mCancelPushButton = make<QPushButton>(this, "mCancelPushButton", 412, 266, 78, 28);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then press
    // one of them while another widget has the focus.
    for (QPushButton* b : {mBackPushButton, mNextPushButton, mFinishPushButton, mCancelPushButton, mTestPushButton})
        b->setAutoDefault(false);
    // The labels and buttons must exist by now, since the texts are set through their pointers. In
    // a constructor this virtual call runs this class's version, not an override.
    languageChange();

    connect(mBackPushButton, &QPushButton::clicked, this, [this] { mBackPushButton_clicked(); });
    connect(mNextPushButton, &QPushButton::clicked, this, [this] { mNextPushButton_clicked(); });
    connect(mFinishPushButton, &QPushButton::clicked, this, [this] { mFinishPushButton_clicked(); });
    connect(mCancelPushButton, &QPushButton::clicked, this, [this] { mCancelPushButton_clicked(); });
    connect(mTestPushButton, &QPushButton::clicked, this, [this] { mTestPushButton_clicked(); });
    // sliderMoved comes from dragging the handle, not from a plain setValue(), so a derived class
    // can preset the slider without this slot being called.
    connect(mSpeakerVolumeSlider, &QSlider::sliderMoved, this, [this](int v) { mSpeakerVolumeSlider_sliderMoved(v); });
    connect(mMicrophoneVolumeSlider, &QSlider::sliderMoved, this,
            [this](int v) { mMicrophoneVolumeSlider_sliderMoved(v); });

    // Each call puts its second widget right after its first, so the calls have to follow the
    // chain from Back to the microphone slider. Widgets on hidden pages and disabled buttons are
    // skipped when tabbing.
    setTabOrder(mBackPushButton, mNextPushButton);
    setTabOrder(mNextPushButton, mFinishPushButton);
    setTabOrder(mFinishPushButton, mCancelPushButton);
    setTabOrder(mCancelPushButton, mSpeakerComboBox);
    setTabOrder(mSpeakerComboBox, mMicrophoneComboBox);
    setTabOrder(mMicrophoneComboBox, mTestPushButton);
    setTabOrder(mTestPushButton, mSpeakerVolumeSlider);
    setTabOrder(mSpeakerVolumeSlider, mMicrophoneVolumeSlider);
}

TuningWizardForm::~TuningWizardForm() = default;

// Can be called again after construction to retranslate. It sets the Test button and the page 3
// hint back to their initial texts, so a caller that has changed them must put its own text back
// afterwards.
void TuningWizardForm::languageChange()
{
    auto tr = [](const char* text) { return QCoreApplication::translate("TuningWizardForm", text); };
    setWindowTitle(tr("Tuning Wizard"));
    mTextLabel1->setText(tr("This wizard will assist you in adjusting your microphone and speaker volumes to optimal "
                            "settings.\nPlease close all audio applications before continuing. \nTo continue, please "
                            "click on \u201cNext.\u201d"));
    mMicrophoneTextLabel->setText(tr("Microphone:"));
    mSpeakerTextLabel->setText(tr("Speaker:"));
    mTextLabel2->setText(tr("Select the audio devices you would like to use from the menus below:"));
    mSpeakerVolumeButtonGroup->setTitle(tr(" Speaker Volume: "));
    mTestPushButton->setText(tr("Test"));
    mTextLabel3->setText(tr("Click on \u201cTest\u201d and drag the slider to adjust the volume."));
    mMicrophoneVolumeButtonGroup->setTitle(tr(" Microphone Volume: "));
    mTextLabel4->setText(tr("Speak into the microphone and adjust the slider so that the level indicator stays "
                            "between the tick marks. You may also try adjusting the distance of the microphone."));
    mTextLabel5->setText(tr("Congratulations! You have completed the audio tuning. Please click on \u201cFinish\u201d "
                            "to close this wizard."));
    mNextPushButton->setText(tr("&Next >"));
    mCancelPushButton->setText(tr("&Cancel"));
    mFinishPushButton->setText(tr("&Finish"));
    mBackPushButton->setText(tr("< &Back"));
}

// Placeholders that log their own name, so a slot left without an override shows up in the log.
void TuningWizardForm::mBackPushButton_clicked() { notImplemented("mBackPushButton_clicked()"); }
void TuningWizardForm::mNextPushButton_clicked() { notImplemented("mNextPushButton_clicked()"); }
void TuningWizardForm::mFinishPushButton_clicked() { notImplemented("mFinishPushButton_clicked()"); }
void TuningWizardForm::mCancelPushButton_clicked() { notImplemented("mCancelPushButton_clicked()"); }
void TuningWizardForm::mTestPushButton_clicked() { notImplemented("mTestPushButton_clicked()"); }
void TuningWizardForm::mMicrophoneVolumeSlider_sliderMoved(int) { notImplemented("mMicrophoneVolumeSlider_sliderMoved(int)"); }
void TuningWizardForm::mSpeakerVolumeSlider_sliderMoved(int) { notImplemented("mSpeakerVolumeSlider_sliderMoved(int)"); }
