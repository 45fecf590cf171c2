/*
 * Builds a device's output and input items and fills them from engine replies. Each engine result
 * runs on an engine thread: it removes its request from the pool, may chain the next request, and
 * posts a message. HandleMessage then builds the child items on the GUI thread. Destinations,
 * controllers and parameters are each listed one reply at a time: every successful reply asks for
 * the entry after it, and the first failure (or, for parameters, a repeated id) ends the list with
 * an item message to the owner. Selection hooks and Reset always cancel requests and void queued
 * messages before anything else, so stale replies never build children.
 */
#include "manager/surface/items/PortComponents.h"

#include <algorithm>

#include "engine/core/VESKCore.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/surface/SurfaceContainer.h"
#include "manager/surface/ViewPath.h"
#include "manager/surface/items/DestinationComponents.h"
#include "manager/surface/items/DeviceComponent.h"
#include "manager/surface/items/DevicePopups.h"
#include "manager/surface/items/ItemArtwork.h"
#include "manager/surface/items/ItemMessages.h"
#include "manager/surface/items/ItemRequests.h"
#include "manager/surface/items/ItemSupport.h"

namespace {
constexpr float kCountFont = 10.0f;
constexpr float kCountCorner = 4.0f;
constexpr int kCountRightInset = 24;
const juce::Colour kCountFill{211, 211, 211};
const juce::Colour kCountFillSelected{253, 139, 25};

// The clock case relies on TypeForFlags picking the clock type when either clock bit is set. For
// example, flags holding only kClockControl give the plain clock icon, and flags holding both bits
// give the control icon.
ItemArtwork::Icon OutputIcon(int type, uint32_t flags)
{
    switch (type) {
    case SurfaceItemType::kOutputWholeCable:
        return ItemArtwork::kCable;
    case SurfaceItemType::kOutputClock:
        if (!(flags & PortClass::kClock))
            return ItemArtwork::kClockPlain;
        return (flags & PortClass::kClockControl) ? ItemArtwork::kClockControl : ItemArtwork::kClock;
    case SurfaceItemType::kOutputController:
        return ItemArtwork::kControllerOutput;
    default:
        return ItemArtwork::kOutput;
    }
}

// Copies the four parts of the device key into a path step.
void FillDevice(ViewPathStep& step, const ZVNS::DeviceID& d)
{
    step.deviceMajor = d.major;
    step.deviceMinor = d.minor;
    step.deviceSerial = d.serial;
    step.deviceSubIndex = d.subIndex;
}
} // namespace

// ---- PortComponent --------------------------------------------------------------------------

PortComponent::PortComponent(DeviceComponent& owner, bool selectable, int type, int subKind, int width,
                             const juce::String& name, const char* idTag, uint16_t i, uint32_t f,
                             const ZVNS::SectionID& s, const juce::String& sn, MessengerListener* messenger)
    : BaseSurfaceComponent(selectable, true, type, subKind, width, false, name, {}, {}, false, messenger),
      device(owner.GetRemoteDevice()), deviceKey(owner.GetDeviceKey()), index(i), flags(f), section(s),
      sectionName(sn)
{
    // Only a port with a device gets an engine for its pool. Every request site below checks
    // device first, so a port without one issues nothing.
    if (device)
        pool.SetEngine(device->GetCore());
    // The id is the device key text, "|", the tag and the index. For example, output index 3 gives
    // "<key>|out3", which keeps outputs and inputs of one device apart.
    setComponentID(juce::String(deviceKey.ToString()) + "|" + idTag + juce::String(index));
    SetBubbleAction(true, ItemAction::kInfo);
}

// The derived item has cancelled its requests already: their results reach its handlers.
PortComponent::~PortComponent()
{
    // Queued messages are voided so none reaches the item after it is gone. The device reference
    // is dropped under the core lock, which engine threads hold while they deliver results for it.
    CloseItemPopup(popup);
    VoidQueuedMessages();
    if (device) {
        CVESKCoreLock lock(*device->GetCore());
        device.Reset();
    }
}

void PortComponent::FillPathStep(ViewPathStep& step) const
{
    FillDevice(step, deviceKey);
    step.index = index;
}

// Sets cancelling through the helper, so results still in flight see IsCancelling() and post
// nothing.
void PortComponent::CancelRequests() { CancelItemRequests(pool, cancelling); }

// An unreachable device counts as missing, just like no device.
bool PortComponent::DeviceMissing() const { return !device || device->IsUnreachable(); }

// ---- OutputComponent ------------------------------------------------------------------------

int OutputComponent::TypeForFlags(uint32_t f)
{
    // The clock bits win over kExplorable. A port flagged both clock and explorable becomes a
    // clock output.
    if (f & (PortClass::kClock | PortClass::kClockControl))
        return SurfaceItemType::kOutputClock;
    if (f & PortClass::kExplorable)
        return SurfaceItemType::kOutputController;
    return SurfaceItemType::kOutput;
}

OutputComponent::OutputComponent(DeviceComponent& owner, int type, uint16_t i, uint32_t f,
                                 const ZVNS::SectionID& s, const juce::String& name, const juce::String& sn,
                                 MessengerListener* messenger, uint8_t byte)
    : PortComponent(owner, true, type, owner.GetSubKind(), kWidth, name, "out", i, f, s, sn, messenger), passOn(byte)
{
    // The icon is chosen from the type and flags. kLocked takes precedence over kSingleTarget, so
    // at most one of those two actions is added.
    SetIcon(ItemArtwork::GetIcon(OutputIcon(type, flags)));
    if (type == SurfaceItemType::kOutput) {
        SetBubbleAction(true, ItemAction::kAddDestination);
        if (flags & PortClass::kLocked)
            SetBubbleAction(true, ItemAction::kLocked);
        else if (flags & PortClass::kSingleTarget)
            SetBubbleAction(true, ItemAction::kSingleTarget);
    } else if (type == SurfaceItemType::kOutputWholeCable) {
        SetBubbleAction(true, ItemAction::kAddMidiCable);
    } else if (type == SurfaceItemType::kOutputClock) {
        SetBubbleAction(true, ItemAction::kAddClockListener);
    }
}

OutputComponent::~OutputComponent() { CancelRequests(); }

// A whole-cable item has no output of its own. It lists output 1's destinations, while every other
// output lists its own index.
uint16_t OutputComponent::ListedOutput() const
{
    return GetType() == SurfaceItemType::kOutputWholeCable ? kWholeCableListedOutput : index;
}

// Indexes from kWholeCableIndex (0xFFFE) upward have no destination count to ask for. An item that
// already has children is open, so kSelect asks the GUI thread to select it again.
void OutputComponent::RefreshCount()
{
    if (device && index < kWholeCableIndex)
        pool.Add(device->GetDestinationCount(this, index));
    if (GetFirstChild())
        PostMessage(new OutMessage(OutMessage::kSelect));
}

// Clearing lastLink keeps the first new link from getting an up connector. The listing starts at
// ordinal 0.
void OutputComponent::ListDestinations()
{
    lastLink = nullptr;
    if (device)
        pool.Add(device->GetDetailedDestination(this, ListedOutput(), 0));
}

void OutputComponent::ListControllers()
{
    if (device && !device->IsUnreachable())
        pool.Add(device->GetControllerInfo(this, kFirstController, section, index, ZVNS::ControllerID()));
}

void OutputComponent::RefreshControllers()
{
    for (SurfaceItem* s = GetFirstChild(); s; s = s->GetNextSibling())
        if (auto* c = dynamic_cast<ControllerComponent*>(s))
            c->RefreshInfo();
}

void OutputComponent::UpdateControllers()
{
    if (!device)
        return;
    // Reassign sends each assignment through the engine, so the whole walk runs under the core
    // lock.
    CVESKCoreLock lock(*device->GetCore());
    for (SurfaceItem* s = GetFirstChild(); s; s = s->GetNextSibling())
        if (auto* c = dynamic_cast<ControllerComponent*>(s))
            c->Reassign();
}

// Each success posts one controller and asks for the controller after it. A failure marks the end:
// it refreshes the actions and tells the owner the controllers are loaded. A cancelled item, or an
// unreachable device after a success, stops the chain without that notice.
void OutputComponent::OnControllerInfoResult(ZVG::CRequestHandle request, uint8_t ok, const ZVNS::SectionID&,
                                             const ZVNS::ControllerID& controller, const ZVNS::UTF8String& name,
                                             uint16_t s0, uint16_t s1, uint16_t s2, uint16_t s3, uint16_t s4,
                                             uint16_t s5)
{
    pool.Remove(request);
    if (IsCancelling() || !device)
        return;
    if (ok) {
        auto* m = new OutMessage(OutMessage::kController);
        // The six words are packed in arrival order, s0 first, for ControllerInfo::FromWords.
        const uint16_t words[6] = {s0, s1, s2, s3, s4, s5};
        m->controller = ControllerInfo::FromWords(controller, words);
        m->name = NetworkText(name);
        PostMessage(m);
        if (!device->IsUnreachable())
            pool.Add(device->GetControllerInfo(this, kNextController, section, index, controller));
        return;
    }
    PostMessage(new OutMessage(OutMessage::kCounts));
    PostItemMessage(*this, ItemMessage::kOutputControllersLoaded);
}

// The order matters. Cancelling first stops new posts, voiding drops those already queued, and
// only then are the children deleted and lastLink cleared.
void OutputComponent::Reset()
{
    CancelRequests();
    VoidQueuedMessages();
    DeleteChildren();
    lastLink = nullptr;
}

void OutputComponent::OnSelectedHook()
{
    // Selecting always starts from an empty item; the owner decides what to list after
    // kOutputOpened.
    Reset();
    PostItemMessage(*this, ItemMessage::kOutputOpened);
}

void OutputComponent::OnDeselectedHook()
{
    CancelRequests();
    VoidQueuedMessages();
}

bool OutputComponent::OnBubbleAction(int code)
{
    switch (code) {
    case ItemAction::kInfo:
        ShowInfoPopup();
        break;
    case ItemAction::kAddDestination:
        PostItemMessage(*this, ItemMessage::kAddDestination);
        break;
    case ItemAction::kAddMidiCable:
        PostItemMessage(*this, ItemMessage::kAddMidiCable);
        break;
    case ItemAction::kAddClockListener:
        PostItemMessage(*this, ItemMessage::kAddClockListener);
        break;
    case ItemAction::kClearDestinations:
        PostItemMessage(*this, ItemMessage::kClearDestinations);
        break;
    case ItemAction::kClearControllers:
        PostItemMessage(*this, ItemMessage::kClearControllers);
        break;
    default:
        break;
    }
    // Every action is forwarded or handled here, and false is returned for every code.
    return false;
}

void OutputComponent::ShowInfoPopup()
{
    CloseItemPopup(popup);
    popup = std::make_unique<SettingsBox>();
    FillPortInfo(*popup, "Output ID:", index, flags, sectionName, section);
    // The modal call can outlive the item. self is checked so popup is reset only when the item
    // still exists.
    juce::Component::SafePointer<juce::Component> self(this);
    popup->ShowModal("Output info", 0, GetContainer() ? static_cast<juce::Component*>(GetContainer()) : this);
    if (self != nullptr)
        popup.reset();
}

void OutputComponent::UpdateActions()
{
    // A clear action is offered only while the count is above zero. Controller outputs get the
    // controller variant.
    if (GetType() == SurfaceItemType::kOutputController)
        SetBubbleAction(destinationCount > 0, ItemAction::kClearControllers);
    else
        SetBubbleAction(destinationCount > 0, ItemAction::kClearDestinations);
}

// A count badge is drawn left of an arrow, both centred in the header. For example, with width 240
// and a text 10 pixels wide, tw is 16 and the badge spans x 200 to 216. The arrow starts at x 220.
void OutputComponent::PaintOverlay(juce::Graphics& g, int width, int)
{
    if (destinationCount <= 0)
        return;
    const bool selected = GetContainer() && GetContainer()->GetSelectedItem() == this;
    const juce::Font font(kCountFont);
    const juce::String text(destinationCount);
    const int tw = font.getStringWidth(text) + 6;
    const int th = int(font.getHeight()) + 2;
    const juce::Rectangle<float> box(float(width - kCountRightInset - tw), float((GetHeaderHeight() - th) / 2),
                                     float(tw), float(th));
    g.setColour(selected ? kCountFillSelected : kCountFill);
    g.fillRoundedRectangle(box, kCountCorner);
    g.setColour(juce::Colours::black);
    g.setFont(font);
    g.drawText(text, box, juce::Justification::centred, false);
    const juce::Image& arrow = ItemArtwork::GetCountArrow(selected);
    g.drawImageAt(arrow, width - kCountRightInset + 4, (GetHeaderHeight() - arrow.getHeight()) / 2);
}

// A failed reply leaves the count and the actions as they were.
void OutputComponent::OnDestinationCountResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t, uint16_t count)
{
    pool.Remove(request);
    if (ok) {
        destinationCount = count;
        PostMessage(new OutMessage(OutMessage::kCounts));
    }
}

void OutputComponent::OnDetailedDestinationResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t,
                                                  uint8_t, uint16_t ordinal, const ZVNS::Endpoint& endpoint,
                                                  RemoteDevice* d, const ZVNS::UTF8String& name,
                                                  const ZVNS::UTF8String& host)
{
    // Each success posts one destination and asks for ordinal + 1. For example, replies for
    // ordinals 0 and 1 followed by a failure at 2 give two destinations. A failure, a cancelled
    // item or a missing device ends the listing with kOutputLoaded.
    pool.Remove(request);
    if (ok && !IsCancelling() && device) {
        auto* m = new OutMessage(GetType() == SurfaceItemType::kOutputWholeCable ? OutMessage::kCableDestination
                                                                                  : OutMessage::kDestination);
        m->endpoint = endpoint;
        // The message takes its own reference to the device, so it stays alive until the GUI
        // thread handles the message.
        m->device.Reset(d);
        m->name = NetworkText(name);
        m->machine = NetworkText(host);
        PostMessage(m);
        pool.Add(device->GetDetailedDestination(this, ListedOutput(), uint16_t(ordinal + 1)));
        return;
    }
    PostItemMessage(*this, ItemMessage::kOutputLoaded);
}

void OutputComponent::HandleMessage(MessengerBaseMessage& message)
{
    auto* m = dynamic_cast<OutMessage*>(&message);
    if (!m)
        return;
    switch (m->type) {
    case OutMessage::kCounts:
        UpdateActions();
        repaint();
        break;
    case OutMessage::kDestination:
    case OutMessage::kCableDestination: {
        // Each destination gets a network link to the output's right, with the target to the
        // link's right. A destination whose device is null is drawn as unreachable.
        auto* link = new NetworkLinkComponent(*this);
        link->AddToParent(this, SurfaceRelation::kRight, kChildGap, 0, false);
        BaseSurfaceComponent* target = nullptr;
        if (m->type == OutMessage::kDestination)
            target = new DestinationComponent(m->endpoint, m->device.Get(), m->name, m->machine, GetMessenger());
        else
            target = new MIDICableComponent(m->endpoint, m->name, m->machine, GetMessenger());
        target->AddToParent(link, SurfaceRelation::kRight, 0, 0, false);
        link->SetUnreachable(m->device == nullptr);
        // Consecutive links are joined by connectors, the previous one pointing down and the new
        // one up. If the previous link has been deleted, the weak reference is null and no
        // connector is drawn.
        if (auto* previous = dynamic_cast<NetworkLinkComponent*>(lastLink.get())) {
            previous->SetConnectorDown(true);
            link->SetConnectorUp(true);
        }
        lastLink = link;
        break;
    }
    case OutMessage::kController: {
        auto* c = new ControllerComponent(*this, m->controller, m->name, GetMessenger());
        c->AddToParent(this, SurfaceRelation::kRight, kChildGap, 0, false);
        break;
    }
    case OutMessage::kSelect:
        Select(true);
        break;
    default:
        break;
    }
}

// ---- InputComponent -------------------------------------------------------------------------

namespace {
ItemArtwork::Icon InputIcon(uint32_t flags)
{
    // As for outputs, the clock bit wins over kExplorable.
    if (flags & PortClass::kClock)
        return ItemArtwork::kInputClock;
    if (flags & PortClass::kExplorable)
        return ItemArtwork::kInputExplorable;
    return ItemArtwork::kInput;
}

// Items of these sub-kinds are built unselectable, which the constructor relies on.
bool IsTargetKind(int subKind)
{
    return subKind == InputComponent::kClockTargetSubKind || subKind == InputComponent::kDestinationTargetSubKind;
}
} // namespace

InputComponent::InputComponent(DeviceComponent& owner, int subKind, uint16_t i, uint32_t f,
                               const ZVNS::SectionID& s, const juce::String& name, const juce::String& sn,
                               MessengerListener* messenger)
    : PortComponent(owner, !IsTargetKind(subKind), SurfaceItemType::kInput, subKind, kWidth, name, "in", i, f, s, sn,
                    messenger)
{
    SetIcon(ItemArtwork::GetIcon(InputIcon(flags)));
}

void InputComponent::OnSelectedHook()
{
    // The children are cleared and lastParameter reset, so a later enumeration never links to a
    // deleted item.
    CancelRequests();
    VoidQueuedMessages();
    DeleteChildren();
    lastParameter = nullptr;
    PostItemMessage(*this, ItemMessage::kInputOpened);
}

void InputComponent::OnDeselectedHook()
{
    CancelRequests();
    VoidQueuedMessages();
}

void InputComponent::SetParameterView(const ParamView& view) { parameterView = view; }

ParamComponent* InputComponent::GetLastParameter() const
{
    return dynamic_cast<ParamComponent*>(lastParameter.get());
}

void InputComponent::RequestParameterInfo(bool showAdmin)
{
    CancelRequests();
    VoidQueuedMessages();
    DeleteChildren();
    lastParameter = nullptr;
    if (!device)
        return;
    // seen and showAdministrative are changed under the core lock, because engine threads read
    // them in OnParameter.
    CVESKCoreLock lock(*device->GetCore());
    showAdministrative = showAdmin;
    seen.clear();
    if (!DeviceMissing())
        pool.Add(device->GetParameterInfo(this, kFirstParameter, section, index, ZVNS::ParameterID()));
}

void InputComponent::OnParameter(ZVG::CRequestHandle request, ParameterResult& result)
{
    pool.Remove(request);
    if (IsCancelling() || !device)
        return;
    // A parameter id met before marks the end of the enumeration. For example, replies A, B, A
    // give items A, B and a duplicate A, then the done message.
    const bool already = std::find(seen.begin(), seen.end(), result.id) != seen.end();
    if (!already)
        seen.push_back(result.id);
    result.alreadySeen = already;
    // A new administrative parameter is hidden unless asked for, yet the chain still continues
    // from its id. A repeat is always posted, whatever its flags.
    if (!(result.flags & ParameterResult::kAdministrative) || showAdministrative || already)
        PostMessage(new InpMessage(result));
    if (already) {
        // The done message is posted after the last item's message, so every item exists before
        // the owner hears of the end.
        PostMessage(new InpMessage(InpMessage::kParametersDone, ParameterResult()));
        return;
    }
    // When the device is missing the chain stops here, and no done message is posted.
    if (!DeviceMissing())
        pool.Add(device->GetParameterInfo(this, kNextParameter, section, index, result.id));
}

ParameterResult InputComponent::Begin(int form, const ZVNS::SectionID& s, const ZVNS::ParameterID& parameter,
                                      const ZVNS::UTF8String& name, CRemoteListReference* indexList)
{
    ParameterResult r;
    r.form = form;
    r.section = s;
    r.id = parameter;
    r.name = NetworkText(name);
    // The result takes its own reference to the index list.
    r.indexList.Reset(indexList);
    return r;
}

// Each form ends with the parameter's three attributes: a word of its creator's, its flags, its type code.
void InputComponent::OnValueParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID& s,
                                          const ZVNS::ParameterID& parameter, const ZVNS::UTF8String& name,
                                          CRemoteListReference* indexList, uint16_t further,
                                          const ZVNS::UTF8String& textB, const ZVNS::UTF8String& textC,
                                          const ZVNS::UTF8String& textD, uint16_t stepCount, uint16_t,
                                          uint16_t attributeFlags, uint16_t typeCode)
{
    ParameterResult r = Begin(ParameterResult::kValue, s, parameter, name, indexList);
    r.textB = NetworkText(textB);
    r.textC = NetworkText(textC);
    r.textD = NetworkText(textD);
    // For a value, the further word is kept in lastIndex and the origin in stepCount.
    r.lastIndex = further;
    r.stepCount = stepCount;
    r.flags = attributeFlags;
    r.typeCode = typeCode;
    OnParameter(request, r);
}

void InputComponent::OnSelectorParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID& s,
                                             const ZVNS::ParameterID& parameter, const ZVNS::UTF8String& name,
                                             CRemoteListReference* indexList, uint16_t lastIndex,
                                             CRemoteListReference* selectorList, uint16_t,
                                             uint16_t attributeFlags, uint16_t typeCode)
{
    ParameterResult r = Begin(ParameterResult::kSelector, s, parameter, name, indexList);
    r.selectorList.Reset(selectorList);
    r.lastIndex = lastIndex;
    r.flags = attributeFlags;
    r.typeCode = typeCode;
    OnParameter(request, r);
}

void InputComponent::OnTextParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID& s,
                                         const ZVNS::ParameterID& parameter, const ZVNS::UTF8String& name,
                                         CRemoteListReference* indexList, uint16_t, uint16_t attributeFlags,
                                         uint16_t typeCode)
{
    ParameterResult r = Begin(ParameterResult::kText, s, parameter, name, indexList);
    r.flags = attributeFlags;
    r.typeCode = typeCode;
    OnParameter(request, r);
}

void InputComponent::OnParameterInfoFailed(ZVG::CRequestHandle request, const ZVNS::SectionID&)
{
    pool.Remove(request);
    // A failure, including one on the very first request, ends the listing, unless the item is
    // cancelling.
    if (!IsCancelling())
        PostMessage(new InpMessage(InpMessage::kParametersDone, ParameterResult()));
}

void InputComponent::HandleMessage(MessengerBaseMessage& message)
{
    auto* m = dynamic_cast<InpMessage*>(&message);
    if (!m)
        return;
    if (m->type == InpMessage::kParametersDone) {
        PostItemMessage(*this, ItemMessage::kParametersLoaded);
        return;
    }
    // List changes reach only children holding the very same list reference. A selector-text
    // change reaches only selector parameters, which then ask the cache again.
    if (m->type == InpMessage::kIndexListChanged || m->type == InpMessage::kSelectorTextsChanged) {
        for (SurfaceItem* s = GetFirstChild(); s; s = s->GetNextSibling()) {
            auto* p = dynamic_cast<ParamComponent*>(s);
            if (!p)
                continue;
            if (m->type == InpMessage::kIndexListChanged && m->result.indexList &&
                p->GetResult().indexList == m->result.indexList)
                p->RequestIndexList();
            else if (m->type == InpMessage::kSelectorTextsChanged && m->result.selectorList &&
                     p->GetResult().form == ParameterResult::kSelector &&
                     p->GetResult().selectorList == m->result.selectorList)
                p->RequestSelectorTexts();
        }
        return;
    }
    // Any other message carries a parameter of form 0 to 2 and becomes one new item.
    auto* owner = dynamic_cast<DeviceComponent*>(FindAncestor(SurfaceItemType::kDevice, kAnySubKind));
    auto* item = new ParamComponent(m->result, owner, GetSubKind(), parameterView, GetMessenger());
    ParamComponent* previous = GetLastParameter();
    // A separator is drawn after the previous item when the section index changes and neither item
    // is title style. For example, sections 1 then 2 mark the item of section 1.
    if (previous && previous->GetResult().section.index != m->result.section.index && !previous->IsTitleStyle() &&
        !item->IsTitleStyle())
        previous->SetSeparator(true);
    lastParameter = item;
    item->AddToParent(this, SurfaceRelation::kRight, kChildGap, 0, false);
}

InputComponent::~InputComponent() { CancelRequests(); }

bool InputComponent::OnBubbleAction(int code)
{
    // Only kInfo does anything here, and false is returned for every code.
    if (code == ItemAction::kInfo)
        ShowInfoPopup();
    return false;
}

void InputComponent::ShowInfoPopup()
{
    CloseItemPopup(popup);
    popup = std::make_unique<SettingsBox>();
    FillPortInfo(*popup, "Input ID:", index, flags, sectionName, section);
    // The same guard as for outputs: popup is reset only if the item survived the modal call.
    juce::Component::SafePointer<juce::Component> self(this);
    popup->ShowModal("Input info", 0, GetContainer() ? static_cast<juce::Component*>(GetContainer()) : this);
    if (self != nullptr)
        popup.reset();
}
