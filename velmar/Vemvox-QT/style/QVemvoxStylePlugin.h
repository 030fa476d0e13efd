#pragma once

#include <QStylePlugin>

// Offers the program's style to Qt's style factory under the key "Vemvox", so any
// Qt program (and the program itself, with the style given by name or by
// "-style Vemvox") can create it. Built twice: as a plug-in installed where Qt
// finds styles, and linked into the program so it works uninstalled.
class QVemvoxStylePlugin : public QStylePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QStyleFactoryInterface_iid FILE "vemvoxstyle.json")

public:
    explicit QVemvoxStylePlugin(QObject* parent = nullptr);

    static QStringList keys();
    // Qt's style factory hands plug-ins the key in lower case, so the key is
    // matched without regard to letter case.
    QStyle* create(const QString& key) override;
};
