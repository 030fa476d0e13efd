/*
 * Opens a STUN server on two addresses and two ports and polls it on a background thread, which
 * stop() joins before it closes the sockets that thread reads.
 */
#include "tests/peers/stun/StunTestServer.h"

namespace vxpeer {

StunTestServer::StunTestServer(std::uint32_t primaryIp, std::uint32_t altIp,
                               std::uint16_t primaryPort, std::uint16_t altPort, bool verbose)
    : mVerbose(verbose)
{
    // If either port is 0, both are picked anew for each attempt; two given ports get a single
    // attempt.
    bool pick = primaryPort == 0 || altPort == 0;
    for (int attempt = 0; attempt < (pick ? 200 : 1) && !mOpen; ++attempt)
    {
        StunAddress my{primaryPort, primaryIp};
        StunAddress alt{altPort, altIp};
        if (pick)
        {
            my.port = stunPickPort();
            alt.port = stunPickPort();
            if (alt.port == my.port)
                continue;
        }
        mOpen = stunServerOpen(mSockets, my, alt, verbose);
    }
    if (mOpen)
        mThread = std::thread([this] {
            while (!mStop.load())
                stunServerPoll(mSockets, mVerbose);
        });
}

StunTestServer::~StunTestServer()
{
    stop();
}

void StunTestServer::stop()
{
    mStop.store(true);
    if (mThread.joinable())
        mThread.join();
    stunServerClose(mSockets);
}

} // namespace vxpeer
