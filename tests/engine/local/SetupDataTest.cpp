// Setup data: the "DISD" chunk format on its own (malformed and hostile restore chunks, the split
// of a collect), then collect and restore between engines on the fake network manager with the
// statuses the asking side sees, and the application's snapshot handler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EngineNetworkRig.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/local/SetupData.h"
#include "protocol/wire/MessagesSMSetupData.h"
#include "protocol/wire/Packet.h"
#include "protocol/wire/WireCodec.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ZTest::EngineNetworkRig;

// Builds a chunk the way the tests expect it on the wire: the 4 mark bytes, then the total blob
// size as a U32, then `payload` bytes all set to `fill`. The head is 8 bytes, since the split
// cases below turn a 1024-byte maximum into 1016 payload bytes. The mark must have at least 4
// characters, because exactly 4 are copied.
Bytes Chunk(uint32_t total, uint32_t payload, const char* mark = "DISD", uint8_t fill = 0xA5)
{
    Bytes bytes(CSetupData::kChunkHeadSize + payload, fill);
    std::memcpy(bytes.data(), mark, 4);
    uint8_t* cursor = bytes.data() + 4;
    // PutU32 writes through and advances the cursor, so the total lands right after the mark. The
    // payload keeps its fill bytes.
    ZVG::PutU32(cursor, total);
    return bytes;
}

// ---- the chunk format --------------------------------------------------------------------------

struct Step {
    // Offset handed to TakeChunk: where the chunk's payload claims to start in the blob.
    uint32_t offset;
    Bytes chunk;
    bool last;
    // Expected status, plus the `next` offset TakeChunk must report after this step.
    int status;
    uint32_t next;
};

// A named sequence of chunks fed, in order, to one fresh CSetupData.
struct RestoreCase {
    const char* name;
    std::vector<Step> steps;
    // `complete` is not reset between steps, so it holds whatever the final TakeChunk call left
    // there.
    bool complete; // the last step completed the blob
};

TEST(SetupDataChunks, RestoreChunksAreCheckedBeforeUse)
{
    // Two records of 19 bytes each: a 38-byte total that the well-formed cases use as their blob
    // size.
    constexpr uint32_t kTwo = 2 * CSetupData::kRecordSize;
    const Bytes seven(7, 'D');
    // A valid head cut back to its 4 mark bytes, so the total field is missing and the chunk is
    // too short.
    Bytes shortMark = Chunk(kTwo, 0);
    shortMark.resize(4);
    // Worked example, "second chunk past the total": the first chunk fills 19 of 38 bytes and
    // reports next 19. A 20-byte payload at offset 19 would end at 39, past the total, so it is
    // refused. In "later totals are ignored", the 999 in the second head has no effect. The 18
    // bytes at offset 20 fill the 38 that the first chunk announced.
    const std::vector<RestoreCase> cases = {
        {"empty chunk", {{0, {}, false, CSetupData::kStatusShortChunk, 0}}, false},
        {"seven bytes", {{0, seven, false, CSetupData::kStatusShortChunk, 0}}, false},
        {"mark only", {{0, shortMark, false, CSetupData::kStatusShortChunk, 0}}, false},
        {"wrong mark", {{0, Chunk(kTwo, 19, "DISE"), false, CSetupData::kStatusNoMark, 0}}, false},
        {"total not a multiple of 19", {{0, Chunk(20, 0), false, CSetupData::kStatusBadLength, 0}}, false},
        {"total beyond the cap", {{0, Chunk(CSetupData::kMaxSize + 19, 0), false, CSetupData::kStatusDoesNotFit, 0}},
         false},
        {"total near 4 GB", {{0, Chunk(0xFFFFFFF0u, 0), false, CSetupData::kStatusDoesNotFit, 0}}, false},
        {"first chunk beyond its total", {{0, Chunk(19, 38), false, CSetupData::kStatusDoesNotFit, 0}}, false},
        {"no first chunk", {{19, Chunk(kTwo, 19), false, CSetupData::kStatusDoesNotFit, 0}}, false},
        {"head only allocates",
         {{0, Chunk(kTwo, 0), false, CSetupData::kStatusOK, 0},
          {0, Chunk(kTwo, 39), false, CSetupData::kStatusDoesNotFit, 0}},
         false},
        {"second chunk past the total",
         {{0, Chunk(kTwo, 19), false, CSetupData::kStatusOK, 19},
          {19, Chunk(kTwo, 20), false, CSetupData::kStatusDoesNotFit, 0}},
         false},
        {"offset that would wrap",
         {{0, Chunk(kTwo, 19), false, CSetupData::kStatusOK, 19},
          {0xFFFFFFF8u, Chunk(kTwo, 16), false, CSetupData::kStatusDoesNotFit, 0}},
         false},
        {"gap",
         {{0, Chunk(kTwo, 10), false, CSetupData::kStatusOK, 10},
          {12, Chunk(kTwo, 10), false, CSetupData::kStatusDoesNotFit, 0}},
         false},
        {"overlap",
         {{0, Chunk(kTwo, 10), false, CSetupData::kStatusOK, 10},
          {5, Chunk(kTwo, 10), false, CSetupData::kStatusDoesNotFit, 0}},
         false},
        {"last chunk leaves the blob short", {{0, Chunk(kTwo, 19), true, CSetupData::kStatusDoesNotFit, 0}}, false},
        {"later totals are ignored",
         {{0, Chunk(kTwo, 20), false, CSetupData::kStatusOK, 20},
          {20, Chunk(999, 18), true, CSetupData::kStatusOK, kTwo}},
         true},
        {"empty blob", {{0, Chunk(0, 0), true, CSetupData::kStatusOK, 0}}, true},
        {"one chunk", {{0, Chunk(kTwo, kTwo), true, CSetupData::kStatusOK, kTwo}}, true},
    };
    for (const RestoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSetupData data;
        bool complete = false;
        for (const Step& step : c.steps) {
            // A sentinel, so the next check proves TakeChunk writes `next` on every path,
            // including failures, where it must be 0.
            uint32_t next = 0xDEAD;
            // An empty chunk is passed as a null pointer with length 0, to exercise the null-data
            // path.
            const int status = data.TakeChunk(step.offset, step.chunk.empty() ? nullptr : step.chunk.data(),
                                              uint32_t(step.chunk.size()), step.last, next, complete);
            EXPECT_EQ(status, step.status);
            EXPECT_EQ(next, step.next);
            // Every refusal must drop the partial buffer and reset the size to 0. A later chunk
            // then cannot build on bytes left over from a rejected sequence.
            if (status != CSetupData::kStatusOK) {
                EXPECT_FALSE(data.HasBuffer());
                EXPECT_EQ(data.GetSize(), 0u);
            }
        }
        EXPECT_EQ(complete, c.complete);
    }
}

TEST(SetupDataChunks, RestoredBytesLandInOrder)
{
    CSetupData data;
    // Two chunks with a shared 38-byte total but different fill values (1 and 2). A byte that
    // lands at the wrong offset would show up as the wrong value.
    Bytes first = Chunk(38, 20, "DISD", 1);
    Bytes second = Chunk(38, 18, "DISD", 2);
    uint32_t next = 0;
    bool complete = false;
    ASSERT_EQ(data.TakeChunk(0, first.data(), uint32_t(first.size()), false, next, complete), 0);
    // The size is known from the first head alone: 38, although only 20 bytes have arrived.
    EXPECT_EQ(data.GetSize(), 38u);
    // The offset for the second chunk is the `next` value reported by the first, which is 20.
    ASSERT_EQ(data.TakeChunk(next, second.data(), uint32_t(second.size()), true, next, complete), 0);
    ASSERT_TRUE(complete);
    // Expected content: 20 bytes of 1, followed by 18 bytes of 2.
    Bytes expected(20, 1);
    expected.resize(38, 2);
    EXPECT_EQ(Bytes(data.GetData(), data.GetData() + data.GetSize()), expected);
    // A new first chunk starts over.
    Bytes again = Chunk(19, 0);
    // A chunk at offset 0 counts as a new first chunk. It throws away the finished blob and
    // resizes to the new total, 19, with nothing received yet.
    EXPECT_EQ(data.TakeChunk(0, again.data(), uint32_t(again.size()), false, next, complete), 0);
    EXPECT_EQ(data.GetSize(), 19u);
    EXPECT_EQ(data.GetReceived(), 0u);
}

TEST(SetupDataChunks, CollectSplitsTheBlob)
{
    // `maximum` is the whole chunk length, head included. `payloads` lists the payload size of
    // each chunk WriteChunk should produce.
    struct Split {
        uint32_t size;
        uint16_t maximum;
        std::vector<uint32_t> payloads;
    };
    // Worked split: 1026 bytes by 1024 gives 1024 − 8 = 1016, and then the remaining 10. A maximum
    // of 4000 is capped to the same 1024. A maximum of 9 leaves one payload byte per chunk, so 19
    // chunks for 19 bytes. A maximum of 8 or 0 leaves no room after the head, and an empty blob
    // yields no chunk at all.
    const std::vector<Split> splits = {
        {1026, 1024, {1016, 10}},
        {1020, 1024, {1016, 4}},
        {1016, 1024, {1016}},
        {1026, 4000, {1016, 10}}, // capped at 1024
        {19, 9, std::vector<uint32_t>(19, 1)},
        {19, 8, {}},
        {19, 0, {}},
        {0, 1024, {}},
    };
    for (const Split& s : splits) {
        SCOPED_TRACE(std::to_string(s.size) + " by " + std::to_string(s.maximum));
        CSetupData data;
        Bytes blob(s.size);
        // A position-dependent pattern, so the reassembly check also catches chunks joined in the
        // wrong order.
        for (uint32_t i = 0; i < s.size; ++i)
            blob[i] = uint8_t(i * 7);
        ASSERT_TRUE(data.Assign(blob.data(), s.size));
        Bytes joined;
        std::vector<uint32_t> payloads;
        uint32_t offset = 0;
        bool last = false;
        // The guard ends the loop if WriteChunk never sets `last`. 64 is above the 19 chunks of
        // the largest valid case.
        for (int guard = 0; guard < 64 && !last; ++guard) {
            // The buffer has room for the largest possible chunk, so no maximum from the table can
            // overrun it.
            Bytes chunk(CSetupData::kMaxChunk);
            uint32_t next = 0;
            const uint32_t length = data.WriteChunk(offset, s.maximum, chunk.data(), next, last);
            // A length of 0 means no chunk could be written. Those cases expect an empty payload
            // list.
            if (length == 0)
                break;
            ASSERT_LE(length, s.maximum);
            ASSERT_EQ(std::memcmp(chunk.data(), "DISD", 4), 0);
            const uint8_t* cursor = chunk.data() + 4;
            EXPECT_EQ(ZVG::GetU32(cursor), s.size);
            payloads.push_back(length - CSetupData::kChunkHeadSize);
            joined.insert(joined.end(), chunk.begin() + CSetupData::kChunkHeadSize, chunk.begin() + length);
            // `next` moves forward by exactly the payload just written. `last` is set exactly when
            // `next` reaches the blob size.
            EXPECT_EQ(next, offset + payloads.back());
            EXPECT_EQ(last, next == s.size);
            offset = next;
        }
        EXPECT_EQ(payloads, s.payloads);
        // Reassembly is only compared when chunks were produced. Otherwise `joined` is empty and
        // the blob may not be.
        if (!s.payloads.empty()) {
            EXPECT_EQ(joined, blob);
        }
    }
}

TEST(SetupDataChunks, ApplicationBuffer)
{
    CSetupData data;
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(data.Assign(bytes, 5));
    uint8_t out[3] = {};
    // CopyTo copies at most the destination capacity: 3 of the 5 bytes, ending with the value 3.
    EXPECT_EQ(data.CopyTo(out, 3), 3u);
    EXPECT_EQ(out[2], 3);
    // A null destination copies nothing and reports 0.
    EXPECT_EQ(data.CopyTo(nullptr, 3), 0u);
    // Assigning 0 bytes still succeeds, but it leaves no buffer behind, so a later copy gives 0.
    ASSERT_TRUE(data.Assign(bytes, 0));
    EXPECT_FALSE(data.HasBuffer());
    EXPECT_EQ(data.CopyTo(out, 3), 0u);
}

// ---- between engines -----------------------------------------------------------------------------

struct CollectAnswer {
    // Fields of a collect reply, copied out of the wire message by the frame observer, together
    // with its data bytes.
    uint8_t status, format, mode, last;
    uint32_t context, nextOffset;
    Bytes data;
};
struct RestoreAnswer {
    uint8_t status;
    uint32_t context, nextOffset;
};

// Keeps the task ids it is given and takes every task.
class SnapshotHandler : public ZVNS::IBaseLocalDevice_SnapshotNotificationHandler {
public:
    // Records the request and answers with `take`. When it answers true, the device waits for the
    // test to reply through the task id.
    bool OnCollectSnapshotData(CLocalDevice*, uint32_t taskId, uint8_t mode, uint32_t, uint32_t offset,
                               uint16_t maximum) override
    {
        collects.push_back({taskId, mode, offset, maximum});
        return take;
    }
    // Also keeps a copy of the restored bytes and the last flag, so the test can check what the
    // device handed over.
    bool OnRestoreSnapshotData(CLocalDevice*, uint32_t taskId, uint8_t mode, uint32_t, uint32_t offset,
                               uint16_t length, bool last, const uint8_t* data) override
    {
        restores.push_back({taskId, mode, offset, length});
        lastFlag = last;
        received.assign(data, data + length);
        return take;
    }
    struct Call {
        uint32_t taskId;
        uint8_t mode;
        uint32_t offset;
        // For a collect this holds the requested maximum, and for a restore the chunk length.
        uint32_t size;
    };
    // Whether the handler accepts the task. When false, the engine itself answers or refuses.
    bool take = true;
    bool lastFlag = false;
    Bytes received;
    std::vector<Call> collects;
    std::vector<Call> restores;
};

// Engine 0 asks, engine 1 is collected from, engine 2 restored into; each of these has a device
// with two outputs.
class SetupDataExchange : public ::testing::Test {
protected:
    // A context value the asker sends with each request. Replies are checked to echo it back.
    static constexpr uint8_t kContext = 0x5A;

    void SetUp() override
    {
        // Each engine connects in turn, with a pump after each one, so its announcements reach the
        // fake network before the next engine starts.
        for (size_t i = 0; i < rig.size(); ++i) {
            ASSERT_EQ(rig[i].core->Connect(), 0);
            rig.Pump();
        }
        // Captures every collect and restore reply sent by any engine, indexed by the sending
        // engine. A reply without data is stored as an empty byte list.
        rig.manager.SetObserver([this](size_t engine, const ZVG::CPacket& frame) {
            for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m)) {
                if (auto* c = dynamic_cast<ZVG::CZVMessage_SM_D_CollectSetupDataReply*>(m)) {
                    const uint8_t* d = c->GetData();
                    collected[engine].push_back({c->status, c->format, c->mode, c->last, c->context, c->nextOffset,
                                                 d ? Bytes(d, d + c->GetDataLength()) : Bytes()});
                } else if (auto* r = dynamic_cast<ZVG::CZVMessage_SM_D_RestoreSetupDataReply*>(m)) {
                    restored[engine].push_back({r->status, r->context, r->nextOffset});
                }
            }
        });
        // Root devices keep their setup to themselves; these are plain application devices.
        for (size_t i = 1; i < rig.size(); ++i) {
            devices[i] = rig[i].core->CreateLocalDevice(kMinor, uint32_t(0x500 + i), kIdentityPolicyFixed, false, 0,
                                                        ZVNS::UTF8String("synth"));
            ASSERT_NE(devices[i], nullptr);
            rig[i].core->RedeclareLocalDevices();
            ZTest::FakeNetworkManager::DeviceEntry entry;
            // Advances the rig, within a limit of 2000, until the fake manager lists the new
            // device. Requests sent earlier would find no target.
            ASSERT_TRUE(rig.AdvanceUntil([&] { return rig.manager.FindDevice(devices[i]->GetID(), entry); }, 2000));
            for (int n = 0; n < 2; ++n)
                ASSERT_NE(devices[i]->CreateOutput(0, ZVNS::UTF8String("out"), ZVNS::SectionID()), nullptr);
        }
    }
    // The observer captures `this`, so it must be removed before the fixture is destroyed.
    void TearDown() override { rig.manager.SetObserver(nullptr); }

    static constexpr uint16_t kMinor = 0x21;
    Output* Own(size_t engine, uint16_t n) { return devices[engine]->GetOutput(n); }
    ZVNS::DeviceID Target(size_t engine) { return devices[engine]->GetID(); }

    // Sends a collect request from engine 0's root device to the device on `engine`. Each request
    // gets a fresh transaction number. The frame is built and sent under the core lock, and the
    // rig is pumped only after the lock is released, so the reply is captured before this returns.
    void Collect(size_t engine, uint16_t mode, uint32_t offset, uint16_t maximum)
    {
        CVESKCore& asker = *rig[0].core;
        {
            CVESKCoreLock lock(asker);
            ZVG::CPacket frame;
            ASSERT_NE(frame.BuildSM_D_CollectSetupDataRequest(asker.GetRootDeviceID(), Target(engine),
                                                              asker.GetGroups(), ++transaction, mode, kContext,
                                                              offset, maximum),
                      nullptr);
            ASSERT_TRUE(asker.SendFrame(frame));
        }
        rig.Pump();
    }
    // Same as Collect, but the whole chunk, its offset and the last flag travel in one restore
    // request.
    void Restore(size_t engine, uint8_t mode, uint32_t offset, const Bytes& chunk, bool last)
    {
        CVESKCore& asker = *rig[0].core;
        {
            CVESKCoreLock lock(asker);
            ZVG::CPacket frame;
            auto* request = frame.BuildSM_D_RestoreSetupDataRequest(asker.GetRootDeviceID(), Target(engine),
                                                                     asker.GetGroups(), ++transaction);
            ASSERT_NE(request, nullptr);
            ASSERT_TRUE(request->SetData(mode, kContext, offset, uint32_t(chunk.size()), last, chunk.data()));
            ASSERT_TRUE(asker.SendFrame(frame));
        }
        rig.Pump();
    }
    // Destinations of output n of engine 1 to distinct peer devices.
    void Route(uint16_t n, uint16_t count, uint16_t first = 0)
    {
        for (uint16_t i = 0; i < count; ++i)
            ASSERT_EQ(Own(1, n)->AddDestination(ZVNS::Endpoint(ZVNS::DeviceID(2, 50, 1000u + first + i, 0), 3)), kResultOK);
    }
    // Clears the disabled flag on each copy, so restored routing is compared on its endpoints
    // only.
    std::vector<ZVNS::Endpoint> DestinationsOf(Output* output)
    {
        std::vector<ZVNS::Endpoint> list;
        for (uint16_t i = 0; i < output->GetDestinationCount(); ++i) {
            ZVNS::Endpoint e = output->GetDestination(i);
            e.disabled = 0;
            list.push_back(e);
        }
        return list;
    }
    // A blob of the records, each {output, kind, peer serial}.
    Bytes Records(const std::vector<std::vector<uint32_t>>& records)
    {
        Bytes blob;
        for (const auto& r : records) {
            Bytes record(CSetupData::kRecordSize);
            uint8_t* c = record.data();
            ZVG::PutU8(c, Output::kSetupRecordMarker0);
            ZVG::PutU8(c, Output::kSetupRecordMarker1);
            ZVG::PutU8(c, 0);
            ZVG::PutU8(c, uint8_t(r.size() > 3 ? r[3] : Output::kSetupRecordVersion));
            ZVG::PutU16(c, uint16_t(r[0]));
            ZVG::PutU8(c, uint8_t(r[1]));
            ZVG::PutU16(c, 2);
            ZVG::PutU16(c, 60);
            ZVG::PutU32(c, r[2]);
            ZVG::PutU16(c, 0);
            ZVG::PutU16(c, 3);
            blob.insert(blob.end(), record.begin(), record.end());
        }
        return blob;
    }
    // Prefixes the blob with a head whose total equals the blob size. The result is a single chunk
    // holding the whole blob.
    Bytes AsChunk(const Bytes& blob)
    {
        Bytes chunk = Chunk(uint32_t(blob.size()), 0);
        chunk.insert(chunk.end(), blob.begin(), blob.end());
        return chunk;
    }

    // Three engines: 0 asks, 1 is collected from, 2 is restored into.
    EngineNetworkRig rig{3};
    // Pre-incremented before each request, so the first request uses 101.
    uint16_t transaction = 100;
    CLocalDevice* devices[3] = {};
    std::vector<CollectAnswer> collected[3];
    std::vector<RestoreAnswer> restored[3];
};

TEST_F(SetupDataExchange, CollectSplitsAndRestoreRebuildsTheRouting)
{
    // 31 + 22 destinations and a recording destination: 54 records, 1026 bytes.
    Route(0, CDestinationCollection::kMaxDestinations - 1);
    Route(1, 22, 100);
    ASSERT_EQ(Own(1, 1)->AddRecordingDestination(ZVNS::Endpoint(ZVNS::DeviceID(2, 51, 7, 0), 4)), kResultOK);
    const uint32_t total = 54 * CSetupData::kRecordSize;

    Bytes blob;
    uint32_t offset = 0;
    // Four rounds are more than the two chunks expected. The loop stops early when a reply sets
    // `last`.
    for (int guard = 0; guard < 4; ++guard) {
        Collect(1, CSetupData::kModeInternal, offset, 1024);
        ASSERT_EQ(collected[1].size(), size_t(guard + 1));
        const CollectAnswer& a = collected[1].back();
        ASSERT_EQ(a.status, 0);
        EXPECT_EQ(a.format, CSetupData::kFormatInternal);
        EXPECT_EQ(a.mode, CSetupData::kModeInternal);
        EXPECT_EQ(a.context, kContext);
        ASSERT_GE(a.data.size(), CSetupData::kChunkHeadSize);
        ASSERT_EQ(std::memcmp(a.data.data(), "DISD", 4), 0);
        const uint8_t* cursor = a.data.data() + 4;
        EXPECT_EQ(ZVG::GetU32(cursor), total);
        blob.insert(blob.end(), a.data.begin() + CSetupData::kChunkHeadSize, a.data.end());
        // The reply's next offset must equal the count of blob bytes gathered so far, so the
        // offsets chain without gaps.
        EXPECT_EQ(a.nextOffset, blob.size());
        offset = a.nextOffset;
        if (a.last)
            break;
    }
    ASSERT_EQ(collected[1].size(), 2u);
    EXPECT_EQ(collected[1][0].data.size(), 1024u);
    EXPECT_EQ(collected[1][0].last, 0);
    EXPECT_EQ(collected[1][1].data.size(), CSetupData::kChunkHeadSize + 10);
    EXPECT_EQ(collected[1][1].last, 1);
    ASSERT_EQ(blob.size(), total);
    // The first record: output index, kind 0, the first peer.
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 4), (Bytes{0x80, 0x10, 0x00, 0x01}));
    const uint8_t* record = blob.data() + 4;
    EXPECT_EQ(ZVG::GetU16(record), 0);
    EXPECT_EQ(ZVG::GetU8(record), Output::kSetupKindDestination);
    // Past the end: nothing more to give.
    Collect(1, CSetupData::kModeInternal, total, 1024);
    EXPECT_EQ(collected[1].back().status, 1);
    EXPECT_TRUE(collected[1].back().data.empty());

    // Back into engine 2 in the same chunks.
    offset = 0;
    // Replays every successful collect answer as a restore, in order. The status-1 answer from the
    // past-the-end request is skipped, and each offset comes from the previous answer's next
    // offset.
    for (const CollectAnswer& a : collected[1]) {
        if (a.status != 0)
            continue;
        Restore(2, CSetupData::kModeInternal, offset, a.data, a.last != 0);
        ASSERT_FALSE(restored[2].empty());
        EXPECT_EQ(restored[2].back().status, 0);
        EXPECT_EQ(restored[2].back().context, kContext);
        EXPECT_EQ(restored[2].back().nextOffset, a.nextOffset);
        offset = a.nextOffset;
    }
    EXPECT_EQ(DestinationsOf(Own(2, 0)), DestinationsOf(Own(1, 0)));
    EXPECT_EQ(DestinationsOf(Own(2, 1)), DestinationsOf(Own(1, 1)));
    EXPECT_EQ(Own(2, 1)->GetRecordingDestinationCount(), 1);
    // Once the last chunk has been applied, the receiving device holds no setup buffer.
    EXPECT_FALSE(devices[2]->GetSetupDataBuffer().HasBuffer());
}

TEST_F(SetupDataExchange, CollectAnswersStatus1WhenThereIsNothingToGive)
{
    // Each of these four gets status 1. The first has an empty routing blob. A maximum of 8 leaves
    // no room after the head, and 0 leaves none at all. Mode 2 has no taker on a device without a
    // handler.
    Collect(1, CSetupData::kModeInternal, 0, 1024); // no destinations yet
    Route(0, 3);
    Collect(1, CSetupData::kModeInternal, 0, 8);    // no room after the head
    Collect(1, CSetupData::kModeInternal, 0, 0);
    Collect(1, 2, 0, 1024);                         // no handler for the mode
    ASSERT_EQ(collected[1].size(), 4u);
    for (const CollectAnswer& a : collected[1]) {
        EXPECT_EQ(a.status, 1);
        EXPECT_TRUE(a.data.empty());
    }
    // A maximum of 9 still makes progress, one byte a chunk.
    Collect(1, CSetupData::kModeInternal, 0, 9);
    ASSERT_EQ(collected[1].back().status, 0);
    EXPECT_EQ(collected[1].back().data.size(), 9u);
    EXPECT_EQ(collected[1].back().nextOffset, 1u);
}

TEST_F(SetupDataExchange, RestoreRefusesMalformedChunks)
{
    const Bytes blob = Records({{0, 0, 1}, {0, 0, 2}});
    struct Case {
        const char* name;
        uint32_t offset;
        Bytes chunk;
        bool last;
        uint8_t status;
    };
    Bytes wrongMark = AsChunk(blob);
    // Changes only the fourth mark byte. The rest of the chunk stays well formed.
    wrongMark[3] = 'X';
    // Each case is refused with next offset 0 and leaves output 0 without destinations. For
    // example, 37 is not a multiple of 19, and offset 19 arrives with no chunk at 0 before it.
    const std::vector<Case> cases = {
        {"short", 0, Bytes(7, 'D'), true, CSetupData::kStatusShortChunk},
        {"mark", 0, wrongMark, true, CSetupData::kStatusNoMark},
        {"not a multiple of 19", 0, Chunk(37, 0), false, CSetupData::kStatusBadLength},
        {"beyond the cap", 0, Chunk(0x7FFFFFF8u, 0), false, CSetupData::kStatusDoesNotFit},
        {"without a first chunk", 19, Chunk(38, 19), true, CSetupData::kStatusDoesNotFit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restore(2, CSetupData::kModeInternal, c.offset, c.chunk, c.last);
        ASSERT_FALSE(restored[2].empty());
        EXPECT_EQ(restored[2].back().status, c.status);
        EXPECT_EQ(restored[2].back().nextOffset, 0u);
        EXPECT_EQ(Own(2, 0)->GetDestinationCount(), 0);
    }
    // A mode nobody takes.
    Restore(2, 7, 0, AsChunk(blob), true);
    EXPECT_EQ(restored[2].back().status, CSetupData::kStatusNoTaker);
    EXPECT_EQ(restored[2].back().context, 0u);
    // Out of order: the second half first after a good start.
    Bytes first = Chunk(uint32_t(blob.size()), 0);
    first.insert(first.end(), blob.begin(), blob.begin() + 19);
    Bytes second = Chunk(uint32_t(blob.size()), 0);
    second.insert(second.end(), blob.begin() + 19, blob.end());
    // The first 19 bytes at offset 0 are accepted. The second half then claims offset 0x20 (32)
    // instead of 19, so it is refused. The blob never completes, and nothing is applied.
    Restore(2, CSetupData::kModeInternal, 0, first, false);
    EXPECT_EQ(restored[2].back().status, 0);
    Restore(2, CSetupData::kModeInternal, 0x20, second, true);
    EXPECT_EQ(restored[2].back().status, CSetupData::kStatusDoesNotFit);
    EXPECT_EQ(Own(2, 0)->GetDestinationCount(), 0) << "a partial blob was applied";
}

TEST_F(SetupDataExchange, RestoreStopsAtTheFirstBadRecordKeepingTheEarlierOnes)
{
    const uint16_t count = devices[2]->GetOutputCount();
    struct Case {
        const char* name;
        std::vector<std::vector<uint32_t>> records;
        uint8_t status;
        uint16_t applied;
    };
    // Records are applied in order, and the restore stops at the first bad one. The records before
    // it remain in place. In "all good", the second record has kind 1, which leaves the plain
    // destination count of output 0 at 1.
    const std::vector<Case> cases = {
        {"kind 2", {{0, 0, 1}, {0, 2, 2}, {0, 0, 3}}, CSetupData::kStatusBadKind, 1},
        {"index beyond the outputs", {{0, 0, 4}, {count, 0, 5}}, CSetupData::kStatusBadIndex, 1},
        {"version", {{0, 0, 6}, {0, 0, 7, 2}}, CSetupData::kStatusBadVersion, 1},
        {"all good", {{0, 0, 8}, {0, 1, 9}}, CSetupData::kStatusOK, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The outcome shows in what the test checks next.
        (void)Own(2, 0)->RemoveAllDestinations();
        Restore(2, CSetupData::kModeInternal, 0, AsChunk(Records(c.records)), true);
        ASSERT_FALSE(restored[2].empty());
        EXPECT_EQ(restored[2].back().status, c.status);
        EXPECT_EQ(Own(2, 0)->GetDestinationCount(), c.applied);
    }
}

TEST_F(SetupDataExchange, TheSnapshotHandlerAnswersItsModesLater)
{
    CLocalDevice* device = devices[1];
    SnapshotHandler handler;
    device->SetSnapshotNotificationHandler(&handler);

    // Mode 3 goes straight to the handler. The pump delivers the request, but no reply is sent
    // until the application answers.
    Restore(1, 3, 0, Bytes{1, 2, 3}, true);
    ASSERT_EQ(handler.restores.size(), 1u);
    EXPECT_EQ(handler.restores[0].mode, 3);
    EXPECT_EQ(handler.received, (Bytes{1, 2, 3}));
    EXPECT_TRUE(handler.lastFlag);
    EXPECT_TRUE(restored[1].empty()) << "answered before the application did";
    // The application's reply supplies the status and the next offset, 3. The device adds the
    // asker's context.
    EXPECT_EQ(device->RestoreSnapshotDataReply(handler.restores[0].taskId, 0, 3), kResultOK);
    rig.Pump();
    ASSERT_EQ(restored[1].size(), 1u);
    EXPECT_EQ(restored[1][0].status, 0);
    EXPECT_EQ(restored[1][0].nextOffset, 3u);
    EXPECT_EQ(restored[1][0].context, kContext);
    // A task can be answered only once. The second reply finds no task.
    EXPECT_EQ(device->RestoreSnapshotDataReply(handler.restores[0].taskId, 0, 3), kResultNoTask);

    // With a handler the engine's own mode is the application's too.
    Collect(1, CSetupData::kModeInternal, 0, 4000);
    ASSERT_EQ(handler.collects.size(), 1u);
    EXPECT_EQ(handler.collects[0].size, 1024u);
    const uint8_t chunk[2] = {9, 8};
    // A restore task does not take a collect answer.
    EXPECT_EQ(device->RestoreSnapshotDataReply(handler.collects[0].taskId, 0, 0), kResultNoTask);
    EXPECT_EQ(device->CollectSnapshotDataReply(handler.collects[0].taskId, 0x33, 2, 2, true, chunk), kResultOK);
    rig.Pump();
    ASSERT_EQ(collected[1].size(), 1u);
    EXPECT_EQ(collected[1][0].status, 0);
    EXPECT_EQ(collected[1][0].format, 0x33);
    EXPECT_EQ(collected[1][0].data, (Bytes{9, 8}));

    // Completed unfilled: the prepared answer (status 1, no data).
    Collect(1, 4, 0, 100);
    ASSERT_EQ(handler.collects.size(), 2u);
    EXPECT_EQ(device->CompleteSnapshotTask(handler.collects[1].taskId), kResultOK);
    EXPECT_EQ(device->CompleteSnapshotTask(handler.collects[1].taskId), kResultNoTask);
    rig.Pump();
    ASSERT_EQ(collected[1].size(), 2u);
    EXPECT_EQ(collected[1][1].status, 1);
    EXPECT_TRUE(collected[1][1].data.empty());
    // An id that was never handed out is rejected.
    EXPECT_EQ(device->CollectSnapshotDataReply(0x12345, 0, 0, 0, true, nullptr), kResultNoTask);

    // A handler that declines lets the engine refuse.
    handler.take = false;
    Restore(1, 3, 0, Bytes{1}, true);
    ASSERT_EQ(restored[1].size(), 2u);
    EXPECT_EQ(restored[1][1].status, 7);
    // The handler is a local object, so it is unregistered before it goes out of scope.
    device->SetSnapshotNotificationHandler(nullptr);
}

TEST_F(SetupDataExchange, RoutingAHandlerDeclinesIsTheEnginesToGiveAndRestore)
{
    // Most programs with a handler answer only their own data: the routing of their outputs is
    // then collected and restored by the engine as for a device without one.
    SnapshotHandler handler;
    handler.take = false;
    devices[1]->SetSnapshotNotificationHandler(&handler);
    devices[2]->SetSnapshotNotificationHandler(&handler);
    Route(0, 2);
    ASSERT_EQ(Own(1, 1)->AddRecordingDestination(ZVNS::Endpoint(ZVNS::DeviceID(2, 51, 7, 0), 4)), kResultOK);

    // The handler is asked first and declines. The engine then gives its own routing: 2
    // destinations plus the recording destination, 3 records, in a single last chunk.
    Collect(1, CSetupData::kModeInternal, 0, 1024);
    ASSERT_EQ(handler.collects.size(), 1u) << "the handler was not asked first";
    ASSERT_EQ(collected[1].size(), 1u);
    const CollectAnswer a = collected[1][0];
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.format, CSetupData::kFormatInternal);
    EXPECT_EQ(a.data.size(), CSetupData::kChunkHeadSize + 3 * CSetupData::kRecordSize);
    EXPECT_EQ(a.last, 1);

    // Engine 2's handler also declines, so the engine applies the routing. The outputs then match
    // those of engine 1.
    Restore(2, CSetupData::kModeInternal, 0, a.data, true);
    ASSERT_EQ(handler.restores.size(), 1u);
    ASSERT_EQ(restored[2].size(), 1u);
    EXPECT_EQ(restored[2][0].status, 0);
    EXPECT_EQ(DestinationsOf(Own(2, 0)), DestinationsOf(Own(1, 0)));
    EXPECT_EQ(Own(2, 1)->GetRecordingDestinationCount(), 1);

    // Its own modes stay refused when it declines them.
    Collect(1, 2, 0, 1024);
    ASSERT_EQ(collected[1].size(), 2u);
    EXPECT_EQ(collected[1][1].status, 1);
    devices[1]->SetSnapshotNotificationHandler(nullptr);
    devices[2]->SetSnapshotNotificationHandler(nullptr);
}

TEST_F(SetupDataExchange, TheApplicationKeepsItsOwnBuffer)
{
    CLocalDevice* device = devices[1];
    const uint8_t bytes[4] = {4, 3, 2, 1};
    // The device keeps a copy of the application's bytes. GetSetupData copies up to the given
    // capacity and returns 0 for a null destination.
    device->SetSetupData(bytes, 4);
    uint8_t out[8] = {};
    EXPECT_EQ(device->GetSetupData(out, sizeof(out)), 4u);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(device->GetSetupData(nullptr, 8), 0u);
    // A collect of the engine's own setup replaces it.
    Route(0, 1);
    // After an internal collect, the application's bytes are gone: the collect uses the same
    // buffer for the engine's own setup.
    Collect(1, CSetupData::kModeInternal, 0, 1024);
    EXPECT_EQ(device->GetSetupData(out, sizeof(out)), 0u);
    device->SetSetupData(bytes, 4);
    device->ClearSetupData();
    EXPECT_EQ(device->GetSetupData(out, sizeof(out)), 0u);
}

} // namespace
