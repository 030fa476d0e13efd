/*
 * Exercises the local socket channel between program instances, from the framing of bytes up to
 * the check of who is connecting. The server lives in the test's thread and makes progress while
 * QTest::qWaitFor or a nested loop runs events, so clients either work in another thread or
 * process or leave their data for the server to pick up. Raw sockets play the peers that a proper
 * client would never imitate. The tests that use the fixture's path get a temporary runtime folder
 * each.
 */
#include "platform/desktop/InstanceChannel.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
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
    // The length 7 keeps the two trailing zeros, which shows that frames are delimited by their
    // length and not by a terminator.
    const QByteArray stream = encodeFrame({1, QByteArray("alice\0\0", 7)}) +
                              encodeFrame(windowMessageFrame(1025, -1, 7)) +
                              encodeFrame({kAppMessage, "Wake up!"});
    FrameDecoder decoder;
    std::vector<InstanceFrame> frames;
    // Pieces of three bytes split both the eight-byte headers and the data, so the decoder has to
    // keep unfinished input between calls.
    for (int i = 0; i < stream.size(); i += 3)
        ASSERT_TRUE(decoder.feed(stream.mid(i, 3), frames));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].kind, 1u);
    EXPECT_EQ(frames[0].data, QByteArray("alice\0\0", 7));
    quint32 message = 0;
    qint64 w = 0, l = 0;
    // The value -1 checks that the sign survives the encoding.
    ASSERT_TRUE(decodeWindowMessage(frames[1], message, w, l));
    EXPECT_EQ(message, 1025u);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(l, 7);
    EXPECT_FALSE(decodeWindowMessage(frames[2], message, w, l));
    EXPECT_EQ(frames[2].data, QByteArray("Wake up!"));

    // A frame longer than the limit breaks the stream for good.
    QByteArray huge(8, '\0');
    // The header is big-endian: four bytes of kind, here 1, then four of length, here 0x7f000000.
    // No data follows, so the header alone must cause the refusal.
    huge[3] = 1;
    huge[4] = 0x7f;
    FrameDecoder bad;
    EXPECT_FALSE(bad.feed(huge, frames));
    // This frame is valid by itself. It is still refused, because after a bad length there is no
    // telling where the next frame starts.
    EXPECT_FALSE(bad.feed(encodeFrame({1, "x"}), frames));
}

class ChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        // The variable has to be changed before the path is asked for, since the path is built
        // from it. TearDown puts the saved value back for the next test.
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
    // Qt's permission flags use one hexadecimal digit per class, so 0x0077 covers group and
    // others; neither may have any access.
    EXPECT_EQ(QFile::permissions(mDir.path() + QStringLiteral("/vemvox")) & 0x0077, 0);
    InstanceServer server(mPath);
    ASSERT_TRUE(server.listen());
    QSignalSpy messages(&server, &InstanceServer::messageReceived);
    std::vector<InstanceFrame> frames;
    QObject::connect(&server, &InstanceServer::frameReceived,
                     [&](const InstanceFrame& f, QLocalSocket*) { frames.push_back(f); });

    std::atomic<bool> answered{false}, done{false};
    // sendMessage() blocks until the answer comes, and the server can answer only while this
    // thread runs events. On one thread the two would wait for each other, hence the atomics
    // shared between them.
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
    // A failed EXPECT carries on, so the join below is reached. Leaving the test with the thread
    // still joinable would terminate the program.
    EXPECT_TRUE(QTest::qWaitFor([&] { return done && frames.size() == 2; }, 10000));
    client.join();
    EXPECT_TRUE(answered);
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages.at(0).at(0).toString(), QStringLiteral("Wake up!"));
    // The text message arrives through messageReceived and is not among the frames, so just the
    // two sent after it are counted.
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
    // At most one byte less than the array is copied into the zeroed structure, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, QFile::encodeName(mPath).constData(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    // Closing a bound socket does not remove its file, which is what makes it stale.
    ASSERT_TRUE(QFile::exists(mPath));

    InstanceClient nobody;
    EXPECT_FALSE(nobody.connectTo(mPath, 1000));

    InstanceServer server(mPath);
    // Here listen() has to replace the file, whereas in the test above it refuses because a live
    // server still holds the path.
    EXPECT_TRUE(server.listen());
    server.close();
    EXPECT_FALSE(QFile::exists(mPath));
}

// Raw connection of a program that speaks the channel badly, or not at all.
int connectRaw(const QString& path)
{
    // The caller owns the returned descriptor and closes it; -1 means the connection failed and
    // nothing is left open.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, QFile::encodeName(path).constData(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

void writeRaw(int fd, const QByteArray& bytes)
{
    // ASSERT returns without a value, so it needs a void function. A failure leaves this helper
    // but not the test that called it.
    ASSERT_EQ(::write(fd, bytes.constData(), static_cast<size_t>(bytes.size())), bytes.size());
}

TEST_F(ChannelTest, SilentAndGarbledPeersDoNotStopTheNextOne)
{
    InstanceServer server(mPath);
    ASSERT_TRUE(server.listen());
    std::vector<InstanceFrame> frames;
    QObject::connect(&server, &InstanceServer::frameReceived,
                     [&](const InstanceFrame& f, QLocalSocket*) { frames.push_back(f); });

    // These connections succeed before the server has run any events, because the system queues
    // them on the listening socket.
    const int silent = connectRaw(mPath); // connects, never sends
    const int partial = connectRaw(mPath); // half a frame, then nothing
    const int garbled = connectRaw(mPath); // a length past the limit
    ASSERT_GE(silent, 0);
    ASSERT_GE(partial, 0);
    ASSERT_GE(garbled, 0);
    // The whole frame would be 13 bytes, 8 of header and 5 of data; ten bytes stop after "ca".
    writeRaw(partial, encodeFrame({1, "carol"}).left(10));
    writeRaw(garbled, QByteArray("\0\0\0\1\xff\xff\xff\xffjunk", 12));
    // The garbled one is dropped by the instance.
    char byte = 0;
    // recv() gives 0 once the other side has closed. MSG_DONTWAIT makes it return at once until
    // then, since blocking here would stop the events that let the server close it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return ::recv(garbled, &byte, 1, MSG_DONTWAIT) == 0; }, 5000));

    InstanceClient good;
    ASSERT_TRUE(good.connectTo(mPath, 5000));
    EXPECT_TRUE(good.send({1, "bob"}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !frames.empty(); }, 5000));
    // Exactly one frame: the unfinished one from the other peer must not be delivered.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, QByteArray("bob"));
    for (int fd : {silent, partial, garbled})
        ::close(fd);
}

TEST_F(ChannelTest, PeerHangingUpWhileItsFrameIsHandled)
{
    InstanceServer server(mPath);
    ASSERT_TRUE(server.listen());
    std::vector<InstanceFrame> frames;
    std::vector<bool> hadPeer;
    QObject::connect(&server, &InstanceServer::frameReceived,
                     [&](const InstanceFrame& frame, QLocalSocket* peer) {
                         // Both records are made before the nested loop, so the order stays that
                         // of arrival even if another frame is handled inside it.
                         frames.push_back(frame);
                         hadPeer.push_back(peer != nullptr);
                         if (!peer)
                             return;
                         // A handler that shows a dialog runs a nested event loop; the
                         // peer hangs up and its connection goes meanwhile.
                         QEventLoop loop;
                         // The loop ends when the connection object is destroyed, which is the
                         // state the second frame has to be delivered in. The timer ends it after
                         // two seconds if that does not happen.
                         QObject::connect(peer, &QObject::destroyed, &loop, &QEventLoop::quit);
                         QTimer::singleShot(2000, &loop, &QEventLoop::quit);
                         loop.exec();
                     });
    const int fd = connectRaw(mPath);
    ASSERT_GE(fd, 0);
    // Both frames go out in one write before the close, so the second is already waiting while the
    // first is handled.
    writeRaw(fd, encodeFrame({1, "alice"}) + encodeFrame(windowMessageFrame(1025)));
    ::close(fd);
    // The second frame still arrives, without the connection that is gone.
    EXPECT_TRUE(QTest::qWaitFor([&] { return frames.size() == 2; }, 5000));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data, QByteArray("alice"));
    EXPECT_EQ(frames[1].kind, kWindowMessageBase + 1025);
    EXPECT_EQ(hadPeer, (std::vector<bool>{true, false}));
}

TEST_F(ChannelTest, ForeignRuntimeFolderIsRefused)
{
    // SetUp created this folder by asking for the path. Read and search rights for others are
    // enough to have it refused, and both functions then return an empty string.
    ASSERT_TRUE(QFile::setPermissions(mDir.path() + QStringLiteral("/vemvox"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ReadOther | QFile::ExeOther));
    EXPECT_TRUE(runtimeDir().isEmpty());
    EXPECT_TRUE(instanceSocketPath(QStringLiteral("Vemvox Instance")).isEmpty());
}

TEST_F(ChannelTest, ConnectionsFromOtherUsersAreRefused)
{
    // Changing to another user with setuid() needs root.
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Let the other user reach the socket so that only the credential check stands.
    QTemporaryDir open(QStringLiteral("/tmp/vx-open-XXXXXX"));
    QFile::setPermissions(open.path(), QFileDevice::Permissions(0x7777));
    const QString path = open.path() + QStringLiteral("/instance");
    InstanceServer server(path);
    // listen() creates the socket file, so its mode can be opened up only after this.
    ASSERT_TRUE(server.listen());
    ::chmod(QFile::encodeName(path).constData(), 0777);
    QSignalSpy refused(&server, &InstanceServer::peerRefused);
    int frames = 0;
    QObject::connect(&server, &InstanceServer::frameReceived, [&](const InstanceFrame&, QLocalSocket*) { ++frames; });

    // The child leaves with _exit(), so the copied test and Qt objects are not torn down a second
    // time.
    const pid_t child = ::fork();
    if (child == 0)
    {
        // The group goes first, because after giving up root the process may no longer change it.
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
    // Exit code 0 shows that the child did switch user and connect; 3 and 4 mark those two steps
    // failing.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Running events a little longer gives a wrongly accepted frame time to arrive before the
    // count is checked.
    QTest::qWait(50);
    EXPECT_EQ(frames, 0);
}

} // namespace
