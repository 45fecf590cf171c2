// Reference-counted buffers, endpoint lists and protocol frames: sizes, byte-exact wire forms,
// the 1420-byte bound, and parsing of received (and truncated) frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/wire/Message.h"
#include "protocol/wire/Packet.h"

using namespace ZVG;
using ZVNS::DeviceID;
using ZVNS::Endpoint;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kGenericReplyCode = 0x100242F2; // the one code the generic classes register

// A message with a body of any size, for the size bound.
class CSizedMessage : public CZVMessage_Generic {
public:
    explicit CSizedMessage(uint32_t body_) : CZVMessage_Generic(0x10001001), body(body_) {}
    uint32_t GetSize() const override { return kHeaderSize + body; }
    void Serialize(uint8_t*& cursor) const override
    {
        CZVMessage_Generic::Serialize(cursor);
        PutZeros(cursor, body);
    }
    bool Deserialize(CWireReader& in) override { return CZVMessage_Generic::Deserialize(in) && in.Skip(length - kHeaderSize); }
    uint32_t body;
};

// A received buffer holding exactly these bytes (no slack behind them, so an overread is caught).
CRefCountedBuffer* Received(const Bytes& bytes)
{
    CRefCountedBuffer* b = CRefCountedBuffer::Create(uint32_t(bytes.size()));
    if (!bytes.empty())
        std::memcpy(b->GetData(), bytes.data(), bytes.size());
    return b;
}

Bytes ToBytes(const CRefCountedBuffer* b) { return Bytes(b->GetData(), b->GetData() + b->GetSize()); }

Bytes SerializeFrame(const CPacket& frame)
{
    CRefCountedBuffer* b = frame.Serialize();
    EXPECT_NE(b, nullptr);
    if (!b)
        return {};
    Bytes out = ToBytes(b);
    EXPECT_EQ(b->Release(), 0u);
    return out;
}

// Frame whose flags ask for every block: tag, addressing in mode 4 with one recording destination
// and one destination, extension value and timestamp, one generic status reply (19 bytes + 1 pad).
const Bytes kFullFrame = {
    0x00, 0x01, 0x24, 0x37,                                                 // header word, flags 0x3724
    0xD4, 0xC3, 0xB2, 0xA1,                                                 // tag
    0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, // source, port 5
    0x01, 0x00,                                                             // R = 1
    0x04, 0x00, 0x05, 0x00, 0x06, 0x00, 0x00, 0x00, 0x07, 0x00, 0x08, 0x00, // recording destination
    0x01, 0x00,                                                             // D = 1
    0x09, 0x00, 0x0A, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // destination
    0x03, 0x00, 0x00, 0x00,                                                 // extension bits, reserved
    0x44, 0x33, 0x22, 0x11,                                                 // extension value
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,                         // timestamp
    0x01, 0x00, 0x00, 0x00,                                                 // message count 1
    0xF2, 0x42, 0x02, 0x10, 0x13, 0x00,                                     // code, length 19
    0xEE, 0x0B,                                                             // transaction id
    0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x0A, 0x09,             // device
    0x7F, 0x00,                                                             // status, pad
};
constexpr size_t kFullFrameMessageEnd = 87; // the last byte the message declares, plus one

void BuildFullFrame(CPacket& frame)
{
    frame.SetUp(0x3704, 0xA1B2C3D4);
    frame.SetSource(Endpoint(DeviceID(1, 2, 3, 0), 5));
    ASSERT_EQ(frame.ReserveRecordingDestinations(1), kPacketOK);
    ASSERT_EQ(frame.AddRecordingDestination(Endpoint(DeviceID(4, 5, 6, 7), 8)), kPacketOK);
    ASSERT_EQ(frame.AddDestinationDevice(DeviceID(9, 10, 11, 0)), kPacketOK);
    ASSERT_EQ(frame.SetExtensionValue(0x11223344), kPacketOK);
    ASSERT_EQ(frame.SetExtensionTimestamp(0x0102030405060708ull), kPacketOK);
    ASSERT_EQ(frame.AddMessage(new CZVMessage_Generic_Reply(kGenericReplyCode, 0x0BEE,
                                                            DeviceID(0x0102, 0x0304, 0x05060708, 0x090A), 0x7F)),
              kPacketOK);
}

// Two generic status replies; the first declares 26 bytes although its reader takes 19, and the
// bytes where a reader-driven step would land hold an unlisted code.
const Bytes kStepFrame = {
    0x00, 0x01, 0x00, 0x10, 0x02, 0x00, 0x00, 0x00, // header (no blocks), message count 2
    0xF2, 0x42, 0x02, 0x10, 0x1A, 0x00,             // code, length 26
    0x01, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, // txid 1, device, status
    0x00,                                           // tail the reader leaves
    0x01, 0x00, 0x00, 0x00, 0x06, 0x00,             // would be read as a message at offset 28
    0x00, 0x00,                                     // pad to 36
    0xF2, 0x42, 0x02, 0x10, 0x13, 0x00,             // second message at 36, length 19
    0x02, 0x00, 0x04, 0x00, 0x05, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x55, 0x00,
};

} // namespace

// --------------------------------------------------------------------------------------------
// Buffers

TEST(RefCountedBufferTest, AllocateAssignCloneAndCounting)
{
    CRefCountedBuffer* b = new CRefCountedBuffer();
    EXPECT_EQ(b->GetRefCount(), 1u);
    EXPECT_EQ(b->GetSize(), 0u);
    EXPECT_EQ(b->GetData(), nullptr);

    EXPECT_FALSE(b->Allocate(0));
    EXPECT_EQ(b->GetSize(), 0u);
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(b->Assign(5, bytes));
    EXPECT_EQ(ToBytes(b), Bytes(bytes, bytes + 5));

    CRefCountedBuffer* copy = CRefCountedBuffer::Clone(b);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->GetData(), b->GetData());
    EXPECT_EQ(ToBytes(copy), ToBytes(b));
    EXPECT_EQ(copy->GetRefCount(), 1u);

    EXPECT_EQ(b->AddRef(), 2u);
    EXPECT_EQ(b->Release(), 1u);
    EXPECT_EQ(b->Release(), 0u); // freed here; the sanitizer checks no leak remains

    // A buffer made in one allocation can still be re-allocated.
    EXPECT_TRUE(copy->Allocate(3));
    EXPECT_EQ(copy->GetSize(), 3u);
    copy->Destroy();

    CRefCountedBuffer* empty = CRefCountedBuffer::Create(0);
    CRefCountedBuffer* emptyCopy = CRefCountedBuffer::Clone(empty);
    ASSERT_NE(emptyCopy, nullptr);
    EXPECT_EQ(emptyCopy->GetSize(), 0u);
    empty->Release();
    emptyCopy->Release();
}

TEST(EndpointListTest, ReserveAddFindAndCopy)
{
    CEndpointList list;
    ASSERT_TRUE(list.Reserve(2));
    EXPECT_EQ(list.GetCapacity(), 2u);
    Endpoint a(DeviceID(1, 2, 3, 4), 5);
    Endpoint b(DeviceID(6, 7, 8, 0), 0);
    b.disabled = 1;
    EXPECT_TRUE(list.Add(a));
    // A reserved entry not added yet reads as the null endpoint, and a search does not match it.
    EXPECT_TRUE(list.GetAt(1).device.IsNull());
    uint16_t unfilled = 99;
    EXPECT_FALSE(list.FindDevice(DeviceID(6, 7, 8, 0), unfilled));
    EXPECT_TRUE(list.Add(b));
    EXPECT_FALSE(list.Add(a)); // full

    EXPECT_EQ(list.GetAt(0), a);
    EXPECT_EQ(list.GetAt(1).disabled, 1u);
    EXPECT_TRUE(list.GetAt(2).device.IsNull()); // past the capacity: the null endpoint

    uint16_t index = 99;
    EXPECT_TRUE(list.FindDevice(DeviceID(6, 7, 8, 0), index));
    EXPECT_EQ(index, 1u);
    EXPECT_FALSE(list.FindDevice(DeviceID(6, 7, 8, 1), index));

    CEndpointList copy;
    copy = list;
    EXPECT_EQ(copy.GetCount(), 2u);
    EXPECT_EQ(copy.GetAt(1), b);
    EXPECT_EQ(copy.GetAt(1).disabled, 1u);

    EXPECT_TRUE(list.Reserve(0));
    EXPECT_EQ(list.GetCapacity(), 0u);
    EXPECT_FALSE(list.Add(a));
}

// --------------------------------------------------------------------------------------------
// Building and serialising

TEST(PacketTest, SerialisesByteExact)
{
    struct Case {
        const char* name;
        void (*build)(CPacket&);
        Bytes expected;
    };
    const Case cases[] = {
        {"source only, no message",
         [](CPacket& f) {
             f.SetUp(0x0210);
             f.SetSource(Endpoint(DeviceID(0x1234, 0x5678, 0x9ABCDEF0, 1), 2));
         },
         {0x00, 0x01, 0x10, 0x02, 0x34, 0x12, 0x78, 0x56, 0xF0, 0xDE, 0xBC, 0x9A, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"one destination (28-byte addressing block)",
         [](CPacket& f) {
             f.SetUp(0x4204);
             f.SetSourceDevice(DeviceID(0x10, 0x20, 0x30, 0));
             ASSERT_EQ(f.AddDestinationDevice(DeviceID(0x11, 0x21, 0x31, 0)), kPacketOK);
         },
         {0x00, 0x01, 0x04, 0x42,                                                 //
          0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // source
          0x00, 0x00, 0x01, 0x00,                                                 // R = 0, D = 1
          0x11, 0x00, 0x21, 0x00, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // destination
          0x00, 0x00, 0x00, 0x00}},
        {"tag without addressing, extension value only",
         [](CPacket& f) {
             f.SetUp(0x0500, 7);
             ASSERT_EQ(f.SetExtensionValue(0xCAFEBABE), kPacketOK);
         },
         {0x00, 0x01, 0x20, 0x05, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xBE, 0xBA, 0xFE, 0xCA, 0x00, 0x00, 0x00, 0x00}},
        {"every block and a padded message", BuildFullFrame, kFullFrame},
        {"26-byte message padded to 28, then the next",
         [](CPacket& f) {
             f.SetUp(0x1000);
             ASSERT_EQ(f.AddMessage(new CSizedMessage(20)), kPacketOK);
             ASSERT_EQ(f.AddMessage(new CSizedMessage(0)), kPacketOK);
         },
         {0x00, 0x01, 0x00, 0x10, 0x02, 0x00, 0x00, 0x00,                          //
          0x01, 0x10, 0x00, 0x10, 0x1A, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 26 + 2 pad
          0x01, 0x10, 0x00, 0x10, 0x06, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPacket frame;
        c.build(frame);
        EXPECT_EQ(frame.GetSize(), c.expected.size());
        EXPECT_EQ(SerializeFrame(frame), c.expected);
    }
}

TEST(PacketTest, UninitialisedFrameRefusesEverything)
{
    CPacket frame;
    CSizedMessage* m = new CSizedMessage(0);
    EXPECT_EQ(frame.AddMessage(m), kPacketNotInitialised);
    delete m; // refused: still ours
    EXPECT_EQ(frame.ReserveDestinations(1), kPacketNotInitialised);
    EXPECT_EQ(frame.SetExtensionValue(1), kPacketNotInitialised);
    EXPECT_EQ(frame.SetExtensionTimestamp(1), kPacketNotInitialised);
    EXPECT_EQ(frame.GetFlags(), 0u);
}

TEST(PacketTest, DestinationListsOnlyInAddressingMode4)
{
    const struct {
        uint16_t flags;
        EPacketResult expected;
    } cases[] = {
        {0x0204, kPacketOK},
        {0x0200, kPacketNoDestinationLists}, // mode 0
        {0x0208, kPacketNoDestinationLists}, // mode 8
        {0x0214, kPacketNoDestinationLists}, // source only
        {0x0104, kPacketNoDestinationLists}, // no addressing block
    };
    for (const auto& c : cases) {
        CPacket frame;
        frame.SetUp(c.flags);
        EXPECT_EQ(frame.ReserveDestinations(2), c.expected) << std::hex << c.flags;
        EXPECT_EQ(frame.ReserveRecordingDestinations(2), c.expected) << std::hex << c.flags;
    }
    CPacket frame;
    frame.SetUp(0x0204);
    ASSERT_EQ(frame.ReserveDestinations(1), kPacketOK);
    EXPECT_EQ(frame.AddDestination(Endpoint(DeviceID(1, 1, 1, 0), 0)), kPacketOK);
    EXPECT_EQ(frame.AddDestination(Endpoint(DeviceID(2, 2, 2, 0), 0)), kPacketTooLarge); // list full
    EXPECT_EQ(frame.AddRecordingDestination(Endpoint(DeviceID(2, 2, 2, 0), 0)), kPacketTooLarge);
}

TEST(PacketTest, StaysBelow1420Bytes)
{
    // Fresh frame, addressing mode 4, no tag: 24 bytes; 24 + 12 x 116 = 1416, 24 + 12 x 117 = 1428.
    {
        CPacket frame;
        frame.SetUp(0x0204);
        EXPECT_EQ(frame.GetSize(), 24u);
        EXPECT_EQ(frame.ReserveDestinations(117), kPacketTooLarge);
        EXPECT_EQ(frame.ReserveDestinations(116), kPacketOK);
        // Reserving again replaces the list: the old unfilled entries do not count against it.
        EXPECT_EQ(frame.ReserveDestinations(116), kPacketOK);
        // The other list's reservation still does.
        EXPECT_EQ(frame.ReserveRecordingDestinations(1), kPacketTooLarge);
        // Reserved but unfilled destinations count: the frame could not take them all otherwise.
        CSizedMessage* m = new CSizedMessage(0);
        EXPECT_EQ(frame.AddMessage(m), kPacketTooLarge);
        delete m;
        for (uint32_t i = 0; i < 116; ++i)
            ASSERT_EQ(frame.AddDestination(Endpoint(DeviceID(1, 2, i + 1, 0), 0)), kPacketOK);
        EXPECT_EQ(frame.GetSize(), 1416u);
        EXPECT_EQ(SerializeFrame(frame).size(), 1416u);
    }
    // No blocks: 8 bytes. A message of m bytes takes round-up-4(8 + m): 1408 fits (1416), 1409
    // would make a frame of 1420.
    const struct {
        uint32_t messageSize;
        EPacketResult expected;
    } cases[] = {{1408, kPacketOK}, {1409, kPacketTooLarge}, {1411, kPacketTooLarge}, {1412, kPacketTooLarge}};
    for (const auto& c : cases) {
        CPacket frame;
        frame.SetUp(0x1000);
        CSizedMessage* m = new CSizedMessage(c.messageSize - CZVMessage_Generic::kHeaderSize);
        const EPacketResult r = frame.AddMessage(m);
        EXPECT_EQ(r, c.expected) << c.messageSize;
        if (r != kPacketOK)
            delete m;
        EXPECT_LT(frame.GetSize(), kMaxPacketSize);
        EXPECT_EQ(frame.GetMessageCount(), r == kPacketOK ? 1u : 0u);
    }
}

TEST(PacketTest, SizeFollowsChanges)
{
    CPacket frame;
    frame.SetUp(0x4204);
    EXPECT_EQ(frame.GetSize(), 24u);
    ASSERT_EQ(frame.ReserveRecordingDestinations(2), kPacketOK);
    ASSERT_EQ(frame.AddRecordingDestination(Endpoint(DeviceID(1, 1, 1, 0), 1)), kPacketOK);
    EXPECT_EQ(frame.GetSize(), 36u);
    ASSERT_EQ(frame.AddMessage(new CSizedMessage(1)), kPacketOK); // 7 bytes, padded to 8
    EXPECT_EQ(frame.GetSize(), 44u);
    frame.SetFlags(0x4304); // tag
    EXPECT_EQ(frame.GetSize(), 48u);
    frame.ClearMessages();
    EXPECT_EQ(frame.GetSize(), 40u);
    EXPECT_EQ(SerializeFrame(frame).size(), 40u);

    // Builders hand the message back to be filled in: growth after it was appended is counted.
    CSizedMessage* late = new CSizedMessage(0);
    ASSERT_EQ(frame.AddMessage(late), kPacketOK);
    EXPECT_EQ(frame.GetSize(), 48u);
    late->body = 30;
    EXPECT_EQ(frame.GetSize(), 76u);
    EXPECT_EQ(SerializeFrame(frame).size(), 76u);

    // Reservations and the extension after the size was measured: a list held on the heap, one
    // replaced by a smaller one, the extension block.
    ASSERT_EQ(frame.ReserveDestinations(6), kPacketOK);
    ASSERT_EQ(frame.AddDestination(Endpoint(DeviceID(2, 2, 2, 0), 2)), kPacketOK);
    EXPECT_EQ(frame.GetSize(), 88u);
    ASSERT_EQ(frame.ReserveDestinations(1), kPacketOK);
    EXPECT_EQ(frame.GetSize(), 76u);
    ASSERT_EQ(frame.AddDestination(Endpoint(DeviceID(3, 3, 3, 0), 3)), kPacketOK);
    EXPECT_EQ(frame.GetSize(), 88u);
    frame.SetFlags(0x4704); // the family carries an extension block, this frame none yet
    EXPECT_EQ(frame.GetSize(), 88u);
    ASSERT_EQ(frame.SetExtensionValue(9), kPacketOK);
    EXPECT_EQ(frame.GetSize(), 96u);
    const Bytes bytes = SerializeFrame(frame);
    ASSERT_EQ(bytes.size(), 96u);
    CPacket parsed;
    ASSERT_TRUE(parsed.ParseHeader(Received(bytes)));
    EXPECT_EQ(parsed.GetDestinations().GetAt(0), Endpoint(DeviceID(3, 3, 3, 0), 3));
    EXPECT_EQ(parsed.GetRecordingDestinations().GetAt(0), Endpoint(DeviceID(1, 1, 1, 0), 1));
    EXPECT_EQ(parsed.GetExtensionValue(), 9u);
}

TEST(PacketTest, ResetKeepsOnlyTheSource)
{
    CPacket frame;
    BuildFullFrame(frame);
    frame.Reset();
    EXPECT_EQ(frame.GetFlags(), 0u);
    EXPECT_EQ(frame.GetTag(), 0u);
    EXPECT_EQ(frame.GetMessageCount(), 0u);
    EXPECT_EQ(frame.GetFirstMessage(), nullptr);
    EXPECT_EQ(frame.GetDestinations().GetCapacity(), 0u);
    EXPECT_EQ(frame.GetExtensionBits(), 0u);
    EXPECT_EQ(frame.GetSource(), Endpoint(DeviceID(1, 2, 3, 0), 5));
}

TEST(PacketTest, GetBufferOfBuiltAndReceivedFrames)
{
    CPacket frame;
    BuildFullFrame(frame);
    CRefCountedBuffer* first = frame.GetBuffer();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetRefCount(), 2u); // the frame keeps one
    EXPECT_EQ(ToBytes(first), kFullFrame);
    CRefCountedBuffer* again = frame.GetBuffer();
    EXPECT_EQ(again, first); // unchanged frame: serialised once
    again->Release();
    CPacketIterator walk(frame); // the frame's own buffer can be walked like a received one
    ASSERT_TRUE(walk.IsValid());
    EXPECT_EQ(walk.GetCode(), kGenericReplyCode);
    EXPECT_EQ(walk.GetMessage(), first->GetData() + 68);

    // A change makes the next call serialise the changed frame.
    frame.SetTag(0x01020304);
    EXPECT_EQ(first->GetRefCount(), 1u);
    CRefCountedBuffer* changed = frame.GetBuffer();
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->GetData()[4], 0x04);
    EXPECT_EQ(first->Release(), 0u);
    changed->Release();

    CPacket received;
    CRefCountedBuffer* in = Received(kFullFrame);
    ASSERT_TRUE(received.ParseHeader(in));
    CRefCountedBuffer* copy = received.GetBuffer();
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, in);
    EXPECT_EQ(ToBytes(copy), kFullFrame);
    copy->Release();
}

// A sender's reusable buffer: the same bytes as a fresh one, written again only once every other
// holder has let go, and a buffer of the frame's own size while the kept one is held elsewhere.
TEST(ReusableFrameBufferTest, SerialisesIntoTheKeptBufferOnlyWhenNoOneElseHoldsIt)
{
    CPacket frame;
    BuildFullFrame(frame);
    CReusableFrameBuffer reusable;

    CRefCountedBuffer* first = frame.Serialize(reusable);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(reusable.LastWasReused());
    EXPECT_EQ(ToBytes(first), kFullFrame);
    EXPECT_EQ(first->GetRefCount(), 2u); // the caller's and the kept reference

    // Held by a receiver: the next frame gets its own buffer and the first keeps its bytes.
    frame.SetTag(0x01020304);
    CRefCountedBuffer* second = frame.Serialize(reusable);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(reusable.LastWasReused());
    EXPECT_NE(second, first);
    EXPECT_EQ(second->GetSize(), uint32_t(kFullFrame.size()));
    EXPECT_EQ(ToBytes(first), kFullFrame);
    Bytes changed = kFullFrame;
    changed[4] = 0x04;
    changed[5] = 0x03;
    changed[6] = 0x02;
    changed[7] = 0x01;
    EXPECT_EQ(ToBytes(second), changed);
    EXPECT_EQ(second->Release(), 0u);

    // Released: the kept buffer carries the next frame, sized to it.
    EXPECT_EQ(first->Release(), 1u);
    CPacket small;
    small.SetUp(0x4200);
    ASSERT_EQ(small.AddMessage(new CZVMessage_Generic_Reply(kGenericReplyCode, 1, DeviceID(), 2)), kPacketOK);
    CRefCountedBuffer* third = small.Serialize(reusable);
    ASSERT_NE(third, nullptr);
    EXPECT_TRUE(reusable.LastWasReused());
    EXPECT_EQ(third, first);
    EXPECT_EQ(ToBytes(third), SerializeFrame(small));
    third->Release();

    // Sizes outside a frame's range are refused; a made buffer never grows past what it was made with.
    EXPECT_EQ(reusable.Take(0), nullptr);
    EXPECT_EQ(reusable.Take(kMaxPacketSize + 1), nullptr);
    CRefCountedBuffer* exact = CRefCountedBuffer::Create(8);
    EXPECT_FALSE(exact->SetSize(9));
    EXPECT_TRUE(exact->SetSize(4));
    EXPECT_EQ(exact->GetSize(), 4u);
    exact->Release();
    CRefCountedBuffer* heap = new CRefCountedBuffer();
    ASSERT_TRUE(heap->Allocate(8));
    EXPECT_FALSE(heap->SetSize(4)); // only buffers made in one allocation change size
    heap->Release();
}

// --------------------------------------------------------------------------------------------
// Parsing

TEST(PacketParseTest, TheExtensionFlagAloneTravelsInTheExtensionByte)
{
    CPacket frame;
    EXPECT_EQ(frame.SetExtensionFlag(), kPacketNotInitialised);
    frame.SetUp(0x3784, 0);
    frame.SetSource(Endpoint(DeviceID(1, 2, 3, 0), 5));
    ASSERT_EQ(frame.SetExtensionFlag(), kPacketOK);
    EXPECT_EQ(frame.GetFlags() & kPacketFlagExtensionSet, kPacketFlagExtensionSet);
    const Bytes bytes = SerializeFrame(frame);
    CPacket parsed;
    ASSERT_TRUE(parsed.ParseHeader(Received(bytes)));
    EXPECT_EQ(parsed.GetExtensionBits(), kPacketExtensionFlag);
    EXPECT_EQ(parsed.GetExtensionValue(), 0u);
}

TEST(PacketParseTest, ReadsEveryBlock)
{
    CPacket frame;
    ASSERT_TRUE(frame.ParseHeader(Received(kFullFrame)));
    EXPECT_EQ(frame.GetFlags(), 0x3724u);
    EXPECT_EQ(frame.GetTag(), 0xA1B2C3D4u);
    EXPECT_EQ(frame.GetSource(), Endpoint(DeviceID(1, 2, 3, 0), 5));
    ASSERT_EQ(frame.GetRecordingDestinations().GetCount(), 1u);
    EXPECT_EQ(frame.GetRecordingDestinations().GetAt(0), Endpoint(DeviceID(4, 5, 6, 7), 8));
    ASSERT_EQ(frame.GetDestinations().GetCount(), 1u);
    EXPECT_EQ(frame.GetDestinations().GetAt(0), Endpoint(DeviceID(9, 10, 11, 0), 0));
    EXPECT_EQ(frame.GetDestinations().GetAt(0).disabled, 0u);
    EXPECT_EQ(frame.GetExtensionBits(), 3u);
    EXPECT_EQ(frame.GetExtensionValue(), 0x11223344u);
    EXPECT_EQ(frame.GetTimestamp(), 0x0102030405060708ull);
    EXPECT_EQ(frame.GetMessageCount(), 1u);
    EXPECT_EQ(frame.GetMessageCursor(), frame.GetAttachedBuffer()->GetData() + 68);

    ASSERT_TRUE(frame.ParseMessages());
    auto* reply = dynamic_cast<CZVMessage_Generic_Reply*>(frame.GetFirstMessage());
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->code, kGenericReplyCode);
    EXPECT_EQ(reply->length, 19u);
    EXPECT_EQ(reply->transactionId, 0x0BEEu);
    EXPECT_EQ(reply->device, DeviceID(0x0102, 0x0304, 0x05060708, 0x090A));
    EXPECT_EQ(reply->status, 0x7Fu);

    // The parsed frame serialises back to the same bytes.
    EXPECT_EQ(SerializeFrame(frame), kFullFrame);
}

TEST(PacketParseTest, StepsByDeclaredLength)
{
    CPacket frame;
    ASSERT_TRUE(frame.ParseHeader(Received(kStepFrame)));
    ASSERT_TRUE(frame.ParseMessages());
    ASSERT_EQ(frame.GetMessages().GetCount(), 2u);
    auto* first = static_cast<CZVMessage_Generic_Reply*>(frame.GetFirstMessage());
    auto* second = static_cast<CZVMessage_Generic_Reply*>(CMessageList::Next(first));
    EXPECT_EQ(first->length, 26u);
    EXPECT_EQ(first->status, 0x11u);
    EXPECT_EQ(second->transactionId, 2u);
    EXPECT_EQ(second->status, 0x55u);

    const uint8_t* base = frame.GetAttachedBuffer()->GetData();
    std::vector<std::pair<size_t, uint16_t>> walked;
    for (CPacketIterator it(frame); it.IsValid(); it.Advance()) {
        EXPECT_EQ(it.GetCode(), kGenericReplyCode);
        walked.emplace_back(size_t(it.GetMessage() - base), it.GetLength());
        CZVMessage_Generic_Reply read;
        EXPECT_TRUE(it.ReadMessage(read));
    }
    EXPECT_EQ(walked, (std::vector<std::pair<size_t, uint16_t>>{{8, 26}, {36, 19}}));
}

TEST(PacketParseTest, RefusesMalformedFrames)
{
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"three bytes", {0x00, 0x01, 0x00}},
        {"tag announced, cut", {0x00, 0x01, 0x00, 0x01, 0xAA, 0xBB}},
        {"source cut", {0x00, 0x01, 0x10, 0x02, 1, 0, 2, 0, 3, 0, 0, 0}},
        {"5 destinations, 40 bytes behind the count",
         [] {
             Bytes b = {0x00, 0x01, 0x04, 0x02, 1, 0, 2, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x05, 0x00};
             b.resize(b.size() + 40, 0);
             return b;
         }()},
        {"recording count beyond the buffer", {0x00, 0x01, 0x04, 0x02, 1, 0, 2, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}},
        {"timestamp announced, cut", {0x00, 0x01, 0x20, 0x04, 0x02, 0x00, 0x00, 0x00, 1, 2, 3, 4}},
        {"count word without its reserved word", {0x00, 0x01, 0x00, 0x10, 0x00, 0x00}},
        {"no count word", {0x00, 0x01, 0x00, 0x10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRefCountedBuffer* b = Received(c.bytes);
        b->AddRef(); // keep it to see that the frame releases its reference exactly once
        CPacket frame;
        EXPECT_FALSE(frame.ParseHeader(b));
        EXPECT_EQ(b->GetRefCount(), 1u);
        EXPECT_EQ(frame.GetAttachedBuffer(), nullptr);
        EXPECT_EQ(frame.GetFlags(), 0u);
        EXPECT_FALSE(frame.ParseMessages());
        CPacketIterator it(frame);
        EXPECT_FALSE(it.IsValid());
        b->Release();
    }
    CPacket frame;
    EXPECT_FALSE(frame.ParseHeader(nullptr));
}

TEST(PacketParseTest, RefusesBadMessages)
{
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"unlisted code", {0x00, 0x01, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0, 0}},
        {"length below the header", {0x00, 0x01, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0xF2, 0x42, 0x02, 0x10, 0x05, 0x00, 0, 0}},
        {"length shorter than the reader needs",
         {0x00, 0x01, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0xF2, 0x42, 0x02, 0x10, 0x12, 0x00, //
          1, 0, 1, 0, 2, 0, 3, 0, 0, 0, 0, 0, 0x11, 0, 0, 0}},
        {"more messages announced than present",
         [] {
             Bytes b = kStepFrame;
             b[4] = 3;
             return b;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPacket frame;
        ASSERT_TRUE(frame.ParseHeader(Received(c.bytes)));
        EXPECT_FALSE(frame.ParseMessages());
    }
    // The iterator ends the walk at a message that does not fit, and reads no further than the
    // declared length.
    CPacket frame;
    ASSERT_TRUE(frame.ParseHeader(Received(cases[3].bytes)));
    CPacketIterator it(frame);
    int seen = 0;
    for (; it.IsValid(); it.Advance())
        ++seen;
    EXPECT_EQ(seen, 2);
    EXPECT_TRUE(it.IsTruncated());

    CPacket shortLength;
    ASSERT_TRUE(shortLength.ParseHeader(Received(cases[2].bytes)));
    CPacketIterator it2(shortLength);
    ASSERT_TRUE(it2.IsValid());
    CZVMessage_Generic_Reply reply;
    EXPECT_FALSE(it2.ReadMessage(reply));
}

// Every truncation of a valid frame fails cleanly: the header parse fails, or the message parse
// and the walk stop, and nothing is read outside the (exactly sized) buffer.
TEST(PacketParseTest, EveryTruncationFailsCleanly)
{
    struct Case {
        const Bytes* bytes;
        size_t messageAreaStart;
        size_t lastMessageEnd;
    };
    const Case cases[] = {{&kFullFrame, 68, kFullFrameMessageEnd}, {&kStepFrame, 8, 55}};
    for (const Case& c : cases) {
        for (size_t n = 0; n < c.bytes->size(); ++n) {
            SCOPED_TRACE(n);
            CPacket frame;
            const bool header = frame.ParseHeader(Received(Bytes(c.bytes->begin(), c.bytes->begin() + n)));
            EXPECT_EQ(header, n >= c.messageAreaStart);
            const bool whole = n >= c.lastMessageEnd;
            EXPECT_EQ(frame.ParseMessages(), header && whole);
            CPacketIterator it(frame);
            while (it.IsValid()) {
                CZVMessage_Generic_Reply reply;
                it.ReadMessage(reply);
                it.Advance();
            }
            EXPECT_EQ(it.IsTruncated(), header && !whole);
        }
    }
}

// The routing shortcut reads a frame's one destination only where the full parse would accept the
// header and find the same tag and destination; every other shape, and every truncation, is left
// to the full parse.
TEST(PacketParseTest, PeekSingleDestinationAgreesWithTheFullParse)
{
    auto directed = [](uint16_t extraFlags, uint32_t tag, uint32_t destinations, uint32_t recording) {
        CPacket frame;
        frame.SetUp(uint16_t(0x3700 | kPacketFlagAddressing | kPacketAddressingMode4 | extraFlags), tag);
        frame.SetSource(Endpoint(DeviceID(1, 2, 3, 4), 5));
        EXPECT_EQ(frame.ReserveRecordingDestinations(recording), kPacketOK);
        for (uint32_t i = 0; i < recording; ++i)
            EXPECT_EQ(frame.AddRecordingDestination(Endpoint(DeviceID(7, 7, 7, i), 1)), kPacketOK);
        EXPECT_EQ(frame.ReserveDestinations(destinations), kPacketOK);
        for (uint32_t i = 0; i < destinations; ++i)
            EXPECT_EQ(frame.AddDestination(Endpoint(DeviceID(9, 10, 11 + i, 12), uint16_t(0x0D0E + i))), kPacketOK);
        EXPECT_EQ(frame.AddMessage(new CZVMessage_Generic_Reply(kGenericReplyCode, 1, DeviceID(1, 1, 1, 1), 0)),
                  kPacketOK);
        return SerializeFrame(frame);
    };
    struct Case {
        const char* name;
        Bytes bytes;
        bool peeked; // when whole
    };
    Bytes serviceMode = directed(0, 0, 1, 0);
    serviceMode[2] &= uint8_t(~kPacketAddressingModeMask); // mode 0 keeps the same layout
    Bytes noAddressing = directed(0, 0, 1, 0);
    noAddressing[3] &= uint8_t(~(kPacketFlagAddressing >> 8)); // flags are little-endian
    const std::vector<Case> cases = {
        {"one destination", directed(0, 0, 1, 0), true},
        {"one destination and a tag", directed(kPacketFlagTag, 0xA1B2C3D4, 1, 0), true},
        {"two destinations", directed(0, 0, 2, 0), false},
        {"no destination", directed(0, 0, 0, 0), false},
        {"a recording destination", directed(0, 0, 1, 1), false},
        {"service mode", serviceMode, false},
        {"no addressing block", noAddressing, false},
        {"every block", kFullFrame, false},
    };
    for (const Case& c : cases) {
        for (size_t n = 0; n <= c.bytes.size(); ++n) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " bytes");
            const Bytes cut(c.bytes.begin(), c.bytes.begin() + n);
            uint32_t tag = 0x55555555;
            Endpoint destination;
            const bool peeked = CPacket::PeekSingleDestination(cut.data(), uint32_t(n), tag, destination);
            CPacket frame;
            const bool parsed = frame.ParseHeader(Received(cut));
            if (n == c.bytes.size()) {
                EXPECT_EQ(peeked, c.peeked);
            }
            if (!peeked) {
                EXPECT_EQ(tag, 0x55555555u); // untouched
                continue;
            }
            ASSERT_TRUE(parsed);
            ASSERT_EQ(frame.GetDestinations().GetCount(), 1u);
            EXPECT_EQ(frame.GetRecordingDestinations().GetCount(), 0u);
            EXPECT_EQ(tag, frame.GetTag());
            EXPECT_EQ(Endpoint::Compare(destination, frame.GetDestinations().GetAt(0)), 0);
            EXPECT_EQ(destination.port, frame.GetDestinations().GetAt(0).port);
        }
    }
    uint32_t tag = 0;
    Endpoint destination;
    EXPECT_FALSE(CPacket::PeekSingleDestination(nullptr, 64, tag, destination));
}
