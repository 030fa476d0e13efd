/*
 * Reduces a file name offered by a peer to a base name of at most 200 bytes, dropping the folders
 * first so that the later steps see only the last path part.
 */
#include "velmar/useragent/FileInfo.h"

namespace Velmar {

std::string safeFileName(const std::string& offered)
{
    std::string name = offered;
    if (auto slash = name.find_last_of("/\\"); slash != std::string::npos)
        name.erase(0, slash + 1);
    std::string clean;
    for (unsigned char c : name)
        if (c >= 0x20 && c != 0x7F && c != ':')
            clean += static_cast<char>(c);
    // Leading dots go as well, so ".." becomes empty and ends as "received-file".
    while (!clean.empty() && (clean.front() == ' ' || clean.front() == '.'))
        clean.erase(0, 1);
    while (!clean.empty() && clean.back() == ' ')
        clean.pop_back();
    if (clean.size() > 200)
    {
        // Not inside a UTF-8 character.
        std::size_t cut = 200;
        while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80)
            --cut;
        clean.resize(cut);
    }
    return clean.empty() ? "received-file" : clean;
}

} // namespace Velmar
