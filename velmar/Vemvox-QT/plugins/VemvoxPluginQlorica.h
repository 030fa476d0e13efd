#pragma once

#include "velmar/Vemvox-QT/plugins/VemvoxPlugin.h"

#include <functional>

class IAppPreferences;

// Runs the network-diagnostics program qlorica in the background about every
// two to three weeks: it is due once its interval plus a random delay of up to
// seven days has passed since its last run.
class VemvoxPluginQlorica : public VemvoxPlugin
{
public:
    static constexpr qint64 kDefaultInterval = 1209600; // 14 days
    static constexpr qint64 kMaxJitter = 604800;        // 7 days

    // A null path or argument string gives the default (see defaultPath and
    // defaultArguments). `stunServer` names the STUN server of the default
    // arguments.
    VemvoxPluginQlorica(IAppPreferences& preferences, const QString& path, const QString& arguments,
                        qint64 intervalSeconds, const QString& stunServer = QString());

    bool isDue() override;
    // Records now as the last run.
    void onFinished() override;

    // The program: in the plug-in folder, else "plugin/" beside the client, else
    // beside the client (where the package installs it).
    static QString defaultPath();
    static QString defaultArguments(const QString& stunServer);

    // Seams for tests: the clock (seconds since 1970) and the random delay.
    void setClock(std::function<qint64()> now) { mNow = std::move(now); }
    void setJitter(std::function<qint64()> jitter) { mJitter = std::move(jitter); }

private:
    IAppPreferences& mPreferences;
    std::function<qint64()> mNow;
    std::function<qint64()> mJitter;
};

// The main window's plug-in factory: knows the one name "qlorica" (base interval
// 14 days, default path and arguments); null for any other name.
VemvoxPlugin* createPlugin(const QString& name, IAppPreferences& preferences, const QString& stunServer);
