#pragma once

// The run of the diagnostics tool without its upload: the command line, the
// settings, the tests in their order and the report they make.

#include "lorica/externalportalloc.h"
#include "lorica/hairpining.h"
#include "lorica/nattype.h"
#include "lorica/nchargen.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Lorica {

// Option bits of the command line.
enum LoricaFlags : std::uint32_t
{
    kFlagV = 0x1,
    kFlagM = 0x2, // NAT type
    kFlagF = 0x4, // NAT type
    kFlagA = 0x8, // port allocation, with a count
    kFlagH = 0x10, // hairpin
    kFlagS = 0x20,
    kFlagI = 0x40, // IP fragmentation
    kFlagP = 0x80,
    kFlagB = 0x100,
    kFlagRtt = 0x200
};

constexpr const char* kVersion = "1.05";
constexpr int kMaxCount = 32767;

struct CommandLine
{
    bool valid = false;
    std::optional<std::string> host;
    std::uint32_t flags = 0;
    int count = 0;
};

bool isAllDigits(const std::string& text);
CommandLine parseCommandLine(int argc, const char* const* argv);

// The three endpoints of the tool: defaults, then the file
// $XDG_CONFIG_HOME/vemvox/qlorica.conf (lines "key = value": stun_server,
// chargen_server, upload_url), then the environment (QLORICA_STUN_SERVER,
// QLORICA_CHARGEN_SERVER, QLORICA_UPLOAD_URL).
struct LoricaSettings
{
    std::string stunServer = "stun.vemvox.com";
    std::string chargenServer = "chargen.vemvox.com";
    std::string uploadUrl = "http://report.vemvox.com/NAT/receiver.php";

    static LoricaSettings load();
};

// The tests a run made; an absent one was not created.
struct LoricaTests
{
    std::unique_ptr<NatType> nat;
    std::unique_ptr<ExternalPortAlloc> portAlloc;
    std::unique_ptr<Hairpin> hairpin;
    std::unique_ptr<IpFragmentReassembly> fragmentation;
};

// The hairpin test runs without NAT, with an independent mapping, or when the
// NAT type is unknown (-1 has every bit set).
bool hairpinShouldRun(int natMask);

// Runs the tests the flags select, in order, writing each result code (no
// separator) to the trace. Raises LoricaUndefined as the tests do.
LoricaTests runTests(const std::string& host, std::uint32_t flags, int count,
                     const std::string& chargenServer);

// The LoricaResult report, LF line ends.
std::string buildReportText(const LoricaTests& tests);

} // namespace Lorica
