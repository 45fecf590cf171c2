// Calls on the special local-device kinds (MIDI devices, shared displays and their clients,
// virtual MIDI link devices) and on application data-transfer message objects. Each group names
// its object by the header handle and accepts one type code only; the dispatcher answers 0x030A
// for anything else before it looks at the function id.
#include <algorithm>
#include <iterator>

#include "engine/core/VESKCore.h"
#include "engine/devices/MIDILocalDevice.h"
#include "engine/devices/SharedDisplayLocalDevice.h"
#include "engine/devices/VMIDILinkLocalDevice.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Pipe.h"
#include "engine/messages/AppMessage.h"
#include "linkserver/calls/CallHelpers.h"
#include "linkserver/server/FctCallManager.h"
#include "linkserver/framing/LinkResultCodes.h"
#include "linkserver/server/NotificationHandlerManager.h"
#include "linkserver/server/VESKLinkServer.h"
#include "protocol/runtime/RefPtr.h"

namespace ZRS {

namespace {

// Payload lengths below are the whole-message lengths of the calls less the 8 header bytes.

template <class T>
T& ObjectOf(SFctCall& call)
{
    // The group's type code guarantees the class.
    return *static_cast<T*>(call.object);
}

// Casts to the common local-device base rather than to a concrete class, so one handler can serve
// every group whose device shares that base, such as the MIDI option and acknowledge calls used by
// two groups.
CLocalDevice& DeviceOf(SFctCall& call) { return *static_cast<CLocalDevice*>(call.object); }

// ---- MIDI devices -----------------------------------------------------------------------------

uint16_t SetMIDIOptionFlag(SFctCall& call)
{
    // Any nonzero byte sets the option and zero clears it; the table's exact length of 1
    // guarantees the byte is there.
    return EngineResult(DeviceOf(call).SetOptionFlag(call.in.Reader().U8() != 0));
}

// Replies one byte, 1 when the option bit is set in the device flags and 0 otherwise, read under
// the core lock.
uint16_t GetMIDIOptionFlag(SFctCall& call)
{
    CVESKCoreLock lock(*call.server.GetCore());
    call.reply.WriteU8((DeviceOf(call).GetFlags() & kDeviceFlagOption) ? 1 : 0);
    return kZRResultOK;
}

// Only the device's first input is asked; a device with no input gives no-such-object instead of
// an engine result.
uint16_t SendTransferAcknowledge(SFctCall& call)
{
    CVESKCoreLock lock(*call.server.GetCore());
    Input* input = DeviceOf(call).GetInput(0);
    return input ? EngineResult(input->SendTransferAcknowledge()) : kZRResultNoSuchObject;
}

// byte n, byte flag, n MIDI bytes: the payload must hold exactly the n bytes.
template <class Device>
uint16_t ProcessMIDI(SFctCall& call)
{
    // The table lets any payload of at least 2 bytes through, so the exact length is checked here.
    // For example, n = 3 needs a 5-byte payload; 4 or 6 bytes give bad-length before the device is
    // touched.
    ZVG::CWireReader& r = call.in.Reader();
    const uint8_t n = r.U8();
    const uint8_t flag = r.U8();
    if (call.in.GetPayloadLength() != 2u + n)
        return kZRResultBadLength;
    uint16_t consumed = 0;
    // The MIDI bytes are taken straight from the payload, past the two header bytes; the consumed
    // count the device reports is not sent back.
    const int result = ObjectOf<Device>(call).ProcessMIDI(n, call.in.GetPayload() + 2, flag, consumed);
    // The device's result goes back as the reply's single byte, cut to 8 bits, while the call
    // itself still answers OK.
    call.reply.WriteU8(uint8_t(result));
    return kZRResultOK;
}

// Each entry is a function id, a payload-length rule, a length and a handler. Each id is the group
// number plus the reply bit: 0x8900 & 0x3F00 gives group 0x0900.
const SFctEntry kZV2MIDIFunctions[] = {
    {0x8900, EPayloadRule::kExact, 4, &Subscribe<kSubscribeZV2MIDI>},
    {0x8901, EPayloadRule::kExact, 1, &SetMIDIOptionFlag},
    {0x8902, EPayloadRule::kExact, 0, &GetMIDIOptionFlag},
    {0x8903, EPayloadRule::kExact, 0, &SendTransferAcknowledge},
};

// The MIDI-to-engine device has only the processing call, so its other ids fall outside this
// group.
const SFctEntry kMIDI2ZVFunctions[] = {
    {0x8A00, EPayloadRule::kAtLeast, 2, &ProcessMIDI<MIDI2ZVLocalDevice>},
};

// The hybrid device reuses the handlers of both one-way groups under its own ids.
const SFctEntry kHybridMIDIFunctions[] = {
    {0x8B00, EPayloadRule::kAtLeast, 2, &ProcessMIDI<CHybridMIDILocalDevice>},
    {0x8B01, EPayloadRule::kExact, 4, &Subscribe<kSubscribeHybridMIDI>},
    {0x8B02, EPayloadRule::kExact, 1, &SetMIDIOptionFlag},
    {0x8B03, EPayloadRule::kExact, 0, &GetMIDIOptionFlag},
    {0x8B04, EPayloadRule::kExact, 0, &SendTransferAcknowledge},
};

// ---- shared display and its clients -----------------------------------------------------------

uint16_t AttachClient(SFctCall& call)
{
    // With the table's exact 16 bytes, the device identifier comes first and the three words fill
    // the last 6 bytes.
    ZVNS::DeviceID client;
    call.in.ReadDeviceID(client);
    ZVG::CWireReader& r = call.in.Reader();
    const uint16_t a = r.U16();
    const uint16_t b = r.U16();
    const uint16_t c = r.U16();
    return EngineResult(ObjectOf<CSharedDisplayLocalDevice>(call).AttachClient(client, a, b, c));
}

// Removing every destination of the display pipe still answers OK when the device has no pipe, so
// the call can be repeated.
template <class Device>
uint16_t DetachAll(SFctCall& call)
{
    CVESKCoreLock lock(*call.server.GetCore());
    if (Pipe* pipe = ObjectOf<Device>(call).GetDisplayPipe())
        pipe->RemoveAllDestinations();
    return kZRResultOK;
}

uint16_t SendDisplayText(SFctCall& call)
{
    // The leading byte is read before the text, so the text starts at the second payload byte; a
    // text that cannot be read gives bad-length.
    const uint8_t value = call.in.Reader().U8();
    ZVNS::UTF8String text;
    if (!ReadUTF8Text(call, text))
        return kZRResultBadLength;
    return EngineResult(ObjectOf<CSharedDisplayLocalDevice>(call).SendText(value, text));
}

// Takes no payload and no lock here; the result is whatever the client device's send reports.
uint16_t SendClientAnnouncement(SFctCall& call)
{
    return EngineResult(ObjectOf<CSharedDisplayClientLocalDevice>(call).SendServiceMessage2020());
}

uint16_t SendClientRequest(SFctCall& call)
{
    return EngineResult(ObjectOf<CSharedDisplayClientLocalDevice>(call).SendRequest());
}

// Two words, then a text; the table's minimum of 5 covers the 4 word bytes and at least one text
// byte.
uint16_t SendClientTextEvent(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const uint16_t a = r.U16();
    const uint16_t b = r.U16();
    ZVNS::UTF8String text;
    if (!ReadUTF8Text(call, text))
        return kZRResultBadLength;
    return EngineResult(ObjectOf<CSharedDisplayClientLocalDevice>(call).SendTextEvent(a, b, text));
}

// Exactly 5 bytes: two words and one byte.
uint16_t SendClientEvent(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const uint16_t a = r.U16();
    const uint16_t b = r.U16();
    const uint8_t value = r.U8();
    return EngineResult(ObjectOf<CSharedDisplayClientLocalDevice>(call).SendEvent(a, b, value));
}

// 0x9023: the first two display values the client received; 0x9024: the next two.
uint16_t GetClientDisplayValues(SFctCall& call)
{
    // The values come from the notification manager, keyed by the call's handle, not from the
    // device object.
    CVESKCoreLock lock(*call.server.GetCore());
    const CNotificationHandlerManager& manager = call.server.GetNotificationManager();
    // For 0x9023 the reply holds values 0 and 1; for 0x9024 it holds values 2 and 3.
    const uint32_t first = call.id == 0x9023 ? 0 : 2;
    call.reply.WriteU16(manager.GetDisplayValue(call.handle, first));
    call.reply.WriteU16(manager.GetDisplayValue(call.handle, first + 1));
    return kZRResultOK;
}

// Only the display text call takes a variable payload; the others are checked for their exact
// length before dispatch.
const SFctEntry kSharedDisplayFunctions[] = {
    {0x8F00, EPayloadRule::kExact, 4, &Subscribe<kSubscribeSharedDisplay>},
    {0x8F10, EPayloadRule::kExact, 16, &AttachClient},
    {0x8F11, EPayloadRule::kExact, 0, &DetachAll<CSharedDisplayLocalDevice>},
    {0x8F20, EPayloadRule::kAtLeast, 2, &SendDisplayText},
};

const SFctEntry kSharedDisplayClientFunctions[] = {
    {0x9000, EPayloadRule::kExact, 4, &Subscribe<kSubscribeSharedDisplayClient>},
    {0x9010, EPayloadRule::kExact, 0, &SendClientAnnouncement},
    {0x9011, EPayloadRule::kExact, 0, &DetachAll<CSharedDisplayClientLocalDevice>},
    {0x9020, EPayloadRule::kExact, 0, &SendClientRequest},
    {0x9021, EPayloadRule::kAtLeast, 5, &SendClientTextEvent},
    {0x9022, EPayloadRule::kExact, 5, &SendClientEvent},
    {0x9023, EPayloadRule::kExact, 0, &GetClientDisplayValues},
    {0x9024, EPayloadRule::kExact, 0, &GetClientDisplayValues},
};

// ---- virtual MIDI link devices ----------------------------------------------------------------

// What sends the application's messages and clock commands of a link device. The in/out device
// has its own link-out side; a link-in device has no outputs of its own, so a link-out side over
// its translator (never registered) finds no output and answers so.
class CInOutSender {
public:
    // Holds a reference to the in/out device for one call only; each send forwards to the device
    // unchanged.
    explicit CInOutSender(SFctCall& call) : m_device(ObjectOf<CVMIDILinkInOutLocalDevice>(call)) {}
    EEngineResult SendAppMessageOnPort(uint8_t port, BaseAppMessage* message) { return m_device.SendAppMessageOnPort(port, message); }
    EEngineResult SendClockStart() { return m_device.SendClockStart(); }
    EEngineResult SendClockStop() { return m_device.SendClockStop(); }
    EEngineResult SendClockContinue() { return m_device.SendClockContinue(); }
    EEngineResult SendSongPosition(uint32_t position) { return m_device.SendSongPosition(position); }

private:
    CVMIDILinkInOutLocalDevice& m_device;
};

class CLinkInSender : public CVMIDILinkOutSide {
public:
    // A new link-out side over the device's translator is built for every call, always after the
    // core lock has been taken by the caller.
    explicit CLinkInSender(SFctCall& call)
        : CVMIDILinkOutSide(&DeviceOf(call), ObjectOf<CVMIDILinkInLocalDevice>(call).GetTranslator())
    {
    }
};

// Creates the message, fills it from the payload, sends it on the device's output for the port
// and lets it go. 0x030B when the message cannot be had.
template <class Sender, class Message, class Fill>
uint16_t SendAppMessage(SFctCall& call, Fill fill)
{
    CVESKCore& core = *call.server.GetCore();
    CVESKCoreLock lock(core);
    // Adopt takes the creation reference, so the message is released when the function returns,
    // after the send has used it.
    const auto message = ZVG::CRefPtr<Message>::Adopt(Message::Create(&core));
    if (!message)
        return kZRResultNoMemory;
    // The fill reads the message fields in wire order; the port byte is read only afterwards, so
    // it sits last in the payload.
    fill(*message, call.in.Reader());
    const uint8_t port = call.in.Reader().U8();
    // The sender is made under the same lock as the message, just before the send.
    Sender sender(call);
    return EngineResult(sender.SendAppMessageOnPort(port, message.Get()));
}

template <class Sender>
uint16_t SendEventOnPort(SFctCall& call)
{
    return SendAppMessage<Sender, AppEventMessage>(call, [](AppEventMessage& m, ZVG::CWireReader& r) {
        // The words are filled in array order, one u16 each from the payload.
        for (uint16_t& word : m.words)
            word = r.U16();
    });
}

template <class Sender>
uint16_t SendModifierOnPort(SFctCall& call)
{
    return SendAppMessage<Sender, AppModifierMessage>(call, [](AppModifierMessage& m, ZVG::CWireReader& r) {
        for (uint16_t& word : m.words)
            word = r.U16();
        // The value's 12 bytes (two u16, then two u32) follow the words and come before the port
        // byte.
        ZVNS::Value value;
        value.word0 = r.U16();
        value.word1 = r.U16();
        value.dword0 = r.U32();
        value.dword1 = r.U32();
        m.SetValue(value);
    });
}

template <class Sender>
uint16_t SendSelectorOnPort(SFctCall& call)
{
    // Filled the same way as the event message, with only the message type differing.
    return SendAppMessage<Sender, AppSelectorMessage>(call, [](AppSelectorMessage& m, ZVG::CWireReader& r) {
        for (uint16_t& word : m.words)
            word = r.U16();
    });
}

template <class Sender>
uint16_t SendClockCommand(SFctCall& call)
{
    CVESKCoreLock lock(*call.server.GetCore());
    Sender sender(call);
    // The id's low byte picks the command. 0x10 starts, 0x11 stops and 0x12 continues, all with no
    // payload. Any other id, which in the tables is only 0x13, sends a song position read from the
    // exact 4-byte payload. For example, 0x9413 & 0xFF = 0x13 falls to the default branch.
    switch (call.id & 0xFF) {
    case 0x10: return EngineResult(sender.SendClockStart());
    case 0x11: return EngineResult(sender.SendClockStop());
    case 0x12: return EngineResult(sender.SendClockContinue());
    default: return EngineResult(sender.SendSongPosition(call.in.Reader().U32()));
    }
}

// Subscribing to link-in notifications is its own group with the same type code as the link-out
// group below.
const SFctEntry kLinkInNotifyFunctions[] = {
    {0x9300, EPayloadRule::kExact, 4, &Subscribe<kSubscribeVMIDILinkIn>},
};

// Kind 55 names link-out devices only, so 0x9400 on a link-in device is refused and changes
// nothing.
const SFctEntry kLinkInFunctions[] = {
    {0x9400, EPayloadRule::kExact, 4, &Subscribe<kSubscribeVMIDILinkOut>},
    {0x9408, EPayloadRule::kExact, 19, &SendEventOnPort<CLinkInSender>},
    {0x9409, EPayloadRule::kExact, 33, &SendModifierOnPort<CLinkInSender>},
    {0x940A, EPayloadRule::kExact, 23, &SendSelectorOnPort<CLinkInSender>},
    {0x9410, EPayloadRule::kExact, 0, &SendClockCommand<CLinkInSender>},
    {0x9411, EPayloadRule::kExact, 0, &SendClockCommand<CLinkInSender>},
    {0x9412, EPayloadRule::kExact, 0, &SendClockCommand<CLinkInSender>},
    {0x9413, EPayloadRule::kExact, 4, &SendClockCommand<CLinkInSender>},
};

// The in/out device can subscribe to both its link-in and link-out sides, and sends through its
// own link-out side.
const SFctEntry kLinkInOutFunctions[] = {
    {0x9500, EPayloadRule::kExact, 4, &Subscribe<kSubscribeVMIDIInOutLinkIn>},
    {0x9501, EPayloadRule::kExact, 4, &Subscribe<kSubscribeVMIDIInOutLinkOut>},
    {0x9508, EPayloadRule::kExact, 19, &SendEventOnPort<CInOutSender>},
    {0x9509, EPayloadRule::kExact, 33, &SendModifierOnPort<CInOutSender>},
    {0x950A, EPayloadRule::kExact, 23, &SendSelectorOnPort<CInOutSender>},
    {0x9510, EPayloadRule::kExact, 0, &SendClockCommand<CInOutSender>},
    {0x9511, EPayloadRule::kExact, 0, &SendClockCommand<CInOutSender>},
    {0x9512, EPayloadRule::kExact, 0, &SendClockCommand<CInOutSender>},
    {0x9513, EPayloadRule::kExact, 4, &SendClockCommand<CInOutSender>},
};

// ---- data-transfer message objects ------------------------------------------------------------

AppDataTransferMessage& MessageOf(SFctCall& call) { return ObjectOf<AppDataTransferMessage>(call); }

// The flags are read before the lock is taken; only the store into the message happens under it.
uint16_t SetDataFlags(SFctCall& call)
{
    const uint16_t flags = call.in.Reader().U16();
    CVESKCoreLock lock(*call.server.GetCore());
    MessageOf(call).flagsWord = flags;
    return kZRResultOK;
}

uint16_t GetDataFlags(SFctCall& call)
{
    CVESKCoreLock lock(*call.server.GetCore());
    call.reply.WriteU16(MessageOf(call).flagsWord);
    return kZRResultOK;
}

// Answers a fixed constant, so no lock or message access is needed.
uint16_t GetDataCapacity(SFctCall& call)
{
    call.reply.WriteU16(uint16_t(AppDataTransferMessage::kMaxData));
    return kZRResultOK;
}

// Offset, byte count, then exactly that many bytes: n = 10 needs a 14-byte payload. The offset
// range is left to the message's own write.
uint16_t WriteData(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const uint16_t offset = r.U16();
    const uint16_t n = r.U16();
    if (call.in.GetPayloadLength() != 4u + n)
        return kZRResultBadLength;
    CVESKCoreLock lock(*call.server.GetCore());
    return EngineResult(MessageOf(call).WriteData(offset, n, call.in.GetPayload() + 4));
}

uint16_t GetDataLength(SFctCall& call)
{
    CVESKCoreLock lock(*call.server.GetCore());
    call.reply.WriteU16(MessageOf(call).dataLength);
    return kZRResultOK;
}

uint16_t ReadData(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const uint16_t offset = r.U16();
    const uint16_t maximum = r.U16();
    CVESKCoreLock lock(*call.server.GetCore());
    const AppDataTransferMessage& message = MessageOf(call);
    // Four bytes of reply room are kept for the count and zero words written before the data; with
    // 4 or fewer left, no data fits.
    const uint32_t room = call.reply.GetRoom() > 4 ? call.reply.GetRoom() - 4 : 0;
    const uint32_t left = offset < message.dataLength ? uint32_t(message.dataLength - offset) : 0;
    // With 100 data bytes, offset 90, maximum 50 and room 200, left is 10, so count is 10. An
    // offset of 120 gives left 0 and a reply of only the two words.
    const uint16_t count = uint16_t(std::min<uint32_t>({maximum, room, left}));
    call.reply.WriteU16(count);
    call.reply.WriteU16(0);
    // An offset at or past the end gives no bytes, and no pointer past the data is formed.
    if (count > 0)
        call.reply.WriteBytes(message.data + offset, count);
    return kZRResultOK;
}

const SFctEntry kDataTransferFunctions[] = {
    {0xA000, EPayloadRule::kExact, 2, &SetDataFlags},
    {0xA001, EPayloadRule::kExact, 0, &GetDataFlags},
    {0xA002, EPayloadRule::kExact, 0, &GetDataCapacity},
    {0xA003, EPayloadRule::kAtLeast, 4, &WriteData},
    {0xA004, EPayloadRule::kExact, 0, &GetDataLength},
    {0xA005, EPayloadRule::kExact, 4, &ReadData},
};

// Every group here is built the same way, differing only in group number, type code and function
// table; the 0xFFFF mask compares the whole type code.
constexpr SFctGroup Group(uint16_t group, uint16_t type, const SFctEntry* functions, size_t count)
{
    return {group, EObjectRule::kKindMask, 0xFFFF, type, nullptr, functions, count};
}

} // namespace

// Each group number equals bits 13-8 of its function ids. The link-in type code appears in two
// groups, 0x1300 and 0x1400.
const SFctGroup kSpecialGroups[] = {
    Group(0x0900, kKindZV2MIDILocalDevice, kZV2MIDIFunctions, std::size(kZV2MIDIFunctions)),
    Group(0x0A00, kKindMIDI2ZVLocalDevice, kMIDI2ZVFunctions, std::size(kMIDI2ZVFunctions)),
    Group(0x0B00, kKindHybridMIDILocalDevice, kHybridMIDIFunctions, std::size(kHybridMIDIFunctions)),
    Group(0x0F00, kKindSharedDisplayLocalDevice, kSharedDisplayFunctions, std::size(kSharedDisplayFunctions)),
    Group(0x1000, kKindSharedDisplayClientLocalDevice, kSharedDisplayClientFunctions,
          std::size(kSharedDisplayClientFunctions)),
    Group(0x1300, kKindVMIDILinkInLocalDevice, kLinkInNotifyFunctions, std::size(kLinkInNotifyFunctions)),
    Group(0x1400, kKindVMIDILinkInLocalDevice, kLinkInFunctions, std::size(kLinkInFunctions)),
    Group(0x1500, kKindVMIDILinkInOutLocalDevice, kLinkInOutFunctions, std::size(kLinkInOutFunctions)),
    Group(0x2000, kObjectTypeAppDataTransfer, kDataTransferFunctions, std::size(kDataTransferFunctions)),
};
// Exported so the dispatcher can walk the table without knowing its size at compile time.
const size_t kSpecialGroupCount = std::size(kSpecialGroups);

} // namespace ZRS
