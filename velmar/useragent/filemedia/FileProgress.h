#pragma once

// How far one file transfer has come: what a progress bar and a time-left
// estimate need. No SIP-stack or reliable-UDP type appears here, so the client
// core and the user interface can include it.

#include <cstdint>

namespace Velmar {

struct FileProgress
{
    // Receiving: bytes written to the file. Sending: bytes the peer has
    // acknowledged (never what merely sits in the send buffer).
    std::int64_t bytesDone = 0;
    // The file's size.
    std::int64_t bytesTotal = 0;
    // Milliseconds since the data began to move (until it stopped); 0 before.
    std::int64_t elapsedMs = 0;
    // The recent rate, over the last few seconds of queries; 0 while unknown.
    double bytesPerSecond = 0;
    // Data is moving now.
    bool transferring = false;
    // The whole file went through.
    bool finished = false;

    // Whole seconds left at the recent rate (rounded up); -1 while unknown.
    std::int64_t secondsLeft() const
    {
        if (finished)
            return 0;
        if (!transferring || bytesPerSecond <= 0 || bytesDone > bytesTotal)
            return -1;
        const double left = static_cast<double>(bytesTotal - bytesDone) / bytesPerSecond;
        const auto whole = static_cast<std::int64_t>(left);
        return static_cast<double>(whole) < left ? whole + 1 : whole;
    }
    // Whole percent done, 0..100 (an empty file is 100 once finished).
    int percent() const
    {
        if (bytesTotal <= 0)
            return finished ? 100 : 0;
        const std::int64_t done = bytesDone < 0 ? 0 : (bytesDone > bytesTotal ? bytesTotal : bytesDone);
        return static_cast<int>(done * 100 / bytesTotal);
    }
};

} // namespace Velmar
