/*
 * Turns a raw MIDI byte stream into the engine's app messages, and turns received app messages
 * back into MIDI bytes for the device's MIDI handlers. CMIDIStreamParser keeps running status and
 * system-exclusive state and reports one event per completed unit. CMIDITranslator::HandleEvent
 * sends channel events on per-channel outputs and system events on the system output. It cuts
 * system-exclusive data into CAppMIDISysex chunks that are flushed when full, ended or idle. A
 * refused send is kept in m_blocked and retried before anything else, so order is kept; the
 * reverse path (OnMessage, clock and signal callbacks) builds bytes with MessageToMIDI and hands
 * them to Produce. CreatePorts must run first, and ParseMIDI and the destructor work under the
 * core lock.
 */
#include "engine/devices/MIDITranslator.h"

#include <cstdio>
#include <utility>

#include "engine/messages/AppMessage.h"
#include "engine/local/DeviceIDCollection.h"
#include "engine/local/PortControl.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "protocol/runtime/Clock.h"

// ---- byte parser ---------------------------------------------------------------------------------

uint8_t CMIDIStreamParser::DataLength(uint8_t status)
{
    // Gives how many data bytes follow a status byte. Channel kinds are told apart by the top
    // nibble, while the system kind (0xF0) is decided by the full byte; a system status not listed
    // takes no data, so its data bytes are dropped.
    switch (status & MIDIByte::kKindMask) {
    case MIDIByte::kProgramChange:
    case MIDIByte::kChannelPressure:
        return 1;
    case 0xF0:
        break;
    default:
        return 2;
    }
    switch (status) {
    case MIDIByte::kTimeCode:
    case MIDIByte::kSongSelect:
        return 1;
    case MIDIByte::kSongPosition:
        return 2;
    default:
        return 0;
    }
}

// Takes one byte and returns the event it completes. A finished message is left in
// status/data1/data2 until the next event overwrites it; partial data is kept in m_firstData and
// m_dataCount.
MIDIParseEvent CMIDIStreamParser::Feed(uint8_t byte)
{
    // Real-time bytes may come between any two bytes and leave the message around them alone.
    if (IsRealTime(byte)) {
        // Only status is written, so a running status and a half-read message survive; for example
        // 0x90 0x3C <real-time> 0x64 still completes the note.
        status = byte;
        return MIDIParseEvent::kRealTime;
    }
    if (byte & MIDIByte::kStatusBit) {
        // The end byte is let through because it closes the exchange normally; any other status
        // closes it first.
        if (m_inSysEx && byte != MIDIByte::kSysExEnd) {
            // The exchange ends unfinished; the caller closes it and gives the byte again.
            m_inSysEx = false;
            return MIDIParseEvent::kSysExInterrupted;
        }
        switch (byte) {
        case MIDIByte::kSysExStart:
            m_inSysEx = true;
            m_runningStatus = 0; // data after the exchange belongs to no message
            m_dataCount = 1;
            return MIDIParseEvent::kSysExStart;
        case MIDIByte::kSysExEnd:
            m_inSysEx = false;
            m_runningStatus = 0;
            m_dataCount = 1;
            return MIDIParseEvent::kSysExEnd;
        case MIDIByte::kTuneRequest:
            m_runningStatus = 0;
            m_dataCount = 1;
            status = byte;
            return MIDIParseEvent::kTuneRequest;
        // Any other status becomes the running status. Later data bytes reuse it, so 0x90 0x3C
        // 0x64 0x3E 0x64 yields two channel events.
        default:
            m_runningStatus = byte;
            m_dataCount = 1;
            return MIDIParseEvent::kNone;
        }
    }
    // Inside an exchange every data byte is reported on its own in data1, with no grouping.
    if (m_inSysEx) {
        data1 = byte;
        return MIDIParseEvent::kSysExData;
    }
    // Data bytes with no running status, or after a status that takes no data, are ignored.
    const uint8_t needed = m_runningStatus ? DataLength(m_runningStatus) : 0;
    if (needed == 0)
        return MIDIParseEvent::kNone;
    // m_dataCount is 1 when the next byte is the first data byte and 2 when it is the second.
    if (m_dataCount == 1) {
        m_firstData = byte;
        if (needed == 2) {
            m_dataCount = 2;
            return MIDIParseEvent::kNone;
        }
        status = m_runningStatus;
        data1 = byte;
        data2 = 0;
    } else {
        // Resetting to 1 while keeping m_runningStatus lets the next data byte start a new
        // message.
        m_dataCount = 1;
        status = m_runningStatus;
        data1 = m_firstData;
        data2 = byte;
    }
    // A finished message whose status is 0xF0 or higher can only be time code, song select or song
    // position here.
    return status < MIDIByte::kSysExStart ? MIDIParseEvent::kChannel : MIDIParseEvent::kSystemCommon;
}

// ---- pure conversions ---------------------------------------------------------------------------

namespace {

// Create may return null; the caller sees that as out of memory, so fields are only set on a real
// message.
AppSelectorMessage* NewSelector(CVESKCore* core, uint16_t number, uint16_t value)
{
    AppSelectorMessage* message = AppSelectorMessage::Create(core);
    if (message) {
        message->words[AppControlWords::kNumber] = number;
        message->words[AppSelectorMessage::kWordValue] = value;
    }
    return message;
}

AppModifierMessage* NewModifier(CVESKCore* core, uint16_t number, uint16_t value)
{
    AppModifierMessage* message = AppModifierMessage::Create(core);
    if (message) {
        message->words[AppControlWords::kNumber] = number;
        message->SetValueWord(value);
    }
    return message;
}

// Writes three bytes at offset at and returns the offset after them, so two calls can be chained.
// The callers here write at most six bytes.
uint16_t Put3(uint8_t (&out)[CMIDITranslator::kMaxProducedBytes], uint16_t at, uint8_t a, uint8_t b, uint8_t c)
{
    out[at] = a;
    out[at + 1] = b;
    out[at + 2] = c;
    return uint16_t(at + 3);
}

// Coarse shifts the word down by kValueShift to get a 7-bit MIDI value; Fine takes the 7 bits
// starting at kFineShift, the low byte of a 14-bit pair.
uint8_t Coarse(uint16_t value) { return uint8_t(value >> CMIDITranslator::kValueShift); }
uint8_t Fine(uint16_t value) { return uint8_t((value >> CMIDITranslator::kFineShift) & MIDIByte::kDataMask); }

} // namespace

// Maps one finished channel message to a new app message, or null when allocation fails or the
// kind is not a channel kind. The caller owns the returned reference.
BaseAppMessage* CMIDITranslator::BuildChannelMessage(CVESKCore* core, uint8_t status, uint8_t data1, uint8_t data2)
{
    const uint8_t kind = status & MIDIByte::kKindMask;
    switch (kind) {
    case MIDIByte::kNoteOff:
    case MIDIByte::kNoteOn: {
        AppEventMessage* event = AppEventMessage::Create(core);
        if (!event)
            return nullptr;
        uint16_t flags = AppEventMessage::kFlagVoiceId | AppEventMessage::kFlagVelocity | AppEventMessage::kFlagPitch;
        uint16_t type = kind == MIDIByte::kNoteOn ? AppEventMessage::kEventNoteOn : AppEventMessage::kEventNoteOff;
        // A note-on with velocity 0 becomes a note-off but keeps a flag, so MessageToMIDI can
        // write a note-on with velocity 0 again instead of a note-off.
        if (kind == MIDIByte::kNoteOn && data2 == 0) {
            type = AppEventMessage::kEventNoteOff;
            flags |= AppEventMessage::kFlagFromNoteOnZero;
        }
        event->words[AppEventMessage::kWordFlags] = flags;
        // The note is stored twice: as a voice id offset by kVoiceBase, and as a pitch whose high
        // byte is note plus kPitchOffset.
        event->words[AppEventMessage::kWordVoiceId] = uint16_t(kVoiceBase + data1);
        event->words[AppEventMessage::kWordVelocity] = uint16_t(data2 << kValueShift);
        event->words[AppEventMessage::kWordPitch] = uint16_t((data1 + kPitchOffset) << 8);
        event->words[AppEventMessage::kWordEventType] = type;
        return event;
    }
    case MIDIByte::kKeyPressure: {
        AppModifierMessage* modifier = NewModifier(core, kNumberPressure, uint16_t(data2 << kValueShift));
        if (modifier) {
            modifier->words[AppControlWords::kFlags] = AppControlWords::kFlagSubNumber;
            modifier->words[AppControlWords::kSubNumber] = uint16_t(kVoiceBase + data1);
        }
        return modifier;
    }
    case MIDIByte::kControlChange:
        // Controllers 1 through kLastModifierController become scaled modifiers. Controller 0,
        // kBankSelectFine and higher numbers become selectors that carry the raw 7-bit value.
        if (data1 >= 1 && data1 <= kLastModifierController && data1 != kBankSelectFine)
            return NewModifier(core, data1, uint16_t(data2 << kValueShift));
        return NewSelector(core, data1, data2);
    case MIDIByte::kProgramChange:
        return NewSelector(core, kNumberProgram, data1);
    case MIDIByte::kChannelPressure:
        return NewModifier(core, kNumberPressure, uint16_t(data1 << kValueShift));
    case MIDIByte::kPitchBend:
        // LSB plus MSB times 128 forms the 14-bit bend; for example data1 0, data2 64 gives 8192
        // before the shift.
        return NewModifier(core, kNumberPitchBend, uint16_t((data2 * 128 + data1) << kFineShift));
    default:
        return nullptr;
    }
}

// Writes the MIDI bytes for one app message into out and returns how many there are, from 0 to 6.
// A return of 0 means nothing is sent: unknown kinds, out-of-range values, or a message that does
// not fit the input.
uint16_t CMIDITranslator::MessageToMIDI(const BaseAppMessage* message, uint16_t inputIndex, bool sysExBlock,
                                        uint8_t (&out)[kMaxProducedBytes])
{
    // While a system-exclusive exchange is open (sysExBlock), no other bytes are produced, so
    // nothing is written in the middle of it.
    if (!message || inputIndex >= kInputCount || sysExBlock)
        return 0;
    // Channel inputs map one to one to MIDI channels; the system input only carries time code,
    // song select, song position and tune request.
    const bool channelInput = inputIndex >= kFirstChannelInput;
    const uint8_t c = channelInput ? uint8_t(inputIndex - kFirstChannelInput) : 0;
    switch (message->GetKind()) {
    case kObjectTypeAppEvent: {
        if (!channelInput)
            return 0;
        const auto* event = static_cast<const AppEventMessage*>(message);
        const uint16_t flags = event->words[AppEventMessage::kWordFlags];
        if (!(flags & AppEventMessage::kFlagPitch))
            return 0;
        const uint16_t pitch = event->words[AppEventMessage::kWordPitch];
        // If the pitch high byte is below kPitchOffset, the subtraction wraps to a large value,
        // and the check below rejects it.
        const uint16_t note = pitch >= kLowestMarkedPitch ? uint16_t((pitch >> 8) - kPitchOffset) : 0;
        // A note above 127 would be a status byte on the MIDI line.
        if (note > MIDIByte::kDataMask)
            return 0;
        const uint8_t velocity =
            (flags & AppEventMessage::kFlagVelocity) ? Coarse(event->words[AppEventMessage::kWordVelocity])
                                                     : kDefaultVelocity;
        // A voice id is optional, but if it is present it must lie in the range
        // BuildChannelMessage produces.
        if (flags & AppEventMessage::kFlagVoiceId) {
            const uint16_t voice = event->words[AppEventMessage::kWordVoiceId];
            if (voice < kVoiceBase || voice > kVoiceLast)
                return 0;
        }
        switch (event->words[AppEventMessage::kWordEventType]) {
        case AppEventMessage::kEventNoteOn:
            return Put3(out, 0, uint8_t(MIDIByte::kNoteOn + c), uint8_t(note), velocity);
        case AppEventMessage::kEventNoteOff:
            // The flag written for note-on with velocity 0 is used here, so such a note goes back
            // out as it arrived.
            if (flags & AppEventMessage::kFlagFromNoteOnZero)
                return Put3(out, 0, uint8_t(MIDIByte::kNoteOn + c), uint8_t(note), 0);
            return Put3(out, 0, uint8_t(MIDIByte::kNoteOff + c), uint8_t(note), velocity);
        default:
            return 0;
        }
    }
    case kObjectTypeAppModifier: {
        if (!channelInput)
            return 0;
        const auto* modifier = static_cast<const AppModifierMessage*>(message);
        const uint16_t n = modifier->words[AppControlWords::kNumber];
        const uint16_t v = modifier->GetValueWord();
        const uint8_t cc = uint8_t(MIDIByte::kControlChange + c);
        // With high resolution on, a controller goes out as a coarse CC plus a fine CC at n +
        // kFineControllerOffset. Otherwise only the coarse byte is sent.
        if (n >= 1 && n <= kLastCoarseController &&
            modifier->words[AppControlWords::kHighResolution] == kHighResolutionOn) {
            const uint16_t at = Put3(out, 0, cc, uint8_t(n), Coarse(v));
            return Put3(out, at, cc, uint8_t(n + kFineControllerOffset), Fine(v));
        }
        if (n <= kLastModifierController)
            return Put3(out, 0, cc, uint8_t(n), Coarse(v));
        // Pressure without a sub-number is channel pressure (two bytes); with one it is key
        // pressure for that voice.
        if (n == kNumberPressure) {
            if (!(modifier->words[AppControlWords::kFlags] & AppControlWords::kFlagSubNumber)) {
                out[0] = uint8_t(MIDIByte::kChannelPressure + c);
                out[1] = Coarse(v);
                return 2;
            }
            const uint16_t key = modifier->words[AppControlWords::kSubNumber];
            if (key < kVoiceBase || key > kVoiceLast)
                return 0;
            return Put3(out, 0, uint8_t(MIDIByte::kKeyPressure + c), uint8_t(key & MIDIByte::kDataMask), Coarse(v));
        }
        // Pitch bend is written LSB first, then MSB, as MIDI requires.
        if (n == kNumberPitchBend)
            return Put3(out, 0, uint8_t(MIDIByte::kPitchBend + c), Fine(v), Coarse(v));
        return 0;
    }
    case kObjectTypeAppSelector: {
        const auto* selector = static_cast<const AppSelectorMessage*>(message);
        const uint16_t n = selector->words[AppControlWords::kNumber];
        const uint16_t v = selector->words[AppSelectorMessage::kWordValue];
        const uint8_t low = uint8_t(v & MIDIByte::kDataMask);
        // On the system input the selector number picks the message. Song position splits v into a
        // low and a high 7-bit byte, so v 300 gives 44 and 2.
        if (!channelInput) {
            switch (n) {
            case kNumberTimeCode:
            case kNumberSongSelect:
                out[0] = n == kNumberTimeCode ? MIDIByte::kTimeCode : MIDIByte::kSongSelect;
                out[1] = low;
                return 2;
            case kNumberSongPosition:
                return Put3(out, 0, MIDIByte::kSongPosition, low, uint8_t((v >> 7) & MIDIByte::kDataMask));
            case kNumberTuneRequest:
                out[0] = MIDIByte::kTuneRequest;
                return 1;
            default:
                return 0;
            }
        }
        const uint8_t cc = uint8_t(MIDIByte::kControlChange + c);
        // Bank select with high resolution sends coarse and fine CCs, like high-resolution
        // modifiers.
        if (n == 0 && selector->words[AppControlWords::kHighResolution] == kHighResolutionOn) {
            const uint16_t at = Put3(out, 0, cc, 0, Coarse(v));
            return Put3(out, at, cc, kBankSelectFine, Fine(v));
        }
        // Only the listed selector numbers become MIDI, each as a single CC (or program change);
        // every other number gives 0 bytes.
        switch (n) {
        case 0:
        case kBankSelectFine:
        case 122:
        case 124:
        case 125:
        case 126:
        case 127:
            return Put3(out, 0, cc, uint8_t(n), low);
        case 120:
        case 121:
        case 123:
            // These carry no value on the MIDI line.
            return Put3(out, 0, cc, uint8_t(n), 0);
        case kNumberProgram:
            out[0] = uint8_t(MIDIByte::kProgramChange + c);
            out[1] = low;
            return 2;
        default:
            return 0;
        }
    }
    default:
        return 0;
    }
}

// ---- translator ---------------------------------------------------------------------------------

CMIDITranslator::CMIDITranslator(CLocalDevice* device) : m_device(device) {}

// Unregisters every notification before dropping the references, and does it all under the core
// lock. Callbacks that take the lock therefore cannot run halfway through the teardown.
CMIDITranslator::~CMIDITranslator()
{
    CVESKCore* core = Core();
    if (core)
        core->EnterLock();
    // Let go under the lock, one by one, before anything else of ours goes.
    for (ZVG::CRefPtr<Output>& output : m_outputs) {
        if (!output)
            continue;
        if (output == m_clockOutput)
            output->RemoveClockGeneratorNotificationHandler(this);
        output.Reset();
    }
    for (ZVG::CRefPtr<Input>& input : m_inputs) {
        if (!input)
            continue;
        input->RemoveNotificationHandler(this);
        if (input == m_clockInput)
            input->RemoveClockListenerControlNotificationHandler(this);
        input.Reset();
    }
    m_clockOutput = nullptr;
    m_clockInput = nullptr;
    // m_registered is set only after CreatePorts registered both handlers, so a partial setup does
    // not unregister what it never added.
    if (m_registered && core) {
        core->RemoveGlobalTimerHandler(this);
        m_device->RemoveSignalNotificationHandler(this);
    }
    if (m_timer) {
        if (core)
            core->DeleteTimer(m_timer.Get());
        m_timer.Reset(); // under the lock, like the ports
    }
    m_chunk.Reset();
    m_blocked.Reset();
    m_midiHandlers.Clear();
    if (core)
        core->LeaveLock();
}

CVESKCore* CMIDITranslator::Core() const { return m_device ? m_device->GetCore() : nullptr; }

uint32_t CMIDITranslator::Stamp()
{
    const uint32_t now = ZVG::GetMilliseconds32();
    // Zero is reserved to mean "not set" in m_sysExBlock, m_sensingWatch and the chunk stamps, so
    // a clock reading of 0 is moved to 1.
    return now ? now : 1;
}

// Returns false when port creation gave null, so CreatePorts can fail on one check. Outputs get no
// notification handler; inputs do.
bool CMIDITranslator::AddPort(Output* output, uint16_t index)
{
    if (!output)
        return false;
    m_outputs[index].Reset(output);
    return true;
}

bool CMIDITranslator::AddPort(Input* input, uint16_t index)
{
    if (!input)
        return false;
    m_inputs[index].Reset(input);
    input->AddNotificationHandler(this);
    return true;
}

// Creates the clock, system and per-channel ports chosen by portFlags, then registers for signals
// and the global timer and creates the chunk timer. It returns false at the first failure; ports
// created before that stay in the tables and are released by the destructor.
bool CMIDITranslator::CreatePorts(uint32_t portFlags)
{
    CVESKCore* core = Core();
    if (!core || !m_device)
        return false;
    CVESKCoreLock lock(*core);
    // Only the input and output bits are kept; the rest of portFlags is ignored.
    m_portFlags = portFlags & kPortsBoth;
    ZVNS::SectionID streams;
    streams.SetType(kStreamTypeLow, kStreamTypeHigh);
    streams.index = kSectionAll;
    char name[8];

    if (m_portFlags & kPortsOutputs) {
        ZVNS::SectionID clock;
        clock.SetType(kClockTypeLow, kClockTypeHigh);
        clock.index = kSectionAll;
        if (!m_device->SetSectionName(clock, ZVNS::UTF8String(kClockSectionName)) ||
            !m_device->SetSectionName(streams, ZVNS::UTF8String(kStreamSectionName)))
            return false;
        // The section was named with index kSectionAll; individual ports then use concrete indexes
        // in that section.
        clock.index = 0;
        if (!AddPort(m_device->CreateOutput(kClockOutputFlags, ZVNS::UTF8String(kClockOutputName), clock),
                     kClockOutputIndex))
            return false;
        // The clock output is also kept in m_outputs, which holds the reference; m_clockOutput is
        // a plain pointer for quick checks.
        m_clockOutput = m_outputs[kClockOutputIndex].Get();
        m_clockOutput->AddClockGeneratorNotificationHandler(this);
        m_clockForwarding = 1;
        ZVNS::SectionID type = streams;
        type.index = 0;
        if (!AddPort(m_device->CreateOutput(kSystemOutputFlags, ZVNS::UTF8String(kSystemOutputName), type),
                     kSystemOutputIndex))
            return false;
        // Channel outputs use stream indexes 1 through kChannels after the system output's 0.
        // snprintf cuts any name longer than seven characters.
        for (uint16_t n = 1; n <= kChannels; ++n) {
            std::snprintf(name, sizeof(name), kChannelNameFormat, int(n));
            type.index = n;
            if (!AddPort(m_device->CreateOutput(kChannelPortFlags, ZVNS::UTF8String(name), type),
                         uint16_t(kFirstChannelOutput + n - 1)))
                return false;
        }
    }
    if (m_portFlags & kPortsInputs) {
        if (!m_device->SetSectionName(streams, ZVNS::UTF8String(kStreamSectionName)))
            return false;
        ZVNS::SectionID type = streams;
        // The system input takes stream index 1, so channel inputs use n + 1. It is also the clock
        // input, so clock notifications arrive through it.
        type.index = 1;
        if (!AddPort(m_device->CreateInput(kSystemInputFlags, ZVNS::UTF8String(kSystemInputName), type),
                     kSystemInputIndex))
            return false;
        m_clockInput = m_inputs[kSystemInputIndex].Get();
        m_clockInput->AddClockListenerControlNotificationHandler(this);
        for (uint16_t n = 1; n <= kChannels; ++n) {
            std::snprintf(name, sizeof(name), kChannelNameFormat, int(n));
            type.index = uint16_t(n + 1);
            if (!AddPort(m_device->CreateInput(kChannelPortFlags, ZVNS::UTF8String(name), type),
                         uint16_t(kFirstChannelInput + n - 1)))
                return false;
        }
    }
    m_device->AddSignalNotificationHandler(this);
    core->AddGlobalTimerHandler(kGlobalTimerMask, this);
    m_registered = true;
    // Success depends on the timer alone; if it is missing, system-exclusive chunks are only
    // flushed when full or ended.
    m_timer.Reset(core->CreateTimer(this));
    return m_timer != nullptr;
}

uint16_t CMIDITranslator::InputIndexOf(const Input* input) const
{
    if (!input)
        return kInputCount;
    const uint16_t index = input->GetIndex();
    // Checking the table entry means an input of another owner with the same index is not taken as
    // ours.
    return index < kInputCount && m_inputs[index] == input ? index : kInputCount;
}

// ---- MIDI to protocol ---------------------------------------------------------------------------

EEngineResult CMIDITranslator::SendOn(BaseAppMessage* message, uint32_t target, bool immediate)
{
    Output* output = nullptr;
    // Targets below kChannels are MIDI channels; any other value (kSystemTarget) selects the
    // system output.
    if (target < kChannels) {
        output = m_outputs[kFirstChannelOutput + target].Get();
    } else {
        output = m_outputs[kSystemOutputIndex].Get();
        if (output)
            // A flush that cannot send leaves the output marked; not this call's outcome.
            (void)output->FlushPending();
    }
    if (!output)
        return kResultNotFound;
    return output->SendAppMessage(message, immediate);
}

// Sends once. On kResultHeldBack it keeps the message and its target in the single m_blocked slot
// and reports kHeldBack so parsing stops. Any other result, error included, counts as done and the
// message is released.
CMIDITranslator::Sent CMIDITranslator::SendOrKeep(ZVG::CRefPtr<BaseAppMessage> message, uint32_t target,
                                                  bool immediate)
{
    // Only one message can be kept. Callers retry it with RetryBlocked before sending anything
    // new, so the slot is empty whenever this runs.
    if (SendOn(message.Get(), target, immediate) == kResultHeldBack) {
        m_blocked = std::move(message);
        m_blockedTarget = target;
        return Sent::kHeldBack;
    }
    return Sent::kDone;
}

// A non-zero long-message wait means the system output waits for an acknowledgement after each
// chunk.
bool CMIDITranslator::SystemOutputAwaitsAcknowledge() const
{
    const Output* output = m_outputs[kSystemOutputIndex].Get();
    return output && output->GetLongMessageWait() != 0;
}

// Returns true when nothing is kept or the kept message is now sent or failed for another reason;
// false only when it is still held back.
bool CMIDITranslator::RetryBlocked(bool immediate)
{
    if (!m_blocked)
        return true;
    if (SendOn(m_blocked.Get(), m_blockedTarget, immediate) == kResultHeldBack)
        return false;
    m_blocked.Reset();
    return true;
}

// Starts a new chunk, optionally with the start byte, and starts the idle timer. Any earlier chunk
// must already be sent or dropped, because Attach replaces it.
bool CMIDITranslator::OpenChunk(bool withStart)
{
    m_chunk.Attach(CAppMIDISysex::Create(Core()));
    if (!m_chunk)
        return false;
    if (withStart)
        m_chunk->bytes[m_chunk->count++] = MIDIByte::kSysExStart;
    // Both stamps start together; OnTimer measures idle time from the last byte and age from the
    // start.
    m_chunkStart = m_chunkLastByte = Stamp();
    if (m_timer)
        m_timer->Start(kChunkTimerMs, false);
    return true;
}

// Discards the unsent chunk and its bytes.
void CMIDITranslator::DropChunk()
{
    m_chunk.Reset();
    if (m_timer)
        m_timer->Stop();
}

CMIDITranslator::Sent CMIDITranslator::SendChunk(bool last)
{
    // Moving out of m_chunk leaves it empty; ParseMIDI and OnTimer use that to see that a chunk
    // was sent.
    ZVG::CRefPtr<CAppMIDISysex> chunk = std::move(m_chunk);
    if (m_timer)
        m_timer->Stop();
    if (!chunk)
        return Sent::kDone;
    // last marks the chunk that ends the exchange; receivers clear their block on it.
    chunk->last = last ? 1 : 0;
    // Chunks always go at once: the receiver paces them with its acknowledgements.
    return SendOrKeep(std::move(chunk), kSystemTarget, true);
}

// Closes an interrupted exchange: the partial chunk is discarded, and a chunk holding only the end
// byte, marked last, is sent so receivers close the exchange.
CMIDITranslator::Sent CMIDITranslator::SendLoneEnd()
{
    DropChunk();
    if (!OpenChunk(false))
        return Sent::kNoMemory;
    m_chunk->bytes[m_chunk->count++] = MIDIByte::kSysExEnd;
    return SendChunk(true);
}

// Acts on one parser event. It returns kHeldBack when a message was kept for retry, kNoMemory when
// an allocation failed, and kDone otherwise.
CMIDITranslator::Sent CMIDITranslator::HandleEvent(MIDIParseEvent event, uint32_t sendFlag)
{
    const bool immediate = sendFlag != 0;
    CVESKCore* core = Core();
    switch (event) {
    case MIDIParseEvent::kChannel: {
        auto message = ZVG::CRefPtr<BaseAppMessage>::Adopt(
            BuildChannelMessage(core, m_parser.status, m_parser.data1, m_parser.data2));
        if (!message)
            return Sent::kNoMemory;
        // The low nibble of the status is the MIDI channel and selects the channel output.
        return SendOrKeep(std::move(message), m_parser.status & MIDIByte::kChannelMask, immediate);
    }
    case MIDIParseEvent::kSystemCommon: {
        // Song position is passed to the clock output as a 14-bit position shifted by kFineShift,
        // not sent as a message.
        if (m_parser.status == MIDIByte::kSongPosition) {
            if (m_clockOutput)
                // MIDI clock is relayed best effort; the MIDI source has no one to tell.
                (void)CPortControl::SendSongPosition(*m_clockOutput, 0,
                                               uint32_t(m_parser.data2 * 128 + m_parser.data1) << kFineShift);
            return Sent::kDone;
        }
        // Only time code and song select reach here besides song position.
        const uint16_t number = m_parser.status == MIDIByte::kTimeCode ? kNumberTimeCode : kNumberSongSelect;
        auto message = ZVG::CRefPtr<BaseAppMessage>::Adopt(NewSelector(core, number, m_parser.data1));
        if (!message)
            return Sent::kNoMemory;
        return SendOrKeep(std::move(message), kSystemTarget, immediate);
    }
    case MIDIParseEvent::kTuneRequest: {
        auto message = ZVG::CRefPtr<BaseAppMessage>::Adopt(NewSelector(core, kNumberTuneRequest, 0));
        if (!message)
            return Sent::kNoMemory;
        return SendOrKeep(std::move(message), kSystemTarget, immediate);
    }
    case MIDIParseEvent::kRealTime:
        switch (m_parser.status) {
        case MIDIByte::kClock:
            // Clock ticks are forwarded only while the clock generator has not reported the off
            // state; start, continue and stop are always forwarded.
            if (m_clockForwarding && m_clockOutput)
                // MIDI clock is relayed best effort; the MIDI source has no one to tell.
                (void)CPortControl::SendClockTicks(*m_clockOutput, CPortControl::kAnyTick);
            break;
        case MIDIByte::kStart:
            if (m_clockOutput)
                // MIDI clock is relayed best effort; the MIDI source has no one to tell.
                (void)CPortControl::SendClockStart(*m_clockOutput, 0);
            break;
        case MIDIByte::kContinue:
            if (m_clockOutput)
                // MIDI clock is relayed best effort; the MIDI source has no one to tell.
                (void)CPortControl::SendClockContinue(*m_clockOutput, 0);
            break;
        case MIDIByte::kStop:
            if (m_clockOutput)
                // MIDI clock is relayed best effort; the MIDI source has no one to tell.
                (void)CPortControl::SendClockStop(*m_clockOutput, 0);
            break;
        case MIDIByte::kActiveSensing:
            // Receiving active sensing arms the timeout that OnGlobalTimer checks; ParseMIDI keeps
            // it fresh while bytes arrive.
            m_sensingWatch = Stamp();
            break;
        default:
            break;
        }
        return Sent::kDone;
    case MIDIParseEvent::kSysExStart:
        // A new start discards any unfinished chunk from an earlier exchange.
        DropChunk();
        return OpenChunk(true) ? Sent::kDone : Sent::kNoMemory;
    case MIDIParseEvent::kSysExData:
        // After a chunk went out, the next byte of the same exchange opens a new one.
        if (!m_chunk && !OpenChunk(false))
            return Sent::kNoMemory;
        m_chunk->bytes[m_chunk->count++] = m_parser.data1;
        m_chunkLastByte = Stamp();
        // A chunk is sent as soon as it reaches kChunkBytes, so a kept chunk always has room for
        // the closing end byte.
        if (m_chunk->count >= kChunkBytes)
            return SendChunk(false);
        return Sent::kDone;
    case MIDIParseEvent::kSysExEnd:
        if (!m_chunk && !OpenChunk(false))
            return Sent::kNoMemory;
        // If the previous chunk had just been sent, the end byte goes out alone in a new chunk
        // marked last.
        m_chunk->bytes[m_chunk->count++] = MIDIByte::kSysExEnd;
        return SendChunk(true);
    case MIDIParseEvent::kSysExInterrupted:
        return SendLoneEnd();
    case MIDIParseEvent::kNone:
    default:
        return Sent::kDone;
    }
}

// Parses up to length bytes and reports in consumed how many were taken; the caller passes the
// rest again later. A null bytes with length kRetryOnly only retries the kept message.
int CMIDITranslator::ParseMIDI(uint16_t length, const uint8_t* bytes, uint32_t sendFlag, uint16_t& consumed)
{
    consumed = 0;
    if (length == 0)
        return kParseAllTaken;
    // A null pointer is accepted only for the retry-only call.
    if (!bytes && length != kRetryOnly)
        return kParseNoBytes;
    CVESKCore* core = Core();
    if (!core)
        return kParseNoBytes;
    CVESKCoreLock lock(*core);
    // The kept message is retried before new bytes are parsed, so later messages cannot overtake
    // it; while it is still refused no byte is taken.
    if (!RetryBlocked(sendFlag != 0))
        return kParseHeldBack;
    // In the retry-only call, a successful retry reports kParseNoBytes.
    if (!bytes)
        return kParseNoBytes;

    int result = kParseAllTaken;
    uint16_t i = 0;
    while (i < length) {
        const MIDIParseEvent event = m_parser.Feed(bytes[i]);
        // An interruption does not take the byte: it is parsed again once the exchange is closed.
        if (event != MIDIParseEvent::kSysExInterrupted)
            ++i;
        // The byte that produced an event counts as consumed even when the event is held back or
        // fails: a held message is in m_blocked, and a failed one is lost.
        const Sent sent = HandleEvent(event, sendFlag);
        if (sent == Sent::kHeldBack) {
            result = kParseHeldBack;
            break;
        }
        if (sent == Sent::kNoMemory) {
            result = kParseNoMemory;
            break;
        }
        // A chunk went out: the caller waits for the receiver's acknowledgement before the next
        // one. A destination that needs no pacing (or one only being probed) sends none, and
        // parsing simply goes on.
        if (event == MIDIParseEvent::kSysExData && !m_chunk && i < length && SystemOutputAwaitsAcknowledge()) {
            result = kParseMorePending;
            break;
        }
    }
    // On an interruption that is held back, the status byte is not counted, so it is parsed again
    // on the next call after the parser has already left the exchange.
    consumed = i;
    // Any consumed byte counts as activity for the sensing timeout, not only active sensing bytes.
    if (m_sensingWatch && i > 0)
        m_sensingWatch = Stamp();
    return result;
}

// Flushes a partial chunk once no byte has come for kChunkIdleMs, or once the chunk is older than
// kChunkMaxAgeMs. With the age limit, a slow but steady stream still goes out in time.
void CMIDITranslator::OnTimer(CVESKCore*, CTimer*, uint64_t)
{
    if (!m_chunk) {
        if (m_timer)
            m_timer->Stop();
        return;
    }
    const uint32_t now = ZVG::GetMilliseconds32();
    // Example: a chunk opened 5 ms ago whose last byte came 1 ms ago is kept while both limits
    // hold.
    if (ZVG::ElapsedMs32(now, m_chunkLastByte) < kChunkIdleMs && ZVG::ElapsedMs32(now, m_chunkStart) <= kChunkMaxAgeMs)
        return;
    // The kept message goes first; while it is still refused the chunk waits and the timer tries
    // again on its next period, so neither message is lost nor overtaken.
    if (!RetryBlocked(true))
        return;
    // A refusal here only moves the chunk into m_blocked, which the next ParseMIDI or timer run
    // retries.
    SendChunk(false);
}

// ---- protocol to MIDI ---------------------------------------------------------------------------

void CMIDITranslator::Produce(const uint8_t* bytes, uint16_t length, const ZVNS::Endpoint& origin)
{
    // Empty output is skipped, so callers can pass a 0 from MessageToMIDI without checking it.
    CVESKCore* core = Core();
    if (!core || length == 0)
        return;
    // Every registered MIDI handler gets the same bytes and origin.
    CallEachHandler(core->GetStatistics(), m_midiHandlers,
                    [&](ZVNS::IZV2MIDILocalDevice_NotificationHandler* h) {
                        h->OnMIDIData(m_device, length, bytes, origin);
                    });
}

// Writes, for each channel from firstChannel to lastChannel, a CC all-notes-off and a CC
// reset-all-controllers (six bytes). The channel is capped below kChannels so the buffer cannot
// overrun, and first greater than last writes nothing.
void CMIDITranslator::ProduceSilence(uint8_t firstChannel, uint8_t lastChannel, const ZVNS::Endpoint& origin)
{
    uint8_t bytes[kSilenceBytes * kChannels];
    uint16_t n = 0;
    for (uint32_t c = firstChannel; c <= lastChannel && c < kChannels; ++c) {
        const uint8_t cc = uint8_t(MIDIByte::kControlChange + c);
        const uint8_t pair[kSilenceBytes] = {cc, MIDIByte::kControllerAllNotesOff, 0,
                                             cc, MIDIByte::kControllerResetAll,   0};
        for (uint8_t b : pair)
            bytes[n++] = b;
    }
    Produce(bytes, n, origin);
}

void CMIDITranslator::OnMessage(Input* input, BaseAppMessage* message, bool recording)
{
    // A hook sees every message first; with m_hookReplaces set, the normal MIDI output is skipped.
    if (m_messageHook) {
        m_messageHook->OnMessage(input, message, recording);
        if (m_hookReplaces)
            return;
    }
    if (recording || !message || !HasMIDIHandlers())
        return;
    // Messages from inputs not in our table are ignored.
    const uint16_t index = InputIndexOf(input);
    if (index >= kInputCount)
        return;
    // System-exclusive chunks are accepted only from the system input, and they go to the
    // system-exclusive callback, not to Produce.
    if (message->GetKind() == kObjectTypeAppMIDISysex) {
        if (index != kSystemInputIndex)
            return;
        const auto* chunk = static_cast<const CAppMIDISysex*>(message);
        const bool last = chunk->last != 0;
        // While a non-last chunk is open, m_sysExBlock holds its time; a last chunk clears it.
        // This blocks other output, and OnGlobalTimer ends the block if the final chunk never
        // arrives.
        m_sysExBlock = last ? 0 : Stamp();
        CVESKCore* core = Core();
        CallEachHandler(core->GetStatistics(), m_midiHandlers,
                        [&](ZVNS::IZV2MIDILocalDevice_NotificationHandler* h) {
                            h->OnSysExData(m_device, last, chunk->count, chunk->bytes, message->GetSource());
                        });
        return;
    }
    uint8_t out[kMaxProducedBytes];
    // The block state is passed on, so other messages produce nothing while an exchange is open.
    const uint16_t n = MessageToMIDI(message, index, m_sysExBlock != 0, out);
    Produce(out, n, message->GetSource());
}

void CMIDITranslator::OnSourceChanged(Input* input, const ZVNS::Endpoint& endpoint, uint32_t code)
{
    if (m_messageHook) {
        m_messageHook->OnSourceChanged(input, endpoint, code);
        if (m_hookReplaces)
            return;
    }
    // When a source goes away, notes it left on that channel are silenced; the block is cleared in
    // case that source had an exchange open.
    if (code == Input::kSourceRemoved) {
        m_sysExBlock = 0;
        const uint16_t index = InputIndexOf(input);
        if (index >= kFirstChannelInput && index < kInputCount) {
            const uint8_t c = uint8_t(index - kFirstChannelInput);
            ProduceSilence(c, c, endpoint);
        }
    }
    // Runs on every source change, so m_anySource follows additions as well as removals.
    RecomputeAnySource();
}

void CMIDITranslator::RecomputeAnySource()
{
    // Set to 1 as soon as any input has a source; OnGlobalTimer sends active sensing only then.
    m_anySource = 0;
    for (const ZVG::CRefPtr<Input>& input : m_inputs)
        if (input && input->HasSources()) {
            m_anySource = 1;
            return;
        }
}

void CMIDITranslator::OnSignal(CLocalDevice*, uint16_t code, uint16_t, uint16_t, uint16_t, uint16_t,
                               const ZVNS::UTF8String&, const ZVNS::Endpoint&, const ZVNS::DeviceID&)
{
    // A peer's sensing-lost or silence signal silences every channel, unless a system-exclusive
    // exchange is open.
    if ((code == kSignalSensingLost || code == kSignalSilence) && !m_sysExBlock)
        ProduceSilence(0, kChannels - 1, ZVNS::Endpoint());
}

// Any clock state other than off turns tick forwarding back on.
void CMIDITranslator::OnClockGenerator(Output*, uint8_t value) { m_clockForwarding = value != kClockStateOff; }

void CMIDITranslator::OnClockResolution(Input* input, const ZVNS::Endpoint& source, uint16_t clockId,
                                        uint8_t resolution)
{
    // Resolution changes only reach the hook; they produce no MIDI bytes.
    if (m_clockHook)
        m_clockHook->OnClockResolution(input, source, clockId, resolution);
}

void CMIDITranslator::OnClockPulse(Input* input, const ZVNS::Endpoint& source, uint16_t clockId,
                                   uint16_t divisionTimes24, uint16_t scaledTick)
{
    if (m_clockHook) {
        m_clockHook->OnClockPulse(input, source, clockId, divisionTimes24, scaledTick);
        if (m_hookReplaces)
            return;
    }
    // One clock byte is written per pulse; the division and tick arguments are used only by the
    // hook.
    const uint8_t b = MIDIByte::kClock;
    Produce(&b, 1, source);
}

void CMIDITranslator::OnTransport(Input* input, const ZVNS::Endpoint& source, uint8_t command)
{
    if (m_clockHook) {
        m_clockHook->OnTransport(input, source, command);
        if (m_hookReplaces)
            return;
    }
    uint8_t b = 0;
    // Only start, stop and continue map to MIDI; other commands produce nothing.
    switch (command) {
    case CPortControl::kCommandStart:
        b = MIDIByte::kStart;
        break;
    case CPortControl::kCommandStop:
        b = MIDIByte::kStop;
        break;
    case CPortControl::kCommandContinue:
        b = MIDIByte::kContinue;
        break;
    default:
        return;
    }
    Produce(&b, 1, source);
}

void CMIDITranslator::OnSongPosition(Input* input, const ZVNS::Endpoint& source, uint32_t argument,
                                     bool songPosition)
{
    if (m_clockHook) {
        m_clockHook->OnSongPosition(input, source, argument, songPosition);
        if (m_hookReplaces)
            return;
    }
    // Values above kMaxSongPosition are dropped, as is any position while an exchange is open.
    if (argument > kMaxSongPosition || m_sysExBlock)
        return;
    // The argument is divided by 4 and split into two 7-bit bytes, so 1000 gives 250, sent as 122
    // and 1.
    const uint8_t bytes[3] = {MIDIByte::kSongPosition, uint8_t((argument >> 2) & MIDIByte::kDataMask),
                              uint8_t((argument >> 9) & MIDIByte::kDataMask)};
    Produce(bytes, 3, source);
}

void CMIDITranslator::OnGlobalTimer(CVESKCore*, uint64_t, uint16_t)
{
    const uint32_t now = ZVG::GetMilliseconds32();
    // If no input arrived within kSensingTimeoutMs after active sensing began, the watch is
    // disarmed and each peer that is in use and reachable or being probed gets a sensing-lost
    // signal.
    if (m_sensingWatch && ZVG::ElapsedMs32(now, m_sensingWatch) >= kSensingTimeoutMs) {
        m_sensingWatch = 0;
        CDeviceIDDestinationCollection& peers = m_device->GetPeerDestinations();
        for (uint16_t i = 0; i < peers.GetCount(); ++i) {
            const uint32_t state = peers.GetState(i);
            if (!peers.IsInUse(i) || (state != kDestinationStateReachable && state != kDestinationStateProbing))
                continue;
            // Signals are best effort: receivers time out on a lost one.
            (void)m_device->SendServiceMessageWithData(peers.GetDevice(i), kSignalSensingLost, 0, 0, 0, 0,
                                                 ZVNS::UTF8String(), ZVNS::Endpoint());
        }
    }
    // Active sensing is sent on each global timer tick while any input has a source, the feature
    // is on, and no exchange is open.
    if (m_anySource && m_activeSensing && !m_sysExBlock) {
        const uint8_t b = MIDIByte::kActiveSensing;
        Produce(&b, 1, ZVNS::Endpoint());
    }
    // An exchange whose last chunk never arrives ends after kSysExBlockTimeoutMs, so output is not
    // blocked forever.
    if (m_sysExBlock && ZVG::ElapsedMs32(now, m_sysExBlock) > kSysExBlockTimeoutMs)
        m_sysExBlock = 0;
}
