#pragma once

#include "stund/stun.h"
#include "tests/peers/process/Subprocess.h"

#include <memory>
#include <string>

namespace vxpeer {

// coturn as an independent STUN server (Binding only: it has one address) on
// 127.0.0.1 and a free port, started for one test and stopped with it.
class CoturnPeer
{
public:
    CoturnPeer();
    ~CoturnPeer();

    // False when turnserver is missing or did not answer a Binding Request.
    bool ok() const { return mOk; }
    const StunAddress& address() const { return mAddress; }
    std::string hostPort() const { return stunAddressText(mAddress); }

private:
    std::string mDir;
    std::unique_ptr<Subprocess> mProcess;
    StunAddress mAddress;
    bool mOk = false;
};

} // namespace vxpeer
