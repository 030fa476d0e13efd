#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

// The program's own HTML (conversation history, tips) as elements with ids, so
// that parts of it can be hidden and shown again by id where the view has no
// document object model.

// The ids of the elements, in document order.
QStringList htmlElementIds(const QString& html);
// The HTML without the elements whose display is "none" (with everything
// inside them); other display values show the element as written.
QString htmlWithDisplay(const QString& html, const QMap<QString, QString>& displayById);
