#pragma once

// The tool's STUN client: one process-wide manager whose worker thread sends,
// retransmits and matches Binding Requests for any number of test sockets.

#include "lorica/requestcore.h"
#include "lorica/timeutil.h"

#include <netinet/in.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Lorica {

using TrId = std::array<std::uint8_t, 16>;

// Change flags of a transaction.
constexpr int kChangePort = 0x1;
constexpr int kChangeIp = 0x2;

// What a Binding Response reported; all three are 0.0.0.0:0 until filled.
class StunBinding
{
public:
    StunBinding();

    const sockaddr_in& source() const { return mSource; }
    const sockaddr_in& mapped() const { return mMapped; }
    const sockaddr_in& changed() const { return mChanged; }
    void source(const sockaddr_in& a) { mSource = a; }
    void mapped(const sockaddr_in& a) { mMapped = a; }
    void changed(const sockaddr_in& a) { mChanged = a; }

private:
    sockaddr_in mSource;
    sockaddr_in mMapped;
    sockaddr_in mChanged;
};

class TrMngr
{
public:
    // A manager without a worker; poll() is then the caller's to run.
    TrMngr();
    ~TrMngr();
    TrMngr(const TrMngr&) = delete;
    TrMngr& operator=(const TrMngr&) = delete;

    // The process-wide manager, with its worker thread (started on first use,
    // stopped and joined at exit).
    static TrMngr& instance();

    // Switches `sock` to non-blocking mode, registers a transaction and sends its
    // Binding Request once. Retransmissions follow 250, 750, 1750, 3750 ms ...
    TrId send(int sock, const sockaddr_in& destination, int changeFlags);
    // The binding of the first valid response; StunUserTimedout after `limit`.
    StunBinding wait(const TrId& id, TimeVal limit);
    void destroy(const TrId& id);
    int socket(const TrId& id) const;
    sockaddr_in destination(const TrId& id) const;

    void stop();
    bool stopped() const;
    // One pass of the worker loop.
    void poll();

    // Largest number of descriptors one poll watched.
    std::size_t maxFdsSize() const;
    // When the transaction's next retransmission is due.
    TimeVal nextRetransmission(const TrId& id) const;

private:
    struct TrImpl;
    using List = std::list<std::shared_ptr<TrImpl>>;

    std::shared_ptr<TrImpl> find(const TrId& id, const char* what) const;
    void retransmit(TrImpl& tr);
    bool readSocket(int fd);

    mutable std::mutex mMutex;
    List m_trimpls;
    std::map<TrId, List::iterator> m_trid_map;
    bool mStop = false;
    std::size_t m_max_fds_size = 0;
    WakeUpPair mWakeUp;
};

// The handle a test holds on one transaction; destroying it ends the transaction.
class StunTransaction
{
public:
    StunTransaction(int sock, const sockaddr_in& destination, int changeFlags,
                    TrMngr& manager = TrMngr::instance());
    ~StunTransaction();
    StunTransaction(const StunTransaction&) = delete;
    StunTransaction& operator=(const StunTransaction&) = delete;

    StunBinding wait(TimeVal limit);
    int socket() const;
    sockaddr_in destination() const;
    const TrId& id() const { return mId; }

private:
    TrMngr& mManager;
    TrId mId;
};

// "host[:port]" (port 3478 by default) as a socket address. Throws
// StunHostUnreachable, after a line on standard error, when the name does not
// parse or resolve.
sockaddr_in stunServerAddress(const std::string& host);

// The local address `sock` uses towards `destination`. Throws LoricaUndefined.
sockaddr_in localAddressTo(int sock, const sockaddr_in& destination);

std::string idText(const TrId& id);

} // namespace Lorica
