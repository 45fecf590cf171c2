// Calls on a remote device proxy (group 0x0700) through a link.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "LinkServerRig.h"
#include "engine/local/DeviceManager.h"
#include "engine/core/VESKCore.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/remote/RemoteDevice.h"
#include "protocol/runtime/Clock.h"
#include "protocol/tasks/TaskManager.h"
#include "linkserver/framing/LinkResultCodes.h"

using namespace ZLinkTest;
using namespace ZRS;

namespace {


// Little-endian encoders. They match the byte order that ReadU32 decodes.
Bytes U16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Appends the zero byte that ends each text field in these payloads.
Bytes Text(const char* s)
{
    Bytes b(s, s + std::strlen(s));
    b.push_back(0);
    return b;
}
// Decodes a little-endian word at offset at. It gives 0 when fewer than at + 4 bytes are there.
uint32_t ReadU32(const Bytes& b, size_t at = 0)
{
    return b.size() < at + 4 ? 0 : uint32_t(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24));
}

// Twelve bytes used whole as one endpoint field in the 0x8728, 0x8729 and 0x872A payloads.
const Bytes kEndpoint = {1, 0, 2, 0, 3, 0, 0, 0, 0, 0, 4, 0};

class RemoteDeviceCallsTest : public LinkServerRig {
protected:
    void SetUp() override
    {
        LinkServerRig::SetUp();
        OpenLink();
        // The core lock is held while the proxy is created and its fields are set, as the engine's
        // own code would hold it.
        CVESKCoreLock lock(*core);
        device = RemoteDevice::Create(core);
        ASSERT_NE(device, nullptr);
        // Each part goes into the 0x8700 descriptor little-endian: 0x0102 becomes 2,1, 0x0304
        // becomes 4,3, 0x05060708 becomes 8,7,6,5 and 0x090A becomes 0x0A,9.
        device->device = ZVNS::DeviceID(0x0102, 0x0304, 0x05060708, 0x090A);
        device->owner = ZVNS::DeviceID(1, 1, 0x11, 0);
        // The flags and group mask get distinct values, so each one's place in the descriptor can
        // be checked.
        device->flags = 0xF1;
        device->ownOutputFlags = 0xF2;
        device->ownInputFlags = 0xF3;
        device->groupMask = 0xF8;
        handle = device->GetHandle();
    }
    void TearDown() override
    {
        {
            CVESKCoreLock lock(*core);
            // Gives back the reference from Create. Unlike ReferenceCallsTest, no application
            // reference is recorded here.
            ZVG::CTrashCanItem::Release(device);
        }
        LinkServerRig::TearDown();
    }


    RemoteDevice* device = nullptr;
    uint32_t handle = 0;
};

// Every function with a good call, on the wrong kind of object, on an unknown handle, and one
// byte short.
TEST_F(RemoteDeviceCallsTest, EveryFunctionChecksObjectAndLength)
{
    struct Case {
        uint16_t id;
        Bytes payload;
        bool async;        // a good call answers a call id
        size_t replyBytes; // otherwise: the payload of its reply
    };
    // Each payload has exactly the length its function accepts. WrongLengthPayload then makes the
    // one-byte-short variant.
    const Case cases[] = {
        {0x8700, {}, false, 52},
        {0x8701, {}, false, 1},
        {0x8708, Join({U32(1), U32(2), {255}, Text("Name")}), false, 0},
        {0x8710, Join({U32(7), U16(0)}), true, 0},
        {0x8711, Join({U32(7), U16(0x100), {5}}), true, 0},
        {0x8712, Join({U32(7), U16(0), {1}}), true, 0},
        {0x8713, Join({U32(7), U16(0), {1}}), true, 0},
        {0x8720, {1, 0}, false, 0},
        {0x8721, Join({U16(0), {0}}), false, 0},
        {0x8722, Join({U32(7), U16(0), U16(0), {0}}), true, 0},
        {0x8723, Join({U32(7), U16(0), U16(0), {1}}), true, 0},
        {0x8724, Join({U32(7), U16(0)}), true, 0},
        {0x8725, Join({U32(7), {0}}), true, 0},
        {0x8728, Join({U16(0), kEndpoint, {0}}), false, 0},
        {0x8729, Join({U16(0), kEndpoint, kEndpoint, {1}}), false, 0},
        {0x872A, Join({U16(0), kEndpoint, {0}}), false, 0},
        {0x8730, Join({U32(7), Bytes(10, 0), Bytes(8, 1), U16(0), {1}}), true, 0},
        {0x8731, Join({U32(7), Bytes(8, 1), U16(0), {1}}), true, 0},
        {0x8738, Join({U32(7), Bytes(10, 0), Bytes(6, 1), U16(0), {5}}), true, 0},
        {0x8750, {1, 0, 2, 0, 3, 0, 1}, false, 0},
        {0x8760, {1, 0, 2, 0, 3, 0, 0, 0, 0, 0}, false, 0},
        {0x8770, Join({U32(7), U32(1), U32(0), U16(64), {1}}), true, 0},
        {0x8771, Join({U32(7), U32(1), U32(0), U16(3), {1}, {1}, {9, 9, 9}}), true, 0},
    };
    CLocalDevice* root = core->GetDeviceManager()->FindLocalDevice(core->GetRootDeviceID());
    ASSERT_NE(root, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        // Taken before each call, so that any reference a synchronous call leaves behind shows up.
        const int32_t refs = device->GetRefCount();
        SReply good = CallOne(Message(handle, c.id, c.payload));
        if (c.async) {
            EXPECT_EQ(good.result, kZRResultOK);
            // The four bytes of an asynchronous reply are the call id that later result messages
            // and 0x8500 cancels refer to.
            EXPECT_EQ(good.payload.size(), 4u);
        } else {
            // The engine's own result passes through; the proxy never reached the network.
            EXPECT_LT(good.result, 0x0200);
            // For 0x8700 this is 52: two 10-byte device ids plus eight 4-byte words.
            EXPECT_EQ(good.payload.size(), c.replyBytes);
            // The call's lookup left no reference behind (a started query holds its own).
            EXPECT_EQ(device->GetRefCount(), refs);
        }
        // The root local device is the wrong kind of object and the made-up handle is no object,
        // so both calls are refused before their payload matters.
        EXPECT_EQ(CallOne(Message(root->GetHandle(), c.id, c.payload)).result, kZRResultNoSuchObject);
        EXPECT_EQ(CallOne(Message(0x7FFFFF31, c.id, c.payload)).result, kZRResultNoSuchObject);
        SReply bad = CallOne(Message(handle, c.id, WrongLengthPayload(c.payload)));
        EXPECT_EQ(bad.result, kZRResultBadLength);
        // A length error comes back with no payload at all.
        EXPECT_TRUE(bad.payload.empty());
    }
    // A function number in the group that has no handler.
    EXPECT_EQ(CallOne(Message(handle, 0x87FF)).result, kZRResultNoSuchFunction);
}

// The 0x8771 payload is 12 bytes of head, a U16 count n, two single bytes, and then exactly n data
// bytes. Any other data length is refused, including n 0xFFFF with one byte.
TEST_F(RemoteDeviceCallsTest, RestoreDataCountMustMatchTheLength)
{
    const Bytes head = Join({U32(7), U32(1), U32(0)});
    struct Case {
        const char* name;
        Bytes payload;
        uint16_t result;
    };
    const Case cases[] = {
        {"n 0, no data", Join({head, U16(0), {1}, {1}}), kZRResultOK},
        {"n 2, one byte", Join({head, U16(2), {1}, {1}, {5}}), kZRResultBadLength},
        {"n 1, two bytes", Join({head, U16(1), {1}, {1}, {5, 6}}), kZRResultBadLength},
        {"n 0xFFFF, one byte", Join({head, U16(0xFFFF), {1}, {1}, {5}}), kZRResultBadLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CallOne(Message(handle, 0x8771, c.payload)).result, c.result);
    }
}

TEST_F(RemoteDeviceCallsTest, InfoKindsOutsideOneToFiveStartNothing)
{
    // Kinds 0, 6 and 255 lie just outside 1..5 and at the top of the byte.
    for (uint8_t kind : {uint8_t(0), uint8_t(6), uint8_t(255)}) {
        SCOPED_TRACE(kind);
        // If the count is unchanged after the two refused calls, neither left an asynchronous
        // context registered.
        const uint32_t calls = server->GetAsyncCallCount();
        // The length is right, so the refusal comes from the kind byte and not from the length
        // check.
        EXPECT_EQ(CallOne(Message(handle, 0x8730, Join({U32(7), Bytes(10, 0), Bytes(8, 1), U16(0), {kind}}))).result,
                  kZRResultAsyncNotRegistered);
        EXPECT_EQ(CallOne(Message(handle, 0x8738, Join({U32(7), Bytes(10, 0), Bytes(6, 1), U16(0), {kind}}))).result,
                  kZRResultAsyncNotRegistered);
        EXPECT_EQ(server->GetAsyncCallCount(), calls);
    }
    // 0x8738 is 31 bytes long like its fields; 32 is refused.
    EXPECT_EQ(CallOne(Message(handle, 0x8738, Join({U32(7), Bytes(10, 0), Bytes(6, 1), U16(0), {1}, {0}}))).result,
              kZRResultBadLength);
}

TEST_F(RemoteDeviceCallsTest, DescriptorAndAvailability)
{
    SReply d = CallOne(Message(handle, 0x8700));
    // Trace: the device id and the owner id are 10 bytes each, little-endian per part. Then come
    // the U32 words flags, ownOutputFlags and ownInputFlags, five zero words, and groupMask.
    const Bytes expected = Join({{2, 1, 4, 3, 8, 7, 6, 5, 0x0A, 9},
                                 {1, 0, 1, 0, 0x11, 0, 0, 0, 0, 0},
                                 U32(0xF1), U32(0xF2), U32(0xF3), U32(0), U32(0), U32(0), U32(0), U32(0xF8)});
    EXPECT_EQ(d.payload, expected);
    // Availability is 1 until the proxy's state has kStateUnreachable, and 0 after.
    EXPECT_EQ(CallOne(Message(handle, 0x8701)).payload, Bytes{1});
    device->state |= RemoteDevice::kStateUnreachable;
    EXPECT_EQ(CallOne(Message(handle, 0x8701)).payload, Bytes{0});
}

TEST_F(RemoteDeviceCallsTest, TwoQueriesGetTheirOwnCallIdsAndTags)
{
    // 0xA1 and 0xB2 are tags the application chooses. The server hands back its own call ids,
    // which must be non-zero and differ.
    const uint32_t first = ReadU32(CallOne(Message(handle, 0x8710, Join({U32(0xA1), U16(1)}))).payload);
    const uint32_t second = ReadU32(CallOne(Message(handle, 0x8710, Join({U32(0xB2), U16(1)}))).payload);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);
    // The engine answers the second first.
    {
        CVESKCoreLock lock(*core);
        CIAsyncContext* b = server->FindAsyncCall(second);
        CIAsyncContext* a = server->FindAsyncCall(first);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // The results are fed in reverse order under the lock, as the engine would deliver them.
        server->GetAsyncResults().OnGetNameResult(b->GetRequest(), 1, 1, ZVNS::UTF8String("B"));
        server->GetAsyncResults().OnGetNameResult(a->GetRequest(), 1, 1, ZVNS::UTF8String("A"));
    }
    std::vector<SReply> out = Drain();
    ASSERT_EQ(out.size(), 2u);
    // Results leave in the order the engine answered. Each carries its own query's tag first and
    // its name with a zero byte last.
    EXPECT_EQ(out[0].id, 0x4701);
    EXPECT_EQ(ReadU32(out[0].payload), 0xB2u);
    EXPECT_EQ(out[0].payload.back(), 0);
    EXPECT_EQ(out[0].payload[out[0].payload.size() - 2], 'B');
    EXPECT_EQ(ReadU32(out[1].payload), 0xA1u);

    // A query cancelled before its result: no result message ever.
    const uint32_t third = ReadU32(CallOne(Message(handle, 0x8724, Join({U32(0xC3), U16(0)}))).payload);
    ASSERT_NE(third, 0u);
    // 0x8500 is addressed to handle 0 and names the call by the id that 0x8724 returned.
    EXPECT_EQ(CallOne(Message(0, 0x8500, U32(third))).result, kZRResultOK);
    EXPECT_TRUE(Drain().empty());
    // The engine reported the aborted request at once, which ended the call without a message.
    EXPECT_EQ(server->GetAsyncCallCount(), 0u);
}

// The application goes while its queries are pending: the engine requests are cancelled, nothing
// is forwarded, and every reference the queries and the application held is given back.
TEST_F(RemoteDeviceCallsTest, LinkLossInTheMiddleOfQueriesLeavesNothingBehind)
{
    const int32_t refs = device->GetRefCount();
    const uint32_t objects = core->GetTrashCan().GetCount();
    // Five queries start asynchronous calls. The 0x8400 adds an application reference that the
    // close must give back too.
    const Bytes queries[] = {
        Message(handle, 0x8710, Join({U32(1), U16(0)})),
        Message(handle, 0x8712, Join({U32(2), U16(0), {1}})),
        Message(handle, 0x8723, Join({U32(3), U16(0), U16(0), {0}})),
        Message(handle, 0x8725, Join({U32(4), {1}})),
        Message(handle, 0x8770, Join({U32(5), U32(1), U32(0), U16(64), {1}})),
        Message(handle, 0x8400),
    };
    for (const Bytes& q : queries)
        EXPECT_EQ(CallOne(q).result, kZRResultOK);
    // 5 and not 6, because 0x8400 is answered at once and registers no call.
    EXPECT_EQ(server->GetAsyncCallCount(), 5u);
    transport.Deliver(MakeFrame(CStreamFraming::kTypeCloseFromApp, {}));
    // Takes the frames sent during the close so that they are not left queued on the transport.
    transport.TakeFrames();
    EXPECT_EQ(server->GetAsyncCallCount(), 0u);
    // Both tables are empty as soon as the close is handled, before the engine has finished its
    // aborted requests.
    EXPECT_EQ(server->GetReferences().GetHandleCount(), 0u);
    // Let the task manager finish the aborted requests.
    {
        CVESKCoreLock lock(*core);
        // A time far beyond now, so every pending task is due and the aborted requests give back
        // their references.
        core->GetTaskManager().Process(ZVG::GetMilliseconds32() + 100000);
    }
    EXPECT_EQ(device->GetRefCount(), refs);
    EXPECT_EQ(core->GetTrashCan().GetCount(), objects);
}

TEST_F(RemoteDeviceCallsTest, ListQueriesNeedAListReference)
{
    for (uint16_t id : {uint16_t(0x8732), uint16_t(0x873C)}) {
        SCOPED_TRACE(id);
        // The remote device's own handle is no list reference.
        EXPECT_EQ(CallOne(Message(handle, id, Join({U32(1), U32(handle), U16(0), {0}}))).result, kZRResultNoSuchObject);
        // One byte short with the same handle gives BadLength and not NoSuchObject, so the length
        // is checked before the list is looked up.
        EXPECT_EQ(CallOne(Message(handle, id, Join({U32(1), U32(handle), U16(0)}))).result, kZRResultBadLength);
    }
    CRemoteListReference* list = core->GetListReference(device->device, kListKindIndex, 3);
    ASSERT_NE(list, nullptr);
    SReply r = CallOne(Message(handle, 0x873C, Join({U32(1), U32(list->GetHandle()), U16(0), {0}})));
    // Accepted as the list reference it is; whether the engine starts the query is its own affair.
    EXPECT_NE(r.result, kZRResultNoSuchObject);
    // Gives back the reference taken with the list at GetListReference.
    ZVG::CTrashCanItem::Release(list);
}

} // namespace
