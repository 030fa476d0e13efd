#pragma once

// Demo accounts for the fake services when they run as programs (scripts/run.sh,
// the screenshot script, the program benchmark): one text file read by both the
// fake account service and the fake SIP service, so the two agree on who exists
// and who is whose buddy.
//
// One item per line; '#' starts a comment; fields are separated by blanks and
// the last field takes the rest of the line:
//   account  <id> <password> [<display name>]
//   category <owner id> <category name>
//   buddy    <owner id> <buddy id> [<category name>]
//   contact  <owner id> <number> [<display name>]
// A buddy's category is made when it was not listed before; a buddy without
// one goes to the uncategorised group. Buddies are mutual friends.

#include <string>
#include <vector>

namespace vxpeer {

struct DemoBuddy
{
    std::string id;
    std::string category;
};

struct DemoContact
{
    std::string number;
    std::string displayName;
};

struct DemoAccount
{
    std::string id;
    std::string password;
    std::string displayName;
    std::vector<std::string> categories; // in the order they appear
    std::vector<DemoBuddy> buddies;
    std::vector<DemoContact> contacts;
};

struct DemoData
{
    std::vector<DemoAccount> accounts;

    DemoAccount* find(const std::string& id);
    const DemoAccount* find(const std::string& id) const;
};

// Reads `path`. False with `error` naming the line when the file cannot be
// read, a line is malformed, or it names an owner that no earlier "account"
// line made.
bool loadDemoData(const std::string& path, DemoData& out, std::string& error);
bool parseDemoData(const std::string& text, DemoData& out, std::string& error);

} // namespace vxpeer
