/*
 * Plays a SIP registrar, presence server and message relay on one UDP and one TCP port, with
 * answers a test can script. A background thread polls the sockets, hands parsed messages to
 * onRequest or onResponse and runs timers in the same loop. A request is first matched to a server
 * transaction, then dispatched by method; the service's own requests wait as client transactions
 * for an answer or a timeout. Publications feed the queues of subscription dialogs, and
 * pumpNotifies decides when NOTIFYs leave. Setters, views and waits called from the test's thread
 * share one recursive mutex with the loop.
 */
#include "tests/peers/sip-service/FakeSipService.h"

#include "base/Md5.h"
#include "base/Strings.h"
#include "base/Uri.h"
#include "velmar/useragent/Pidf.h"
#include "velmar/useragent/sip/Stack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <stdexcept>
#include <strings.h>

namespace vxtest {

using Velmar::SipMessage;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

// A request sent over UDP is repeated after 500 ms, then after gaps of 1000, 2000 and 4000 ms, and
// every 4000 ms from there until its deadline.
constexpr int kT1Ms = 500;
constexpr int kT2Ms = 4000;
// Used both ways: how long a request of ours waits for a final answer, and how long an answer of
// ours is kept for retransmissions.
constexpr auto kTransactionLife = std::chrono::seconds(32);
// Counted from the latest provisional response to an INVITE, so a phone that keeps ringing keeps
// pushing the deadline out.
constexpr auto kInviteAnswerWait = std::chrono::seconds(180);
// NOTIFYs of one dialog sent at a time in a burst; the rest follow at the next
// turn of the service's loop (at most 20 ms later).
constexpr int kBurstSlice = 10;
// Requests above this size go over TCP, as SIP asks of UDP senders.
constexpr std::size_t kUdpLimit = 1300;

std::string trim(std::string s)
{
    // The cast matters: isspace is undefined for negative values, which a plain char gives for
    // bytes above 127.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.erase(s.begin());
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Parameters of a Digest credential: name=value or name="value", comma separated.
std::map<std::string, std::string> digestParams(const std::string& header)
{
    // Stays empty for a scheme other than Digest; callers then read each parameter as an empty
    // string.
    std::map<std::string, std::string> out;
    std::string s = trim(header);
    // The seven characters include the space after the scheme name, so parsing starts directly at
    // the first parameter.
    if (s.size() < 7 || strncasecmp(s.c_str(), "Digest ", 7) != 0)
        return out;
    std::size_t i = 7;
    while (i < s.size())
    {
        while (i < s.size() && (s[i] == ',' || std::isspace(static_cast<unsigned char>(s[i]))))
            ++i;
        // Text after the last comma that holds no equals sign ends the parse; what was read before
        // it is kept.
        std::size_t eq = s.find('=', i);
        if (eq == std::string::npos)
            break;
        // Names are lowercased so that lookups need one spelling only. A name given twice keeps
        // its last value.
        std::string name = lower(trim(s.substr(i, eq - i)));
        i = eq + 1;
        std::string value;
        // A quoted value may contain commas, as in realm="a,b", so it is read up to its closing
        // quote. A backslash is dropped and the character after it is taken literally.
        if (i < s.size() && s[i] == '"')
        {
            ++i;
            while (i < s.size() && s[i] != '"')
            {
                if (s[i] == '\\' && i + 1 < s.size())
                    ++i;
                value += s[i++];
            }
            // Steps over the closing quote. If the quote was missing, this lands one past the end,
            // and the outer loop's test stops there.
            ++i;
        }
        else
        {
            // A bare value ends before the comma; the skip at the top of the loop consumes that
            // comma on the next round.
            std::size_t end = s.find(',', i);
            value = trim(s.substr(i, end == std::string::npos ? std::string::npos : end - i));
            i = end == std::string::npos ? s.size() : end;
        }
        out[name] = value;
    }
    return out;
}

// The contact's own expires parameter wins over the Expires header, and 3600 is used when neither
// is there. Negative numbers become 0, which onRegister takes as removal; text that is no number,
// or one too large for an int, becomes 3600.
int expiresOf(const vx::NameAddr& contact, const SipText& request)
{
    std::string e = contact.param("expires");
    if (e.empty())
        e = request.header("Expires").value_or("3600");
    try
    {
        return std::max(0, std::stoi(e));
    }
    catch (...)
    {
        return 3600;
    }
}

// Same clipping as expiresOf, but the caller names the default: "-5" gives 0, while a missing,
// unreadable or overflowing value gives the fallback.
int expiresHeader(const SipText& request, int fallback)
{
    auto e = request.header("Expires");
    if (!e)
        return fallback;
    try
    {
        return std::max(0, std::stoi(*e));
    }
    catch (...)
    {
        return fallback;
    }
}

// The header values of a name-address header split at top-level commas.
std::vector<std::string> splitAddresses(const std::string& value)
{
    // A comma separates addresses only outside quotes and angle brackets: "Doe, J" <sip:a@h>,
    // <sip:b@h> gives two entries, not three.
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    int angle = 0;
    for (char c : value)
    {
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '<')
            ++angle;
        else if (!quoted && c == '>')
            --angle;
        if (c == ',' && !quoted && angle == 0)
        {
            out.push_back(trim(cur));
            cur.clear();
            continue;
        }
        cur += c;
    }
    // The last address has no comma behind it and is added here; a trailing comma leaves only
    // blanks, which are dropped.
    if (!trim(cur).empty())
        out.push_back(trim(cur));
    return out;
}

std::string userOfAor(const std::string& aor)
{
    auto uri = vx::Uri::tryParse(aor);
    return uri ? uri->user() : std::string();
}

std::string digestUserOf(const std::string& aor)
{
    std::string user = userOfAor(aorOf(aor));
    // Each replacement shortens the string by three characters, so searching again from the front
    // comes to an end.
    for (std::size_t p = user.find("_AT_"); p != std::string::npos; p = user.find("_AT_"))
        user.replace(p, 4, "@");
    return user;
}

// Parameters are cut off before comparing, so "Presence;id=7" gives "presence". A missing header
// gives an empty string, which matches no supported event.
std::string eventOf(const SipText& m)
{
    std::string e = m.header("Event").value_or("");
    return lower(trim(e.substr(0, e.find(';'))));
}

// Rebuilds the address from its URI, display name and other parameters, because the service puts
// its own tag on the result later. A value that cannot be parsed comes back unchanged.
std::string withoutTag(const std::string& addressHeader)
{
    auto a = vx::NameAddr::tryParse(addressHeader);
    if (!a)
        return addressHeader;
    vx::NameAddr copy(a->uri());
    copy.displayName(a->displayName());
    for (const auto& [k, v] : a->params())
        if (k != "tag")
            copy.param(k, v);
    return copy.toString();
}

} // namespace

std::string aorOf(const std::string& uri)
{
    auto u = vx::Uri::tryParse(uri);
    // Not a plain URI, so try the header form with display name and tag. If that fails too, the
    // input itself serves as the key.
    if (!u)
    {
        auto a = vx::NameAddr::tryParse(uri);
        if (!a)
            return uri;
        u = a->uri();
    }
    std::string key = "sip:";
    if (!u->user().empty())
        key += u->user() + "@";
    key += lower(u->host());
    if (u->port() != 0)
        key += ":" + std::to_string(u->port());
    return key;
}

int freePort(const std::string& address)
{
    // Tests run side by side as separate processes with neighbouring process
    // ids: each takes its ports from a block of its own (below the agents'
    // random range and the kernel's ephemeral ports), so that two of them do
    // not look at the same port in the instant between looking and binding.
    static int next = 0;
    // Each block has eight ports: process id 1234 gives 1234 % 250 = 234 and so 4872 to 4879. The
    // highest block ends at 4999. Ids that differ by a multiple of 250 share a block.
    const int block = 3000 + static_cast<int>(::getpid() % 250) * 8;
    namespace Sip = Velmar::Sip;
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        // The counter lives on between calls, so a second call in the same process starts at the
        // next port even if the first one has not been bound yet.
        int port = block + (next++ % 8);
        // The service binds the same number for TCP and UDP, so a port counts as free only when
        // both probes return 0.
        if (Sip::probePort(Sip::ProbeTransport::Tcp, address, port) == 0 &&
            Sip::probePort(Sip::ProbeTransport::Udp, address, port) == 0)
            return port;
    }
    // The whole block is taken, so look at random over the full range that the blocks cover, and
    // throw after 500 failed tries.
    static std::mt19937 gen(std::random_device{}());
    std::uniform_int_distribution<int> dist(3000, 4999);
    for (int attempt = 0; attempt < 500; ++attempt)
    {
        int port = dist(gen);
        if (Sip::probePort(Sip::ProbeTransport::Tcp, address, port) == 0 &&
            Sip::probePort(Sip::ProbeTransport::Udp, address, port) == 0)
            return port;
    }
    throw std::runtime_error("no free port");
}

// --- the service's records -------------------------------------------------------------

struct FakeSipService::ClientTransaction
{
    // Kept as sent, with its Via branch, so that a repeat is identical and the receiver can
    // recognise it as one.
    std::string text;
    Peer to;
    // When to repeat the text. Only peers without a connection use it, since TCP does its own
    // resending.
    Clock::time_point next;
    Clock::time_point deadline;
    int interval = kT1Ms;
    // Gets the final response, or null when the deadline passed. It may be empty, so test it
    // before calling.
    std::function<void(const SipText*)> done;
};

// Marks a request as seen, under its branch and method, so that a repeat does not run its handler
// twice. The response is empty until an answer has been stored.
struct FakeSipService::ServerTransaction
{
    std::string response; // the last response sent, for retransmissions
    Peer to;
    Clock::time_point created;
};

// One subscription as the service sees it. endDialog marks it as over but leaves it in mDialogs,
// so a test can still read its view and a late NOTIFY answer still finds it.
struct FakeSipService::Dialog
{
    // Set once when the SUBSCRIBE arrives, from its event and resource; it decides which document
    // initialNotifies and endDialog send.
    enum class Kind
    {
        Single,
        List,
        Self,
        CallMes,
        MessageSummary
    };
    struct Queued
    {
        std::string state;
        std::string body;
        std::string type;
    };

    // The part that subscriptions() copies out to the test.
    Subscription view;
    Kind kind = Kind::Single;
    std::string key;          // Call-ID + our tag
    std::string callId;
    std::string localTag;
    std::string remote;       // the SUBSCRIBE's From, with its tag: the NOTIFY's To
    std::string local;        // the SUBSCRIBE's To, without tag: the NOTIFY's From
    std::string target;       // the subscriber's Contact URI
    // Raised before each use, so the first NOTIFY of a dialog carries 1.
    unsigned cseq = 0;
    Clock::time_point expires;
    std::deque<Queued> queue; // NOTIFYs waiting for the one before to be answered
    // NOTIFYs sent and not yet answered or timed out. Outside a burst the next one leaves only
    // when this is back at 0.
    int outstanding = 0;
    Clock::time_point nextSlice; // bursts: when the next slice may leave
    bool ended = false;       // a terminating NOTIFY went out
};

// Stored under its entity tag. A successful refresh moves the record to a new tag, so the old tag
// stops matching.
struct FakeSipService::Publication
{
    std::string publisher; // address of record
    std::string resource;  // address of record it is about (presence: the publisher)
    std::string event;
    std::string body;
    Clock::time_point expires;
};

// --- life ---------------------------------------------------------------------------------

FakeSipService::FakeSipService(Options options) : mOptions(std::move(options))
{
    // A port set in the options gets a single try. A port picked by freePort gets up to seven,
    // each with a newly picked number.
    for (int attempt = 0;; ++attempt)
    {
        mPort = mOptions.port ? mOptions.port : freePort(mOptions.bindAddress);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(mPort));
        // Only a dotted IPv4 address is accepted; host names are not resolved.
        if (::inet_pton(AF_INET, mOptions.bindAddress.c_str(), &sa.sin_addr) != 1)
            throw std::runtime_error("bad bind address " + mOptions.bindAddress);
        mUdp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Room for a storm of requests and answers arriving at once.
        int buffer = 4 << 20;
        ::setsockopt(mUdp, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        // Both sockets must get the same number, because uri() announces one port for either
        // transport.
        bool ok = ::bind(mUdp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                  ::bind(mListen, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(mListen, 64) == 0;
        if (ok)
            break;
        ::close(mUdp);
        ::close(mListen);
        mUdp = mListen = -1;
        // A free port taken by a parallel test before we bound it.
        if (mOptions.port || attempt > 5)
            throw std::runtime_error("fake SIP service cannot bind " + mOptions.bindAddress + ":" +
                                     std::to_string(mPort));
    }
    // Non-blocking, so that run() can read until the pipe is empty without hanging, and a writer
    // does not stall on a full pipe.
    if (::pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("pipe failed");
    // Started last, since run() uses the sockets and the pipe at once and without checking them.
    mThread = std::thread([this] { run(); });
}

FakeSipService::~FakeSipService()
{
    // Set before the wake byte is written, so that the loop finds it when the byte ends its poll.
    mStop = true;
    if (mWake[1] >= 0)
        (void)!::write(mWake[1], "x", 1);
    // The descriptors may be closed only after the loop has ended, or it could go on polling and
    // reading closed ones.
    if (mThread.joinable())
        mThread.join();
    // Connections opened by peerFor are in this map too, so mOutgoing needs no pass of its own.
    for (auto& [fd, buffer] : mConnections)
        ::close(fd);
    for (int fd : {mUdp, mListen, mWake[0], mWake[1]})
        if (fd >= 0)
            ::close(fd);
}

std::string FakeSipService::uri() const
{
    return "sip:" + mOptions.bindAddress + ":" + std::to_string(mPort);
}

void FakeSipService::run()
{
    while (!mStop)
    {
        // Built anew each turn, as connections come and go. The order is fixed: wake pipe, UDP,
        // listener, then the connections from index 3 on; the code below relies on these
        // positions.
        std::vector<pollfd> fds;
        fds.push_back(pollfd{mWake[0], POLLIN, 0});
        fds.push_back(pollfd{mUdp, POLLIN, 0});
        fds.push_back(pollfd{mListen, POLLIN, 0});
        {
            // A test's notify() can open a connection from its own thread, so the map is read
            // under the lock. The lock is released before the poll, which would otherwise hold up
            // the test.
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            for (const auto& [fd, buffer] : mConnections)
                fds.push_back(pollfd{fd, POLLIN, 0});
        }
        ::poll(fds.data(), fds.size(), 20);
        // One drain takes all waiting bytes, so many wake-ups cost one turn.
        if (fds[0].revents)
        {
            char drain[64];
            while (::read(mWake[0], drain, sizeof drain) > 0)
            {
            }
        }
        // An exception leaves the rest of this turn undone, timers included. Unread data is
        // reported again by the next poll, and the timers run then.
        try
        {
            if (fds[1].revents & POLLIN)
                readUdp();
            if (fds[2].revents & POLLIN)
                acceptTcp();
            // Any event counts, not just input: a hang-up or error must reach readTcp as well,
            // whose recv then closes the connection.
            for (std::size_t i = 3; i < fds.size(); ++i)
                if (fds[i].revents)
                    readTcp(fds[i].fd);
            // The poll above waits 20 ms at most, which sets how exactly resends, expiries and
            // burst slices are timed.
            timers();
        }
        catch (const std::exception&)
        {
            // A message that could not be handled; the next one may be.
        }
    }
}

void FakeSipService::readUdp()
{
    // Everything waiting, so that a burst is read in one go.
    for (int i = 0; i < 256; ++i)
    {
        // Large enough for any UDP datagram, so none is cut short.
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(mUdp, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        // Nothing is waiting any more. The limit of 256 per call keeps a steady flood from holding
        // back TCP and the timers.
        if (n <= 0)
            return;
        char host[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
        // The -1 says there is no connection, so sendText answers this peer by datagram.
        onMessage(std::string(buf, static_cast<std::size_t>(n)), Peer{host, ntohs(from.sin_port), -1});
    }
}

void FakeSipService::acceptTcp()
{
    // Takes one connection per turn; the listener stays readable while others wait, so the next
    // poll reports them.
    int fd = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // The empty string collects bytes until a whole message is there.
    mConnections[fd] = std::string();
}

void FakeSipService::closeConnection(int fd)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mConnections.erase(fd);
    // Without this, the next request to that peer would be written to a closed descriptor, or to
    // whatever has taken over its number. With the entry gone, peerFor connects afresh.
    for (auto it = mOutgoing.begin(); it != mOutgoing.end();)
        it = it->second == fd ? mOutgoing.erase(it) : std::next(it);
    ::close(fd);
}

void FakeSipService::readTcp(int fd)
{
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (!mConnections.count(fd))
            return; // closed since the poll
    }
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Zero means the peer has closed its side. EAGAIN only means there was nothing to read after
    // all, and the connection stays.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
    {
        closeConnection(fd);
        return;
    }
    if (n < 0)
        return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    char host[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    // Messages are cut out under the lock first and handled afterwards, since handling one may
    // itself send requests and add connections.
    std::vector<std::string> whole;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        std::string& buffer = mConnections[fd];
        buffer.append(buf, static_cast<std::size_t>(n));
        for (;;)
        {
            // The result has three meanings: npos for a stream that cannot be split, which costs
            // the connection; 0 for a message still incomplete; otherwise the message's length.
            // With 500 bytes holding a message of 400 and the start of another, the loop takes
            // 400, then gets 0 and leaves 100 in the buffer.
            std::size_t frame = SipText::frameLength(buffer);
            if (frame == std::string::npos)
            {
                closeConnection(fd);
                return;
            }
            if (frame == 0)
                break;
            whole.push_back(buffer.substr(0, frame));
            buffer.erase(0, frame);
        }
    }
    // The descriptor goes along in the peer, so answers return over the connection the request
    // came in on.
    for (const std::string& text : whole)
        onMessage(text, Peer{host, ntohs(peer.sin_port), fd});
}

void FakeSipService::sendText(const std::string& text, const Peer& to)
{
    // MSG_NOSIGNAL makes a write to a connection the peer has closed fail quietly; otherwise
    // SIGPIPE could end the whole test process.
    if (to.connection >= 0)
    {
        ::send(to.connection, text.data(), text.size(), MSG_NOSIGNAL);
        return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(to.port));
    // Only numeric IPv4 hosts can be reached. Anything else is dropped here, and a request sent
    // that way ends through its deadline.
    if (::inet_pton(AF_INET, to.host.c_str(), &sa.sin_addr) != 1)
        return;
    ::sendto(mUdp, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

void FakeSipService::onMessage(const std::string& text, const Peer& from)
{
    auto m = SipText::parse(text);
    if (!m)
        return;
    // Held through the whole handling, so handlers and the callbacks they trigger see the records
    // unchanged by the test's thread. The mutex is recursive because some of them lock again.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (m->request)
        onRequest(*m, from);
    else
        onResponse(*m);
    // Lets every waiting waitUntil test its condition again, whatever kind of message came in.
    mCondition.notify_all();
}

// --- transactions --------------------------------------------------------------------------

void FakeSipService::respond(const SipText& request, const Peer& to, int code, const std::string& reason,
                             const Headers& headers, const std::string& body, const std::string& contentType)
{
    // An answer needs a To tag. Inside a dialog the request brings one, which is kept; otherwise a
    // new one is drawn here. Callers that need a particular tag set it in the request first, as
    // onSubscribe does.
    std::string tag = request.addressParam("To", "tag").empty() ? randomToken(4) : std::string();
    SipText r = makeResponse(request, code, reason, tag);
    for (const auto& [n, v] : headers)
        r.add(n, v);
    if (!body.empty())
    {
        r.add("Content-Type", contentType);
        r.body = body;
    }
    std::string text = r.toString();
    // The exact text is stored, so a repeated request gets the same answer with the same random
    // tag, not a newly made one.
    auto it = mServerTransactions.find(request.branch() + " " + request.method);
    if (it != mServerTransactions.end())
        it->second->response = text;
    sendText(text, to);
}

bool FakeSipService::hasAccount(const std::string& aor) const
{
    return mOptions.users.count(digestUserOf(aor)) > 0;
}

// Stores an answer without sending it, for the same repeat handling as in respond. A transaction
// that has already been dropped is ignored.
void FakeSipService::keepAnswer(const std::string& transaction, const std::string& text)
{
    if (auto it = mServerTransactions.find(transaction); it != mServerTransactions.end())
        it->second->response = text;
}

// The callback gets the final response or null. It may run before this function returns, when the
// target cannot be parsed or connected to, so callers must have their own state in order before
// they call.
void FakeSipService::sendRequest(SipText request, const std::string& target, std::function<void(const SipText*)> done)
{
    auto uri = vx::Uri::tryParse(target);
    if (!uri)
    {
        if (done)
            done(nullptr);
        return;
    }
    std::string text;
    bool tcp = vx::iequals(uri->param("transport"), "tcp");
    // The random part is the key under which onResponse finds the transaction again. It is drawn
    // once, so both builds below carry the same branch.
    const std::string branch = "z9hG4bK" + randomToken(8);
    auto build = [&](const char* transport) {
        SipText r = request;
        // Our Via must come first: a forwarded MESSAGE already carries the sender's, and the
        // answer is matched by the branch of the top one.
        r.headers.insert(r.headers.begin(), {"Via", std::string("SIP/2.0/") + transport + " " +
                                                        mOptions.bindAddress + ":" + std::to_string(mPort) +
                                                        ";branch=" + branch + ";rport"});
        if (!r.header("Max-Forwards"))
            r.add("Max-Forwards", "70");
        return r.toString();
    };
    // Built for UDP to measure it. Above 1300 bytes, or if the URI asks for tcp, it is built
    // again, because the Via has to name the transport really used.
    text = build("UDP");
    if (text.size() > kUdpLimit)
        tcp = true;
    if (tcp)
        text = build("TCP");
    Peer to;
    if (!peerFor(*uri, tcp, to))
    {
        if (done)
            done(nullptr);
        return;
    }
    auto tx = std::make_unique<ClientTransaction>();
    tx->text = text;
    tx->to = to;
    tx->next = Clock::now() + std::chrono::milliseconds(kT1Ms);
    tx->deadline = Clock::now() + kTransactionLife;
    tx->done = std::move(done);
    mClientTransactions[branch] = std::move(tx);
    sendText(text, to);
}

bool FakeSipService::peerFor(const vx::Uri& uri, bool tcp, Peer& to)
{
    // Without a port in the URI, SIP's usual 5060 is taken.
    to = Peer{uri.host(), uri.port() ? uri.port() : 5060, -1};
    if (!tcp)
        return true;
    const std::string key = to.host + ":" + std::to_string(to.port);
    // One connection per host and port is opened and then shared by later requests to the same
    // place.
    auto it = mOutgoing.find(key);
    if (it == mOutgoing.end())
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(to.port));
        if (::inet_pton(AF_INET, to.host.c_str(), &sa.sin_addr) != 1)
        {
            ::close(fd);
            return false;
        }
        // On Linux the send timeout bounds connect as well. Two seconds is thus the longest a peer
        // that does not answer can hold up this call, which runs with the lock held.
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        {
            ::close(fd);
            return false;
        }
        // Listed among the read connections too, since the peer's answers come back over it.
        mConnections[fd] = std::string();
        // The wake byte that follows makes the loop leave its poll and include the new descriptor
        // without waiting out the 20 ms.
        it = mOutgoing.emplace(key, fd).first;
        (void)!::write(mWake[1], "x", 1);
    }
    to.connection = it->second;
    return true;
}

void FakeSipService::onResponse(const SipText& response)
{
    // Forwarded calls get the first look; true means the response was theirs and is dealt with.
    if (onProxiedResponse(response))
        return;
    auto it = mClientTransactions.find(response.branch());
    // Nothing waits for it: a repeated final response, or one that came after the deadline.
    if (it == mClientTransactions.end())
        return;
    if (response.code < 200)
    {
        // The peer has the request, so repeats slow down to one every 4000 ms. They go on, because
        // the final response may still be lost.
        it->second->interval = kT2Ms;
        // An invitation that rings waits for the user's answer, not the
        // transaction's usual life.
        if (response.header("CSeq").value_or("").find("INVITE") != std::string::npos)
            it->second->deadline = std::max(it->second->deadline, Clock::now() + kInviteAnswerWait);
        return;
    }
    // The callback is moved out and the entry erased before the call, since the callback may send
    // the next request and so change this map.
    auto done = std::move(it->second->done);
    mClientTransactions.erase(it);
    if (done)
        done(&response);
}

void FakeSipService::timers()
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const auto now = Clock::now();
    // Callbacks are gathered and run after the loop, because they may add transactions to the map
    // being walked.
    std::vector<std::function<void(const SipText*)>> timedOut;
    for (auto it = mClientTransactions.begin(); it != mClientTransactions.end();)
    {
        ClientTransaction& tx = *it->second;
        if (now >= tx.deadline)
        {
            timedOut.push_back(std::move(tx.done));
            it = mClientTransactions.erase(it);
            continue;
        }
        // Only UDP requests are repeated; over a connection just the deadline applies.
        if (tx.to.connection < 0 && now >= tx.next)
        {
            sendText(tx.text, tx.to);
            tx.interval = std::min(tx.interval * 2, kT2Ms);
            tx.next = now + std::chrono::milliseconds(tx.interval);
        }
        ++it;
    }
    for (auto& done : timedOut)
        if (done)
            done(nullptr);
    // After these 32 seconds a request with the same branch and method would be treated as new.
    for (auto it = mServerTransactions.begin(); it != mServerTransactions.end();)
        it = now - it->second->created > kTransactionLife ? mServerTransactions.erase(it) : std::next(it);
    proxyTimers();
    for (auto it = mPublications.begin(); it != mPublications.end();)
    {
        if (now < it->second->expires)
        {
            ++it;
            continue;
        }
        // Copied, then erased, then announced: the documents built by the notify calls must no
        // longer contain the expired publication, yet its resource is still needed to find the
        // subscribers.
        Publication gone = *it->second;
        it = mPublications.erase(it);
        if (gone.event == "presence")
            notifyPresenceOf(gone.resource);
        else
            notifyCallMes(gone.resource);
    }
    // Expired subscriptions get their final NOTIFY here. Burst queues have to be pushed on each
    // turn, whereas in the other pacing the answer to one NOTIFY releases the next.
    for (auto& [key, d] : mDialogs)
    {
        if (d->view.active && now >= d->expires)
            endDialog(*d);
        else if (mPacing == Pacing::Burst && !d->queue.empty())
            pumpNotifies(*d);
    }
}

// --- requests --------------------------------------------------------------------------

void FakeSipService::onRequest(const SipText& request, const Peer& from)
{
    // SIP gives no response to an ACK, so it gets no transaction and is not recorded.
    if (request.method == "ACK")
    {
        proxyAck(request);
        return;
    }
    // The method is part of the key because a CANCEL carries the same branch as the INVITE it
    // cancels and would otherwise pass for its repeat.
    const std::string txKey = request.branch() + " " + request.method;
    auto known = mServerTransactions.find(txKey);
    if (known != mServerTransactions.end())
    {
        // A retransmission: the answer again, or nothing while it is pending.
        if (!known->second->response.empty())
            sendText(known->second->response, from);
        return;
    }
    // Must be stored before any handler runs, as respond saves its text only in a transaction it
    // can find.
    auto tx = std::make_unique<ServerTransaction>();
    tx->to = from;
    tx->created = Clock::now();
    mServerTransactions[txKey] = std::move(tx);
    // Reached once per transaction, so repeats do not show up in requests() or waitForRequests().
    mRequests.push_back(request.toSipMessage(from.host, from.port));

    // The order matters: proxyRequest is offered everything except CANCEL before the service's own
    // handlers, and a true return means it has taken the request over.
    if (request.method == "CANCEL")
        proxyCancel(request, from);
    else if (proxyRequest(request, from))
        return;
    else if (request.method == "REGISTER")
        onRegister(request, from);
    else if (request.method == "SUBSCRIBE")
        onSubscribe(request, from);
    else if (request.method == "PUBLISH")
        onPublish(request, from);
    else if (request.method == "MESSAGE")
        onMessageRequest(request, from);
    else if (request.method == "INVITE")
        onInvite(request, from);
    else if (request.method == "BYE" && onSharingBye(request, from))
        return;
    else if (request.method == "OPTIONS")
        respond(request, from, 200, std::string(),
                {{"Allow", "REGISTER, SUBSCRIBE, PUBLISH, MESSAGE, OPTIONS, INVITE, ACK, CANCEL, BYE, INFO"}});
    else if (request.method == "NOTIFY")
        respond(request, from, 481);
    else
        respond(request, from, 501);
}

bool FakeSipService::authorized(const SipText& request, bool& stale, std::string& user)
{
    // Says after a failure whether the nonce was the trouble, so the new challenge can tell the
    // client to retry with the same password.
    stale = false;
    const char* header = mOptions.challengeCode == 407 ? "Proxy-Authorization" : "Authorization";
    for (const std::string& value : request.headerValues(header))
    {
        // Reading with p[...] adds an empty entry for a missing name. The qop test further down
        // uses count before p["qop"] is read, so it still tells whether the client sent one.
        auto p = digestParams(value);
        if (p["realm"] != mOptions.realm)
            continue;
        // A nonce not in mNonces, for instance after expireNonces(), counts as stale; an empty one
        // counts as no nonce at all.
        if (!mNonces.count(p["nonce"]))
        {
            stale = !p["nonce"].empty();
            continue;
        }
        auto known = mOptions.users.find(p["username"]);
        if (known == mOptions.users.end())
            continue;
        // The digest is worked out again from the stored password and compared. With qop the
        // counter and client nonce are part of the hash; without it the shorter, older form
        // applies.
        std::string ha1 = vx::md5Hex(p["username"] + ":" + mOptions.realm + ":" + known->second);
        std::string ha2 = vx::md5Hex(request.method + ":" + p["uri"]);
        std::string expected = p.count("qop")
                                   ? vx::md5Hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":" +
                                                p["qop"] + ":" + ha2)
                                   : vx::md5Hex(ha1 + ":" + p["nonce"] + ":" + ha2);
        if (expected == p["response"])
        {
            user = p["username"];
            return true;
        }
    }
    return false;
}

std::string FakeSipService::challenge(bool stale)
{
    std::string nonce = randomToken(16);
    // Stays valid for any number of requests until expireNonces() clears the map.
    mNonces[nonce] = true;
    return "Digest realm=\"" + mOptions.realm + "\", nonce=\"" + nonce + "\", algorithm=MD5, qop=\"auth\"" +
           (stale ? ", stale=true" : "");
}

// False means an answer has already been sent, so the caller must return without responding again.
bool FakeSipService::authenticate(const SipText& request, const Peer& from)
{
    // With authentication switched off everything passes. A To tag marks a request within a
    // dialog, which is not challenged here.
    if (!mOptions.requireAuth || !request.addressParam("To", "tag").empty())
        return true;
    bool stale = false;
    std::string user;
    if (authorized(request, stale, user))
    {
        // The service vouches for the sender: its credentials must be the
        // From's own.
        if (user == digestUserOf(request.header("From").value_or("")))
            return true;
        respond(request, from, 403, "Not Your Address");
        return false;
    }
    // Code and header belong together: 407 goes with Proxy-Authenticate, other codes with
    // WWW-Authenticate. The authorized function picks the matching request header in the same way.
    const char* name = mOptions.challengeCode == 407 ? "Proxy-Authenticate" : "WWW-Authenticate";
    respond(request, from, mOptions.challengeCode, std::string(), {{name, challenge(stale)}});
    return false;
}

void FakeSipService::onRegister(const SipText& request, const Peer& from)
{
    // Counted and recorded before anything else, so a test can wait for registrations that are
    // left unanswered or refused.
    ++mRegisterCount;
    mRegisters.push_back(request.toSipMessage(from.host, from.port));
    auto answer = [&](int code, const Headers& headers = {}) {
        mAnswers.push_back(code);
        respond(request, from, code, std::string(), headers);
    };
    // No answer is stored either, so repeats of this REGISTER stay unanswered even after silence
    // is switched off.
    if (mSilent)
        return;
    // Scripted failures come before authentication. The queue is used up first, one entry for each
    // new REGISTER, then mFailAlways applies if it is not 0.
    if (!mFailures.empty() || mFailAlways)
    {
        int code = mFailAlways;
        int retryAfter = 0;
        if (!mFailures.empty())
        {
            code = mFailures.front().first;
            retryAfter = mFailures.front().second;
            mFailures.pop_front();
        }
        Headers headers;
        if (retryAfter > 0)
            headers.emplace_back("Retry-After", std::to_string(retryAfter));
        answer(code, headers);
        return;
    }
    bool stale = false;
    std::string user;
    // Not done through authenticate, so that the challenge's code also appears in answers().
    if (mOptions.requireAuth && !authorized(request, stale, user))
    {
        const char* name = mOptions.challengeCode == 407 ? "Proxy-Authenticate" : "WWW-Authenticate";
        answer(mOptions.challengeCode, {{name, challenge(stale)}});
        return;
    }

    auto to = vx::NameAddr::tryParse(request.header("To").value_or(""));
    // The key is the To URI as written, not the form aorOf gives; bindings() has to be asked with
    // the same spelling.
    std::string aor = to ? to->uri().toString() : std::string();
    // Creates the list if there is none. A REGISTER without Contact changes nothing and simply
    // gets the current bindings back.
    auto& list = mBindings[aor];
    for (const std::string& header : request.headerValues("Contact"))
        for (const std::string& value : splitAddresses(header))
        {
            if (trim(value) == "*")
            {
                list.clear();
                continue;
            }
            auto contact = vx::NameAddr::tryParse(value);
            if (!contact)
                continue;
            // The shortened time is what gets stored and returned: with a maximum of 60, a request
            // for 3600 is answered with expires=60.
            int expires = expiresOf(*contact, request);
            if (mMaxExpires > 0 && expires > mMaxExpires)
                expires = mMaxExpires;
            std::string uri = contact->uri().toString();
            // The old entry for this URI goes first, so a refresh makes no duplicate and moves the
            // contact to the end, where onMessageRequest looks for the latest one. With an expiry
            // of 0 it is not added back.
            list.erase(std::remove_if(list.begin(), list.end(), [&](const Binding& b) { return b.contact == uri; }),
                       list.end());
            if (expires > 0)
                list.push_back(Binding{uri, expires});
        }
    // The answer lists every current binding of the address, not just those in this request.
    Headers headers;
    for (const Binding& b : list)
        headers.emplace_back("Contact", "<" + b.contact + ">;expires=" + std::to_string(b.expires));
    if (!mVersion.empty())
        headers.emplace_back("X-vemvox-version", mVersion);
    answer(200, headers);
}

// --- subscriptions -----------------------------------------------------------------------

void FakeSipService::onSubscribe(const SipText& request, const Peer& from)
{
    // A To tag means the request concerns a dialog that exists already; without one it asks for a
    // new subscription.
    const std::string toTag = request.addressParam("To", "tag");
    int expires = expiresHeader(request, 3600);
    if (mMaxSubscriptionExpires > 0 && expires > mMaxSubscriptionExpires)
        expires = mMaxSubscriptionExpires;
    if (!toTag.empty())
    {
        // The key is the Call-ID and the tag we gave out, the same pair that is stored in
        // Dialog::key below. Ended dialogs are still in the map, hence the check on active.
        auto it = mDialogs.find(request.callId() + " " + toTag);
        if (it == mDialogs.end() || !it->second->view.active)
        {
            respond(request, from, 481);
            return;
        }
        Dialog& d = *it->second;
        // A refresh only moves the expiry and brings no new NOTIFY. Zero unsubscribes, and the
        // final NOTIFY follows the 200.
        respond(request, from, 200, std::string(), {{"Expires", std::to_string(expires)}});
        if (expires == 0)
            endDialog(d);
        else
            d.expires = Clock::now() + std::chrono::seconds(expires);
        return;
    }
    if (!authenticate(request, from))
        return;
    const std::string event = eventOf(request);
    if (event != "presence" && event != "callme" && event != "message-summary")
    {
        respond(request, from, 489);
        return;
    }
    // A code of 0 lifts an earlier refusal without removing its entry.
    if (auto r = mRefusals.find(event); r != mRefusals.end() && r->second != 0)
    {
        respond(request, from, r->second);
        return;
    }
    auto contact = vx::NameAddr::tryParse(request.header("Contact").value_or(""));
    auto resource = vx::Uri::tryParse(request.uri);
    if (!contact || !resource)
    {
        respond(request, from, 400);
        return;
    }
    auto d = std::make_unique<Dialog>();
    d->view.id = mNextSubscriptionId++;
    d->view.subscriber = aorOf(request.header("From").value_or(""));
    d->view.event = event;
    d->view.resource = request.uri;
    d->view.contact = request.header("Contact").value_or("");
    d->callId = request.callId();
    d->localTag = randomToken(6);
    d->remote = request.header("From").value_or("");
    // This becomes the NOTIFY's From, to which sendNotify adds our own tag.
    d->local = withoutTag(request.header("To").value_or(""));
    d->target = contact->uri().toString();
    if (from.connection >= 0 && contact->uri().param("transport").empty())
    {
        // Reached over a connection: NOTIFYs go the same way.
        vx::Uri t = contact->uri();
        t.param("transport", "tcp");
        d->target = t.toString();
    }
    d->expires = Clock::now() + std::chrono::seconds(expires);
    d->key = d->callId + " " + d->localTag;
    // For presence, the "buddies" mark on the URI is checked before the user name: with it the
    // subscriber gets its own profile version, while sip:buddies@host gives its buddy list and any
    // other resource a single presentity.
    if (event == "message-summary")
        d->kind = Dialog::Kind::MessageSummary;
    else if (event == "callme")
        d->kind = Dialog::Kind::CallMes;
    else if (resource->exists("buddies"))
        d->kind = Dialog::Kind::Self;
    else if (resource->user() == "buddies")
        d->kind = Dialog::Kind::List;
    else
        d->kind = Dialog::Kind::Single;

    // The tag is put into a copy of the request so that respond keeps it. A tag drawn there would
    // differ from localTag, and later refreshes would not find the dialog.
    SipText r = request;
    r.set("To", d->local + ";tag=" + d->localTag);
    respond(r, from, 200, std::string(),
            {{"Expires", std::to_string(expires)}, {"Contact", "<" + uri() + ">"}});
    // The map takes ownership on the next line; the object itself does not move, so the reference
    // stays good.
    Dialog& ref = *d;
    mDialogs[d->key] = std::move(d);
    // An expiry of 0 fetches the state once: first the initial NOTIFY, then the terminating one,
    // even with automatic NOTIFYs switched off.
    if (expires == 0)
    {
        initialNotifies(ref);
        endDialog(ref);
        return;
    }
    if (mAutoNotify)
        initialNotifies(ref);
}

// Sources in order of rank: a published document, one preset by the test, and last a made-up
// "Offline" one, so there is always something to send.
std::string FakeSipService::presenceBodyOf(const std::string& aor) const
{
    std::string body;
    // With several publications for one address, the last non-empty one in the map's order is
    // taken.
    for (const auto& [etag, p] : mPublications)
        if (p->event == "presence" && p->resource == aor && !p->body.empty())
            body = p->body;
    if (!body.empty())
        return body;
    if (auto preset = mPresetDocuments.find(aor); preset != mPresetDocuments.end())
        return preset->second;
    Velmar::PresenceDocument doc;
    doc.entity = vx::Uri::tryParse(aor).value_or(vx::Uri());
    Velmar::PresenceTuple t;
    t.id = userOfAor(aor);
    t.open = false;
    t.contact = aor;
    t.note = "Offline";
    doc.tuples.push_back(t);
    return doc.write();
}

// Builds one document with an entry for each request that is open towards this address. With none
// open it has no entries, which tells the subscriber that the list is empty.
std::string FakeSipService::callMeBodyOf(const std::string& aor) const
{
    Velmar::PresenceDocument doc;
    doc.entity = vx::Uri::tryParse(aor).value_or(vx::Uri());
    const auto now = Clock::now();
    for (const auto& [etag, p] : mPublications)
    {
        if (p->event != "callme" || p->resource != aor)
            continue;
        // Documents that cannot be read or hold no entry are left out.
        auto published = Velmar::PresenceDocument::parse(p->body);
        if (!published || published->tuples.empty())
            continue;
        const Velmar::PresenceTuple& sent = published->tuples.front();
        Velmar::PresenceTuple t;
        t.id = userOfAor(p->publisher);
        // Who asks is who the service authenticated, not what the request says.
        t.contact = p->publisher;
        t.attributes["callme"] = sent.attribute("callme");
        t.attributes["priority"] = sent.attribute("priority", "0");
        // Seconds left at this moment, cut to whole ones: 59.9 gives 59.
        t.attributes["expires"] =
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(p->expires - now).count());
        doc.tuples.push_back(t);
    }
    return doc.write();
}

std::string FakeSipService::profileBodyOf(const std::string& aor) const
{
    Velmar::PresenceDocument doc;
    doc.entity = vx::Uri::tryParse(aor).value_or(vx::Uri());
    // Without a version set by the test, the document goes out with no entries.
    if (auto v = mProfileVersions.find(aor); v != mProfileVersions.end())
    {
        Velmar::PresenceTuple t;
        t.id = "ProfileVersion";
        t.open = true;
        t.attributes["profileVersion"] = v->second;
        doc.tuples.push_back(t);
    }
    return doc.write();
}

void FakeSipService::initialNotifies(Dialog& d)
{
    // Set by the test through setInitialState, so a subscription can start as pending, for
    // example.
    const std::string state = mInitialState;
    auto queue = [&](const std::string& body, const std::string& type) {
        d.queue.push_back(Dialog::Queued{state, body, type});
    };
    const std::string pidf = Velmar::PresenceDocument::kContentType;
    switch (d.kind)
    {
    case Dialog::Kind::List: {
        // One NOTIFY is queued per buddy. An empty list still gets one document without entries,
        // since a subscriber expects a first NOTIFY.
        auto it = mBuddies.find(d.view.subscriber);
        if (it == mBuddies.end() || it->second.empty())
        {
            Velmar::PresenceDocument empty;
            empty.entity = vx::Uri::tryParse(d.view.resource).value_or(vx::Uri());
            queue(empty.write(), pidf);
        }
        else
            for (const std::string& buddy : it->second)
                queue(presenceBodyOf(buddy), pidf);
        break;
    }
    case Dialog::Kind::Single: queue(presenceBodyOf(aorOf(d.view.resource)), pidf); break;
    case Dialog::Kind::Self: queue(profileBodyOf(d.view.subscriber), pidf); break;
    case Dialog::Kind::CallMes: queue(callMeBodyOf(d.view.subscriber), pidf); break;
    case Dialog::Kind::MessageSummary:
        queue("Messages-Waiting: no\r\n", "application/simple-message-summary");
        break;
    }
    // Called after everything is queued, so the pacing sees the whole queue.
    pumpNotifies(d);
}

void FakeSipService::pumpNotifies(Dialog& d)
{
    // A burst still leaves in slices, so that the receiver's socket is not
    // simply overrun (what it loses would come again out of order and be
    // refused).
    int slice = 0;
    if (mPacing == Pacing::Burst)
    {
        const auto now = Clock::now();
        // The last slice left less than 20 ms ago. The timers call this again while the queue is
        // not empty.
        if (now < d.nextSlice)
            return;
        d.nextSlice = now + std::chrono::milliseconds(20);
    }
    // In a burst up to ten leave without waiting for answers, so 25 queued ones go as 10, 10 and
    // 5. Otherwise the first one sent raises outstanding and ends the loop.
    while (!d.queue.empty() && (mPacing == Pacing::Burst ? slice++ < kBurstSlice : d.outstanding == 0))
    {
        // Taken off the queue before sending, because a send that fails at once calls back into
        // this function, which would otherwise send the same entry again.
        Dialog::Queued q = d.queue.front();
        d.queue.pop_front();
        sendNotify(d, q.state, q.body, q.type);
    }
}

void FakeSipService::sendNotify(Dialog& d, const std::string& state, const std::string& body,
                                const std::string& contentType)
{
    SipText n;
    n.request = true;
    n.method = "NOTIFY";
    n.uri = d.target;
    // The sides are swapped against the SUBSCRIBE: its To, with our tag, is now the From, and its
    // From is the To.
    n.add("From", d.local + ";tag=" + d.localTag);
    n.add("To", d.remote);
    n.add("Call-ID", d.callId);
    n.add("CSeq", std::to_string(++d.cseq) + " NOTIFY");
    n.add("Contact", "<" + uri() + ">");
    n.add("Event", d.view.event);
    std::string s = state;
    if ((state == "active" || state == "pending"))
    {
        // Falls below 0 once the subscription has run out, hence the clipping when it is written.
        auto left = std::chrono::duration_cast<std::chrono::seconds>(d.expires - Clock::now()).count();
        s += ";expires=" + std::to_string(std::max<long long>(left, 0));
    }
    n.add("Subscription-State", s);
    if (!body.empty())
    {
        n.add("Content-Type", contentType);
        n.body = body;
    }
    // Tests the start only, so "terminated;reason=timeout" matches too. Marking the dialog here
    // keeps endDialog from sending a second final NOTIFY.
    if (lower(state).rfind("terminated", 0) == 0)
    {
        d.ended = true;
        d.view.active = false;
    }
    // Counted before sending, since a failed send runs the callback at once and that counts down
    // again.
    ++d.outstanding;
    ++d.view.notifiesSent;
    // The callback keeps the key and looks the dialog up when it runs, rather than holding a
    // reference for as long as the answer may take.
    const std::string key = d.key;
    sendRequest(n, d.target, [this, key](const SipText* answer) {
        auto it = mDialogs.find(key);
        if (it == mDialogs.end())
            return;
        Dialog& dialog = *it->second;
        --dialog.outstanding;
        // 408 stands in the list for a NOTIFY that got no answer or could not be sent.
        dialog.view.notifyAnswers.push_back(answer ? answer->code : 408);
        // Needed here as well, because a timeout comes from timers() and does not pass through
        // onMessage.
        mCondition.notify_all();
        pumpNotifies(dialog);
    });
}

void FakeSipService::endDialog(Dialog& d)
{
    // A terminating NOTIFY sent by the test through notify() has already done this part.
    if (!d.ended)
    {
        // What was still waiting is dropped, and the final NOTIFY goes out directly, without
        // regard to pacing or unanswered ones.
        d.queue.clear();
        std::string body;
        std::string type = Velmar::PresenceDocument::kContentType;
        // Single presence and call-me dialogs get their last state along; the other kinds end
        // without a body.
        switch (d.kind)
        {
        case Dialog::Kind::Single: body = presenceBodyOf(aorOf(d.view.resource)); break;
        case Dialog::Kind::CallMes: body = callMeBodyOf(d.view.subscriber); break;
        default: break;
        }
        sendNotify(d, "terminated;reason=timeout", body, type);
    }
    d.view.active = false;
}

void FakeSipService::notifyPresenceOf(const std::string& aor)
{
    // Built once for all subscribers. Callers must have changed mPublications before, or the old
    // state would be sent.
    const std::string body = presenceBodyOf(aor);
    for (auto& [key, d] : mDialogs)
    {
        if (!d->view.active || d->ended || d->view.event != "presence")
            continue;
        bool wants = false;
        if (d->kind == Dialog::Kind::Single)
            wants = aorOf(d->view.resource) == aor;
        else if (d->kind == Dialog::Kind::List)
        {
            // A list subscription has no resource to compare; it wants the news if the address is
            // among the subscriber's buddies. Both sides are in the form aorOf gives.
            auto it = mBuddies.find(d->view.subscriber);
            wants = it != mBuddies.end() && std::find(it->second.begin(), it->second.end(), aor) != it->second.end();
        }
        if (!wants)
            continue;
        d->queue.push_back(Dialog::Queued{"active", body, Velmar::PresenceDocument::kContentType});
        pumpNotifies(*d);
    }
}

// Tells the address's own call-me subscriptions. Each gets the full list of open requests, not
// just the change.
void FakeSipService::notifyCallMes(const std::string& aor)
{
    const std::string body = callMeBodyOf(aor);
    for (auto& [key, d] : mDialogs)
    {
        if (!d->view.active || d->ended || d->kind != Dialog::Kind::CallMes || d->view.subscriber != aor)
            continue;
        d->queue.push_back(Dialog::Queued{"active", body, Velmar::PresenceDocument::kContentType});
        pumpNotifies(*d);
    }
}

// --- publications ------------------------------------------------------------------------

void FakeSipService::onPublish(const SipText& request, const Peer& from)
{
    if (!authenticate(request, from))
        return;
    const std::string event = eventOf(request);
    if (event != "presence" && event != "callme")
    {
        respond(request, from, 489);
        return;
    }
    if (auto r = mPublishRefusals.find(event); r != mPublishRefusals.end() && r->second != 0)
    {
        respond(request, from, r->second);
        return;
    }
    const std::string publisher = aorOf(request.header("From").value_or(""));
    const std::string resource = aorOf(request.uri);
    // Presence may be published only about oneself. A call-me request is about someone else by
    // nature: the publisher asks, the resource is asked.
    if (event == "presence" && publisher != resource)
    {
        respond(request, from, 403, "Only Your Own Presence");
        return;
    }
    // Without an Expires header presence lasts 300 seconds and a call-me request 3600.
    int expires = expiresHeader(request, event == "presence" ? 300 : 3600);
    if (mMaxPublicationExpires > 0 && expires > mMaxPublicationExpires)
        expires = mMaxPublicationExpires;
    std::unique_ptr<Publication> pub;
    if (auto match = request.header("SIP-If-Match"))
    {
        // The tag has to exist and belong to the same publisher and event; otherwise the answer is
        // 412 and the stored record stays untouched.
        auto it = mPublications.find(trim(*match));
        if (it == mPublications.end() || it->second->publisher != publisher || it->second->event != event)
        {
            respond(request, from, 412);
            return;
        }
        // Taken out of the map because a successful refresh is stored under a new tag.
        pub = std::move(it->second);
        mPublications.erase(it);
    }
    else if (request.body.empty())
    {
        // A first publication needs a document; only a refresh may come without one.
        respond(request, from, 400, "No Document");
        return;
    }
    if (!request.body.empty())
    {
        std::string type = lower(trim(request.header("Content-Type").value_or("")));
        if (type.substr(0, type.find(';')) != Velmar::PresenceDocument::kContentType ||
            !Velmar::PresenceDocument::parse(request.body))
        {
            if (pub)
                mPublications[randomToken(6)] = std::move(pub);
            respond(request, from, 400, "Bad Document");
            return;
        }
    }
    // Zero removes. A matched record was already taken out above and ends with this function, so
    // the documents sent below no longer include it.
    if (expires == 0)
    {
        respond(request, from, 200);
        event == "presence" ? notifyPresenceOf(resource) : notifyCallMes(resource);
        return;
    }
    if (!pub)
    {
        pub = std::make_unique<Publication>();
        pub->publisher = publisher;
        pub->resource = resource;
        pub->event = event;
    }
    // A refresh without a body keeps the stored document and only moves its expiry.
    if (!request.body.empty())
        pub->body = request.body;
    pub->expires = Clock::now() + std::chrono::seconds(expires);
    const std::string etag = randomToken(6);
    mPublications[etag] = std::move(pub);
    // The 200 goes out before the NOTIFYs, which matters to a client that both publishes and
    // subscribes.
    respond(request, from, 200, std::string(), {{"SIP-ETag", etag}, {"Expires", std::to_string(expires)}});
    event == "presence" ? notifyPresenceOf(resource) : notifyCallMes(resource);
}

// --- messages ------------------------------------------------------------------------------

void FakeSipService::onMessageRequest(const SipText& request, const Peer& from)
{
    // Records the codes for messageAnswers(). Challenges and refusals sent by authenticate do not
    // pass through here and so do not appear there.
    auto answer = [&](int code, const std::string& reason = std::string()) {
        mMessageAnswers.push_back(code);
        respond(request, from, code, reason);
    };
    if (!request.addressParam("To", "tag").empty())
    {
        answer(481);
        return;
    }
    if (!authenticate(request, from))
        return;
    // Scripted failures come after authentication here, unlike for REGISTER, so one is used up
    // only by a request that passed it.
    if (!mMessageFailures.empty())
    {
        int code = mMessageFailures.front();
        mMessageFailures.pop_front();
        answer(code);
        return;
    }
    // Bindings are stored under the To URI as written, so each key is normalised for the
    // comparison. The last contact in a list is the one registered most recently.
    const std::string target = aorOf(request.uri);
    std::string contact;
    for (const auto& [aor, list] : mBindings)
        if (aorOf(aor) == target && !list.empty())
            contact = list.back().contact;
    if (contact.empty())
    {
        answer(404);
        return;
    }
    SipText forward = request;
    forward.uri = contact;
    // The credentials and the route were meant for this service and are not passed on to the
    // recipient.
    forward.remove("Authorization");
    forward.remove("Proxy-Authorization");
    forward.remove("Route");
    // Only the service says who sent it.
    forward.remove("P-Asserted-Identity");
    if (auto f = vx::NameAddr::tryParse(request.header("From").value_or("")))
        forward.add("P-Asserted-Identity", "<" + f->uri().toString() + ">");
    // A missing header counts as 70. A message that arrives with 0 is refused with 483; one with 1
    // is still forwarded, carrying 0.
    int hops = std::atoi(request.header("Max-Forwards").value_or("70").c_str());
    if (hops <= 0)
    {
        answer(483);
        return;
    }
    forward.set("Max-Forwards", std::to_string(hops - 1));
    // Copies, because the callback runs long after the references passed to this function are
    // gone.
    const SipText original = request;
    const Peer back = from;
    sendRequest(forward, contact, [this, original, back](const SipText* r) {
        const int code = r ? r->code : 408;
        mMessageAnswers.push_back(code);
        // The recipient's tag is put into the To, so that the sender sees that one and respond
        // does not draw its own.
        std::string tag = r ? r->addressParam("To", "tag") : std::string();
        SipText withTag = original;
        if (!tag.empty())
            withTag.set("To", original.header("To").value_or("") + ";tag=" + tag);
        respond(withTag, back, code, r ? r->reason : std::string());
    });
}

// --- settings and views -------------------------------------------------------------------

void FakeSipService::setVersion(const std::string& version)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mVersion = version;
}

// Adds to failures already queued. Each entry answers one REGISTER, and a retryAfter of 0 leaves
// out the header.
void FakeSipService::failNext(int code, int count, int retryAfter)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    for (int i = 0; i < count; ++i)
        mFailures.emplace_back(code, retryAfter);
}

// Applies once the failNext queue is empty; 0 switches it off.
void FakeSipService::failAlways(int code)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mFailAlways = code;
}

void FakeSipService::setSilent(bool silent)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mSilent = silent;
}

// A value of 0 means no limit.
void FakeSipService::setMaxExpires(int seconds)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mMaxExpires = seconds;
}

// Creates the account if the user is new. The next request is checked against the new password,
// even with a nonce handed out earlier.
void FakeSipService::setPassword(const std::string& user, const std::string& password)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mOptions.users[user] = password;
}

// Credentials that use an earlier nonce are then answered with a new challenge marked stale.
void FakeSipService::expireNonces()
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mNonces.clear();
}

int FakeSipService::registerCount() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mRegisterCount;
}

std::vector<int> FakeSipService::answers() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mAnswers;
}

std::vector<SipMessage> FakeSipService::registers() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mRegisters;
}

// The expiry in each entry is the time granted at registration and does not count down.
std::vector<FakeSipService::Binding> FakeSipService::bindings(const std::string& aor) const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto it = mBindings.find(aor);
    return it == mBindings.end() ? std::vector<Binding>() : it->second;
}

// The count is the total since the service started, not since this call.
bool FakeSipService::waitForRegisters(int count, int ms) const
{
    return waitUntil([&] { return mRegisterCount >= count; }, ms);
}

// The condition runs with the mutex held, so it may read the records directly. Do not call this
// with the mutex already locked: waiting releases one level of it, and the loop could not get in.
// After ms it returns what the condition then gives.
bool FakeSipService::waitUntil(const std::function<bool()>& done, int ms) const
{
    std::unique_lock<std::recursive_mutex> lock(mMutex);
    return mCondition.wait_for(lock, std::chrono::milliseconds(ms), done);
}

// Replaces the list without telling anyone; it counts from the next NOTIFY that is built.
void FakeSipService::setBuddies(const std::string& aor, const std::vector<std::string>& buddies)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::vector<std::string>& list = mBuddies[aorOf(aor)];
    list.clear();
    for (const std::string& b : buddies)
        list.push_back(aorOf(b));
}

void FakeSipService::setProfileVersion(const std::string& aor, const std::string& version)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mProfileVersions[aorOf(aor)] = version;
}

// Used while no publication with a body exists for the address. Setting it sends nothing.
void FakeSipService::setPresenceDocument(const std::string& aor, const std::string& body)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mPresetDocuments[aorOf(aor)] = body;
}

// Looks at publications only, so a preset or the made-up offline document is not returned here.
std::string FakeSipService::presenceDocument(const std::string& aor) const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    for (const auto& [etag, p] : mPublications)
        if (p->event == "presence" && p->resource == aorOf(aor))
            return p->body;
    return std::string();
}

// Counts by who published, not by whom it is about; for call-me requests these differ.
int FakeSipService::publicationCount(const std::string& aor, const std::string& event) const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    int n = 0;
    for (const auto& [etag, p] : mPublications)
        n += p->publisher == aorOf(aor) && p->event == event;
    return n;
}

std::vector<FakeSipService::CallMeRequest> FakeSipService::callMeRequests(const std::string& aor) const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::vector<CallMeRequest> out;
    // Reads back the same document a subscriber would be sent, so the test sees the values in the
    // form the client gets.
    auto doc = Velmar::PresenceDocument::parse(callMeBodyOf(aorOf(aor)));
    if (!doc)
        return out;
    for (const auto& t : doc->tuples)
        out.push_back(CallMeRequest{t.contact, t.attribute("callme"), std::atoi(t.attribute("priority").c_str()),
                                    std::atoi(t.attribute("expires").c_str())});
    return out;
}

void FakeSipService::setNotifyPacing(Pacing pacing)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mPacing = pacing;
}

// Affects the first NOTIFYs of later subscriptions; those after a publication are sent as active.
void FakeSipService::setInitialState(const std::string& state)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mInitialState = state;
}

void FakeSipService::refuseSubscriptions(const std::string& event, int code)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mRefusals[event] = code;
}

void FakeSipService::setMaxSubscriptionExpires(int seconds)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mMaxSubscriptionExpires = seconds;
}

void FakeSipService::setMaxPublicationExpires(int seconds)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mMaxPublicationExpires = seconds;
}

// When off, a new subscription waits for the test's notify(). Changed publications are still
// announced.
void FakeSipService::setAutoNotify(bool on)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mAutoNotify = on;
}

void FakeSipService::refusePublications(const std::string& event, int code)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mPublishRefusals[event] = code;
}

std::vector<FakeSipService::Subscription> FakeSipService::subscriptions() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::vector<Subscription> out;
    for (const auto& [key, d] : mDialogs)
        out.push_back(d->view);
    // The map is ordered by Call-ID and random tag; sorting by id restores the order in which the
    // subscriptions came.
    std::sort(out.begin(), out.end(), [](const Subscription& a, const Subscription& b) { return a.id < b.id; });
    return out;
}

bool FakeSipService::waitForSubscriptions(const std::string& event, int count, int ms) const
{
    return waitUntil(
        [&] {
            int n = 0;
            // Ended subscriptions count too, as they stay in the map.
            for (const auto& [key, d] : mDialogs)
                n += d->view.event == event;
            return n >= count;
        },
        ms);
}

// Queues a NOTIFY of the test's own making, even for a dialog that has ended. True says that the
// id exists, not that the NOTIFY has left: it may wait for an earlier one to be answered. A state
// starting with "terminated" ends the dialog once it is sent.
bool FakeSipService::notify(int id, const std::string& state, const std::string& body, const std::string& contentType)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    for (auto& [key, d] : mDialogs)
        if (d->view.id == id)
        {
            d->queue.push_back(Dialog::Queued{state, body, contentType});
            pumpNotifies(*d);
            return true;
        }
    return false;
}

bool FakeSipService::waitForNotifyAnswers(int id, int count, int ms) const
{
    return waitUntil(
        [&] {
            // Timeouts are in this list as 408, so they count as answers. An unknown id keeps
            // waiting, as its subscription may still come.
            for (const auto& [key, d] : mDialogs)
                if (d->view.id == id)
                    return static_cast<int>(d->view.notifyAnswers.size()) >= count;
            return false;
        },
        ms);
}

void FakeSipService::failNextMessages(int code, int count)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    for (int i = 0; i < count; ++i)
        mMessageFailures.push_back(code);
}

std::vector<int> FakeSipService::messageAnswers() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mMessageAnswers;
}

std::vector<SipMessage> FakeSipService::requests(const std::string& method) const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // An empty method stands for all requests, here and in waitForRequests.
    if (method.empty())
        return mRequests;
    std::vector<SipMessage> out;
    for (const auto& m : mRequests)
        if (m.method() == method)
            out.push_back(m);
    return out;
}

bool FakeSipService::waitForRequests(const std::string& method, int count, int ms) const
{
    return waitUntil(
        [&] {
            int n = 0;
            for (const auto& m : mRequests)
                n += method.empty() || m.method() == method;
            return n >= count;
        },
        ms);
}

} // namespace vxtest
