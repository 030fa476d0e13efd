#include "platform/voiceengine/JitterBuffer.h"

#include "platform/voiceengine/Rtp.h"

#include <speex/speex_jitter.h>

#include <algorithm>

namespace vx::voice {

JitterBuffer::JitterBuffer() = default;

JitterBuffer::~JitterBuffer()
{
    if (mState)
        jitter_buffer_destroy(mState);
}

void JitterBuffer::reset(std::uint32_t frameSpan)
{
    mWindowTakes = mSurplusTakes = 0;
    mShrinkWindow = kShortShrinkWindow;
    mSinceShrink = -1;
    mSinceGrowth = 0;
    mGrowths = 0;
    mStarted = false;
    mHaveFirst = false;
    if (mState && frameSpan == mFrameSpan)
    {
        jitter_buffer_reset(mState);
        setMargin(frameSpan);
        return;
    }
    if (mState)
        jitter_buffer_destroy(mState);
    mFrameSpan = frameSpan;
    mState = jitter_buffer_init(static_cast<int>(frameSpan));
    if (mState)
    {
        // Keep a frame of margin: late packets cost more than a little delay.
        setMargin(frameSpan);
    }
}

void JitterBuffer::put(const std::uint8_t* data, std::size_t length, std::uint32_t timestamp,
                       std::uint32_t span, std::uint16_t sequence, std::uint32_t tag)
{
    if (!mState)
        return;
    JitterBufferPacket p{};
    p.data = const_cast<char*>(reinterpret_cast<const char*>(data)); // copied by the buffer
    p.len = static_cast<spx_uint32_t>(length);
    p.timestamp = timestamp;
    p.span = span;
    p.sequence = sequence;
    p.user_data = tag;
    jitter_buffer_put(mState, &p);
    if (!mStarted)
    {
        auto before = [](std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; };
        if (!mHaveFirst || before(timestamp, mFirstTimestamp))
            mFirstTimestamp = timestamp;
        if (!mHaveFirst || before(mLastEnd, timestamp + span))
            mLastEnd = timestamp + span;
        mHaveFirst = true;
    }
}

JitterBuffer::Result JitterBuffer::get(std::vector<std::uint8_t>& data, std::uint32_t& tag, std::uint32_t& span)
{
    if (!mState)
        return Result::Missing;
    data.resize(kMaxPacketSize);
    JitterBufferPacket p{};
    p.data = reinterpret_cast<char*>(data.data());
    p.len = static_cast<spx_uint32_t>(data.size());
    if (!mStarted)
    {
        // The buffer has seen no lateness yet, so nothing of its own keeps
        // the margin at the start: the first packet would be taken as soon as
        // it is in, and the next one to come a little after its take lost.
        // Playout waits until the margin is in as well.
        const std::uint64_t needed = static_cast<std::uint64_t>(1 + marginFrames()) * mFrameSpan;
        if (!mHaveFirst || static_cast<std::uint32_t>(mLastEnd - mFirstTimestamp) < needed)
        {
            mWindowTakes = mSurplusTakes = 0;
            data.clear();
            return Result::Missing;
        }
        mStarted = true;
    }
    spx_int32_t offset = 0;
    const int ahead = buffered();
    int r = jitter_buffer_get(mState, &p, static_cast<spx_int32_t>(mFrameSpan), &offset);
    if (r == JITTER_BUFFER_INSERTION)
    {
        // Grown again soon after a shrink: lateness still comes and goes, so
        // the next shrink waits for a longer quiet stretch.
        if (mSinceShrink >= 0 && mSinceShrink < kRegrowFrames)
            mShrinkWindow = std::min(mShrinkWindow * 2, kLongShrinkWindow);
        mSinceShrink = -1;
        mSinceGrowth = 0;
        ++mGrowths;
        // The buffer counts a packet that comes inside the margin as late and
        // grows for it, on top of the margin. While lateness is about, the
        // grown frame is margin enough: the buffer judges lateness without
        // its own until a settled window has passed.
        if (mMargin > 0 && !mMarginLent)
        {
            mMarginLent = true;
            mSettledTakes = 0;
            applyMargin(0);
        }
    }
    // Frames waiting beyond the one taken and the margin. A take that finds
    // none spare but the margin whole is lateness the margin alone would
    // have met; one that had to eat into the margin, or found nothing (or
    // none spare where there is no margin), means the growth is needed.
    const int spare = ahead - 1 - marginFrames();
    if (r != JITTER_BUFFER_OK || spare < 0 || (spare == 0 && marginFrames() == 0))
        mWindowTakes = mSurplusTakes = 0;
    else
    {
        ++mWindowTakes;
        if (spare >= 1)
            ++mSurplusTakes;
    }
    if (mMarginLent)
    {
        mSettledTakes = r == JITTER_BUFFER_OK && spare == 0 ? mSettledTakes + 1 : 0;
        if (mSettledTakes >= mShrinkWindow)
        {
            mMarginLent = false;
            applyMargin(mMargin);
        }
    }
    if (r == JITTER_BUFFER_OK)
    {
        data.resize(p.len);
        tag = p.user_data;
        span = p.span;
        return Result::Packet;
    }
    data.clear();
    return r == JITTER_BUFFER_INSERTION ? Result::Insertion : Result::Missing;
}

void JitterBuffer::tick()
{
    if (!mState)
        return;
    jitter_buffer_tick(mState);
    if (mSinceShrink >= 0)
        ++mSinceShrink;
    if (++mSinceGrowth >= kSteadyFrames)
    {
        mSinceGrowth = 0;
        mShrinkWindow = std::max(mShrinkWindow / 2, kShortShrinkWindow);
    }
}

bool JitterBuffer::takeShrink()
{
    if (mWindowTakes < mShrinkWindow)
        return false;
    // A frame to spare at most takes of the window: the rest were moments of
    // lateness within the margin.
    const bool shrink = mSurplusTakes * kSpareOutOf >= mWindowTakes * kSpareShare;
    mWindowTakes = mSurplusTakes = 0;
    if (!shrink)
        return false;
    // Only a shrink that gives back growth can prove too eager; the first
    // one of a stream mostly trims what its start happened to buffer.
    mSinceShrink = mGrowths > 0 ? 0 : -1;
    mGrowths = std::max(mGrowths - 1, 0);
    return true;
}

bool JitterBuffer::hasSurplus() const
{
    // Called after the current frame was taken: the count starts at the next.
    return buffered() >= 1 + marginFrames();
}

int JitterBuffer::marginFrames() const
{
    return mFrameSpan ? static_cast<int>((mMargin + mFrameSpan - 1) / mFrameSpan) : 0;
}

void JitterBuffer::setMargin(std::uint32_t units)
{
    if (!mState)
        return;
    if (units != mMargin)
        mWindowTakes = mSurplusTakes = 0;
    mMargin = units;
    mMarginLent = false;
    applyMargin(units);
}

void JitterBuffer::applyMargin(std::uint32_t units)
{
    spx_int32_t margin = static_cast<spx_int32_t>(units);
    jitter_buffer_ctl(mState, JITTER_BUFFER_SET_MARGIN, &margin);
}

int JitterBuffer::buffered() const
{
    if (!mState)
        return 0;
    spx_int32_t count = 0;
    jitter_buffer_ctl(mState, JITTER_BUFFER_GET_AVAILABLE_COUNT, &count);
    return count;
}

} // namespace vx::voice
