// The file-transfer side of the agent: a file is offered in an INVITE whose
// description has one file line (name and size); the receiver answers, our
// second offer (re-INVITE) starts its channel, whose answer starts ours; the
// bytes travel over the file channels (filemedia/), directly or through the
// tunnel relay; the receiver says "FINISH" in an INFO and ends the dialog.
// Transfers are named by the pair (peer's key, file name).

#include "velmar/useragent/TransferRecords.h"

#include "base/Log.h"
#include "velmar/useragent/filemedia/FileProgress.h"
#include "velmar/useragent/filemedia/IFileMediaChannel.h"
#include "velmar/useragent/session/SdpContentsHelper.h"
#include "velmar/useragent/sip/Stack.h"

#include <sys/stat.h>

#include <vector>

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {

namespace {

// Offers waiting for the user: a peer cannot fill the table.
constexpr std::size_t kMaxPendingFilesPerPeer = 8;
constexpr std::size_t kMaxPendingFiles = 64;

// The receiver's word that the whole file arrived: this body, nothing else.
constexpr const char* kFinish = "FINISH";

std::string upToParams(const std::string& text)
{
    return text.substr(0, text.find(';'));
}

// The size an offer announces: decimal digits only (at most 18 of them);
// -1 for anything else.
std::int64_t offeredSize(const std::string& text)
{
    if (text.empty() || text.size() > 18)
        return -1;
    std::int64_t size = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return -1;
        size = size * 10 + (c - '0');
    }
    return size;
}

template <class Map>
typename Map::iterator byInvite(Map& map, const Sip::InviteSessionHandle& h)
{
    for (auto it = map.begin(); it != map.end(); ++it)
        if (it->second->invite == h)
            return it;
    return map.end();
}

} // namespace

void UserAgent::setFileMediaFactory(IFileMediaFactory* factory)
{
    mFiles->factory.setMediaFactory(factory);
}

// --- sending --------------------------------------------------------------------------------

void UserAgent::sendFile(const std::string& target, const FileInfo& info)
{
    const std::string peer = upToParams(target);
    const FileKey key{peer, info.name};
    // Two transfers of one name with one peer could not be told apart: the
    // second is refused before anything goes out (the first goes on).
    if (mFiles->transfers.count(key))
    {
        WarningLog(<< "\"" << info.name << "\" is being sent to " << peer << " already; not offered again");
        return;
    }
    FileInfo file = info;
    try
    {
        auto uri = vx::Uri::tryParse(target);
        if (!uri)
            throw Exception("Not a SIP address: " + target, __FILE__, __LINE__);
        if (file.name.empty())
            throw Exception("A file to send needs a name", __FILE__, __LINE__);
        // The file as it is now: its size is what the receiver expects.
        struct stat st{};
        if (::stat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            throw Exception("Not a file that can be sent: " + file.path, __FILE__, __LINE__);
        file.size = static_cast<std::int64_t>(st.st_size);

        auto record = std::make_unique<FileTransferChannelInfo>();
        auto* session = static_cast<FileTransferSession*>(mFiles->factory.createSession());
        record->session.reset(session);
        session->setLocalAddress(callMediaAddress());
        session->setPort(mFiles->nextSendPort);
        session->setFile(file);
        session->setTransferId(peer);
        SdpContents offer;
        initSession(offer, callMediaAddress());
        session->makeOffer(offer);
        if (session->port() == 0)
            throw Exception("User did not get rtp port", __FILE__, __LINE__);
        mFiles->nextSendPort = static_cast<std::uint16_t>(session->port() + 2);

        record->peer = peer;
        record->info = file;
        record->sending = true;
        record->invite = mStack->makeInvite(vx::NameAddr(*uri), toContents(offer), true);
        record->callId = record->invite.callId();
        record->placing = true;
        InfoLog(<< "offering \"" << file.name << "\" (" << file.size << " bytes) to " << target << " call-id "
                << record->callId);
        mFiles->transfers[key] = std::move(record);
    }
    catch (const std::exception& e)
    {
        InfoLog(<< "Caught: " << e.what());
        // Nothing went out: the user hears that the offer failed.
        onFileFailed(peer, file);
    }
}

// --- receiving ------------------------------------------------------------------------------

void UserAgent::acceptFile(const std::string& peer, const FileInfo& info)
{
    const FileKey key{upToParams(peer), info.name};
    auto it = mFiles->pending.find(key);
    if (it == mFiles->pending.end())
        return;
    FileInfo file = it->second->info;
    file.saveName = info.saveName;
    file.savePath = info.savePath;
    try
    {
        IncomingFileSessionData& in = *it->second;
        auto record = std::make_unique<FileTransferChannelInfo>();
        record->invite = in.invite;
        record->callId = in.invite.callId();
        record->peer = key.first;
        record->info = file;
        record->dialog = true;
        record->incoming = true;
        auto* session = static_cast<FileTransferSession*>(mFiles->factory.createSession());
        record->session.reset(session);
        session->setLocalAddress(callMediaAddress());
        session->setPort(mFiles->nextReceivePort);
        session->setFile(file);
        session->setTransferId(key.first);
        SdpContents answer;
        initSession(answer, callMediaAddress());
        if (!in.offer || !session->answerOffer(*in.offer, answer))
            throw Exception("No file line in the offer", __FILE__, __LINE__);
        if (session->port() == 0)
            throw Exception("User did not get udt port", __FILE__, __LINE__);
        mFiles->nextReceivePort = static_cast<std::uint16_t>(session->port() + 2);
        Sip::ServerInviteSessionHandle h = in.invite;
        h.accept(toContents(answer));
        InfoLog(<< "accepted \"" << file.name << "\" from " << key.first);
        mFiles->pending.erase(it);
        mFiles->transfers[key] = std::move(record);
    }
    catch (const std::exception& e)
    {
        InfoLog(<< "Caught: " << e.what());
        // The offer cannot be taken: it is refused, and the user hears that
        // the transfer failed rather than waiting for it.
        auto again = mFiles->pending.find(key);
        if (again != mFiles->pending.end())
        {
            again->second->refusedHere = true;
            Sip::ServerInviteSessionHandle h = again->second->invite;
            try
            {
                if (h.isValid())
                    h.reject(500);
            }
            catch (const std::exception& e2)
            {
                InfoLog(<< "Caught: " << e2.what());
            }
            mFiles->pending.erase(key);
        }
        onFileTransferError(key.first, file);
    }
}

void UserAgent::rejectFile(const std::string& key, int code)
{
    for (auto& [k, in] : mFiles->pending)
        if (k.first + k.second == key)
        {
            FileInfo info = in->info;
            std::string peer = k.first;
            rejectFile(peer, info, code);
            return;
        }
}

void UserAgent::rejectFile(const std::string& peer, const FileInfo& info, int code)
{
    const FileKey key{upToParams(peer), info.name};
    auto it = mFiles->pending.find(key);
    if (it == mFiles->pending.end())
        return;
    InfoLog(<< mAor << " refusing \"" << info.name << "\" from " << key.first << " with " << code);
    it->second->refusedHere = true;
    Sip::ServerInviteSessionHandle h = it->second->invite;
    try
    {
        // The entry goes when the session's end is reported (within this call).
        if (h.isValid())
            h.reject(code);
    }
    catch (const std::exception& e)
    {
        InfoLog(<< "Caught: " << e.what());
    }
    mFiles->pending.erase(key);
}

void UserAgent::sendFileProvisional(const std::string& peer, const FileInfo& info)
{
    const FileKey key{upToParams(peer), info.name};
    auto it = mFiles->pending.find(key);
    if (it == mFiles->pending.end())
        return;
    InfoLog(<< mAor << " send file provisional response ");
    try
    {
        it->second->invite.provisional(180);
    }
    catch (const std::exception& e)
    {
        // The offer went away meanwhile: for the user it was withdrawn.
        InfoLog(<< "Caught: " << e.what());
        FileInfo file = it->second->info;
        rejectFile(key.first, file, 400);
        onFileCancelledByPeer(key.first, file);
    }
}

void UserAgent::refusePendingFiles()
{
    std::vector<FileKey> keys;
    for (const auto& [key, in] : mFiles->pending)
        keys.push_back(key);
    for (const auto& key : keys)
    {
        auto it = mFiles->pending.find(key);
        if (it == mFiles->pending.end())
            continue;
        if (it->second->invite.isValid())
            rejectFile(key.first, it->second->info, 480);
        else
            mFiles->pending.erase(it);
    }
}

// --- ending -----------------------------------------------------------------------------------

namespace {

// Ends a transfer's dialog; true when the record can go at once.
bool cancelTransfer(FileTransferChannelInfo& r, const vx::NameAddr& aor, bool& toReady)
{
    toReady = false;
    if (r.connected())
    {
        InfoLog(<< aor << " cancel an active file transfer " << r.peer << " \"" << r.info.name << "\"");
        r.invite.end();
        return false;
    }
    if (r.placing)
    {
        if (r.invite.isValid())
            r.invite.end();
        r.placing = false;
        if (!r.dialog)
        {
            toReady = true;
            return true;
        }
    }
    return false;
}

} // namespace

void UserAgent::cancelFile(const std::string& peer, const FileInfo& info)
{
    const FileKey key{upToParams(peer), info.name};
    auto it = mFiles->transfers.find(key);
    if (it == mFiles->transfers.end())
        return;
    bool toReady = false;
    bool gone = false;
    try
    {
        gone = cancelTransfer(*it->second, mAor, toReady);
    }
    catch (const std::exception& e)
    {
        InfoLog(<< "Caught: " << e.what());
    }
    if (!gone)
        return;
    try
    {
        mFiles->transfers.erase(it);
    }
    catch (const std::exception& e)
    {
        InfoLog(<< "Caught: " << e.what());
    }
    if (toReady)
        onFileToReady(key.first, info);
}

void UserAgent::cancelAllFiles()
{
    std::vector<FileKey> keys;
    for (const auto& [key, r] : mFiles->transfers)
        keys.push_back(key);
    for (const auto& key : keys)
    {
        auto it = mFiles->transfers.find(key);
        if (it == mFiles->transfers.end())
            continue;
        FileInfo info = it->second->info;
        cancelFile(key.first, info);
    }
}

void UserAgent::finishFile(const std::string& peer, const FileInfo& info)
{
    auto it = mFiles->transfers.find(FileKey{upToParams(peer), info.name});
    if (it == mFiles->transfers.end())
        return;
    try
    {
        if (it->second->invite.isValid())
            it->second->invite.info(Sip::Contents{"text/plain", kFinish});
    }
    catch (const std::exception& e)
    {
        InfoLog(<< "Caught: " << e.what());
    }
}

void UserAgent::onInfo(Sip::InviteSessionHandle h, const SipMessage& msg)
{
    // Every INFO is answered 200 by the stack; only the receiver's exact word
    // ends a transfer we send.
    auto it = byInvite(mFiles->transfers, h);
    if (it == mFiles->transfers.end())
        return;
    FileTransferChannelInfo& r = *it->second;
    if (!r.sending || msg.body() != kFinish)
    {
        InfoLog(<< "INFO in the transfer of \"" << r.info.name << "\" with " << r.peer << " ignored: " << msg.brief());
        return;
    }
    if (r.file()->confirmFinished())
        InfoLog(<< r.peer << " has received \"" << r.info.name << "\"");
}

void UserAgent::deliverFileEnds()
{
    struct Ended
    {
        std::string peer;
        FileTransferSession::End end;
        FileInfo info;
    };
    std::vector<Ended> ended;
    for (auto& [key, r] : mFiles->transfers)
    {
        FileInfo info;
        FileTransferSession::End end = r->file()->takeEnd(info);
        if (end != FileTransferSession::End::None)
            ended.push_back(Ended{r->peer, end, info});
    }
    // The callbacks after the walk: they may act on the table.
    for (const auto& e : ended)
        switch (e.end)
        {
        case FileTransferSession::End::Sent:
            onFileFinished(e.peer, e.info);
            break;
        case FileTransferSession::End::Received:
            onFileFinishedByPeer(e.peer, e.info);
            break;
        case FileTransferSession::End::Failed:
            onFileTransferError(e.peer, e.info);
            break;
        case FileTransferSession::End::None:
            break;
        }
}

// --- queries ----------------------------------------------------------------------------------

void UserAgent::fileProgress(const std::string& peer, const std::string& fileName, UdtTransferStats* stats)
{
    auto it = mFiles->transfers.find(FileKey{upToParams(peer), fileName});
    if (it != mFiles->transfers.end())
        it->second->file()->progress(stats);
}

bool UserAgent::transferProgress(const std::string& peer, const std::string& fileName, FileProgress& progress)
{
    auto it = mFiles->transfers.find(FileKey{upToParams(peer), fileName});
    return it != mFiles->transfers.end() && it->second->file()->progress(progress);
}

bool UserAgent::isFileConnectionPending(const std::string& peer, const FileInfo& info)
{
    auto it = mFiles->transfers.find(FileKey{upToParams(peer), info.name});
    if (it == mFiles->transfers.end())
        return false;
    IFileMediaChannel* channel = it->second->file()->channel();
    return !channel || channel->isConnectionPending();
}

// --- dialog events ------------------------------------------------------------------------------

bool UserAgent::fileInviteEvent(const InviteEvent& e)
{
    auto fail = [this](FileTransferChannelInfo& r, const char* why) {
        WarningLog(<< "File transfer \"" << r.info.name << "\" with " << r.peer << ": " << why << "; ending it");
        if (r.invite.isValid())
            r.invite.end();
        onFileTransferError(r.peer, r.info);
    };

    switch (e.kind)
    {
    case InviteEvent::NewSession:
    {
        if (!e.sdp || !mFiles->factory.canHandle(*e.sdp))
            return false;
        Sip::ServerInviteSessionHandle h = e.h;
        const SdpMedium& line = *mFiles->factory.findMedium(*e.sdp);
        const std::string offeredName = line.firstValue("file_name");
        FileInfo info;
        info.name = safeFileName(offeredName);
        info.size = offeredSize(line.firstValue("file_size"));
        if (offeredName.empty() || info.size < 0)
        {
            InfoLog(<< "A file offer without a name or a size: " << e.msg.brief());
            h.reject(488);
            return true;
        }
        const std::string peer = aorKey(e.msg.from().uri());
        const FileKey key{peer, info.name};
        auto in = std::make_unique<IncomingFileSessionData>();
        in->invite = h;
        in->peer = peer;
        in->offer = *e.sdp;
        in->request = e.msg;
        in->info = info;
        if (auto old = mFiles->pending.find(key); old != mFiles->pending.end())
        {
            // The same file offered again: the newer offer stands (the user
            // was told of the file already) and the older one is refused.
            in->announced = old->second->announced;
            std::unique_ptr<IncomingFileSessionData> previous = std::move(old->second);
            old->second = std::move(in);
            Sip::ServerInviteSessionHandle ph = previous->invite;
            if (ph.isValid())
                ph.reject(486);
            return true;
        }
        std::size_t fromPeer = 0;
        for (const auto& [k, p] : mFiles->pending)
            fromPeer += k.first == peer;
        if (fromPeer >= kMaxPendingFilesPerPeer || mFiles->pending.size() >= kMaxPendingFiles)
        {
            InfoLog(<< mAor << " busy, too many file offers waiting; refusing " << offeredName << " from " << peer);
            h.reject(486);
            return true;
        }
        InfoLog(<< mAor << " file offer \"" << info.name << "\" (" << info.size << " bytes) from " << peer);
        mFiles->pending[key] = std::move(in);
        return true;
    }

    case InviteEvent::Offer:
    {
        if (auto it = byInvite(mFiles->pending, e.h); it != mFiles->pending.end())
        {
            // The offer of the new INVITE: the user hears of it once.
            IncomingFileSessionData& in = *it->second;
            if (!in.announced)
            {
                in.announced = true;
                FileInfo info = in.info;
                std::string peer = in.peer;
                onIncomingFile(e.msg, peer, info);
            }
            return true;
        }
        auto it = byInvite(mFiles->transfers, e.h);
        if (it == mFiles->transfers.end())
            return false;
        // The sender's second offer: its answer, and the data may move.
        FileTransferChannelInfo& r = *it->second;
        if (!e.sdp || !mFiles->factory.canHandle(*e.sdp) || r.sending)
        {
            e.h.rejectOffer(488);
            return true;
        }
        try
        {
            SdpContents answer;
            initSession(answer, callMediaAddress());
            r.file()->answerReOffer(*e.sdp, answer);
            e.h.provideAnswer(toContents(answer));
            if (IFileMediaChannel* channel = r.file()->channel(); channel && channel->isConnectionPending() &&
                                                                  !r.file()->ended())
                channel->startReceiving();
        }
        catch (const std::exception& ex)
        {
            InfoLog(<< "Caught: " << ex.what());
            fail(r, "the second offer could not be answered");
        }
        return true;
    }

    case InviteEvent::NewClientSession:
    {
        auto it = byInvite(mFiles->transfers, e.h);
        if (it == mFiles->transfers.end())
            return false;
        it->second->dialog = true;
        return true;
    }

    case InviteEvent::Connected:
    {
        auto it = byInvite(mFiles->transfers, e.h);
        if (it == mFiles->transfers.end())
            return false;
        FileTransferChannelInfo& r = *it->second;
        r.dialog = true;
        r.placing = false;
        std::string peer = r.peer;
        FileInfo info = r.info;
        onFileAccepted(peer, info);
        return true;
    }

    case InviteEvent::Answer:
    {
        auto it = byInvite(mFiles->transfers, e.h);
        if (it == mFiles->transfers.end())
            return false;
        FileTransferChannelInfo& r = *it->second;
        if (!r.sending)
            return true;
        if (!e.sdp || !mFiles->factory.canHandle(*e.sdp))
        {
            fail(r, "the answer has no file line");
            return true;
        }
        try
        {
            r.dialog = true;
            if (!r.reOffered)
            {
                SdpContents offer;
                initSession(offer, callMediaAddress());
                if (r.file()->canReOffer())
                {
                    r.file()->makeReOffer(offer);
                    r.invite.provideOffer(toContents(offer));
                    r.reOffered = true;
                }
            }
            else if (!r.file()->processAnswer(*e.sdp))
                fail(r, "the channel cannot start");
        }
        catch (const std::exception& ex)
        {
            InfoLog(<< "Caught: " << ex.what());
            fail(r, "the answer could not be used");
        }
        return true;
    }

    case InviteEvent::OfferRejected:
    {
        auto it = byInvite(mFiles->transfers, e.h);
        if (it == mFiles->transfers.end())
            return false;
        fail(*it->second, "the peer refused the offer that starts the data");
        return true;
    }

    case InviteEvent::Terminated:
    {
        auto report = [this](Sip::InviteEndReason reason, const std::string& peer, const FileInfo& info) {
            switch (reason)
            {
            case Sip::InviteEndReason::RemoteBye:
            case Sip::InviteEndReason::RemoteCancel:
                onFileCancelledByPeer(peer, info);
                break;
            case Sip::InviteEndReason::Error:
                onFileTransferError(peer, info);
                break;
            case Sip::InviteEndReason::LocalCancel:
                onFileToReady(peer, info);
                break;
            case Sip::InviteEndReason::Rejected:
                onFileFailed(peer, info);
                break;
            case Sip::InviteEndReason::LocalBye:
                break;
            }
        };
        if (auto it = byInvite(mFiles->pending, e.h); it != mFiles->pending.end())
        {
            std::unique_ptr<IncomingFileSessionData> in = std::move(it->second);
            mFiles->pending.erase(it);
            InfoLog(<< in->peer << " onTerminated | reason: " << static_cast<int>(e.reason) << " | session type: 4");
            if (!in->refusedHere)
                report(e.reason, in->peer, in->info);
            return true;
        }
        auto it = byInvite(mFiles->transfers, e.h);
        if (it == mFiles->transfers.end())
            return false;
        std::unique_ptr<FileTransferChannelInfo> r = std::move(it->second);
        mFiles->transfers.erase(it);
        InfoLog(<< r->peer << " onTerminated | reason: " << static_cast<int>(e.reason) << " | session type: 4");
        // An end the channel reported meanwhile is told first.
        FileInfo endInfo;
        const FileTransferSession::End end = r->file()->takeEnd(endInfo);
        if (end == FileTransferSession::End::Sent)
            onFileFinished(r->peer, endInfo);
        else if (end == FileTransferSession::End::Received)
            onFileFinishedByPeer(r->peer, endInfo);
        else if (end == FileTransferSession::End::Failed)
            onFileTransferError(r->peer, endInfo);
        const FileTransferSession::End known = r->file()->end();
        const bool whole = known == FileTransferSession::End::Sent || known == FileTransferSession::End::Received;
        FileInfo info = r->file()->channel() ? r->file()->channel()->fileInfo() : r->info;
        const std::string peer = r->peer;
        try
        {
            r.reset();
        }
        catch (const std::exception& ex)
        {
            InfoLog(<< "Caught: " << ex.what());
        }
        // A transfer whose end was told is not reported again as ended by
        // the peer; after a failure the peer's end still tells the user.
        if (!(whole && (e.reason == Sip::InviteEndReason::RemoteBye || e.reason == Sip::InviteEndReason::LocalBye)))
            report(e.reason, peer, info);
        return true;
    }
    }
    return false;
}

} // namespace Velmar
