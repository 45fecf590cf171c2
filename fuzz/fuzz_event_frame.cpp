// Received application frames through the direct event-frame reader, side by side with the general
// parse: the reader must accept exactly what the general parse accepts (stepping aside only for a
// record of another family), with the same header fields and the same records in the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/FuzzCheck.h"
#include "protocol/wire/EventFrameReader.h"
#include "protocol/wire/EventFrameWriter.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/Packet.h"

namespace {

// Frames travel in Ethernet-sized pieces; larger inputs only slow the search down.
constexpr size_t kMaxInput = 4096;

using ZFuzz::Check;

void CheckSameFrame(ZVG::CEventFrameReader& reader, const ZVG::CPacket& frame)
{
    Check(reader.GetFlags() == frame.GetFlags() && reader.GetTag() == frame.GetTag());
    Check(reader.GetSource() == frame.GetSource());
    Check(reader.GetExtensionBits() == frame.GetExtensionBits() &&
          reader.GetExtensionValue() == frame.GetExtensionValue() && reader.GetTimestamp() == frame.GetTimestamp());
    const ZVG::CEndpointList& d = frame.GetDestinations();
    const ZVG::CEndpointList& r = frame.GetRecordingDestinations();
    Check(reader.GetDestinationCount() == d.GetCount() && reader.GetRecordingCount() == r.GetCount());
    for (uint16_t i = 0; i < d.GetCount(); ++i)
        Check(reader.GetDestination(i) == d.GetAt(i));
    for (uint16_t i = 0; i < r.GetCount(); ++i)
        Check(reader.GetRecordingDestination(i) == r.GetAt(i));
    Check(reader.GetRecordCount() == frame.GetMessageCount());
    ZVG::SEventRecord record;
    for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m)) {
        Check(m->GetFamily() == ZVG::kFamilyAPP);
        const auto* event = static_cast<const ZVG::CZVMessage_APP_Generic*>(m);
        Check(reader.Next(record));
        Check(record.code == event->code && record.length == event->length &&
              record.payloadLength == event->GetPayloadLength() && record.payload == event->GetPayload());
    }
    Check(!reader.Next(record));
}

// Adds the frame's records as held record bytes (as a sender gathers them), up to the first one the
// frame refuses.
void GatherRecords(ZVG::CEventFrameReader reader, ZVG::CPacket& kept)
{
    for (ZVG::SEventRecord record; reader.Next(record);) {
        uint8_t* payload = kept.AddHeldAPP_Generic(record.payloadLength, record.GetNumber());
        if (!payload)
            return;
        std::memcpy(payload, record.payload, record.payloadLength);
    }
}

// The received frame's fields and records sent again the way a sender keeps its frame: header and
// lists set up once, the records held as bytes, cleared after each write. Each write gives the
// bytes of the same frame serialised, the second one (from the kept header, into the reused buffer)
// as the first.
void CheckKeptFrameWrites(const ZVG::CEventFrameReader& reader)
{
    if (reader.GetFlags() == 0)
        return; // nothing a sender sets up
    ZVG::CPacket kept;
    kept.SetUp(reader.GetFlags(), reader.GetTag());
    kept.SetSource(reader.GetSource());
    // A frame kind without destination lists cannot be set up with them: nothing to compare.
    if (reader.GetRecordingCount() && kept.ReserveRecordingDestinations(reader.GetRecordingCount()) != ZVG::kPacketOK)
        return;
    for (uint16_t i = 0; i < reader.GetRecordingCount(); ++i)
        Check(kept.AddRecordingDestination(reader.GetRecordingDestination(i)) == ZVG::kPacketOK);
    if (reader.GetDestinationCount() && kept.ReserveDestinations(reader.GetDestinationCount()) != ZVG::kPacketOK)
        return;
    for (uint16_t i = 0; i < reader.GetDestinationCount(); ++i)
        Check(kept.AddDestination(reader.GetDestination(i)) == ZVG::kPacketOK);
    const uint8_t bits = reader.GetExtensionBits();
    if (bits & ZVG::kPacketExtensionValue)
        (void)kept.SetExtensionValue(reader.GetExtensionValue());
    if (bits & ZVG::kPacketExtensionTimestamp)
        (void)kept.SetExtensionTimestamp(reader.GetTimestamp());
    if (bits & ZVG::kPacketExtensionFlag)
        (void)kept.SetExtensionFlag();

    ZVG::CReusableFrameBuffer reusable;
    ZVG::CEventFrameWriter writer(reusable);
    for (int round = 0; round < 2; ++round) {
        GatherRecords(reader, kept);
        ZVG::CRefCountedBuffer* serialised = kept.Serialize();
        ZVG::CRefCountedBuffer* written = nullptr;
        const ZVG::EPacketResult result = writer.WriteFrame(kept, written);
        Check((result == ZVG::kPacketOK) == (serialised != nullptr && serialised->GetSize() < ZVG::kMaxPacketSize));
        if (written) {
            Check(serialised && written->GetSize() == serialised->GetSize() &&
                  std::memcmp(written->GetData(), serialised->GetData(), written->GetSize()) == 0);
            written->Release();
        }
        if (serialised)
            serialised->Release();
        kept.ClearMessages();
        Check(kept.GetMessageCount() == 0 && kept.GetHeldSize() == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    ZVG::CRefCountedBuffer* b = ZVG::CRefCountedBuffer::Create(uint32_t(size));
    if (!b)
        return 0;
    if (size)
        std::memcpy(b->GetData(), data, size);
    ZVG::CEventFrameReader reader;
    const int result = reader.Parse(size ? b->GetData() : nullptr, uint32_t(size));

    ZVG::CPacket frame; // takes the buffer over
    const bool header = frame.ParseHeader(b);
    const bool general = header && frame.ParseMessages();
    switch (result) {
    case ZVG::kEventFrameOK: {
        Check(general);
        const ZVG::CEventFrameReader again = reader;
        CheckSameFrame(reader, frame);
        CheckKeptFrameWrites(again);
        break;
    }
    case ZVG::kEventFrameMalformed:
        Check(!general);
        break;
    case ZVG::kEventFrameOther:
        Check(header);
        break;
    default:
        Check(false);
    }
    return 0;
}
