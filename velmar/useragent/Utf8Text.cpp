/*
 * Tests whether bytes are valid UTF-8 and turns any bytes into text that is. Both entry points
 * walk the text with decode, which gives the length of the character at a position or 0 if there
 * is none. The repair also replaces control characters, so it can change a text that isValidUtf8
 * accepts.
 */
#include "velmar/useragent/Utf8Text.h"

namespace Velmar {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid character at `i` and its code point; 0 when the bytes
// there form none.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp)
{
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80)
    {
        cp = c;
        return 1;
    }
    std::size_t n = 0;
    char32_t min = 0;
    if (c >= 0xC2 && c <= 0xDF)
    {
        n = 2;
        cp = c & 0x1F;
        min = 0x80;
    }
    else if (c >= 0xE0 && c <= 0xEF)
    {
        n = 3;
        cp = c & 0x0F;
        min = 0x800;
    }
    else if (c >= 0xF0 && c <= 0xF4)
    {
        n = 4;
        cp = c & 0x07;
        min = 0x10000;
    }
    else
        return 0;
    // A character cut off by the end of the text is invalid; this also keeps the loop below within
    // bounds.
    if (i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k)
    {
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the Unicode range: E0 80 80 decodes to 0,
    // below the minimum 0x800 for three bytes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

bool isControl(char32_t cp)
{
    if (cp == '\t' || cp == '\n' || cp == '\r')
        return false;
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
}

} // namespace

std::string repairUtf8Text(std::string_view text, TextRepair* repair)
{
    TextRepair r;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size())
    {
        char32_t cp = 0;
        std::size_t n = decode(text, i, cp);
        if (n == 0)
        {
            ++r.invalidBytes;
            out += kReplacement;
            // Moves on by a single byte, so a valid character right after a bad byte is kept; a
            // cut-off E2 82 gives two replacements.
            ++i;
            continue;
        }
        if (isControl(cp))
        {
            ++r.controlCharacters;
            out += kReplacement;
        }
        else
            out.append(text.substr(i, n));
        i += n;
    }
    if (repair)
        *repair = r;
    return out;
}

bool isValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size())
    {
        char32_t cp = 0;
        std::size_t n = decode(text, i, cp);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

} // namespace Velmar
