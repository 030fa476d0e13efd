/*
 * Carries length-prefixed frames over a Unix-domain socket between processes of one user. The
 * server accepts descriptors itself, checks the peer's user, wraps the descriptor in a
 * QLocalSocket and hangs a Connection on it that holds the decoder, the time-outs and the write
 * limit. Bytes read go through that decoder, and the completed frames leave as signals, a text
 * being acknowledged first. The server depends on a running event loop, while the client's calls
 * block up to a time-out and share one decoder and one list of received frames, both emptied on
 * disconnect.
 */
#include "platform/desktop/InstanceChannel.h"

#include "base/Log.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#define VX_SUBSYSTEM ::vx::Log::APP

namespace vx::platform {

// An empty kAppMessageAck (0x20001) becomes the 8 bytes 00 02 00 01 00 00 00 00. The size is not
// checked here: the receiving decoder gives up the stream on data above kMaxFrameBytes, so callers
// must stay within it.
QByteArray encodeFrame(const InstanceFrame& frame)
{
    QByteArray out(8, '\0');
    qToBigEndian<quint32>(frame.kind, out.data());
    qToBigEndian<quint32>(static_cast<quint32>(frame.data.size()), out.data() + 4);
    out += frame.data;
    return out;
}

InstanceFrame windowMessageFrame(quint32 message, qint64 wParam, qint64 lParam)
{
    InstanceFrame frame{kWindowMessageBase + message, QByteArray(16, '\0')};
    qToBigEndian<qint64>(wParam, frame.data.data());
    qToBigEndian<qint64>(lParam, frame.data.data() + 8);
    return frame;
}

bool decodeWindowMessage(const InstanceFrame& frame, quint32& message, qint64& wParam,
                         qint64& lParam)
{
    // Takes kinds 0x10000 to 0x1FFFF with exactly two 8-byte values; kind 0x10111 gives message
    // 0x111. Otherwise the outputs stay untouched.
    if (frame.kind < kWindowMessageBase || frame.kind >= kAppMessage || frame.data.size() != 16)
        return false;
    message = frame.kind - kWindowMessageBase;
    wParam = qFromBigEndian<qint64>(frame.data.constData());
    lParam = qFromBigEndian<qint64>(frame.data.constData() + 8);
    return true;
}

// Keeps the unfinished tail in mBuffer between calls, so a frame may arrive in pieces and one call
// may complete several. Once a stream is broken, later calls fail without looking at their bytes.
bool FrameDecoder::feed(const QByteArray& bytes, std::vector<InstanceFrame>& frames)
{
    if (mBroken)
        return false;
    mBuffer += bytes;
    while (mBuffer.size() >= 8)
    {
        const quint32 kind = qFromBigEndian<quint32>(mBuffer.constData());
        const quint32 length = qFromBigEndian<quint32>(mBuffer.constData() + 4);
        // Tested on the header alone, before the body is collected, so an announced length cannot
        // make the buffer grow. It also bounds 8 + length below to 65544, which cannot overflow.
        if (length > static_cast<quint32>(kMaxFrameBytes))
        {
            mBroken = true;
            mBuffer.clear();
            return false;
        }
        if (static_cast<quint32>(mBuffer.size()) < 8 + length)
            break;
        frames.push_back({kind, mBuffer.mid(8, static_cast<int>(length))});
        mBuffer.remove(0, static_cast<int>(8 + length));
    }
    return true;
}

namespace {

// Creates the folder if it is missing, then judges what is there. lstat does not follow a symbolic
// link, so a link fails S_ISDIR whatever it points to. With the mask 0077, mode 0700 passes, while
// 0750 leaves 0050 and fails.
bool privateDirectory(const QByteArray& path)
{
    struct stat st{};
    if (::lstat(path.constData(), &st) != 0)
    {
        if (errno != ENOENT || ::mkdir(path.constData(), 0700) != 0)
            return false;
        if (::lstat(path.constData(), &st) != 0)
            return false;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0077) == 0;
}

} // namespace

QString runtimeDir()
{
    QByteArray base = qgetenv("XDG_RUNTIME_DIR");
    QByteArray dir;
    // A relative value is ignored like an unset one. The /tmp name carries the user id because all
    // users share that folder.
    if (!base.isEmpty() && base.startsWith('/'))
        dir = base + "/vemvox";
    else
        dir = "/tmp/vemvox-" + QByteArray::number(static_cast<qulonglong>(::getuid()));
    if (!privateDirectory(dir))
    {
        ErrLog(<< "Runtime folder " << dir.toStdString() << " is not private to this user");
        return QString();
    }
    return QFile::decodeName(dir);
}

// Both ends must pass the same identifier to meet. A slash becomes an underscore too, so the name
// stays one path component: "Vemvox Instance" gives "Vemvox_Instance".
QString instanceSocketPath(const QString& applicationId)
{
    const QString dir = runtimeDir();
    if (dir.isEmpty())
        return QString();
    QString name = applicationId;
    for (QChar& c : name)
        if (!c.isLetterOrNumber() && c != QLatin1Char('-') && c != QLatin1Char('.'))
            c = QLatin1Char('_');
    return dir + QLatin1Char('/') + name;
}

bool peerIsSameUser(qintptr socketDescriptor)
{
    struct ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == ::getuid();
}

// ---- server

namespace {

// Per-connection state, a child of its socket so that it goes with it.
class Connection : public QObject
{
public:
    // The limits are copied here, so a later setLimits() changes these time-outs for new
    // connections only. The idle clock starts at once to catch a peer that never sends anything.
    Connection(QLocalSocket* socket, InstanceServer* server)
        : QObject(socket), mSocket(socket), mServer(server)
    {
        const InstanceServerLimits& limits = server->limits();
        for (QTimer* timer : {&idle, &partial, &stall})
        {
            timer->setSingleShot(true);
            timer->setTimerType(Qt::CoarseTimer);
        }
        idle.setInterval(limits.idleMs);
        partial.setInterval(limits.partialFrameMs);
        stall.setInterval(limits.writeStallMs);
        maxQueued = limits.maxQueuedBytes;
        connect(&idle, &QTimer::timeout, this, [this] { drop("idle"); });
        connect(&partial, &QTimer::timeout, this, [this] { drop("incomplete frame"); });
        connect(&stall, &QTimer::timeout, this, [this] { drop("peer does not read"); });
        connect(socket, &QLocalSocket::bytesWritten, this, [this] {
            if (mSocket->bytesToWrite() == 0)
                stall.stop();
            else
                stall.start(); // progress: the peer reads, however slowly
        });
        idle.start();
    }

    static Connection* of(QLocalSocket* socket)
    {
        if (!socket)
            return nullptr;
        for (QObject* child : socket->children())
            if (auto* connection = dynamic_cast<Connection*>(child))
                return connection;
        return nullptr;
    }

    // After each read: the idle clock restarts with every complete frame, the
    // incomplete-frame clock runs from the first byte of a frame and is not
    // moved by more bytes of the same frame.
    void afterRead(bool completedFrames)
    {
        if (completedFrames && !kept)
            idle.start();
        // Bytes left over after a completed frame belong to a new one, so the clock restarts even
        // if it was running.
        if (!decoder.hasPartialFrame())
            partial.stop();
        else if (completedFrames || !partial.isActive())
            partial.start();
    }

    void keep()
    {
        kept = true;
        idle.stop();
    }

    bool queue(const QByteArray& bytes)
    {
        // Counts unsent and new bytes together before writing: with the default limit of 1048576,
        // 1048000 waiting and 1000 more close the connection.
        if (mSocket->bytesToWrite() + bytes.size() > maxQueued)
        {
            drop("too much queued for a peer that does not read");
            return false;
        }
        if (mSocket->write(bytes) < 0)
            return false;
        // Started only when not running, or frequent replies would keep pushing the deadline back
        // for a peer that reads nothing.
        if (!stall.isActive())
            stall.start();
        return true;
    }

    // Deletion is deferred because this can run inside a signal of the socket or of a timer that
    // is a member here, and this object dies with the socket.
    void drop(const char* reason)
    {
        WarningLog(<< "Instance channel: closed a connection (" << reason << ")");
        if (mServer)
            emit mServer->connectionDropped(QString::fromLatin1(reason));
        idle.stop();
        partial.stop();
        stall.stop();
        mSocket->abort();
        mSocket->deleteLater();
    }

    FrameDecoder decoder;
    QTimer idle, partial, stall;
    qint64 maxQueued = 0;
    bool kept = false;

private:
    QLocalSocket* mSocket;
    QPointer<InstanceServer> mServer;
};

} // namespace

InstanceServer::InstanceServer(const QString& path, QObject* parent)
    : QObject(parent), mPath(path), mRetry(new QTimer(this))
{
    mRetry->setSingleShot(true);
    connect(mRetry, &QTimer::timeout, this, [this] {
        if (mNotifier)
            mNotifier->setEnabled(true);
        acceptPending();
    });
}

InstanceServer::~InstanceServer()
{
    close();
}

bool InstanceServer::listen()
{
    if (mPath.isEmpty() || isListening())
        return false;
    const QByteArray native = QFile::encodeName(mPath);
    sockaddr_un address{};
    // One byte is kept for the closing zero, which the zero-filled struct supplies: Linux has 108
    // bytes here, so 107 fit.
    if (static_cast<size_t>(native.size()) >= sizeof address.sun_path)
    {
        ErrLog(<< "Instance socket path too long: " << mPath.toStdString());
        return false;
    }
    // A live listener keeps its place; a file left by a process that died is
    // cleared away.
    if (QFileInfo::exists(mPath) || QFileInfo(mPath).isSymLink())
    {
        // bind() fails on any existing name, so the file must go, but only once a connection
        // attempt has failed. The symlink test above is needed because exists() is false for a
        // dangling link.
        QLocalSocket probe;
        probe.connectToServer(mPath);
        if (probe.waitForConnected(1000))
        {
            probe.abort();
            return false;
        }
        WarningLog(<< "Replacing stale instance socket " << mPath.toStdString());
        ::unlink(native.constData());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        ErrLog(<< "Instance socket: " << std::strerror(errno));
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, native.constData(), static_cast<size_t>(native.size()));
    struct stat st{};
    // The order matters: bind creates the file, chmod narrows its rights, and only listen lets
    // peers connect, so none gets in before the mode is 0600. stat supplies the inode that close()
    // compares.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(native.constData(), 0600) != 0 || ::listen(fd, 64) != 0 ||
        ::stat(native.constData(), &st) != 0)
    {
        ErrLog(<< "Cannot listen on " << mPath.toStdString() << ": " << std::strerror(errno));
        ::close(fd);
        return false;
    }
    mListenFd = fd;
    mInode = st.st_ino;
    mAcceptFailures = 0;
    mRetryMs = 0;
    mNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(mNotifier, &QSocketNotifier::activated, this, &InstanceServer::acceptPending);
    mNotifier->setEnabled(true);
    mRetry->stop(); // nothing left over from before a close()
    return true;
}

void InstanceServer::close()
{
    mRetry->stop();
    // The notifier goes before its descriptor is closed, or it would watch a dead or reused
    // number.
    delete mNotifier;
    mNotifier = nullptr;
    if (mListenFd >= 0)
    {
        ::close(mListenFd);
        mListenFd = -1;
        // Remove the file only while it is ours: a later instance may have
        // replaced it.
        const QByteArray native = QFile::encodeName(mPath);
        struct stat st{};
        if (::lstat(native.constData(), &st) == 0 && st.st_ino == mInode && S_ISSOCK(st.st_mode))
            ::unlink(native.constData());
    }
    for (QLocalSocket* socket : findChildren<QLocalSocket*>(QString(), Qt::FindDirectChildrenOnly))
    {
        socket->disconnect(this);
        socket->abort();
        delete socket;
    }
}

bool InstanceServer::isListening() const
{
    return mListenFd >= 0;
}

int InstanceServer::connectionCount() const
{
    int count = 0;
    for (QLocalSocket* socket : findChildren<QLocalSocket*>(QString(), Qt::FindDirectChildrenOnly))
        if (socket->state() == QLocalSocket::ConnectedState)
            ++count;
    return count;
}

// True means queued, not delivered. Going through the Connection applies the queue limit and the
// stall clock; exceeding the limit closes the connection and returns false.
bool InstanceServer::reply(QLocalSocket* peer, const InstanceFrame& frame)
{
    if (!peer || peer->state() != QLocalSocket::ConnectedState)
        return false;
    if (Connection* connection = Connection::of(peer))
        return connection->queue(encodeFrame(frame));
    return peer->write(encodeFrame(frame)) >= 0;
}

void InstanceServer::keepOpen(QLocalSocket* peer)
{
    if (Connection* connection = Connection::of(peer))
        connection->keep();
}

// Empties the backlog in one go. mListenFd is tested on each round because adopt() emits signals,
// and a receiver may call close().
void InstanceServer::acceptPending()
{
    while (mListenFd >= 0)
    {
        const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
        {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED || error == EPROTO)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return;
            // Out of descriptors or memory: the pending peers wait in the
            // backlog while we back off, and the socket stays where it is.
            backOff(error);
            return;
        }
        if (mRetryMs > 0)
        {
            InfoLog(<< "Instance socket accepts again after " << mUnloggedFailures + 1
                    << " failed attempts");
            mRetryMs = 0;
            mUnloggedFailures = 0;
        }
        adopt(fd);
    }
}

// With the default limits the delays run 100, 200, 400, 800, 1600 and then 2000 ms, where 3200 is
// capped. mRetryMs also marks a running episode: it is 0 until the first failure and again after
// the next successful accept.
void InstanceServer::backOff(int error)
{
    ++mAcceptFailures;
    if (mRetryMs == 0)
    {
        mRetryMs = mLimits.acceptRetryMs;
        ErrLog(<< "Instance socket cannot accept (" << std::strerror(error) << "); retrying");
    }
    else
    {
        ++mUnloggedFailures; // one line per episode, the count when it ends
        mRetryMs = std::min(mRetryMs * 2, mLimits.acceptRetryMaxMs);
    }
    // A waiting peer keeps the listening descriptor readable, so an enabled notifier would fire
    // over and over during the pause.
    if (mNotifier)
        mNotifier->setEnabled(false);
    mRetry->start(mRetryMs);
}

// Takes over fd: each early return closes it, and a successful setSocketDescriptor() hands it to
// the socket.
void InstanceServer::adopt(int fd)
{
    if (!peerIsSameUser(fd))
    {
        WarningLog(<< "Refused a connection from another user");
        ::close(fd);
        emit peerRefused();
        return;
    }
    if (connectionCount() >= mLimits.maxConnections)
    {
        ::close(fd);
        emit connectionDropped(QStringLiteral("too many connections"));
        return;
    }
    auto* socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite))
    {
        ::close(fd);
        delete socket;
        return;
    }
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    auto* state = new Connection(socket, this);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, state] {
        std::vector<InstanceFrame> frames;
        if (!state->decoder.feed(socket->readAll(), frames))
        {
            state->drop("malformed frame");
            return;
        }
        // Must come before the signals, since a receiver can cause the socket to be deleted and
        // state goes with it.
        state->afterRead(!frames.empty());
        // A receiver may run a nested event loop (a dialog); the peer can hang
        // up meanwhile and its socket be deleted. What it sent still counts.
        const QPointer<QLocalSocket> peer(socket);
        for (const InstanceFrame& frame : frames)
        {
            if (frame.kind == kAppMessage)
            {
                // Acknowledged before the text is handed out, because the sender blocks until the
                // answer comes and a receiver may take long.
                if (peer && reply(peer, {kAppMessageAck, QByteArray()}))
                    peer->flush();
                emit messageReceived(QString::fromUtf8(frame.data));
            }
            else
                emit frameReceived(frame, peer.data());
        }
    });
}

// ---- client

InstanceClient::InstanceClient() = default;
InstanceClient::~InstanceClient() = default;

bool InstanceClient::connectTo(const QString& path, int timeoutMs)
{
    disconnect();
    if (path.isEmpty())
        return false;
    mSocket = std::make_unique<QLocalSocket>();
    mSocket->connectToServer(path);
    if (!mSocket->waitForConnected(timeoutMs))
    {
        mSocket.reset();
        return false;
    }
    if (!peerIsSameUser(mSocket->socketDescriptor()))
    {
        WarningLog(<< "Instance socket " << path.toStdString() << " belongs to another user");
        disconnect();
        return false;
    }
    return true;
}

// timeoutMs limits each wait for progress, not the whole call, so a slow reader can stretch it.
// True means the bytes were handed to the system, not that the peer read them.
bool InstanceClient::send(const InstanceFrame& frame, int timeoutMs)
{
    if (!isConnected())
        return false;
    mSocket->write(encodeFrame(frame));
    while (mSocket->bytesToWrite() > 0)
        if (!mSocket->waitForBytesWritten(timeoutMs))
            return false;
    return true;
}

// Serves frames left from an earlier read before touching the socket. One deadline covers all
// waits, so a frame arriving in pieces does not extend it.
bool InstanceClient::receive(InstanceFrame& frame, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (mPending.empty())
    {
        if (!isConnected())
            return false;
        // waitForReadyRead() waits for new data, so bytes already buffered must be read first.
        if (mSocket->bytesAvailable() == 0 &&
            !mSocket->waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            return false;
        if (!mDecoder.feed(mSocket->readAll(), mPending))
            return false;
    }
    frame = mPending.front();
    mPending.erase(mPending.begin());
    return true;
}

// Time spent sending counts against the wait for the answer. Frames of other kinds that arrive
// before the acknowledgement are discarded.
bool InstanceClient::sendMessage(const QString& text, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    if (!send({kAppMessage, text.toUtf8()}, timeoutMs))
        return false;
    InstanceFrame answer;
    while (receive(answer, static_cast<int>(deadline.remainingTime())))
        if (answer.kind == kAppMessageAck)
            return true;
    return false;
}

void InstanceClient::disconnect()
{
    if (mSocket)
    {
        if (mSocket->state() == QLocalSocket::ConnectedState)
        {
            mSocket->disconnectFromServer();
            if (mSocket->state() != QLocalSocket::UnconnectedState)
                mSocket->waitForDisconnected(1000);
        }
        mSocket.reset();
    }
    // Leftover bytes of the old stream would otherwise be taken for the header of the next one.
    mPending.clear();
    mDecoder = FrameDecoder();
}

bool InstanceClient::isConnected() const
{
    return mSocket && mSocket->state() == QLocalSocket::ConnectedState;
}

} // namespace vx::platform
