#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

// The program's own HTML (conversation history, tips) as elements with ids, so
// that parts of it can be hidden and shown again by id where the view has no
// document object model.

// The ids of the elements, in document order.
QStringList htmlElementIds(const QString& html);
// The HTML without the elements whose display is "none" (with everything
// inside them): the display given for an id in the map, else the element's own
// style attribute. Other display values show the element as written.
QString htmlWithDisplay(const QString& html, const QMap<QString, QString>& displayById);

// Replaces texts in the text between tags only - never inside a tag, an
// attribute value or a comment. Each key is looked for in the text as it reads
// (entities decoded), pair by pair in order; what a pair put in is not searched
// again. The replacement is HTML and goes in as it is.
QString replaceInTextNodes(const QString& html, const std::vector<std::pair<QString, QString>>& pairs);

// Decodes character references (decimal, hexadecimal and the common names);
// an unknown name or an unfinished reference stays as written, and references
// to NUL, surrogates or past Unicode give U+FFFD.
QString decodeHtmlEntities(const QString& text);
// Escapes '&', '<', '>' and '"' for HTML text or a quoted attribute value.
QString escapeHtmlText(const QString& text);
