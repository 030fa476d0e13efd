#pragma once

#include "velmar/clientDriver/UserAgentNotices.h"
#include "velmar/useragent/UserAgent.h"

#include <string>

namespace Velmar {

class MachineSet;

// The core's SIP user agent: every callback of the agent becomes an event for
// the core's machines (queued, never handled inside the callback), and four
// notices leave through the delegates below.
class DesktopUserAgent : public UserAgent, public UserAgentNotices
{
public:
    DesktopUserAgent(MachineSet& machineSet, const std::string& domain, const vx::Uri& outboundProxy,
                     IAudioMediaFactory* factory, const vx::Uri& aor, const std::string& userId,
                     const std::string& password, const std::string& instanceTag, const std::string& displayName,
                     int sipPort);
    ~DesktopUserAgent() override;

    // The agent of the optional alternative account: its registration,
    // tunnel and shutdown concern that account alone and must not drive the
    // main account's application machine, so it queues no application events
    // (and no profile versions of the main account's list).
    void setAlternative(bool alternative) { mAlternative = alternative; }
    bool isAlternative() const { return mAlternative; }

    bool isTunnelReady() const override { return mTunnelIsReady; }
    int lastRegisterFailure() const override { return mLastRegistrationError; }

    // --- IUserAgent callbacks -------------------------------------------------------
    void onProfileVersion(const std::string& profileVersion, const std::string& second) override;
    void onSoftwareProfileVersion(const std::string& version) override;
    void onRegisterSuccess() override;
    void onRegisterRemoved() override {}
    void onRegisterFailure(int reason) override;
    void onCallProgress(const std::string& peer, bool withMedia) override;
    void onCallAccepted(const std::string& peer) override;
    void onCallEnded(const std::string& peer) override;
    void onCallHungUp(const std::string& peer) override;
    void onCallToReady(const std::string& peer) override;
    void onCallCancelled(const std::string& peer) override;
    void onSessionCountChanged(const std::string& peer, bool atLimit) override;
    void onCallFailed(const std::string& peer, int code) override;
    void onCallHeld(const std::string& peer) override;
    void onCallResumed(const std::string& peer) override;
    void onDesktopSharingJoined(const std::string& peer) override;
    void onDesktopSharingEnded(const std::string& peer) override;
    void onDesktopSharingEnd(const std::string& peer) override;
    void onDesktopSharingFailed(const std::string& peer, int reason) override;
    void onCallEvent(const std::string& peer, int code) override;
    void onMediaError() override;
    void onSubscriptionTerminated(const std::string& name) override;
    void onPublishFailure(const std::string& address) override;
    void onDumShutdown() override;
    void onVersionUpdate(const std::string&) override {}
    void onMessageReceived(const std::string& peer, const std::string& text) override;
    void onMessageFailed(const std::string& peer, const std::string& text) override;
    void onRtpTimeout(const std::string& peer) override;
    void onCallTimeout(const std::string& peer, bool hungUp) override;
    void onCallStatistics(const std::string& peer, const vx::voice::RtcpStatistics& stats) override;
    void onTunnelFailed() override;
    void onTunnelReady() override;

    // --- UserAgent callbacks ----------------------------------------------------------
    void onCallInitiated(const std::string& peer) override;
    void onCallRejected(const std::string& peer) override;
    void onIncomingCall(const SipMessage& invite, const std::string& callId) override;
    void onDesktopSharingRejected(const std::string& peer) override;
    void onDesktopSharingLeft(const std::string& peer) override;
    void onDesktopSharingJoinRequest(const std::string& peer, const std::string& key, const std::string& address,
                                     int port) override;
    void onDesktopSharingShareRequest(const std::string& peer, const std::string& key, const std::string& address,
                                      int port) override;
    void onDesktopSharingEndAll() override;
    void onReserved111(const std::string& peer) override { onDesktopSharingJoined(peer); }
    void onDesktopSharingReady() override;
    void onDesktopSharingRequestJoin(const std::string& peer, const std::string& key, const std::string& address,
                                     int port) override;
    void onBuddyPresence(const Buddy& buddy) override;
    void onReserved115(const std::string&) override {}
    void onCallMes(const std::set<CallMe>& callMes) override;
    void onPublishSuccess(const std::string& target) override;
    void onPublishRemoved(const std::string& target) override;
    void onCallMeFailed(const std::string& target) override;

    // --- added here -------------------------------------------------------------------
    virtual void onReserved120(const std::string&, const std::string&) {}
    // The core tells the agent that the network went away.
    virtual void onNetworkLost();

    // --- IFileTransferUserAgent callbacks (file channels call them from their threads)
    void onFileFinished(const std::string& peer, const FileInfo& info) override;
    void onFileFinishedByPeer(const std::string& peer, const FileInfo& info) override;
    void onIncomingFile(const SipMessage& invite, const std::string& peer, const FileInfo& info) override;
    void onFileAccepted(const std::string& peer, const FileInfo& info) override;
    void onFileFailed(const std::string& peer, const FileInfo& info) override;
    void onFileToReady(const std::string& peer, const FileInfo& info) override;
    void onFileCancelledByPeer(const std::string& peer, const FileInfo& info) override;
    void onFileTransferError(const std::string& peer, const FileInfo& info) override;
    void onFileReserved(const std::string&, const FileInfo&) override {}

protected:
    // A registration refresh that the registrar never answered (the stack's
    // own time-out or transport error): the service is out of reach, which
    // the core takes as a lost network rather than wait out the retries.
    int onRequestRetry(Sip::ClientRegistrationHandle h, int retrySeconds, const SipMessage& response) override;

private:
    void call(int code, const std::string& peer);
    void sharing(int code, const std::string& peer);
    void sharingRequest(int code, const std::string& peer, const std::string& key, const std::string& address,
                        int port);
    void file(int code, const std::string& peer, const FileInfo& info);
    void app(int code);

    MachineSet& mMachineSet;
    bool mTunnelIsReady = false;
    int mLastRegistrationError = 0;
    bool mAlternative = false;
};

} // namespace Velmar
