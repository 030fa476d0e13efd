/*
 * Drives UDT through its public socket calls and checks each result together with the numeric
 * error code that getLastErrorCode gives afterwards. One long test takes a single socket from
 * creation through options, bind, listen and close, so its checks depend on the state left by
 * those above them. The others cover the numbering of new sockets, the text and code of
 * CUDTException, an accept woken by a close from another thread, and statistics read before a
 * connection exists. An error code is read in the thread whose call failed.
 */
#include "UdtTestSupport.h"

#include "udt/udt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <thread>

using namespace udttest;

namespace {

// Runs `call` and expects it to fail with `code`.
#define EXPECT_UDT_ERROR(call, code)                                                                 \
    do                                                                                               \
    {                                                                                                \
        EXPECT_EQ((call), -1) << #call;                                                              \
        EXPECT_EQ(UDT::getLastErrorCode(), (code)) << #call << ": " << UDT::getLastErrorMessage();   \
    } while (0)

int setInt(int id, UdtOption o, int v)
{
    return UDT::setsockopt(id, 0, o, &v, sizeof v);
}

// Ids start just below 1 << 30 (1073741824) and fall by one per socket, so this can only hold
// where no socket was made before.
TEST(UdtApiDeathTest, TheFirstSocketsOfAProcessCountDownFromTwoToThirtyMinusOne)
{
    // The threadsafe style runs the test binary afresh for the child, so sockets of earlier tests
    // in this process have not moved the counter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's exit status carries the verdict: 0 when all three ids match, 1 otherwise.
    EXPECT_EXIT(
        {
            int a = UDT::socket(AF_INET, SOCK_STREAM, 0);
            int b = UDT::socket(AF_INET, SOCK_STREAM, 0);
            int c = UDT::socket(AF_INET, SOCK_STREAM, 0);
            std::exit(a == 1073741823 && b == 1073741822 && c == 1073741821 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(UdtApi, ErrorCodesOfTheSocketOperations)
{
    int id = UDT::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GT(id, 0);
    sockaddr_in local = loopback(0);

    // Unknown ids.
    EXPECT_UDT_ERROR(UDT::bind(12345, sa(local), 16), 5004);
    EXPECT_UDT_ERROR(UDT::listen(12345, 1, nullptr), 5004);
    EXPECT_UDT_ERROR(UDT::close(12345, true), 5004);
    UdtTransferStats st;
    EXPECT_UDT_ERROR(UDT::perfmon(12345, &st, false), 5004);

    // Options: values, ranges and timing.
    EXPECT_UDT_ERROR(setInt(id, UdtOption::MaxSegmentSize, 27), 5003);
    EXPECT_UDT_ERROR(setInt(id, UdtOption::MaxSegmentSize, 65536), 5003);
    EXPECT_UDT_ERROR(setInt(id, static_cast<UdtOption>(3), 1), 5000);
    EXPECT_UDT_ERROR(setInt(id, static_cast<UdtOption>(12), 1), 5000);
    EXPECT_UDT_ERROR(setInt(id, UdtOption::FlightWindow, 0), 5003);
    EXPECT_UDT_ERROR(setInt(id, UdtOption::SendBufferBytes, 0), 5003);
    // The least receive buffer is 16 packets of segment size minus 28: 1472 * 16 = 23552 bytes, so
    // 23551 is refused. The limit moves with the segment size: at 1501 it would be 1473 * 16 =
    // 23568, more than the 23552 set here, while at 1024 it is only 15936.
    EXPECT_UDT_ERROR(setInt(id, UdtOption::ReceiveBufferBytes, (1500 - 28) * 16 - 1), 5003);
    EXPECT_EQ(setInt(id, UdtOption::ReceiveBufferBytes, (1500 - 28) * 16), 0);
    EXPECT_UDT_ERROR(setInt(id, UdtOption::MaxSegmentSize, 1501), 5003); // the receive buffer would hold < 16 packets
    EXPECT_EQ(setInt(id, UdtOption::MaxSegmentSize, 1024), 0);
    UdtLinger linger{1, 3};
    EXPECT_EQ(UDT::setsockopt(id, 0, UdtOption::Linger, &linger, sizeof linger), 0);
    // Without this the accept on the empty queue further down would wait instead of returning
    // 6002.
    bool nonBlocking = false;
    EXPECT_EQ(UDT::setsockopt(id, 0, UdtOption::ReceiveBlocking, &nonBlocking, 1), 0);

    // Bind: address length, state.
    EXPECT_UDT_ERROR(UDT::bind(id, sa(local), 20), 5003);
    // Also shows that the bind refused for its length of 20 left the socket unbound.
    EXPECT_UDT_ERROR(UDT::listen(id, 1, nullptr), 5005); // not bound yet
    ASSERT_EQ(UDT::bind(id, sa(local), 16), 0);
    EXPECT_UDT_ERROR(UDT::bind(id, sa(local), 16), 5000);
    // 1500 fits the receive buffer set above, so the refusal comes from the socket being bound and
    // not from the value.
    EXPECT_UDT_ERROR(setInt(id, UdtOption::MaxSegmentSize, 1500), 5001);
    EXPECT_UDT_ERROR(setInt(id, UdtOption::UdpReceiveBuffer, 1 << 20), 5001);

    // Accept before listening, listen with a bad backlog, then twice.
    EXPECT_UDT_ERROR(UDT::accept(id, nullptr, nullptr), 5006);
    EXPECT_UDT_ERROR(UDT::listen(id, 0, nullptr), 5003);
    EXPECT_EQ(UDT::listen(id, 1, nullptr), 0);
    // Listening again on a listening socket succeeds and changes nothing the caller has to handle.
    EXPECT_EQ(UDT::listen(id, 1, nullptr), 0);
    EXPECT_UDT_ERROR(UDT::accept(id, nullptr, nullptr), 6002); // non-blocking, nothing queued
    sockaddr_in peer{};
    // A peer address needs a length beside it; leaving out both, as above, is allowed.
    EXPECT_UDT_ERROR(UDT::accept(id, reinterpret_cast<sockaddr*>(&peer), nullptr), 5003);
    EXPECT_UDT_ERROR(UDT::connect(id, sa(local), 16, nullptr), 5002);

    // Transfers need a connection.
    std::stringstream s("abc");
    std::int64_t zero = 0, three = 3;
    EXPECT_EQ(UDT::sendfile(id, s, zero, three, 100), -1);
    EXPECT_EQ(UDT::getLastErrorCode(), 2002);

    EXPECT_EQ(UDT::close(id, true), 0);
    // A closed socket gives accept the same 5006 as one that never listened, not the 5004 that
    // other calls give for an unknown id.
    EXPECT_UDT_ERROR(UDT::accept(id, nullptr, nullptr), 5006);
}

TEST(UdtApi, MessagesFollowTheCodeTable)
{
    // The major number picks the first part of the text and the minor the part after the colon. A
    // minor without a text of its own, as in 1/4, leaves the first part alone, and an unlisted
    // major gives "Error". The code is major * 1000 + minor, so 4/4 becomes 4004.
    struct Case
    {
        int major, minor, system;
        const char* text;
    } cases[] = {
        {0, 0, 0, "Success"},
        {1, 1, 0, "Couldn't set up network connection: connection time out"},
        {1, 4, 0, "Couldn't set up network connection"},
        {2, 1, 0, "Connection broken"},
        {2, 2, 0, "Connection does not exist"},
        {3, 0, 0, "Memory exceptions occurs"},
        {4, 4, 0, "File exceptions occurs: failure in write"},
        {5, 4, 0, "Operation not supported: Invalid socket ID"},
        {6, 3, 0, "Non-blocking call failed: No buffer available for overlapped reading"},
        {7, 0, 0, "Error"},
        {9, 9, 0, "Error"},
    };
    for (const Case& c : cases)
    {
        CUDTException e(c.major, c.minor, c.system);
        EXPECT_STREQ(e.getErrorMessage(), c.text);
        EXPECT_EQ(e.getErrorCode(), c.major * 1000 + c.minor);
    }
    CUDTException withSystem(7, 0, EAGAIN);
    // rfind from position 0 tests for a prefix; the system's own wording after it differs between
    // platforms and is left open.
    EXPECT_EQ(std::string(withSystem.getErrorMessage()).rfind("Error: ", 0), 0u);
    // Without a third argument the exception takes errno as it is constructed, so nothing that may
    // change errno can go between these two lines.
    errno = ENOENT;
    CUDTException fromErrno(1, 0);
    EXPECT_EQ(fromErrno.getSystemError(), ENOENT);
    EXPECT_LE(std::string(fromErrno.getErrorMessage()).size(), 1023u);
}

TEST(UdtApi, ClosingAListenerEndsAWaitingAccept)
{
    int id = UDT::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = loopback(0);
    ASSERT_EQ(UDT::bind(id, sa(local), 16), 0);
    ASSERT_EQ(UDT::listen(id, 1, nullptr), 0);
    std::atomic<pid_t> tid{0};
    auto waiter = std::async(std::launch::async, [id, &tid] {
        // Published before accept so that the main thread knows which thread to watch; 0 means not
        // started yet.
        tid = gettid();
        int r = UDT::accept(id, nullptr, nullptr);
        return std::make_pair(r, UDT::getLastErrorCode());
    });
    while (tid == 0)
        std::this_thread::yield();
    // The close must find accept already blocked. If it came first, accept would fail with 5006,
    // as for any closed socket, and not with the 2001 of a wait cut short.
    ASSERT_TRUE(waitUntilSleeping(tid));
    ASSERT_EQ(UDT::close(id, true), 0);
    auto [r, code] = waiter.get();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(code, 2001);
}

TEST(UdtApi, StatisticsReadTwiceWithoutClearingAgree)
{
    int id = UDT::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = loopback(0);
    ASSERT_EQ(UDT::bind(id, sa(local), 16), 0);
    UdtTransferStats a, b;
    ASSERT_EQ(UDT::perfmon(id, &a, false), 0);
    ASSERT_EQ(UDT::perfmon(id, &b, false), 0);
    EXPECT_EQ(a.packetsSentTotal, b.packetsSentTotal);
    EXPECT_EQ(a.acksSentTotal, b.acksSentTotal);
    // 1 << 30, the window reported while there is no connection.
    EXPECT_EQ(a.congestionWindow, 1073741824);
    EXPECT_EQ(a.freeSendBuffer, 0); // no buffers before a connection
    EXPECT_EQ(UDT::perfmon(id, nullptr, false), -1);
    UDT::close(id, true);
}

} // namespace
