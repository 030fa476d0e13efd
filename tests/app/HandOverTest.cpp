/*
 * Feeds frames straight into the hand-over receiver and checks what reaches the window and the
 * log. A recording window collects accepted call and contact targets in separate lists, while a
 * temporary logger collects the messages. Comparing both shows that a refused frame leaves the
 * window untouched yet is still logged.
 */
#include "base/Log.h"
#include "velmar/Vemvox-QT/app/HandOver.h"
#include "velmar/Vemvox-QT/app/MainWindowServices.h"

#include <QStringList>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Records what the receiver asks of the window.
class RecordingWindow : public IMainWindow
{
public:
    QWidget* widget() override { return nullptr; }
    void setLoginCredentials(const char*, const char*) override {}
    void showAtStartup() override {}
    void setPendingCallTarget(const QString& target) override { calls << target; }
    void setPendingAddContactTarget(const QString& target) override { adds << target; }
    bool isSignedIn() const override { return false; }
    bool isCallActive() const override { return false; }
    void showWindow() override {}
    void dialPendingTarget() override {}
    void scheduleAutoAddFriend() override {}
    void bringToFront() override {}

    QStringList calls, adds;
};

// Targets from the socket get the checks of the command line: any program of
// the user can send them.
TEST(HandOverReceiver, TakesOnlyTargetsTheCommandLineWouldTake)
{
    // The server is never told to listen; the receiver needs it for construction, and the frames
    // below bypass the socket.
    vx::platform::InstanceServer server(QString{});
    RecordingWindow window;
    HandOverReceiver receiver(server, window, true);

    std::vector<std::string> log;
    // The lambda writes to a local vector by reference, so it has to be unregistered before that
    // vector goes away. Other levels are left out so that the exact comparison below holds.
    vx::Log::setExternalLogger([&log](vx::Log::Level level, const vx::Log::Subsystem&, const char*, int,
                                      const std::string& message) {
        if (level == vx::Log::Info)
            log.push_back(message);
        return false;
    });
    // A record of the full buffer size, with the text first and zeros behind it. The receiver must
    // stop at the first zero, or the target would carry the padding.
    QByteArray record(static_cast<int>(kTargetBufferSize), '\0');
    record.replace(0, 5, "alice");
    receiver.onFrame({kCallHandOver, record});
    // The explicit length keeps the bytes after the zero, which would otherwise be cut off before
    // the receiver saw them. The expected target is "bob", without "junk".
    receiver.onFrame({kAddContactHandOver, QByteArray("bob\0junk", 8)});
    receiver.onFrame({kCallHandOver, QByteArray("line\nbreak")});
    receiver.onFrame({kAddContactHandOver, QByteArray(5000, 'x')});
    // An empty frame is refused with a message of its own, unlike the two above, whose messages
    // give their size.
    receiver.onFrame({kCallHandOver, QByteArray()});
    vx::Log::setExternalLogger(nullptr);
    EXPECT_EQ(window.calls, QStringList{QStringLiteral("alice")});
    EXPECT_EQ(window.adds, QStringList{QStringLiteral("bob")});
    // Each one, taken or refused, leaves a line in the log.
    const std::vector<std::string> expected = {
        "Hand-over received: call alice after sign-in",
        "Hand-over received: add contact bob after sign-in",
        "Hand-over of a call target refused: 10 bytes that are no acceptable target",
        "Hand-over of a contact to add refused: 5000 bytes that are no acceptable target",
        "Hand-over of a call target refused: it is empty",
    };
    EXPECT_EQ(log, expected);
}

} // namespace
