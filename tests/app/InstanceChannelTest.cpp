#include "platform/desktop/InstanceChannel.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vx::platform;

namespace {

TEST(InstanceFrames, EncodeAndDecodeInPieces)
{
    const QByteArray stream = encodeFrame({1, QByteArray("alice\0\0", 7)}) +
                              encodeFrame(windowMessageFrame(1025, -1, 7)) +
                              encodeFrame({kAppMessage, "Wake up!"});
    FrameDecoder decoder;
    std::vector<InstanceFrame> frames;
    for (int i = 0; i < stream.size(); i += 3)
        ASSERT_TRUE(decoder.feed(stream.mid(i, 3), frames));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].kind, 1u);
    EXPECT_EQ(frames[0].data, QByteArray("alice\0\0", 7));
    quint32 message = 0;
    qint64 w = 0, l = 0;
    ASSERT_TRUE(decodeWindowMessage(frames[1], message, w, l));
    EXPECT_EQ(message, 1025u);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(l, 7);
    EXPECT_FALSE(decodeWindowMessage(frames[2], message, w, l));
    EXPECT_EQ(frames[2].data, QByteArray("Wake up!"));

    // A frame longer than the limit breaks the stream for good.
    QByteArray huge(8, '\0');
    huge[3] = 1;
    huge[4] = 0x7f;
    FrameDecoder bad;
    EXPECT_FALSE(bad.feed(huge, frames));
    EXPECT_FALSE(bad.feed(encodeFrame({1, "x"}), frames));
}

class ChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        mSaved = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", mDir.path().toUtf8());
        mPath = instanceSocketPath(QStringLiteral("Vemvox Instance"));
        ASSERT_FALSE(mPath.isEmpty());
    }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", mSaved); }

    QTemporaryDir mDir;
    QByteArray mSaved;
    QString mPath;
};

TEST_F(ChannelTest, MessageIsAcknowledgedAndFramesArrive)
{
    EXPECT_TRUE(mPath.endsWith(QStringLiteral("/vemvox/Vemvox_Instance")));
    EXPECT_EQ(QFile::permissions(mDir.path() + QStringLiteral("/vemvox")) & 0x0077, 0);
    InstanceServer server(mPath);
    ASSERT_TRUE(server.listen());
    QSignalSpy messages(&server, &InstanceServer::messageReceived);
    std::vector<InstanceFrame> frames;
    QObject::connect(&server, &InstanceServer::frameReceived,
                     [&](const InstanceFrame& f, QLocalSocket*) { frames.push_back(f); });

    std::atomic<bool> answered{false}, done{false};
    std::thread client([&] {
        InstanceClient c;
        if (c.connectTo(mPath, 5000) && c.sendMessage(QStringLiteral("Wake up!"), 5000))
        {
            answered = true;
            c.send({32800, "bob"});
            c.send(windowMessageFrame(1025));
        }
        c.disconnect();
        done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done && frames.size() == 2; }, 10000));
    client.join();
    EXPECT_TRUE(answered);
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages.at(0).at(0).toString(), QStringLiteral("Wake up!"));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].kind, 32800u);

    // A second listener on the same path is refused while the first lives.
    InstanceServer second(mPath);
    EXPECT_FALSE(second.listen());
}

TEST_F(ChannelTest, StaleSocketIsReplacedAndNobodyAnswersWithoutAServer)
{
    // A socket file left by a process that died: bound, never listened, closed.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, QFile::encodeName(mPath).constData(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(mPath));

    InstanceClient nobody;
    EXPECT_FALSE(nobody.connectTo(mPath, 1000));

    InstanceServer server(mPath);
    EXPECT_TRUE(server.listen());
    server.close();
    EXPECT_FALSE(QFile::exists(mPath));
}

TEST_F(ChannelTest, ForeignRuntimeFolderIsRefused)
{
    ASSERT_TRUE(QFile::setPermissions(mDir.path() + QStringLiteral("/vemvox"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ReadOther | QFile::ExeOther));
    EXPECT_TRUE(runtimeDir().isEmpty());
    EXPECT_TRUE(instanceSocketPath(QStringLiteral("Vemvox Instance")).isEmpty());
}

TEST_F(ChannelTest, ConnectionsFromOtherUsersAreRefused)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Let the other user reach the socket so that only the credential check stands.
    QTemporaryDir open(QStringLiteral("/tmp/vx-open-XXXXXX"));
    QFile::setPermissions(open.path(), QFileDevice::Permissions(0x7777));
    const QString path = open.path() + QStringLiteral("/instance");
    InstanceServer server(path);
    ASSERT_TRUE(server.listen());
    ::chmod(QFile::encodeName(path).constData(), 0777);
    QSignalSpy refused(&server, &InstanceServer::peerRefused);
    int frames = 0;
    QObject::connect(&server, &InstanceServer::frameReceived, [&](const InstanceFrame&, QLocalSocket*) { ++frames; });

    const pid_t child = ::fork();
    if (child == 0)
    {
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, QFile::encodeName(path).constData(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            ::_exit(4);
        const QByteArray frame = encodeFrame({1, "intruder"});
        ssize_t ignored = ::write(fd, frame.constData(), static_cast<size_t>(frame.size()));
        (void)ignored;
        ::sleep(1);
        ::_exit(0);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return refused.count() > 0; }, 10000));
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    QTest::qWait(50);
    EXPECT_EQ(frames, 0);
}

} // namespace
