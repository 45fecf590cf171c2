#pragma once
// The core's service section: what a local device does with the service messages and tasks other
// engines address to it, identity changes from the network, the root device's signals, and the
// core's watch list (registration, ageing, change notices).
#include <cstddef>
#include <memory>

#include "engine/core/EngineSections.h"

class CServiceSection final : public IServiceSection {
public:
    explicit CServiceSection(CVESKCore& core);
    ~CServiceSection() override;
    CServiceSection(const CServiceSection&) = delete;
    CServiceSection& operator=(const CServiceSection&) = delete;

    // The size of the watch list's record (the footprint report's watchers line).
    static size_t GetWatchListSize();

    void OnServiceMessage(CLocalDevice* device, const ZVNS::Endpoint& destination, const ZVNS::Endpoint& source,
                          ZVG::CZVMessage_Generic* message) override;
    void DispatchServiceTask(CLocalDevice* device, ZVG::CZVMessage_Generic* message,
                             const ZVNS::Endpoint& source) override;
    bool ChangeSerialFromNetwork(CLocalDevice* device, uint32_t serial) override;
    void OnRootDeviceSignal(const ZVNS::DeviceID& sender, uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2,
                            uint16_t p3, const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint) override;
    CSourceCollection& GetWatchList() override;
    bool RegisterWatcher(const ZVNS::Endpoint& source, uint16_t watchMask) override;
    void MarkDevicesForWatchers() override;
    void AgeWatchers(uint32_t nowMs) override;
    void SendCoreChangeNotice(CLocalDevice* device, uint32_t notice, uint16_t p1, uint16_t p2) override;
    void RemoteDevicesWatcherNotice(const ZVNS::DeviceID& sender, uint32_t slot, uint32_t value) override;

private:
    struct WatchList;

    CVESKCore& m_core;
    std::unique_ptr<WatchList> m_watchList;
};
