#include "velmar/useragent/media/MediaException.h"

#include "base/Log.h"
#include "platform/voiceengine/VoiceEngine.h"

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {

GipsException::GipsException(std::string msg, std::string file, int line, int code)
    : MediaBaseException(std::move(msg), std::move(file), line), mCode(code)
{
    // Every engine failure leaves its readable explanation next to the short
    // message of whoever threw.
    if (const char* text = gipsErrorText(code))
        InfoLog(<< text);
}

GipsException::GipsException(std::string msg, std::string file, int line, vx::voice::VoiceEngine& engine)
    : GipsException(std::move(msg), std::move(file), line, engine.GIPSVE_GetLastError())
{
}

} // namespace Velmar
