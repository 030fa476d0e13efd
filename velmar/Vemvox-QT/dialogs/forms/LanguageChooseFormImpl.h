#pragma once

// Picks the user-interface language among the installed translations. Apply
// (or a double click) switches at once; OK leaves the choice to the caller.

#include <QDialog>

#include <functional>
#include <memory>

class QListWidget;
class QListWidgetItem;
class QLocaleUtil;
class QPanel;
class QPushButton;
class QResourceManager;
class QSkinCtrlV2;

class LanguageChooseForm : public QDialog
{
    Q_OBJECT
public:
    explicit LanguageChooseForm(QWidget* parent = nullptr, const char* name = nullptr, bool modal = true,
                                Qt::WindowFlags flags = Qt::WindowFlags());

    QListWidget* mLanguagesListBox;
    QPushButton* mApplyPushButton;
    QPushButton* mCancelPushButton;
    QPushButton* mOkPushButton;

public slots:
    virtual void mOkPushButton_clicked();
    virtual void mCancelPushButton_clicked();
    virtual void applyPushButton_clicked();
    virtual void listBox_selectionChanged();

protected slots:
    virtual void languageChange();

protected:
    void changeEvent(QEvent* event) override;
};

class LanguageChooseFormImpl : public LanguageChooseForm
{
    Q_OBJECT
public:
    // `changeLanguage` switches the program's language (the main window's).
    LanguageChooseFormImpl(QResourceManager* skin, QLocaleUtil* locales,
                           std::function<void(const QString&)> changeLanguage, QWidget* parent = nullptr,
                           const char* name = "LanguageChooseFormImpl", bool modal = true);
    ~LanguageChooseFormImpl() override;

    // The locale of the selected entry: the text inside its last "[...]", or
    // the whole text without one.
    QString selectedLocale() const;
    static QString localeOfEntry(const QString& text);
    int appliedRow() const { return mApplied; }

public slots:
    void mOkPushButton_clicked() override;
    void mCancelPushButton_clicked() override;
    void applyPushButton_clicked() override;
    void listBox_selectionChanged() override;
    void onDoubleClicked(QListWidgetItem* item);

private:
    void applySelection();

    std::function<void(const QString&)> mChangeLanguage;
    int mApplied = 0;
    QPanel* mPanel = nullptr;
    std::unique_ptr<QSkinCtrlV2> mSkinCtrl;
};
