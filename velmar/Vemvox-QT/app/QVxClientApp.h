#pragma once

#include "platform/desktop/InstanceChannel.h"

#include <QApplication>
#include <QLockFile>

#include <memory>

class INeighbourServices;

// The application object: one running instance per user. A later start asks the
// running one to take over (sendMessage) over the per-user instance socket;
// otherwise it registers itself (initialize) and receives such messages.
class QVxClientApp : public QApplication
{
    Q_OBJECT
public:
    static constexpr const char* kApplicationId = "Vemvox Instance";

    QVxClientApp(int& argc, char** argv, INeighbourServices& neighbours);
    ~QVxClientApp() override;

    // Asks a running instance; true when one answered within the time. The
    // connection then stays open for the hand-over (client()).
    bool sendMessage(const QString& message, int timeoutMs);
    // Registers this process as the running instance. With `activate`, a later
    // message is to raise the main window (the receiver decides).
    bool initialize(bool activate = true);
    // Gives up the registration (before a restart).
    void releaseInstance();

    vx::platform::InstanceClient& client() { return mClient; }
    vx::platform::InstanceServer& server() { return *mServer; }
    bool activatesOnMessage() const { return mActivate; }

private:
    void init();
    // SIGTERM, SIGINT and SIGHUP (log-out, Ctrl+C, a closed terminal) end every
    // running event loop, so the program closes as if the user had quit it.
    void watchTerminationSignals();

    INeighbourServices& mNeighbours;
    vx::platform::InstanceClient mClient;
    std::unique_ptr<vx::platform::InstanceServer> mServer;
    std::unique_ptr<QLockFile> mLock;
    bool mActivate = false;
};
