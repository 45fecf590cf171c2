/*
 * Builds and runs the modal device chooser. Rows are added first, either with AddFoundDevice
 * (parents given) or with AddRecallDevice followed by LinkRecallRows. Show then turns them into
 * one toggle per row in a settings box, grouping top-level rows by machine under heading toggles.
 * m_rows owns the rows; m_topRows, parent and children only point into it, and m_rowOfToggle maps
 * each toggle back to its row. Clicking a row sets its whole subtree and recomputes its ancestors
 * and heading, clicking a heading sets every row under it, and missing rows never change.
 */
#include "manager/tabs/snapshot/PopupSelectDevices.h"

#include <algorithm>

#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/shell/ManagerSettings.h"
#include "manager/shell/NetworkText.h"

namespace {


bool IsMissing(const RemoteDevice* device) { return (device->state & RemoteDevice::kStateUnreachable) != 0; }

} // namespace

DeviceSelectionRow::DeviceSelectionRow(RemoteDevice* device_) : device(device_)
{
    name = NetworkText(device->CopyName());
    machineName = NetworkText(device->CopyMachineName());
    missing = IsMissing(device.Get());
    // Missing rows start unchecked, so they are never part of a choice.
    state = missing ? kUnchecked : kChecked;
}

DeviceSelectionRow::~DeviceSelectionRow()
{
    // The last reference deletes the proxy, which leaves the core's table.
    CVESKCore* core = device->GetCore();
    CVESKCoreLock lock(*core);
    device.Reset();
}

PopupSelectDevices::PopupSelectDevices(const juce::String& okText) : m_okText(okText) {}

PopupSelectDevices::~PopupSelectDevices()
{
    // The box and its toggles go first; the rows point at those toggles and are freed afterwards
    // by Clear.
    m_box.reset();
    Clear();
}

DeviceSelectionRow* PopupSelectDevices::AddFoundDevice(RemoteDevice* device, DeviceSelectionRow* parent)
{
    auto row = std::make_unique<DeviceSelectionRow>(device);
    // Only a recall marks rows missing: a found device is on the network.
    row->missing = false;
    row->parent = parent;
    DeviceSelectionRow* raw = row.get();
    if (parent)
        parent->children.push_back(raw);
    else
        m_topRows.push_back(raw);
    m_rows.push_back(std::move(row));
    return raw;
}

DeviceSelectionRow* PopupSelectDevices::AddRecallDevice(RemoteDevice* device, const juce::String& entryText,
                                                        bool hasData, void* mapEntry, bool notFound)
{
    auto row = std::make_unique<DeviceSelectionRow>(device);
    row->mapEntry = mapEntry;
    if (notFound) {
        row->missing = true;
        row->state = DeviceSelectionRow::kUnchecked;
    }
    // A missing entry gets kMissingPrefix before its text, and a device from the file gets
    // kSetupDataSuffix after it.
    row->name = row->missing ? juce::String(kMissingPrefix) + entryText : entryText;
    if (hasData)
        row->name += kSetupDataSuffix;
    DeviceSelectionRow* raw = row.get();
    // Found sub-devices wait for LinkRecallRows to put them under their root; until then they are
    // in no list that Show walks.
    if (device->device.subIndex == 0 || row->missing)
        m_topRows.push_back(raw);
    m_rows.push_back(std::move(row));
    return raw;
}

void PopupSelectDevices::LinkRecallRows()
{
    for (auto& row : m_rows) {
        // Top-level rows (machines, missing devices) stay where they are.
        if (row->parent || std::find(m_topRows.begin(), m_topRows.end(), row.get()) != m_topRows.end())
            continue;
        const ZVNS::DeviceID& root = row->device->owner;
        if (root.IsNull())
            continue;
        // The first other row whose device is the owner becomes the parent.
        for (auto& other : m_rows) {
            if (other.get() != row.get() && other->device->device == root) {
                row->parent = other.get();
                other->children.push_back(row.get());
                break;
            }
        }
    }
}

void PopupSelectDevices::Clear()
{
    m_topRows.clear();
    // Freeing the rows releases each one's proxy under the core lock, in the row's destructor.
    m_rows.clear();
}

void PopupSelectDevices::SetState(DeviceSelectionRow& row, int state)
{
    row.state = state;
    // Before Show, or between shows, a row has no toggle and only its stored state changes.
    if (row.toggle)
        row.toggle->SetState(state);
}

void PopupSelectDevices::SetSubtreeState(DeviceSelectionRow& row, int state)
{
    // A missing device cannot be chosen.
    if (row.missing)
        return;
    // Reached only for rows that are not missing; a missing row's children are not visited either.
    SetState(row, state);
    for (auto* child : row.children)
        SetSubtreeState(*child, state);
}

int PopupSelectDevices::CombinedState(const std::vector<DeviceSelectionRow*>& rows)
{
    // Missing rows are left out of every count. Two checked rows and one missing give kChecked;
    // one checked and one partly checked give kPartly; only missing rows give counted 0, and so
    // kUnchecked.
    size_t checked = 0, some = 0, counted = 0;
    for (const auto* row : rows) {
        if (row->missing)
            continue;
        ++counted;
        if (row->state == DeviceSelectionRow::kChecked)
            ++checked;
        if (row->state != DeviceSelectionRow::kUnchecked)
            ++some;
    }
    if (counted > 0 && checked == counted)
        return DeviceSelectionRow::kChecked;
    return some == 0 ? DeviceSelectionRow::kUnchecked : DeviceSelectionRow::kPartly;
}

void PopupSelectDevices::AddRowToggles(DeviceSelectionRow& row, CheckButton* group, int level)
{
    row.group = group;
    row.level = level;
    // Every Show starts with all choosable rows checked, so choices from an earlier showing are
    // not kept.
    SetState(row, row.missing ? DeviceSelectionRow::kUnchecked : DeviceSelectionRow::kChecked);
    SettingsBoxToggleButton* toggle = m_box->AddToggleButton(row.name, kRowTooltip, level, true);
    CheckButton& check = toggle->GetCheckButton();
    row.toggle = &check;
    // Lets the shared button handler tell a row toggle from a heading.
    m_rowOfToggle[&check] = &row;
    check.SetState(row.state);
    if (row.missing) {
        check.setEnabled(false);
        toggle->setEnabled(false);
    }
    check.addListener(&m_buttonHandler);
    // Children sit one level deeper, under the same heading.
    for (auto* child : row.children)
        AddRowToggles(*child, group, level + 1);
}

int PopupSelectDevices::Show(const juce::String& title, juce::Component* parent, bool withRestoreMode)
{
    // With nothing to choose, the box is never shown.
    if (m_rows.empty())
        return BaseDialogWindow::kResultCancel;
    // Toggle pointers from an earlier box are cleared before the new box replaces it and frees
    // those toggles.
    for (auto& row : m_rows)
        row->toggle = nullptr, row->group = nullptr;
    m_headings.clear();
    m_rowOfToggle.clear();
    m_clean = m_fillUp = nullptr;
    m_box = std::make_unique<SettingsBox>(m_okText, kCancelText, kOkTooltip, kCancelTooltip);

    if (withRestoreMode) {
        // The two mode toggles show the saved mode and act as a pair through m_modeHandler.
        const int mode = GetSnapshotRestoreMode();
        m_box->AddTitle(kRestoreModeTitle);
        m_clean = &m_box->AddToggleButton(kCleanRestore, kCleanRestoreTooltip)->GetCheckButton();
        m_clean->SetState(mode == kModeClean ? CheckButton::kOn : CheckButton::kOff);
        m_clean->addListener(&m_modeHandler);
        m_fillUp = &m_box->AddToggleButton(kFillUpRestore, kFillUpRestoreTooltip)->GetCheckButton();
        m_fillUp->SetState(mode == kModeFillUp ? CheckButton::kOn : CheckButton::kOff);
        m_fillUp->addListener(&m_modeHandler);
        m_box->AddSeparator();
        m_box->AddTitle(kRestoreSelectTitle);
    }

    std::vector<DeviceSelectionRow*> order = m_topRows;
    // Missing rows come first, then the rest by machine name; the stable sort keeps the order rows
    // were added in among equals, so rows of one machine end up next to each other.
    std::stable_sort(order.begin(), order.end(), [](const DeviceSelectionRow* a, const DeviceSelectionRow* b) {
        if (a->missing != b->missing)
            return a->missing;
        return a->machineName.compare(b->machineName) < 0;
    });

    CheckButton* heading = nullptr;
    juce::String headingMachine;
    for (auto* row : order) {
        // Rows without a machine name get no heading and sit at level 0.
        if (row->machineName.isEmpty()) {
            AddRowToggles(*row, nullptr, 0);
            continue;
        }
        // A new heading starts whenever the machine name changes in the sorted order, with a
        // separator after the previous group.
        if (!heading || row->machineName != headingMachine) {
            if (heading)
                m_box->AddSeparator();
            heading = &m_box->AddToggleButton(row->machineName, kHeadingTooltip, 0, true)->GetCheckButton();
            heading->SetState(CheckButton::kOn);
            heading->addListener(&m_buttonHandler);
            m_headings.push_back(heading);
            headingMachine = row->machineName;
        }
        AddRowToggles(*row, heading, 1);
    }
    // A heading over missing rows alone has nothing to choose.
    for (auto* h : m_headings) {
        // Headings were added as kOn; here each takes the combined state of its own top-level
        // rows.
        std::vector<DeviceSelectionRow*> members;
        for (auto* row : m_topRows)
            if (row->group == h)
                members.push_back(row);
        h->SetState(CombinedState(members));
    }

    // Close acts only while this flag is set, that is, while the box is modal.
    m_showing = true;
    const int result = m_box->ShowModal(title, kMinimumContentHeight, parent);
    m_showing = false;
    return result;
}

void PopupSelectDevices::Close()
{
    if (!m_showing || !m_box)
        return;
    // Show then returns kResultClosed, which callers can tell apart from a cancel.
    if (auto* window = BaseDialogWindow::FindParentDialogWindow(m_box.get()))
        window->exitModalState(kResultClosed);
}

void PopupSelectDevices::RowClicked(DeviceSelectionRow& row, int state)
{
    SetSubtreeState(row, state);
    // Ancestors are recomputed from the nearest upward, so each one sees its children's new
    // states: unchecking one of two checked children leaves their parent kPartly.
    for (DeviceSelectionRow* p = row.parent; p; p = p->parent)
        SetState(*p, CombinedState(p->children));
    DeviceSelectionRow* top = &row;
    while (top->parent)
        top = top->parent;
    // The heading then follows the top-level rows of its group.
    if (top->group) {
        std::vector<DeviceSelectionRow*> members;
        for (auto* r : m_topRows)
            if (r->group == top->group)
                members.push_back(r);
        top->group->SetState(CombinedState(members));
    }
}

void PopupSelectDevices::HeadingClicked(CheckButton& heading)
{
    const int state = heading.GetState();
    // Missing rows in the group are skipped by SetSubtreeState; the heading keeps the state it was
    // clicked to.
    for (auto* row : m_topRows)
        if (row->group == &heading)
            SetSubtreeState(*row, state);
}

void PopupSelectDevices::ButtonHandler::buttonClicked(juce::Button* button)
{
    auto* check = dynamic_cast<CheckButton*>(button);
    if (!check)
        return;
    // Any check that is not mapped to a row is taken as a heading; the mode toggles have a handler
    // of their own.
    const auto found = owner.m_rowOfToggle.find(check);
    if (found != owner.m_rowOfToggle.end())
        owner.RowClicked(*found->second, check->GetState());
    else
        owner.HeadingClicked(*check);
}

void PopupSelectDevices::ModeButtonHandler::buttonClicked(juce::Button* button)
{
    CheckButton* clicked = dynamic_cast<CheckButton*>(button);
    // The two toggles behave as a pair: whichever way the clicked one goes, the other takes the
    // opposite state, so exactly one mode is on afterwards.
    CheckButton* other = clicked == owner.m_clean ? owner.m_fillUp : owner.m_clean;
    if (!clicked || !other)
        return;
    other->SetState(clicked->GetState() == CheckButton::kOn ? CheckButton::kOff : CheckButton::kOn);
    // The mode is saved at once, before the box's result is known.
    SetSnapshotRestoreMode(owner.m_clean->GetState() == CheckButton::kOn ? kModeClean : kModeFillUp);
}
