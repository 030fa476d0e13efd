#include "tests/peers/sip-service/FakeSipService.h"

#include "base/Md5.h"
#include "base/Uri.h"

#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <strings.h>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace vxtest {

using Velmar::SipMessage;
namespace Sip = Velmar::Sip;

namespace {

std::string randomHex(std::size_t bytes)
{
    std::vector<unsigned char> b(bytes);
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
        throw std::runtime_error("RAND_bytes failed");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b)
    {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string trim(std::string s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.erase(s.begin());
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

// Parameters of a Digest credential: name=value or name="value", comma separated.
std::map<std::string, std::string> digestParams(const std::string& header)
{
    std::map<std::string, std::string> out;
    std::string s = trim(header);
    if (s.size() < 7 || strncasecmp(s.c_str(), "Digest ", 7) != 0)
        return out;
    std::size_t i = 7;
    while (i < s.size())
    {
        while (i < s.size() && (s[i] == ',' || std::isspace(static_cast<unsigned char>(s[i]))))
            ++i;
        std::size_t eq = s.find('=', i);
        if (eq == std::string::npos)
            break;
        std::string name = trim(s.substr(i, eq - i));
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        i = eq + 1;
        std::string value;
        if (i < s.size() && s[i] == '"')
        {
            ++i;
            while (i < s.size() && s[i] != '"')
            {
                if (s[i] == '\\' && i + 1 < s.size())
                    ++i;
                value += s[i++];
            }
            ++i;
        }
        else
        {
            std::size_t end = s.find(',', i);
            value = trim(s.substr(i, end == std::string::npos ? std::string::npos : end - i));
            i = end == std::string::npos ? s.size() : end;
        }
        out[name] = value;
    }
    return out;
}

int expiresOf(const vx::NameAddr& contact, const SipMessage& request)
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

} // namespace

int freePort(const std::string& address)
{
    // Tests run side by side as separate processes with neighbouring process
    // ids: each takes its ports from a block of its own (below the agents'
    // random range and the kernel's ephemeral ports), so that two of them do
    // not look at the same port in the instant between looking and binding.
    static int next = 0;
    const int block = 3000 + static_cast<int>(::getpid() % 250) * 8;
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        int port = block + (next++ % 8);
        if (Sip::probePort(Sip::ProbeTransport::Tcp, address, port) == 0 &&
            Sip::probePort(Sip::ProbeTransport::Udp, address, port) == 0)
            return port;
    }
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

FakeSipService::FakeSipService(Options options) : mOptions(std::move(options))
{
    for (int attempt = 0;; ++attempt)
    {
        mPort = mOptions.port ? mOptions.port : freePort(mOptions.bindAddress);
        Sip::StackConfig config;
        config.bindAddress = mOptions.bindAddress;
        config.sipPort = mPort;
        config.serverMethods = {"REGISTER"};
        try
        {
            mStack = std::make_unique<Sip::Stack>(config);
            break;
        }
        catch (const Sip::TransportException&)
        {
            // A free port taken by a parallel test before we bound it.
            if (mOptions.port || attempt > 5)
                throw;
        }
    }
    mStack->setServerRequestHandler("REGISTER", this);
    mStack->setInviteSessionHandler(this);
    mStack->setDefaultFrom(vx::NameAddr(vx::Uri(sharingUri())));
    mStack->setContactUser(mOptions.sharingAccount);
    mThread = std::thread([this] { run(); });
}

FakeSipService::~FakeSipService()
{
    mStop = true;
    if (mThread.joinable())
        mThread.join();
    mStack.reset();
}

std::string FakeSipService::uri() const
{
    return "sip:" + mOptions.bindAddress + ":" + std::to_string(mPort);
}

void FakeSipService::run()
{
    while (!mStop)
    {
        try
        {
            std::deque<std::function<void()>> jobs;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                jobs.swap(mJobs);
            }
            for (auto& job : jobs)
                job();
            if (!mStack->process())
                mStack->waitForEvent(20);
        }
        catch (const std::exception&)
        {
            // A request that could not be answered; the next one may be.
        }
    }
}

void FakeSipService::setVersion(const std::string& version)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mVersion = version;
}

void FakeSipService::failNext(int code, int count, int retryAfter)
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (int i = 0; i < count; ++i)
        mFailures.emplace_back(code, retryAfter);
}

void FakeSipService::failAlways(int code)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFailAlways = code;
}

void FakeSipService::setSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSilent = silent;
}

void FakeSipService::setMaxExpires(int seconds)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mMaxExpires = seconds;
}

void FakeSipService::setPassword(const std::string& user, const std::string& password)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mOptions.users[user] = password;
}

int FakeSipService::registerCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRegisterCount;
}

std::vector<int> FakeSipService::answers() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mAnswers;
}

std::vector<SipMessage> FakeSipService::registers() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRegisters;
}

std::vector<FakeSipService::Binding> FakeSipService::bindings(const std::string& aor) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mBindings.find(aor);
    return it == mBindings.end() ? std::vector<Binding>() : it->second;
}

bool FakeSipService::waitForRegisters(int count, int ms) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mCondition.wait_for(lock, std::chrono::milliseconds(ms), [&] { return mRegisterCount >= count; });
}

std::string FakeSipService::challenge(bool stale)
{
    std::string nonce = randomHex(16);
    mNonces[nonce] = true;
    return "Digest realm=\"" + mOptions.realm + "\", nonce=\"" + nonce + "\", algorithm=MD5, qop=\"auth\"" +
           (stale ? ", stale=true" : "");
}

void FakeSipService::expireNonces()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mNonces.clear();
}

bool FakeSipService::authorized(const SipMessage& request, bool& stale)
{
    stale = false;
    const char* header = mOptions.challengeCode == 407 ? "Proxy-Authorization" : "Authorization";
    for (const std::string& value : request.headerValues(header))
    {
        auto p = digestParams(value);
        if (p["realm"] != mOptions.realm)
            continue;
        if (!mNonces.count(p["nonce"]))
        {
            stale = !p["nonce"].empty();
            continue;
        }
        auto user = mOptions.users.find(p["username"]);
        if (user == mOptions.users.end())
            continue;
        std::string ha1 = vx::md5Hex(p["username"] + ":" + mOptions.realm + ":" + user->second);
        std::string ha2 = vx::md5Hex(request.method() + ":" + p["uri"]);
        std::string expected = p.count("qop")
                                   ? vx::md5Hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":" +
                                                p["qop"] + ":" + ha2)
                                   : vx::md5Hex(ha1 + ":" + p["nonce"] + ":" + ha2);
        if (expected == p["response"])
            return true;
    }
    return false;
}

void FakeSipService::onRequest(Sip::ServerRequestHandle h, const SipMessage& request)
{
    std::unique_lock<std::mutex> lock(mMutex);
    ++mRegisterCount;
    mRegisters.push_back(request);
    mCondition.notify_all();

    auto answer = [&](int code, const Sip::HeaderList& headers = {}) {
        mAnswers.push_back(code);
        lock.unlock();
        h.respond(code, std::string(), headers);
    };

    if (mSilent)
        return;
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
        Sip::HeaderList headers;
        if (retryAfter > 0)
            headers.emplace_back("Retry-After", std::to_string(retryAfter));
        answer(code, headers);
        return;
    }
    bool stale = false;
    if (mOptions.requireAuth && !authorized(request, stale))
    {
        const char* name = mOptions.challengeCode == 407 ? "Proxy-Authenticate" : "WWW-Authenticate";
        answer(mOptions.challengeCode, {{name, challenge(stale)}});
        return;
    }

    std::string aor = request.to().uri().toString();
    auto& list = mBindings[aor];
    for (const std::string& value : request.headerValues("Contact"))
    {
        if (trim(value) == "*")
        {
            list.clear();
            continue;
        }
        auto contact = vx::NameAddr::tryParse(value);
        if (!contact)
            continue;
        int expires = expiresOf(*contact, request);
        if (mMaxExpires > 0 && expires > mMaxExpires)
            expires = mMaxExpires;
        std::string uri = contact->uri().toString();
        list.erase(std::remove_if(list.begin(), list.end(), [&](const Binding& b) { return b.contact == uri; }),
                   list.end());
        if (expires > 0)
            list.push_back(Binding{uri, expires});
    }
    Sip::HeaderList headers;
    for (const Binding& b : list)
        headers.emplace_back("Contact", "<" + b.contact + ">;expires=" + std::to_string(b.expires));
    if (!mVersion.empty())
        headers.emplace_back("X-vemvox-version", mVersion);
    answer(200, headers);
}

// --- the desktop-sharing proxy ---------------------------------------------------------

std::string FakeSipService::sharingUri() const
{
    return "sip:" + mOptions.sharingAccount + "@" + mOptions.realm;
}

void FakeSipService::post(std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mJobs.push_back(std::move(job));
}

void FakeSipService::setSharingAnswer(const std::string& sdp, int code)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSharingAnswer = sdp;
    mSharingCode = code;
}

int FakeSipService::inviteToSharing(const std::string& target, const std::string& sdp)
{
    int id;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        id = ++mNextDialog;
        mDialogOrder.push_back(id);
        mDialogs[id];
    }
    post([this, id, target, sdp] {
        auto h = mStack->makeInvite(vx::NameAddr(target), Sip::Contents{"application/sdp", sdp});
        std::lock_guard<std::mutex> lock(mMutex);
        mHandles[id] = h;
    });
    return id;
}

void FakeSipService::reofferSharing(int dialog, const std::string& sdp)
{
    post([this, dialog, sdp] {
        Sip::InviteSessionHandle h;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            h = mHandles[dialog];
        }
        if (h.isValid())
            h.provideOffer(Sip::Contents{"application/sdp", sdp});
    });
}

void FakeSipService::endSharing(int dialog)
{
    post([this, dialog] {
        Sip::InviteSessionHandle h;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            h = mHandles[dialog];
        }
        if (h.isValid())
            h.end();
    });
}

std::vector<int> FakeSipService::sharingDialogs() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDialogOrder;
}

FakeSipService::SharingDialog FakeSipService::sharing(int dialog) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mDialogs.find(dialog);
    return it == mDialogs.end() ? SharingDialog() : it->second;
}

int FakeSipService::dialogOf(const Sip::InviteSessionHandle& h) const
{
    for (const auto& [id, handle] : mHandles)
        if (handle == h)
            return id;
    return 0;
}

void FakeSipService::onNewSession(Sip::ServerInviteSessionHandle h, const Sip::Contents& offer,
                                  const SipMessage& invite)
{
    auto uri = vx::Uri::tryParse(invite.requestUri());
    std::unique_lock<std::mutex> lock(mMutex);
    if (!uri || uri->user() != mOptions.sharingAccount)
    {
        lock.unlock();
        h.reject(404);
        return;
    }
    const int id = ++mNextDialog;
    mDialogOrder.push_back(id);
    mDialogs[id].request = offer.body;
    mHandles[id] = h;
    const std::string answer = mSharingAnswer;
    const int code = mSharingCode;
    lock.unlock();
    if (code != 200 || answer.empty())
        h.reject(code == 200 ? 488 : code);
    else
        h.accept(Sip::Contents{"application/sdp", answer});
}

void FakeSipService::onOffer(Sip::InviteSessionHandle h, const SipMessage&, const Sip::Contents&)
{
    // A new request's offer was answered as it came; the agent never offers
    // again in a sharing dialog.
    if (h.hasPendingOffer())
        h.rejectOffer(488);
}

void FakeSipService::onConnected(Sip::InviteSessionHandle h, const SipMessage& msg)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (int id = dialogOf(h))
    {
        mDialogs[id].connected = true;
        mDialogs[id].finalCode = msg.statusCode();
    }
}

void FakeSipService::onAnswer(Sip::InviteSessionHandle h, const SipMessage&, const Sip::Contents& answer)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (int id = dialogOf(h))
        mDialogs[id].answers.push_back(answer.body);
}

void FakeSipService::onOfferRejected(Sip::InviteSessionHandle h, const SipMessage& response)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (int id = dialogOf(h))
        mDialogs[id].offerRefusals.push_back(response.statusCode());
}

void FakeSipService::onTerminated(Sip::InviteSessionHandle h, Sip::InviteEndReason, const SipMessage& msg)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (int id = dialogOf(h))
    {
        mDialogs[id].ended = true;
        if (mDialogs[id].finalCode == 0 && msg.isResponse())
            mDialogs[id].finalCode = msg.statusCode();
    }
}

} // namespace vxtest
