/*
 * Checks the password cipher, the password hash, the Base64 and random helpers, and the file that
 * holds the cipher key. Encryption is compared with fixed stored texts in both directions, and
 * damaged input must give an empty result together with a false flag. The key file tests run
 * against real directories, one of them on a mounted FAT image, because the key has to be created
 * once and then read back unchanged by later calls.
 */
#include "velmar/Vemvox-QT/prefs/PasswordCipher.h"

#include "FatImage.h"

#include <QDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

const unsigned char kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Made with an independent implementation (the openssl command line) over the
// text zero-filled to 128 (or 256) bytes.
TEST(PasswordCipher, KnownVectors)
{
    const struct
    {
        std::string text;
        const char* stored;
    } cases[] = {
        {"secret",
         "Ci7r26N4Xwsdxda1K6I1/pdlUv5w7V0oUsUVekxNq4hfWOlL1XOnjvTGdJVSLTl4isMf8clph5Y9UPgm5ZTb0U2NMD90"
         "ISa/VG5gBpamNEDv0678mF9lyaUh8fSkeW0l6/6qN75N7Xo+cOBz8rgQVWaC9z/PNzpC6qFmlrxAJkg="},
        {"p\xc3\xa4ssword with spaces",
         "tH1VVjk89i6mx96rqXdE5J/E1mInfLB5Mk8geWw4w+ydj64oVGC8xYKy6dwr6rIz4I9RNRfcUzEQzY92Wr3aTk5mCDPs"
         "FVTc50raE6jAOdlnpt/5T1i59KgvsWvS8j/YlvzbfqWlBqc34nZvP4WZMoYVKjv9HkHCqDKAa8Ba9mc="},
        {"",
         "xqE7N4ePW4JvT4FiocjYea+dmSb32shxkrHEFDrZiVgdK9BBuQO8X6LcoTeNwfPiGl3Jhc1+8FYAS5N3yzqq0EsnVQrQ"
         "abfj8M02XTBXEwpVbp36i4q88sGP0Ou8Bo7R/dqqzw6OVPms/q+WHLcTeG0e37TUI/j0XV5OuoL5FqQ="},
        {std::string(130, 'x'),
         "Gmc6TlRUOYaE+6DukMV0zpfJJ4/uRe/wV3UFc52IaJnEYdCaRZGD4Jt2M3kvaanT5cF2RxYIADn0amM+IwiBSXAYMHxx"
         "ZsKchzoVuKzzCPXxQeaOz6GmYE1SDhuyByEz7WUITsPmdhYsHhunvZ+LIH8JEKQd/2Q+0bcdZD5B03yc/O3XYb+wd4rG"
         "veWwlqtMaciUWTvaWnqMXMweokLwys6SmAL/YtwWCWGdm0Zh8kRLTpBmHnsdxs/ntiQE8RjPot8nKiFgltkIgsaoBShq"
         "ukf0dPFOuQH4pEPHX+CrVt+tZHPKI6cKFBC0jCJl8aoqVcFSE2OSgb+DvtM9KNOaWA=="},
    };
    for (const auto& c : cases)
    {
        const std::string stored = aesEncryptString(c.text, kKey);
        EXPECT_EQ(stored, c.stored) << c.text;
        // The zero filling hides the length of short texts: 128 bytes become 43 groups of four
        // Base64 characters, so 172, even for the empty text. The 130 character case needs 256
        // bytes and gives 86 groups, so 344.
        EXPECT_EQ(stored.size(), c.text.size() < 128 ? 172u : 344u);
        bool ok = false;
        EXPECT_EQ(aesDecryptString(c.stored, kKey, 16, &ok), c.text);
        EXPECT_TRUE(ok);
    }
}

TEST(PasswordCipher, BadFormsAndOtherKeysGiveNothing)
{
    unsigned char other[16] = {};
    const std::string stored = aesEncryptString("secret", kKey);
    const struct
    {
        std::string input;
        const unsigned char* key;
        // An empty stored text counts as a valid empty password, so an empty result alone does not
        // mean failure; callers have to look at this flag.
        bool ok;
    } cases[] = {
        {"", kKey, true},
        {stored, other, false},
        {"not base64!", kKey, false},
        {"QUJD", kKey, false}, // three bytes: not whole blocks
        {stored.substr(0, 168), kKey, false},
    };
    for (const auto& c : cases)
    {
        // Starts as the opposite of the expected value, so the check fails if the call never
        // writes the flag.
        bool ok = !c.ok;
        EXPECT_EQ(aesDecryptString(c.input, c.key, 16, &ok), "") << c.input;
        EXPECT_EQ(ok, c.ok) << c.input;
    }
    // A key of 8 bytes is refused, and encryption reports that by an empty text.
    EXPECT_EQ(aesEncryptString("x", kKey, 8), "");
}

TEST(PasswordCipher, HashAndBase64)
{
    EXPECT_EQ(hashPassword("alice", "vemvox.example", "secret"), "6457d2915214655adafea7aa0b930083");
    std::string decoded;
    EXPECT_TRUE(base64Decode(base64Encode("pass\x01word"), decoded));
    EXPECT_EQ(decoded, "pass\x01word");
    // Three characters are not a whole Base64 group, and missing padding is not made up for.
    EXPECT_FALSE(base64Decode("abc", decoded));
    // The argument counts bytes, each written as two hex digits.
    EXPECT_EQ(randomHex(8).size(), 16u);
    EXPECT_NE(randomHex(8), randomHex(8));
}

TEST(PasswordCipher, KeyFileIsMadeOnceAndPrivate)
{
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/vx-key-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string path = dir + "/Vemvox.key";
    const auto first = loadOrCreateCipherKey(path);
    ASSERT_TRUE(first.has_value());
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(loadOrCreateCipherKey(path), first);

    // A file that is there but holds no key is left alone.
    const std::string junk = dir + "/junk.key";
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the load below.
    std::ofstream(junk) << "not a key";
    EXPECT_FALSE(loadOrCreateCipherKey(junk).has_value());
    std::ifstream in(junk);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "not a key");
    // A link to a key that is gone cannot be read nor replaced: no key, and no
    // endless retrying either.
    const std::string dangling = dir + "/dangling.key";
    std::filesystem::create_symlink(dir + "/gone.key", dangling);
    EXPECT_FALSE(loadOrCreateCipherKey(dangling).has_value());
    EXPECT_TRUE(std::filesystem::is_symlink(dangling));

    // 32 hex digits give 16 bytes, and capital letters are accepted; the last pair, 0F, is 15.
    EXPECT_EQ(parseCipherKey("000102030405060708090A0B0C0D0E0F").value()[15], 15);
    EXPECT_FALSE(parseCipherKey("0001").has_value());
    std::filesystem::remove_all(dir);
}

// FAT has no hard links and no no-replace rename through every driver: the key
// is still published whole, once, and read back by the next start.
TEST(PasswordCipher, KeyFileOnFat)
{
    FatImage stick;
    QString why;
    // Where no FAT image can be mounted the test is skipped with the reason, not failed.
    if (!stick.mount(why))
        GTEST_SKIP() << why.toStdString();
    const std::string path = stick.path().toStdString() + "/prefs.key";
    const auto first = loadOrCreateCipherKey(path);
    ASSERT_TRUE(first.has_value()) << "mounted through " << stick.how().toStdString();
    EXPECT_EQ(loadOrCreateCipherKey(path), first);
    std::ifstream in(path);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, cipherKeyToHex(*first));
    // Only the key is left: no temporary file beside it.
    EXPECT_EQ(QDir(stick.path()).entryList(QDir::Files | QDir::Hidden).join(QLatin1Char(' ')).toStdString(),
              "prefs.key");
}

} // namespace
