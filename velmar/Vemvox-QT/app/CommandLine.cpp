/*
 * Turns the program's arguments into a StartupRequest. The first switch decides the path: exit at
 * once, a target that parseTargetArgument decodes and isAcceptableTarget checks, or a scan for
 * sign-in values, so one command line yields either a target or a sign-in.
 */
#include "velmar/Vemvox-QT/app/CommandLine.h"

#include "base/Log.h"

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include <cstring>

#define VX_SUBSYSTEM ::vx::Log::APP

namespace {

void wipe(char* arg)
{
    if (arg)
        std::memset(arg, 0, std::strlen(arg));
}

bool isValidUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoded only for its effect on hasError(); the text is not used.
    const QString text = decoder.decode(bytes);
    return !decoder.hasError();
}

} // namespace

void scanSignInArguments(int argc, char** argv, std::string& user, std::string& password)
{
    for (int i = 0; i < argc; ++i)
    {
        const char* arg = argv[i];
        if (!arg || arg[0] != '-' || (arg[1] != 'u' && arg[1] != 'p'))
            continue;
        if (i + 1 >= argc || !argv[i + 1])
            continue;
        if (arg[1] == 'u')
            user = argv[i + 1];
        else
        {
            // The copy must come before the wipe, which overwrites the argument in place.
            password = argv[i + 1];
            wipe(argv[i + 1]);
        }
    }
}

bool parseTargetArgument(const char* switchArg, const char* value, TargetArgument& out)
{
    if (!switchArg || !value)
        return false;
    out = TargetArgument{};
    out.switchText = switchArg;
    std::string target;
    if (std::strcmp(switchArg, "-sip") == 0)
        target = value;
    else if (std::strcmp(switchArg, "-vemvox") != 0)
        return false;
    else
    {
        static const char kPrefix[] = "vemvoxto:";
        if (std::strncmp(value, kPrefix, 9) != 0)
            return false;
        QByteArray rest(value + 9);
        // Tested before decoding, so an encoded "%3Fadd" stays part of the target.
        // "vemvoxto:bob%40host?add" gives kind "add" and target "bob@host".
        if (rest.endsWith("?add"))
        {
            rest.chop(4);
            out.kind = "add";
        }
        QByteArray decoded = QByteArray::fromPercentEncoding(rest);
        // A lone byte E9 is not valid UTF-8, so it is read as Latin-1 and stored as C3 A9.
        if (!isValidUtf8(decoded))
            decoded = QString::fromLatin1(decoded).toUtf8();
        target = decoded.toStdString();
    }
    // Checked after decoding, so that a control character written as "%0A" is caught too.
    if (!isAcceptableTarget(target))
    {
        out = TargetArgument{};
        return false;
    }
    out.target = target;
    return true;
}

bool isAcceptableTarget(const std::string& target)
{
    if (target.size() >= kTargetBufferSize)
    {
        WarningLog(<< "Target of " << target.size() << " bytes is too long; ignored");
        return false;
    }
    // Unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char and count as
    // control characters.
    for (unsigned char c : target)
    {
        if (c < 0x20 || c == 0x7f)
        {
            WarningLog(<< "Target holds control characters; ignored");
            return false;
        }
    }
    return true;
}

StartupRequest parseCommandLine(int argc, char** argv)
{
    StartupRequest request;
    if (argc >= 2 && argv[1] && std::strcmp(argv[1], "-exit") == 0)
    {
        request.exitAtOnce = true;
        return request;
    }
    // Program name, switch and value: a switch without a value leaves the request empty.
    if (argc >= 3)
    {
        if (std::strcmp(argv[1], "-vemvox") == 0 || std::strcmp(argv[1], "-sip") == 0)
            request.hasTarget = parseTargetArgument(argv[1], argv[2], request.target);
        else
            scanSignInArguments(argc, argv, request.user, request.password);
    }
    return request;
}
