/*
 * Shows the network's devices as items on a physics surface and draws a curve for each known
 * connection between them. Each found device gets one item in deviceMap, keyed by its device ID.
 * Top-level items get a physics body and are scattered to the right of the root item. Sub-device
 * items are placed under their parent when it is expanded. Engine results arrive on engine threads
 * and only post messages; HandleTabMessage then places items, records connections and requeries on
 * the GUI thread. Connections are kept as pairs of device IDs and turned into curves by
 * RebuildCurves. A timer counts down to a delayed curve rebuild and recentring, which runs once a
 * burst of changes has settled.
 */
#include "manager/tabs/overview/HomeComponent.h"

#include <algorithm>
#include <optional>

#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/surface/SurfaceSpline.h"
#include "manager/surface/items/ItemMessages.h"
#include "protocol/runtime/RefPtr.h"

namespace {

// The subIndex is ignored, so every sub-device of a device matches its root key.
bool SameDevice(const ZVNS::DeviceID& a, const ZVNS::DeviceID& b)
{
    return a.major == b.major && a.minor == b.minor && a.serial == b.serial;
}

// Connections are queried and kept per device, so keys are reduced to their root (subIndex 0)
// before a requery.
ZVNS::DeviceID RootOf(ZVNS::DeviceID key)
{
    key.subIndex = 0;
    return key;
}

} // namespace

// ---- items ---------------------------------------------------------------------------------------

HomeComponent::HomeSurfaceItem::HomeSurfaceItem(HomeComponent& owner, RemoteDevice* device, bool topLevel)
    : DeviceComponent(device, 0, false, false, topLevel, true, PassOn{}, &owner), tab(owner)
{
}

HomeComponent::HomeSurfaceItem::~HomeSurfaceItem() = default;

// Major goes in the upper 16 bits and minor in the lower, and subIndex and serial are XORed in.
// Example: {1, 2, serial 5, sub 0} gives 0x10002 ^ 5 = 0x10007.
uint32_t HomeComponent::DeviceKeyHash::Hash(const ZVNS::DeviceID& key)
{
    return ((uint32_t(key.major) << 16) + uint32_t(key.minor)) ^ uint32_t(key.subIndex) ^ key.serial;
}

// ---- tab -----------------------------------------------------------------------------------------

HomeComponent::HomeComponent(CVESKCore* core, bool developer)
    : BaseTabComponent(true, kHelpPageId, false, false, core, developer),
      random(juce::Time::currentTimeMillis())
{
    // The Overview is the one surface whose items move by physics.
    GetWorld().Enable();
}

// Listeners are removed before the map is cleared, so items deleted afterwards never call
// componentBeingDeleted on this tab.
HomeComponent::~HomeComponent()
{
    stopTimer();
    pool.CancelAll();
    VoidQueuedMessages();
    for (DeviceMap::Iterator it(deviceMap); it.next();)
        if (HomeSurfaceItem* item = it.getValue())
            item->removeComponentListener(this);
    deviceMap.clear();
}

void HomeComponent::Initialise() { pool.SetEngine(GetEngine()); }

// Queued messages and pending requests are dropped before the map and surface are cleared. This
// way no result handled later can refer to an item that is gone.
void HomeComponent::Reset()
{
    std::optional<CVESKCoreLock> lock;
    if (CVESKCore* core = GetEngine())
        lock.emplace(*core);
    VoidQueuedMessages();
    pool.CancelAll();
    RemoveCurves();
    for (DeviceMap::Iterator it(deviceMap); it.next();)
        if (HomeSurfaceItem* item = it.getValue())
            item->removeComponentListener(this);
    deviceMap.clear();
    ClearSurface();
    connections.clear();
    searchContexts.clear();
    pool.CancelAll();
    pool.SetEngine(nullptr);
}

// The timer is restarted only if a countdown was left pending while the tab was hidden.
void HomeComponent::OnShown()
{
    shown = true;
    if (rebuildCountdown > 0 || recentreCountdown > 0)
        startTimer(kTimerMs);
}

void HomeComponent::OnHidden()
{
    shown = false;
    stopTimer();
}

// Each call restarts both counts. A burst of connection answers therefore rebuilds the curves only
// kRebuildTicks ticks after the last answer.
void HomeComponent::StartCountdowns()
{
    rebuildCountdown = kRebuildTicks;
    recentreCountdown = kRecentreTicks;
    // The timer only counts these down: it runs while one is counted and the tab shows.
    if (shown && !isTimerRunning())
        startTimer(kTimerMs);
}

// Clears every item, connection and search context, then starts the top-level search with context
// 0. Setting refreshed makes the end of that search recentre the view.
void HomeComponent::Refresh()
{
    CVESKCore* core = GetEngine();
    if (!core)
        return;
    CVESKCoreLock lock(*core);
    pool.CancelAll();
    VoidQueuedMessages();
    RemoveCurves();
    for (DeviceMap::Iterator it(deviceMap); it.next();)
        if (HomeSurfaceItem* item = it.getValue())
            item->removeComponentListener(this);
    deviceMap.clear();
    ClearSurface();
    connections.clear();
    searchContexts.clear();
    refreshed = true;
    const uint32_t masks[6] = {kAny, GetShowHiddenDevices() ? 0u : kNotVESK, kAny, 0, kAny, 0};
    pool.Add(core->FindFirstDeviceByMasks(0, ZVNS::DeviceID(), masks, this, 0));
}

// The device's connections are kept; RebuildCurves skips any connection whose end has no item.
void HomeComponent::OnDeviceDisappeared(const ZVNS::DeviceID& device)
{
    std::optional<CVESKCoreLock> lock;
    if (CVESKCore* core = GetEngine())
        lock.emplace(*core);
    HomeSurfaceItem* item = deviceMap.contains(device) ? deviceMap[device] : nullptr;
    if (!item)
        return;
    item->removeComponentListener(this);
    deviceMap.remove(device);
    DeleteItem(item);
    RebuildCurves();
}

void HomeComponent::OnDeviceDeclared(RemoteDevice* device)
{
    std::optional<CVESKCoreLock> lock;
    if (CVESKCore* core = GetEngine())
        lock.emplace(*core);
    PlaceDevice(device, nullptr, true);
}

// Posted rather than run here, so the requery happens on the GUI thread under the lock that
// HandleTabMessage takes.
void HomeComponent::RequeryConnections(const ZVNS::DeviceID& key)
{
    auto* m = new HomeMessage(kMsgRequery, this);
    m->key = RootOf(key);
    PostMessage(m);
}

HomeComponent::HomeSurfaceItem* HomeComponent::FindItem(const ZVNS::DeviceID& key) const
{
    return deviceMap.contains(key) ? deviceMap[key] : nullptr;
}

std::vector<SurfaceSpline*> HomeComponent::GetCurves() const
{
    std::vector<SurfaceSpline*> out;
    for (const auto& c : curves)
        if (auto* s = dynamic_cast<SurfaceSpline*>(c.get()))
            out.push_back(s);
    return out;
}

std::vector<std::pair<SurfaceItem*, juce::Point<int>>> HomeComponent::TopLevelPlaces() const
{
    std::vector<std::pair<SurfaceItem*, juce::Point<int>>> places;
    for (SurfaceItem* item = GetFirstItem(); item; item = item->GetNextSibling())
        places.emplace_back(item, item->getPosition());
    return places;
}

// Anchors each top-level item that is not yet on the root back to the root, at its recorded
// position measured from the root's right edge and top. Example: an item at (500, 120) with the
// root's right at 300 and top at 100 follows the root at offset (200, 20).
void HomeComponent::KeepTopLevelOnRoot(const std::vector<std::pair<SurfaceItem*, juce::Point<int>>>& places)
{
    SurfaceItem* root = GetRoot();
    if (!root)
        return;
    // Only items still on the surface: a deleted item is no longer in the top-level list.
    for (SurfaceItem* item = GetFirstItem(); item; item = item->GetNextSibling()) {
        if (item->GetAnchor() == root)
            continue;
        auto it = std::find_if(places.begin(), places.end(), [item](const auto& p) { return p.first == item; });
        const juce::Point<int> at = it != places.end() ? it->second : item->getPosition();
        item->FollowComponent(root, SurfaceRelation::kRight, at.x - root->getRight(), at.y - root->getY());
    }
}

// Positions are recorded before the delete, so the remaining top-level items are re-anchored where
// they stood.
void HomeComponent::DeleteItem(HomeSurfaceItem* item)
{
    if (!item)
        return;
    const bool topLevel = item->GetParentItem() == nullptr || item->GetParentItem() == GetRoot();
    const auto places = topLevel ? TopLevelPlaces() : std::vector<std::pair<SurfaceItem*, juce::Point<int>>>{};
    delete item;
    if (topLevel)
        KeepTopLevelOnRoot(places);
}

// Ids only increase, and 0 is skipped on wrap because it marks the top-level search. The parent's
// root key is kept so the search's end can requery that device.
uint32_t HomeComponent::NewSearchContext(HomeSurfaceItem* parent)
{
    uint32_t id = nextSearchContext++;
    if (id == 0) // wrapped: 0 stands for the top-level search
        id = nextSearchContext++;
    searchContexts[id] = SearchContext{parent, parent ? RootOf(parent->GetDeviceKey()) : ZVNS::DeviceID()};
    return id;
}

// An item that already exists for the key is replaced, and its connections are dropped. If the
// replaced item was the intended parent, the new item becomes top-level. Every placement ends with
// a requery of the root's connections.
void HomeComponent::PlaceDevice(RemoteDevice* device, HomeSurfaceItem* parent, bool declared)
{
    if (!device)
        return;
    if (!GetShowHiddenDevices() && (device->flags & (DeviceClass::kHidden | DeviceClass::kVESK)))
        return;
    const ZVNS::DeviceID key = device->device;

    if (HomeSurfaceItem* old = FindItem(key)) {
        old->removeComponentListener(this);
        deviceMap.remove(key);
        DropConnectionsOf(key);
        if (old == parent)
            parent = nullptr;
        DeleteItem(old);
    }

    auto* item = new HomeSurfaceItem(*this, device, parent == nullptr);
    if (parent) {
        item->AddToParent(parent, SurfaceRelation::kBelowSubtree, kChildDx, kChildDy, true);
    } else {
        AddTopLevelItem(item);
        item->GetBody().SetSkin(kBodySkin);
        item->GetBody().Attach(item, &GetWorld());
        item->GetBody().RebuildFixture();
        const int w = item->getWidth(), h = item->getHeight();
        // dx lies in [0, kScatterWidths·w). jmax keeps the range at least 1 when the width is 0.
        // dy lies in [−kScatterHeights·h, +kScatterHeights·h).
        const int dx = random.nextInt(juce::jmax(1, kScatterWidths * w));
        const int dy = int((random.nextDouble() * 2.0 * kScatterHeights - kScatterHeights) * h);
        item->FollowComponent(GetRoot(), SurfaceRelation::kRight, dx, dy);
    }
    // An arrow is shown on a side when any of the device's inputs (or outputs) has a kMarkBits bit
    // set.
    item->SetArrows((device->allInputFlags & kMarkBits) != 0, (device->allOutputFlags & kMarkBits) != 0);

    deviceMap.set(key, item);
    item->addComponentListener(this);
    if (declared)
        Recentre();
    Requery(RootOf(key));
}

void HomeComponent::DropConnectionsOf(const ZVNS::DeviceID& key)
{
    connections.erase(std::remove_if(connections.begin(), connections.end(),
                                     [&](const Connection& c) { return SameDevice(c.first, key); }),
                      connections.end());
}

// The root's old connections are dropped and the curves redrawn before the new answers arrive, so
// stale links disappear at once.
void HomeComponent::Requery(ZVNS::DeviceID key)
{
    key.subIndex = 0;
    DropConnectionsOf(key);
    RebuildCurves();
    StartCountdowns();
    CVESKCore* core = GetEngine();
    if (!core)
        return;
    auto proxy = ZVG::CRefPtr<RemoteDevice>::Adopt(core->GetRemoteDevice(key, nullptr));
    if (!proxy)
        return;
    pool.Add(proxy->GetConnectedDevices(this, true));
    // The last reference deletes the proxy, which leaves the core's table: under the lock.
    CVESKCoreLock lock(*core);
    // The core lock is taken only here, around the release of the last reference.
    proxy.Reset();
}

// Exact duplicates are ignored, but (a, b) and (b, a) are stored as two connections.
void HomeComponent::AddConnection(const ZVNS::DeviceID& first, const ZVNS::DeviceID& second)
{
    const Connection c{first, second};
    if (std::find(connections.begin(), connections.end(), c) == connections.end())
        connections.push_back(c);
    StartCountdowns();
}

void HomeComponent::RemoveCurves()
{
    for (auto& c : curves)
        delete c.get();
    curves.clear();
}

// A sub-device end that has no item of its own is drawn to its root device's item.
HomeComponent::HomeSurfaceItem* HomeComponent::ItemForEnd(const ZVNS::DeviceID& key) const
{
    if (HomeSurfaceItem* exact = FindItem(key))
        return exact;
    return FindItem(RootOf(key));
}

// Every curve is deleted and rebuilt from connections. A connection with either end lacking an
// item gets no curve.
void HomeComponent::RebuildCurves()
{
    RemoveCurves();
    for (const Connection& c : connections) {
        HomeSurfaceItem* from = ItemForEnd(c.first);
        HomeSurfaceItem* to = ItemForEnd(c.second);
        if (!from || !to)
            continue;
        auto* curve = new SurfaceSpline(from, to);
        // Named by its ends, for the program's state dump.
        curve->setComponentID(juce::String(c.first.ToString()) + ">" + juce::String(c.second.ToString()));
        curve->setVisible(true);
        GetViewport().addAndMakeVisible(curve);
        curve->toFront(false);
        curves.emplace_back(curve);
    }
}

// Clearing refreshed means that, after a refresh, only the first recentre triggered by a search
// end happens.
void HomeComponent::Recentre()
{
    if (deviceMap.size() < 1)
        return;
    CenterView();
    if (SurfaceItem* selected = GetSelectedItem())
        ScrollItemIntoView(selected);
    refreshed = false;
}

// Expanding starts a sub-device search only when the item has no children yet. Collapsing deletes
// the children and redraws the curves.
void HomeComponent::ExpandToggled(HomeSurfaceItem& item, bool expanded)
{
    if (expanded) {
        if (item.GetFirstChild())
            return;
        CVESKCore* core = GetEngine();
        if (!core)
            return;
        const uint32_t masks[6] = {kAny, 0, kAny, 0, kAny, 0};
        pool.Add(core->FindFirstDeviceByMasks(0, item.GetDeviceKey(), masks, this, NewSearchContext(&item)));
        return;
    }
    item.DeleteChildren();
    RebuildCurves();
    Recentre();
}

// A rebuild countdown reaching zero rebuilds the curves and recentres. The timer stops once both
// counts are zero.
void HomeComponent::timerCallback()
{
    std::optional<CVESKCoreLock> lock;
    if (CVESKCore* core = GetEngine())
        lock.emplace(*core);
    if (rebuildCountdown > 0 && --rebuildCountdown == 0) {
        RebuildCurves();
        Recentre();
    }
    if (recentreCountdown > 0 && --recentreCountdown == 0)
        Recentre();
    if (rebuildCountdown == 0 && recentreCountdown == 0)
        stopTimer();
}

// Keys are collected first and removed afterwards, so the map is not changed while it is being
// iterated.
void HomeComponent::componentBeingDeleted(juce::Component& component)
{
    std::optional<CVESKCoreLock> lock;
    if (CVESKCore* core = GetEngine())
        lock.emplace(*core);
    std::vector<ZVNS::DeviceID> keys;
    for (DeviceMap::Iterator it(deviceMap); it.next();)
        if (it.getValue() == &component)
            keys.push_back(it.getKey());
    for (const auto& k : keys)
        deviceMap.remove(k);
}

void HomeComponent::HandleTabMessage(MessengerBaseMessage& message)
{
    std::optional<CVESKCoreLock> lock;
    if (CVESKCore* core = GetEngine())
        lock.emplace(*core);
    auto* m = dynamic_cast<BaseMessage*>(&message);
    if (!m)
        return;
    switch (message.type) {
    case ItemMessage::kExpandToggled:
        if (auto* item = dynamic_cast<HomeSurfaceItem*>(m->target.get()))
            ExpandToggled(*item, m->value != 0);
        break;
    // A nonzero value carries the search context, which marks a sub-device search.
    case kMsgDeviceFound: {
        auto* h = dynamic_cast<HomeMessage*>(m);
        if (!h)
            break;
        auto* parent = dynamic_cast<HomeSurfaceItem*>(h->parent.get());
        // A sub-device whose parent item has gone since the search started is not placed.
        if (h->value != 0 && !parent)
            break;
        PlaceDevice(dynamic_cast<RemoteDevice*>(h->object.Get()), parent, false);
        break;
    }
    case kMsgSearchEnded:
        if (refreshed) {
            StartCountdowns();
            Recentre();
        }
        break;
    case kMsgConnection:
        if (auto* h = dynamic_cast<HomeMessage*>(m))
            AddConnection(h->first, h->second);
        break;
    case kMsgRequery:
        Requery(m->key);
        break;
    default:
        break;
    }
}

// ---- engine results (engine threads, core lock held) ---------------------------------------------

void HomeComponent::OnFindResult(ZVG::CRequestHandle request, bool found, RemoteDevice* device, CFindCursor* cursor)
{
    // The request is removed from the pool before anything else. A nonzero context missing from
    // searchContexts belongs to a search from before a refresh, so its result is ignored.
    pool.Remove(request);
    const uint32_t context = FindRequestUserValue(request);
    SearchContext sc;
    if (context != 0) {
        auto it = searchContexts.find(context);
        if (it == searchContexts.end())
            return; // the tab was refreshed since: the search is stale
        sc = it->second;
    }
    if (found && device) {
        auto* m = new HomeMessage(kMsgDeviceFound, this);
        m->object.Reset(device);
        m->value = int(context);
        m->parent = sc.parent;
        PostMessage(m);
        // After Reset the pool has no engine, so the search is not continued.
        if (CVESKCore* core = pool.GetEngine())
            pool.Add(core->FindNextDevice(cursor, this, context));
        return;
    }
    // A finished sub-device search requeries the parent's root, so that connections of the newly
    // shown sub-devices get curves.
    if (context != 0) {
        searchContexts.erase(context);
        auto* r = new HomeMessage(kMsgRequery, this);
        r->key = sc.key;
        PostMessage(r);
    }
    PostMessage(new HomeMessage(kMsgSearchEnded, this));
}

void HomeComponent::OnConnectedDeviceResult(ZVG::CRequestHandle request, uint8_t more,
                                            const ZVNS::DeviceID& answering, const ZVNS::DeviceID& connected)
{
    // An answer with more == 0 ends the request and carries no connection.
    if (!more) {
        pool.Remove(request);
        return;
    }
    auto* m = new HomeMessage(kMsgConnection, this);
    m->first = answering;
    m->second = connected;
    PostMessage(m);
}
