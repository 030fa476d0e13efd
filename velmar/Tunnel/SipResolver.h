#pragma once

// Looks SIP destinations up on a thread of its own, so that the relay thread,
// which also carries every media datagram, never waits on a name server. The
// relay asks, polls wakeFd() beside its sockets and takes the answers.
//
// Shutting down never waits for a lookup: the worker's state is shared with
// it, so when a lookup does not end within a short grace the worker is left
// to finish (or give up) on its own and frees that state itself.

#include "base/Uri.h"
#include "velmar/Tunnel/TunnelInterface.h"

#include <memory>
#include <vector>

namespace VxTunnels {

class SipResolver
{
public:
    struct Answer
    {
        vx::Uri destination;
        bool found = false;
        TunnelInterface::SipDestination where;
    };

    SipResolver();
    ~SipResolver();
    SipResolver(const SipResolver&) = delete;
    SipResolver& operator=(const SipResolver&) = delete;

    // Queues a lookup; asking for a destination already queued or in progress
    // does nothing.
    void ask(const vx::Uri& destination);
    // Readable while answers wait to be taken.
    int wakeFd() const;
    // The answers so far, oldest first; clears the wake-up.
    std::vector<Answer> take();
    // Ends the worker: a lookup in progress gives up at its next look at the
    // stop, and is not waited for beyond a short grace.
    void stop();

    struct State;

private:
    std::shared_ptr<State> mState;
};

} // namespace VxTunnels
