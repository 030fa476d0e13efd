#pragma once

#include <string>

namespace Velmar {

// Sets up the log file ("resip.log" in the per-user state folder) at the
// given level; `maximumLogLines` is the line limit (below 10000 counts as
// 10000; -1: none). The main window calls it before it creates the core.
void initLogging(const std::string& level, int maximumLogLines);

} // namespace Velmar
