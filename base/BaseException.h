#pragma once

#include <exception>
#include <iosfwd>
#include <string>

namespace vx {

// The root of the core's and the user agent's exceptions: a text plus the source
// location where it was raised, so that a log line points at the cause.
class BaseException : public std::exception
{
public:
    BaseException(std::string msg, std::string file, int line);
    ~BaseException() override = default;

    // The exception's kind, as it appears in log lines ("ParseException" ...).
    virtual const char* name() const noexcept { return "BaseException"; }

    const std::string& getMessage() const noexcept { return mMessage; }
    const std::string& getFile() const noexcept { return mFile; }
    int getLine() const noexcept { return mLine; }

    const char* what() const noexcept override { return mMessage.c_str(); }

private:
    std::string mMessage;
    std::string mFile;
    int mLine;
};

std::ostream& operator<<(std::ostream& os, const BaseException& e);

} // namespace vx

// Declares an exception class derived from vx::BaseException that only differs by name.
#define VX_DECLARE_EXCEPTION(Cls, Base)                                             \
    class Cls : public Base                                                         \
    {                                                                               \
    public:                                                                         \
        Cls(std::string msg, std::string file, int line)                            \
            : Base(std::move(msg), std::move(file), line) {}                        \
        const char* name() const noexcept override { return #Cls; }                 \
    }
