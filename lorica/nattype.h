#pragma once

#include "lorica/stunutil.h"

#include <iosfwd>
#include <memory>
#include <string>

namespace Lorica {

// Whether this host is behind a NAT, how the NAT maps a socket's external port
// when the destination changes (EPM) and which senders it lets in (REF), found
// with a server that has a second address and port.
class NatType
{
public:
    enum Mask
    {
        NAT_NotExist = 0,
        NAT_Exist = 0x1,
        EPM_independent = 0x2,
        EPM_addrDependent = 0x4,
        EPM_addrPortDependent = 0x8,
        REF_independent = 0x10,
        REF_addrDependent = 0x20,
        REF_addrPortDependent = 0x40
    };

    // `waitLimitMs` bounds each wait for an answer.
    explicit NatType(std::string host, int waitLimitMs = 4000);
    ~NatType();
    NatType(const NatType&) = delete;
    NatType& operator=(const NatType&) = delete;

    // Mapping code + filtering code (0 when both succeeded); -1 without a socket.
    int run();
    // The type mask; -1 until a first binding was obtained.
    int type() const { return mType; }

    int obtainFirstBinding(int sock, const sockaddr_in& server);
    int externalPortMapping(int sock, const sockaddr_in& server, bool force);
    int remoteEndpointFiltering(int sock, const sockaddr_in& server, bool force);

    int bindingCode() const { return mBindingCode; }
    int mappingCode() const { return mMappingCode; }
    int filteringCode() const { return mFilteringCode; }

    // The report line, and the one of a test that did not run.
    void writeReport(std::ostream& os) const;
    static void writeNotRun(std::ostream& os);

    // The text form of a mask.
    static std::string describe(int mask);

private:
    std::string mHost;
    int mSocketFd = -1;
    sockaddr_in mServer{};
    std::unique_ptr<StunBinding> mFirstBinding;
    int mType = -1;
    int mBindingCode = 0;
    int mMappingCode = 0;
    int mFilteringCode = 0;
    TimeVal mLimit;
};

std::ostream& operator<<(std::ostream& os, const NatType& n);

} // namespace Lorica
