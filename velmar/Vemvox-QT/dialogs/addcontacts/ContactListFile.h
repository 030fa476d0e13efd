#pragma once

// Contact-list files: the program's own (".vxc", written and read) and the
// other messenger's (".ctt", read only). Both are small XML documents: a
// document element, a service element named by an attribute, a list element
// and one item element per contact holding its address.
//
// Files are untrusted input: parse errors, foreign documents and oversized
// files yield nothing; every item is kept as plain text.

#include <QSet>
#include <QString>

// Writes the ids, each once and in ascending order, as a ".vxc" file (UTF-16
// with byte-order mark). The file is replaced in one step: a failed write leaves
// an existing file as it was. False when the file could not be written.
bool exportContactList(const QString& path, const QSet<QString>& ids);

// Adds the text of every item element of the first list element of the first
// matching service element to `out`. True when at least one item was found.
bool importContactList(const QString& path, const QString& documentName, const QString& serviceName,
                       const QString& attributeName, const QString& attributeValue, const QString& listName,
                       const QString& itemName, QSet<QString>& out);

bool readOwnContactList(const QString& path, QSet<QString>& out);
// False at once for a path that does not end in ".ctt" (letter case counts).
bool readMessengerContactList(const QString& path, QSet<QString>& out);

// A contact-list file larger than this is not read.
inline constexpr qint64 kMaxContactListBytes = qint64(16) << 20;
