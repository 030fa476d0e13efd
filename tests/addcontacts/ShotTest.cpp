// Every page of the add-contacts wizard as the user sees it, in the default
// skin, at the scale the run asks for (100 % or 200 %): a walk through the
// pages against the fake account service, holding the pages of long work
// (a vCard read from a pipe, a slow service) long enough to picture them.
#include "WizardFixture.h"

#include "tests/qtmain/SkinMovieCheck.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QStyle>
#include <QScreen>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace wiztest;

namespace {

class Shots : public Wizard
{
protected:
    void shot(int n)
    {
        QTest::qWait(150);
        const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
        QDir().mkpath(QStringLiteral(VX_SCREENSHOT_DIR));
        // What the screen shows of the window, frame included.
        const QPixmap picture = wizard->screen()->grabWindow(wizard->winId());
        EXPECT_FALSE(picture.isNull());
        picture.save(QStringLiteral(VX_SCREENSHOT_DIR "/addcontacts_page%1@%2x.png")
                         .arg(n, 2, 10, QLatin1Char('0'))
                         .arg(scale));
        shots.insert(n);
    }
    std::set<int> shots;

};

TEST_F(Shots, EveryPage)
{
    AddFriendsFormImpl& w = open();
    w.mPrimaryAddContactLineEdit->setText(QStringLiteral("newcomer@else.test"));
    shot(0);
    next();
    ASSERT_EQ(page(), 2);
    shot(2);
    w.mCustomEmailPushBtn->click();
    ASSERT_EQ(page(), 3);
    shot(3);
    next();
    ASSERT_EQ(page(), 14);
    shot(14);
    next();
    w.findChild<QActiveLabel*>("AddFriendsFormImpl::mInvitationLinkActiveLabel")->doPress();
    ASSERT_EQ(page(), 4);
    shot(4);
    next();
    w.mPrimaryAddContactLineEdit->setText(QStringLiteral("+1 555 0100"));
    next();
    ASSERT_EQ(page(), 1);
    w.mContactDisplayNameLineEdit->setText(QStringLiteral("Pizza Place"));
    shot(1);
    back();

    // The import: a contact file, a vCard read from a pipe (page 8 waits for it).
    const QString list = write("list.ctt", "<messenger><service name=\".NET Messenger Service\"><contactlist>"
                                           "<contact>bob@mail.test</contact><contact>newbie@else.test</contact>"
                                           "</contactlist></service></messenger>");
    const std::string pipe = files.file("book.vcf");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    w.findChild<QActiveLabel*>("AddFriendsFormImpl::mContactListImportActiveLabel")->doPress();
    w.mContactFileCheckBox->setChecked(true);
    w.mVCardCheckBox->setChecked(true);
    shot(5);
    next();
    w.mMsnContactListLocationLineEdit->setText(list);
    shot(6);
    next();
    ASSERT_EQ(page(), 7);
    w.mVCardLocationLineEdit->setText(QString::fromStdString(pipe));
    shot(7);
    next();
    ASSERT_EQ(page(), 8);
    shot(8);
    expectLabelShowsSkinFrame(w.mSendEmailInvitationsMovieLabel, QStringLiteral(VX_SKIN_OUTPUT "/appres/appres.dir"),
                              QStringLiteral("searchBar"));
    {
        const int fd = ::open(pipe.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const char card[] = "BEGIN:VCARD\nFN:Dave Diver\nEMAIL:dave@mail.test\nEND:VCARD\n"
                            "BEGIN:VCARD\nFN:Eve Stranger\nEMAIL:eve@else.test\nEND:VCARD\n";
        ASSERT_EQ(::write(fd, card, sizeof card - 1), static_cast<ssize_t>(sizeof card - 1));
        ::close(fd);
    }
    ASSERT_TRUE(waitFor([&] { return page() == 9; })) << takeMessage().toStdString();
    shot(9);
    w.mSelectContactsPushBtn->click();
    ASSERT_EQ(page(), 10);
    shot(10);
    service.script({FakeAccountService::Script::Delay, 1500, "", "searchUserByEmail"});
    next();
    ASSERT_EQ(page(), 11);
    shot(11);
    ASSERT_TRUE(waitFor([&] { return page() == 12; })) << takeMessage().toStdString();
    shot(12);
    service.script({FakeAccountService::Script::Delay, 1500, "", "inviteBuddyListByEmail"});
    next();
    ASSERT_EQ(page(), 13);
    shot(13);
    ASSERT_TRUE(waitFor([&] { return page() == 14; }));
    shot(14);
    EXPECT_EQ(shots.size(), 15u);
    EXPECT_TRUE(messages.empty()) << takeMessage().toStdString();
}

} // namespace
