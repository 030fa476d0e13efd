#pragma once

#include "tests/peers/process/Subprocess.h"
#include "tests/peers/process/TempDir.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vxpeer {

// tinyproxy on 127.0.0.1 asking for Basic authentication, in a folder of its own.
class TinyProxyPeer
{
public:
    TinyProxyPeer(const std::string& user, const std::string& password);
    ~TinyProxyPeer();

    bool ok() const { return mPort != 0; }
    std::uint16_t port() const { return mPort; }
    // Why it did not start (missing program ...).
    const std::string& error() const { return mError; }

private:
    vxtest::TempDir mDir;
    std::unique_ptr<Subprocess> mProcess;
    std::uint16_t mPort = 0;
    std::string mError;
};

// An FTP server (python3-pyftpdlib) on 127.0.0.1 with one account whose home is
// `root`, writable.
class FtpPeer
{
public:
    FtpPeer(const std::string& root, const std::string& user, const std::string& password);
    ~FtpPeer();

    bool ok() const { return mPort != 0; }
    std::uint16_t port() const { return mPort; }
    const std::string& error() const { return mError; }

private:
    std::unique_ptr<Subprocess> mProcess;
    std::uint16_t mPort = 0;
    std::string mError;
};

// A free TCP port on 127.0.0.1 at the moment of asking.
std::uint16_t freeTcpPort();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool tcpAccepts(std::uint16_t port);

} // namespace vxpeer
