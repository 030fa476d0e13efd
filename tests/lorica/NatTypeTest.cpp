#include "lorica/loricaerrors.h"
#include "lorica/nattype.h"
#include "tests/lorica/ScriptedStun.h"
#include "tests/peers/stun/StunTestServer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace {

using namespace Lorica;
using Policy = vxtest::FakeNatPolicy;

// Shorter waits keep the time-out cases quick (the logic is the same at 4000
// ms), yet leave a busy machine time for every answer that is due.
constexpr int kLimitMs = 1500;

TEST(NatType, MaskBitsFollowThePretendedNat)
{
    struct Case
    {
        const char* name;
        Policy policy;
        int mask;
    };
    Policy open;
    Policy fullCone{Policy::Independent};
    Policy portRestricted{Policy::Independent, true, true};
    Policy addressRestricted{Policy::Independent, false, true};
    Policy addressMapping{Policy::AddressDependent};
    Policy symmetricPortAnswered{Policy::AddressPortDependent, true, false};
    const std::vector<Case> table = {
        {"no NAT", open, 0},
        {"independent mapping, open filter", fullCone, 0x13},
        {"independent mapping, address and port filter", portRestricted, 0x43},
        {"independent mapping, address filter", addressRestricted, 0x23},
        {"address-dependent mapping", addressMapping, 0x15},
        // The change-IP answer is filtered: address and port dependent even
        // though the change-port answer arrives.
        {"address- and port-dependent mapping", symmetricPortAnswered, 0x49},
    };
    for (const Case& c : table)
    {
        SCOPED_TRACE(c.name);
        vxtest::FakeNatServer server(c.policy);
        ASSERT_TRUE(server.ok());
        NatType nat(server.hostPort(), kLimitMs);
        EXPECT_EQ(nat.run(), 0);
        EXPECT_EQ(nat.type(), c.mask);
    }
}

TEST(NatType, SilentServerGivesTwoTimeOutsAndNoMask)
{
    vxtest::FakeNatServer server(Policy{Policy::NoNat, false, false, false, true});
    ASSERT_TRUE(server.ok());
    NatType nat(server.hostPort(), kLimitMs);
    EXPECT_EQ(nat.run(), 2 * kResultTimedOut);
    EXPECT_EQ(nat.type(), -1);
    EXPECT_EQ(nat.mappingCode(), kResultTimedOut);
    EXPECT_EQ(nat.filteringCode(), kResultTimedOut);
}

TEST(NatType, ServerWithoutSecondAddressFailsTheMappingStepOnly)
{
    vxtest::FakeNatServer server(Policy{Policy::Independent, false, false, true});
    ASSERT_TRUE(server.ok());
    NatType nat(server.hostPort(), kLimitMs);
    nat.run();
    EXPECT_EQ(nat.mappingCode(), kResultTimedOut);
    EXPECT_EQ(nat.type() & 0x0E, 0) << "no EPM bit";
    EXPECT_TRUE(nat.type() & NatType::NAT_Exist);
}

TEST(NatType, OurServerOnLoopbackSeesNoNat)
{
    vxpeer::StunTestServer server;
    ASSERT_TRUE(server.ok());
    NatType nat(server.hostPort());
    EXPECT_EQ(nat.run(), 0);
    EXPECT_EQ(nat.type(), NatType::NAT_NotExist);
    std::ostringstream report;
    nat.writeReport(report);
    EXPECT_EQ(report.str(), "   <NatType value=\"0\"/>\n");
}

TEST(NatType, AnUnusableServerNameIsReportedAsUnreachable)
{
    NatType nat("300.1.2.3", kLimitMs);
    EXPECT_EQ(nat.run(), 2 * kResultUnreachable);
    EXPECT_EQ(nat.type(), -1);
}

TEST(NatType, TextForm)
{
    struct Case
    {
        int mask;
        const char* body;
    };
    const std::vector<Case> table = {
        {-1, "Cannot perform test due to internal problem\n"},
        {0, "NAT not exist\n"},
        {0x15, "External PortMapping:      External endpoint address dependent\n"
               "Remote Endpoint Filtering: External endpoint independent\n"},
        {0x49, "External PortMapping:      External endpoint address/port dependent\n"
               "Remote Endpoint Filtering: External endpoint address/port dependent\n"},
        {0x23, "External PortMapping:      External endpoint independent\n"
               "Remote Endpoint Filtering: External endpoint address dependent\n"},
        {0x1, ""},
    };
    for (const Case& c : table)
        EXPECT_EQ(NatType::describe(c.mask),
                  "\nNat Type: " + std::to_string(c.mask) + "\nDescscription: \n" + c.body);
    std::ostringstream os;
    NatType::writeNotRun(os);
    EXPECT_EQ(os.str(), "   <NatType value=\"-1\"/>\n");
}

} // namespace
