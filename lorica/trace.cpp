/*
 * Writes trace text to one shared stream, holding a mutex through write and flush so that texts
 * from different threads stay whole.
 */
#include "lorica/trace.h"

#include <iostream>
#include <mutex>

namespace Lorica {

namespace {
std::mutex gMutex;
// Not owned; it must outlive its use here. Null selects standard output.
std::ostream* gStream = nullptr;
} // namespace

void traceLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(gMutex);
    std::ostream& os = gStream ? *gStream : std::cout;
    os << line << '\n';
    os.flush();
}

void traceRaw(const std::string& text)
{
    std::lock_guard<std::mutex> lock(gMutex);
    std::ostream& os = gStream ? *gStream : std::cout;
    os << text;
    os.flush();
}

void setTraceStream(std::ostream* stream)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gStream = stream;
}

} // namespace Lorica
