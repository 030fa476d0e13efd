/*
 * Builds a throwaway certificate authority with OpenSSL and issues server certificates from it.
 * The constructor makes a self-signed P-256 certificate, writes the certificate alone to disk and
 * keeps key and certificate in memory until the destructor frees them. issueServer() signs a fresh
 * key pair with that pair and writes both parts to one PEM file. Failed key generation, a rejected
 * extension or an unopenable file surfaces as std::runtime_error.
 */
#include "TestCa.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace vxtest {

namespace {

EVP_PKEY* newKey()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key)
        throw std::runtime_error("test CA: key generation failed");
    return key;
}

// The context ties the extension to both certificates, because a value such as "hash" is computed
// from the subject's public key. The key must therefore already be set, which newCert() does.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
        throw std::runtime_error("test CA: bad extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const std::string& commonName)
{
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the DER integer within 16 bytes: a first byte of 0xFF becomes
    // 0x7F, while a set top bit would need an extra leading zero byte.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Starting an hour in the past tolerates a peer whose clock runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    return cert;
}

void writePem(const std::string& path, EVP_PKEY* key, X509* cert)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        throw std::runtime_error("test CA: cannot write " + path);
    if (key)
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_X509(f, cert);
    std::fclose(f);
}

} // namespace

TestCa::TestCa(std::string dir, std::string name) : mDir(std::move(dir)), mName(std::move(name))
{
    EVP_PKEY* key = newKey();
    X509* cert = newCert(key, mName + " test CA");
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    addExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(cert, cert, NID_subject_key_identifier, "hash");
    // The signature covers the names and extensions, so signing has to come after all of them.
    X509_sign(cert, key, EVP_sha256());
    mCaFile = mDir + "/" + mName + "-ca.pem";
    writePem(mCaFile, nullptr, cert);
    mKey = key;
    mCert = cert;
}

TestCa::~TestCa()
{
    EVP_PKEY_free(static_cast<EVP_PKEY*>(mKey));
    X509_free(static_cast<X509*>(mCert));
}

std::string TestCa::issueServer(const std::string& name, const std::vector<std::string>& dnsNames,
                                const std::vector<std::string>& ipAddresses) const
{
    auto* caKey = static_cast<EVP_PKEY*>(mKey);
    auto* caCert = static_cast<X509*>(mCert);
    EVP_PKEY* key = newKey();
    X509* cert = newCert(key, name);
    X509_set_issuer_name(cert, X509_get_subject_name(caCert));
    std::string san;
    for (const auto& d : dnsNames)
        san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : ipAddresses)
        san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty())
        addExt(cert, caCert, NID_subject_alt_name, san);
    addExt(cert, caCert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, caCert, NID_ext_key_usage, "serverAuth");
    X509_sign(cert, caKey, EVP_sha256());
    const std::string path = mDir + "/" + name + ".pem";
    writePem(path, key, cert);
    EVP_PKEY_free(key);
    X509_free(cert);
    return path;
}

} // namespace vxtest
