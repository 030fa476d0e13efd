#pragma once

#include <QString>

// An external program the client runs and keeps track of. Plug-ins are programs
// the user installed or that came with the package, or updates that arrived
// signed (see QPluginController).
class VemvoxPlugin
{
public:
    VemvoxPlugin(const QString& name, const QString& path, const QString& arguments, qint64 intervalSeconds);
    virtual ~VemvoxPlugin();

    // May the program be started now?
    virtual bool isDue() = 0;
    // Called after the plug-in's process has ended.
    virtual void onFinished() = 0;

    const QString& name() const { return mName; }
    const QString& path() const { return mPath; }
    void setPath(const QString& path) { mPath = path; }
    // Cut at blanks when the program is started (no quoting).
    const QString& arguments() const { return mArguments; }
    void setArguments(const QString& arguments) { mArguments = arguments; }
    qint64 interval() const { return mInterval; }
    void setInterval(qint64 seconds) { mInterval = seconds; }
    // A download or a process of this plug-in is under way.
    bool busy() const { return mBusy; }
    void setBusy(bool busy) { mBusy = busy; }

private:
    QString mName;
    QString mPath;
    QString mArguments;
    qint64 mInterval;
    bool mBusy = false;
};
