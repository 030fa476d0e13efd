#pragma once

#include <iosfwd>
#include <sstream>
#include <string>

namespace Lorica {

// The tool's trace goes to standard output, one whole line at a time so lines
// of the worker threads never interleave. Tests may redirect it.
void traceLine(const std::string& line);
// Text without a line end (the result codes of a run).
void traceRaw(const std::string& text);
// Redirects the trace (nullptr: back to standard output). Not thread-safe
// against concurrent tracing; set it before the tests start.
void setTraceStream(std::ostream* stream);

} // namespace Lorica

#define LORICA_TRACE(args)                         \
    do                                             \
    {                                              \
        std::ostringstream lorica_trace_;          \
        lorica_trace_ args;                        \
        ::Lorica::traceLine(lorica_trace_.str());  \
    } while (0)
