#pragma once
// Proxies of devices on other engines: `RemoteDevice` holds a device's identity as last learned
// from the network and sends it the service messages that change its routing and controllers;
// the core keeps every proxy in its `CRemoteDeviceTable` and keeps them current from declarations,
// identity changes and disappearances. The identity query that fills a new proxy and the delayed
// ready notice of a known one are tasks of the core's task manager.
//
// Request tasks of other queries on a proxy: derive from ZVG::CTaskGetDeviceInfo, start with the
// proxy as the task's object (the task manager then holds one reference), the proxy's `device`
// as target and the root local device as requester, and add the task's duration to the proxy
// with RemoteDevice::AddQueryStatistics from the task's destructor.
#include <cstdint>

#include "engine/core/EngineResult.h"
#include "engine/core/PointerTable.h"
#include "engine/core/VESKObject.h"
#include "protocol/tasks/Task.h"
#include "protocol/tasks/TaskGetDeviceInfo.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

class CVESKCore;
class CLocalDevice;
class RemoteDevice;
class CRemoteDeviceTable;
class CTaskDeviceInfoGetInfo;

namespace ZVG {
class CZVMessage_SM_DeviceDeclarationXXX;
class CZVMessage_SM_GetDeviceInfoReply;
}

namespace ZVNS {

// The identity query of a proxy made by CVESKCore::GetRemoteDevice has ended (or the known proxy
// is ready). Called with the core lock held.
class IRemoteDevice_NotificationHandler {
public:
    virtual void OnRemoteDeviceReady(RemoteDevice* device, bool success) = 0;
    virtual ~IRemoteDevice_NotificationHandler() = default;
};

// The same for a proxy made for an endpoint, with the identity's two texts (empty on failure).
class IRemoteDevice_NotificationHandler2 {
public:
    virtual void OnRemoteDeviceReady(RemoteDevice* device, bool success, const UTF8String& name,
                                     const UTF8String& host) = 0;
    virtual ~IRemoteDevice_NotificationHandler2() = default;
};

// Change notices of the device a proxy stands for, each with the notice's value only: the
// proxy's watchers hear the notices their proxy's watch mask selects. Called with the core lock
// held.
class IRemoteDevice_WatcherNotificationHandler {
public:
    virtual void OnDestinationsChanged(uint32_t value) = 0;
    virtual void OnSourcesChanged(uint32_t value) = 0;
    // The device's output whose destinations changed, as an endpoint of the device.
    virtual void OnOutputDestinationsChanged(const Endpoint& output) = 0;
    virtual void OnSmartConnectExchange(uint32_t value) = 0;
    virtual void OnSmartConnectExchangeReply(uint32_t value) = 0;
    virtual void OnApplicationPropertyChanged(uint32_t value) = 0;
    virtual ~IRemoteDevice_WatcherNotificationHandler() = default;
};

} // namespace ZVNS

// Query handlers and list references (RemoteQuery.h, IndexSelectorLists.h).
class CRemoteListReference;
namespace ZVNS {
class IRemoteDevice_GetName_AsyncReturnHandler;
class IRemoteDevice_GetProperty_AsyncReturnHandler;
class IRemoteDevice_GetInputInfo_AsyncReturnHandler;
class IRemoteDevice_GetOutputInfo_AsyncReturnHandler;
class IRemoteDevice_GetDestination_AsyncReturnHandler;
class IRemoteDevice_GetDetailedDestination_AsyncReturnHandler;
class IRemoteDevice_GetDestinationCount_AsyncReturnHandler;
class IRemoteDevice_GetConnectedDevices_AsyncReturnHandler;
class IRemoteDevice_GetParameterInfo_AsyncReturnHandler;
class IRemoteDevice_GetControllerInfo_AsyncReturnHandler;
class IRemoteDevice_GetModifierDataTypeInfo_AsyncReturnHandler;
class IRemoteDevice_GetSelectorParameterValueText_AsyncReturnHandler;
class IRemoteDevice_GetIndexListItem_AsyncReturnHandler;
class IRemoteDevice_CollectSnapshotData_AsyncReturnHandler;
class IRemoteDevice_RestoreSnapshotData_AsyncReturnHandler;
} // namespace ZVNS

class RemoteDevice : public CVESKObject {
public:
    static constexpr uint16_t kKind = 0x8001;

    // `state` bits.
    static constexpr uint8_t kStateIdentified = 0x01;
    static constexpr uint8_t kStateUnreachable = 0x02;
    static constexpr uint8_t kStateCheckPending = 0x04;

    // Results of the action operations (besides 0 sent and 1 not sent). A null endpoint answers
    // 21 here, where the local outputs answer 38.
    static constexpr EEngineResult kResultNullEndpoint = EEngineResult::kResultNoDestination;
    static constexpr EEngineResult kResultUnreachable = EEngineResult::kResultUnreachable;
    static constexpr EEngineResult kResultLearnPending = EEngineResult::kResultLearnPending;

    // Destination operation codes of SM_Remote_Destination.
    static constexpr uint16_t kOpAddDestination = 0x0301;
    static constexpr uint16_t kOpRemoveDestination = 0x0303;
    static constexpr uint16_t kOpReplaceDestination = 0x0702;
    static constexpr uint16_t kOpClearDestinations = 0x0104;
    static constexpr uint16_t kOpClearAllDestinations = 0x0005;
    static constexpr uint16_t kOpClearAllDestinationsWithSubDevices = 0x0006;
    static constexpr uint16_t kOpAddRecordingDestination = 0x0381;
    static constexpr uint16_t kOpRemoveRecordingDestination = 0x0383;
    static constexpr uint16_t kOpReplaceRecordingDestination = 0x0782;
    static constexpr uint16_t kOpClearRecordingDestinations = 0x0184;
    static constexpr uint16_t kOpClearAllRecordingDestinations = 0x0085;
    static constexpr uint16_t kOpClearAllRecordingDestinationsWithSubDevices = 0x0086;

    // Identity query: request 0x0302, operand2 says what `port` is.
    static constexpr uint16_t kRequestIdentity = 0x0302;
    static constexpr uint16_t kIdentityOfDevice = 0;
    static constexpr uint16_t kIdentityOfOutput = 1;
    static constexpr uint16_t kIdentityOfInput = 2;
    // Presence check: SM_ServiceDevice with this value.
    static constexpr uint32_t kServicePresenceCheck = 2;
    // Words of the assignment record that SM_AssignController carries.
    static constexpr int kAssignmentWordCount = 6;

    // With the core lock held. Each answers a proxy with one reference for the caller, listed in
    // the core's table and registered in its trash can, or none.
    static RemoteDevice* Create(CVESKCore* core);
    static RemoteDevice* CreateFromDeclaration(CVESKCore* core, const ZVG::CZVMessage_SM_DeviceDeclarationXXX& d);
    // withOwner false leaves `owner` null (the proxy the core hands out for one of its devices).
    static RemoteDevice* CreateFromLocalDevice(CVESKCore* core, CLocalDevice* device, bool withOwner = true);

    // Leaves the table; a pending identity query is aborted without calling the handlers.
    ~RemoteDevice() override;

    // ---- actions (each takes the core lock; 27 unreachable, 21 null endpoint, 1 not sent) -----
    EEngineResult AddDestination(const ZVNS::Endpoint& endpoint, uint16_t outputIndex);
    EEngineResult RemoveDestination(const ZVNS::Endpoint& endpoint, uint16_t outputIndex);
    EEngineResult ReplaceDestination(const ZVNS::Endpoint& oldEndpoint, uint16_t outputIndex, const ZVNS::Endpoint& newEndpoint);
    EEngineResult ClearDestinations(uint16_t outputIndex);
    EEngineResult ClearAllDestinations(bool withSubDevices);
    EEngineResult AddRecordingDestination(uint16_t outputIndex, const ZVNS::Endpoint& endpoint);
    EEngineResult RemoveRecordingDestination(uint16_t outputIndex, const ZVNS::Endpoint& endpoint);
    EEngineResult ReplaceRecordingDestination(uint16_t outputIndex, const ZVNS::Endpoint& oldEndpoint,
                                    const ZVNS::Endpoint& newEndpoint);
    EEngineResult ClearRecordingDestinations(uint16_t outputIndex);
    EEngineResult ClearAllRecordingDestinations(bool withSubDevices);
    EEngineResult SmartConnectWire(const ZVNS::DeviceID& peer);
    // 31 while the core is in global learning mode.
    EEngineResult Learn(bool on, const ZVNS::ControllerID& controller);
    // assignment: the six words of the controller's target (kind low, kind high, parameter,
    // item, mode low, mode high).
    EEngineResult AssignController(const uint16_t (&assignment)[kAssignmentWordCount], const ZVNS::ControllerID& controller,
                         const ZVNS::UTF8String& name);
    // The proxy's group mask becomes value2 whether or not the frame goes out.
    EEngineResult SendGenericChange(const ZVNS::UTF8String& text, uint8_t kind, uint32_t value1, uint32_t value2);

    // ---- queries (RemoteQuery.cpp) ------------------------------------------------------------------
    // Each takes the core lock and answers the request handle, or none when nothing was started
    // (unreachable proxy, null handler, a mode it refuses, a list reference of another device or
    // kind, or no memory); the result reaches the handler later (RemoteQuery.h).
    // Property modes: 1 first, 2 the one after the key, 5 the key itself; 3 and 4 are refused.
    ZVG::CRequestHandle GetName(ZVNS::IRemoteDevice_GetName_AsyncReturnHandler* handler, uint16_t selector);
    ZVG::CRequestHandle GetProperty(ZVNS::IRemoteDevice_GetProperty_AsyncReturnHandler* handler, uint32_t mode,
                                uint16_t key, void* context);
    // Modes 1 to 5: first, next, previous, last, exact.
    ZVG::CRequestHandle GetInputInfo(ZVNS::IRemoteDevice_GetInputInfo_AsyncReturnHandler* handler, uint32_t mode,
                                 uint16_t index);
    ZVG::CRequestHandle GetOutputInfo(ZVNS::IRemoteDevice_GetOutputInfo_AsyncReturnHandler* handler, uint32_t mode,
                                  uint16_t index);
    ZVG::CRequestHandle GetDestination(ZVNS::IRemoteDevice_GetDestination_AsyncReturnHandler* handler,
                                   uint16_t outputIndex, uint16_t ordinal);
    ZVG::CRequestHandle GetRecordingDestination(ZVNS::IRemoteDevice_GetDestination_AsyncReturnHandler* handler,
                                            uint16_t outputIndex, uint16_t ordinal);
    ZVG::CRequestHandle GetDetailedDestination(ZVNS::IRemoteDevice_GetDetailedDestination_AsyncReturnHandler* handler,
                                           uint16_t outputIndex, uint16_t ordinal);
    ZVG::CRequestHandle GetDetailedRecordingDestination(
        ZVNS::IRemoteDevice_GetDetailedDestination_AsyncReturnHandler* handler, uint16_t outputIndex,
        uint16_t ordinal);
    ZVG::CRequestHandle GetParameterInfo(ZVNS::IRemoteDevice_GetParameterInfo_AsyncReturnHandler* handler, uint32_t mode,
                                     const ZVNS::SectionID& filter, uint16_t inputIndex,
                                     const ZVNS::ParameterID& parameter);
    ZVG::CRequestHandle GetControllerInfo(ZVNS::IRemoteDevice_GetControllerInfo_AsyncReturnHandler* handler,
                                      uint32_t mode, const ZVNS::SectionID& filter, uint16_t outputIndex,
                                      const ZVNS::ControllerID& controller);
    ZVG::CRequestHandle GetModifierDataTypeInfo(ZVNS::IRemoteDevice_GetModifierDataTypeInfo_AsyncReturnHandler* handler,
                                            const ZVNS::ParameterID& parameter, uint32_t mode, uint16_t key);
    // The reference must name a selector-item list (index list) of this proxy's device.
    ZVG::CRequestHandle GetSelectorParameterValueText(
        ZVNS::IRemoteDevice_GetSelectorParameterValueText_AsyncReturnHandler* handler, CRemoteListReference* list,
        uint16_t value, bool all);
    ZVG::CRequestHandle GetIndexListItem(ZVNS::IRemoteDevice_GetIndexListItem_AsyncReturnHandler* handler,
                                     CRemoteListReference* list, uint16_t item, bool all);
    ZVG::CRequestHandle GetDestinationCount(ZVNS::IRemoteDevice_GetDestinationCount_AsyncReturnHandler* handler,
                                        uint16_t outputIndex);
    ZVG::CRequestHandle GetConnectedDevices(ZVNS::IRemoteDevice_GetConnectedDevices_AsyncReturnHandler* handler,
                                        bool withSubDevices);
    ZVG::CRequestHandle CollectSnapshotData(ZVNS::IRemoteDevice_CollectSnapshotData_AsyncReturnHandler* handler,
                                        uint16_t mode, uint32_t context, uint32_t offset, uint16_t maxLength);
    // One chunk of at most 1024 bytes (a longer one is refused); the data is copied.
    ZVG::CRequestHandle RestoreSnapshotData(ZVNS::IRemoteDevice_RestoreSnapshotData_AsyncReturnHandler* handler,
                                        uint8_t mode, uint32_t context, uint32_t offset, uint16_t length,
                                        uint8_t last, const uint8_t* data);

    // ---- identity (core lock held) ----------------------------------------------------------------
    // Starts the identity query for `device` (port 0); false when it cannot start.
    bool QueryIdentity();
    // For `port` as an output (kIdentityOfOutput) or input (kIdentityOfInput).
    bool QueryEndpointIdentity(uint16_t portKind);
    // The identity query's end: the reply, or none for a failure.
    void SetIdentity(ZVG::CZVMessage_SM_GetDeviceInfoReply* reply);
    // Aborts the identity query; the handlers are dropped without a call.
    void CancelIdentityQuery();
    // The handler no longer hears of this proxy: it stops being its ready handler, and the ready
    // notices still pending for it are withdrawn unheard (the handler may be about to go away).
    void CancelReadyNotification(ZVNS::IRemoteDevice_NotificationHandler* handler);
    // Called by query tasks as they go.
    void AddQueryStatistics(uint64_t elapsedUs);

    // Property words in the order declarations and search replies carry them.
    void SetWireProperties(const uint32_t (&words)[8]);
    void GetWireProperties(uint32_t (&words)[8]) const;
    bool IsIdentified() const { return (state & kStateIdentified) != 0; }

    // Copies of the device's name and of its host text (the machine or engine name); each takes
    // the core lock.
    ZVNS::UTF8String CopyName();
    ZVNS::UTF8String CopyMachineName();
    bool IsUnreachable() const { return (state & kStateUnreachable) != 0; }

    ZVNS::IRemoteDevice_NotificationHandler* readyHandler = nullptr;
    ZVNS::IRemoteDevice_NotificationHandler2* readyHandler2 = nullptr;
    // Told of the device's change notices that `watchMask` selects; the mask is also what the
    // watch renewal asks the device for (signal 0x1203).
    CPointerArray<ZVNS::IRemoteDevice_WatcherNotificationHandler> watchers;
    uint16_t watchMask = 0;
    ZVNS::DeviceID device;
    uint16_t port = 0;
    uint8_t portDisabled = 0;
    ZVNS::DeviceID owner;
    uint32_t flags = 0;
    uint32_t ownOutputFlags = 0;
    uint32_t ownInputFlags = 0;
    uint32_t aggregateFlags = 0;
    uint32_t allOutputFlags = 0;
    uint32_t allInputFlags = 0;
    uint32_t options = 0;
    uint32_t groupMask = 0;
    ZVNS::UTF8String name;
    ZVNS::UTF8String hostName;
    uint32_t queryCount = 0;
    uint64_t queryTime = 0;
    uint8_t state = 0;
    CTaskDeviceInfoGetInfo* identityQuery = nullptr;
    CRemoteDeviceTable* table = nullptr;

private:
    explicit RemoteDevice(CVESKCore* core);
    // Registers a new proxy; deletes it and answers none when the trash can refuses it.
    static RemoteDevice* Register(RemoteDevice* proxy);
    bool StartIdentityQuery(uint16_t portKind);
    // One frame to `device` (port 0) holding the message the builder adds; 1 when it was not
    // built or not sent.
    template <class Build>
    EEngineResult SendAction(Build build);
    EEngineResult SendDestinationOperation(uint16_t operation, uint16_t index, const ZVNS::Endpoint& endpoint,
                                 const ZVNS::Endpoint& endpoint2);
};

// The proxies of one core, packed from index 0 in order of creation. Holds no references: a
// proxy enters in its constructor and leaves in its destructor. Core lock held throughout.
class CRemoteDeviceTable {
public:
    static constexpr uint16_t kGrowth = 4;

    explicit CRemoteDeviceTable(CVESKCore* core) : m_core(core) {}
    ~CRemoteDeviceTable();
    CRemoteDeviceTable(const CRemoteDeviceTable&) = delete;
    CRemoteDeviceTable& operator=(const CRemoteDeviceTable&) = delete;

    bool Add(RemoteDevice* proxy);
    void Remove(RemoteDevice* proxy);
    uint16_t GetCount() const { return m_entries.GetCount(); }
    RemoteDevice* GetAt(uint16_t index) const { return m_entries.GetAt(index); }

    // The first identified proxy of exactly that identity, with a reference for the caller.
    RemoteDevice* Find(const ZVNS::DeviceID& device);
    // Proxies of the old device (any sub-index) move to the new major, minor and serial.
    void ReplaceIdentity(const ZVNS::DeviceID& previous, const ZVNS::DeviceID& identity);
    // Sub-index 0: the device and its sub-devices; otherwise that identity only.
    void MarkUnreachable(const ZVNS::DeviceID& device);
    void MarkReachable(const ZVNS::DeviceID& device);
    void UpdateFromDeclaration(const ZVG::CZVMessage_SM_DeviceDeclarationXXX& declaration);
    void MarkForCheck(uint16_t major, uint16_t minor);
    void MarkAllForCheck();
    // Probes the first proxy marked for a presence check; false when none is marked.
    bool RunCheck();
    // Every reachable proxy with a watcher asks its device again to keep it as a watcher.
    void RenewWatches();
    // A change notice of `device` (slot 0 to 5 of the watcher interface, with its value; for slot
    // 2 the value is the port of the device's output) to the watchers of every proxy of exactly
    // that identity whose watch mask selects it.
    void NotifyWatchers(uint32_t notice, const ZVNS::DeviceID& device, uint32_t value);

private:
    CVESKCore* m_core;
    CPointerTable<RemoteDevice, kGrowth> m_entries;
};

// The identity query of one proxy (request 0x0302); ends in RemoteDevice::SetIdentity.
class CTaskDeviceInfoGetInfo : public ZVG::CTaskGetDeviceInfo {
public:
    static constexpr uint16_t kTaskKind = 0x2006;
    static constexpr const char* kName = "CTaskDeviceInfoGetInfo";

    explicit CTaskDeviceInfoGetInfo(RemoteDevice* proxy) : CTaskGetDeviceInfo(kTaskKind, kName), m_proxy(proxy) {}
    // Adds the query's duration to the proxy's statistics.
    ~CTaskDeviceInfoGetInfo() override;

    bool OnInfo(ZVG::CZVMessage_SM_GetDeviceInfoReply* reply) override;
    void OnEnd(bool failed) override;
    // The proxy is being destroyed under the task: forget it without releasing it.
    void DetachProxy();

private:
    RemoteDevice* m_proxy;
};

// Tells the handler of CVESKCore::GetRemoteDevice on the next task tick that a known proxy is
// ready (false when it is unreachable, or when the notice is cancelled first).
class CTaskRemoteDeviceDelayedNotification : public ZVG::CBaseTask {
public:
    static constexpr uint16_t kTaskKind = 0x1002;
    static constexpr const char* kName = "CTaskRemoteDeviceDelayedNotification";

    CTaskRemoteDeviceDelayedNotification(RemoteDevice* proxy, ZVNS::IRemoteDevice_NotificationHandler* handler)
        : CBaseTask(kTaskKind, kName), m_proxy(proxy), m_handler(handler)
    {
    }

    void Send() override;
    void OnEnd(bool failed) override;
    // Core lock held: a notice for `handler` ends without a call.
    void Withdraw(ZVNS::IRemoteDevice_NotificationHandler* handler);
    RemoteDevice* GetProxy() const { return m_proxy; }

private:
    void Notify(bool success);

    RemoteDevice* m_proxy;
    ZVNS::IRemoteDevice_NotificationHandler* m_handler;
};
