/*
 * Negotiates one file transfer through offers and answers and runs it over a single channel.
 * makeOffer and answerOffer create the channel through ensureChannel, pointAt gives it the remote
 * address, and processAnswer starts the sending once that has worked. The channel's end reports go
 * to the ChannelListener, which keeps the first one under a lock until takeEnd collects it. The
 * port range is shared by the whole process, while everything else belongs to one session or its
 * factory.
 */
#include "velmar/useragent/session/FileTransferSession.h"

#include "velmar/useragent/filemedia/UdtFileMedia.h"

#include "base/Log.h"
#include "velmar/useragent/IUserAgent.h"
#include "velmar/useragent/filemedia/FileChannelListener.h"
#include "velmar/useragent/filemedia/IFileMediaChannel.h"
#include "velmar/useragent/session/SdpContentsHelper.h"

#include <atomic>
#include <mutex>

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {

namespace {

// Both bounds share one atomic word, so a reader never pairs the lowest port of one range with the
// highest of another. For 8200 and 8500 the word is 8200 * 65536 + 8500 = 537403700.
std::atomic<std::uint32_t> gPortRange{(std::uint32_t{kFilePortLowest} << 16) | kFilePortHighest};

} // namespace

// What the channel reports, kept for the session's owner. Channels call only
// the three end reports.
class FileTransferSession::ChannelListener final : public FileChannelListener
{
public:
    // Keeps the first end only; true when this one was the first.
    bool record(End end, const FileInfo& info)
    {
        // Reports come on the channel's thread while confirmFinished, takeEnd and ended may run on
        // the owner's, so all state here is touched under this lock.
        std::lock_guard<std::mutex> lock(mMutex);
        if (mEnd != End::None)
            return false;
        mEnd = end;
        mInfo = info;
        return true;
    }
    End take(FileInfo& info)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Taking sets a separate flag and leaves mEnd alone, so end() and ended() still answer
        // after the end was handed out.
        if (mTaken || mEnd == End::None)
            return End::None;
        mTaken = true;
        info = mInfo;
        return mEnd;
    }
    End end() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEnd;
    }

    // The transfer id is ignored because each session has its own listener.
    void onFileFinished(const std::string&, const FileInfo& info) override { record(End::Sent, info); }
    void onFileFinishedByPeer(const std::string&, const FileInfo& info) override { record(End::Received, info); }
    void onFileTransferError(const std::string&, const FileInfo& info) override { record(End::Failed, info); }


private:
    mutable std::mutex mMutex;
    End mEnd = End::None;
    bool mTaken = false;
    FileInfo mInfo;
};

// --- factory -----------------------------------------------------------------------------

IFileMediaFactory* FileTransferSessionFactory::mediaFactory() const
{
    // Looked up again at each call, so a factory set later serves the channels created from then
    // on.
    return mMedia ? mMedia : getFileMediaFactory();
}

void FileTransferSessionFactory::setPortRange(std::uint16_t lowest, std::uint16_t highest)
{
    // Only channels created afterwards see the new range, since ensureChannel reads it once per
    // channel.
    gPortRange = (std::uint32_t{lowest} << 16) | highest;
}

std::pair<std::uint16_t, std::uint16_t> FileTransferSessionFactory::portRange()
{
    // Loaded once and then split; two loads could straddle a change made by setPortRange.
    const std::uint32_t r = gPortRange.load();
    return {static_cast<std::uint16_t>(r >> 16), static_cast<std::uint16_t>(r & 0xffff)};
}

ISession* FileTransferSessionFactory::createSession()
{
    // The factory keeps no record of the session, but the session holds a reference to the
    // factory, which must therefore outlive it.
    return new FileTransferSession(*this);
}

bool FileTransferSessionFactory::owns(const ISession* session) const
{
    // Tests the type only: a session made by another factory of this class counts too, and null
    // gives false.
    return dynamic_cast<const FileTransferSession*>(session) != nullptr;
}

const SdpMedium* FileTransferSessionFactory::findMedium(const SdpContents& sdp) const
{
    for (const auto& m : sdp.media())
        if (m.protocol() == "UDT")
            return &m;
    return nullptr;
}

// --- session -----------------------------------------------------------------------------

FileTransferSession::FileTransferSession(FileTransferSessionFactory& factory)
    : mFactory(factory), mListener(std::make_unique<ChannelListener>())
{
}

// Member order alone would destroy the channel before the listener; the explicit reset keeps that
// true if the fields are ever rearranged.
FileTransferSession::~FileTransferSession()
{
    // The channel first: once it is gone it reports nothing to the listener.
    mChannel.reset();
}

void FileTransferSession::setFile(const FileInfo& info)
{
    // Kept here as well, because ensureChannel hands it to a channel that is created later.
    mFile = info;
    if (mChannel)
        mChannel->setFileInfo(info);
}

void FileTransferSession::setTransferId(const std::string& id)
{
    mTransferId = id;
    if (mChannel)
        mChannel->setTransferId(id);
}

FileTransferSession::End FileTransferSession::takeEnd(FileInfo& info)
{
    return mListener->take(info);
}

bool FileTransferSession::ended() const
{
    return mListener->end() != End::None;
}

FileTransferSession::End FileTransferSession::end() const
{
    return mListener->end();
}

bool FileTransferSession::confirmFinished()
{
    // Uses the same first-one-wins record as the channel's reports, so a transfer that has already
    // failed stays failed and this returns false. Without a channel the session's own copy of the
    // file is stored.
    return mListener->record(End::Sent, mChannel ? mChannel->fileInfo() : mFile);
}

bool FileTransferSession::progress(FileProgress& out) const
{
    if (!mChannel)
        return false;
    mChannel->progress(out);
    return true;
}

bool FileTransferSession::progress(UdtTransferStats* stats) const
{
    return mChannel && mChannel->progress(stats);
}

void FileTransferSession::ensureChannel()
{
    if (mChannel)
        return;
    const auto [lowest, highest] = FileTransferSessionFactory::portRange();
    // Goes in as the start of the search and comes back as the port found.
    std::uint16_t port = mPort;
    IFileMediaFactory* media = mFactory.mediaFactory();
    // Only a UdtFileMediaFactory has a relay to switch. With another factory, or with no relay of
    // our own, this stays null and the switching below is skipped.
    auto* files = mFactory.relay() ? dynamic_cast<UdtFileMediaFactory*>(media) : nullptr;
    // The media factory can be shared with other sessions, so its relay is replaced just for this
    // one creation and then put back.
    ExternalTunnel* previous = files ? &files->relay() : nullptr;
    if (files)
        files->setRelay(mFactory.relay());
    try
    {
        mChannel.reset(media->createChannel(mLocalAddress, lowest, highest, &port, mListener.get()));
    }
    catch (...)
    {
        // Without this a failed creation would leave our relay in the shared factory.
        if (files)
            files->setRelay(previous);
        throw;
    }
    if (files)
        files->setRelay(previous);
    // With no channel the port becomes 0, which the file line then shows, and the next call tries
    // again.
    mPort = mChannel ? port : 0;
    if (mChannel)
    {
        mChannel->setFileInfo(mFile);
        if (!mTransferId.empty())
            mChannel->setTransferId(mTransferId);
    }
}

bool FileTransferSession::pointAt(const SdpContents& sdp)
{
    const SdpMedium* line = mFactory.findMedium(sdp);
    if (!line || !mChannel)
        return false;
    const std::string address = remoteAddressOf(sdp, *line);
    // A port such as 0 or 70000 is refused before setRemote, so an unusable line leaves the
    // channel's earlier remote in place.
    if (line->port() <= 0 || line->port() > 65535 || address.empty())
        return false;
    mChannel->setRemote(address, line->port());
    return true;
}

void FileTransferSession::makeOffer(SdpContents& offer)
{
    // Must come first: it replaces the port in mPort, where the search starts, by the one the line
    // has to name.
    ensureChannel();
    SdpMedium line("file", mPort, "UDT");
    line.addAttribute("file_name", mFile.name);
    line.addAttribute("file_size", std::to_string(mFile.size));
    offer.addMedium(line);
}

bool FileTransferSession::answerOffer(const SdpContents& offer, SdpContents& answer)
{
    ensureChannel();
    return answerReOffer(offer, answer);
}

bool FileTransferSession::answerReOffer(const SdpContents& offer, SdpContents& answer)
{
    // An offer whose file line has port 0 names no place to connect to yet;
    // the answer goes all the same, and the next offer points the channel.
    pointAt(offer);
    answer.addMedium(SdpMedium("file", mChannel ? mChannel->localPort() : mPort, "UDT"));
    return true;
}

bool FileTransferSession::processAnswer(const SdpContents& answer)
{
    if (!pointAt(answer))
    {
        WarningLog(<< "No usable file line in the answer for " << mTransferId);
        return false;
    }
    // pointAt succeeds only with a channel, so mChannel is not null here, and its remote is set
    // before sending starts.
    return mChannel->startSending();
}

void FileTransferSession::makeReOffer(SdpContents& offer)
{
    // Creates no channel; without one the line carries port 0, not the search start that mPort may
    // hold.
    offer.addMedium(SdpMedium("file", mChannel ? mChannel->localPort() : 0, "UDT"));
}

} // namespace Velmar
