/*
 * Holds preferences in two maps, one for texts and one for numbers, which tests fill and inspect
 * directly while the code under test goes through RegistryInterface. The same name can exist in
 * both maps.
 */
#pragma once

#include "velmar/Vemvox-QT/prefs/RegistryInterface.h"

#include <cstring>
#include <map>
#include <string>

// A preference store in memory.
class MemoryStore : public RegistryInterface
{
public:
    std::map<std::string, std::string> texts;
    std::map<std::string, int> ints;

    int readString(const char* name, char* buffer, int size, const char* defaultValue, bool* found) override
    {
        auto it = texts.find(name);
        const std::string value = it != texts.end() ? it->second : std::string(defaultValue ? defaultValue : "");
        if (found)
            *found = it != texts.end();
        if (buffer && size > 0)
        {
            std::strncpy(buffer, value.c_str(), static_cast<std::size_t>(size) - 1);
            // strncpy writes no terminator when the value fills the space, so it is set here.
            buffer[size - 1] = 0;
        }
        // The full length with the terminator, even if the copy was cut: "support" gives 8 for any
        // buffer size.
        return static_cast<int>(value.size()) + 1;
    }
    int readInt(const char* name, int defaultValue, bool* found) override
    {
        auto it = ints.find(name);
        if (found)
            *found = it != ints.end();
        return it != ints.end() ? it->second : defaultValue;
    }
    bool writeString(const char* name, const char* value) override
    {
        texts[name] = value;
        return true;
    }
    bool writeInt(const char* name, int value) override
    {
        ints[name] = value;
        return true;
    }
    bool deleteValue(const char* name) override
    {
        // Adding the counts makes both erasures run; || would skip the second.
        return texts.erase(name) + ints.erase(name) > 0;
    }
};
