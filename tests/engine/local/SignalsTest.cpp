// Signals from the root device, recording control and the snapshot announcement, on several
// engines joined by the fake network manager.
#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "EngineNetworkRig.h"
#include "engine/local/LocalDevice.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/Packet.h"

using ZTest::EngineNetworkRig;

namespace {

// What the engines sent: signals and recording-control messages with their frames' addressing.
struct SentMessage {
    size_t engine;
    uint32_t atMs;
    uint32_t code;
    uint16_t words[ZVG::CZVMessage_SM_Signal::kWordCount] = {};
    uint16_t operation = 0;
    uint16_t outputIndex = 0;
    ZVNS::DeviceID source;
    uint32_t tag = 0;
    std::vector<ZVNS::DeviceID> destinations;
};

class SignalsTest : public ::testing::Test {
protected:
    static constexpr size_t kEngines = 3;

    // Each engine connects and is pumped before the next one connects, so every connection is
    // delivered in turn. The observer is installed only afterwards, and the notices are cleared,
    // so no test sees connection traffic or connection notices.
    void SetUp() override
    {
        for (size_t i = 0; i < rig.size(); ++i) {
            ASSERT_EQ(rig[i].core->Connect(), 0);
            rig.Pump();
        }
        rig.manager.SetObserver([this](size_t engine, const ZVG::CPacket& frame) {
            // A frame can hold several messages. Each one is recorded separately, with the frame's
            // source, tag and destinations copied into its entry.
            for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m)) {
                SentMessage sent;
                sent.engine = engine;
                sent.atMs = rig.Now();
                sent.code = m->code;
                sent.source = frame.GetSource().device;
                sent.tag = frame.GetTag();
                for (uint32_t i = 0; i < frame.GetDestinations().GetCount(); ++i)
                    sent.destinations.push_back(frame.GetDestinations().GetAt(i).device);
                // Only signals and the two recording-control kinds are kept; the final else skips
                // every other message kind. Signal entries keep zero operation and output fields,
                // and recording-control entries keep all-zero words.
                if (auto* signal = dynamic_cast<ZVG::CZVMessage_SM_Signal*>(m))
                    std::copy(signal->words, signal->words + ZVG::CZVMessage_SM_Signal::kWordCount, sent.words);
                else if (auto* all = dynamic_cast<ZVG::CZVMessage_SM_B_RecordingControl*>(m))
                    sent.operation = all->operation;
                else if (auto* one = dynamic_cast<ZVG::CZVMessage_SM_D_RecordingControl*>(m)) {
                    sent.operation = one->operation;
                    sent.outputIndex = one->outputIndex;
                } else
                    continue;
                messages.push_back(sent);
            }
        });
        for (size_t i = 0; i < rig.size(); ++i)
            rig[i].handler.notices.clear();
    }
    // The observer lambda captures this, so it is removed before the fixture is destroyed.
    void TearDown() override { rig.manager.SetObserver(nullptr); }

    // The snapshot notices (14 to 17) engine i's application heard.
    std::vector<uint32_t> SnapshotCodes(size_t i)
    {
        // The filter assumes the snapshot notice codes are contiguous, from the running-save code
        // through to the restore-complete code.
        std::vector<uint32_t> codes;
        for (uint32_t code : rig[i].handler.Codes())
            if (code >= ZVNS::CNT_SnapshotSavingRunning && code <= ZVNS::CNT_SnapshotRestoreComplete)
                codes.push_back(code);
        return codes;
    }

    // Snapshot signals (0x2050 to 0x2053) an engine sent.
    std::vector<uint16_t> SnapshotSignalsFrom(size_t engine) const
    {
        // Only words[0], the signal code, is tested. Recording-control entries have words[0] at
        // zero, so they are excluded as long as the lowest snapshot signal code is above zero.
        std::vector<uint16_t> codes;
        for (const SentMessage& m : messages)
            if (m.engine == engine && m.words[0] >= CVESKCore::kSignalSnapshotSaveEnded &&
                m.words[0] <= CVESKCore::kSignalSnapshotRestoreRunning)
                codes.push_back(m.words[0]);
        return codes;
    }
    size_t SnapshotSignalCount() const
    {
        // Sums the snapshot signals sent by all engines. Tests compare this total before and after
        // a step to prove that nothing new was sent.
        size_t n = 0;
        for (size_t i = 0; i < rig.size(); ++i)
            n += SnapshotSignalsFrom(i).size();
        return n;
    }

    // The rig is declared before messages, so it is constructed first and destroyed last.
    EngineNetworkRig rig{kEngines};
    std::vector<SentMessage> messages;
};

using Codes = std::vector<uint32_t>;

TEST_F(SignalsTest, SnapshotSaveRunsOnEveryEngineUntilItsEnd)
{
    // The begin only sends the announcement and raises the announcer's flag. The notices and
    // operation state on the engines appear only once Pump delivers the frames.
    ASSERT_EQ(rig[0].core->BeginSnapshotSave(), kVESKResultOK);
    EXPECT_TRUE(rig[0].core->m_snapshotAnnounce);
    rig.Pump();
    for (size_t i = 0; i < rig.size(); ++i) {
        EXPECT_EQ(SnapshotCodes(i), Codes{ZVNS::CNT_SnapshotSavingRunning}) << i;
        // The snapshot notice carries an empty endpoint rather than the announcer's.
        EXPECT_EQ(rig[i].handler.notices.back().endpoint, ZVNS::Endpoint()) << i;
        EXPECT_EQ(rig[i].core->m_snapshotOperation, CVESKCore::kSnapshotSave) << i;
    }

    // Long past the others' time-out: the repeated announcement keeps the operation alive.
    rig.Advance(5000);
    const std::vector<uint16_t> repeated = SnapshotSignalsFrom(0);
    EXPECT_GE(repeated.size(), 6u);
    for (uint16_t code : repeated)
        EXPECT_EQ(code, CVESKCore::kSignalSnapshotSaveRunning);
    EXPECT_TRUE(SnapshotSignalsFrom(1).empty());
    for (size_t i = 0; i < rig.size(); ++i)
        EXPECT_EQ(SnapshotCodes(i), Codes{ZVNS::CNT_SnapshotSavingRunning}) << i;

    // Ending clears the announcer's flag immediately. The complete notices and the cleared
    // operation on every engine follow only after the end signal is pumped.
    rig[0].core->EndSnapshotOperation();
    EXPECT_FALSE(rig[0].core->m_snapshotAnnounce);
    rig.Pump();
    for (size_t i = 0; i < rig.size(); ++i) {
        EXPECT_EQ(SnapshotCodes(i), (Codes{ZVNS::CNT_SnapshotSavingRunning, ZVNS::CNT_SnapshotSavingComplete}))
            << i;
        EXPECT_EQ(rig[i].core->m_snapshotOperation, CVESKCore::kSnapshotNone) << i;
    }
    EXPECT_EQ(SnapshotSignalsFrom(0).back(), CVESKCore::kSignalSnapshotSaveEnded);
    // Nothing repeats after the end.
    const size_t sent = SnapshotSignalCount();
    // Three more seconds pass without any further snapshot signal, showing that the repeating
    // stopped along with the flag.
    rig.Advance(3000);
    EXPECT_EQ(SnapshotSignalCount(), sent);
}

TEST_F(SignalsTest, RestoreAnnouncedElsewhereRefusesABeginEverywhere)
{
    ASSERT_EQ(rig[1].core->BeginSnapshotRestore(), kVESKResultOK);
    rig.Pump();
    for (size_t i = 0; i < rig.size(); ++i)
        EXPECT_EQ(SnapshotCodes(i), Codes{ZVNS::CNT_SnapshotRestoreRunning}) << i;
    const size_t sent = SnapshotSignalCount();
    // Busy is returned both by an engine that only heard the announcement and by the announcer
    // itself. A refused begin sends nothing and leaves the flag down.
    EXPECT_EQ(rig[0].core->BeginSnapshotSave(), kVESKResultBusy);
    EXPECT_EQ(rig[1].core->BeginSnapshotRestore(), kVESKResultBusy);
    EXPECT_EQ(SnapshotSignalCount(), sent);
    EXPECT_FALSE(rig[0].core->m_snapshotAnnounce);

    rig[1].core->EndSnapshotOperation();
    rig.Pump();
    for (size_t i = 0; i < rig.size(); ++i)
        EXPECT_EQ(rig[i].handler.Count(ZVNS::CNT_SnapshotRestoreComplete), 1u) << i;
    EXPECT_EQ(SnapshotSignalsFrom(1).back(), CVESKCore::kSignalSnapshotRestoreEnded);
    // Once the end has been delivered everywhere, a new begin on another engine is accepted again.
    EXPECT_EQ(rig[0].core->BeginSnapshotSave(), kVESKResultOK);
}

TEST_F(SignalsTest, SaveWhoseEndNeverArrivesEndsEverywhereByItself)
{
    ASSERT_EQ(rig[0].core->BeginSnapshotSave(), kVESKResultOK);
    rig.Advance(2000);
    // The announcer goes quiet without an end signal.
    rig[0].core->m_snapshotAnnounce = false;
    // Finds the rig time of the last running signal sent. Only engine 0 announces, so this is the
    // last one any engine could hear.
    uint32_t last = 0;
    for (const SentMessage& m : messages)
        if (m.words[0] == CVESKCore::kSignalSnapshotSaveRunning)
            last = m.atMs;
    ASSERT_NE(last, 0u);
    // Gives every engine up to four seconds of rig time to time out on its own; otherwise the test
    // fails.
    ASSERT_TRUE(rig.AdvanceUntil(
        [&] {
            for (size_t i = 0; i < rig.size(); ++i)
                if (rig[i].handler.Count(ZVNS::CNT_SnapshotSavingComplete) == 0)
                    return false;
            return true;
        },
        4000));
    for (size_t i = 0; i < rig.size(); ++i) {
        // Two countdown periods after the last announcement this engine heard (its own jobs may
        // run up to one period out of step with the announcer's).
        const uint32_t after = rig[i].handler.TimeOf(ZVNS::CNT_SnapshotSavingComplete) - last;
        // The lower bound shows that one silent period is not enough to end the operation. The
        // upper bound allows three periods plus a rig step each, because each engine's countdown
        // can be out of step with the announcer's.
        EXPECT_GT(after, CVESKCore::kWatchPeriodMs) << i;
        EXPECT_LE(after, 3 * (CVESKCore::kWatchPeriodMs + EngineNetworkRig::kStepMs)) << i;
        EXPECT_EQ(SnapshotCodes(i), (Codes{ZVNS::CNT_SnapshotSavingRunning, ZVNS::CNT_SnapshotSavingComplete}))
            << i;
        EXPECT_EQ(rig[i].core->m_snapshotOperation, CVESKCore::kSnapshotNone) << i;
    }
    // The last snapshot signal engine 0 sent is still a running signal, which confirms the
    // completion came from the countdown and not from an end message.
    EXPECT_EQ(SnapshotSignalsFrom(0).back(), CVESKCore::kSignalSnapshotSaveRunning);
}

TEST_F(SignalsTest, RepeatedRunningSignalRefreshesTheCountdownWithoutANewNotice)
{
    CVESKCore& core = *rig[1].core;
    CLocalDevice* root = rig.Root(1);
    const ZVNS::DeviceID peer = rig[0].core->GetRootDeviceID();
    // ProcessSignal and RunSnapshotCountdown are called directly here instead of through the rig,
    // so the core lock is taken by hand.
    CVESKCoreLock lock(core);
    // The first running signal from the peer starts the save on engine 1 and raises its one
    // running notice.
    root->ProcessSignal(CVESKCore::kSignalSnapshotSaveRunning, 0, 0, 0, 0, ZVNS::UTF8String(), ZVNS::Endpoint(), peer);
    // Lowering the countdown to 1 makes the refresh by the second signal visible in the check
    // below.
    core.m_snapshotCountdown = 1;
    root->ProcessSignal(CVESKCore::kSignalSnapshotSaveRunning, 0, 0, 0, 0, ZVNS::UTF8String(), ZVNS::Endpoint(), peer);
    EXPECT_EQ(core.m_snapshotCountdown, CVESKCore::kSnapshotCountdownPeriods);
    // A restore signal while the save runs changes nothing but the countdown either.
    root->ProcessSignal(CVESKCore::kSignalSnapshotRestoreRunning, 0, 0, 0, 0, ZVNS::UTF8String(), ZVNS::Endpoint(),
                        peer);
    EXPECT_EQ(core.m_snapshotOperation, CVESKCore::kSnapshotSave);
    EXPECT_EQ(SnapshotCodes(1), Codes{ZVNS::CNT_SnapshotSavingRunning});
    // The countdown runs out on the second period.
    core.RunSnapshotCountdown();
    EXPECT_EQ(rig[1].handler.Count(ZVNS::CNT_SnapshotSavingComplete), 0u);
    core.RunSnapshotCountdown();
    EXPECT_EQ(rig[1].handler.Count(ZVNS::CNT_SnapshotSavingComplete), 1u);
    EXPECT_EQ(core.m_snapshotOperation, CVESKCore::kSnapshotNone);
}

TEST_F(SignalsTest, BeginWhoseAnnouncementFailsAnswersOneAndStaysClear)
{
    CVESKCore& core = *rig[0].core;
    // With the link refusing to send, both begins answer NotSent and the flag stays down, so no
    // operation is left half-started.
    rig[0].link->RefuseSend(true);
    EXPECT_EQ(core.BeginSnapshotSave(), kVESKResultNotSent);
    EXPECT_EQ(core.BeginSnapshotRestore(), kVESKResultNotSent);
    EXPECT_FALSE(core.m_snapshotAnnounce);
    rig[0].link->RefuseSend(false);
    // Once the link accepts again, two seconds pass without a retry and without any notice on any
    // engine.
    rig.Advance(2000);
    EXPECT_EQ(SnapshotSignalCount(), 0u);
    for (size_t i = 0; i < rig.size(); ++i)
        EXPECT_TRUE(SnapshotCodes(i).empty()) << i;
    // Without a root device there is nothing to announce from.
    core.ResetLocalDevices(false);
    EXPECT_EQ(core.BeginSnapshotSave(), kVESKResultNotSent);
    EXPECT_FALSE(core.m_snapshotAnnounce);
}

TEST_F(SignalsTest, EndWithoutAnOperationOnlyClearsTheAnnouncement)
{
    CVESKCore& core = *rig[0].core;
    rig[0].link->RefuseSend(false);
    // The flag is raised with no operation recorded, the state just after a begin and before the
    // engine's own signal comes back.
    core.m_snapshotAnnounce = true; // begun, own signal not back yet
    {
        CVESKCoreLock lock(core);
        // With no operation recorded, the countdown run sends no running signal.
        core.RunSnapshotCountdown(); // operation 0: nothing to repeat yet
    }
    // An end with no operation recorded clears the flag but sends no end signal and raises no
    // complete notice.
    core.EndSnapshotOperation();
    EXPECT_FALSE(core.m_snapshotAnnounce);
    EXPECT_EQ(SnapshotSignalCount(), 0u);
    EXPECT_TRUE(SnapshotCodes(0).empty());
}

TEST_F(SignalsTest, SignalsCheckTheirFormAndNeedTheRootDevice)
{
    CVESKCore& core = *rig[0].core;
    const ZVNS::DeviceID target = rig[1].core->GetRootDeviceID();
    const ZVNS::Endpoint endpoint(target, 4);
    // SendSignal accepts 0x2777 but not 0x1234, and SendSignalToDevice accepts 0x1777 but not
    // 0x2234. Each rejected call sends nothing.
    EXPECT_EQ(core.SendSignal(0x1234, 0, 0, 0, 0, ZVNS::UTF8String(), endpoint), ToResultCode(kResultWrongSignalForm));
    EXPECT_EQ(core.SendSignalToDevice(target, 0x2234, 0, 0, 0, 0, ZVNS::UTF8String(), endpoint),
              ToResultCode(kResultWrongSignalForm));
    EXPECT_TRUE(messages.empty());

    EXPECT_EQ(core.SendSignal(0x2777, 1, 2, 3, 4, ZVNS::UTF8String("x"), endpoint), kVESKResultOK);
    EXPECT_EQ(core.SendSignalToDevice(target, 0x1777, 5, 6, 7, 8, ZVNS::UTF8String(), endpoint), kVESKResultOK);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].words[0], 0x2777);
    // The four numeric arguments follow the code in words 1 to 4, so words[4] holds the fourth
    // one.
    EXPECT_EQ(messages[0].words[4], 4);
    EXPECT_EQ(messages[0].source, core.GetRootDeviceID());
    // SendSignal sends a frame with no destinations. SendSignalToDevice addresses exactly the
    // target device.
    EXPECT_TRUE(messages[0].destinations.empty());
    EXPECT_EQ(messages[1].words[0], 0x1777);
    EXPECT_EQ(messages[1].words[1], 5);
    ASSERT_EQ(messages[1].destinations.size(), 1u);
    EXPECT_EQ(messages[1].destinations[0], target);

    // A link refusal and a missing root device both produce NotSent, for both signal calls.
    rig[0].link->RefuseSend(true);
    EXPECT_EQ(core.SendSignal(0x2777, 0, 0, 0, 0, ZVNS::UTF8String(), endpoint), kVESKResultNotSent);
    rig[0].link->RefuseSend(false);
    core.ResetLocalDevices(false);
    EXPECT_EQ(core.SendSignal(0x2777, 0, 0, 0, 0, ZVNS::UTF8String(), endpoint), kVESKResultNotSent);
    EXPECT_EQ(core.SendSignalToDevice(target, 0x1777, 0, 0, 0, 0, ZVNS::UTF8String(), endpoint), kVESKResultNotSent);
}

TEST_F(SignalsTest, RecordingControlFramesCarryTheirOperation)
{
    CVESKCore& core = *rig[0].core;
    // The group mask set here becomes the frame tag of every recording-control frame, as checked
    // below.
    core.SetGroups(0x5);
    const ZVNS::DeviceID device = rig[1].core->GetRootDeviceID();
    struct Case {
        // Captureless lambdas convert to this plain function pointer, so each case can share one
        // call shape. The all-device cases ignore the device argument.
        EVESKResult (*send)(CVESKCore&, const ZVNS::DeviceID&);
        uint32_t code;
        uint16_t operation;
        // Only the output-level cases carry a nonzero output index. They use operations 5 and 6,
        // while the whole-device cases use 1 and 2.
        uint16_t output;
        bool addressed;
    };
    const Case cases[] = {
        {[](CVESKCore& c, const ZVNS::DeviceID&) { return c.StartRecordingAll(); },
         ZVG::CZVMessage_SM_B_RecordingControl::kCode, 1, 0, false},
        {[](CVESKCore& c, const ZVNS::DeviceID&) { return c.StopRecordingAll(); },
         ZVG::CZVMessage_SM_B_RecordingControl::kCode, 2, 0, false},
        {[](CVESKCore& c, const ZVNS::DeviceID& d) { return c.StartRecordingOnDevice(d); },
         ZVG::CZVMessage_SM_D_RecordingControl::kCode, 1, 0, true},
        {[](CVESKCore& c, const ZVNS::DeviceID& d) { return c.StopRecordingOnDevice(d); },
         ZVG::CZVMessage_SM_D_RecordingControl::kCode, 2, 0, true},
        {[](CVESKCore& c, const ZVNS::DeviceID& d) { return c.StartRecordingOnOutput(d, 3); },
         ZVG::CZVMessage_SM_D_RecordingControl::kCode, 5, 3, true},
        {[](CVESKCore& c, const ZVNS::DeviceID& d) { return c.StopRecordingOnOutput(d, 7); },
         ZVG::CZVMessage_SM_D_RecordingControl::kCode, 6, 7, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // The recorded messages are cleared for each case, so each call must produce exactly one
        // message.
        messages.clear();
        ASSERT_EQ(c.send(core, device), kVESKResultOK) << i;
        ASSERT_EQ(messages.size(), 1u) << i;
        EXPECT_EQ(messages[0].code, c.code) << i;
        EXPECT_EQ(messages[0].operation, c.operation) << i;
        EXPECT_EQ(messages[0].outputIndex, c.output) << i;
        EXPECT_EQ(messages[0].tag, 0x5u) << i;
        EXPECT_EQ(messages[0].source, core.GetRootDeviceID()) << i;
        EXPECT_EQ(messages[0].destinations, c.addressed ? std::vector<ZVNS::DeviceID>{device}
                                                        : std::vector<ZVNS::DeviceID>{})
            << i;
    }
    // Refused by the link: 1. Without a root device the frames still go, from the null device.
    rig[0].link->RefuseSend(true);
    for (const Case& c : cases)
        EXPECT_EQ(c.send(core, device), kVESKResultNotSent);
    rig[0].link->RefuseSend(false);
    // The devices are reset and the engine reconnected before the final send. The frame is still
    // sent, and its source device is null.
    core.ResetLocalDevices(false);
    ASSERT_EQ(core.Connect(), 0);
    rig.Pump();
    messages.clear();
    EXPECT_EQ(core.StartRecordingOnOutput(device, 3), kVESKResultOK);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].source.IsNull());
}

} // namespace
