#pragma once

// The audio tuning wizard's form: a fixed 500 x 303 dialog with a picture on
// the left, a stack of five pages (introduction, devices, speaker volume,
// microphone volume, done) and the Back, Next, Finish and Cancel buttons. Its
// slots only say that they are not implemented; TuningWizardFormImpl
// overrides them.

#include <QDialog>

class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSlider;
class QStackedWidget;

class TuningWizardForm : public QDialog
{
    Q_OBJECT
public:
    explicit TuningWizardForm(QWidget* parent = nullptr, const char* name = nullptr, bool modal = true);
    ~TuningWizardForm() override;

    QLabel* mPixmapLabel;
    QStackedWidget* mWidgetStack;
    QFrame* mLine;
    QWidget* mWStackPage1;
    QLabel* mTextLabel1;
    QWidget* mWStackPage2;
    QLabel* mMicrophoneTextLabel;
    QLabel* mSpeakerTextLabel;
    QLabel* mTextLabel2;
    QComboBox* mSpeakerComboBox;
    QComboBox* mMicrophoneComboBox;
    QWidget* mWStackPage3;
    QGroupBox* mSpeakerVolumeButtonGroup;
    QSlider* mSpeakerVolumeSlider;
    QPushButton* mTestPushButton;
    QLabel* mTextLabel3;
    QWidget* mWStackPage4;
    QProgressBar* mMicrophoneVolumeProgressBar;
    QGroupBox* mMicrophoneVolumeButtonGroup;
    QSlider* mMicrophoneVolumeSlider;
    QLabel* mTextLabel4;
    QWidget* mWStackPage5;
    QLabel* mTextLabel5;
    QPushButton* mNextPushButton;
    QPushButton* mCancelPushButton;
    QPushButton* mFinishPushButton;
    QPushButton* mBackPushButton;

public slots:
    virtual void mBackPushButton_clicked();
    virtual void mNextPushButton_clicked();
    virtual void mFinishPushButton_clicked();
    virtual void mCancelPushButton_clicked();
    virtual void mTestPushButton_clicked();
    virtual void mMicrophoneVolumeSlider_sliderMoved(int value);
    virtual void mSpeakerVolumeSlider_sliderMoved(int value);

protected slots:
    virtual void languageChange();
};
