#include "manager/tabs/edit/ParamsComponent.h"

#include <algorithm>
#include <optional>

#include "engine/local/DeviceManager.h"
#include "engine/core/VESKCore.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/local/LocalDevice.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/shell/ManagerSettings.h"
#include "manager/surface/items/DeviceComponent.h"
#include "manager/surface/items/ItemMessages.h"
#include "manager/surface/items/PortComponents.h"

namespace {
BaseSurfaceComponent* TargetOf(const BaseMessage& m) { return BaseSurfaceComponent::GetSurfaceComponent(m.target); }

bool SameStep(const ViewPathStep& a, const ViewPathStep& b)
{
    return a.itemType == b.itemType && a.deviceMajor == b.deviceMajor && a.deviceMinor == b.deviceMinor &&
           a.deviceSerial == b.deviceSerial && a.deviceSubIndex == b.deviceSubIndex && a.index == b.index &&
           a.paramKey1 == b.paramKey1 && a.paramKey2 == b.paramKey2 && a.paramKey3 == b.paramKey3 &&
           a.paramKey4 == b.paramKey4 && a.controller1 == b.controller1 && a.controller2 == b.controller2 &&
           a.controller3 == b.controller3 && a.text == b.text;
}

bool SamePath(const ViewPath::Path& a, const ViewPath::Path& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), SameStep);
}

// `part` is `path` or its beginning.
bool LeadsAlong(const ViewPath::Path& part, const ViewPath::Path& path)
{
    return part.size() <= path.size() && std::equal(part.begin(), part.end(), path.begin(), SameStep);
}
} // namespace

ParamsComponent::ParamsComponent(CVESKCore* core, bool developer)
    : DeviceListTab(kHelpPageId, core, developer, ListedPorts::kInputs, kExplorable)
{
}

ParamsComponent::~ParamsComponent()
{
    pool.CancelAll();
    VoidQueuedMessages();
    if (controlOutput) {
        if (CVESKCore* core = GetEngine()) {
            CVESKCoreLock lock(*core);
            controlOutput->RemoveNotificationHandler(this);
        }
    }
}

void ParamsComponent::Initialise()
{
    CVESKCore* core = GetEngine();
    pool.SetEngine(core);
    cache.GetPool().SetEngine(core);
    if (!core)
        return;
    CVESKCoreLock lock(*core);
    editorDevice = CreateOwnSubDevice(kEditorSubIndex, kEditorName);
    if (!editorDevice)
        return;
    controlOutput = editorDevice->CreateOutput(kControlOutputClass, ZVNS::UTF8String(kControlOutputName),
                                               ZVNS::SectionID());
    if (!controlOutput)
        return;
    controlOutput->AddNotificationHandler(this);
    // The user edits parameters while a device learns: those edits are what it learns from.
    controlOutput->SetOptions(controlOutput->GetOptions() | Output::kOptionSendWhileLearning);
}

void ParamsComponent::Reset()
{
    std::optional<CVESKCoreLock> lock;
    if (CVESKCore* core = GetEngine())
        lock.emplace(*core);
    pool.CancelAll();
    ClearSurface();
    ForgetKeptView();
    if (controlOutput)
        controlOutput->RemoveNotificationHandler(this);
    pool.SetEngine(nullptr);
    cache.GetPool().CancelAll();
    cache.Clear();
    cache.GetPool().SetEngine(nullptr);
}

juce::String ParamsComponent::HelpPageFor(const ZVNS::DeviceID& key)
{
    if (key.major != kServiceMajor || key.minor != kServiceMinor)
        return {};
    if (key.subIndex == 0)
        return kMidiDeviceHelp;
    if (key.subIndex >= kLearningFirst && key.subIndex <= kLearningLast)
        return kLearningHelp;
    return {};
}

void ParamsComponent::Refresh()
{
    CVESKCore* core = GetEngine();
    if (!core)
        return;
    CVESKCoreLock lock(*core);
    ReleaseSlotButtonsIfIdle();
    DeleteBubble();
    pool.CancelAll();
    ClearSurface();
    ForgetKeptView();
    cache.Clear();
    const uint32_t masks[6] = {kAny, kNotVESK, kExplorable, 0, kAny, 0};
    StartDeviceSearch(masks);
}

void ParamsComponent::OnDestinationParametersChanged(Output* output, const ZVNS::Endpoint& input)
{
    if (output != controlOutput)
        return;
    PostMessage(new BaseMessage(this, kMsgDestinationParameters, input.device));
}

void ParamsComponent::OnDestinationChanged(Output* output, const ZVNS::Endpoint& endpoint, uint32_t code)
{
    if (output != controlOutput || code != kDestinationChangeReachable)
        return;
    PostMessage(new BaseMessage(this, kMsgDestinationReachable, endpoint.device));
}

void ParamsComponent::OnIndexListChanged(Output* output, CVESKObject* list)
{
    if (output != controlOutput)
        return;
    auto* reference = dynamic_cast<CRemoteListReference*>(list);
    if (!reference)
        return;
    cache.ResetIndexList(reference);
    PostMessage(new BaseMessage(kMsgIndexListChanged, this, reference));
}

void ParamsComponent::OnSelectorListChanged(Output* output, CVESKObject* list, uint16_t item)
{
    if (output != controlOutput)
        return;
    // The value is the list's new last item plus one.
    auto* reference = dynamic_cast<CRemoteListReference*>(list);
    if (!reference)
        return;
    cache.ResetSelector(reference, uint16_t(item - 1));
    auto* m = new BaseMessage(kMsgSelectorListChanged, this, reference);
    m->value = int(item) - 1;
    PostMessage(m);
}

InputComponent* ParamsComponent::ServedInput() const
{
    // The last input listed, then back along the inputs listed before it beside it: the served
    // one is among them (walking on from the last would meet no input).
    BaseSurfaceComponent* last = FindLastInputItem();
    for (SurfaceItem* s = last; s; s = s->GetPreviousSibling()) {
        auto* input = dynamic_cast<InputComponent*>(s);
        if (!input)
            break;
        if (input->IsSelected() || GetCurrentItem(int(input->GetDepth())) == input)
            return input;
    }
    return nullptr;
}

ParamView ParamsComponent::MakeParamView()
{
    ParamView view;
    view.developer = IsDeveloper();
    view.sliderYEnabled = GetEditorSliderYEnabled();
    view.cache = &cache;
    view.output = controlOutput;
    return view;
}

void ParamsComponent::OpenInput(InputComponent& input)
{
    ReleaseSlotButtonsIfIdle();
    BuildViewPath(input);
    returningView.reset();
    const ZVNS::Endpoint endpoint = input.GetEndpoint();
    if (endpoint.device.major == kVolatileListsMajor && endpoint.device.minor == kVolatileListsMinor)
        cache.Clear();
    input.SetParameterView(MakeParamView());
    input.RequestParameterInfo(GetEditorShowAdminParams());
    if (!controlOutput)
        return;
    if (controlOutput->GetDestination(0) != endpoint) {
        // Clearing a list cannot fail.
        (void)controlOutput->RemoveAllDestinations();
        // A refused destination leaves the lists as they were, and they are shown as they are.
        (void)controlOutput->AddDestination(endpoint);
    }
}

void ParamsComponent::AddDevice(RemoteDevice* device)
{
    if (!device)
        return;
    const ZVNS::DeviceID key = device->device;
    for (SurfaceItem* s = GetFirstItem(); s; s = s->GetNextSibling()) {
        auto* existing = dynamic_cast<DeviceComponent*>(s);
        if (existing && existing->GetDeviceKey() == key) {
            // Declared again (its inputs or lists may have changed): the item is refreshed, and when
            // it or an item under it was open it opens again along the view path restored on
            // declaration, so an input being edited comes back with its parameters.
            bool open = false;
            for (SurfaceItem* s = GetSelectedItem(); s && !open; s = s->GetParentItem())
                open = s == existing;
            existing->AttachRemoteDevice(device);
            // Being opened again along its kept path already: that opening lists its inputs.
            if (open && !IsReturning(key))
                existing->Select(true);
            return;
        }
    }
    auto* item = new DeviceComponent(device, kBrowseMode, false, true, false, false, DeviceComponent::PassOn{}, this);
    const juce::String help = HelpPageFor(key);
    if (help.isNotEmpty())
        item->SetHelpPage(help);
    InsertByName(item);
    ReopenIfLeft(*item);
}

void ParamsComponent::KeepPathOf(const ZVNS::DeviceID& gone)
{
    const ViewPath::Path& current = GetViewPath().GetCurrentPath();
    if (returningView && returningView->device == gone) {
        // Gone again before the path was opened again to its end: the whole path is kept.
        leftView = std::move(returningView);
        leftView->atDeparture = current;
        returningView.reset();
        return;
    }
    if (current.empty() || !StepHasDevice(current.front(), gone))
        return;
    leftView = KeptView{gone, current, current};
}

void ParamsComponent::ReopenIfLeft(DeviceComponent& item)
{
    if (!leftView || item.GetDeviceKey() != leftView->device)
        return;
    KeptView kept = std::move(*leftView);
    leftView.reset();
    // The user opened something else meanwhile: that view stays.
    if (!SamePath(GetViewPath().GetCurrentPath(), kept.atDeparture))
        return;
    // The replay brings back the kept path: the tab's own path, unless the replay that was
    // bringing the kept path back when the device left is still there.
    if (!SamePath(GetViewPath().GetReplayPath(), kept.path)) {
        GetViewPath().EndReplay();
        GetViewPath().RestoreViewPath();
    }
    returningView = std::move(kept);
    item.Select(true);
}

bool ParamsComponent::IsReturning(const ZVNS::DeviceID& device) const
{
    return returningView && returningView->device == device;
}

void ParamsComponent::ForgetKeptView()
{
    leftView.reset();
    returningView.reset();
}

void ParamsComponent::StartOpening(DeviceComponent& device)
{
    ReleaseSlotButtonsIfIdle();
    BuildViewPath(device);
    if (returningView && !LeadsAlong(GetViewPath().GetCurrentPath(), returningView->path))
        returningView.reset();
    // An earlier opening's search or input listing may have ended (or been cancelled when this
    // opening began) with its result queued here: such a result would start a listing beside this
    // opening's. Its requests are cancelled (their results are posted at once, under the engine
    // lock this handler holds) and then every result of the device still queued is voided, so
    // each one handled after this belongs to this opening.
    device.Reset();
    const juce::Component* target = &device;
    VoidQueuedMessages([target](const MessengerBaseMessage& queued) {
        if (queued.type != ItemMessage::kSearchDone && queued.type != ItemMessage::kInputsLoaded)
            return false;
        const auto* m = dynamic_cast<const BaseMessage*>(&queued);
        return m && m->target.get() == target;
    });
    const uint32_t masks[6] = {kAny, kNotVESK, kExplorable, 0, kAny, 0};
    device.StartFind(masks);
}

void ParamsComponent::HandleTabMessage(MessengerBaseMessage& message)
{
    std::optional<CVESKCoreLock> lock;
    if (CVESKCore* core = GetEngine())
        lock.emplace(*core);
    auto* m = dynamic_cast<BaseMessage*>(&message);
    if (!m)
        return;
    BaseSurfaceComponent* target = TargetOf(*m);
    switch (message.type) {
    case ItemMessage::kDeviceOpened:
        if (auto* d = dynamic_cast<DeviceComponent*>(target))
            StartOpening(*d);
        break;
    case ItemMessage::kSearchDone:
        if (m->target.get() == this)
            FollowViewPath();
        else if (auto* d = dynamic_cast<DeviceComponent*>(target))
            d->RequestInputInfo(kExplorable);
        break;
    case ItemMessage::kInputsLoaded:
        if (target) {
            // Listed, and nothing along the kept path to open (else that input's opening ends the
            // return): a declaration from now on refreshes the device as any other.
            if (!FollowViewPath(target))
                if (auto* d = dynamic_cast<DeviceComponent*>(target); d && IsReturning(d->GetDeviceKey()))
                    returningView.reset();
        }
        break;
    case ItemMessage::kInputOpened:
        if (auto* input = dynamic_cast<InputComponent*>(target))
            OpenInput(*input);
        break;
    case kMsgDestinationParameters:
        if (InputComponent* input = ServedInput())
            OpenInput(*input);
        break;
    case kMsgDestinationReachable:
        // A device that has just come back may still be probed when its parameters are listed,
        // and the refresh of their values is then lost: it is asked for again once it is
        // reachable, while the output serves one of its inputs.
        if (controlOutput && controlOutput->GetDestinationCount() > 0 &&
            controlOutput->GetDestination(0).device == m->key)
            (void)controlOutput->SendParameterRefreshRequest();
        break;
    case kMsgIndexListChanged:
    case kMsgSelectorListChanged:
        if (InputComponent* input = ServedInput()) {
            ParameterResult changed;
            auto* list = dynamic_cast<CRemoteListReference*>(m->object.Get());
            if (!list)
                break;
            const bool index = message.type == kMsgIndexListChanged;
            (index ? changed.indexList : changed.selectorList).Reset(list);
            changed.lastIndex = uint16_t(m->value);
            input->PostMessage(new InputComponent::InpMessage(
                index ? InputComponent::InpMessage::kIndexListChanged : InputComponent::InpMessage::kSelectorTextsChanged,
                changed));
        }
        break;
    case ItemMessage::kParametersLoaded:
        if (controlOutput)
            // Best effort: the values come with the next refresh.
            (void)controlOutput->SendParameterRefreshRequest();
        break;
    case ItemMessage::kAssignParameter:
        ReleaseSlotButtonsIfIdle();
        break;
    case ItemMessage::kDeviceFound:
        AddDevice(dynamic_cast<RemoteDevice*>(m->object.Get()));
        break;
    case ItemMessage::kDeviceGone:
        KeepPathOf(m->key);
        delete FindDeviceItem(m->key, BaseSurfaceComponent::kAnySubKind);
        // The control output stops serving an input that is gone, so that the device's return
        // (or another device's) finds no leftover destination, and its lists are asked anew.
        if (controlOutput && controlOutput->GetDestination(0).device == m->key) {
            // Clearing a list cannot fail.
            (void)controlOutput->RemoveAllDestinations();
            cache.Clear();
        }
        break;
    default:
        break;
    }
}
