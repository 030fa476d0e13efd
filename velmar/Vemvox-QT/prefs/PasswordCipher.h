#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// The stored form of passwords: AES-128-CBC with a zero vector over the text in a
// zero-filled 128-byte block (more blocks of 128 for longer texts, so a zero
// always follows the text), written as standard Base64 - 172 characters for a
// text of up to 127 bytes.

using CipherKey = std::array<unsigned char, 16>;

std::string aesEncryptString(const std::string& text, const unsigned char* key, int keyLength = 16);
// The text up to the first zero byte. Empty input gives an empty text. A form
// that is not Base64 of whole blocks, or whose padding does not decrypt to zero
// bytes (a different key), gives an empty text and `ok` false.
std::string aesDecryptString(const std::string& stored, const unsigned char* key,
                             int keyLength = 16, bool* ok = nullptr);

// Lower-case hex MD5 of accountId ":" domain ":" password.
std::string hashPassword(const std::string& accountId, const std::string& domain,
                         const std::string& password);

// 32 hex digits -> key; none for anything else.
std::optional<CipherKey> parseCipherKey(const std::string& hex);
std::string cipherKeyToHex(const CipherKey& key);

// The key kept in `path` (32 hex digits, readable only by the user). When the
// file does not exist a random key is made and written there (0600); a file that
// exists but cannot be read or does not hold a key is left alone and no key is
// returned, so nothing already encrypted with it is lost.
std::optional<CipherKey> loadOrCreateCipherKey(const std::string& path);

// Standard Base64 of bytes, and back (false for text that is not Base64).
std::string base64Encode(const std::string& bytes);
bool base64Decode(const std::string& text, std::string& bytes);

// `count` random bytes as lower-case hex.
std::string randomHex(int count);
