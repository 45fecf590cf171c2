// The direct reader of application frames against the general parse (CPacket::ParseHeader and
// ParseMessages): the same frames accepted and refused, the same header fields and records.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "protocol/wire/EventFrameReader.h"
#include "protocol/wire/EventFrameWriter.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/Packet.h"
#include "tests/support/EventFrames.h"
#include "protocol/wire/WireCodec.h"

using namespace ZVG;
using namespace ZTest;
using ZVNS::DeviceID;
using ZVNS::Endpoint;

namespace {

// One test frame: its flags, the number of recording and plain destinations, the extension bits,
// and one payload length per record. The default is a single 12-byte event to one destination.
struct SFrame {
    uint16_t flags = kAppFlags;
    uint16_t recording = 0;
    uint16_t destinations = 1;
    uint8_t extensionBits = 0;
    std::vector<uint32_t> payloads{12};
};

// Writes the frame with CEventFrameWriter into a fresh reusable buffer and copies its bytes out.
// Recording destinations use EndpointAt(100 + i), so they never match plain ones at EndpointAt(i).
Bytes Write(const SFrame& f)
{
    std::vector<Endpoint> recording, destinations;
    for (uint32_t i = 0; i < f.recording; ++i)
        recording.push_back(EndpointAt(100 + i));
    for (uint32_t i = 0; i < f.destinations; ++i)
        destinations.push_back(EndpointAt(i));
    SEventFrameHeader h;
    // The extension-set flag is added only when some extension bit is given.
    h.flags = uint16_t(f.flags | (f.extensionBits ? kPacketFlagExtensionSet : 0));
    h.tag = 0xA1B2C3D4;
    h.source = Endpoint(DeviceID(0x10, 0x20, 0x12345678, 0), 3);
    h.recordingDestinations = recording.data();
    h.recordingCount = f.recording;
    h.destinations = destinations.data();
    h.destinationCount = f.destinations;
    h.extensionBits = f.extensionBits;
    h.extensionValue = 0x11223344;
    h.timestamp = 0x0102030405060708ull;
    CReusableFrameBuffer reusable;
    CEventFrameWriter writer(reusable);
    EXPECT_EQ(writer.Begin(h), kPacketOK);
    for (uint32_t r = 0; r < f.payloads.size(); ++r) {
        // Record codes count up from 0x41, and payload bytes follow r * 31 + i * 7 + 1, so a
        // record read at the wrong offset shows up as wrong bytes.
        uint8_t* p = writer.AddEvent(uint8_t(0x41 + r), f.payloads[r]);
        EXPECT_NE(p, nullptr);
        for (uint32_t i = 0; p && i < f.payloads[r]; ++i)
            p[i] = uint8_t(r * 31 + i * 7 + 1);
    }
    // The bytes are copied before the writer's reference is released.
    CRefCountedBuffer* b = writer.Finish();
    Bytes out(b->GetData(), b->GetData() + b->GetSize());
    b->Release();
    return out;
}

// Parses the bytes both ways and checks that they agree; answers the reader's result.
int ParseBothWays(const Bytes& bytes)
{
    // Exact-size copies, so that a read past the end is the sanitizer's to see.
    CRefCountedBuffer* b = CRefCountedBuffer::Create(uint32_t(bytes.size()));
    // An empty frame skips the copy. The reader is then handed a null pointer with size 0, which
    // exercises its empty case.
    if (!bytes.empty())
        std::memcpy(b->GetData(), bytes.data(), bytes.size());
    CPacket general;
    b->AddRef(); // the general parse takes one reference over, the reader reads under the other
    // The header result is kept apart from the message result because kEventFrameOther is checked
    // against the header alone.
    const bool headerOk = general.ParseHeader(b);
    const bool generalOk = headerOk && general.ParseMessages();

    CEventFrameReader reader;
    const int result = reader.Parse(b->GetSize() ? b->GetData() : nullptr, b->GetSize());
    switch (result) {
    // A refusal by the reader must match a failure of the general parse, in either its header or
    // its messages.
    case kEventFrameMalformed:
        EXPECT_FALSE(generalOk);
        break;
    case kEventFrameOther:
        // Only a record of another family makes the reader step aside, after a sound header.
        EXPECT_TRUE(headerOk);
        break;
    case kEventFrameOK: {
        EXPECT_TRUE(generalOk);
        // Past a failed general parse its accessors hold nothing to compare.
        if (!generalOk)
            break;
        EXPECT_EQ(reader.GetFlags(), general.GetFlags());
        EXPECT_EQ(reader.GetTag(), general.GetTag());
        EXPECT_EQ(reader.GetSource(), general.GetSource());
        EXPECT_EQ(reader.GetExtensionBits(), general.GetExtensionBits());
        EXPECT_EQ(reader.GetExtensionValue(), general.GetExtensionValue());
        EXPECT_EQ(reader.GetTimestamp(), general.GetTimestamp());
        EXPECT_EQ(reader.GetDestinationCount(), general.GetDestinations().GetCount());
        for (uint16_t i = 0; i < reader.GetDestinationCount(); ++i)
            EXPECT_EQ(reader.GetDestination(i), general.GetDestinations().GetAt(i));
        EXPECT_EQ(reader.GetRecordingCount(), general.GetRecordingDestinations().GetCount());
        for (uint16_t i = 0; i < reader.GetRecordingCount(); ++i)
            EXPECT_EQ(reader.GetRecordingDestination(i), general.GetRecordingDestinations().GetAt(i));
        EXPECT_EQ(reader.GetRecordCount(), general.GetMessageCount());
        SEventRecord r;
        // Walks the general parse's message list in order alongside reader.Next. Every message
        // must be an application event, and the reader must produce a record for each one.
        for (CZVMessage_Generic* m = general.GetFirstMessage(); m; m = CMessageList::Next(m)) {
            auto* event = dynamic_cast<CZVMessage_APP_Generic*>(m);
            if (!event || !reader.Next(r)) {
                ADD_FAILURE() << "the general parse has a record the reader has not";
                break;
            }
            EXPECT_EQ(r.code, event->code);
            EXPECT_EQ(r.length, event->length);
            EXPECT_EQ(r.payloadLength, event->GetPayloadLength());
            EXPECT_EQ(r.payload, event->GetPayload()); // the same bytes in the same buffer
        }
        // Once the general list ends, the reader must have no record left.
        EXPECT_FALSE(reader.Next(r));
        break;
    }
    default:
        ADD_FAILURE() << "unknown result " << result;
    }
    b->Release();
    return result;
}

// Byte edits on a written frame.
void PutU16At(Bytes& b, size_t offset, uint16_t v) { StoreU16(b.data() + offset, v); }

// Offset of the record count in a frame written with Write: header 4, tag 4, source 12, two list
// counts and the entries, padding; then the extension block.
size_t CountOffset(const SFrame& f)
{
    // Header and tag take 8 bytes, the source 12, and the two list counts 2 each. Every entry adds
    // 12. For the frame in the refusal test (one recording and two plain destinations) this is 8 +
    // 12 + 4 + 36 = 60.
    size_t n = 8 + 12 + 4 + 12 * size_t(f.recording + f.destinations);
    // Rounds up to a 4-byte boundary.
    n = (n + 3) & ~size_t(3);
    // The extension block is a 4-byte word, followed by 4 bytes for the value and 8 for the
    // timestamp, each only when its bit is set. For the refusal test's frame this gives 60 + 4 + 4
    // = 68.
    if (f.extensionBits)
        n += 4 + ((f.extensionBits & kPacketExtensionValue) ? 4 : 0) +
             ((f.extensionBits & kPacketExtensionTimestamp) ? 8 : 0);
    return n;
}

} // namespace

TEST(EventFrameReaderTest, ReadsWhatTheGeneralParseReads)
{
    // The fields run in SFrame order: flags, recording count, destination count, extension bits,
    // payload lengths.
    const std::vector<std::pair<const char*, SFrame>> cases = {
        {"one event, one destination", {}},
        {"recording and plain destinations", {kAppFlags, 2, 3, 0, {18, 18}}},
        {"extension value and timestamp", {kAppFlags, 0, 1, kPacketExtensionValue | kPacketExtensionTimestamp, {18}}},
        {"extension flag alone", {kAppFlags, 0, 1, kPacketExtensionFlag, {6}}},
        {"payload sizes around the padding", {kAppFlags, 0, 2, 0, {1, 2, 3, 4, 5, 33}}},
        {"no records", {kAppFlags, 0, 1, 0, {}}},
        {"source only", {0x3714, 0, 0, 0, {11}}},
        {"no tag, no addressing", {0x3000, 0, 0, 0, {3, 3}}},
        {"36 destinations", {kAppFlags, 0, 36, 0, {12}}},
        {"largest record", {kAppFlags, 0, 1, 0, {1300}}},
    };
    for (const auto& [name, frame] : cases) {
        SCOPED_TRACE(name);
        const Bytes bytes = Write(frame);
        EXPECT_EQ(ParseBothWays(bytes), kEventFrameOK);
        CEventFrameReader reader;
        // ParseBothWays compares the two parses with each other; this second pass checks the codes
        // and payload bytes against what Write put in.
        ASSERT_EQ(reader.Parse(bytes.data(), uint32_t(bytes.size())), kEventFrameOK);
        ASSERT_EQ(reader.GetRecordCount(), frame.payloads.size());
        // Payload bytes as written, record by record.
        SEventRecord r;
        for (uint32_t k = 0; k < frame.payloads.size(); ++k) {
            ASSERT_TRUE(reader.Next(r));
            EXPECT_EQ(r.GetNumber(), 0x41 + k);
            ASSERT_EQ(r.payloadLength, frame.payloads[k]);
            for (uint32_t i = 0; i < r.payloadLength; ++i)
                ASSERT_EQ(r.payload[i], uint8_t(k * 31 + i * 7 + 1));
        }
    }
}

TEST(EventFrameReaderTest, RefusesWhatTheGeneralParseRefuses)
{
    // One recording destination, two plain ones, an extension value, and records of 10 and 18
    // bytes. From this frame, count = 68, first = 72 and second = 92.
    const SFrame two{kAppFlags, 1, 2, kPacketExtensionValue, {10, 18}};
    const size_t count = CountOffset(two);
    const size_t first = count + 4;   // the first record
    const size_t second = first + 20; // 8 + 10 rounded up
    struct SEdit {
        const char* name;
        std::function<void(Bytes&)> edit;
        int expected;
    };
    // Within a record, offset +4 holds the declared length and +6 the payload length. Offset 20 is
    // the recording count, and 34 is the destination count, which follows the one 12-byte
    // recording entry. Cutting the frame to count - 2 loses part of the extension value, and count
    // - 8 is the first byte of the extension block, where its bits sit.
    const std::vector<SEdit> edits = {
        {"more records counted than present", [&](Bytes& b) { PutU16At(b, count, 3); }, kEventFrameMalformed},
        {"fewer records counted: the rest is ignored", [&](Bytes& b) { PutU16At(b, count, 1); }, kEventFrameOK},
        {"declared length below a message header", [&](Bytes& b) { PutU16At(b, first + 4, 5); }, kEventFrameMalformed},
        {"declared length too short for an event", [&](Bytes& b) { PutU16At(b, first + 4, 7); }, kEventFrameMalformed},
        {"declared length past the end", [&](Bytes& b) { PutU16At(b, second + 4, 29); }, kEventFrameMalformed},
        {"payload longer than its record", [&](Bytes& b) { PutU16At(b, first + 6, 11); }, kEventFrameMalformed},
        {"shorter declared length steps over the rest", [&](Bytes& b) { PutU16At(b, first + 4, 8); PutU16At(b, first + 6, 0); },
         kEventFrameMalformed},
        {"recording list longer than the frame", [&](Bytes& b) { PutU16At(b, 20, 200); }, kEventFrameMalformed},
        {"destination list longer than the frame", [&](Bytes& b) { PutU16At(b, 34, 0xFFFF); }, kEventFrameMalformed},
        {"extension fields missing", [&](Bytes& b) { b.resize(count - 2); }, kEventFrameMalformed},
        {"timestamp claimed but not there", [&](Bytes& b) { b[count - 8] |= kPacketExtensionTimestamp; },
         kEventFrameMalformed},
        {"a network message first", [&](Bytes& b) { StoreU32(b.data() + first, 0x10004201); }, kEventFrameOther},
        {"a network message after an event", [&](Bytes& b) { StoreU32(b.data() + second, 0x10004201); },
         kEventFrameOther},
        {"a bad event before a network message",
         [&](Bytes& b) { PutU16At(b, first + 6, 11); StoreU32(b.data() + second, 0x10004201); }, kEventFrameMalformed},
        {"header only", [&](Bytes& b) { b.resize(4); }, kEventFrameMalformed},
        {"empty", [&](Bytes& b) { b.clear(); }, kEventFrameMalformed},
    };
    // Each edit starts from a freshly written frame, which must first parse as OK both ways.
    for (const SEdit& e : edits) {
        SCOPED_TRACE(e.name);
        Bytes b = Write(two);
        ASSERT_EQ(ParseBothWays(b), kEventFrameOK);
        e.edit(b);
        EXPECT_EQ(ParseBothWays(b), e.expected);
    }
}

TEST(EventFrameReaderTest, EveryCutAndEveryByteAgreesWithTheGeneralParse)
{
    // Cuts at every length, and every byte of the header and first record set to each of a few
    // values: the two parses never part ways, whatever the answer.
    const SFrame frame{kAppFlags, 1, 2, kPacketExtensionValue | kPacketExtensionTimestamp, {10, 3}};
    const Bytes whole = Write(frame);
    // Every prefix from empty to whole; ParseBothWays carries the checks itself, so the result is
    // not compared.
    for (size_t n = 0; n <= whole.size(); ++n) {
        SCOPED_TRACE(n);
        ParseBothWays(Bytes(whole.begin(), whole.begin() + ptrdiff_t(n)));
    }
    for (size_t i = 0; i < whole.size(); ++i) {
        // Six values for every byte. A disagreement between the parses fails inside ParseBothWays,
        // and an out-of-bounds read lands past the exact-size copy.
        for (uint8_t v : {uint8_t(0x00), uint8_t(0x01), uint8_t(0x07), uint8_t(0x37), uint8_t(0x80), uint8_t(0xFF)}) {
            SCOPED_TRACE(testing::Message() << "byte " << i << " = " << int(v));
            Bytes b = whole;
            b[i] = v;
            ParseBothWays(b);
        }
    }
}
