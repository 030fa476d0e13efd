/*
 * Carries an error as a major and a minor number plus an operating system error code, and turns
 * them into text on request. Construction and copying store just the numbers and leave the message
 * empty; getErrorMessage rebuilds the text inside the object on each call, and getErrorCode packs
 * major and minor into one integer. The returned text therefore lives no longer than the exception
 * object.
 */
#include "udt/udt.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// A systemError of -1 means errno is read here, so construct the exception before another call can
// overwrite errno. Passing 0 leaves system text out of the message.
CUDTException::CUDTException(int major, int minor, int systemError)
    : mMajor(major), mMinor(minor), mSystemError(systemError == -1 ? errno : systemError)
{
    mMessage[0] = '\0';
}

CUDTException::CUDTException(const CUDTException& other)
    : mMajor(other.mMajor), mMinor(other.mMinor), mSystemError(other.mSystemError)
{
    mMessage[0] = '\0';
}

CUDTException& CUDTException::operator=(const CUDTException& other)
{
    mMajor = other.mMajor;
    mMinor = other.mMinor;
    mSystemError = other.mSystemError;
    mMessage[0] = '\0';
    return *this;
}

CUDTException::~CUDTException() = default;

const char* CUDTException::getErrorMessage()
{
    const char* major = "Error";
    const char* minor = nullptr;
    // Unlisted pairs fall back: an unknown major keeps "Error", and an unknown minor leaves the
    // detail out.
    switch (mMajor)
    {
    case 0: major = "Success"; break;
    case 1:
        major = "Couldn't set up network connection";
        if (mMinor == 1)
            minor = "connection time out";
        else if (mMinor == 2)
            minor = "connection rejected";
        else if (mMinor == 3)
            minor = "unable to create new threads";
        break;
    case 2: major = mMinor == 2 ? "Connection does not exist" : "Connection broken"; break;
    case 3: major = "Memory exceptions occurs"; break;
    case 4:
        major = "File exceptions occurs";
        if (mMinor == 1)
            minor = "cannot seek read position";
        else if (mMinor == 2)
            minor = "failure in read";
        else if (mMinor == 3)
            minor = "cannot seek write position";
        else if (mMinor == 4)
            minor = "failure in write";
        break;
    case 5:
        major = "Operation not supported";
        switch (mMinor)
        {
        case 1: minor = "Cannot do this operation on a BOUND socket"; break;
        case 2: minor = "Cannot do this operation on a CONNECTED socket"; break;
        case 3: minor = "Bad parameters"; break;
        case 4: minor = "Invalid socket ID"; break;
        case 5: minor = "Cannot do this operation on an UNBOUND socket"; break;
        case 6: minor = "Socket is not in listening state"; break;
        default: break;
        }
        break;
    case 6:
        major = "Non-blocking call failed";
        switch (mMinor)
        {
        case 1: minor = "No buffer available for sending"; break;
        case 2: minor = "No data available for reading"; break;
        case 3: minor = "No buffer available for overlapped reading"; break;
        case 4: minor = "Non-blocking overlapped recv is on going"; break;
        default: break;
        }
        break;
    default: break;
    }

    std::size_t used = 0;
    // Cuts the text to the room left in mMessage, keeping one byte for the terminator. Once the
    // buffer is full n becomes 0 and later parts are dropped.
    auto append = [&](const char* s) {
        std::size_t n = std::strlen(s);
        if (used + n > sizeof mMessage - 1)
            n = sizeof mMessage - 1 - used;
        std::memcpy(mMessage + used, s, n);
        used += n;
        mMessage[used] = '\0';
    };
    mMessage[0] = '\0';
    append(major);
    if (minor != nullptr)
    {
        append(": ");
        append(minor);
    }
    if (mSystemError > 0)
    {
        // The returned pointer is appended rather than buf, because the GNU strerror_r may return
        // a static string and leave buf untouched.
        char buf[512];
        // The GNU form returns the text in the current locale's language.
        const char* text = strerror_r(mSystemError, buf, sizeof buf);
        append(": ");
        append(text);
    }
    return mMessage;
}

int CUDTException::getErrorCode() const
{
    // Major 6 with minor 2 gives 6002; a minor has to stay below 1000 for the two to remain
    // separable.
    return mMajor * 1000 + mMinor;
}
