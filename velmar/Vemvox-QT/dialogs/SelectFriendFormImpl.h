#pragma once

// The contact picker: a small modal dialog with a title, a description and an
// icon view of contacts (name, presence picture, id) from which the user picks
// one or more. The caller fills the view, runs the dialog and, when it was
// accepted, reads the ids of the picked contacts. GUI thread only.

#include <QDialog>
#include <QListWidgetItem>
#include <QString>
#include <QStringList>

#include <memory>

class QFrame;
class QLabel;
class QListWidget;
class QPainter;
class QPanel;
class QPixmap;
class QPushButton;
class QResourceManager;
class QSkinCtrlV2;

// An item of the picker's icon view that keeps the contact's id.
class QBuddyIconViewItem : public QListWidgetItem
{
public:
    QBuddyIconViewItem(QListWidget* view, const QString& text, const QPixmap* pixmap, const QString& id);
    QString id() const { return mId; }

private:
    QString mId;
};

// The form: a fixed 480 x 320 dialog with its labels, the icon view and the
// OK and Cancel buttons; its texts are those of the notify-me request.
class SelectFriendForm : public QDialog
{
    Q_OBJECT
public:
    explicit SelectFriendForm(QWidget* parent = nullptr, const char* name = nullptr, bool modal = true);
    ~SelectFriendForm() override;

    QLabel* mTextLabel;
    QLabel* mDescriptionTextLabel;
    QListWidget* mIconView;
    QFrame* mFrameBottom;
    QPushButton* mOkPushButton;
    QPushButton* mCancelPushButton;

public slots:
    virtual void mOkPushButton_clicked();
    virtual void mCancelPushButton_clicked();

protected:
    virtual void languageChange();
    void changeEvent(QEvent* event) override;
};

class SelectFriendFormImpl : public SelectFriendForm
{
    Q_OBJECT
public:
    // Selection modes of the icon view.
    enum SelectionMode
    {
        Single = 0,
        Multi = 1,
        Extended = 2,
        NoSelection = 3
    };

    // `title` replaces the title; a non-empty `description` the description.
    SelectFriendFormImpl(QResourceManager* skin, QResourceManager* appResources, const QString& title,
                         const QString& description, int selectionMode, QWidget* parent = nullptr,
                         const char* name = nullptr);
    ~SelectFriendFormImpl() override;

    // Appends the id of every picked contact, in the view's order.
    void selectedFriends(QStringList& ids) const;
    QSkinCtrlV2* skinControl() const { return mSkinCtrl.get(); }
    QPanel* iconViewParentPanel() const { return mIconViewParentPanel; }

public slots:
    void mOkPushButton_clicked() override;
    void mCancelPushButton_clicked() override;
    void onPanelPaint(QPainter* painter, const QRect& rect);

protected:
    void showEvent(QShowEvent* event) override;

private:
    // OK only picks someone: with no row selected (the focus frame alone looks
    // like one) there is nothing to act on.
    void updateOkButton();

    QResourceManager* mAppResources;
    int mSelectionMode = Single;
    QPanel* mContentPanel;
    QPanel* mIconViewParentPanel;
    std::unique_ptr<QSkinCtrlV2> mSkinCtrl;
};
