// The speaker test sound: a short rising chime of three soft notes, repeated
// after a pause, loud enough to judge the volume by, never harsh.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: vemvox-testsound OUTFILE\n");
        return 2;
    }
    constexpr int kRate = 16000;
    constexpr double kPi = 3.14159265358979323846;
    const double notes[] = {523.25, 659.25, 783.99};
    std::vector<std::int16_t> samples;
    for (double frequency : notes)
    {
        const int length = kRate * 35 / 100;
        for (int i = 0; i < length; ++i)
        {
            const double t = static_cast<double>(i) / kRate;
            const double envelope = std::min(1.0, i / 160.0) * std::exp(-3.0 * t);
            const double v = envelope * (0.8 * std::sin(2 * kPi * frequency * t) +
                                         0.2 * std::sin(4 * kPi * frequency * t));
            samples.push_back(static_cast<std::int16_t>(12000 * v));
        }
    }
    samples.resize(samples.size() + kRate * 45 / 100, 0);
    std::ofstream out(argv[1], std::ios::binary);
    for (std::int16_t s : samples)
    {
        const auto u = static_cast<std::uint16_t>(s);
        out.put(static_cast<char>(u & 0xFF)).put(static_cast<char>(u >> 8));
    }
    return out ? 0 : 1;
}
