/*
 * Shows one remote device as a surface item and, when it is opened, lists its sub-devices, outputs
 * or inputs to its right. Engine answers arrive on engine threads and chain the next query from
 * the last index or cursor. They turn each visible entry into a DeviceMessage and post a
 * completion code to the tab when a chain ends. HandleMessage then builds the child items on the
 * GUI thread. A has-destinations property query drives the destinations mark and the Clear
 * Destinations action, and the resetting flag stops chains from continuing.
 */
#include "manager/surface/items/DeviceComponent.h"

#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/shell/EngineFunctions.h"
#include "manager/shell/ManagerSettings.h"
#include "manager/surface/ContextualBubble.h"
#include "manager/surface/SurfaceContainer.h"
#include "manager/surface/TitleComponent.h"
#include "manager/surface/ViewPath.h"
#include "manager/surface/items/DevicePopups.h"
#include "manager/surface/items/ItemArtwork.h"
#include "manager/surface/items/ItemMessages.h"
#include "manager/surface/items/ItemRequests.h"
#include "manager/surface/items/ItemSupport.h"
#include "manager/surface/items/PortComponents.h"

namespace {
// Asks for the entry after the given index; each chain starts with kQueryModeFirst at index 0 and
// then passes the last answered index with this mode.
constexpr uint32_t kQueryModeNext = 2;
// Sub-index range, on the virtual MIDI major and minor, of devices that get the VMIDI_DEVICE help
// page.
constexpr uint16_t kFirstVirtualMIDIDevice = 1;
constexpr uint16_t kLastVirtualMIDIDevice = 4095;
// Sub-index range on which outputs get the CONNECTOR_CONTROLLER_N help page.
constexpr uint16_t kFirstConnectorController = 0x6000;
constexpr uint16_t kLastConnectorController = 0x6FFF;
constexpr int kMeanReplyX = 144;
constexpr float kMeanReplyFont = 10.0f;
constexpr double kMicrosecondsPerMs = 1000.0;

bool IsVirtualMIDI(const ZVNS::DeviceID& id, uint16_t low, uint16_t high)
{
    return id.major == DeviceComponent::kVirtualMIDIMajor && id.minor == DeviceComponent::kVirtualMIDIMinor &&
           id.subIndex >= low && id.subIndex <= high;
}

bool IsSilent(const ZVNS::DeviceID& id) { return id.major == 0 && id.minor == 0 && id.serial == 0 && id.subIndex == 0; }
} // namespace

juce::String DeviceComponent::NameOf(const RemoteDevice& d) { return NetworkText(d.name); }

// A machine line appears only when the owner ID's four fields are all zero and the host name is
// not empty.
juce::String DeviceComponent::SecondLineFor(const RemoteDevice& d)
{
    const juce::String machine = NetworkText(d.hostName);
    if (!IsSilent(d.owner) || machine.isEmpty())
        return {};
    return "on " + machine;
}

DeviceComponent::DeviceComponent(RemoteDevice* d, int subKind, bool query, bool levelSelect, bool draggable,
                                 bool subDevices, PassOn values, MessengerListener* messenger)
    : BaseSurfaceComponent(true, levelSelect, SurfaceItemType::kDevice, subKind, kWidth, false, d ? NameOf(*d) : "",
                           d ? SecondLineFor(*d) : "", {}, draggable, messenger),
      device(d), queryEnabled(query), subDevicesAllowed(subDevices), passOn(values)
{
    if (device)
        pool.SetEngine(device->GetCore());
    SetIcon(ItemArtwork::GetIcon(ItemArtwork::kDevice));
    if (device)
        setComponentID(device->device.ToString());
    subDevicesButton = AddRightButton("Show sub-devices");
    subDevicesButton->addListener(this);
    // Visible only with sub-devices allowed, a device present and its kParent flag set.
    subDevicesButton->setVisible(subDevicesAllowed && device && (device->flags & DeviceClass::kParent) != 0);
    SetTexts();
    UpdateActions();
    // Without recursion this only asks for this device's has-destinations property.
    RefreshTree(false, false);
}

DeviceComponent::~DeviceComponent()
{
    ClosePopup();
    CancelItemRequests(pool, resetting);
    VoidQueuedMessages();
    if (device) {
        // The reference is dropped under the core lock, because engine callbacks run under that
        // lock.
        CVESKCoreLock lock(*device->GetCore());
        device.Reset();
    }
}

ZVNS::DeviceID DeviceComponent::GetDeviceKey() const { return device ? device->device : ZVNS::DeviceID(); }

void DeviceComponent::SetTexts()
{
    if (!device)
        return;
    SetName(NameOf(*device));
    juce::String third;
    // The group mask line shows only with the groups setting on and only for sub-index 0.
    if (GetAdvancedEnableGroups() && device->device.subIndex == 0)
        third = GroupMaskToText(device->groupMask);
    SetLines(SecondLineFor(*device), third);
}

void DeviceComponent::UpdateActions()
{
    const uint32_t own = device ? device->flags : 0;
    const uint32_t ext = device ? device->options : 0;
    SetBubbleAction(true, ItemAction::kInfo);
    // Rename, Duplicate and Group follow the device's option bits, and the latter two also the
    // advanced settings. Smart Connect needs queries enabled and the source flag. Clear
    // Destinations follows the last has-destinations answer.
    SetBubbleAction((ext & DeviceExtClass::kNameChange) != 0, ItemAction::kRename);
    SetBubbleAction((ext & DeviceExtClass::kDuplicate) != 0 && GetAdvancedEnableDupChg(), ItemAction::kDuplicate);
    SetBubbleAction((ext & DeviceExtClass::kGroups) != 0 && GetAdvancedEnableGroups(), ItemAction::kGroup);
    SetBubbleAction(queryEnabled && (own & DeviceClass::kSmartConnectSource) != 0, ItemAction::kSmartConnect);
    SetBubbleAction(hasDestinations, ItemAction::kClearDestinations);
}

void DeviceComponent::AttachRemoteDevice(RemoteDevice* d)
{
    // The new device is swapped in under its own core lock and the pool moves to that core. Null
    // or the same device keeps the current one and only refreshes texts and the tree.
    if (d && d != device) {
        CVESKCoreLock lock(*d->GetCore());
        device.Reset(d);
        pool.SetEngine(d->GetCore());
        setComponentID(device->device.ToString());
    }
    SetTexts();
    if (device)
        SetLines(SecondLineFor(*device), GetAdvancedEnableGroups() ? GroupMaskToText(device->groupMask) : "");
    RefreshTree(true, true);
}

void DeviceComponent::RefreshTree(bool recurse, bool refreshOutputs)
{
    if (!queryEnabled || !device)
        return;
    pool.Add(device->GetProperty(this, kPropertyModeByKey, kPropertyHasDestinations, nullptr));
    // With recurse, child devices refresh their own subtrees; outputs recount only when
    // refreshOutputs is set.
    for (SurfaceItem* c = GetFirstChild(); c; c = c->GetNextSibling()) {
        if (auto* d = dynamic_cast<DeviceComponent*>(c); d && recurse)
            d->RefreshTree(true, refreshOutputs);
        else if (auto* o = dynamic_cast<OutputComponent*>(c); o && refreshOutputs)
            o->RefreshCount();
    }
}

void DeviceComponent::Reset()
{
    CancelItemRequests(pool, resetting);
    VoidQueuedMessages();
    DeleteChildren();
    lastOutput = nullptr;
    lastSectionTitle.clear();
}

void DeviceComponent::StartFind(const uint32_t (&masks)[6])
{
    if (!device)
        return;
    pool.Add(device->GetCore()->FindFirstDeviceByMasks(0, device->device, masks, this, 0));
}

void DeviceComponent::RequestOutputs()
{
    if (!device)
        return;
    // MIDI-to-ZV devices get a "Full cable" title and a whole-cable output ahead of the queried
    // outputs.
    if (device->flags & DeviceClass::kMIDI2ZV) {
        auto* title = new TitleComponent("Full cable");
        title->AddToParent(this, SurfaceRelation::kRight, kChildGap, 0, false);
        auto* cable = new OutputComponent(*this, SurfaceItemType::kOutputWholeCable, kWholeCableIndex, 0, {},
                                          OutputComponent::kWholeCableTitle, {}, GetMessenger(), 0);
        cable->SetHelpPage("VMIDI_CABLE");
        cable->SetBubbleAction(true, ItemAction::kHelp);
        cable->AddToParent(this, SurfaceRelation::kRight, kChildGap, 0, false);
    }
    // The first queried output gets a section title unless its section name is empty, which
    // matches the cleared value.
    lastSectionTitle.clear();
    lastOutput = nullptr;
    pool.Add(device->GetOutputInfo(this, kQueryModeFirst, 0));
}

void DeviceComponent::RequestInputInfo(uint32_t filter)
{
    if (!device)
        return;
    // Kept for OnInputInfoResult, which tests each input's flags against it.
    inputFilter = filter;
    pool.Add(device->GetInputInfo(this, kQueryModeFirst, 0));
}

void DeviceComponent::ConnectMidiCable(RemoteDevice* target)
{
    // Needs a MIDI-to-ZV source and a target whose aggregate flags include ZV-to-MIDI; otherwise
    // nothing is sent.
    if (!device || !target || !(device->flags & DeviceClass::kMIDI2ZV) || !(target->aggregateFlags & DeviceClass::kZV2MIDI))
        return;
    // Cable output i, from 1 up, is sent to the target's port i-1, so output 1 goes to port 0;
    // output 0 is then also sent to port 0.
    for (uint16_t i = 1; i < kMidiCableOutputs; ++i)
        // A refused destination leaves the lists as they were, and they are shown as they are.
        (void)device->AddDestination(ZVNS::Endpoint(target->device, uint16_t(i - 1)), i);
    // A refused destination leaves the lists as they were, and they are shown as they are.
    (void)device->AddDestination(ZVNS::Endpoint(target->device, 0), 0);
}

void DeviceComponent::DisconnectMidiCable(const ZVNS::DeviceID& target)
{
    if (!device || !(device->flags & DeviceClass::kMIDI2ZV))
        return;
    // Removes the same pairs ConnectMidiCable adds; the target is given only by ID, so its flags
    // are not checked.
    for (uint16_t i = 1; i < kMidiCableOutputs; ++i)
        // A refused destination leaves the lists as they were, and they are shown as they are.
        (void)device->RemoveDestination(ZVNS::Endpoint(target, uint16_t(i - 1)), i);
    // A refused destination leaves the lists as they were, and they are shown as they are.
    (void)device->RemoveDestination(ZVNS::Endpoint(target, 0), 0);
}

void DeviceComponent::FillPathStep(ViewPathStep& step) const
{
    const ZVNS::DeviceID key = GetDeviceKey();
    step.deviceMajor = key.major;
    step.deviceMinor = key.minor;
    step.deviceSerial = key.serial;
    step.deviceSubIndex = key.subIndex;
}

void DeviceComponent::PaintOverlay(juce::Graphics& g, int width, int)
{
    if (hasDestinations) {
        const bool selected = GetContainer() && GetContainer()->GetSelectedItem() == this;
        const juce::Image& mark = ItemArtwork::GetDestinationsMark(selected);
        // The mark sits 8 pixels from the right edge, centred in a 12-pixel band starting 4 pixels
        // down; a mark 8 high lands at y 6.
        g.drawImageAt(mark, width - 8 - mark.getWidth(), (12 - mark.getHeight()) / 2 + 4);
    }
    if (device && device->queryCount > 0 && ManagerSwitches::FromCommandLine(
                                                 juce::JUCEApplicationBase::getCommandLineParameters())
                                                 .developer) {
        // Shown only with the developer switch. Total time over count in whole microseconds is
        // shown in milliseconds, so 4500 over 3 queries gives "1.500ms".
        const uint64_t meanUs = device->queryTime / device->queryCount;
        g.setColour(juce::Colour(255, 0, 0));
        g.setFont(juce::Font(kMeanReplyFont));
        g.drawText(juce::String::formatted("%.3fms", double(meanUs) / kMicrosecondsPerMs), width - kMeanReplyX, 4,
                   100, 10, juce::Justification::centredRight, false);
    }
}

void DeviceComponent::PostToTab(int code, int value)
{
    if (MessengerListener* m = GetMessenger()) {
        auto* message = new BaseMessage(code, this);
        message->value = value;
        m->PostMessage(message);
    }
}

void DeviceComponent::OnSelectedHook()
{
    // Earlier children and section tracking are cleared before the tab is told the device was
    // opened.
    Reset();
    PostToTab(ItemMessage::kDeviceOpened);
}

void DeviceComponent::OnDeselectedHook()
{
    CancelItemRequests(pool, resetting);
    VoidQueuedMessages();
}

bool DeviceComponent::OnBubbleAction(int code)
{
    switch (code) {
    case ItemAction::kInfo:
        ShowInfoPopup();
        break;
    case ItemAction::kRename:
        ShowRenamePopup();
        break;
    case ItemAction::kDuplicate:
        ShowDuplicatePopup();
        break;
    case ItemAction::kGroup:
        ShowGroupPopup();
        break;
    case ItemAction::kClearDestinations:
        if (device)
            // A refused request leaves the device's lists as they were, and they are shown as they are.
            (void)device->ClearAllDestinations(true);
        Select(true);
        break;
    case ItemAction::kSmartConnect:
        PostToTab(ItemMessage::kSmartConnect);
        break;
    default:
        break;
    }
    return false;
}

void DeviceComponent::buttonClicked(juce::Button* b)
{
    if (b != subDevicesButton)
        return;
    // The toggle state goes to the tab as 1 or 0, and any open bubble is deleted.
    PostToTab(ItemMessage::kExpandToggled, subDevicesButton->GetToggle() ? 1 : 0);
    if (ContextualBubble* bubble = GetBubble())
        delete bubble;
}

// ---- engine results (engine threads, core lock held) ------------------------------------------

void DeviceComponent::OnFindResult(ZVG::CRequestHandle request, bool found, RemoteDevice* d, CFindCursor* cursor)
{
    // A found device is posted unless it is hidden, and hidden ones still advance the cursor. The
    // search stops when nothing is found or when resetting, but only the not-found end posts
    // kSearchDone.
    pool.Remove(request);
    if (found && d) {
        if (!(d->flags & DeviceClass::kHidden)) {
            auto* m = new DeviceMessage(DeviceMessage::kFound);
            m->found.Reset(d);
            PostMessage(m);
        }
        if (!resetting && device)
            pool.Add(device->GetCore()->FindNextDevice(cursor, this, 0));
        return;
    }
    PostToTab(ItemMessage::kSearchDone);
}

void DeviceComponent::OnOutputInfoResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t index,
                                         const ZVNS::UTF8String& name, uint32_t flags,
                                         const ZVNS::SectionID& section, const ZVNS::UTF8String& sectionName)
{
    pool.Remove(request);
    // Every ok answer, hidden or not, asks for the entry after its index. A failure, a reset or a
    // missing device ends the chain and posts kOutputsLoaded.
    if (ok && !resetting && device) {
        if (!(flags & PortClass::kHidden)) {
            auto* m = new DeviceMessage(DeviceMessage::kOutput);
            m->index = index;
            m->name = NetworkText(name);
            m->flags = flags;
            m->section = section;
            m->sectionName = NetworkText(sectionName);
            PostMessage(m);
        }
        pool.Add(device->GetOutputInfo(this, kQueryModeNext, index));
        return;
    }
    PostToTab(ItemMessage::kOutputsLoaded);
}

void DeviceComponent::OnInputInfoResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t index,
                                        const ZVNS::UTF8String& name, uint32_t flags, const ZVNS::SectionID& section)
{
    pool.Remove(request);
    if (ok && !resetting && device) {
        // An input is shown only when it shares a flag with the filter. For a filter at or above
        // kZV2MIDI, a shared bit must also fall within the 0xC0000000 mask.
        const uint32_t shared = flags & inputFilter;
        const bool wanted = shared != 0 && (inputFilter < DeviceClass::kZV2MIDI || (shared & 0xC0000000u) != 0);
        if (!(flags & PortClass::kHidden) && wanted) {
            auto* m = new DeviceMessage(DeviceMessage::kInput);
            m->index = index;
            m->name = NetworkText(name);
            m->flags = flags;
            m->section = section;
            PostMessage(m);
        }
        pool.Add(device->GetInputInfo(this, kQueryModeNext, index));
        return;
    }
    PostToTab(ItemMessage::kInputsLoaded);
}

void DeviceComponent::OnTextPropertyResult(ZVG::CRequestHandle request, uint8_t, uint16_t, const ZVNS::UTF8String&)
{
    pool.Remove(request);
}

void DeviceComponent::OnNumericPropertyResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t key, uint32_t low,
                                              uint32_t high)
{
    pool.Remove(request);
    if (ok && key == kPropertyHasDestinations) {
        // Either half being non-zero sets the flag; it is written here and read on the GUI thread
        // when kProperty arrives.
        hasDestinations = (low | high) != 0;
        PostMessage(new DeviceMessage(DeviceMessage::kProperty));
    }
}

// ---- own messages (GUI thread) ----------------------------------------------------------------

void DeviceComponent::HandleMessage(MessengerBaseMessage& message)
{
    auto* m = dynamic_cast<DeviceMessage*>(&message);
    if (!m)
        return;
    switch (m->type) {
    case DeviceMessage::kProperty:
        SetBubbleAction(hasDestinations, ItemAction::kClearDestinations);
        repaint();
        break;
    case DeviceMessage::kFound: {
        if (!m->found)
            break;
        // A found child is level-selectable, not draggable and has no sub-devices button; it
        // shares this item's sub-kind, query setting and pass-on values.
        auto* child = new DeviceComponent(m->found.Get(), GetSubKind(), queryEnabled, true, false, false, passOn,
                                          GetMessenger());
        if (IsVirtualMIDI(m->found->device, kFirstVirtualMIDIDevice, kLastVirtualMIDIDevice))
            child->SetHelpPage("VMIDI_DEVICE");
        child->AddToParent(this, SurfaceRelation::kRight, kChildGap, 0, false);
        break;
    }
    case DeviceMessage::kOutput:
        AddOutputItem(*m);
        break;
    case DeviceMessage::kInput:
        AddInputItem(*m);
        break;
    default:
        break;
    }
}

void DeviceComponent::AddOutputItem(const DeviceMessage& m)
{
    auto* previous = dynamic_cast<OutputComponent*>(lastOutput.get());
    // A new title appears whenever the section name changes. Same-named sections with a different
    // index are split by a separator on the previous output instead.
    if (m.sectionName != lastSectionTitle) {
        lastSectionTitle = m.sectionName;
        auto* title = new TitleComponent(m.sectionName);
        title->AddToParent(this, SurfaceRelation::kRight, kChildGap, 0, false);
    } else if (previous && previous->GetSection().index != m.section.index) {
        previous->SetSeparator(true);
    }
    const int type = OutputComponent::TypeForFlags(m.flags);
    auto* out = new OutputComponent(*this, type, m.index, m.flags, m.section, m.name, m.sectionName, GetMessenger(),
                                    uint8_t(passOn.controlOutput));
    juce::String page;
    // The first matching case picks the page, so a clock output never gets the MIDI channel page
    // even with that flag set.
    if (type == SurfaceItemType::kOutputClock)
        page = "CLOCK_OUTPUT";
    else if (type == SurfaceItemType::kOutputController)
        page = "CONTROLLER_OUTPUT";
    else if (m.flags & PortClass::kMIDIChannel)
        page = "MIDICHAN_OUTPUT";
    else if (IsVirtualMIDI(GetDeviceKey(), kFirstConnectorController, kLastConnectorController))
        page = "CONNECTOR_CONTROLLER_N";
    else if (m.flags & PortClass::kMIDISys)
        page = "MIDISYS_OUTPUT";
    if (page.isNotEmpty())
        out->SetHelpPage(page);
    out->SetLearning(passOn.learning);
    out->AddToParent(this, SurfaceRelation::kRight, kChildGap, 0, false);
    // lastOutput is a weak reference, so a deleted previous output is simply not given a
    // separator.
    lastOutput = out;
    out->RefreshCount();
}

void DeviceComponent::AddInputItem(const DeviceMessage& m)
{
    auto* in = new InputComponent(*this, GetSubKind(), m.index, m.flags, m.section, m.name, m.sectionName,
                                  GetMessenger());
    const ZVNS::DeviceID key = GetDeviceKey();
    // On the virtual MIDI device, input 1 gets the settings page and inputs 2 and 3 get the bridge
    // page.
    if (key.major == kVirtualMIDIMajor && key.minor == kVirtualMIDIMinor) {
        if (m.index == 1)
            in->SetHelpPage("MIDI_SETTINGS");
        else if (m.index == 2 || m.index == 3)
            in->SetHelpPage("MIDI_BRIDGE");
    }
    in->AddToParent(this, SurfaceRelation::kRight, kChildGap, 0, false);
}
