// Forwarding of the engine's answers to the application's asynchronous requests, and the search
// calls that start them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "LinkServerRig.h"
#include "engine/core/VESKCore.h"
#include "engine/remote/DeviceSearch.h"
#include "engine/remote/RemoteDevice.h"
#include "linkserver/framing/LinkResultCodes.h"

using namespace ZLinkTest;
using namespace ZRS;

namespace {


// Writes the value low byte first, so U16(0x0102) gives {0x02, 0x01}, the order in which the link
// lays out its fields.
Bytes U16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
// Little-endian like U16: U32(0xCAFE0001) gives {0x01, 0x00, 0xFE, 0xCA}.
Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
uint32_t ReadU32(const Bytes& b, size_t at = 0)
{
    // Returns 0 when fewer than four bytes remain from at. The top byte is widened before the
    // shift by 24, so a byte of 0x80 or more cannot overflow a signed int.
    return b.size() < at + 4 ? 0 : uint32_t(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24));
}

class AsyncResultsTest : public LinkServerRig {
protected:
    // Each test starts with an open link. ends is a fresh counter handed to every task that
    // StartPendingTask starts.
    void SetUp() override
    {
        LinkServerRig::SetUp();
        OpenLink();
        ends = std::make_shared<int>(0);
    }

    // A pending engine request registered as the application's call with that tag.
    ZVG::CRequestHandle Pending(uint32_t tag, uint32_t* callId = nullptr)
    {
        // RegisterAsyncCall answers 0 when it refuses the task, so a nonzero id shows the call now
        // waits for its result.
        ZVG::CRequestHandle task = StartPendingTask(ends);
        const uint32_t id = server->RegisterAsyncCall(task, tag);
        EXPECT_NE(id, 0u);
        if (callId)
            *callId = id;
        return task;
    }

    CAsyncReturnHandlerManager& Results() { return server->GetAsyncResults(); }

    std::shared_ptr<int> ends;
};

// A result must reach the application under the tag it gave, not under the server's own call id.
// The first result must also end the call.
TEST_F(AsyncResultsTest, ResultCarriesTheApplicationTagAndEndsItsCall)
{
    uint32_t id = 0;
    ZVG::CRequestHandle task = Pending(0xCAFE0001, &id);
    {
        CVESKCoreLock lock(*core);
        Results().OnGetNameResult(task, 1, 7, ZVNS::UTF8String("Piano"));
    }
    std::vector<SReply> out = Drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].handle, 0u);
    EXPECT_EQ(out[0].id, kResultGetName);
    EXPECT_EQ(out[0].result, 0);
    // The tag 0xCAFE0001 comes first as 01 00 FE CA. The value 7 follows as a U16 (7, 0), then the
    // status 1 as one byte, then the name with its zero byte.
    const Bytes expected = {0x01, 0x00, 0xFE, 0xCA, 7, 0, 1, 'P', 'i', 'a', 'n', 'o', 0};
    EXPECT_EQ(out[0].payload, expected);
    EXPECT_NE(ReadU32(out[0].payload), id);
    EXPECT_EQ(server->GetAsyncCallCount(), 0u);

    // A later result of the same request is not forwarded.
    {
        CVESKCoreLock lock(*core);
        Results().OnGetNameResult(task, 1, 7, ZVNS::UTF8String("Again"));
    }
    EXPECT_TRUE(Drain().empty());
}

// Results for calls the server no longer tracks are dropped, whether the call was removed or never
// registered.
TEST_F(AsyncResultsTest, ResultOfAForgottenCallIsNotForwarded)
{
    uint32_t id = 0;
    ZVG::CRequestHandle task = Pending(5, &id);
    // RemoveAsyncCall hands the entry back to the caller, which deletes it.
    delete server->RemoveAsyncCall(id); // as when the link drops it
    {
        CVESKCoreLock lock(*core);
        Results().OnDestinationCountResult(task, 1, 2, 3);
        Results().OnFindResult(task, false, nullptr, nullptr);
    }
    EXPECT_TRUE(Drain().empty());
    // A request that never was the application's: nothing either.
    ZVG::CRequestHandle foreign = StartPendingTask(ends);
    {
        CVESKCoreLock lock(*core);
        Results().OnGetNameResult(foreign, 1, 0, ZVNS::UTF8String("x"));
    }
    EXPECT_TRUE(Drain().empty());
}

// Layouts of fixed size, each checked field by field; the 8 added to payload sizes is the message
// header.
TEST_F(AsyncResultsTest, FixedLayouts)
{
    ZVG::CRequestHandle numeric = Pending(0x11111111);
    ZVG::CRequestHandle count = Pending(0x22222222);
    ZVG::CRequestHandle none = Pending(0x33333333);
    {
        CVESKCoreLock lock(*core);
        Results().OnNumericPropertyResult(numeric, 1, 0x0102, 0xA0A1A2A3, 0xB0B1B2B3);
        Results().OnDestinationCountResult(count, 1, 4, 9);
        Results().OnFindResult(none, false, nullptr, nullptr);
    }
    std::vector<SReply> out = Drain();
    ASSERT_EQ(out.size(), 3u);
    // The numeric property carries its tag third; 23 bytes in all.
    EXPECT_EQ(out[0].id, kResultNumericProperty);
    EXPECT_EQ(out[0].payload.size() + 8, 23u);
    // The 15-byte payload is two U32 values, the tag, the U16 0x0102 and the status byte. With the
    // 8-byte header that makes 23.
    EXPECT_EQ(out[0].payload, Join({U32(0xA0A1A2A3), U32(0xB0B1B2B3), U32(0x11111111), U16(0x0102), {1}}));
    EXPECT_EQ(out[1].id, kResultDestinationCount);
    EXPECT_EQ(out[1].payload, Join({U32(0x22222222), U16(4), U16(9), {1}}));
    // A search that finds nothing: only the tag.
    EXPECT_EQ(out[2].id, kResultFindNone);
    EXPECT_EQ(out[2].payload, U32(0x33333333));
    EXPECT_EQ(server->GetAsyncCallCount(), 0u);
}

TEST_F(AsyncResultsTest, SnapshotAndInfoLayouts)
{
    ZVG::CRequestHandle restore = Pending(0x51);
    ZVG::CRequestHandle collect = Pending(0x52);
    ZVG::CRequestHandle tooBig = Pending(0x53);
    ZVG::CRequestHandle modifier = Pending(0x54);
    ZVG::CRequestHandle input = Pending(0x55);
    ZVG::CRequestHandle none = Pending(0x56);
    const uint8_t data[3] = {7, 8, 9};
    // 1503 bytes: the collect payload spends 18 bytes on fields before the data (three U32, one
    // U16 and four single bytes), and 18 + 8 header = 26, so 1528 - 26 = 1502 bytes of data is the
    // most that fits.
    Bytes big(1528 - 26 + 1, 0x5A); // one byte more than a message of the link can carry
    ZVNS::SectionID section;
    section.SetType(0x55667788, 0x11223344);
    section.index = 0x0A0B;
    ZVNS::Value v;
    v.word0 = 1;
    v.word1 = 2;
    v.dword0 = 3;
    v.dword1 = 4;
    ZVNS::ParameterID parameter;
    {
        CVESKCoreLock lock(*core);
        Results().OnRestoreSnapshotDataResult(restore, 2, 0x01020304, 0x10);
        Results().OnCollectSnapshotDataResult(collect, 1, 4, 5, 0xAA, 0xBB, 3, true, data);
        Results().OnCollectSnapshotDataResult(tooBig, 1, 4, 5, 0xAA, 0xBB, uint16_t(big.size()), false, big.data());
        Results().OnModifierDataTypeInfoResult(modifier, 1, parameter, v, v, v);
        Results().OnInputInfoResult(input, 1, 3, ZVNS::UTF8String("In"), 0xF0, section);
        Results().OnDetailedDestinationResult(none, 0, 0, 0, 0, ZVNS::Endpoint(), nullptr, ZVNS::UTF8String(),
                                              ZVNS::UTF8String());
    }
    std::vector<SReply> out = Drain();
    // Six results but five replies: the oversized chunk is dropped, and a status of 0 on the
    // detailed destination still produces a reply.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0].id, kResultRestoreSnapshot);
    EXPECT_EQ(out[0].payload.size() + 8, 21u);
    // 13 bytes of payload plus the 8-byte header give 21. The status 2 travels last.
    EXPECT_EQ(out[0].payload, Join({U32(0x51), U32(0x01020304), U32(0x10), {2}}));
    EXPECT_EQ(out[1].id, kResultCollectSnapshot);
    EXPECT_EQ(out[1].payload, Join({U32(0x52), U32(0xAA), U32(0xBB), U16(3), {1, 4, 5, 1}, {7, 8, 9}}));
    // The oversized chunk is not forwarded, but its call ended with it.
    EXPECT_EQ(out[2].id, kResultModifierDataTypeInfo);
    EXPECT_EQ(out[2].payload.size() + 8, 57u);
    EXPECT_EQ(out[3].id, kResultInputInfo);
    // The section type goes out as four U16 values. The second argument of SetType comes first,
    // high half before low, then the first argument the same way, then the index, the status and
    // the text.
    EXPECT_EQ(out[3].payload, Join({U32(0x55), U32(0xF0), U16(3), U16(0x1122), U16(0x3344), U16(0x5566), U16(0x7788),
                                    U16(0x0A0B), {1}, {'I', 'n', 0}}));
    EXPECT_EQ(out[4].id, kResultNoDetailedDestination);
    EXPECT_EQ(out[4].payload, U32(0x56));
    EXPECT_EQ(server->GetAsyncCallCount(), 0u);
}

// SetType(0x00030004, 0x00010002) with index 5 becomes the U16 run 1, 2, 3, 4, 5, in the same
// order as the input-info layout.
TEST_F(AsyncResultsTest, ParameterInfoForms)
{
    ZVG::CRequestHandle text = Pending(0x61);
    ZVG::CRequestHandle failed = Pending(0x62);
    ZVNS::SectionID section;
    section.SetType(0x00030004, 0x00010002);
    section.index = 5;
    ZVNS::ParameterID parameter;
    {
        CVESKCoreLock lock(*core);
        Results().OnTextParameterInfo(text, section, parameter, ZVNS::UTF8String("Gain"), nullptr, 1, 2, 3);
        Results().OnParameterInfoFailed(failed, section);
    }
    std::vector<SReply> out = Drain();
    ASSERT_EQ(out.size(), 2u);
    const Bytes reversed = Join({U16(1), U16(2), U16(3), U16(4), U16(5)});
    EXPECT_EQ(out[0].id, kResultTextParameterInfo);
    EXPECT_EQ(out[0].payload, Join({U32(0x61), U32(0), reversed, Bytes(8, 0), U16(1), U16(2), U16(3), {'G', 'a', 'i', 'n', 0}}));
    // The failure form: its fields make 24 bytes.
    EXPECT_EQ(out[1].id, kResultParameterInfoFailed);
    // Tag 4 + U16 2 + section 10 = 16 bytes, plus the 8-byte header gives 24.
    EXPECT_EQ(out[1].payload, Join({U32(0x62), U16(0), reversed}));
    EXPECT_EQ(out[1].payload.size() + 8, 24u);
}

// Multi-result answers forward every entry and end the call only on the final one.
TEST_F(AsyncResultsTest, EveryResultUpToTheFinalOneIsForwarded)
{
    ZVG::CRequestHandle connected = Pending(1);
    ZVG::CRequestHandle selector = Pending(2);
    ZVG::CRequestHandle index = Pending(3);
    const ZVNS::DeviceID a(1, 2, 3, 0), b(4, 5, 6, 0);
    {
        CVESKCoreLock lock(*core);
        Results().OnConnectedDeviceResult(connected, 1, a, b);
        Results().OnConnectedDeviceResult(connected, 1, a, a);
        Results().OnConnectedDeviceResult(connected, 0, ZVNS::DeviceID(), ZVNS::DeviceID());
        Results().OnConnectedDeviceResult(connected, 1, a, b); // after the end
        Results().OnSelectorValueTextResult(selector, 2, nullptr, 0, 10, ZVNS::UTF8String("Low"));
        Results().OnSelectorValueTextResult(selector, 3, nullptr, 1, 20, ZVNS::UTF8String("High"));
        Results().OnIndexListItemResult(index, 2, nullptr, 0, ZVNS::UTF8String("One"));
        Results().OnIndexListItemResult(index, 2, nullptr, 1, ZVNS::UTF8String("Two"));
        Results().OnIndexListItemResult(index, 3, nullptr, 2, ZVNS::UTF8String("Three"));
    }
    std::vector<SReply> out = Drain();
    std::vector<uint16_t> ids;
    for (const SReply& r : out)
        ids.push_back(r.id);
    // Checked before the size assertion so that a wrong count still shows which ids came out.
    EXPECT_EQ(ids, (std::vector<uint16_t>{0x4724, 0x4724, 0x4724, 0x4741, 0x4741, 0x4748, 0x4748, 0x4748}));
    ASSERT_EQ(out.size(), 8u);
    // 25 bytes are the tag, two 10-byte device ids and the status byte at offset 24.
    EXPECT_EQ(out[0].payload.size(), 25u);
    EXPECT_EQ(out[0].payload[24], 1);
    EXPECT_EQ(out[2].payload[24], 0);
    // Second selector entry: tag 2, a zero U32, position 1, value 20, final status 3, text.
    EXPECT_EQ(out[4].payload, Join({U32(2), U32(0), U16(1), U16(20), {3}, {'H', 'i', 'g', 'h', 0}}));
    EXPECT_EQ(out[7].payload, Join({U32(3), U32(0), U16(2), {3}, {'T', 'h', 'r', 'e', 'e', 0}}));
    EXPECT_EQ(server->GetAsyncCallCount(), 0u);
}

TEST_F(AsyncResultsTest, FoundDeviceAndCursorAreHeldForTheApplication)
{
    // The trash-can count taken here is compared after the link closes, to show that the device
    // and cursor were freed.
    const uint32_t before = core->GetTrashCan().GetCount();
    ZVG::CRequestHandle task = Pending(0x44);
    RemoteDevice* device = nullptr;
    CFindCursor* cursor = nullptr;
    {
        CVESKCoreLock lock(*core);
        device = RemoteDevice::Create(core);
        ASSERT_NE(device, nullptr);
        device->device = ZVNS::DeviceID(0x0102, 0x0304, 0x05060708, 0x090A);
        device->flags = 1;
        device->groupMask = 8;
        device->name = ZVNS::UTF8String("Drum");
        device->hostName = ZVNS::UTF8String("studio");
        cursor = new CFindCursor(core, ZVG::CDeviceDescriptor());
        Results().OnFindResult(task, true, device, cursor);
        // The engine lets go of its own references after the report.
        cursor->Release();
        device->Release();
    }
    std::vector<SReply> out = Drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, kResultFindFound);
    const Bytes& p = out[0].payload;
    // The 4-byte tag and the two handles come first, then at least 52 bytes of device data.
    ASSERT_GE(p.size(), 4u + 8 + 52);
    const uint32_t deviceHandle = ReadU32(p, 4);
    const uint32_t cursorHandle = ReadU32(p, 8);
    EXPECT_NE(deviceHandle, 0u);
    EXPECT_NE(cursorHandle, 0u);
    // DeviceID(0x0102, 0x0304, 0x05060708, 0x090A) is written field by field, each little-endian.
    EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 22), (Bytes{2, 1, 4, 3, 8, 7, 6, 5, 0x0A, 9}));
    // The descriptor runs from offset 32 as eight U32 values, up to the group mask at 60.
    EXPECT_EQ(ReadU32(p, 32), 1u);  // first descriptor value
    EXPECT_EQ(ReadU32(p, 60), 8u);  // eighth: the group mask
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 64)), "Drum");
    // "Drum" plus its zero byte ends at 69, and "studio" plus its zero byte ends at 76, the full
    // size.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 69)), "studio");
    EXPECT_EQ(p.size(), 76u);

    // Both stay alive for the application; the cursor continues a search by its handle.
    EXPECT_EQ(server->GetReferences().CountOf(deviceHandle), 1u);
    EXPECT_EQ(server->GetReferences().CountOf(cursorHandle), 1u);
    // 0x8641 takes a U32 and the cursor handle. It only has to find the cursor, not give a
    // particular result.
    SReply next = CallOne(Message(0, 0x8641, Join({U32(9), U32(cursorHandle)})));
    EXPECT_NE(next.result, kZRResultNoSuchObject);

    // The link goes: the application's references go with it and nothing stays behind.
    transport.Deliver(MakeFrame(CStreamFraming::kTypeCloseFromApp, {}));
    EXPECT_EQ(server->GetReferences().GetHandleCount(), 0u);
    EXPECT_EQ(core->GetTrashCan().GetCount(), before);
}

// Search calls check payload lengths and object handles before anything else.
TEST_F(AsyncResultsTest, SearchCallsCheckTheirArguments)
{
    const Bytes criteria = Join({U32(0x77), Bytes(32, 0xFF), Bytes(10, 0), Bytes(10, 0xFF)});
    // Tag 4 + 32 + 10 + 10 = 56 bytes of criteria, with the 8-byte header making 64.
    ASSERT_EQ(criteria.size() + 8, 64u);
    // Without a network manager the engine answers a search inside the call, with no request to
    // follow: the call cannot be registered.
    EXPECT_EQ(CallOne(Message(0, 0x8640, criteria)).result, kZRResultAsyncNotRegistered);
    EXPECT_EQ(server->GetAsyncCallCount(), 0u);
    EXPECT_EQ(CallOne(Message(0, 0x8640, Bytes(criteria.begin(), criteria.end() - 1))).result, kZRResultBadLength);
    for (uint16_t id : {uint16_t(0x8641), uint16_t(0x8642)}) {
        SCOPED_TRACE(id);
        // 0x7FFFFF00 names no object, so the call is refused before any search starts.
        EXPECT_EQ(CallOne(Message(0, id, Join({U32(1), U32(0x7FFFFF00)}))).result, kZRResultNoSuchObject);
        EXPECT_EQ(CallOne(Message(0, id, U32(1))).result, kZRResultBadLength);
    }
}

} // namespace
