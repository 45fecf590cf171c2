// Received application frames through the direct event-frame reader, side by side with the general
// parse: the reader must accept exactly what the general parse accepts (stepping aside only for a
// record of another family), with the same header fields and the same records in the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/FuzzCheck.h"
#include "protocol/wire/EventFrameReader.h"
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
    case ZVG::kEventFrameOK:
        Check(general);
        CheckSameFrame(reader, frame);
        break;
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
