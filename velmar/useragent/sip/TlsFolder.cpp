#include "velmar/useragent/sip/TlsFolder.h"
#include "base/UserDirs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmar {
namespace Sip {

namespace {

struct BioFree
{
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free
{
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

bool exists(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Writes the file whole with owner-only rights, or not at all.
std::string writePrivate(const std::string& path, const std::string& data)
{
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return "cannot write " + tmp + ": " + std::strerror(errno);
    std::size_t done = 0;
    while (done < data.size())
    {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            std::string err = std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return "cannot write " + tmp + ": " + err;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0)
    {
        std::string err = std::strerror(errno);
        ::unlink(tmp.c_str());
        return "cannot write " + path + ": " + err;
    }
    return std::string();
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

std::string bioText(BIO* b)
{
    char* data = nullptr;
    long len = BIO_get_mem_data(b, &data);
    return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

// A self-signed certificate over a fresh P-256 key: certificate then key, PEM.
std::string makeSelfSigned(std::string& certOnly)
{
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        return std::string();
    X509Ptr cert(X509_new());
    if (!cert)
        return std::string();
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return std::string();
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
    BN_free(bn);
    if (!sn)
        return std::string();
    X509_set_serialNumber(cert.get(), sn);
    ASN1_INTEGER_free(sn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vemvox-agent"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return std::string();

    BioPtr certBio(BIO_new(BIO_s_mem()));
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::string();
    certOnly = bioText(certBio.get());
    return certOnly + bioText(keyBio.get());
}

} // namespace

std::string defaultTlsFolder()
{
    return vx::xdgConfigHome() + "/vemvox/sip-tls";
}

std::string prepareTlsFolder(const std::string& folder)
{
    if (folder.empty())
        return "no TLS folder given";
    std::string err;
    if (!vx::makePrivateDirs(folder, &err))
        return err;
    std::string agent = folder + "/agent.pem";
    std::string cafile = folder + "/cafile.pem";
    std::string cert;
    if (!exists(agent))
    {
        std::string pem = makeSelfSigned(cert);
        if (pem.empty())
            return "cannot make a certificate for the TLS transport";
        err = writePrivate(agent, pem);
        if (!err.empty())
            return err;
    }
    if (!exists(cafile))
    {
        std::string trust;
        for (const char* bundle : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"})
        {
            trust = readFile(bundle);
            if (!trust.empty())
                break;
        }
        if (trust.empty())
        {
            if (cert.empty())
            {
                // Take the certificate part of an existing agent.pem.
                BioPtr in(BIO_new_file(agent.c_str(), "r"));
                X509Ptr x(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
                BioPtr out(BIO_new(BIO_s_mem()));
                if (x && out && PEM_write_bio_X509(out.get(), x.get()) == 1)
                    cert = bioText(out.get());
            }
            trust = cert;
        }
        if (trust.empty())
            return "no trusted certificates to write to " + cafile;
        err = writePrivate(cafile, trust);
        if (!err.empty())
            return err;
    }
    return std::string();
}

std::string checkTlsFolder(const std::string& folder)
{
    if (folder.empty())
        return "no TLS folder given";
    std::string agent = folder + "/agent.pem";
    std::string cafile = folder + "/cafile.pem";
    BioPtr in(BIO_new_file(agent.c_str(), "r"));
    if (!in)
        return "cannot read " + agent;
    X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert)
        return agent + " holds no certificate";
    BioPtr keyIn(BIO_new_file(agent.c_str(), "r"));
    KeyPtr key(keyIn ? PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key)
        return agent + " holds no private key";
    if (X509_check_private_key(cert.get(), key.get()) != 1)
        return "the key in " + agent + " does not match its certificate";
    BioPtr ca(BIO_new_file(cafile.c_str(), "r"));
    if (!ca)
        return "cannot read " + cafile;
    X509Ptr first(PEM_read_bio_X509(ca.get(), nullptr, nullptr, nullptr));
    if (!first)
        return cafile + " holds no certificate";
    return std::string();
}

} // namespace Sip
} // namespace Velmar
