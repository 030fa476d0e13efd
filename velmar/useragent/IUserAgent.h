#pragma once

#include "base/Uri.h"
#include "velmar/useragent/FileInfo.h"
#include "velmar/useragent/sip/SipMessage.h"

#include <cstdint>
#include <iosfwd>
#include <list>
#include <map>
#include <set>
#include <string>

// Records of the media and transfer layers, passed through by reference.
struct UdtTransferStats;

namespace Velmar {
struct FileProgress;
}

namespace vx::voice {
struct RtcpStatistics;
}

namespace Velmar {

// The SIP user agent of one account as the client core drives it. The first
// part holds the operations, the second the callbacks the agent raises on itself
// (its concrete subclass in the core implements them). The order of the
// declarations is the interface's slot order and must not change.
//
// Calls are named by a call id, one per dialog, kept unchanged through the core
// and the agent (never the peer's address: two calls with one peer are two
// ids). The core chooses the id of a call it places (`makeCall`; its ids begin
// with "out:"); the agent chooses the id of a call it receives and reports it
// in `UserAgent::onIncomingCall` (the agent's ids must never begin with
// "out:"). Every call operation (accept, reject, provisional, hang up, mute,
// hold, resume, has-call, move to conference) takes that id, and every call
// callback (progress, accepted, ended, held, failed, statistics, time-outs ...)
// reports it.
class IUserAgent
{
public:
    // A buddy's presence as the agent reports it.
    class Buddy
    {
    public:
        explicit Buddy(const std::string& address = std::string());
        Buddy(const std::string& address, const std::string& displayName, int status, int friendship,
              const std::string& textStatus);
        Buddy(const Buddy&) = default;
        Buddy& operator=(const Buddy&) = default;
        virtual ~Buddy() = default;

        // "sip:" + the address of record (user@host, ":port" when the URI has one).
        const std::string& aorText() const;

        bool hasCallForwarding() const { return (flags & 0x01) != 0; }
        bool hasDesktopSharing() const { return (flags & 0x02) != 0; }
        void setCallForwarding(bool on) { flags = static_cast<std::uint8_t>(on ? flags | 0x01 : flags & ~0x01); }
        void setDesktopSharing(bool on) { flags = static_cast<std::uint8_t>(on ? flags | 0x02 : flags & ~0x02); }

        vx::Uri address;
        std::string displayName = "Unknown";
        int status = 0;          // wire status; 0 offline
        int callStatus = 0;      // 1: in a call
        std::string textStatus;
        std::string otherText = "Unknown";
        int friendship = 0;
        std::uint8_t flags = 0;  // bit 0 call forwarding, bit 1 desktop sharing

    private:
        mutable std::string mAddressText;
    };

    // A call-me request addressed to the user.
    class CallMe
    {
    public:
        CallMe() = default;
        CallMe(const std::string& address, const std::string& text, int priority, int expires);

        const std::string& aorText() const;
        bool operator<(const CallMe& other) const { return aorText() < other.aorText(); }

        vx::Uri address;
        std::string text;
        int priority = 0;
        int expires = 0;

    private:
        mutable std::string mAddressText;
    };

    virtual ~IUserAgent() = default;                                                        // 0

    virtual const std::string& domain() const = 0;                                          // 1
    virtual void setOutboundProxy(const vx::Uri& proxy) = 0;                                // 2
    virtual void changePassword(const std::string& password) = 0;                           // 3
    virtual const vx::NameAddr& aor() const = 0;                                            // 4
    virtual const vx::Uri& outboundProxy() const = 0;                                       // 5
    virtual const std::string& mediaAddress() const = 0;                                    // 6
    virtual void startRegistering() = 0;                                                    // 7
    virtual void stopRegistering() = 0;                                                     // 8
    virtual void shutdown() = 0;                                                            // 9
    virtual void unsubscribeAll() = 0;                                                      // 10
    virtual void acceptCall(const std::string& callId) = 0;                                   // 11
    virtual void rejectCall(const std::string& callId, int code) = 0;                         // 12
    virtual void sendProvisional(const std::string& callId, int code) = 0;                    // 13
    virtual bool makeCall(const std::string& callId, const std::string& target, bool conference) = 0; // 14
    virtual bool makeConferenceCalls(const std::list<std::string>& targets) = 0;            // 15
    virtual void hangup(const std::string& callId) = 0;                                       // 16
    virtual void hangupAll() = 0;                                                           // 17
    virtual void mute(const std::string& callId, bool on) = 0;                                // 18
    virtual bool sendDtmf(const std::string& peer, int tone) = 0;                             // 19
    virtual void sendDtmfToAll(int tone) = 0;                                               // 20
    virtual void acceptDesktopSharing() = 0;                                                // 21
    virtual void rejectDesktopSharing(int code) = 0;                                        // 22
    virtual void requestDesktopSharing(const std::string& target) = 0;                      // 23
    virtual void requestDesktopSharing(const std::string& target, bool targetShares) = 0;   // 24
    virtual void requestDesktopSharing(const std::list<std::string>& targets) = 0;          // 25
    virtual void hangupDesktopSharing(bool dropOnly) = 0;                                   // 26
    virtual void endDesktopSharing(bool dropOnly) = 0;                                      // 27
    virtual int startCallRecording(const std::string& target) = 0;                          // 28
    virtual int stopCallRecording() = 0;                                                    // 29
    virtual int pauseCallRecording() = 0;                                                   // 30
    virtual int reserved1(int value) = 0;                                                   // 31
    virtual int reserved2() = 0;                                                            // 32
    virtual void setRtpTimeout(int seconds) = 0;                                            // 33
    virtual int rtpTimeout() const = 0;                                                     // 34
    virtual bool moveToConference(const std::string& callId) = 0;                             // 35
    virtual bool hasCall(const std::string& callId) = 0;                                      // 36
    virtual bool holdCall(const std::string& callId) = 0;                                     // 37
    virtual bool resumeCall(const std::string& callId) = 0;                                   // 38
    virtual void reserved3() = 0;                                                           // 39
    virtual void reserved4() = 0;                                                           // 40
    virtual void reserved5() = 0;                                                           // 41
    virtual void reserved6() = 0;                                                           // 42
    virtual void reserved7() = 0;                                                           // 43
    virtual void sendMessage(const std::string& target, const std::string& text) = 0;       // 44
    virtual void makeCallMe(const std::string& target, int priority, const std::string& text,
                            int expires) = 0;                                               // 45
    virtual void cancelCallMe(const std::string& target) = 0;                               // 46
    virtual void subscribeBuddyList() = 0;                                                  // 47
    virtual void subscribeCallMes() = 0;                                                    // 48
    virtual bool subscribeMessageSummary(const std::string& target) = 0;                    // 49
    virtual bool unsubscribeMessageSummary(const std::string& target) = 0;                  // 50
    virtual void publishStatus(int status, int callStatus, const std::string& note,
                               const std::string& displayName,
                               const std::map<std::string, std::string>& attributes) = 0;   // 51
    virtual bool subscribe(const std::string& aor) = 0;                                     // 52
    virtual bool unsubscribe(const std::string& aor) = 0;                                   // 53
    virtual void subscribedBuddies(std::list<std::string>& out) = 0;                        // 54
    virtual void onProfileVersion(const std::string& profileVersion,
                                  const std::string& softwareVersion) = 0;                  // 55
    virtual void onSoftwareProfileVersion(const std::string& version) = 0;                  // 56
    virtual void process() = 0;                                                             // 57
    virtual bool hasPendingWork() = 0;                                                      // 58
    // Milliseconds until the agent's own timers want process() again
    // (registration and subscription refreshes, retries, the checks of calls
    // and transfers); -1 when nothing is due until the stack queues an event.
    virtual std::int64_t msUntilNextTimer() { return 1000; }
    virtual void subscribeSelf() = 0;                                                       // 59
    virtual vx::Uri buddiesUri() const = 0;                                                 // 60
    virtual void setAllowedCodecs(const std::set<std::string>& codecs) = 0;                 // 61
    virtual void setUnavailable(bool unavailable) = 0;                                      // 62
    virtual bool unavailable() const = 0;                                                   // 63
    virtual bool initExternalTunnel(const vx::Uri& sipServer, const std::string& tunnelServer, int connectionType,
                                    bool useProxy, const std::string& proxyHost, int proxyPort,
                                    const std::string& proxyUser, const std::string& proxyPassword,
                                    int keepAliveSeconds) = 0;                              // 64
    virtual int tunnelMode() const = 0;                                                     // 65
    virtual bool filesViaTunnel() const = 0;                                                // 66
    virtual void processTunnel() = 0;                                                       // 67
    virtual bool isTunnelReady() const = 0;                                                 // 68
    virtual int lastRegisterFailure() const = 0;                                            // 69

    // --- callbacks ------------------------------------------------------------------
    virtual void onRegisterSuccess() = 0;                                                   // 70
    virtual void onRegisterRemoved() = 0;                                                   // 71
    // 0: authentication refused, 1: time-out (408), 2: any other failure.
    virtual void onRegisterFailure(int reason) = 0;                                         // 72
    virtual void onCallProgress(const std::string& callId, bool withSdp) = 0;                 // 73
    virtual void onCallAccepted(const std::string& callId) = 0;                               // 74
    virtual void onCallEnded(const std::string& callId) = 0;                                  // 75
    virtual void onCallHungUp(const std::string& callId) = 0;                                 // 76
    virtual void onCallToReady(const std::string& callId) = 0;                                // 77
    virtual void onCallCancelled(const std::string& callId) = 0;                              // 78
    virtual void onSessionCountChanged(const std::string& callId, bool limitReached) = 0;     // 79
    virtual void onCallFailed(const std::string& callId, int code) = 0;                       // 80
    virtual void onCallHeld(const std::string& callId) = 0;                                   // 81
    virtual void onCallResumed(const std::string& callId) = 0;                                // 82
    virtual void onDesktopSharingJoined(const std::string& member) = 0;                     // 83
    virtual void onDesktopSharingEnded(const std::string& party) = 0;                       // 84
    virtual void onDesktopSharingEnd(const std::string& party) = 0;                         // 85
    virtual void onDesktopSharingFailed(const std::string& peer, int reason) = 0;           // 86
    virtual void onCallEvent(const std::string& callId, int code) = 0;                        // 87
    virtual void onMediaError() = 0;                                                        // 88
    virtual void onSubscriptionTerminated(const std::string& key) = 0;                      // 89
    virtual void onPublishFailure(const std::string& key) = 0;                              // 90
    virtual void onDumShutdown() = 0;                                                       // 91
    virtual void onVersionUpdate(const std::string& version) = 0;                           // 92
    virtual void onMessageReceived(const std::string& peer, const std::string& text) = 0;   // 93
    virtual void onMessageFailed(const std::string& peer, const std::string& text) = 0;     // 94
    virtual void onReserved95(const std::string& value) = 0;                                // 95
    virtual void onRtpTimeout(const std::string& callId) = 0;                                 // 96
    virtual void onCallTimeout(const std::string& callId, bool stillCalling) = 0;             // 97
    virtual void onCallStatistics(const std::string& callId, const vx::voice::RtcpStatistics& stats) = 0; // 98
    virtual void onTunnelFailed() = 0;                                                      // 99
    virtual void onTunnelReady() = 0;                                                       // 100
};

// File transfers: the operations the core calls and the callbacks raised by the
// agent and by the file channels (the latter on their own threads).
class IFileTransferUserAgent
{
public:
    virtual ~IFileTransferUserAgent() = default;

    virtual void sendFile(const std::string& target, const FileInfo& info) = 0;                    // 0
    virtual void acceptFile(const std::string& peer, const FileInfo& info) = 0;                    // 1
    virtual void rejectFile(const std::string& key, int code) = 0;                                 // 2
    virtual void rejectFile(const std::string& peer, const FileInfo& info, int code) = 0;          // 3
    virtual void cancelFile(const std::string& peer, const FileInfo& info) = 0;                    // 4
    virtual void cancelAllFiles() = 0;                                                             // 5
    virtual void finishFile(const std::string& peer, const FileInfo& info) = 0;                    // 6
    virtual void onFileFinished(const std::string& peer, const FileInfo& info) = 0;                // 7
    virtual void onFileFinishedByPeer(const std::string& peer, const FileInfo& info) = 0;          // 8
    virtual void fileProgress(const std::string& peer, const std::string& fileName,
                              UdtTransferStats* stats) = 0;                                        // 9
    virtual void onIncomingFile(const SipMessage& invite, const std::string& peer,
                                const FileInfo& info) = 0;                                         // 10
    virtual void onFileAccepted(const std::string& peer, const FileInfo& info) = 0;                // 11
    virtual void onFileFailed(const std::string& peer, const FileInfo& info) = 0;                  // 12
    virtual void onFileToReady(const std::string& peer, const FileInfo& info) = 0;                 // 13
    virtual void onFileCancelledByPeer(const std::string& peer, const FileInfo& info) = 0;         // 14
    virtual void sendFileProvisional(const std::string& peer, const FileInfo& info) = 0;           // 15
    virtual void onFileTransferError(const std::string& peer, const FileInfo& info) = 0;           // 16
    virtual bool isFileConnectionPending(const std::string& peer, const FileInfo& info) = 0;       // 17
    virtual void onFileReserved(const std::string& peer, const FileInfo& info) = 0;                // 18

    // Not one of the slots above: how far the transfer of `fileName` with the
    // peer has come (bytes, size, rate, time left), for a progress bar. False
    // when no such transfer runs.
    virtual bool transferProgress(const std::string& peer, const std::string& fileName, FileProgress& progress)
    {
        (void)peer;
        (void)fileName;
        (void)progress;
        return false;
    }
};

// Whether this build can carry SIP and media through the tunnel server
// (`IUserAgent::initExternalTunnel`); a build without it never has the core
// choose the tunnel, and the user is told that a connection needing it cannot
// be made.
bool externalTunnelAvailable();

std::ostream& operator<<(std::ostream& os, const IUserAgent::Buddy& buddy);
std::ostream& operator<<(std::ostream& os, const IUserAgent::CallMe& callMe);
std::ostream& operator<<(std::ostream& os, const std::set<IUserAgent::CallMe>& callMes);

} // namespace Velmar
