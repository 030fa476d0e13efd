#pragma once

#include <cstdint>
#include <vector>

struct JitterBuffer_;

namespace vx::voice {

// Adaptive jitter buffer (speexdsp) over RTP timestamps. One get() and one
// tick() per frame of `frameSpan` clock units.
class JitterBuffer
{
public:
    JitterBuffer();
    ~JitterBuffer();
    JitterBuffer(const JitterBuffer&) = delete;
    JitterBuffer& operator=(const JitterBuffer&) = delete;

    // Empties the buffer and sets the frame length (RTP clock units).
    void reset(std::uint32_t frameSpan);
    std::uint32_t frameSpan() const { return mFrameSpan; }

    void put(const std::uint8_t* data, std::size_t length, std::uint32_t timestamp, std::uint32_t span,
             std::uint16_t sequence, std::uint32_t tag);

    enum class Result
    {
        Packet,   // `data`, `tag` and `span` describe the packet to play
        Missing,  // nothing for this frame: conceal
        Insertion // the buffer grows: play a frame of filler
    };
    Result get(std::vector<std::uint8_t>& data, std::uint32_t& tag, std::uint32_t& span);
    void tick();
    int buffered() const;
    // Extra delay the buffer keeps beyond what lateness it has seen asks for
    // (clock units). reset() sets one frame.
    void setMargin(std::uint32_t units);

private:
    JitterBuffer_* mState = nullptr;
    std::uint32_t mFrameSpan = 0;
};

} // namespace vx::voice
