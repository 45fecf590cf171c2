/*
 * Checks the message layer's byte layout. Incoming frames decode an eight-byte header and then
 * read the payload in order. Outgoing messages of fixed capacity append little-endian fields after
 * a reserved header slot, and WriteHeader fills that slot last. Each write or read either succeeds
 * whole or returns false, so the tests check both the flag and the exact bytes. Identifiers are
 * written and then decoded from the same buffer, so both directions must agree.
 */
#include "linkserver/framing/LinkMessages.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ZRS;
using Bytes = std::vector<uint8_t>;

namespace {

// Returns the payload written so far, from the end of the header slot to the current length.
Bytes Contents(const COutgoingZRMessage& m) { return Bytes(m.GetData() + kZRHeaderSize, m.GetData() + m.GetLength()); }

TEST(LinkMessagesTest, HeaderDecodeNeedsEightBytes)
{
    const Bytes frame = {0x78, 0x56, 0x34, 0x12, 0x01, 0x86, 0xCD, 0xAB, 0x55};
    CIncomingZRMessage in;
    // Seven bytes fall short of the header; with nine bytes, the ninth becomes a one-byte payload.
    EXPECT_FALSE(in.Decode(frame.data(), 7));
    ASSERT_TRUE(in.Decode(frame.data(), 9));
    // Header fields are little-endian, so bytes 78 56 34 12 give handle 0x12345678, and bytes 4–5
    // and 6–7 give the id and word the same way.
    EXPECT_EQ(in.GetHandle(), 0x12345678u);
    EXPECT_EQ(in.GetId(), 0x8601);
    EXPECT_EQ(in.GetWord(), 0xABCD);
    EXPECT_EQ(in.GetPayloadLength(), 1u);
    EXPECT_EQ(in.GetPayload()[0], 0x55);
}

TEST(LinkMessagesTest, TextsMustEndInsideThePayload)
{
    const Bytes frame = {0, 0, 0, 0, 0, 0x80, 0, 0, 'a', 'b', 0, 0, 'c'};
    CIncomingZRMessage in;
    ASSERT_TRUE(in.Decode(frame.data(), uint32_t(frame.size())));
    const char* text = nullptr;
    uint32_t length = 99;
    // The returned length leaves out the terminating zero, and the lone zero after "ab" reads as
    // an empty text.
    ASSERT_TRUE(in.ReadText(text, length));
    EXPECT_EQ(std::string(text, length), "ab");
    ASSERT_TRUE(in.ReadText(text, length));
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(in.ReadText(text, length)); // "c" has no zero byte
    // A single failed text read puts the whole reader into the failed state.
    EXPECT_FALSE(in.Reader().ok());
}

TEST(LinkMessagesTest, TextsAreCutToTheRoomLeftAndStillEndInZero)
{
    struct Case {
        uint32_t room;
        const char* text;
        Bytes written;
        bool whole;
    };
    // room is the payload capacity. WriteText keeps at most room - 1 characters so the zero still
    // fits, and it returns true only if the text and its zero both fit. Room 4 holds "abc" and the
    // zero exactly, room 3 keeps "ab", room 1 keeps only the zero, and room 0 writes nothing. A
    // null text of length 0 writes a lone zero.
    const Case cases[] = {
        {10, "abc", {'a', 'b', 'c', 0}, true}, {4, "abc", {'a', 'b', 'c', 0}, true},
        {3, "abc", {'a', 'b', 0}, false},      {1, "abc", {0}, false},
        {0, "abc", {}, false},                 {5, nullptr, {0}, true},
    };
    for (const Case& c : cases) {
        COutgoingZRMessage* m = COutgoingZRMessage::Create(kZRHeaderSize + c.room);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->WriteText(c.text, c.text ? 3 : 0), c.whole);
        EXPECT_EQ(Contents(*m), c.written);
        m->Release();
    }
    EXPECT_EQ(COutgoingZRMessage::Create(7), nullptr);
}

TEST(LinkMessagesTest, WritesStopAtTheCapacity)
{
    COutgoingZRMessage* m = COutgoingZRMessage::Create(kZRHeaderSize + 7);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->WriteU32(0x11223344));
    // One u32 leaves 3 of the 7 bytes, which is too few for another, and a failed write adds
    // nothing.
    EXPECT_FALSE(m->WriteU32(1));
    EXPECT_TRUE(m->WriteU16(0x5566));
    EXPECT_FALSE(m->WriteU16(1));
    EXPECT_TRUE(m->WriteU8(0x77));
    EXPECT_FALSE(m->WriteU8(1));
    EXPECT_EQ(Contents(*m), (Bytes{0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x77}));
    // The header goes into the reserved first eight bytes after the payload is written, and the
    // payload stays in place.
    m->WriteHeader(0x01020304, 0x8601, 0x0305);
    EXPECT_EQ(Bytes(m->GetData(), m->GetData() + 8), (Bytes{4, 3, 2, 1, 0x01, 0x86, 0x05, 0x03}));
    m->Release();
}

TEST(LinkMessagesTest, IdentifierLinkForms)
{
    const ZVNS::DeviceID device(0x0102, 0x0304, 0x05060708, 0x090A);
    ZVNS::ControllerID controller;
    controller.words[0] = 0x1111;
    controller.words[1] = 0x2222;
    controller.words[2] = 0x3333;
    ZVNS::ParameterID parameter;
    parameter.kind = 0x00000004;
    parameter.inputIndex = 0x4455;
    parameter.number = 0x6677;
    parameter.item = 0x8899;

    // The capacity is 46 = 10 + 10 + 12 + 6 + 8, one term per identifier form, so the buffer ends
    // exactly full.
    COutgoingZRMessage* m = COutgoingZRMessage::Create(kZRHeaderSize + 46);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->WriteDeviceID(device));
    ASSERT_TRUE(m->WriteWordReversedDeviceID(device));
    ASSERT_TRUE(m->WriteEndpoint(ZVNS::Endpoint(device, 0x8001)));
    ASSERT_TRUE(m->WriteControllerID(controller));
    ASSERT_TRUE(m->WriteParameterID(parameter));
    // The word-reversed form puts the 32-bit field first, high word first, then the two leading
    // 16-bit fields in swapped order. The controller puts words[1] before words[0]. The parameter
    // carries inputIndex, only the low 16 bits of kind, then number and item.
    const Bytes expected = {
        0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x0A, 0x09,             // device identifier
        0x06, 0x05, 0x08, 0x07, 0x04, 0x03, 0x02, 0x01, 0x0A, 0x09,             // word-reversed
        0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x0A, 0x09, 0x01, 0x80, // endpoint
        0x22, 0x22, 0x11, 0x11, 0x33, 0x33,                                     // controller
        0x55, 0x44, 0x04, 0x00, 0x77, 0x66, 0x99, 0x88,                         // parameter
    };
    EXPECT_EQ(Contents(*m), expected);
    EXPECT_FALSE(m->WriteDeviceID(device)); // full

    CIncomingZRMessage in;
    ASSERT_TRUE(in.Decode(m->GetData(), m->GetLength()));
    ZVNS::DeviceID a, b;
    ZVNS::Endpoint e;
    ZVNS::ControllerID c;
    ZVNS::ParameterID p;
    p.kind = 0xFFFF0000; // the high half is not carried: it reads as 0
    EXPECT_TRUE(in.ReadDeviceID(a) && in.ReadWordReversedDeviceID(b) && in.ReadEndpoint(e) &&
                in.ReadControllerID(c) && in.ReadParameterID(p));
    EXPECT_EQ(a, device);
    // The word-reversed read undoes the reordering and gives back the same identifier.
    EXPECT_EQ(b, device);
    EXPECT_EQ(e.device, device);
    EXPECT_EQ(e.port, 0x8001);
    EXPECT_EQ(c.words[0], 0x1111);
    EXPECT_EQ(c.words[1], 0x2222);
    EXPECT_EQ(c.words[2], 0x3333);
    EXPECT_EQ(p.kind, 4u);
    EXPECT_EQ(p.inputIndex, 0x4455);
    EXPECT_EQ(p.item, 0x8899);
    EXPECT_FALSE(in.ReadDeviceID(a)); // nothing left
    m->Release();
}

} // namespace
