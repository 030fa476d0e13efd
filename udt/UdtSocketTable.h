#pragma once

// The process-wide table behind the UDT functions: socket ids, their states and
// the connection each owns.

#include "udt/UdtConnection.h"
#include "udt/udt.h"

#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

struct UdtSocketEntry
{
    UdtSocketState status = UdtSocketState::Init;
    std::int64_t closingSeconds = -1; // -1 while unset
    std::int64_t closingMicros = 0;
    int family = AF_INET;
    sockaddr_storage ownAddress{};
    sockaddr_storage peerAddress{};
    int id = 0;
    int listenerId = 0;
    std::shared_ptr<UdtConnection> connection;
    std::set<int> queued;   // arrived, not yet accepted (lowest id first)
    std::set<int> accepted; // handed out by accept
    std::condition_variable acceptEvent;
    int backlog = 0;
    bool wasListener = false;
    UDT_transport* transport = nullptr; // not owned

    int addressSize() const
    {
        return family == AF_INET ? static_cast<int>(sizeof(sockaddr_in)) : static_cast<int>(sizeof(sockaddr_in6));
    }
};

class UdtSocketTable
{
public:
    static UdtSocketTable& instance();
    ~UdtSocketTable();

    int newSocket(int family, int type);
    void setOption(int id, UdtOption option, const void* value, int length);
    void bind(int id, const sockaddr* address, int length);
    void listen(int id, int backlog, const sockaddr* peer);
    int accept(int id, sockaddr* address, int* length);
    void connect(int id, const sockaddr* peer, int length, const sockaddr* local);
    void close(int id, bool release);
    void setTransport(int id, UDT_transport* transport);
    std::shared_ptr<UdtConnection> connection(int id);
    // Removes closed sockets a second after their closing and marks broken ones closed.
    void collect();

private:
    UdtSocketTable() = default;
    std::shared_ptr<UdtSocketEntry> find(int id);
    void onRequest(int listenerId, const sockaddr* source, const UdtHandshake& request);

    std::mutex mControlLock;
    std::map<int, std::shared_ptr<UdtSocketEntry>> mSockets;
    std::mutex mIdLock;
    int mNextId = 0x40000000;
};
