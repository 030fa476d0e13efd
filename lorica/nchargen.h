#pragma once

// A small request/response client for the chargen-style UDP test server, and
// the IP fragmentation and reassembly test built on it.
//
// Request:  id, request length, response length (each 32-bit big-endian), then
//           "1" up to the request length.
// Response: the id, then "1" up to the response length.

#include "lorica/requestcore.h"
#include "lorica/timeutil.h"

#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Lorica {

constexpr std::uint32_t req_header_bytes_ = 12;
constexpr std::uint32_t rsp_header_bytes_ = 4;
constexpr std::uint32_t kMaxDatagram = 65507;
constexpr std::uint16_t kChargenPort = 10000;

class NCharGenClient
{
public:
    NCharGenClient();
    ~NCharGenClient();
    NCharGenClient(const NCharGenClient&) = delete;
    NCharGenClient& operator=(const NCharGenClient&) = delete;

    // The process-wide client with its worker thread.
    static NCharGenClient& instance();

    // Sends a request of `requestLength` bytes asking for `responseLength`; each
    // request has a socket of its own. Throws LoricaUndefined on a length below
    // the header sizes or above a datagram.
    std::uint32_t request(const sockaddr_in& destination, std::uint32_t requestLength,
                          std::uint32_t responseLength);
    // Bytes of the datagram that completed it; UserTimedout after `limit`.
    std::uint32_t wait(std::uint32_t id, TimeVal limit);
    void destroy(std::uint32_t id);

    void stop();
    bool stopped() const;
    void poll();

private:
    struct ClientTransactionCntx;

    void retransmit(ClientTransactionCntx& c);
    bool readOne(ClientTransactionCntx& c);

    mutable std::mutex mMutex;
    std::map<std::uint32_t, std::shared_ptr<ClientTransactionCntx>> m_transaction_map;
    bool mStop = false;
    WakeUpPair mWakeUp;
};

// The handle a test holds on one request.
class NCharGenTransaction
{
public:
    NCharGenTransaction(const sockaddr_in& destination, std::uint32_t requestLength,
                        std::uint32_t responseLength, NCharGenClient& client = NCharGenClient::instance());
    ~NCharGenTransaction();
    NCharGenTransaction(const NCharGenTransaction&) = delete;
    NCharGenTransaction& operator=(const NCharGenTransaction&) = delete;

    std::uint32_t wait(TimeVal limit);

private:
    NCharGenClient& mClient;
    std::uint32_t mId;
};

// Whether a request larger than a link's MTU reaches the server (it leaves in
// fragments) and whether an answer as large arrives reassembled.
class IpFragmentReassembly
{
public:
    // `server` is "host[:port]", port 10000 by default.
    IpFragmentReassembly(std::string server, std::uint32_t requestSize, std::uint32_t responseSize,
                         int timeLimitMs);

    // 0 after a run (with the results reached), 10065 for an unusable server
    // name; other failures raise LoricaUndefined.
    int run();
    bool fragmentation() const { return mFragmentation; }
    bool reassembly() const { return mReassembly; }

    void writeReport(std::ostream& os) const;
    static void writeNotRun(std::ostream& os);

private:
    std::string mServer;
    std::uint32_t mRequestSize;
    std::uint32_t mResponseSize;
    int mTimeLimitMs;
    bool mFragmentation = false;
    bool mReassembly = false;
};

std::ostream& operator<<(std::ostream& os, const IpFragmentReassembly& t);

} // namespace Lorica
