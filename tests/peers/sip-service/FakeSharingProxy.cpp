// The fake SIP service as the desktop-sharing proxy: its account answers the
// sharing requests agents send it, and it invites agents and sends them new
// member lists within the dialogs, the way the maker's proxy does.

#include "tests/peers/sip-service/FakeSipService.h"

#include "base/Uri.h"

#include <unistd.h>

namespace vxtest {

namespace {

// The URI inside a Contact header's value.
std::string contactUri(const std::string& value)
{
    const auto open = value.find('<');
    const auto close = value.find('>', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos)
        return value.substr(0, value.find(';'));
    return value.substr(open + 1, close - open - 1);
}

} // namespace

std::string FakeSipService::sharingUri() const
{
    return "sip:" + mOptions.sharingAccount + "@" + mOptions.realm;
}

void FakeSipService::setSharingAnswer(const std::string& sdp, int code)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mSharingAnswer = sdp;
    mSharingCode = code;
}

std::vector<int> FakeSipService::sharingDialogs() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mSharingOrder;
}

FakeSipService::SharingDialog FakeSipService::sharing(int dialog) const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto it = mSharing.find(dialog);
    return it == mSharing.end() ? SharingDialog() : it->second->view;
}

void FakeSipService::onInvite(const SipText& request, const Peer& from)
{
    auto uri = vx::Uri::tryParse(request.uri);
    if (!request.addressParam("To", "tag").empty())
    {
        // Agents never offer again within a sharing dialog.
        respond(request, from, 488);
        return;
    }
    if (!uri || uri->user() != mOptions.sharingAccount)
    {
        respond(request, from, 404);
        return;
    }
    auto c = std::make_unique<SharingCall>();
    c->view.request = request.body;
    c->callId = request.callId();
    const std::string tag = randomToken(4);
    c->local = request.header("To").value_or("") + ";tag=" + tag;
    c->remote = request.header("From").value_or("");
    c->target = contactUri(request.header("Contact").value_or(""));
    if (mSharingCode != 200 || mSharingAnswer.empty())
    {
        respond(request, from, mSharingCode == 200 ? 488 : mSharingCode);
        c->view.finalCode = mSharingCode == 200 ? 488 : mSharingCode;
        c->view.ended = true;
    }
    else
    {
        // The answer carries our tag, which our own requests in the dialog use.
        SipText tagged = request;
        tagged.set("To", c->local);
        respond(tagged, from, 200, std::string(),
                {{"Contact", "<sip:" + mOptions.sharingAccount + "@" + mOptions.bindAddress + ":" +
                                 std::to_string(mPort) + ">"}},
                mSharingAnswer, "application/sdp");
        c->view.connected = true;
        c->view.finalCode = 200;
    }
    const int id = ++mNextSharing;
    mSharingOrder.push_back(id);
    mSharing[id] = std::move(c);
}

bool FakeSipService::onSharingBye(const SipText& request, const Peer& from)
{
    for (auto& [id, c] : mSharing)
        if (c->callId == request.callId())
        {
            c->view.ended = true;
            respond(request, from, 200);
            return true;
        }
    return false;
}

int FakeSipService::inviteToSharing(const std::string& target, const std::string& sdp)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto c = std::make_unique<SharingCall>();
    c->callId = randomToken(8) + "@" + mOptions.bindAddress;
    c->local = "<" + sharingUri() + ">;tag=" + randomToken(4);
    c->remote = "<" + target + ">";
    c->target = target;
    SharingCall& call = *c;
    const int id = ++mNextSharing;
    mSharingOrder.push_back(id);
    mSharing[id] = std::move(c);
    sendInDialog(call, "INVITE", sdp);
    (void)!::write(mWake[1], "x", 1);
    return id;
}

void FakeSipService::reofferSharing(int dialog, const std::string& sdp)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (auto it = mSharing.find(dialog); it != mSharing.end() && !it->second->view.ended)
        sendInDialog(*it->second, "INVITE", sdp);
}

void FakeSipService::endSharing(int dialog)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (auto it = mSharing.find(dialog); it != mSharing.end() && it->second->view.connected && !it->second->view.ended)
        sendInDialog(*it->second, "BYE", std::string());
}

void FakeSipService::sendInDialog(SharingCall& c, const std::string& method, const std::string& sdp)
{
    SipText r;
    r.request = true;
    r.method = method;
    r.uri = c.target;
    r.add("From", c.local);
    r.add("To", c.remote);
    r.add("Call-ID", c.callId);
    r.add("CSeq", std::to_string(++c.cseq) + " " + method);
    r.add("Contact", "<sip:" + mOptions.sharingAccount + "@" + mOptions.bindAddress + ":" + std::to_string(mPort) + ">");
    if (!sdp.empty())
    {
        r.add("Content-Type", "application/sdp");
        r.body = sdp;
    }
    const bool initial = method == "INVITE" && !c.view.connected;
    SharingCall* call = &c;
    sendRequest(r, c.target, [this, call, method, initial](const SipText* response) {
        if (method == "BYE")
        {
            call->view.ended = true;
            return;
        }
        if (!response)
        {
            if (initial)
            {
                call->view.finalCode = 408;
                call->view.ended = true;
            }
            return;
        }
        ack(*call, *response);
        const bool ok = response->code < 300;
        if (initial)
        {
            call->view.finalCode = response->code;
            if (ok)
            {
                call->remote = response->header("To").value_or(call->remote);
                if (auto contact = response->header("Contact"))
                    call->target = contactUri(*contact);
                call->view.connected = true;
            }
            else
                call->view.ended = true;
        }
        if (ok)
            call->view.answers.push_back(response->body);
        else if (!initial)
            call->view.offerRefusals.push_back(response->code);
    });
}

void FakeSipService::ack(SharingCall& c, const SipText& response)
{
    const bool ok = response.code < 300;
    SipText a;
    a.request = true;
    a.method = "ACK";
    // The ACK of a success is a request of its own; that of a refusal belongs
    // to the INVITE's transaction.
    a.uri = ok ? contactUri(response.header("Contact").value_or("<" + c.target + ">")) : c.target;
    a.add("Via", ok ? "SIP/2.0/UDP " + mOptions.bindAddress + ":" + std::to_string(mPort) + ";branch=z9hG4bK" +
                          randomToken(8) + ";rport"
                    : response.header("Via").value_or(""));
    a.add("Max-Forwards", "70");
    a.add("From", c.local);
    a.add("To", response.header("To").value_or(c.remote));
    a.add("Call-ID", c.callId);
    a.add("CSeq", std::to_string(response.cseqNumber()) + " ACK");
    auto uri = vx::Uri::tryParse(a.uri);
    if (!uri)
        return;
    sendText(a.toString(), Peer{uri->host(), uri->port() ? uri->port() : 5060, -1});
}

} // namespace vxtest
