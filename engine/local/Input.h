#pragma once
// Inputs: the receiving ports of a local device. An input delivers the application messages that
// outputs and pipes send to it to the application's handlers, keeps the list of the ports it has
// heard from (its sources), answers their control messages, follows one clock source when it
// listens to a clock, and sends a few messages back upstream.
//
// The local device creates its inputs in its input collection (ordered by port index), which owns
// one reference of each. Everything runs under the core lock: the public operations take it
// themselves, the internal ones expect it held.
#include "engine/core/EngineResult.h"
#include <cstdint>

#include "engine/local/PortCollection.h"
#include "engine/local/SourceCollection.h"
#include "engine/core/VESKObject.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

class Input;
class CLocalDevice;
class CParameter;
class CIndexList;
class CSelectorItemList;
class BaseAppMessage;
class CAppInternalControlMessage;
namespace ZVG {
class CEventFrameReader;
class CPacket;
}

namespace ZVNS {

class IInput_NotificationHandler {
public:
    // recording: false from the notification handlers, true from the recording handlers.
    virtual void OnMessage(Input* input, BaseAppMessage* message, bool recording) = 0;
    // code: kSourceAdded or kSourceRemoved.
    virtual void OnSourceChanged(Input* input, const Endpoint& endpoint, uint32_t code) = 0;
    virtual ~IInput_NotificationHandler() = default;
};

class IInput_ParameterNotificationHandler {
public:
    virtual void OnParameterValueChanged(CParameter* parameter, uint16_t item) = 0;
    virtual void OnParameterModifier(CParameter* parameter, uint16_t value, BaseAppMessage* message) = 0;
    // value: the selected item's value (the message's value when the list has no such item);
    // text: that item's text, null when the list has no such item.
    virtual void OnParameterSelector(CParameter* parameter, uint16_t value, const UTF8String* text,
                                     BaseAppMessage* message) = 0;
    virtual void OnParameterText(CParameter* parameter, BaseAppMessage* message) = 0;
    virtual ~IInput_ParameterNotificationHandler() = default;
};

class IInput_ClockListenerControlNotificationHandler {
public:
    virtual void OnClockResolution(Input* input, const Endpoint& source, uint16_t clockId, uint8_t resolution) = 0;
    virtual void OnClockPulse(Input* input, const Endpoint& source, uint16_t clockId, uint16_t divisionTimes24,
                              uint16_t scaledTick) = 0;
    // Commands 1-3, 6 and 7.
    virtual void OnTransport(Input* input, const Endpoint& source, uint8_t command) = 0;
    // songPosition: true for command 4, false for command 5.
    virtual void OnSongPosition(Input* input, const Endpoint& source, uint32_t argument, bool songPosition) = 0;
    virtual ~IInput_ClockListenerControlNotificationHandler() = default;
};

} // namespace ZVNS

using CInputTree = CPortCollection<Input>;

class Input : public CVESKObject {
public:
    static constexpr uint16_t kKind = 4;
    static constexpr uint16_t kNoIndex = 0xFFFF;
    // A tree holding more inputs than this refuses another.
    static constexpr uint32_t kMaxInputs = 32766;
    // Type given to an input created with an empty section type.
    static constexpr uint32_t kDefaultTypeHigh = 0x48000000;
    static constexpr uint16_t kFirstAutomaticParameter = 0x8000;
    static constexpr uint8_t kInitialClockDivision = 1;
    // Pulses per quarter note of resolution 1, and the listener's division scale.
    static constexpr uint32_t kPulsesPerResolution = 24;
    static constexpr uint16_t kAnyTick = 0xFFFF;

    // Class bits of `flags` that the engine reads or sets.
    static constexpr uint32_t kClassValueParameter = 0x4;
    static constexpr uint32_t kClassSelectorParameter = 0x8;
    static constexpr uint32_t kClassKind4Parameter = 0x20;
    static constexpr uint32_t kClassClockListener = 0x8000;
    static constexpr uint32_t kClassHidden = 0x10000; // not in the device's class masks nor source count
    static constexpr uint32_t kClassClockControl = 0x80000;
    static constexpr uint32_t kClassClockHandlers = kClassClockListener | kClassClockControl;
    static constexpr uint32_t kClassRecording = 0x100000;
    static constexpr uint32_t kClassNoAcknowledgePacing = 0x200000;

    // OnSourceChanged codes.
    static constexpr uint32_t kSourceAdded = 0;
    static constexpr uint32_t kSourceRemoved = 1;

    // Clock commands.
    static constexpr uint8_t kCommandStart = 1;
    static constexpr uint8_t kCommandStop = 2;
    static constexpr uint8_t kCommandContinue = 3;
    static constexpr uint8_t kCommandSongPosition = 4;
    static constexpr uint8_t kCommand5 = 5;
    static constexpr uint8_t kCommand6 = 6;
    static constexpr uint8_t kCommand7 = 7;

    // Frames.
    static constexpr uint16_t kFrameClassApplication = 0x3700;
    static constexpr uint16_t kFrameClassService = 0x2300;
    static constexpr uint16_t kControlFrameFlags = 0x37C4;
    static constexpr uint16_t kFlowFrameFlags = 0x3784;
    // Asks a clock source's device to forget this input as a destination of the output.
    static constexpr uint16_t kRemoteDropDestination = 0x0303;

    static constexpr uint16_t kServiceCodeBit = 0x1000;

    // Creation in the device's input collection, which keeps the creation reference; none when
    // the device holds too many inputs, an explicit section index is taken by an input of the same
    // type, or memory runs out.
    static Input* Create(CLocalDevice* device, const ZVNS::UTF8String& name, uint32_t flags,
                         const ZVNS::SectionID& section);

    Input(CLocalDevice* device, const ZVNS::UTF8String& name, uint32_t flags, const ZVNS::SectionID& section);
    ~Input() override;

    // ---- public operations (each takes the core lock) --------------------------------------
    ZVNS::Endpoint GetEndpoint();
    ZVNS::UTF8String GetFullName();
    bool HasSources();
    void AddNotificationHandler(ZVNS::IInput_NotificationHandler* handler);
    void RemoveNotificationHandler(ZVNS::IInput_NotificationHandler* handler);
    void AddSecondNotificationHandler(ZVNS::IInput_NotificationHandler* handler);
    void RemoveSecondNotificationHandler(ZVNS::IInput_NotificationHandler* handler);
    void AddClockListenerControlNotificationHandler(ZVNS::IInput_ClockListenerControlNotificationHandler* handler);
    void RemoveClockListenerControlNotificationHandler(ZVNS::IInput_ClockListenerControlNotificationHandler* handler);
    void AddParameterNotificationHandler(ZVNS::IInput_ParameterNotificationHandler* handler);
    void RemoveParameterNotificationHandler(ZVNS::IInput_ParameterNotificationHandler* handler);
    // Code 70 to the upstream sources: 0, 1, 21 or 23.
    EEngineResult SendTransferAcknowledge();
    // Code 192 to the upstream sources (after the parameter list changed): 0, 1, 21 or 23.
    EEngineResult SendControl192ToSources();
    // SM_Signal to the devices of every source: 0, 1, 20, 21 or 23.
    EEngineResult SendServiceMessageToSources(uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                                    const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint);
    // 7 without class 0x8000; else stores the division and reports it to the clock source: 0.
    EEngineResult SetClockDivision(uint8_t division);

    // ---- parameters (Parameter.cpp; each public one takes the core lock) ---------------------
    // Appended to the input's chain and registered in the trash can; none when memory runs out.
    // Kind 4 numbered from 0x8000 on, attributes (attribute, 1024, 0).
    CParameter* CreateDefaultParameter(const ZVNS::UTF8String& name, uint16_t attribute);
    CParameter* CreateKind4Parameter(const ZVNS::UTF8String& name, uint16_t number, CIndexList* list,
                                     uint16_t attribute1, uint16_t attribute2, uint16_t attribute3);
    // None without a selector-item list; `list` (may be null) makes it an array.
    CParameter* CreateSelectorParameter(const ZVNS::UTF8String& name, uint16_t number, CSelectorItemList* items,
                                        CIndexList* list, uint16_t attribute1, uint16_t attribute2,
                                        uint16_t attribute3);
    CParameter* CreateValueParameter(const ZVNS::UTF8String& name, uint16_t number, CIndexList* list,
                                     uint16_t attribute1, uint16_t attribute2, uint16_t attribute3);
    // Releases the chain; numbering starts again at 0x8000.
    void RemoveAllParameters();
    // Lock held: a parameter of the chain takes the message (true) or nobody does.
    bool DeliverToParameters(BaseAppMessage* message);
    void MarkParametersChanged() { m_parametersChanged = 1; }
    // Lock held: a parameter's control message to the upstream sources (0, 1, 21, 23).
    EEngineResult SendParameterControl(CAppInternalControlMessage* message);
    // Lock held: a parameter that leaves on its own takes itself out of the chain.
    void UnlinkParameter(CParameter* parameter);
    const CPointerArray<ZVNS::IInput_ParameterNotificationHandler>& GetParameterHandlers() const
    {
        return m_parameterHandlers;
    }
    // Every input with changed parameters reports them (lock held).
    static void ForEachFlushParameterChanges(CInputTree& tree);

    // ---- internal, with the core lock held -------------------------------------------------
    // The device lets the input go (removal, or the device's own end) while the application may
    // still hold it: the input drops what it keeps in the device's tables and answers as a port of
    // no device from then on, so a late call fails instead of reaching the freed device.
    void DetachFromDevice();
    // A frame in which the input is a destination / a recording destination.
    void ReceiveFrame(ZVG::CPacket& frame);
    void ReceiveRecordingFrame(ZVG::CPacket& frame);
    // The same for a frame read straight from its bytes.
    void ReceiveFrame(const ZVG::CEventFrameReader& frame, bool recording);
    // A message the core built from another kind of frame; the caller accounts it with flow control.
    void ReceiveMessage(BaseAppMessage* message);
    // A control message from a source (the caller accounts it with flow control).
    void HandleControlMessage(CAppInternalControlMessage* message);
    // Drops the sources that stayed silent for five sweeps, then ages the rest.
    void Sweep();
    // A new clock source: the previous one is asked to forget this input.
    void SetClockSource(const ZVNS::Endpoint& source);
    void SendClockDivision();
    // Delivers a clock command to the clock-listener handlers (commands outside 1-7 are ignored).
    void DeliverClockCommand(const ZVNS::Endpoint& source, uint8_t command, uint32_t argument);

    // Operations on every input of a tree, in index order.
    static void ForEachSweep(CInputTree& tree);
    // Sources whose device sent to any port of the device since its last input sweep count as
    // heard of (CSourceCollection::RefreshHeard); the device's sweep runs it first.
    static void ForEachRefreshHeard(CInputTree& tree);
    static bool ForEachRefreshDevice(CInputTree& tree, const ZVNS::DeviceID& device);
    static bool ForEachExpireDevice(CInputTree& tree, const ZVNS::DeviceID& device);
    static uint32_t CombinedFlags(const CInputTree& tree);
    static uint16_t TotalSources(const CInputTree& tree);

    // ---- state readers (lock held) ----------------------------------------------------------
    uint16_t GetIndex() const { return m_index; }
    uint32_t GetFlags() const { return m_flags; }
    const ZVNS::SectionID& GetSection() const { return m_section; }
    const ZVNS::UTF8String& GetNameRef() const { return m_name; }
    CLocalDevice* GetDevice() const { return m_device; }
    // Settings a linked application changes directly (core lock held).
    void SetName(const ZVNS::UTF8String& name) { m_name = name; }
    void SetSection(const ZVNS::SectionID& section) { m_section = section; }
    void SetFlags(uint32_t flags) { m_flags = flags; }
    uint8_t m_userByte = 0; // the application's; not used by the engine
    uint8_t GetClockDivision() const { return m_clockDivision; }
    const ZVNS::Endpoint& GetClockSource() const { return m_clockSource; }
    CSourceCollection& Sources() { return m_sources; }
    CParameter* GetParameters() const { return m_parameters; }
    uint16_t GetNextParameterIndex() const { return m_nextParameterIndex; }
    bool GetParametersChanged() const { return m_parametersChanged != 0; }

private:
    ZVNS::Endpoint OwnEndpoint() const;
    uint32_t GroupMask() const;
    // Adds the sender as a source; a new one is told to the handlers and marks the device.
    void AddOrRefreshSource(const ZVNS::Endpoint& source);
    void NotifySourceChanged(const ZVNS::Endpoint& endpoint, uint32_t code);
    void DeliverToHandlers(BaseAppMessage* message, bool recording);
    // Appends a new parameter to the chain (Parameter.cpp); the parameter or none.
    CParameter* AppendParameter(CParameter* parameter, uint32_t classBit);
    // Detaches and releases the chain without taking the lock (the destructor).
    void ReleaseParameters();
    template <class Frame>
    void ReceiveRecords(Frame& frame, bool recording);
    // The control message in its own frame to the one endpoint, released afterwards; accounted
    // with flow control when asked. False when it did not go.
    bool SendControlTo(const ZVNS::Endpoint& endpoint, CAppInternalControlMessage* message, uint16_t frameFlags,
                       bool account);
    // A control message to the upstream sources: 0, 1, 21 or 23.
    EEngineResult SendControlToSources(CAppInternalControlMessage* message);

    CPointerArray<ZVNS::IInput_NotificationHandler> m_notificationHandlers;
    CPointerArray<ZVNS::IInput_NotificationHandler> m_recordingHandlers;
    CPointerArray<ZVNS::IInput_ClockListenerControlNotificationHandler> m_clockListenerHandlers;
    CPointerArray<ZVNS::IInput_ParameterNotificationHandler> m_parameterHandlers;
    CLocalDevice* m_device;
    CParameter* m_parameters = nullptr; // kept by the parameter service; none until it exists
    uint32_t m_flags;
    CSourceCollection m_sources;
    ZVNS::SectionID m_section;
    ZVNS::UTF8String m_name;
    uint16_t m_index = kNoIndex;
    uint16_t m_nextParameterIndex = kFirstAutomaticParameter;
    uint8_t m_clockDivision = kInitialClockDivision;
    uint8_t m_parametersChanged = 0;
    ZVNS::Endpoint m_clockSource;
};
