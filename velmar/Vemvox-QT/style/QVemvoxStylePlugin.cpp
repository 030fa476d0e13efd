/*
 * Announces a single style key and creates the program's style when asked for it in any letter
 * case; another key gives null.
 */
#include "velmar/Vemvox-QT/style/QVemvoxStylePlugin.h"

#include "velmar/Vemvox-QT/skin/QVemvoxStyle.h"

QVemvoxStylePlugin::QVemvoxStylePlugin(QObject* parent) : QStylePlugin(parent) {}

QStringList QVemvoxStylePlugin::keys()
{
    return {QStringLiteral("Vemvox")};
}

QStyle* QVemvoxStylePlugin::create(const QString& key)
{
    if (key.compare(QLatin1String("Vemvox"), Qt::CaseInsensitive) == 0)
        return createVemvoxStyle();
    return nullptr;
}
