#pragma once

// What a file channel reports to: the transfer's end (finished here, finished
// by the peer, or an error), on the channel's own thread. Channels call no
// other operation of the interface, so a listener overrides only the ends.

#include "velmar/useragent/IUserAgent.h"

namespace Velmar {

class FileChannelListener : public IFileTransferUserAgent
{
public:
    void sendFile(const std::string&, const FileInfo&) override {}
    void acceptFile(const std::string&, const FileInfo&) override {}
    void rejectFile(const std::string&, int) override {}
    void rejectFile(const std::string&, const FileInfo&, int) override {}
    void cancelFile(const std::string&, const FileInfo&) override {}
    void cancelAllFiles() override {}
    void finishFile(const std::string&, const FileInfo&) override {}
    void onFileFinished(const std::string&, const FileInfo&) override {}
    void onFileFinishedByPeer(const std::string&, const FileInfo&) override {}
    void fileProgress(const std::string&, const std::string&, UdtTransferStats*) override {}
    void onIncomingFile(const SipMessage&, const std::string&, const FileInfo&) override {}
    void onFileAccepted(const std::string&, const FileInfo&) override {}
    void onFileFailed(const std::string&, const FileInfo&) override {}
    void onFileToReady(const std::string&, const FileInfo&) override {}
    void onFileCancelledByPeer(const std::string&, const FileInfo&) override {}
    void sendFileProvisional(const std::string&, const FileInfo&) override {}
    void onFileTransferError(const std::string&, const FileInfo&) override {}
    bool isFileConnectionPending(const std::string&, const FileInfo&) override { return false; }
    void onFileReserved(const std::string&, const FileInfo&) override {}
};

} // namespace Velmar
