/*
 * Turns a text into encrypted Base64 and back, and looks after the 16-byte key this needs.
 * Encryption pads with zeros, runs AES and encodes; decryption takes the same steps backwards and
 * uses the zero padding to tell whether the key was right. The key lives in a file as hex:
 * loadOrCreateCipherKey reads it, or makes one and publishes it by rename when the file is
 * missing. Failures come back as empty strings, false or no key, except that randomHex throws.
 */
#include "velmar/Vemvox-QT/prefs/PasswordCipher.h"

#include "base/Log.h"
#include "base/Md5.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#define VX_SUBSYSTEM ::vx::Log::SM

namespace {

constexpr std::size_t kBlock = 128;

struct CipherCtxDeleter
{
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Handles both directions. `len` must be a multiple of 16 and `out` must have room for `len`
// bytes, because the padding is switched off.
bool runCipher(bool encrypt, const unsigned char* key, const unsigned char* in, std::size_t len,
               unsigned char* out)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    const unsigned char iv[16] = {};
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1)
        return false;
    // With the default padding, encryption would add a 16-byte block past the end of `out`, and
    // decryption would look for padding bytes that aesEncryptString does not write.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int outLen = 0, finalLen = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &outLen, in, static_cast<int>(len)) != 1)
        return false;
    if (EVP_CipherFinal_ex(ctx.get(), out + outLen, &finalLen) != 1)
        return false;
    return static_cast<std::size_t>(outLen + finalLen) == len;
}

// Returns -1 for a character that is not a hex digit, which parseCipherKey tests for.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string toHex(const unsigned char* bytes, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
    {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

} // namespace

// The text must hold no zero byte, since decryption takes the first zero as its end. An empty
// result means a bad key argument or a failed cipher run.
std::string aesEncryptString(const std::string& text, const unsigned char* key, int keyLength)
{
    if (!key || keyLength != 16)
        return std::string();
    // The + 1 leaves at least one zero after the text: 127 bytes give 128, while 128 bytes give
    // 256.
    const std::size_t size = (text.size() / kBlock + 1) * kBlock;
    std::vector<unsigned char> plain(size, 0), cipher(size, 0);
    std::memcpy(plain.data(), text.data(), text.size());
    if (!runCipher(true, key, plain.data(), size, cipher.data()))
        return std::string();
    // Freeing the vector would leave the readable text in memory, so it is overwritten first.
    OPENSSL_cleanse(plain.data(), plain.size());
    return base64Encode(std::string(cipher.begin(), cipher.end()));
}

std::string aesDecryptString(const std::string& stored, const unsigned char* key, int keyLength,
                             bool* ok)
{
    // Set at the start so that the early returns below need not touch it: true for an empty input,
    // otherwise false until the end is reached.
    if (ok)
        *ok = stored.empty();
    if (stored.empty() || !key || keyLength != 16)
        return std::string();
    std::string decoded;
    if (!base64Decode(stored, decoded))
        return std::string();
    const std::size_t len = decoded.size();
    if (len == 0 || len % 16 != 0)
        return std::string();
    std::vector<unsigned char> plain(len);
    if (!runCipher(false, key, reinterpret_cast<const unsigned char*>(decoded.data()), len,
                   plain.data()))
        return std::string();
    const auto zero = std::find(plain.begin(), plain.end(), 0);
    // Everything after the text was zero when it was encrypted; anything else
    // means another key.
    if (zero == plain.end())
        return std::string();
    // A wrong key still decrypts without an error, as CBC has no check of its own; the result is
    // just noise. Nonzero bytes after the first zero give that away.
    const bool cleanTail = std::all_of(zero, plain.end(), [](unsigned char b) { return b == 0; });
    std::string text(plain.begin(), zero);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!cleanTail)
        return std::string();
    if (ok)
        *ok = true;
    return text;
}

std::string base64Encode(const std::string& bytes)
{
    // EVP_EncodeBlock also writes a terminating zero, hence the + 1, which the resize below drops
    // again. For 128 bytes that is 4 * 43 + 1 = 173, cut to 172.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// `text` and `bytes` must be different strings, because `bytes` is cleared before `text` is read.
// On failure `bytes` stays empty.
bool base64Decode(const std::string& text, std::string& bytes)
{
    bytes.clear();
    if (text.empty())
        return true;
    if (text.size() % 4 != 0)
        return false;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        return false;
    std::size_t len = static_cast<std::size_t>(n);
    // For 172 characters ending in one '=', the decoder reports 129 bytes and this loop takes it
    // down to 128.
    for (auto it = text.rbegin(); it != text.rend() && *it == '=' && len > 0; ++it)
        --len; // EVP_DecodeBlock counts the padding as zero bytes
    out.resize(len);
    bytes = std::move(out);
    return true;
}

std::string hashPassword(const std::string& accountId, const std::string& domain,
                         const std::string& password)
{
    return vx::md5Hex(accountId + ":" + domain + ":" + password);
}

std::optional<CipherKey> parseCipherKey(const std::string& hex)
{
    if (hex.size() != 32)
        return std::nullopt;
    CipherKey key{};
    for (std::size_t i = 0; i < 16; ++i)
    {
        // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167.
        const int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        key[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return key;
}

std::string cipherKeyToHex(const CipherKey& key)
{
    return toHex(key.data(), key.size());
}

// `count` is in bytes and must not be negative; the result has twice as many characters, so
// randomHex(4) gives 8 digits.
std::string randomHex(int count)
{
    std::vector<unsigned char> bytes(static_cast<std::size_t>(count));
    if (RAND_bytes(bytes.data(), count) != 1)
        throw std::runtime_error("no random bytes");
    return toHex(bytes.data(), bytes.size());
}

namespace {

// Renames `from` to `to` unless `to` exists; 0, or the errno (EEXIST when `to`
// was there).
int publishNoReplace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // These three errors say that the no-replace rename is not supported here. Any other one,
    // EEXIST included, is the real answer and goes back to the caller.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return errno;
    // A file system that cannot rename without replacing (some FUSE ones): look
    // first. The gap is only between two first starts of the same program,
    // which the instance lock already keeps apart.
    struct stat st{};
    // lstat looks at the name itself, so a dangling link also counts as being there.
    if (::lstat(to.c_str(), &st) == 0)
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Makes the new name durable too; some file systems cannot sync a folder.
void syncFolderOf(const std::string& path)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

std::optional<CipherKey> loadOrCreateCipherKey(const std::string& path, bool mayRetry)
{
    if (FILE* f = std::fopen(path.c_str(), "re"))
    {
        char buf[80] = {};
        const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        std::string text(buf, n);
        // The file is written with a newline after its 32 digits, and parseCipherKey accepts
        // exactly 32 characters.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        auto key = parseCipherKey(text);
        if (!key)
            ErrLog(<< "Password key file " << path << " does not hold a key; passwords are not stored");
        return key;
    }
    // Only a missing file may lead to a new key. With any other error there may be a key that
    // stored passwords depend on.
    if (errno != ENOENT)
    {
        ErrLog(<< "Cannot read password key file " << path << "; passwords are not stored");
        return std::nullopt;
    }
    CipherKey key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        return std::nullopt;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!folder.empty() && !std::filesystem::exists(folder, ec))
    {
        std::filesystem::create_directories(folder, ec);
        ::chmod(folder.c_str(), 0700);
    }
    // Written whole under a temporary name, synced and renamed into place, so a
    // reader never sees half a key. Hard links would also keep two first starts
    // from both winning, but FAT has none, so the rename itself must not replace
    // a key that is already there.
    const std::string temp = path + ".tmp" + randomHex(4);
    // O_EXCL refuses a name that already exists, links included, and the mode applies from
    // creation, so the key is at no time readable by others.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        ErrLog(<< "Cannot write password key file " << path << ": " << std::strerror(errno));
        return std::nullopt;
    }
    const std::string hex = cipherKeyToHex(key) + "\n";
    // A short write sets no errno. Clearing it first lets the code below tell that case apart and
    // report EIO.
    errno = 0;
    // The data must be on disk before the rename; otherwise a crash could leave the final name on
    // an empty file.
    const bool written = ::write(fd, hex.data(), hex.size()) == static_cast<ssize_t>(hex.size()) &&
                         ::fsync(fd) == 0;
    // Saved before close and unlink, which may change errno.
    const int writeError = written ? 0 : (errno != 0 ? errno : EIO);
    ::close(fd);
    const int publishError = written ? publishNoReplace(temp, path) : writeError;
    if (publishError != 0)
    {
        ::unlink(temp.c_str());
        // Another start made it first: read that one. Only once, though: a name
        // that exists but cannot be opened (a dangling link) stays that way.
        if (publishError == EEXIST && mayRetry)
            return loadOrCreateCipherKey(path, false);
        ErrLog(<< "Cannot write password key file " << path << ": " << std::strerror(publishError));
        return std::nullopt;
    }
    syncFolderOf(path);
    return key;
}

} // namespace

std::optional<CipherKey> loadOrCreateCipherKey(const std::string& path)
{
    return loadOrCreateCipherKey(path, true);
}
