// The desktop-sharing dialog and the contact's conversation window share their
// call, hold and resume buttons: a button pressed in one is disabled in the
// other, whichever of the two was open first, only for the dialog's contact,
// and only while both exist.
#include "SignedInWindow.h"

#include "velmar/Vemvox-QT/im/IMForms.h"
#include "velmar/Vemvox-QT/im/QIMForm.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"
#include "velmar/Vemvox-QT/sharing/QVncManager.h"

#include <QFile>
#include <QTemporaryDir>

using namespace mwtest;

namespace {

const std::string kAnn = "sip:ann@vx";
const std::string kBen = "sip:ben@vx";

class SharingWindows : public SignedInWindow
{
protected:
    void SetUp() override
    {
        // Stand-ins for the VNC programs: the window offers sharing only with them.
        for (const char* name : {"vncviewer", "x11vnc"})
        {
            QFile f(vnc.filePath(QString::fromLatin1(name)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        WindowOptions options;
        const std::string folder = vnc.path().toStdString() + "/";
        options.store = [folder](MemoryStore& s) { s.texts["vncAbsPath"] = folder; };
        signedIn(
            [](FakeCore& core) {
                core.addBuddy(kAnn, "Ann", 1);
                core.addBuddy(kBen, "Ben", 1);
            },
            std::move(options));
    }
    void TearDown() override
    {
        closeAllIMForms();
        SignedInWindow::TearDown();
    }
    QVncManager* sharing() const
    {
        return h.window->findChild<QVncManager*>(QStringLiteral("MainFormImpl::QVncManager"));
    }
    QIMForm* conversation(const std::string& id)
    {
        h.window->dialogs().showIMForm(id);
        return findIMForm(id);
    }
    DesktopSharingFormImpl* showMyDesktopTo(const std::string& id)
    {
        h.window->dialogs().startDesktopSharing(id, true);
        return sharing() ? sharing()->dialog() : nullptr;
    }
    static QImageButtonV3* imButton(QIMForm* form, const char* name)
    {
        return form->findChild<QImageButtonV3*>(QStringLiteral("QIMForm::") + QString::fromLatin1(name));
    }
    // Presses one button of a pair (both enabled first) and tells whether its
    // partner in the other window was disabled.
    static bool pressDisablesPartner(QAbstractButton* pressed, QAbstractButton* partner)
    {
        pressed->setEnabled(true);
        partner->setEnabled(true);
        pressed->click();
        QCoreApplication::processEvents();
        return !partner->isEnabled();
    }

    QTemporaryDir vnc;
};

TEST_F(SharingWindows, TheButtonsAreTiedWhicheverWindowCameFirst)
{
    struct Case
    {
        const char* what;
        bool conversationFirst;
    } cases[] = {{"conversation window first", true}, {"sharing dialog first", false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        QIMForm* im = nullptr;
        DesktopSharingFormImpl* dialog = nullptr;
        if (c.conversationFirst)
        {
            im = conversation(kAnn);
            dialog = showMyDesktopTo(kAnn);
        }
        else
        {
            dialog = showMyDesktopTo(kAnn);
            im = conversation(kAnn);
        }
        ASSERT_NE(im, nullptr);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(sharing()->associatedForm(), im);
        // The window's skin frame is around the dialog (the archives were there when sharing was set up).
        EXPECT_GT(dialog->width(), 260);
        const std::pair<QAbstractButton*, QAbstractButton*> pairs[] = {
            {dialog->mCallButton, imButton(im, "mCallButton")},
            {dialog->mHoldButton, imButton(im, "mHoldButton")},
            {dialog->mResumeButton, imButton(im, "mResumeButton")},
        };
        for (const auto& [inDialog, inConversation] : pairs)
        {
            ASSERT_NE(inConversation, nullptr);
            EXPECT_TRUE(pressDisablesPartner(inDialog, inConversation)) << inDialog->objectName().toStdString();
            EXPECT_TRUE(pressDisablesPartner(inConversation, inDialog)) << inDialog->objectName().toStdString();
        }
        keepShot(dialog, QStringLiteral("sharing_dialog_tied_%1").arg(c.conversationFirst ? 1 : 2));
        // The dialog goes (its OK): the conversation window is free again.
        dialog->mOkPushButton->click();
        ASSERT_TRUE(waitFor([&] { return sharing()->dialog() == nullptr; }));
        EXPECT_EQ(sharing()->associatedForm(), nullptr);
        QAbstractButton* call = imButton(im, "mCallButton");
        call->setEnabled(true);
        call->click();
        closeAllIMForms();
    }
}

TEST_F(SharingWindows, OnlyTheDialogsContactsWindowIsTiedAndOnlyWhileItIsOpen)
{
    QIMForm* ben = conversation(kBen);
    DesktopSharingFormImpl* dialog = showMyDesktopTo(kAnn);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(sharing()->associatedForm(), nullptr);
    EXPECT_FALSE(pressDisablesPartner(dialog->mCallButton, imButton(ben, "mCallButton")));
    EXPECT_FALSE(pressDisablesPartner(imButton(ben, "mHoldButton"), dialog->mHoldButton));

    // Ann's window comes and goes; the dialog stays and forgets it.
    QIMForm* ann = conversation(kAnn);
    EXPECT_EQ(sharing()->associatedForm(), ann);
    closeIMForm(kAnn);
    EXPECT_EQ(sharing()->associatedForm(), nullptr);
    dialog->mCallButton->setEnabled(true);
    dialog->mCallButton->click();
    // A new window of hers is tied again.
    ann = conversation(kAnn);
    EXPECT_EQ(sharing()->associatedForm(), ann);
    EXPECT_TRUE(pressDisablesPartner(dialog->mResumeButton, imButton(ann, "mResumeButton")));
    // A sharing session with Ben replaces the dialog, and the tie goes to his window.
    DesktopSharingFormImpl* second = showMyDesktopTo(kBen);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(sharing()->associatedForm(), ben);
    EXPECT_FALSE(pressDisablesPartner(imButton(ann, "mHoldButton"), second->mHoldButton));
    EXPECT_TRUE(pressDisablesPartner(imButton(ben, "mHoldButton"), second->mHoldButton));
}

} // namespace
