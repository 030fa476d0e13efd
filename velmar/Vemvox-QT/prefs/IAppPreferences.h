/*
 * Abstract access to the installation's settings, so that users such as the qlorica plug-in depend
 * on this interface and not on a particular store.
 */
#pragma once

#include <string>

// Settings of the installation: window geometry, start-up behaviour, the
// diagnostics tool's last run.
class IAppPreferences
{
public:
    virtual ~IAppPreferences() = default;

    virtual std::string instanceId() const = 0;
    virtual void setInstanceId(const std::string& id) = 0;
    virtual void frameGeometry(int& left, int& top, int& right, int& bottom) const = 0;
    virtual void setFrameGeometry(int left, int top, int right, int bottom) = 0;
    virtual std::string waveInDeviceName() const = 0;
    virtual std::string waveOutDeviceName() const = 0;
    virtual std::string waveOutRingingDeviceName() const = 0;
    virtual std::string loricaLastExecTime() const = 0;
    virtual void setLoricaLastExecTime(const std::string& time) = 0;
    virtual std::string reportServer() const = 0;
    // Bit 1: run at start-up; bit 2: start minimised.
    virtual int appCtrlFlags() const = 0;
    // There is no mask: to change one flag, read appCtrlFlags() first and pass the other bits back
    // too.
    virtual void setAppCtrlFlags(int flags) = 0;
    virtual bool runAtStartup() const = 0;
    // Has no setter of its own here, unlike runAtStartup(); the flag is changed through
    // setAppCtrlFlags().
    virtual bool startMinimized() const = 0;
    virtual void setRunAtStartup(bool run) = 0;
    virtual bool vncExecutablesPresent() const = 0;
};
