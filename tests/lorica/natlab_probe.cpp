// Runs one measurement inside a lab namespace and prints its outcome as one line:
//   natlab_probe classify <server>  ->  "classify=<n> hairpin=<0|1> preserved=<0|1> mapped=<a:p>"
//   natlab_probe nattype <server>   ->  "nattype=<code> mask=<m>"

#include "lorica/nattype.h"
#include "lorica/trace.h"
#include "stund/stun.h"

#include <iostream>
#include <sstream>
#include <string>

namespace {
// The manager's worker keeps tracing until exit; its lines go here, not to the
// one result line on stdout.
std::ostringstream gTrace;
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    std::string what = argv[1];
    if (what == "classify")
    {
        StunAddress server;
        if (!stunParseServerName(argv[2], server))
            return 2;
        bool hairpin = false, preserved = false;
        StunAddress mapped;
        StunNatResult r = stunClassifyNat(server, false, &preserved, &hairpin, 0, &mapped);
        std::cout << "classify=" << r << " hairpin=" << hairpin << " preserved=" << preserved
                  << " mapped=" << stunAddressText(mapped) << std::endl;
        return 0;
    }
    if (what == "nattype")
    {
        Lorica::setTraceStream(&gTrace);
        Lorica::NatType nat(argv[2]);
        int code = nat.run();
        std::cout << "nattype=" << code << " mask=" << nat.type() << std::endl;
        return 0;
    }
    return 2;
}
