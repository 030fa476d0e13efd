// The sign-in panel, the sign-in and cancel flows, and the user's presence.
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/app/TestReport.h"
#include "velmar/Vemvox-QT/control/ControlApi.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowLinks.h"
#include "velmar/Vemvox-QT/prefs/Preferences.h"
#include "velmar/Vemvox-QT/shell/WidgetUtils.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/tray/QTrayIcon.h"
#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/widgets/QPixmapSequence.h"
#include "velmar/Vemvox-QT/widgets/SkinMovieLabel.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/IAudioControl.h"

#include <algorithm>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMovie>
#include <QPointer>
#include <QRegularExpressionValidator>
#include <QResizeEvent>
#include <QTimer>

// Places the sign-in panel by hand, runs the sign-in and keeps the user's presence, including the
// switch to away when idle. doLogin() passes the fields to signIn(), which stores them in the
// preferences and lets startSignIn() call the core; setLoginControlsEnabled(true) brings the panel
// back to waiting. Presence choices are indexes into one table: applyPresenceChoice() sets the
// status now, chooseSignInAs() remembers the one to sign in with. The idle timer saves the current
// status before it sets away and restores it once the user is back. Many methods use the panel's
// widgets unchecked, so buildLoginPanel() has to run before them.
#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// What an account id may look like: a mail address.
const char* const kAccountExpression =
    "[A-Z0-9a-z!#$%&'*+\\-/=?^_`{|}~][A-Z0-9a-z.!#$%&'*+\\-/=?^_`{|}~]*@[A-Z0-9a-z]+.*\\..*[a-zA-Z0-9]+";

const QColor kMessageColor(0, 102, 204);
const QColor kLinkColor(255, 128, 0);

// The signing-in animation plays only while it can be seen: hidden for the
// rest of the session, it would repaint twelve times a second for nothing.
class MoviePlayedWhileShown : public QObject
{
public:
    // The movie is not owned. The filter is given the label it watches as parent, so it is deleted
    // together with that label.
    MoviePlayedWhileShown(QMovie* movie, QObject* parent) : QObject(parent), mMovie(movie) {}

    // The event is only observed: it goes on to the base class, which does not consume it, so the
    // label still shows and hides as usual.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            { if (mMovie) mMovie->start(); }
        else if (event->type() == QEvent::Hide)
            { if (mMovie) mMovie->stop(); }
        return QObject::eventFilter(watched, event);
    }

private:
    // Turns null by itself if the movie is deleted elsewhere, which is why both uses test it.
    QPointer<QMovie> mMovie;
};

} // namespace

// The order of the entries is a contract: the menu handlers pass fixed indexes, the sign-in choice
// is stored in the preferences as an index, and the sign-in menu marks its items by 258 plus the
// index. New entries can only go at the end without changing what stored values mean. The first
// two entries share code 1, so a code alone does not tell which entry was chosen. The texts are
// the untranslated keys; tr() is applied where they are displayed.
const std::vector<PresenceEntry>& presenceChoices()
{
    static const std::vector<PresenceEntry> choices = {
        {1, QStringLiteral("icon_status_available_16x16"), QStringLiteral("Available"), "icon_tray_login_16x16"},
        {1, QStringLiteral("icon_status_available_16x16"), QStringLiteral("Happy to Talk"), "icon_tray_login_16x16"},
        {2, QStringLiteral("icon_status_busy_16x16"), QStringLiteral("Working"), "icon_tray_busy_16x16"},
        {3, QStringLiteral("icon_status_idle_16x16"), QStringLiteral("Away from Desk"), "icon_tray_idle_16x16"},
        {4, QStringLiteral("icon_status_busy_16x16"), QStringLiteral("Do Not Disturb"), "icon_tray_busy_16x16"},
        {5, QStringLiteral("icon_status_offline_16x16"), QStringLiteral("Invisible to Others"),
         "icon_tray_offline_16x16"},
    };
    return choices;
}

// The index has to be in range: at() throws for anything else, and a negative index turns into a
// huge one in the cast and throws as well.
const PresenceEntry& MainFormImpl::choice(int index)
{
    return presenceChoices().at(static_cast<std::size_t>(index));
}

// ---- the panel --------------------------------------------------------------------

void MainFormImpl::buildLoginPanel()
{
    const QColor background = mWindowSkin->backgroundColor();
    auto label = [this](const char* name, const QString& text) {
        auto* l = new QLabel(text, mLoginPanel);
        l->setObjectName(QString::fromLatin1(name));
        l->adjustSize();
        return l;
    };
    auto messageLabel = [&](const char* name) {
        QLabel* l = label(name, QString());
        QFont font(QStringLiteral("Arial"));
        font.setPointSize(10);
        font.setBold(true);
        l->setFont(font);
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, kMessageColor);
        l->setPalette(p);
        l->setAlignment(Qt::AlignCenter);
        l->setWordWrap(true);
        l->hide();
        return l;
    };
    auto link = [&](const char* name, const QString& text) {
        auto* l = new QActiveLabel(mLoginPanel, name);
        l->setText(text);
        QFont font = l->font();
        font.setBold(true);
        l->setFont(font);
        l->setUnderline(true);
        l->setAutoTrunc(true);
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, kLinkColor);
        l->setPalette(p);
        l->setCursor(Qt::PointingHandCursor);
        l->adjustSize();
        return l;
    };
    auto arrow = [&](const char* name) {
        QLabel* l = label(name, QString());
        if (QPixmap* p = pixmap("arrow"))
            l->setPixmap(skinPixmapForScreens(*p));
        l->setFixedSize(11, 11);
        return l;
    };

    mLogoPixLabel = label("MainFormImpl::mLogoPixLabel", QString());
    if (QPixmap* logo = pixmap("logo"))
        mLogoPixLabel->setPixmap(skinPixmapForScreens(*logo));
    mLogoPixLabel->adjustSize();
    mLogoPixLabel->move(50, 30);
    // For a brand id above 1 the logo is hidden, and onLoginPanelResize() then starts the fields
    // at the top and leaves no gap for it.
    const Velmar::IVelmarPreferences& prefs = mMainFormImplAction->preferences();
    if (prefs.coBrandId() > 1)
        mLogoPixLabel->hide();

    mAccountIdLabel = label("MainFormImpl::mAccountIdLabel", tr("%1 Account:").arg(coBrandName()));
    mAccountIdLineEdit = new QLineEdit(mLoginPanel);
    mAccountIdLineEdit->setObjectName(QStringLiteral("MainFormImpl::mAccountIdLineEdit"));
    mAccountIdLineEdit->resize(200, 23);
    mAccountIdLineEdit->setMaxLength(128);
    // With a validator set, QLineEdit emits returnPressed only for acceptable text, so Enter does
    // nothing while the address is incomplete.
    mAccountIdLineEdit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QString::fromLatin1(kAccountExpression)), mAccountIdLineEdit));
    mAccountIdLabel->setBuddy(mAccountIdLineEdit);
    mPasswordLabel = label("MainFormImpl::mPasswordLabel", tr("Password:"));
    mPasswordLineEdit = new QLineEdit(mLoginPanel);
    mPasswordLineEdit->setObjectName(QStringLiteral("MainFormImpl::mPasswordLineEdit"));
    mPasswordLineEdit->resize(200, 23);
    mPasswordLineEdit->setMaxLength(20);
    mPasswordLineEdit->setEchoMode(QLineEdit::Password);
    mPasswordLabel->setBuddy(mPasswordLineEdit);

    mChangeLoginStatusLabel = label("MainFormImpl::mChangeLoginStatusLabel", tr("Status:"));
    mLoginStatusButton = new QActiveButtonLabel(mLoginPanel, "MainFormImpl::mLoginStatusButton");
    mLoginStatusButton->setText(tr("Status Text"));
    mLoginStatusButton->setCursor(Qt::PointingHandCursor);
    {
        QPalette p = mLoginStatusButton->palette();
        p.setColor(QPalette::WindowText, QColor(51, 51, 51));
        mLoginStatusButton->setPalette(p);
    }
    connect(mLoginStatusButton, &QActiveLabel::clicked, this, &MainFormImpl::onLoginChangeStatusButtonClicked);

    mLoginMovie = label("MainFormImpl::mLoginMovie", QString());
    mLoginMovie->setFixedSize(60, 60);
    mLoginMovie->setAlignment(Qt::AlignCenter);
    if (QMovie* movie = mAppRes->movie(QStringLiteral("login_animation")))
    {
        setSkinMovie(mLoginMovie, movie);
        // Installed while the label is still not shown, so the first show event is what starts the
        // movie.
        mLoginMovie->installEventFilter(new MoviePlayedWhileShown(movie, mLoginMovie));
    }
    mLoginMovie->hide();
    mSigningStatusLabel = messageLabel("MainFormImpl::mSigningStatusLabel");

    mRememberMeCheckBox = new QCheckBox(tr("Remember my account information"), mLoginPanel);
    mRememberMeCheckBox->setObjectName(QStringLiteral("MainFormImpl::mRememberMeCheckBox"));
    mRememberMeCheckBox->setChecked(true);
    mRememberMeCheckBox->adjustSize();
    mSignMeInAutomaticallyCheckBox = new QCheckBox(tr("Sign me in automatically"), mLoginPanel);
    mSignMeInAutomaticallyCheckBox->setObjectName(QStringLiteral("MainFormImpl::mSignMeInAutomaticallyCheckBox"));
    mSignMeInAutomaticallyCheckBox->setChecked(true);
    mSignMeInAutomaticallyCheckBox->adjustSize();

    mLoginImageButton = imageButton(mLoginPanel, "MainFormImpl::mLoginImageButton", "btn_Login", QString());
    mLoginImageButton->setText(tr("Sign In"));
    mLoginImageButton->setEnabled(false);
    connect(mLoginImageButton, &QAbstractButton::clicked, this, &MainFormImpl::doLogin);
    mCancelLoginImageButton =
        imageButton(mLoginPanel, "MainFormImpl::mCancelLoginImageButton", "btn_Login", QString());
    mCancelLoginImageButton->setText(tr("Cancel"));
    mCancelLoginImageButton->setEnabled(false);
    mCancelLoginImageButton->hide();
    connect(mCancelLoginImageButton, &QAbstractButton::clicked, this, &MainFormImpl::doCancelLogin);

    mLoginStatusLabel = messageLabel("MainFormImpl::mLoginStatusLabel");
    mSignUpArrowLabel = arrow("MainFormImpl::mSignUpArrowLabel");
    mSignUpActiveLabel = link("MainFormImpl::mSignUpActiveLabel", tr("Don't have an account? Sign up here"));
    connect(mSignUpActiveLabel, &QActiveLabel::clicked, this, &MainFormImpl::regiserNewUser);
    mForgotPwdArrowLabel = arrow("MainFormImpl::mForgotPwdArrowLabel");
    mForgotPwdActiveLabel = link("MainFormImpl::mForgotPwdActiveLabel", tr("Forgot password?"));
    connect(mForgotPwdActiveLabel, &QActiveLabel::clicked, this, &MainFormImpl::onForgotPwdClicked);
    // Each of the three links has its bullet.
    mServiceStatusArrowLabel = arrow("MainFormImpl::mServiceStatusArrowLabel");
    mServiceStatusActiveLabel = link("MainFormImpl::mServiceStatusActiveLabel", tr("Service Status"));
    connect(mServiceStatusActiveLabel, &QActiveLabel::clicked, this,
            &MainFormImpl::onServiceStatusActiveLabelClicked);

    // Tab order follows the panel from top to bottom.
    QWidget::setTabOrder(mAccountIdLineEdit, mPasswordLineEdit);
    QWidget::setTabOrder(mPasswordLineEdit, mLoginStatusButton);
    QWidget::setTabOrder(mLoginStatusButton, mRememberMeCheckBox);
    QWidget::setTabOrder(mRememberMeCheckBox, mSignMeInAutomaticallyCheckBox);
    QWidget::setTabOrder(mSignMeInAutomaticallyCheckBox, mLoginImageButton);

    (void)background;
    connect(mLoginPanel, &QPanel::onResize, this, [this](QResizeEvent*) { onLoginPanelResize(); });

    // This also stacks the links, so it has to come after the status label, the account field and
    // all three links are created.
    setLoginStatusText(tr("Initializing..."));
    // The same preferences object is seen through two interfaces: the core one holds the account
    // and password, and the user one further down holds the sign-in status.
    const Velmar::IVelmarPreferences& core = mMainFormImplAction->preferences();
    if (!core.accountId().empty())
    {
        mAccountIdLineEdit->setText(QString::fromStdString(core.accountId()));
        mPasswordLineEdit->setText(QString::fromStdString(core.password()));
    }
    // The check boxes and fields are connected only after they have received their first values,
    // so filling the panel does not run the handlers. The Sign In button therefore stays disabled
    // until setLoginControlsEnabled(true) or an edit evaluates the fields.
    connect(mSignMeInAutomaticallyCheckBox, &QCheckBox::toggled, this,
            &MainFormImpl::signMeInAutomaticallyCheckBoxToggled);
    connect(mRememberMeCheckBox, &QCheckBox::toggled, this, &MainFormImpl::rememberMeCheckBoxToggled);
    const IUserPreferences& user = mMainFormImplAction->preferences();
    const int signInAs = user.loginAsStatus();
    // The stored index may not fit the table, and choice() would throw for it. With six entries 0
    // to 5 are accepted; a value such as 6 or -1 is ignored.
    if (signInAs >= 0 && signInAs < static_cast<int>(presenceChoices().size()))
        chooseSignInAs(signInAs);
    connect(mAccountIdLineEdit, &QLineEdit::textChanged, this, &MainFormImpl::onLoginEditTextChanged);
    connect(mPasswordLineEdit, &QLineEdit::textChanged, this, &MainFormImpl::onLoginEditTextChanged);
    connect(mAccountIdLineEdit, &QLineEdit::returnPressed, this, &MainFormImpl::onAccountIdLineEditReturnPresses);
    connect(mPasswordLineEdit, &QLineEdit::returnPressed, this, &MainFormImpl::onPasswordLineEditReturnPresses);
    // Gives the widgets their places at once, without waiting for the first resize event.
    onLoginPanelResize();
}

// Computes all positions anew from the panel width and the current widget sizes, so it can be
// called at any time once the panel is built. It also takes back the Cancel button's shift made by
// setSigningStatusText().
void MainFormImpl::onLoginPanelResize()
{
    if (!mLoginPanel || !mAccountIdLineEdit)
        return;
    const int w = mLoginPanel->width();
    auto centre = [w](QWidget* widget) { widget->move((w - widget->width()) / 2, widget->y()); };
    // From the top: logo, account, password, status, animation and progress,
    // check boxes, Sign In; each a few pixels below the one before.
    int y = 30;
    mLogoPixLabel->move(mLogoPixLabel->x(), y);
    centre(mLogoPixLabel);
    // isVisibleTo() tells whether the logo would be seen if the panel were shown. isVisible()
    // would be false whenever the panel itself is hidden, and the fields would then be laid over
    // the logo.
    if (mLogoPixLabel->isVisibleTo(mLoginPanel))
        y += mLogoPixLabel->height() + 18;
    // The labels, fields and check boxes share this left edge: on a panel 240 wide with a field
    // 200 wide it is 20.
    const int x = (w - mAccountIdLineEdit->width()) / 2;
    mAccountIdLabel->move(x, y);
    y += mAccountIdLabel->height() + 3;
    mAccountIdLineEdit->move(x, y);
    y += mAccountIdLineEdit->height() + 8;
    mPasswordLabel->move(x, y);
    y += mPasswordLabel->height() + 3;
    mPasswordLineEdit->move(x, y);
    y += mPasswordLineEdit->height() + 10;
    mChangeLoginStatusLabel->adjustSize();
    mChangeLoginStatusLabel->move(x, y);
    mLoginStatusButton->adjustSize();
    // Centres the button on the label's line: with a label 16 high and a button 20 high it starts
    // 2 pixels above the label.
    mLoginStatusButton->move(x + mChangeLoginStatusLabel->width() + 3,
                             y + (mChangeLoginStatusLabel->height() - mLoginStatusButton->height()) / 2);
    y += std::max(mChangeLoginStatusLabel->height(), mLoginStatusButton->height()) + 12;
    // While signing in, the animation and the progress line take the place of
    // the check boxes.
    mLoginMovie->move((w - mLoginMovie->width()) / 2, y);
    // The width limit has to be set before adjustSize(), so that a long text wraps inside the
    // panel and the height used further down is right.
    mSigningStatusLabel->setMaximumWidth(w - 10);
    mSigningStatusLabel->adjustSize();
    mSigningStatusLabel->move((w - mSigningStatusLabel->width()) / 2, y + mLoginMovie->height() + 4);
    mRememberMeCheckBox->move(x, y);
    mSignMeInAutomaticallyCheckBox->move(x, y + mRememberMeCheckBox->height() + 4);
    const int buttonY = y + mLoginMovie->height() + 4 + mSigningStatusLabel->height() + 8;
    mLoginImageButton->move((w - mLoginImageButton->width()) / 2, buttonY);
    // Both buttons share one place, because setSigningInProgress() shows one or the other.
    mCancelLoginImageButton->move(mLoginImageButton->x(), buttonY);
    mLoginStatusLabel->setMaximumWidth(w - 10);
    mLoginStatusLabel->adjustSize();
    mLoginStatusLabel->move((w - mLoginStatusLabel->width()) / 2, buttonY + mLoginImageButton->height() + 12);
    // Comes last, since the links are stacked under the status label placed just above.
    stackLoginLinks();
}

void MainFormImpl::stackLoginLinks()
{
    const int w = mLoginPanel->width();
    // Under the fields when the links fit there; further left when the
    // widest would be cut (the sign-up text in a bold font does not fit the
    // default width otherwise).
    int widest = 0;
    // Measured from the text and not from the widget width, which may have been cut by an earlier
    // call.
    for (QActiveLabel* link : {mSignUpActiveLabel, mForgotPwdActiveLabel, mServiceStatusActiveLabel})
        widest = std::max(widest, link->fontMetrics().horizontalAdvance(link->text()) + 4);
    // The 19 pixels are the bullet's column and 9 is the margin on each side. On a panel 240 wide
    // with fields at 20, a widest link of 180 allows 240 - 9 - 19 - 180 = 32, so the links stay at
    // 20; one of 220 gives -8, and they go to the least value, 9.
    const int x = std::max(9, std::min(mAccountIdLineEdit->x(), w - 9 - 19 - widest));
    int y = mLoginStatusLabel->y() + (mLoginStatusLabel->isVisibleTo(mLoginPanel) ? mLoginStatusLabel->height() : 0) + 8;
    for (QActiveLabel* link : {mSignUpActiveLabel, mForgotPwdActiveLabel, mServiceStatusActiveLabel})
    {
        // A link wider than the panel is cut with an ellipsis (its tool tip
        // keeps the whole text).
        const int room = std::max(40, w - (x + 19) - 9);
        // Back to the full width first, so that a link cut on a narrow panel grows again on a
        // wider one. On a panel 240 wide with x at 9 the room is 240 - 28 - 9 = 203.
        link->adjustSize();
        if (link->width() > room)
            link->resize(room, link->height());
        link->setToolTip(link->text());
        link->move(x + 19, y);
        y += link->height() + 1;
    }
    mSignUpArrowLabel->move(x, mSignUpActiveLabel->y() + 3);
    mForgotPwdArrowLabel->move(x, mForgotPwdActiveLabel->y() + 3);
    mServiceStatusArrowLabel->move(x, mServiceStatusActiveLabel->y() + 3);
}

// ---- signing in -------------------------------------------------------------------

void MainFormImpl::doLogin()
{
    // Locks the panel before anything else, so that a second click or Enter cannot start another
    // sign-in.
    setLoginControlsEnabled(false);
    setLoginStatusText(QString());
    // Blanks around the account are dropped, but the password is passed exactly as typed, since a
    // blank may be part of it.
    signIn(mAccountIdLineEdit->text().trimmed(), mPasswordLineEdit->text(), mRememberMeCheckBox->isChecked(),
           mSignMeInAutomaticallyCheckBox->isChecked());
}

void MainFormImpl::signIn(const QString& account, const QString& password, bool remember, bool automatic)
{
    Preferences& prefs = mMainFormImplAction->preferences();
    Velmar::IVelmarPreferences& core = prefs;
    IUserPreferences& user = prefs;
    const std::string id = account.toStdString();
    // Has to run before setAccountId(), which replaces the stored id compared here. Case does not
    // count: "Ann" after "ann" is the same account and keeps its settings, while another account
    // starts with fresh ones.
    if (QString::fromStdString(core.accountId()).compare(account, Qt::CaseInsensitive) != 0)
        user.resetUserSettings();
    core.setAccountId(id, remember);
    if (ControlApi* control = controlApi())
        control->notifyAccount(account.toLower());
    core.setPassword(password.toStdString(), remember);
    user.setSignMeInAutomatically(automatic);
    startSignIn();
}

// Takes the credentials from outside the panel. Null is treated as empty, and both values are
// stored with the remember flag and automatic sign-in switched on, whatever the check boxes show.
void MainFormImpl::setLoginCredentials(const char* user, const char* password)
{
    Preferences& prefs = mMainFormImplAction->preferences();
    static_cast<Velmar::IVelmarPreferences&>(prefs).setAccountId(user ? user : "", true);
    if (ControlApi* control = controlApi())
        control->notifyAccount(QString::fromUtf8(user ? user : ""));
    static_cast<Velmar::IVelmarPreferences&>(prefs).setPassword(password ? password : "", true);
    static_cast<IUserPreferences&>(prefs).setSignMeInAutomatically(true);
    // Before the panel is built there are no fields to fill; buildLoginPanel() then reads the
    // values from the preferences stored above.
    if (mAccountIdLineEdit)
    {
        mAccountIdLineEdit->setText(QString::fromUtf8(user ? user : ""));
        mPasswordLineEdit->setText(QString::fromUtf8(password ? password : ""));
    }
    testReport(QStringLiteral("credentials ") + QString::fromUtf8(user ? user : ""));
    // The window may already wait at the sign-in panel.
    if (!isSignedIn() && mLoginControlsEnabled && !mSignInStageInProgress)
        QTimer::singleShot(0, this, &MainFormImpl::proceedToSignIn);
}

// Needs the core and the built panel. The check boxes make way for the animation and the progress
// line, which occupy the same place.
void MainFormImpl::startSignIn()
{
    setLoginControlsEnabled(false);
    mRememberMeCheckBox->hide();
    mSignMeInAutomaticallyCheckBox->hide();
    mLoginMovie->show();
    // mSigningText keeps the untranslated text, while the label gets the translated one.
    mSigningText = QStringLiteral("Signing In...");
    setSigningStatusText(tr("Signing In..."));
    mSigningStatusLabel->show();
    mCore->login();
    setSigningInProgress(true);
    mStatusPixLabel->setToolTip(accountIdText());
}

// Only asks the core to log out: the fields stay locked and the progress line stays visible until
// setLoginControlsEnabled(true) is called. Cancel is disabled first, so the request is not sent
// twice.
void MainFormImpl::doCancelLogin()
{
    mCancelLoginImageButton->setEnabled(false);
    mCore->logout();
    mSigningText = QStringLiteral("Cancel signing in...");
    setSigningStatusText(tr("Cancel signing in..."));
}

// Swaps Sign In and Cancel. Enabling Cancel here also undoes the disabling done by doCancelLogin()
// during an earlier attempt.
void MainFormImpl::setSigningInProgress(bool on)
{
    mLoginImageButton->setVisible(!on);
    mCancelLoginImageButton->setEnabled(on);
    mCancelLoginImageButton->setVisible(on);
}

void MainFormImpl::setSigningStatusText(const QString& text)
{
    mSigningStatusLabel->setText(text);
    mSigningStatusLabel->setMaximumWidth(mLoginPanel->width() - 10);
    mSigningStatusLabel->adjustSize();
    mSigningStatusLabel->move((mLoginPanel->width() - mSigningStatusLabel->width()) / 2, mSigningStatusLabel->y());
    // Cancel is only ever pushed down here. With the text at 300 and 32 high, a button at 320
    // moves to 338; when the text shrinks to 16 it stays at 338 until the next full layout.
    mCancelLoginImageButton->move(mCancelLoginImageButton->x(),
                                  std::max(mCancelLoginImageButton->y(),
                                           mSigningStatusLabel->y() + mSigningStatusLabel->height() + 6));
}

void MainFormImpl::setLoginStatusText(const QString& text, bool)
{
    mLoginStatusLabel->setMaximumWidth(mLoginPanel->width() - 10);
    mLoginStatusLabel->setText(text);
    // An empty text hides the label and returns early, so the links keep their places until they
    // are stacked again.
    if (text.isEmpty())
    {
        mLoginStatusLabel->hide();
        return;
    }
    mLoginStatusLabel->adjustSize();
    mLoginStatusLabel->move((mLoginPanel->width() - mLoginStatusLabel->width()) / 2, mLoginStatusLabel->y());
    mLoginStatusLabel->show();
    stackLoginLinks();
}

// Switches between the locked panel of a running sign-in and the waiting one. Passing true also
// clears the SignedIn flag, so it must not be used to unlock the fields while a session is meant
// to go on.
void MainFormImpl::setLoginControlsEnabled(bool on)
{
    mLoginControlsEnabled = on;
    for (QWidget* w : std::initializer_list<QWidget*>{mAccountIdLineEdit, mPasswordLineEdit, mLoginStatusButton,
                                                       mRememberMeCheckBox, mSignMeInAutomaticallyCheckBox})
        w->setEnabled(on);
    // Item 267 is looked up in both the file and the tray menu and follows the state of the Sign
    // In button; either menu may lack it.
    for (QMenu* menu : {mFileMenu, mTrayMenu})
        if (QAction* item = menuItem(267, menu))
            item->setEnabled(on);
    if (on)
    {
        setSigningInProgress(false);
        mLoginMovie->hide();
        mSigningStatusLabel->hide();
        mRememberMeCheckBox->show();
        mSignMeInAutomaticallyCheckBox->show();
        mSigningText.clear();
        setSigningStatusText(QString());
        // Narrows the enabling done above: Sign In and item 267 stay enabled only if both fields
        // are filled. It works because mLoginControlsEnabled was set at the top; otherwise the
        // handler would return at once.
        onLoginEditTextChanged();
        mLoginImageButton->setFocus();
        mStateFlags &= ~SignedIn;
    }
    else
        mLoginImageButton->setEnabled(false);
    mSignUpActiveLabel->setEnabled(on);
    mForgotPwdActiveLabel->setEnabled(on);
    mDialogs->optionsDisableLogoutUserSetting(!isSignedIn());
    mDialogs->closeResetPassword();
}

void MainFormImpl::onLoginEditTextChanged(const QString&)
{
    // Text set by the program during a sign-in, as in setLoginCredentials(), must not enable Sign
    // In again.
    if (!mLoginControlsEnabled)
        return;
    const bool filled = !mAccountIdLineEdit->text().isEmpty() && !mPasswordLineEdit->text().isEmpty();
    mLoginImageButton->setEnabled(filled);
    for (QMenu* menu : {mFileMenu, mTrayMenu})
        if (QAction* item = menuItem(267, menu))
            item->setEnabled(filled);
}

// Together with rememberMeCheckBoxToggled() this keeps one rule: automatic sign-in implies
// remembering the account. Each handler acts on one direction only, and toggled is emitted only on
// a change, so the two do not call each other endlessly.
void MainFormImpl::signMeInAutomaticallyCheckBoxToggled(bool on)
{
    if (on)
        mRememberMeCheckBox->setChecked(true);
}

void MainFormImpl::rememberMeCheckBoxToggled(bool on)
{
    if (!on)
        mSignMeInAutomaticallyCheckBox->setChecked(false);
}

// A disabled Sign In button means that a field is still empty or the panel is locked, so Enter
// moves on to the password. Otherwise the button is clicked visibly, which leads to doLogin(). The
// password field does the same in the other direction.
void MainFormImpl::onAccountIdLineEditReturnPresses()
{
    if (!mLoginImageButton->isEnabled())
        mPasswordLineEdit->setFocus();
    else
        mLoginImageButton->animateClick();
}

void MainFormImpl::onPasswordLineEditReturnPresses()
{
    if (!mLoginImageButton->isEnabled())
        mAccountIdLineEdit->setFocus();
    else
        mLoginImageButton->animateClick();
}

void MainFormImpl::onLoginChangeStatusButtonClicked()
{
    // popup() expects screen coordinates; the point is the lower left corner of the button, so the
    // menu opens right under it.
    mLoginStatusMenu->popup(mLoginStatusButton->mapToGlobal(QPoint(0, mLoginStatusButton->height())));
}

void MainFormImpl::onChangeStatusButtonClicked()
{
    mStatusMenu->popup(mDisplayNameStatusButton->mapToGlobal(QPoint(0, mDisplayNameStatusButton->height())));
}

void MainFormImpl::doChangeDispalyName()
{
    mDialogs->openOptions(1);
}

void MainFormImpl::regiserNewUser()
{
    mDialogs->openSignUp();
}

void MainFormImpl::onForgotPwdClicked()
{
    mDialogs->openResetPassword();
}

void MainFormImpl::onServiceStatusActiveLabelClicked()
{
    openWebPage(webAddresses(mMainFormImplAction->preferences()).serviceStatus);
}

// ---- signed in and out ---------------------------------------------------------------

void MainFormImpl::showSignedInView()
{
    setSignedInMenusEnabled(true);
    mStateFlags |= SignedIn;
    mMainConsolePanel->show();
    mLoginPanel->hide();
    if (mContactParentPanel)
        mContactParentPanel->show();
    // clear() emits textChanged, but onLoginEditTextChanged() ignores it while the controls are
    // locked. After signing out the user finds empty fields.
    if (!mRememberMeCheckBox->isChecked())
    {
        mAccountIdLineEdit->clear();
        mPasswordLineEdit->clear();
    }
}

// ---- presence ---------------------------------------------------------------------------

void MainFormImpl::setStatus(const PresenceEntry& entry)
{
    // The core receives the code and the untranslated text, so what it is told does not depend on
    // the language of the window; only the line beside the name is translated.
    if (mCore)
        mCore->setStatus(entry.code, entry.text.toLocal8Bit().toStdString());
    mCurrentStatus = entry;
    // If the skin has no such picture, the previous icon stays.
    if (QPixmap* icon = pixmap(entry.icon.toLatin1().constData()))
        mStatusPixLabel->setPixmap(skinPixmapForScreens(*icon));
    mStatusText = entry.text;
    setStatusSubText(tr(entry.text.toUtf8().constData()));
    // The tray icon's name is optional; an entry without one leaves the tray as it is.
    if (entry.trayIcon && mTrayIcon)
        if (QPixmap* tray = pixmap(entry.trayIcon))
            mTrayIcon->setIcon(*tray, true);
    mDialogs->updateAllIMFormsStatus();
}

// Keeps the first saved status and returns false if there is one already, so that a second call
// while away cannot replace the user's own choice with the away status.
bool MainFormImpl::saveCurrentStatus()
{
    if (mSavedStatus)
        return false;
    mSavedStatus = std::make_unique<PresenceEntry>(mCurrentStatus);
    return true;
}

bool MainFormImpl::restoreSavedStatus()
{
    if (!mSavedStatus)
        return false;
    // Copied out because reset() destroys the entry. The saved status is already empty when
    // setStatus() runs, so anything called from there sees the idle period as over.
    const PresenceEntry saved = *mSavedStatus;
    mSavedStatus.reset();
    setStatus(saved);
    return true;
}

// A timer already running is left alone, since starting it again would replace the longer wait
// chosen by onAppIdleTimeoutTimer().
void MainFormImpl::startIdleTimerWhenAllowed()
{
    if (mIdleWatch && !mIdleTimer->isActive())
        mIdleTimer->start(1000);
}

// The common path of the status menu and the idle timer. Only index 0 keeps the full-screen check
// running; any other choice stops it.
void MainFormImpl::applyPresenceChoice(int index)
{
    setStatus(choice(index));
    if (index == 0)
        startCheckFullScreenTimer();
    else
        stopCheckFullScreenTimer();
    // Invisible stops the idle timer, so idleness cannot turn it into away. Away, index 3, falls
    // to the default and leaves the timer alone, because onAppIdleTimeoutTimer() comes through
    // here itself and sets the next wait afterwards.
    switch (index)
    {
    case 0:
    case 1:
    case 2:
    case 4:
        startIdleTimerWhenAllowed();
        break;
    case 5:
        mIdleTimer->stop();
        break;
    default:
        break;
    }
}

void MainFormImpl::onChangeStatusAvailable() { applyPresenceChoice(0); }
void MainFormImpl::onChangeStatusHappyToTalk() { applyPresenceChoice(1); }
void MainFormImpl::onChangeWorking() { applyPresenceChoice(2); }
void MainFormImpl::onChangeAway() { applyPresenceChoice(3); }
void MainFormImpl::onChangeDND() { applyPresenceChoice(4); }
void MainFormImpl::onChangeInvisible() { applyPresenceChoice(5); }

// Changes no current presence: it remembers the entry for signing in, stores its index and updates
// the button and the menu marks. The index must be valid, as choice() throws otherwise.
void MainFormImpl::chooseSignInAs(int index)
{
    mLoginAsStatus = choice(index);
    mLoginStatusButton->setText(tr(mLoginAsStatus.text.toUtf8().constData()));
    mLoginStatusButton->adjustSize();
    static_cast<IUserPreferences&>(mMainFormImplAction->preferences()).setLoginAsStatus(index);
    // The items carry 258 plus the index as data, so index 2 marks the item with 260 and clears
    // the others. Items that cannot be checked are passed over, and without a menu the list is
    // empty.
    for (QAction* item : mLoginStatusMenu ? mLoginStatusMenu->actions() : QList<QAction*>())
        if (item->isCheckable())
            item->setChecked(item->data().toInt() == 258 + index);
}

void MainFormImpl::onLoginChangeStatusAvailable() { chooseSignInAs(0); }
void MainFormImpl::onLoginChangeStatusHappyToTalk() { chooseSignInAs(1); }
void MainFormImpl::onLoginChangeWorking() { chooseSignInAs(2); }
void MainFormImpl::onLoginChangeAway() { chooseSignInAs(3); }
void MainFormImpl::onLoginChangeDND() { chooseSignInAs(4); }
void MainFormImpl::onLoginChangeInvisible() { chooseSignInAs(5); }

void MainFormImpl::onAppIdleTimeoutTimer()
{
    // No one can reach the limit sooner than the time it still lacks: the
    // check sleeps until then. Only while the status is away for idleness does
    // it look every second, to bring the status back as soon as the user is.
    constexpr int kAwayCheckMs = 1000;
    const int idle = idleMilliseconds();
    // An idle time of zero or less counts as an active user. Restoring does nothing when no status
    // was saved, so it can be called on each such pass.
    if (idle <= 0 || idle < mIdleLimitMs)
    {
        restoreSavedStatus();
        // With a limit of 300000 ms and 120000 already idle, the next check comes in 180000 ms. At
        // 299500 only 500 are lacking, and the wait is raised to 1000.
        mIdleTimer->start(std::max(kAwayCheckMs, mIdleLimitMs - std::max(idle, 0)));
        return;
    }
    const IUserPreferences& user = mMainFormImplAction->preferences();
    // The user is not set away during a call, nor a second time while a saved status shows that it
    // has already been done.
    if (!(mCore && mCore->isInCall()) && user.awayWhenIdle() && !mSavedStatus)
    {
        // The order matters: onChangeAway() overwrites mCurrentStatus, so saving after it would
        // keep the away status itself.
        saveCurrentStatus();
        onChangeAway();
    }
    // The condition covers both parts of the "or". While away or in a call the check runs every
    // second, so a call's end is noticed soon; when the user does not want to be set away, it
    // sleeps for a whole limit.
    mIdleTimer->start(mSavedStatus || (mCore && mCore->isInCall()) ? kAwayCheckMs : mIdleLimitMs);
}

// An empty text stays empty, so that no bare pair of parentheses appears beside the name.
void MainFormImpl::setStatusSubText(const QString& text)
{
    mStatusSubText = text.isEmpty() ? QString() : QStringLiteral("(") + text + QStringLiteral(")");
    updateDisplayNameButton();
}

void MainFormImpl::updateDisplayNameButton()
{
    // The status may be set before the button is built; the text is kept in mStatusSubText and
    // used on a later update.
    if (!mDisplayNameStatusButton)
        return;
    mDisplayNameStatusButton->setSubText(QStringLiteral(" ") + mStatusSubText);
    mDisplayNameStatusButton->setSubTextColor(QColor(128, 128, 128));
    mDisplayNameStatusButton->setText(mDisplayName);
    mDisplayNameStatusButton->adjustSize();
    mDialogs->updateAllIMFormsStatus();
}

// mCurrentStatus is left untouched, so the presence chosen before the call is still known and can
// be shown again afterwards.
void MainFormImpl::showOwnCallStatus()
{
    // Calls begin ringing (ours at the other side, or theirs here): the user
    // is in a call only once one is connected.
    if (mCallConnected)
    {
        mStatusText = QStringLiteral("In Call");
        setStatusSubText(tr("In Call"));
    }
    else
    {
        mStatusText = QStringLiteral("Ringing");
        setStatusSubText(tr("Ringing"));
    }
    mDialogs->updateAllIMFormsStatus();
}

void MainFormImpl::setInCallState()
{
    for (int id : {288, 279})
        if (QAction* item = menuItem(id))
            item->setEnabled(false);
    emit incallSwitch(true);
    if (QPixmap* icon = pixmap("icon_status_onPhone_16x16"))
        mStatusPixLabel->setPixmap(skinPixmapForScreens(*icon));
    showOwnCallStatus();
    if (mTrayIcon)
    {
        // Without a core or an audio control the microphone counts as not muted, and the ordinary
        // sequence is played.
        Velmar::IAudioControl* audio = mCore ? mCore->audioControl() : nullptr;
        mTrayIcon->setAnimation(audio && audio->isMicMuted() ? mMutedSequence.get() : mIncomingSequence.get());
        mTrayIcon->startAnimation(1000, 0, true);
    }
    if (mGeneralBuddyTreeView)
        mGeneralBuddyTreeView->clearFocus();
}

// A buddy on the phone gets the phone icon whatever the status says. Otherwise the codes match the
// table above: 2 and 4 share the busy icon, and 5, like any unknown code, looks offline.
// Forwarding is shown only for an offline buddy.
QPixmap* MainFormImpl::buddyStatusPixmap(const Velmar::BuddyInfo& buddy) const
{
    if (buddy.callStatus() == 1)
        return pixmap("icon_status_onPhone_16x16");
    switch (buddy.status())
    {
    case 0:
        return pixmap(buddy.callForwarding() ? "icon_status_forwarded_16x16" : "icon_status_offline_16x16");
    case 1:
        return pixmap("icon_status_available_16x16");
    case 2:
    case 4:
        return pixmap("icon_status_busy_16x16");
    case 3:
        return pixmap("icon_status_idle_16x16");
    case 6:
        return pixmap("icon_status_ghostBuddy_16x16");
    default:
        return pixmap("icon_status_offline_16x16");
    }
}

QString MainFormImpl::accountIdText() const
{
    const Velmar::IVelmarPreferences& prefs = mMainFormImplAction->preferences();
    return QString::fromStdString(prefs.accountId());
}

// The stored callback also serves as the busy mark: as long as it is set, further requests are
// answered with false at once. It has to be emptied when the result is delivered, and done must be
// callable, since the refusal calls it directly.
void MainFormImpl::changePasswordAsync(const QString& newPassword, std::function<void(bool)> done)
{
    // One change at a time: a second ask while one runs is refused.
    if (!mCore || mPasswordChangeDone)
    {
        done(false);
        return;
    }
    // Stored before the core is asked, so that even an immediate answer finds the callback.
    mPasswordChangeDone = std::move(done);
    mCore->changePasswordAsync(newPassword.toLocal8Bit().toStdString());
}

bool MainFormImpl::changePassword(const QString& newPassword)
{
    if (!mCore)
        return false;
    std::string cookie;
    // Zero means success. On any other result the method leaves early and the existing cookie is
    // kept.
    if (mCore->changePassword(newPassword.toLocal8Bit().toStdString(), cookie) != 0)
        return false;
    // The password change yields a new cookie value, which replaces "VelmarId" for the core's web
    // domain.
    Velmar::setCookie(Velmar::makeWebUrl(mCore->webDomain().c_str()), "VelmarId", cookie);
    return true;
}
