#pragma once

#include <string>
#include <string_view>

namespace Velmar {

// Text that crosses the network (messages, presence notes, display names) is
// UTF-8 on our side. What a peer sends is made valid before anyone shows it:
// bytes that form no character, and control characters, become U+FFFD.

struct TextRepair
{
    int invalidBytes = 0;      // bytes that started or continued no valid character
    int controlCharacters = 0; // C0 (tab, LF and CR kept), DEL and C1 controls
    bool changed() const { return invalidBytes != 0 || controlCharacters != 0; }
};

// `text` with every invalid byte and every control character other than tab,
// line feed and carriage return replaced by U+FFFD.
std::string repairUtf8Text(std::string_view text, TextRepair* repair = nullptr);

// True when `text` is valid UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool isValidUtf8(std::string_view text);

} // namespace Velmar
