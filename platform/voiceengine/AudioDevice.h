#pragma once

#include "platform/voiceengine/AudioSettings.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vx::voice {

// One duplex sound device at the engine rate, in 10 ms mono frames. read()
// paces the caller: it returns once the next frame of capture is due.
class AudioDevice
{
public:
    virtual ~AudioDevice() = default;
    // Starts capture and playout. On failure `error` says why.
    virtual bool open(std::string& error) = 0;
    // The next captured frame (kFrameSamples); false when the device failed.
    virtual bool read(std::int16_t* frame) = 0;
    // One frame for the speaker.
    virtual void write(const std::int16_t* frame) = 0;
    virtual void close() = 0;
    // Capture plus playout delay, for the echo canceller.
    virtual int delayMs() const { return 0; }
    virtual bool hasInput() const { return true; }
    virtual bool hasOutput() const { return true; }
    // Whether what the speaker plays can reach the microphone (a room, a
    // headset's leak). Devices without such a path have no echo to cancel.
    virtual bool hasEchoPath() const { return true; }
    // The kernel id of a thread of the device's own that moves its audio (a
    // sound system's callback thread); 0 when it has none or it has not run.
    virtual pid_t deviceThreadId() const { return 0; }
};

// Device for the settings' back end. For the system back end the indexes pick
// entries of the lists below; -1 is the system default.
std::unique_ptr<AudioDevice> makeAudioDevice(const AudioSettings& settings, int recordingIndex,
                                             int playbackIndex);

// Device names as the settings' back end offers them.
std::vector<std::string> recordingDeviceNames(const AudioSettings& settings);
std::vector<std::string> playbackDeviceNames(const AudioSettings& settings);
// Where the system's preferred device stands in those lists; -1 when there is
// none.
int defaultRecordingDeviceIndex(const AudioSettings& settings);
int defaultPlaybackDeviceIndex(const AudioSettings& settings);

} // namespace vx::voice
