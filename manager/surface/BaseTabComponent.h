#pragma once
// The common base of the manager's network tabs (Overview, Connect, Edit, Snapshot): a work
// surface with the side button bar on its right edge, a navigation path with four view slots,
// the tab's one action bubble, and a message listener through which the main component clones
// its network messages to every tab and the tab's own items deliver their results. Network
// events become refreshes of the content while the tab is shown; a hidden tab only remembers
// that a refresh is due. GUI thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

#include "manager/link/MessengerListener.h"
#include "manager/surface/SideButtonBarComponent.h"
#include "manager/surface/SurfaceContainer.h"
#include "manager/surface/ViewPath.h"
#include "protocol/wire/ValueTypes.h"

class CLocalDevice;
class CVESKCore;
class ContextualBubble;
class RemoteDevice;

// The network messages the main component sends to every tab (its own message types).
namespace TabMessage {
constexpr int kEngineConnected = 0;
constexpr int kNetworkStable = 1;
constexpr int kNetworkChanged = 2;
constexpr int kEngineDisconnected = 3;
constexpr int kLearningRunning = 4;
constexpr int kLearningLeft = 5;
constexpr int kDeviceDeclared = 10;
constexpr int kDeviceDisappeared = 11;
constexpr int kDeviceIdentityChanged = 12;
} // namespace TabMessage

class BaseTabComponent : public SurfaceContainer, public SideButtonBarHandler, public MessengerListener {
public:
    static constexpr int kMarginLeft = 40;
    static constexpr int kMarginTop = 40;
    static constexpr int kMarginRight = 300;
    static constexpr int kMarginBottom = 40;
    static inline const juce::Colour kBackground{69, 77, 79};
    // Words of the tabs' device searches: no condition, and the class of devices no tab lists.
    static constexpr uint32_t kAny = 0xFFFFFFFFu;
    static constexpr uint32_t kNotVESK = 0x80000000u;

    // engine: the GUI's engine instance, read for its session state (null: never connected);
    // not owned. developer: the program runs with "-developer".
    BaseTabComponent(bool scrollIntoView, const juce::String& helpPageId, bool viewSlots, bool snapshotButton,
                     CVESKCore* engine, bool developer);
    ~BaseTabComponent() override;

    // What the derived tabs do.
    virtual void Initialise() = 0;
    virtual void Reset() = 0;
    virtual void OnShown() {}
    virtual void OnHidden() {}
    virtual void Refresh() = 0;
    virtual void OnDeviceDisappeared(const ZVNS::DeviceID& device) = 0;
    virtual void OnDeviceDeclared(RemoteDevice* device) = 0;
    virtual void OnLearnMode(bool running, const ZVNS::Endpoint& endpoint) = 0;
    virtual void HandleTabMessage(MessengerBaseMessage& message) = 0;

    // The main component selects the tab; the pending refresh runs once the engine is connected.
    void TabShown();
    // The main component leaves the tab: the replay path is emptied, the slot buttons released.
    void TabHidden();
    bool IsShown() const { return shown; }
    bool IsRefreshPending() const { return refreshPending; }
    // The engine's session with the network manager is established.
    bool IsSessionEstablished() const;
    CVESKCore* GetEngine() const { return engine; }
    // A sub-device of the manager's own device (the engine's root device), through which a tab
    // answers on the network; null without an engine or root device, or when the engine refuses
    // it. Takes the engine lock (recursive: the caller may hold it already).
    CLocalDevice* CreateOwnSubDevice(uint16_t subIndex, const char* name) const;
    bool IsDeveloper() const { return developer; }
    bool GetShowHiddenDevices() const { return showHiddenDevices; }

    void ShowBubble(BaseSurfaceComponent* item) override;
    ContextualBubble* GetBubble() const;
    // Deletes the tab's bubble (it is made again on next use).
    void DeleteBubble();

    // Item searches, depth-first pre-order from the first top-level item.
    void ForEachItem(const std::function<bool(BaseSurfaceComponent&)>& visit) const;
    BaseSurfaceComponent* FindLastInputItem() const;
    // subKind BaseSurfaceComponent::kAnySubKind matches any.
    BaseSurfaceComponent* FindDeviceItem(const ZVNS::DeviceID& device, int subKind) const;
    BaseSurfaceComponent* FindOutputItem(const ZVNS::DeviceID& device, uint16_t outputIndex) const;

    // Navigation path.
    ViewPath& GetViewPath() { return viewPath; }
    void BuildViewPath(const BaseSurfaceComponent& item) { viewPath.BuildViewPath(item); }
    // Opens the next step of the path being replayed under the item (at the top without one). An
    // item's listing posts what it lists to the item and its end to the tab: when the tab's delivery
    // outran the item's, the end comes first, so the item's queued messages are handled before its
    // children are looked at.
    BaseSurfaceComponent* FollowViewPath(SurfaceItem* item = nullptr);
    void RestoreViewPath() { viewPath.RestoreViewPath(); }
    void ReleaseSlotButtonsIfIdle();

    SideButtonBarComponent& GetSideBar() { return sideBar; }

    void OnSideButton(int code) override;
    void OnViewSlot(int index) override;
    void HandleMessage(MessengerBaseMessage& message) override;
    void resized() override;

    // The step an item's keys describe matches the device (outputs carry their device's keys).
    static bool StepHasDevice(const ViewPathStep& step, const ZVNS::DeviceID& device);

private:
    CVESKCore* engine;
    const bool developer;
    bool shown = false;
    bool refreshPending = true;
    bool showHiddenDevices = false;
    ViewPath viewPath;
    SideButtonBarComponent sideBar;
    juce::WeakReference<juce::Component> bubble;
};
