/*
 * Checks the time arithmetic and the socket address helpers on fixed values. The time tests cover
 * carry, borrow, sign and saturation, then the step from a relative time to a steady-clock
 * deadline. The address test ends with a wake-up pair, written at one end and polled and read at
 * the other.
 */
#include "lorica/inetutil.h"
#include "lorica/timeutil.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <sstream>
#include <vector>

namespace {

using namespace Lorica;

std::string text(TimeVal t)
{
    std::ostringstream os;
    os << t;
    return os.str();
}

TEST(TimeUtil, ArithmeticNormalisesAndPrints)
{
    struct Case
    {
        const char* name;
        TimeVal got;
        TimeVal want;
    };
    // Microseconds past a million move into the seconds: 700000 + 600000 gives 1300000, so 1 s
    // becomes 2 s and 300000 remain. A negative time keeps both parts negative, -2.5 s being {-2,
    // -500000}.
    const std::vector<Case> table = {
        {"msec 2500", tv_msec(2500), {2, 500000}},
        {"us 3050000", tv_us(3050000), {3, 50000}},
        {"add with carry", tv_add({1, 700000}, {0, 600000}), {2, 300000}},
        {"sub with borrow", tv_sub({2, 100000}, {0, 300000}), {1, 800000}},
        {"mul", tv_mul({0, 500000}, 2), {1, 0}},
        {"mul large", tv_mul({128, 0}, 4), {512, 0}},
        {"normalize negative", tv_normalize({-1, -1500000}), {-2, -500000}},
        {"add saturates", tv_add(tv_max(), tv_sec(1)), tv_max()},
    };
    for (const Case& c : table)
    {
        EXPECT_EQ(c.got.sec, c.want.sec) << c.name;
        EXPECT_EQ(c.got.usec, c.want.usec) << c.name;
    }
    EXPECT_LT(tv_cmp({1, 5}, {1, 7}), 0);
    EXPECT_GT(tv_cmp({2, 0}, {1, 999999}), 0);
    EXPECT_EQ(tv_cmp({4, 4}, {4, 4}), 0);
    EXPECT_EQ(text({3, 50000}), "3.050000");
    EXPECT_EQ(text(tv_zero()), "0.000000");
    // Rounding up keeps a remaining microsecond from becoming a zero wait; a time already past
    // gives 0.
    EXPECT_EQ(tv_to_ms_ceil({0, 1}), 1);
    EXPECT_EQ(tv_to_ms_ceil({2, 0}), 2000);
    EXPECT_EQ(tv_to_ms_ceil({-1, 0}), 0);
}

TEST(TimeUtil, DeadlinesClampAtTheLargestValue)
{
    using namespace std::chrono;
    Deadline max = tv_to_xtime(tv_max());
    EXPECT_EQ(max, xtime_max());
    EXPECT_EQ(duration_cast<seconds>(max.time_since_epoch()).count(), 2147483647);
    Deadline soon = tv_to_xtime(tv_msec(1500));
    auto ahead = duration_cast<milliseconds>(soon - steady_clock::now()).count();
    // The clock is read after the deadline is made, so 1500 cannot be exceeded; the lower bound
    // allows for delays.
    EXPECT_GT(ahead, 1000);
    EXPECT_LE(ahead, 1500);
}

TEST(InetUtil, AddressTextEqualityAndTheWakeUpPair)
{
    EXPECT_EQ(addressText(makeAddress(0xC0A80001, 65535)), "192.168.0.1:65535");
    EXPECT_EQ(addressText(zeroAddress()), "0.0.0.0:0");
    EXPECT_TRUE(sameAddress(makeAddress(1, 2), makeAddress(1, 2)));
    EXPECT_FALSE(sameAddress(makeAddress(1, 2), makeAddress(1, 3)));
    sockaddr_in other = makeAddress(1, 2);
    other.sin_family = AF_UNIX;
    EXPECT_FALSE(sameAddress(makeAddress(1, 2), other));

    auto [writeEnd, readEnd] = makeSocketPair();
    char buf[16];
    EXPECT_LT(::read(readEnd, buf, sizeof buf), 0) << "the read end does not block";
    // Nine letters and the closing null make 10 bytes.
    ASSERT_EQ(::write(writeEnd, "interrupt", 10), 10);
    pollfd p{readEnd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 1000), 1);
    EXPECT_EQ(::read(readEnd, buf, sizeof buf), 10);
    ::close(writeEnd);
    ::close(readEnd);
}

} // namespace
