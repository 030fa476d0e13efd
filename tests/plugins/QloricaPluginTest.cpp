/*
 * Checks when the plug-in is due, what it stores after a run and which defaults it is created
 * with. The clock is replaced by a fixed time throughout; the first test fixes the jitter too,
 * while the second keeps the built-in random delay and judges it by counting.
 */
#include "velmar/Vemvox-QT/plugins/VemvoxPluginQlorica.h"

#include "PluginTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr qint64 kNow = 5000000000; // past 2038: needs 64-bit seconds
constexpr qint64 kDay = 86400;

// Due means that strictly more than interval plus jitter has passed. With 14 days and a jitter of
// 604800 seconds (7 days) the limit is 21 days, so a run 20 days ago is not due.
TEST(QloricaPlugin, DueRule)
{
    struct Case
    {
        std::string last;
        qint64 jitter;
        bool due;
    } cases[] = {
        {"", 0, true},                                       // never ran
        {"0", 604800, true},
        {"garbage", 604800, true},                           // unreadable: as never ran
        {std::to_string(kNow - 14 * kDay), 0, false},        // exactly the interval: not yet
        {std::to_string(kNow - 14 * kDay - 1), 0, true},
        {std::to_string(kNow - 14 * kDay - 1), 1, false},    // the jitter pushes it out
        {std::to_string(kNow - 21 * kDay - 1), 604800, true}, // past the longest delay
        {std::to_string(kNow - 20 * kDay), 604800, false},
        {std::to_string(kNow - 20 * kDay) + "\n", 0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.last + " jitter " + std::to_string(c.jitter));
        FakeAppPreferences prefs;
        prefs.lastExec = c.last;
        VemvoxPluginQlorica plugin(prefs, QStringLiteral("/x/qlorica"), QString(), VemvoxPluginQlorica::kDefaultInterval,
                                   QStringLiteral("stun.test"));
        plugin.setClock([] { return kNow; });
        plugin.setJitter([&] { return c.jitter; });
        EXPECT_EQ(plugin.isDue(), c.due);
    }
}

TEST(QloricaPlugin, DefaultsJitterAndLastRun)
{
    FakeAppPreferences prefs;
    VemvoxPluginQlorica plugin(prefs, QStringLiteral("/x/qlorica"), QString(), VemvoxPluginQlorica::kDefaultInterval,
                               QStringLiteral("stun.test"));
    EXPECT_EQ(plugin.name(), QStringLiteral("qlorica"));
    EXPECT_EQ(plugin.arguments(), QStringLiteral("-vmfhsipb -a 10 --rtt stun.test"));
    EXPECT_TRUE(plugin.path().endsWith(QStringLiteral("/qlorica")));

    // With the real random delay: 21 days and a second ago is always due (the
    // delay never exceeds 7 days), 17.5 days ago about half of the time.
    prefs.lastExec = std::to_string(kNow - 21 * kDay - 1);
    plugin.setClock([] { return kNow; });
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(plugin.isDue());
    // 17.5 days is 3.5 past the interval, the middle of the 7-day range, so about 1000 of 2000
    // draws should be due. The bounds of 600 and 1400 lie far outside chance variation.
    prefs.lastExec = std::to_string(kNow - 17 * kDay - kDay / 2);
    int due = 0;
    for (int i = 0; i < 2000; ++i)
        due += plugin.isDue() ? 1 : 0;
    EXPECT_GT(due, 600);
    EXPECT_LT(due, 1400);

    // Stores the replaced clock's time as decimal text.
    plugin.onFinished();
    EXPECT_EQ(prefs.lastExec, "5000000000");

    std::unique_ptr<VemvoxPlugin> made(createPlugin("qlorica", prefs, "stun.test"));
    ASSERT_TRUE(made);
    // 14 days of 86400 seconds.
    EXPECT_EQ(made->interval(), 1209600);
    EXPECT_EQ(made->arguments(), QStringLiteral("-vmfhsipb -a 10 --rtt stun.test"));
    EXPECT_EQ(createPlugin("other", prefs, "stun.test"), nullptr);
}

} // namespace
