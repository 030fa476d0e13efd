#pragma once

// A preference store: named text and integer values. Texts are UTF-8 byte
// strings; integers 32-bit signed.
class RegistryInterface
{
public:
    virtual ~RegistryInterface() = default;

    // Reads a text into `buffer` (always NUL-terminated when size > 0). The result
    // and `found` follow the store's own rules (see each store). A null buffer
    // asks for the size only.
    virtual int readString(const char* name, char* buffer, int size, const char* defaultValue,
                           bool* found) = 0;
    virtual int readInt(const char* name, int defaultValue, bool* found) = 0;
    virtual bool writeString(const char* name, const char* value) = 0;
    virtual bool writeInt(const char* name, int value) = 0;
    virtual bool deleteValue(const char* name) = 0;
};
