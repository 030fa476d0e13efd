#pragma once

#include <cstddef>
#include <cstdint>

namespace vx {

// Fills `out` with `size` bytes from the kernel's random source (getrandom),
// which is cryptographically strong: good for tags, Call-IDs, SSRCs, nonces and
// initial sequence numbers. Unlike a library generator it needs no state of its
// own in the process, so drawing a tag does not pull a crypto library's
// generator and providers into memory. False only when the kernel refuses.
bool randomBytes(void* out, std::size_t size);

// A random 32-bit value; the system's std::random_device where the kernel
// refuses (it does not in practice).
std::uint32_t randomWord();

} // namespace vx
