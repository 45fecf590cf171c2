// Service messages that one engine sends to the local devices of another: destination
// operations, generic changes (with the identity-collision check), recording control, liveness
// checks, signals to devices and to the root device, and the watchers that hear about changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServiceAnswerTestSupport.h"
#include "engine/local/DeviceManager.h"
#include "engine/local/SourceCollection.h"
#include "protocol/wire/MessagesLM.h"

namespace {

using ZVNS::DeviceID;
using ZVNS::Endpoint;

// Keeps only the code, the first parameter and the sender of each signal the core hands to
// application signal handlers; the other words, the text and the endpoint are dropped, so tests
// can compare just these three fields.
class RecordingSignalHandler : public ZVNS::IVESK_SignalNotificationHandler {
public:
    void OnSignal(CVESKCore*, uint16_t code, uint16_t p0, uint16_t, uint16_t, uint16_t, const ZVNS::UTF8String&,
                  const ZVNS::Endpoint&, const ZVNS::DeviceID& sender) override
    {
        signals.push_back({code, p0, sender});
    }
    struct Signal {
        uint16_t code;
        uint16_t p0;
        DeviceID sender;
    };
    // Signals in the order the core delivered them; the root-device test checks the size of this
    // list to tell signals apart from change notices.
    std::vector<Signal> signals;
};

// Gives each of the six watcher callbacks a slot number from 0 to 5 in the order they are
// declared, so a test can tell which callback fired by comparing one integer with its expected
// table.
class RecordingWatcher : public ZVNS::IVESK_WatcherNotificationHandler {
public:
    struct Call {
        int slot;
        DeviceID device;
        uint32_t value;
    };
    // The first four arguments rebuild the DeviceID of the device the notice came from, and the
    // last one is the notice value.
    void OnDestinationsChanged(uint16_t a, uint16_t b, uint32_t c, uint16_t d, uint32_t v) override { Add(0, a, b, c, d, v); }
    void OnSourcesChanged(uint16_t a, uint16_t b, uint32_t c, uint16_t d, uint32_t v) override { Add(1, a, b, c, d, v); }
    void OnOutputDestinationsChanged(uint16_t a, uint16_t b, uint32_t c, uint16_t d, uint32_t v) override
    {
        Add(2, a, b, c, d, v);
    }
    void OnSmartConnectExchange(uint16_t a, uint16_t b, uint32_t c, uint16_t d, uint32_t v) override { Add(3, a, b, c, d, v); }
    void OnSmartConnectExchangeReply(uint16_t a, uint16_t b, uint32_t c, uint16_t d, uint32_t v) override
    {
        Add(4, a, b, c, d, v);
    }
    void OnApplicationPropertyChanged(uint16_t a, uint16_t b, uint32_t c, uint16_t d, uint32_t v) override
    {
        Add(5, a, b, c, d, v);
    }
    // The DeviceID is built as major, minor, serial, sub, in that order; the tests compare it with
    // whole IDs such as Asker()->GetID().
    void Add(int slot, uint16_t major, uint16_t minor, uint32_t serial, uint16_t sub, uint32_t value)
    {
        calls.push_back({slot, DeviceID(major, minor, serial, sub), value});
    }
    std::vector<Call> calls;
};

// Devices under test live on Core(1); frames are sent from the asking side with Core(0)'s groups
// as their tag, and answers are read back from what engine 1 sent.
class ServiceDispatcherTest : public ZTest::ServiceAnswerTest {
protected:
    // A top-level device of the answering engine, declared, with a recorded handler.
    CLocalDevice* NewDevice(uint16_t minor, uint32_t serial, uint32_t options,
                            ZTest::RecordingDeviceHandler* handler = nullptr)
    {
        // Every device starts with a fixed identity policy; the options value decides which
        // generic changes it will later accept, as the generic-change tests show.
        CLocalDevice* device = Core(1).CreateLocalDevice(minor, serial, kIdentityPolicyFixed, false, options,
                                                         ZVNS::UTF8String("Dev"));
        // EXPECT rather than ASSERT, because gtest allows ASSERT only in functions that return
        // void; on failure the helper returns null instead.
        EXPECT_NE(device, nullptr);
        if (!device)
            return nullptr;
        // Frames reach it once it is declared.
        Core(1).RedeclareLocalDevices();
        ZTest::FakeNetworkManager::DeviceEntry entry;
        // The wait is bounded at 1000 on the rig clock; if it runs out, the failure is recorded
        // but the device is still returned.
        EXPECT_TRUE(rig.AdvanceUntil([&] { return rig.manager.FindDevice(device->GetID(), entry); }, 1000));
        if (handler)
            Watch(device, handler);
        return device;
    }
    // The handler hears the device's events until the test ends.
    void Watch(CLocalDevice* device, ZTest::RecordingDeviceHandler* handler)
    {
        // The pair is kept so that TearDown can detach every handler registered here.
        device->AddNotificationHandler(handler);
        m_watched.push_back({device, handler});
    }
    // Removes the handlers in the order they were added.
    void TearDown() override
    {
        for (auto& [device, handler] : m_watched)
            device->RemoveNotificationHandler(handler);
    }
    std::vector<std::pair<CLocalDevice*, ZTest::RecordingDeviceHandler*>> m_watched;
    // flags 0 gives an ordinary output; the destination test passes Output::kClassInternal to get
    // one that device-wide operations skip.
    Output* NewOutput(CLocalDevice* device, uint32_t flags = 0)
    {
        return device->CreateOutput(flags, ZVNS::UTF8String("out"), ZVNS::SectionID());
    }
    // Source and tag of the asking engine, then sent.
    void Send(ZVG::CPacket& frame)
    {
        frame.SetSourceDevice(Asker()->GetID());
        frame.SetTag(Core(0).GetGroups());
        SendFromAsker(frame);
    }
    // b defaults to an empty endpoint; the replace case shows that an empty b leaves the
    // destination unchanged.
    void Destination(const DeviceID& target, uint16_t operation, uint16_t index, const Endpoint& a,
                     const Endpoint& b = Endpoint())
    {
        ZVG::CPacket frame;
        ASSERT_NE(frame.BuildSM_Remote_Destination(Asker()->GetID(), target, Core(0).GetGroups(), operation, index, a,
                                                   b),
                  nullptr);
        Send(frame);
    }
    // As the tests use it, kind 0xFF leaves the identity policy alone, and a serial equal to the
    // current one is no serial change.
    void GenericChange(const DeviceID& target, const char* text, uint8_t kind, uint32_t serial, uint32_t groups)
    {
        ZVG::CPacket frame;
        ASSERT_NE(frame.BuildSM_Remote_GenericChange(target, text, kind, serial, groups), nullptr);
        Send(frame);
    }
    // The fifth word is always zero, and the text and endpoint are always empty.
    void Signal(const DeviceID& target, uint16_t code, uint16_t p0, uint16_t p1 = 0, uint16_t p2 = 0)
    {
        ZVG::CPacket frame;
        const uint16_t words[5] = {code, p0, p1, p2, 0};
        ASSERT_NE(frame.BuildSM_Signal(Asker()->GetID(), target, Core(0).GetGroups(), words, "", Endpoint()),
                  nullptr);
        Send(frame);
    }
    // Send is not used here, so the sender stays as given; this is what lets a test send a probe
    // with an empty DeviceID.
    void Service(const DeviceID& sender, const DeviceID& target, uint32_t value)
    {
        ZVG::CPacket frame;
        ASSERT_NE(frame.BuildSM_ServiceDevice(sender, Core(0).GetGroups(), value), nullptr);
        ASSERT_EQ(frame.AddDestinationDevice(target), ZVG::kPacketOK);
        SendFromAsker(frame);
    }
    // SM_ServiceDevice values the answering engine sent to the asker.
    std::vector<uint32_t> ServiceAnswers()
    {
        std::vector<uint32_t> values;
        for (auto& frame : TakeSentWith<ZVG::CZVMessage_SM_ServiceDevice>(1))
            if (frame->GetDestinations().GetCount() == 1 &&
                frame->GetDestinations().GetAt(0).device == Asker()->GetID())
                values.push_back(ZTest::FirstMessage<ZVG::CZVMessage_SM_ServiceDevice>(*frame)->service);
        return values;
    }
    // Port 0 is the endpoint that watch registrations record for the asker.
    Endpoint At(uint16_t port) { return Endpoint(Asker()->GetID(), port); }
    // A linear scan that compares endpoints by equality, so the position of a destination does not
    // matter.
    static bool Has(Output* output, const Endpoint& endpoint)
    {
        for (uint16_t i = 0; i < output->GetDestinationCount(); ++i)
            if (output->GetDestination(i) == endpoint)
                return true;
        return false;
    }
};

TEST_F(ServiceDispatcherTest, DestinationOperationsActOnTheNamedOutputsAndSkipInternalOnes)
{
    CLocalDevice* device = NewDevice(20, 0x100, 0);
    Output* a = NewOutput(device);
    Output* internal = NewOutput(device, Output::kClassInternal);
    Output* b = NewOutput(device);
    const DeviceID id = device->GetID();

    // Index 0xFFFF reaches every output but the internal one: a and b each gain At(1).
    Destination(id, 0x0301, 0xFFFF, At(1));
    EXPECT_EQ(a->GetDestinationCount(), 1);
    EXPECT_EQ(internal->GetDestinationCount(), 0);
    EXPECT_EQ(b->GetDestinationCount(), 1);

    // With a named index only that output changes: b gets At(2), and 0x0381 gives a a recording
    // destination while its ordinary count stays at 1.
    Destination(id, 0x0301, b->GetIndex(), At(2));
    Destination(id, 0x0381, a->GetIndex(), At(3));
    EXPECT_EQ(b->GetDestinationCount(), 2);
    EXPECT_EQ(a->GetRecordingDestinationCount(), 1);

    // A replace without a second endpoint changes nothing; with one it moves the item.
    Destination(id, 0x0702, b->GetIndex(), At(2));
    EXPECT_TRUE(Has(b, At(2)));
    // Given a second endpoint, At(2) is swapped for At(5) and b keeps two destinations.
    Destination(id, 0x0702, b->GetIndex(), At(2), At(5));
    EXPECT_EQ(b->GetDestinationCount(), 2);
    EXPECT_TRUE(Has(b, At(5)));
    EXPECT_FALSE(Has(b, At(2)));

    // This takes b from two destinations down to one.
    Destination(id, 0x0303, b->GetIndex(), At(1));
    EXPECT_EQ(b->GetDestinationCount(), 1);
    // An index past the outputs, or in the pipe range, finds nothing.
    Destination(id, 0x0104, 0x8000, Endpoint());
    Destination(id, 0x0104, 9, Endpoint());
    // b still has the one destination it had before the two out-of-range requests.
    EXPECT_EQ(b->GetDestinationCount(), 1);
    // Unknown codes change nothing.
    Destination(id, 0x0307, 0xFFFF, At(7));
    EXPECT_EQ(a->GetDestinationCount(), 1);

    // Recording destinations of the whole device go, the destinations stay.
    Destination(id, 0x0085, 0, Endpoint());
    EXPECT_EQ(a->GetRecordingDestinationCount(), 0);
    EXPECT_EQ(a->GetDestinationCount(), 1);
    Destination(id, 0x0104, a->GetIndex(), Endpoint());
    EXPECT_EQ(a->GetDestinationCount(), 0);
}

TEST_F(ServiceDispatcherTest, ClearingTheTreeReachesSubDevicesAtEveryDepth)
{
    CLocalDevice* top = NewDevice(21, 0x200, 0);
    CLocalDevice* child = top->CreateSubDevice(1, false, 0, nullptr);
    ASSERT_NE(child, nullptr);
    CLocalDevice* grandchild = child->CreateSubDevice(2, false, 0, nullptr);
    ASSERT_NE(grandchild, nullptr);
    Core(1).RedeclareLocalDevices();
    rig.Pump();
    std::vector<Output*> outputs;
    // Each level gets one ordinary destination, At(1), and one recording destination, At(2), so
    // later counts show which operation reached which depth.
    for (CLocalDevice* d : {top, child, grandchild}) {
        Output* o = NewOutput(d);
        ASSERT_EQ(o->AddDestination(At(1)), kResultOK);
        ASSERT_EQ(o->AddRecordingDestination(At(2)), kResultOK);
        outputs.push_back(o);
    }
    // 0x0005 is the device alone.
    Destination(top->GetID(), 0x0005, 0, Endpoint());
    EXPECT_EQ(outputs[0]->GetDestinationCount(), 0);
    // The grandchild keeps its destination, because only the top device was cleared.
    EXPECT_EQ(outputs[2]->GetDestinationCount(), 1);
    // 0x0006 clears the ordinary destinations at all three depths but leaves each recording
    // destination in place.
    Destination(top->GetID(), 0x0006, 0, Endpoint());
    for (Output* o : outputs) {
        EXPECT_EQ(o->GetDestinationCount(), 0);
        EXPECT_EQ(o->GetRecordingDestinationCount(), 1);
    }
    // 0x0086 then clears the recording destinations at every depth.
    Destination(top->GetID(), 0x0086, 0, Endpoint());
    for (Output* o : outputs)
        EXPECT_EQ(o->GetRecordingDestinationCount(), 0);
}

TEST_F(ServiceDispatcherTest, GenericChangesApplyOnlyWhatTheOptionsAllow)
{
    ZTest::RecordingDeviceHandler locked;
    CLocalDevice* fixed = NewDevice(22, 0x300, 0, &locked);
    // With options 0 the name, the serial 0x999 and kind 1 are all ignored, and no event is
    // raised.
    GenericChange(fixed->GetID(), "renamed", 1, 0x999, 0x1234);
    EXPECT_TRUE(locked.events.empty());
    EXPECT_EQ(fixed->GetID().serial, 0x300u);
    EXPECT_TRUE(fixed->GetUserNameRef().IsEmpty());
    EXPECT_EQ(fixed->GetIdentityPolicy(), kIdentityPolicyFixed);

    ZTest::RecordingDeviceHandler named;
    // With options 0x04|0x08 the name is applied; serial 0x310 is the device's own, so only the
    // name event is raised.
    CLocalDevice* device = NewDevice(23, 0x310, 0x04 | 0x08, &named);
    GenericChange(device->GetID(), "Stage left", 0xFF, 0x310, 0);
    EXPECT_EQ(std::string(device->GetUserNameRef().GetText()), "Stage left");
    EXPECT_EQ(device->GetIdentityPolicy(), kIdentityPolicyFixed) << "kind 0xFF leaves the policy";
    EXPECT_EQ(named.events, std::vector<uint32_t>{CVESKCore::kDeviceEventNameSetByNetwork});

    // The same name again is no change; a new policy is.
    named.events.clear();
    // Kind 1 moves the policy from fixed to resolvable and raises a single policy event, with no
    // name event for the unchanged name.
    GenericChange(device->GetID(), "Stage left", 1, 0x310, 0);
    EXPECT_EQ(device->GetIdentityPolicy(), kIdentityPolicyResolvable);
    EXPECT_EQ(named.events, std::vector<uint32_t>{CVESKCore::kDeviceEventIdentityPolicyChanged});
}

TEST_F(ServiceDispatcherTest, ASerialChangeReKeysTheDeviceAndItsSubDevicesAndDeclaresThemAgain)
{
    ZTest::RecordingDeviceHandler topEvents;
    ZTest::RecordingDeviceHandler subEvents;
    // Options 0x08 are enough for the serial change below to apply.
    CLocalDevice* top = NewDevice(24, 0x400, 0x08, &topEvents);
    CLocalDevice* sub = top->CreateSubDevice(3, false, 0, nullptr);
    ASSERT_NE(sub, nullptr);
    Watch(sub, &subEvents);
    Core(1).RedeclareLocalDevices();
    rig.Pump();
    const DeviceID oldTop = top->GetID();
    const DeviceID oldSub = sub->GetID();
    // Frames and events from setup are discarded, so the checks below see only what the change
    // caused.
    TakeSent(1);
    topEvents.events.clear();
    subEvents.events.clear();

    // Empty text and kind 0xFF, so the serial is the only thing that differs.
    GenericChange(oldTop, "", 0xFF, 0x401, 0);

    CDeviceManager& manager = *Core(1).GetDeviceManager();
    EXPECT_EQ(top->GetID().serial, 0x401u);
    // The sub-device keeps its major, minor and subIndex and takes the new serial 0x401.
    EXPECT_EQ(sub->GetID(), DeviceID(oldSub.major, oldSub.minor, 0x401, oldSub.subIndex));
    EXPECT_EQ(manager.FindLocalDevice(top->GetID()), top);
    EXPECT_EQ(manager.FindLocalDevice(sub->GetID()), sub);
    EXPECT_EQ(manager.FindLocalDevice(oldTop), nullptr);
    EXPECT_EQ(manager.FindLocalDevice(oldSub), nullptr);
    ASSERT_FALSE(topEvents.events.empty());
    // The top device's first event is the serial change, while its sub-device's first event is a
    // declaration reset.
    EXPECT_EQ(topEvents.events[0], CVESKCore::kDeviceEventSerialChanged);
    ASSERT_FALSE(subEvents.events.empty());
    EXPECT_EQ(subEvents.events[0], CVESKCore::kDeviceEventDeclarationReset);

    // The manager heard that the old identity left; the new one is declared.
    bool removed = false;
    for (auto& frame : TakeSent(1))
        if (auto* m = ZTest::FirstMessage<ZVG::CZVMessage_LM_DeviceRemoved>(*frame))
            removed = removed || m->device == oldTop;
    EXPECT_TRUE(removed);
    ZTest::FakeNetworkManager::DeviceEntry entry;
    EXPECT_TRUE(rig.manager.FindDevice(top->GetID(), entry));
    EXPECT_EQ(Core(1).GetDeclarationState(top), kDeclarationDeclared);
}

TEST_F(ServiceDispatcherTest, ASerialThatAnotherLocalDeviceHoldsIsRefused)
{
    ZTest::RecordingDeviceHandler events;
    // victim and target share minor 25, so moving target to 0x500 would give it victim's identity.
    CLocalDevice* victim = NewDevice(25, 0x500, 0);
    CLocalDevice* target = NewDevice(25, 0x501, 0x08, &events);
    // A device with a sub-device is refused just the same, and neither of them moves.
    CLocalDevice* other = NewDevice(26, 0x600, 0);
    CLocalDevice* otherSub = other->CreateSubDevice(4, false, 0, nullptr);
    CLocalDevice* owner = NewDevice(26, 0x601, 0x08, &events);
    CLocalDevice* ownerSub = owner->CreateSubDevice(4, false, 0, nullptr);
    ASSERT_NE(otherSub, nullptr);
    ASSERT_NE(ownerSub, nullptr);
    Core(1).RedeclareLocalDevices();
    rig.Pump();
    events.events.clear();
    TakeSent(1);

    // Both requests are refused: every device is still found under its old ID, and target and
    // ownerSub keep their serials.
    GenericChange(target->GetID(), "", 0xFF, 0x500, 0);
    GenericChange(owner->GetID(), "", 0xFF, 0x600, 0);

    CDeviceManager& manager = *Core(1).GetDeviceManager();
    for (CLocalDevice* d : {victim, target, other, otherSub, owner, ownerSub})
        EXPECT_EQ(manager.FindLocalDevice(d->GetID()), d);
    EXPECT_EQ(target->GetID().serial, 0x501u);
    EXPECT_EQ(ownerSub->GetID().serial, 0x601u);
    // The shared handler heard nothing and no removal frame was sent, so a refusal leaves no trace
    // on the network.
    EXPECT_TRUE(events.events.empty());
    EXPECT_TRUE(TakeSentWith<ZVG::CZVMessage_LM_DeviceRemoved>(1).empty());
}

TEST_F(ServiceDispatcherTest, RecordingControlSetsAllOutputsOrTheNamedOne)
{
    CLocalDevice* device = NewDevice(27, 0x700, 0);
    Output* a = NewOutput(device);
    Output* b = NewOutput(device);
    // A port records while the recording bit is set in its state.
    auto recording = [](Output* o) { return (o->GetState() & Output::kStateRecording) != 0; };
    auto directed = [&](uint16_t operation, uint16_t index) {
        ZVG::CPacket frame;
        ASSERT_NE(frame.BuildSM_D_RecordingControl(Asker()->GetID(), device->GetID(), Core(0).GetGroups(), operation,
                                                   index),
                  nullptr);
        Send(frame);
    };
    directed(CVESKCore::kRecordingStartOutput, b->GetIndex());
    EXPECT_FALSE(recording(a));
    EXPECT_TRUE(recording(b));
    // Index 9 is past the two outputs, so nothing changes; a starts recording only with StartAll.
    directed(CVESKCore::kRecordingStartOutput, 9); // no such output
    directed(CVESKCore::kRecordingStartAll, 0);
    EXPECT_TRUE(recording(a));
    // StopOutput on a leaves b recording.
    directed(CVESKCore::kRecordingStopOutput, a->GetIndex());
    EXPECT_FALSE(recording(a));
    EXPECT_TRUE(recording(b));

    // The form to every device reaches this one too.
    ZVG::CPacket frame;
    // The broadcast form names no target device and is built with the asker's ID and groups, so it
    // goes out through SendFromAsker without rewriting.
    ASSERT_NE(frame.BuildSM_B_RecordingControl(Asker()->GetID(), Core(0).GetGroups(), CVESKCore::kRecordingStopAll),
              nullptr);
    SendFromAsker(frame);
    EXPECT_FALSE(recording(b));
}

TEST_F(ServiceDispatcherTest, ProbesAndKeepAlivesAreAnsweredAsTheSenderNeeds)
{
    CLocalDevice* device = NewDevice(28, 0x800, 0);
    Input* input = device->CreateInput(0, ZVNS::UTF8String("in"), ZVNS::SectionID());
    ASSERT_NE(input, nullptr);
    // Declaration and input-creation frames are dropped so that ServiceAnswers sees only replies.
    TakeSent(1);

    // Value 2 from the asker is answered with 3; the same value from an empty DeviceID gets no
    // answer.
    Service(Asker()->GetID(), device->GetID(), 2);
    EXPECT_EQ(ServiceAnswers(), std::vector<uint32_t>{3});
    Service(DeviceID(), device->GetID(), 2);
    EXPECT_TRUE(ServiceAnswers().empty()) << "a probe from nobody";

    // Not a source of any input: "not a source".
    Service(Asker()->GetID(), device->GetID(), 1);
    EXPECT_EQ(ServiceAnswers(), std::vector<uint32_t>{4});

    // Once the asker's output sends to the input, the keep-alive is answered by silence.
    Output* output = Asker()->CreateOutput(0, ZVNS::UTF8String("to"), ZVNS::SectionID());
    ASSERT_EQ(output->AddDestination(input->GetEndpoint()), kResultOK);
    rig.Pump();
    ASSERT_TRUE(input->HasSources());
    TakeSent(1);
    Service(Asker()->GetID(), device->GetID(), 1);
    EXPECT_TRUE(ServiceAnswers().empty());
}

TEST_F(ServiceDispatcherTest, WatchRegistrationsKeepTheirFirstMask)
{
    CLocalDevice* device = NewDevice(29, 0x900, 0);
    // p0 0 asks for the default mask, and the watcher is stored under the asker's port-0 endpoint.
    Signal(device->GetID(), CVESKCore::kSignalWatchDevice, 0);
    CSourceCollection& watchers = device->GetWatchers();
    ASSERT_EQ(watchers.GetCount(), 1);
    EXPECT_EQ(watchers.GetAt(0), At(0));
    EXPECT_EQ(watchers.GetItem(0)->flags, CVESKCore::kDefaultWatchMask);
    // A second registration from the same endpoint neither adds an entry nor replaces the mask
    // with 0x3.
    Signal(device->GetID(), CVESKCore::kSignalWatchDevice, 0x3);
    ASSERT_EQ(watchers.GetCount(), 1);
    EXPECT_EQ(watchers.GetItem(0)->flags, CVESKCore::kDefaultWatchMask);
}

TEST_F(ServiceDispatcherTest, SignalsToTheRootDeviceTakeTheRootPath)
{
    RecordingSignalHandler handler;
    RecordingWatcher watcher;
    Core(1).AddSignalHandler(&handler);
    // Both handlers are removed at the end of the test, because they are locals that the core
    // would otherwise keep pointing at.
    Core(1).SetWatcherHandler(0x1F, &watcher);
    CLocalDevice* plain = NewDevice(30, 0xA00, 0);
    ASSERT_NE(NewOutput(plain), nullptr);
    TakeSent(1);
    const DeviceID root = Answerer()->GetID();

    // A destination-count query to a plain device is answered by the device...
    Signal(plain->GetID(), CLocalDevice::kSignalDestinationCountQuery, 0, 1);
    EXPECT_EQ(TakeSentWith<ZVG::CZVMessage_SM_Signal>(1).size(), 1u);
    // ...but to the root device it goes to the application's signal handlers.
    Signal(root, CLocalDevice::kSignalDestinationCountQuery, 0, 1);
    EXPECT_TRUE(TakeSentWith<ZVG::CZVMessage_SM_Signal>(1).empty());
    ASSERT_EQ(handler.signals.size(), 1u);
    EXPECT_EQ(handler.signals[0].code, CLocalDevice::kSignalDestinationCountQuery);
    EXPECT_EQ(handler.signals[0].sender, Asker()->GetID());

    // Change notices reach the watcher handlers with the slot and value of their number.
    struct Case {
        uint16_t p0, p1, p2;
        int slot;
        uint32_t value;
    };
    // Traced from the table: p0 0 goes to slot 0 with 0xFFFF whatever p1 is; p0 1 goes to slot 0
    // with value p1 (7); p0 2 and 3 go to slots 1 and 2 with p1; p0 4 with p1 0 or 1 goes to slot
    // 3 or 4 with value p2 (9); p0 5 goes to slot 5 with 300.
    const Case notices[] = {{0, 7, 0, 0, 0xFFFF}, {1, 7, 0, 0, 7}, {2, 8, 0, 1, 8}, {3, 2, 0, 2, 2},
                            {4, 0, 9, 3, 9},      {4, 1, 9, 4, 9}, {5, 300, 0, 5, 300}};
    for (const Case& c : notices) {
        watcher.calls.clear();
        Signal(root, CVESKCore::kSignalChangeNotice, c.p0, c.p1, c.p2);
        ASSERT_EQ(watcher.calls.size(), 1u) << c.p0 << "/" << c.p1;
        EXPECT_EQ(watcher.calls[0].slot, c.slot);
        EXPECT_EQ(watcher.calls[0].value, c.value);
        EXPECT_EQ(watcher.calls[0].device, Asker()->GetID());
    }
    EXPECT_EQ(handler.signals.size(), 1u) << "notices are not signals";

    // Notice 4 with p1 2 is not a notice: it is an ordinary signal.
    watcher.calls.clear();
    // Because it falls outside the table, it reaches the signal handler as its second entry.
    Signal(root, CVESKCore::kSignalChangeNotice, 4, 2, 9);
    EXPECT_TRUE(watcher.calls.empty());
    ASSERT_EQ(handler.signals.size(), 2u);
    EXPECT_EQ(handler.signals[1].code, CVESKCore::kSignalChangeNotice);
    Core(1).RemoveSignalHandler(&handler);
    Core(1).SetWatcherHandler(0, nullptr);
}

TEST_F(ServiceDispatcherTest, CoreWatchersExpireAtTheFifthAgeingPass)
{
    CVESKCore& core = Core(1);
    // The lock is held for the whole test because the core's watch-list methods are called
    // directly here, not from a dispatched frame.
    CVESKCoreLock lock(core);
    // Well clear of the list's initial ageing time.
    const uint32_t start = rig.Now() + 10 * CVESKCore::kWatchListAgeingPeriodMs;
    // The first pass sets the base time that later passes are measured from.
    core.AgeWatchers(start);
    // Flags 0 is accepted and stored as the default mask, as the flags check below shows.
    EXPECT_TRUE(core.RegisterWatcher(At(9), 0));
    // At(0) is refused while At(9) of the same asker device is already on the list.
    EXPECT_FALSE(core.RegisterWatcher(At(0), 3)) << "one watcher per device, port 0";
    ASSERT_EQ(core.GetWatchList().GetCount(), 1);
    EXPECT_EQ(core.GetWatchList().GetItem(0)->flags, CVESKCore::kDefaultWatchMask);
    // Passes closer than 2000 ms do not count.
    core.AgeWatchers(start + CVESKCore::kWatchListAgeingPeriodMs - 1);
    // Four full periods leave the watcher in place; the pass at five periods removes it.
    for (uint32_t pass = 1; pass <= 4; ++pass)
        core.AgeWatchers(start + pass * CVESKCore::kWatchListAgeingPeriodMs);
    EXPECT_EQ(core.GetWatchList().GetCount(), 1);
    core.AgeWatchers(start + 5 * CVESKCore::kWatchListAgeingPeriodMs);
    EXPECT_EQ(core.GetWatchList().GetCount(), 0);
}

// The asking engine watches every device of the other; changing the destinations of the other's
// output from the asking side is reported back to its watcher.
TEST_F(ServiceDispatcherTest, ARemoteDestinationChangeIsReportedToTheWatcher)
{
    RecordingWatcher watcher;
    // The handler sits on the asking engine, because notices come back to the side that registered
    // the watch.
    Core(0).SetWatcherHandler(0x1F, &watcher);
    Output* output = Answerer()->CreateOutput(0, ZVNS::UTF8String("out"), ZVNS::SectionID());
    ASSERT_NE(output, nullptr);
    // The periodic registration reaches the other engine's watch list.
    ASSERT_TRUE(rig.AdvanceUntil([&] { return Core(1).GetWatchList().GetCount() > 0; }, 2000));

    // Adds At(4) to the answerer's own output from the asking side.
    Destination(Answerer()->GetID(), 0x0301, output->GetIndex(), At(4));
    EXPECT_EQ(output->GetDestinationCount(), 1);
    // Looks for an OnDestinationsChanged call (slot 0) from the answerer with value 1.
    auto reported = [&] {
        for (const auto& c : watcher.calls)
            if (c.slot == 0 && c.device == Answerer()->GetID() && c.value == 1)
                return true;
        return false;
    };
    EXPECT_TRUE(rig.AdvanceUntil(reported, 2000));
    // Detached so the core holds no pointer to the local watcher once the test ends.
    Core(0).SetWatcherHandler(0, nullptr);
}

} // namespace

namespace {

// A connected-devices query reaches the device through the dispatcher; the walk reports the
// reachable peer and ends with its end marker.
TEST_F(ServiceDispatcherTest, AConnectedDevicesQueryEndsWithItsEndMarker)
{
    // The output sends to an input on the asker, which makes the asker the peer the walk can
    // reach.
    CLocalDevice* device = NewDevice(31, 0xB00, 0);
    Output* output = NewOutput(device);
    Input* input = Asker()->CreateInput(0, ZVNS::UTF8String("in"), ZVNS::SectionID());
    ASSERT_EQ(output->AddDestination(input->GetEndpoint()), kResultOK);
    rig.Pump();
    TakeSent(1);

    Signal(device->GetID(), CLocalDevice::kSignalConnectedDevicesQuery, 0);
    // The walk answers over time, so the rig advances 300 before the sent frames are read.
    rig.Advance(300);
    std::vector<std::pair<uint16_t, DeviceID>> answers;
    for (auto& frame : TakeSentWith<ZVG::CZVMessage_SM_Signal>(1)) {
        const auto* m = ZTest::FirstMessage<ZVG::CZVMessage_SM_Signal>(*frame);
        // Only signals whose first word is 0x9209 are collected; each answer is their second word
        // paired with their endpoint device.
        if (m->words[0] == 0x9209)
            answers.emplace_back(m->words[1], m->endpoint.device);
    }
    // Two answers are expected: the asker with word 1, then 0 with an empty DeviceID, which is the
    // end marker.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], std::make_pair(uint16_t(1), Asker()->GetID()));
    EXPECT_EQ(answers[1], std::make_pair(uint16_t(0), DeviceID()));
}

} // namespace
