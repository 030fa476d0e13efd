#pragma once

#include <QByteArray>
#include <QLocalSocket>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class QLocalSocket;
class QSocketNotifier;
class QTimer;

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
    // Bytes of a frame begun but not complete yet.
    bool hasPartialFrame() const { return !mBuffer.isEmpty(); }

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

// What the listening end tolerates of its peers. Any program of the user can
// connect, so nothing a peer does may hold memory or descriptors for long.
struct InstanceServerLimits
{
    // Connections open at once; further ones are closed as soon as accepted.
    int maxConnections = 32;
    // A frame must be complete this long after its first byte arrived.
    int partialFrameMs = 10000;
    // A connection that sends no frame for this long is closed, unless its
    // receiver keeps it (keepOpen: an attached control program).
    int idleMs = 30000;
    // Bytes queued for a peer that reads nothing for this long, or more than
    // maxQueuedBytes of them, close its connection.
    int writeStallMs = 10000;
    qint64 maxQueuedBytes = 1024 * 1024;
    // Back-off after a failed accept (descriptor limit ...), doubling up to the
    // maximum while the failures go on.
    int acceptRetryMs = 100;
    int acceptRetryMaxMs = 2000;
};

// The listening end (the running instance).
class InstanceServer : public QObject
{
    Q_OBJECT
public:
    explicit InstanceServer(const QString& path, QObject* parent = nullptr);
    ~InstanceServer() override;

    void setLimits(const InstanceServerLimits& limits) { mLimits = limits; }
    const InstanceServerLimits& limits() const { return mLimits; }

    // Listens on the path. A socket file nobody answers on (left by a process
    // that died) is replaced; a live one makes this fail. Once listening, the
    // server keeps listening until close(), whatever accept() reports.
    bool listen();
    // Stops listening, closes every connection and removes the socket file
    // (only when it is still the one this server made).
    void close();
    bool isListening() const;
    QString path() const { return mPath; }
    // Connections open now.
    int connectionCount() const;
    // Failed accepts since listen() (for tests and diagnostics).
    int acceptFailures() const { return mAcceptFailures; }

    // Sends a frame to one connected peer without waiting. A peer that does not
    // take what is queued for it (see InstanceServerLimits) is disconnected.
    static bool reply(QLocalSocket* peer, const InstanceFrame& frame);
    // Exempts a connection from the idle time-out (it stays until it hangs up).
    static void keepOpen(QLocalSocket* peer);

signals:
    // A text for the running instance; the sender has already been answered.
    void messageReceived(const QString& text);
    // Any other frame, with the connection it came on (valid until it closes;
    // null when the peer has already hung up).
    void frameReceived(const vx::platform::InstanceFrame& frame, QLocalSocket* peer);
    // A connection from another user was refused.
    void peerRefused();
    // A connection was closed by the server (time-out, malformed frame, over
    // the limit, a peer that does not read).
    void connectionDropped(const QString& reason);

private:
    void onReadable();
    void acceptPending();
    void adopt(int fd);
    void backOff(int error);

    QString mPath;
    InstanceServerLimits mLimits;
    int mListenFd = -1;
    quint64 mInode = 0;
    QSocketNotifier* mNotifier = nullptr;
    QTimer* mRetry = nullptr;
    int mRetryMs = 0;
    int mAcceptFailures = 0;
    int mUnloggedFailures = 0;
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
