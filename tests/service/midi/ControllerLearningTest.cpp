/*
 * Tests CControllerLearning, which in learn mode records each control change under a key made of
 * its status byte and controller number. With learning off, it turns messages from learned
 * controllers into 16-bit values once the entry has a controller output. Filter handles every
 * incoming message and says whether to learn it, swallow it, pass it on or send a value.
 * ShouldSendFeedback and FeedbackMessage handle the other direction. The learned list can be
 * replaced by a data message, or carried through the controller data blob with ToRecords and
 * FromRecords.
 */
#include "service/midi/ControllerLearning.h"

#include <gtest/gtest.h>

using namespace ZUZ;

namespace {
// Control change 7 on channel 1. The second message differs only in its value, so it has the same
// key and must not be learned twice.
const uint8_t kCC7Ch1[3] = {0xB0, 0x07, 0x40};
const uint8_t kCC7Ch1Again[3] = {0xB0, 0x07, 0x10};
} // namespace

TEST(ControllerLearning, LearnModeRecordsEachControlChangeOnceAndSwallowsIt)
{
    CControllerLearning learning;
    learning.SetLearning(true);
    EXPECT_EQ(learning.Filter(kCC7Ch1, 3, 0).action, EControllerFilter::Learned);
    // Same status and controller number as the first message: already known, so it is swallowed
    // rather than learned again or passed to the device.
    EXPECT_EQ(learning.Filter(kCC7Ch1Again, 3, 0).action, EControllerFilter::Consumed);
    const uint8_t cc7ch2[3] = {0xB1, 0x07, 0x00};
    // A different channel gives a different key, 0xB107, so this is a new entry.
    EXPECT_EQ(learning.Filter(cc7ch2, 3, 0).action, EControllerFilter::Learned);
    const uint8_t note[3] = {0x90, 0x3C, 0x40};
    // Only control changes are learned; a note and a two-byte program change pass to the device
    // even in learn mode.
    EXPECT_EQ(learning.Filter(note, 3, 0).action, EControllerFilter::Pass);
    const uint8_t program[2] = {0xC0, 0x07};
    EXPECT_EQ(learning.Filter(program, 2, 0).action, EControllerFilter::Pass);

    ASSERT_EQ(learning.Controllers().size(), 2u);
    // The key puts the status byte above the controller number, so 0xB0 and 7 give 0xB007; value1
    // holds the controller number.
    EXPECT_EQ(learning.Controllers()[0].key, 0xB007);
    EXPECT_EQ(learning.Controllers()[0].value1, 7);
    EXPECT_TRUE(learning.Controllers()[0].active);
    EXPECT_EQ(learning.Controllers()[1].key, 0xB107);
    EXPECT_EQ(CControllerLearning::ParameterName(0xB007, 1), "CC7->Controller1");
    EXPECT_EQ(CControllerLearning::ControllerName(0xB007), "CC 7");
    EXPECT_EQ(CControllerLearning::OutputName(2), "Controller2");

    // The "Delete" item of the first controller's parameter.
    EXPECT_TRUE(learning.Remove(1));
    ASSERT_EQ(learning.Controllers().size(), 1u);
    EXPECT_EQ(learning.Controllers()[0].key, 0xB107);
    // Indices count from 1: after the removal only index 1 exists, so 0 and 2 are both refused.
    EXPECT_FALSE(learning.Remove(0));
    EXPECT_FALSE(learning.Remove(2));
}

TEST(ControllerLearning, LearnedControllersSendSixteenBitValuesOnceTheirControllerExists)
{
    CControllerLearning learning;
    learning.SetLearning(true);
    learning.Filter(kCC7Ch1, 3, 0);
    learning.SetLearning(false);

    // Before the outputs are built the control change still goes to the device.
    EXPECT_EQ(learning.Filter(kCC7Ch1, 3, 0).action, EControllerFilter::Pass);
    // Marks the entry as having its controller output, which makes Filter send values instead of
    // passing the message.
    learning.Controllers()[0].hasController = true;

    // The 7-bit value is spread over 0..65535: 0 gives 0, 1 gives 516, 64 gives 33026 (just above
    // half) and 127 gives 65535, so the ends of both ranges meet.
    const std::vector<std::pair<uint8_t, uint16_t>> values = {{0, 0}, {1, 516}, {64, 33026}, {127, 65535}};
    for (auto [v, expected] : values) {
        const uint8_t cc[3] = {0xB0, 0x07, v};
        const SControllerFilterResult r = learning.Filter(cc, 3, 0);
        EXPECT_EQ(r.action, EControllerFilter::SendValue);
        EXPECT_EQ(r.index, 0u);
        EXPECT_EQ(r.value, expected) << int(v);
    }
    const uint8_t otherController[3] = {0xB0, 0x08, 0x40};
    // Controller 8 was never learned, so it passes even though controller 7 on the same channel
    // sends values.
    EXPECT_EQ(learning.Filter(otherController, 3, 0).action, EControllerFilter::Pass);
}

TEST(ControllerLearning, RemoteChangesAreSentBackUnlessTheyEchoTheControllersOwnValue)
{
    CControllerLearning learning;
    learning.SetLearning(true);
    learning.Filter(kCC7Ch1, 3, 0);
    learning.SetLearning(false);
    learning.Controllers()[0].hasController = true;
    EXPECT_TRUE(learning.ShouldSendFeedback(0, 1000)) << "never sent: nothing to echo";

    // Filtering the controller's own message at sentAt marks it as just sent. Feedback is held
    // back up to and including sentAt + 500'000 and allowed from 500'001, so a value echoing the
    // controller's own movement is not sent back.
    const uint64_t sentAt = 10'000'000;
    learning.Filter(kCC7Ch1, 3, sentAt);
    EXPECT_FALSE(learning.ShouldSendFeedback(0, sentAt + 300'000));
    EXPECT_FALSE(learning.ShouldSendFeedback(0, sentAt + 500'000));
    EXPECT_TRUE(learning.ShouldSendFeedback(0, sentAt + 500'001));
    EXPECT_TRUE(learning.ShouldSendFeedback(0, sentAt + 600'000));
    // There is no entry with index 1, so no feedback.
    EXPECT_FALSE(learning.ShouldSendFeedback(1, sentAt + 600'000));
    // Feedback maps the 16-bit value back to 7 bits on the learned status and controller: 33026
    // gives 64 and 65535 gives 127, the inverse of the values sent above.
    EXPECT_EQ(learning.FeedbackMessage(0, 33026), (std::array<uint8_t, 3>{0xB0, 0x07, 64}));
    EXPECT_EQ(learning.FeedbackMessage(0, 65535), (std::array<uint8_t, 3>{0xB0, 0x07, 127}));
}

TEST(ControllerLearning, DataMessageReplacesTheListOrEmptiesItWhenItDoesNotFit)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
        std::vector<uint16_t> keys;
    };
    // A valid payload has four header bytes with the entry count in the third, then one
    // channel-and-number pair per entry; 32 entries is the most accepted.
    std::vector<uint8_t> full = {0, 0, 32, 0};
    for (int i = 0; i < 32; ++i)
        full.insert(full.end(), {uint8_t(i % 16), uint8_t(i)});
    // One entry over the limit, so the list must come out empty.
    std::vector<uint8_t> tooMany = {0, 0, 33, 0};
    for (int i = 0; i < 33; ++i)
        tooMany.insert(tooMany.end(), {0, uint8_t(i)});
    // The length must be exactly four plus two bytes per entry. The channel is masked to 4 bits
    // and the number to 7, so 0x1F and 0xFF give 0xBF7F.
    const std::vector<Case> cases = {
        {"two entries", {0, 0, 2, 0, 0, 7, 3, 10}, {0xB007, 0xB30A}},
        {"none", {0, 0, 0, 0}, {}},
        {"count 33", tooMany, {}},
        {"length one short", {0, 0, 2, 0, 0, 7, 3}, {}},
        {"length one long", {0, 0, 1, 0, 0, 7, 3}, {}},
        {"header cut", {0, 0, 1}, {}},
        {"channel and number masked", {0, 0, 1, 0, 0x1F, 0xFF}, {0xBF7F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CControllerLearning learning;
        // Each case starts from one stored entry, 0xB501, so an empty result shows the list was
        // emptied rather than left as it was.
        learning.FromRecords({{0xB501, 1, 0, 1}});
        learning.ApplyDataMessage(c.payload.data(), c.payload.size());
        std::vector<uint16_t> keys;
        for (const SLearnedController& k : learning.Controllers())
            keys.push_back(k.key);
        EXPECT_EQ(keys, c.keys);
    }
    CControllerLearning learning;
    learning.ApplyDataMessage(full.data(), full.size());
    // Exactly 32 entries are accepted.
    EXPECT_EQ(learning.Controllers().size(), 32u);
}

TEST(ControllerLearning, LearnedListSurvivesTheControllerDataBlob)
{
    CControllerLearning learning;
    learning.SetLearning(true);
    const uint8_t cc[3][3] = {{0xB0, 0x07, 0}, {0xB2, 0x0A, 0}, {0xBF, 0x7F, 0}};
    for (const auto& m : cc)
        learning.Filter(m, 3, 0);
    // One entry is switched off so the round trip must carry the active flag, not just the keys.
    learning.Controllers()[1].active = false;

    SControllerData data;
    data.controllers = learning.ToRecords();
    const MIDIBytes blob = BuildControllerData(data);
    SControllerData back;
    // The records go out through BuildControllerData and back through ParseControllerData; the
    // restored entries must match in order.
    ASSERT_EQ(ParseControllerData(blob.data(), blob.size(), &back), EBlobParse::Ok);
    CControllerLearning restored;
    restored.FromRecords(back.controllers);
    ASSERT_EQ(restored.Controllers().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(restored.Controllers()[i].key, learning.Controllers()[i].key);
        EXPECT_EQ(restored.Controllers()[i].value1, learning.Controllers()[i].value1);
        EXPECT_EQ(restored.Controllers()[i].active, learning.Controllers()[i].active);
    }
}
