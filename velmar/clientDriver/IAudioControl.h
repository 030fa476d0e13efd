#pragma once

#include "velmar/clientDriver/Delegate.h"

#include <string>

namespace Velmar {

// The microphone and speaker as the user interface sees them: volumes 0..255,
// mute, the chosen devices, and notices of changes made outside the program.
class IAudioControl
{
public:
    virtual ~IAudioControl() = default;

    virtual int setMicVolume(int volume) = 0;
    virtual int micVolume() = 0;
    virtual int setSpeakerVolume(int volume) = 0;
    virtual bool isMicMuted() = 0;
    virtual void setMicMuted(bool muted) = 0;
    virtual bool isSpeakerMuted() = 0;
    virtual void setSpeakerMuted(bool muted) = 0;
    virtual int speakerVolume() = 0;
    virtual std::string recordingDevice() = 0;
    virtual std::string playbackDevice() = 0;
    // False only when not even the default devices could be selected.
    virtual bool setSoundDevices(const std::string& recording, const std::string& playback) = 0;
    virtual bool audioAvailable() = 0;
    // The periodic step (every 20 ms; cheap when nothing is due).
    virtual void process() = 0;

    Delegate<void(int)> speakerVolumeChanged;
    Delegate<void(int)> micVolumeChanged;
    Delegate<void()> speakerUnmuted;
    Delegate<void()> micUnmuted;
    Delegate<void(int)> devicesAvailable; // every 3 s: audioAvailable()
    Delegate<void(int)> inputLevel;       // every 250 ms: 0..9
};

} // namespace Velmar
