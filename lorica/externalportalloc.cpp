/*
 * Measures how a NAT maps many local UDP sockets to external ports. run() resolves the server,
 * trims the row count to what the descriptor limit allows, opens all sockets with one STUN
 * transaction each, and only then collects the answers against a single shared deadline. The rows
 * in mPortMap start as zero address pairs and are filled in socket order, so a run that stops
 * early leaves zeros in the rest. The report and text functions read those rows and are meant to
 * follow run().
 */
#include "lorica/externalportalloc.h"

#include "lorica/inetutil.h"
#include "lorica/loricaerrors.h"
#include "lorica/teststep.h"
#include "lorica/trace.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>

namespace Lorica {

namespace {

// Descriptors left for the manager, the chargen client, Qt and the report.
constexpr int kReservedDescriptors = 32;

// Owns the descriptors it holds, so they are closed on a normal return and also when an exception
// leaves run().
struct Sockets
{
    std::vector<int> fds;
    ~Sockets()
    {
        for (int fd : fds)
            ::close(fd);
    }
};

} // namespace

// Subtracts the descriptors already open and the reserve from the soft limit: with a limit of
// 1024, 12 open and a reserve of 32, the budget is 980. A failed limit query or a negative
// remainder gives 0.
int descriptorBudget(int reserve)
{
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 0;
    if (rl.rlim_cur < rl.rlim_max)
    {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        // The new limit counts only if the system accepted it; otherwise the old soft limit stays
        // in rl.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            rl = raised;
    }
    std::error_code ec;
    long open = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++open;
    // An unlimited setting is treated as 1048576, which keeps the arithmetic and the int result in
    // range.
    long limit = rl.rlim_cur == RLIM_INFINITY ? 1L << 20 : static_cast<long>(rl.rlim_cur);
    long budget = limit - open - reserve;
    return budget > 0 ? static_cast<int>(std::min<long>(budget, 1L << 20)) : 0;
}

ExternalPortAlloc::ExternalPortAlloc(std::string host, int count, int timeLimitMs)
    : mHost(std::move(host)), mTimeLimitMs(timeLimitMs),
      mPortMap(static_cast<std::size_t>(std::clamp(count, 0, kMaxCount)),
               std::make_pair(zeroAddress(), zeroAddress()))
{
}

int ExternalPortAlloc::run()
{
    sockaddr_in server;
    try
    {
        server = stunServerAddress(mHost);
    }
    catch (const StunHostUnreachable& e)
    {
        LORICA_TRACE(<< "ExternalPortAlloc::run() exception caught:" << e.what());
        return kResultUnreachable;
    }

    int budget = descriptorBudget(kReservedDescriptors);
    if (count() > budget)
    {
        LORICA_TRACE(<< "ExternalPortAlloc::run(): the descriptor limit allows " << budget
                     << " of the " << count() << " sockets asked for");
        // This only shrinks the table, and count() follows it, so both loops below stay within the
        // sockets really opened.
        mPortMap.resize(static_cast<std::size_t>(budget));
    }
    LORICA_TRACE(<< "ExternalPortAlloc::run(): using " << count() << " sockets");

    int code = 0;
    // Transactions end before their sockets close.
    Sockets sockets;
    std::vector<std::unique_ptr<StunTransaction>> transactions;
    runStep("ExternalPortAlloc::run() exception caught:", code, [&] {
        for (int i = 0; i < count(); ++i)
        {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                throw LoricaUndefined(std::string("ExternalPortAlloc: cannot open a socket: ") +
                                      std::strerror(errno));
            sockets.fds.push_back(fd);
            transactions.push_back(std::make_unique<StunTransaction>(fd, server, 0));
        }
        TimeVal deadline = tv_add(tv_now(), tv_msec(mTimeLimitMs));
        for (int i = 0; i < count(); ++i)
        {
            // The limit covers the whole batch, not each socket: if 10000 ms were given and the
            // first answer took 3000, the second wait gets at most 7000. Past the deadline the
            // remainder is held at zero instead of going negative.
            TimeVal left = tv_sub(deadline, tv_now());
            if (left < tv_zero())
                left = tv_zero();
            StunBinding b = transactions[static_cast<std::size_t>(i)]->wait(left);
            mPortMap[static_cast<std::size_t>(i)] =
                std::make_pair(localAddressTo(sockets.fds[static_cast<std::size_t>(i)], server), b.mapped());
        }
    });
    return code;
}

void ExternalPortAlloc::writeReport(std::ostream& os) const
{
    os << "   <PortMap value=\"" << count() << "\">\n";
    for (const auto& row : mPortMap)
        os << "      <Address Local=\"" << addressText(row.first) << "\" Mapped=\""
           << addressText(row.second) << "\"/>\n";
    os << "   </PortMap>\n";
}

void ExternalPortAlloc::writeNotRun(std::ostream& os)
{
    os << "   <PortMap value=\"0\"/>\n";
}

std::string ExternalPortAlloc::describe(const PortMap& map)
{
    std::ostringstream os;
    os << "External Port Allocation mapping result: \n";
    std::size_t preserved = 0;
    for (const auto& row : map)
    {
        os << "Local  address/port: " << addressText(row.first) << "\n";
        os << "Mapped address/port: " << addressText(row.second) << "\n";
        os << std::string(45, '-') << "\n";
        if (row.first.sin_port == row.second.sin_port)
            ++preserved;
    }
    // Integer division sets the threshold: of 500 rows, 101 must keep their port, while of 4 rows
    // one is enough. An empty map never passes.
    if (preserved > map.size() / 5)
        os << "Port Perservative NAT !!\n";
    else
        os << "\n";
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const ExternalPortAlloc& a)
{
    return os << ExternalPortAlloc::describe(a.portMap());
}

} // namespace Lorica
