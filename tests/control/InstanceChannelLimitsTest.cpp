// The instance socket against peers that misbehave: any program of the user can
// connect, so none may hold the running instance's memory or descriptors, and
// none may make it stop listening.
#include "base/Log.h"
#include "platform/desktop/InstanceChannel.h"

#include <QFile>
#include <QLocalSocket>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

using namespace vx::platform;

#define VX_SUBSYSTEM ::vx::Log::APP

namespace {

int connectRaw(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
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

bool writeRaw(int fd, const QByteArray& bytes)
{
    return ::send(fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

// True once the server has closed its end (EOF or reset).
bool closedByServer(int fd)
{
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return true;
        if (n < 0)
            return false;
    }
}

class InstanceLimits : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        mPath = mDir.path() + QStringLiteral("/instance");
        mServer = std::make_unique<InstanceServer>(mPath);
        InstanceServerLimits limits;
        limits.maxConnections = 8;
        limits.partialFrameMs = 400;
        limits.idleMs = 800;
        limits.writeStallMs = 600;
        limits.maxQueuedBytes = 256 * 1024;
        mServer->setLimits(limits);
        ASSERT_TRUE(mServer->listen());
        QObject::connect(mServer.get(), &InstanceServer::frameReceived,
                         [this](const InstanceFrame& f, QLocalSocket* peer) {
                             mFrames.push_back(f);
                             mPeers.push_back(peer);
                         });
    }
    void TearDown() override
    {
        for (int fd : mFds)
            ::close(fd);
    }
    int open()
    {
        const int fd = connectRaw(mPath);
        if (fd >= 0)
            mFds.push_back(fd);
        return fd;
    }
    // A well-behaved client still gets through.
    void expectServed(const QByteArray& text)
    {
        InstanceClient good;
        ASSERT_TRUE(good.connectTo(mPath, 5000));
        ASSERT_TRUE(good.send({1, text}));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !mFrames.empty() && mFrames.back().data == text; }, 10000));
    }

    QTemporaryDir mDir;
    QString mPath;
    std::unique_ptr<InstanceServer> mServer;
    std::vector<InstanceFrame> mFrames;
    std::vector<QLocalSocket*> mPeers;
    std::vector<int> mFds;
};

TEST_F(InstanceLimits, SlowIdleAndHalfSentPeersAreClosed)
{
    const QByteArray frame = encodeFrame({1, QByteArray(2000, 'a')});
    const int idle = open();       // connects, never sends
    const int halfSent = open();   // half a frame, then nothing
    const int trickle = open();    // a byte at a time, never finishing in time
    const int attached = open();   // a controller the receiver keeps
    for (int fd : {idle, halfSent, trickle, attached})
        ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeRaw(halfSent, frame.left(frame.size() / 2)));
    ASSERT_TRUE(writeRaw(attached, encodeFrame({0x7777, "NAME test"})));
    ASSERT_TRUE(QTest::qWaitFor([&] { return mPeers.size() == 1 && mPeers[0]; }, 5000));
    InstanceServer::keepOpen(mPeers[0]);

    // The trickler's frame takes far longer than the limit; every byte it sends
    // must not push its deadline back.
    int sent = 0;
    const bool trickleClosed = QTest::qWaitFor([&] {
        if (closedByServer(trickle))
            return true;
        writeRaw(trickle, frame.mid(sent++, 1));
        return false;
    }, 5000);
    EXPECT_TRUE(trickleClosed);
    EXPECT_LT(sent, frame.size());
    EXPECT_TRUE(QTest::qWaitFor([&] { return closedByServer(halfSent); }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return closedByServer(idle); }, 5000));
    // Well past the idle time, the kept one is still there.
    QTest::qWait(1200);
    EXPECT_FALSE(closedByServer(attached));
    EXPECT_EQ(mServer->connectionCount(), 1);
    expectServed("bob");
}

TEST_F(InstanceLimits, ManyHalfSentFramesAreCappedAndGoAway)
{
    // Each would hold most of a 64 KiB frame in the program's memory.
    QByteArray big = encodeFrame({1, QByteArray(60000, 'x')});
    big.chop(100);
    QSignalSpy dropped(mServer.get(), &InstanceServer::connectionDropped);
    std::vector<int> fds;
    for (int i = 0; i < 40; ++i)
    {
        const int fd = open();
        ASSERT_GE(fd, 0);
        writeRaw(fd, big);
        fds.push_back(fd);
    }
    // Only as many as allowed are held; the others are closed at once.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        int closed = 0;
        for (int fd : fds)
            closed += closedByServer(fd) ? 1 : 0;
        return closed >= 32;
    }, 10000));
    EXPECT_LE(mServer->connectionCount(), 8);
    // ... and they go once their frames are overdue.
    EXPECT_TRUE(QTest::qWaitFor([&] { return mServer->connectionCount() == 0; }, 10000));
    EXPECT_GE(dropped.count(), 40);
    expectServed("carol");
}

TEST_F(InstanceLimits, APeerThatDoesNotReadIsDroppedWithoutBlocking)
{
    QSignalSpy dropped(mServer.get(), &InstanceServer::connectionDropped);
    const int fd = open();
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(writeRaw(fd, encodeFrame({0x7777, "hello"})));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mPeers.empty() && mPeers[0]; }, 5000));
    QLocalSocket* peer = mPeers[0];
    InstanceServer::keepOpen(peer);
    // Notices keep coming; the peer never reads. reply() never waits.
    QPointer<QLocalSocket> guard(peer);
    for (int i = 0; i < 8 && guard; ++i)
        InstanceServer::reply(guard, {0x8017, QByteArray(60000, 'n')});
    EXPECT_TRUE(QTest::qWaitFor([&] { return closedByServer(fd); }, 10000));
    EXPECT_GE(dropped.count(), 1);
    expectServed("dave");
}

TEST_F(InstanceLimits, KeepsListeningAtTheDescriptorLimit)
{
    // Served before the limit (this also lets the sanitizers, which need a
    // descriptor of their own to check a type the first time, see the server's
    // slots while they still can).
    expectServed("before");
    ASSERT_TRUE(QTest::qWaitFor([&] { return mServer->connectionCount() == 0; }, 10000));
    mFrames.clear();
    ErrLog(<< "Exhausting descriptors to test the instance socket"); // likewise the logger
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    // Use up every descriptor but one; the client takes the last, so the
    // server's accept fails.
    std::vector<int> fillers;
    for (;;)
    {
        const int fd = ::dup(0);
        if (fd < 0)
            break;
        fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    const int client = connectRaw(mPath);
    ASSERT_GE(client, 0);
    mFds.push_back(client);
    ASSERT_TRUE(writeRaw(client, encodeFrame({1, "erin"})));

    const bool failed = QTest::qWaitFor([&] { return mServer->acceptFailures() >= 2; }, 10000);
    const bool listening = mServer->isListening();
    const bool fileThere = QFile::exists(mPath);
    for (int fd : fillers)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(listening);
    EXPECT_TRUE(fileThere);

    // Once descriptors are free again the waiting client is served, and so are
    // new ones.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !mFrames.empty(); }, 10000));
    ASSERT_FALSE(mFrames.empty());
    EXPECT_EQ(mFrames[0].data, QByteArray("erin"));
    expectServed("frank");
}

} // namespace
