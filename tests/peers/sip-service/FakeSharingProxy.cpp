// The fake SIP service as the desktop-sharing proxy: its account answers the
// sharing requests agents send it, and it invites agents and sends them new
// member lists within the dialogs, the way the maker's proxy does.

#include "tests/peers/sip-service/FakeSipService.h"

#include "base/Uri.h"

#include <openssl/evp.h>

#include <unistd.h>

#include <memory>
#include <random>
#include <sstream>

namespace vxtest {

namespace {

// The URI inside a Contact header's value.
std::string contactUri(const std::string& value)
{
    // With angle brackets, parameters after them are dropped and those inside are kept. Without
    // them the value is cut at its first semicolon, so "sip:a@h:5070;expires=60" gives
    // "sip:a@h:5070".
    const auto open = value.find('<');
    const auto close = value.find('>', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos)
        return value.substr(0, value.find(';'));
    return value.substr(open + 1, close - open - 1);
}

// The values of the attribute `name` ("a=name:value") within the sharing line
// ("m=application ... VNC/VEMVOX") of a description, in order; `found` tells
// whether there is such a line.
std::vector<std::string> sharingValues(const std::string& sdp, const std::string& name, bool* found = nullptr)
{
    std::vector<std::string> values;
    std::istringstream in(sdp);
    std::string line;
    bool inLine = false;
    if (found)
        *found = false;
    while (std::getline(in, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("m=", 0) == 0)
        {
            // 11 is the length of " VNC/VEMVOX". Each m= line sets inLine afresh, so attributes of
            // other media and those before the first m= line are ignored.
            inLine = line.rfind("m=application ", 0) == 0 && line.size() > 11 &&
                     line.compare(line.size() - 11, 11, " VNC/VEMVOX") == 0;
            if (inLine && found)
                *found = true;
        }
        else if (inLine && line.rfind("a=" + name + ":", 0) == 0)
            values.push_back(line.substr(name.size() + 3));
    }
    return values;
}

// The session password in the form the clients expect: AES-128-CBC (zero
// vector) over the text in a zero-filled 128-byte block, as hexadecimal.
std::string sessionKeyFor(const std::string& password, const std::string& keyHex)
{
    unsigned char key[16];
    // A key of another length than 32, or one with a pair of digits that does not parse, gives an
    // empty string, which brokerRequest turns into a 500.
    if (keyHex.size() != 32)
        return std::string();
    for (int i = 0; i < 16; ++i)
    {
        unsigned value = 0;
        if (std::sscanf(keyHex.c_str() + 2 * i, "%2x", &value) != 1)
            return std::string();
        key[i] = static_cast<unsigned char>(value);
    }
    // At most 127 characters are copied, so at least one zero byte follows the text.
    unsigned char block[128] = {};
    std::copy(password.begin(), password.begin() + static_cast<long>(std::min<std::size_t>(password.size(), 127)),
              block);
    unsigned char out[128 + 16];
    const unsigned char iv[16] = {};
    int len = 0, last = 0;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Padding is off because 128 bytes are already eight whole AES blocks; the result is 128
    // bytes, written as 256 digits.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 || EVP_EncryptUpdate(ctx.get(), out, &len, block, 128) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + len, &last) != 1)
        return std::string();
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < len + last; ++i)
    {
        hex += digits[out[i] >> 4];
        hex += digits[out[i] & 15];
    }
    return hex;
}

// A VNC password (at most 8 characters count) nobody can guess.
std::string sessionPassword()
{
    static const char letters[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device random;
    std::string text;
    // The divisor below leaves out the terminating zero of the array, so that it cannot be drawn.
    for (int i = 0; i < 8; ++i)
        text += letters[random() % (sizeof letters - 1)];
    return text;
}

} // namespace

std::string FakeSipService::sharingUri() const
{
    return "sip:" + mOptions.sharingAccount + "@" + mOptions.realm;
}

void FakeSipService::setSharingAnswer(const std::string& sdp, int code)
{
    // Used for the INVITEs that come later. It has no effect while mOptions.sharingKey is set,
    // since onInvite then hands the request to brokerRequest.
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
    // An unknown number gives a default SharingDialog. Otherwise the view is copied under the
    // lock, so the caller holds a snapshot that does not change with the call.
    auto it = mSharing.find(dialog);
    return it == mSharing.end() ? SharingDialog() : it->second->view;
}

// A request to the sharing account gets a number and an entry in mSharing whether it is accepted
// or refused, so a test can see the outcome through sharing(). Requests within a dialog and those
// for another user are answered without an entry.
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
    // Seen from our side, the caller's To is the local party and its From the remote one. The tag
    // is made before the answer because the answer and our later requests must carry the same one.
    c->local = request.header("To").value_or("") + ";tag=" + tag;
    c->remote = request.header("From").value_or("");
    c->target = contactUri(request.header("Contact").value_or(""));
    if (!mOptions.sharingKey.empty())
    {
        // The number is fixed first because the broker keeps it as requestDialog. Moving the
        // unique_ptr afterwards leaves the SharingCall itself at its address.
        const int id = ++mNextSharing;
        brokerRequest(request, from, *c, id);
        mSharingOrder.push_back(id);
        mSharing[id] = std::move(c);
        return;
    }
    // A code of 200 without a description to send becomes 488; another code is sent as it was set.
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

// Matches by Call-ID alone; false means that the BYE belongs to no sharing dialog. In a brokered
// session the other party's dialog is ended as well, and the id passed to endBrokered names the
// one that needs no BYE any more.
bool FakeSipService::onSharingBye(const SipText& request, const Peer& from)
{
    for (auto& [id, c] : mSharing)
        if (c->callId == request.callId())
        {
            c->view.ended = true;
            respond(request, from, 200);
            if (c->brokered)
                endBrokered(c->brokered, id);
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
    // The entry is stored before the INVITE goes out. The callback in sendInDialog keeps a bare
    // pointer to the SharingCall, so an entry must not be erased while one of its requests is
    // open.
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
    // A BYE needs an established dialog. For one still ringing nothing is sent; in a brokered
    // session onFinal ends it if it is accepted later.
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
    // Before the dialog is connected, an INVITE opens it, and a refusal or silence (recorded as
    // 408) ends it. Afterwards an INVITE is a re-offer: a refusal only goes to offerRefusals,
    // silence changes nothing, and the dialog lives on.
    const bool initial = method == "INVITE" && !c.view.connected;
    SharingCall* call = &c;
    sendRequest(r, c.target, [this, call, method, initial](const SipText* response) {
        // The dialog counts as ended whatever the BYE's answer is, even when none comes.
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
                if (call->onFinal)
                    call->onFinal(408);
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
                // The answer's To adds the other side's tag, and its Contact is where later
                // requests go; a re-INVITE or BYE needs both to reach this dialog.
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
        if (initial && call->onFinal)
            call->onFinal(response->code);
    });
}

// Checks the request, starts a relay, accepts the requester and then invites the other user, which
// gives two dialogs joined by one BrokeredSharing. Every refusal has to come before the 200,
// because refuse sends a final answer to the same request.
void FakeSipService::brokerRequest(const SipText& request, const Peer& from, SharingCall& c, int id)
{
    auto refuse = [&](int code) {
        respond(request, from, code);
        c.view.finalCode = code;
        c.view.ended = true;
    };
    bool found = false;
    const auto hosts = sharingValues(request.body, "share_host", &found);
    const auto invitees = sharingValues(request.body, "invitee");
    const std::string requester = aorOf(request.header("From").value_or(""));
    // Only a signed-in user asks, from where it signed in, for a session
    // with one other signed-in user, one of the two showing its desktop.
    bool signedIn = false;
    if (auto contact = vx::Uri::tryParse(c.target))
        for (const Binding& b : bindings(requester))
            if (auto bound = vx::Uri::tryParse(b.contact))
                signedIn |= bound->host() == contact->host() && bound->port() == contact->port() &&
                            contact->host() == from.host;
    if (!found || hosts.empty() || invitees.size() != 1)
        return refuse(488);
    if (!signedIn)
        return refuse(403);
    const std::string invitee = invitees.front();
    const auto inviteeBindings = bindings(aorOf(invitee));
    // When A invites B, share_host may name A or B. Naming a third user, or A inviting itself,
    // gives 488.
    if (aorOf(invitee) == requester || (aorOf(hosts.front()) != requester && aorOf(hosts.front()) != aorOf(invitee)))
        return refuse(488);
    if (inviteeBindings.empty())
        return refuse(480);

    auto s = std::make_unique<BrokeredSharing>();
    s->relay = std::make_unique<SharingRelay>();
    if (!s->relay->start(mOptions.bindAddress))
        return refuse(500);
    s->sessionId = randomToken(6);
    s->key = sessionKeyFor(sessionPassword(), mOptions.sharingKey);
    if (s->key.empty())
        return refuse(500);
    s->shareHost = hosts.front();
    s->requester = requester;
    // The requester as it names itself, when it does.
    s->requesterText = aorOf(s->shareHost) == requester ? s->shareHost : requester;
    s->invitee = invitee;
    s->requestDialog = id;
    const bool requesterShows = aorOf(s->shareHost) == requester;
    // The party that shows its desktop gets the server port and the other the viewer port: when A
    // asks to see B's desktop, A gets viewerPort and B gets serverPort.
    const int requesterPort = requesterShows ? s->relay->serverPort() : s->relay->viewerPort();
    const int inviteePort = requesterShows ? s->relay->viewerPort() : s->relay->serverPort();
    const int session = ++mNextBrokered;
    // Links the requester's dialog to the session so that its BYE reaches endBrokered;
    // onSharingBye takes zero as no session.
    c.brokered = session;

    // The requester learns the session's key and its own port at once.
    SipText tagged = request;
    tagged.set("To", c.local);
    respond(tagged, from, 200, std::string(),
            {{"Contact", "<sip:" + mOptions.sharingAccount + "@" + mOptions.bindAddress + ":" +
                             std::to_string(mPort) + ">"}},
            brokeredOffer(*s, requesterPort, {}, {}), "application/sdp");
    c.view.connected = true;
    c.view.finalCode = 200;

    // The invitation: from the proxy, naming the requester as the one who
    // joined (the owner) and the invitee as the one invited.
    auto call = std::make_unique<SharingCall>();
    call->callId = randomToken(8) + "@" + mOptions.bindAddress;
    call->local = "<" + sharingUri() + ">;tag=" + randomToken(4);
    call->remote = "<" + invitee + ">";
    call->target = inviteeBindings.back().contact;
    call->brokered = session;
    const int inviteId = ++mNextSharing;
    s->inviteDialog = inviteId;
    // Runs when the invitation is answered or times out. It looks the session up by number instead
    // of holding a pointer, and over tells it whether the session ended in the meantime.
    call->onFinal = [this, session, inviteId](int code) {
        auto it = mBrokered.find(session);
        if (it == mBrokered.end())
            return;
        BrokeredSharing& b = *it->second;
        if (b.over)
        {
            // Accepted after the requester left: that dialog ends at once.
            if (code < 300)
                endSharing(inviteId);
            return;
        }
        // The requester hears who joined, or that no one is left.
        const int requestDialog = b.requestDialog;
        if (code < 300)
            reofferSharing(requestDialog, brokeredOffer(b, 0, {}, {b.invitee, b.requesterText}));
        else
        {
            // An offer without joined lines tells the requester that nobody came. With over set,
            // endBrokered returns at once when the requester's BYE follows.
            reofferSharing(requestDialog, brokeredOffer(b, 0, {}, {}));
            b.over = true;
            b.relay->stopSoon();
        }
    };
    SharingCall& invitation = *call;
    mSharingOrder.push_back(inviteId);
    mSharing[inviteId] = std::move(call);
    mBrokered[session] = std::move(s);
    // s is empty after the move, so the session is read back from the map.
    const BrokeredSharing& b = *mBrokered[session];
    sendInDialog(invitation, "INVITE", brokeredOffer(b, inviteePort, {invitee}, {b.requesterText}));
}

std::string FakeSipService::brokeredOffer(const BrokeredSharing& s, int port, const std::vector<std::string>& invitees,
                                          const std::vector<std::string>& joined) const
{
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 " + mOptions.bindAddress + "\r\ns=-\r\nc=IN IP4 " + mOptions.bindAddress +
                      "\r\nt=0 0\r\n";
    // A re-offer's port is that of the party's first offer.
    if (port == 0)
        port = aorOf(s.shareHost) == s.requester ? s.relay->serverPort() : s.relay->viewerPort();
    sdp += "m=application " + std::to_string(port) + " VNC/VEMVOX\r\n";
    sdp += "a=session-id:" + s.sessionId + "\r\n";
    sdp += "a=share_host:" + s.shareHost + "\r\n";
    for (const auto& i : invitees)
        sdp += "a=invitee:" + i + "\r\n";
    for (const auto& j : joined)
        sdp += "a=joined:" + j + "\r\n";
    sdp += "a=session-key:" + s.key + "\r\n";
    return sdp;
}

void FakeSipService::endBrokered(int session, int by)
{
    auto it = mBrokered.find(session);
    if (it == mBrokered.end() || it->second->over)
        return;
    BrokeredSharing& s = *it->second;
    // Set first: a second BYE then does nothing here, and an invitation accepted later finds the
    // session over and is ended by onFinal.
    s.over = true;
    // The other party's dialog ends too (one still ringing ends when it is
    // answered, above); the data path a moment later, once they know.
    s.relay->stopSoon();
    for (int dialog : {s.requestDialog, s.inviteDialog})
        if (dialog != by)
            endSharing(dialog);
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
    // The answer's To has the other side's tag, which c.remote still lacks after a first INVITE,
    // since the callback updates it only after this ACK.
    a.add("To", response.header("To").value_or(c.remote));
    a.add("Call-ID", c.callId);
    // An ACK repeats the number of the INVITE it confirms, so it comes from the response and does
    // not advance c.cseq.
    a.add("CSeq", std::to_string(response.cseqNumber()) + " ACK");
    auto uri = vx::Uri::tryParse(a.uri);
    if (!uri)
        return;
    // An address without a port goes to 5060, SIP's default port over UDP.
    sendText(a.toString(), Peer{uri->host(), uri->port() ? uri->port() : 5060, -1});
}

} // namespace vxtest
