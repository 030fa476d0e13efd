// The call-me form: its times, importance and message, and the main window
// sending one request to each of three picked contacts of the fake core.
#include "DialogsFixture.h"
#include "SignedInWindow.h"

#include "velmar/Vemvox-QT/dialogs/forms/CallMeFormImpl.h"
#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

using namespace dlgtest;

namespace {

TEST(CallMeForm, TimesImportanceAndMessage)
{
    // Hours and minutes are typed as text and come back as seconds: 99 hours 59 minutes give
    // 359940. Zero for both gives 60 seconds, not 0, so a request never expires at once.
    struct Case
    {
        const char* hours;
        const char* minutes;
        int importance; // -1: no click
        int seconds;
        int expectImportance;
    } cases[] = {
        {"00", "15", -1, 15 * 60, 1},
        {"0", "0", 2, 60, 2},
        {"99", "59", 0, 99 * 3600 + 59 * 60, 0},
        {"1", "30", 1, 5400, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.seconds);
        CallMeFormImpl form(nullptr, {QStringLiteral("Ann Example"), QStringLiteral("Ben")});
        // Of several names the label shows only the first.
        EXPECT_EQ(form.addresseeLabel()->text(), "Ann Example");
        EXPECT_TRUE(form.mMedRadioButton->isChecked());
        form.mHourLineEdit->setText(QString::fromLatin1(c.hours));
        form.mMinLineEdit->setText(QString::fromLatin1(c.minutes));
        // The position in this array is the importance value: 0 low, 1 medium, 2 high. Without a
        // click the preselected medium remains, hence the 1 expected for -1.
        QRadioButton* buttons[] = {form.mLowRadioButton, form.mMedRadioButton, form.mHighRadioButton};
        if (c.importance >= 0)
            buttons[c.importance]->click();
        form.mShortMessageLineEdit->setText(QString(60, QLatin1Char('x')));
        // The form is never shown or run here; the click alone sets the result.
        form.mSendPushButton->click();
        EXPECT_EQ(form.result(), QDialog::Accepted);
        EXPECT_EQ(form.expiresSeconds(), c.seconds);
        EXPECT_EQ(form.importance(), c.expectImportance);
        EXPECT_EQ(form.message().size(), 50) << "the field holds at most 50 characters";
    }
}

TEST(CallMeForm, SendNeedsBothTimesAndTheFieldsTakeOnlyValidNumbers)
{
    CallMeFormImpl form(nullptr, {QStringLiteral("Ann")});
    // The form opens with times filled in, so it can be sent as it is.
    EXPECT_TRUE(form.mSendPushButton->isEnabled());
    form.mHourLineEdit->clear();
    EXPECT_FALSE(form.mSendPushButton->isEnabled());
    // Typed key by key, since setText would bypass a validator on the field.
    QTest::keyClicks(form.mHourLineEdit, QStringLiteral("7"));
    EXPECT_TRUE(form.mSendPushButton->isEnabled());
    form.mMinLineEdit->clear();
    EXPECT_FALSE(form.mSendPushButton->isEnabled());
    // The 7 is accepted; the 5 would make 75 and is refused, so the 7 stays alone.
    QTest::keyClicks(form.mMinLineEdit, QStringLiteral("75"));
    EXPECT_EQ(form.mMinLineEdit->text(), "7") << "minutes above 59 are not typed";
    form.mCancelPushButton->click();
    EXPECT_EQ(form.result(), QDialog::Rejected);
}

// Adds nothing to the signed-in window; it only gives these tests a suite name of their own.
class CallMeFromWindow : public mwtest::SignedInWindow
{
};

TEST_F(CallMeFromWindow, OneRequestReachesEachOfThreePickedContacts)
{
    MainFormImpl& w = signedIn([](mwtest::FakeCore& core) {
        core.addBuddy("sip:ann@vx", "Ann", 1);
        core.addBuddy("sip:ben@vx", "Ben", 1);
        core.addBuddy("sip:cid@vx", "Cid", 3);
    });
    QString shownName;
    // Must exist before requestCallMe, which returns only when the form has closed: the driver
    // fills in and sends the form in the meantime.
    ModalDriver<CallMeFormImpl> driver([&](CallMeFormImpl& form) {
        shownName = form.addresseeLabel()->text();
        form.mHourLineEdit->setText(QStringLiteral("2"));
        form.mMinLineEdit->setText(QStringLiteral("5"));
        form.mHighRadioButton->click();
        form.mShortMessageLineEdit->setText(QString::fromUtf8("ruf an, bitte \xE2\x98\x8E"));
        form.mSendPushButton->click();
    });
    w.requestCallMe({QStringLiteral("sip:ann@vx"), QStringLiteral("sip:ben@vx"), QStringLiteral("sip:cid@vx")});
    // Three contacts, but one form: its answers are used for all of them.
    EXPECT_EQ(driver.count(), 1);
    EXPECT_EQ(shownName, "Ann");
    // Importance, message and lifetime as the core receives them: 2 hours 5 minutes are 7200 + 300
    // = 7500 seconds. The message must arrive with its UTF-8 bytes unchanged.
    const std::string tail = " 2 ruf an, bitte \xE2\x98\x8E 7500";
    EXPECT_EQ(h.core->callsOf("setCallMe"),
              (std::vector<std::string>{"setCallMe sip:ann@vx" + tail, "setCallMe sip:ben@vx" + tail,
                                        "setCallMe sip:cid@vx" + tail}));

    // Cancelled: nobody is asked.
    h.core->calls.clear();
    driver.setAction([](CallMeFormImpl& form) { form.mCancelPushButton->click(); });
    w.requestCallMe({QStringLiteral("sip:ann@vx"), QStringLiteral("sip:ben@vx")});
    // The driver counts all forms since it was created, so this second one shows that the form did
    // open before it was cancelled.
    EXPECT_EQ(driver.count(), 2);
    EXPECT_TRUE(h.core->callsOf("setCallMe").empty());

    // The command for one contact (from its conversation window, for one).
    driver.setAction([](CallMeFormImpl& form) {
        // The window's focus, whether or not the window manager has activated it yet.
        EXPECT_EQ(form.focusWidget(), form.mSendPushButton);
        form.mSendPushButton->click();
    });
    w.dialogs().openCallMe("sip:cid@vx");
    // Unlike requestCallMe, this command may return before the form has opened, so the test waits
    // for both the form and the call to the core.
    ASSERT_TRUE(waitFor([&] { return driver.count() == 3 && !h.core->callsOf("setCallMe").empty(); }));
    // The untouched form sends its defaults: medium importance, no message, which leaves two
    // spaces in a row, and 15 minutes, or 900 seconds.
    EXPECT_EQ(h.core->callsOf("setCallMe"), std::vector<std::string>{"setCallMe sip:cid@vx 1  900"});
}

} // namespace
