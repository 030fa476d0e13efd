#pragma once

#include "tests/peers/process/TempDir.h"

#include <string>
#include <vector>

namespace vxtest {

// A certificate authority made on the spot for tests, and server certificates
// it signs. Nothing of it is kept in the tree: each test run makes new keys in
// a folder of its own.
class TestCa
{
public:
    // Makes the CA key and certificate ("<dir>/<name>-ca.pem") in `dir`.
    TestCa(std::string dir, std::string name);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The CA certificate, as a client's CA file.
    const std::string& caFile() const { return mCaFile; }

    // Issues a server certificate for the given host names and IP addresses and
    // writes its key and certificate to one PEM file, which it returns.
    std::string issueServer(const std::string& name, const std::vector<std::string>& dnsNames,
                            const std::vector<std::string>& ipAddresses) const;

private:
    std::string mDir;
    std::string mName;
    std::string mCaFile;
    void* mKey = nullptr;  // EVP_PKEY
    void* mCert = nullptr; // X509
};


} // namespace vxtest
