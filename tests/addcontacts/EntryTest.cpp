// The main window's ways into the wizard: an address handed in from outside
// opens it filled in (nothing is added before the user confirms), an address
// already in the list opens nothing; the wizard never opens inside a step of
// the core.
#include "tests/mainwindow/SignedInWindow.h"

#include "velmar/Vemvox-QT/dialogs/addcontacts/AddFriendsFormImpl.h"

#include <QLineEdit>
#include <QTimer>

using namespace mwtest;

namespace {

class AddEntry : public SignedInWindow
{
protected:
    // The wizard that opens within `ms`, read and closed; empty when none did.
    struct Seen
    {
        bool opened = false;
        int page = -1;
        QString objectName, email, contact;
    };
    Seen whatOpens(const std::function<void()>& action, int ms = 3000)
    {
        Seen seen;
        QTimer poll;
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* w = qobject_cast<AddFriendsFormImpl*>(top); w && w->isVisible())
                {
                    seen = {true, w->currentPage(), w->objectName(), w->mPrimaryAddContactLineEdit->text(),
                            w->mContactIdLineEdit->text()};
                    w->reject();
                }
        });
        poll.start();
        action();
        QTest::qWaitFor([&] { return seen.opened; }, ms);
        return seen;
    }
};

TEST_F(AddEntry, AnAddressFromOutsideOpensTheWizardFilledInAndAKnownOneNothing)
{
    MainFormImpl& w = signedIn([](FakeCore& core) { core.addBuddy("sip:bob_AT_mail.test@vemvox.test", "Bob", 1); });
    const struct
    {
        const char* target;
        bool opens;
        int page;
        const char* email;
        const char* contact;
        const char* objectName;
    } cases[] = {
        {"carol@mail.test", true, 0, "carol@mail.test", "", "addFriendsFormImplStartEmailPage"},
        {"sip:dave_AT_mail.test@vemvox.test", true, 0, "dave@mail.test", "", "addFriendsFormImplStartEmailPage"},
        {"+1 555 0100", true, 1, "", "+1 555 0100", "addFriendsFormImplStartContactPage"},
        {"bob@mail.test", false, -1, "", "", ""},
        {"sip:bob_AT_mail.test@vemvox.test", false, -1, "", "", ""},
        {"   ", false, -1, "", "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.target);
        const Seen seen = whatOpens([&] { w.dialogs().openAddContactFor(QString::fromUtf8(c.target)); },
                                    c.opens ? 5000 : 500);
        EXPECT_EQ(seen.opened, c.opens);
        if (!c.opens)
            continue;
        EXPECT_EQ(seen.page, c.page);
        EXPECT_EQ(seen.email, QString::fromUtf8(c.email));
        EXPECT_EQ(seen.contact, QString::fromUtf8(c.contact));
        EXPECT_EQ(seen.objectName, QString::fromUtf8(c.objectName));
    }
    // Only the user's confirmation in the wizard adds anyone.
    for (const std::string& call : h.core->calls)
        EXPECT_TRUE(call.rfind("directInvitation", 0) != 0 && call.rfind("asyncAddBuddy", 0) != 0) << call;
}

TEST_F(AddEntry, TheCommandsOpenTheirPagesAfterTheCallerReturns)
{
    MainFormImpl& w = signedIn();
    bool returned = false;
    Seen seen = whatOpens([&] {
        w.dialogs().openImportContacts();
        returned = true; // before any wizard ran
    });
    EXPECT_TRUE(returned);
    EXPECT_EQ(seen.page, 5);
    seen = whatOpens([&] { w.dialogs().openAddPhoneNumber(); });
    EXPECT_EQ(seen.page, 1);
    seen = whatOpens([&] { w.dialogs().openAddContacts(); });
    EXPECT_EQ(seen.page, 0);
    EXPECT_EQ(seen.objectName, QStringLiteral("addFriendsFormImplEnterContactIdPage"));
}

} // namespace
