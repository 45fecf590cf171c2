#pragma once
// A firmware dialog reduced to what an upgrade test needs: it takes the first device announced,
// becomes its handler and records its events. The reference it keeps is released with it.
#include <mutex>
#include <utility>
#include <vector>

#include "manager/upgrade/BootLoaderManager.h"

namespace ZTest {

class CUpgradeHandler : public ZVBLM::IBootLoaderManagerHandler, public ZVBLM::IRemoteDeviceHandler {
public:
    ~CUpgradeHandler() override
    {
        if (device)
            device->Release();
    }
    void OnDeviceAdded(ZVBLM::IBootLoaderManager*, ZVBLM::IRemoteDevice* added) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (device)
            return;
        added->AddRef();
        added->SetHandler(this);
        device = added;
    }
    void OnDeviceEvent(ZVBLM::IRemoteDevice*, int event, uint32_t value) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({event, value});
    }
    ZVBLM::IRemoteDevice* Device()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return device;
    }
    std::vector<std::pair<int, uint32_t>> Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    std::mutex mutex;
    ZVBLM::IRemoteDevice* device = nullptr;
    std::vector<std::pair<int, uint32_t>> events;
};

} // namespace ZTest
