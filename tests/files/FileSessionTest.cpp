// The file-transfer and desktop-sharing sessions on their own: the lines they
// write, what they read from the other side's descriptions, and where they
// point the file channel.

#include "tests/files/FilesSupport.h"
#include "velmar/useragent/session/SdpContentsHelper.h"
#include "velmar/useragent/session/VNCSession.h"

#include <gtest/gtest.h>

using namespace Velmar;
using namespace filetest;

namespace {

SdpContents parsed(const std::vector<std::string>& lines)
{
    std::string text = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n";
    for (const auto& l : lines)
        text += l + "\r\n";
    auto sdp = SdpContents::parse(text);
    EXPECT_TRUE(sdp) << text;
    return sdp ? *sdp : SdpContents();
}

class FileSession : public ::testing::Test
{
protected:
    // Runs after the members below are built, factory included. That is early enough because the
    // port range is set through a static function, not on one factory object, and sessions are
    // only created in the test bodies.
    void SetUp() override { useOwnFilePorts(); }

    // The order of these three matters: files is built from dir, and factory is given the address
    // of files.factory. Destruction runs the other way, so neither is left referring to something
    // already gone.
    vxtest::TempDir dir;
    Factory files{dir};
    FileTransferSessionFactory factory{"sip:alice@vemvox.test", &files.factory};
};

TEST_F(FileSession, TheOfferNamesTheFileWithItsSixtyFourBitSizeAndTheChannelsPort)
{
    std::unique_ptr<ISession> s(factory.createSession());
    // The cast is unchecked and relies on this factory making FileTransferSession objects. s keeps
    // ownership, so the reference is valid only as long as s is.
    auto& file = static_cast<FileTransferSession&>(*s);
    file.setLocalAddress("127.0.0.1");
    file.setPort(portBlock());
    // 5 GiB + 3 is 5368709123, which is above 2^32 = 4294967296; cut to 32 bits it would be
    // 1073741827 and the a=file_size check would fail. The LL suffix makes the multiplication
    // itself 64 bits wide. The path doesn't exist, so name and size have to come from the
    // FileInfo.
    file.setFile(FileInfo("big.iso", "/nonexistent", 5LL * 1024 * 1024 * 1024 + 3));
    SdpContents offer;
    initSession(offer, "127.0.0.1");
    file.makeOffer(offer);
    // The channel is expected to exist once makeOffer has run. The checks below compare with the
    // port the session reports afterwards instead of the one passed to setPort.
    ASSERT_NE(file.channel(), nullptr);
    EXPECT_NE(file.port(), 0);
    const std::string text = offer.print();
    EXPECT_NE(text.find("m=file " + std::to_string(file.port()) + " UDT\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("a=file_name:big.iso\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("a=file_size:5368709123\r\n"), std::string::npos) << text;
    EXPECT_TRUE(factory.canHandle(offer));
    EXPECT_FALSE(factory.canHandle(parsed({"m=audio 7200 RTP/AVP 0"})));
    EXPECT_TRUE(factory.owns(s.get()));

    // The second offer carries the channel's port and nothing else.
    SdpContents again;
    file.makeReOffer(again);
    ASSERT_EQ(again.media().size(), 1u);
    EXPECT_EQ(again.media().front().port(), file.port());
    EXPECT_TRUE(again.media().front().attributes().empty());
}

TEST_F(FileSession, TheChannelIsPointedAtTheFileLineOfTheOtherSide)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> lines;
        // True in just the rows that have a file line with a port other than 0. Answering an
        // offer, by contrast, is expected to succeed in every row.
        bool answered;      // processAnswer's result (for answers)
        int remotePort;     // 0: no remote set
        const char* address;
    };
    const std::vector<Case> cases = {
        {"a file line", {"m=file 8300 UDT"}, true, 8300, "192.0.2.1"},
        {"an audio line first: the file line's port counts", {"m=audio 7300 RTP/AVP 0", "m=file 8302 UDT"}, true,
         8302, "192.0.2.1"},
        {"the line's own address", {"m=file 8304 UDT", "c=IN IP4 192.0.2.7"}, true, 8304, "192.0.2.7"},
        {"port 0: nowhere to go yet", {"m=file 0 UDT"}, false, 0, ""},
        {"no file line", {"m=audio 7300 RTP/AVP 0"}, false, 0, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The same description serves twice in each round: first as the offer our receiver
        // answers, then as the answer our sender takes.
        const SdpContents remote = parsed(c.lines);

        // Answering an offer: the answer has our line whatever came.
        std::unique_ptr<ISession> r(factory.createSession());
        auto& receiver = static_cast<FileTransferSession&>(*r);
        receiver.setLocalAddress("127.0.0.1");
        // Receiver and sender are alive together until the end of the round, so they start from
        // different ports: the receiver one above the block's first port, the sender on the first.
        receiver.setPort(static_cast<std::uint16_t>(portBlock() + 1));
        SdpContents answer;
        initSession(answer, "127.0.0.1");
        EXPECT_TRUE(receiver.answerOffer(remote, answer));
        ASSERT_EQ(answer.media().size(), 1u);
        EXPECT_EQ(answer.media().front().name(), "file");
        EXPECT_EQ(answer.media().front().port(), receiver.port());
        std::string address;
        // Starts at -1 because 0 is an expected value: in the rows without a usable port, the
        // check passes only if remote() really wrote 0.
        int port = -1;
        receiver.channel()->remote(address, port);
        EXPECT_EQ(port, c.remotePort);
        EXPECT_EQ(address, c.address);

        // Taking an answer: the sender listens for that peer only.
        std::unique_ptr<ISession> s(factory.createSession());
        auto& sender = static_cast<FileTransferSession&>(*s);
        sender.setLocalAddress("127.0.0.1");
        sender.setPort(portBlock());
        SdpContents offer;
        // The offer's contents aren't examined here. Making it comes first because the channel
        // that is read after processAnswer exists once an offer has been made.
        sender.makeOffer(offer);
        EXPECT_EQ(sender.processAnswer(remote), c.answered);
        sender.channel()->remote(address, port);
        EXPECT_EQ(port, c.remotePort);
    }
}

TEST_F(FileSession, AReportedEndIsTakenOnceAndTheReceiversWordCountsOnlyFirst)
{
    std::unique_ptr<ISession> s(factory.createSession());
    auto& file = static_cast<FileTransferSession&>(*s);
    // No offer is made in this test, so the end comes from confirmFinished alone and no transfer
    // runs.
    file.setFile(FileInfo("a.txt", "/tmp/a.txt", 10));
    FileInfo info;
    EXPECT_EQ(file.takeEnd(info), FileTransferSession::End::None);
    EXPECT_TRUE(file.confirmFinished());
    EXPECT_FALSE(file.confirmFinished()) << "one end per transfer";
    // takeEnd gives the end out once and fills info with the file it belongs to. The next call
    // returns None again, while end() still says Sent: taking the end consumes the report, not the
    // state.
    EXPECT_EQ(file.takeEnd(info), FileTransferSession::End::Sent);
    EXPECT_EQ(info.name, "a.txt");
    EXPECT_EQ(file.takeEnd(info), FileTransferSession::End::None);
    EXPECT_EQ(file.end(), FileTransferSession::End::Sent);
}

// --- desktop sharing ----------------------------------------------------------------------------

TEST(SharingSession, RequestsAnswersAndInvitationsAreReadAsWritten)
{
    VNCSessionFactory factory("sip:alice@vemvox.test");
    VNCSession s(factory);
    s.setShareHost("sip:alice@vemvox.test");
    s.setInvitees({"sip:bob@vemvox.test", "sip:carol@vemvox.test"});
    s.setPort(5500);
    SdpContents offer;
    initSession(offer, "127.0.0.1");
    s.makeOffer(offer);
    // One search string covers four lines, so it also checks their order: the media line, the
    // share host, then the invitees in the order they were set, with nothing in between.
    EXPECT_NE(offer.print().find("m=application 5500 VNC/VEMVOX\r\na=share_host:sip:alice@vemvox.test\r\n"
                                 "a=invitee:sip:bob@vemvox.test\r\na=invitee:sip:carol@vemvox.test\r\n"),
              std::string::npos)
        << offer.print();

    // Lines without a session id are passed over.
    SdpContents answer;
    EXPECT_FALSE(s.answerOffer(parsed({"m=application 5901 VNC/VEMVOX", "a=share_host:sip:bob@vemvox.test"}), answer));
    EXPECT_TRUE(answer.media().empty());

    // The share host compares exactly: another letter case is someone else.
    for (const auto& [host, role] : std::vector<std::pair<std::string, int>>{{"sip:alice@vemvox.test", VNCSession::Host},
                                                                             {"sip:Alice@vemvox.test", VNCSession::Viewer},
                                                                             {"sip:bob@vemvox.test", VNCSession::Viewer}})
    {
        // A new session for each host, so role, id and address can only come from this
        // description. The role follows from comparing the share host with the address given to
        // the factory.
        VNCSession t(factory);
        SdpContents a;
        ASSERT_TRUE(t.answerOffer(parsed({"m=application 5901 VNC/VEMVOX", "a=session-id:42", "a=share_host:" + host}),
                                  a));
        EXPECT_EQ(t.role(), role) << host;
        EXPECT_EQ(t.sessionId(), "42");
        EXPECT_EQ(t.mediaAddress(), "192.0.2.1");
        EXPECT_EQ(t.mediaPort(), 5901);
        ASSERT_EQ(a.media().size(), 1u);
        // The answer repeats the offer's port, 5901, and carries no attributes, so neither the
        // session id nor the share host is echoed.
        EXPECT_EQ(a.media().front().port(), 5901);
        EXPECT_TRUE(a.media().front().attributes().empty());
    }

    // An invitation: invitees A and B, joined C makes C the owner.
    VNCSession inv(factory);
    // There is no a=session-id line here and reading still succeeds, unlike answerOffer above. The
    // share host is sip:a@x but the owner is expected to be sip:c@x, which shows that the owner is
    // taken from the joined line.
    ASSERT_TRUE(inv.readInvitation(parsed({"m=application 5902 VNC/VEMVOX", "a=share_host:sip:a@x", "a=invitee:sip:a@x",
                                           "a=invitee:sip:b@x", "a=joined:sip:c@x", "a=session-key:K1"})));
    EXPECT_EQ(inv.invitees(), (std::vector<std::string>{"sip:a@x", "sip:b@x"}));
    EXPECT_EQ(inv.owner(), "sip:c@x");
    EXPECT_EQ(inv.sessionKey(), "K1");
    EXPECT_EQ(inv.mediaPort(), 5902);
    // A fresh session, so the share host read into inv can't stand in for the missing one.
    VNCSession none(factory);
    EXPECT_FALSE(none.readInvitation(parsed({"m=application 5902 VNC/VEMVOX", "a=invitee:sip:a@x"})))
        << "no share host";
}

} // namespace
