// Fuzzes packet decoding and handling: a sending and a receiving end (driven
// without threads) take datagrams made from the input, some raw, some built
// around the numbers in use so that they reach deep into ACK, NAK and data
// handling, also while the receiving caller has lent its buffer. Nothing a peer
// sends may crash the library or write out of bounds.

#include "UdtTestSupport.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

class Input
{
public:
    Input(const std::uint8_t* data, std::size_t size) : mData(data), mSize(size) {}
    bool empty() const { return mPos >= mSize; }
    std::uint8_t byte() { return mPos < mSize ? mData[mPos++] : 0; }
    std::uint32_t word()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | byte();
        return v;
    }
    std::vector<char> bytes(std::size_t n)
    {
        std::vector<char> out;
        while (n-- > 0 && mPos < mSize)
            out.push_back(static_cast<char>(mData[mPos++]));
        return out;
    }

private:
    const std::uint8_t* mData;
    std::size_t mSize;
    std::size_t mPos = 0;
};

std::vector<char> datagram(std::uint32_t w0, const std::vector<std::uint32_t>& words)
{
    std::vector<char> d(8 + 4 * words.size());
    std::uint32_t v = htonl(w0);
    std::memcpy(d.data(), &v, 4);
    for (std::size_t i = 0; i < words.size(); ++i)
    {
        v = htonl(words[i]);
        std::memcpy(d.data() + 8 + 4 * i, &v, 4);
    }
    return d;
}

void configure(UdtConnection& c, int segment)
{
    int flight = 64;
    int buffer = 16 * 1024;
    c.setOption(UdtOption::MaxSegmentSize, &segment, 4);
    c.setOption(UdtOption::FlightWindow, &flight, 4);
    c.setOption(UdtOption::ReceiveBufferBytes, &buffer, 4);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    const int segment = (in.byte() & 1) ? 1024 : 100; // payload 988 or 64
    const std::int32_t isnA = static_cast<std::int32_t>(in.word() & (UdtSeq::kMax - 1));
    const std::int32_t isnB = static_cast<std::int32_t>(in.word() & (UdtSeq::kMax - 1));

    std::vector<char> caller(3 * 16 * 1024); // outlives both ends
    udttest::CaptureTransport ta, tb;
    UdtConnection a, b;
    configure(a, segment);
    configure(b, segment);
    UdtConnectionProbe::connectDetached(a, ta, isnA, isnB, 64);
    UdtConnectionProbe::connectDetached(b, tb, isnB, isnA, 64);
    UdtConnectionProbe::queue(a, udttest::randomBytes(700, 1));
    UdtConnectionProbe::queue(a, udttest::randomBytes(130, 2));
    for (int i = 0; i < 12; ++i)
        UdtConnectionProbe::sendOne(a);

    for (int step = 0; step < 64 && !in.empty(); ++step)
    {
        std::uint8_t op = in.byte();
        UdtConnection& target = (op & 0x80) ? a : b;
        switch (op & 0x7)
        {
        case 0: // a raw datagram
        {
            std::size_t n = in.byte() % 80 + (in.byte() & 1 ? 1000 : 0);
            UdtConnectionProbe::deliver(target, in.bytes(n));
            break;
        }
        case 1: // a data packet near the receiver's window
        {
            std::int32_t seq = UdtSeq::add(isnA, static_cast<std::int8_t>(in.byte()));
            std::size_t n = in.byte() % 1100;
            std::vector<char> d = datagram(static_cast<std::uint32_t>(seq), {});
            std::vector<char> payload = in.bytes(n);
            d.insert(d.end(), payload.begin(), payload.end());
            UdtConnectionProbe::deliver(b, d);
            break;
        }
        case 2: // a NAK around what the sender sent
        {
            std::vector<std::uint32_t> words;
            int k = in.byte() % 6 + 1;
            for (int i = 0; i < k; ++i)
            {
                std::uint32_t w = static_cast<std::uint32_t>(UdtSeq::add(isnA, static_cast<std::int8_t>(in.byte())));
                if (in.byte() & 1)
                    w |= 0x80000000u;
                words.push_back(w);
            }
            UdtConnectionProbe::deliver(a, datagram(0xB0000000u, words));
            break;
        }
        case 3: // an ACK around what the sender sent
        {
            std::uint32_t info = in.byte();
            std::uint32_t ack = static_cast<std::uint32_t>(UdtSeq::add(isnA, static_cast<std::int8_t>(in.byte())));
            std::vector<std::uint32_t> words = {ack, in.word(), in.word(), in.word(), in.word()};
            words.resize(in.byte() % 6);
            UdtConnectionProbe::deliver(a, datagram(0xA0000000u | info, words));
            break;
        }
        case 4: // an ACK2 or a handshake
            if (op & 0x8)
                UdtConnectionProbe::deliver(target, datagram(0xE0000000u | in.byte(), {0}));
            else
                UdtConnectionProbe::deliver(target, datagram(0x80000000u, {in.word(), in.word(), in.word(), in.word()}));
            break;
        case 5: // the sender moves on
            UdtConnectionProbe::sendOne(a);
            for (auto& d : ta.take())
                if (!(in.byte() & 1))
                    UdtConnectionProbe::deliver(b, d);
            break;
        case 6: // the receiver acknowledges; its packets reach the sender
            UdtConnectionProbe::sendAck(b);
            for (auto& d : tb.take())
                UdtConnectionProbe::deliver(a, d);
            break;
        case 7: // time passes, and the receiving caller may lend or take back its buffer
            if (op & 0x40)
            {
                // Up to three times the receive ring, so that the ring's read
                // position wraps when the buffer is lent.
                std::int64_t n = (static_cast<std::int64_t>(in.byte()) << 8 | in.byte()) % (3 * 16 * 1024) + 1;
                if (!UdtConnectionProbe::lend(b, caller.data(), n) && (op & 0x20))
                    UdtConnectionProbe::takeBack(b);
            }
            UdtConnectionProbe::timers(target, static_cast<std::uint64_t>(in.byte()) * 100000 *
                                                   UdtTimer::kTicksPerMicrosecond);
            break;
        }
    }
    ta.take();
    tb.take();
    a.close(true);
    b.close(true);
    return 0;
}
