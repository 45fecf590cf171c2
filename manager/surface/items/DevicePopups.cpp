/*
 * Builds the device item's modal pop-ups and the glue that runs and closes them. The info pop-up
 * fills its rows from the cached device record, then chains property requests: first an
 * enumeration, then a fixed key list. Each answer, arriving on an engine thread, posts a row
 * message that the pop-up adds on the GUI thread. The rename, duplicate and group pop-ups each
 * send one generic change that keeps every field but the edited one. RunPopup and CloseItemPopup
 * cooperate, so a box closed during its own modal run is deleted only after that run returns, and
 * is never applied.
 */
#include "manager/surface/items/DevicePopups.h"

#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/shell/EngineFunctions.h"
#include "manager/shell/FlagNames.h"
#include "manager/surface/items/ItemMessages.h"
#include "manager/surface/items/ItemSupport.h"

namespace {
// Mode values passed to GetProperty: start an enumeration, continue it after a given key, or ask
// for one key.
constexpr uint32_t kModeFirst = 1;
constexpr uint32_t kModeNext = 2;
constexpr uint32_t kModeByKey = 5;
// After the enumeration, these are asked one by one.
constexpr uint16_t kFixedProperties[] = {1, 5, 257};
// Kind value passed to SendGenericChange by the pop-ups that leave the duplicate mode untouched.
constexpr uint8_t kKeepKind = 255;
constexpr uint16_t kParameterSetUID = 0x4000;

const char* ApplyText = "Apply";
const char* CancelText = "Cancel";
const char* ApplyTip = "Apply changes";
const char* CancelTip = "Cancel changes";
} // namespace

// ---- InfoPopup ------------------------------------------------------------------------------

DeviceComponent::InfoPopup::InfoPopup(DeviceComponent& o) : owner(o) {}

DeviceComponent::InfoPopup::~InfoPopup()
{
    // The answers arrive on the engine's thread under its lock: the flag and the pending request are
    // changed under the same lock, so an answer either ran before or sees the popup closing.
    if (CVESKCore* engine = owner.GetEngine()) {
        // Taking the engine lock makes the flag change and the cancel atomic with respect to any
        // answer running on the engine thread.
        CVESKCoreLock lock(*engine);
        closing = true;
        if (request)
            engine->CancelRequest(request);
    } else {
        closing = true;
    }
    // Row messages posted by answers that already ran are dropped, so none reaches the destroyed
    // pop-up.
    VoidQueuedMessages();
}

juce::String DeviceComponent::InfoPopup::RowTitle(uint16_t id)
{
    // Keys without a title here get a generic "Property #n:" row.
    switch (id) {
    case 1: return "Zelvor versions:";
    case 2: return "Path:";
    case 3: return "Brand name:";
    case 4: return "Model name:";
    case 5: return "MAC address:";
    case 6: return "Platform:";
    case 128: return "Number of inputs:";
    case 129: return "Number of outputs:";
    case 130: return "Number of destinations:";
    case 131: return "Number of recording destination:";
    case 132: return "Has destinations:";
    case 133: return "ZUZ Version:";
    case 134: return "VESK Version:";
    case 135: return "Duplicate mode:";
    case 256: return "Serial number:";
    case 257: return "Firmware version:";
    case 258: return "Description:";
    case 259: return "Application version:";
    case 260: return "Support contact:";
    case kParameterSetUID: return "ParameterSet UID:";
    default: return "Property #" + juce::String(id) + ":";
    }
}

juce::String DeviceComponent::InfoPopup::ValueText(uint16_t id, uint64_t value, const juce::String& text)
{
    // Only the listed keys are formatted from the numeric value; the others show the text the
    // answer carried. For 133 and 134 the value is cut to unsigned, so 0x0102 shows as "0x0102".
    switch (id) {
    case 128:
    case 129:
    case 130:
    case 131:
        return juce::String(int64_t(value));
    case 132: return value != 0 ? "Yes" : "No";
    case 133:
    case 134: return juce::String::formatted("0x%04x", unsigned(value));
    case 135: return value != 0 ? "Auto" : "Fixed";
    case kParameterSetUID: return juce::String(juce::uint64(value));
    default: return text;
    }
}

void DeviceComponent::InfoPopup::Fill()
{
    RemoteDevice* d = owner.GetRemoteDevice();
    if (!d)
        return;
    // The consolidated ("Cons") rows appear only for parent devices, whose aggregate flags cover
    // their children.
    const bool parent = (d->flags & DeviceClass::kParent) != 0;
    const juce::String groups = GroupMaskToText(d->groupMask);
    AddTitleAndLabel("Display name:", NetworkText(d->name));
    AddTitleAndLabel("Machine name:", NetworkText(d->hostName));
    AddTitleAndLabel("Device ID:", juce::String(d->device.ToString()));
    AddTitleAndLabel("Groups:", groups.isEmpty() ? juce::String("not assigned") : groups);
    AddTitleAndLabel("Own caps:", GetDeviceClassNames(d->flags).joinIntoString(", "));
    if (parent)
        AddTitleAndLabel("Cons caps:", GetDeviceClassNames(d->aggregateFlags).joinIntoString(", "));
    AddTitleAndLabel("Ext caps:", GetExtDeviceClassNames(d->options).joinIntoString(", "));
    AddTitleAndLabel("Own Inp caps:", GetIOCapabilityNames(d->ownInputFlags).joinIntoString(", "));
    if (parent)
        AddTitleAndLabel("Cons Inp caps:", GetIOCapabilityNames(d->allInputFlags).joinIntoString(", "));
    AddTitleAndLabel("Own Out caps:", GetIOCapabilityNames(d->ownOutputFlags).joinIntoString(", "));
    if (parent)
        AddTitleAndLabel("Cons Out caps:", GetIOCapabilityNames(d->allOutputFlags).joinIntoString(", "));
    // Stage 0 marks the enumeration phase. Result moves through the fixed list from there.
    stage = 0;
    Ask(kModeFirst, 0);
}

void DeviceComponent::InfoPopup::Ask(uint32_t mode, uint16_t key)
{
    // Asked first on the GUI thread, then from each answer on the engine's thread: under the lock, an
    // answer that comes before GetProperty returns waits, so it never meets a stale request.
    CVESKCore* engine = owner.GetEngine();
    if (!engine) {
        // With no engine, the chain stops here and no further rows arrive.
        request = nullptr;
        return;
    }
    CVESKCoreLock lock(*engine);
    RemoteDevice* d = owner.GetRemoteDevice();
    // A closing pop-up starts nothing new, which ends the chain.
    request = (d && !closing) ? d->GetProperty(this, mode, key, nullptr) : nullptr;
}

void DeviceComponent::InfoPopup::Result(ZVG::CRequestHandle r, bool ok, uint16_t key, uint64_t value,
                                        const juce::String& text)
{
    // The stored handle is cleared only when the answer matches it, so a newer request issued in
    // the meantime is kept.
    if (r == request)
        request = nullptr;
    if (closing)
        return;
    if (ok) {
        auto* m = new InfoMessage();
        m->id = key;
        m->value = value;
        m->text = text;
        PostMessage(m);
    }
    // The enumeration continues from each key that answers. Its first failure switches to the
    // fixed list at its first entry.
    if (stage == 0) {
        if (ok) {
            Ask(kModeNext, key);
            return;
        }
        stage = 1;
        Ask(kModeByKey, kFixedProperties[0]);
        return;
    }
    // The fixed list stops at its end or at its first failure.
    if (ok && stage < int(std::size(kFixedProperties))) {
        Ask(kModeByKey, kFixedProperties[stage]);
        ++stage;
        return;
    }
    stage = int(std::size(kFixedProperties)) + 1;
}

void DeviceComponent::InfoPopup::OnTextPropertyResult(ZVG::CRequestHandle r, uint8_t ok, uint16_t key,
                                                      const ZVNS::UTF8String& text)
{
    Result(r, ok != 0, key, 0, NetworkText(text));
}

void DeviceComponent::InfoPopup::OnNumericPropertyResult(ZVG::CRequestHandle r, uint8_t ok, uint16_t key,
                                                         uint32_t low, uint32_t high)
{
    // The two halves form one 64-bit value. For example, high 1 and low 2 give 0x100000002, which
    // also becomes the fallback text.
    const uint64_t value = (uint64_t(high) << 32) | low;
    Result(r, ok != 0, key, value, "0x" + juce::String::toHexString(juce::int64(value)));
}

void DeviceComponent::InfoPopup::HandleMessage(MessengerBaseMessage& message)
{
    auto* m = dynamic_cast<InfoMessage*>(&message);
    if (!m)
        return;
    // Rows are appended in arrival order, after the ones Fill added.
    AddTitleAndLabel(RowTitle(m->id), ValueText(m->id, m->value, m->text));
    Relayout();
}

// ---- RenamePopup ----------------------------------------------------------------------------

DeviceComponent::RenamePopup::RenamePopup(DeviceComponent& o)
    : SettingsBox(ApplyText, CancelText, ApplyTip, CancelTip), owner(o),
      nameRow(AddTextBox("Display Name", "Set an empty name to get back the default name"))
{
    // The field starts with the device's current name; with no device it stays empty.
    if (RemoteDevice* d = owner.GetRemoteDevice())
        nameRow->GetTextComponent().SetText(NetworkText(d->name));
}

int DeviceComponent::RenamePopup::Apply()
{
    RemoteDevice* d = owner.GetRemoteDevice();
    if (!d)
        return ToResultCode(RemoteDevice::kResultUnreachable);
    const juce::String name = nameRow->GetTextComponent().getText();
    // Only the name changes. The kind is kept, and the serial and groups are sent back as the
    // record holds them.
    return ToResultCode(d->SendGenericChange(ZVNS::UTF8String(name.toRawUTF8()), kKeepKind, d->device.serial, d->groupMask));
}

// ---- DuplicatePopup -------------------------------------------------------------------------

DeviceComponent::DuplicatePopup::DuplicatePopup(DeviceComponent& o)
    : SettingsBox(ApplyText, CancelText, ApplyTip, CancelTip), owner(o),
      modeRow(AddCombo("Duplicate mode", "Choose if the duplicate number is fixed or not")),
      numberRow(AddTextBox("Duplicate number", "Set the requested duplicate number value (decimal or '0x' prefixed "
                                               "hexadecimal), or 0 for automatic allocation."))
{
    modeRow->GetComboBox().addItem("Auto", kItemAuto);
    modeRow->GetComboBox().addItem("Fixed", kItemFixed);
    // The number field starts from the current serial, written in hex.
    if (RemoteDevice* d = owner.GetRemoteDevice())
        numberRow->GetTextComponent().SetText(juce::String::formatted("0x%x", unsigned(d->device.serial)));
}

DeviceComponent::DuplicatePopup::~DuplicatePopup()
{
    if (CVESKCore* engine = owner.GetEngine()) {
        CVESKCoreLock lock(*engine);
        if (request)
            engine->CancelRequest(request);
    }
    // A mode answer's pending async update is cancelled so handleAsyncUpdate does not run on a
    // destroyed pop-up.
    cancelPendingUpdate();
}

void DeviceComponent::DuplicatePopup::AskMode()
{
    // The answer clears the request on the engine's thread, under the lock held here.
    CVESKCore* engine = owner.GetEngine();
    if (!engine)
        return;
    CVESKCoreLock lock(*engine);
    if (RemoteDevice* d = owner.GetRemoteDevice())
        request = d->GetProperty(this, kModeByKey, kPropertyDuplicateMode, nullptr);
}

uint32_t DeviceComponent::DuplicatePopup::ParseNumber(const juce::String& typed)
{
    const juce::String t = typed.trim();
    if (t.startsWithIgnoreCase("0x")) {
        const juce::String digits = t.substring(2);
        // Anything but a non-empty run of digits gives 0, the automatic value. For example, "0x1F"
        // gives 31, and both "12a" and "0x" give 0.
        return digits.containsOnly("0123456789abcdefABCDEF") && digits.isNotEmpty()
                   ? uint32_t(digits.getHexValue64())
                   : 0;
    }
    return t.containsOnly("0123456789") && t.isNotEmpty() ? uint32_t(t.getLargeIntValue()) : 0;
}

int DeviceComponent::DuplicatePopup::Apply()
{
    RemoteDevice* d = owner.GetRemoteDevice();
    if (!d)
        return ToResultCode(RemoteDevice::kResultUnreachable);
    const uint32_t number = ParseNumber(numberRow->GetTextComponent().getText());
    // This reverses the id mapping of handleAsyncUpdate, where id = mode + 1. With no selection
    // (id 0), the mode becomes 0.
    const int mode = juce::jmax(0, modeRow->GetComboBox().getSelectedId() - 1);
    return ToResultCode(d->SendGenericChange(d->name, uint8_t(mode), number, d->groupMask));
}

void DeviceComponent::DuplicatePopup::OnTextPropertyResult(ZVG::CRequestHandle r, uint8_t, uint16_t,
                                                           const ZVNS::UTF8String&)
{
    // A text answer carries no mode, and it only releases the request.
    if (r == request)
        request = nullptr;
}

void DeviceComponent::DuplicatePopup::OnNumericPropertyResult(ZVG::CRequestHandle r, uint8_t ok, uint16_t key,
                                                              uint32_t low, uint32_t)
{
    if (r == request)
        request = nullptr;
    if (ok && key == kPropertyDuplicateMode) {
        // The answer comes on the engine thread, so the combo is set later on the GUI thread
        // through the async update.
        modeValue = int(low);
        triggerAsyncUpdate();
    }
}

void DeviceComponent::DuplicatePopup::handleAsyncUpdate()
{
    // The combo is set only once a non-negative mode has arrived.
    if (modeValue >= 0)
        modeRow->GetComboBox().setSelectedId(modeValue + 1, juce::dontSendNotification);
}

// ---- GroupPopup -----------------------------------------------------------------------------

DeviceComponent::GroupPopup::GroupPopup(DeviceComponent& o)
    : SettingsBox(ApplyText, CancelText, ApplyTip, CancelTip), owner(o),
      groupsRow(AddBitField("Groups", "Select the groups the application belongs to. The red group on the left is "
                                      "the super-group."))
{
    // The bit field starts from the current group mask.
    if (RemoteDevice* d = owner.GetRemoteDevice())
        groupsRow->GetEditor().SetValue(d->groupMask);
}

int DeviceComponent::GroupPopup::Apply()
{
    RemoteDevice* d = owner.GetRemoteDevice();
    if (!d)
        return ToResultCode(RemoteDevice::kResultUnreachable);
    // Only the group mask changes. The name and serial are resent, and the kind is kept.
    return ToResultCode(d->SendGenericChange(d->name, kKeepKind, d->device.serial, groupsRow->GetEditor().GetValue()));
}

// ---- the item's side ------------------------------------------------------------------------

bool DeviceComponent::RunPopup(const juce::String& title, int minimumHeight)
{
    // The modal run can delete this item; the safe pointer detects that.
    juce::Component::SafePointer<DeviceComponent> self(this);
    SettingsBox* box = popup.get();
    // Blocks in a modal loop until the box is closed.
    const int result = box->ShowModal(title, minimumHeight, getTopLevelComponent());
    // The device may have left while the box was open: then the item and the box are gone.
    return self != nullptr && popup.get() == box && result == BaseDialogWindow::kResultConfirm;
}

void DeviceComponent::ShowInfoPopup()
{
    // A previous pop-up is closed first, so only one is open at a time.
    ClosePopup();
    auto info = std::make_unique<InfoPopup>(*this);
    InfoPopup* raw = info.get();
    popup = std::move(info);
    // Rows and the first request are started before the modal run blocks. The info box has no
    // Apply, so its result is ignored.
    raw->Fill();
    RunPopup(InfoPopup::kTitle, InfoPopup::kMinimumHeight);
}

void DeviceComponent::ShowRenamePopup()
{
    ClosePopup();
    auto box = std::make_unique<RenamePopup>(*this);
    RenamePopup* raw = box.get();
    popup = std::move(box);
    if (RunPopup(RenamePopup::kTitle, RenamePopup::kMinimumHeight))
        raw->Apply();
}

void DeviceComponent::ShowDuplicatePopup()
{
    ClosePopup();
    auto box = std::make_unique<DuplicatePopup>(*this);
    DuplicatePopup* raw = box.get();
    popup = std::move(box);
    // The mode request starts before the modal run, and its answer fills the combo while the box
    // is shown.
    raw->AskMode();
    if (RunPopup(DuplicatePopup::kTitle, DuplicatePopup::kMinimumHeight))
        raw->Apply();
}

void DeviceComponent::ShowGroupPopup()
{
    ClosePopup();
    auto box = std::make_unique<GroupPopup>(*this);
    GroupPopup* raw = box.get();
    popup = std::move(box);
    if (RunPopup(GroupPopup::kTitle, GroupPopup::kMinimumHeight))
        raw->Apply();
}

void DeviceComponent::ClosePopup() { CloseItemPopup(popup); }

void CloseItemPopup(std::unique_ptr<SettingsBox>& popup)
{
    // Nothing open: no-op.
    if (!popup)
        return;
    // Releasing first leaves the owner's pointer empty, so RunPopup sees a different box and skips
    // Apply.
    SettingsBox* box = popup.release();
    if (juce::DialogWindow* window = BaseDialogWindow::FindParentDialogWindow(box)) {
        // The modal run still uses the box until it returns: the box goes after it.
        window->exitModalState(-1);
        // Deletion is deferred to a later message, after the modal run unwinds; deleting now would
        // pull the box out from under it.
        juce::MessageManager::callAsync([box] { delete box; });
        return;
    }
    // A box not shown in a dialog window is deleted at once.
    delete box;
}

void FillPortInfo(SettingsBox& box, const juce::String& idTitle, uint16_t index, uint32_t flags,
                  const juce::String& sectionName, const ZVNS::SectionID& section)
{
    box.AddTitleAndLabel(idTitle, juce::String(index));
    box.AddTitleAndLabel("Caps:", GetIOCapabilityNames(flags).joinIntoString(", "));
    box.AddTitleAndLabel("Section name:", sectionName);
    box.AddTitleAndLabel("SectionID:", FormatHex64AndHex16(section));
    // The first section name is the category; any further names are listed together as types. For
    // example, three names give one category row and one types row with two entries.
    const juce::StringArray names = GetSectionNames(section.type);
    if (!names.isEmpty())
        box.AddTitleAndLabel("- Section category:", names[0]);
    if (names.size() > 1) {
        juce::StringArray types(names);
        types.remove(0);
        box.AddTitleAndLabel("- Section types:", types.joinIntoString(", "));
    }
}
