/*
 * Decides where the qlorica program lies, which arguments it gets and when it may run again. The
 * time of the last run is kept in the preferences as decimal seconds since the epoch: onFinished
 * writes it and isDue reads it back, so the waiting time survives a restart of the client.
 */
#include "velmar/Vemvox-QT/plugins/VemvoxPluginQlorica.h"

#include "velmar/Vemvox-QT/prefs/IAppPreferences.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QRandomGenerator>

// Null, not empty, selects a default: an empty but non-null path or argument string is kept as
// given. The jitter lies between 0 and kMaxJitter inclusive, as bounded() excludes its limit.
VemvoxPluginQlorica::VemvoxPluginQlorica(IAppPreferences& preferences, const QString& path,
                                         const QString& arguments, qint64 intervalSeconds,
                                         const QString& stunServer)
    : VemvoxPlugin(QStringLiteral("qlorica"), path.isNull() ? defaultPath() : path,
                   arguments.isNull() ? defaultArguments(stunServer) : arguments, intervalSeconds),
      mPreferences(preferences), mNow([] { return QDateTime::currentSecsSinceEpoch(); }),
      mJitter([] { return static_cast<qint64>(QRandomGenerator::global()->bounded(kMaxJitter + 1)); })
{
}

QString VemvoxPluginQlorica::defaultPath()
{
    const QString name = QStringLiteral("qlorica");
    const QString inPluginFolder = pluginFolder() + name;
    // The first existing candidate wins; the last one, beside the application, is returned without
    // a check.
    if (!allUserAppDir().isEmpty() && QFileInfo::exists(inPluginFolder))
        return inPluginFolder;
    const QString appDir = QCoreApplication::applicationDirPath();
    const QString besidePlugins = appDir + QStringLiteral("/plugin/") + name;
    if (QFileInfo::exists(besidePlugins))
        return besidePlugins;
    return appDir + QLatin1Char('/') + name;
}

QString VemvoxPluginQlorica::defaultArguments(const QString& stunServer)
{
    // The arguments are later cut at blanks, so the server must be a single word.
    return QStringLiteral("-vmfhsipb -a 10 --rtt ") + stunServer;
}

bool VemvoxPluginQlorica::isDue()
{
    const qint64 jitter = mJitter();
    bool ok = false;
    const qint64 last = QString::fromStdString(mPreferences.loricaLastExecTime()).trimmed().toLongLong(&ok);
    // Never run (or an unreadable record): due now.
    if (!ok || last == 0)
        return true;
    // With a last run at 1000, an interval of 3600 and a jitter of 20, the sum is 4620 and the
    // plug-in is due from 4621 on. The jitter is drawn anew at each call, so calls close together
    // can differ.
    return last + interval() + jitter < mNow();
}

void VemvoxPluginQlorica::onFinished()
{
    // The interval counts from the end of a run, not from its start.
    mPreferences.setLoricaLastExecTime(std::to_string(mNow()));
}

// The caller owns the result, for instance to pass it to addPlugin; an unknown name gives null.
// The null strings select the default path and arguments.
VemvoxPlugin* createPlugin(const QString& name, IAppPreferences& preferences, const QString& stunServer)
{
    if (name != QLatin1String("qlorica"))
        return nullptr;
    return new VemvoxPluginQlorica(preferences, QString(), QString(), VemvoxPluginQlorica::kDefaultInterval,
                                   stunServer);
}
