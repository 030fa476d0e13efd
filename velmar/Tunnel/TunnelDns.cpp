/*
 * Looks up names through c-ares and hands the addresses back in network order. Each lookup builds
 * its own channel, starts a query on it and then pumps it with run(), during which c-ares calls
 * the callbacks that fill a result on the caller's stack. An SRV lookup chains a second query for
 * the target's address from inside its callback, so one run() covers both. The name server setting
 * is shared by the process under a mutex, while the stop flag belongs to the thread that set it.
 */
#include "velmar/Tunnel/TunnelDns.h"

#include "base/Log.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>

#define VX_SUBSYSTEM ::vx::Log::TUNNEL

namespace VxTunnels {

namespace {

// Set by StopScope and read by run(). Being per thread, it ends only the lookups of the thread
// that opened the scope, and null means there is no stop to watch for.
thread_local const std::atomic<bool>* tStop = nullptr;
// Longest single wait of a lookup, so that a stop is seen soon.
constexpr int kStopCheckMs = 100;

// Guards gServers, which one thread may set while another builds a channel.
std::mutex gServersMutex;
std::string gServers;

// Rounds of waiting for a query before it is given up; each round waits at
// most the resolver's own time-out.
constexpr int kMaxRounds = 6;

void initLibrary()
{
    // Lookups can start on several threads at once, and the library's global initialisation must
    // not run twice in parallel.
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// A resolver channel: the system's configuration, or only the configured name
// servers (then neither the hosts file nor search domains are consulted).
class Channel
{
public:
    Channel()
    {
        initLibrary();
        // The setting is copied once, so a change made during this lookup takes effect with the
        // next channel.
        const std::string servers = TunnelDns::nameServers();
        ares_options options{};
        int mask = 0;
        options.timeout = 2000;
        options.tries = 2;
        // c-ares reads only those option fields whose bit is in the mask. The time-out is in
        // milliseconds because of ARES_OPT_TIMEOUTMS.
        mask |= ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
        // In c-ares "b" means DNS only. The hosts file would need an "f".
        char lookups[] = "b";
        if (!servers.empty())
        {
            options.lookups = lookups;
            options.ndomains = 0;
            options.domains = nullptr;
            mask |= ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS;
        }
        // A failure leaves the channel null. Callers must test get() before they start a query or
        // call run().
        if (ares_init_options(&mChannel, &options, mask) != ARES_SUCCESS)
        {
            mChannel = nullptr;
            return;
        }
        if (!servers.empty() && ares_set_servers_ports_csv(mChannel, servers.c_str()) != ARES_SUCCESS)
        {
            ErrLog(<< "Bad name server setting: " << servers);
            ares_destroy(mChannel);
            mChannel = nullptr;
        }
    }
    ~Channel()
    {
        if (mChannel)
            ares_destroy(mChannel);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    ares_channel get() const { return mChannel; }

    // Runs the channel until its queries have ended. False on a wait error or
    // when they did not end within the rounds.
    bool run()
    {
        // A poll broken off by a signal also uses up a round, so repeated signals cannot keep the
        // loop going for ever.
        for (int round = 0; round < kMaxRounds * 2; ++round)
        {
            ares_socket_t socks[ARES_GETSOCK_MAXNUM];
            // Asked again in every round, because a callback may have started a new query and
            // c-ares may have opened or closed sockets.
            const int bits = ares_getsock(mChannel, socks, ARES_GETSOCK_MAXNUM);
            pollfd fds[ARES_GETSOCK_MAXNUM];
            nfds_t n = 0;
            for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i)
            {
                short events = 0;
                if (ARES_GETSOCK_READABLE(bits, i))
                    events |= POLLIN;
                if (ARES_GETSOCK_WRITABLE(bits, i))
                    events |= POLLOUT;
                if (events)
                    fds[n++] = pollfd{socks[i], events, 0};
            }
            // No socket left to watch means that no query is outstanding. It says nothing about
            // success, so callers check their result as well.
            if (n == 0)
                return true;
            timeval tv{};
            timeval* tvp = ares_timeout(mChannel, nullptr, &tv);
            // Rounded up: a wait cut to 0 ms before the resolver's deadline
            // would spin through the rounds without waiting at all.
            const int waitMs = tvp ? static_cast<int>(tvp->tv_sec * 1000 + (tvp->tv_usec + 999) / 1000) : 1000;
            // Looked at before each wait, so a stop that is already set ends the lookup without
            // polling.
            if (tStop && tStop->load())
            {
                InfoLog(<< "name lookup given up: the session is ending");
                return false;
            }
            // With a stop flag the wait is cut into slices. If the resolver's deadline is 2000 ms
            // away, poll waits 100 ms, and those slices are not counted until 100 ms or less
            // remain.
            const int r = ::poll(fds, n, tStop ? std::min(waitMs, kStopCheckMs) : waitMs);
            if (r < 0)
            {
                if (errno == EINTR)
                    continue;
                InfoLog(<< "Get SRV value fault!");
                return false;
            }
            for (nfds_t i = 0; i < n; ++i)
            {
                // Errors and hang-ups are passed on as readable, so that c-ares reads the socket,
                // finds the failure and can move on to another try.
                const ares_socket_t rd = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
                const ares_socket_t wr = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
                if (rd != ARES_SOCKET_BAD || wr != ARES_SOCKET_BAD)
                    ares_process_fd(mChannel, rd, wr);
            }
            if (r == 0)
            {
                // With no socket given, c-ares only handles queries whose deadline has passed, by
                // repeating them or ending them with a time-out status.
                ares_process_fd(mChannel, ARES_SOCKET_BAD, ARES_SOCKET_BAD); // time-outs
                if (tStop && waitMs > kStopCheckMs)
                    --round; // only a look at the stop, not one of the rounds
            }
        }
        return false;
    }

private:
    ares_channel mChannel = nullptr;
};

struct HostResult
{
    bool done = false;
    std::vector<std::uint32_t> addresses;
};

// Collects the IPv4 addresses in the order of the answer. Any failure leaves the list empty, which
// is what the callers test.
void onHost(void* arg, int status, int, hostent* host)
{
    auto* result = static_cast<HostResult*>(arg);
    result->done = true;
    if (status != ARES_SUCCESS || !host || host->h_addrtype != AF_INET || host->h_length != 4)
        return;
    for (char** a = host->h_addr_list; a && *a; ++a)
    {
        std::uint32_t address;
        // The list holds plain char pointers, so the bytes are copied instead of being read
        // through a cast. They stay in network order.
        std::memcpy(&address, *a, 4);
        result->addresses.push_back(address);
    }
}

// Two stages in one result: `answered` tells that an SRV record was parsed, and `target` receives
// the address of its host. The channel is kept so that the callback can start the second query.
struct SrvResult
{
    ares_channel channel = nullptr;
    bool answered = false;
    std::uint16_t port = 0;
    HostResult target;
};

void onSrv(void* arg, int status, int, unsigned char* answer, int length)
{
    auto* result = static_cast<SrvResult*>(arg);
    if (status != ARES_SUCCESS || !answer || length < 12)
        return;
    ares_srv_reply* replies = nullptr;
    const int parsed = ares_parse_srv_reply(answer, length, &replies);
    if (parsed != ARES_SUCCESS || !replies)
    {
        InfoLog(<< "[Unknown RR; cannot parse]");
        return;
    }
    // The first record as it stands in the answer, whatever its priority.
    result->answered = true;
    result->port = replies->port;
    // Copied before ares_free_data releases the record that owns the text.
    const std::string target = replies->host ? replies->host : "";
    ares_free_data(replies);
    in_addr literal{};
    if (::inet_pton(AF_INET, target.c_str(), &literal) == 1)
    {
        result->target.done = true;
        result->target.addresses.push_back(literal.s_addr);
        return;
    }
    // Started on the same channel, so the run() already in progress picks up its sockets and does
    // not return until this query has ended too.
    ares_gethostbyname(result->channel, target.c_str(), AF_INET, onHost, &result->target);
}

} // namespace

bool isAddressLiteral(const std::string& text)
{
    // Four dotted decimal parts, each at most 255, making up the whole text.
    int parts = 0;
    std::size_t i = 0;
    bool dotted = true;
    while (dotted && parts < 4)
    {
        std::size_t start = i;
        unsigned value = 0;
        // Takes up to four digits so that a part such as "1234" is seen as too long. The value can
        // therefore reach 9999 at most and cannot overflow.
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - start < 4)
            value = value * 10 + static_cast<unsigned>(text[i++] - '0');
        if (i == start || i - start > 3 || value > 255)
            dotted = false;
        ++parts;
        if (parts < 4)
        {
            if (i < text.size() && text[i] == '.')
                ++i;
            else
                dotted = false;
        }
    }
    // Anything left over rules out IPv4: "1.2.3.4.5" stops at the last dot and then fails the
    // colon test below as well.
    if (dotted && i == text.size())
        return true;
    if (text.empty())
        return false;
    const unsigned char first = static_cast<unsigned char>(text[0]);
    if (!std::isxdigit(first) && first != ':')
        return false;
    // Five characters suffice because an IPv6 group has at most four digits: "2001:db8::1" has its
    // first colon in fifth place.
    return text.substr(0, 5).find(':') != std::string::npos;
}

std::string dottedText(std::uint32_t address)
{
    in_addr a{address};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

void TunnelDns::setNameServers(const std::string& servers)
{
    std::lock_guard<std::mutex> lock(gServersMutex);
    gServers = servers;
}

std::string TunnelDns::nameServers()
{
    std::lock_guard<std::mutex> lock(gServersMutex);
    return gServers;
}

// Sends the SRV query and lets onSrv ask for the target's address. `out` is written only at the
// very end, so a failure leaves it as it was.
int TunnelDns::querySrv(const vx::Uri& destination, SrvAnswer& out)
{
    Channel channel;
    if (!channel.get())
    {
        InfoLog(<< "Get SRV value fault!");
        return -1;
    }
    SrvResult result;
    result.channel = channel.get();
    const std::string name = "_sip._udp." + destination.host();
    ares_query(channel.get(), name.c_str(), ns_c_in, ns_t_srv, onSrv, &result);
    if (!channel.run())
        return -1;
    if (!result.answered)
    {
        InfoLog(<< "No SRV record for " << name);
        return -1;
    }
    // The SRV record was there, but its target gave no IPv4 address.
    if (result.target.addresses.empty())
    {
        ErrLog(<< "gethostbyname error!");
        return -1;
    }
    out.address = result.target.addresses.front();
    out.host = dottedText(out.address);
    out.port = result.port;
    return 0;
}

bool TunnelDns::resolveHost(const std::string& name, std::vector<std::uint32_t>& out)
{
    Channel channel;
    if (!channel.get())
        return false;
    HostResult result;
    ares_gethostbyname(channel.get(), name.c_str(), AF_INET, onHost, &result);
    if (!channel.run() || result.addresses.empty())
        return false;
    out = std::move(result.addresses);
    return true;
}

int resolveIPv4(const std::string& text, std::uint32_t& address)
{
    if (text.empty())
        return -1;
    if (std::isdigit(static_cast<unsigned char>(text[0])))
    {
        in_addr a{};
        if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
            return -1;
        address = a.s_addr;
        return 0;
    }
    std::vector<std::uint32_t> addresses;
    if (!TunnelDns::resolveHost(text, addresses))
        return -1;
    address = addresses.front();
    return 0;
}

// The earlier flag is remembered and put back at the end, so scopes can be nested. The flag is
// held by address and must outlive the scope.
TunnelDns::StopScope::StopScope(const std::atomic<bool>& stop) : mPrevious(tStop)
{
    tStop = &stop;
}

TunnelDns::StopScope::~StopScope()
{
    tStop = mPrevious;
}

} // namespace VxTunnels
