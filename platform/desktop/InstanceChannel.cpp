#include "platform/desktop/InstanceChannel.h"

#include "base/Log.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QtEndian>

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define VX_SUBSYSTEM ::vx::Log::APP

namespace vx::platform {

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
    if (frame.kind < kWindowMessageBase || frame.kind >= kAppMessage || frame.data.size() != 16)
        return false;
    message = frame.kind - kWindowMessageBase;
    wParam = qFromBigEndian<qint64>(frame.data.constData());
    lParam = qFromBigEndian<qint64>(frame.data.constData() + 8);
    return true;
}

bool FrameDecoder::feed(const QByteArray& bytes, std::vector<InstanceFrame>& frames)
{
    if (mBroken)
        return false;
    mBuffer += bytes;
    while (mBuffer.size() >= 8)
    {
        const quint32 kind = qFromBigEndian<quint32>(mBuffer.constData());
        const quint32 length = qFromBigEndian<quint32>(mBuffer.constData() + 4);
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

// Per-connection state, parented to the socket so it goes with it.
class Connection : public QObject
{
public:
    explicit Connection(QLocalSocket* socket) : QObject(socket) {}
    FrameDecoder decoder;
};

} // namespace

InstanceServer::InstanceServer(const QString& path, QObject* parent)
    : QObject(parent), mPath(path), mServer(std::make_unique<QLocalServer>())
{
    mServer->setSocketOptions(QLocalServer::UserAccessOption);
    connect(mServer.get(), &QLocalServer::newConnection, this, &InstanceServer::onNewConnection);
}

InstanceServer::~InstanceServer()
{
    close();
}

bool InstanceServer::listen()
{
    if (mPath.isEmpty())
        return false;
    // Listening with restricted access replaces whatever file is at the path, so
    // look first: a live listener keeps its place, a file left by a process that
    // died is cleared away.
    if (QFileInfo::exists(mPath) || QFileInfo(mPath).isSymLink())
    {
        QLocalSocket probe;
        probe.connectToServer(mPath);
        if (probe.waitForConnected(1000))
        {
            probe.abort();
            return false;
        }
        WarningLog(<< "Replacing stale instance socket " << mPath.toStdString());
        QLocalServer::removeServer(mPath);
    }
    return mServer->listen(mPath);
}

void InstanceServer::close()
{
    if (mServer->isListening())
        mServer->close(); // also removes the socket file
}

bool InstanceServer::isListening() const
{
    return mServer->isListening();
}

bool InstanceServer::reply(QLocalSocket* peer, const InstanceFrame& frame)
{
    if (!peer || peer->state() != QLocalSocket::ConnectedState)
        return false;
    return peer->write(encodeFrame(frame)) >= 0;
}

void InstanceServer::onNewConnection()
{
    while (QLocalSocket* socket = mServer->nextPendingConnection())
    {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsSameUser(socket->socketDescriptor()))
        {
            WarningLog(<< "Refused a connection from another user");
            emit peerRefused();
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto* state = new Connection(socket);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, state] {
            std::vector<InstanceFrame> frames;
            if (!state->decoder.feed(socket->readAll(), frames))
            {
                WarningLog(<< "Dropped a connection that sent a malformed frame");
                socket->abort();
                return;
            }
            // A receiver may run a nested event loop (a dialog); the peer can hang
            // up meanwhile and its socket be deleted. What it sent still counts.
            const QPointer<QLocalSocket> peer(socket);
            for (const InstanceFrame& frame : frames)
            {
                if (frame.kind == kAppMessage)
                {
                    if (peer && reply(peer, {kAppMessageAck, QByteArray()}))
                        peer->flush();
                    emit messageReceived(QString::fromUtf8(frame.data));
                }
                else
                    emit frameReceived(frame, peer.data());
            }
        });
    }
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

bool InstanceClient::receive(InstanceFrame& frame, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (mPending.empty())
    {
        if (!isConnected())
            return false;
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
    mPending.clear();
    mDecoder = FrameDecoder();
}

bool InstanceClient::isConnected() const
{
    return mSocket && mSocket->state() == QLocalSocket::ConnectedState;
}

} // namespace vx::platform
