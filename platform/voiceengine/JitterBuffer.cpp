#include "platform/voiceengine/JitterBuffer.h"

#include "platform/voiceengine/Rtp.h"

#include <speex/speex_jitter.h>

namespace vx::voice {

JitterBuffer::JitterBuffer() = default;

JitterBuffer::~JitterBuffer()
{
    if (mState)
        jitter_buffer_destroy(mState);
}

void JitterBuffer::reset(std::uint32_t frameSpan)
{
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
        spx_int32_t margin = static_cast<spx_int32_t>(frameSpan);
        jitter_buffer_ctl(mState, JITTER_BUFFER_SET_MARGIN, &margin);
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
}

JitterBuffer::Result JitterBuffer::get(std::vector<std::uint8_t>& data, std::uint32_t& tag, std::uint32_t& span)
{
    if (!mState)
        return Result::Missing;
    data.resize(kMaxPacketSize);
    JitterBufferPacket p{};
    p.data = reinterpret_cast<char*>(data.data());
    p.len = static_cast<spx_uint32_t>(data.size());
    spx_int32_t offset = 0;
    int r = jitter_buffer_get(mState, &p, static_cast<spx_int32_t>(mFrameSpan), &offset);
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
    if (mState)
        jitter_buffer_tick(mState);
}

void JitterBuffer::setMargin(std::uint32_t units)
{
    if (!mState)
        return;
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
