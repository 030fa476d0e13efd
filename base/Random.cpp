/*
 * Both functions draw on getrandom: one loops until the buffer is full, the other builds on it and
 * has a fallback.
 */
#include "base/Random.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace vx {

bool randomBytes(void* out, std::size_t size)
{
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0)
    {
        // Reads over 256 bytes may come back short when a signal arrives.
        ssize_t n = ::getrandom(p, size, 0);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A short read only moves the pointer on, so the next pass asks for the rest.
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::uint32_t randomWord()
{
    std::uint32_t v = 0;
    if (!randomBytes(&v, sizeof v))
    {
        std::random_device device;
        v = device();
    }
    return v;
}

} // namespace vx
