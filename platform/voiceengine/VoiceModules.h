#pragma once

// The engine's adapters to the libraries a call may not need are modules of
// their own (vxvoice-<name>.so), opened the first time the engine needs one,
// so that an agent maps only the libraries its calls use: PortAudio when the
// system's sound device is opened or listed, the audio processing when echo
// cancellation, gain control, noise suppression or voice detection is on,
// a codec's library when a call first uses the codec (spandsp also when a
// call listens for in-band DTMF, as calls do unless told not to), libsndfile
// when a sound file is first read or written (the file device, a recording,
// the tuning wizard's test sound).
//
// A module is searched in the program's library folder as seen from the
// program (<bindir>/../lib/vemvox for the prefix the build was configured
// with), in the library folder the build was configured to install into and
// beside the program; a program inside the build tree (the client, its tests
// and benchmarks) looks first where the build puts the modules. The program
// may set the folders itself (in portable mode it looks beside itself only).
// A module once opened stays open for the life of the process.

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

// An open sound file: 16-bit samples, channels interleaved.
class SoundFile
{
public:
    virtual ~SoundFile() = default;
    virtual int sampleRate() const = 0;
    virtual int channels() const = 0;
    // Frames in the file as it was opened.
    virtual std::int64_t frames() const = 0;
    // Frames read; 0 at the end or on failure.
    virtual std::int64_t read(std::int16_t* out, std::int64_t frames) = 0;
    // Writes `samples` samples (frames times channels).
    virtual void write(const std::int16_t* samples, std::int64_t count) = 0;
    // Back to the first frame; false when the file cannot be.
    virtual bool rewind() = 0;
};

enum class SoundFileCoding
{
    Pcm16,
    Ulaw,
    Alaw,
    Gsm610
};

// "sndfile": WAV files through libsndfile.
class SoundFileModule
{
public:
    virtual ~SoundFileModule() = default;
    // Null with the library's reason in `error`.
    virtual std::unique_ptr<SoundFile> openRead(const std::string& path, std::string& error) const = 0;
    // A mono WAV at `rate` in `coding`. With `append` an existing mono WAV at
    // that rate is continued where it ends; anything else there is begun
    // afresh. Null with the library's reason in `error`.
    virtual std::unique_ptr<SoundFile> openWrite(const std::string& path, int rate, SoundFileCoding coding,
                                                 bool append, std::string& error) const = 0;
    // Whether a WAV at `rate` can be written in `coding`.
    virtual bool canWrite(int rate, SoundFileCoding coding) const = 0;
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
