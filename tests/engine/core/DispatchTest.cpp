// Incoming frames reach the receiver of their family and number; frames of other groups and
// frames that do not decode reach nobody.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "EngineNetworkRig.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/MessagesHM.h"
#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/MessagesSMDeclaration.h"
#include "protocol/wire/MessagesSMDeviceInfo.h"
#include "protocol/wire/MessagesSMSetupData.h"
#include "engine/devices/EngineSectionsMaker.h"

using ZTest::EngineNetworkRig;

namespace {

using Calls = std::vector<std::string>;

// A core that records the calls of the receivers the dispatch routes to.
class RecordingCore : public CVESKCore {
public:
    explicit RecordingCore(ZVG::CThreadManager* threads)
        : CVESKCore(EngineNetworkRig::kMode, threads, kEngineSectionsMaker)
    {
    }

    // Every receiver override appends one string here in call order, and Dispatch clears it before
    // each frame, so a test compares exactly the calls made for that one frame.
    Calls calls;
    // Becomes RegisterWatcher's answer; the watch test sets it to false to show that a refused
    // watcher is not followed by a mark-watchers call.
    bool acceptWatcher = true;

    // Parameter deliveries record the destination port, so the "param:5" expectations prove that
    // the frame reached port 5 of the root device.
    void DeliverParameterMessage(CLocalDevice* device, ZVG::CPacket&, uint16_t port) override
    {
        Record("param", device, port);
    }
    // Recording destinations come here, so a frame with a recording endpoint at port 6 is expected
    // to add "inputs:6" after its parameter call.
    void DeliverToInputs(CLocalDevice* device, ZVG::CPacket&, uint16_t port) override { Record("inputs", device, port); }
    // Frames read straight from their bytes record the same calls, so both paths meet one table.
    void DeliverEventFrame(CLocalDevice* device, const ZVG::CEventFrameReader&, uint16_t port, bool recording) override
    {
        // Counts the frames taken straight from their bytes, so a test can tell that path apart
        // from the general dispatch even though both record the same strings.
        ++directDeliveries;
        // A recording delivery maps to "inputs" and any other to "param", the same words the two
        // packet-based overrides above record for the same frame.
        Record(recording ? "inputs" : "param", device, port);
    }
    // Reset to zero by the tests before each dispatch; only whether it is above zero is checked.
    uint32_t directDeliveries = 0;
    void DispatchServiceTask(CLocalDevice* device, ZVG::CZVMessage_Generic* message, const ZVNS::Endpoint&) override
    {
        // Records the message number rather than a port, so a device information request shows up
        // as "task:1".
        Record("task", device, message->GetNumber());
    }
    void StartBroadcastServiceTask(CLocalDevice* device, ZVG::CZVMessage_Generic* message,
                                   const ZVNS::Endpoint&) override
    {
        // Kept apart from "task" so the tests can tell a request sent to every device from one
        // addressed to a single device.
        Record("broadcast-task", device, message->GetNumber());
    }
    void OnServiceMessage(CLocalDevice* device, const ZVNS::Endpoint& destination, const ZVNS::Endpoint&,
                          ZVG::CZVMessage_Generic* message) override
    {
        // A default Endpoint stands for a message with no destination and is written as "null", so
        // "service:96:null" means a message for every device and "service:128:0" means port 0 of
        // the root.
        const bool nullDestination = destination == ZVNS::Endpoint();
        calls.push_back("service:" + std::to_string(message->GetNumber()) + ":" +
                        (nullDestination ? std::string("null") : std::to_string(destination.port)) +
                        (device == Root() ? "" : ":other"));
    }
    bool RegisterWatcher(const ZVNS::Endpoint&, uint16_t mask) override
    {
        // The mask is the signal's second word, so BuildSignal with p0 = 5 records "watch:5".
        calls.push_back("watch:" + std::to_string(mask));
        return acceptWatcher;
    }
    void MarkDevicesForWatchers() override { calls.push_back("mark-watchers"); }
    void MarkPeerReachable(const ZVNS::DeviceID&, bool force) override
    {
        // The force flag tells a declaration ("forced") apart from a plain reply that proves the
        // peer reachable ("reply").
        calls.push_back(std::string("reachable:") + (force ? "forced" : "reply"));
    }
    void MarkPeerForProbe(const ZVNS::DeviceID&, bool lost) override { calls.push_back(lost ? "probe:lost" : "probe"); }
    void RemoteDevicesMarkReachable(const ZVNS::DeviceID&) override { calls.push_back("remote-reachable"); }
    void RemoteDevicesMarkUnreachable(const ZVNS::DeviceID&) override { calls.push_back("remote-unreachable"); }
    void RemoteDevicesUpdateFromDeclaration(ZVG::CZVMessage_Generic*) override { calls.push_back("remote-update"); }
    void RemoteDevicesIdentityChanged(const ZVNS::DeviceID&, const ZVNS::DeviceID&) override
    {
        calls.push_back("remote-identity");
    }
    void OnDiagnosticsMessage(ZVG::CPacket&, ZVG::CZVMessage_Generic*) override { calls.push_back("diagnostics"); }
    void DeliverApplicationMessage(ZVG::CPacket&, ZVG::CZVMessage_Generic*, uint8_t number) override
    {
        calls.push_back("app:" + std::to_string(number));
    }

private:
    // Looked up again on each call, so the ":other" suffix always compares against the core's
    // current root device.
    CLocalDevice* Root() { return GetDeviceManager()->FindLocalDevice(GetRootDeviceID()); }
    void Record(const char* what, CLocalDevice* device, unsigned value)
    {
        // Gives "kind:value", plus ":other" when the device is not the root; an expectation
        // without the suffix therefore proves that the root device was the receiver.
        calls.push_back(std::string(what) + ":" + std::to_string(value) + (device == Root() ? "" : ":other"));
    }
};

// Both remote identities differ from the rig's local root, so destinations naming them are
// expected to be skipped by local delivery.
const ZVNS::DeviceID kRemote(2, 7, 100, 0);
const ZVNS::DeviceID kOtherRemote(2, 7, 200, 0);
constexpr uint16_t kFlagsAppToDevices = 0x37C4;
constexpr uint16_t kFlagsAppBroadcast = 0x37D4;
// A signal code that the core does not handle itself; as a broadcast it is expected to arrive as
// service message 129.
constexpr uint16_t kSignalOther = 0x2001;

class DispatchTest : public ::testing::Test {
protected:
    // A rig of one node whose factory builds a RecordingCore, which is why core() may downcast the
    // node's core.
    DispatchTest() : rig(1, [](ZVG::CThreadManager* threads) { return new RecordingCore(threads); }) {}

    // The static_cast relies on the factory above; with any other core type it would be undefined
    // behaviour.
    RecordingCore& core() { return static_cast<RecordingCore&>(*rig[0].core); }
    ZVNS::DeviceID root() { return core().GetRootDeviceID(); }

    // Delivers the frame as the network manager would and lets the core take it.
    Calls Dispatch(const ZVG::CPacket& frame)
    {
        // Cleared first so calls left over from an earlier frame or from setup do not leak into
        // this frame's result.
        core().calls.clear();
        rig[0].link->Deliver(frame);
        // The link only queues the frame; nothing is dispatched until the core's receive step
        // runs.
        core().ReceiveFrames();
        // Returned by value, so a later Dispatch call cannot change a result a test still holds.
        return core().calls;
    }

    void BuildSignal(ZVG::CPacket& frame, uint16_t code, uint16_t p0, uint32_t tag = 0)
    {
        // Five words with the signal code first and its parameter second; the remaining words stay
        // zero.
        const uint16_t words[ZVG::CZVMessage_SM_Signal::kWordCount] = {code, p0, 0, 0, 0};
        // Built source-only from kRemote with port 1 as the origin, so it carries no destination
        // list and reaches the core as a signal for every device.
        ASSERT_NE(frame.BuildSM_SignalSourceOnly(kRemote, tag, words, nullptr, ZVNS::Endpoint(kRemote, 1)), nullptr);
    }

    EngineNetworkRig rig;
};

} // namespace

TEST_F(DispatchTest, GroupFilterDropsFramesOfOtherGroupsOnly)
{
    // With groups set to 4, the cases expect tag 0 and tag 6 to pass, tag 2 to be dropped, and
    // tags with the top bit set to pass even when their low bits are 2.
    core().SetGroups(4);
    struct Case {
        uint32_t tag;
        bool accepted;
    };
    const Case cases[] = {{0x80000000u, true}, {2, false}, {0, true}, {6, true}, {0x80000002u, true}};
    uint64_t dropped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        ZVG::CPacket frame;
        BuildSignal(frame, kSignalOther, 0, c.tag);
        const Calls calls = Dispatch(frame);
        if (c.accepted) {
            EXPECT_EQ(calls, Calls{"service:129:null"});
        } else {
            EXPECT_TRUE(calls.empty());
            ++dropped;
        }
        // Checked after every case: the drop counter must equal the number of rejected tags so
        // far, so after the tag 2 case it is 1 and stays 1.
        EXPECT_EQ(core().m_framesOtherGroup, dropped);
    }
}

TEST_F(DispatchTest, FrameThatDoesNotDecodeReachesNobody)
{
    ZVG::CPacket frame;
    BuildSignal(frame, kSignalOther, 0);
    // Serialized into a buffer that is copied out and released before the bytes are changed.
    ZVG::CRefCountedBuffer* buffer = frame.Serialize();
    ASSERT_NE(buffer, nullptr);
    std::vector<uint8_t> bytes(buffer->GetData(), buffer->GetData() + buffer->GetSize());
    buffer->Release();
    // The message claims to be longer than the frame.
    const size_t messageStart = bytes.size() - ZVG::RoundUp4(frame.GetFirstMessage()->GetSize());
    bytes[messageStart + 4] = 0xFF;
    bytes[messageStart + 5] = 0x7F;

    core().calls.clear();
    rig[0].link->Deliver(bytes);
    core().ReceiveFrames();
    EXPECT_TRUE(core().calls.empty());
    // Undecoded frames are counted separately from frames of other groups, and the delivery hooks
    // see nothing.
    EXPECT_EQ(core().m_framesUndecoded, 1u);
}

TEST_F(DispatchTest, ParameterFrameIsDeliveredWholeToItsDestinations)
{
    // Parameter message first, a service message after it: only the parameter delivery happens.
    ZVG::CPacket frame;
    frame.SetUp(kFlagsAppToDevices);
    frame.SetSourceDevice(kRemote);
    // Two slots reserved: the local root at port 5, which is delivered, and a remote endpoint at
    // port 9, which the dispatch skips.
    ASSERT_EQ(frame.ReserveDestinations(2), ZVG::kPacketOK);
    ASSERT_EQ(frame.AddDestination(ZVNS::Endpoint(root(), 5)), ZVG::kPacketOK);
    ASSERT_EQ(frame.AddDestination(ZVNS::Endpoint(kOtherRemote, 9)), ZVG::kPacketOK); // not local: skipped
    ASSERT_EQ(frame.ReserveRecordingDestinations(1), ZVG::kPacketOK);
    // The recording destination on the root adds the "inputs:6" call after the parameter call.
    ASSERT_EQ(frame.AddRecordingDestination(ZVNS::Endpoint(root(), 6)), ZVG::kPacketOK);
    ASSERT_NE(frame.AddAPP_Generic(4, 3), nullptr);
    const uint16_t words[ZVG::CZVMessage_SM_Signal::kWordCount] = {kSignalOther, 0, 0, 0, 0};
    // A signal placed after the parameter record; the expected calls show it is never dispatched,
    // because a parameter frame is delivered whole and nothing else in it is read.
    ASSERT_NE(frame.AddSM_Signal(words, nullptr, ZVNS::Endpoint()), nullptr);
    EXPECT_EQ(Dispatch(frame), (Calls{"param:5", "inputs:6"}));

    // Sent to every device, a parameter frame is ignored.
    ZVG::CPacket broadcast;
    broadcast.SetUp(kFlagsAppBroadcast);
    broadcast.SetSourceDevice(kRemote);
    ASSERT_NE(broadcast.AddAPP_Generic(4, 1), nullptr);
    // The same parameter record with the broadcast flags and no destination list produces no call
    // at all.
    EXPECT_TRUE(Dispatch(broadcast).empty());
}

TEST_F(DispatchTest, UsualApplicationFramesAreTakenFromTheirBytesWithTheGeneralDeliveries)
{
    core().SetGroups(4);
    struct Case {
        const char* name;
        uint16_t flags;
        uint32_t tag;
        // Bit 7 set on a number is expected to route like the number without it, as "last
        // parameter number" shows with 6 | 0x80 giving "param:5".
        std::vector<uint8_t> numbers; // one APP record each
        bool recording;
        bool signalAfter;
        Calls expected;
        // Whether the byte-reading path is expected to run; it is checked only when some call is
        // expected.
        bool direct;
    };
    const Case cases[] = {
        {"one event", kFlagsAppToDevices, 0, {1}, false, false, {"param:5"}, true},
        {"last parameter number", kFlagsAppToDevices, 0, {6 | 0x80}, false, false, {"param:5"}, true},
        {"with recording", kFlagsAppToDevices, 0, {3}, true, false, {"param:5", "inputs:6"}, true},
        {"several records", kFlagsAppToDevices, 0, {2, 8, 3}, false, false, {"param:5"}, true},
        {"of the groups", kFlagsAppToDevices, 4, {1}, false, false, {"param:5"}, true},
        {"broadcast", kFlagsAppBroadcast, 0, {1}, false, false, {}, true},
        {"another group", kFlagsAppToDevices, 2, {1}, false, false, {}, false},
        {"application message", kFlagsAppToDevices, 0, {8}, false, false, {"app:8"}, false},
        {"number 0", kFlagsAppToDevices, 0, {0}, false, false, {}, false},
        {"service record after", kFlagsAppToDevices, 0, {1}, true, true, {"param:5", "inputs:6"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZVG::CPacket frame;
        frame.SetUp(c.flags, c.tag);
        frame.SetSourceDevice(kRemote);
        // A source-only frame carries no destination list, so the destination endpoints are added
        // only to frames addressed to devices.
        if (!(c.flags & ZVG::kPacketFlagSourceOnly)) {
            ASSERT_EQ(frame.ReserveDestinations(2), ZVG::kPacketOK);
            ASSERT_EQ(frame.AddDestination(ZVNS::Endpoint(root(), 5)), ZVG::kPacketOK);
            ASSERT_EQ(frame.AddDestination(ZVNS::Endpoint(kOtherRemote, 9)), ZVG::kPacketOK); // not local
            if (c.recording) {
                ASSERT_EQ(frame.ReserveRecordingDestinations(1), ZVG::kPacketOK);
                ASSERT_EQ(frame.AddRecordingDestination(ZVNS::Endpoint(root(), 6)), ZVG::kPacketOK);
            }
        }
        for (uint8_t number : c.numbers)
            ASSERT_NE(frame.AddAPP_Generic(4, number), nullptr);
        if (c.signalAfter) {
            const uint16_t words[ZVG::CZVMessage_SM_Signal::kWordCount] = {kSignalOther, 0, 0, 0, 0};
            ASSERT_NE(frame.AddSM_Signal(words, nullptr, ZVNS::Endpoint()), nullptr);
        }
        // Zeroed before each case because the check below only asks whether any direct delivery
        // happened for this frame.
        core().directDeliveries = 0;
        const uint64_t received = core().GetSender().framesReceived;
        EXPECT_EQ(Dispatch(frame), c.expected);
        // Each frame is counted as received exactly once, whichever path handles it and even when
        // it is filtered out.
        EXPECT_EQ(core().GetSender().framesReceived, received + 1);
        // For "another group", "number 0" and frames with a service record after the parameter
        // record, the byte-reading path must not run; the last of these still gives the same calls
        // through the general path.
        EXPECT_EQ(core().directDeliveries > 0, c.direct && !c.expected.empty());

        // The general dispatch of the same bytes gives the same calls.
        ZVG::CPacket parsed;
        // The same bytes are parsed into a fresh packet so the general dispatch sees exactly what
        // the link delivered.
        ASSERT_TRUE(parsed.ParseHeader(frame.Serialize()));
        core().calls.clear();
        {
            // DispatchFrame is called here directly, bypassing the receive step, and runs while
            // the scoped lock holds the core; the lock is released before the calls are compared.
            CVESKCoreLock lock(core());
            core().DispatchFrame(parsed);
        }
        EXPECT_EQ(core().calls, c.expected);
    }
}

TEST_F(DispatchTest, MalformedApplicationFramesAreDroppedAndCountedAsBefore)
{
    ZVG::CPacket frame;
    frame.SetUp(kFlagsAppToDevices);
    frame.SetSourceDevice(kRemote);
    // A single destination device is added without reserving a list first, unlike the
    // two-destination frames above.
    ASSERT_EQ(frame.AddDestinationDevice(ZVNS::Endpoint(root(), 5)), ZVG::kPacketOK);
    ASSERT_NE(frame.AddAPP_Generic(4, 1), nullptr);
    ZVG::CRefCountedBuffer* buffer = frame.Serialize();
    ASSERT_NE(buffer, nullptr);
    const std::vector<uint8_t> bytes(buffer->GetData(), buffer->GetData() + buffer->GetSize());
    buffer->Release();
    // The offset of the one APP record, the last RoundUp4(size) bytes of the frame; the cases
    // change bytes relative to it, including one just before it.
    const size_t record = bytes.size() - ZVG::RoundUp4(frame.GetFirstMessage()->GetSize());

    struct Case {
        const char* name;
        size_t size;        // bytes kept
        // SIZE_MAX can never be below the kept size, so the change is skipped for the two
        // truncation cases.
        size_t at;          // byte changed (past the end: none)
        uint8_t value;
        // Only a cut inside the 10-byte prefix fails header parsing; every other case passes the
        // header and fails later, when its records are read.
        bool headerParses;  // else dropped before dispatch
    };
    const Case cases[] = {
        {"cut in the header", 10, SIZE_MAX, 0, false},
        {"cut in the record", bytes.size() - 2, SIZE_MAX, 0, true},
        {"record longer than the frame", bytes.size(), record + 4, 0x7F, true},
        {"payload longer than its record", bytes.size(), record + 7, 0x40, true},
        {"record count beyond the records", bytes.size(), record - 4, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The converted size is used for iterator arithmetic; every case keeps at most the full
        // serialized length.
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + ptrdiff_t(c.size));
        if (c.at < cut.size())
            cut[c.at] = c.value;
        const uint64_t dropped = core().GetSender().framesDropped;
        const uint64_t undecoded = core().m_framesUndecoded;
        core().calls.clear();
        core().directDeliveries = 0;
        rig[0].link->Deliver(cut);
        core().ReceiveFrames();
        EXPECT_TRUE(core().calls.empty());
        EXPECT_EQ(core().directDeliveries, 0u);
        // Exactly one counter moves per case: frames dropped before dispatch if the header fails,
        // otherwise frames that did not decode.
        EXPECT_EQ(core().GetSender().framesDropped, dropped + (c.headerParses ? 0 : 1));
        EXPECT_EQ(core().m_framesUndecoded, undecoded + (c.headerParses ? 1 : 0));
    }
}

TEST_F(DispatchTest, ApplicationNumbersReachTheirReceivers)
{
    struct Case {
        uint8_t number;
        Calls expected;
    };
    // Number 7 is expected at the diagnostics receiver, 8 and 9 at the application receiver with
    // the number stripped of bits 6 and 7, and 10 at nobody.
    const Case cases[] = {
        {7, {"diagnostics"}},
        {8, {"app:8"}},
        {9, {"app:9"}},
        {0x40 | 9, {"app:9"}}, // bits 6 and 7 are for the message, not the routing
        {0x80 | 8, {"app:8"}},
        {10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.number));
        ZVG::CPacket frame;
        frame.SetUp(kFlagsAppToDevices);
        frame.SetSourceDevice(kRemote);
        ASSERT_EQ(frame.AddDestinationDevice(root()), ZVG::kPacketOK);
        ASSERT_NE(frame.AddAPP_Generic(4, c.number), nullptr);
        EXPECT_EQ(Dispatch(frame), c.expected);
    }
}

TEST_F(DispatchTest, ServiceRequestsAndRepliesReachTheirReceivers)
{
    // Zero-filled word arrays of the lengths the request builder takes; their contents do not
    // affect routing.
    const uint16_t a[5] = {}, b[4] = {}, c[3] = {};

    // A request to a local device starts its service task.
    ZVG::CPacket request;
    ASSERT_NE(request.BuildSM_GetDeviceInfoRequest(kRemote, root(), 5, 0, 0, 0, 0, 0, a, b, c), nullptr);
    EXPECT_EQ(Dispatch(request), Calls{"task:1"});

    // Sent to every device: information, setup collection and restore start a task on each.
    ZVG::CPacket everyone;
    ASSERT_NE(everyone.BuildSM_GetDeviceInfoRequest(kRemote, root(), 5, 0, 0, 0, 0, 0, a, b, c), nullptr);
    // Adding the source-only flag turns the same request into one for every device, which is why
    // the call becomes "broadcast-task:1" instead of "task:1".
    everyone.SetFlags(everyone.GetFlags() | ZVG::kPacketFlagSourceOnly);
    EXPECT_EQ(Dispatch(everyone), Calls{"broadcast-task:1"});
    ZVG::CPacket collect;
    ASSERT_NE(collect.BuildSM_D_CollectSetupDataRequest(kRemote, root(), 0, 6, 0, 0, 0, 16), nullptr);
    collect.SetFlags(collect.GetFlags() | ZVG::kPacketFlagSourceOnly);
    EXPECT_EQ(Dispatch(collect), Calls{"broadcast-task:112"});

    // A reply with a transaction goes to the task manager (nobody waits: dropped there).
    ZVG::CPacket reply;
    // Transaction 9 sends the reply to the task manager; no task is waiting for it, so no receiver
    // is called.
    ASSERT_NE(reply.BuildSM_GetDeviceInfoReply(kRemote, root(), 9), nullptr);
    EXPECT_TRUE(Dispatch(reply).empty());
    // Without a transaction and to one device, it proves the sender reachable.
    ZVG::CPacket plain;
    ASSERT_NE(plain.BuildSM_GetDeviceInfoReply(kRemote, root(), 0), nullptr);
    // With transaction 0 and one destination, the reply only marks its sender reachable, recorded
    // as "reply" rather than "forced".
    EXPECT_EQ(Dispatch(plain), Calls{"reachable:reply"});
    // ... but to two devices it is the task manager's again.
    ZVG::CPacket two;
    ASSERT_NE(two.BuildSM_GetDeviceInfoReply(kRemote, root(), 0), nullptr);
    // Reserving a list of two destinations, one of them remote, is enough for the same
    // transaction-0 reply to go to the task manager instead.
    ASSERT_EQ(two.ReserveDestinations(2), ZVG::kPacketOK);
    ASSERT_EQ(two.AddDestination(ZVNS::Endpoint(root(), 0)), ZVG::kPacketOK);
    ASSERT_EQ(two.AddDestination(ZVNS::Endpoint(kOtherRemote, 0)), ZVG::kPacketOK);
    EXPECT_TRUE(Dispatch(two).empty());
}

TEST_F(DispatchTest, ServiceMessagesAndSignalsReachTheirReceivers)
{
    // A signal to a device.
    const uint16_t words[ZVG::CZVMessage_SM_Signal::kWordCount] = {kSignalOther, 0, 0, 0, 0};
    ZVG::CPacket toDevice;
    ASSERT_NE(toDevice.BuildSM_Signal(kRemote, root(), 0, words, nullptr, ZVNS::Endpoint()), nullptr);
    EXPECT_EQ(Dispatch(toDevice), Calls{"service:128:0"});

    // Recording control for every device.
    ZVG::CPacket recording;
    ASSERT_NE(recording.BuildSM_B_RecordingControl(kRemote, 0, 1), nullptr);
    EXPECT_EQ(Dispatch(recording), Calls{"service:96:null"});

    // Broadcast signals: the watch request and global learning are the core's own.
    ZVG::CPacket other;
    BuildSignal(other, kSignalOther, 0);
    EXPECT_EQ(Dispatch(other), Calls{"service:129:null"});
    ZVG::CPacket watch;
    BuildSignal(watch, CVESKCore::kWatchSubscriptionSignal, 5);
    EXPECT_EQ(Dispatch(watch), (Calls{"watch:5", "mark-watchers"}));
    // Once the watcher is refused, the same watch signal is expected to record only its
    // registration.
    core().acceptWatcher = false;
    EXPECT_EQ(Dispatch(watch), Calls{"watch:5"});
    ZVG::CPacket learning;
    BuildSignal(learning, CVESKCore::kSignalGlobalLearning, 1);
    EXPECT_TRUE(Dispatch(learning).empty());
    // Global learning reaches no recorded receiver; it shows only as one notification counted by
    // the application handler.
    EXPECT_EQ(rig[0].handler.Count(ZVNS::CNT_GlobalLearningModeRunning), 1u);
}

TEST_F(DispatchTest, DeviceNoticesOfTheNetworkReachTheirReceivers)
{
    core().SetGroups(4);
    uint32_t properties[8] = {};
    // Group value 4 matches SetGroups(4), so the declaring device counts as part of this core's
    // groups.
    properties[7] = 4;
    const ZVNS::UTF8String name("dev"), machine("pc");

    ZVG::CPacket declared;
    ASSERT_NE(declared.BuildSM_DeviceDeclarationF0(kRemote, ZVNS::DeviceID(), properties, name, machine), nullptr);
    // The F0 and F4 declarations are expected to produce the same two calls: a forced reachability
    // mark, then the remote-device table marked reachable.
    EXPECT_EQ(Dispatch(declared), (Calls{"reachable:forced", "remote-reachable"}));
    ZVG::CPacket redeclared;
    ASSERT_NE(redeclared.BuildSM_DeviceDeclarationF4(kRemote, ZVNS::DeviceID(), properties, name, machine), nullptr);
    EXPECT_EQ(Dispatch(redeclared), (Calls{"reachable:forced", "remote-reachable"}));

    ZVG::CPacket modified;
    ASSERT_NE(modified.BuildSM_DeviceDeclarationF1(kRemote, ZVNS::DeviceID(), properties, name, machine), nullptr);
    EXPECT_EQ(Dispatch(modified), (Calls{"remote-update", "probe", "remote-reachable"}));
    // Modified into groups this core is not in: its proxies become unreachable.
    properties[7] = 2;
    ZVG::CPacket moved;
    ASSERT_NE(moved.BuildSM_DeviceDeclarationF1(kRemote, ZVNS::DeviceID(), properties, name, machine), nullptr);
    // Tag 0 always passes the group filter, so the frame itself is dispatched even though the
    // groups it declares do not include 4.
    moved.SetTag(0); // the frame itself passes the filter
    EXPECT_EQ(Dispatch(moved), (Calls{"remote-update", "probe", "remote-unreachable"}));

    ZVG::CPacket discarded;
    ASSERT_NE(discarded.BuildSM_DeviceDiscarded(kRemote, 77), nullptr);
    // The disappearance itself marks the device's proxies and peers.
    EXPECT_EQ(Dispatch(discarded), (Calls{"remote-unreachable", "probe:lost"}));
    ASSERT_EQ(rig[0].handler.disappearances.size(), 1u);
    EXPECT_EQ(rig[0].handler.disappearances[0].device, kRemote);
    // The reason is 77, not one of the DDR values the lost-device test maps kinds to, so it is
    // passed on unchanged.
    EXPECT_EQ(rig[0].handler.disappearances[0].reason, 77u); // passed through as received

    ZVG::CPacket changed;
    ASSERT_NE(changed.BuildSM_DeviceIdentityChanged(kRemote, kOtherRemote), nullptr);
    EXPECT_EQ(Dispatch(changed), Calls{"remote-identity"});
    ASSERT_EQ(rig[0].handler.identityChanges.size(), 1u);
    // The handler stores the identity change as a pair, and its second member is the new identity.
    EXPECT_EQ(rig[0].handler.identityChanges[0].second, kOtherRemote);
}

TEST_F(DispatchTest, ManagerNoticesReachTheCore)
{
    // Flow control: 255 pauses, 0 resumes.
    ZVG::CPacket pause;
    ASSERT_NE(pause.BuildLM_TransportFlowControl(ZVG::kFlowControlOn), nullptr);
    Dispatch(pause);
    // Flow control is handled by the core itself, so the result is checked on its flow-control
    // state rather than in the recorded calls.
    EXPECT_TRUE(core().GetFlowControl().IsPaused());
    ZVG::CPacket resume;
    ASSERT_NE(resume.BuildLM_TransportFlowControl(ZVG::kFlowControlOff), nullptr);
    Dispatch(resume);
    EXPECT_FALSE(core().GetFlowControl().IsPaused());

    // A modified network is told to the application once the network had settled.
    ZVG::CPacket modified;
    ASSERT_NE(modified.BuildLM_NetworkModified(), nullptr);
    Dispatch(modified);
    EXPECT_EQ(rig[0].handler.Count(ZVNS::CNT_NetworkChanged), 1u);
    // After a network-modified notice the core is in the declared network state, its changed flag
    // is set, and the application has been notified once.
    EXPECT_EQ(core().m_networkState, CVESKCore::kNetworkStateDeclared);
    EXPECT_TRUE(core().m_networkChanged);

    // An identity change of a device that is not ours reaches the remote-device table.
    ZVG::CPacket changed;
    ASSERT_NE(changed.BuildLM_DeviceIdentityChanged(kRemote, kOtherRemote), nullptr);
    EXPECT_EQ(Dispatch(changed), Calls{"remote-identity"});

    // A warning reaches the application with the frame's source.
    ZVG::CPacket warning;
    // The warning's source endpoint, code and title must reach the handler unchanged; the first
    // argument 0 is not checked.
    ASSERT_NE(warning.BuildHM_Warning(0, ZVNS::Endpoint(kRemote, 2), 12, 3, "title", "content"), nullptr);
    Dispatch(warning);
    ASSERT_EQ(rig[0].handler.warnings.size(), 1u);
    EXPECT_EQ(rig[0].handler.warnings[0].source, ZVNS::Endpoint(kRemote, 2));
    EXPECT_EQ(rig[0].handler.warnings[0].code, 12);
    EXPECT_EQ(rig[0].handler.warnings[0].title, "title");
}

TEST_F(DispatchTest, LostDevicesAreReportedWithTheirReason)
{
    struct Case {
        uint16_t kind;
        uint32_t reason;
    };
    // Kinds 4 and 5 both map to the same reason, and kind 2 still produces one report, with
    // DDR_None.
    const Case cases[] = {
        {1, ZVNS::DDR_LocalFixedDuplicateConflict},
        {3, ZVNS::DDR_Timeout},
        {4, ZVNS::DDR_TooManyNodesInDeviceTable},
        {5, ZVNS::DDR_TooManyNodesInDeviceTable},
        {16, ZVNS::DDR_CannotModifyDevice},
        {17, ZVNS::DDR_CannotRemoveDevice},
        {18, ZVNS::DDR_CannotDeclareDevice},
        {19, ZVNS::DDR_DeviceNotFound},
        {20, ZVNS::DDR_DeviceMachineNotFound},
        {2, ZVNS::DDR_None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // Cleared on each pass so the size check counts only the report from this case's frame.
        rig[0].handler.disappearances.clear();
        ZVG::CPacket lost;
        ASSERT_NE(lost.BuildLM_DeviceLostOrNotFoundSourceOnly(kRemote, c.kind), nullptr);
        Dispatch(lost);
        ASSERT_EQ(rig[0].handler.disappearances.size(), 1u);
        EXPECT_EQ(rig[0].handler.disappearances[0].reason, c.reason);
    }
}

TEST_F(DispatchTest, ManagerLosingALocalDeviceUndeclaresIt)
{
    ASSERT_EQ(core().Connect(), 0);
    // Pumping the rig lets the connection finish declaring the root, the precondition the next
    // assertion checks.
    rig.Pump();
    CLocalDevice* rootDevice = rig.Root(0);
    ASSERT_EQ(core().GetDeclarationState(rootDevice), kDeclarationDeclared);

    // Not found (19) says nothing about our declaration; a declaration refused later (18) does.
    ZVG::CPacket notFound;
    ASSERT_NE(notFound.BuildLM_DeviceLostOrNotFoundSourceOnly(root(), 19), nullptr);
    Dispatch(notFound);
    // Kind 19 leaves the declaration untouched, while kind 18 sent for the root's own identity
    // puts it back to undeclared.
    EXPECT_EQ(core().GetDeclarationState(rootDevice), kDeclarationDeclared);
    ZVG::CPacket cannotDeclare;
    ASSERT_NE(cannotDeclare.BuildLM_DeviceLostOrNotFoundSourceOnly(root(), 18), nullptr);
    Dispatch(cannotDeclare);
    EXPECT_EQ(core().GetDeclarationState(rootDevice), kDeclarationUndeclared);
}
