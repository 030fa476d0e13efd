// Instant messages (MESSAGE outside dialogs, one pager usage per target) and
// the answers to OPTIONS.

#include "velmar/useragent/UserAgent.h"

#include "base/Log.h"
#include "velmar/useragent/Utf8Text.h"
#include "velmar/useragent/sip/Stack.h"

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {

namespace {

constexpr const char* kTextType = "text/plain;charset=UTF-8";
// The largest text sent in one MESSAGE: with its headers the request must stay
// within what a receiving agent takes (64 KiB), over any transport.
constexpr std::size_t kMaxMessageBytes = 60000;

bool isPlainText(const std::string& type)
{
    return type.rfind("text/plain", 0) == 0 && (type.size() == 10 || type[10] == ';');
}

} // namespace

void UserAgent::sendMessage(const std::string& target, const std::string& text)
{
    auto uri = vx::Uri::tryParse(target);
    const std::string key = uri ? aorKey(*uri) : target;
    const char* refusal = !uri || uri->host().empty() ? "not an address"
                          : text.empty()              ? "empty"
                          : text.size() > kMaxMessageBytes ? "too long"
                                                           : nullptr;
    if (refusal)
    {
        WarningLog(<< mAor << " message to " << target << " not sent: " << refusal << " (" << text.size()
                   << " bytes)");
        onMessageFailed(key, text);
        return;
    }
    auto it = mPagers.find(target);
    if (it == mPagers.end() || !it->second.isValid())
    {
        InfoLog(<< mAor << " send message to buddy id: " << target);
        it = mPagers.insert_or_assign(target, mStack->makePagerMessage(vx::NameAddr(*uri))).first;
    }
    // Our side speaks UTF-8; whatever else the text holds is made so first.
    it->second.page(Sip::Contents{kTextType, repairUtf8Text(text)});
}

void UserAgent::onSuccess(Sip::ClientPagerMessageHandle, const SipMessage& response)
{
    InfoLog(<< "Succesfully sent message to target: " << response);
}

void UserAgent::onFailure(Sip::ClientPagerMessageHandle, const SipMessage& response, const Sip::Contents& contents)
{
    InfoLog(<< "Failed to send message to target: " << response);
    if (isPlainText(contents.type))
        onMessageFailed(aorKey(response.remoteParty().uri()), contents.body);
}

void UserAgent::onMessageArrived(Sip::ServerPagerMessageHandle h, const SipMessage& message)
{
    InfoLog(<< "Message arrived: " << message);
    // Messages reach us through the service, which vouches for the sender;
    // one sent straight to our port could claim any From.
    if (!mTrustedSources.count(message.sourceHost()))
    {
        WarningLog(<< "MESSAGE from " << message.sourceHost() << ":" << message.sourcePort()
                   << ", which is not the service, refused");
        h.respond(403, "Not Through The Service");
        return;
    }
    if (!isPlainText(message.contentType()) || message.body().empty())
    {
        InfoLog(<< "Rejecting IM since body not understood");
        h.respond(488, message.body().empty() ? "Empty Message" : std::string());
        return;
    }
    if (message.to().uri() != mAor.uri())
    {
        // Not for this account: refuse it rather than leave the sender waiting.
        h.reject(404);
        return;
    }
    // The sender is who the service says it is when it says so.
    vx::NameAddr sender = message.from();
    if (auto asserted = message.header("P-Asserted-Identity"))
        if (auto parsed = vx::NameAddr::tryParse(*asserted); parsed && !parsed->uri().host().empty())
            sender = *parsed;
    TextRepair repair;
    std::string text = repairUtf8Text(message.body(), &repair);
    if (repair.changed())
        InfoLog(<< "message from " << sender.uri() << ": " << repair.invalidBytes << " invalid bytes and "
                << repair.controlCharacters << " control characters replaced");
    h.accept(200);
    onMessageReceived(aorKey(sender.uri()), text);
}

// --- OPTIONS ---------------------------------------------------------------------------------

void UserAgent::onSuccess(const SipMessage& response)
{
    InfoLog(<< "OPTIONS ok: " << response);
}

void UserAgent::onFailure(const SipMessage& response)
{
    InfoLog(<< "OPTIONS failed: " << response);
}

void UserAgent::onReceivedRequest(Sip::ServerOutOfDialogHandle h, const SipMessage& request)
{
    InfoLog(<< "OPTIONS request: " << request);
    if (!h.answered())
        h.accept(200);
}

} // namespace Velmar
