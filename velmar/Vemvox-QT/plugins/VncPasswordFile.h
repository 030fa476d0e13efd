#pragma once

#include <QByteArray>
#include <QString>

// The VNC programs read their password from a file, so it never shows on a
// command line. The file holds the classic VNC form: the first 8 bytes of the
// password, zero-padded, DES-encrypted with the fixed key every VNC program
// uses. That only obscures it, so the file is private to the user and removed
// when the program has ended.
namespace VncPasswordFile {

QByteArray obscure(const QString& password);
// Writes the file with mode 0600; false when it cannot be written.
bool write(const QString& path, const QString& password);

} // namespace VncPasswordFile
