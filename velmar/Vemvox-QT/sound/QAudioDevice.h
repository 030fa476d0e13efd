#pragma once

#include "platform/voiceengine/AudioSettings.h"

#include <QObject>
#include <QString>
#include <QStringList>

// The sound devices by name, as the voice engine's back end offers them, and
// the chosen input, output and ringing devices.
class QAudioDevice : public QObject
{
    Q_OBJECT
public:
    // An empty name chooses the first device of its list (none when the list
    // is empty).
    QAudioDevice(const QString& inputName, const QString& outputName, const QString& ringingName,
                 QObject* parent = nullptr);
    QAudioDevice(const QString& inputName, const QString& outputName, const QString& ringingName,
                 const vx::voice::AudioSettings& settings, QObject* parent = nullptr);

    // Reads the device lists again; the chosen names stay.
    void refresh();
    // The chosen input and output devices are both present.
    bool hasDevices() const;
    void waveInNames(QStringList& list) const { list += mInputs; }
    void waveOutNames(QStringList& list) const { list += mOutputs; }
    // Index of the output device with that name; 0 (the first) when none has it.
    int waveOutIndexOf(const QString& name) const;

    QString inputName() const { return mInput; }
    QString outputName() const { return mOutput; }
    QString ringingName() const { return mRinging; }

private:
    vx::voice::AudioSettings mSettings;
    QStringList mInputs, mOutputs, mRingingOutputs;
    QString mInput, mOutput, mRinging;
};
