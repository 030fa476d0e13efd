#pragma once

#include "base/BaseException.h"

#include <string>

namespace vx::voice {
class VoiceEngine;
}

namespace Velmar {

// The root of the media layer's exceptions.
VX_DECLARE_EXCEPTION(MediaBaseException, vx::BaseException);

// A failure of the voice engine, with the engine's error code. Making one
// writes the code's explanation to the log.
class GipsException : public MediaBaseException
{
public:
    GipsException(std::string msg, std::string file, int line, int code);
    // Takes the code from the engine's last error.
    GipsException(std::string msg, std::string file, int line, vx::voice::VoiceEngine& engine);

    const char* name() const noexcept override { return "GipsException"; }
    int code() const noexcept { return mCode; }

private:
    int mCode;
};

// The explanation of an engine error code, or nullptr for a code the engine
// never reports.
const char* gipsErrorText(int code);

} // namespace Velmar
