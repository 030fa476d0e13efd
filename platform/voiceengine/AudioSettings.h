#pragma once

#include <string>

namespace vx::voice {

// Which sound device the voice engine and the tuning wizard use. Besides the
// system's devices (PortAudio) there is a file device, which reads the
// microphone from a WAV file and writes the speaker to another, and a null
// device (silence in, nothing out); both run in real time, so whole calls work
// on machines without a sound card.
struct AudioSettings
{
    enum class Backend
    {
        PortAudio,
        File,
        Null
    };

    Backend backend = Backend::PortAudio;
    // File device: the WAV read as the microphone (any rate, any channels; mixed
    // down and resampled). Empty: silence.
    std::string inputFile;
    // File device: the WAV (16-bit mono) the speaker writes. Empty: discarded.
    std::string outputFile;
    // File device: start the input again when it ends (else silence follows).
    bool loopInput = false;
    // File device: go on writing the speaker's WAV where it ends rather than
    // begin it afresh (the engine opens the device again after a pause).
    bool appendOutput = false;
    // The audio threads (the device's clock, the one that reads arriving
    // packets) run real-time while a call's audio runs, where the system
    // permits; else at a raised priority. Off: ordinary threads.
    bool realtime = true;
};

// The process-wide default that new engines start with. Taken from the
// environment the first time it is asked for, unless set before:
//   VEMVOX_AUDIO_DEVICE = "portaudio" (default) | "file" | "null"
//   VEMVOX_AUDIO_IN, VEMVOX_AUDIO_OUT = the file device's WAV files
//   VEMVOX_AUDIO_REALTIME = "0" | "off" | "no" keeps the audio threads ordinary
AudioSettings defaultAudioSettings();
void setDefaultAudioSettings(const AudioSettings& settings);

// "portaudio", "file", "null"; parse gives PortAudio for anything else.
const char* backendName(AudioSettings::Backend backend);
AudioSettings::Backend parseBackend(const std::string& name);

} // namespace vx::voice
