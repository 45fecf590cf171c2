#pragma once
// Application messages: what ports exchange (musical events, parameter changes, selections, texts,
// system-exclusive chunks, bulk data) and the engine's own control and diagnostics traffic. Each
// is an engine object that the sender serialises into one APP record of a frame and that the
// receiving core rebuilds from the record's payload.
//
// Number byte of the APP record: kind in bits 0-5, 0x40 when the message is flow-controlled,
// 0x80 when it is addressed upstream (to an output rather than an input).
//
// Messages are reference counted (the creator holds one reference; an output or pipe that queues a
// message takes its own) and are not registered in the trash can. Everything here runs with the
// core lock held.
#include "engine/core/EngineResult.h"
#include <cstdint>
#include <memory>

#include "engine/core/VESKObject.h"
#include "protocol/wire/Packet.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

struct CDiagnosticsCounters;
struct CDiagnosticsTimings;
namespace ZVG {
class CEventFrameReader;
class CZVMessage_APP_Generic;
}

// Engine object type codes of the application messages.
constexpr uint16_t kObjectTypeAppEvent = 0x8200;
constexpr uint16_t kObjectTypeAppModifier = 0x8201;
constexpr uint16_t kObjectTypeAppSelector = 0x8202;
constexpr uint16_t kObjectTypeAppDataTransfer = 0x8203;
constexpr uint16_t kObjectTypeAppMIDISysex = 0x8204;
constexpr uint16_t kObjectTypeAppText = 0x8206;
constexpr uint16_t kObjectTypeAppInternal = 0x82FF; // control and diagnostics messages

// APP record kinds (bits 0-5 of the number byte).
constexpr uint8_t kAppKindEvent = 1;
constexpr uint8_t kAppKindModifier = 2;
constexpr uint8_t kAppKindSelector = 3;
constexpr uint8_t kAppKindText = 4;
constexpr uint8_t kAppKindMIDISysex = 5;
constexpr uint8_t kAppKindDataTransfer = 6;
constexpr uint8_t kAppKindDiagnostics = 7;
constexpr uint8_t kAppKindControl = 8;
constexpr uint8_t kAppKindSourceControl = 9; // control codes 240 to 244

class BaseAppMessage : public CVESKObject {
public:
    // Number byte bits.
    static constexpr uint8_t kNumberKindMask = 0x3F;
    static constexpr uint8_t kNumberFlowControlled = 0x40;
    static constexpr uint8_t kNumberUpstream = 0x80;
    // Message flags.
    static constexpr uint8_t kFlagFlowControlled = 0x01;
    static constexpr uint8_t kFlagUpstream = 0x02;
    // Send options.
    static constexpr uint16_t kSendOptionExtensionValue = 0x0001;
    static constexpr uint16_t kSendOptionTimestamp = 0x0002;
    static constexpr uint16_t kSendOptionExtensionFlag = 0x8000; // the frame's extension bit 0x80
    static constexpr uint8_t kFrameExtensionFlag = 0x80; // in the frame's extension bits

    // One reference (the creator's); source null, nothing received.
    BaseAppMessage(uint16_t typeCode, CVESKCore* core, uint8_t flags);
    ~BaseAppMessage() override;

    // Appends one APP record carrying the payload to the frame; size = the payload size. False
    // (nothing appended) when the frame has no room or memory runs out.
    virtual bool Serialise(ZVG::CPacket& frame, uint16_t& size);
    // The same record held in the frame as its bytes (CPacket::AddHeldRecord), with no record
    // object: how an output gathers its messages.
    bool SerialiseHeld(ZVG::CPacket& frame, uint16_t& size);

    // The APP kind (bits 0-5 of the number byte) and the payload this message writes.
    virtual uint8_t GetAppKind() const = 0;
    virtual uint32_t GetPayloadSize() const = 0;
    // Writes exactly GetPayloadSize() bytes.
    virtual void WritePayload(uint8_t* payload) const = 0;

    uint8_t GetNumberByte() const;
    // One of the six application kinds (event to data transfer), the ones ports deliver and pipes
    // carry; control and diagnostics records travel in frames of their own.
    static bool IsApplicationKind(uint8_t numberByte)
    {
        const uint8_t kind = numberByte & kNumberKindMask;
        return kind >= kAppKindEvent && kind <= kAppKindDataTransfer;
    }

    bool IsFlowControlled() const { return (m_flags & kFlagFlowControlled) != 0; }
    bool IsUpstream() const { return (m_flags & kFlagUpstream) != 0; }
    void SetUpstream(bool upstream);
    uint8_t GetFlags() const { return m_flags; }

    const ZVNS::Endpoint& GetSource() const { return m_source; }
    void SetSource(const ZVNS::Endpoint& source) { m_source = source; }
    uint16_t GetFlowSize() const { return m_flowSize; }
    uint32_t GetExtensionValue() const { return m_extensionValue; }
    void SetExtensionValue(uint32_t value) { m_extensionValue = value; }
    uint64_t GetTimeStamp() const { return m_timeStamp; }
    void SetTimeStamp(uint64_t value) { m_timeStamp = value; }
    uint16_t GetSendOptions() const { return m_sendOptions; }
    void SetSendOptions(uint16_t options) { m_sendOptions = options; }
    // Copied from a received frame that also carried recording destinations; empty otherwise.
    const ZVG::CEndpointList& GetDestinations() const { return m_destinations; }
    bool IsReceived() const { return m_received; }
    void SetReceived(bool received) { m_received = received; }

    // For a received message: source endpoint, extension value and time stamp with their send
    // options, and the destination list when the frame also has recording destinations.
    void TakeFrameContext(const ZVG::CPacket& frame);
    // The same from a frame read straight from its bytes.
    void TakeFrameContext(const ZVG::CEventFrameReader& frame);

    // Rebuilds a message from a received payload of the kind in the number byte (0x01-0x09 with
    // the flag bits); null when the kind is unknown, the payload is too short for its layout, a
    // length or count in it is out of range, or memory runs out. Bytes after the layout are
    // ignored.
    static BaseAppMessage* CreateFromPayload(const uint8_t* start, const uint8_t* end, CVESKCore* core,
                                             uint8_t numberByte);
    // The same from a decoded APP record.
    static BaseAppMessage* CreateFromRecord(const ZVG::CZVMessage_APP_Generic& record, CVESKCore* core);

protected:
    // For payload constructors: flow size = bytes consumed when the flow bit was set.
    // Reads a message made of words (and whatever `rest` reads after them) from a payload that
    // holds at least minSize bytes; defined where the payload constructors are.
    template <class T, class Rest>
    static T* ReadWordPayload(const uint8_t* start, const uint8_t* end, CVESKCore* core, bool upstream,
                              bool flowBit, size_t minSize, uint32_t wordCount, Rest rest);
    void SetReceivedFlowSize(bool flowBit, uint32_t consumed)
    {
        m_flowSize = flowBit ? uint16_t(consumed) : 0;
    }
    void SetFlowControlled(bool on);

private:
    // The source and the send options of a received frame's header, parsed or read from its bytes.
    template <typename Frame>
    void TakeHeaderContext(const Frame& frame);

    ZVG::CEndpointList m_destinations;
    ZVNS::Endpoint m_source;
    uint32_t m_extensionValue = 0;
    uint64_t m_timeStamp = 0;
    uint16_t m_sendOptions = 0;
    uint16_t m_flowSize = 0;
    uint8_t m_flags;
    bool m_received = false;
};

// Word positions shared by the modifier, selector and text messages.
struct AppControlWords {
    static constexpr uint32_t kFlags = 0;
    static constexpr uint32_t kNumber = 1;
    static constexpr uint32_t kSubNumber = 3;
    static constexpr uint32_t kOption = 4;
    static constexpr uint32_t kItem = 5;
    static constexpr uint32_t kHighResolution = 6;
    static constexpr uint32_t kCount = 10;
    // Flags word.
    static constexpr uint16_t kFlagSubNumber = 0x0001;
    static constexpr uint16_t kFlagOption = 0x0002;
    static constexpr uint16_t kFlagItem = 0x0004;
    static constexpr uint16_t kFlagRelativeClamp = 0x0020;
    static constexpr uint16_t kFlagNormalised = 0x0080; // selector
    static constexpr uint16_t kFlagRelativeWrap = 0x0100;
};

class AppEventMessage : public BaseAppMessage {
public:
    static constexpr uint32_t kWordCount = 9;
    static constexpr uint32_t kPayloadSize = 18;
    static constexpr uint32_t kWordFlags = 0;
    static constexpr uint32_t kWordVoiceId = 2;
    static constexpr uint32_t kWordPitch = 3;
    static constexpr uint32_t kWordVelocity = 4;
    static constexpr uint32_t kWordEventType = 5;
    static constexpr uint16_t kFlagVoiceId = 0x0001;
    static constexpr uint16_t kFlagVelocity = 0x0002;
    static constexpr uint16_t kFlagPitch = 0x0004;
    static constexpr uint16_t kFlagFromNoteOnZero = 0x8000;
    static constexpr uint16_t kEventNoteOn = 16;
    static constexpr uint16_t kEventNoteOff = 2;

    // Empty, flow-controlled, not upstream; null when memory runs out.
    static AppEventMessage* Create(CVESKCore* core);
    static AppEventMessage* FromPayload(const uint8_t* start, const uint8_t* end, CVESKCore* core, bool upstream,
                                        bool flowBit);

    uint8_t GetAppKind() const override { return kAppKindEvent; }
    uint32_t GetPayloadSize() const override { return kPayloadSize; }
    void WritePayload(uint8_t* payload) const override;

    uint16_t words[kWordCount] = {};

protected:
    explicit AppEventMessage(CVESKCore* core);
};

class AppModifierMessage : public BaseAppMessage {
public:
    static constexpr uint32_t kPayloadSize = 32;

    static AppModifierMessage* Create(CVESKCore* core);
    static AppModifierMessage* FromPayload(const uint8_t* start, const uint8_t* end, CVESKCore* core,
                                           bool upstream, bool flowBit);

    uint8_t GetAppKind() const override { return kAppKindModifier; }
    uint32_t GetPayloadSize() const override { return kPayloadSize; }
    void WritePayload(uint8_t* payload) const override;

    virtual void SetValue(const ZVNS::Value& value) { m_value = value; }
    virtual ZVNS::Value GetValue() const { return m_value; }
    // The value's first word; the second becomes 0.
    virtual void SetValueWord(uint16_t value);
    virtual uint16_t GetValueWord() const { return m_value.word0; }

    uint16_t words[AppControlWords::kCount] = {};

protected:
    explicit AppModifierMessage(CVESKCore* core);

private:
    ZVNS::Value m_value;
};

class AppSelectorMessage : public BaseAppMessage {
public:
    static constexpr uint32_t kWordCount = 11;
    static constexpr uint32_t kWordValue = 10;
    static constexpr uint32_t kPayloadSize = 22;

    static AppSelectorMessage* Create(CVESKCore* core);
    static AppSelectorMessage* FromPayload(const uint8_t* start, const uint8_t* end, CVESKCore* core,
                                           bool upstream, bool flowBit);

    uint8_t GetAppKind() const override { return kAppKindSelector; }
    uint32_t GetPayloadSize() const override { return kPayloadSize; }
    void WritePayload(uint8_t* payload) const override;

    uint16_t words[kWordCount] = {};

protected:
    explicit AppSelectorMessage(CVESKCore* core);
};

class AppTextMessage : public BaseAppMessage {
public:
    static constexpr uint32_t kFixedPayloadSize = 22; // ten words and the text length

    static AppTextMessage* Create(CVESKCore* core);
    static AppTextMessage* FromPayload(const uint8_t* start, const uint8_t* end, CVESKCore* core, bool upstream,
                                       bool flowBit);

    uint8_t GetAppKind() const override { return kAppKindText; }
    uint32_t GetPayloadSize() const override { return kFixedPayloadSize + text.GetLength(); }
    void WritePayload(uint8_t* payload) const override;

    uint16_t words[AppControlWords::kCount] = {};
    ZVNS::UTF8String text;

protected:
    explicit AppTextMessage(CVESKCore* core);
};

class CAppMIDISysex : public BaseAppMessage {
public:
    static constexpr uint32_t kMaxBytes = 255;
    static constexpr uint32_t kFixedPayloadSize = 2;

    static CAppMIDISysex* Create(CVESKCore* core);
    static CAppMIDISysex* FromPayload(const uint8_t* start, const uint8_t* end, CVESKCore* core, bool upstream,
                                      bool flowBit);

    uint8_t GetAppKind() const override { return kAppKindMIDISysex; }
    uint32_t GetPayloadSize() const override { return kFixedPayloadSize + count; }
    void WritePayload(uint8_t* payload) const override;

    uint8_t last = 0; // 1: the chunk ends the system-exclusive message
    uint8_t count = 0;
    uint8_t bytes[kMaxBytes] = {};

protected:
    explicit CAppMIDISysex(CVESKCore* core);
};

class AppDataTransferMessage : public BaseAppMessage {
public:
    static constexpr uint32_t kMaxData = 1024;
    static constexpr uint32_t kFixedPayloadSize = 4;

    static AppDataTransferMessage* Create(CVESKCore* core);
    static AppDataTransferMessage* FromPayload(const uint8_t* start, const uint8_t* end, CVESKCore* core,
                                               bool upstream, bool flowBit);

    uint8_t GetAppKind() const override { return kAppKindDataTransfer; }
    uint32_t GetPayloadSize() const override { return kFixedPayloadSize + dataLength; }
    void WritePayload(uint8_t* payload) const override;

    // Copies up to count bytes from offset, never past the data length; answers how many.
    uint16_t ReadData(uint16_t count, uint16_t offset, void* destination) const;
    // 11 (nothing written) when offset + count passes 1024; else copies and raises the data
    // length to offset + count when that is larger; 0.
    EEngineResult WriteData(uint16_t offset, uint16_t count, const void* source);

    uint16_t flagsWord = 0;
    uint16_t dataLength = 0; // at most kMaxData
    uint8_t data[kMaxData] = {};

protected:
    explicit AppDataTransferMessage(CVESKCore* core);
};

// Diagnostics requests and answers between cores (APP kind 7); never flow-controlled.
class CAppDiagnosticsMessage : public BaseAppMessage {
public:
    static constexpr uint32_t kHeaderSize = 16;
    // Kind word.
    static constexpr uint16_t kKindMask = 0x000F;
    static constexpr uint16_t kKindText = 0x0010;
    static constexpr uint16_t kKindCounters = 0x0020;
    static constexpr uint16_t kKindTiming = 0x0040;
    // Set on every answer whose block bits would leave it below 0x10 (answers to kinds 5 to 15),
    // so that no answer reads as a request.
    static constexpr uint16_t kKindAnswer = 0x0080;
    static constexpr uint16_t kKindLayoutShift = 8;
    static constexpr uint16_t kKindLayoutMask = 0x0F00;
    // Kind words below this are requests.
    static constexpr uint16_t kFirstAnswerKindWord = 0x10;
    // Item layouts.
    static constexpr uint8_t kLayoutTrashItem = 1;
    static constexpr uint8_t kLayoutTask = 2;
    static constexpr uint8_t kLayoutThread = 3;
    static constexpr uint32_t kLayoutTrashItemSize = 12;
    static constexpr uint32_t kLayoutTaskSize = 8;
    static constexpr uint32_t kLayoutThreadSize = 28;
    // Blocks.
    static constexpr uint32_t kCounters32Count = 13;
    static constexpr uint32_t kCounters16Count = 10;
    static constexpr uint32_t kCountersSize = 72;
    static constexpr uint32_t kTimingWordCount = 40;
    static constexpr uint32_t kTimingSize = 160;
    static constexpr uint32_t kShortTimingWordCount = 24; // accepted on reception
    static constexpr uint32_t kShortTimingSize = 96;
    static constexpr uint32_t kFurtherCount = 5;
    static constexpr uint32_t kTextAlign = 4;

    // Empty, header from the core (machine identifier, mode, protocol versions); null when memory
    // runs out.
    static CAppDiagnosticsMessage* Create(CVESKCore* core);
    static CAppDiagnosticsMessage* FromPayload(const uint8_t* start, const uint8_t* end, CVESKCore* core,
                                               bool upstream, bool flowBit);

    uint8_t GetAppKind() const override { return kAppKindDiagnostics; }
    uint32_t GetPayloadSize() const override;
    void WritePayload(uint8_t* payload) const override;

    uint8_t GetRequestKind() const { return uint8_t(kindWord & kKindMask); }
    uint8_t GetItemLayout() const { return uint8_t((kindWord & kKindLayoutMask) >> kKindLayoutShift); }
    bool IsAnswer() const { return kindWord >= kFirstAnswerKindWord; }
    static uint32_t ItemLayoutSize(uint8_t layout);

    // Copies a core's report into the blocks (field by field, in report order).
    void SetCounters(const CDiagnosticsCounters& counters);
    void SetTimings(const CDiagnosticsTimings& timings);

    uint32_t machineId = 0;
    uint8_t mode = 0;
    uint16_t engineVersion = 0;
    uint16_t managerVersion = 0;
    uint16_t kindWord = 0;
    uint16_t index = 0;
    uint16_t transactionId = 0;
    ZVNS::UTF8String text;
    uint32_t counters32[kCounters32Count] = {};
    uint16_t counters16[kCounters16Count] = {};
    uint32_t timing[kTimingWordCount] = {};
    uint8_t lastFlag = 0;
    uint32_t age = 0;
    uint32_t further[kFurtherCount] = {};

protected:
    explicit CAppDiagnosticsMessage(CVESKCore* core);
};

// Engine-internal control messages between ports and cores (APP kind 8, or 9 for codes 240 to
// 244). Codes from 128 up are flow-controlled. Which slots a code carries is fixed by its wire
// layout; the creators below fill them.
class CAppInternalControlMessage : public BaseAppMessage {
public:
    // Codes.
    static constexpr uint8_t kCodeConnect = 0;
    static constexpr uint8_t kCodeClockResolution = 2;
    static constexpr uint8_t kCodeDisconnect = 6;
    static constexpr uint8_t kCodeFlowAcknowledge = 68;
    static constexpr uint8_t kCodeClockDivision = 69;
    static constexpr uint8_t kCodeTransferAcknowledge = 70;
    static constexpr uint8_t kCodeInputClass = 71;
    static constexpr uint8_t kCodeSmartConnectFirst = 96;
    static constexpr uint8_t kCodeSmartConnectIdentities = 96;
    static constexpr uint8_t kCodeSmartConnect97 = 97;
    static constexpr uint8_t kCodeSmartConnect98 = 98;
    static constexpr uint8_t kCodeSmartConnect99 = 99;
    static constexpr uint8_t kCodeSmartConnect100 = 100;
    static constexpr uint8_t kCodeSmartConnect101 = 101;
    static constexpr uint8_t kCodeSmartConnect102 = 102;
    static constexpr uint8_t kCodeSmartConnect103 = 103;
    static constexpr uint8_t kCodeSmartConnectLast = 103;
    static constexpr uint8_t kCodeFirstFlowControlled = 128;
    static constexpr uint8_t kCodeParameterRefresh = 129;
    static constexpr uint8_t kCodeClockValue = 131;
    static constexpr uint8_t kCodeClockCommand = 132;
    static constexpr uint8_t kCodeClockTicks = 133;
    static constexpr uint8_t kCodeParametersChanged = 192;
    static constexpr uint8_t kCodeValueParameter = 193;
    static constexpr uint8_t kCodeSelectorParameter = 194;
    static constexpr uint8_t kCodeKind4Parameter = 195;
    static constexpr uint8_t kCodeIndexListChanged = 200;
    static constexpr uint8_t kCodeSelectorListChanged = 201;
    static constexpr uint8_t kCodeDisplayFirst = 240; // shared-display pipe traffic, APP kind 9
    static constexpr uint8_t kCodeDisplay240 = 240;
    static constexpr uint8_t kCodeDisplay241 = 241;
    static constexpr uint8_t kCodeDisplay242 = 242;
    static constexpr uint8_t kCodeDisplay243 = 243;
    static constexpr uint8_t kCodeDisplay244 = 244;
    static constexpr uint8_t kCodeDisplayLast = 244;
    static constexpr uint16_t kMaxIdentities = 128; // code 96
    static constexpr uint32_t kHeaderSize = 2;      // code, zero

    // Any code with no slots filled (codes without a layout, and 6, 70, 129, 192); upstream as
    // given.
    static CAppInternalControlMessage* Create(CVESKCore* core, uint8_t code, bool upstream);
    static CAppInternalControlMessage* FromPayload(const uint8_t* start, const uint8_t* end, CVESKCore* core,
                                                   bool upstream, bool flowBit);

    // Creators, one per code with a layout; each fixes the upstream flag the code travels with.
    static CAppInternalControlMessage* CreateConnect(CVESKCore* core, bool upstreamAllowed);            // 0
    static CAppInternalControlMessage* CreateClockResolution(CVESKCore* core, uint16_t clockId,
                                                             uint8_t resolution);                    // 2
    static CAppInternalControlMessage* CreateDisconnect(CVESKCore* core);                               // 6
    static CAppInternalControlMessage* CreateFlowAcknowledge(CVESKCore* core, uint16_t count,
                                                             uint32_t limit);                        // 68
    // The flow control's acknowledgement (count, limit): serialised into the frame as one message,
    // and read back from an APP payload of kind 8 (false when the payload is not one).
    static bool WriteFlowAcknowledge(CVESKCore& core, ZVG::CPacket& frame, uint16_t count, uint32_t limit);
    static bool ReadFlowAcknowledge(const uint8_t* payload, uint32_t size, uint16_t& count, uint32_t& limit);
    static CAppInternalControlMessage* CreateClockDivision(CVESKCore* core, uint8_t division);          // 69
    static CAppInternalControlMessage* CreateTransferAcknowledge(CVESKCore* core);                      // 70
    static CAppInternalControlMessage* CreateInputClass(CVESKCore* core, uint32_t classMask);          // 71
    // 96: null for more than 128 identities.
    static CAppInternalControlMessage* CreateSmartConnectIdentities(CVESKCore* core,
                                                                    const ZVNS::DeviceID* identities,
                                                                    uint16_t count);
    static CAppInternalControlMessage* CreateSmartConnect97(CVESKCore* core, uint16_t p1);
    static CAppInternalControlMessage* CreateSmartConnect98(CVESKCore* core, const ZVNS::DeviceID& identity,
                                                            uint16_t p2);
    static CAppInternalControlMessage* CreateSmartConnect99(CVESKCore* core, const ZVNS::DeviceID& identity,
                                                            uint16_t p2, uint16_t p3);
    static CAppInternalControlMessage* CreateSmartConnect100(CVESKCore* core, const ZVNS::DeviceID& identity,
                                                             const ZVNS::Endpoint& endpoint);
    // The controller goes into p2 to p4 with its first two words exchanged; words into p5 to p8.
    static CAppInternalControlMessage* CreateSmartConnect101(CVESKCore* core, const ZVNS::DeviceID& identity,
                                                             const ZVNS::ControllerID& controller,
                                                             const uint16_t words[4]);
    static CAppInternalControlMessage* CreateSmartConnect102(CVESKCore* core, const ZVNS::DeviceID& identity,
                                                             const ZVNS::Endpoint& endpoint,
                                                             const ZVNS::ParameterID& parameter, uint16_t p2,
                                                             uint16_t p3, uint16_t p4, const ZVNS::UTF8String& text,
                                                             uint16_t p5);
    static CAppInternalControlMessage* CreateSmartConnect103(CVESKCore* core, const ZVNS::DeviceID& identity);
    static CAppInternalControlMessage* CreateParameterRefresh(CVESKCore* core);                            // 129
    static CAppInternalControlMessage* CreateClockValue(CVESKCore* core, uint8_t value, bool upstream);    // 131
    static CAppInternalControlMessage* CreateClockCommand(CVESKCore* core, uint8_t command, bool relay,
                                                          uint32_t argument, bool upstream);               // 132
    static CAppInternalControlMessage* CreateClockTicks(CVESKCore* core, uint16_t clockId, uint16_t pulses,
                                                        uint16_t tick);                                    // 133
    static CAppInternalControlMessage* CreateParametersChanged(CVESKCore* core);                           // 192
    static CAppInternalControlMessage* CreateValueParameter(CVESKCore* core, const ZVNS::ParameterID& parameter,
                                                            uint16_t p1, const ZVNS::Value& value,
                                                            const ZVNS::UTF8String& text1,
                                                            const ZVNS::UTF8String& text2);                // 193
    // p3 is set to 1 (not sent).
    static CAppInternalControlMessage* CreateSelectorParameter(CVESKCore* core, const ZVNS::ParameterID& parameter,
                                                               uint16_t value, uint16_t p2,
                                                               const ZVNS::UTF8String& text, uint16_t p4); // 194
    static CAppInternalControlMessage* CreateKind4Parameter(CVESKCore* core, const ZVNS::ParameterID& parameter,
                                                            uint16_t value, const ZVNS::UTF8String& text); // 195
    static CAppInternalControlMessage* CreateIndexListChanged(CVESKCore* core, uint16_t list);            // 200
    static CAppInternalControlMessage* CreateSelectorListChanged(CVESKCore* core, uint16_t list,
                                                                 uint16_t item);                          // 201
    static CAppInternalControlMessage* CreateDisplay240(CVESKCore* core, uint16_t p1, uint16_t p2, uint16_t p3);
    static CAppInternalControlMessage* CreateDisplay241(CVESKCore* core);
    static CAppInternalControlMessage* CreateDisplay242(CVESKCore* core, uint16_t p1, uint16_t p2,
                                                        const ZVNS::UTF8String& text);
    static CAppInternalControlMessage* CreateDisplay243(CVESKCore* core, uint16_t p1, uint16_t p2, uint8_t p3);
    static CAppInternalControlMessage* CreateDisplay244(CVESKCore* core, uint16_t p1, const ZVNS::UTF8String& text);

    uint8_t GetAppKind() const override;
    uint32_t GetPayloadSize() const override;
    void WritePayload(uint8_t* payload) const override;

    static bool IsFlowControlledCode(uint8_t code) { return code >= kCodeFirstFlowControlled; }

    // Replaces the identity list (count 0 empties it); false when memory runs out.
    bool SetIdentities(const ZVNS::DeviceID* identities, uint16_t count);
    uint16_t GetIdentityCount() const { return m_identityCount; }
    const ZVNS::DeviceID* GetIdentities() const { return m_identities.get(); }
    // The first identity (codes 98 to 103), null when there is none.
    ZVNS::DeviceID GetIdentity() const;

    uint8_t code = 0;
    uint32_t p1 = 0;
    uint16_t p2 = 0, p3 = 0, p4 = 0, p5 = 0, p6 = 0, p7 = 0, p8 = 0;
    ZVNS::ParameterID parameter;
    ZVNS::Endpoint endpoint;
    ZVNS::Value value;
    ZVNS::UTF8String text1;
    ZVNS::UTF8String text2;

protected:
    CAppInternalControlMessage(CVESKCore* core, uint8_t code, bool upstream);

private:
    std::unique_ptr<ZVNS::DeviceID[]> m_identities;
    uint16_t m_identityCount = 0;
};
