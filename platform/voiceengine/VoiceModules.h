#pragma once

// The engine's adapters to the libraries a call may not need are modules of
// their own (vxvoice-<name>.so), opened the first time the engine needs one,
// so that an agent maps only the libraries its calls use: PortAudio when the
// system's sound device is opened or listed, the audio processing when echo
// cancellation, gain control, noise suppression or voice detection is on,
// a codec's library when a call first uses the codec (spandsp also when a
// call listens for in-band DTMF, as calls do unless told not to).
//
// A module is searched in the program's library folder as seen from the
// program (<bindir>/../lib/vemvox for the prefix the build was configured
// with), in the library folder the build was configured to install into,
// beside the program, and last in the build tree's module folder (for the
// build tree's own programs and tests). The program may set the folders
// itself (in portable mode it looks beside itself only). A module once opened
// stays open for the life of the process.

#include "platform/voiceengine/AudioSettings.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vx::voice {

class AudioDevice;
class Decoder;
class Encoder;
struct CodecFormat;
struct ProcessingSettings;

// --- finding and opening ---------------------------------------------------------------

// The folders searched, in order, each ending with '/'.
std::vector<std::string> voiceModuleFolders();
// Searches these folders instead (empty: the usual ones). Modules already
// opened stay in use.
void setVoiceModuleFolders(const std::vector<std::string>& folders);
// The module's file name for `name` ("portaudio" gives "vxvoice-portaudio.so").
std::string voiceModuleFileName(const std::string& name);

// The module's interface (what its entry point vxVoiceModule returns), or
// null with `error` saying why. A failed attempt is logged once and not
// repeated. Any thread.
const void* voiceModule(const std::string& name, std::string* error = nullptr);

// Whether the module has been opened in this process (for tests and the
// benchmarks: what a call has pulled in).
bool voiceModuleLoaded(const std::string& name);

template <typename Interface>
const Interface* voiceModuleAs(const std::string& name, std::string* error = nullptr)
{
    return static_cast<const Interface*>(voiceModule(name, error));
}

// --- the interfaces ------------------------------------------------------------------------

// DTMF detection in 8 kHz audio.
class ToneDetector
{
public:
    virtual ~ToneDetector() = default;
    virtual void process(const std::int16_t* pcm8k, int samples) = 0;
    // The next detected key ('0'-'9', '*', '#', 'A'-'D'), or 0.
    virtual char next() = 0;
};

// "opus", "gsm", "spandsp": the codecs of their library (null for others).
class CodecModule
{
public:
    virtual ~CodecModule() = default;
    virtual std::unique_ptr<Encoder> makeEncoder(const CodecFormat& format) const = 0;
    virtual std::unique_ptr<Decoder> makeDecoder(const CodecFormat& format) const = 0;
    virtual std::unique_ptr<ToneDetector> makeDtmfDetector() const { return nullptr; }
};

// "portaudio": the system's sound devices.
class DeviceModule
{
public:
    virtual ~DeviceModule() = default;
    virtual std::unique_ptr<AudioDevice> makeDevice(int recordingIndex, int playbackIndex) const = 0;
    virtual std::vector<std::string> deviceNames(bool input) const = 0;
    // Where the system's preferred device stands in deviceNames; -1 for none.
    virtual int defaultDeviceIndex(bool input) const = 0;
};

// "processing": echo cancellation, gain control, noise suppression and voice
// detection on 10 ms frames at the engine rate.
class AudioProcessor
{
public:
    virtual ~AudioProcessor() = default;
    virtual void configure(const ProcessingSettings& settings) = 0;
    virtual void analyzeRender(const std::int16_t* frame) = 0;
    // Processes in place; false when the frame was left as it was.
    virtual bool processCapture(std::int16_t* frame, int delayMs) = 0;
    virtual bool hasVoice() const = 0;
    virtual bool hasEcho() const = 0;
};

class ProcessingModule
{
public:
    virtual ~ProcessingModule() = default;
    // Null when the library cannot set itself up.
    virtual std::unique_ptr<AudioProcessor> makeProcessor() const = 0;
};

} // namespace vx::voice

// Each module defines this, returning its interface.
extern "C" const void* vxVoiceModule();
