/*
 * Turns a level name and a line limit into the log file's settings.
 */
#include "velmar/clientDriver/CoreLogging.h"

#include "base/Log.h"

#include <algorithm>
#include <cstdint>

namespace Velmar {

void initLogging(const std::string& level, int maximumLogLines)
{
    // Stays zero for a negative limit; 500 becomes 10000, 20000 stays.
    std::uint64_t lines = 0;
    if (maximumLogLines >= 0)
        lines = static_cast<std::uint64_t>(std::max(maximumLogLines, 10000));
    vx::Log::initialize(vx::Log::File, vx::Log::toLevel(level), "Vemvox", vx::Log::userStateDir() + "/resip.log",
                        lines);
}

} // namespace Velmar
