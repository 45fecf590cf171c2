#pragma once
// Outputs: the sending ports of a local device. An output keeps its destinations and recording
// destinations (lists over the device's destination table), fills one pending frame with the
// application messages it is given and sends it to the reachable destinations, introduces itself
// to every destination it gains and takes leave of every one it loses, and tells the application
// about list and readiness changes.
//
// The local device creates its outputs in its output collection (COutputTree, ordered by port
// index), which owns one reference of each; everything here runs under the core lock (the public
// operations take it themselves).
#include "engine/core/EngineResult.h"
#include <cstdint>

#include "engine/local/DestinationCollection.h"
#include "engine/local/PortCollection.h"
#include "engine/core/SendOptions.h"
#include "engine/core/VESKObject.h"
#include "protocol/wire/Packet.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

class Output;
class Input;
class CController;
struct ControllerAssignment;
class CLocalDevice;
class CDeviceIDDestinationCollection;
class BaseAppMessage;

namespace ZVNS {

class IOutput_NotificationHandler {
public:
    virtual void OnActiveChanged(Output* output, bool ready) = 0;
    virtual void OnTransferAcknowledged(Output* output) = 0;
    // code: kDestinationChange... (recording list: | kDestinationChangeRecording).
    virtual void OnDestinationChanged(Output* output, const Endpoint& endpoint, uint32_t code) = 0;
    virtual void OnDestinationParametersChanged(Output* output, const Endpoint& input) = 0;
    virtual void OnIndexListChanged(Output* output, CVESKObject* list) = 0;
    virtual void OnSelectorListChanged(Output* output, CVESKObject* list, uint16_t item) = 0;
    virtual void OnParameterValue(Output* output, const Endpoint& endpoint, const ParameterID& parameter,
                                  const Value& value, const UTF8String& text, uint16_t extra) = 0;
    virtual void OnParameterSelectorValue(Output* output, const Endpoint& endpoint, const ParameterID& parameter,
                                          uint16_t value, const UTF8String& text, uint16_t a, uint16_t b) = 0;
    virtual void OnParameterKind4Value(Output* output, const Endpoint& endpoint, const ParameterID& parameter,
                                       const UTF8String& text, uint16_t value) = 0;
    virtual ~IOutput_NotificationHandler() = default;
};

class IOutput_ClockGeneratorNotificationHandler {
public:
    virtual void OnClockGenerator(Output* output, uint8_t value) = 0;
    virtual ~IOutput_ClockGeneratorNotificationHandler() = default;
};

class IOutput_ControllerNotificationHandler {
public:
    virtual void OnControllerValue(CController* controller, const Value& value, const UTF8String& text,
                                   uint16_t extra) = 0;
    virtual void OnControllerSelectorValue(CController* controller, uint16_t value, const UTF8String& text,
                                           uint16_t a, uint16_t b) = 0;
    virtual void OnControllerKind4Value(CController* controller, const UTF8String& text, uint16_t value) = 0;
    // The controller's new assignment (kind, parameter, item, mode, maximum, value), made by learn
    // mode or by a remote assign request.
    virtual void OnLearnAssigned(CController* controller, const ControllerAssignment& assignment,
                                 const UTF8String& text) = 0;
    virtual void OnLearnChanged(CController* controller, bool learning) = 0;
    virtual ~IOutput_ControllerNotificationHandler() = default;
};

} // namespace ZVNS

// An output handler that hears only the readiness, the acknowledgements and the destinations of
// its outputs: the parameter and list notices do nothing unless a subclass overrides them.
class COutputRoutingHandler : public ZVNS::IOutput_NotificationHandler {
public:
    void OnDestinationParametersChanged(Output*, const ZVNS::Endpoint&) override {}
    void OnIndexListChanged(Output*, CVESKObject*) override {}
    void OnSelectorListChanged(Output*, CVESKObject*, uint16_t) override {}
    void OnParameterValue(Output*, const ZVNS::Endpoint&, const ZVNS::ParameterID&, const ZVNS::Value&,
                          const ZVNS::UTF8String&, uint16_t) override
    {
    }
    void OnParameterSelectorValue(Output*, const ZVNS::Endpoint&, const ZVNS::ParameterID&, uint16_t,
                                  const ZVNS::UTF8String&, uint16_t, uint16_t) override
    {
    }
    void OnParameterKind4Value(Output*, const ZVNS::Endpoint&, const ZVNS::ParameterID&, const ZVNS::UTF8String&,
                               uint16_t) override
    {
    }
};

using COutputTree = CPortCollection<Output>;

class Output : public CVESKObject {
public:
    static constexpr uint16_t kKind = 3;
    static constexpr uint16_t kNoIndex = 0xFFFF;
    static constexpr uint16_t kNoClockId = 0xFFFF;
    // A tree holding more outputs than this refuses another.
    static constexpr uint32_t kMaxOutputs = 32766;
    // Type given to an output created with an empty section type.
    static constexpr uint32_t kDefaultTypeHigh = 0x48000000;

    // Class bits of `flags` that the engine reads.
    static constexpr uint32_t kClassVisible = 0x1;             // with 0x1000000: no device flag 0x4000000
    static constexpr uint32_t kClassController1000 = 0x4;
    static constexpr uint32_t kClassController2000 = 0x8;
    static constexpr uint32_t kClassController4000 = 0x20;
    static constexpr uint32_t kClassClockGenerator = 0x8000;
    static constexpr uint32_t kClassHidden = 0x10000;          // not in class masks nor setup data
    static constexpr uint32_t kClassClockControl = 0x80000;
    static constexpr uint32_t kClassInternal = 0x1000000;      // not in setup data nor cleared
    static constexpr uint32_t kClassNoUpstream = 0x2000000;
    static constexpr uint32_t kClassSingleDestination = 0x4000000;
    static constexpr uint32_t kClassAcknowledgeEvent = 0x40000000;
    static constexpr uint32_t kDeviceFlagOutputsChanged = 0x4000000;

    // State bits.
    static constexpr uint8_t kStateRebuild = 0x01;
    static constexpr uint8_t kStateRecording = 0x02;
    static constexpr uint8_t kStateReady = 0x04;
    static constexpr uint8_t kStateControllerChanged = 0x10;
    static constexpr uint8_t kInitialState = kStateRebuild | kStateReady;

    // Send options.
    static constexpr uint16_t kOptionExtensionValue = CSendOptions::kOptionExtensionValue;
    static constexpr uint16_t kOptionTimestamp = CSendOptions::kOptionTimestamp;
    static constexpr uint16_t kOptionFrameFlag = CSendOptions::kOptionFrameFlag;
    static constexpr uint8_t kFrameExtensionFlag = 0x80;

    // Option bits (the output's option byte). With kOptionSendWhileLearning set, application
    // messages go out while the network is in learn mode instead of answering 31: an editor whose
    // value changes are the very gestures a learning device waits for must still send them.
    static constexpr uint8_t kOptionSendWhileLearning = 0x08;

    // Frames.
    static constexpr uint16_t kFrameFlags = CSendOptions::kFrameFlags;
    static constexpr uint16_t kFrameFlagsWithOptions = CSendOptions::kFrameFlagsWithOptions;
    static constexpr uint16_t kControlFrameFlags = 0x37C4;
    static constexpr uint8_t kDiagnosticFamily = 0x5B;

    // Long messages (data transfer, MIDI system exclusive) wait for the acknowledgement of the
    // single destination for this many sweeps.
    static constexpr uint8_t kLongMessageSweeps = 2;


    // Destination-state answers.
    static constexpr uint32_t kDestinationStateNone = 0;
    static constexpr uint32_t kDestinationStateSeveral = 1;
    static constexpr uint32_t kDestinationStateInputClass = 2;
    static constexpr uint32_t kDestinationStatePlain = 3;

    // Device events raised when the output has no notification handler.
    static constexpr uint32_t kDeviceEventReady = 9;
    static constexpr uint32_t kDeviceEventNotReady = 10;

    // Service messages need this bit in their code.
    static constexpr uint16_t kServiceCodeBit = 0x1000;

    // Announces of the outputs of one core go out at least this far apart.
    static constexpr uint64_t kAnnounceSpacingUs = 2000;

    // Setup records.
    static constexpr uint32_t kSetupRecordSize = 19;
    static constexpr uint8_t kSetupRecordMarker0 = 0x80;
    static constexpr uint8_t kSetupRecordMarker1 = 0x10;
    static constexpr uint8_t kSetupRecordVersion = 0x01;
    static constexpr uint8_t kSetupKindDestination = 0;
    static constexpr uint8_t kSetupKindRecording = 1;
    static constexpr int kRestoreOK = 0;
    static constexpr int kRestoreBadLength = 5;
    static constexpr int kRestoreBadVersion = 15;
    static constexpr int kRestoreBadIndex = 16;
    static constexpr int kRestoreBadKind = 17;

    // Creation in the device's output collection, which keeps the creation reference; none when
    // the device holds too many outputs or memory runs out. The lists refer to the device's
    // destination table.
    static Output* Create(CLocalDevice* device, const ZVNS::UTF8String& name, uint32_t flags,
                          const ZVNS::SectionID& section);

    Output(CLocalDevice* device, CDeviceIDDestinationCollection* table, const ZVNS::UTF8String& name, uint32_t flags,
           const ZVNS::SectionID& section);
    ~Output() override;

    // ---- public operations (each takes the core lock) --------------------------------------
    ZVNS::Endpoint GetEndpoint();
    ZVNS::UTF8String GetName();
    void SetFlags(uint32_t flags);
    void SetOptions(uint8_t options);
    uint8_t GetOptions();
    uint16_t GetDestinationCount();
    uint16_t GetRecordingDestinationCount();
    ZVNS::Endpoint GetDestination(uint16_t n);
    ZVNS::Endpoint GetRecordingDestination(uint16_t n);
    uint32_t GetDestinationState();
    bool HasActiveDestination();
    EEngineResult AddDestination(const ZVNS::Endpoint& endpoint);
    EEngineResult RemoveDestination(const ZVNS::Endpoint& endpoint);
    // Flushes what is pending first, so held messages never reach a destination after it left.
    EEngineResult RemoveAllDestinations();
    EEngineResult AddRecordingDestination(const ZVNS::Endpoint& endpoint);
    EEngineResult RemoveRecordingDestination(const ZVNS::Endpoint& endpoint);
    EEngineResult RemoveAllRecordingDestinations();
    EEngineResult ReplaceDestination(const ZVNS::Endpoint& from, const ZVNS::Endpoint& to);
    EEngineResult ReplaceRecordingDestination(const ZVNS::Endpoint& from, const ZVNS::Endpoint& to);
    void Reset();
    bool UpdateReadyState();
    void SetRecording(bool on);
    void DetachController();
    // A controller appended to the output's chain (Controller.cpp): accept mask 0x1000, 0x2000,
    // 0x4000 add class bits 0x4, 0x8, 0x20; none when memory runs out.
    CController* CreateController(const ZVNS::UTF8String& name, uint16_t acceptMask, uint32_t defaultKind,
                                  uint16_t defaultParameter, uint16_t extra);
    EEngineResult LinkClockInput(Input* input, uint32_t inputFlags);
    void AddNotificationHandler(ZVNS::IOutput_NotificationHandler* handler);
    void RemoveNotificationHandler(ZVNS::IOutput_NotificationHandler* handler);
    void AddClockGeneratorNotificationHandler(ZVNS::IOutput_ClockGeneratorNotificationHandler* handler);
    void RemoveClockGeneratorNotificationHandler(ZVNS::IOutput_ClockGeneratorNotificationHandler* handler);
    void AddControllerNotificationHandler(ZVNS::IOutput_ControllerNotificationHandler* handler);
    void RemoveControllerNotificationHandler(ZVNS::IOutput_ControllerNotificationHandler* handler);

    // ---- sending (OutputSending.cpp) --------------------------------------------------------
    EEngineResult SendAppMessage(BaseAppMessage* message, bool immediate);
    EEngineResult FlushPending();
    void SetSendTimestampNow();
    void SetSendTimestamp(uint64_t timestamp);
    void SetSendExtensionValue(uint32_t value);
    void SetSendFrameFlag();
    void ClearSendOptions();
    EEngineResult SendParameterRefreshRequest();
    EEngineResult SendServiceMessage(uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                           const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint);
    // Clock resolution to every reachable or probing destination (clock generators only).
    EEngineResult SendClockResolution();

    // ---- internal, with the core lock held -------------------------------------------------
    // The device lets the output go (removal, or the device's own end) while the application may
    // still hold it: the output drops what it keeps in the device's tables and answers as a port of
    // no device from then on, so a late call fails instead of reaching the freed device.
    void DetachFromDevice();
    EEngineResult PrepareFrame(bool includeProbing);
    void Sweep();
    // Re-sends the connect message to the destinations of the device (null: every reachable or
    // probing destination). Announces of a core are spaced; one that comes too soon is kept and
    // sent by RunPendingAnnounce.
    void Announce(const ZVNS::DeviceID& device);
    // Sends a kept announce whose time has come; true while one is still waiting.
    bool RunPendingAnnounce(uint64_t nowUs);
    bool HasPendingAnnounce() const { return m_announcePending; }

    // Reactions to the reachability of destination devices.
    void OnDeviceReachable(const ZVNS::DeviceID& device, bool announce);
    bool OnDeviceProbing(const ZVNS::DeviceID& device);
    void OnDeviceIdentityChanged(const ZVNS::DeviceID& old, uint32_t serial);

    // Operations on every output of a tree, in index order.
    static void ForEachUpdateReadyState(COutputTree& tree);
    static void ForEachClear(COutputTree& tree, bool destinations, bool recording);
    static EEngineResult ForEachFlush(COutputTree& tree);
    static void ForEachSetRecording(COutputTree& tree, bool on);
    static void ForEachSweep(COutputTree& tree);
    // True while an output still keeps an announce.
    static bool ForEachRunPendingAnnounce(COutputTree& tree, uint64_t nowUs);
    static void ForEachDeviceReachable(COutputTree& tree, const ZVNS::DeviceID& device, bool announce);
    static bool ForEachDeviceProbing(COutputTree& tree, const ZVNS::DeviceID& device);
    static void ForEachDeviceIdentityChanged(COutputTree& tree, const ZVNS::DeviceID& old, uint32_t serial);
    static uint32_t TotalDestinations(COutputTree& tree, bool destinations, bool recording, bool skipInternal,
                                      bool* anyControllers = nullptr);
    static uint32_t CombinedFlags(COutputTree& tree);
    // Outputs whose controller-change mark is set clear it and send the device's change notice 3
    // with their index.
    static void ForEachReportControllerChanges(COutputTree& tree, CLocalDevice* device);

    // Setup records (19 bytes each).
    static uint16_t CountSetupRecords(COutputTree& tree);
    // Writes at most `maximum` records; answers how many it wrote.
    static uint16_t WriteSetupRecords(COutputTree& tree, uint16_t maximum, uint8_t* records);
    static int RestoreSetupRecords(COutputTree& tree, uint32_t length, const uint8_t* records);

    // ---- state readers (lock held) ----------------------------------------------------------
    uint16_t GetIndex() const { return m_index; }
    uint32_t GetFlags() const { return m_flags; }
    uint8_t GetState() const { return m_state; }
    uint8_t GetLongMessageWait() const { return m_longMessageWait; }
    const ZVNS::SectionID& GetSection() const { return m_section; }
    CLocalDevice* GetDevice() const { return m_device; }
    // Settings a linked application changes directly (core lock held).
    void SetName(const ZVNS::UTF8String& name) { m_name = name; }
    void SetSection(const ZVNS::SectionID& section) { m_section = section; }
    CController* GetControllers() const { return m_controllers; }
    void SetControllers(CController* controllers) { m_controllers = controllers; }
    Input* GetClockInput() const { return m_clockInput; }
    uint16_t GetClockId() const { return m_clockId; }
    uint8_t GetClockResolution() const { return m_clockResolution; }
    void SetClock(uint16_t clockId, uint8_t resolution)
    {
        m_clockId = clockId;
        m_clockResolution = resolution;
    }
    void MarkControllerChanged() { m_state |= kStateControllerChanged; }
    bool TakeControllerChanged();
    CDestinationCollection& Destinations() { return m_destinations; }
    CDestinationCollection& RecordingDestinations() { return m_recordingDestinations; }
    const ZVG::CPacket& GetPendingFrame() const { return m_pending; }
    const CPointerArray<ZVNS::IOutput_NotificationHandler>& GetNotificationHandlers() const
    {
        return m_notificationHandlers;
    }
    const CPointerArray<ZVNS::IOutput_ClockGeneratorNotificationHandler>& GetClockGeneratorHandlers() const
    {
        return m_clockGeneratorHandlers;
    }
    const CPointerArray<ZVNS::IOutput_ControllerNotificationHandler>& GetControllerHandlers() const
    {
        return m_controllerHandlers;
    }
    // Handler fan-outs (each call timed in the core's callback statistics).
    void NotifyDestinationChanged(const ZVNS::Endpoint& endpoint, uint32_t code);
    // The destination acknowledged the long message: the next one may go at once.
    void NotifyTransferAcknowledged();

private:
    ZVNS::Endpoint OwnEndpoint() const;
    uint32_t GroupMask() const;
    bool IsClockGenerator() const { return (m_flags & kClassClockGenerator) != 0; }
    // Connect (with upstream allowed unless class 0x2000000) or disconnect, in its own frame to
    // the one endpoint, outside flow control and the pending frame. Dropped when it cannot go.
    void SendConnect(const ZVNS::Endpoint& endpoint);
    void SendDisconnect(const ZVNS::Endpoint& endpoint);
    // The control message in its own frame (flags 0x37C4) to the one endpoint, outside flow
    // control; the message is released.
    void SendControlTo(const ZVNS::Endpoint& endpoint, BaseAppMessage* message);
    // After a removal: the messages still held get the current lists as their destinations.
    void ReaddressPending();
    static bool IsLongMessage(const BaseAppMessage* message);
    void MarkDeviceDestinationsChanged();
    void MarkDeviceOutputsChanged();
    void NotifyDeviceEvent(uint32_t code);
    bool SendPending();
    void ResetPending();
    // True when a frame starting now may keep the pending frame's header: nothing it was built
    // from has changed since.
    bool PendingHeaderHolds(bool probingOnly) const;
    EEngineResult AddTo(CDestinationCollection& list, const ZVNS::Endpoint& endpoint, bool singleRule, bool clock);
    EEngineResult RemoveFrom(CDestinationCollection& list, const ZVNS::Endpoint& endpoint);
    EEngineResult RemoveAllFrom(CDestinationCollection& list);
    EEngineResult ReplaceIn(CDestinationCollection& list, const ZVNS::Endpoint& from, const ZVNS::Endpoint& to, bool clock);
    void SweepList(CDestinationCollection& list);
    void SendAnnounce(const ZVNS::DeviceID& device);
    uint64_t& NextAnnounceSlot();

    uint32_t m_flags;
    CDestinationCollection m_destinations;
    CDestinationCollection m_recordingDestinations;
    CPointerArray<ZVNS::IOutput_NotificationHandler> m_notificationHandlers;
    CPointerArray<ZVNS::IOutput_ClockGeneratorNotificationHandler> m_clockGeneratorHandlers;
    CPointerArray<ZVNS::IOutput_ControllerNotificationHandler> m_controllerHandlers;
    CLocalDevice* m_device;
    CController* m_controllers = nullptr;
    uint16_t m_index = kNoIndex;
    uint16_t m_clockId = kNoClockId;
    CSendOptions m_sendOptions;
    Input* m_clockInput = nullptr;
    ZVNS::UTF8String m_name;
    ZVG::CPacket m_pending;
    // What the pending frame's header and lists were built from. The usual stream of messages to
    // unchanged destinations then sets them up once, not once per frame. A change of the lists
    // marks kStateRebuild instead.
    struct SPendingHeader {
        bool valid = false;
        bool probingOnly = false;
        uint32_t groups = 0;
        uint32_t stateChanges = 0; // of the device's destination table
        CSendOptions options;
    };
    SPendingHeader m_pendingHeader;
    ZVNS::SectionID m_section;
    uint8_t m_clockResolution = 1;
    uint8_t m_longMessageWait = 0;
    uint8_t m_state = kInitialState;
    uint8_t m_options = 0;
    // A kept announce: its device (null: all) and the time it may go.
    bool m_announcePending = false;
    ZVNS::DeviceID m_announceDevice;
    uint64_t m_announceDueUs = 0;
};

