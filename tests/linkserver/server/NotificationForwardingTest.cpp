// Forwarding of engine notifications to the linked application: subscriptions, gates, the exact
// bytes of the messages, and what a link that goes away leaves behind.
#include "linkserver/server/NotificationHandlerManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "LinkServerRig.h"
#include "engine/local/DeviceManager.h"
#include "engine/core/VESKCore.h"
#include "engine/devices/VMIDILinkLocalDevice.h"
#include "engine/local/Controller.h"
#include "engine/local/Parameter.h"
#include "engine/local/Pipe.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/messages/AppMessage.h"
#include "engine/remote/RemoteDevice.h"
#include "linkserver/framing/LinkResultCodes.h"

using namespace ZLinkTest;
using namespace ZRS;

namespace {

// Link forms: device identifier (major, minor, serial, sub-index), endpoint (identifier, port).
Bytes Id(const ZVNS::DeviceID& d) { return Join({Le16(d.major), Le16(d.minor), Le32(d.serial), Le16(d.subIndex)}); }
// Endpoint link form: the 10-byte device identifier (2 + 2 + 4 + 2) and then the 16-bit port, 12
// bytes in all, which is why an endpoint plus one reason byte makes the 13-byte payload of 0x4600.
Bytes Ep(const ZVNS::Endpoint& e) { return Join({Id(e.device), Le16(e.port)}); }
// String link form: the characters and one zero byte after them, so "Title" becomes 6 bytes and
// "Body" 5; the length counts the terminator.
Bytes Text(const char* s)
{
    Bytes b(s, s + strlen(s));
    b.push_back(0);
    return b;
}

// Every field of the peer differs from the others, so a field written in the wrong slot or order
// shows up as a byte mismatch and not as an accidental match.
const ZVNS::DeviceID kPeer(0x0102, 0x0304, 0x05060708, 9);
const ZVNS::Endpoint kPeerPort(kPeer, 0x0A0B);

// Each test starts with a link already open on handle 0. It either subscribes through link
// messages (Subscribe) or calls the notification manager directly under the core lock
// (SetSubscription). It then fires notifications and reads what reached the application back with
// Drain.
class NotificationForwardingTest : public LinkServerRig {
protected:
    void SetUp() override
    {
        LinkServerRig::SetUp();
        // LargestPayload is virtual and is called here, after construction, so an override in a
        // derived fixture such as SmallLinkNotificationTest does take effect on the link that is
        // opened.
        OpenLink(0, LargestPayload());
    }
    // 1528 leaves every list and string in these tests far from the cut, so only the small-link
    // fixture exercises truncation.
    virtual uint16_t LargestPayload() const { return 1528; }
    CNotificationHandlerManager& Manager() { return server->GetNotificationManager(); }
    // Sends one request on handle 0 with the given message id and payload and keeps only the
    // result code; the reply payload is dropped.
    uint16_t Subscribe(uint16_t id, const Bytes& payload) { return CallOne(Message(0, id, payload)).result; }
    // Goes straight to the manager, not through a link message, so kinds and objects the link
    // would never name can be tried. Returns whether the kind was accepted for that object. The
    // core lock is held as the engine would hold it around handler calls.
    bool SetSubscription(uint8_t kind, uint32_t mask, ZVG::CTrashCanItem* object)
    {
        CVESKCoreLock lock(*core);
        return Manager().SetSubscription(0, mask, kind, object);
    }
    // The root device is owned by the engine and not recorded in the server's references; the kind
    // table below still accepts it for device kinds.
    CLocalDevice* Root() { return core->GetDeviceManager()->FindLocalDevice(core->GetRootDeviceID()); }
    // An input and an output on the device.
    void CreatePorts(CLocalDevice* device, Input*& input, Output*& output)
    {
        CVESKCoreLock lock(*core);
        input = device->CreateInput(0, ZVNS::UTF8String("in"), ZVNS::SectionID());
        output = device->CreateOutput(0, ZVNS::UTF8String("out"), ZVNS::SectionID());
        ASSERT_NE(input, nullptr);
        ASSERT_NE(output, nullptr);
    }
    // A top-level device of that kind the application holds, with its user value.
    CLocalDevice* HeldDevice(uint16_t kind, uint32_t serial, uint32_t userValue)
    {
        CVESKCoreLock lock(*core);
        // Identity policy fixed with the given serial, so each call site picks a distinct serial
        // (0x5001, 0x5002, ...) to keep the devices apart.
        CLocalDevice* device =
            core->CreateLocalDeviceOfKind(kind, 7, serial, kIdentityPolicyFixed, false, 0, ZVNS::UTF8String("Dev"));
        // On failure no reference is taken and nothing is recorded; callers check for null before
        // using the device.
        if (!device)
            return nullptr;
        // The extra reference plus Record makes the device look held by the application, and the
        // recorded user value comes back as the first four bytes of its device notifications.
        device->AddRef();
        EXPECT_TRUE(server->GetReferences().Record(device, userValue));
        return device;
    }
};

TEST_F(NotificationForwardingTest, CoreNotificationsCarryTheirExactBytes)
{
    // Mask 0x1F opens every core notification used here; each message must then arrive on handle 0
    // with result 0 in the order the engine raised it.
    ASSERT_EQ(Subscribe(0x8603, Le32(0x1F)), kZRResultOK);
    const ZVNS::DeviceID renamed(0x0102, 0x0304, 0x0A0B0C0D, 0);
    core->NotifyNetwork(ZVNS::CNT_NetworkStable, kPeerPort);
    core->OnDeviceDisappeared(kPeer, ZVNS::DDR_LinkLost);
    core->OnDeviceIdentityChanged(kPeer, renamed);
    core->OnWarningReceived(kPeerPort, 0x1234, 0x5678, ZVNS::UTF8String("Title"), ZVNS::UTF8String("Body"));

    const std::vector<SReply> out = Drain();
    ASSERT_EQ(out.size(), 4u);
    struct Expected {
        uint16_t id;
        Bytes payload;
    };
    // Worked lengths: 0x4600 is 12 + 1 = 13 bytes, 0x4602 is 10 + 1 = 11, 0x4603 is 10 + 10 = 20,
    // and 0x4604 is 12 + 2 + 2 + 6 + 5 = 27. With the 8-byte header the first three give the 21,
    // 19 and 28 listed in the fixed-size length test.
    const Expected expected[] = {
        {0x4600, Join({Ep(kPeerPort), {uint8_t(ZVNS::CNT_NetworkStable)}})},
        {0x4602, Join({Id(kPeer), {uint8_t(ZVNS::DDR_LinkLost)}})},
        {0x4603, Join({Id(kPeer), Id(renamed)})},
        {0x4604, Join({Ep(kPeerPort), Le16(0x1234), Le16(0x5678), Text("Title"), Text("Body")})},
    };
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i].handle, 0u);
        EXPECT_EQ(out[i].id, expected[i].id);
        EXPECT_EQ(out[i].result, 0u);
        EXPECT_EQ(out[i].payload, expected[i].payload);
    }
}

// A declaration and the descriptor call on the declared device agree: the same identifier and
// parent, the same eight values, the declaration's with the input capabilities ahead of the
// output ones. Every value differs, so a swapped or shifted one shows.
TEST_F(NotificationForwardingTest, DeclarationCarriesTheDescriptorsHeadAndValues)
{
    // Mask 0x02 alone: only the declaration kind is open, so the single message drained must be
    // 0x4601.
    ASSERT_EQ(Subscribe(0x8603, Le32(0x02)), kZRResultOK);
    RemoteDevice* remote = nullptr;
    {
        CVESKCoreLock lock(*core);
        remote = RemoteDevice::Create(core);
        ASSERT_NE(remote, nullptr);
        // Each 32-bit value has the form 0x0n00000n with n from 1 to 8, so both its top and bottom
        // bytes identify it and a shifted or byte-swapped field cannot pass.
        remote->device = kPeer;
        remote->owner = ZVNS::DeviceID(0x1112, 0x1314, 0x15161718, 0x191A);
        remote->port = 0x2122;
        remote->portDisabled = 1;
        remote->flags = 0x01000001;
        remote->ownOutputFlags = 0x02000002;
        remote->ownInputFlags = 0x03000003;
        remote->aggregateFlags = 0x04000004;
        remote->allOutputFlags = 0x05000005;
        remote->allInputFlags = 0x06000006;
        remote->options = 0x07000007;
        remote->groupMask = 0x08000008;
        remote->name = ZVNS::UTF8String("Synth");
        core->NotifyDeviceDeclaration(ZVNS::DDNT_DeviceDeclared, remote);
    }
    const std::vector<SReply> out = Drain();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].id, 0x4601);
    const Bytes& declared = out[0].payload;
    // 20 bytes for the device and owner identifiers, 4 for the handle, 32 for the eight values, 1
    // for the notification type and 6 for "Synth" with its terminator, 63 bytes in all.
    ASSERT_EQ(declared.size(), 20u + 4u + 32u + 1u + 6u);
    // The handle at offset 20 is the one the application uses to address the remote next, as the
    // descriptor call below does.
    EXPECT_EQ(GetLe32(declared, 20), remote->GetHandle());

    // The descriptor reply is 52 bytes: the same 20-byte head followed by eight 32-bit values at
    // offsets 20 to 48.
    const SReply descriptor = CallOne(Message(remote->GetHandle(), 0x8700));
    ASSERT_EQ(descriptor.result, kZRResultOK);
    ASSERT_EQ(descriptor.payload.size(), 52u);
    const Bytes head(descriptor.payload.begin(), descriptor.payload.begin() + 20);
    EXPECT_EQ(head, Join({Id(kPeer), Id(remote->owner)}));
    EXPECT_EQ(Bytes(declared.begin(), declared.begin() + 20), head);
    // Descriptor value n (from 1) sits at declaration position kDeclarationOrder[n - 1].
    constexpr size_t kDeclarationOrder[8] = {1, 3, 2, 4, 6, 5, 7, 8};
    // Example: at declaration position 1 (offset 28) the table gives value index 2, descriptor
    // offset 28, which holds 0x03000003, ownInputFlags. Position 2 in turn holds ownOutputFlags.
    // That is the input-before-output swap of the declaration.
    for (size_t position = 0; position < 8; ++position) {
        SCOPED_TRACE(position);
        const size_t value = kDeclarationOrder[position] - 1;
        EXPECT_EQ(GetLe32(declared, 24 + 4 * position), GetLe32(descriptor.payload, 20 + 4 * value));
        // Pins the descriptor itself: index v holds (v + 1) * 0x01000001, so its order is flags,
        // own output, own input, aggregate, all output, all input, options, group mask.
        EXPECT_EQ(GetLe32(descriptor.payload, 20 + 4 * value), uint32_t((value + 1) * 0x01000001));
    }
    // Offset 56 is 24 + 32, the byte right after the eight values; the name starts at 57 and runs
    // to the end.
    EXPECT_EQ(declared[56], uint8_t(ZVNS::DDNT_DeviceDeclared));
    EXPECT_EQ(Bytes(declared.begin() + 57, declared.end()), Text("Synth"));
    // The remote was created by the test, so the test drops that reference, under the core lock
    // like every other engine change here.
    CVESKCoreLock lock(*core);
    remote->Release();
}

TEST_F(NotificationForwardingTest, SubscriptionsRegisterOnceAndGateEachNotification)
{
    // Twice: still one registration, so one message per notification.
    ASSERT_EQ(Subscribe(0x8603, Le32(0x01)), kZRResultOK);
    // The second identical request must not add a second handler, which would show as two 0x4600
    // messages for one notification.
    ASSERT_EQ(Subscribe(0x8603, Le32(0x01)), kZRResultOK);
    core->NotifyNetwork(ZVNS::CNT_Connected, kPeerPort);
    // The disappearance bit is clear: nothing.
    core->OnDeviceDisappeared(kPeer, ZVNS::DDR_LinkLost);
    std::vector<SReply> out = Drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 0x4600);

    // Mask 0 takes the registration off.
    ASSERT_EQ(Subscribe(0x8603, Le32(0)), kZRResultOK);
    core->NotifyNetwork(ZVNS::CNT_Connected, kPeerPort);
    EXPECT_TRUE(Drain().empty());
    EXPECT_EQ(Manager().GetSubscriptions(), 0u);
}

TEST_F(NotificationForwardingTest, GlobalTimerFollowsTheBitAndTheFilter)
{
    // Through the engine: its first pass reports a change to every handler.
    ASSERT_EQ(Subscribe(0x8650, Le16(0xFFFF)), kZRResultOK);
    {
        CVESKCoreLock lock(*core);
        core->ProcessGlobalTimer(100000, 7000000);
    }
    std::vector<SReply> ticks = Drain();
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0].id, 0x4610);
    // 10 bytes: the 64-bit time as two 32-bit halves, then the 16-bit change word at offset 8,
    // which is non-zero because the first pass reports a change.
    EXPECT_EQ(ticks[0].payload.size(), 10u);
    EXPECT_NE(GetLe16(ticks[0].payload, 8), 0u);

    ASSERT_EQ(Subscribe(0x8650, Le16(0x0004)), kZRResultOK);
    {
        CVESKCoreLock lock(*core);
        // Filter 0x0004 against change 0x0006 shares bit 0x0004 and passes; the next call's 0x0002
        // shares no bit and is dropped.
        Manager().OnGlobalTimer(core, 0x0102030405060708ull, 0x0006);
        Manager().OnGlobalTimer(core, 1, 0x0002); // misses the filter
    }
    std::vector<SReply> out = Drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 0x4610);
    // Low half first: 0x0102030405060708 goes out as 0x05060708 then 0x01020304, and the change
    // word is sent whole (0x0006), not masked down to the filter's 0x0004.
    EXPECT_EQ(out[0].payload, Join({Le32(0x05060708), Le32(0x01020304), Le16(0x0006)}));

    // Filter 0 stops the ticks even though the kind's mask bit is asked for.
    ASSERT_EQ(Subscribe(0x8650, Le16(0)), kZRResultOK);
    {
        CVESKCoreLock lock(*core);
        Manager().OnGlobalTimer(core, 2, 0xFFFF);
    }
    EXPECT_TRUE(Drain().empty());
    // A zero filter clears the global timer bit from the subscription word, so no tick can be
    // forwarded whatever the change word holds.
    EXPECT_EQ(Manager().GetSubscriptions() & CNotificationHandlerManager::kGlobalTimerBit, 0u);
}

TEST_F(NotificationForwardingTest, CoreSignalsNeedTheirOwnSubscription)
{
    {
        CVESKCoreLock lock(*core);
        // Called before any 0x8680 subscription: the manager must drop it, because core signals
        // are not covered by the 0x8603 kind.
        Manager().OnSignal(core, 1, 2, 3, 4, 5, ZVNS::UTF8String("x"), kPeerPort, kPeer);
    }
    EXPECT_TRUE(Drain().empty());
    // The kind keeps bit 0x20 of the mask only.
    ASSERT_EQ(Subscribe(0x8680, Le32(0x20)), kZRResultOK);
    {
        CVESKCoreLock lock(*core);
        Manager().OnSignal(core, 1, 2, 3, 4, 5, ZVNS::UTF8String("x"), kPeerPort, kPeer);
    }
    std::vector<SReply> out = Drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 0x4620);
    // The last argument, the device identifier, is written first: 10 + 5 * 2 + 12 + 2 = 34 bytes,
    // with "x" and its terminator last.
    EXPECT_EQ(out[0].payload,
              Join({Id(kPeer), Le16(1), Le16(2), Le16(3), Le16(4), Le16(5), Ep(kPeerPort), Text("x")}));
}

// Table of kind, object and whether the manager must accept that pair; it covers the root device,
// a null object and an unknown code 99.
TEST_F(NotificationForwardingTest, EachKindAcceptsOnlyItsObjectType)
{
    CLocalDevice* device = HeldDevice(kKindBaseLocalDevice, 0x5001, 0);
    ASSERT_NE(device, nullptr);
    Input* input = nullptr;
    Output* output = nullptr;
    ASSERT_NO_FATAL_FAILURE(CreatePorts(device, input, output));
    RemoteDevice* remote = nullptr;
    {
        CVESKCoreLock lock(*core);
        remote = RemoteDevice::Create(core);
    }
    ASSERT_NE(remote, nullptr);
    struct Case {
        uint8_t kind;
        ZVG::CTrashCanItem* object;
        bool accepted;
    };
    const Case cases[] = {
        {kSubscribeDevice, device, true},           {kSubscribeDevice, Root(), true},
        {kSubscribeDeviceSnapshot, device, true},   {kSubscribeDeviceSignal, device, true},
        {kSubscribeSmartConnectSource, device, true}, {kSubscribeSmartConnectTarget, device, true},
        {kSubscribeDevice, input, false},           {kSubscribeDeviceSignal, remote, false},
        {kSubscribeSmartConnectTarget, output, false}, {kSubscribeDevice, nullptr, false},
        {kSubscribeZV2MIDI, device, false},         {kSubscribeSharedDisplay, device, false},
        {kSubscribeVMIDIInOutLinkOut, device, false}, {kSubscribeInput, input, true},
        {kSubscribeInputParameters, output, false}, {kSubscribeOutputControllers, output, true},
        {kSubscribeOutput, input, false},           {kSubscribePipe, input, false},
        {kSubscribeRemoteDevice, remote, true},     {kSubscribeRemoteDevice, device, false},
        {99, device, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << int(c.kind));
        // The word is read only for a non-null object, so a rejected call can be checked for
        // leaving that object's bits exactly as they were.
        const uint32_t before = c.object ? Manager().GetObjectSubscriptions(c.object->GetHandle()) : 0;
        EXPECT_EQ(SetSubscription(c.kind, 0xFFFFFFFF, c.object), c.accepted);
        if (!c.accepted && c.object) {
            EXPECT_EQ(Manager().GetObjectSubscriptions(c.object->GetHandle()), before);
        }
    }
    CVESKCoreLock lock(*core);
    remote->Release();
}

TEST_F(NotificationForwardingTest, ParameterAndControllerKindsRegisterAndUnregister)
{
    CLocalDevice* device = HeldDevice(kKindBaseLocalDevice, 0x5002, 0);
    ASSERT_NE(device, nullptr);
    Input* input = nullptr;
    Output* output = nullptr;
    ASSERT_NO_FATAL_FAILURE(CreatePorts(device, input, output));
    // Counts how many times the manager's handler sits in an object's handler list: 1 means
    // registered once, 0 means taken off.
    auto registered = [](const auto& handlers, const void* handler) {
        int n = 0;
        for (uint32_t i = 0; i < handlers.GetCount(); ++i)
            n += handlers.Get(i) == handler ? 1 : 0;
        return n;
    };
    // The lists store interface pointers, and under multiple inheritance each interface base can
    // sit at a different address than the manager itself, so the comparison needs the converted
    // pointer.
    const auto* parameterHandler = static_cast<ZVNS::IInput_ParameterNotificationHandler*>(&Manager());
    const auto* controllerHandler = static_cast<ZVNS::IOutput_ControllerNotificationHandler*>(&Manager());
    // Subscribing twice with the same kind must leave a single entry in each engine list.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(SetSubscription(kSubscribeInputParameters, 0xFFFFFFFF, input));
        ASSERT_TRUE(SetSubscription(kSubscribeOutputControllers, 0xFFFFFFFF, output));
    }
    EXPECT_EQ(registered(input->GetParameterHandlers(), parameterHandler), 1);
    EXPECT_EQ(registered(output->GetControllerHandlers(), controllerHandler), 1);
    // Of the full mask only the bits these kinds keep stay: 0x1000000 on the input and 0x10000 on
    // the output, the values of codes 163 and 178 in the kind table.
    EXPECT_EQ(Manager().GetObjectSubscriptions(input->GetHandle()), 0x1000000u);
    EXPECT_EQ(Manager().GetObjectSubscriptions(output->GetHandle()), 0x10000u);

    ASSERT_TRUE(SetSubscription(kSubscribeInputParameters, 0, input));
    ASSERT_TRUE(SetSubscription(kSubscribeOutputControllers, 0, output));
    EXPECT_EQ(registered(input->GetParameterHandlers(), parameterHandler), 0);
    EXPECT_EQ(registered(output->GetControllerHandlers(), controllerHandler), 0);
    // Clearing the last kind on an object removes the object from the manager's set altogether,
    // not just zeroes its word.
    EXPECT_EQ(Manager().GetSubscribedObjectCount(), 0u);
}

TEST_F(NotificationForwardingTest, DeviceNotificationsCarryUserValueAndTypeCode)
{
    CLocalDevice* device = HeldDevice(kKindBaseLocalDevice, 0x5003, 0xA1B2C3D4);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(SetSubscription(kSubscribeDevice, 0x01, device));
    {
        CVESKCoreLock lock(*core);
        // Event code 3 is forwarded with the 0x01 bit alone; the payload is user value (4), kind
        // (2) and code (1), 7 bytes, matching the 15-byte total listed for 0x4800.
        Manager().OnDeviceEvent(device, 3);
        // The snapshot bit was not asked for: the engine answers such a request itself.
        EXPECT_FALSE(Manager().OnCollectSnapshotData(device, 1, 2, 3, 4, 5));
    }
    std::vector<SReply> out = Drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].handle, device->GetHandle());
    EXPECT_EQ(out[0].id, 0x4800);
    EXPECT_EQ(out[0].payload, Join({Le32(0xA1B2C3D4), Le16(kKindBaseLocalDevice), {3}}));
}

// A link whose messages hold at most 400 bytes (the least a link may ask for): (400 - 20) / 10 =
// 38 identifiers in a list.
class SmallLinkNotificationTest : public NotificationForwardingTest {
protected:
    // Read by the inherited SetUp through OpenLink, so every test of this fixture runs on a link
    // whose messages hold at most 400 bytes.
    uint16_t LargestPayload() const override { return 400; }
};

TEST_F(SmallLinkNotificationTest, SmartConnectTargetListIsCutToTheRoomAndFlagged)
{
    CLocalDevice* device = HeldDevice(kKindBaseLocalDevice, 0x5004, 7);
    ASSERT_NE(device, nullptr);
    // Mask 0x80 is the bit the smart-connect target kind keeps (code 20 in the kind table).
    ASSERT_TRUE(SetSubscription(kSubscribeSmartConnectTarget, 0x80, device));
    // Serial 0x100 + i makes every item distinct, so the first item written can be checked as item
    // 0.
    ZVNS::DeviceID items[45];
    for (uint16_t i = 0; i < 45; ++i)
        items[i] = ZVNS::DeviceID(1, 2, 0x100u + i, 0);
    {
        CVESKCoreLock lock(*core);
        // 45 items overflow the room of 38 and must be cut and flagged. 38 items fit exactly and
        // go out whole, which checks the boundary from both sides.
        Manager().OnSmartConnectOpen(device, true, 45, items);
        Manager().OnSmartConnectOpen(device, true, 38, items);
    }
    std::vector<SReply> out = Drain();
    ASSERT_EQ(out.size(), 2u);
    for (const SReply& r : out) {
        EXPECT_EQ(r.id, 0x4840);
        // The count at offset 8 is what was written, not what was offered, so the cut message
        // reads 38 and not 45.
        EXPECT_EQ(GetLe16(r.payload, 8), 38u); // count written
    }
    EXPECT_EQ(out[0].payload[10], 1u); // cut
    EXPECT_EQ(out[1].payload[10], 0u); // whole
    // 8 header bytes + 12 leading payload bytes + 38 * 10 = 400, the link's limit exactly.
    EXPECT_EQ(out[0].payload.size() + 8, 400u);
    // Word-reversed: serial high, serial low, minor, major, sub-index.
    EXPECT_EQ(Bytes(out[0].payload.begin() + 12, out[0].payload.begin() + 22),
              Join({Le16(0), Le16(0x100), Le16(2), Le16(1), Le16(0)}));
}

// Two link-in notifications share id 0x5302 and only their lengths tell them apart: a receiver
// reads a 14-byte message as a clock pulse and a 15-byte one as a transport command.
TEST_F(NotificationForwardingTest, LinkInClockAndTransportShareAnIdAndDifferInLength)
{
    CLocalDevice* device = nullptr;
    {
        CVESKCoreLock lock(*core);
        // Link sub-devices are made by the root, not by HeldDevice, so the reference and record
        // that make it application-held are taken by hand.
        device = Root()->CreateVMIDILinkInSubDevice(3, nullptr);
        ASSERT_NE(device, nullptr);
        device->AddRef();
        ASSERT_TRUE(server->GetReferences().Record(device, 0x11223344));
    }
    // 0x3F00000 is every bit the link-in kind keeps (code 54), so clock, transport and song
    // position are all open.
    ASSERT_TRUE(SetSubscription(kSubscribeVMIDILinkIn, 0x3F00000, device));
    {
        CVESKCoreLock lock(*core);
        Manager().OnLinkClockPulse(device);
        Manager().OnLinkTransport(device, 2);
        Manager().OnLinkSongPosition(device, 0x01020304);
    }
    std::vector<SReply> out = Drain();
    ASSERT_EQ(out.size(), 3u);
    // Six bytes of user value and kind: the clock pulse sends just these (14 with the header) and
    // the transport adds its one command byte (15).
    const Bytes prefix = Join({Le32(0x11223344), Le16(kKindVMIDILinkInLocalDevice)});
    EXPECT_EQ(out[0].id, 0x5302);
    EXPECT_EQ(out[0].payload, prefix);
    EXPECT_EQ(out[1].id, 0x5302);
    EXPECT_EQ(out[1].payload, Join({prefix, {2}}));
    EXPECT_EQ(ClockOrTransportLength(uint32_t(8 + out[0].payload.size())), 0);
    EXPECT_EQ(ClockOrTransportLength(uint32_t(8 + out[1].payload.size())), 1);
    // 16 matches neither form, so the classifier answers -1 and not one of the two.
    EXPECT_EQ(ClockOrTransportLength(16), -1);
    EXPECT_EQ(out[2].id, 0x5304);
    // Song position has an id of its own, and there the position comes before the kind, unlike the
    // prefix order of the other two.
    EXPECT_EQ(out[2].payload, Join({Le32(0x11223344), Le32(0x01020304), Le16(kKindVMIDILinkInLocalDevice)}));
}

TEST_F(NotificationForwardingTest, InOutDeviceLinkSidesAreSeparate)
{
    CLocalDevice* device = nullptr;
    {
        CVESKCoreLock lock(*core);
        device = Root()->CreateVMIDILinkInOutSubDevice(4, nullptr);
        ASSERT_NE(device, nullptr);
        device->AddRef();
        ASSERT_TRUE(server->GetReferences().Record(device, 0));
    }
    // The in side (code 56, bits within 0x3F00000) and the out side (code 57, bits within
    // 0x30000000) are separate kinds on one device; each mask falls inside its own side.
    ASSERT_TRUE(SetSubscription(kSubscribeVMIDIInOutLinkIn, 0x100000, device));
    ASSERT_TRUE(SetSubscription(kSubscribeVMIDIInOutLinkOut, 0x10000000, device));
    {
        CVESKCoreLock lock(*core);
        Manager().OnConnectionChanged(device, true);
        // The manager's own OnConnectionChanged answers for the in side (0x5300), and the out side
        // is reached through GetLinkOutHandler (0x5400); the last payload byte is the connected
        // flag.
        Manager().GetLinkOutHandler().OnConnectionChanged(device, false);
    }
    std::vector<SReply> out = Drain();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].id, 0x5300);
    EXPECT_EQ(out[0].payload.back(), 1u);
    EXPECT_EQ(out[1].id, 0x5400);
    EXPECT_EQ(out[1].payload.back(), 0u);

    // Disabling either side leaves the other.
    ASSERT_TRUE(SetSubscription(kSubscribeVMIDIInOutLinkOut, 0, device));
    // Only the out side's bit goes: 0x10000000 off, 0x100000 still there.
    EXPECT_EQ(Manager().GetObjectSubscriptions(device->GetHandle()), 0x100000u);
    ASSERT_TRUE(SetSubscription(kSubscribeVMIDIInOutLinkIn, 0, device));
    EXPECT_EQ(Manager().GetObjectSubscriptions(device->GetHandle()), 0u);
}

TEST_F(NotificationForwardingTest, ApplicationMessagesFollowTheirTypeGates)
{
    CLocalDevice* device = HeldDevice(kKindBaseLocalDevice, 0x5005, 0);
    ASSERT_NE(device, nullptr);
    Input* input = nullptr;
    AppEventMessage* event = nullptr;
    AppSelectorMessage* selector = nullptr;
    {
        CVESKCoreLock lock(*core);
        input = device->CreateInput(0, ZVNS::UTF8String("in"), ZVNS::SectionID());
        event = AppEventMessage::Create(core);
        selector = AppSelectorMessage::Create(core);
    }
    ASSERT_NE(input, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(selector, nullptr);
    // Each word gets a distinct value 0x100 + i, so a word out of order or missing shows in the
    // payload.
    for (uint16_t i = 0; i < AppEventMessage::kWordCount; ++i)
        event->words[i] = uint16_t(0x100 + i);
    event->SetSource(kPeerPort);
    // Events only (0x20); nothing from the recording list.
    ASSERT_TRUE(SetSubscription(kSubscribeInput, 0x20, input));
    {
        CVESKCoreLock lock(*core);
        // Of the three calls only the first passes: the selector is not an event, and the third is
        // flagged as from the recording list.
        Manager().OnMessage(input, event, false);
        Manager().OnMessage(input, selector, false);
        Manager().OnMessage(input, event, true);
        event->Release();
        selector->Release();
    }
    std::vector<SReply> out = Drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].handle, input->GetHandle());
    EXPECT_EQ(out[0].id, 0x4C00);
    Bytes words;
    for (uint16_t i = 0; i < AppEventMessage::kWordCount; ++i)
        words = Join({words, Le16(uint16_t(0x100 + i))});
    // Layout: four zero bytes, the event type code, the 12-byte source endpoint, two zero bytes,
    // then every event word in order.
    EXPECT_EQ(out[0].payload, Join({Le32(0), Le16(kObjectTypeAppEvent), Ep(kPeerPort), {0, 0}, words}));
}

TEST_F(NotificationForwardingTest, RemoteDeviceReadyNoticesReachTheSubscribedLink)
{
    RemoteDevice* remote = nullptr;
    {
        CVESKCoreLock lock(*core);
        remote = RemoteDevice::Create(core);
    }
    ASSERT_NE(remote, nullptr);
    // These handlers come from static accessors, not from the server, and reach the application
    // only for a remote the link is subscribed to.
    ZVNS::IRemoteDevice_NotificationHandler* ready = CNotificationHandlerManager::GetRemoteReadyHandler();
    ZVNS::IRemoteDevice_NotificationHandler2* ready2 = CNotificationHandlerManager::GetRemoteReadyHandler2();
    {
        CVESKCoreLock lock(*core);
        // Sent before any subscription, so it must produce no message at all.
        ready->OnRemoteDeviceReady(remote, true); // not subscribed: nobody hears it
    }
    ASSERT_TRUE(SetSubscription(kSubscribeRemoteDevice, 1, remote));
    {
        CVESKCoreLock lock(*core);
        ready->OnRemoteDeviceReady(remote, false);
        ready2->OnRemoteDeviceReady(remote, true, ZVNS::UTF8String("Synth"), ZVNS::UTF8String("Host"));
    }
    ASSERT_TRUE(SetSubscription(kSubscribeRemoteDevice, 0, remote));
    {
        CVESKCoreLock lock(*core);
        // Sent after the subscription was cleared, so it too must be dropped, leaving exactly the
        // two messages between.
        ready->OnRemoteDeviceReady(remote, true);
    }
    const std::vector<SReply> out = Drain();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].handle, remote->GetHandle());
    EXPECT_EQ(out[0].id, 0x4700);
    EXPECT_EQ(out[0].payload, (Bytes{0, 0}));
    EXPECT_EQ(out[1].id, 0x4700);
    // The second handler's form carries two flag bytes and then the two names, each with its
    // terminator.
    EXPECT_EQ(out[1].payload, Join({{1, 1}, Text("Synth"), Text("Host")}));
    CVESKCoreLock lock(*core);
    remote->Release();
}

// Every fixed-size notification, with every gate open: its id and its whole length as the
// application reads them (header included).
// Every subscription code against an object of every type: which codes name the type and which
// bits of its word each keeps. Kinds naming the same type keep bits of their own, so clearing one
// leaves the others.
TEST_F(NotificationForwardingTest, EveryObjectKindNamesItsTypesAndKeepsItsBits)
{
    // One object of every type the kinds can name: six held local device kinds, the three link
    // sub-devices, a pipe, an input, an output and a remote.
    std::vector<ZVG::CTrashCanItem*> objects;
    for (uint16_t kind : {kKindBaseLocalDevice, kKindMIDI2ZVLocalDevice, kKindZV2MIDILocalDevice,
                          kKindHybridMIDILocalDevice, kKindSharedDisplayLocalDevice,
                          kKindSharedDisplayClientLocalDevice})
        objects.push_back(HeldDevice(kind, 0x5100u + kind, 0));
    Input* input = nullptr;
    Output* output = nullptr;
    ASSERT_NO_FATAL_FAILURE(CreatePorts(static_cast<CLocalDevice*>(objects[0]), input, output));
    RemoteDevice* remote = nullptr;
    {
        CVESKCoreLock lock(*core);
        objects.push_back(Root()->CreateVMIDILinkInSubDevice(5, nullptr));
        objects.push_back(Root()->CreateVMIDILinkOutSubDevice(6, nullptr));
        objects.push_back(Root()->CreateVMIDILinkInOutSubDevice(7, nullptr));
        objects.push_back(static_cast<CLocalDevice*>(objects[0])->CreatePipe(false));
        remote = RemoteDevice::Create(core);
    }
    objects.push_back(input);
    objects.push_back(output);
    objects.push_back(remote);
    for (ZVG::CTrashCanItem* object : objects)
        ASSERT_NE(object, nullptr);

    // Sentinel for kinds that accept any local device kind from kKindFirstLocalDevice to
    // kKindLastLocalDevice.
    constexpr uint16_t kAnyLocalDevice = 0xFFFF;
    struct Kind {
        uint8_t code;
        uint32_t kept;
        std::vector<uint16_t> types;
    };
    // Each row: subscription code, the bits of a full mask it keeps, and the object types it
    // names. For example code 160 on an input keeps 0x3F1 of 0xFFFFFFFF.
    const Kind kinds[] = {
        {16, 0x01, {kAnyLocalDevice}},
        {17, 0x10, {kAnyLocalDevice}},
        {18, 0x20, {kAnyLocalDevice}},
        {19, 0x40, {kAnyLocalDevice}},
        {20, 0x80, {kAnyLocalDevice}},
        {48, 0x10000, {kKindZV2MIDILocalDevice, kKindVMIDILinkInLocalDevice, kKindVMIDILinkInOutLocalDevice}},
        {49, 0x10000, {kKindHybridMIDILocalDevice}},
        {54, 0x3F00000, {kKindVMIDILinkInLocalDevice}},
        {55, 0x30000000, {kKindVMIDILinkOutLocalDevice}},
        {56, 0x3F00000, {kKindVMIDILinkInOutLocalDevice}},
        {57, 0x30000000, {kKindVMIDILinkInOutLocalDevice}},
        {64, 0x10000, {kKindSharedDisplayLocalDevice}},
        {65, 0x10000, {kKindSharedDisplayClientLocalDevice}},
        {160, 0x3F1, {Input::kKind}},
        {161, 0x100000, {Input::kKind}},
        {162, 0x3F000, {Input::kKind}},
        {163, 0x1000000, {Input::kKind}},
        {176, 0x1FF, {Output::kKind}},
        {177, 0x1000, {Output::kKind}},
        {178, 0x10000, {Output::kKind}},
        {192, 0xFFF, {Pipe::kKind}},
        {240, 0x01, {RemoteDevice::kKind}},
    };
    // True when the object's type is listed, or when the row holds the sentinel and the type lies
    // in the local device range.
    auto names = [&](const Kind& k, uint16_t type) {
        return std::any_of(k.types.begin(), k.types.end(), [&](uint16_t t) {
            return t == type || (t == kAnyLocalDevice && type >= kKindFirstLocalDevice && type <= kKindLastLocalDevice);
        });
    };
    for (ZVG::CTrashCanItem* object : objects) {
        const uint16_t type = object->GetKind();
        const uint32_t handle = object->GetHandle();
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << type);
        // Codes 0 to 2 are the core's own, not object kinds.
        for (int code = kSubscribeGlobalTimer + 1; code < 256; ++code) {
            SCOPED_TRACE(testing::Message() << "code " << std::dec << code);
            const Kind* kind = nullptr;
            for (const Kind& k : kinds)
                if (k.code == code)
                    kind = &k;
            const bool named = kind && names(*kind, type);
            // A named code must accept the full mask and keep exactly its bits. Any other code
            // must refuse and leave the word at 0. Clearing answers the same way and always ends
            // at 0, so no code leaks bits into the next one.
            EXPECT_EQ(SetSubscription(uint8_t(code), 0xFFFFFFFF, object), named);
            EXPECT_EQ(Manager().GetObjectSubscriptions(handle), named ? kind->kept : 0u);
            EXPECT_EQ(SetSubscription(uint8_t(code), 0, object), named);
            EXPECT_EQ(Manager().GetObjectSubscriptions(handle), 0u);
        }
        // All kinds naming the type at once, then cleared one by one.
        uint32_t word = 0;
        for (const Kind& k : kinds) {
            if (!names(k, type))
                continue;
            // Kinds naming one type must use disjoint bits, e.g. an input's 0x3F1, 0x100000,
            // 0x3F000 and 0x1000000 combine to 0x113F3F1 with no overlap.
            EXPECT_EQ(word & k.kept, 0u) << "kind " << int(k.code) << " shares bits";
            ASSERT_TRUE(SetSubscription(k.code, 0xFFFFFFFF, object));
            word |= k.kept;
            EXPECT_EQ(Manager().GetObjectSubscriptions(handle), word);
        }
        for (const Kind& k : kinds) {
            if (!names(k, type))
                continue;
            // Cleared in the same order they were set; after each one only that kind's bits may
            // vanish from the word.
            ASSERT_TRUE(SetSubscription(k.code, 0, object));
            word &= ~k.kept;
            EXPECT_EQ(Manager().GetObjectSubscriptions(handle), word) << "clearing kind " << int(k.code);
        }
    }
    CVESKCoreLock lock(*core);
    remote->Release();
}

TEST_F(NotificationForwardingTest, EveryFixedSizeNotificationHasItsLength)
{
    CLocalDevice* device = HeldDevice(kKindBaseLocalDevice, 0x5007, 1);
    CLocalDevice* midi = HeldDevice(kKindZV2MIDILocalDevice, 0x5008, 2);
    CLocalDevice* display = HeldDevice(kKindSharedDisplayLocalDevice, 0x5009, 3);
    CLocalDevice* client = HeldDevice(kKindSharedDisplayClientLocalDevice, 0x500A, 4);
    ASSERT_TRUE(device && midi && display && client);
    Input* input = nullptr;
    Output* output = nullptr;
    ASSERT_NO_FATAL_FAILURE(CreatePorts(device, input, output));
    CLocalDevice* linkIn = nullptr;
    CLocalDevice* linkOut = nullptr;
    Pipe* pipe = nullptr;
    CParameter* parameter = nullptr;
    CController* controller = nullptr;
    RemoteDevice* remote = nullptr;
    AppModifierMessage* modifier = nullptr;
    AppSelectorMessage* selector = nullptr;
    {
        CVESKCoreLock lock(*core);
        linkIn = device->CreateVMIDILinkInSubDevice(1, nullptr);
        linkOut = device->CreateVMIDILinkOutSubDevice(2, nullptr);
        pipe = device->CreatePipe(false);
        parameter = input->CreateDefaultParameter(ZVNS::UTF8String("p"), 0);
        controller = output->CreateController(ZVNS::UTF8String("c"), 0x1000, 1, 0, 0);
        remote = RemoteDevice::Create(core);
        modifier = AppModifierMessage::Create(core);
        selector = AppSelectorMessage::Create(core);
    }
    ASSERT_TRUE(linkIn && linkOut && pipe && parameter && controller && remote && modifier && selector);
    struct Subscription {
        uint8_t kind;
        ZVG::CTrashCanItem* object;
    };
    // One subscription with the full mask on a suitable object for every object kind, so every
    // notification below has an open gate.
    for (const Subscription& sub : std::initializer_list<Subscription>{
             {kSubscribeDevice, device}, {kSubscribeDeviceSnapshot, device}, {kSubscribeSmartConnectSource, device},
             {kSubscribeSmartConnectTarget, device}, {kSubscribeZV2MIDI, midi}, {kSubscribeSharedDisplay, display},
             {kSubscribeSharedDisplayClient, client}, {kSubscribeVMIDILinkIn, linkIn},
             {kSubscribeVMIDILinkOut, linkOut}, {kSubscribeInput, input}, {kSubscribeInputClock, input},
             {kSubscribeInputParameters, input}, {kSubscribeOutput, output}, {kSubscribeOutputClock, output},
             {kSubscribeOutputControllers, output}, {kSubscribePipe, pipe}, {kSubscribeRemoteDevice, remote}}) {
        ASSERT_TRUE(SetSubscription(sub.kind, 0xFFFFFFFF, sub.object)) << int(sub.kind);
    }
    ASSERT_EQ(Subscribe(0x8603, Le32(0x1F)), kZRResultOK);
    ASSERT_EQ(Subscribe(0x8650, Le16(0xFFFF)), kZRResultOK);

    CNotificationHandlerManager& m = Manager();
    const ZVNS::DeviceID items[2] = {kPeer, kPeer};
    const uint8_t bytes[3] = {0x90, 0x40, 0x7F};
    struct Expected {
        uint16_t id;
        uint32_t length;
    };
    // In firing order. Each length includes the 8-byte header, e.g. 0x4800 is 8 + 4 + 2 + 1 = 15.
    // OnSmartConnectEnded accounts for two rows, 0x4834 and 0x4844.
    const std::vector<Expected> expected = {
        {0x4600, 21}, {0x4602, 19}, {0x4603, 28}, {0x4610, 18}, {0x4800, 15}, {0x4810, 28}, {0x4811, 31},
        {0x4830, 26}, {0x4831, 28}, {0x4832, 38}, {0x4834, 17}, {0x4844, 17}, {0x4841, 30}, {0x4842, 40},
        {0x4843, 26}, {0x4900, 30}, {0x4901, 31}, {0x4F00, 26}, {0x4F01, 14}, {0x4F10, 14}, {0x4F12, 19},
        {0x5000, 20}, {0x5001, 14}, {0x5300, 15}, {0x5400, 15}, {0x5401, 14}, {0x4700, 10}, {0x4C01, 25},
        {0x4C10, 27}, {0x4C11, 30}, {0x4C12, 25}, {0x4C13, 29}, {0x4C20, 24}, {0x4C21, 54}, {0x4C22, 48},
        {0x4D00, 13}, {0x4D04, 12}, {0x4D08, 26}, {0x4D10, 24}, {0x4D11, 12}, {0x4D12, 14}, {0x4D20, 13},
        {0x4D34, 21}, {0x4E00, 25}, {0x4E04, 12}, {0x4E18, 24},
    };
    {
        CVESKCoreLock lock(*core);
        m.OnNetworkNotification(core, 1, kPeerPort);
        m.OnDeviceDisappearance(core, kPeer, 2);
        m.OnDeviceIdentityChanged(core, kPeer, kPeer);
        m.OnGlobalTimer(core, 1, 1);
        m.OnDeviceEvent(device, 1);
        // With the snapshot kind now subscribed the manager handles these itself and answers true,
        // unlike the earlier false with only bit 0x01.
        EXPECT_TRUE(m.OnCollectSnapshotData(device, 1, 2, 3, 4, 5));
        EXPECT_TRUE(m.OnRestoreSnapshotData(device, 1, 2, 3, 4, 3, true, bytes));
        m.OnSmartConnectWire(device, true, kPeer);
        m.OnSmartConnect98(device, true, 2, items, 7);
        m.OnSmartConnect100(device, true, 2, items, kPeerPort);
        m.OnSmartConnectEnded(device, true, 1); // once for each role
        m.OnSmartConnect99(device, true, 2, items, 9);
        m.OnSmartConnect101(device, true, 2, items, ZVNS::ControllerID(), 1, 2, 3, 4);
        m.OnSmartConnect103(device, true, 2, items);
        m.OnMIDIData(midi, 3, bytes, kPeerPort);
        m.OnSysExData(midi, true, 3, bytes, kPeerPort);
        m.OnClientAnnounced(display, kPeer);
        m.OnClientRemoved(display);
        m.OnRequest(display);
        m.OnEvent(display, 1, 2, 3);
        m.OnDisplayValues(client, 1, 2, 3);
        m.OnDisplayRemoved(client);
        m.OnConnectionChanged(linkIn, true);
        m.GetLinkOutHandler().OnConnectionChanged(linkOut, true);
        m.GetLinkOutHandler().OnReadyForLongMessage(linkOut);
        m.OnRemoteDeviceReady(remote, true);
        m.OnSourceChanged(input, kPeerPort, 0);
        m.OnClockResolution(input, kPeerPort, 1, 2);
        m.OnClockPulse(input, kPeerPort, 1, 2, 3);
        m.OnTransport(input, kPeerPort, 1);
        m.OnSongPosition(input, kPeerPort, 5, true);
        m.OnParameterValueChanged(parameter, 0);
        m.OnParameterModifier(parameter, 1, modifier);
        m.OnParameterSelector(parameter, 1, nullptr, selector);
        m.OnActiveChanged(output, true);
        m.OnTransferAcknowledged(output);
        m.OnDestinationChanged(output, kPeerPort, 1u);
        m.OnDestinationParametersChanged(output, kPeerPort);
        m.OnIndexListChanged(output, remote);
        m.OnSelectorListChanged(output, remote, 1);
        m.OnClockGenerator(output, 1);
        m.OnLearnChanged(controller, true);
        m.OnDestinationChanged(pipe, kPeerPort, true);
        m.OnTransferAcknowledged(pipe);
        m.OnParameterRefreshRequest(pipe, kPeerPort);
        // Released only after every handler call that used them has returned, and while the lock
        // is still held.
        modifier->Release();
        selector->Release();
    }
    const std::vector<SReply> out = Drain();
    ASSERT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "0x" << std::hex << expected[i].id);
        EXPECT_EQ(out[i].id, expected[i].id);
        EXPECT_EQ(out[i].payload.size() + 8, expected[i].length);
    }
    CVESKCoreLock lock(*core);
    remote->Release();
}

TEST_F(NotificationForwardingTest, LinkLossTakesEveryRegistrationOff)
{
    CLocalDevice* device = HeldDevice(kKindBaseLocalDevice, 0x5006, 0);
    ASSERT_NE(device, nullptr);
    Output* output = nullptr;
    RemoteDevice* remote = nullptr;
    {
        CVESKCoreLock lock(*core);
        output = device->CreateOutput(0, ZVNS::UTF8String("out"), ZVNS::SectionID());
        remote = RemoteDevice::Create(core);
        // The test keeps both alive past the link.
        output->AddRef();
    }
    ASSERT_NE(output, nullptr);
    ASSERT_NE(remote, nullptr);
    // Every core subscription, the signal kind and the timer are opened, so the close has all of
    // them to undo.
    ASSERT_EQ(Subscribe(0x8603, Le32(0x1F)), kZRResultOK);
    ASSERT_EQ(Subscribe(0x8680, Le32(0x20)), kZRResultOK);
    ASSERT_EQ(Subscribe(0x8650, Le16(0xFFFF)), kZRResultOK);
    ASSERT_TRUE(SetSubscription(kSubscribeOutput, 0x1FF, output));
    ASSERT_TRUE(SetSubscription(kSubscribeOutputControllers, 0x10000, output));
    ASSERT_TRUE(SetSubscription(kSubscribeRemoteDevice, 1, remote));
    // Set as the engine would hold it, so the check below can see that the close reset it to null.
    remote->readyHandler = CNotificationHandlerManager::GetRemoteReadyHandler();

    transport.Deliver(MakeFrame(CStreamFraming::kTypeCloseFromApp, {}));
    // Whatever the close sent back is discarded; only the state left in the manager and the
    // objects is checked.
    transport.TakeFrames();
    EXPECT_EQ(Manager().GetSubscriptions(), 0u);
    EXPECT_EQ(Manager().GetSubscribedObjectCount(), 0u);
    EXPECT_EQ(output->GetNotificationHandlers().Get(0), nullptr);
    EXPECT_EQ(output->GetControllerHandlers().Get(0), nullptr);
    EXPECT_EQ(remote->readyHandler, nullptr);

    // With the server gone the engine calls nobody of it (a stale handler would be a
    // use-after-free here).
    server->Close();
    server.reset();
    // Every call from here on reaches the engine with no server at all, so it must not reach a
    // handler of the destroyed one.
    core->NotifyNetwork(ZVNS::CNT_Connected, kPeerPort);
    CVESKCoreLock lock(*core);
    core->ProcessGlobalTimer(100000, 7000000);
    // A ready notice the engine still delivers (a delayed one keeps the handler it was given).
    CNotificationHandlerManager::GetRemoteReadyHandler()->OnRemoteDeviceReady(remote, true);
    output->Release();
    remote->Release();
    // A fresh, unopened server takes the place of the one destroyed above.
    server = std::make_unique<ZRS::CVESKLinkServer>();
}

} // namespace
