#pragma once

#include "velmar/Vemvox-QT/app/MainWindowServices.h"

#include <QString>
#include <QWidget>

#include <memory>

class QLabel;
class QLocaleUtil;
class Preferences;
class UrlProtocolRegistration;

// A small main window for the tests that run the program whole (start-up,
// hand-over, crash restart) without any service: it owns what the real window's
// action object owns at start (the preferences and the URL-scheme
// registration), shows the account and the pending targets, and "signs in" at
// once when an account is to be signed in automatically.
class FakeMainWindow : public QWidget, public IMainWindow
{
    Q_OBJECT
public:
    explicit FakeMainWindow(QLocaleUtil& locale);
    ~FakeMainWindow() override;

    QWidget* widget() override { return this; }
    void setLoginCredentials(const char* user, const char* password) override;
    void showAtStartup() override;
    void setPendingCallTarget(const QString& target) override;
    void setPendingAddContactTarget(const QString& target) override;
    bool isSignedIn() const override { return mSignedIn; }
    bool isCallActive() const override { return false; }
    void showWindow() override;
    void dialPendingTarget() override;
    void scheduleAutoAddFriend() override;
    void bringToFront() override;

private:
    void signIn();
    void refresh();
    void onAutoAddFriendBySipURIStr();

    QLocaleUtil& mLocale;
    std::unique_ptr<Preferences> mPreferences;
    std::unique_ptr<UrlProtocolRegistration> mUrlScheme;
    QLabel* mStatus;
    QString mPendingCall;
    QString mPendingAdd;
    QString mLastDialled;
    bool mSignedIn = false;
};

// Fakes of the pop-ups and conversation windows at start and exit.
class FakeNeighbours : public INeighbourServices
{
public:
    void initIMForms() override {}
    void closeAllIMLogForms() override {}
    void closeAllAutoCloseForms() override {}
    void setPopupShutdown() override { mPopupShutdown = true; }
    void closeAllIMForms() override {}
    void clearEmoticonTable() override {}
    bool popupShutdown() const { return mPopupShutdown; }

private:
    bool mPopupShutdown = false;
};
