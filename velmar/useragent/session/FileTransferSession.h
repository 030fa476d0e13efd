#pragma once

// The file-transfer kind of media session: one "m=file <port> UDT" line with
// the file's name and size, over a file channel (filemedia/) that moves the
// bytes over reliable UDP.
//
// The channel reports the end of its transfer on its own thread; the session
// keeps that report until its owner takes it (takeEnd) on the owner's thread,
// so the agent raises every end of a transfer on its own thread, exactly once,
// and never after the session is gone.

#include "velmar/useragent/FileInfo.h"
#include "velmar/useragent/session/Session.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

struct UdtTransferStats;

namespace Velmar {

class IFileMediaChannel;
class IFileMediaFactory;
struct FileProgress;

class ExternalTunnel;

class FileTransferSessionFactory : public ISessionFactory
{
public:
    // `media` makes the file channels (not owned); null: the process's factory.
    explicit FileTransferSessionFactory(std::string ownAddress, IFileMediaFactory* media = nullptr)
        : mOwnAddress(std::move(ownAddress)), mMedia(media)
    {
    }
    void setMediaFactory(IFileMediaFactory* media) { mMedia = media; }
    IFileMediaFactory* mediaFactory() const;
    // The relay that these sessions' channels go through in tunnel mode (the
    // owning agent's); null: the media factory's own.
    void setRelay(ExternalTunnel* relay) { mRelay = relay; }
    ExternalTunnel* relay() const { return mRelay; }
    const std::string& ownAddress() const { return mOwnAddress; }

    // The ports file channels search, for every session of the process:
    // 8200..8500 unless a test gives its own block.
    static void setPortRange(std::uint16_t lowest, std::uint16_t highest);
    static std::pair<std::uint16_t, std::uint16_t> portRange();

    ISession* createSession() override;
    const char* name() const override { return "FileTransferSession"; }
    bool isVoice() const override { return false; }
    bool owns(const ISession* session) const override;
    // Some line has the protocol "UDT".
    bool canHandle(const SdpContents& sdp) const override { return findMedium(sdp) != nullptr; }
    // The first line with the protocol "UDT", whatever its name.
    const SdpMedium* findMedium(const SdpContents& sdp) const override;

private:
    std::string mOwnAddress;
    IFileMediaFactory* mMedia;
    ExternalTunnel* mRelay = nullptr;
};

class FileTransferSession : public ISession
{
public:
    enum class End
    {
        None,     // still running (or already taken)
        Sent,     // the whole file was sent and acknowledged, or the receiver said it has it
        Received, // the whole file arrived (the file's path names it)
        Failed,
    };

    explicit FileTransferSession(FileTransferSessionFactory& factory);
    // Ends the channel's transfer without a report.
    ~FileTransferSession() override;
    FileTransferSession(const FileTransferSession&) = delete;
    FileTransferSession& operator=(const FileTransferSession&) = delete;

    void setLocalAddress(const std::string& address) { mLocalAddress = address; }
    const std::string& localAddress() const { return mLocalAddress; }
    // Where the channel's port search starts; after the first offer or answer,
    // the port it got (0: none).
    void setPort(std::uint16_t port) { mPort = port; }
    std::uint16_t port() const { return mPort; }
    void setFile(const FileInfo& info);
    const FileInfo& file() const { return mFile; }
    // The text the channel's reports carry (the peer).
    void setTransferId(const std::string& id);
    // nullptr until the first offer or answer.
    IFileMediaChannel* channel() const { return mChannel.get(); }

    // How the transfer ended, once; None while it runs and after it was taken.
    // `info` is the channel's copy of the file (a received file's path in it).
    End takeEnd(FileInfo& info);
    // True once an end is known (taken or not).
    bool ended() const;
    // The end that was known first (None while none is).
    End end() const;
    // The receiver's word that it has the whole file. Counts as sent unless the
    // channel has reported an end already; true when it counted.
    bool confirmFinished();

    // The channel's progress: false when there is no channel yet.
    bool progress(FileProgress& out) const;
    // The library's record, filled only while data move.
    bool progress(UdtTransferStats* stats) const;

    ISessionFactory* factory() override { return &mFactory; }
    // Makes the channel (the port search), hands it the file, and adds the
    // file line with "file_name" and "file_size".
    void makeOffer(SdpContents& offer) override;
    // Makes the channel, points it at the offer's file line (when its port is
    // not 0) and adds our file line; true.
    bool answerOffer(const SdpContents& offer, SdpContents& answer) override;
    // The same on the existing channel (none: no remote is set).
    bool answerReOffer(const SdpContents& offer, SdpContents& answer) override;
    bool makeOfferInAnswer(SdpContents&) override { return false; }
    bool processEarlyAnswer(const SdpContents&) override { return false; }
    // Points the channel at the answer's file line and starts sending. False
    // when the answer has no usable file line or the channel cannot start.
    bool processAnswer(const SdpContents& answer) override;
    bool canReOffer() override { return true; }
    // The second offer: our file line with the channel's port, no attributes.
    void makeReOffer(SdpContents& offer) override;
    void releaseMedia() override {}
    void makeResumeOffer(SdpContents&) override {}
    bool answerHoldOffer(const SdpContents&, SdpContents&) override { return false; }
    bool answerResumeOffer(const SdpContents&, SdpContents&) override { return false; }

private:
    class ChannelListener;

    void ensureChannel();
    // Points the channel at a description's file line; false when it has no
    // usable one.
    bool pointAt(const SdpContents& sdp);

    FileTransferSessionFactory& mFactory;
    std::string mLocalAddress;
    std::uint16_t mPort = 0;
    FileInfo mFile;
    std::string mTransferId;
    // Declared before the channel, which calls it until the channel is gone.
    std::unique_ptr<ChannelListener> mListener;
    std::unique_ptr<IFileMediaChannel> mChannel;
};

} // namespace Velmar
