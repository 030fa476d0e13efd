#pragma once

// The about box: the brand's logo and text (for a brand package above 1), the
// product logo, version and build, the maker's and the voice kit's notices,
// and links to their web sites.

#include <QDialog>
#include <QPixmap>

#include <functional>
#include <memory>

class QActiveLabel;
class QFrame;
class QLabel;
class QPushButton;
class QResourceManager;
class QPanel;
class QSkinCtrlV2;

class AboutForm : public QDialog
{
    Q_OBJECT
public:
    explicit AboutForm(QWidget* parent = nullptr, const char* name = nullptr);

    QFrame* mFrame;
    QLabel* mSVNOMainLogoLabel;
    QLabel* mSVNOLabel;
    QFrame* mLine;
    QLabel* mVemvoxMainLogoLabel;
    QLabel* mVemvoxTextLabel;
    QFrame* mLine1;
    QLabel* textLabel2;
    QLabel* mTextLabel3;
    QPushButton* mOKPushButton;

public slots:
    virtual void onVemvoxClicked();
    virtual void onGIPSClicked();
    virtual void onSVNOWebLinkClicked();

protected slots:
    virtual void languageChange();
};

struct AboutSetup
{
    QResourceManager* appResources = nullptr;
    QResourceManager* skin = nullptr;
    int coBrandId = 0;
    QPixmap loginLogo;
    QString brandName = QStringLiteral("Vemvox");
    QString aboutText;
    QString aboutWebsite;
    QString clientVersion;
    QString buildNumber;
    // The web sites the two fixed links name (settings).
    QString makerSite = QStringLiteral("https://www.vemvox.com/");
    QString voiceKitSite = QStringLiteral("https://www.vemvox.com/voice/");
    // Opens the maker's home page through the main window (null: the system browser).
    std::function<void()> openHomepage;
    // Opens an address in the system browser (null: the desktop's handler).
    std::function<void(const QString&)> openUrl;
};

class AboutFormImpl : public AboutForm
{
    Q_OBJECT
public:
    AboutFormImpl(const AboutSetup& setup, QWidget* parent = nullptr, const char* name = nullptr);
    ~AboutFormImpl() override;

    QActiveLabel* makerLink() const { return mMakerLink; }
    QActiveLabel* voiceKitLink() const { return mVoiceKitLink; }
    QActiveLabel* brandLink() const { return mBrandLink; }

public slots:
    void onVemvoxClicked() override;
    void onGIPSClicked() override;
    void onSVNOWebLinkClicked() override;

protected:
    void changeEvent(QEvent* event) override;

private:
    void setTexts();
    void open(const QString& url);

    AboutSetup mSetup;
    QActiveLabel* mMakerLink = nullptr;
    QActiveLabel* mVoiceKitLink = nullptr;
    QActiveLabel* mBrandLink = nullptr;
    QPanel* mPanel = nullptr;
    std::unique_ptr<QSkinCtrlV2> mSkinCtrl;
};
