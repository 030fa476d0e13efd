#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>

namespace Lorica {

// A time value in seconds and microseconds (both signed 32-bit), as the tests and
// request managers keep their timers. Normalised: |usec| < 1000000, same sign
// as sec.
struct TimeVal
{
    std::int32_t sec = 0;
    std::int32_t usec = 0;
};

// The monotonic program clock (vx::Clock) in whole milliseconds.
TimeVal tv_now();
TimeVal tv_sec(std::int32_t s);
TimeVal tv_msec(std::int64_t ms);
TimeVal tv_us(std::int64_t us);
TimeVal tv_normalize(TimeVal a);
TimeVal tv_add(TimeVal a, TimeVal b);
TimeVal tv_sub(TimeVal a, TimeVal b);
TimeVal tv_mul(TimeVal a, int n);
// Its sign orders a and b.
std::int64_t tv_cmp(TimeVal a, TimeVal b);
TimeVal tv_max();
TimeVal tv_zero();
// Whole milliseconds, rounded up (a positive remainder below 1 ms counts as 1).
std::int64_t tv_to_ms_ceil(TimeVal a);

// Absolute deadline for a condition wait: the steady clock now plus a, clamped
// to 2147483647 s 999999999 ns of that clock.
using Deadline = std::chrono::steady_clock::time_point;
Deadline tv_to_xtime(TimeVal a);
Deadline xtime_max();

bool operator==(TimeVal a, TimeVal b);
bool operator!=(TimeVal a, TimeVal b);
bool operator<(TimeVal a, TimeVal b);

// "3.050000"
std::ostream& operator<<(std::ostream& os, TimeVal a);

} // namespace Lorica
