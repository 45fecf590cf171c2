#pragma once
// The conversion between a MIDI byte stream and the engine's application messages, in both
// directions, for the MIDI local devices and the virtual MIDI link devices.
//
// CMIDIStreamParser is the byte-level state machine (running status, data count, the system-
// exclusive state from F0 to F7); it has no engine in it, so it is tested and fuzzed byte for byte.
// CMIDITranslator owns a device's MIDI ports (18 outputs from MIDI to the network, 17 inputs from
// the network to MIDI), sends what the parser completes, hands produced MIDI bytes to the MIDI
// handlers, delivers system-exclusive data in chunks and silences notes when a source goes away or
// the MIDI input stops sending active sensing. Everything runs under the core lock.
#include <cstdint>
#include <new>

#include "engine/core/GlobalTimer.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/core/Timer.h"
#include "protocol/runtime/RefPtr.h"
#include "engine/core/VESKObject.h"
#include "protocol/wire/ValueTypes.h"

class BaseAppMessage;
class CAppMIDISysex;
class CVESKCore;

namespace ZVNS {

class IZV2MIDILocalDevice_NotificationHandler {
public:
    virtual void OnMIDIData(CLocalDevice* device, uint16_t length, const uint8_t* bytes, const Endpoint& origin) = 0;
    virtual void OnSysExData(CLocalDevice* device, bool last, uint8_t length, const uint8_t* bytes,
                             const Endpoint& origin) = 0;
    virtual ~IZV2MIDILocalDevice_NotificationHandler() = default;
};

} // namespace ZVNS

// MIDI byte values the translator knows.
struct MIDIByte {
    static constexpr uint8_t kStatusBit = 0x80;
    static constexpr uint8_t kDataMask = 0x7F;
    static constexpr uint8_t kChannelMask = 0x0F;
    static constexpr uint8_t kKindMask = 0xF0;
    static constexpr uint8_t kNoteOff = 0x80;
    static constexpr uint8_t kNoteOn = 0x90;
    static constexpr uint8_t kKeyPressure = 0xA0;
    static constexpr uint8_t kControlChange = 0xB0;
    static constexpr uint8_t kProgramChange = 0xC0;
    static constexpr uint8_t kChannelPressure = 0xD0;
    static constexpr uint8_t kPitchBend = 0xE0;
    static constexpr uint8_t kSysExStart = 0xF0;
    static constexpr uint8_t kTimeCode = 0xF1;
    static constexpr uint8_t kSongPosition = 0xF2;
    static constexpr uint8_t kSongSelect = 0xF3;
    static constexpr uint8_t kUndefinedF4 = 0xF4;
    static constexpr uint8_t kUndefinedF5 = 0xF5;
    static constexpr uint8_t kTuneRequest = 0xF6;
    static constexpr uint8_t kSysExEnd = 0xF7;
    static constexpr uint8_t kFirstRealTime = 0xF8;
    static constexpr uint8_t kClock = 0xF8;
    static constexpr uint8_t kStart = 0xFA;
    static constexpr uint8_t kContinue = 0xFB;
    static constexpr uint8_t kStop = 0xFC;
    static constexpr uint8_t kActiveSensing = 0xFE;
    static constexpr uint8_t kReset = 0xFF;
    // Controllers the translator writes itself.
    static constexpr uint8_t kControllerResetAll = 121;
    static constexpr uint8_t kControllerAllNotesOff = 123;
};

// What one byte did to the parser.
enum class MIDIParseEvent : uint8_t {
    kNone,          // state only (status byte, first of two data bytes, or an ignored byte)
    kChannel,       // a complete channel message: status, data1, data2 (data2 0 for one-byte kinds)
    kSystemCommon,  // F1 or F3 (data1), F2 (data1, data2)
    kTuneRequest,   // F6
    kRealTime,      // F8 to FF: status; no other state changed
    kSysExStart,    // F0
    kSysExData,     // data1 is a data byte inside a system-exclusive message
    kSysExEnd,      // F7
    kSysExInterrupted // a status byte ended a system-exclusive message: the byte is NOT taken, feed it again
};

class CMIDIStreamParser {
public:
    MIDIParseEvent Feed(uint8_t byte);
    void Reset() { *this = CMIDIStreamParser(); }

    // Data bytes a message of the status carries (0 for those whose data is ignored).
    static uint8_t DataLength(uint8_t status);
    static bool IsRealTime(uint8_t byte) { return byte >= MIDIByte::kFirstRealTime; }

    // The last completed message (valid after kChannel and kSystemCommon; data1 after kSysExData).
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;

    uint8_t GetRunningStatus() const { return m_runningStatus; }
    uint8_t GetDataCount() const { return m_dataCount; }
    bool InSysEx() const { return m_inSysEx; }

private:
    uint8_t m_runningStatus = 0;
    uint8_t m_dataCount = 1; // position of the next data byte of the running message (1 or 2)
    uint8_t m_firstData = 0;
    bool m_inSysEx = false;
};

class CMIDITranslator : public ZVNS::IInput_NotificationHandler,
                        public ZVNS::IBaseLocalDevice_SignalNotificationHandler,
                        public ZVNS::IOutput_ClockGeneratorNotificationHandler,
                        public ZVNS::IInput_ClockListenerControlNotificationHandler,
                        public ZVNS::IVESK_Timer_NotificationHandler,
                        public ZVNS::IVESK_GlobalTimer_NotificationHandler {
public:
    // Port flags.
    static constexpr uint32_t kPortsOutputs = 0x1;
    static constexpr uint32_t kPortsInputs = 0x2;
    static constexpr uint32_t kPortsBoth = kPortsOutputs | kPortsInputs;

    static constexpr uint8_t kChannels = 16;
    static constexpr uint16_t kOutputCount = 18; // clock, system, 16 channels
    static constexpr uint16_t kInputCount = 17;  // system with clock, 16 channels
    static constexpr uint16_t kClockOutputIndex = 0;
    static constexpr uint16_t kSystemOutputIndex = 1;
    static constexpr uint16_t kFirstChannelOutput = 2;
    static constexpr uint16_t kSystemInputIndex = 0;
    static constexpr uint16_t kFirstChannelInput = 1;
    static constexpr uint32_t kSystemTarget = 16; // blocked target of a system message

    // Port classes and section types.
    static constexpr uint32_t kClockOutputFlags = 0x88000;
    static constexpr uint32_t kSystemOutputFlags = 0x4000000C;
    static constexpr uint32_t kChannelPortFlags = 0x8000000D;
    static constexpr uint32_t kSystemInputFlags = 0x4008800C;
    static constexpr uint32_t kClockTypeLow = 1;
    static constexpr uint32_t kClockTypeHigh = 0x20000000;
    static constexpr uint32_t kStreamTypeLow = 2;
    static constexpr uint32_t kStreamTypeHigh = 0x10000000;
    static constexpr uint16_t kSectionAll = 0xFFFF;
    static constexpr const char* kClockSectionName = "Clock";
    static constexpr const char* kStreamSectionName = "Separate streams";
    static constexpr const char* kClockOutputName = "Clock";
    static constexpr const char* kSystemOutputName = "Sys";
    static constexpr const char* kSystemInputName = "Sys|Clock";
    static constexpr const char* kChannelNameFormat = "Ch%d";

    // ParseMIDI results.
    static constexpr int kParseAllTaken = 0;
    // A 128-byte chunk went out and its output waits for the receiver's acknowledgement: call
    // again with the bytes not consumed once it came (the output's OnTransferAcknowledged).
    static constexpr int kParseMorePending = 3;
    static constexpr int kParseNoBytes = 6;
    static constexpr int kParseNoMemory = 22;
    static constexpr int kParseHeldBack = 30;
    // Length that only retries the kept message.
    static constexpr uint16_t kRetryOnly = 0xFFFF;

    // Message numbers and scales.
    static constexpr uint16_t kVoiceBase = 0xFF00;
    static constexpr uint16_t kVoiceLast = 0xFF7F;
    static constexpr uint16_t kPitchOffset = 116;
    static constexpr uint16_t kLowestMarkedPitch = 0x7401;
    static constexpr uint8_t kValueShift = 9;  // 7-bit MIDI value <-> 16-bit engine value
    static constexpr uint8_t kFineShift = 2;   // 14-bit MIDI value <-> 16-bit engine value
    static constexpr uint8_t kDefaultVelocity = 127;
    static constexpr uint16_t kNumberPressure = 128;
    static constexpr uint16_t kNumberPitchBend = 129;
    static constexpr uint16_t kNumberProgram = 352;
    static constexpr uint16_t kNumberTimeCode = 521;
    static constexpr uint16_t kNumberSongPosition = 522;
    static constexpr uint16_t kNumberSongSelect = 523;
    static constexpr uint16_t kNumberTuneRequest = 526;
    static constexpr uint16_t kLastCoarseController = 31;
    static constexpr uint16_t kFineControllerOffset = 32;
    static constexpr uint16_t kLastModifierController = 119;
    static constexpr uint8_t kBankSelectFine = 32;
    static constexpr uint8_t kFirstModeController = 120;
    static constexpr uint16_t kHighResolutionOn = 1;
    static constexpr uint32_t kMaxSongPosition = 0xFFFF;

    // System exclusive and timing.
    static constexpr uint8_t kChunkBytes = 128;
    static constexpr uint32_t kChunkTimerMs = 2;
    static constexpr uint32_t kChunkIdleMs = 2;
    static constexpr uint32_t kChunkMaxAgeMs = 10;
    static constexpr uint32_t kSysExBlockTimeoutMs = 5000;
    static constexpr uint32_t kSensingTimeoutMs = 800;
    static constexpr uint16_t kGlobalTimerMask = CGlobalTimer::kBitQuarterSecond;
    // Signals that silence every channel; the first is what a lost active sensing sends.
    static constexpr uint16_t kSignalSensingLost = 0x3000;
    static constexpr uint16_t kSignalSilence = 0x3001;
    // Clock generator state reported by a listener that wants no clock.
    static constexpr uint8_t kClockStateOff = 2;
    // Bytes of the all-notes-off and reset-all-controllers pair of one channel.
    static constexpr uint16_t kSilenceBytes = 6;
    static constexpr uint16_t kMaxProducedBytes = 6;

    explicit CMIDITranslator(CLocalDevice* device);
    ~CMIDITranslator() override;
    CMIDITranslator(const CMIDITranslator&) = delete;
    CMIDITranslator& operator=(const CMIDITranslator&) = delete;

    // Creates the ports of the flags and the registrations every translator has; false when a
    // port, the timer or a registration could not be had (the device is then deleted).
    bool CreatePorts(uint32_t portFlags);

    // MIDI to protocol: 0 all bytes taken, 3 a chunk went out and bytes remain (pass the rest),
    // 30 held back (the message is kept and sent first next time; pass the rest later), 22 a
    // message could not be allocated, 6 no bytes given (also after a successful 0xFFFF retry).
    int ParseMIDI(uint16_t length, const uint8_t* bytes, uint32_t sendFlag, uint16_t& consumed);

    void AddMIDIHandler(ZVNS::IZV2MIDILocalDevice_NotificationHandler* handler) { m_midiHandlers.Add(handler); }
    void RemoveMIDIHandler(ZVNS::IZV2MIDILocalDevice_NotificationHandler* handler)
    {
        m_midiHandlers.Remove(handler);
    }
    bool HasMIDIHandlers() const { return m_midiHandlers.Get(0) != nullptr; }

    // Hooks called before the translator's own handling of input and clock notifications.
    void SetHooks(ZVNS::IInput_NotificationHandler* messageHook,
                  ZVNS::IInput_ClockListenerControlNotificationHandler* clockHook)
    {
        m_messageHook = messageHook;
        m_clockHook = clockHook;
    }
    void SetHookReplaces(bool replaces) { m_hookReplaces = replaces ? 1 : 0; }
    bool GetHookReplaces() const { return m_hookReplaces != 0; }

    // Ports (null when not created).
    Output* GetClockOutput() const { return m_clockOutput; }
    Input* GetClockInput() const { return m_clockInput; }
    Output* GetOutput(uint16_t index) const { return index < kOutputCount ? m_outputs[index].Get() : nullptr; }
    Input* GetInput(uint16_t index) const { return index < kInputCount ? m_inputs[index].Get() : nullptr; }
    // The input's index among the translator's inputs, or kInputCount.
    uint16_t InputIndexOf(const Input* input) const;

    // State readers.
    const CMIDIStreamParser& GetParser() const { return m_parser; }
    bool HasBlockedMessage() const { return m_blocked != nullptr; }
    bool HasChunk() const { return m_chunk != nullptr; }
    bool GetClockForwarding() const { return m_clockForwarding != 0; }
    bool GetAnySource() const { return m_anySource != 0; }
    void SetActiveSensing(bool on) { m_activeSensing = on ? 1 : 0; }
    bool GetActiveSensing() const { return m_activeSensing != 0; }
    uint32_t GetSensingWatch() const { return m_sensingWatch; }
    uint32_t GetSysExBlock() const { return m_sysExBlock; }
    uint32_t GetPortFlags() const { return m_portFlags; }

    // Pure conversions, shared with the benchmark and the fuzz target.
    // A complete channel message as an application message; null when memory runs out.
    static BaseAppMessage* BuildChannelMessage(CVESKCore* core, uint8_t status, uint8_t data1, uint8_t data2);
    // The MIDI bytes of a message arriving on input `inputIndex` (0 system, 1 to 16 channels);
    // sysExBlock: a system-exclusive transfer is running. Answers the count written (at most 6).
    static uint16_t MessageToMIDI(const BaseAppMessage* message, uint16_t inputIndex, bool sysExBlock,
                                  uint8_t (&out)[kMaxProducedBytes]);

    // ---- notifications (core lock held) ------------------------------------------------------
    void OnMessage(Input* input, BaseAppMessage* message, bool recording) override;
    void OnSourceChanged(Input* input, const ZVNS::Endpoint& endpoint, uint32_t code) override;
    void OnSignal(CLocalDevice* device, uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                  const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint,
                  const ZVNS::DeviceID& sender) override;
    void OnClockGenerator(Output* output, uint8_t value) override;
    void OnClockResolution(Input* input, const ZVNS::Endpoint& source, uint16_t clockId, uint8_t resolution) override;
    void OnClockPulse(Input* input, const ZVNS::Endpoint& source, uint16_t clockId, uint16_t divisionTimes24,
                      uint16_t scaledTick) override;
    void OnTransport(Input* input, const ZVNS::Endpoint& source, uint8_t command) override;
    void OnSongPosition(Input* input, const ZVNS::Endpoint& source, uint32_t argument, bool songPosition) override;
    void OnTimer(CVESKCore* core, CTimer* timer, uint64_t globalUs) override;
    void OnGlobalTimer(CVESKCore* core, uint64_t globalUs, uint16_t bits) override;

private:
    // Send results the parser acts on.
    enum class Sent : uint8_t { kDone, kHeldBack, kNoMemory };

    CVESKCore* Core() const;
    // Millisecond stamp that is never 0 (0 marks "not running").
    static uint32_t Stamp();

    // Sends through the output of the target (0-15 channel, 16 system); a refused message is kept
    // as the blocked message, any other result releases it.
    Sent SendOrKeep(ZVG::CRefPtr<BaseAppMessage> message, uint32_t target, bool immediate);
    EEngineResult SendOn(BaseAppMessage* message, uint32_t target, bool immediate);
    // Retries the blocked message; true when the slot is free afterwards.
    bool RetryBlocked(bool immediate);
    bool SystemOutputAwaitsAcknowledge() const;

    // System-exclusive chunks from MIDI.
    bool OpenChunk(bool withStart);
    Sent SendChunk(bool last);
    Sent SendLoneEnd();
    void DropChunk();

    Sent HandleEvent(MIDIParseEvent event, uint32_t sendFlag);

    void Produce(const uint8_t* bytes, uint16_t length, const ZVNS::Endpoint& origin);
    void ProduceSilence(uint8_t firstChannel, uint8_t lastChannel, const ZVNS::Endpoint& origin);
    void RecomputeAnySource();
    bool AddPort(Output* output, uint16_t index);
    bool AddPort(Input* input, uint16_t index);

    CLocalDevice* m_device;
    Output* m_clockOutput = nullptr;
    Input* m_clockInput = nullptr;
    ZVG::CRefPtr<CTimer> m_timer;
    ZVG::CRefPtr<CAppMIDISysex> m_chunk;
    ZVG::CRefPtr<BaseAppMessage> m_blocked;
    CPointerArray<ZVNS::IZV2MIDILocalDevice_NotificationHandler> m_midiHandlers;
    ZVNS::IInput_NotificationHandler* m_messageHook = nullptr;
    ZVNS::IInput_ClockListenerControlNotificationHandler* m_clockHook = nullptr;
    uint8_t m_hookReplaces = 0;
    uint32_t m_portFlags = kPortsBoth;
    uint32_t m_blockedTarget = 0;
    CMIDIStreamParser m_parser;
    uint8_t m_clockForwarding = 0;
    uint8_t m_anySource = 0;
    uint8_t m_activeSensing = 1;
    uint32_t m_sensingWatch = 0;
    uint32_t m_sysExBlock = 0;
    uint32_t m_chunkLastByte = 0;
    uint32_t m_chunkStart = 0;
    bool m_registered = false; // signal and global-timer registrations made
    // Ports by index, each with one reference of ours, so that they outlive the device's release
    // of its port trees for as long as the translator can reach them.
    ZVG::CRefPtr<Output> m_outputs[kOutputCount];
    ZVG::CRefPtr<Input> m_inputs[kInputCount];
};

// Builds a MIDI or virtual-MIDI-link device, gives it its identity and then its translator's
// ports; a device whose ports cannot all be had is released at once.
template <class Device>
CLocalDevice* CreateMIDIDevice(CDeviceManager& manager, uint16_t minor, uint32_t serial, uint16_t subIndex,
                               uint32_t identityPolicy, uint32_t flags, uint32_t options,
                               const ZVNS::UTF8String& name, uint32_t portFlags)
{
    auto device = ZVG::CRefPtr<Device>::Adopt(new (std::nothrow) Device(&manager));
    if (!device)
        return nullptr;
    if (!device->InitIdentity(name, minor, serial, subIndex, identityPolicy, flags, options) ||
        !device->GetTranslator().CreatePorts(portFlags))
        return nullptr;
    return device.Detach();
}
