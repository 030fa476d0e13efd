#pragma once

// The desktop-sharing kind of media session: one "m=application <port>
// VNC/VEMVOX" line that says who shares the screen ("share_host"), who is
// invited ("invitee") and who has joined ("joined"); the other side adds the
// session's id and key. The screen itself travels between the VNC programs,
// never through the session.

#include "velmar/useragent/session/Session.h"

#include <string>
#include <utility>
#include <vector>

namespace Velmar {

class VNCSessionFactory : public ISessionFactory
{
public:
    // `ownAddress`: the user's own address of record as text.
    explicit VNCSessionFactory(std::string ownAddress) : mOwnAddress(std::move(ownAddress)) {}
    const std::string& ownAddress() const { return mOwnAddress; }

    ISession* createSession() override;
    const char* name() const override { return "VNCSession"; }
    bool isVoice() const override { return false; }
    bool owns(const ISession* session) const override;
    bool canHandle(const SdpContents& sdp) const override { return findMedium(sdp) != nullptr; }
    // The first line named "application" with the protocol "VNC/VEMVOX".
    const SdpMedium* findMedium(const SdpContents& sdp) const override;
    static bool isSharingLine(const SdpMedium& line);

private:
    std::string mOwnAddress;
};

class VNCSession : public ISession
{
public:
    enum Role
    {
        NoRole = 0,
        Viewer = 1, // another participant shares
        Host = 2,   // the user shares
    };

    explicit VNCSession(VNCSessionFactory& factory) : mFactory(factory) {}

    int port() const { return mPort; }
    void setPort(int port) { mPort = port; }
    const std::string& shareHost() const { return mShareHost; }
    void setShareHost(const std::string& host) { mShareHost = host; }
    const std::string& owner() const { return mOwner; }
    void setOwner(const std::string& owner) { mOwner = owner; }
    bool hostJoined() const { return mHostJoined; }
    void setHostJoined(bool joined) { mHostJoined = joined; }
    const std::vector<std::string>& invitees() const { return mInvitees; }
    void setInvitees(std::vector<std::string> invitees) { mInvitees = std::move(invitees); }
    const std::vector<std::string>& joined() const { return mJoined; }
    void setJoined(std::vector<std::string> joined) { mJoined = std::move(joined); }
    const std::string& sessionId() const { return mSessionId; }
    const std::string& mediaAddress() const { return mMediaAddress; }
    int mediaPort() const { return mMediaPort; }
    int role() const { return mRole; }
    const std::string& sessionKey() const { return mSessionKey; }
    void setSessionKey(const std::string& key) { mSessionKey = key; }

    // A sharing invitation's description: the media address and port, the
    // share host (required: false without one), the key, the invitees, and as
    // owner the first member who joined.
    bool readInvitation(const SdpContents& sdp);
    // The first "share_host" or "session-key" of the description's sharing
    // line; true when it is not empty.
    bool shareHostOf(const SdpContents& sdp, std::string& out) const;
    bool sessionKeyOf(const SdpContents& sdp, std::string& out) const;
    // Appends every "invitee" or "joined" of a sharing line; false when the
    // line is no sharing line or has none.
    static bool inviteesOf(const SdpMedium& line, std::vector<std::string>& out);
    static bool joinedOf(const SdpMedium& line, std::vector<std::string>& out);

    ISessionFactory* factory() override { return &mFactory; }
    // Our request: the sharing line with the share host and the invitees.
    void makeOffer(SdpContents& offer) override;
    // Reads each sharing line that carries "session-id" and answers it with a
    // bare sharing line; false when no line qualified.
    bool answerOffer(const SdpContents& offer, SdpContents& answer) override;
    bool answerReOffer(const SdpContents& offer, SdpContents& answer) override { return answerOffer(offer, answer); }
    bool makeOfferInAnswer(SdpContents&) override { return false; }
    bool processEarlyAnswer(const SdpContents&) override { return false; }
    // The same reading as answerOffer, without an answer.
    bool processAnswer(const SdpContents& answer) override;
    bool canReOffer() override { return false; }
    void makeReOffer(SdpContents&) override {}
    void releaseMedia() override {}
    void makeResumeOffer(SdpContents&) override {}
    bool answerHoldOffer(const SdpContents&, SdpContents&) override { return false; }
    bool answerResumeOffer(const SdpContents&, SdpContents&) override { return false; }

private:
    // Takes what a sharing line with a "session-id" says; false for others.
    bool readLine(const SdpContents& sdp, const SdpMedium& line);

    VNCSessionFactory& mFactory;
    int mPort = 0;
    std::string mShareHost;
    std::string mOwner;
    bool mHostJoined = false;
    std::vector<std::string> mInvitees;
    std::vector<std::string> mJoined;
    std::string mSessionId;
    std::string mMediaAddress;
    int mMediaPort = 0;
    int mRole = NoRole;
    std::string mSessionKey;
};

} // namespace Velmar
