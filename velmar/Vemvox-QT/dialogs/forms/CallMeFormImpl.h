/*
 * Splits the dialog into CallMeForm, which holds the widgets and virtual slots, and
 * CallMeFormImpl, which overrides the slots and keeps the answers. The time getters give 0 until
 * readTimes() has run, which happens when Send is pressed, while importance follows each click.
 */
#pragma once

// Collects a call-me request: importance, a short message and how long the
// request lives. The caller sends it to every addressee.

#include <QDialog>

#include <memory>

class QActiveLabel;
class QButtonGroup;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPanel;
class QPushButton;
class QRadioButton;
class QResourceManager;
// Only declared here, so the destructor of CallMeFormImpl has to be defined where the full type is
// known.
class QSkinCtrlV2;

class CallMeForm : public QDialog
{
    Q_OBJECT
public:
    explicit CallMeForm(QWidget* parent = nullptr, const char* name = nullptr, bool modal = true);

    // The constructor creates all these widgets with the dialog, its frame or the group box as
    // parent; Qt deletes them along with the dialog.
    QLabel* textLabel2;
    QFrame* mFrame;
    QLabel* mToTextLabel;
    QLabel* textLabel1_2_2_3;
    QLineEdit* mHourLineEdit;
    QLabel* textLabel1_2_2_2_2_2_2;
    QLineEdit* mMinLineEdit;
    QLabel* textLabel1_2_2_2_2_2;
    QGroupBox* mImportanceButtonGroup;
    QRadioButton* mHighRadioButton;
    QRadioButton* mMedRadioButton;
    QRadioButton* mLowRadioButton;
    QLabel* textLabel1_2_2_2;
    QLineEdit* mShortMessageLineEdit;
    QPushButton* mSendPushButton;
    QPushButton* mCancelPushButton;
    QLabel* textLabel3;

public slots:
    virtual void mSendPushButton_clicked();
    virtual void mCancelPushButton_clicked();
    virtual void mHighRadioButton_clicked();
    virtual void mMedRadioButton_clicked();
    virtual void mLowRadioButton_clicked();
    virtual void timeLineEdit_textChanged(const QString& text);

protected slots:
    virtual void languageChange();

protected:
    void changeEvent(QEvent* event) override;
};

class CallMeFormImpl : public CallMeForm
{
    Q_OBJECT
public:
    // `names`: the addressees' display names (the first is shown).
    CallMeFormImpl(QResourceManager* skin, const QStringList& names, QWidget* parent = nullptr,
                   const char* name = "CallMeFormImpl");
    ~CallMeFormImpl() override;

    // 2 high, 1 medium, 0 low.
    int importance() const { return mImportance; }
    int hours() const { return mHours; }
    int minutes() const { return mMinutes; }
    // At least 60 after readTimes(). The largest time that can be typed, 99:59, gives 359940, well
    // within an int.
    int expiresSeconds() const { return mHours * 3600 + mMinutes * 60; }
    QString message() const;
    QActiveLabel* addresseeLabel() const { return mToSomeOneTextLabel; }

    // Reads the two time fields; zero hours and zero minutes become one minute.
    void readTimes();

public slots:
    void mSendPushButton_clicked() override;
    void mCancelPushButton_clicked() override;
    void mHighRadioButton_clicked() override;
    void mMedRadioButton_clicked() override;
    void mLowRadioButton_clicked() override;
    void timeLineEdit_textChanged(const QString& text) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Matches the Med button that the base constructor checks, so an untouched form reports
    // medium.
    int mImportance = 1;
    int mHours = 0;
    int mMinutes = 0;
    QActiveLabel* mToSomeOneTextLabel = nullptr;
    QPanel* mPanel = nullptr;
    // Null without a skin. As a member it is destroyed before the QDialog base deletes the child
    // widgets.
    std::unique_ptr<QSkinCtrlV2> mSkinCtrl;
};
