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

    // Empties the buffer and sets the frame length (RTP clock units). The
    // stream that comes next starts to play once the margin's worth of it
    // is in on top of the frame taken.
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

    // The buffer grows by a frame when a packet comes after its frame was
    // played, and by itself gives that frame back only once the late packet
    // has left a history of many seconds. This tells the player when, over a
    // recent window, no take needed more than the margin and most found a
    // whole frame more waiting: it may then skip one (where it is quiet) to
    // shorten the delay. True at most once per window; it starts a new one.
    bool takeShrink();
    // Whether the next frame is already here on top of the margin, so that
    // skipping the current one leaves nothing to conceal.
    bool hasSurplus() const;
    // Takes (frames) a surplus must hold before takeShrink() says so. It
    // lengthens when the buffer has to grow again soon after a shrink, and
    // shortens again after a long steady stretch.
    int shrinkWindow() const { return mShrinkWindow; }

    static constexpr int kShortShrinkWindow = 25;
    // The share of a window's takes that must find a frame to spare.
    static constexpr int kSpareShare = 3;
    static constexpr int kSpareOutOf = 4;
    static constexpr int kLongShrinkWindow = 400;
    // Frames after a shrink within which growing again counts as too eager,
    // and frames without growth after which the window halves.
    static constexpr int kRegrowFrames = 100;
    static constexpr int kSteadyFrames = 250;

private:
    int marginFrames() const;
    void applyMargin(std::uint32_t units);

    JitterBuffer_* mState = nullptr;
    // Before the first packet is handed out: the audio buffered so far, from
    // the start of the earliest packet to the end of the latest.
    bool mStarted = false;
    bool mHaveFirst = false;
    std::uint32_t mFirstTimestamp = 0;
    std::uint32_t mLastEnd = 0;
    std::uint32_t mFrameSpan = 0;
    std::uint32_t mMargin = 0;   // as asked for by setMargin()
    bool mMarginLent = false;    // the buffer runs without it after growing
    int mSettledTakes = 0;       // takes since at exactly the margin
    int mWindowTakes = 0;
    int mSurplusTakes = 0; // of them, takes with a frame to spare
    int mShrinkWindow = kShortShrinkWindow;
    int mSinceShrink = -1; // frames since the last shrink, -1 when none
    int mSinceGrowth = 0;
    int mGrowths = 0; // growths not yet given back
};

} // namespace vx::voice
