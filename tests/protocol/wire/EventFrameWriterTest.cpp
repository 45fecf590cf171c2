// The direct writer of application frames: the same bytes as a frame built from message objects
// and serialised, the same 1420-byte bound and refusals, and a reused buffer that is never written
// while a receiver still reads it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/wire/EventFrameWriter.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/Packet.h"
#include "tests/support/EventFrames.h"
#include "tests/support/FrameBytes.h"

using namespace ZVG;
using namespace ZTest;
using ZVNS::DeviceID;
using ZVNS::Endpoint;

namespace {

Bytes ToBytes(const CRefCountedBuffer* b) { return Bytes(b->GetData(), b->GetData() + b->GetSize()); }

// Fills the reusable buffer's kept block with 0xFF: a byte a frame leaves unwritten shows.
void FillKeptBuffer(CReusableFrameBuffer& reusable)
{
    CRefCountedBuffer* kept = reusable.TakeKept();
    ASSERT_NE(kept, nullptr);
    std::memset(kept->GetData(), 0xFF, kept->GetSize());
    kept->Release();
}

uint8_t PayloadByte(uint32_t record, uint32_t i) { return uint8_t(record * 31 + i * 7 + 1); }

struct SEventCase {
    const char* name;
    uint16_t flags;
    uint32_t tag;
    uint32_t recording;
    uint32_t destinations;
    uint8_t extensionBits; // kPacketExtension... bits, set through the frame's setters
    std::vector<uint32_t> payloads;
};

const std::vector<SEventCase>& EventCases()
{
    static const std::vector<SEventCase> cases = {
        {"one event, one destination", kAppFlags, 7, 0, 1, 0, {12}},
        {"largest frame first, so later cases land on its bytes", kAppFlags, 9, 0, 3, 0, {1300}},
        {"payload sizes around the padding", kAppFlags, 1, 0, 2, 0, {1, 2, 3, 4, 5, 18, 32, 33}},
        {"recording and plain destinations", kAppFlags, 0xA1B2C3D4, 2, 3, 0, {18, 18}},
        {"extension value and timestamp", kAppFlags, 3, 0, 1, kPacketExtensionValue | kPacketExtensionTimestamp, {18}},
        {"extension flag alone", kAppFlags, 3, 1, 1, kPacketExtensionFlag, {6}},
        {"timestamp alone", kAppFlags, 3, 0, 2, kPacketExtensionTimestamp, {7}},
        {"extension bits without the family's extension flag", 0x3304, 3, 0, 1, kPacketExtensionValue, {9}},
        {"no destinations", kAppFlags, 5, 0, 0, 0, {4}},
        {"source only", 0x3714, 5, 0, 0, 0, {11}},
        {"no tag, no addressing", 0x3000, 0, 0, 0, 0, {3, 3}},
        {"36 destinations", kAppFlags, 2, 0, 36, 0, {12}},
    };
    return cases;
}

// The case built from message objects (or with its records held as bytes, as an output gathers
// them); answers the number of records the frame accepted.
uint32_t BuildFrame(CPacket& frame, const SEventCase& c, bool held = false)
{
    frame.SetUp(c.flags, c.tag);
    frame.SetSource(Endpoint(DeviceID(0x10, 0x20, 0x12345678, 0), 3));
    if (c.recording) {
        EXPECT_EQ(frame.ReserveRecordingDestinations(c.recording), kPacketOK);
        for (uint32_t i = 0; i < c.recording; ++i)
            EXPECT_EQ(frame.AddRecordingDestination(EndpointAt(100 + i)), kPacketOK);
    }
    if (c.destinations) {
        EXPECT_EQ(frame.ReserveDestinations(c.destinations), kPacketOK);
        for (uint32_t i = 0; i < c.destinations; ++i)
            EXPECT_EQ(frame.AddDestination(EndpointAt(i)), kPacketOK);
    }
    if (c.extensionBits & kPacketExtensionValue) {
        EXPECT_EQ(frame.SetExtensionValue(0x11223344), kPacketOK);
    }
    if (c.extensionBits & kPacketExtensionTimestamp) {
        EXPECT_EQ(frame.SetExtensionTimestamp(0x0102030405060708ull), kPacketOK);
    }
    if (c.extensionBits & kPacketExtensionFlag) {
        EXPECT_EQ(frame.SetExtensionFlag(), kPacketOK);
    }
    uint32_t accepted = 0;
    for (uint32_t r = 0; r < c.payloads.size(); ++r) {
        uint8_t* payload = nullptr;
        if (held) {
            payload = frame.AddHeldAPP_Generic(c.payloads[r], uint8_t(0x41 + r));
        } else if (CZVMessage_APP_Generic* m = frame.AddAPP_Generic(c.payloads[r], uint8_t(0x41 + r))) {
            payload = m->GetWritablePayload();
        }
        if (!payload)
            break;
        for (uint32_t i = 0; i < c.payloads[r]; ++i)
            payload[i] = PayloadByte(r, i);
        ++accepted;
    }
    return accepted;
}

// The case built from message objects and serialised, and the number of records it accepted.
Bytes BuildWithObjects(const SEventCase& c, uint32_t& accepted)
{
    CPacket frame;
    accepted = BuildFrame(frame, c);
    CRefCountedBuffer* b = frame.Serialize();
    EXPECT_NE(b, nullptr);
    if (!b)
        return {};
    Bytes out = ToBytes(b);
    b->Release();
    return out;
}

// The same frame through the writer; the header fields as the frame's setters leave them.
CRefCountedBuffer* WriteDirect(CEventFrameWriter& writer, const SEventCase& c, uint32_t& accepted)
{
    std::vector<Endpoint> recording, destinations;
    for (uint32_t i = 0; i < c.recording; ++i)
        recording.push_back(EndpointAt(100 + i));
    for (uint32_t i = 0; i < c.destinations; ++i)
        destinations.push_back(EndpointAt(i));
    SEventFrameHeader h;
    h.flags = uint16_t(c.flags | (c.extensionBits ? kPacketFlagExtensionSet : 0));
    h.tag = c.tag;
    h.source = Endpoint(DeviceID(0x10, 0x20, 0x12345678, 0), 3);
    h.recordingDestinations = recording.data();
    h.recordingCount = uint16_t(recording.size());
    h.destinations = destinations.data();
    h.destinationCount = uint16_t(destinations.size());
    h.extensionBits = c.extensionBits;
    h.extensionValue = (c.extensionBits & kPacketExtensionValue) ? 0x11223344 : 0;
    h.timestamp = (c.extensionBits & kPacketExtensionTimestamp) ? 0x0102030405060708ull : 0;
    EXPECT_EQ(writer.Begin(h), kPacketOK);
    accepted = 0;
    for (uint32_t r = 0; r < c.payloads.size(); ++r) {
        uint8_t* payload = writer.AddEvent(uint8_t(0x41 + r), c.payloads[r]);
        if (!payload)
            break;
        for (uint32_t i = 0; i < c.payloads[r]; ++i)
            payload[i] = PayloadByte(r, i);
        ++accepted;
    }
    return writer.Finish();
}

} // namespace

TEST(EventFrameWriterTest, WritesTheBytesOfTheSerialisedFrame)
{
    CReusableFrameBuffer reusable;
    // Stale bytes in the kept buffer must never show through a later frame.
    ASSERT_NO_FATAL_FAILURE(FillKeptBuffer(reusable));

    CEventFrameWriter writer(reusable);
    for (const SEventCase& c : EventCases()) {
        SCOPED_TRACE(c.name);
        uint32_t expectedRecords = 0, writtenRecords = 0;
        const Bytes expected = BuildWithObjects(c, expectedRecords);
        CRefCountedBuffer* b = WriteDirect(writer, c, writtenRecords);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(reusable.LastWasReused()); // the previous case released its frame
        EXPECT_EQ(writtenRecords, expectedRecords);
        EXPECT_EQ(ToBytes(b), expected);

        // The written frame reads back record by record.
        CPacket parsed;
        b->AddRef();
        ASSERT_TRUE(parsed.ParseHeader(b));
        ASSERT_TRUE(parsed.ParseMessages());
        EXPECT_EQ(parsed.GetMessageCount(), writtenRecords);
        EXPECT_EQ(b->Release(), 2u); // the parsed frame's and the kept reference remain
    }
}

TEST(EventFrameWriterTest, WritesAGatheredFrameAsItsSerialisationWould)
{
    CReusableFrameBuffer reusable;
    ASSERT_NO_FATAL_FAILURE(FillKeptBuffer(reusable));

    CEventFrameWriter writer(reusable);
    std::vector<SEventCase> cases = EventCases();
    cases.push_back({"frame full of small records", kAppFlags, 1, 0, 1, 0, std::vector<uint32_t>(200, 18)});
    for (const SEventCase& c : cases) {
        SCOPED_TRACE(c.name);
        CPacket frame;
        BuildFrame(frame, c);
        CRefCountedBuffer* expected = frame.Serialize();
        ASSERT_NE(expected, nullptr);
        CRefCountedBuffer* b = nullptr;
        ASSERT_EQ(writer.WriteFrame(frame, b), kPacketOK);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(reusable.LastWasReused());
        EXPECT_EQ(ToBytes(b), ToBytes(expected));
        b->Release();
        expected->Release();
    }

    // A received frame's events refer into its buffer: written again, the same bytes.
    CPacket built;
    BuildFrame(built, cases[2]);
    CRefCountedBuffer* wire = built.Serialize();
    ASSERT_NE(wire, nullptr);
    const Bytes wireBytes = ToBytes(wire);
    CPacket received;
    ASSERT_TRUE(received.ParseHeader(wire));
    ASSERT_TRUE(received.ParseMessages());
    CRefCountedBuffer* again = nullptr;
    ASSERT_EQ(writer.WriteFrame(received, again), kPacketOK);
    EXPECT_EQ(ToBytes(again), wireBytes);
    again->Release();
}

// A frame that holds its records as bytes serialises and writes to the bytes of the same records
// built as objects, cut at the same record when it fills up; the record storage a frame keeps
// across Reset is first filled with 0xFF, so a padding byte left unwritten shows.
TEST(EventFrameWriterTest, HeldRecordsGoOutAsTheirObjectsWould)
{
    CReusableFrameBuffer reusable;
    ASSERT_NO_FATAL_FAILURE(FillKeptBuffer(reusable));
    CEventFrameWriter writer(reusable);
    CPacket frame;
    frame.SetUp(kAppFlags);
    uint8_t* stale = frame.AddHeldAPP_Generic(1380, 1); // the largest record this frame takes
    ASSERT_NE(stale, nullptr);
    std::memset(stale - 8, 0xFF, 1388);

    std::vector<SEventCase> cases = EventCases();
    cases.push_back({"frame full of small records", kAppFlags, 1, 0, 1, 0, std::vector<uint32_t>(200, 18)});
    cases.push_back({"large list leaves little room", kAppFlags, 1, 0, 110, 0, {18, 18, 18, 18}});
    cases.push_back({"one record reaching the bound", kAppFlags, 1, 0, 1, 0, {1420 - 40 - 8}});
    for (const SEventCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t expectedRecords = 0;
        const Bytes expected = BuildWithObjects(c, expectedRecords);
        frame.Reset();
        EXPECT_EQ(BuildFrame(frame, c, true), expectedRecords);
        EXPECT_EQ(frame.GetMessageCount(), expectedRecords);
        EXPECT_EQ(frame.GetSize(), expected.size());
        EXPECT_EQ(ZVTest::SerializeFrame(frame), expected);
        CRefCountedBuffer* b = nullptr;
        ASSERT_EQ(writer.WriteFrame(frame, b), kPacketOK);
        EXPECT_EQ(ToBytes(b), expected);
        b->Release();
    }

    // Destinations reserved after the records are counted against them, as for message objects.
    frame.Reset();
    frame.SetUp(kAppFlags);
    ASSERT_NE(frame.AddHeldAPP_Generic(1300, 1), nullptr);
    EXPECT_EQ(frame.ReserveDestinations(12), kPacketTooLarge);
    EXPECT_EQ(frame.ReserveDestinations(2), kPacketOK);
}

TEST(EventFrameWriterTest, HeldRecordsRefuseWhatTheirObjectsRefuse)
{
    struct SRefusal {
        const char* name;
        uint16_t flags;
        uint32_t paddedSize;
    };
    const std::vector<SRefusal> refusals = {
        {"flags 0", 0, 12},
        {"no bytes", kAppFlags, 0},
        {"not a whole number of words", kAppFlags, 14},
        {"reaching 1420 bytes", kAppFlags, 1420 - 28}, // after the 28-byte header
        {"far past any frame", kAppFlags, 0xFFFFFFFCu},
    };
    for (const SRefusal& r : refusals) {
        SCOPED_TRACE(r.name);
        CPacket frame;
        frame.SetUp(r.flags);
        EXPECT_EQ(frame.AddHeldRecord(r.paddedSize), nullptr);
        EXPECT_EQ(frame.GetMessageCount(), 0u);
        EXPECT_EQ(frame.GetHeldSize(), 0u);
    }
    CPacket frame;
    frame.SetUp(kAppFlags);
    EXPECT_EQ(frame.AddHeldAPP_Generic(0, 1), nullptr);
    EXPECT_EQ(frame.AddHeldAPP_Generic(CZVMessage_APP_Generic::kMaxPayloadSize + 1, 1), nullptr);
    // The largest record that fits is taken, as the frame takes its object.
    ASSERT_NE(frame.AddHeldRecord(1420 - 28 - 4), nullptr);
    EXPECT_EQ(frame.GetSize(), 1420u - 4);
    EXPECT_EQ(frame.AddHeldRecord(4), nullptr);
    EXPECT_EQ(frame.GetMessageCount(), 1u);
}

// A sender keeps one frame for its destinations: header and lists set up once, the records cleared
// after each frame is written. Every frame is what the same records give in a frame built afresh,
// whether it lands in the kept buffer over the bytes of a larger frame or, while a receiver still
// holds that buffer, in one of its own.
TEST(EventFrameWriterTest, AKeptFrameWritesEachFrameAsAFreshOneWould)
{
    CReusableFrameBuffer reusable;
    ASSERT_NO_FATAL_FAILURE(FillKeptBuffer(reusable));
    CEventFrameWriter writer(reusable);
    for (const SEventCase& shape : EventCases()) {
        SCOPED_TRACE(shape.name);
        SEventCase header = shape;
        header.payloads.clear();
        CPacket frame;
        EXPECT_EQ(BuildFrame(frame, header, true), 0u);
        // The case's own records, then fewer, more, and the case's again.
        const std::vector<std::vector<uint32_t>> sends = {shape.payloads, {1}, {18, 3, 2}, shape.payloads};
        CRefCountedBuffer* stillHeld = nullptr;
        for (size_t s = 0; s < sends.size(); ++s) {
            SCOPED_TRACE(s);
            SEventCase c = shape;
            c.payloads = sends[s];
            uint32_t expectedRecords = 0;
            const Bytes expected = BuildWithObjects(c, expectedRecords);
            for (uint32_t r = 0; r < c.payloads.size(); ++r) {
                uint8_t* payload = frame.AddHeldAPP_Generic(c.payloads[r], uint8_t(0x41 + r));
                ASSERT_NE(payload, nullptr);
                for (uint32_t i = 0; i < c.payloads[r]; ++i)
                    payload[i] = PayloadByte(r, i);
            }
            EXPECT_EQ(frame.GetMessageCount(), expectedRecords);
            CRefCountedBuffer* b = nullptr;
            ASSERT_EQ(writer.WriteFrame(frame, b), kPacketOK);
            // Every second frame is written while the one before it is still held.
            EXPECT_EQ(reusable.LastWasReused(), stillHeld == nullptr);
            EXPECT_EQ(ToBytes(b), expected);
            frame.ClearMessages();
            EXPECT_EQ(frame.GetMessageCount(), 0u);
            EXPECT_EQ(frame.GetHeldSize(), 0u);
            if (stillHeld) {
                EXPECT_EQ(stillHeld->Release(), 1u) << "the kept buffer, back with the sender";
                stillHeld = nullptr;
                b->Release();
            } else {
                stillHeld = b;
            }
        }
        if (stillHeld)
            stillHeld->Release();
    }
}

TEST(EventFrameWriterTest, LeavesFramesWithOtherMessagesToTheirSerialisation)
{
    CReusableFrameBuffer reusable;
    CEventFrameWriter writer(reusable);
    CRefCountedBuffer* b = nullptr;

    CPacket unset;
    EXPECT_EQ(writer.WriteFrame(unset, b), kPacketNotInitialised);
    EXPECT_EQ(b, nullptr);

    // An event followed by another message: nothing written, the kept buffer untouched.
    CPacket mixed;
    mixed.SetUp(kAppFlags, 1);
    ASSERT_EQ(mixed.AddDestinationDevice(DeviceID(0x11, 0x21, 7, 0)), kPacketOK);
    ASSERT_NE(mixed.AddAPP_Generic(4, 1), nullptr);
    ASSERT_EQ(mixed.AddMessage(new CZVMessage_Generic(0x10003701)), kPacketOK); // an event's code, not an event
    EXPECT_EQ(writer.WriteFrame(mixed, b), kPacketNotEventFrame);
    EXPECT_EQ(b, nullptr);
    EXPECT_FALSE(writer.IsWriting());
    CRefCountedBuffer* kept = reusable.TakeKept();
    ASSERT_NE(kept, nullptr); // not held by the refused write
    kept->Release();
}

TEST(EventFrameWriterTest, StopsBelow1420BytesWhereTheFrameDoes)
{
    // Records added until the frame refuses one: the writer refuses the same one, so a frame
    // that fills up is cut at the same record either way.
    const std::vector<SEventCase> cases = {
        {"small records", kAppFlags, 1, 0, 1, 0, std::vector<uint32_t>(200, 18)},
        {"one record just below the bound", kAppFlags, 1, 0, 1, 0, {1420 - 40 - 8 - 4, 1}},
        {"one record reaching the bound", kAppFlags, 1, 0, 1, 0, {1420 - 40 - 8}},
        {"large list leaves little room", kAppFlags, 1, 0, 110, 0, {18, 18, 18, 18}},
    };
    CReusableFrameBuffer reusable;
    CEventFrameWriter writer(reusable);
    for (const SEventCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t expectedRecords = 0, writtenRecords = 0;
        const Bytes expected = BuildWithObjects(c, expectedRecords);
        CRefCountedBuffer* b = WriteDirect(writer, c, writtenRecords);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(writtenRecords, expectedRecords);
        EXPECT_LT(b->GetSize(), kMaxPacketSize);
        EXPECT_EQ(ToBytes(b), expected);
        b->Release();
    }
}

TEST(EventFrameWriterTest, RefusesWhatTheFrameRefuses)
{
    CReusableFrameBuffer reusable;
    CEventFrameWriter writer(reusable);
    const Endpoint destination = EndpointAt(1);

    struct SRefusal {
        const char* name;
        uint16_t flags;
        uint16_t destinations;
        bool nullList;
        EPacketResult expected;
    };
    const std::vector<SRefusal> refusals = {
        {"flags 0", 0, 0, false, kPacketNotInitialised},
        {"destinations without addressing", 0x3100, 1, false, kPacketNoDestinationLists},
        {"destinations in a source-only frame", 0x3714, 1, false, kPacketNoDestinationLists},
        {"destinations in addressing mode 0", 0x3700, 1, false, kPacketNoDestinationLists},
        {"a count without entries", kAppFlags, 1, true, kPacketNoDestinationLists},
        {"a list that reaches 1420 bytes", kAppFlags, 116, false, kPacketTooLarge},
        {"a count far past any frame", kAppFlags, 0xFFFF, false, kPacketTooLarge},
    };
    std::vector<Endpoint> many(0xFFFF, destination);
    for (const SRefusal& r : refusals) {
        SCOPED_TRACE(r.name);
        SEventFrameHeader h;
        h.flags = r.flags;
        h.destinations = r.nullList ? nullptr : many.data();
        h.destinationCount = r.destinations;
        EXPECT_EQ(writer.Begin(h), r.expected);
        EXPECT_FALSE(writer.IsWriting());
        EXPECT_EQ(writer.AddEvent(1, 4), nullptr);
        EXPECT_EQ(writer.Finish(), nullptr);
    }
    // The largest list that fits is taken, as the frame takes it.
    SEventFrameHeader fits;
    fits.flags = kAppFlags;
    fits.destinations = many.data();
    fits.destinationCount = 115;
    EXPECT_EQ(writer.Begin(fits), kPacketOK);
    EXPECT_EQ(writer.GetSize(), 1408u);
    CPacket frame;
    frame.SetUp(kAppFlags);
    EXPECT_EQ(frame.ReserveDestinations(116), kPacketTooLarge);
    EXPECT_EQ(frame.ReserveDestinations(115), kPacketOK);

    // Record sizes out of range leave the frame as it was.
    EXPECT_EQ(writer.AddEvent(1, 0), nullptr);
    EXPECT_EQ(writer.AddEvent(1, CZVMessage_APP_Generic::kMaxPayloadSize + 1), nullptr);
    EXPECT_EQ(writer.GetRecordCount(), 0u);
    writer.Abandon();
    EXPECT_FALSE(writer.IsWriting());
}

TEST(EventFrameWriterTest, NeverWritesABufferThatIsStillHeld)
{
    CReusableFrameBuffer reusable;
    CEventFrameWriter writer(reusable);
    const SEventCase one = {"one", kAppFlags, 7, 0, 1, 0, {12}};
    const SEventCase other = {"other", kAppFlags, 8, 0, 2, 0, {20, 4}};
    uint32_t n = 0;
    const Bytes oneBytes = BuildWithObjects(one, n);
    const Bytes otherBytes = BuildWithObjects(other, n);

    CRefCountedBuffer* first = WriteDirect(writer, one, n);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(reusable.LastWasReused());
    // Still held: the next frame is written aside and handed out in a buffer of its own size.
    CRefCountedBuffer* second = WriteDirect(writer, other, n);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(reusable.LastWasReused());
    EXPECT_NE(second, first);
    EXPECT_EQ(second->GetSize(), uint32_t(otherBytes.size()));
    EXPECT_EQ(ToBytes(first), oneBytes);
    EXPECT_EQ(ToBytes(second), otherBytes);
    EXPECT_EQ(second->Release(), 0u);

    // An abandoned frame hands the kept buffer back.
    first->Release();
    SEventFrameHeader h;
    h.flags = kAppFlags;
    ASSERT_EQ(writer.Begin(h), kPacketOK);
    EXPECT_TRUE(reusable.LastWasReused());
    writer.Abandon();
    CRefCountedBuffer* third = WriteDirect(writer, other, n);
    ASSERT_NE(third, nullptr);
    EXPECT_TRUE(reusable.LastWasReused());
    EXPECT_EQ(third, first);
    EXPECT_EQ(ToBytes(third), otherBytes);
    third->Release();
}

// A writer thread hands every frame to a reader thread that checks it, then lets go. Whether a
// frame lands in the kept buffer or in one of its own depends on the scheduler; every frame must
// arrive intact either way (the thread sanitizer run checks the hand-over of the kept buffer).
TEST(EventFrameWriterTest, FramesStayIntactWhileAnotherThreadReadsThem)
{
    constexpr uint32_t kFrames = 2000;
    std::mutex lock;
    std::condition_variable ready;
    std::deque<CRefCountedBuffer*> queue;
    uint32_t bad = 0;
    uint32_t seen = 0;

    std::thread reader([&] {
        for (uint32_t i = 0; i < kFrames; ++i) {
            CRefCountedBuffer* b = nullptr;
            {
                std::unique_lock<std::mutex> guard(lock);
                ready.wait(guard, [&] { return !queue.empty(); });
                b = queue.front();
                queue.pop_front();
            }
            CPacket frame;
            const bool parsed = frame.ParseHeader(b) && frame.ParseMessages();
            const auto* event = parsed ? dynamic_cast<const CZVMessage_APP_Generic*>(frame.GetFirstMessage()) : nullptr;
            bool ok = event && frame.GetTag() == i && event->GetPayloadLength() == 16;
            for (uint32_t k = 0; ok && k < 16; ++k)
                ok = event->GetPayload()[k] == uint8_t(i + k);
            if (!ok)
                ++bad;
            ++seen;
        }
    });

    CReusableFrameBuffer reusable;
    CEventFrameWriter writer(reusable);
    const Endpoint destination = EndpointAt(3);
    for (uint32_t i = 0; i < kFrames; ++i) {
        SEventFrameHeader h;
        h.flags = kAppFlags;
        h.tag = i;
        h.destinations = &destination;
        h.destinationCount = 1;
        ASSERT_EQ(writer.Begin(h), kPacketOK);
        uint8_t* payload = writer.AddEvent(1, 16);
        ASSERT_NE(payload, nullptr);
        for (uint32_t k = 0; k < 16; ++k)
            payload[k] = uint8_t(i + k);
        CRefCountedBuffer* b = writer.Finish();
        ASSERT_NE(b, nullptr);
        {
            std::lock_guard<std::mutex> guard(lock);
            queue.push_back(b);
        }
        ready.notify_one();
    }
    reader.join();
    EXPECT_EQ(seen, kFrames);
    EXPECT_EQ(bad, 0u);
}
