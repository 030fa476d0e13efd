#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

class QDomDocument;
class QWidget;

// Files, the desktop shell and the system.

// Renames source to target. With `removeExisting` false an existing target is
// left alone and nothing happens; with it true the target is replaced in one
// step. Nothing is reported; when the rename fails both files stay as they were.
void replaceFile(const QString& target, const QString& source, bool removeExisting);

// Creates that one directory, private to the user; a missing parent makes it fail.
bool makeDirectory(const QString& path);
// True when the directory exists or makeDirectory creates it.
bool ensureDirectory(const QString& path);

// Where a text to open came from. Links and addresses from outside (messages,
// web pages, other programs) may only open http, https and mailto.
enum class LinkOrigin
{
    Program,
    Outside
};
// Whether a text from outside may be opened (http or https with a host, or mailto).
bool isSafeExternalLink(const QString& target);
// Opens a file or URL with the desktop's default handler. Returns false when the
// target was refused or nothing could open it.
bool shellOpen(const QString& target, LinkOrigin origin = LinkOrigin::Program);
// Starts an executable file with the argument list (no shell involved), or opens
// a document with its associated program. False when neither was possible.
bool shellOpenWith(const QString& file, const QStringList& arguments, QWidget* owner = nullptr);

// Parses an XML file into the document. False for a missing file or bad XML.
bool loadXmlFile(const QString& path, QDomDocument& document);

// Whether the file's MD5 digest equals `expected` (hex digits in either case).
bool fileMatchesMd5(const QString& path, const QString& expected);

// The first IPv4 address of a host; the null address on failure, with the error
// code (QHostInfo::HostInfoError) in `error` when given.
QHostAddress resolveHostAddress(const QString& host, int* error = nullptr);

// Reads the desktop mode flag once (see osVersionFlag).
void detectOsVersion();
// 1 when the desktop offers layered, translucent windows; read by the main window.
int osVersionFlag();
