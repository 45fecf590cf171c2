#pragma once
// Local devices: the devices an application puts on the network through its engine core. The
// core's device manager creates them (through the factory of their kind), keeps them ordered by
// identity and removes them. `CLocalDevice` is the base of every kind; `BaseLocalDevice` is the
// plain application device.
#include "engine/core/EngineResult.h"
#include <cstdint>
#include <memory>

#include "engine/local/DeviceIDCollection.h"
#include "engine/local/PortCollection.h"
#include "engine/local/SetupData.h"
#include "engine/local/SourceCollection.h"
#include "engine/core/LocalDeviceKinds.h"
#include "engine/core/VESKObject.h"
#include "protocol/runtime/RTAATree.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

class CDeviceManager;
class CLocalDevice;
// Ports and controllers: their own classes, held here by pointer.
class Output;
class Input;
class Pipe;
class CController;
class CTaskProcessSMGetDeviceInfo;

namespace ZVNS {

class IBaseLocalDevice_SnapshotNotificationHandler;
class IBaseLocalDevice_SmartConnectSourceNotificationHandler;
class IBaseLocalDevice_SmartConnectTargetNotificationHandler;

class IBaseLocalDevice_NotificationHandler {
public:
    virtual void OnDeviceEvent(CLocalDevice* device, uint32_t code) = 0;
    virtual ~IBaseLocalDevice_NotificationHandler() = default;
};

class IBaseLocalDevice_SignalNotificationHandler {
public:
    virtual void OnSignal(CLocalDevice* device, uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                          const UTF8String& text, const Endpoint& endpoint, const DeviceID& sender) = 0;
    virtual ~IBaseLocalDevice_SignalNotificationHandler() = default;
};

} // namespace ZVNS

// Pending-change bits of a local device.
constexpr uint8_t kPendingMaintenance = 0x01;  // periodic output and pipe maintenance enabled
constexpr uint8_t kPendingParameters = 0x02;   // parameter values to flush
constexpr uint8_t kPendingDestinations = 0x04; // destinations changed
constexpr uint8_t kPendingSources = 0x08;      // sources changed
constexpr uint8_t kPendingControllers = 0x10;  // controller assignments changed

// Watcher change notices a local device sends (signal 0x9204, p0).
constexpr uint32_t kWatcherNoticeDestinations = 1;
constexpr uint32_t kWatcherNoticeSources = 2;
constexpr uint32_t kWatcherNoticeOutputDestinations = 3;
constexpr uint32_t kWatcherNoticeProperty = 5;

// Port-class bits the device reads from its ports' flags.
constexpr uint32_t kPortFlagNotAggregated = 0x00010000; // left out of the class masks
constexpr uint32_t kPortFlagHidden = 0x01000000;
constexpr uint32_t kPortFlagOutputUnlisted = 0x01000001; // either bit keeps kDeviceFlagHasOutputs off

// A named section of a device: a port type id and sub-index with its name.
class SectionNameItem {
public:
    SectionNameItem(const ZVNS::SectionID& id_, const ZVNS::UTF8String& name_) : id(id_), name(name_) {}
    virtual ~SectionNameItem() = default;

    ZVNS::SectionID id;
    ZVNS::UTF8String name;
};

// Items sorted by (typeHigh, typeLow, index); owns them.
class SectionNameCollection {
public:
    SectionNameCollection() = default;
    virtual ~SectionNameCollection();
    SectionNameCollection(const SectionNameCollection&) = delete;
    SectionNameCollection& operator=(const SectionNameCollection&) = delete;

    static int Compare(const ZVNS::SectionID& a, const ZVNS::SectionID& b);
    SectionNameItem* Find(const ZVNS::SectionID& id) const;
    // False when the key exists or memory runs out.
    bool Insert(const ZVNS::SectionID& id, const ZVNS::UTF8String& name);
    uint32_t GetCount() const { return m_count; }
    const SectionNameItem* GetAt(uint32_t i) const { return i < m_count ? m_items[i] : nullptr; }

private:
    // Position of the first item not below the key.
    uint32_t LowerBound(const ZVNS::SectionID& id) const;

    SectionNameItem** m_items = nullptr;
    uint32_t m_count = 0;
};

// Application property of a device: a text, or a data block the caller keeps alive.
struct LocalDeviceProperty {
    static constexpr uint8_t kKindData = 0;
    static constexpr uint8_t kKindText = 1;

    uint16_t key = 0;
    uint8_t kind = kKindText;
    LocalDeviceProperty* next = nullptr;
    ZVNS::UTF8String text;
    const void* data = nullptr;
    uint32_t size = 0;
};

// One device-information item: a text, a number or an application data block.
struct LocalDeviceInfoItem {
    static constexpr uint8_t kKindText = 0;
    static constexpr uint8_t kKindNumber = 1;
    static constexpr uint8_t kKindData = 2;

    uint16_t key = 0;
    uint8_t kind = kKindText;
    ZVNS::UTF8String text;
    uint32_t number = 0;
    const void* data = nullptr;
    uint32_t size = 0;
};

class CLocalDevice : public CVESKObject {
public:
    static constexpr uint32_t kInitialPendingChanges = kPendingParameters;
    static constexpr uint16_t kRootMajor = 1;

    static constexpr uint16_t kFirstPropertyKey = 256;

    static constexpr uint32_t kServiceCodeBroadcastBit = 0x2000;
    static constexpr uint32_t kServiceCodeTargetedBit = 0x1000;

    // Kinds of GetNameText.
    static constexpr uint32_t kNameDisplay = 1;
    static constexpr uint32_t kNameWithSerial = 2;
    static constexpr uint32_t kNameUser = 3;
    static constexpr uint32_t kNameCore = 4;
    static constexpr uint32_t kNameCreation = 5;
    static constexpr uint32_t kNameManager = 6;
    static constexpr uint32_t kNameCoreAndDevice = 7;

    // Periods of the periodic steps (each runs when more than its period has passed).
    static constexpr uint32_t kLearnRefreshPeriodMs = 550;
    static constexpr uint32_t kChangeReportDelayMs = 450;
    static constexpr uint32_t kOutputMaintenancePeriodMs = 1100;
    static constexpr uint32_t kInputMaintenancePeriodMs = 1050;
    static constexpr uint32_t kPipeMaintenancePeriodMs = 1200;
    static constexpr uint32_t kWatcherAgeingPeriodMs = 2000;
    static constexpr uint16_t kSignalChangeNotice = 0x9204;
    static constexpr uint16_t kWatcherMaskNotSet = 0;

    // Empty trees and arrays, identity policy 1, not in the device manager; registered by InitIdentity.
    CLocalDevice(uint16_t kind, CDeviceManager* manager);
    // Leaves the device manager's tree, its parent's sub-device array and every device's parent
    // and top links, whatever order the devices of a core are destroyed in.
    ~CLocalDevice() override;

    // Identity, flags, options and name; registers the device in the core's trash can, whose
    // answer is the result.
    bool InitIdentity(const ZVNS::UTF8String& name, uint16_t minor, uint32_t serial, uint16_t subIndex,
                      uint32_t identityPolicy, uint32_t flags, uint32_t options);

    // With the core lock held.
    const ZVNS::DeviceID& GetID() const { return m_id; }
    uint32_t GetIdentityPolicy() const { return m_identityPolicy; }
    // The network's generic change may set it (lock held).
    void SetIdentityPolicy(uint32_t policy) { m_identityPolicy = policy; }
    uint32_t GetDeclarationState() const { return m_declarationState; }
    uint32_t GetFlags() const { return m_flags; }
    uint32_t GetAggregateFlags() const { return m_aggregateFlags; }
    uint32_t GetOwnInputFlags() const { return m_ownInputFlags; }
    uint32_t GetAllInputFlags() const { return m_allInputFlags; }
    uint32_t GetOwnOutputFlags() const { return m_ownOutputFlags; }
    uint32_t GetAllOutputFlags() const { return m_allOutputFlags; }
    uint32_t GetOptions() const { return m_options; }
    const ZVNS::UTF8String& GetNameRef() const { return m_name; }
    const ZVNS::UTF8String& GetUserNameRef() const { return m_userName; }
    CDeviceManager* GetDeviceManager() const { return m_manager; }
    CLocalDevice* GetParent() const { return m_parent; }
    CLocalDevice* GetTop() const { return m_top; }
    const CPointerArray<CLocalDevice>& GetSubDevices() const { return m_subDevices; }
    uint8_t GetPendingChanges() const { return m_pendingChanges; }
    ZVNS::IBaseLocalDevice_SnapshotNotificationHandler* GetSnapshotHandler() const { return m_snapshotHandler; }
    ZVNS::IBaseLocalDevice_SmartConnectSourceNotificationHandler* GetSmartConnectSourceHandler() const
    {
        return m_smartConnectSourceHandler;
    }
    ZVNS::IBaseLocalDevice_SmartConnectTargetNotificationHandler* GetSmartConnectTargetHandler() const
    {
        return m_smartConnectTargetHandler;
    }
    uint8_t GetSmartConnectHold() const { return m_smartConnectHold; }

    // ---- ports (the port classes create themselves into these; lock held) ----------------------
    CPortCollection<Output>& GetOutputs() { return m_outputs; }
    CPortCollection<Input>& GetInputs() { return m_inputs; }
    CPortCollection<Pipe>& GetPipes() { return m_pipes; }
    const CPortCollection<Output>& GetOutputs() const { return m_outputs; }
    const CPortCollection<Input>& GetInputs() const { return m_inputs; }
    const CPortCollection<Pipe>& GetPipes() const { return m_pipes; }
    CDeviceIDSourceCollection& GetPeerSources() { return m_peerSources; }
    CDeviceIDDestinationCollection& GetPeerDestinations() { return m_peerDestinations; }
    CSourceCollection& GetWatchers() { return m_watchers; }

    // Public lookups (each takes the core lock). Inputs and outputs: an index with bit 15 set
    // finds nothing. Pipes: an index below 0x8001 finds nothing; they are walked from the highest
    // index (the first pipe created) downwards.
    Input* GetInput(uint16_t index);
    Input* GetFirstInput();
    Input* GetLastInput();
    Input* GetNextInput(uint16_t index);
    Input* GetPreviousInput(uint16_t index);
    uint16_t GetInputCount();
    Output* GetOutput(uint16_t index);
    Output* GetFirstOutput();
    Output* GetLastOutput();
    Output* GetNextOutput(uint16_t index);
    Output* GetPreviousOutput(uint16_t index);
    uint16_t GetOutputCount();
    Pipe* GetPipe(uint16_t index);
    Pipe* GetLastPipe();
    Pipe* GetPreviousPipe(uint16_t index);
    uint16_t GetPipeCount();

    // Port creation and removal. The creating operations are defined with their port classes
    // (Output.cpp, Input.cpp, Pipe.cpp): they place the port with GetOutputs().Insert and friends.
    // CreatePipe takes its index from GetPipes().NextPipeIndex().
    Input* CreateInput(uint32_t flags, const ZVNS::UTF8String& name, const ZVNS::SectionID& type);
    Output* CreateOutput(uint32_t flags, const ZVNS::UTF8String& name, const ZVNS::SectionID& type);
    CController* CreateOutputWithController(uint32_t flags, const ZVNS::UTF8String& name, const ZVNS::SectionID& type,
                                            uint16_t a, uint32_t b, uint16_t c, uint16_t d);
    Pipe* CreatePipe(bool option);
    void RemoveAllInputs();
    void RemoveAllOutputs();
    void RemoveAllPipes();
    // An output that is created with neither flag bit 0x1 nor 0x1000000 sets device flag 0x4000000.
    void NoteOutputCreated(uint32_t outputFlags);
    // Output::Reset on every output in index order.
    void ResetOutputs();
    // Each output's pending message in index order, up to the first that fails; always 0.
    EEngineResult FlushOutputs();
    // Lock held. Destinations and/or recording destinations of every output without class
    // 0x1000000 are removed; with recurse on every sub-device too.
    void ClearDestinations(bool destinations, bool recording, bool recurse);
    // Lock held. An output of the device or of a sub-device (recursively) has a destination;
    // skipHidden leaves out outputs of class 0x1000000.
    bool HasDestinations(bool skipHidden) const;

    // ---- identity and names (public; each takes the core lock) ---------------------------------
    ZVNS::UTF8String GetName();
    ZVNS::UTF8String GetCoreName();
    void SetUserName(const ZVNS::UTF8String& name);
    ZVNS::UTF8String GetNameText(uint32_t kind);
    ZVNS::UTF8String GetFullName();
    ZVNS::DeviceID GetParentDeviceID();
    ZVNS::DeviceID GetTopDeviceID();

    // ---- sections and properties -----------------------------------------------------------------
    // Found by the exact key, else by the key with index 0xFFFF. Setting inserts the exact key when
    // neither exists; false only when memory runs out.
    bool SetSectionName(const ZVNS::SectionID& id, const ZVNS::UTF8String& name);
    ZVNS::UTF8String GetSectionName(const ZVNS::SectionID& id);
    EEngineResult SetProperty(uint16_t key, const ZVNS::UTF8String& text);
    EEngineResult SetPropertyData(uint16_t key, const void* data, uint32_t size);
    // With the lock held: the node of the key, or none.
    const LocalDeviceProperty* FindProperty(uint16_t key) const;
    const LocalDeviceProperty* GetFirstProperty() const { return m_properties; }

    // ---- handlers and options --------------------------------------------------------------------
    void AddNotificationHandler(ZVNS::IBaseLocalDevice_NotificationHandler* handler);
    void RemoveNotificationHandler(ZVNS::IBaseLocalDevice_NotificationHandler* handler);
    void AddSignalNotificationHandler(ZVNS::IBaseLocalDevice_SignalNotificationHandler* handler);
    void RemoveSignalNotificationHandler(ZVNS::IBaseLocalDevice_SignalNotificationHandler* handler);
    void SetSnapshotNotificationHandler(ZVNS::IBaseLocalDevice_SnapshotNotificationHandler* handler);
    void SetSmartConnectSourceNotificationHandler(ZVNS::IBaseLocalDevice_SmartConnectSourceNotificationHandler* h);
    void SetSmartConnectTargetNotificationHandler(ZVNS::IBaseLocalDevice_SmartConnectTargetNotificationHandler* h);
    EEngineResult SetOptionFlag(bool on);
    // Lock held: option bit 0, and the first byte of the device's information block.
    void SetOptionBit0(bool on) { m_options = on ? (m_options | 1u) : (m_options & ~1u); }
    void SetInfoByte(uint8_t value) { m_infoBlock[0] = value; }
    const uint8_t* GetInfoBlock() const { return m_infoBlock; }
    static constexpr uint32_t kInfoBlockSize = 32;
    void SetSmartConnectHold(uint8_t hold);
    // Smart-connect steps of the device's exchange (SmartConnect.h, SmartConnect.cpp); each takes
    // the lock. 0 sent, 1 not built or not sent, 32 the device lacks the role, 18 the exchange's
    // state forbids the step.
    EEngineResult SendSmartConnect96(const ZVNS::DeviceID& peer, uint16_t count, const ZVNS::DeviceID* items,
                           uint16_t* outValue);
    EEngineResult SendSmartConnect97(uint16_t reason);
    EEngineResult SendSmartConnect98(const ZVNS::DeviceID& item, uint16_t value);
    EEngineResult SendSmartConnect99(const ZVNS::DeviceID& item, uint32_t value);
    EEngineResult SendSmartConnect100(const ZVNS::DeviceID& item, const ZVNS::Endpoint& endpoint);
    EEngineResult SendSmartConnect101(const ZVNS::DeviceID& item, const ZVNS::ControllerID& controller, uint16_t v0,
                            uint16_t v1, uint16_t v2, uint16_t v3);
    EEngineResult SendSmartConnect102(const ZVNS::DeviceID& item, const ZVNS::Endpoint& first, const ZVNS::Endpoint& second,
                            const ZVNS::UTF8String& text, uint16_t value);
    EEngineResult SendSmartConnect103(const ZVNS::DeviceID& item);
    // Enables the periodic output and pipe maintenance (off after construction).
    void SetMaintenanceEnabled(bool on);

    // ---- setup data (SetupData.cpp) ---------------------------------------------------------------
    // Take the lock. The application may keep its own setup data in the device's buffer; a
    // collect or restore of the engine's own setup replaces it. Set: a copy (size 0 or a failed
    // copy empties it); Get: copies min(size, capacity) bytes and answers that count.
    void SetSetupData(const uint8_t* data, uint32_t size);
    uint32_t GetSetupData(uint8_t* buffer, uint32_t capacity);
    void ClearSetupData();
    // Answers to the pending setup-data task with that id (a collect or restore service task):
    // 0 sent; 9 when no such task is pending. A collect reply carries status 0 and the chunk; a
    // task completed unfilled sends what it holds (collect: status 1, no data).
    EEngineResult CollectSnapshotDataReply(uint32_t taskId, uint8_t format, uint32_t nextOffset, uint16_t length, bool last,
                                 const uint8_t* data);
    EEngineResult RestoreSnapshotDataReply(uint32_t taskId, uint8_t status, uint32_t nextOffset);
    EEngineResult CompleteSnapshotTask(uint32_t taskId);
    // The service tasks' side (take the lock): one chunk of a collect or restore request. Mode 1
    // is the engine's own setup unless the application handles setup data itself; other modes go
    // to the snapshot handler. True when the task has been answered or will be; false lets the
    // task refuse.
    bool CollectChunk(uint16_t maximum, uint32_t taskId, uint8_t mode, uint32_t cookie, uint32_t offset);
    bool RestoreChunk(uint32_t offset, uint32_t taskId, uint8_t mode, uint32_t cookie, uint16_t length, bool last,
                      const uint8_t* data);
    // Lock held. The blob of the outputs' routing records (true when there is one), and the
    // restored blob applied to the outputs (a status of CSetupData).
    bool BuildSetupData();
    int ApplySetupData();
    const CSetupData& GetSetupDataBuffer() const { return m_setupData; }

    // True: one more hold on the core's sending; false: one hold less, sending what was held.
    void HoldSending(bool hold);

    // Broadcasts an SM_Signal from this device to every device: 20 when the code lacks 0x2000,
    // 1 when the frame was not handed to the link, else 0.
    EEngineResult SendServiceMessage(uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                           const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint);
    // An SM_Signal to one device: 20 when the code lacks 0x1000, 1 when not sent, else 0.
    EEngineResult SendServiceMessageWithData(const ZVNS::DeviceID& target, uint16_t code, uint16_t p0, uint16_t p1,
                                   uint16_t p2, uint16_t p3, const ZVNS::UTF8String& text,
                                   const ZVNS::Endpoint& endpoint);

    // ---- sub-devices ---------------------------------------------------------------------------------
    // A sub-device of this device (this device's identity with the sub-index, its identity
    // policy), appended to the sub-device array; none when the identity is taken. A null name
    // takes this device's name.
    CLocalDevice* CreateSubDevice(uint16_t subIndex, bool option, uint32_t options, const ZVNS::UTF8String* name);
    CLocalDevice* CreateMIDI2ZVSubDevice(uint16_t subIndex, bool option, uint32_t options,
                                         const ZVNS::UTF8String* name);
    CLocalDevice* CreateZV2MIDISubDevice(uint16_t subIndex, bool option, uint32_t options,
                                         const ZVNS::UTF8String* name);
    CLocalDevice* CreateHybridMIDISubDevice(uint16_t subIndex, bool option, uint32_t options,
                                            const ZVNS::UTF8String* name);
    CLocalDevice* CreateSharedDisplaySubDevice(uint16_t subIndex, bool option, uint32_t options,
                                               const ZVNS::UTF8String* name);
    CLocalDevice* CreateSharedDisplayClientSubDevice(uint16_t subIndex, bool option, uint32_t options,
                                                     const ZVNS::UTF8String* name);
    // The virtual MIDI link kinds fix their own flags and options.
    CLocalDevice* CreateVMIDILinkInSubDevice(uint16_t subIndex, const ZVNS::UTF8String* name);
    CLocalDevice* CreateVMIDILinkOutSubDevice(uint16_t subIndex, const ZVNS::UTF8String* name);
    CLocalDevice* CreateVMIDILinkInOutSubDevice(uint16_t subIndex, const ZVNS::UTF8String* name);
    CLocalDevice* CreateSubDeviceOfKind(uint16_t kind, uint16_t subIndex, bool option, uint32_t options,
                                        const ZVNS::UTF8String* name);

    // ---- engine-internal (core lock held) -------------------------------------------------------
    // OnDeviceEvent on every handler, each call timed.
    void NotifyDeviceEvent(uint32_t code);
    // Empties both handler arrays, drops the single handlers and releases the output and input
    // objects (the device is on its way out).
    void ReleaseResources();
    // Flag 0x2000000, the port class masks and the aggregates, sub-devices first.
    void RecomputeAggregates();
    // Both peer tables back to their initial size (a new declaration).
    void ResetPeerTables();
    // Records a change for the change step: the pending bits and the change stamp.
    void MarkChanged(uint8_t bits);
    // Sets pending bits without stamping a change (parameter values wait for the sweep).
    void MarkPending(uint8_t bits) { m_pendingChanges |= bits; }
    // Clears bits of `mask`; true when any was set.
    bool TakePendingChanges(uint8_t mask);
    // One change notice (signal 0x9204) to the device's own watchers holding the notice's mask
    // bit; nothing when none does.
    void SendWatcherNotice(uint32_t notice, uint16_t p1, uint16_t p2);
    // The same notice to the core's watch list and to the device's watchers.
    void SendChangeNotice(uint32_t notice, uint16_t p1, uint16_t p2);
    // Reachability news about a peer device: true when the destination table changed.
    bool OnPeerReachable(const ZVNS::DeviceID& device, bool force);
    // `lost`: the inputs' sources from the device expire too (see CVESKCore::MarkPeerForProbe).
    bool OnPeerProbing(const ZVNS::DeviceID& device, bool lost);
    // Answers a device-information item request (0x0328, 0x0128) into the reply task: a text item
    // with CompleteTextProperty, a number with CompleteNumericProperty, a data property as the
    // bytes of a text. False (nothing answered) when there is no such item.
    bool AnswerInfoItem(uint16_t key, CTaskProcessSMGetDeviceInfo* reply, uint32_t mode);
    // The item AnswerInfoItem answers with: mode 1 the first item, 2 the item after `key`, 5 the
    // item of `key`; other modes answer built-in keys only. Enumeration runs 1..6, 128..135, then
    // the properties in list order. False when there is no such item.
    bool FindInfoItem(uint16_t key, uint32_t mode, LocalDeviceInfoItem& item) const;
    static constexpr uint32_t kInfoFirst = 1;
    static constexpr uint32_t kInfoNext = 2;
    static constexpr uint32_t kInfoByKey = 5;
    static constexpr uint16_t kInfoLastTextKey = 6;
    static constexpr uint16_t kInfoFirstNumberKey = 128;
    static constexpr uint16_t kInfoLastNumberKey = 135;
    static constexpr uint16_t kInfoFirstPropertyLookupKey = 255;
    static constexpr uint32_t kProtocolVersionCode = 4615;
    // A signal addressed to the device: the engine's own codes are handled here, any other goes
    // to the signal handlers.
    void ProcessSignal(uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3, const ZVNS::UTF8String& text,
                       const ZVNS::Endpoint& endpoint, const ZVNS::DeviceID& sender);
    static constexpr uint16_t kSignalLearnCapture = 0x2031;
    static constexpr uint16_t kSignalLearnCancelled = 0x2032;
    static constexpr uint16_t kSignalSnapshotSaveComplete = 0x2050;
    static constexpr uint16_t kSignalSnapshotRestoreComplete = 0x2053;
    static constexpr uint16_t kSignalAcknowledgeAgain = 0x3210;
    static constexpr uint16_t kSignalDestinationCountQuery = 0x5201;
    static constexpr uint16_t kSignalDestinationCountAnswer = 0x9202;
    static constexpr uint16_t kSignalConnectedDevicesQuery = 0x5208;
    static constexpr uint16_t kSignalOutputSearch = 0x620A;
    static constexpr uint16_t kSignalOutputSearchAnswer = 0x920B;
    // The periodic steps; answers true while the device has more work.
    bool Tick(uint32_t nowMs);
    uint32_t GetChangeStamp() const { return m_changeStamp; }

    // Used by the device manager when it links sub-devices.
    void SetFamily(CLocalDevice* parent, CLocalDevice* top)
    {
        m_parent = parent;
        m_top = top;
    }
    bool AddSubDevice(CLocalDevice* device) { return m_subDevices.Add(device) >= 0; }
    void RemoveSubDevice(CLocalDevice* device) { m_subDevices.Remove(device); }
    void UpdateSubDeviceFlag();

    // Learn mode (Controller.cpp; each takes the core lock). StopLearn ends a learning
    // controller's learn mode and tells the network; IsLearning: a controller of the device learns.
    void StopLearn();
    bool IsLearning();
    CController* m_learningController = nullptr;
    uint32_t m_learnStart = 0;

private:
    friend class CDeviceManager;
    friend struct LocalDeviceTreeTraits;

    // Stamps of the periodic steps, in step order (step 1 ages the watchers).
    enum TickStamp : uint32_t {
        kStampWatchers = 0,
        kStampLearn,
        kStampOutputs,
        kStampInputs,
        kStampPipes,
        kStampKeepAlive,
        kStampProbe,
        kStampCount
    };

    void FreeProperties();
    void RunChangeStep(uint32_t nowMs);
    void AgeWatchers(uint32_t nowMs);
    // Appends ".serial" in lower-case hex when the serial is non-zero on a top-level device.
    void AppendSerialSuffix(ZVNS::UTF8String& text) const;
    ZVNS::UTF8String NameText(uint32_t kind) const;

    ZVNS::DeviceID m_id;
    uint32_t m_identityPolicy = kIdentityPolicyResolvable;
    uint32_t m_declarationState = kDeclarationUndeclared;
    ZVNS::UTF8String m_name;
    ZVNS::UTF8String m_userName;
    uint32_t m_flags = 0;
    uint32_t m_aggregateFlags = 0;
    uint32_t m_ownOutputFlags = 0;
    uint32_t m_allOutputFlags = 0;
    uint32_t m_ownInputFlags = 0;
    uint32_t m_allInputFlags = 0;
    uint32_t m_options = 0;
    uint8_t m_infoBlock[kInfoBlockSize] = {};
    CDeviceManager* m_manager;
    CPortCollection<Output> m_outputs;
    CPortCollection<Input> m_inputs;
    CPortCollection<Pipe> m_pipes{true};
    CPointerArray<CLocalDevice> m_subDevices;
    CDeviceIDSourceCollection m_peerSources;
    CDeviceIDDestinationCollection m_peerDestinations{this};
    SectionNameCollection m_sectionNames;
    CSourceCollection m_watchers{&m_peerSources};
    CPointerArray<ZVNS::IBaseLocalDevice_NotificationHandler> m_deviceHandlers;
    CPointerArray<ZVNS::IBaseLocalDevice_SignalNotificationHandler> m_signalHandlers;
    ZVNS::IBaseLocalDevice_SnapshotNotificationHandler* m_snapshotHandler = nullptr;
    ZVNS::IBaseLocalDevice_SmartConnectSourceNotificationHandler* m_smartConnectSourceHandler = nullptr;
    ZVNS::IBaseLocalDevice_SmartConnectTargetNotificationHandler* m_smartConnectTargetHandler = nullptr;
    CLocalDevice* m_parent = nullptr;
    CLocalDevice* m_top = nullptr;
    uint8_t m_smartConnectHold = 0;
    uint32_t m_stamps[kStampCount] = {};
    uint32_t m_changeStamp = 0; // 0: no change waiting for the change step
    uint8_t m_pendingChanges = kInitialPendingChanges;
    CSetupData m_setupData;
    LocalDeviceProperty* m_properties = nullptr;

    // Device manager bookkeeping: the identity tree, and the chain of every live device of the
    // manager (in the tree or not) so that a dying device can clear links that point at it.
    ZVG::CRTAANode<CLocalDevice> m_treeLinks;
    bool m_inTree = false;
    CLocalDevice* m_livePrevious = nullptr;
    CLocalDevice* m_liveNext = nullptr;
};

struct LocalDeviceTreeTraits {
    using Key = ZVNS::DeviceID;
    static ZVG::CRTAANode<CLocalDevice>& Node(CLocalDevice& device) { return device.m_treeLinks; }
    static const ZVNS::DeviceID& KeyOf(const CLocalDevice& device) { return device.m_id; }
    static int Compare(const ZVNS::DeviceID& a, const ZVNS::DeviceID& b) { return ZVNS::DeviceID::Compare(a, b); }
};

class BaseLocalDevice : public CLocalDevice {
public:
    explicit BaseLocalDevice(CDeviceManager* manager) : CLocalDevice(kKindBaseLocalDevice, manager) {}

    // The factory of the kind: a registered device with one reference, or none.
    static CLocalDevice* Create(CDeviceManager& manager, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                uint32_t identityPolicy, uint32_t flags, uint32_t options,
                                const ZVNS::UTF8String& name);
};
