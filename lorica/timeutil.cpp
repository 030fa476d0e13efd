/*
 * Does arithmetic on pairs of seconds and microseconds and turns them into steady-clock deadlines.
 * Sums and products are formed in 64 bits, and those beyond the largest 32-bit second become
 * tv_max(), which the request timers use for "no timer". Comparisons expect normalised values.
 */
#include "lorica/timeutil.h"

#include "base/Clock.h"

#include <iomanip>
#include <limits>
#include <ostream>

namespace Lorica {

TimeVal tv_normalize(TimeVal a)
{
    std::int64_t sec = a.sec + a.usec / 1000000;
    std::int64_t usec = a.usec % 1000000;
    // Brings both parts to one sign: 3.100000 - 1.400000 reaches here as 2 s and -300000 us and
    // leaves as 1 s and 700000 us.
    if (sec > 0 && usec < 0)
    {
        usec += 1000000;
        sec -= 1;
    }
    else if (sec < 0 && usec > 0)
    {
        usec -= 1000000;
        sec += 1;
    }
    return TimeVal{static_cast<std::int32_t>(sec), static_cast<std::int32_t>(usec)};
}

TimeVal tv_now()
{
    return tv_msec(static_cast<std::int64_t>(vx::Clock::getTimeMs()));
}

TimeVal tv_sec(std::int32_t s)
{
    return TimeVal{s, 0};
}

TimeVal tv_msec(std::int64_t ms)
{
    // Division truncates towards zero, so both parts keep the sign: -1250 ms gives -1 s and
    // -250000 us.
    return TimeVal{static_cast<std::int32_t>(ms / 1000), static_cast<std::int32_t>((ms % 1000) * 1000)};
}

TimeVal tv_us(std::int64_t us)
{
    return TimeVal{static_cast<std::int32_t>(us / 1000000), static_cast<std::int32_t>(us % 1000000)};
}

TimeVal tv_add(TimeVal a, TimeVal b)
{
    std::int64_t sec = static_cast<std::int64_t>(a.sec) + b.sec;
    std::int64_t usec = static_cast<std::int64_t>(a.usec) + b.usec;
    // The carry comes before the range check, since it can be what pushes the seconds over the
    // limit.
    sec += usec / 1000000;
    usec %= 1000000;
    if (sec > std::numeric_limits<std::int32_t>::max())
        return tv_max();
    return tv_normalize(TimeVal{static_cast<std::int32_t>(sec), static_cast<std::int32_t>(usec)});
}

TimeVal tv_sub(TimeVal a, TimeVal b)
{
    return tv_normalize(TimeVal{a.sec - b.sec, a.usec - b.usec});
}

TimeVal tv_mul(TimeVal a, int n)
{
    std::int64_t us = (static_cast<std::int64_t>(a.sec) * 1000000 + a.usec) * n;
    std::int64_t sec = us / 1000000;
    if (sec > std::numeric_limits<std::int32_t>::max())
        return tv_max();
    return TimeVal{static_cast<std::int32_t>(sec), static_cast<std::int32_t>(us % 1000000)};
}

std::int64_t tv_cmp(TimeVal a, TimeVal b)
{
    // Widened before subtracting, so values far apart cannot wrap and reverse the order.
    if (a.sec != b.sec)
        return static_cast<std::int64_t>(a.sec) - b.sec;
    return static_cast<std::int64_t>(a.usec) - b.usec;
}

TimeVal tv_max()
{
    return TimeVal{std::numeric_limits<std::int32_t>::max(), 999999};
}

TimeVal tv_zero()
{
    return TimeVal{0, 0};
}

std::int64_t tv_to_ms_ceil(TimeVal a)
{
    std::int64_t us = static_cast<std::int64_t>(a.sec) * 1000000 + a.usec;
    // Rounding down would end a wait before its timer is due. 1000 us gives 1 ms, 1001 us gives 2.
    return us <= 0 ? 0 : (us + 999) / 1000;
}

Deadline xtime_max()
{
    return Deadline(std::chrono::duration_cast<Deadline::duration>(
        std::chrono::seconds(std::numeric_limits<std::int32_t>::max()) +
        std::chrono::nanoseconds(999999999)));
}

Deadline tv_to_xtime(TimeVal a)
{
    using namespace std::chrono;
    auto now = steady_clock::now().time_since_epoch();
    auto limit = xtime_max().time_since_epoch();
    auto add = duration_cast<steady_clock::duration>(seconds(a.sec) + microseconds(a.usec));
    // Compared with the room left rather than added first, so the sum cannot overflow.
    if (add > limit - now)
        return xtime_max();
    return Deadline(now + add);
}

bool operator==(TimeVal a, TimeVal b)
{
    return a.sec == b.sec && a.usec == b.usec;
}

bool operator!=(TimeVal a, TimeVal b)
{
    return !(a == b);
}

bool operator<(TimeVal a, TimeVal b)
{
    return tv_cmp(a, b) < 0;
}

std::ostream& operator<<(std::ostream& os, TimeVal a)
{
    // The fill character sticks to a stream, unlike the width, so it is put back afterwards.
    char fill = os.fill('0');
    os << a.sec << '.' << std::setw(6) << (a.usec < 0 ? -a.usec : a.usec);
    os.fill(fill);
    return os;
}

} // namespace Lorica
