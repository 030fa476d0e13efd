#include "velmar/Vemvox-QT/plugins/VncPasswordFile.h"

#include <QFile>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>

namespace VncPasswordFile {

namespace {

// The VNC programs' fixed key {23,82,107,6,35,78,88,7}, with each byte's bits
// reversed as their DES code expects, in standard DES key order.
const unsigned char kKey[8] = {0xe8, 0x4a, 0xd6, 0x60, 0xc4, 0x72, 0x1a, 0xe0};

// Single DES lives in OpenSSL's legacy provider, loaded into a library context
// of our own so that nothing else in the process sees legacy algorithms.
EVP_CIPHER* desEcb()
{
    static std::once_flag once;
    static EVP_CIPHER* cipher = nullptr;
    std::call_once(once, [] {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        if (!ctx || !OSSL_PROVIDER_load(ctx, "legacy") || !OSSL_PROVIDER_load(ctx, "default"))
            return;
        cipher = EVP_CIPHER_fetch(ctx, "DES-ECB", nullptr);
    });
    return cipher;
}

} // namespace

QByteArray obscure(const QString& password)
{
    unsigned char plain[8] = {};
    const QByteArray bytes = password.toUtf8().left(8);
    std::copy(bytes.begin(), bytes.end(), plain);
    EVP_CIPHER* cipher = desEcb();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    unsigned char out[16];
    int length = 0;
    if (!cipher || !ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, kKey, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &length, plain, sizeof plain) != 1 || length != 8)
        return {};
    return QByteArray(reinterpret_cast<const char*>(out), 8);
}

bool write(const QString& path, const QString& password)
{
    const QByteArray data = obscure(password);
    if (data.size() != 8)
        return false;
    const QByteArray name = QFile::encodeName(path);
    ::unlink(name.constData());
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, data.constData(), 8) == 8;
    return ::close(fd) == 0 && ok;
}

} // namespace VncPasswordFile
