/*
 * A list dialog that offers the available locales and reports the chosen one through a callback.
 * The derived constructor fills the list and selects the row of the current locale, and mApplied
 * remembers which row is in force. Selecting another row enables Apply; Apply and a double click
 * both end in applySelection(), which calls the callback and moves mApplied. The locale is not
 * stored beside the entry but read back out of its displayed text, so the display format and
 * localeOfEntry() must stay in step.
 */
#include "velmar/Vemvox-QT/dialogs/forms/LanguageChooseFormImpl.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/dialogs/DialogDress.h"
#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/shell/QLocaleUtil.h"

#include <QCoreApplication>
#include <QEvent>
#include <QListWidget>
#include <QPushButton>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("LanguageChooseForm", text);
}

template <typename T>
T* make(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    auto* widget = new T(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, w, h);
    return widget;
}

} // namespace

LanguageChooseForm::LanguageChooseForm(QWidget* parent, const char* name, bool modal, Qt::WindowFlags flags)
    : QDialog(parent, flags)
{
    setObjectName(QString::fromLatin1(name ? name : "LanguageChooseForm"));
    setModal(modal);
    resize(360, 300);
    mLanguagesListBox = make<QListWidget>(this, "mLanguagesListBox", 10, 10, 340, 240);
    mLanguagesListBox->setSelectionMode(QAbstractItemView::SingleSelection);
    mApplyPushButton = make<QPushButton>(this, "mApplyPushButton", 10, 262, 90, 28);
    mApplyPushButton->setEnabled(false);
    mCancelPushButton = make<QPushButton>(this, "mCancelPushButton", 260, 262, 90, 28);
    mOkPushButton = make<QPushButton>(this, "mOkPushButton", 160, 262, 90, 28);
    languageChange();
    // Pointers to virtual slots dispatch when the signal arrives, so these connections reach the
    // derived overrides although the base constructor makes them.
    connect(mOkPushButton, &QPushButton::clicked, this, &LanguageChooseForm::mOkPushButton_clicked);
    connect(mCancelPushButton, &QPushButton::clicked, this, &LanguageChooseForm::mCancelPushButton_clicked);
    connect(mApplyPushButton, &QPushButton::clicked, this, &LanguageChooseForm::applyPushButton_clicked);
    connect(mLanguagesListBox, &QListWidget::itemSelectionChanged, this,
            &LanguageChooseForm::listBox_selectionChanged);
}

void LanguageChooseForm::languageChange()
{
    setWindowTitle(tr("Choose Language"));
    mApplyPushButton->setText(tr("Apply"));
    mCancelPushButton->setText(tr("&Cancel"));
    mOkPushButton->setText(tr("&OK"));
}

void LanguageChooseForm::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        languageChange();
    QDialog::changeEvent(event);
}

void LanguageChooseForm::mOkPushButton_clicked() { WarningLog(<< "LanguageChooseForm::mOkPushButton_clicked(): Not implemented yet"); }
void LanguageChooseForm::mCancelPushButton_clicked() { WarningLog(<< "LanguageChooseForm::mCancelPushButton_clicked(): Not implemented yet"); }
void LanguageChooseForm::applyPushButton_clicked() { WarningLog(<< "LanguageChooseForm::applyPushButton_clicked(): Not implemented yet"); }
void LanguageChooseForm::listBox_selectionChanged() { WarningLog(<< "LanguageChooseForm::listBox_selectionChanged(): Not implemented yet"); }

// ---- implementation ------------------------------------------------------------------------------

LanguageChooseFormImpl::LanguageChooseFormImpl(QResourceManager* skin, QLocaleUtil* locales,
                                               std::function<void(const QString&)> changeLanguage, QWidget* parent,
                                               const char* name, bool modal)
    : LanguageChooseForm(parent, name, modal, skin ? Qt::Dialog | Qt::FramelessWindowHint : Qt::Dialog),
      mChangeLanguage(std::move(changeLanguage))
{
    const QString current = locales ? locales->currentLocale() : QString();
    int row = -1;
    if (locales)
        for (const QLocale& locale : locales->availableLocales())
        {
            const QString text = QLocaleUtil::localeDisplayName(
                locale, QLocaleUtil::ShowCountry | QLocaleUtil::ShowLocaleName);
            mLanguagesListBox->addItem(text);
            // This is a prefix test, so a current value of "en" matches "en_US"; when several
            // entries match, the last one wins. An empty value is ruled out first because it would
            // be a prefix of any name.
            if (!current.isEmpty() && locale.name().startsWith(current, Qt::CaseInsensitive))
                row = mLanguagesListBox->count() - 1;
        }
    // With no match the first row counts as the applied one.
    mApplied = row < 0 ? 0 : row;
    {
        // Selecting the starting row is not a user's choice, so its signal is held back. The
        // blocker ends with this scope, and later selections are reported again.
        const QSignalBlocker quiet(mLanguagesListBox);
        mLanguagesListBox->setCurrentRow(mApplied);
    }
    mApplyPushButton->setEnabled(false);
    connect(mLanguagesListBox, &QListWidget::itemDoubleClicked, this, &LanguageChooseFormImpl::onDoubleClicked);
    DialogDress dress = dressDialog(this, skin, "LanguageChooseFormImpl::mContentPanel");
    mPanel = dress.panel;
    mSkinCtrl = std::move(dress.frame);
}

// Defined where QSkinCtrlV2 is a complete type, as the unique_ptr member requires.
LanguageChooseFormImpl::~LanguageChooseFormImpl() = default;

QString LanguageChooseFormImpl::localeOfEntry(const QString& text)
{
    // Searching from the end skips brackets that belong to the name itself: "A [b] [en_CA]" gives
    // "en_CA". With a "]" but no "[" before it, open is -1 and the text up to the bracket is
    // returned, so "abc]" gives "abc".
    const int close = text.lastIndexOf(QLatin1Char(']'));
    if (close < 0)
        return text;
    const int open = text.lastIndexOf(QLatin1Char('['), close);
    return text.mid(open + 1, close - open - 1);
}

QString LanguageChooseFormImpl::selectedLocale() const
{
    const QListWidgetItem* item = mLanguagesListBox->currentItem();
    return item ? localeOfEntry(item->text()) : QString();
}

void LanguageChooseFormImpl::listBox_selectionChanged()
{
    // Returning to the applied row disables the button again: with row 2 applied, choosing row 5
    // enables it and going back to 2 disables it.
    mApplyPushButton->setEnabled(mLanguagesListBox->currentRow() != mApplied);
}

void LanguageChooseFormImpl::applySelection()
{
    if (!mLanguagesListBox->currentItem())
        return;
    if (mChangeLanguage)
        mChangeLanguage(selectedLocale());
    // Later selections are compared with this row. It is recorded even when no callback was given.
    mApplied = mLanguagesListBox->currentRow();
    mApplyPushButton->setEnabled(false);
}

void LanguageChooseFormImpl::applyPushButton_clicked()
{
    applySelection();
}

void LanguageChooseFormImpl::onDoubleClicked(QListWidgetItem* item)
{
    if (!item)
        return;
    // The row is made current first because applySelection() works on the current item. A double
    // click on the row already applied calls the callback again, which the disabled Apply button
    // would not do.
    mLanguagesListBox->setCurrentItem(item);
    applySelection();
}

void LanguageChooseFormImpl::mOkPushButton_clicked()
{
    accept();
}

void LanguageChooseFormImpl::mCancelPushButton_clicked()
{
    // A language applied earlier stays in force; cancelling does not switch it back.
    reject();
}
