// Heap allocations of building, serialising and parsing frames, counted by a replacement of the
// global allocation functions. Event frames with a small payload and a few destinations keep
// everything inside the frame and its message; only the wire buffer comes from the heap. The
// event-frame writer and reader allocate nothing once the sender's buffer is free again.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/wire/EventFrameReader.h"
#include "protocol/wire/EventFrameWriter.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/Packet.h"
#include "support/CountingAllocations.h"

using namespace ZVG;
using ZVNS::DeviceID;
using ZVNS::Endpoint;

namespace {

const DeviceID kSender(0x0010, 0x0020, 0x12345678, 0);
constexpr uint16_t kAppFrameFlags = 0x3704;

uint64_t Allocations() { return ZTest::AllocationCount(); }

Endpoint DestinationAt(uint32_t i) { return Endpoint(DeviceID(0x0011, 0x0021, 1000 + i, 0), uint16_t(1 + i)); }

uint8_t PayloadByte(uint32_t message, uint32_t i) { return uint8_t(message * 31 + i * 7 + 1); }

struct EventShape {
    const char* name;
    uint32_t destinations;
    uint32_t messages;
    uint32_t payload;
    uint64_t buildAllocations; // building and serialising, the wire buffer included
    uint64_t parseAllocations;
};

} // namespace

TEST(PacketAllocationTest, EventFramesAllocateOnlyWhatDoesNotFitInline)
{
    constexpr uint32_t kInlinePayload = CZVMessage_APP_Generic::kInlinePayloadSize;
    constexpr uint32_t kInlineDestinations = CEndpointList::kInlineEntries;
    const std::vector<EventShape> cases = {
        {"one event, one destination", 1, 1, 12, 1, 0},
        {"largest inline payload and list", kInlineDestinations, 1, kInlinePayload, 1, 0},
        {"payload one byte too large", 1, 1, kInlinePayload + 1, 2, 0},
        {"one destination too many", kInlineDestinations + 1, 1, 12, 2, 0},
        {"second message on the heap", 1, 2, 12, 2, 1},
        {"three messages", 2, 3, 4, 3, 2},
    };
    for (const EventShape& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t start = Allocations();
        CRefCountedBuffer* wire = nullptr;
        {
            CPacket frame;
            frame.SetUp(kAppFrameFlags, 7);
            frame.SetSourceDevice(kSender);
            ASSERT_EQ(frame.ReserveDestinations(c.destinations), kPacketOK);
            for (uint32_t i = 0; i < c.destinations; ++i)
                ASSERT_EQ(frame.AddDestination(DestinationAt(i)), kPacketOK);
            for (uint32_t m = 0; m < c.messages; ++m) {
                CZVMessage_APP_Generic* event = frame.AddAPP_Generic(c.payload, uint8_t(0x10 + m));
                ASSERT_NE(event, nullptr);
                for (uint32_t i = 0; i < c.payload; ++i)
                    event->GetWritablePayload()[i] = PayloadByte(m, i);
            }
            wire = frame.Serialize();
            ASSERT_NE(wire, nullptr);
        }
        EXPECT_EQ(Allocations() - start, c.buildAllocations);

        const uint64_t parseStart = Allocations();
        CPacket parsed;
        wire->AddRef();
        ASSERT_TRUE(parsed.ParseHeader(wire));
        ASSERT_TRUE(parsed.ParseMessages());
        EXPECT_EQ(Allocations() - parseStart, c.parseAllocations);

        // The inline storage holds the same content the heap would have.
        ASSERT_EQ(parsed.GetDestinations().GetCount(), c.destinations);
        for (uint32_t i = 0; i < c.destinations; ++i)
            EXPECT_EQ(parsed.GetDestinations().GetAt(i), DestinationAt(i));
        ASSERT_EQ(parsed.GetMessages().GetCount(), c.messages);
        uint32_t m = 0;
        for (CZVMessage_Generic* g = parsed.GetFirstMessage(); g; g = CMessageList::Next(g), ++m) {
            auto* event = dynamic_cast<CZVMessage_APP_Generic*>(g);
            ASSERT_NE(event, nullptr);
            EXPECT_EQ(event->GetNumber(), 0x10 + m);
            ASSERT_EQ(event->GetPayloadLength(), c.payload);
            for (uint32_t i = 0; i < c.payload; ++i)
                ASSERT_EQ(event->GetPayload()[i], PayloadByte(m, i)) << "message " << m << " byte " << i;
        }
        wire->Release();
    }
}

TEST(PacketAllocationTest, FrameStorageIsFreedForTheNextMessage)
{
    CPacket frame;
    frame.SetUp(kAppFrameFlags);
    frame.SetSourceDevice(kSender);
    ASSERT_EQ(frame.AddDestinationDevice(DestinationAt(0)), kPacketOK);

    // A refused message gives its place back: the next one lives in the frame again.
    const uint64_t refusedStart = Allocations();
    EXPECT_EQ(frame.AddAPP_Generic(kMaxPacketSize, 1), nullptr);
    CZVMessage_APP_Generic* first = frame.AddAPP_Generic(8, 2);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(frame.IsInlineMessage(first));
    EXPECT_EQ(Allocations() - refusedStart, 1u) << "only the refused payload is allocated";

    // Clearing the messages frees it as well; a second message meanwhile goes to the heap.
    CZVMessage_APP_Generic* second = frame.AddAPP_Generic(8, 3);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(frame.IsInlineMessage(second));
    frame.ClearMessages();
    CZVMessage_APP_Generic* third = frame.AddAPP_Generic(8, 4);
    ASSERT_NE(third, nullptr);
    EXPECT_TRUE(frame.IsInlineMessage(third));

    // A parse that stops at a malformed second message keeps the first and frees the rest.
    CRefCountedBuffer* wire = frame.Serialize();
    ASSERT_NE(wire, nullptr);
    std::vector<uint8_t> bytes(wire->GetData(), wire->GetData() + wire->GetSize());
    wire->Release();
    // The header claims a second message past the end.
    bytes[bytes.size() - RoundUp4(third->GetSize()) - kPacketMessageCountSize] = 2;
    CRefCountedBuffer* cut = CRefCountedBuffer::Create(uint32_t(bytes.size()));
    ASSERT_NE(cut, nullptr);
    std::copy(bytes.begin(), bytes.end(), cut->GetData());
    CPacket parsed;
    ASSERT_TRUE(parsed.ParseHeader(cut));
    EXPECT_EQ(parsed.GetMessageCount(), 2);
    EXPECT_FALSE(parsed.ParseMessages());
    ASSERT_EQ(parsed.GetMessages().GetCount(), 1u);
    EXPECT_TRUE(parsed.IsInlineMessage(parsed.GetFirstMessage()));
}

// A sender that writes into its reusable buffer allocates once, for the kept buffer; after that a
// frame costs an allocation only while the previous one is still held elsewhere.
TEST(PacketAllocationTest, ReusedWireBufferAllocatesOnlyWhileTheLastFrameIsHeld)
{
    CReusableFrameBuffer reusable;
    CEventFrameWriter writer(reusable);
    const Endpoint destination = DestinationAt(0);
    SEventFrameHeader header;
    header.flags = kAppFrameFlags;
    header.source = Endpoint(kSender, 0);
    header.destinations = &destination;
    header.destinationCount = 1;
    auto writeEvent = [&] {
        EXPECT_EQ(writer.Begin(header), kPacketOK);
        EXPECT_NE(writer.AddEvent(1, 12), nullptr);
        return writer.Finish();
    };
    CPacket built;
    built.SetUp(kAppFrameFlags);
    built.SetSourceDevice(kSender);
    ASSERT_EQ(built.AddDestinationDevice(destination), kPacketOK);
    ASSERT_NE(built.AddAPP_Generic(12, 1), nullptr);

    CRefCountedBuffer* first = writeEvent();
    ASSERT_NE(first, nullptr);
    first->Release();
    const uint64_t start = Allocations();
    for (int i = 0; i < 8; ++i) {
        {
            CRefCountedBuffer* b = writeEvent();
            ASSERT_NE(b, nullptr);
            CPacket parsed; // lets go of the buffer at the end of this block
            ASSERT_TRUE(parsed.ParseHeader(b) && parsed.ParseMessages());
        }
        CRefCountedBuffer* serialised = built.Serialize(reusable);
        ASSERT_NE(serialised, nullptr);
        serialised->Release();
        // The built frame written by the writer, read back by the direct reader.
        CRefCountedBuffer* gathered = nullptr;
        ASSERT_EQ(writer.WriteFrame(built, gathered), kPacketOK);
        CEventFrameReader reader;
        EXPECT_EQ(reader.Parse(gathered->GetData(), gathered->GetSize()), kEventFrameOK);
        gathered->Release();
    }
    EXPECT_EQ(Allocations() - start, 0u);

    CRefCountedBuffer* held = writeEvent();
    const uint64_t heldStart = Allocations();
    CRefCountedBuffer* aside = writeEvent();
    CRefCountedBuffer* serialisedAside = built.Serialize(reusable);
    CRefCountedBuffer* gatheredAside = nullptr;
    EXPECT_EQ(writer.WriteFrame(built, gatheredAside), kPacketOK);
    EXPECT_EQ(Allocations() - heldStart, 3u);
    ASSERT_NE(aside, nullptr);
    ASSERT_NE(serialisedAside, nullptr);
    ASSERT_NE(gatheredAside, nullptr);
    aside->Release();
    serialisedAside->Release();
    gatheredAside->Release();
    held->Release();
}
