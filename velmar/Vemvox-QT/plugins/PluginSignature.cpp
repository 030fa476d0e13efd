/*
 * Reads Ed25519 keys and signatures in several notations and checks data against them with
 * OpenSSL. The parse functions reduce their input to raw bytes of a fixed size or return an empty
 * array, and verify refuses wrong sizes, so a failed parse ends as a failed check without a
 * separate test. verifyFile loads the whole file and hands it to verify.
 */
#include "velmar/Vemvox-QT/plugins/PluginSignature.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace PluginSignature {

namespace {

// Base64 or hex text of exactly `size` bytes.
QByteArray decodeText(const QByteArray& text, int size)
{
    const QByteArray trimmed = text.trimmed();
    // Hex is tried first, since its digits are also Base64 characters. A 32-byte key is 64
    // characters in hex and 44 in padded Base64; 64 characters read as Base64 would give 48 bytes
    // and be refused.
    if (trimmed.size() == size * 2)
    {
        const QByteArray hex = QByteArray::fromHex(trimmed);
        // fromHex skips characters that are not hex digits, so the result is turned back into text
        // and compared to make sure that every character counted.
        if (hex.size() == size && hex.toHex() == trimmed.toLower())
            return hex;
    }
    auto decoded = QByteArray::fromBase64Encoding(trimmed, QByteArray::AbortOnBase64DecodingErrors);
    if (decoded && decoded.decoded.size() == size)
        return decoded.decoded;
    return {};
}

} // namespace

QByteArray parsePublicKey(const QByteArray& text)
{
    if (text.contains("-----BEGIN PUBLIC KEY-----"))
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.constData(), static_cast<int>(text.size())),
                                                      &BIO_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
        // A PEM block can hold other key types, such as RSA; only Ed25519 passes.
        if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
            return {};
        QByteArray raw(kKeySize, '\0');
        size_t length = raw.size();
        if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
            length != kKeySize)
            return {};
        return raw;
    }
    return decodeText(text, kKeySize);
}

QByteArray parseSignature(const QByteArray& data)
{
    // Raw bytes are tested before any trimming, because a signature may begin or end with a byte
    // that looks like white space.
    if (data.size() == kSignatureSize)
        return data;
    return decodeText(data, kSignatureSize);
}

bool verify(const QByteArray& message, const QByteArray& signature, const QByteArray& publicKey)
{
    if (publicKey.size() != kKeySize || signature.size() != kSignatureSize)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(publicKey.constData()), kKeySize),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing and OpenSSL accepts no
    // separate digest for it.
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Only 1 means a match; 0 is a mismatch and a negative value an error, so the result must not
    // be used as a plain truth value.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            static_cast<size_t>(signature.size()),
                            reinterpret_cast<const unsigned char*>(message.constData()),
                            static_cast<size_t>(message.size())) == 1;
}

bool verifyFile(const QString& path, const QByteArray& signature, const QByteArray& publicKey)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxProgramSize)
        return false;
    const QByteArray content = file.readAll();
    // readAll reports a read error only by returning fewer bytes, which this comparison catches.
    if (content.size() != file.size())
        return false;
    return verify(content, signature, publicKey);
}

} // namespace PluginSignature
