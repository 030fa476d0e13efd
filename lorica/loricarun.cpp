/*
 * Turns the command line and settings into a test run and its XML report. parseCommandLine()
 * yields the flags, host and count, LoricaSettings::load() supplies the server addresses and
 * upload URL, runTests() creates an object for each selected test, and buildReportText() reads the
 * results from those objects. The NAT test comes first because its type mask decides whether the
 * hairpin test runs.
 */
#include "lorica/loricarun.h"
#include "base/UserDirs.h"

#include "lorica/trace.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace Lorica {

// An empty text counts as all digits, which callers rely on: an empty host argument is rejected,
// and an empty number after -a means 0.
bool isAllDigits(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Sets valid only after the last argument has passed; each early return leaves it unset, though
// flags gathered so far remain in the result. If several hosts are given, the last one wins.
CommandLine parseCommandLine(int argc, const char* const* argv)
{
    CommandLine cl;
    if (argc < 2)
        return cl;
    bool once[128] = {};
    bool countSeen = false;
    bool rttSeen = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i] ? argv[i] : "";
        if (arg.empty() || arg[0] != '-')
        {
            if (isAllDigits(arg))
                return cl;
            cl.host = arg;
            continue;
        }
        if (arg.size() >= 2 && arg[1] == '-')
        {
            if (arg != "--rtt" || rttSeen)
                return cl;
            rttSeen = true;
            cl.flags |= kFlagRtt;
            continue;
        }
        // Letters may be combined, as in -mfh. A lone dash has no letters and is accepted without
        // effect.
        for (std::size_t j = 1; j < arg.size(); ++j)
        {
            char c = arg[j];
            switch (c)
            {
            case 'v':
                cl.flags |= kFlagV;
                break;
            case 'm':
                cl.flags |= kFlagM;
                break;
            case 'f':
                cl.flags |= kFlagF;
                break;
            case 'h':
            case 's':
            case 'i':
            case 'p':
            case 'b':
            {
                // These five letters may appear once in the whole command line, whereas v, m and f
                // may repeat.
                if (once[static_cast<unsigned char>(c)])
                    return cl;
                once[static_cast<unsigned char>(c)] = true;
                static const std::uint32_t bit[] = {kFlagH, kFlagS, kFlagI, kFlagP, kFlagB};
                // The letter's position in the string selects its flag: i is at index 2, which is
                // kFlagI.
                cl.flags |= bit[std::string("hsipb").find(c)];
                break;
            }
            case 'a':
            {
                // This option must stand alone and be followed by another argument, so -ma and a
                // final -a are both rejected.
                if (arg != "-a" || i + 1 >= argc)
                    return cl;
                const std::string number = argv[i + 1] ? argv[i + 1] : "";
                // At most five digits keeps the value within 99999, so atoi cannot overflow before
                // the cap is applied.
                if (number.size() > 5 || !isAllDigits(number))
                    return cl;
                // A second -a leaves its number to be read as a (digits-only,
                // so invalid) host.
                if (!countSeen)
                {
                    countSeen = true;
                    cl.flags |= kFlagA;
                    cl.count = std::min(number.empty() ? 0 : std::atoi(number.c_str()), kMaxCount);
                    ++i;
                }
                j = arg.size();
                break;
            }
            default:
                return cl;
            }
        }
    }
    cl.valid = true;
    return cl;
}

namespace {

// Also strips a carriage return, so files with Windows line ends work; a text of blanks only
// becomes empty.
std::string trim(const std::string& s)
{
    auto b = s.find_first_not_of(" \t\r");
    auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

} // namespace

// Later sources override earlier ones: built-in values, then the file, then the environment. A
// missing file just yields no lines. An empty value in the file does replace the default, while an
// empty environment variable is ignored.
LoricaSettings LoricaSettings::load()
{
    LoricaSettings s;
    std::ifstream f(vx::xdgConfigHome() + "/vemvox/qlorica.conf");
    std::string line;
    while (std::getline(f, line))
    {
        // Splitting at the first equals sign keeps later ones in the value, as in a URL with a
        // query.
        auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (key == "stun_server")
            s.stunServer = value;
        else if (key == "chargen_server")
            s.chargenServer = value;
        else if (key == "upload_url")
            s.uploadUrl = value;
    }
    if (const char* v = std::getenv("QLORICA_STUN_SERVER"); v && *v)
        s.stunServer = v;
    if (const char* v = std::getenv("QLORICA_CHARGEN_SERVER"); v && *v)
        s.chargenServer = v;
    if (const char* v = std::getenv("QLORICA_UPLOAD_URL"); v && *v)
        s.uploadUrl = v;
    return s;
}

bool hairpinShouldRun(int natMask)
{
    // A mask of -1 has all bits set, so the bit test also lets the hairpin test run when no NAT
    // type was determined.
    return natMask == NatType::NAT_NotExist || (natMask & NatType::EPM_independent) != 0;
}

LoricaTests runTests(const std::string& host, std::uint32_t flags, int count,
                     const std::string& chargenServer)
{
    LoricaTests t;
    int natMask = -1;
    if (flags & (kFlagM | kFlagF))
    {
        t.nat = std::make_unique<NatType>(host);
        traceRaw(std::to_string(t.nat->run()));
        natMask = t.nat->type();
    }
    if (flags & kFlagA)
    {
        t.portAlloc = std::make_unique<ExternalPortAlloc>(host, count, 10000);
        traceRaw(std::to_string(t.portAlloc->run()));
    }
    if (flags & kFlagH)
    {
        // Created even if the test is then skipped, so the report shows 0 for it and not the -1 of
        // a test that was not selected.
        t.hairpin = std::make_unique<Hairpin>(host);
        if (hairpinShouldRun(natMask))
            traceRaw(std::to_string(t.hairpin->run()));
    }
    if (flags & kFlagI)
    {
        t.fragmentation = std::make_unique<IpFragmentReassembly>(chargenServer, 2048, 2048, 5000);
        t.fragmentation->run();
    }
    return t;
}

std::string buildReportText(const LoricaTests& t)
{
    std::ostringstream os;
    os << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    os << "<LoricaResult version=\"1.0\">\n";
    // Each section is written either way, in a fixed order, so the report keeps the same layout
    // whichever tests were selected.
    t.nat ? t.nat->writeReport(os) : NatType::writeNotRun(os);
    t.portAlloc ? t.portAlloc->writeReport(os) : ExternalPortAlloc::writeNotRun(os);
    t.hairpin ? t.hairpin->writeReport(os) : Hairpin::writeNotRun(os);
    t.fragmentation ? t.fragmentation->writeReport(os) : IpFragmentReassembly::writeNotRun(os);
    os << "</LoricaResult>\n";
    return os.str();
}

} // namespace Lorica
