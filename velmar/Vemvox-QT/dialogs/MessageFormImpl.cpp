/*
 * Shows modal message boxes built on one form with two pages, one for plain text and one for an
 * icon beside text. MessageForm places the widgets at fixed positions, and MessageFormImpl colours
 * and frames them and turns button clicks into dialog results. The two exec functions create the
 * form on the stack, pick a page, fill it and block until the user answers. The brand name comes
 * from a replaceable callback that is asked each time the name is needed.
 */
#include "velmar/Vemvox-QT/dialogs/MessageFormImpl.h"

#include "velmar/Vemvox-QT/dialogs/DialogDress.h"
#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"
#include "velmar/clientDriver/VelmarDoc.h"

#include <QDebug>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextEdit>

namespace {

std::function<QString()> gBrandName;

QString messageFormBrandName()
{
    // The source is tested first because calling an empty std::function throws.
    const QString name = gBrandName ? gBrandName() : QString();
    return name.isEmpty() ? QStringLiteral("Vemvox") : name;
}

QTextEdit* makeTextEdit(QWidget* parent, const char* name)
{
    auto* edit = new QTextEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setReadOnly(true);
    edit->setLineWrapMode(QTextEdit::WidgetWidth);
    // A word wider than the edit is broken instead of running out of view.
    edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    edit->setFrameShape(QFrame::NoFrame);
    return edit;
}

} // namespace

void setDialogBrandNameSource(std::function<QString()> source)
{
    gBrandName = std::move(source);
}

QString dialogBrandName()
{
    return messageFormBrandName();
}

MessageForm::MessageForm(QWidget* parent, const char* name, bool modal) : QDialog(parent)
{
    setObjectName(QString::fromLatin1(name ? name : "MessageForm"));
    setModal(modal);
    setFixedSize(350, 150);
    mWidgetStack = new QStackedWidget(this);
    mWidgetStack->setObjectName(QStringLiteral("mWidgetStack"));
    mWidgetStack->setGeometry(10, 10, 330, 92);
    mInfoWStackPage = new QWidget(mWidgetStack);
    mInfoWStackPage->setObjectName(QStringLiteral("mInfoWStackPage"));
    mTextEdit = makeTextEdit(mInfoWStackPage, "mTextEdit");
    mTextEdit->setGeometry(0, 0, 330, 92);
    mWidgetStack->addWidget(mInfoWStackPage);
    mIconWStackPage = new QWidget(mWidgetStack);
    mIconWStackPage->setObjectName(QStringLiteral("mIconWStackPage"));
    mIconLabel = new QLabel(mIconWStackPage);
    mIconLabel->setObjectName(QStringLiteral("mIconLabel"));
    mIconLabel->setGeometry(0, 4, 49, 44);
    mIconLabel->setScaledContents(false);
    mIconTextEdit = makeTextEdit(mIconWStackPage, "mIconTextEdit");
    mIconTextEdit->setGeometry(57, 0, 273, 92);
    mWidgetStack->addWidget(mIconWStackPage);
    mYesPushButton = new QPushButton(this);
    mYesPushButton->setObjectName(QStringLiteral("mYesPushButton"));
    // The buttons end in line with the stack, 10 pixels from the form's edge: 170 + 80 + 10 = 260
    // and 260 + 80 = 340.
    mYesPushButton->setGeometry(170, 112, 80, 26);
    mNoPushButton = new QPushButton(this);
    mNoPushButton->setObjectName(QStringLiteral("mNoPushButton"));
    mNoPushButton->setGeometry(260, 112, 80, 26);
    // Needs both buttons to exist. A virtual call made during construction runs MessageForm's own
    // version, even for a derived object.
    languageChange();
    // The slots are virtual, so in a MessageFormImpl a click reaches its override.
    connect(mYesPushButton, &QPushButton::clicked, this, &MessageForm::mYesPushButton_clicked);
    connect(mNoPushButton, &QPushButton::clicked, this, &MessageForm::mNoPushButton_clicked);
}

MessageForm::~MessageForm() = default;

void MessageForm::mYesPushButton_clicked()
{
    qWarning("MessageForm::mYesPushButton_clicked(): Not implemented yet");
}

void MessageForm::mNoPushButton_clicked()
{
    qWarning("MessageForm::mNoPushButton_clicked(): Not implemented yet");
}

void MessageForm::languageChange()
{
    setWindowTitle(tr("Message"));
    mYesPushButton->setText(tr("&Yes"));
    // Set after the text, because setText() on a button replaces its shortcut.
    mYesPushButton->setShortcut(QKeySequence(tr("Alt+Y")));
    mNoPushButton->setText(tr("&No"));
    mNoPushButton->setShortcut(QKeySequence(tr("Alt+N")));
}

void MessageForm::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        languageChange();
    QDialog::changeEvent(event);
}

MessageFormImpl::MessageFormImpl(QResourceManager* skin, QWidget* parent, const char* name)
    : MessageForm(parent, name, true)
{
    const QColor background = skinBackground(skin, palette().color(QPalette::Window));
    for (QTextEdit* edit : {mTextEdit, mIconTextEdit})
    {
        QPalette p = edit->palette();
        // A text edit paints its background with Base, not Window, so it needs the colour of its
        // own to blend into the panel.
        p.setColor(QPalette::Base, background);
        edit->setPalette(p);
    }
    DialogDress dress = dressDialog(this, skin, "mBackground", {.fallback = background, .frameWithoutSkin = true});
    mBackground = dress.panel;
    // Held as a member so that the frame lives as long as the dialog.
    mSkinCtrl = std::move(dress.frame);
    mYesPushButton->setFocus();
    mYesPushButton->setDefault(true);
}

MessageFormImpl::~MessageFormImpl() = default;

void MessageFormImpl::mYesPushButton_clicked()
{
    done(1);
}

void MessageFormImpl::mNoPushButton_clicked()
{
    // 2 keeps No apart from closing the window, which gives 0.
    done(2);
}

int execMessageForm(QResourceManager* skin, QWidget* parent, const QString& caption, const QString& text)
{
    MessageFormImpl form(skin, parent, "MessageFormImpl");
    form.mWidgetStack->setCurrentWidget(form.mInfoWStackPage);
    form.setWindowTitle(caption);
    // Plain text, so markup characters in the message appear as they are.
    form.mTextEdit->setPlainText(text);
    return form.exec();
}

int execNotifyMeForm(QResourceManager* skin, QWidget* parent, const QString& caption, const QString& contactName,
                     const QPixmap* icon)
{
    MessageFormImpl form(skin, parent, "MessageFormImpl");
    form.mWidgetStack->setCurrentWidget(form.mIconWStackPage);
    form.setWindowTitle(caption);
    if (icon)
        form.mIconLabel->setPixmap(*icon);
    // The contact name is joined on after arg(), so a "%1" inside it is not taken for a
    // placeholder.
    form.mIconTextEdit->setPlainText(MessageForm::tr("%1 will notify you when ").arg(messageFormBrandName()) +
                                     contactName + MessageForm::tr(" is available."));
    form.mYesPushButton->setText(MessageForm::tr("&OK"));
    // The Yes button serves as OK and takes the place of No. With No hidden, the result is 1 or 0.
    form.mYesPushButton->move(form.mNoPushButton->pos());
    form.mNoPushButton->hide();
    return form.exec();
}
