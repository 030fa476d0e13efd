#pragma once

// The agent's records of file transfers and of desktop sharing: what ties an
// invite session to its file or sharing session. Private to the agent's sources
// (UserAgent.cpp, UserAgentFiles.cpp, UserAgentSharing.cpp).

#include "velmar/useragent/CallRecords.h"
#include "velmar/useragent/media/IAudioMediaChannel.h"
#include "velmar/useragent/session/FileTransferSession.h"
#include "velmar/useragent/session/VNCSession.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace Velmar {

// One file transfer, ours or the peer's.
struct FileTransferChannelInfo : ChannelInfoBase
{
    // Our second offer (the one whose answer starts the data) went out.
    bool reOffered = false;
    // We send the file (and listen); the peer receives.
    bool sending = false;
    FileInfo info;

    FileTransferSession* file() const { return static_cast<FileTransferSession*>(session.get()); }
};

// A file offer waiting for the user.
struct IncomingFileSessionData : IncomingSessionData
{
    FileInfo info; // the offer's name (made safe) and size
    // This side refused it: its end is no news to anyone.
    bool refusedHere = false;
};

// A transfer is named by the peer's key and the file's name.
using FileKey = std::pair<std::string, std::string>;

struct UserAgent::Files
{
    explicit Files(const std::string& ownAddress) : factory(ownAddress)
    {
        const auto range = FileTransferSessionFactory::portRange();
        nextSendPort = range.first;
        nextReceivePort = static_cast<std::uint16_t>(range.first + 1);
    }

    FileTransferSessionFactory factory;
    std::map<FileKey, std::unique_ptr<FileTransferChannelInfo>> transfers;
    std::map<FileKey, std::unique_ptr<IncomingFileSessionData>> pending;
    // Where the next channel's port search starts: sending ports even,
    // receiving ports odd, until a search wraps around.
    std::uint16_t nextSendPort = 0;
    std::uint16_t nextReceivePort = 0;
};

// The one desktop-sharing session.
struct VNCChannelInfo : ChannelInfoBase
{
    // Whom the exchange is with, as the client core names the peer: the one
    // invited (or whose desktop we asked for) in our request, the member who
    // asked in an invitation.
    std::string party;
    // The user has been told how the exchange ended (or it needs no telling):
    // its termination only makes the agent ready again.
    bool told = false;

    VNCSession* vnc() const { return static_cast<VNCSession*>(session.get()); }
};

struct UserAgent::Sharing
{
    explicit Sharing(const std::string& ownAddress) : factory(ownAddress) {}

    VNCSessionFactory factory;
    std::unique_ptr<VNCChannelInfo> session;
    // The invitation waiting for the user; none while its peer is empty.
    IncomingSessionData pending;
    bool hangingUp = false;
    // The account of the desktop-sharing proxy (a setting).
    std::string proxy;

    bool hasPending() const { return !pending.peer.empty(); }
    void resetPending() { pending = IncomingSessionData(); }
};

} // namespace Velmar
