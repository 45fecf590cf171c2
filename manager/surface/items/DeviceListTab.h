#pragma once
// The common part of the tabs whose top level is a list of device items fed by an engine search
// and kept up to date by the network's declarations and disappearances (Connect, Edit). Each tab
// says which of a declared device's port flags (outputs or inputs) must meet its mask for the
// device to be listed.
//
// Thread safety: OnFindResult runs on an engine thread with the core lock held and only touches
// the pool and posts; OnDeviceDeclared and OnDeviceDisappeared only post. The results reach the
// tab's HandleTabMessage on the GUI thread as kDeviceFound, kSearchDone and kDeviceGone.
#include "engine/remote/DeviceSearch.h"
#include "engine/core/AsyncPool.h"
#include "manager/surface/BaseTabComponent.h"

class DeviceListTab : public BaseTabComponent, public ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler {
public:
    // Which of a device's aggregate port flags the declaration filter reads.
    enum class ListedPorts { kOutputs, kInputs };

    DeviceListTab(const juce::String& helpPageId, CVESKCore* engine, bool developer, ListedPorts ports,
                  uint32_t declaredMask);

    void OnDeviceDisappeared(const ZVNS::DeviceID& device) override;
    // A device that is neither hidden nor an engine's own and has a port of the tab's mask.
    void OnDeviceDeclared(RemoteDevice* device) override;
    void OnFindResult(ZVG::CRequestHandle request, bool found, RemoteDevice* device, CFindCursor* cursor) override;

    ZVNS::AsyncPool& GetPool() { return pool; }

protected:
    // Searches the root devices of the network; each one found comes back as kDeviceFound.
    void StartDeviceSearch(const uint32_t (&masks)[6]);
    // Places a new item in name order among the top-level items or, given a parent, among the
    // parent's children (to its right at `gap` when it is the first).
    void InsertByName(BaseSurfaceComponent* item, SurfaceItem* parent = nullptr, int gap = 0);

    ZVNS::AsyncPool pool;

private:
    const ListedPorts listedPorts;
    const uint32_t declaredMask;
};
