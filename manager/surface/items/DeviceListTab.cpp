/*
 * Keeps a tab's top-level list of device items in step with the network in two ways. A chained
 * engine search walks the root devices one at a time, and the network's declaration and
 * disappearance callbacks add to it. Every path ends in a message posted to the tab rather than in
 * a direct change to items, so the items are only touched on the GUI thread. The tab's port choice
 * and mask, both fixed at construction, decide which declared devices are listed.
 */
#include "manager/surface/items/DeviceListTab.h"

#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/surface/BaseSurfaceComponent.h"
#include "manager/surface/items/ItemMessages.h"

DeviceListTab::DeviceListTab(const juce::String& helpPageId, CVESKCore* core, bool developer, ListedPorts ports,
                             uint32_t mask)
    : BaseTabComponent(true, helpPageId, true, false, core, developer), listedPorts(ports), declaredMask(mask)
{
}

void DeviceListTab::StartDeviceSearch(const uint32_t (&masks)[6])
{
    // With no engine, nothing is started and no kSearchDone will follow.
    if (CVESKCore* core = GetEngine())
        pool.Add(core->FindFirstDeviceByMasks(0, ZVNS::DeviceID(), masks, this, 0));
}

void DeviceListTab::OnDeviceDisappeared(const ZVNS::DeviceID& device)
{
    PostMessage(new BaseMessage(this, ItemMessage::kDeviceGone, device));
}

void DeviceListTab::OnDeviceDeclared(RemoteDevice* device)
{
    // Hidden devices and the engine's own devices are dropped before the port test. For example,
    // an outputs tab whose mask shares no bit with the device's allOutputFlags posts nothing.
    if (!device || (device->flags & (DeviceClass::kHidden | DeviceClass::kVESK)))
        return;
    const uint32_t ports = listedPorts == ListedPorts::kOutputs ? device->allOutputFlags : device->allInputFlags;
    if (!(ports & declaredMask))
        return;
    // The view path is restored before the new item's message is queued.
    RestoreViewPath();
    PostMessage(new BaseMessage(ItemMessage::kDeviceFound, this, device));
}

void DeviceListTab::OnFindResult(ZVG::CRequestHandle request, bool found, RemoteDevice* device, CFindCursor* cursor)
{
    // The request is finished either way, so it leaves the pool before the next step of the chain
    // is added.
    pool.Remove(request);
    if (found && device) {
        // A hidden device is skipped but still advances the cursor, so the walk goes on past it.
        // Only a not-found answer ends the chain with kSearchDone.
        if (!(device->flags & DeviceClass::kHidden))
            PostMessage(new BaseMessage(ItemMessage::kDeviceFound, this, device));
        if (CVESKCore* core = pool.GetEngine())
            pool.Add(core->FindNextDevice(cursor, this, 0));
        return;
    }
    PostMessage(new BaseMessage(ItemMessage::kSearchDone, this));
}

void DeviceListTab::InsertByName(BaseSurfaceComponent* item, SurfaceItem* parent, int gap)
{
    const juce::String name = item->GetItemName();
    SurfaceItem* passed = nullptr;
    // Children that are not surface components never stop the walk. `passed` ends as the last item
    // whose name does not sort after the new one. For example, inserting "B" among "A", "C" stops
    // at "C" with `passed` = "A".
    for (SurfaceItem* c = parent ? parent->GetFirstChild() : GetFirstItem(); c; c = c->GetNextSibling()) {
        auto* candidate = dynamic_cast<BaseSurfaceComponent*>(c);
        if (candidate && candidate->GetItemName().compare(name) > 0)
            break;
        passed = c;
    }
    // The new item goes after `passed`. With no such predecessor, it becomes the parent's child,
    // the front of the top level, or the first top-level item.
    if (passed)
        InsertItem(passed, item);
    else if (parent)
        item->AddToParent(parent, SurfaceRelation::kRight, gap, 0, false);
    else if (GetFirstItem())
        InsertItem(nullptr, item);
    else
        AddTopLevelItem(item);
}
