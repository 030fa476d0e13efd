// Runs the diagnostics probes once and prints what they found, for the tests
// that run it inside a network namespace.
//   diag_probe trace <target> <hops> <timeout-ms>
//   diag_probe nat <stun-server>
#include "velmar/Vemvox-QT/diagnostics/DC_NetworkProbes.h"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "trace" && argc == 5)
    {
        std::string text;
        const bool reached = traceRoute(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), text);
        // One line: line feeds in the text are written as "\n".
        std::string line;
        for (char c : text)
            line += c == '\n' ? std::string("\\n") : std::string(1, c);
        std::cout << "reached " << (reached ? 1 : 0) << "\ntext " << line << "\nend" << std::endl;
        return 0;
    }
    if (what == "nat" && argc == 3)
    {
        bool hairpin = false;
        const int type = DC_NetworkInfo::detectNatType(argv[2], hairpin);
        std::cout << "nat " << type << " hairpin " << (hairpin ? 1 : 0) << std::endl;
        return 0;
    }
    std::cerr << "usage: diag_probe trace <target> <hops> <timeout-ms> | nat <stun-server>" << std::endl;
    return 2;
}
