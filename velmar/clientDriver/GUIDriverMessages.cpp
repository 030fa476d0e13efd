// Instant messages: numbered parts out ("sequence index count text"), parts
// joined per sender on the way in, failures reported with the whole text.

#include "velmar/clientDriver/GUIDriver.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "velmar/useragent/IUserAgent.h"

#include <charconv>

#define VX_SUBSYSTEM ::vx::Log::SM

namespace Velmar {

namespace {

// Bytes of text in one part; a part never splits a UTF-8 character.
constexpr std::size_t kPartBytes = 256;
// What a peer may make the core hold: parts of one message, messages still
// being joined from one sender, and how long an unfinished one is kept.
constexpr int kMaxParts = 64;
constexpr std::size_t kMaxPartialPerSender = 16;
constexpr std::uint64_t kMessageLifeMs = 60000;

// The next number of the header at `pos` (decimal digits, no sign), followed by
// one blank; moves `pos` past the blank.
bool readField(const std::string& text, std::size_t& pos, int& value)
{
    const char* first = text.data() + pos;
    const char* last = text.data() + text.size();
    if (first == last || *first < '0' || *first > '9')
        return false;
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end == last || *end != ' ')
        return false;
    pos = static_cast<std::size_t>(end - text.data()) + 1;
    return true;
}

} // namespace

// Cuts `text` into parts of at most `maxBytes` bytes, each ending on a whole
// UTF-8 character. A byte that starts no valid character counts as one.
std::vector<std::string> splitMessage(const std::string& text, std::size_t maxBytes)
{
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos < text.size())
    {
        std::size_t end = std::min(text.size(), pos + maxBytes);
        if (end < text.size())
        {
            // Step back over continuation bytes to the start of the character
            // that would be cut, unless that leaves nothing.
            std::size_t cut = end;
            while (cut > pos && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
                --cut;
            if (cut > pos)
                end = cut;
        }
        parts.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return parts;
}

void GUIDriver::buildMessageMachine()
{
    using T = GUIDriver;
    auto t = std::make_shared<MachineTable>();
    State* ready = t->state(IMStates::ready);
    t->internal(ready, "sent_im", new IMPredicate(IMEvent::sent));
    t->internal(ready, "received_im", new IMPredicate(IMEvent::received))->actions +=
        std::make_pair(this, &T::onIMReceived);
    t->internal(ready, "send_failed_im", new IMPredicate(IMEvent::sendFailed))->actions +=
        std::make_pair(this, &T::onIMSendFailed);
    mSingletons.push_back(std::make_unique<TableMachine>(MachineTypes::im(), "IM", t));
}

void GUIDriver::pruneMessages()
{
    const std::uint64_t now = vx::Clock::getTimeMs();
    for (auto it = mPendingSent.begin(); it != mPendingSent.end();)
        it = it->second.expires < now ? mPendingSent.erase(it) : std::next(it);
    for (auto s = mPartialReceived.begin(); s != mPartialReceived.end();)
    {
        for (auto it = s->second.begin(); it != s->second.end();)
            it = it->second.expires < now ? s->second.erase(it) : std::next(it);
        s = s->second.empty() ? mPartialReceived.erase(s) : std::next(s);
    }
}

void GUIDriver::sendMessage(const std::string& recipient, const std::string& text)
{
    if (!mUserAgent)
        return;
    pruneMessages();
    const int sequence = mImSequence;
    const std::vector<std::string> parts = splitMessage(text, kPartBytes);
    if (parts.size() > static_cast<std::size_t>(kMaxParts))
    {
        // No receiver would put it together again: say so now instead of
        // sending parts that are dropped at the other end.
        WarningLog(<< "Message to " << recipient << " not sent: " << text.size() << " bytes need " << parts.size()
                   << " parts, more than " << kMaxParts);
        ++mImSequence;
        messageFailed(recipient, text, -1);
        return;
    }
    mPendingSent[sequence] = PendingMessage{text, vx::Clock::getTimeMs() + kMessageLifeMs};
    for (std::size_t i = 0; i < parts.size(); ++i)
        mUserAgent->sendMessage(recipient, std::to_string(sequence) + " " + std::to_string(i) + " " +
                                               std::to_string(parts.size()) + " " + parts[i]);
    ++mImSequence;
}

void GUIDriver::onIMReceived(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                             const Event* event, const State&)
{
    const auto* e = dynamic_cast<const IMEvent*>(event);
    if (!e || e->body.empty())
        return;
    pruneMessages();
    const std::string& text = e->body;
    std::size_t pos = 0;
    int sequence = 0;
    int index = 0;
    int count = 0;
    if (!readField(text, pos, sequence) || !readField(text, pos, index) || !readField(text, pos, count) ||
        pos >= text.size())
    {
        WarningLog(<< "Received not compatible IM from " << e->peer);
        return;
    }
    if (index < 0 || count < 1 || count > kMaxParts || index >= count)
    {
        WarningLog(<< "Received not compatible IM from " << e->peer << ": part " << index << " of " << count);
        return;
    }
    std::string part = text.substr(pos);
    if (count == 1)
    {
        messageReceived(e->peer, part, -1);
        return;
    }
    auto& fromSender = mPartialReceived[e->peer];
    auto it = fromSender.find(sequence);
    const std::uint64_t expires = vx::Clock::getTimeMs() + kMessageLifeMs;
    if (it == fromSender.end())
    {
        if (fromSender.size() >= kMaxPartialPerSender)
        {
            WarningLog(<< "Too many unfinished messages from " << e->peer << "; dropping the oldest");
            auto oldest = fromSender.begin();
            for (auto j = fromSender.begin(); j != fromSender.end(); ++j)
                if (j->second.expires < oldest->second.expires)
                    oldest = j;
            fromSender.erase(oldest);
        }
        PartialMessage m;
        m.expires = expires;
        m.count = count;
        m.parts.emplace(index, std::move(part));
        fromSender.emplace(sequence, std::move(m));
        return;
    }
    PartialMessage& m = it->second;
    m.expires = expires;
    // Parts of one message must agree on their number; a repeated part is ignored.
    if (m.count != count || m.parts.count(index))
        return;
    m.parts.emplace(index, std::move(part));
    if (static_cast<int>(m.parts.size()) < m.count)
        return;
    std::string whole;
    for (const auto& [i, p] : m.parts)
        whole += p;
    fromSender.erase(it);
    if (fromSender.empty())
        mPartialReceived.erase(e->peer);
    messageReceived(e->peer, whole, -1);
}

void GUIDriver::onIMSendFailed(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                               const Event* event, const State&)
{
    const auto* e = dynamic_cast<const IMEvent*>(event);
    if (!e)
        return;
    std::size_t pos = 0;
    int sequence = 0;
    if (!readField(e->body, pos, sequence))
        return;
    auto it = mPendingSent.find(sequence);
    if (it == mPendingSent.end())
        return;
    const std::string whole = it->second.text;
    mPendingSent.erase(it);
    messageFailed(e->peer, whole, -1);
}

} // namespace Velmar
