#include "velmar/useragent/sip/TlsFolder.h"
#include "base/UserDirs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

const char* const kBundles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"};

std::string systemBundle()
{
    for (const char* bundle : kBundles)
    {
        std::string trust = readFile(bundle);
        if (!trust.empty())
            return trust;
    }
    return std::string();
}

bool sameAsASystemBundle(const std::string& path)
{
    struct stat mine{};
    if (::stat(path.c_str(), &mine) != 0)
        return false;
    for (const char* bundle : kBundles)
    {
        struct stat theirs{};
        if (::stat(bundle, &theirs) == 0 && theirs.st_size == mine.st_size && readFile(bundle) == readFile(path))
            return true;
    }
    return false;
}

// "<8 hex digits>.<n>": a certificate under its subject hash, as OpenSSL looks
// it up in a certificate folder (revocation lists are "<hash>.r<n>").
bool isHashedName(const std::string& name)
{
    if (name.size() < 10 || name[8] != '.')
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (i != 8 && !(i < 8 ? std::isxdigit(static_cast<unsigned char>(name[i]))
                               : std::isdigit(static_cast<unsigned char>(name[i]))))
            return false;
    return true;
}

std::vector<std::string> entries(const std::string& folder)
{
    std::vector<std::string> out;
    if (DIR* d = ::opendir(folder.c_str()))
    {
        while (dirent* e = ::readdir(d))
            out.emplace_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

// The folders of the system's trusted authorities, each holding a file per
// certificate under its subject hash (SSL_CERT_DIR, a list, overrides them).
std::vector<std::string> systemCertificateFolders()
{
    const char* env = std::getenv(X509_get_default_cert_dir_env());
    std::string list = env && *env ? env : X509_get_default_cert_dir();
    std::vector<std::string> out;
    std::stringstream in(list);
    for (std::string folder; std::getline(in, folder, ':');)
        if (!folder.empty())
            out.push_back(folder);
    return out;
}

// The TLS transport parses cafile.pem whole when the stack starts and keeps
// every certificate of it for the stack's life, while the folder itself is
// searched by subject hash only when a handshake has a chain to verify. So
// the system's authorities are given as hashed links to the system's own
// files, read when a peer's chain names one of them: the same trust, none of
// it resident until used. Links are made again where the system's set
// changed; regular files in the folder (a user's own) are left alone and
// keep the lower numbers. Returns how many authorities the folder links.
std::size_t linkSystemAuthorities(const std::string& folder)
{
    std::map<std::string, std::string> existing; // our links: name -> target
    std::map<std::string, bool> taken;            // every hashed name in the folder
    for (const std::string& name : entries(folder))
    {
        if (!isHashedName(name))
            continue;
        std::string path = folder + "/" + name;
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode))
        {
            char target[4096];
            ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
            existing[name] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
        }
        else
            taken[name] = true;
    }

    // What the folder should link: each system certificate under its hash,
    // numbered after the user's own files of the same hash.
    std::map<std::string, std::string> wanted;
    std::map<std::string, int> nextIndex;
    for (const std::string& system : systemCertificateFolders())
    {
        std::vector<std::string> names = entries(system);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
        {
            if (!isHashedName(name))
                continue;
            std::string target = system + "/" + name;
            struct stat st{};
            if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            std::string hash = name.substr(0, 8);
            int& n = nextIndex[hash];
            while (taken.count(hash + "." + std::to_string(n)) != 0)
                ++n;
            wanted[hash + "." + std::to_string(n)] = target;
            ++n;
        }
    }

    for (const auto& [name, target] : existing)
    {
        auto w = wanted.find(name);
        if (w == wanted.end() || w->second != target)
            ::unlink((folder + "/" + name).c_str());
    }
    std::size_t linked = 0;
    for (const auto& [name, target] : wanted)
    {
        auto e = existing.find(name);
        if ((e != existing.end() && e->second == target) ||
            ::symlink(target.c_str(), (folder + "/" + name).c_str()) == 0)
            ++linked;
    }
    return linked;
}

// The certificate part of the agent's own agent.pem, as PEM.
std::string ownCertificate(const std::string& agent)
{
    BioPtr in(BIO_new_file(agent.c_str(), "r"));
    X509Ptr x(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    BioPtr out(BIO_new(BIO_s_mem()));
    if (x && out && PEM_write_bio_X509(out.get(), x.get()) == 1)
        return bioText(out.get());
    return std::string();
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
    const bool systemLinked = linkSystemAuthorities(folder) > 0;
    // A cafile.pem that is a copy of the system's bundle (as the program once
    // wrote it) is what the links now give: it makes way for the short form.
    const bool copyOfSystem = systemLinked && exists(cafile) && sameAsASystemBundle(cafile);
    if (!exists(cafile) || copyOfSystem)
    {
        // The file must hold at least one certificate for the transport to
        // start. The agent's own certificate is the one whose trust costs
        // nothing: no peer has its key. Without a hashed system folder the
        // system's bundle is copied, as the only way it is trusted.
        std::string trust = systemLinked ? std::string() : systemBundle();
        if (trust.empty())
            trust = cert.empty() ? ownCertificate(agent) : cert;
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
