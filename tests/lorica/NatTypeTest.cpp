/*
 * Runs the NAT type test against a scripted STUN server that pretends to sit behind different
 * NATs, and compares the resulting bit mask with the expected one. A run has a mapping step and a
 * filtering step, each with its own result code, and run() returns the sum of the two. The failure
 * tests check how silence, a missing second address and a bad server name show up in those codes,
 * and the last test covers the printed form of the masks.
 */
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
        // Bit 0x01 says that there is a NAT. 0x02, 0x04 and 0x08 stand for independent,
        // address-dependent and address/port-dependent mapping, and 0x10, 0x20 and 0x40 for the
        // same three kinds of filtering. So 0x49 is 0x01 + 0x08 + 0x40.
        int mask;
    };
    const Policy open;
    const Policy fullCone{.mapping = Policy::Independent};
    const Policy addressRestricted{.mapping = Policy::Independent, .filter = Policy::Address};
    const Policy portRestricted{.mapping = Policy::Independent, .filter = Policy::AddressPort};
    // The only row that yields 0x20: the change-port answer is missing while the change-IP answer
    // arrives. Once the change-IP answer is missing, the result is 0x40.
    const Policy changePortAnswerLost{.mapping = Policy::Independent, .loseChangePortAnswers = true};
    const Policy addressMapping{.mapping = Policy::AddressDependent};
    const Policy symmetric{.mapping = Policy::AddressPortDependent, .filter = Policy::Address};
    const std::vector<Case> table = {
        {"no NAT", open, 0},
        {"independent mapping, open filter", fullCone, 0x13},
        // The mapping step has sent to the other address; the filtering
        // probes must not profit from that.
        {"independent mapping, address filter", addressRestricted, 0x43},
        {"independent mapping, address and port filter", portRestricted, 0x43},
        {"independent mapping, change-port answer lost", changePortAnswerLost, 0x23},
        {"address-dependent mapping", addressMapping, 0x15},
        // The change-IP answer is filtered: address and port dependent even
        // though the change-port answer arrives.
        {"address- and port-dependent mapping", symmetric, 0x49},
    };
    for (const Case& c : table)
    {
        SCOPED_TRACE(c.name);
        // A new server for each row, so no mapping or contacted address carries over from the row
        // before.
        vxtest::FakeNatServer server(c.policy);
        ASSERT_TRUE(server.ok());
        NatType nat(server.hostPort(), kLimitMs);
        EXPECT_EQ(nat.run(), 0);
        EXPECT_EQ(nat.type(), c.mask);
    }
}

TEST(NatType, SilentServerGivesTwoTimeOutsAndNoMask)
{
    vxtest::FakeNatServer server(Policy{.silent = true});
    ASSERT_TRUE(server.ok());
    NatType nat(server.hostPort(), kLimitMs);
    // Both steps time out and their codes are added, which gives twice the single code.
    EXPECT_EQ(nat.run(), 2 * kResultTimedOut);
    EXPECT_EQ(nat.type(), -1);
    EXPECT_EQ(nat.mappingCode(), kResultTimedOut);
    EXPECT_EQ(nat.filteringCode(), kResultTimedOut);
}

TEST(NatType, ServerWithoutSecondAddressFailsTheMappingStepOnly)
{
    // Without a second address from the server the mapping step has nowhere to send its next
    // probe, but filtering still runs.
    vxtest::FakeNatServer server(Policy{.mapping = Policy::Independent, .omitChanged = true});
    ASSERT_TRUE(server.ok());
    NatType nat(server.hostPort(), kLimitMs);
    nat.run();
    EXPECT_EQ(nat.mappingCode(), kResultTimedOut);
    // 0x0E covers the three mapping bits 0x02, 0x04 and 0x08. The mask is not -1 here, since one
    // step did succeed.
    EXPECT_EQ(nat.type() & 0x0E, 0) << "no EPM bit";
    EXPECT_TRUE(nat.type() & NatType::NAT_Exist);
}

TEST(NatType, OurServerOnLoopbackSeesNoNat)
{
    vxpeer::StunTestServer server;
    ASSERT_TRUE(server.ok());
    // The default time limit will do, as this server answers at once over loopback.
    NatType nat(server.hostPort());
    EXPECT_EQ(nat.run(), 0);
    EXPECT_EQ(nat.type(), NatType::NAT_NotExist);
    std::ostringstream report;
    nat.writeReport(report);
    EXPECT_EQ(report.str(), "   <NatType value=\"0\"/>\n");
}

TEST(NatType, AnUnusableServerNameIsReportedAsUnreachable)
{
    // 300 is too large for an address byte, so both steps fail before anything is sent and their
    // codes add up.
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
    // The last row has the NAT bit but no mapping or filtering bit, and so gets a heading with
    // nothing below it.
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
    // The heading shows the mask in decimal: 0x15 appears as 21.
    for (const Case& c : table)
        EXPECT_EQ(NatType::describe(c.mask),
                  "\nNat Type: " + std::to_string(c.mask) + "\nDescscription: \n" + c.body);
    std::ostringstream os;
    NatType::writeNotRun(os);
    EXPECT_EQ(os.str(), "   <NatType value=\"-1\"/>\n");
}

} // namespace
