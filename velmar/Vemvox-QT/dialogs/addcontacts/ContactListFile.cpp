/*
 * Writes a set of contact ids as a small XML tree and merges the contacts of such files back into
 * a set. Both readers go through importContactList and differ in the element and attribute names
 * they pass and in one check of the path. Import narrows down from file to document element,
 * service and list, and touches the caller's set only once a first item is found, so a false
 * result leaves that set unchanged.
 */
#include "velmar/Vemvox-QT/dialogs/addcontacts/ContactListFile.h"

#include "base/Log.h"

#include <QDomDocument>
#include <QFile>
#include <QSaveFile>
#include <QStringEncoder>

#include <algorithm>

#define VX_SUBSYSTEM ::vx::Log::GUI

bool exportContactList(const QString& path, const QSet<QString>& ids)
{
    QDomDocument doc;
    QDomElement root = doc.createElement(QStringLiteral("Vemvox"));
    doc.appendChild(root);
    QDomElement service = doc.createElement(QStringLiteral("service"));
    service.setAttribute(QStringLiteral("name"), QStringLiteral("Vemvox Client Service"));
    root.appendChild(service);
    QDomElement list = doc.createElement(QStringLiteral("buddyList"));
    service.appendChild(list);
    // A QSet iterates in no fixed order; sorting gives the same file for the same set.
    QStringList sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    for (const QString& id : sorted)
    {
        QDomElement item = doc.createElement(QStringLiteral("email"));
        item.appendChild(doc.createTextNode(id));
        list.appendChild(item);
    }
    // The declaration names no encoding; the byte-order mark from the encoder below tells a parser
    // that the text is UTF-16.
    const QString text = QStringLiteral("<?xml version=\"1.0\"?>\n") + doc.toString(1);
    QStringEncoder encoder(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
    const QByteArray bytes = encoder.encode(text);

    QSaveFile file(path);
    // The tests run left to right, so commit() is reached only after a complete write. Otherwise
    // the QSaveFile discards its temporary file when it goes out of scope.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
    {
        WarningLog(<< "Could not write the contact list " << path.toStdString() << ": " << file.errorString().toStdString());
        return false;
    }
    return true;
}

bool importContactList(const QString& path, const QString& documentName, const QString& serviceName,
                       const QString& attributeName, const QString& attributeValue, const QString& listName,
                       const QString& itemName, QSet<QString>& out)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return false;
    // Checked before readAll() so that an oversized file is not loaded into memory. Exactly
    // 16777216 bytes still pass.
    if (file.size() > kMaxContactListBytes)
    {
        WarningLog(<< "Contact list too large to be one: " << path.toStdString());
        return false;
    }
    QDomDocument doc;
    // A document that does not parse yields nothing, not the part read before
    // the error.
    const bool parsed = doc.setContent(file.readAll());
    file.close();
    if (!parsed)
        return false;
    const QDomElement root = doc.documentElement();
    if (root.isNull() || root.tagName() != documentName)
        return false;

    QDomElement service;
    for (QDomElement e = root.firstChildElement(serviceName); !e.isNull(); e = e.nextSiblingElement(serviceName))
        if (e.attribute(attributeName) == attributeValue)
        {
            service = e;
            break;
        }
    if (service.isNull())
        return false;
    // A missing list gives a null element, whose first child is null too, so the one test on the
    // item covers both cases.
    const QDomElement list = service.firstChildElement(listName);
    QDomElement item = list.firstChildElement(itemName);
    if (item.isNull())
        return false;
    for (QDomNode n = item; !n.isNull(); n = n.nextSibling())
    {
        if (!n.isElement() || n.nodeName() != itemName)
        {
            DebugLog(<< "is element: " << n.isElement() << " node name: " << n.nodeName().toStdString());
            continue;
        }
        // Entries already in the set stay, and a repeated contact is kept once.
        out.insert(n.toElement().text());
    }
    return true;
}

// These names must match the ones exportContactList writes, or the program's own files would no
// longer load.
bool readOwnContactList(const QString& path, QSet<QString>& out)
{
    return importContactList(path, QStringLiteral("Vemvox"), QStringLiteral("service"), QStringLiteral("name"),
                             QStringLiteral("Vemvox Client Service"), QStringLiteral("buddyList"),
                             QStringLiteral("email"), out);
}

bool readMessengerContactList(const QString& path, QSet<QString>& out)
{
    if (!path.endsWith(QLatin1String(".ctt")))
        return false;
    return importContactList(path, QStringLiteral("messenger"), QStringLiteral("service"), QStringLiteral("name"),
                             QStringLiteral(".NET Messenger Service"), QStringLiteral("contactlist"),
                             QStringLiteral("contact"), out);
}
