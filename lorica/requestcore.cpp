/*
 * Holds what a request client needs around its poll loop: a socket pair that wakes the loop, the
 * retransmission timer of a request, and wrappers for poll(). A client derives the wait from its
 * earliest `next` with pollTimeoutMs(), passes it to pollOnce(), and calls advanceTimer() after
 * each repeat.
 */
#include "lorica/requestcore.h"

#include "lorica/inetutil.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace Lorica {

namespace {
const TimeVal kMaxGap = tv_sec(8 * 60);
} // namespace

WakeUpPair::WakeUpPair()
{
    auto pair = makeSocketPair();
    mWrite = pair.first;
    mRead = pair.second;
    // A full pair already guarantees a wake-up: never block on it.
    setNonBlocking(mWrite, true);
}

WakeUpPair::~WakeUpPair()
{
    ::close(mWrite);
    ::close(mRead);
}

void WakeUpPair::interrupt()
{
    static const char kInterrupt[10] = "interrupt";
    ssize_t n;
    do
        n = ::write(mWrite, kInterrupt, sizeof kInterrupt);
    while (n < 0 && errno == EINTR);
}

int WakeUpPair::drain()
{
    char buf[128];
    while (::read(mRead, buf, sizeof buf) > 0)
    {
    }
    return errno;
}

// Repeats fall due 250, 750, 1750 and 3750 ms after the start, the gap doubling each time.
void PendingRequest::startTimer()
{
    next = tv_add(tv_now(), tv_msec(250));
    following = tv_add(next, tv_msec(500));
}

bool PendingRequest::advanceTimer()
{
    TimeVal diff = tv_sub(following, next);
    // Gaps double from 500 ms; 512 s is the first not below the 480 s limit. tv_max then means no
    // further repeat.
    if (!(diff < kMaxGap))
    {
        next = tv_max();
        return false;
    }
    next = following;
    following = tv_add(following, tv_mul(diff, 2));
    return true;
}

void PendingRequest::complete()
{
    completed = true;
    condition.notify_all();
}

int pollTimeoutMs(TimeVal min, TimeVal now)
{
    int ms = -1;
    // Rounded up, so poll() does not wake just short of the deadline and spin. -1 waits without
    // limit.
    if (min != tv_max())
        ms = (min < now) ? 0 : static_cast<int>(tv_to_ms_ceil(tv_sub(min, now)));
    if (ms < 0)
        traceLine("select()ing, timeout : none");
    else
        LORICA_TRACE(<< "select()ing, timeout : " << tv_msec(ms));
    return ms;
}

int pollOnce(std::vector<pollfd>& fds, int timeoutMs)
{
    int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready >= 0)
        return ready;
    if (errno != EINTR)
    {
        LORICA_TRACE(<< "poll() failed: " << std::strerror(errno));
        // Keeps a lasting poll() error from turning the caller's loop into a busy one.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

bool interrupted(const pollfd& wakeUp)
{
    if (!(wakeUp.revents & POLLIN))
        return false;
    traceLine("poll() : interrupted");
    return true;
}

void traceReceiveFailure(int error)
{
    if (error == EAGAIN || error == EWOULDBLOCK)
        traceLine("recvfrom() would've blocked");
    else
        traceLine("error on recv()");
}

} // namespace Lorica
