#pragma once

#include <QByteArray>
#include <QLocalSocket>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace vx::platform {

// The per-user channel between instances of the program and to programs that
// control it: a local socket in a private folder, framed messages
//   kind (uint32, big-endian) | length (uint32, big-endian) | bytes
// and only peers of the same user accepted (checked with SO_PEERCRED on both
// ends). Kinds below 0x10000 carry data records (1 = call target, 32800 = add
// contact ...); 0x10000 + n is window message n with two 64-bit parameters;
// kAppMessage is a text for the running instance, answered by kAppMessageAck.
struct InstanceFrame
{
    quint32 kind = 0;
    QByteArray data;
};

constexpr quint32 kWindowMessageBase = 0x10000;
constexpr quint32 kAppMessage = 0x20000;
constexpr quint32 kAppMessageAck = 0x20001;
constexpr int kMaxFrameBytes = 64 * 1024;

QByteArray encodeFrame(const InstanceFrame& frame);
// A window message frame and its parameters.
InstanceFrame windowMessageFrame(quint32 message, qint64 wParam = 0, qint64 lParam = 0);
bool decodeWindowMessage(const InstanceFrame& frame, quint32& message, qint64& wParam,
                         qint64& lParam);

// Cuts a byte stream into frames. A frame longer than kMaxFrameBytes is an
// error; the stream is then unusable.
class FrameDecoder
{
public:
    // Appends the frames completed by `bytes`; false on a bad stream.
    bool feed(const QByteArray& bytes, std::vector<InstanceFrame>& frames);

private:
    QByteArray mBuffer;
    bool mBroken = false;
};

// The user's private runtime folder for sockets: $XDG_RUNTIME_DIR/vemvox, or
// /tmp/vemvox-<uid> when there is none. Made 0700; a folder that is not a
// directory owned by this user with no rights for others is refused (empty).
QString runtimeDir();
// The socket for an application identifier ("Vemvox Instance").
QString instanceSocketPath(const QString& applicationId);

// Whether the peer of a connected local socket runs as this user.
bool peerIsSameUser(qintptr socketDescriptor);

// The listening end (the running instance).
class InstanceServer : public QObject
{
    Q_OBJECT
public:
    explicit InstanceServer(const QString& path, QObject* parent = nullptr);
    ~InstanceServer() override;

    // Listens on the path. A socket file nobody answers on (left by a process
    // that died) is replaced; a live one makes this fail.
    bool listen();
    void close();
    bool isListening() const;
    QString path() const { return mPath; }

    // Sends a frame to one connected peer.
    static bool reply(QLocalSocket* peer, const InstanceFrame& frame);

signals:
    // A text for the running instance; the sender has already been answered.
    void messageReceived(const QString& text);
    // Any other frame, with the connection it came on (valid until it closes;
    // null when the peer has already hung up).
    void frameReceived(const vx::platform::InstanceFrame& frame, QLocalSocket* peer);
    // A connection from another user was refused.
    void peerRefused();

private:
    void onNewConnection();

    QString mPath;
    std::unique_ptr<QLocalServer> mServer;
};

// The connecting end (a second instance, a control program).
class InstanceClient
{
public:
    InstanceClient();
    ~InstanceClient();

    // Connects and checks that the listener runs as this user.
    bool connectTo(const QString& path, int timeoutMs);
    // Sends a text and waits for the running instance to acknowledge it.
    bool sendMessage(const QString& text, int timeoutMs);
    // Sends a frame and waits until it is written.
    bool send(const InstanceFrame& frame, int timeoutMs = 5000);
    // Waits for the next frame from the other end.
    bool receive(InstanceFrame& frame, int timeoutMs);
    void disconnect();
    bool isConnected() const;

private:
    std::unique_ptr<QLocalSocket> mSocket;
    FrameDecoder mDecoder;
    std::vector<InstanceFrame> mPending;
};

} // namespace vx::platform
