#pragma once
// One engine driven by the test, connected through a fake network manager, with an identified
// proxy of a device elsewhere: queries through the proxy really go out and stay pending until
// they are answered, cancelled or time out.
#include "engine/local/IndexSelectorLists.h"
#include "engine/remote/RemoteDevice.h"
#include "engine/remote/RemoteQuery.h"
#include "tests/engine/EngineNetworkRig.h"

namespace ZManagerTest {

// Longer than the worker's longest tick delay: one task pass surely runs.
constexpr uint32_t kTaskPassMs = 50;
inline const ZVNS::DeviceID kRemote(1, 9, 0x77, 0);

class EngineQueryRig {
public:
    EngineQueryRig() : rig(1)
    {
        core().Connect();
        rig.Pump();
        CVESKCoreLock lock(core());
        proxy = RemoteDevice::Create(&core());
        proxy->device = kRemote;
        proxy->state = RemoteDevice::kStateIdentified;
    }
    ~EngineQueryRig()
    {
        CVESKCoreLock lock(core());
        for (CRemoteListReference*& list : lists)
            ZVG::CTrashCanItem::Release(list);
        ZVG::CTrashCanItem::Release(proxy);
        // The core never ran a worker, so Destroy's stop removes no devices: remove them here, in
        // the core-then-trash-can lock order that a started core keeps too.
        core().ResetLocalDevices(false);
    }
    EngineQueryRig(const EngineQueryRig&) = delete;
    EngineQueryRig& operator=(const EngineQueryRig&) = delete;

    CVESKCore& core() { return *rig[0].core; }
    // A reference to a list of the remote device, released with the rig.
    CRemoteListReference* List(uint16_t kind, uint16_t id)
    {
        lists.push_back(core().GetListReference(kRemote, kind, id));
        return lists.back();
    }

    ZTest::EngineNetworkRig rig;
    RemoteDevice* proxy = nullptr;
    std::vector<CRemoteListReference*> lists;
};

} // namespace ZManagerTest
