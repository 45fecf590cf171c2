/*
 * Tests ReportEventLog through a hook set with ZPlatform::SetEventLogHook. The hook receives each
 * record instead of a system log, so the tests can read back its type, source and message as
 * narrow strings. They cover the mapping of kinds, refused arguments, a printf-like formatter over
 * UTF-16 text, cutting at the buffer size, and unpaired surrogates.
 */
#include "protocol/os/EventLog.h"

#include "platform/settings/EventLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ZVG;

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The hook captures this; TearDown clears it so that no later logging writes into a
        // destroyed fixture.
        ZPlatform::SetEventLogHook([this](const ZPlatform::SEventRecord& r) { events.push_back(r); });
    }
    void TearDown() override { ZPlatform::SetEventLogHook(nullptr); }

    std::vector<ZPlatform::SEventRecord> events;
};

TEST_F(EventLogTest, KindsOtherThanErrorWarningAndInformationAreWrittenAsSuccess)
{
    const struct {
        int kind;
        uint16_t type;
    } cases[] = {{1, 1}, {2, 2}, {4, 4}, {0, 0}, {3, 0}, {8, 0}, {-1, 0}, {0x10001, 0}};
    for (const auto& c : cases) {
        events.clear();
        ASSERT_TRUE(ReportEventLog(u"ZVVNM", c.kind, u"kind %d", c.kind));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, c.type) << c.kind;
        EXPECT_EQ(events[0].source, "ZVVNM");
        EXPECT_EQ(events[0].message, "kind " + std::to_string(c.kind));
    }
}

TEST_F(EventLogTest, SourceMustBeUsable)
{
    EXPECT_FALSE(ReportEventLog(nullptr, kEventLogError, u"x"));
    EXPECT_FALSE(ReportEventLog(u"", kEventLogError, u"x"));
    EXPECT_FALSE(ReportEventLog(u"ZVVNM", kEventLogError, nullptr));
    EXPECT_TRUE(events.empty());
}

TEST_F(EventLogTest, WideFormatterTypesAndFlags)
{
    const char16_t* name = u"Port \U0001F3B9";
    const char* narrow = "eth0";
    // Here %s takes a char16_t string while %S and %hs take a narrow one; a null string prints as
    // (null) and is padded by width, as %8hs shows.
    ASSERT_TRUE(ReportEventLog(u"ZVVNM", kEventLogInformation,
                               u"Cannot start service: %d|%5d|%-5d|%05d|%u|%x|%X|%#x|%.3d|%ld|%I64d|%lld|%c|%%"
                               u"|%s|%S|%hs|%.2s|%s|%8hs",
                               -5, 42, 42, -42, 4000000000u, 0xBEEFu, 0xBEEFu, 255u, 7, -9000000000L,
                               (long long)1 << 40, -1LL, int(u'Z'), name, narrow, narrow, u"abc",
                               static_cast<const char16_t*>(nullptr), static_cast<const char*>(nullptr)));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "Cannot start service: -5|   42|42   |-0042|4000000000|beef|BEEF|0xff|007|"
                                 "-9000000000|1099511627776|-1|Z|%|Port \xF0\x9F\x8E\xB9|eth0|eth0|ab|(null)|  (null)");
}

TEST_F(EventLogTest, LongMessagesAreCutAtTheBuffer)
{
    std::u16string longText(3000, u'a');
    ASSERT_TRUE(ReportEventLog(u"ZVVNM", kEventLogWarning, u"%s%s", longText.c_str(), u"tail"));
    ASSERT_EQ(events.size(), 1u);
    // The message stops at kEventLogMessageUnits - 1 characters, so the tail argument never
    // appears.
    EXPECT_EQ(events[0].message, std::string(kEventLogMessageUnits - 1, 'a'));

    // A huge width is bounded by the buffer as well; lone and unknown conversions do not read
    // arguments.
    events.clear();
    // The huge width fills the buffer with spaces, so the cut message ends in a space; %q and the
    // lone trailing % consume no argument, leaving the 1 unused.
    ASSERT_TRUE(ReportEventLog(u"ZVVNM", kEventLogWarning, u"%99999999999d|%q|%", 1));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message.size(), kEventLogMessageUnits - 1);
    EXPECT_EQ(events[0].message.back(), ' ');
}

TEST_F(EventLogTest, UnpairedSurrogatesBecomeReplacementCharacters)
{
    const char16_t broken[] = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00), 0};
    ASSERT_TRUE(ReportEventLog(u"ZVVNM", kEventLogError, broken));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

} // namespace
