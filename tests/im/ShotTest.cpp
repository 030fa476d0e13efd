// Pictures of the conversation window (online with emoticons, offline with
// its information line, the emoticon chooser open) and of the history viewer,
// at the scale the program runs at: build/tests/im/screenshots.
#include "FakeIMHost.h"

#include "velmar/Vemvox-QT/im/Emoticons.h"
#include "velmar/Vemvox-QT/im/IMForms.h"
#include "velmar/Vemvox-QT/im/QIMForm.h"
#include "velmar/Vemvox-QT/im/QIMLogForm.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/skin/SkinFolders.h"
#include "velmar/Vemvox-QT/widgets/QIMTextEdit.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Key of the one buddy used throughout: the conversation, its history window and the fake host's
// buddy entry are all looked up by this string, so it must stay the same in each place.
const std::string kBob = "sip:bob_AT_mail.test@127.0.0.1";

// The scale goes into the file name so that runs at different scales don't overwrite each other: a
// ratio of 1.25 times 100 gives 125, and "online" is written to im_online_125.png.
QString shotName(const char* what)
{
    const int percent = qRound(qApp->devicePixelRatio() * 100);
    return QStringLiteral(VX_SCREENSHOT_DIR "/im_%1_%2.png").arg(QLatin1String(what)).arg(percent);
}

// The ASSERT in here leaves only this helper. A null picture is recorded as a failure, but the
// calling test goes on to its next step.
void keep(QWidget* window, const char* what)
{
    QDir().mkpath(QStringLiteral(VX_SCREENSHOT_DIR));
    // Waiting runs the event loop, so layout, paint and status events still queued are handled
    // before the grab.
    QTest::qWait(150);
    const QPixmap shot = window->grab();
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(shotName(what)));
}

TEST(Screenshots, ConversationOnlineOfflineChooserAndHistory)
{
    QTemporaryDir dir;
    imtest::FakeIMHost host;
    host.folder = dir.path() + QStringLiteral("/account/");
    host.styleFolder = dir.path() + QLatin1Char('/');
    QWidget main;
    main.setGeometry(700, 60, 275, 510);
    host.main = &main;
    QResourceManager appRes(QStringLiteral(VX_SKIN_OUTPUT "/") + vxskin::kAppResArchive, QString::fromLatin1(vxskin::kAppResXml));
    QResourceManager skin(QStringLiteral(VX_SKIN_OUTPUT "/") + vxskin::kWindowSkinArchive,
                          QString::fromLatin1(vxskin::kWindowSkinXml));
    // The host is a local object registered by pointer, hence the matching setIMHost(nullptr) at
    // the end, before it goes out of scope.
    setIMHost(&host);
    initIMForms();
    host.fake.addBuddy(kBob, "Bob Builder", 1).text = "Online";

    QIMForm* form = openIMForm(kBob, &appRes, &skin);
    ASSERT_FALSE(emoticonTable().items.empty()) << "the first window reads the emoticons";
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
    // The indices used below go up to 11, so the table needs at least twelve entries.
    const auto& faces = emoticonTable().items;
    form->onMessageArrived("<div style='margin-left:10;margin-top:0;margin-bottom:0;word-wrap:break-word'>\n"
                           " <font color='#000080' style='font-size:10pt;font-family:Arial'>Hi Alice " +
                               faces[0]->mKey.toStdString() + " are we still on for lunch?</font><br></div>",
                           0);
    QIMTextEdit* input = form->messageInput();
    input->setFocus();
    // Real key events fill the input, then an emoticon is inserted as if picked in the chooser,
    // and Return ends the message.
    QTest::keyClicks(input, QStringLiteral("Sure! See you at noon "));
    form->onEmotIconSelected(faces[1].get());
    QTest::keyClick(input, Qt::Key_Return);
    form->onMessageArrived("<div><font color='#006000'><b>Great</b> " + faces[9]->mKey.toStdString() + " " +
                               faces[11]->mKey.toStdString() + " www.example.org</font><br></div>",
                           0);
    // No Return follows this time, so the picture shows text and an emoticon still waiting in the
    // input.
    QTest::keyClicks(input, QStringLiteral("Typing with "));
    form->onEmotIconSelected(faces[2].get());
    keep(form, "online");

    // Buttons are found by object name; renaming one in the form makes findChild return null here.
    form->findChild<QImageButtonV3*>(QStringLiteral("QIMForm::mEmoticonButton"))->click();
    ASSERT_NE(form->emoticonChooser(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form->emoticonChooser()));
    // One cell width plus 12 pixels lies past the first column, so the picture shows the chooser
    // with the pointer over a later cell.
    QTest::mouseMove(form->emoticonChooser(), QPoint(form->emoticonChooser()->cellSize() + 12, 14));
    keep(form->emoticonChooser(), "emoticon_chooser");
    QTest::keyClick(form->emoticonChooser(), Qt::Key_Escape);

    // This is a reference, so the edits change the host's own entry. The open window is told of
    // them by updateAllIMFormsStatus.
    mwtest::FakeBuddy& bob = host.fake.buddies[kBob];
    bob.presence = 0;
    bob.text = "Offline";
    bob.actionSet = {Velmar::VelmarDoc::CallBuddy};
    updateAllIMFormsStatus();
    keep(form, "offline");

    form->findChild<QImageButtonV3*>(QStringLiteral("QIMForm::mHistoryButton"))->click();
    QIMLogForm* log = findIMLogForm(kBob);
    ASSERT_NE(log, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(log));
    keep(log, "history_viewer");
    // The windows are closed while the host, the main widget and both skins they were given still
    // exist.
    closeAllIMLogForms();
    closeAllIMForms();
    setIMHost(nullptr);
}

} // namespace
