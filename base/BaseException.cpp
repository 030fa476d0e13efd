/*
 * Takes ownership of both strings by moving them, and streams the virtual name(), so derived kinds
 * print their own.
 */
#include "base/BaseException.h"

#include <ostream>

namespace vx {

BaseException::BaseException(std::string msg, std::string file, int line)
    : mMessage(std::move(msg)), mFile(std::move(file)), mLine(line)
{
}

std::ostream& operator<<(std::ostream& os, const BaseException& e)
{
    return os << e.name() << " " << e.getMessage() << " @ " << e.getFile() << ":" << e.getLine();
}

} // namespace vx
