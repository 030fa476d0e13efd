/*
 * Classifies the NAT by sending STUN requests and comparing the answers, gathering the verdict as
 * bits in mType. run() resolves the server, then calls externalPortMapping() and
 * remoteEndpointFiltering() on two separate sockets. Both rest on obtainFirstBinding(), which sets
 * or clears NAT_Exist and keeps the answer in mFirstBinding. Mapping has to come first, because it
 * renews that binding and filtering then reuses it. The report functions print whatever bits mType
 * holds at the end.
 */
#include "lorica/nattype.h"

#include "lorica/loricaerrors.h"
#include "lorica/teststep.h"
#include "lorica/trace.h"

#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <ostream>
#include <sstream>

namespace Lorica {

namespace {

// A UDP socket with its port taken at once (any address).
int openTestSocket()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Port 0 lets the system pick a free port. Binding now, not at the first send, fixes the port
    // before any request leaves.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

NatType::NatType(std::string host, int waitLimitMs) : mHost(std::move(host)), mLimit(tv_msec(waitLimitMs))
{
}

NatType::~NatType()
{
    if (mSocketFd != -1)
        ::close(mSocketFd);
}

int NatType::run()
{
    try
    {
        mServer = stunServerAddress(mHost);
    }
    catch (const StunHostUnreachable& e)
    {
        LORICA_TRACE(<< "NatType::run() exception caught:" << e.what());
        // Both steps count as failed, so the value returned is twice kResultUnreachable.
        mMappingCode = kResultUnreachable;
        mFilteringCode = kResultUnreachable;
        return mMappingCode + mFilteringCode;
    }

    // The returns below leave mSocketFd at -1, so a socket is left over only if an exception other
    // than LoricaUndefined ended an earlier run.
    if (mSocketFd != -1)
    {
        LORICA_TRACE(<< "NatType::run(): Socket isn't closed after used");
        ::close(mSocketFd);
        mSocketFd = -1;
    }
    mSocketFd = openTestSocket();
    if (mSocketFd < 0)
        return -1;

    try
    {
        // Forced, so a repeated run() asks for a new binding and does not build on the one from
        // the run before.
        mMappingCode = externalPortMapping(mSocketFd, mServer, true);
        // The mapping step sent to both server addresses from this socket, and
        // so opened the NAT's filter for both: an address-restricted NAT would
        // let the change-IP answer in and pass for a full cone. Filtering is
        // measured from a socket that has sent to the primary address only,
        // opened while the first one still holds its port, so that the two
        // never share a port (nor the NAT's state for it).
        int filterFd = openTestSocket();
        ::close(mSocketFd);
        mSocketFd = filterFd;
        if (mSocketFd < 0)
            return -1;
        // Not forced: the binding from the mapping step is reused and the new socket sends no
        // plain request first. If the type is still -1, the step obtains a binding itself, through
        // this socket.
        mFilteringCode = remoteEndpointFiltering(mSocketFd, mServer, false);
    }
    catch (const LoricaUndefined&)
    {
        ::close(mSocketFd);
        // With -1 here the destructor does not close the same number again, which might by then
        // belong to another descriptor.
        mSocketFd = -1;
        throw;
    }
    ::close(mSocketFd);
    mSocketFd = -1;
    return mMappingCode + mFilteringCode;
}

int NatType::obtainFirstBinding(int sock, const sockaddr_in& server)
{
    mBindingCode = 0;
    // Replaced before asking, so an old answer cannot pass for the new one. After a failure the
    // pointer is set but holds no answer, which is why the callers test mType as well as the
    // pointer.
    mFirstBinding = std::make_unique<StunBinding>();
    runStep("obtainFirstBinding() exception caught:", mBindingCode, [&] {
        StunTransaction tr(sock, server, 0);
        *mFirstBinding = tr.wait(mLimit);
        sockaddr_in local = localAddressTo(sock, server);
        const sockaddr_in& mapped = mFirstBinding->mapped();
        // Address and port must both match for "no NAT"; a kept port behind a different address
        // still counts as a NAT. Both sides are in network byte order, so they compare without
        // conversion. The assignment also drops EPM and REF bits of an earlier run.
        mType = (local.sin_addr.s_addr == mapped.sin_addr.s_addr && local.sin_port == mapped.sin_port)
                    ? NAT_NotExist
                    : NAT_Exist;
        LORICA_TRACE(<< "local  address: " << local.sin_addr.s_addr << " Port: " << local.sin_port);
        LORICA_TRACE(<< "public address: " << mapped.sin_addr.s_addr << " Port: " << mapped.sin_port);
    });
    return mBindingCode;
}

int NatType::externalPortMapping(int sock, const sockaddr_in& server, bool force)
{
    int code = 0;
    if (force || mType == -1 || !mFirstBinding)
        code = obtainFirstBinding(sock, server);
    // The test for -1 is needed beside the bit test, because -1 has every bit set, NAT_Exist
    // included. Without a NAT there is no mapping to classify and the code stays 0.
    if (code != 0 || mType == -1 || !(mType & NAT_Exist))
        return code;

    runStep("externalPortMapping() exception caught:", code, [&] {
        const sockaddr_in changed = mFirstBinding->changed();
        // a2 is the first server address with the other port, a3 the other address with that same
        // port. From server to a2 only the port changes, from a2 to a3 only the address, so each
        // comparison below tests one thing.
        sockaddr_in a2 = server;
        a2.sin_port = changed.sin_port;
        const sockaddr_in a3 = changed;
        // Both requests leave at once.
        StunTransaction toA2(sock, a2, 0);
        StunTransaction toA3(sock, a3, 0);

        const in_port_t m1 = mFirstBinding->mapped().sin_port;
        const in_port_t m2 = toA2.wait(mLimit).mapped().sin_port;
        // A new external port for a mere change of destination port settles the question, so the
        // answer from a3 is not awaited. Ports 40000 and 40001 give the mask 1 + 8 = 9.
        if (m2 != m1)
        {
            mType |= EPM_addrPortDependent;
            return;
        }
        const in_port_t m3 = toA3.wait(mLimit).mapped().sin_port;
        // With 40000 seen all three times the mask is 1 + 2 = 3; with 40000, 40000, 40001 it is 1
        // + 4 = 5.
        mType |= (m3 == m2) ? EPM_independent : EPM_addrDependent;
    });
    return code;
}

int NatType::remoteEndpointFiltering(int sock, const sockaddr_in& server, bool force)
{
    int code = 0;
    if (force || mType == -1 || !mFirstBinding)
        code = obtainFirstBinding(sock, server);
    if (code != 0 || mType == -1 || !(mType & NAT_Exist))
        return code;

    runStep(
        "remoteEndpointFiltering() exception caught:", code,
        [&] {
            StunTransaction changeIp(sock, server, kChangeIp);
            StunTransaction changePort(sock, server, kChangePort);
            changeIp.wait(mLimit);
            try
            {
                changePort.wait(mLimit);
                mType |= REF_independent;
            }
            catch (const StunUserTimedout& e)
            {
                std::cerr << e.what() << std::endl;
                mType |= REF_addrDependent;
            }
        },
        // No answer from the other address: the filter depends on address and port.
        [&] { mType |= REF_addrPortDependent; });
    return code;
}

void NatType::writeReport(std::ostream& os) const
{
    os << "   <NatType value=\"" << mType << "\"/>\n";
}

void NatType::writeNotRun(std::ostream& os)
{
    // The same -1 that writeReport() gives when no binding was ever obtained.
    os << "   <NatType value=\"-1\"/>\n";
}

std::string NatType::describe(int mask)
{
    std::ostringstream os;
    os << "\nNat Type: " << mask << "\nDescscription: \n";
    // Has to precede the bit tests: -1 has every bit set and would read as an independent mapping
    // and filter.
    if (mask == -1)
        os << "Cannot perform test due to internal problem\n";
    else if (mask == 0)
        os << "NAT not exist\n";
    else
    {
        // Mask 67 (0x43) prints the independent mapping here and address/port dependent filtering
        // below. A bare NAT_Exist, left when neither step reached a verdict, prints neither line.
        if (mask & EPM_independent)
            os << "External PortMapping:      External endpoint independent\n";
        else if (mask & EPM_addrDependent)
            os << "External PortMapping:      External endpoint address dependent\n";
        else if (mask & EPM_addrPortDependent)
            os << "External PortMapping:      External endpoint address/port dependent\n";
        if (mask & REF_independent)
            os << "Remote Endpoint Filtering: External endpoint independent\n";
        else if (mask & REF_addrDependent)
            os << "Remote Endpoint Filtering: External endpoint address dependent\n";
        else if (mask & REF_addrPortDependent)
            os << "Remote Endpoint Filtering: External endpoint address/port dependent\n";
    }
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const NatType& n)
{
    return os << NatType::describe(n.type());
}

} // namespace Lorica
