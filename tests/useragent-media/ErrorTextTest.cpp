// Every engine error code has its explanation, and making a GipsException
// writes it to the log without changing the exception's own message.

#include "base/Log.h"
#include "velmar/useragent/media/MediaException.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the table of engine error texts and the exception that looks its code up there.
// LogCapture hooks the logger's external callback while it lives and stores what arrives as
// Captured records; the logging test builds a GipsException inside such a scope and then reads the
// stored lines. The table tests call gipsErrorText directly and need no capture. The hook belongs
// to the whole process, so two captures must not overlap: the first one destroyed would unhook the
// other.
struct Captured
{
    vx::Log::Level level;
    std::string subsystem;
    std::string message;
};

class LogCapture
{
public:
    LogCapture()
    {
        vx::Log::setExternalLogger([this](vx::Log::Level level, const vx::Log::Subsystem& sub, const char*, int,
                                          const std::string& message) {
            lines.push_back({level, sub.name, message});
            return false;
        });
    }
    // The callback holds this, so it has to be unhooked before lines goes away. For the same
    // reason a LogCapture must not be copied or moved while hooked.
    ~LogCapture() { vx::Log::setExternalLogger(nullptr); }
    std::vector<Captured> lines;
};

TEST(GipsErrorTexts, ThreeRangesOfFiftyTwoCodes)
{
    int count = 0;
    // The scan runs past the last range, so a stray text elsewhere is caught too. 31 codes from
    // 8001, 12 from 9001 and 9 from 10001 make the 52.
    for (int code = 0; code < 11000; ++code)
        if (Velmar::gipsErrorText(code))
        {
            ++count;
            EXPECT_TRUE((code >= 8001 && code <= 8031) || (code >= 9001 && code <= 9012) ||
                        (code >= 10001 && code <= 10009))
                << code;
        }
    EXPECT_EQ(count, 52);
}

TEST(GipsErrorTexts, TextsAsUsersKnowThem)
{
    struct Case
    {
        int code;
        const char* text;
    } cases[] = {
        {8013, "GIPSVE_StartPlayout. The channel is not created yet. "},
        {8018, "GIPSVE_StartSend|GIPSVE_SetSrcPort|GIPSVE_SetSendTOS. VoiceEngine is already sending. "},
        {8029, "GIPSVE_SetRecPort GIPSVE_SetSendPort GIPSVE_StartListen. VoiceEngine is compiled to support external "
               "transport protocol and these calls have no meaning.. "},
        {9012, "GIPSVE_EnableRTCP_XR, GIPSVE_GetVoIPMetics. VQMon must be enabled first."},
        {10003, "GIPSVE_SetRecPort. Cannot bind the socket for receiving RTP packets. Network card hardware/software "
                "problem"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(Velmar::gipsErrorText(c.code), c.text);
    EXPECT_EQ(std::string(Velmar::gipsErrorText(8001)).find('\n'), std::string::npos) << "one line";
}

TEST(GipsException, LogsTheTextOfItsCodeOnce)
{
    struct Case
    {
        int code;
        bool logged;
    } cases[] = {{8013, true}, {10009, true}, {8032, false}, {9000, false}, {9013, false},
                 {10010, false}, {0, false}, {-1, false}};
    for (const Case& c : cases)
    {
        // A fresh capture for each case keeps one code's line from counting for the next. It must
        // exist before the exception, whose constructor does the logging.
        LogCapture capture;
        Velmar::GipsException e("Failed GIPS_StartPlayout", "here", 1, c.code);
        EXPECT_EQ(e.getMessage(), "Failed GIPS_StartPlayout") << "the text is not stored";
        EXPECT_EQ(e.code(), c.code);
        EXPECT_STREQ(e.name(), "GipsException");
        if (!c.logged)
        {
            EXPECT_TRUE(capture.lines.empty()) << c.code;
            continue;
        }
        ASSERT_EQ(capture.lines.size(), 1u) << c.code;
        EXPECT_EQ(capture.lines[0].level, vx::Log::Info);
        EXPECT_EQ(capture.lines[0].subsystem, "Vemvox:UA");
        EXPECT_STREQ(capture.lines[0].message.c_str(), Velmar::gipsErrorText(c.code));
    }
}

TEST(GipsException, IsAMediaBaseException)
{
    try
    {
        throw Velmar::GipsException("x", "f", 2, 8002);
    }
    catch (const Velmar::MediaBaseException& e)
    {
        EXPECT_STREQ(e.name(), "GipsException");
        return;
    }
    FAIL();
}

} // namespace
