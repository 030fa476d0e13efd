// The offer's codec list from an engine's codec table: numbering, the ignored
// and allowed names, the order of preference by link and tunnel, comfort noise
// and the telephone-event codec.

#include "velmar/useragent/media/GipsAudioMedia.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

using vx::voice::CodecInstance;
using Velmar::Codec;

namespace {

CodecInstance engineCodec(const char* name, int pt, int frequency = 8000, int channels = 1)
{
    CodecInstance c{};
    std::strncpy(c.name, name, sizeof c.name - 1);
    c.payloadType = pt;
    c.frequency = frequency;
    c.channels = channels;
    return c;
}

struct Result
{
    std::string list; // "name:pt name:pt ..."
    int telephoneEvent = -1;
    Codec comfortNoise;
};

Result build(const std::vector<CodecInstance>& table, int networkStatus = -1, bool tunnel = false,
             const std::set<std::string>& ignored = {}, const std::set<std::string>& allowed = {})
{
    Result r;
    std::list<Codec> codecs;
    Velmar::buildCodecListFrom(
        static_cast<int>(table.size()),
        [&](int i, CodecInstance& c) {
            c = table[static_cast<std::size_t>(i)];
            return true;
        },
        ignored, allowed, networkStatus, tunnel, codecs, &r.comfortNoise, &r.telephoneEvent);
    std::ostringstream os;
    for (const Codec& c : codecs)
        os << (os.tellp() > 0 ? " " : "") << c.name << ":" << c.payloadType;
    r.list = os.str();
    return r;
}

const std::vector<CodecInstance> kTable = {engineCodec("PCMU", 0), engineCodec("GSM", 3),
                                           engineCodec("opus", 111, 48000, 2), engineCodec("CN", 13)};

TEST(CodecList, OrderOfPreferenceByLinkAndTunnel)
{
    struct Case
    {
        const char* what;
        int status;
        bool tunnel;
        const char* list;
    } cases[] = {
        {"broadband", -1, false, "opus:111 GSM:3 PCMU:0 CN:13 telephone-event:112"},
        {"broadband, status 0", 0, false, "opus:111 GSM:3 PCMU:0 CN:13 telephone-event:112"},
        {"dial-up", 3, false, "GSM:3 PCMU:0 opus:111 CN:13 telephone-event:112"},
        {"dial-up in the tunnel", 3, true, "GSM:3 PCMU:0 opus:111 CN:13 telephone-event:112"},
        {"tunnel", 1, true, "GSM:3 opus:111 PCMU:0 CN:13 telephone-event:112"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(build(kTable, c.status, c.tunnel).list, c.list) << c.what;
}

TEST(CodecList, LeadersKeepTheirPlaceWhateverTheEngineOrder)
{
    std::vector<CodecInstance> table = {engineCodec("opus", 111, 48000, 2), engineCodec("G722", 9),
                                        engineCodec("PCMU", 0), engineCodec("PCMA", 8), engineCodec("GSM", 3),
                                        engineCodec("CN", 13)};
    EXPECT_EQ(build(table).list, "opus:111 GSM:3 G722:9 PCMU:0 PCMA:8 CN:13 telephone-event:112");
    EXPECT_EQ(build(table, 2, true).list, "GSM:3 opus:111 G722:9 PCMU:0 PCMA:8 CN:13 telephone-event:112");
}

TEST(CodecList, NumberingAroundPayloadType97)
{
    // iLBC takes 97; a codec the engine numbers 97 moves to the next free one.
    std::vector<CodecInstance> table = {engineCodec("iLBC", 96), engineCodec("speex", 97), engineCodec("PCMU", 0)};
    Result r = build(table);
    EXPECT_EQ(r.list, "iLBC:97 speex:98 PCMU:0 telephone-event:99");
    std::vector<CodecInstance> reversed = {engineCodec("speex", 97), engineCodec("iLBC", 102)};
    EXPECT_EQ(build(reversed).list, "speex:98 iLBC:97 telephone-event:99");
}

TEST(CodecList, TelephoneEventTakesAFreeDynamicNumber)
{
    // Only static numbers: the counter would say 4, a static number of GSM's
    // neighbourhood; the events go to the dynamic range instead.
    std::vector<CodecInstance> staticOnly = {engineCodec("PCMU", 0), engineCodec("GSM", 3), engineCodec("CN", 13)};
    Result r = build(staticOnly);
    EXPECT_EQ(r.telephoneEvent, 96);
    EXPECT_EQ(r.list, "GSM:3 PCMU:0 CN:13 telephone-event:96");
    // A number that a filtered codec still holds is not taken either.
    std::vector<CodecInstance> held = {engineCodec("PCMU", 0), engineCodec("speex", 96)};
    EXPECT_EQ(build(held, -1, false, {}, {"PCMU"}).telephoneEvent, 97);
    // Comfort noise's number does not count, whatever it is.
    std::vector<CodecInstance> highNoise = {engineCodec("opus", 111, 48000, 2), engineCodec("CN", 120)};
    EXPECT_EQ(build(highNoise).telephoneEvent, 112);
}

TEST(CodecList, IgnoredAndAllowedNames)
{
    // Ignored: matched exactly, left out and not numbered.
    EXPECT_EQ(build(kTable, -1, false, {"opus"}).list, "GSM:3 PCMU:0 CN:13 telephone-event:96");
    EXPECT_EQ(build(kTable, -1, false, {"OPUS"}).list, "opus:111 GSM:3 PCMU:0 CN:13 telephone-event:112");
    // Allowed: case ignored; comfort noise stays; dropped codecs keep their number.
    Result r = build(kTable, -1, false, {}, {"pcmu"});
    EXPECT_EQ(r.list, "PCMU:0 CN:13 telephone-event:96");
}

TEST(CodecList, OutputsAndSdpFields)
{
    std::list<Codec> codecs;
    Codec noise;
    int event = -1;
    Velmar::buildCodecListFrom(
        static_cast<int>(kTable.size()),
        [&](int i, CodecInstance& c) {
            c = kTable[static_cast<std::size_t>(i)];
            return true;
        },
        {}, {}, -1, false, codecs, &noise, &event);
    EXPECT_EQ(noise, Codec("CN", 13, 8000));
    EXPECT_EQ(event, 112);
    EXPECT_EQ(codecs.front(), Codec("opus", 111, 48000, "", "2"));
    EXPECT_EQ(codecs.back(), Codec("telephone-event", 112, 8000, "0-16"));
    std::ostringstream os;
    os << codecs.front();
    EXPECT_EQ(os.str(), "opus/48000/2:111");
}

TEST(CodecList, AnEntryThatCannotBeReadIsAnError)
{
    std::list<Codec> codecs;
    EXPECT_THROW(Velmar::buildCodecListFrom(
                     2, [](int i, CodecInstance& c) {
                         c = engineCodec("PCMU", 0);
                         return i == 0;
                     },
                     {}, {}, -1, false, codecs, nullptr, nullptr),
                 Velmar::MediaBaseException);
}

} // namespace
