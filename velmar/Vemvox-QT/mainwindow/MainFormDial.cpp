// The dial box and the dial pad of the main window: what a typed target is
// (e-mail address, telephone number, SIP address, emergency number, keyword)
// and which core call it makes, the dial history, the digits dialled after a
// pause, the twelve keys of the pad and its slide.
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/app/TestReport.h"
#include "velmar/Vemvox-QT/control/ControlApi.h"
#include "velmar/Vemvox-QT/mainwindow/CallRows.h"
#include "velmar/Vemvox-QT/mainwindow/MonitorPanel.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/VelmarDoc.h"
#include "velmar/clientDriver/basaltrpc/Basalt.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// Full height of the open pad. It is no multiple of the 5-pixel slide step, so slideDialPad
// reaches it by clamping: 95, 100, then 101.
constexpr int kDialPadHeight = 101;

// The key's DTMF code and key-tone sound; code -1 for other characters.
struct KeyTone
{
    // 0 to 9 for the digits, 10 for the star, 11 for the hash; a negative value makes dialPadKey
    // ignore the character.
    int code;
    int sound;
};

// '1' to '9' are computed: '5' gives code 5 and sound 206 + 5 = 211. '0' has its own case because
// its sound, 219, does not follow that row.
KeyTone keyTone(char key)
{
    switch (key)
    {
    case '*':
        return {10, 216};
    case '#':
        return {11, 217};
    case '0':
        return {0, 219};
    default:
        if (key >= '1' && key <= '9')
            return {key - '0', 206 + (key - '0')};
        return {-1, 0};
    }
}

// isDigit also accepts digits outside ASCII. Those become 0 in toLatin1, for which keyTone returns
// code -1, so they make no tone.
bool isDialKey(QChar c)
{
    return c.isDigit() || c == QLatin1Char('*') || c == QLatin1Char('#');
}

// Splits at the first `sep`: the part before, the part after (empty without one).
std::pair<std::string, std::string> splitOnce(const std::string& text, char sep)
{
    // Only the first separator counts, later ones stay in the second part: "a;b=1;c" splits at ';'
    // into "a" and "b=1;c".
    const std::size_t at = text.find(sep);
    if (at == std::string::npos)
        return {text, std::string()};
    return {text.substr(0, at), text.substr(at + 1)};
}

std::string trimmed(const std::string& s)
{
    return QString::fromUtf8(s.c_str()).trimmed().toUtf8().toStdString();
}

} // namespace

// Null until buildDialControls has made the combo box, so callers test the result or the combo box
// first.
QLineEdit* MainFormImpl::dialBox() const
{
    return mDialComboBox ? mDialComboBox->lineEdit() : nullptr;
}

// ---- classification and calls ----------------------------------------------------------

void MainFormImpl::dial(const QString& input)
{
    // The tests below run from address to number to SIP address, and the first match makes the
    // call and returns. What is left over is an emergency number, a keyword or an error.
    if (!mCore)
        return;
    const QString text = input.trimmed();
    // Looked up once, before anything is inserted; the branches and the keyword search use this
    // answer to keep a repeated target from being listed twice.
    const bool known = dialHistoryContains(text);
    const std::string utf8 = text.toUtf8().toStdString();
    auto [head, tail] = splitOnce(utf8, ';');
    tail = trimmed(tail);
    IUserPreferences& user = mMainFormImplAction->preferences();
    testReport(QStringLiteral("dial ") + text);

    // An address takes no parameter but an extension; with another one it
    // would call nobody, so it is refused like any text that is no target.
    const bool emailParameterOk = tail.empty() || splitOnce(tail, '=').first == "ext";
    // "ann@host;ext=12" calls "ann@host" with extension "12"; a bare "ext" without '=' gives an
    // empty extension, the same as none.
    if (Velmar::isValidEmail(head.c_str()) && emailParameterOk)
    {
        if (!known)
            addToDialHistory(text);
        user.addDialedNumber(utf8);
        mCore->callEmail(head, tail.empty() ? std::string() : splitOnce(tail, '=').second);
        mLastCalledTarget = text;
        return;
    }
    std::string digits, postDial;
    int pauses = 0;
    // The parser gets the whole text, not the part before ';'. Result 1 is a number that can be
    // called; 2 is tested further down as an emergency number.
    if (text.size() < 128 && Velmar::parsePhoneNumber(utf8.c_str(), &digits, &postDial, &pauses) == 1)
    {
        // Digits behind a pause are not part of the call. They are kept here and sent one by one
        // by onNumberPauseTimeout.
        if (pauses != 0 && !postDial.empty())
        {
            mPostDialDigits = QString::fromStdString(postDial);
            mPauseCount = pauses;
        }
        if (!known)
            addToDialHistory(text);
        user.addDialedNumber(utf8);
        mCore->callNumber(digits);
        // Holds the bare number, without the digits kept for after the pause; the history above
        // keeps the text as typed.
        mLastCalledTarget = QString::fromStdString(digits);
        return;
    }
    if (Velmar::isValidUri(head.c_str(), "sip"))
    {
        if (!known)
            addToDialHistory(text);
        user.addDialedNumber(utf8);
        if (!tail.empty())
        {
            // "sip:ann@host;transport=tcp" passes the name "transport" and the value "tcp";
            // without a parameter both are empty.
            auto [name, value] = splitOnce(tail, '=');
            mCore->callUri(head, name, value);
        }
        else
            mCore->callUri(head, std::string(), std::string());
        mLastCalledTarget = QString::fromUtf8(utf8.c_str());
        return;
    }

    ControlApi* control = controlApi();
    if (control)
        control->notifyInvalidCallTarget();
    // With a client attached to the control interface, the notification above is the whole answer:
    // no box opens and no keyword search starts.
    const bool attached = control && control->clientCount() > 0;
    // Asked before the keyword test, so that an emergency number is never looked up as a keyword.
    if (Velmar::parsePhoneNumber(utf8.c_str()) == 2)
    {
        if (!attached)
            showInfoBox(tr("This service does not support emergency number."));
    }
    else if (!attached)
    {
        if (Velmar::isValidKeyword(utf8.c_str()))
            startKeywordSearch(text, known);
        else
            showInfoBox(tr("Not a valid email address or phone number.\r\nPlease try again."));
    }
    // Reached only when no call was made directly, a started keyword search included; the text
    // stays in the box to be corrected.
    if (mDialComboBox)
        mDialComboBox->setFocus();
}

void MainFormImpl::showInfoBox(const QString& text)
{
    // Window-modal and not waited for: the pump and the window go on.
    auto* box = new QMessageBox(QMessageBox::Information, windowTitle(), text, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("MainFormImpl::mInfoBox"));
    // Qt deletes the box once it is closed, so no pointer to it is kept and several boxes may be
    // open at once.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// The service resolves a keyword over the network: that runs on a worker with a
// service proxy of its own, and the answer comes back to the window as a
// queued call.
void MainFormImpl::startKeywordSearch(const QString& text, bool known)
{
    if (!mWorkers)
    {
        mWorkers = std::make_unique<QThreadPool>();
        // One thread runs the searches one after another, so their answers are queued in the order
        // in which the keywords were dialled.
        mWorkers->setMaxThreadCount(1);
    }
    // The job holds this as a plain pointer, so the core has to outlive every search still running
    // or waiting in the pool.
    Velmar::VelmarDoc* core = mCore;
    const std::string keyword = text.toUtf8().toStdString();
    // The proxy is made here: making one reads the preferences, which belong
    // to the GUI thread.
    std::shared_ptr<Velmar::Basalt> proxy(core->createServiceProxy());
    // The worker only carries this pointer along and never looks through it. It is tested in the
    // queued call, on the GUI thread, where the window is destroyed.
    QPointer<MainFormImpl> self(this);
    mWorkers->start([self, core, proxy, keyword, text, known] {
        Velmar::KeywordSearchResult result;
        // A missing proxy counts as a failed search, and the core is then not asked.
        const bool ok = proxy && core->searchKeyword(keyword, result, proxy.get());
        // The result lives on the worker's stack, so what the window needs is copied out before
        // the job ends.
        const int kind = result.matchedItems;
        const QString uri = QString::fromStdString(result.sipUri);
        // The application object is the context because it belongs to the GUI thread and, unlike
        // the window, can be named from the worker without asking whether the window still exists.
        // If the window is gone, the answer is dropped.
        QMetaObject::invokeMethod(
            qApp,
            [self, text, known, ok, kind, uri] {
                if (self)
                    self->onKeywordSearchDone(text, known, ok, kind, uri);
            },
            Qt::QueuedConnection);
    });
}

void MainFormImpl::onKeywordSearchDone(const QString& text, bool known, bool ok, int kind, const QString& uri)
{
    // A search that failed ends silently; only one that succeeded without a match of kind 1 shows
    // the box below. The core is tested again because time has passed since dial.
    if (!ok || !mCore)
        return;
    if (kind != 1)
    {
        showInfoBox(tr("The dialed keyword is not found."));
        return;
    }
    // The history receives the keyword as typed, and only after a match; the call and
    // mLastCalledTarget use the SIP address it resolved to.
    if (!known)
        addToDialHistory(text);
    mCore->callUri(uri.toStdString(), std::string(), std::string());
    mLastCalledTarget = uri;
}

void MainFormImpl::callBuddy(const std::string& id)
{
    if (!mCore)
        return;
    // Only typed text is cleared. While mDialUserText is false the box shows the hint, which has
    // to stay.
    if (mDialUserText && dialBox())
        dialBox()->clear();
    mCore->callBuddy(id);
    mLastCalledTarget = QString::fromStdString(id);
}

// ---- history and hint ------------------------------------------------------------------

bool MainFormImpl::dialHistoryContains(const QString& text) const
{
    if (!mDialComboBox)
        return false;
    for (int i = mDialComboBox->count() - 1; i >= 0; --i)
        if (mDialComboBox->itemText(i) == text)
            return true;
    return false;
}

void MainFormImpl::addToDialHistory(const QString& text)
{
    if (!mDialComboBox)
        return;
    // Inserting must not replace what the box shows.
    QLineEdit* edit = dialBox();
    const QString shown = edit->text();
    // Silences the combo box alone; the edit is a separate object and still reports a change of
    // its text. The earlier state is put back afterwards, so an outer block stays in force.
    const bool wasBlocked = mDialComboBox->blockSignals(true);
    mDialComboBox->insertItem(0, text);
    edit->setText(shown);
    mDialComboBox->blockSignals(wasBlocked);
}

void MainFormImpl::showDialHint()
{
    QLineEdit* edit = dialBox();
    if (!edit)
        return;
    // Blocked so that the textChanged slots do not take the hint for typing. mDialUserText is
    // false before signals flow again and before the buttons are updated.
    const bool wasBlocked = edit->blockSignals(true);
    edit->setText(tr("Enter phone number or Email"));
    mDialUserText = false;
    edit->blockSignals(wasBlocked);
    setDialHintLook(true);
    mDialComboBox->clearFocus();
    onUpdateAllMainButtons();
}

void MainFormImpl::setDialHintLook(bool hint)
{
    // The hint is text in the box: drawn in the placeholder colour so that it
    // does not read as something typed.
    QLineEdit* edit = dialBox();
    if (!edit)
        return;
    QPalette p = edit->palette();
    // The normal colour is taken from the palette once, on the first call, before the hint colour
    // has been put in; read later, it could be the hint's own colour.
    if (!mDialTextColor.isValid())
        mDialTextColor = p.color(QPalette::Text);
    const QColor wanted = hint ? p.color(QPalette::PlaceholderText) : mDialTextColor;
    // Leaves early when the colour is already right, which spares the edit a palette change on
    // repeated calls.
    if (p.color(QPalette::Text) == wanted)
        return;
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        p.setColor(group, QPalette::Text, wanted);
    edit->setPalette(p);
}

// ---- keys --------------------------------------------------------------------------------

int MainFormImpl::dialPadKey(char key)
{
    const KeyTone tone = keyTone(key);
    if (tone.code < 0)
        return 0;
    sendDtmfOrTone(tone.code, tone.sound);
    return 1;
}

// A key goes one way only: into the selected call as DTMF, or, with no call selected or no core,
// to the local speaker as a key tone.
void MainFormImpl::sendDtmfOrTone(int code, int sound)
{
    const QString selected = mCallRows ? mCallRows->selectedId() : QString();
    if (!selected.isEmpty() && mCore)
        mCore->sendDtmf(selected.toStdString(), code);
    else
        mMainFormImplAction->playSound(sound, false, false, -2, 1);
}

// True tells the caller that the key was used. It sounds or sends the key but types nothing. The
// event's text is compared, not its key code, so keypad digits count and a hash is found wherever
// the keyboard layout has it.
bool MainFormImpl::handleDialKey(QKeyEvent* event)
{
    const QString text = event->text();
    if (!mMainConsolePanel || !mMainConsolePanel->isVisible() || text.size() != 1 || !isDialKey(text.at(0)))
        return false;
    dialPadKey(text.at(0).toLatin1());
    return true;
}

// A negative position means at the cursor; another one is cut to the text's length, so position 5
// in "12" appends. Returns the number of edits, not of characters.
int MainFormImpl::typeIntoDialEdits(QChar c, int position)
{
    for (QLineEdit* edit : mDialEdits)
    {
        // The selection goes first, as in ordinary typing, so that the text and cursor read below
        // are those after its removal.
        if (edit->hasSelectedText())
            edit->del();
        // The box still shows the hint: the key replaces it instead of being inserted into it.
        if (!mDialUserText)
        {
            edit->setText(QString(c));
            continue;
        }
        QString text = edit->text();
        const int at = position < 0 ? edit->cursorPosition() : std::min<int>(position, text.size());
        text.insert(at, c);
        edit->setText(text);
        // setText moves the cursor to the end, so it is put back behind the new character: '9'
        // typed at position 2 of "1234" gives "12934" with the cursor at 3.
        edit->setCursorPosition(at + 1);
    }
    return static_cast<int>(mDialEdits.size());
}

void MainFormImpl::onDialpadButtonClicked(QChar key)
{
    // The control interface's keys: as a click on the pad's key.
    if (!isDialKey(key))
        return;
    dialPadKey(key.toLatin1());
    typeIntoDialEdits(key);
}

// The pad's own buttons end here; its namesake with a small "o" takes a character and knows
// nothing of long presses.
void MainFormImpl::OnDialpadButtonClicked(QObject* button)
{
    // The timer still running means the key was let go within its 500 ms: a short press, which
    // must dial, so any pending mark is cleared.
    if (mPressDialPadButtonTimer->isActive())
    {
        mPressDialPadButtonTimer->stop();
        mPendingKey = 0;
    }
    // -1 marks a press that is already dealt with, and the click that ends it is swallowed. The
    // reset at the end lets the next click count again.
    if (mPendingKey != -1)
    {
        const QString name = button ? button->property("dialKey").toString() : QString();
        if (name.size() == 1)
        {
            dialPadKey(name.at(0).toLatin1());
            typeIntoDialEdits(name.at(0));
        }
    }
    mPendingKey = 0;
}

void MainFormImpl::onNumberPauseTimeout()
{
    // The first tick comes after whatever delay the timer was started with; from then on digits
    // follow 250 ms apart. For "12", two ticks send '1' and '2', and the third finds nothing and
    // stops the timer.
    mNumberPauseTimer->setInterval(250);
    if (mPostDialDigits.isEmpty())
    {
        mNumberPauseTimer->stop();
        return;
    }
    const QChar digit = mPostDialDigits.at(0);
    mPostDialDigits.remove(0, 1);
    dialPadKey(digit.toLatin1());
}

// ---- pending targets and texts of the control interface ---------------------------------

void MainFormImpl::setPendingCallTarget(const QString& target)
{
    mPendingCall = target;
    testReport(QStringLiteral("pending-call ") + target);
    if (isSignedIn())
        dialPendingTarget();
}

void MainFormImpl::dialPendingTarget()
{
    if (mPendingCall.isEmpty())
        return;
    const QString target = mPendingCall;
    // Emptied before dialling, so that another call of this method during the dial does not place
    // the same call twice.
    mPendingCall.clear();
    if (QLineEdit* edit = dialBox())
        edit->setText(target);
    // Dials the stored target rather than the box's text, which the edit cuts at 50 characters.
    dial(target);
}

// The best name known: the contact's display name, else the text of the call's row, else the bare
// address. An empty id gives an empty name.
QString MainFormImpl::callPeerName(const QString& callId) const
{
    if (callId.isEmpty())
        return QString();
    const QString address = callPeerAddress(callId);
    if (mCore && !address.isEmpty())
        if (std::unique_ptr<Velmar::BuddyInfo> buddy = mCore->getBuddy(address.toStdString()))
            return QString::fromStdString(buddy->displayName());
    if (mCallRows && mCallRows->has(callId))
        return mCallRows->text(callId);
    return address;
}

QString MainFormImpl::currentCallPeerName() const
{
    // The call the Answer and Hang-up buttons act on; without a selected row,
    // the last answered call while it lasts. Never a number dialled earlier.
    QString id = mCallRows ? mCallRows->selectedId() : QString();
    if (id.isEmpty() && mCallRows && mCallRows->has(mLastConnectedPeer))
        id = mLastConnectedPeer;
    return callPeerName(id);
}

QString MainFormImpl::callInfoText(const QString& callId) const
{
    return callId + QLatin1Char('\n') + callPeerName(callId);
}

// ---- building the dial box and the pad -----------------------------------------------------

void MainFormImpl::buildDialControls()
{
    mCallRows = std::make_unique<MonitorCallRows>(
        mMonitorPanel, [this] { onSessionItemSelected(); }, [this](const QString& id) { return callPeerAddress(id); });
    connect(mMonitorPanel, &MonitorPanel::onCallSessionItemContextMenu, this,
            [this](CallSessionItemPanel* row, QContextMenuEvent* event) {
                showCallSessionMenu(row->sessionId(), event->globalPos());
            });
    connect(mMonitorPanel, &MonitorPanel::onMissedCallsClicked, this, &MainFormImpl::onMonitorPanelMissedCallsClicked);
    connect(mMonitorPanel, &MonitorPanel::onCallMesClicked, this, &MainFormImpl::onMonitorPanelCallMesClicked);
    connect(mMonitorPanel, &MonitorPanel::onSessionItemDoubleClicked, this, [this](SessionItemPanel* row) {
        // Rows of other kinds arrive through the same signal; the cast yields null for them and
        // they are ignored.
        if (auto* call = qobject_cast<CallSessionItemPanel*>(row))
            onSessionItemDoubleClicked(call->sessionId());
    });
    mDialComboBox = new QComboBoxEx(mEnterPhoneNumberPanel, "MonitorPanel::mEnterTextComboBoxEx");
    mDialComboBox->setEditable(true);
    // Pressing Return does not add an entry by itself; the history grows only through
    // addToDialHistory.
    mDialComboBox->setInsertPolicy(QComboBox::NoInsert);
    mDialComboBox->setDuplicatesEnabled(false);
    // Leaves 10 pixels on the left and 9 on the right and centres the 20-pixel box: a panel 30
    // high puts it at y = 5. The resize handler below repeats these numbers, so change both
    // together.
    mDialComboBox->setGeometry(10, (mEnterPhoneNumberPanel->height() - 20) / 2, mEnterPhoneNumberPanel->width() - 19,
                               20);
    connect(mEnterPhoneNumberPanel, &QPanel::onResize, this, [this](QResizeEvent*) {
        mDialComboBox->setGeometry(10, (mEnterPhoneNumberPanel->height() - 20) / 2,
                                   mEnterPhoneNumberPanel->width() - 19, 20);
    });
    QLineEdit* edit = mDialComboBox->lineEdit();
    edit->setObjectName(QStringLiteral("MonitorPanel::mEnterTextLineEdit"));
    edit->setMaxLength(50);
    edit->installEventFilter(this);
    // Edits in this list receive the characters of the pad through typeIntoDialEdits.
    mDialEdits.append(edit);
    connect(edit, &QLineEdit::editingFinished, this, &MainFormImpl::onInputLineEditLostFocus);
    connect(edit, &QLineEdit::textChanged, this, &MainFormImpl::onDialAddressLineEditTextChanged);
    connect(edit, &QLineEdit::textChanged, this, &MainFormImpl::onInputLineEditTextChanged);
    connect(mDialComboBox, &QComboBoxEx::onFocus, this, [this](QFocusEvent*) { onEnterTextComboBoxExFocus(); });
    connect(mDialComboBox, &QComboBoxEx::onFocusOut, this, [this](QFocusEvent*) { onEnterTextComboBoxExFocusOut(); });
    mDialUserText = false;

    mPressDialPadButtonTimer = new QTimer(this);
    mPressDialPadButtonTimer->setObjectName(QStringLiteral("MainFormImpl::mPressDialPadButtonTimer"));
    mPressDialPadButtonTimer->setSingleShot(true);
    mPressDialPadButtonTimer->setInterval(500);
    connect(mPressDialPadButtonTimer, &QTimer::timeout, this, &MainFormImpl::onPressDialPadButtonTimer);
    connect(mNumberPauseTimer, &QTimer::timeout, this, &MainFormImpl::onNumberPauseTimeout);
    buildDialPad();
    // Comes last because it ends by updating the main buttons, when the box, the timers and the
    // pad are all in place.
    showDialHint();
}

void MainFormImpl::buildDialPad()
{
    // The order is the layout: three keys to a row, from left to right. mDialPadKeys keeps it, and
    // onDialpadPanelResize derives each column from the index.
    const struct
    {
        const char* name;
        const char* strip;
        char key;
    } keys[] = {{"MainFormImpl::mDialPad1Button", "dialpad_btn_1", '1'},
                {"MainFormImpl::mDialPad2Button", "dialpad_btn_2", '2'},
                {"MainFormImpl::mDialPad3Button", "dialpad_btn_3", '3'},
                {"MainFormImpl::mDialPad4Button", "dialpad_btn_4", '4'},
                {"MainFormImpl::mDialPad5Button", "dialpad_btn_5", '5'},
                {"MainFormImpl::mDialPad6Button", "dialpad_btn_6", '6'},
                {"MainFormImpl::mDialPad7Button", "dialpad_btn_7", '7'},
                {"MainFormImpl::mDialPad8Button", "dialpad_btn_8", '8'},
                {"MainFormImpl::mDialPad9Button", "dialpad_btn_9", '9'},
                {"MainFormImpl::mDialPadStarButton", "dialpad_btn_Star", '*'},
                {"MainFormImpl::mDialPad0Button", "dialpad_btn_0", '0'},
                {"MainFormImpl::mDialPadHashButton", "dialpad_btn_hash", '#'}};
    int y = 5;
    int i = 0;
    for (const auto& k : keys)
    {
        QImageButtonV3* b = imageButton(mDialpadPanel, k.name, k.strip, tr("Click to dial"));
        // The key's character travels with the button: the click handler and dialPadKeyWidget both
        // read it from this property.
        b->setProperty("dialKey", QString(QLatin1Char(k.key)));
        b->setAccessibleName(QString(QLatin1Char(k.key)));
        // A click must not take the focus from the dial box.
        b->setFocusPolicy(Qt::NoFocus);
        // Only y is final here; onDialpadPanelResize sets the column. With buttons 20 high the
        // rows lie at 5, 30, 55 and 80.
        b->move(0, y);
        if (++i % 3 == 0)
            y += b->height() + 5;
        connect(b, &QAbstractButton::clicked, this, [this, b] { OnDialpadButtonClicked(b); });
        // Only '0' also reports being pressed; the other keys act on the click alone.
        if (k.key == '0')
            connect(b, &QAbstractButton::pressed, this, [this, b] { onDialpadButtonPressed(b); });
        mDialPadKeys << b;
    }
    connect(mDialpadPanel, &QPanel::onResize, this, [this](QResizeEvent*) { onDialpadPanelResize(); });

    mDialPadTimer = new QTimer(this);
    mDialPadTimer->setObjectName(QStringLiteral("mDialPadTimer"));
    mDialPadTimer->setInterval(20);
    connect(mDialPadTimer, &QTimer::timeout, this, &MainFormImpl::onDialPadTimer);
}

QWidget* MainFormImpl::dialPadKeyWidget(char key) const
{
    for (QImageButtonV3* b : mDialPadKeys)
        if (b->property("dialKey").toString() == QString(QLatin1Char(key)))
            return b;
    return nullptr;
}

void MainFormImpl::onDialpadPanelResize()
{
    if (mDialPadKeys.isEmpty())
        return;
    const int w = mDialPadKeys.first()->width();
    // Centres three columns with two gaps of 10, taking the first key's width for all. Keys 50
    // wide in a panel of 200 leave 15 on each side and start at 15, 75 and 135.
    const int left = (mDialpadPanel->width() - 3 * w - 20) / 2;
    for (int i = 0; i < mDialPadKeys.size(); ++i)
        mDialPadKeys[i]->move(left + (i % 3) * (w + 10), mDialPadKeys[i]->y());
}

void MainFormImpl::onDialPadButtonToggled(bool on)
{
    if (on)
    {
        // Grows the window to 550 or as far as the screen allows, and never shrinks it: at height
        // 520, an available 530 gives 530, while an available 500 leaves 520.
        if (height() < 550)
            resize(width(), std::min(550, std::max(height(), availableArea().height())));
        if (QSkinCtrlV2* frame = skinControl())
            frame->reloadSkin();
        setFittingMinimumHeight(550);
        mDialpadPanel->show();
        mDialPadShown = true;
        mSlideStep = 5;
        // The pad's present top edge serves as its bottom edge, from which a strip of 5 pixels
        // starts to grow upwards.
        const int bottom = mDialpadPanel->geometry().top();
        mDialpadPanel->setGeometry(mDialpadPanel->x(), bottom - 5, mDialpadPanel->width(), 5);
        mDialpadPanel->setFixedHeight(5);
        refreshDialPadToolTip();
    }
    else
    {
        // Closing starts from the present height, so a pad caught half open slides back from
        // there; opening starts again at 5.
        mSlideStep = -5;
        const int h = std::max(0, mDialpadPanel->height() - 5);
        mDialpadPanel->setFixedHeight(h);
        // Says that the pad is closing, while the widget stays visible until the slide ends; the
        // tool tip goes by visibility and is therefore refreshed there.
        mDialPadShown = false;
        setFittingMinimumHeight(510);
    }
    mDialPadTimer->start();
}

void MainFormImpl::onDialPadTimer()
{
    slideDialPad();
}

void MainFormImpl::slideDialPad()
{
    // The clamp makes the slide land exactly on 0 or the full height, which the test that stops
    // the timer relies on. Opening from 5 takes 20 ticks of 20 ms, about 400 ms.
    const int h = std::clamp(mDialpadPanel->height() + mSlideStep, 0, kDialPadHeight);
    // At 0 the pad is hidden and keeps its last height; the next opening sets the height anew.
    if (h == 0)
        mDialpadPanel->hide();
    else
        mDialpadPanel->setFixedHeight(h);
    // The pad keeps its bottom edge: the console lays its strips out again.
    if (auto* console = qobject_cast<QPanel*>(mDialpadPanel->parentWidget()))
        console->doLayout();
    if (h == kDialPadHeight || h == 0)
    {
        mDialPadTimer->stop();
        refreshDialPadToolTip();
    }
}

void MainFormImpl::refreshDialPadToolTip()
{
    // Names what a click would do next, so it has to be called after the pad has been shown or
    // hidden.
    if (mOpenDialPadButton)
        mOpenDialPadButton->setToolTip(mDialpadPanel->isVisible() ? tr("Hide dialpad") : tr("Display dialpad"));
}
