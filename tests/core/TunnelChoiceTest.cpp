// The core's choice of the connection against our STUN server, with the
// real NAT test of the user agent.

#include "CoreFixture.h"

// After the fixture: the STUN header has names of its own that would make the
// fixture's ambiguous.
#include "tests/peers/stun/StunTestServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

namespace {

using namespace vxtest;

// The automatic connection asks our STUN server: an answer keeps it direct,
// silence (asked twice) takes the tunnel over TLS.
TEST_F(CoreTest, TheAutomaticConnectionTakesTheTunnelWhenOurStunServerIsSilent)
{
    vxpeer::StunTestServer stun;
    ASSERT_TRUE(stun.ok());
    const int silent = stunUdpOpen(0, 0x7F000001);
    ASSERT_GE(silent, 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&local), &length);
    prefs.connection = 0;
    for (bool answering : {true, false})
    {
        SCOPED_TRACE(answering ? "answering" : "silent");
        agents.clear();
        CoreOptions o = options();
        o.stunServer = answering ? stun.hostPort() : "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
        core.reset(createDoc(nullptr, &prefs, o));
        signIn();
        ASSERT_FALSE(agents.empty());
        const auto& calls = agents.back()->calls;
        const bool tunnel = std::find(calls.begin(), calls.end(), "initExternalTunnel:3") != calls.end();
        EXPECT_EQ(tunnel, !answering);
        EXPECT_EQ(core->tunnelInUse(), !answering);
        EXPECT_EQ(core->connectionType(), answering ? 0 : 3);
        EXPECT_EQ(core->outboundProxy(), answering ? "sip:127.0.0.1:5070" : "sip:127.0.0.1:9090");
        core.reset();
    }
    // Each silent test asks with test I and the change requests: both tests came.
    int requests = 0;
    char buffer[2048];
    while (::recv(silent, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
        ++requests;
    EXPECT_GT(requests, 1);
    stunUdpClose(silent);
}

} // namespace
