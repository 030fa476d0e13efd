/*
 * Stands in for the main window and reports each notable step through testReport, so that a test
 * can follow a whole run of the program. Credentials go into the preferences, and showing the
 * window queues a sign-in if they allow it. Signing in then dials the waiting call and schedules
 * the waiting contact. The pending targets are plain strings in which empty means none, and each
 * is cleared once used.
 */
#include "tests/app/FakeMainWindow.h"

#include "velmar/Vemvox-QT/app/Program.h"
#include "velmar/Vemvox-QT/app/TestReport.h"
#include "velmar/Vemvox-QT/app/UrlProtocolRegistration.h"
#include "velmar/Vemvox-QT/prefs/Preferences.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"
#include "velmar/Vemvox-QT/shell/QLocaleUtil.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

// The application object must exist before this runs, since both the widget and
// applicationFilePath() depend on it. The locale is kept by reference and has to outlive the
// window.
FakeMainWindow::FakeMainWindow(QLocaleUtil& locale)
    : QWidget(nullptr, Qt::Window), mLocale(locale),
      mPreferences(std::make_unique<Preferences>()),
      mUrlScheme(std::make_unique<UrlProtocolRegistration>(
          QStringLiteral("vemvoxto"), QStringLiteral("Vemvox SIP Protocol"),
          QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("-vemvox")}))
{
    setObjectName(QStringLiteral("MainFormImpl"));
    setWindowTitle(QStringLiteral("Vemvox"));
    auto* layout = new QVBoxLayout(this);
    // The label is a Qt child of this window and is deleted with it. It has to be created before
    // refresh(), which writes to it.
    mStatus = new QLabel(this);
    layout->addWidget(mStatus);
    resize(320, 480);
    refresh();
    testReport(QStringLiteral("window"));
}

// Defined here because the header only forward-declares the types held by unique_ptr, and deleting
// them needs the full definitions.
FakeMainWindow::~FakeMainWindow() = default;

void FakeMainWindow::setLoginCredentials(const char* user, const char* password)
{
    // A null user is stored as an empty account, which showAtStartup() does not sign in even
    // though the automatic flag is set below.
    mPreferences->setAccountId(user ? user : "", true);
    mPreferences->setPassword(password ? password : "", true);
    mPreferences->setSignMeInAutomatically(true);
    testReport(QStringLiteral("credentials ") + QString::fromUtf8(user ? user : ""));
}

void FakeMainWindow::showAtStartup()
{
    if (mPreferences->startMinimized())
        hide();
    else
        show();
    testReport(QStringLiteral("shown"));
    // The zero timer runs the sign-in from the event loop, after this call has returned, so the
    // caller can still set pending targets first.
    if (mPreferences->signMeInAutomatically() && !mPreferences->accountId().empty())
        QTimer::singleShot(0, this, &FakeMainWindow::signIn);
}

void FakeMainWindow::signIn()
{
    createProfileFolders(QString::fromStdString(mPreferences->accountId()));
    mSignedIn = true;
    testReport(QStringLiteral("signed-in ") + QString::fromStdString(mPreferences->accountId()));
    refresh();
    dialPendingTarget();
    scheduleAutoAddFriend();
}

void FakeMainWindow::setPendingCallTarget(const QString& target)
{
    // A second target replaces the first. Nothing is dialled until dialPendingTarget() runs.
    mPendingCall = target;
    testReport(QStringLiteral("pending-call ") + target);
    refresh();
}

void FakeMainWindow::setPendingAddContactTarget(const QString& target)
{
    mPendingAdd = target;
    testReport(QStringLiteral("pending-add ") + target);
    refresh();
}

void FakeMainWindow::showWindow()
{
    show();
    raise();
}

void FakeMainWindow::dialPendingTarget()
{
    if (mPendingCall.isEmpty())
        return;
    mLastDialled = mPendingCall;
    // Clearing the target makes a repeated call do nothing, so one request is dialled once.
    mPendingCall.clear();
    testReport(QStringLiteral("dial ") + mLastDialled);
    refresh();
}

void FakeMainWindow::scheduleAutoAddFriend()
{
    if (!mPendingAdd.isEmpty())
        QTimer::singleShot(1, this, &FakeMainWindow::onAutoAddFriendBySipURIStr);
}

void FakeMainWindow::onAutoAddFriendBySipURIStr()
{
    // Scheduling twice before a timer fires queues two calls; the first clears the target and the
    // second ends here.
    if (mPendingAdd.isEmpty())
        return;
    testReport(QStringLiteral("add ") + mPendingAdd);
    mPendingAdd.clear();
    refresh();
}

void FakeMainWindow::bringToFront()
{
    // Only the minimized bit is removed, so a maximized window stays maximized. The show() below
    // also covers a window hidden at start-up.
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void FakeMainWindow::refresh()
{
    QString text = mSignedIn ? QStringLiteral("Signed in as %1").arg(QString::fromStdString(mPreferences->accountId()))
                             : QStringLiteral("Not signed in");
    if (!mPendingCall.isEmpty())
        text += QStringLiteral("\nCall waiting: ") + mPendingCall;
    if (!mPendingAdd.isEmpty())
        text += QStringLiteral("\nContact to add: ") + mPendingAdd;
    if (!mLastDialled.isEmpty())
        text += QStringLiteral("\nLast call: ") + mLastDialled;
    text += QStringLiteral("\nLanguage: ") + mLocale.currentLocale();
    mStatus->setText(text);
}

ProgramParts makeProgramParts()
{
    ProgramParts parts;
    // The lambdas build nothing until they are called, so the window is created when the caller
    // has a locale to pass.
    parts.createMainWindow = [](QLocaleUtil& locale) -> std::unique_ptr<IMainWindow> {
        return std::make_unique<FakeMainWindow>(locale);
    };
    parts.createNeighbours = [] { return std::make_unique<FakeNeighbours>(); };
    return parts;
}
