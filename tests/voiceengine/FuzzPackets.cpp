// Any bytes from the network, as RTP or RTCP to a channel whose payload types
// cover every decoder, then played out (playout restarting now and then):
// nothing may crash or read astray.

#include "platform/voiceengine/Channel.h"

#include <cstddef>
#include <cstdint>

using namespace vx::voice;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Channel* channel = [] {
        auto* ch = new Channel(0);
        ch->setReceiveDtmfPayloadType(101);
        return ch;
    }();
    if (size < 1)
        return 0;
    // The first byte picks RTP or RTCP, the rest is the packet.
    if (data[0] & 1)
        channel->onRtcp(data + 1, size - 1, 1000);
    else
    {
        // Keep the payload type on a decoder now and then.
        static const int kTypes[] = {111, 9, 0, 8, 3, 13, 101};
        std::uint8_t packet[1500];
        std::size_t n = std::min<std::size_t>(size - 1, sizeof packet);
        std::copy(data + 1, data + 1 + n, packet);
        if (n >= 2 && (data[0] & 2))
            packet[1] = static_cast<std::uint8_t>((packet[1] & 0x80) | kTypes[data[0] % 7]);
        channel->onRtp(packet, n, 1000 + data[0]);
    }
    // Now and then playout restarts, or no frame is taken, so that packets
    // gather for the restart.
    if (data[0] & 0x40)
        channel->resetReceiver();
    std::int16_t out[kFrameSamples];
    if (!(data[0] & 0x80))
        channel->pullPlayout(out);
    RtcpStatistics stats;
    channel->statistics(stats);
    DtmfEvent e;
    while (channel->nextDtmf(e))
    {
    }
    return 0;
}
