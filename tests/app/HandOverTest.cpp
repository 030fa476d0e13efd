#include "velmar/Vemvox-QT/app/HandOver.h"
#include "velmar/Vemvox-QT/app/MainWindowServices.h"

#include <QStringList>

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
    vx::platform::InstanceServer server(QString{});
    RecordingWindow window;
    HandOverReceiver receiver(server, window, true);

    QByteArray record(static_cast<int>(kTargetBufferSize), '\0');
    record.replace(0, 5, "alice");
    receiver.onFrame({kCallHandOver, record});
    receiver.onFrame({kAddContactHandOver, QByteArray("bob\0junk", 8)});
    receiver.onFrame({kCallHandOver, QByteArray("line\nbreak")});
    receiver.onFrame({kAddContactHandOver, QByteArray(5000, 'x')});
    receiver.onFrame({kCallHandOver, QByteArray()});
    EXPECT_EQ(window.calls, QStringList{QStringLiteral("alice")});
    EXPECT_EQ(window.adds, QStringList{QStringLiteral("bob")});
}

} // namespace
