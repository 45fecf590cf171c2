/*
 * Drives the Connect tab's surface: a top-level search lists sender devices, and opening items
 * drills down through devices, outputs, controllers and inputs, each step starting an engine
 * request whose completion comes back as an item message. HandleTabMessage is the single
 * dispatcher: it holds the engine lock when an engine is set, resolves the message's target item
 * and routes it to DeviceOpened, SearchDone, InputOpened, AssignParameter or StartTargetSearch. A
 * target search hangs a link item beside its source and records browseMode and classMask. Devices
 * found afterwards are inserted after that link and take browseMode as their sub-kind, which later
 * decides what opening them does. Non-OK engine results are shown in the notice label at the
 * bottom edge, and an OK result clears it.
 */
#include "manager/tabs/connect/ConnectionComponent.h"

#include <optional>

#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/shell/ManagerSettings.h"
#include "manager/surface/items/ControllerComponent.h"
#include "manager/surface/items/DestinationComponents.h"
#include "manager/surface/items/DeviceComponent.h"
#include "manager/surface/items/ItemMessages.h"
#include "manager/surface/items/PortComponents.h"

namespace {
const juce::Colour kNoticeFill{120, 30, 30};

// Returns nullptr for a message that is not a BaseMessage; otherwise it returns whatever
// GetSurfaceComponent gives for the message's target.
BaseSurfaceComponent* TargetOf(MessengerBaseMessage& message)
{
    auto* m = dynamic_cast<BaseMessage*>(&message);
    return m ? BaseSurfaceComponent::GetSurfaceComponent(m->target) : nullptr;
}
} // namespace

ConnectionComponent::ConnectionComponent(CVESKCore* core, bool developer)
    : DeviceListTab(kHelpPageId, core, developer, ListedPorts::kOutputs, kDeclaredSenderOutputs)
{
    notice.setColour(juce::Label::backgroundColourId, kNoticeFill);
    notice.setColour(juce::Label::textColourId, juce::Colours::white);
    notice.setJustificationType(juce::Justification::centredLeft);
    notice.getProperties().set(SurfaceProperty::kNoDrag, 1);
    // addChildComponent leaves the label hidden; only ShowNotice with non-empty text makes it
    // visible.
    addChildComponent(notice);
}

ConnectionComponent::~ConnectionComponent()
{
    // Pool work and queued messages are dropped before the items are cleared, so no pending result
    // or message is handled against items that ClearSurface removes.
    pool.CancelAll();
    VoidQueuedMessages();
    ClearSurface();
}

void ConnectionComponent::Initialise()
{
    // AddDevice copies this flag into every new device item, and OnLearnMode keeps it current.
    learning = false;
    pool.SetEngine(GetEngine());
}

void ConnectionComponent::Reset()
{
    pool.CancelAll();
    ClearSurface();
    pool.CancelAll();
    // The pool is left without an engine until Initialise sets it again.
    pool.SetEngine(nullptr);
}

NetworkLinkComponent* ConnectionComponent::GetLinkItem() const
{
    // Null when no link has been made, when the link component has been deleted (the weak
    // reference then reads null), or when linkItem holds another kind of component.
    return dynamic_cast<NetworkLinkComponent*>(linkItem.get());
}

uint32_t ConnectionComponent::ClassMaskFor(uint32_t outputFlags)
{
    // Keeps only the bits in kClassMaskBits, and if either top bit is set, only the top bits.
    // Example: flags 0x40000012 become 0x40000012 and then 0x40000000; flags 0x000C8012 become
    // 0x00000012, which has no top bit and stays.
    uint32_t mask = outputFlags & kClassMaskBits;
    if (mask & kClassTopBits)
        mask &= kClassTopBits;
    return mask;
}

juce::String ConnectionComponent::RefusalText(const juce::String& what, EEngineResult result)
{
    juce::String why;
    // Two results get their own reason and every other value gets the generic one. Example:
    // ("Smart Connect", kResultUnreachable) gives "Smart Connect failed: the device cannot be
    // reached." Callers pass only non-OK results.
    switch (result) {
    case RemoteDevice::kResultUnreachable:
        why = "the device cannot be reached";
        break;
    case RemoteDevice::kResultNullEndpoint:
        why = "the target is not a valid input";
        break;
    default:
        why = "the request could not be sent to the device";
        break;
    }
    return what + " failed: " + why + ".";
}

void ConnectionComponent::ShowNotice(const juce::String& text)
{
    notice.setText(text, juce::dontSendNotification);
    // Empty text both clears and hides the label. toFront(false) raises it above the surface items
    // without taking keyboard focus.
    notice.setVisible(text.isNotEmpty());
    if (text.isNotEmpty())
        notice.toFront(false);
}

void ConnectionComponent::resized()
{
    BaseTabComponent::resized();
    // The label sits 8 px above the bottom edge, and its width is clamped at 0 when the tab is
    // narrower than both margins.
    notice.setBounds(kMarginLeft, getHeight() - kNoticeHeight - 8,
                     juce::jmax(0, getWidth() - kMarginLeft - kMarginRight), kNoticeHeight);
}

void ConnectionComponent::StartSearch(int mode, const uint32_t (&masks)[6])
{
    // Set before the search starts, because AddDevice gives every device the search reports this
    // mode as its sub-kind.
    browseMode = mode;
    StartDeviceSearch(masks);
}

void ConnectionComponent::Refresh()
{
    ReleaseSlotButtonsIfIdle();
    ShowNotice({});
    DeleteBubble();
    pool.CancelAll();
    ClearSurface();
    // With no link, AddDevice treats found devices as top-level ones and merges them with items
    // already listed under the same key.
    linkItem = nullptr;
    const uint32_t masks[6] = {kAny, kNotVESK, kAny, 0, kSenderOutputs, 0};
    // A top-level search in sender mode. Its own completion arrives as kSearchDone aimed at the
    // tab, which HandleTabMessage turns into FollowViewPath().
    StartSearch(kModeSenders, masks);
}

void ConnectionComponent::OnLearnMode(bool running, const ZVNS::Endpoint&)
{
    // Stored so that device items created later start in the same learning state. The loop updates
    // only the existing device and output items.
    learning = running;
    ForEachItem([&](BaseSurfaceComponent& c) {
        if (auto* d = dynamic_cast<DeviceComponent*>(&c))
            d->SetLearning(running);
        else if (auto* o = dynamic_cast<OutputComponent*>(&c)) {
            o->SetLearning(running);
            // The output is laid out again after its learning state changes.
            o->resized();
        }
        return true;
    });
}

void ConnectionComponent::RefreshDevice(const ZVNS::DeviceID& key)
{
    // Only the sender-mode item for the key is refreshed. When there is none, the report is
    // dropped.
    auto* item = dynamic_cast<DeviceComponent*>(FindDeviceItem(key, kModeSenders));
    if (!item)
        return;
    item->RefreshTree(true, true);
    // Every DeviceComponent ancestor is refreshed too, but with both flags false, unlike the item
    // itself.
    for (SurfaceItem* p = item->GetParentItem(); p; p = p->GetParentItem())
        if (auto* d = dynamic_cast<DeviceComponent*>(p))
            d->RefreshTree(false, false);
}

void ConnectionComponent::PostDeviceChanged(const ZVNS::DeviceID& key)
{
    // Both Post methods wrap the report in a message to the tab so that HandleTabMessage carries
    // it out on the GUI thread.
    PostMessage(new BaseMessage(this, kDeviceChangedMessage, key));
}

void ConnectionComponent::PostOutputControllersChanged(const ZVNS::DeviceID& key, uint16_t outputIndex)
{
    auto* m = new BaseMessage(this, kControllersChangedMessage, key);
    // The output index travels in value and is read back as uint16_t when
    // kControllersChangedMessage is handled.
    m->value = outputIndex;
    PostMessage(m);
}

void ConnectionComponent::StartTargetSearch(BaseSurfaceComponent* source, int mode)
{
    if (!source)
        return;
    ReleaseSlotButtonsIfIdle();
    ShowNotice({});
    // The source is reset according to its kind, and any other kind just loses its children, so
    // earlier results under it go before the link is added.
    if (auto* d = dynamic_cast<DeviceComponent*>(source))
        d->Reset();
    else if (auto* o = dynamic_cast<OutputComponent*>(source))
        o->Reset();
    else if (auto* c = dynamic_cast<ControllerComponent*>(source))
        c->Reset();
    else
        source->DeleteChildren();
    auto* link = new NetworkLinkComponent(*source);
    // The link goes to the source's right at kLinkGap. Found devices are then inserted relative to
    // it in AddDevice.
    link->AddToParent(source, SurfaceRelation::kRight, kLinkGap, 0, false);
    // Only one link is tracked at a time; a new target search replaces the reference to the
    // previous one.
    linkItem = link;
    auto* output = dynamic_cast<OutputComponent*>(source);
    switch (mode) {
    case kModeClockListeners: {
        // classMask comes from the output's flags only when the source is an output, and is
        // otherwise 0. The clock search itself filters on kClockInputs rather than classMask.
        classMask = output ? ClassMaskFor(output->GetFlags()) : 0;
        const uint32_t masks[6] = {kAny, kNotVESK, kClockInputs, 0, kAny, 0};
        StartSearch(mode, masks);
        break;
    }
    case kModeDestinations: {
        classMask = output ? ClassMaskFor(output->GetFlags()) : 0;
        // The same classMask is reused when these target devices are opened, in DeviceOpened and
        // SearchDone.
        const uint32_t masks[6] = {kAny, kNotVESK, classMask, 0, kAny, 0};
        StartSearch(mode, masks);
        break;
    }
    case kModeMidiCable: {
        // The MIDI-cable and Smart Connect searches leave classMask as the previous search set it.
        const uint32_t masks[6] = {DeviceClass::kZV2MIDI, kNotVESK, kAny, 0, kAny, 0};
        StartSearch(mode, masks);
        break;
    }
    case kModeSmartConnect: {
        const uint32_t masks[6] = {DeviceClass::kSmartConnectTarget, kNotVESK, kAny, 0, kAny, 0};
        StartSearch(mode, masks);
        break;
    }
    case kModeParameters: {
        // Parameter browsing fixes classMask to the explorable-input class, which DeviceOpened and
        // SearchDone then reuse.
        classMask = kExplorableInputs;
        const uint32_t masks[6] = {kAny, kNotVESK, kExplorableInputs, 0, kAny, 0};
        StartSearch(mode, masks);
        break;
    }
    // An unknown mode still gets its link item, but no search is started.
    default:
        break;
    }
}

void ConnectionComponent::AddDevice(RemoteDevice* device)
{
    if (!device)
        return;
    const ZVNS::DeviceID key = device->device;
    NetworkLinkComponent* link = GetLinkItem();
    // Only a top-level search merges: a listed top-level item with the same key gets the new
    // remote device attached instead of a duplicate, and stays selected if it was. Under a link, a
    // new item is always made.
    if (!link) {
        for (SurfaceItem* s = GetFirstItem(); s; s = s->GetNextSibling()) {
            auto* existing = dynamic_cast<DeviceComponent*>(s);
            if (existing && existing->GetDeviceKey() == key) {
                existing->AttachRemoteDevice(device);
                if (GetSelectedItem() == existing)
                    existing->Select(true);
                return;
            }
        }
    }
    DeviceComponent::PassOn passOn;
    passOn.learning = learning;
    // The item's sub-kind is the current browseMode, which later selects its behaviour in
    // DeviceOpened and SearchDone.
    auto* item = new DeviceComponent(device, browseMode, browseMode == kModeSenders, true, false, false, passOn, this);
    // Placed in name order; during a target search the link is passed as the reference item, with
    // kLinkGap spacing.
    InsertByName(item, link, kLinkGap);
}

void ConnectionComponent::DeviceOpened(DeviceComponent& item)
{
    ReleaseSlotButtonsIfIdle();
    BuildViewPath(item);
    // The sub-kind is the browse mode that was current when the item was added.
    switch (item.GetSubKind()) {
    case kModeSenders: {
        const uint32_t masks[6] = {kAny, kNotVESK, kAny, 0, kDeclaredSenderOutputs, 0};
        item.StartFind(masks);
        break;
    }
    case kModeClockListeners: {
        const uint32_t masks[6] = {kAny, kNotVESK, kClockInputs, 0, kAny, 0};
        item.StartFind(masks);
        break;
    }
    case kModeDestinations:
    case kModeParameters: {
        // Both modes search inputs of classMask, which StartTargetSearch set for the current
        // search.
        const uint32_t masks[6] = {kAny, kNotVESK, classMask, 0, kAny, 0};
        item.StartFind(masks);
        break;
    }
    case kModeMidiCable: {
        RemoteDevice* d = item.GetRemoteDevice();
        // A device without the kZV2MIDI flag is searched further for devices that have it.
        // Otherwise the cable is connected from the nearest sender-mode device above it, and the
        // whole-cable output above is scrolled into view and selected.
        if (d && !(d->flags & DeviceClass::kZV2MIDI)) {
            const uint32_t masks[6] = {DeviceClass::kZV2MIDI, kNotVESK, kAny, 0, kAny, 0};
            item.StartFind(masks);
        } else if (auto* source = dynamic_cast<DeviceComponent*>(
                       item.FindAncestor(SurfaceItemType::kDevice, kModeSenders))) {
            source->ConnectMidiCable(d);
            if (BaseSurfaceComponent* cable = item.FindAncestor(SurfaceItemType::kOutputWholeCable,
                                                                BaseSurfaceComponent::kAnySubKind)) {
                ScrollPathIntoView(cable);
                cable->Select(true);
            }
        }
        break;
    }
    case kModeSmartConnect: {
        RemoteDevice* d = item.GetRemoteDevice();
        // Like the MIDI-cable case: a device that is not a Smart Connect target is searched
        // deeper, while a target is wired from the sender-mode source above it.
        if (d && !(d->flags & DeviceClass::kSmartConnectTarget)) {
            const uint32_t masks[6] = {DeviceClass::kSmartConnectTarget, kNotVESK, kAny, 0, kAny, 0};
            item.StartFind(masks);
        } else if (auto* source =
                       dynamic_cast<DeviceComponent*>(item.FindAncestor(SurfaceItemType::kDevice, kModeSenders))) {
            // The item's own sub-kind is the Smart Connect one: the match is the source above it.
            if (RemoteDevice* s = source->GetRemoteDevice(); s && d) {
                // Routed by the target's device ID; the source is scrolled to and selected whether
                // or not the wiring succeeded.
                const EEngineResult result = s->SmartConnectWire(d->device);
                if (result != kResultOK)
                    ShowNotice(RefusalText("Smart Connect", result));
            }
            ScrollPathIntoView(source);
            source->Select(true);
        }
        break;
    }
    default:
        break;
    }
}

void ConnectionComponent::SearchDone(BaseSurfaceComponent* target)
{
    if (!target)
        return;
    auto* device = dynamic_cast<DeviceComponent*>(target);
    if (!device)
        return;
    // The finished search's sub-kind picks the next request: outputs for senders, clock inputs,
    // inputs of classMask, or following the recorded path for MIDI cables. Smart Connect targets
    // get nothing.
    switch (device->GetSubKind()) {
    case kModeSenders:
        device->RequestOutputs();
        break;
    case kModeClockListeners:
        device->RequestInputInfo(kClockInputs);
        break;
    case kModeDestinations:
    case kModeParameters:
        device->RequestInputInfo(classMask);
        break;
    case kModeMidiCable:
        FollowViewPath(device);
        break;
    default:
        break;
    }
}

void ConnectionComponent::InputOpened(BaseSurfaceComponent& input)
{
    auto* in = dynamic_cast<InputComponent*>(&input);
    if (!in)
        return;
    // Clock-target inputs belong under a clock output and destination inputs under a plain output,
    // so the ancestor search uses the matching type.
    const int outputType = in->GetSubKind() == InputComponent::kClockTargetSubKind ? SurfaceItemType::kOutputClock
                                                                                    : SurfaceItemType::kOutput;
    // Parameter browsing ends here: the tab's developer and editor settings go into the view
    // before the parameters are requested.
    if (in->GetSubKind() == kModeParameters) {
        BuildViewPath(*in);
        ParamView view;
        view.developer = IsDeveloper();
        view.sliderYEnabled = GetEditorSliderYEnabled();
        in->SetParameterView(view);
        in->RequestParameterInfo(GetEditorShowAdminParams());
        return;
    }
    if (in->GetSubKind() != InputComponent::kClockTargetSubKind &&
        in->GetSubKind() != InputComponent::kDestinationTargetSubKind)
        return;
    auto* output = dynamic_cast<OutputComponent*>(in->FindAncestor(outputType, BaseSurfaceComponent::kAnySubKind));
    // The output may have been removed while the target search ran; the user is told and nothing
    // is sent.
    if (!output || !output->GetRemoteDevice()) {
        ShowNotice("Adding the destination failed: its output is no longer on the surface.");
        return;
    }
    const EEngineResult result = output->GetRemoteDevice()->AddDestination(in->GetEndpoint(), output->GetOutputIndex());
    ShowNotice(result == kResultOK ? juce::String() : RefusalText("Adding the destination", result));
    // Dropping the link ends the target search, so devices reported afterwards are handled as
    // top-level ones in AddDevice.
    linkItem = nullptr;
    // The operation is over: its source comes back into view with the drill-down that led to it.
    ScrollPathIntoView(output);
    output->Select(true);
}

void ConnectionComponent::AssignParameter(ParamComponent& parameter)
{
    // A controller that is missing or has no remote device ends the call with no request and no
    // notice.
    auto* controller = dynamic_cast<ControllerComponent*>(
        parameter.FindAncestor(SurfaceItemType::kController, kModeSenders));
    if (!controller || !controller->GetRemoteDevice())
        return;
    const juce::String path = ParamComponent::GetItemPathText(parameter);
    const ZVNS::ParameterID& key = parameter.GetParamKey();
    // The 32-bit kind is split into low and high 16-bit words, followed by inputIndex and number,
    // with the last two words zero. Example: kind 0x00030002 gives words 0x0002 then 0x0003.
    const uint16_t words[RemoteDevice::kAssignmentWordCount] = {uint16_t(key.kind), uint16_t(key.kind >> 16),
                                                                key.inputIndex, key.number, 0, 0};
    EEngineResult result = controller->GetRemoteDevice()->AssignController(words, controller->GetControllerId(),
                                                                 ZVNS::UTF8String(path.toRawUTF8()));
    auto* input = dynamic_cast<InputComponent*>(parameter.GetParentItem());
    auto* output = dynamic_cast<OutputComponent*>(
        parameter.FindAncestor(SurfaceItemType::kOutputController, BaseSurfaceComponent::kAnySubKind));
    // The destination is added only after a successful assignment, and only when both the parent
    // input and the controller-output ancestor exist. The notice then reports whichever request
    // ran last.
    if (result == kResultOK && input && output && output->GetRemoteDevice())
        result = output->GetRemoteDevice()->AddDestination(input->GetEndpoint(), output->GetOutputIndex());
    ShowNotice(result == kResultOK ? juce::String() : RefusalText("Assigning the controller", result));
    // The device takes a moment to apply the assignment before the controller is listed again.
    juce::Thread::sleep(kAssignSettleMs);
    linkItem = nullptr;
    ScrollPathIntoView(controller);
    controller->Select(true);
}

void ConnectionComponent::HandleTabMessage(MessengerBaseMessage& message)
{
    // The lock is taken only when an engine is set, and the optional releases it when the handler
    // returns, on every path.
    std::optional<CVESKCoreLock> lock;
    if (CVESKCore* core = GetEngine())
        lock.emplace(*core);
    auto* m = dynamic_cast<BaseMessage*>(&message);
    BaseSurfaceComponent* target = TargetOf(message);
    switch (message.type) {
    case ItemMessage::kDeviceOpened:
        if (auto* d = dynamic_cast<DeviceComponent*>(target))
            DeviceOpened(*d);
        break;
    case ItemMessage::kSearchDone:
        // A kSearchDone aimed at the tab itself ends the top-level search; any other one ends a
        // device item's search.
        if (m && m->target.get() == this)
            FollowViewPath();
        else
            SearchDone(target);
        break;
    case ItemMessage::kOutputsLoaded:
    case ItemMessage::kInputsLoaded:
    case ItemMessage::kOutputLoaded:
    case ItemMessage::kOutputControllersLoaded:
    case ItemMessage::kParametersLoaded:
    case ItemMessage::kControllerLoaded:
        // Each completed load continues along the recorded view path from the item that finished.
        if (target)
            FollowViewPath(target);
        break;
    case ItemMessage::kSmartConnect:
        StartTargetSearch(target, kModeSmartConnect);
        break;
    case ItemMessage::kOutputOpened:
        if (auto* o = dynamic_cast<OutputComponent*>(target)) {
            ReleaseSlotButtonsIfIdle();
            BuildViewPath(*o);
            // Controller outputs list their controllers; every other output lists its
            // destinations.
            if (o->GetType() == SurfaceItemType::kOutputController)
                o->ListControllers();
            else
                o->ListDestinations();
        }
        break;
    case ItemMessage::kControllerOpened:
        if (auto* c = dynamic_cast<ControllerComponent*>(target)) {
            ReleaseSlotButtonsIfIdle();
            BuildViewPath(*c);
            c->RequestDestinations();
        }
        break;
    case ItemMessage::kBrowseController:
        if (dynamic_cast<ControllerComponent*>(target))
            StartTargetSearch(target, kModeParameters);
        break;
    case ItemMessage::kAssignController:
        if (auto* c = dynamic_cast<ControllerComponent*>(target); c && c->GetRemoteDevice()) {
            // Puts the device into learn mode for this controller; only a failure leaves a notice.
            const EEngineResult result = c->GetRemoteDevice()->Learn(true, c->GetControllerId());
            ShowNotice(result == kResultOK ? juce::String() : RefusalText("Assigning the controller", result));
        }
        break;
    case ItemMessage::kUnassignController:
        if (auto* c = dynamic_cast<ControllerComponent*>(target); c && c->GetRemoteDevice()) {
            // Unassigning sends all-zero assignment words and an empty path for the controller.
            const uint16_t none[RemoteDevice::kAssignmentWordCount] = {};
            const EEngineResult result = c->GetRemoteDevice()->AssignController(none, c->GetControllerId(), ZVNS::UTF8String());
            ShowNotice(result == kResultOK ? juce::String() : RefusalText("Unassigning the controller", result));
        }
        break;
    case ItemMessage::kAssignParameter:
        if (auto* p = dynamic_cast<ParamComponent*>(target))
            AssignParameter(*p);
        break;
    case ItemMessage::kAddMidiCable:
        StartTargetSearch(target, kModeMidiCable);
        break;
    case ItemMessage::kAddDestination:
        StartTargetSearch(target, kModeDestinations);
        break;
    case ItemMessage::kAddClockListener:
        StartTargetSearch(target, kModeClockListeners);
        break;
    case ItemMessage::kClearDestinations:
        if (auto* o = dynamic_cast<OutputComponent*>(target)) {
            // Whole-cable outputs are never cleared this way, but they are still selected.
            if (o->GetType() != SurfaceItemType::kOutputWholeCable && o->GetRemoteDevice()) {
                const EEngineResult result = o->GetRemoteDevice()->ClearDestinations(o->GetOutputIndex());
                ShowNotice(result == kResultOK ? juce::String() : RefusalText("Clearing the destinations", result));
            }
            o->Select(true);
        }
        break;
    case ItemMessage::kClearControllers:
        if (auto* o = dynamic_cast<OutputComponent*>(target); o && o->GetType() == SurfaceItemType::kOutputController) {
            if (RemoteDevice* rd = o->GetRemoteDevice()) {
                // The controller items send their assignments again first, so that the device
                // clears what it really holds, not what it last reported.
                o->UpdateControllers();
                const EEngineResult result = rd->ClearDestinations(o->GetOutputIndex());
                ShowNotice(result == kResultOK ? juce::String() : RefusalText("Clearing the controllers", result));
            }
            o->Select(true);
        }
        break;
    case ItemMessage::kDeleteDestination:
        if (auto* d = dynamic_cast<DestinationComponent*>(target)) {
            // The removal goes to the nearest plain output above the destination, with that
            // output's index.
            if (auto* o = dynamic_cast<OutputComponent*>(
                    d->FindAncestor(SurfaceItemType::kOutput, BaseSurfaceComponent::kAnySubKind))) {
                if (RemoteDevice* rd = o->GetRemoteDevice()) {
                    const EEngineResult result = rd->RemoveDestination(d->GetEndpoint(), o->GetOutputIndex());
                    ShowNotice(result == kResultOK ? juce::String() : RefusalText("Removing the destination", result));
                }
                o->Select(true);
            }
        }
        break;
    case ItemMessage::kDeleteMidiCable:
        if (auto* c = dynamic_cast<MIDICableComponent*>(target)) {
            // The cable is removed by its owning device, using the device part of the cable's
            // endpoint.
            if (auto* d = dynamic_cast<DeviceComponent*>(
                    c->FindAncestor(SurfaceItemType::kDevice, BaseSurfaceComponent::kAnySubKind)))
                d->DisconnectMidiCable(c->GetEndpoint().device);
            if (BaseSurfaceComponent* o =
                    c->FindAncestor(SurfaceItemType::kOutputWholeCable, BaseSurfaceComponent::kAnySubKind))
                o->Select(true);
        }
        break;
    case ItemMessage::kInputOpened:
        if (target)
            InputOpened(*target);
        break;
    case ItemMessage::kDeviceFound:
        if (m)
            AddDevice(dynamic_cast<RemoteDevice*>(m->object.Get()));
        break;
    case kDeviceChangedMessage:
        if (m)
            RefreshDevice(m->key);
        break;
    case kControllersChangedMessage:
        if (m) {
            // Only a controller output found for the key and index is refreshed; other outputs and
            // missing items are ignored.
            auto* o = dynamic_cast<OutputComponent*>(FindOutputItem(m->key, uint16_t(m->value)));
            if (o && o->GetType() == SurfaceItemType::kOutputController)
                o->RefreshControllers();
        }
        break;
    case ItemMessage::kDeviceGone:
        if (m) {
            // Every item of the device goes, top-level and target items alike.
            while (BaseSurfaceComponent* item = FindDeviceItem(m->key, BaseSurfaceComponent::kAnySubKind))
                delete item;
        }
        break;
    default:
        break;
    }
}
