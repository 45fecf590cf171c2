#pragma once
// The Overview tab: the whole network at a glance. One device item per top-level device, placed
// loosely on the surface and pushed apart by the surface's physics, with a curve between every
// two devices that are connected; a device item opens to show its sub-devices below it.
//
// Thread safety: the engine result operations (OnFindResult, OnConnectedDeviceResult) run on
// engine threads with the core lock held and only post messages and touch the pool. Everything
// else runs on the GUI thread and takes the engine lock for its whole work, so the map and the
// lists are only touched under that lock.
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <map>
#include <vector>

#include "engine/remote/DeviceSearch.h"
#include "engine/remote/RemoteQuery.h"
#include "engine/core/AsyncPool.h"
#include "manager/surface/BaseTabComponent.h"
#include "manager/surface/items/DeviceComponent.h"

class SurfaceSpline;

class HomeComponent : public BaseTabComponent,
                      public juce::Timer,
                      public ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler,
                      public juce::ComponentListener,
                      public ZVNS::IRemoteDevice_GetConnectedDevices_AsyncReturnHandler {
public:
    static constexpr const char* kHelpPageId = "OVERVIEWTAB";
    static constexpr int kTimerMs = 250;
    static constexpr int kMapSlots = 101;
    // Ticks of the tab's timer before the curves are redrawn and the view re-centred.
    static constexpr int kRebuildTicks = 2;
    static constexpr int kRecentreTicks = 4;
    static constexpr int kBodySkin = 20;
    // Sub-device items hang below their parent's subtree.
    static constexpr int kChildDx = 16;
    static constexpr int kChildDy = 4;
    // New top-level items land this many item widths (x) and heights (either side, y) from the root.
    static constexpr int kScatterWidths = 3;
    static constexpr double kScatterHeights = 3.0;
    static constexpr uint32_t kMarkBits = 0xFFF;

    // The tab's own messages.
    static constexpr int kMsgDeviceFound = 40;
    static constexpr int kMsgSearchEnded = 41;
    static constexpr int kMsgConnection = 42;
    static constexpr int kMsgRequery = 43;

    class HomeSurfaceItem : public DeviceComponent {
    public:
        HomeSurfaceItem(HomeComponent& tab, RemoteDevice* device, bool topLevel);
        ~HomeSurfaceItem() override;
        HomeComponent& GetTab() const { return tab; }

    private:
        HomeComponent& tab;
        [[maybe_unused]] int counters[4] = {};
    };

    // A found device (object), the item it was found under, or the two ends of a connection.
    class HomeMessage : public BaseMessage {
    public:
        HomeMessage(int type, juce::Component* tab) : BaseMessage(type, tab) {}
        juce::WeakReference<juce::Component> parent;
        ZVNS::DeviceID first, second;
    };

    // The map's hash: ((major << 16) + minor) ^ subIndex ^ serial, over the slots.
    struct DeviceKeyHash {
        static uint32_t Hash(const ZVNS::DeviceID& key);
        int generateHash(const ZVNS::DeviceID& key, int upperLimit) const
        {
            return upperLimit > 0 ? int(Hash(key) % uint32_t(upperLimit)) : 0;
        }
    };
    using DeviceMap = juce::HashMap<ZVNS::DeviceID, HomeSurfaceItem*, DeviceKeyHash>;
    using Connection = std::pair<ZVNS::DeviceID, ZVNS::DeviceID>;

    HomeComponent(CVESKCore* engine, bool developer);
    ~HomeComponent() override;

    void Initialise() override;
    void Reset() override;
    void OnShown() override;
    void OnHidden() override;
    void Refresh() override;
    void OnDeviceDisappeared(const ZVNS::DeviceID& device) override;
    void OnDeviceDeclared(RemoteDevice* device) override;
    void OnLearnMode(bool, const ZVNS::Endpoint&) override {}
    void HandleTabMessage(MessengerBaseMessage& message) override;

    // The engine's watcher reported a change of this device: its connections are read again.
    void RequeryConnections(const ZVNS::DeviceID& key);

    void timerCallback() override;
    void componentBeingDeleted(juce::Component& component) override;
    void OnFindResult(ZVG::CRequestHandle request, bool found, RemoteDevice* device, CFindCursor* cursor) override;
    void OnConnectedDeviceResult(ZVG::CRequestHandle request, uint8_t more, const ZVNS::DeviceID& answering,
                                 const ZVNS::DeviceID& connected) override;

    // For tests and the program's hooks.
    const DeviceMap& GetDeviceMap() const { return deviceMap; }
    HomeSurfaceItem* FindItem(const ZVNS::DeviceID& key) const;
    const std::vector<Connection>& GetConnections() const { return connections; }
    std::vector<SurfaceSpline*> GetCurves() const;
    int GetRebuildCountdown() const { return rebuildCountdown; }
    int GetRecentreCountdown() const { return recentreCountdown; }
    bool IsRefreshed() const { return refreshed; }
    ZVNS::AsyncPool& GetPool() { return pool; }

private:
    void PlaceDevice(RemoteDevice* device, HomeSurfaceItem* parent, bool declared);
    void Requery(ZVNS::DeviceID key);
    void AddConnection(const ZVNS::DeviceID& first, const ZVNS::DeviceID& second);
    void DropConnectionsOf(const ZVNS::DeviceID& key);
    void RemoveCurves();
    void RebuildCurves();
    // Counts the rebuild and re-centring down from the start (see kRebuildTicks).
    void StartCountdowns();
    void Recentre();
    void ExpandToggled(HomeSurfaceItem& item, bool expanded);
    void DeleteItem(HomeSurfaceItem* item);
    // Top-level items keep following the root where a deleted sibling handed them another anchor.
    void KeepTopLevelOnRoot(const std::vector<std::pair<SurfaceItem*, juce::Point<int>>>& places);
    std::vector<std::pair<SurfaceItem*, juce::Point<int>>> TopLevelPlaces() const;
    HomeSurfaceItem* ItemForEnd(const ZVNS::DeviceID& key) const;
    uint32_t NewSearchContext(HomeSurfaceItem* parent);

    ZVNS::AsyncPool pool;
    DeviceMap deviceMap{kMapSlots};
    std::vector<Connection> connections;
    std::vector<juce::WeakReference<juce::Component>> curves;
    int rebuildCountdown = 0;
    int recentreCountdown = 0;
    bool shown = false;
    bool refreshed = false;
    juce::Random random;
    // Sub-device searches: the engine carries a number, the tab keeps what it stands for.
    struct SearchContext {
        juce::WeakReference<juce::Component> parent;
        ZVNS::DeviceID key;
    };
    std::map<uint32_t, SearchContext> searchContexts;
    uint32_t nextSearchContext = 1;
};
