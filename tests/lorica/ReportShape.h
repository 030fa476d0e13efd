#pragma once

#include <regex>
#include <string>

namespace vxtest {

// The report of a run on loopback with every test but the hairpin one: no NAT,
// `rows` sockets that keep their ports, fragments passing.
inline std::regex loopbackReportShape(int rows)
{
    return std::regex("<\\?xml version=\"1.0\" encoding=\"utf-8\"\\?>\n"
                      "<LoricaResult version=\"1.0\">\n"
                      "   <NatType value=\"0\"/>\n"
                      "   <PortMap value=\"" + std::to_string(rows) + "\">\n"
                      "(      <Address Local=\"127.0.0.1:(\\d+)\" Mapped=\"127.0.0.1:\\2\"/>\n){" +
                      std::to_string(rows) + "}"
                      "   </PortMap>\n"
                      "   <Hairpin value=\"-1\"/>\n"
                      "   <IpFragmentation value=\"1\"/>\n"
                      "   <IpReassembly value=\"1\"/>\n"
                      "</LoricaResult>\n");
}

} // namespace vxtest
