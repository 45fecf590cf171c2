#pragma once
// What an application implements to hear from its engine core: network notifications, remote
// device declarations, disappearances and identity changes, warnings, signals addressed to the
// application, and change notices of the devices it watches. The core calls them with its lock
// held, in registration order; a handler may call back into the engine.
#include <cstdint>

#include "engine/core/EngineStatistics.h"
#include "engine/core/VESKObject.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

class CVESKCore;
class RemoteDevice;

namespace ZVNS {

// Network notification codes (OnNetworkNotification).
constexpr uint32_t CNT_Connected = 0;
constexpr uint32_t CNT_Disconnected = 1;
constexpr uint32_t CNT_LocalFixedDuplicateConflict = 2;
constexpr uint32_t CNT_LocalDuplicateChanged = 3;
constexpr uint32_t CNT_NetworkStable = 4;
constexpr uint32_t CNT_NetworkChanged = 5;
constexpr uint32_t CNT_ZUZNotEnoughMemory = 6;
constexpr uint32_t CNT_ZUZNotCompatible = 7;
constexpr uint32_t CNT_GroupsChanged = 8;
constexpr uint32_t CNT_GlobalLearningModeRunning = 10;
constexpr uint32_t CNT_GlobalLearningModeLeaved = 11;
constexpr uint32_t CNT_SnapshotSavingRunning = 14;
constexpr uint32_t CNT_SnapshotRestoreRunning = 15;
constexpr uint32_t CNT_SnapshotSavingComplete = 16;
constexpr uint32_t CNT_SnapshotRestoreComplete = 17;

// Device declaration codes (OnDeviceDeclaration).
constexpr uint32_t DDNT_DeviceDeclared = 0;
constexpr uint32_t DDNT_DeviceModified = 1;
constexpr uint32_t DDNT_DeviceRedeclared = 2;

// Disappearance reasons (OnDeviceDisappearance).
constexpr uint32_t DDR_None = 0;
constexpr uint32_t DDR_FixedDuplicateConflict = 1;
constexpr uint32_t DDR_LinkClosed = 2;
constexpr uint32_t DDR_DeviceRemoved = 3;
constexpr uint32_t DDR_LinkLost = 4;
constexpr uint32_t DDR_LocalFixedDuplicateConflict = 16;
constexpr uint32_t DDR_Timeout = 17;
constexpr uint32_t DDR_TooManyNodesInDeviceTable = 18;
constexpr uint32_t DDR_DuplicateNotUnique = 19;
constexpr uint32_t DDR_CannotModifyDevice = 32;
constexpr uint32_t DDR_CannotRemoveDevice = 33;
constexpr uint32_t DDR_CannotDeclareDevice = 34;
constexpr uint32_t DDR_DeviceNotFound = 48;
constexpr uint32_t DDR_DeviceMachineNotFound = 49;

class IVESK_NotificationHandler {
public:
    virtual void OnNetworkNotification(CVESKCore* core, uint32_t code, const Endpoint& endpoint) = 0;
    virtual void OnDeviceDeclaration(CVESKCore* core, uint32_t code, RemoteDevice* device) = 0;
    virtual void OnDeviceDisappearance(CVESKCore* core, const DeviceID& device, uint32_t reason) = 0;
    virtual void OnDeviceIdentityChanged(CVESKCore* core, const DeviceID& previous, const DeviceID& device) = 0;
    virtual void OnWarning(CVESKCore* core, const Endpoint& source, uint16_t code, uint16_t domain,
                           const UTF8String& title, const UTF8String& content) = 0;
    virtual ~IVESK_NotificationHandler() = default;
};

// Signals addressed to the application through its core's root device.
class IVESK_SignalNotificationHandler {
public:
    virtual void OnSignal(CVESKCore* core, uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                          const UTF8String& text, const Endpoint& endpoint, const DeviceID& sender) = 0;
    virtual ~IVESK_SignalNotificationHandler() = default;
};

// Change notices of watched devices; the sender comes as major, minor, serial and sub-index.
class IVESK_WatcherNotificationHandler {
public:
    virtual void OnDestinationsChanged(uint16_t major, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                       uint32_t value) = 0;
    virtual void OnSourcesChanged(uint16_t major, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                  uint32_t value) = 0;
    virtual void OnOutputDestinationsChanged(uint16_t major, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                             uint32_t value) = 0;
    virtual void OnSmartConnectExchange(uint16_t major, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                        uint32_t value) = 0;
    virtual void OnSmartConnectExchangeReply(uint16_t major, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                             uint32_t value) = 0;
    virtual void OnApplicationPropertyChanged(uint16_t major, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                              uint32_t value) = 0;
    virtual ~IVESK_WatcherNotificationHandler() = default;
};

} // namespace ZVNS

// Calls `call(handler)` on every entry of a handler array from index 0 up to the first empty
// entry, timing each call in the callback record. The array is read afresh on every step, so a
// handler may add or remove handlers (itself included) while the walk runs.
template <class Handler, class Call>
void CallEachHandler(CEngineStatistics& statistics, const CPointerArray<Handler>& handlers, Call call)
{
    for (uint32_t i = 0; i < handlers.GetCount(); ++i) {
        Handler* handler = handlers.Get(i);
        if (!handler)
            break;
        statistics.callback.Start();
        call(handler);
        statistics.callback.Stop();
    }
}
