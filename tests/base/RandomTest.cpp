#include "base/Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// Sizes around the kernel's 256-byte limit for uninterruptible reads and a
// large one that may come back in pieces: every byte asked for is written,
// none past the end, and two draws differ.
TEST(Random, FillsExactlyTheBytesAskedForWithFreshValues)
{
    constexpr unsigned char kGuard = 0xA5;
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(16), std::size_t(255), std::size_t(256),
                             std::size_t(257), std::size_t(4096), std::size_t(1) << 22})
    {
        SCOPED_TRACE(size);
        std::vector<unsigned char> a(size + 8, kGuard), b(size + 8, kGuard);
        ASSERT_TRUE(vx::randomBytes(a.data(), size));
        ASSERT_TRUE(vx::randomBytes(b.data(), size));
        for (std::size_t i = size; i < size + 8; ++i)
        {
            ASSERT_EQ(a[i], kGuard) << "written past the end at " << i;
        }
        if (size >= 16)
        {
            EXPECT_NE(std::vector<unsigned char>(a.begin(), a.begin() + size),
                      std::vector<unsigned char>(b.begin(), b.begin() + size));
        }
        if (size >= 4096)
        {
            // A buffer left partly unwritten would keep a run of the guard
            // value; in random bytes every value turns up.
            std::array<std::size_t, 256> seen{};
            for (std::size_t i = 0; i < size; ++i)
                ++seen[a[i]];
            std::size_t least = size, most = 0;
            for (std::size_t n : seen)
            {
                least = std::min(least, n);
                most = std::max(most, n);
            }
            EXPECT_GT(least, 0u);
            EXPECT_LT(most, size / 256 * 3 + 64);
        }
    }
}

TEST(Random, WordsDiffer)
{
    std::uint32_t first = vx::randomWord();
    bool differs = false;
    for (int i = 0; i < 8 && !differs; ++i)
        differs = vx::randomWord() != first;
    EXPECT_TRUE(differs);
}

} // namespace
