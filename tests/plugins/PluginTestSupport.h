/*
 * Gives the plug-in tests preferences that remember nothing but the last run time, and helpers to
 * write a runnable script and read a file back.
 */
#pragma once

#include "velmar/Vemvox-QT/prefs/IAppPreferences.h"

#include <QFile>
#include <QString>

#include <string>

// The installation settings a plug-in reads, in memory.
class FakeAppPreferences : public IAppPreferences
{
public:
    // Shared by the getter and setter below, and public so that a test can plant a last run or
    // look at what the plug-in stored.
    std::string lastExec;

    std::string instanceId() const override { return {}; }
    void setInstanceId(const std::string&) override {}
    void frameGeometry(int&, int&, int&, int&) const override {}
    void setFrameGeometry(int, int, int, int) override {}
    std::string waveInDeviceName() const override { return {}; }
    std::string waveOutDeviceName() const override { return {}; }
    std::string waveOutRingingDeviceName() const override { return {}; }
    std::string loricaLastExecTime() const override { return lastExec; }
    void setLoricaLastExecTime(const std::string& time) override { lastExec = time; }
    std::string reportServer() const override { return {}; }
    int appCtrlFlags() const override { return 0; }
    void setAppCtrlFlags(int) override {}
    bool runAtStartup() const override { return false; }
    bool startMinimized() const override { return false; }
    void setRunAtStartup(bool) override {}
    bool vncExecutablesPresent() const override { return false; }
};

// Replaces what was there. The close flushes the text before anyone runs the file, and the shell
// needs read permission as well as execute.
inline void writeScript(const QString& path, const QByteArray& text)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(text);
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// A missing file reads as empty, so a test can poll a log that no script has written yet.
inline QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
