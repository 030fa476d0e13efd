/*
 * Stands in for a real audio factory, so that a test can check what the agent forwards without an
 * audio engine. Tunnel mode, the recording methods and the two reserved methods append a line to a
 * public list in the order they are called; the test compares that list and the returned numbers.
 * The rest are stubs with fixed answers that leave no entry, apart from the ignored codecs, which
 * are stored and handed back.
 */
#pragma once

#include "velmar/useragent/media/IAudioMediaFactory.h"

#include <string>
#include <vector>

namespace vxtest {

// An audio media factory that only records what the agent asks of it.
class FakeAudioMediaFactory : public Velmar::IAudioMediaFactory
{
public:
    // Public so that a test can preset it and see whether the agent changes it.
    bool tunnel = false;
    // Entries have the form "method" or "method:argument", and tests compare them literally, so
    // changing a text here breaks them.
    std::vector<std::string> calls;

    // No channel is ever made, so this fake does not suit tests that need a call with voice.
    Velmar::IAudioMediaChannel* createChannel(const std::string&, int, int) override { return nullptr; }
    bool addToConference(Velmar::IAudioMediaChannel*) override { return false; }
    bool removeFromConference(Velmar::IAudioMediaChannel*) override { return false; }
    void setTunnelMode(bool on) override
    {
        tunnel = on;
        calls.push_back(on ? "setTunnelMode:1" : "setTunnelMode:0");
    }
    bool tunnelMode() const override { return tunnel; }
    int setAgc(bool) override { return 0; }
    bool agc() override { return false; }
    int setNoiseReduction(bool) override { return 0; }
    bool noiseReduction() override { return false; }
    int setVad(bool) override { return 0; }
    bool vad() override { return false; }
    int setEchoCancellation(bool) override { return 0; }
    bool echoCancellation() override { return false; }
    int setEchoAutomatic(bool) override { return 0; }
    bool echoAutomatic() const override { return false; }
    bool echoActivity() override { return false; }
    int setEchoType(bool) override { return 0; }
    bool echoType() override { return false; }
    int setSpeakerVolume(int) override { return 0; }
    int speakerVolume() override { return 0; }
    int setMicVolume(int) override { return 0; }
    int micVolume() override { return 0; }
    void setMuteAll(bool) override {}
    bool muteAll() const override { return false; }
    void deleteAllChannels() override {}
    int setNetworkStatus(int) override { return 0; }
    int networkStatus() const override { return -1; }
    int startCallRecording(const std::string& target) override
    {
        calls.push_back("startCallRecording:" + target);
        // Start, stop and pause return different numbers, so a caller can tell which one was
        // reached.
        return 7;
    }
    int stopCallRecording() override
    {
        calls.push_back("stopCallRecording");
        return 8;
    }
    int pauseCallRecording() override
    {
        calls.push_back("pauseCallRecording");
        return 9;
    }
    int reserved1(int value) override
    {
        calls.push_back("reserved1:" + std::to_string(value));
        return 0;
    }
    int reserved2() override
    {
        calls.push_back("reserved2");
        return 0;
    }
    int codecCount() override { return 0; }
    // Leaves the list and the output arguments untouched, in line with a codec count of 0.
    void buildCodecList(std::list<Velmar::Codec>&, Velmar::Codec*, int*, const std::set<std::string>&) override {}
    // The reference points into this object, so it must not be used after the factory is gone.
    std::set<std::string>& ignoredCodecs() override { return mIgnored; }
    void setIgnoredCodecs(const std::set<std::string>& names) override { mIgnored = names; }
    void deliverEngineErrors() override {}

private:
    std::set<std::string> mIgnored;
};

} // namespace vxtest
