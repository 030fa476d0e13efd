#pragma once

#include "velmar/Vemvox-QT/dialogs/signup/NewUserForm.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QLocaleUtil;
class QPanel;
class QResourceManager;
class QSkinCtrlV2;
class QValidator;
namespace Velmar {
class VelmarDoc;
}

// What the sign-up wizard works with besides its form.
struct NewUserFormSetup
{
    Velmar::VelmarDoc* core = nullptr;
    // The translation manager (null: both languages sent are "en_US").
    QLocaleUtil* locale = nullptr;
    // The window's brand name (the form's texts) and the brand package's (the outcome page).
    QString brandName = QStringLiteral("Vemvox");
    QString packageBrandName = QStringLiteral("Vemvox");
    // The sign-in panel's account validator (not owned; may be null).
    const QValidator* emailValidator = nullptr;
    QResourceManager* skin = nullptr;
};

// The sign-up wizard: e-mail address, then password and display name, then the
// account service's answer. Next on the second page sends one sign-up request;
// Next and Back stay disabled until its answer (event 1013) arrives, so the
// request is never sent twice. GUI thread only.
class NewUserFormImpl : public NewUserForm
{
    Q_OBJECT
public:
    static constexpr int kAddUserEvent = 1013;

    NewUserFormImpl(const NewUserFormSetup& setup, QWidget* parent = nullptr, const char* name = nullptr);
    ~NewUserFormImpl() override;

    // Back to the first page, with the logo from the application resources.
    void restart(QResourceManager* appResources);
    int currentPage() const;
    int lastResult() const { return mResult; }
    bool waitingForResult() const { return mWaiting; }

    // The wizard's message boxes (tests record them instead).
    std::function<void(const QString& text)> showMessage;

    // The one open wizard (null when none).
    static NewUserFormImpl* instance();

public slots:
    void pushButton_Back_clicked() override;
    void pushButton_Next_clicked() override;
    void pushButton_Finish_clicked() override;
    void pushButton_Cancel_clicked() override;

protected:
    void customEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void setBrandTexts();
    void showPage(int page);
    void setButtons(bool back, bool next, bool finish);
    bool checkEmail();
    bool checkProfile();
    void sendRequest();
    void showResult(int code);
    void showResultTexts(int code);

    NewUserFormSetup mSetup;
    QPanel* mContentPanel = nullptr;
    std::unique_ptr<QSkinCtrlV2> mSkinCtrl;
    std::unique_ptr<QValidator> mValidator;
    int mResult = -1;
    bool mWaiting = false;
};
