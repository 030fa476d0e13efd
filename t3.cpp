/*
 * Resolves one host through a loopback name server and prints the outcome.
 */
#include "velmar/Tunnel/TunnelDns.h"
#include <cstdio>
int main(){ VxTunnels::TunnelDns::setNameServers("127.0.0.1:53536"); std::vector<uint32_t> out; bool ok = VxTunnels::TunnelDns::resolveHost("ready.test", out); printf("ok=%d n=%zu\n", ok, out.size()); }
