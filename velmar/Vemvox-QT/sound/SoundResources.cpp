/*
 * Finds a built-in sound by a linear search on its id and wraps the bytes without copying them, so
 * the table's data has to outlive the returned array.
 */
#include "velmar/Vemvox-QT/sound/SoundResources.h"

namespace vx::sound {

QByteArray soundResource(int id)
{
    for (const BuiltinSound& sound : builtinSounds())
        if (sound.id == id)
            return QByteArray::fromRawData(reinterpret_cast<const char*>(sound.data),
                                           static_cast<qsizetype>(sound.size));
    return QByteArray();
}

} // namespace vx::sound
