#pragma once
// The core's device search and signal queries, and its local devices' service dispatcher with the
// core's watch list: sections of the floors above the core, owned by it (CEngineSections) and
// reached only through these interfaces. The core's operations of the same names forward to them;
// the sections call the core's virtual receivers, so a core that stands in for one still hears.
// Every operation runs with the core lock held unless it says it takes it.
#include <cstdint>

#include "protocol/tasks/Task.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

class CLocalDevice;
class CFindCursor;
class CSourceCollection;
namespace ZVG {
class CZVMessage_Generic;
}
namespace ZVNS {
class IVESK_RemoteDevice_Find_AsyncReturnHandler;
}

// Device search over the network manager's table (or the local devices while not connected), and
// the signal queries waiting for their answer.
class IRemoteSearchSection {
public:
    static constexpr int kFindMaskCount = 6; // include A, exclude A, include B, exclude B, include C, exclude C

    virtual ~IRemoteSearchSection() = default;
    // Take the lock (CVESKCore::FindFirstDevice and its neighbours).
    virtual ZVG::CRequestHandle FindFirstDevice(uint8_t options, const ZVNS::DeviceID& scope,
                                                const uint32_t (&masks)[kFindMaskCount], uint32_t extraFilter,
                                                uint16_t majorFilter, uint16_t minorFilter, uint32_t serialMin,
                                                uint32_t serialMax, uint16_t subIndexMin, uint16_t subIndexMax,
                                                ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                                                uint32_t userValue) = 0;
    virtual ZVG::CRequestHandle FindPreviousDevice(CFindCursor* cursor,
                                                   ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                                                   uint32_t userValue) = 0;
    virtual ZVG::CRequestHandle FindNextDevice(CFindCursor* cursor,
                                               ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                                               uint32_t userValue) = 0;
    // The first unfinished signal query in task order that expects the code and sender (and p0
    // where it must match) takes the signal; true when one did. Takes the lock.
    virtual bool PassSignalToQueries(const ZVNS::DeviceID& sender, uint16_t code, uint16_t p0, uint16_t p1,
                                     uint16_t p2, uint16_t p3, const ZVNS::UTF8String& text,
                                     const ZVNS::Endpoint& endpoint) = 0;
};

// What a local device does with the service messages and tasks addressed to it, and the core's
// watch list (the peers registered for every local device).
class IServiceSection {
public:
    virtual ~IServiceSection() = default;
    virtual void OnServiceMessage(CLocalDevice* device, const ZVNS::Endpoint& destination,
                                  const ZVNS::Endpoint& source, ZVG::CZVMessage_Generic* message) = 0;
    virtual void DispatchServiceTask(CLocalDevice* device, ZVG::CZVMessage_Generic* message,
                                     const ZVNS::Endpoint& source) = 0;
    virtual bool ChangeSerialFromNetwork(CLocalDevice* device, uint32_t serial) = 0;
    virtual void OnRootDeviceSignal(const ZVNS::DeviceID& sender, uint16_t code, uint16_t p0, uint16_t p1,
                                    uint16_t p2, uint16_t p3, const ZVNS::UTF8String& text,
                                    const ZVNS::Endpoint& endpoint) = 0;
    virtual CSourceCollection& GetWatchList() = 0;
    virtual bool RegisterWatcher(const ZVNS::Endpoint& source, uint16_t watchMask) = 0;
    virtual void MarkDevicesForWatchers() = 0;
    virtual void AgeWatchers(uint32_t nowMs) = 0;
    virtual void SendCoreChangeNotice(CLocalDevice* device, uint32_t notice, uint16_t p1, uint16_t p2) = 0;
    // A change notice of a remote device for the watchers of its proxies (watcher slot and value).
    virtual void RemoteDevicesWatcherNotice(const ZVNS::DeviceID& sender, uint32_t slot, uint32_t value) = 0;
};
