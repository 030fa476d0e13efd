/*
 * Reads the back end's device names into lists and settles which input, output and ringing device
 * is meant. The lists must be filled before the choice, because an empty name stands for the first
 * entry.
 */
#include "velmar/Vemvox-QT/sound/QAudioDevice.h"

#include "platform/voiceengine/AudioDevice.h"

namespace {

QStringList toList(const std::vector<std::string>& names)
{
    QStringList list;
    for (const std::string& name : names)
        list << QString::fromStdString(name);
    return list;
}

// A given name is kept even when the list lacks it; hasDevices() then reports false for a missing
// input or output.
QString choose(const QString& name, const QStringList& list)
{
    return name.isEmpty() ? (list.isEmpty() ? QString() : list.first()) : name;
}

} // namespace

QAudioDevice::QAudioDevice(const QString& inputName, const QString& outputName, const QString& ringingName,
                           QObject* parent)
    : QAudioDevice(inputName, outputName, ringingName, vx::voice::defaultAudioSettings(), parent)
{
}

QAudioDevice::QAudioDevice(const QString& inputName, const QString& outputName, const QString& ringingName,
                           const vx::voice::AudioSettings& settings, QObject* parent)
    : QObject(parent), mSettings(settings)
{
    refresh();
    mInput = choose(inputName, mInputs);
    mOutput = choose(outputName, mOutputs);
    mRinging = choose(ringingName, mRingingOutputs);
}

void QAudioDevice::refresh()
{
    mInputs = toList(vx::voice::recordingDeviceNames(mSettings));
    mOutputs = toList(vx::voice::playbackDeviceNames(mSettings));
    // Ringing devices are simply the playback devices, so one query serves both lists.
    mRingingOutputs = mOutputs;
}

bool QAudioDevice::hasDevices() const
{
    return mInputs.contains(mInput) && mOutputs.contains(mOutput);
}

int QAudioDevice::waveOutIndexOf(const QString& name) const
{
    const qsizetype index = mOutputs.indexOf(name);
    // An unknown name and an empty list both give 0, so the result does not prove that a device
    // exists.
    return index < 0 ? 0 : static_cast<int>(index);
}
