#pragma once

#include <QByteArray>
#include <QString>

// Ed25519 signatures of downloaded plug-in programs. The public key is a
// setting; a program whose signature does not verify is never run.
namespace PluginSignature {

constexpr int kKeySize = 32;
constexpr int kSignatureSize = 64;
// Larger programs are not read for a check.
constexpr qint64 kMaxProgramSize = 256LL * 1024 * 1024;

// The raw 32-byte key from its setting: a PEM public key, or the 32 bytes in
// Base64 or hexadecimal. Empty when the text is none of these.
QByteArray parsePublicKey(const QByteArray& text);
// The raw 64-byte signature from a signature file: the bytes themselves, or
// Base64 or hexadecimal text. Empty when it is none of these.
QByteArray parseSignature(const QByteArray& data);

bool verify(const QByteArray& message, const QByteArray& signature, const QByteArray& publicKey);
bool verifyFile(const QString& path, const QByteArray& signature, const QByteArray& publicKey);

} // namespace PluginSignature
