#pragma once

#include <QDialog>

#include <functional>
#include <memory>

class QLabel;
class QPanel;
class QPushButton;
class QPixmap;
class QResourceManager;
class QSkinCtrlV2;
class QStackedWidget;
class QTextEdit;

// The form of the program's message box: a text page, an icon page, Yes and No.
class MessageForm : public QDialog
{
    Q_OBJECT
public:
    explicit MessageForm(QWidget* parent = nullptr, const char* name = nullptr, bool modal = true);
    ~MessageForm() override;

    QStackedWidget* mWidgetStack;
    QWidget* mInfoWStackPage;
    QTextEdit* mTextEdit;
    QWidget* mIconWStackPage;
    QLabel* mIconLabel;
    QTextEdit* mIconTextEdit;
    QPushButton* mYesPushButton;
    QPushButton* mNoPushButton;

public slots:
    virtual void mYesPushButton_clicked();
    virtual void mNoPushButton_clicked();

protected:
    virtual void languageChange();
    void changeEvent(QEvent* event) override;
};

// The program's skinned message box. Results: Yes 1, No 2, closed 0.
class MessageFormImpl : public MessageForm
{
    Q_OBJECT
public:
    MessageFormImpl(QResourceManager* skin, QWidget* parent = nullptr, const char* name = nullptr);
    ~MessageFormImpl() override;

    QSkinCtrlV2* skinControl() const { return mSkinCtrl.get(); }

public slots:
    void mYesPushButton_clicked() override;
    void mNoPushButton_clicked() override;

private:
    QPanel* mBackground;
    std::unique_ptr<QSkinCtrlV2> mSkinCtrl;
};

// A text with Yes and No; 1 Yes, 2 No, 0 closed.
int execMessageForm(QResourceManager* skin, QWidget* parent, const QString& caption, const QString& text);
// The notify-me confirmation: an icon, "<brand> will notify you when <name> is
// available." and one OK button.
int execNotifyMeForm(QResourceManager* skin, QWidget* parent, const QString& caption, const QString& contactName,
                     const QPixmap* icon);

// Where the dialogs read the brand name from (the main window's); "Vemvox"
// without one.
void setDialogBrandNameSource(std::function<QString()> source);
QString dialogBrandName();
