#pragma once
// The sections of an engine core whose code belongs to the floors above the core (the local
// devices' lists, the remote-device proxies). The core owns one of each and reaches them only
// through these interfaces, so the core itself knows no class of those floors; its public
// operations forward to them. The engine's top floor makes them; whoever creates a core hands it
// that floor's maker (CEngineSectionsMaker).
#include <cstdint>
#include <memory>

#include "engine/core/DeviceTable.h"
#include "engine/core/LocalSections.h"
#include "engine/core/ServiceSections.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

class CVESKCore;
class CLocalDevice;
class CDeviceManager;
class RemoteDevice;
class CRemoteDeviceTable;
class CIndexList;
class CSelectorItemList;
class CRemoteListReference;
namespace ZVG {
class CPacket;
class CZVMessage_Generic;
class CZVMessage_SM_DeviceDeclarationXXX;
}
namespace ZVNS {
class IRemoteDevice_NotificationHandler;
class IRemoteDevice_NotificationHandler2;
class IIndexList_NotificationHandler;
class ISelectorItemList_NotificationHandler;
class IVESK_SignalNotificationHandler;
}

// The core's proxies of remote devices: the table, made on first use and let go with its last
// proxy, and the operations that hand proxies out or keep them current. Each operation that the
// core's facade documents as taking the lock takes it here.
class IRemoteDeviceSection {
public:
    virtual ~IRemoteDeviceSection() = default;
    virtual CRemoteDeviceTable* GetTable() = 0;
    virtual CRemoteDeviceTable* PeekTable() = 0;
    virtual void FreeTableIfEmpty() = 0;
    virtual RemoteDevice* GetRemoteDevice(const ZVNS::DeviceID& device,
                                          ZVNS::IRemoteDevice_NotificationHandler* handler) = 0;
    virtual RemoteDevice* GetRemoteDeviceForEndpoint(const ZVNS::Endpoint& endpoint, bool output,
                                                     ZVNS::IRemoteDevice_NotificationHandler2* handler) = 0;
    virtual RemoteDevice* GetRemoteDeviceOfObject(CLocalDevice* device) = 0;
    virtual bool HasPendingWork() = 0;
    virtual void MarkAllForCheck() = 0;
    virtual void MarkForCheck(uint16_t major, uint16_t minor) = 0;
    virtual void MarkReachable(const ZVNS::DeviceID& device) = 0;
    virtual void MarkUnreachable(const ZVNS::DeviceID& device) = 0;
    virtual void UpdateFromDeclaration(ZVG::CZVMessage_Generic* message) = 0;
    virtual void IdentityChanged(const ZVNS::DeviceID& previous, const ZVNS::DeviceID& identity) = 0;
    virtual RemoteDevice* TakeForDeclaration(const ZVG::CZVMessage_SM_DeviceDeclarationXXX& declaration) = 0;
    virtual void Release(RemoteDevice* device) = 0;
    // The periodic pass: the proxies renew their watches.
    virtual void RunMaintenance() = 0;
};

// The core's index and selector lists and its references to lists of remote devices.
class IListSection {
public:
    virtual ~IListSection() = default;
    virtual void ReleaseAll() = 0;
    virtual CIndexList* CreateIndexList(uint16_t itemCount, ZVNS::IIndexList_NotificationHandler* handler) = 0;
    virtual CSelectorItemList* CreateSelectorItemList(uint16_t itemCount,
                                                      ZVNS::ISelectorItemList_NotificationHandler* handler) = 0;
    virtual CSelectorItemList* CreateSelectorItemListFromTexts(uint16_t itemCount,
                                                               const ZVNS::SelectorItem* items) = 0;
    virtual bool DeleteIndexList(CIndexList* list) = 0;
    virtual bool DeleteSelectorItemList(CSelectorItemList* list) = 0;
    virtual CIndexList* FindIndexList(uint16_t id) = 0;
    virtual CSelectorItemList* FindSelectorItemList(uint16_t id) = 0;
    virtual CRemoteListReference* GetListReference(const ZVNS::DeviceID& device, uint16_t listKind,
                                                   uint16_t listId) = 0;
};

// The core's link to its root local device and the application's signal handlers, as the core
// sees it; the handler of the root device's inputs behind it belongs to the local devices. Every
// operation runs with the core lock held. The handler holds no reference to the root device: the
// device manager's tree does.
class IRootDeviceInputHandler {
public:
    virtual ~IRootDeviceInputHandler() = default;
    virtual CLocalDevice* GetRootDevice() const = 0;
    virtual void SetRootDevice(CLocalDevice* root) = 0;
    // The root device's identity; the null identity when there is none.
    virtual ZVNS::DeviceID GetRootDeviceID() const = 0;
    // Gives the root device the name as its user would; nothing when there is none.
    virtual void RenameRootDevice(const ZVNS::UTF8String& name) = 0;
    virtual void ForgetRootDevice() = 0;
    virtual void AddSignalHandler(ZVNS::IVESK_SignalNotificationHandler* handler) = 0;
    virtual void RemoveSignalHandler(ZVNS::IVESK_SignalNotificationHandler* handler) = 0;
    // Broadcasts the signal from the root device; 1 when there is no root device.
    virtual int BroadcastSignal(uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                                const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint) = 0;
    // Right after the root device was made: its "Mirror" ports.
    virtual void CreateMirror() = 0;
};

// Builds a registered device of one kind with one reference, or none.
using LocalDeviceFactory = CLocalDevice* (*)(CDeviceManager& manager, uint16_t minor, uint32_t serial,
                                             uint16_t subIndex, uint32_t identityPolicy, uint32_t flags,
                                             uint32_t options, const ZVNS::UTF8String& name);

struct CEngineSections {
    std::unique_ptr<IRemoteDeviceSection> remoteDevices;
    std::unique_ptr<IListSection> lists;
    // Made whatever the memory: the core cannot run without it.
    std::unique_ptr<IRootDeviceInputHandler> rootHandler;
    // The factory of a device kind (0x100 to 0x108), or none while that kind is not available.
    LocalDeviceFactory (*factoryOfKind)(uint16_t kind) = nullptr;
    // Writes the flow control's acknowledgement message into a frame (CFlowControl::AcknowledgementWriter).
    bool (*writeFlowAcknowledgement)(CVESKCore& core, ZVG::CPacket& frame, uint16_t count, uint32_t limit) = nullptr;
    // The table of the local devices (DeviceTable.h), made whatever the memory like the root
    // handler, whose root device it holds.
    std::unique_ptr<IDeviceTable> deviceTable;

    // The device search and signal queries; made whatever the memory, as the core's search was.
    std::unique_ptr<IRemoteSearchSection> search;
    // The local devices' service dispatcher and the watch list; made whatever the memory.
    std::unique_ptr<IServiceSection> services;
    // Answers a diagnostics record that arrived for this engine (a request or a query's answer).
    void (*receiveDiagnostics)(CVESKCore& core, ZVG::CPacket& frame, ZVG::CZVMessage_Generic* message) = nullptr;

    // The local devices' ports and services (LocalSections.h). Made whatever the memory: received
    // frames and the devices' periodic work go through them.
    std::unique_ptr<ILocalPortSection> localPorts;
    std::unique_ptr<ILocalServiceSection> localServices;
};

// What the engine's top floor, which knows every section's class, hands each core it is asked to
// create: the maker of the sections (a section that cannot be made, no memory, is left empty where
// the core can do without it, and the core's operations on it answer as for nothing found) and the
// footprint report of the engine's classes (FootprintReport.h), which needs their sizes.
struct CEngineSectionsMaker {
    CEngineSections (*make)(CVESKCore& core) = nullptr;
    void (*printFootprint)() = nullptr;
};
