#pragma once

#include <string>

// The main program's command line:
//   -exit                      end at once (exit code -1)
//   -u <user> -p <password>    sign in automatically
//   -sip <target>              call the target
//   -vemvox vemvoxto:<target>  call the target; with "?add" at the end, add it
//                              as a contact instead
// Hand-over kinds sent to a running instance.
constexpr unsigned kCallHandOver = 1;
constexpr unsigned kAddContactHandOver = 32800;
// Size of the hand-over record: the target and its terminating zero.
constexpr std::size_t kTargetBufferSize = 1024;

struct TargetArgument
{
    std::string switchText; // "-sip" or "-vemvox"
    std::string target;     // UTF-8, at most kTargetBufferSize - 1 bytes
    std::string kind;       // empty for a call, "add" for a contact to add
};

// Collects "-u" and "-p" values (only the first two characters of a switch are
// compared; a later one replaces an earlier one). The password's bytes in argv
// are wiped at once, so other users' process listings never show it.
void scanSignInArguments(int argc, char** argv, std::string& user, std::string& password);

// Whether a call or add-contact target may be acted on: shorter than the
// hand-over record and free of control characters. Checked where a target
// enters, on the command line and when one is handed over.
bool isAcceptableTarget(const std::string& target);

// Takes a call or add-contact target. A "vemvoxto:" URL is percent-decoded as
// UTF-8 (bytes that are not UTF-8 are read as Latin-1). A target longer than the
// hand-over record, or holding control characters, is refused.
bool parseTargetArgument(const char* switchArg, const char* value, TargetArgument& out);

struct StartupRequest
{
    bool exitAtOnce = false;
    std::string user;
    std::string password;
    bool hasTarget = false;
    TargetArgument target;
};

StartupRequest parseCommandLine(int argc, char** argv);
