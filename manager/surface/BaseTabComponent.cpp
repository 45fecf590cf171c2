/*
 * Base of the network tabs: it keeps the surface, the side bar and the one action bubble together,
 * turns network messages into refreshes, and searches the item tree. HandleMessage and TabShown
 * share two flags. shown records whether the tab is on screen. refreshPending records a refresh
 * that is still owed. A refresh runs only while the tab is shown and the engine reports an
 * established session; otherwise it stays pending until TabShown finds both true. The item
 * searches all go through ForEachItem. The bubble is made lazily by ShowBubble and removed by
 * DeleteBubble.
 */
#include "manager/surface/BaseTabComponent.h"

#include "engine/core/VESKCore.h"
#include "engine/local/DeviceManager.h"
#include "engine/local/LocalDevice.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/surface/BaseSurfaceComponent.h"
#include "manager/surface/ContextualBubble.h"
#include "manager/widgets/CHelpEngine.h"

namespace {
// Sub-kind of the items of a tab's own top-level list.
constexpr int kTopLevelSubKind = 2;
} // namespace

// The bar gets the path's address only when the tab has view slots. viewPath is declared before
// sideBar, so it is already constructed when the bar receives that address.
BaseTabComponent::BaseTabComponent(bool scrollIntoView, const juce::String& helpPageId, bool viewSlots,
                                   bool snapshotButton, CVESKCore* core, bool developerMode)
    : SurfaceContainer(scrollIntoView, kBackground), engine(core), developer(developerMode),
      sideBar(*this, helpPageId, *this, viewSlots ? &viewPath : nullptr, snapshotButton, developerMode)
{
    SetMargins(kMarginLeft, kMarginTop, kMarginRight, kMarginBottom);
    addAndMakeVisible(sideBar);
}

BaseTabComponent::~BaseTabComponent()
{
    // Queued messages are voided before the bubble goes, while the tab is still whole.
    VoidQueuedMessages();
    DeleteBubble();
}

bool BaseTabComponent::IsSessionEstablished() const
{
    if (!engine)
        return false;
    // The lock is held only while the connection state is read.
    CVESKCoreLock lock(*engine);
    return engine->GetConnectionState() == kConnectionEstablished;
}

CLocalDevice* BaseTabComponent::CreateOwnSubDevice(uint16_t subIndex, const char* name) const
{
    if (!engine)
        return nullptr;
    // The lock is held across the lookup and the creation, so the root device found cannot change
    // between the two steps.
    CVESKCoreLock lock(*engine);
    CDeviceManager* devices = engine->GetDeviceManager();
    CLocalDevice* root = devices ? devices->FindLocalDevice(engine->GetRootDeviceID()) : nullptr;
    if (!root)
        return nullptr;
    const ZVNS::UTF8String text(name);
    return root->CreateSubDevice(subIndex, false, 0, &text);
}

void BaseTabComponent::TabShown()
{
    CHelpEngine::GetInstance().HideBubble();
    shown = true;
    // Without an established session the refresh stays pending for a later TabShown, such as the
    // one kNetworkStable triggers.
    if (refreshPending && IsSessionEstablished()) {
        refreshPending = false;
        Refresh();
    }
    OnShown();
}

void BaseTabComponent::TabHidden()
{
    // The derived tab's hook runs before the path and the slot buttons are cleared, so it still
    // sees them as they were.
    OnHidden();
    viewPath.EndReplay();
    sideBar.ReleaseSlotButtons();
    shown = false;
}

ContextualBubble* BaseTabComponent::GetBubble() const { return dynamic_cast<ContextualBubble*>(bubble.get()); }

void BaseTabComponent::DeleteBubble()
{
    // The bubble lives on the surface viewport once bound; the weak reference tells if it is gone.
    delete bubble.get();
    bubble = nullptr;
}

void BaseTabComponent::ShowBubble(BaseSurfaceComponent* item)
{
    ContextualBubble* b = GetBubble();
    // Made lazily and left without a parent here; ShowFor places it on the item's surface
    // viewport.
    if (!b) {
        b = new ContextualBubble();
        bubble = b;
    }
    b->ShowFor(item);
}

void BaseTabComponent::ForEachItem(const std::function<bool(BaseSurfaceComponent&)>& visit) const
{
    // Explicit stack: trees of a few thousand items must not run the GUI thread's stack dry.
    std::vector<SurfaceItem*> stack;
    if (SurfaceItem* first = GetFirstItem())
        stack.push_back(first);
    // The next sibling is pushed before the first child, so the child is popped first and the
    // order is pre-order. Example: A has child A1 and sibling B. Pop A, push B and A1, visit A;
    // then A1 and its subtree; then B. Items that are not BaseSurfaceComponent are walked through
    // but not visited.
    while (!stack.empty()) {
        SurfaceItem* item = stack.back();
        stack.pop_back();
        if (SurfaceItem* next = item->GetNextSibling())
            stack.push_back(next);
        if (SurfaceItem* child = item->GetFirstChild())
            stack.push_back(child);
        // The visit comes after the pushes, so a false return stops the walk without losing
        // anything already found.
        if (auto* c = dynamic_cast<BaseSurfaceComponent*>(item))
            if (!visit(*c))
                return;
    }
}

bool BaseTabComponent::StepHasDevice(const ViewPathStep& s, const ZVNS::DeviceID& d)
{
    // All four DeviceID keys must match; the step's other fields are not compared.
    return s.deviceMajor == d.major && s.deviceMinor == d.minor && s.deviceSerial == d.serial &&
           s.deviceSubIndex == d.subIndex;
}

BaseSurfaceComponent* BaseTabComponent::FollowViewPath(SurfaceItem* item)
{
    // The dynamic_cast of a null item gives null, so at the top level nothing is delivered.
    if (auto* listener = dynamic_cast<MessengerListener*>(item))
        listener->DeliverPending();
    return viewPath.FollowViewPath(*this, item);
}

BaseSurfaceComponent* BaseTabComponent::FindLastInputItem() const
{
    BaseSurfaceComponent* last = nullptr;
    // The visit always returns true, so the whole tree is walked and the last match in pre-order
    // wins.
    ForEachItem([&](BaseSurfaceComponent& c) {
        if (c.GetType() == SurfaceItemType::kInput && c.GetSubKind() == kTopLevelSubKind)
            last = &c;
        return true;
    });
    return last;
}

BaseSurfaceComponent* BaseTabComponent::FindDeviceItem(const ZVNS::DeviceID& device, int subKind) const
{
    BaseSurfaceComponent* found = nullptr;
    ForEachItem([&](BaseSurfaceComponent& c) {
        if (c.GetType() == SurfaceItemType::kDevice &&
            (subKind == BaseSurfaceComponent::kAnySubKind || c.GetSubKind() == subKind) &&
            StepHasDevice(ViewPath::DescribeItem(c), device))
            found = &c;
        // Returning false once something is found stops the walk at the first match.
        return found == nullptr;
    });
    return found;
}

BaseSurfaceComponent* BaseTabComponent::FindOutputItem(const ZVNS::DeviceID& device, uint16_t outputIndex) const
{
    BaseSurfaceComponent* found = nullptr;
    ForEachItem([&](BaseSurfaceComponent& c) {
        // kTopLevelSubKind keeps outputs nested under other items out of the search.
        if (SurfaceItemType::IsOutput(c.GetType()) && c.GetSubKind() == kTopLevelSubKind) {
            const ViewPathStep s = ViewPath::DescribeItem(c);
            if (StepHasDevice(s, device) && s.index == outputIndex)
                found = &c;
        }
        return found == nullptr;
    });
    return found;
}

void BaseTabComponent::ReleaseSlotButtonsIfIdle()
{
    // A running replay still needs the slot buttons, so they are released only when it is idle.
    if (!viewPath.IsReplaying())
        sideBar.ReleaseSlotButtons();
}

void BaseTabComponent::OnSideButton(int code)
{
    switch (code) {
    case SideButtonBarComponent::kCodeRefresh:
        if (IsSessionEstablished())
            Refresh();
        break;
    case SideButtonBarComponent::kCodeCentre:
        CenterView();
        break;
    case SideButtonBarComponent::kCodeZoomOn:
        SetZoom(kZoomSwitch);
        break;
    case SideButtonBarComponent::kCodeZoomOff:
        SetZoom(kZoomNone);
        break;
    case SideButtonBarComponent::kCodeHiddenOn:
    case SideButtonBarComponent::kCodeHiddenOff: {
        const bool on = code == SideButtonBarComponent::kCodeHiddenOn;
        // Refreshes only when the setting really changes, so pressing the same state twice does
        // nothing.
        if (showHiddenDevices != on) {
            showHiddenDevices = on;
            if (IsSessionEstablished())
                Refresh();
        }
        break;
    }
    default:
        break;
    }
}

void BaseTabComponent::OnViewSlot(int index)
{
    // Refreshes without checking the session, unlike the other refresh paths here.
    viewPath.LoadSlot(index);
    Refresh();
}

void BaseTabComponent::HandleMessage(MessengerBaseMessage& message)
{
    // Null for messages that are not BaseMessage; each case that reads m checks it first.
    auto* m = dynamic_cast<BaseMessage*>(&message);
    switch (message.type) {
    case TabMessage::kEngineConnected:
        // Only marks the refresh; it runs once kNetworkStable arrives while the tab is shown.
        refreshPending = true;
        break;
    case TabMessage::kNetworkStable:
        if (shown && refreshPending)
            TabShown();
        break;
    case TabMessage::kEngineDisconnected:
        // Without the service there is no network: the other machines' devices go, shown or not,
        // and come back with the next session's refresh.
        Refresh();
        refreshPending = true;
        break;
    case TabMessage::kNetworkChanged:
        if (shown)
            Refresh();
        else
            refreshPending = true;
        break;
    case TabMessage::kLearningRunning:
    case TabMessage::kLearningLeft: {
        ZVNS::Endpoint endpoint;
        // Without a BaseMessage the endpoint stays default-constructed.
        if (m)
            endpoint = ZVNS::Endpoint(m->key, uint16_t(m->value));
        OnLearnMode(message.type == TabMessage::kLearningRunning, endpoint);
        break;
    }
    case TabMessage::kDeviceDeclared:
        // The dynamic_cast gives null when the object is not a RemoteDevice, so OnDeviceDeclared
        // may receive null.
        if (shown && m)
            OnDeviceDeclared(dynamic_cast<RemoteDevice*>(m->object.Get()));
        else
            refreshPending = true;
        break;
    case TabMessage::kDeviceDisappeared:
        if (shown && m)
            OnDeviceDisappeared(m->key);
        else
            refreshPending = true;
        break;
    case TabMessage::kDeviceIdentityChanged:
        // Reruns TabShown, so OnShown runs again and any refresh already pending is done now.
        if (shown)
            TabShown();
        else
            refreshPending = true;
        break;
    default:
        HandleTabMessage(message);
        break;
    }
}

void BaseTabComponent::resized()
{
    SurfaceContainer::resized();
    // The bar is raised after the container's layout so it stays above the surface's children;
    // false keeps focus where it is.
    sideBar.toFront(false);
}
