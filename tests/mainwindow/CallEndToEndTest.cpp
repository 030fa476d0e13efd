// Two main windows, each over a real client core with a voice engine on the
// file sound device, signed in to the fake account service with kamailio as
// their SIP service, call each other through their windows: Alice types Bob's
// address into her dial box and presses Return, Bob answers with his green
// button, each hears the other's tone, Alice sends a digit from her dial pad
// and hangs up with her red button. A screenshot of the connected call is
// kept in build/tests/mainwindow/screenshots.
#include "MainWindowTestSupport.h"

#include "FakeAccountService.h"
#include "tests/calls/CallSupport.h"
#include "tests/core/CoreFakes.h"
#include "velmar/Vemvox-QT/mainwindow/CallRows.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/GUIDriver.h"
#include "velmar/useragent/UserAgent.h"
#include "velmar/useragent/media/GipsAudioMedia.h"

#include <QLineEdit>

using namespace mwtest;

namespace {

// Runs two complete clients in one process and takes a call from dialling through speech, a digit
// and hanging up to missed calls. A Side bundles one party's window, core, media factory and
// recorded sound; the fixture supplies the proxy and account service both sides share. open()
// builds a side and only starts its sign-in, so the test must wait until both are signed in and
// ready before dialling. After that it acts on one window and polls the other with a time limit,
// because the effects arrive through the network and the voice engines in their own time.
struct Side
{
    std::string name;
    // Path of the file the sound device writes; the other party's tone is later searched for in
    // it.
    std::string speaker;
    // The core gets a plain pointer to this factory, so the factory must outlive the core.
    std::unique_ptr<Velmar::GIPSAudioMediaFactory> media;
    // Not owned: filled in when the window has its core created and set back to null when the core
    // is destroyed.
    Velmar::GUIDriver* core = nullptr;
    // Declared last and so destroyed first, which takes the window down before the media factory.
    Harness h;

    ICallRows& rows() { return h.window->callRows(); }
    QImageButtonV3* button(const char* n) { return h.child<QImageButtonV3>(n); }
};

class CallThroughWindows : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Checked first, because the context below hands out the proxy's address.
        ASSERT_TRUE(proxy.started());
        Velmar::setCookieFile(dir.file("cookies"));
        service.addAccount("alice@mail.test", "secret", "Alice Example");
        service.addAccount("bob@mail.test", "secret", "Bob Builder");
        VelmarSoapResult context{};
        context.baseUrl = "http://127.0.0.1:9/web/";
        context.serviceProxy = "sip:127.0.0.1";
        context.outboundProxy = proxy.uri();
        // The context must be in place before either side signs in, since it carries the SIP
        // addresses the clients are to use.
        service.setContext(context);
    }
    void TearDown() override
    {
        // For each side the window goes before the media factory, because the core behind the
        // window still points to that factory.
        for (Side* s : {&bob, &alice})
        {
            s->h.window.reset();
            s->media.reset();
        }
    }

    // The tone tells the parties apart: Alice's microphone plays 1000 and Bob's 1500, so finding
    // 1000 in Bob's speaker file proves that her sound crossed over and not that he heard himself.
    void open(Side& side, const std::string& name, double tone)
    {
        side.name = name;
        side.speaker = dir.file(name + "-speaker.wav");
        vx::voice::AudioSettings s;
        s.backend = vx::voice::AudioSettings::Backend::File;
        s.outputFile = side.speaker;
        s.inputFile = dir.file(name + "-mic.wav");
        vxtest::writeWav(s.inputFile, {{tone, 1000}});
        // Looping the short recording keeps the tone going for as long as the call lasts.
        s.loopInput = true;
        side.media = std::make_unique<Velmar::GIPSAudioMediaFactory>(s);
        side.media->setEchoCancellation(false); // no acoustic path on the file device

        WindowOptions options;
        const std::string url = service.url();
        const std::string account = name + "@mail.test";
        // The address and account are captured by value, so the callback does not depend on this
        // function's locals.
        options.store = [url, account](MemoryStore& st) {
            st.texts["soapDomain"] = url;
            st.ints["ConnectionType"] = -1;
            st.ints["disableHashedPwd"] = 1;
            st.ints["signMeInAutomatically"] = 0;
            st.ints["popupOnIncomingCall"] = 0;
            st.texts["accountId"] = account;
        };
        // Both cores run on one machine, so each side takes a free port of its own instead of
        // contending for the same one.
        const int sipPort = vxtest::freePort();
        // The side is captured by reference, which holds because it is a member of the fixture and
        // outlives its window. The port is set in the preferences before the core is created from
        // them.
        options.createCore = [&side, sipPort](Velmar::IVelmarPreferences& prefs) -> Velmar::VelmarDoc* {
            prefs.setSipListenPort(sipPort);
            Velmar::CoreOptions o;
            o.audioEngine = std::make_shared<vxtest::FakeAudio>();
            // With no STUN server, port probe or web host set, the core is not pointed at hosts
            // outside the test.
            o.stunServer.clear();
            o.portProbe = false;
            o.webHost.clear();
            o.serviceTiming.pauseMs = 100;
            // Keeps a pointer for the test while handing the same core to the window.
            return side.core = Velmar::createDoc(side.media.get(), &prefs, o);
        };
        options.destroyCore = [&side](Velmar::VelmarDoc* c) {
            Velmar::destroyDoc(c);
            side.core = nullptr;
        };
        MainFormImpl& w = side.h.make(options);
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, 30000));
        auto* id = side.h.child<QLineEdit>("MainFormImpl::mAccountIdLineEdit");
        auto* pw = side.h.child<QLineEdit>("MainFormImpl::mPasswordLineEdit");
        // The fields start out disabled, so the account and password are entered once they are
        // ready.
        ASSERT_TRUE(waitFor([&] { return id->isEnabled(); }, 60000)) << "the sign-in fields never became ready";
        id->setText(QString::fromStdString(account));
        pw->setText(QStringLiteral("secret"));
        side.h.child<QImageButtonV3>("MainFormImpl::mLoginImageButton")->click();
    }

    // Members are destroyed from the bottom up: the two sides go first, while the service, the
    // proxy and the folder holding their sound files still exist.
    vxtest::TlsFolderScope tls;
    vxtest::TempDir dir;
    vxtest::CallProxy proxy;
    vxtest::FakeAccountService service;
    Side alice, bob;
};

TEST_F(CallThroughWindows, AliceDialsBobWhoAnswersTheyHearEachOtherAndAliceHangsUp)
{
    open(alice, "alice", 1000);
    open(bob, "bob", 1500);
    ASSERT_TRUE(waitFor([&] { return alice.h.window->isSignedIn() && bob.h.window->isSignedIn(); }, 90000))
        << alice.h.window->lastNotice().toStdString() << " / " << bob.h.window->lastNotice().toStdString();
    // Both cores ready for calls (registered).
    ASSERT_TRUE(waitFor([&] {
        return alice.core->appMachine()->currentState()->name == "ready" &&
               bob.core->appMachine()->currentState()->name == "ready";
    }, 60000));

    MainFormImpl& a = *alice.h.window;
    MainFormImpl& b = *bob.h.window;
    // Bob's window was opened last, and keyboard focus needs an active window, so Alice's is
    // brought forward before typing.
    a.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&a, 30000));
    a.dialComboBox()->setFocus();
    ASSERT_TRUE(waitFor([&] { return a.dialComboBox()->hasFocus(); }));
    QTest::keyClicks(a.dialBox(), QStringLiteral("bob@mail.test"));
    EXPECT_TRUE(alice.button("MainFormImpl::mAnswerButton")->isEnabled());
    QTest::keyClick(a.dialBox(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !alice.rows().selectedId().isEmpty(); })) << "no row for the outgoing call";
    // Each window names the call by its own id. Both ids are kept, because the selection no longer
    // leads to the rows once the call has ended.
    const QString alicesCall = alice.rows().selectedId();

    // Bob's window shows the ringing call; his green button answers it.
    ASSERT_TRUE(waitFor([&] { return !bob.rows().selectedId().isEmpty(); }, 30000));
    const QString bobsCall = bob.rows().selectedId();
    EXPECT_EQ(bob.rows().state(bobsCall), ICallRows::Receiving);
    // Waited for separately, as the row can be there before the buttons have been updated.
    ASSERT_TRUE(waitFor([&] { return bob.button("MainFormImpl::mAnswerButton")->isEnabled(); }));
    EXPECT_EQ(bob.button("MainFormImpl::mAnswerButton")->toolTip(), QStringLiteral("Answer"));
    EXPECT_EQ(bob.button("MainFormImpl::mHangUpButton")->toolTip(), QStringLiteral("Reject"));
    bob.button("MainFormImpl::mAnswerButton")->click();

    ASSERT_TRUE(waitFor([&] { return alice.rows().state(alicesCall) == ICallRows::InCall; }, 30000))
        << "alice's row: " << alice.rows().state(alicesCall);
    EXPECT_TRUE(waitFor([&] { return bob.rows().state(bobsCall) == ICallRows::InCall; }));
    EXPECT_TRUE(vxtest::waitForTone(bob.speaker, 1000, 15)) << "bob never heard alice";
    EXPECT_TRUE(vxtest::waitForTone(alice.speaker, 1500, 15)) << "alice never heard bob";
    EXPECT_EQ(alice.button("MainFormImpl::mHangUpButton")->toolTip(), QStringLiteral("Hang up"));
    QTest::qWait(1200); // the row's clock shows a second
    keepShot(&a, QStringLiteral("call_connected_alice"));
    keepShot(&b, QStringLiteral("call_connected_bob"));

    // A key of Alice's pad reaches Bob as a digit.
    if (!a.dialPadShown())
        alice.button("MainFormImpl::mOpenDialPadButton")->click();
    alice.button("MainFormImpl::mDialPad9Button")->click();
    vx::voice::DtmfEvent e;
    Velmar::GIPSAudioMediaChannel* bobsChannel = nullptr;
    // The channel is looked up anew on each poll and may not exist yet; the null check keeps the
    // engine from being asked about a missing one. The event code of a digit key is the digit
    // itself, so key 9 must arrive as 9.
    ASSERT_TRUE(waitFor([&] {
        bobsChannel = bob.media->channels().empty() ? nullptr : bob.media->channels().back();
        return bobsChannel && bob.media->engine().receivedDtmf(bobsChannel->channelNumber(), e);
    }));
    EXPECT_EQ(e.event, 9);

    // Alice's red button ends it; both rows end and go.
    alice.button("MainFormImpl::mHangUpButton")->click();
    ASSERT_TRUE(waitFor([&] { return !alice.rows().has(alicesCall) && !bob.rows().has(bobsCall); }, 30000));
    EXPECT_FALSE(alice.button("MainFormImpl::mHangUpButton")->isEnabled());
    // The channels may be released later than the rows, hence a wait of their own.
    EXPECT_TRUE(waitFor([&] { return alice.media->channels().empty() && bob.media->channels().empty(); }));

    // Calls Alice gives up before Bob answers are missed calls: Bob's notice
    // shows his core's count, however the reports come.
    for (int missed = 1; missed <= 2; ++missed)
    {
        SCOPED_TRACE(missed);
        a.dial(QStringLiteral("bob@mail.test"));
        // This works only because the rows of the previous call are known to be gone: a leftover
        // selection would satisfy the wait at once with the old id.
        ASSERT_TRUE(waitFor([&] { return !alice.rows().selectedId().isEmpty() && !bob.rows().selectedId().isEmpty(); },
                            30000));
        const QString ringing = alice.rows().selectedId();
        const QString arriving = bob.rows().selectedId();
        // A click on a disabled button does nothing, so the button must be lit before Alice gives
        // up.
        ASSERT_TRUE(waitFor([&] { return alice.button("MainFormImpl::mHangUpButton")->isEnabled(); }));
        alice.button("MainFormImpl::mHangUpButton")->click();
        ASSERT_TRUE(waitFor([&] { return !alice.rows().has(ringing) && !bob.rows().has(arriving); }, 30000))
            << "alice's row " << alice.rows().has(ringing) << ", bob's " << bob.rows().has(arriving);
        // The first round must bring the core's count to 1 and the second to 2, so the count has
        // to add up over calls. The notice is compared after the core has counted.
        ASSERT_TRUE(waitFor([&] { return bob.core->missedCallTotal() == missed; }, 15000))
            << "bob's core counts " << bob.core->missedCallTotal();
        EXPECT_TRUE(waitFor([&] { return bob.rows().missedCallNotice() == bob.core->missedCallTotal(); }))
            << "the notice says " << bob.rows().missedCallNotice();
    }
    keepShot(&b, QStringLiteral("missed_calls_bob"));
}

} // namespace
