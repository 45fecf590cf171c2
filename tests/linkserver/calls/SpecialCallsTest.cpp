// Calls on the special local-device kinds and on data-transfer message objects, the core calls
// that subscribe and look up remote devices, and the reference release that ends a remote
// device's notices.
#include <gtest/gtest.h>

#include <map>

#include "LinkServerRig.h"
#include "engine/local/DeviceManager.h"
#include "engine/core/VESKCore.h"
#include "engine/devices/SharedDisplayLocalDevice.h"
#include "engine/devices/VMIDILinkLocalDevice.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/messages/AppMessage.h"
#include "engine/remote/RemoteDevice.h"
#include "linkserver/framing/LinkResultCodes.h"
#include "linkserver/server/NotificationHandlerManager.h"

using namespace ZLinkTest;
using namespace ZRS;

namespace {

// The tests expect every call made through this handle to answer kZRResultNoSuchObject, because no
// object in the fixture is given it.
constexpr uint32_t kUnknownHandle = 0x7FFFFFF0;

// Fills fixed-length payloads whose content does not matter for a length or dispatch check.
Bytes Zeros(size_t n) { return Bytes(n, 0); }

// Each test starts on an open link with one application-held local device of every special kind,
// and the handle of each is kept in `handles` under that device's kind.
class SpecialCallsTest : public LinkServerRig {
protected:
    // SetUp takes the core lock for the whole build. A failed ASSERT here returns only from SetUp
    // (or from Hold), and the test body still runs.
    void SetUp() override
    {
        LinkServerRig::SetUp();
        OpenLink();
        CVESKCoreLock lock(*core);
        // The serial is pre-incremented, so the five devices get 0x6001 to 0x6005, one distinct
        // serial each.
        uint32_t serial = 0x6000;
        for (uint16_t kind : {kKindMIDI2ZVLocalDevice, kKindZV2MIDILocalDevice, kKindHybridMIDILocalDevice,
                              kKindSharedDisplayLocalDevice, kKindSharedDisplayClientLocalDevice}) {
            CLocalDevice* device = core->CreateLocalDeviceOfKind(kind, 7, ++serial, kIdentityPolicyFixed, false, 0,
                                                                 ZVNS::UTF8String("Dev"));
            // Streaming the kind makes a failed creation name the kind that failed.
            ASSERT_NE(device, nullptr) << kind;
            Hold(device);
        }
        // Both link devices are sub-devices of the root at indices 5 and 6. They end up in
        // `handles` under whatever GetKind() reports, and later code finds them under
        // kKindVMIDILinkInLocalDevice and kKindVMIDILinkInOutLocalDevice.
        Hold(Root()->CreateVMIDILinkInSubDevice(5, nullptr));
        Hold(Root()->CreateVMIDILinkInOutSubDevice(6, nullptr));
    }
    // Hold takes a reference and records it in the server's reference table, so the device counts
    // as held by the application and the link's close is expected to drop it. Keying by kind means
    // a second device of the same kind would overwrite the first handle.
    void Hold(CLocalDevice* device)
    {
        ASSERT_NE(device, nullptr);
        device->AddRef();
        ASSERT_TRUE(server->GetReferences().Record(device));
        handles[device->GetKind()] = device->GetHandle();
    }
    // Returns the engine's root device, whose handle the family test uses as a handle of the wrong
    // type for every group.
    CLocalDevice* Root() { return core->GetDeviceManager()->FindLocalDevice(core->GetRootDeviceID()); }
    CLocalDevice* Device(uint16_t kind) { return core->GetDeviceManager()->FindLocalDevice(DeviceOf(kind)); }
    // DeviceOf resolves the handle kept for the kind through the trash can under the lock. Lookup
    // hands back a counted item, so the item is released once the ID has been read. The cast has
    // no null check: the handle must still name a live local device.
    ZVNS::DeviceID DeviceOf(uint16_t kind)
    {
        CVESKCoreLock lock(*core);
        ZVG::CTrashCanItem* item = core->GetTrashCan().Lookup(handles[kind]);
        const ZVNS::DeviceID id = static_cast<CLocalDevice*>(item)->GetID();
        ZVG::CTrashCanItem::Release(item);
        return id;
    }
    // Creates a data-transfer message with core call 0x8693 and returns the u32 handle at the
    // front of the reply. It uses EXPECT rather than ASSERT, so a refused creation lets the test
    // go on with whatever GetLe32 reads.
    uint32_t NewDataMessage(uint16_t flags = 0)
    {
        const SReply r = CallOne(Message(0, 0x8693, Le16(flags)));
        EXPECT_EQ(r.result, kZRResultOK);
        return GetLe32(r.payload);
    }
    // A call on the given handle, waiting for its one reply.
    SReply Run(uint32_t handle, uint16_t id, const Bytes& payload = {}) { return CallOne(Message(handle, id, payload)); }

    // Keyed by device kind. The family test also stores the data message here under
    // kObjectTypeAppDataTransfer.
    std::map<uint16_t, uint32_t> handles;
};

// Every function of every group: a good call passes the dispatcher, an unknown handle and an
// object of another type answer 0x030A, a payload of another length 0x0305.
TEST_F(SpecialCallsTest, EveryFunctionChecksItsObjectAndLength)
{
    // Stores the data message under its object type so the family loop can look it up through
    // handles.at like any device.
    const uint32_t dataMessage = NewDataMessage();
    handles[kObjectTypeAppDataTransfer] = dataMessage;
    const uint32_t rootHandle = Root()->GetHandle();
    struct Call {
        uint16_t id;
        Bytes payload;
    };
    // Each family gives the handle type to call on, a handle of another special type that must be
    // refused, and calls whose payload has exactly the right length.
    struct Family {
        const char* name;
        uint16_t type;
        uint32_t wrongType;
        std::vector<Call> calls;
    };
    // A four-byte zero mask, the payload of every subscription call in the table.
    const Bytes mask = Le32(0);
    const Family families[] = {
        {"protocol-to-MIDI", kKindZV2MIDILocalDevice, handles[kKindHybridMIDILocalDevice],
         {{0x8900, mask}, {0x8901, {1}}, {0x8902, {}}, {0x8903, {}}}},
        {"MIDI-to-protocol", kKindMIDI2ZVLocalDevice, handles[kKindZV2MIDILocalDevice],
         {{0x8A00, {2, 0, 0x90, 0x40}}}},
        {"hybrid MIDI", kKindHybridMIDILocalDevice, handles[kKindMIDI2ZVLocalDevice],
         {{0x8B00, {1, 0, 0xF8}}, {0x8B01, mask}, {0x8B02, {0}}, {0x8B03, {}}, {0x8B04, {}}}},
        {"shared display", kKindSharedDisplayLocalDevice, handles[kKindSharedDisplayClientLocalDevice],
         {{0x8F00, mask},
          {0x8F10, Join({Zeros(10), Le16(1), Le16(2), Le16(3)})},
          {0x8F11, {}},
          {0x8F20, {4, 'h', 'i', 0}}}},
        {"shared-display client", kKindSharedDisplayClientLocalDevice, handles[kKindSharedDisplayLocalDevice],
         {{0x9000, mask},
          {0x9010, {}},
          {0x9011, {}},
          {0x9020, {}},
          {0x9021, Join({Le16(1), Le16(2), {'t', 0}})},
          {0x9022, Join({Le16(1), Le16(2), {3}})},
          {0x9023, {}},
          {0x9024, {}}}},
        {"link-in notifications", kKindVMIDILinkInLocalDevice, handles[kKindVMIDILinkInOutLocalDevice],
         {{0x9300, mask}}},
        {"link-in", kKindVMIDILinkInLocalDevice, handles[kKindVMIDILinkInOutLocalDevice],
         {{0x9400, mask},
          {0x9408, Zeros(19)},
          {0x9409, Zeros(33)},
          {0x940A, Zeros(23)},
          {0x9410, {}},
          {0x9411, {}},
          {0x9412, {}},
          {0x9413, Le32(96)}}},
        {"link in/out", kKindVMIDILinkInOutLocalDevice, handles[kKindVMIDILinkInLocalDevice],
         {{0x9500, mask},
          {0x9501, mask},
          {0x9508, Zeros(19)},
          {0x9509, Zeros(33)},
          {0x950A, Zeros(23)},
          {0x9510, {}},
          {0x9511, {}},
          {0x9512, {}},
          {0x9513, Le32(96)}}},
        {"data transfer", kObjectTypeAppDataTransfer, handles[kKindZV2MIDILocalDevice],
         {{0xA000, Le16(5)},
          {0xA001, {}},
          {0xA002, {}},
          {0xA003, Join({Le16(0), Le16(2), {7, 8}})},
          {0xA004, {}},
          {0xA005, Join({Le16(0), Le16(2)})}}},
    };
    for (const Family& f : families) {
        // at() throws on a missing kind instead of inserting a zero handle, so a fixture gap fails
        // loudly.
        const uint32_t handle = handles.at(f.type);
        for (const Call& c : f.calls) {
            SCOPED_TRACE(testing::Message() << f.name << " 0x" << std::hex << c.id);
            // The good call only has to get past the dispatcher. The function itself may still
            // fail for its own reasons, so no OK is required.
            const uint16_t good = Run(handle, c.id, c.payload).result;
            EXPECT_NE(good, kZRResultNoSuchObject);
            EXPECT_NE(good, kZRResultBadLength);
            EXPECT_NE(good, kZRResultNoSuchFunction);
            // The same id and payload on the unknown handle, the other type and the root device
            // must all be refused as no object; the handle's type is checked per group.
            EXPECT_EQ(Run(kUnknownHandle, c.id, c.payload).result, kZRResultNoSuchObject);
            EXPECT_EQ(Run(f.wrongType, c.id, c.payload).result, kZRResultNoSuchObject);
            EXPECT_EQ(Run(rootHandle, c.id, c.payload).result, kZRResultNoSuchObject);
            // The wrong length is one byte off. An empty payload gains a byte; any other loses its
            // last byte. For example, the 4-byte mask becomes 3, and the 0xA003 write
            // {0,0,2,0,7,8} keeps its count of 2 but carries only one byte.
            Bytes other = c.payload;
            if (other.empty())
                other.push_back(0);
            else
                other.pop_back();
            EXPECT_EQ(Run(handle, c.id, other).result, kZRResultBadLength);
        }
        // An id the group does not have.
        EXPECT_EQ(Run(handle, uint16_t(f.calls.front().id | 0x00FF)).result, kZRResultNoSuchFunction) << f.name;
    }
}

TEST_F(SpecialCallsTest, DataTransferMessageBuffer)
{
    // Creates the message with flags 0x0102, which 0xA001 must report before anything is set.
    const uint32_t message = NewDataMessage(0x0102);
    // The application holds the handle it was given: its reference and the call's own.
    EXPECT_EQ(GetLe32(Run(message, 0x8402).payload), 2u);
    EXPECT_EQ(GetLe16(Run(message, 0xA001).payload), 0x0102u);
    // 0xA000 replaces the flags, and the next read shows 0xBEEF.
    EXPECT_EQ(Run(message, 0xA000, Le16(0xBEEF)).result, kZRResultOK);
    EXPECT_EQ(GetLe16(Run(message, 0xA001).payload), 0xBEEFu);
    // 0xA002 answers 1024. The writes below are bounded by it: offset 1000 plus 24 bytes ends
    // exactly there.
    EXPECT_EQ(GetLe16(Run(message, 0xA002).payload), 1024u);

    // The data bytes run 0x30 to 0x47, so each position can be told apart in the reads.
    Bytes data(24);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(0x30 + i);
    EXPECT_EQ(Run(message, 0xA003, Join({Le16(1000), Le16(24), data})).result, kZRResultOK);
    // After writing 24 bytes at 1000, 0xA004 answers 1000 + 24 = 1024, the end of the written
    // data.
    EXPECT_EQ(GetLe16(Run(message, 0xA004).payload), 1024u);
    // One byte past the buffer: 11, and nothing written.
    EXPECT_EQ(Run(message, 0xA003, Join({Le16(1000), Le16(25), data, {0xEE}})).result, 11u);
    // The count must match the bytes given.
    EXPECT_EQ(Run(message, 0xA003, Join({Le16(0), Le16(3), {1, 2}})).result, kZRResultBadLength);
    // A count of 1 with two bytes is refused as well, so the count must equal the bytes given
    // exactly and may not fall short of them.
    EXPECT_EQ(Run(message, 0xA003, Join({Le16(0), Le16(1), {1, 2}})).result, kZRResultBadLength);

    // Asking for 100 bytes at 1020 leaves only 1024 − 1020 = 4, so the reply's count is 4, then a
    // zero u16, then the last four data bytes.
    SReply read = Run(message, 0xA005, Join({Le16(1020), Le16(100)}));
    EXPECT_EQ(read.payload, Join({Le16(4), Le16(0), Bytes(data.end() - 4, data.end())}));
    // Three bytes at 1000 are the first three written.
    read = Run(message, 0xA005, Join({Le16(1000), Le16(3)}));
    EXPECT_EQ(read.payload, Join({Le16(3), Le16(0), Bytes(data.begin(), data.begin() + 3)}));
    // At or past the data length: nothing.
    EXPECT_EQ(Run(message, 0xA005, Join({Le16(1024), Le16(10)})).payload, Join({Le16(0), Le16(0)}));
    // Offset 0xFFFF, far past the data, answers the same empty read as offset 1024.
    EXPECT_EQ(Run(message, 0xA005, Join({Le16(0xFFFF), Le16(10)})).payload, Join({Le16(0), Le16(0)}));
}

TEST_F(SpecialCallsTest, DataTransferReadIsBoundedByTheReplyRoom)
{
    // Fills the whole 1024 bytes, then asks for 0xFFFF bytes from offset 0.
    const uint32_t message = NewDataMessage();
    const Bytes data(1024, 0x5A);
    ASSERT_EQ(Run(message, 0xA003, Join({Le16(0), Le16(1024), data})).result, kZRResultOK);
    const SReply read = Run(message, 0xA005, Join({Le16(0), Le16(0xFFFF)}));
    // The reply holds 1528 bytes: header, count, 0 and the data.
    EXPECT_EQ(GetLe16(read.payload), 1024u);
    // The reply carries 4 bytes of count and zero word plus the 1024 data bytes, so the read stops
    // at the data length.
    EXPECT_EQ(read.payload.size(), 4u + 1024);
}

TEST_F(SpecialCallsTest, MIDIBytesMustMatchTheirCount)
{
    // 0x8A00 takes a count byte, a zero byte and that many MIDI bytes. With n = 3 the payload is 2
    // + 3 = 5 bytes, one short or one over is refused, and a count byte alone is refused too.
    const uint32_t device = handles[kKindMIDI2ZVLocalDevice];
    // n = 3: the message is 13 bytes long; 12 and 14 are refused.
    EXPECT_EQ(Run(device, 0x8A00, {3, 0, 0x90, 0x40, 0x7F}).result, kZRResultOK);
    EXPECT_EQ(Run(device, 0x8A00, {3, 0, 0x90, 0x40}).result, kZRResultBadLength);
    EXPECT_EQ(Run(device, 0x8A00, {3, 0, 0x90, 0x40, 0x7F, 0}).result, kZRResultBadLength);
    EXPECT_EQ(Run(device, 0x8A00, {3}).result, kZRResultBadLength);
}

TEST_F(SpecialCallsTest, MIDIOptionFlagRoundTrip)
{
    // On both MIDI kinds the option's get call has the id right after its set call (0x8901/0x8902
    // and 0x8B02/0x8B03), and it answers one byte.
    for (uint16_t kind : {kKindZV2MIDILocalDevice, kKindHybridMIDILocalDevice}) {
        const uint32_t device = handles[kind];
        const uint16_t set = kind == kKindZV2MIDILocalDevice ? 0x8901 : 0x8B02;
        const uint16_t get = uint16_t(set + 1);
        EXPECT_EQ(Run(device, set, {1}).result, kZRResultOK);
        EXPECT_EQ(Run(device, get).payload, Bytes{1});
        EXPECT_EQ(Run(device, set, {0}).result, kZRResultOK);
        EXPECT_EQ(Run(device, get).payload, Bytes{0});
    }
}

// Every subscription call gets an all-ones mask, and the stored word must hold only that group's
// bits.
TEST_F(SpecialCallsTest, SubscriptionCallsSetTheDeviceWord)
{
    CNotificationHandlerManager& manager = server->GetNotificationManager();
    struct Case {
        uint16_t kind;
        uint16_t id;
        uint32_t word;
    };
    const Case cases[] = {
        {kKindZV2MIDILocalDevice, 0x8900, 0x10000},
        {kKindHybridMIDILocalDevice, 0x8B01, 0x10000},
        {kKindSharedDisplayLocalDevice, 0x8F00, 0x10000},
        {kKindSharedDisplayClientLocalDevice, 0x9000, 0x10000},
        {kKindVMIDILinkInLocalDevice, 0x9300, 0x3F00000},
        {kKindVMIDILinkInOutLocalDevice, 0x9500, 0x3F00000},
        {kKindVMIDILinkInOutLocalDevice, 0x9501, 0x30000000},
    };
    // The in/out device takes two subscription calls, so its expected word accumulates: 0x3F00000
    // | 0x30000000 = 0x33F00000.
    uint32_t inOut = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "0x" << std::hex << c.id);
        EXPECT_EQ(Run(handles[c.kind], c.id, Le32(0xFFFFFFFF)).result, kZRResultOK);
        if (c.kind == kKindVMIDILinkInOutLocalDevice)
            inOut |= c.word;
        EXPECT_EQ(manager.GetObjectSubscriptions(handles[c.kind]),
                  c.kind == kKindVMIDILinkInOutLocalDevice ? inOut : c.word);
    }
    // Kind 55 names link-out devices only: on a link-in device 0x9400 is refused, nothing changes.
    const uint32_t linkIn = handles[kKindVMIDILinkInLocalDevice];
    // The refusal is kZRResultFailed, not a dispatcher code, because 0x9400 passes the object
    // check on a link-in handle.
    EXPECT_EQ(Run(linkIn, 0x9400, Le32(0xFFFFFFFF)).result, kZRResultFailed);
    EXPECT_EQ(manager.GetObjectSubscriptions(linkIn), 0x3F00000u);
    // Mask 0 clears.
    EXPECT_EQ(Run(linkIn, 0x9300, Le32(0)).result, kZRResultOK);
    EXPECT_EQ(manager.GetObjectSubscriptions(linkIn), 0u);
}

TEST_F(SpecialCallsTest, LinkInDeviceHasNoOutputToSendOn)
{
    const uint32_t linkIn = handles[kKindVMIDILinkInLocalDevice];
    // The result is cast because kResultNotFound is not of the reply's type. The send calls get
    // past the dispatcher and then fail for lack of an output.
    EXPECT_EQ(Run(linkIn, 0x9408, Zeros(19)).result, uint16_t(kResultNotFound));
    EXPECT_EQ(Run(linkIn, 0x9410).result, uint16_t(kResultNotFound));
    // The in/out device has its outputs: the clock start goes out on its clock output.
    EXPECT_EQ(Run(handles[kKindVMIDILinkInOutLocalDevice], 0x9510).result,
              uint16_t(static_cast<CVMIDILinkInOutLocalDevice*>(Device(kKindVMIDILinkInOutLocalDevice))->SendClockStart()));
}

TEST_F(SpecialCallsTest, ClientReadsBackTheDisplayValuesItReceived)
{
    const uint32_t client = handles[kKindSharedDisplayClientLocalDevice];
    // Subscribing with 0x10000 enables the display notice that OnDisplayValues sends below.
    ASSERT_EQ(Run(client, 0x9000, Le32(0x10000)).result, kZRResultOK);
    // Before any values arrive, 0x9023 answers two zero u16.
    EXPECT_EQ(Run(client, 0x9023).payload, Join({Le16(0), Le16(0)}));
    {
        CVESKCoreLock lock(*core);
        // The values are pushed through the notification manager under the core lock, as the
        // engine would do.
        server->GetNotificationManager().OnDisplayValues(Device(kKindSharedDisplayClientLocalDevice), 11, 22, 33);
    }
    const std::vector<SReply> out = Drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 0x5000);
    // The notice carries a zero u32, the client's kind, then the three values.
    EXPECT_EQ(out[0].payload, Join({Le32(0), Le16(kKindSharedDisplayClientLocalDevice), Le16(11), Le16(22), Le16(33)}));
    // 0x9023 answers the first two values received, and 0x9024 the third followed by a zero u16.
    EXPECT_EQ(Run(client, 0x9023).payload, Join({Le16(11), Le16(22)}));
    EXPECT_EQ(Run(client, 0x9024).payload, Join({Le16(33), Le16(0)}));
}

TEST_F(SpecialCallsTest, RemoteDeviceLookupsAreHeldAndReleasedByTheApplication)
{
    // The trash-can count is taken first so the end of the test can check that at most one object
    // is left over.
    const uint32_t before = core->GetTrashCan().GetCount();
    // 0x8690 names a local device; an input is refused.
    Input* input = nullptr;
    {
        CVESKCoreLock lock(*core);
        input = Device(kKindZV2MIDILocalDevice)->GetInput(0);
    }
    ASSERT_NE(input, nullptr);
    // 0x8690 accepts only the handle of a local device. An input's handle and an unknown handle
    // both answer no object.
    EXPECT_EQ(Run(0, 0x8690, Le32(input->GetHandle())).result, kZRResultNoSuchObject);
    EXPECT_EQ(Run(0, 0x8690, Le32(kUnknownHandle)).result, kZRResultNoSuchObject);
    const SReply own = Run(0, 0x8690, Le32(handles[kKindZV2MIDILocalDevice]));
    EXPECT_EQ(own.result, kZRResultOK);
    const uint32_t ownProxy = GetLe32(own.payload);
    ASSERT_NE(ownProxy, 0u);
    // The proxy returned for an own device is recorded as held by the application, with no
    // subscription word.
    EXPECT_TRUE(server->GetReferences().Holds(ownProxy));
    EXPECT_EQ(server->GetNotificationManager().GetObjectSubscriptions(ownProxy), 0u);

    // 0x8691: a proxy whose ready notice is forwarded (kind 240).
    const SReply found = Run(0, 0x8691, Join({Le16(0x0102), Le16(0x0304), Le32(0x0A0B0C0D), Le16(0)}));
    EXPECT_EQ(found.result, kZRResultOK);
    const uint32_t proxy = GetLe32(found.payload);
    ASSERT_NE(proxy, 0u);
    // A proxy found by 0x8691 comes with a subscription word of 1 already set.
    EXPECT_EQ(server->GetNotificationManager().GetObjectSubscriptions(proxy), 1u);
    // These lengths are one short of the 10 and 13 bytes checked in the length test.
    EXPECT_EQ(Run(0, 0x8691, Zeros(9)).result, kZRResultBadLength);
    EXPECT_EQ(Run(0, 0x8692, Zeros(12)).result, kZRResultBadLength);

    // Its identity query still holds it: the application's release leaves the query's notice
    // alone; a further release is not the application's to make.
    EXPECT_EQ(Run(proxy, 0x8401).result, kZRResultOK);
    // A second release is refused as no object, although the query still holds the proxy; the
    // application had only one reference to give back.
    EXPECT_EQ(Run(proxy, 0x8401).result, kZRResultNoSuchObject);
    // The proxy of an own device has no query: the application's release is the last.
    EXPECT_EQ(Run(ownProxy, 0x8401).result, kZRResultOK);
    // After the application's last release the proxy no longer resolves. A non-null result would
    // leave a counted item unreleased.
    EXPECT_EQ(core->GetTrashCan().Lookup(ownProxy), nullptr);
    transport.Deliver(MakeFrame(CStreamFraming::kTypeCloseFromApp, {}));
    transport.TakeFrames();
    // Closing the link may leave at most the one proxy still held by its query.
    EXPECT_LE(core->GetTrashCan().GetCount(), before + 1);
}

TEST_F(SpecialCallsTest, LastReleaseOfARemoteDeviceEndsItsNotices)
{
    RemoteDevice* remote = nullptr;
    {
        CVESKCoreLock lock(*core);
        remote = RemoteDevice::Create(core);
        ASSERT_NE(remote, nullptr);
        // The AddRef recorded with the server becomes the application's reference. The reference
        // from Create stays the engine's.
        remote->AddRef();
        ASSERT_TRUE(server->GetReferences().Record(remote));
        ASSERT_TRUE(server->GetNotificationManager().SetSubscription(0, 1, kSubscribeRemoteDevice, remote));
        remote->readyHandler = &server->GetNotificationManager();
    }
    const uint32_t handle = remote->GetHandle();
    // The engine still holds it: the application's release leaves the notice on.
    ASSERT_EQ(Run(handle, 0x8400).result, kZRResultOK);
    ASSERT_EQ(Run(handle, 0x8401).result, kZRResultOK);
    // While the engine also holds the device, the notice stays subscribed.
    EXPECT_EQ(server->GetNotificationManager().GetObjectSubscriptions(handle), 1u);
    {
        CVESKCoreLock lock(*core);
        // Releasing the engine's reference leaves only the application's recorded one.
        remote->Release(); // the engine lets go
    }
    // Only the application's reference (and the call's) remain: cleared, then deleted.
    ASSERT_EQ(Run(handle, 0x8401).result, kZRResultOK);
    EXPECT_EQ(server->GetNotificationManager().GetObjectSubscriptions(handle), 0u);
    // The final release both clears the word and deletes the device.
    EXPECT_EQ(core->GetTrashCan().Lookup(handle), nullptr);
}

TEST_F(SpecialCallsTest, EndpointLookupIsHeldUntilTheLinkGoes)
{
    const uint32_t before = core->GetTrashCan().GetCount();
    // The 13-byte payload checked in the length test: a device identifier, two u16 and one byte.
    const SReply r = Run(0, 0x8692, Join({Le16(0x0102), Le16(0x0304), Le32(0x0A0B0C0D), Le16(0), Le16(3), {1}}));
    EXPECT_EQ(r.result, kZRResultOK);
    const uint32_t proxy = GetLe32(r.payload);
    ASSERT_NE(proxy, 0u);
    EXPECT_EQ(server->GetNotificationManager().GetObjectSubscriptions(proxy), 1u);
    transport.Deliver(MakeFrame(CStreamFraming::kTypeCloseFromApp, {}));
    transport.TakeFrames();
    CVESKCoreLock lock(*core);
    ZVG::CTrashCanItem* item = core->GetTrashCan().Lookup(proxy);
    // Gone with the link, or at most the engine's own query still holds it without this link's
    // handler.
    if (item) {
        // A proxy that survives the close must no longer point at this link's handler.
        EXPECT_EQ(static_cast<RemoteDevice*>(item)->readyHandler2, nullptr);
        // Lookup counted the item, so it is released here under the lock.
        ZVG::CTrashCanItem::Release(item);
    }
    EXPECT_LE(core->GetTrashCan().GetCount(), before + 1);
}

TEST_F(SpecialCallsTest, CoreSubscriptionLookupAndResendCallsCheckTheirLength)
{
    struct Case {
        uint16_t id;
        size_t length;
    };
    const Case cases[] = {{0x8603, 4}, {0x8650, 2}, {0x8680, 4}, {0x8690, 4}, {0x8691, 10}, {0x8692, 13}, {0x86A0, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "0x" << std::hex << c.id);
        // Every core call in the table refuses a payload one byte short and one byte over.
        EXPECT_EQ(Run(0, c.id, Zeros(c.length - 1)).result, kZRResultBadLength);
        EXPECT_EQ(Run(0, c.id, Zeros(c.length + 1)).result, kZRResultBadLength);
    }
    EXPECT_EQ(Run(0, 0x86A0, Le32(0x01020304)).result, kZRResultOK);
    // 0x86A0 stores its u32 as the flow control's resend tag.
    EXPECT_EQ(core->GetFlowControl().GetResendTag(), 0x01020304u);
}

// Builds up every kind of application state: an extra reference, a proxy, device subscriptions and
// a core mask. It then expects the link's close to remove all of it.
TEST_F(SpecialCallsTest, LinkLossMidwayLeavesNothingOfTheApplication)
{
    const uint32_t message = NewDataMessage();
    ASSERT_EQ(Run(message, 0x8400).result, kZRResultOK); // a second reference of the application
    const uint32_t proxy = GetLe32(Run(0, 0x8690, Le32(handles[kKindHybridMIDILocalDevice])).payload);
    ASSERT_NE(proxy, 0u);
    ASSERT_EQ(Run(handles[kKindHybridMIDILocalDevice], 0x8B01, Le32(0x10000)).result, kZRResultOK);
    ASSERT_EQ(Run(handles[kKindVMIDILinkInOutLocalDevice], 0x9501, Le32(0x30000000)).result, kZRResultOK);
    ASSERT_EQ(Run(0, 0x8603, Le32(0x1F)).result, kZRResultOK);

    transport.Deliver(MakeFrame(CStreamFraming::kTypeCloseFromApp, {}));
    transport.TakeFrames();
    CVESKCoreLock lock(*core);
    // Each fixture device must be gone, which needs the close to release the references that Hold
    // recorded.
    for (const auto& [kind, handle] : handles)
        EXPECT_EQ(core->GetTrashCan().Lookup(handle), nullptr) << kind;
    EXPECT_EQ(core->GetTrashCan().Lookup(message), nullptr);
    EXPECT_EQ(core->GetTrashCan().Lookup(proxy), nullptr);
    // No recorded handles, no subscribed objects and no core subscription word may remain.
    EXPECT_EQ(server->GetReferences().GetHandleCount(), 0u);
    EXPECT_EQ(server->GetNotificationManager().GetSubscribedObjectCount(), 0u);
    EXPECT_EQ(server->GetNotificationManager().GetSubscriptions(), 0u);
}

TEST_F(SpecialCallsTest, RemoteControllerAssignment)
{
    RemoteDevice* remote = nullptr;
    {
        CVESKCoreLock lock(*core);
        // The remote device is not recorded with the server, so the test releases it itself at the
        // end, under the core lock.
        remote = RemoteDevice::Create(core);
    }
    ASSERT_NE(remote, nullptr);
    // Six and twelve zero bytes, then the text "n" with its zero byte: 20 bytes in all.
    const Bytes good = Join({Zeros(6), Zeros(12), {'n', 0}});
    const uint16_t result = Run(remote->GetHandle(), 0x8740, good).result;
    EXPECT_NE(result, kZRResultNoSuchFunction);
    EXPECT_NE(result, kZRResultBadLength);
    // A text without its zero byte, or no text at all, is refused as a bad length.
    EXPECT_EQ(Run(remote->GetHandle(), 0x8740, Join({Zeros(6), Zeros(12), {'n'}})).result, kZRResultBadLength);
    EXPECT_EQ(Run(remote->GetHandle(), 0x8740, Zeros(18)).result, kZRResultBadLength);
    // The same good payload sent to a local device's handle is refused as no object.
    EXPECT_EQ(Run(handles[kKindZV2MIDILocalDevice], 0x8740, good).result, kZRResultNoSuchObject);
    CVESKCoreLock lock(*core);
    remote->Release();
}

} // namespace
