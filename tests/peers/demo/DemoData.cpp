/*
 * Turns the demo text into accounts with their categories, buddies and contacts. loadDemoData()
 * reads the whole file and hands it to parseDemoData(), which takes it line by line, peeling words
 * off the front with word() and looking up the owner with DemoData::find(). An "account" line must
 * come before the lines that name it. Parsing stops at the first bad line, and what earlier lines
 * added stays in `out`.
 */
#include "tests/peers/demo/DemoData.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace vxpeer {

namespace {

// Removes '\r' as well as blanks, so a text with CRLF line ends parses the same. Text of nothing
// but blanks gives "".
std::string trimmed(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// Splits off the first blank-separated word of `rest`.
std::string word(std::string& rest)
{
    // For "buddy 100 200 Work mates" successive calls return "buddy", "100" and "200" and leave
    // "Work mates" in `rest`. Once `rest` is used up, a call returns "", which callers take as a
    // missing field.
    rest = trimmed(rest);
    const auto blank = rest.find_first_of(" \t");
    std::string w = rest.substr(0, blank);
    rest = blank == std::string::npos ? std::string() : trimmed(rest.substr(blank));
    return w;
}

// Ignores an empty name and one already listed, so callers can pass an optional field unchecked
// and the order of first appearance is kept.
void addCategory(DemoAccount& a, const std::string& name)
{
    if (!name.empty() && std::find(a.categories.begin(), a.categories.end(), name) == a.categories.end())
        a.categories.push_back(name);
}

} // namespace

const DemoAccount* DemoData::find(const std::string& id) const
{
    for (const auto& a : accounts)
        if (a.id == id)
            return &a;
    return nullptr;
}

// Reuses the const search. Casting const away is sound because this overload runs only on a
// non-const object. The pointer goes into the vector, so adding an account may invalidate it.
DemoAccount* DemoData::find(const std::string& id)
{
    return const_cast<DemoAccount*>(static_cast<const DemoData&>(*this).find(id));
}

bool parseDemoData(const std::string& text, DemoData& out, std::string& error)
{
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line))
    {
        ++number;
        // The cut comes before the split, so a '#' ends the line even inside a password or a name.
        if (const auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        std::string rest = line;
        const std::string kind = word(rest);
        if (kind.empty())
            continue;
        const std::string first = word(rest);
        const auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(number) + ": " + why;
            return false;
        };
        if (first.empty())
            return fail("\"" + kind + "\" needs an account id");
        if (kind == "account")
        {
            const std::string password = word(rest);
            if (password.empty())
                return fail("an account needs a password");
            if (out.find(first))
                return fail("account " + first + " listed twice");
            // What is left after the password is the display name, blanks included; without one
            // the id stands in.
            out.accounts.push_back({first, password, rest.empty() ? first : rest, {}, {}, {}});
            continue;
        }
        // Looked up afresh for each line, since a later "account" line may move the vector's
        // elements.
        DemoAccount* owner = out.find(first);
        if (!owner)
            return fail("no account " + first + " above this line");
        if (kind == "category")
        {
            if (rest.empty())
                return fail("a category needs a name");
            addCategory(*owner, rest);
        }
        else if (kind == "buddy")
        {
            const std::string id = word(rest);
            if (id.empty() || id == owner->id)
                return fail("a buddy needs an id other than its owner's");
            addCategory(*owner, rest);
            owner->buddies.push_back({id, rest});
        }
        else if (kind == "contact")
        {
            const std::string numberText = word(rest);
            if (numberText.empty())
                return fail("a contact needs a number");
            owner->contacts.push_back({numberText, rest.empty() ? numberText : rest});
        }
        else
            return fail("unknown item \"" + kind + "\"");
    }
    return true;
}

bool loadDemoData(const std::string& path, DemoData& out, std::string& error)
{
    std::ifstream file(path);
    if (!file)
    {
        error = "cannot read " + path;
        return false;
    }
    std::stringstream text;
    text << file.rdbuf();
    if (!parseDemoData(text.str(), out, error))
    {
        error = path + ": " + error;
        return false;
    }
    return true;
}

} // namespace vxpeer
