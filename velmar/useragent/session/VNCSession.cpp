/*
 * Writes and reads the media line that sets up desktop sharing, keeping what the peer says in the
 * session's fields. Invitations are read from the first sharing line and succeed only with a
 * share_host. Offers and answers go through readLine for every media line and succeed only with a
 * session-id. The session relies on its factory to find the line and to supply the user's own
 * address.
 */
#include "velmar/useragent/session/VNCSession.h"

#include "velmar/useragent/session/SdpContentsHelper.h"

namespace Velmar {

namespace {

constexpr const char* kProtocol = "VNC/VEMVOX";

bool valuesOf(const SdpMedium& line, const char* name, std::vector<std::string>& out)
{
    if (!VNCSessionFactory::isSharingLine(line) || !line.exists(name))
        return false;
    // Values are added after whatever out already holds; nothing here clears it.
    for (auto& v : line.values(name))
        out.push_back(v);
    return true;
}

} // namespace

// --- factory -----------------------------------------------------------------------------

ISession* VNCSessionFactory::createSession()
{
    // The session keeps a reference to this factory, so the factory must outlive it.
    return new VNCSession(*this);
}

bool VNCSessionFactory::owns(const ISession* session) const
{
    // Checks the kind only: a session made by another VNCSessionFactory also passes, and a null
    // pointer gives false.
    return dynamic_cast<const VNCSession*>(session) != nullptr;
}

bool VNCSessionFactory::isSharingLine(const SdpMedium& line)
{
    return line.name() == "application" && line.protocol() == kProtocol;
}

const SdpMedium* VNCSessionFactory::findMedium(const SdpContents& sdp) const
{
    for (const auto& m : sdp.media())
        if (isSharingLine(m))
            return &m;
    return nullptr;
}

// --- session -----------------------------------------------------------------------------

bool VNCSession::readInvitation(const SdpContents& sdp)
{
    const SdpMedium* line = mFactory.findMedium(sdp);
    if (!line)
        return false;
    mMediaAddress = remoteAddressOf(sdp, *line);
    mMediaPort = line->port();
    bool ok = false;
    // Only share_host decides the result; the other fields are updated even when it is missing. An
    // empty host or key leaves the earlier value in place.
    if (std::string host = line->firstValue("share_host"); !host.empty())
    {
        mShareHost = host;
        ok = true;
    }
    if (std::string key = line->firstValue("session-key"); !key.empty())
        mSessionKey = key;
    if (line->exists("invitee"))
        mInvitees = line->values("invitee");
    if (line->exists("joined"))
        mOwner = line->firstValue("joined");
    return ok;
}

bool VNCSession::shareHostOf(const SdpContents& sdp, std::string& out) const
{
    const SdpMedium* line = mFactory.findMedium(sdp);
    // On failure out is emptied, so an earlier value does not survive.
    out = line ? line->firstValue("share_host") : std::string();
    return !out.empty();
}

bool VNCSession::sessionKeyOf(const SdpContents& sdp, std::string& out) const
{
    const SdpMedium* line = mFactory.findMedium(sdp);
    out = line ? line->firstValue("session-key") : std::string();
    return !out.empty();
}

bool VNCSession::inviteesOf(const SdpMedium& line, std::vector<std::string>& out)
{
    return valuesOf(line, "invitee", out);
}

bool VNCSession::joinedOf(const SdpMedium& line, std::vector<std::string>& out)
{
    return valuesOf(line, "joined", out);
}

void VNCSession::makeOffer(SdpContents& offer)
{
    // Port, share host and invitees must be set beforehand; a port never set goes out as 0.
    SdpMedium line("application", mPort, kProtocol);
    line.addAttribute("share_host", mShareHost);
    for (const auto& invitee : mInvitees)
        line.addAttribute("invitee", invitee);
    offer.addMedium(line);
}

bool VNCSession::readLine(const SdpContents& sdp, const SdpMedium& line)
{
    if (!VNCSessionFactory::isSharingLine(line) || !line.exists("session-id"))
        return false;
    mSessionId = line.firstValue("session-id");
    mMediaAddress = remoteAddressOf(sdp, line);
    mMediaPort = line.port();
    // Decides the role: with own address A, a share_host of A gives Host and B gives Viewer, while
    // an empty one leaves the role unchanged.
    const std::string host = line.firstValue("share_host");
    // The exact text: an address that differs in letter case is another one.
    if (host == mFactory.ownAddress())
        mRole = Host;
    else if (!host.empty())
        mRole = Viewer;
    return true;
}

bool VNCSession::answerOffer(const SdpContents& offer, SdpContents& answer)
{
    // Each qualifying line gets its own answer line, but the session's fields hold one set of
    // values, so a later line overwrites the session id, address and port of an earlier one.
    bool any = false;
    for (const auto& line : offer.media())
        if (readLine(offer, line))
        {
            answer.addMedium(SdpMedium("application", line.port(), kProtocol));
            any = true;
        }
    return any;
}

bool VNCSession::processAnswer(const SdpContents& answer)
{
    bool any = false;
    // readLine stands before the || so that it runs for every line; the other way round, the first
    // match would keep later lines from being read.
    for (const auto& line : answer.media())
        any = readLine(answer, line) || any;
    return any;
}

} // namespace Velmar
