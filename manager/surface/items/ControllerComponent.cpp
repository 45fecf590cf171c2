/*
 * Shows one controller as a surface item and, when it is opened, fills its right side with the
 * parameters it drives. RequestDestinations starts a chain on the controller's output. Each
 * destination answer asks for the next ordinal and asks a reachable device for the target
 * parameter. That answer is matched to a Pending entry by its request handle and posted as a
 * CtrlMessage, which HandleMessage turns into a link and a parameter item. RefreshInfo re-reads
 * the assignment and, if it changed, triggers a rebuild. The engine callbacks and the GUI side
 * share the pool, the cancelling flag and pending.
 */
#include "manager/surface/items/ControllerComponent.h"

#include <algorithm>

#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/shell/EngineFunctions.h"
#include "manager/surface/SurfaceContainer.h"
#include "manager/surface/items/DestinationComponents.h"
#include "manager/surface/items/DevicePopups.h"
#include "manager/surface/items/ItemArtwork.h"
#include "manager/surface/items/ItemMessages.h"
#include "manager/surface/items/ItemRequests.h"
#include "manager/surface/items/ItemSupport.h"
#include "manager/surface/items/PortComponents.h"
#include "manager/widgets/SettingsBox.h"

namespace {
// Indices into the three words of a ControllerID; the output word selects which output's
// destinations and controller info are queried.
constexpr int kTypeWord = 0;
constexpr int kOutputWord = 1;
constexpr int kInstanceWord = 2;
} // namespace

// One outstanding parameter query: request is the handle its answer is matched against, text and
// machine are the destination's name and host, and parameter is the ID that was asked.
struct ControllerComponent::Pending {
    ZVG::CRequestHandle request;
    juce::String text, machine;
    ZVNS::ParameterID parameter;
};

// Copies the answer words in order: 0 source kind, 1 source parameter, 2 assignment, 3 target
// parameter, 4 target item, 5 further.
ControllerInfo ControllerInfo::FromWords(const ZVNS::ControllerID& id, const uint16_t (&w)[6])
{
    ControllerInfo c;
    c.id = id;
    c.sourceKind = w[0];
    c.sourceParameter = w[1];
    c.assignment = w[2];
    c.targetParameter = w[3];
    c.targetItem = w[4];
    c.further = w[5];
    return c;
}

ControllerComponent::ControllerComponent(OutputComponent& output, const ControllerInfo& i, const juce::String& name,
                                         MessengerListener* messenger)
    : BaseSurfaceComponent(true, true, SurfaceItemType::kController, output.GetSubKind(), kWidth, false, name, {}, {},
                           false, messenger),
      device(output.GetRemoteDevice()), info(i)
{
    if (device)
        pool.SetEngine(device->GetCore());
    setComponentID("ctrl|" + FormatHex16Triple(info.id));
    SetIcon(ItemArtwork::GetControllerIcon(info.id.words[kTypeWord]));
    SetBubbleAction(true, ItemAction::kInfo);
    SetBubbleAction(true, ItemAction::kBrowse);
    SetBubbleAction(true, ItemAction::kAssign);
    // Unassign is offered only when the controller starts out assigned; the other three bubble
    // actions are always present.
    UpdateActions();
}

ControllerComponent::~ControllerComponent()
{
    // The popup goes first, then requests are cancelled and queued messages voided. Pending and
    // the device reference are dropped under the core lock because engine callbacks touch pending
    // under that lock.
    CloseItemPopup(popup);
    CancelRequests();
    VoidQueuedMessages();
    if (device) {
        CVESKCoreLock lock(*device->GetCore());
        pending.clear();
        device.Reset();
    }
}

void ControllerComponent::UpdateActions() { SetBubbleAction(info.assignment != 0, ItemAction::kUnassign); }

void ControllerComponent::CancelRequests() { CancelItemRequests(pool, cancelling); }

void ControllerComponent::Reset()
{
    CancelRequests();
    VoidQueuedMessages();
    DeleteChildren();
    lastLink = nullptr;
}

void ControllerComponent::RequestDestinations()
{
    // Forgetting the last link makes the first new parameter item start unjoined. Entries cleared
    // from pending may still get answers; OnParameterName then finds no match and posts nothing.
    lastLink = nullptr;
    if (!device)
        return;
    CVESKCoreLock lock(*device->GetCore());
    pending.clear();
    pool.Add(device->GetDetailedDestination(this, info.id.words[kOutputWord], 0));
}

void ControllerComponent::RefreshInfo()
{
    if (device && !device->IsUnreachable())
        pool.Add(device->GetControllerInfo(this, kAskController, ZVNS::SectionID(), info.id.words[kOutputWord],
                                           info.id));
}

int ControllerComponent::Reassign()
{
    if (!device)
        return kVESKResultNotSent;
    // Word 0 carries the source kind and word 2 the source parameter, the rest are zero, and the
    // name is empty.
    const uint16_t words[RemoteDevice::kAssignmentWordCount] = {info.sourceKind, 0, info.sourceParameter, 0, 0, 0};
    return ToResultCode(device->AssignController(words, info.id, ZVNS::UTF8String()));
}

void ControllerComponent::OnSelectedHook()
{
    // Unlike Reset, this does not cancel requests; it removes old children and tells the tab the
    // controller was opened.
    VoidQueuedMessages();
    DeleteChildren();
    lastLink = nullptr;
    PostItemMessage(*this, ItemMessage::kControllerOpened);
}

void ControllerComponent::OnDeselectedHook()
{
    CancelRequests();
    VoidQueuedMessages();
}

bool ControllerComponent::OnBubbleAction(int code)
{
    switch (code) {
    case ItemAction::kInfo:
        ShowInfoPopup();
        return false;
    case ItemAction::kBrowse:
        PostItemMessage(*this, ItemMessage::kBrowseController);
        return true;
    case ItemAction::kAssign:
        PostItemMessage(*this, ItemMessage::kAssignController);
        return true;
    case ItemAction::kUnassign:
        PostItemMessage(*this, ItemMessage::kUnassignController);
        return true;
    default:
        return false;
    }
}

void ControllerComponent::ShowInfoPopup()
{
    CloseItemPopup(popup);
    popup = std::make_unique<SettingsBox>();
    popup->AddTitleAndLabel("Controller ID:", FormatHex16Triple(info.id));
    popup->AddTitleAndLabel("- Types:", juce::String(int16_t(info.id.words[kTypeWord])));
    popup->AddTitleAndLabel("- Output ID:", juce::String(info.id.words[kOutputWord]));
    popup->AddTitleAndLabel("- Instance:", juce::String(info.id.words[kInstanceWord]));
    // The SafePointer turns null if this component is deleted while the modal box runs, so popup
    // is only reset when the component still exists.
    juce::Component::SafePointer<juce::Component> self(this);
    popup->ShowModal("Controller info", 0, GetContainer() ? static_cast<juce::Component*>(GetContainer()) : this);
    if (self != nullptr)
        popup.reset();
}

void ControllerComponent::OnDetailedDestinationResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t, uint8_t,
                                                      uint16_t ordinal, const ZVNS::Endpoint& endpoint,
                                                      RemoteDevice* d, const ZVNS::UTF8String& name,
                                                      const ZVNS::UTF8String& host)
{
    // An answer with ok false ends the chain and posts kControllerLoaded. After a cancel, or
    // without a device, the chain stops silently. Otherwise ordinal 0 leads to a request for
    // ordinal 1, and so on, whether or not a parameter query was started.
    pool.Remove(request);
    if (cancelling || !device)
        return;
    if (!ok) {
        PostItemMessage(*this, ItemMessage::kControllerLoaded);
        return;
    }
    // A destination the engine has no device for is passed over.
    if (d && !d->IsUnreachable()) {
        auto p = std::make_unique<Pending>();
        p->text = NetworkText(name);
        p->machine = NetworkText(host);
        // The asked parameter combines the assignment, the destination's port, the target
        // parameter and the target item.
        p->parameter = ZVNS::ParameterID{info.assignment, endpoint.port, info.targetParameter, info.targetItem};
        p->request = d->GetParameterInfo(this, kAskParameter, ZVNS::SectionID(), endpoint.port, p->parameter);
        // The entry is kept only if the pool accepted the request, since only then is an answer
        // expected.
        if (pool.Add(p->request))
            pending.push_back(std::move(p));
    }
    pool.Add(device->GetDetailedDestination(this, info.id.words[kOutputWord], uint16_t(ordinal + 1)));
}

void ControllerComponent::OnParameterName(ZVG::CRequestHandle request, const ZVNS::UTF8String& name)
{
    pool.Remove(request);
    // The text joins destination and parameter names with "|", so "A" and "B" give "A|B". While
    // cancelling nothing is posted, but the entry is still erased.
    auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p->request == request; });
    if (it == pending.end())
        return;
    if (!cancelling) {
        auto* m = new CtrlMessage(CtrlMessage::kDestinationParameter);
        m->text = (*it)->text + "|" + NetworkText(name);
        m->machine = (*it)->machine;
        m->parameter = (*it)->parameter;
        PostMessage(m);
    }
    pending.erase(it);
}

void ControllerComponent::OnValueParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID&,
                                               const ZVNS::ParameterID&, const ZVNS::UTF8String& name,
                                               CRemoteListReference*, uint16_t, const ZVNS::UTF8String&,
                                               const ZVNS::UTF8String&, const ZVNS::UTF8String&, uint16_t, uint16_t,
                                               uint16_t, uint16_t)
{
    // Value, selector and text answers all end here, and only the name is used.
    OnParameterName(request, name);
}

void ControllerComponent::OnSelectorParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID&,
                                                  const ZVNS::ParameterID&, const ZVNS::UTF8String& name,
                                                  CRemoteListReference*, uint16_t, CRemoteListReference*, uint16_t,
                                                  uint16_t, uint16_t)
{
    OnParameterName(request, name);
}

void ControllerComponent::OnTextParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID&,
                                              const ZVNS::ParameterID&, const ZVNS::UTF8String& name,
                                              CRemoteListReference*, uint16_t, uint16_t, uint16_t)
{
    OnParameterName(request, name);
}

void ControllerComponent::OnParameterInfoFailed(ZVG::CRequestHandle request, const ZVNS::SectionID&)
{
    // A failed query drops its entry without posting, so that destination gets no parameter item.
    pool.Remove(request);
    pending.erase(std::remove_if(pending.begin(), pending.end(), [&](const auto& p) { return p->request == request; }),
                  pending.end());
}

void ControllerComponent::OnControllerInfoResult(ZVG::CRequestHandle request, uint8_t ok, const ZVNS::SectionID&,
                                                 const ZVNS::ControllerID&, const ZVNS::UTF8String&, uint16_t s0,
                                                 uint16_t s1, uint16_t s2, uint16_t s3, uint16_t s4, uint16_t s5)
{
    pool.Remove(request);
    if (!ok || cancelling)
        return;
    // Only assignment, target parameter and target item are compared and stored; changes to the
    // other words post nothing. A change is posted so the rebuild runs on the GUI thread.
    const uint16_t words[6] = {s0, s1, s2, s3, s4, s5};
    const ControllerInfo fresh = ControllerInfo::FromWords(info.id, words);
    if (fresh.assignment == info.assignment && fresh.targetParameter == info.targetParameter &&
        fresh.targetItem == info.targetItem)
        return;
    info.assignment = fresh.assignment;
    info.targetParameter = fresh.targetParameter;
    info.targetItem = fresh.targetItem;
    PostMessage(new CtrlMessage(CtrlMessage::kAssignmentChanged));
}

void ControllerComponent::HandleMessage(MessengerBaseMessage& message)
{
    auto* m = dynamic_cast<CtrlMessage*>(&message);
    if (!m)
        return;
    if (m->type == CtrlMessage::kAssignmentChanged) {
        UpdateActions();
        DeleteChildren();
        RequestDestinations();
        return;
    }
    // Any other message is a destination parameter. A link goes right of the controller at
    // kChildGap, and the parameter item goes flush right of the link. A surviving previous link is
    // joined to the new one by its down connector and the new link's up connector.
    auto* link = new NetworkLinkComponent(*this);
    link->AddToParent(this, SurfaceRelation::kRight, kChildGap, 0, false);
    auto* target = new DestinationParamComponent(m->text, m->machine, GetMessenger());
    target->AddToParent(link, SurfaceRelation::kRight, 0, 0, false);
    if (auto* previous = dynamic_cast<NetworkLinkComponent*>(lastLink.get())) {
        previous->SetConnectorDown(true);
        link->SetConnectorUp(true);
    }
    lastLink = link;
}
