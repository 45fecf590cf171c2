/*
 * Decodes and encodes the application messages carried in APP generic records of a frame. A
 * received payload enters through CreateFromRecord or CreateFromPayload, which split the number
 * byte into direction, flow bit and kind and hand the bytes to that kind's FromPayload. Each
 * FromPayload bounds-checks the bytes with a wire reader, creates the message with a non-throwing
 * allocation, fills its fields, and only then records direction and consumed size. Sending runs
 * the other way: Serialise or SerialiseHeld asks for the payload size, reserves a record under the
 * rebuilt number byte and lets the subclass's WritePayload fill it. The core's creators build
 * outgoing messages while holding the core lock.
 */
#include "engine/messages/AppMessage.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/core/SendOptions.h"
#include "engine/core/VESKCore.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/EventFrameReader.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/WireCodec.h"

// A received message's options are relayed through the core's frame set-up.
static_assert(CSendOptions::kOptionExtensionValue == BaseAppMessage::kSendOptionExtensionValue);
static_assert(CSendOptions::kOptionTimestamp == BaseAppMessage::kSendOptionTimestamp);
// Each pair must be the same bit, so the options TakeHeaderContext builds from the BaseAppMessage
// names keep their meaning as CSendOptions bits.
static_assert(CSendOptions::kOptionFrameFlag == BaseAppMessage::kSendOptionExtensionFlag);

namespace {

// The cursor is taken by reference and advanced by each PutU16, so the caller's next write lands
// right after the words.
void WriteWords(uint8_t*& cursor, const uint16_t* words, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        ZVG::PutU16(cursor, words[i]);
}

// Callers check the reader's size with Has before calling, so these reads stay inside the payload.
void ReadWords(ZVG::CWireReader& in, uint16_t* words, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        words[i] = in.U16();
}

// The byte count read so far, which becomes the message's received flow size.
uint32_t Consumed(const uint8_t* start, const ZVG::CWireReader& in) { return uint32_t(in.cursor() - start); }

// Payload bounds from a constructor's arguments; an inverted range reads as empty.
ZVG::CWireReader ReaderOf(const uint8_t* start, const uint8_t* end)
{
    // A null start, or an end at or before start, gives a zero-length reader, so every later read
    // sees no bytes.
    return ZVG::CWireReader(start, start && end > start ? size_t(end - start) : 0);
}

// Number, item and value type of a selector or modifier built by the core.
void SetControlContent(uint16_t* words, uint16_t number, uint16_t item, uint32_t type)
{
    // An item of zero leaves the item word and its flag as they already were.
    words[AppControlWords::kNumber] = number;
    if (item != 0) {
        words[AppControlWords::kItem] = item;
        words[AppControlWords::kFlags] |= AppControlWords::kFlagItem;
    }
    uint16_t& flags = words[AppControlWords::kFlags];
    // Both relative bits are cleared first, so at most one is set afterwards, and a type that is
    // neither clamp nor wrap leaves both clear.
    flags &= uint16_t(~(AppControlWords::kFlagRelativeClamp | AppControlWords::kFlagRelativeWrap));
    if (type == CVESKCore::kAppValueTypeClamp)
        flags |= AppControlWords::kFlagRelativeClamp;
    else if (type == CVESKCore::kAppValueTypeWrap)
        flags |= AppControlWords::kFlagRelativeWrap;
}

} // namespace

// ---- BaseAppMessage ---------------------------------------------------------------------------

template <class T, class Rest>
T* BaseAppMessage::ReadWordPayload(const uint8_t* start, const uint8_t* end, CVESKCore* core, bool upstream,
                                   bool flowBit, size_t minSize, uint32_t wordCount, Rest rest)
{
    // The minimum size is checked before anything is allocated, and it must cover at least the
    // wordCount fixed words read below.
    ZVG::CWireReader in = ReaderOf(start, end);
    if (!in.Has(minSize))
        return nullptr;
    // Adopt makes the holder own the new object, so each early return below releases it; Detach at
    // the end passes that reference to the caller.
    auto message = ZVG::CRefPtr<T>::Adopt(T::Create(core));
    if (!message)
        return nullptr;
    ReadWords(in, message->words, wordCount);
    // A message the rest of the payload cannot fill goes with the holder.
    if (!rest(*message, in))
        return nullptr;
    // Direction and flow size are only set once the whole payload has been read successfully.
    message->SetUpstream(upstream);
    message->SetReceivedFlowSize(flowBit, Consumed(start, in));
    return message.Detach();
}


// Every subclass in this file passes kFlagFlowControlled, so new messages start flow-controlled
// and not upstream.
BaseAppMessage::BaseAppMessage(uint16_t typeCode, CVESKCore* core, uint8_t flags)
    : CVESKObject(kOrderShared, typeCode, core), m_flags(flags)
{
}

BaseAppMessage::~BaseAppMessage() = default;

uint8_t BaseAppMessage::GetNumberByte() const
{
    // The inverse of the split in CreateFromPayload: kind in the masked bits, with the flow and
    // upstream bits ORed on top.
    uint8_t number = uint8_t(GetAppKind() & kNumberKindMask);
    if (IsFlowControlled())
        number |= kNumberFlowControlled;
    if (IsUpstream())
        number |= kNumberUpstream;
    return number;
}

void BaseAppMessage::SetUpstream(bool upstream)
{
    // Only the upstream bit changes; every other flag bit is kept.
    m_flags = upstream ? uint8_t(m_flags | kFlagUpstream) : uint8_t(m_flags & ~kFlagUpstream);
}

void BaseAppMessage::SetFlowControlled(bool on)
{
    m_flags = on ? uint8_t(m_flags | kFlagFlowControlled) : uint8_t(m_flags & ~kFlagFlowControlled);
}

bool BaseAppMessage::Serialise(ZVG::CPacket& frame, uint16_t& size)
{
    const uint32_t payloadSize = GetPayloadSize();
    // An empty payload, or one larger than a generic record can hold, is refused before anything
    // is added to the frame.
    if (payloadSize == 0 || payloadSize > ZVG::CZVMessage_APP_Generic::kMaxPayloadSize)
        return false;
    ZVG::CZVMessage_APP_Generic* record = frame.AddAPP_Generic(payloadSize, GetNumberByte());
    if (!record)
        return false;
    WritePayload(record->GetWritablePayload());
    size = uint16_t(payloadSize);
    return true;
}

bool BaseAppMessage::SerialiseHeld(ZVG::CPacket& frame, uint16_t& size)
{
    // Unlike Serialise, no size bounds are checked here; a null return from AddHeldAPP_Generic is
    // the only failure.
    const uint32_t payloadSize = GetPayloadSize();
    uint8_t* payload = frame.AddHeldAPP_Generic(payloadSize, GetNumberByte());
    if (!payload)
        return false;
    WritePayload(payload);
    size = uint16_t(payloadSize);
    return true;
}

// Shared by the parsed packet and the event frame reader, which only need the same four accessors.
template <typename Frame>
void BaseAppMessage::TakeHeaderContext(const Frame& frame)
{
    m_source = frame.GetSource();
    const uint8_t bits = frame.GetExtensionBits();
    uint16_t options = 0;
    if (bits & kFrameExtensionFlag)
        options |= kSendOptionExtensionFlag;
    if (bits & ZVG::kPacketExtensionValue) {
        options |= kSendOptionExtensionValue;
        // The extension value and timestamp are only overwritten when their bits are present;
        // otherwise the old fields stay, while the options built here no longer flag them.
        m_extensionValue = frame.GetExtensionValue();
    }
    if (bits & ZVG::kPacketExtensionTimestamp) {
        options |= kSendOptionTimestamp;
        m_timeStamp = frame.GetTimestamp();
    }
    m_sendOptions = options;
}

void BaseAppMessage::TakeFrameContext(const ZVG::CPacket& frame)
{
    TakeHeaderContext(frame);
    // Destinations are kept only for a frame that has recording destinations; otherwise any list
    // left from before is freed.
    if (frame.GetRecordingDestinations().GetCount() > 0)
        m_destinations = frame.GetDestinations();
    else
        m_destinations.Free();
}

void BaseAppMessage::TakeFrameContext(const ZVG::CEventFrameReader& frame)
{
    TakeHeaderContext(frame);
    // Freeing first means a failed Reserve below leaves the list empty, not partly filled.
    m_destinations.Free();
    const uint16_t n = frame.GetDestinationCount();
    // As for a parsed frame: the list is copied whole, or left empty when memory runs out.
    if (frame.GetRecordingCount() > 0 && n > 0 && m_destinations.Reserve(n))
        for (uint16_t i = 0; i < n; ++i)
            m_destinations.Add(frame.GetDestination(i));
}

BaseAppMessage* BaseAppMessage::CreateFromPayload(const uint8_t* start, const uint8_t* end, CVESKCore* core,
                                                  uint8_t numberByte)
{
    // The number byte carries direction and flow bits alongside the kind, and GetNumberByte
    // rebuilds it the same way.
    const bool upstream = (numberByte & kNumberUpstream) != 0;
    const bool flowBit = (numberByte & kNumberFlowControlled) != 0;
    switch (numberByte & kNumberKindMask) {
    case kAppKindEvent:
        return AppEventMessage::FromPayload(start, end, core, upstream, flowBit);
    case kAppKindModifier:
        return AppModifierMessage::FromPayload(start, end, core, upstream, flowBit);
    case kAppKindSelector:
        return AppSelectorMessage::FromPayload(start, end, core, upstream, flowBit);
    case kAppKindText:
        return AppTextMessage::FromPayload(start, end, core, upstream, flowBit);
    case kAppKindMIDISysex:
        return CAppMIDISysex::FromPayload(start, end, core, upstream, flowBit);
    case kAppKindDataTransfer:
        return AppDataTransferMessage::FromPayload(start, end, core, upstream, flowBit);
    case kAppKindDiagnostics:
        return CAppDiagnosticsMessage::FromPayload(start, end, core, upstream, flowBit);
    case kAppKindControl:
    // Both control kinds share one decoder, and any unknown kind yields nullptr.
    case kAppKindSourceControl:
        return CAppInternalControlMessage::FromPayload(start, end, core, upstream, flowBit);
    default:
        return nullptr;
    }
}

BaseAppMessage* BaseAppMessage::CreateFromRecord(const ZVG::CZVMessage_APP_Generic& record, CVESKCore* core)
{
    const uint8_t* payload = record.GetPayload();
    // A record without a payload pointer makes no message.
    if (!payload)
        return nullptr;
    return CreateFromPayload(payload, payload + record.GetPayloadLength(), core, record.GetNumber());
}

// ---- AppEventMessage --------------------------------------------------------------------------

AppEventMessage::AppEventMessage(CVESKCore* core) : BaseAppMessage(kObjectTypeAppEvent, core, kFlagFlowControlled) {}

// The non-throwing new returns nullptr when memory runs out, and each FromPayload checks for that.
AppEventMessage* AppEventMessage::Create(CVESKCore* core) { return new (std::nothrow) AppEventMessage(core); }

void AppEventMessage::WritePayload(uint8_t* payload) const { WriteWords(payload, words, kWordCount); }

AppEventMessage* AppEventMessage::FromPayload(const uint8_t* start, const uint8_t* end, CVESKCore* core,
                                              bool upstream, bool flowBit)
{
    // An event is fixed words only, so once kPayloadSize bytes are present nothing else can fail.
    return ReadWordPayload<AppEventMessage>(start, end, core, upstream, flowBit, kPayloadSize, kWordCount,
                               [](AppEventMessage&, ZVG::CWireReader&) { return true; });
}

// ---- AppModifierMessage -----------------------------------------------------------------------

AppModifierMessage::AppModifierMessage(CVESKCore* core)
    : BaseAppMessage(kObjectTypeAppModifier, core, kFlagFlowControlled)
{
}

AppModifierMessage* AppModifierMessage::Create(CVESKCore* core) { return new (std::nothrow) AppModifierMessage(core); }

// A single 16-bit value clears the upper word, so a value wider than 16 bits set earlier does not
// survive.
void AppModifierMessage::SetValueWord(uint16_t value)
{
    m_value.word0 = value;
    m_value.word1 = 0;
}

void AppModifierMessage::WritePayload(uint8_t* payload) const
{
    // The value is written after the control words through the same advancing cursor.
    WriteWords(payload, words, AppControlWords::kCount);
    m_value.Write(payload);
}

AppModifierMessage* AppModifierMessage::FromPayload(const uint8_t* start, const uint8_t* end, CVESKCore* core,
                                                    bool upstream, bool flowBit)
{
    // A value that cannot be read from the remaining bytes discards the whole message.
    return ReadWordPayload<AppModifierMessage>(start, end, core, upstream, flowBit, kPayloadSize, AppControlWords::kCount,
                               [](AppModifierMessage& m, ZVG::CWireReader& in) { return m.m_value.Read(in); });
}

// ---- AppSelectorMessage -----------------------------------------------------------------------

AppSelectorMessage::AppSelectorMessage(CVESKCore* core)
    : BaseAppMessage(kObjectTypeAppSelector, core, kFlagFlowControlled)
{
}

AppSelectorMessage* AppSelectorMessage::Create(CVESKCore* core) { return new (std::nothrow) AppSelectorMessage(core); }

void AppSelectorMessage::WritePayload(uint8_t* payload) const { WriteWords(payload, words, kWordCount); }

AppSelectorMessage* AppSelectorMessage::FromPayload(const uint8_t* start, const uint8_t* end, CVESKCore* core,
                                                    bool upstream, bool flowBit)
{
    return ReadWordPayload<AppSelectorMessage>(start, end, core, upstream, flowBit, kPayloadSize, kWordCount,
                               [](AppSelectorMessage&, ZVG::CWireReader&) { return true; });
}

// ---- AppTextMessage ---------------------------------------------------------------------------

AppTextMessage::AppTextMessage(CVESKCore* core) : BaseAppMessage(kObjectTypeAppText, core, kFlagFlowControlled) {}

AppTextMessage* AppTextMessage::Create(CVESKCore* core) { return new (std::nothrow) AppTextMessage(core); }

void AppTextMessage::WritePayload(uint8_t* payload) const
{
    WriteWords(payload, words, AppControlWords::kCount);
    text.Write(payload);
}

AppTextMessage* AppTextMessage::FromPayload(const uint8_t* start, const uint8_t* end, CVESKCore* core,
                                            bool upstream, bool flowBit)
{
    // Only the fixed part is required up front; the text's variable part is checked by its own
    // Deserialize.
    return ReadWordPayload<AppTextMessage>(start, end, core, upstream, flowBit, kFixedPayloadSize, AppControlWords::kCount,
                               [](AppTextMessage& m, ZVG::CWireReader& in) { return m.text.Deserialize(in); });
}

// ---- CAppMIDISysex ----------------------------------------------------------------------------

CAppMIDISysex::CAppMIDISysex(CVESKCore* core) : BaseAppMessage(kObjectTypeAppMIDISysex, core, kFlagFlowControlled) {}

CAppMIDISysex* CAppMIDISysex::Create(CVESKCore* core) { return new (std::nothrow) CAppMIDISysex(core); }

// Layout is one byte last, one byte count, then count data bytes.
void CAppMIDISysex::WritePayload(uint8_t* payload) const
{
    ZVG::PutU8(payload, last);
    ZVG::PutU8(payload, count);
    ZVG::PutBytes(payload, bytes, count);
}

CAppMIDISysex* CAppMIDISysex::FromPayload(const uint8_t* start, const uint8_t* end, CVESKCore* core, bool upstream,
                                          bool flowBit)
{
    ZVG::CWireReader in = ReaderOf(start, end);
    // Both header bytes are read before any check; ok() then shows whether the payload was too
    // short to hold them.
    const uint8_t last = in.U8();
    const uint8_t count = in.U8();
    if (!in.ok() || !in.Has(count))
        return nullptr;
    CAppMIDISysex* message = Create(core);
    if (!message)
        return nullptr;
    message->last = last;
    message->count = count;
    in.Bytes(message->bytes, count);
    message->SetUpstream(upstream);
    message->SetReceivedFlowSize(flowBit, Consumed(start, in));
    return message;
}

// ---- AppDataTransferMessage -------------------------------------------------------------------

AppDataTransferMessage::AppDataTransferMessage(CVESKCore* core)
    : BaseAppMessage(kObjectTypeAppDataTransfer, core, kFlagFlowControlled)
{
}

AppDataTransferMessage* AppDataTransferMessage::Create(CVESKCore* core)
{
    return new (std::nothrow) AppDataTransferMessage(core);
}

void AppDataTransferMessage::WritePayload(uint8_t* payload) const
{
    // Clamping keeps the length field equal to the bytes written, so a dataLength above kMaxData
    // sends only kMaxData bytes.
    const uint16_t n = uint16_t(std::min<uint32_t>(dataLength, kMaxData));
    ZVG::PutU16(payload, flagsWord);
    ZVG::PutU16(payload, n);
    ZVG::PutBytes(payload, data, n);
}

// For example, with dataLength 10, offset 4 and count 20, the copy is cut to 6 bytes; an offset of
// 10 or more returns 0.
uint16_t AppDataTransferMessage::ReadData(uint16_t count, uint16_t offset, void* destination) const
{
    const uint32_t length = std::min<uint32_t>(dataLength, kMaxData);
    if (offset >= length || !destination)
        return 0;
    const uint32_t n = std::min<uint32_t>(count, length - offset);
    std::memcpy(destination, data + offset, n);
    return uint16_t(n);
}

EEngineResult AppDataTransferMessage::WriteData(uint16_t offset, uint16_t count, const void* source)
{
    // The sum is taken in 32 bits so it cannot wrap: offset 65535 with count 1 gives 65536, which
    // is refused.
    if (uint32_t(offset) + count > kMaxData)
        return kResultOutOfRange;
    if (count && source)
        std::memcpy(data + offset, source, count);
    // The length only grows: with dataLength 10, writing 4 bytes at offset 8 makes it 12, while a
    // write inside the current data leaves it as is.
    if (uint32_t(offset) + count > dataLength)
        dataLength = uint16_t(offset + count);
    return kResultOK;
}

AppDataTransferMessage* AppDataTransferMessage::FromPayload(const uint8_t* start, const uint8_t* end,
                                                            CVESKCore* core, bool upstream, bool flowBit)
{
    ZVG::CWireReader in = ReaderOf(start, end);
    const uint16_t flags = in.U16();
    const uint16_t length = in.U16();
    // A length over kMaxData is refused even when the payload holds that many bytes.
    if (!in.ok() || length > kMaxData || !in.Has(length))
        return nullptr;
    AppDataTransferMessage* message = Create(core);
    if (!message)
        return nullptr;
    message->flagsWord = flags;
    message->dataLength = length;
    in.Bytes(message->data, length);
    message->SetUpstream(upstream);
    message->SetReceivedFlowSize(flowBit, Consumed(start, in));
    return message;
}

// ---- engine-level creators --------------------------------------------------------------------

AppDataTransferMessage* CVESKCore::CreateAppDataTransferMessage(uint16_t flags)
{
    // The lock is held across both creation and setting the flags word.
    CVESKCoreLock lock(*this);
    AppDataTransferMessage* message = AppDataTransferMessage::Create(this);
    if (message)
        message->flagsWord = flags;
    return message;
}

AppSelectorMessage* CVESKCore::CreateSelectorMessage(uint16_t number, uint16_t item, uint16_t value, uint32_t type)
{
    CVESKCoreLock lock(*this);
    AppSelectorMessage* message = AppSelectorMessage::Create(this);
    if (!message)
        return nullptr;
    SetControlContent(message->words, number, item, type);
    // The value goes in its own word after the control words set above.
    message->words[AppSelectorMessage::kWordValue] = value;
    return message;
}

AppModifierMessage* CVESKCore::CreateModifierMessage(uint16_t number, uint16_t item, const ZVNS::Value& value,
                                                     uint32_t type)
{
    CVESKCoreLock lock(*this);
    AppModifierMessage* message = AppModifierMessage::Create(this);
    if (!message)
        return nullptr;
    SetControlContent(message->words, number, item, type);
    // The value is set after the control words and does not touch them.
    message->SetValue(value);
    return message;
}
