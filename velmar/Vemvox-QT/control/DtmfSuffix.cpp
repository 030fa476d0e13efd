/*
 * Takes a CALL number token apart from left to right. The part before the first '[' is checked as
 * the target, then the delay and key groups are read up to the closing bracket. The result is
 * reset first and filled only once everything has passed, so a refused token leaves it empty.
 */
#include "velmar/Vemvox-QT/control/DtmfSuffix.h"

namespace vx::control {

namespace {

bool isDtmfKey(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('*') ||
           c == QLatin1Char('#');
}

} // namespace

bool parseCallToken(const QString& token, CallToken& out)
{
    out = CallToken{};
    const qsizetype open = token.indexOf(QLatin1Char('['));
    const QString target = open < 0 ? token : token.left(open);
    if (target.isEmpty() || target.toUtf8().size() >= 1024)
        return false;
    for (QChar c : target)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QLatin1Char('(') ||
            c == QLatin1Char(')') || c == QLatin1Char(']'))
            return false;
    if (open < 0)
    {
        out.target = target;
        return true;
    }

    // "[" delay groups "]" and nothing after it.
    qsizetype i = open + 1;
    const qsizetype end = token.size();
    qsizetype digits = 0;
    int delay = 0;
    // isDigit() also accepts digits of other scripts; the 0x80 limit keeps the subtraction of '0'
    // valid.
    while (i < end && token[i].isDigit() && token[i].unicode() < 0x80)
    {
        // At most 9999 can build up, so the sum cannot overflow: "0600" passes, "00003" does not.
        if (++digits > 4)
            return false;
        delay = delay * 10 + (token[i].unicode() - '0');
        ++i;
    }
    if (digits == 0 || delay > kMaxDtmfDelaySeconds)
        return false;
    QStringList groups;
    while (i < end && token[i] == QLatin1Char('('))
    {
        const qsizetype close = token.indexOf(QLatin1Char(')'), i + 1);
        if (close < 0 || close == i + 1)
            return false;
        const QString keys = token.mid(i + 1, close - i - 1);
        for (QChar c : keys)
            if (!isDtmfKey(c))
                return false;
        groups << keys;
        i = close + 1;
    }
    // For "5550100[3(123#)(45)]" i stands at 19 here, the last of 20 characters.
    if (groups.isEmpty() || i != end - 1 || token[i] != QLatin1Char(']'))
        return false;
    out.target = target;
    out.dtmfGroups = groups;
    out.delaySeconds = delay;
    return true;
}

} // namespace vx::control
