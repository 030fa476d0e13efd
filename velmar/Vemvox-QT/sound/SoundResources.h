#pragma once

#include <QByteArray>

#include <cstddef>
#include <span>

namespace vx::sound {

// The program's own sounds, synthesised at build time by tools/vemvox-sounds
// and built in under their numeric ids (207 ... 264).
struct BuiltinSound
{
    int id;
    const unsigned char* data;
    std::size_t size;
};

std::span<const BuiltinSound> builtinSounds();

// The WAVE bytes of a built-in sound; empty when there is none with that id.
QByteArray soundResource(int id);

// The ring tone played when no custom one is set or it cannot be played.
constexpr int kDefaultRingTone = 226;

} // namespace vx::sound
