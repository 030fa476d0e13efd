#pragma once

#include <QString>
#include <QStringList>

namespace vx::control {

// A CALL command's number token: the target to dial and what to play once the
// call is up. "5550100[3(123#)(45)]" dials 5550100; 3 s after the command it
// plays 123#, 3 s later 45.
struct CallToken
{
    QString target;
    QStringList dtmfGroups;
    int delaySeconds = -1; // -1: the token names no delay
};

// Longest delay a suffix may ask for.
constexpr int kMaxDtmfDelaySeconds = 600;

// Splits the token; false when it is malformed: an empty target, a target with
// control characters or of 1024 bytes or more, a suffix that is not exactly
// "[" delay ("(" keys ")")+ "]" at the end, a delay that is not 0 to
// kMaxDtmfDelaySeconds, or a key that is not 0-9, '*' or '#'.
bool parseCallToken(const QString& token, CallToken& out);

} // namespace vx::control
