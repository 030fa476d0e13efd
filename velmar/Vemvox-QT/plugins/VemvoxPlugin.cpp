/*
 * Stores what the controller needs to start a program; a new plug-in begins as not busy.
 */
#include "velmar/Vemvox-QT/plugins/VemvoxPlugin.h"

VemvoxPlugin::VemvoxPlugin(const QString& name, const QString& path, const QString& arguments,
                           qint64 intervalSeconds)
    : mName(name), mPath(path), mArguments(arguments), mInterval(intervalSeconds)
{
}

VemvoxPlugin::~VemvoxPlugin() = default;
