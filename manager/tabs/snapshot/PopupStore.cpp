/*
 * Implements the snapshot dialog as a state machine driven by m_state. Engine callbacks (find
 * results, snapshot data, device changes) only record what arrived in m_select, m_entries and
 * m_pool, then set the state or trigger an update. handleAsyncUpdate then runs the matching step
 * on the message thread. The steps run in order: Enumerate starts the searches, OnFindResult adds
 * rows, and Choose shows the selection and builds one Entry per chosen row. CollectStep asks each
 * entry for data in three passes, OnCollectSnapshotDataResult chains the blocks, Write builds the
 * records and saves the file, and Stop resets everything. m_pool holds every outstanding request,
 * so a callback whose request is gone from it is ignored.
 */
#include "manager/tabs/snapshot/PopupStore.h"

#include "manager/tabs/snapshot/SnapshotSaveDialogs.h"

namespace {

// Indexed by snapshot kind: kinds 1 to 3 give Entry slots 0 to 2, and index 0 has no slot.
constexpr int kSlotOfKind[4] = {-1, 0, 1, 2};

// The pass of each collecting state: the device flag it needs and the kind it asks for.
struct Pass {
    uint32_t flag;
    int kind;
};
// Called only with the three pass states, so the default case serves kSystem: it needs the
// internal-snapshot flag and asks for system data.
Pass PassOf(int state)
{
    switch (state) {
    case PopupStore::kApplication:
        return {SnapshotDeviceClass::kSupportSnapshot, kSnapshotKindApplication};
    case PopupStore::kAdditional:
        return {SnapshotDeviceClass::kSupportSnapshot, kSnapshotKindAdditional};
    default:
        return {SnapshotDeviceClass::kSupportInternalSnapshot, kSnapshotKindSystem};
    }
}

// While a search, choice or collection is under way, a device appearing or changing identity sends
// the dialog to kNetworkChanged instead.
bool Collecting(int state) { return state >= PopupStore::kEnumerate && state <= PopupStore::kSystem; }

// The device as the log names it: its name, and " on " and its machine's when it has one.
juce::String DisplayText(RemoteDevice& device)
{
    const ZVNS::UTF8String name = device.CopyName(), machine = device.CopyMachineName();
    juce::String text = juce::String::fromUTF8(name.GetData(), int(name.GetLength()));
    if (machine.GetLength() > 0)
        text << " on " << juce::String::fromUTF8(machine.GetData(), int(machine.GetLength()));
    return text;
}

} // namespace

PopupStore::PopupStore(CVESKCore* core, const juce::String& folder)
    : SnapshotOperationDialog(core, kTitle, kSelectOk, kEnumerate, kCancel),
      m_folder(folder)
{
    m_core->AddNotificationHandler(this);
}

PopupStore::~PopupStore()
{
    // Unregistering first stops new callbacks. Requests and the pending update are cancelled
    // before entries and rows are freed, and entries go before m_select.Clear because they point
    // at its rows.
    m_core->RemoveNotificationHandler(this);
    m_pool.CancelAll();
    cancelPendingUpdate();
    m_entries.clear();
    m_select.Clear();
}

void PopupStore::OnDeviceDeclaration(CVESKCore*, uint32_t, RemoteDevice*)
{
    if (Collecting(m_state)) {
        MoveTo(kNetworkChanged);
    }
}

void PopupStore::OnDeviceIdentityChanged(CVESKCore* core, const ZVNS::DeviceID&, const ZVNS::DeviceID&)
{
    // The arguments are not used by OnDeviceDeclaration, so an identity change counts as a network
    // change.
    OnDeviceDeclaration(core, 0, nullptr);
}

void PopupStore::Search(const ZVNS::DeviceID& scope, uint32_t context)
{
    const uint32_t masks[CVESKCore::kFindMaskCount] = {
        SnapshotDeviceClass::kSupportSnapshot | SnapshotDeviceClass::kSupportInternalSnapshot,
        SnapshotDeviceClass::kVESK, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0};
    // The context comes back through FindRequestUserValue in OnFindResult, which uses it to pick
    // the parent row.
    m_pool.Add(m_core->FindFirstDeviceByMasks(0, scope, masks, this, context));
}

void PopupStore::OnFindResult(ZVG::CRequestHandle request, bool found, RemoteDevice* device, CFindCursor* cursor)
{
    m_pool.Remove(request);
    if (m_state != kSearching)
        return;
    // The context is a 1-based row number, with 0 meaning top level. For example, the first root
    // device found becomes row 1; if it has kParent, its children are searched with context 1 and
    // hang under rows[0].
    const uint32_t context = FindRequestUserValue(request);
    if (found && device) {
        DeviceSelectionRow* parent = nullptr;
        if (context > 0 && context <= m_select.GetRows().size())
            parent = m_select.GetRows()[context - 1].get();
        // A hidden device gets no row and no sub-search, but the cursor below still moves on to
        // its siblings.
        if (!(device->flags & SnapshotDeviceClass::kHidden)) {
            m_select.AddFoundDevice(device, parent);
            if (device->flags & SnapshotDeviceClass::kParent)
                Search(device->device, uint32_t(m_select.GetRows().size()));
        }
        if (cursor)
            m_pool.Add(m_core->FindNextDevice(cursor, this, context));
        // Other searches are still running; only the answer that finds the pool empty moves on.
        if (m_pool.GetCount() > 0)
            return;
    }
    // Reached when nothing more was found, or when the last request just ended.
    if (m_pool.GetCount() == 0) {
        MoveTo(kChoose);
    }
}

void PopupStore::OnCollectSnapshotDataResult(ZVG::CRequestHandle request, uint8_t ok, uint8_t format, uint8_t,
                                             uint32_t, uint32_t nextOffset, uint16_t length, bool last,
                                             const uint8_t* data)
{
    if (!m_pool.Contains(request))
        return; // a request of a run that was cancelled
    const int state = m_state;
    // Only the even pass states (6, 8, 10) collect. m_index was already advanced past the entry
    // that was asked, hence m_index - 1.
    if (state >= kApplication && state <= kSystem && (state % 2) == 0 && m_index > 0 && m_index <= m_entries.size()) {
        Entry& entry = *m_entries[m_index - 1];
        const int kind = PassOf(state).kind;
        Slot& slot = entry.slots[kSlotOfKind[kind]];
        if (ok && !slot.incomplete) {
            if (length != 0 && data) {
                SnapshotItem item;
                // Offsets are this dialog's own count. Blocks of 1024, 1024 and 300 bytes get
                // offsets 0, 1024 and 2048, leaving position at 2348.
                item.offset = slot.position;
                item.data.assign(data, data + length);
                slot.items.push_back(std::move(item));
                slot.order = int8_t(format);
                slot.position += length;
            }
            if (!last) {
                // The device's position of the next block is the one it answered with; ours
                // travels as the request's context.
                RemoteDevice* device = entry.row->device.Get();
                ZVG::CRequestHandle next = nullptr;
                // Past kMaxBlocksPerKind blocks no request is made, so next stays null and the
                // slot is marked incomplete.
                if (slot.items.size() < kMaxBlocksPerKind)
                    next = device->CollectSnapshotData(this, uint16_t(kind), slot.position, nextOffset, kBlockSize);
                // If the chain cannot go on, the blocks already held are dropped so that no
                // partial kind is written.
                if (!next || !m_pool.Add(next)) {
                    slot.incomplete = true;
                    slot.items.clear();
                }
            }
        } else if (!ok && !slot.items.empty()) {
            // Cut off in the middle (time-out, error, the device gone).
            slot.incomplete = true;
            slot.items.clear();
        }
    }
    // Remove is true only for a request still pooled, so each answer triggers at most one further
    // step.
    if (m_pool.Remove(request))
        triggerAsyncUpdate();
}

void PopupStore::handleAsyncUpdate()
{
    switch (m_state.load()) {
    case kNetworkChanged:
        NetworkChanged();
        break;
    case kEnumerate:
        Enumerate();
        break;
    case kChoose:
        Choose();
        break;
    case kApplicationStart:
    case kApplication:
    case kAdditionalStart:
    case kAdditional:
    case kSystemStart:
    case kSystem:
        CollectStep();
        break;
    case kCancel:
        Stop(true);
        break;
    default:
        break;
    }
}

void PopupStore::NetworkChanged()
{
    // Ends a shown selection box with -1, so Choose returns without choosing a state; this step
    // picks it.
    m_select.Close();
    const int answer = PopupAlert::Show("The network changed.\n\nDo you want to restart or cancel?", "Restart",
                                        PopupAlert::kQuestion, "Network changed", "Cancel",
                                        "Restart settings collect procedure", "Cancel procedure");
    if (answer == kResultConfirm) {
        // Drops the requests of the abandoned run, so their late answers fail the m_pool.Contains
        // check.
        m_pool.CancelAll();
        MoveTo(kEnumerate);
    } else {
        MoveTo(kCancel);
    }
}

void PopupStore::Enumerate()
{
    // The announcement only tells other managers that an operation runs; without it (busy, not
    // sent) the operation goes on as before.
    (void)m_core->BeginSnapshotSave();
    m_pool.CancelAll();
    m_entries.clear();
    m_select.Clear();
    Log("Enumerating root devices...");
    // Set before the search starts, because results failing the kSearching check in OnFindResult
    // are dropped.
    m_state = kSearching;
    // Results come under this same lock, so none can change m_state or the pool between the search
    // and the check below.
    CVESKCoreLock lock(*m_core);
    Search(ZVNS::DeviceID(), 0);
    // A search of an engine that is not connected answers inside the call.
    if (m_state == kSearching && m_pool.GetCount() == 0) {
        MoveTo(kChoose);
    }
}

void PopupStore::Choose()
{
    const int result = m_select.Show(kSelectTitle, this, false);
    // The box was closed by NetworkChanged, which already decided what comes next.
    if (result == PopupSelectDevices::kResultClosed)
        return;
    if (result != kResultConfirm) {
        MoveTo(kCancel);
        return;
    }
    // Partly checked rows count as chosen. Entries keep raw row pointers, which stay valid until
    // m_select.Clear.
    for (auto& row : m_select.GetRows())
        if (row->state != DeviceSelectionRow::kUnchecked)
            m_entries.push_back(std::make_unique<Entry>(Entry{row.get(), {}}));
    MoveTo(kApplicationStart);
}

void PopupStore::CollectStep()
{
    int state = m_state;
    // A start state logs its pass once, resets m_index and advances to the pass state itself (5 to
    // 6, 7 to 8, 9 to 10).
    if (state == kApplicationStart || state == kAdditionalStart || state == kSystemStart) {
        Log(state == kApplicationStart   ? "Collecting application data..."
            : state == kAdditionalStart ? "Collecting additional application data..."
                                        : "Collecting system data and connections...");
        m_index = 0;
        m_state = ++state;
    }
    for (;;) {
        const Pass pass = PassOf(state);
        while (m_index < m_entries.size()) {
            // After the increment, m_index is the 1-based number of the entry asked. The callback
            // uses it as m_index - 1, and the log shows it as "3/5".
            Entry& entry = *m_entries[m_index++];
            if (!(entry.row->device->flags & pass.flag))
                continue;
            Log(juce::String(m_index) + "/" + juce::String(m_entries.size()) + ":" + DisplayText(*entry.row->device));
            CVESKCoreLock lock(*m_core);
            // One request at a time: the step ends here and resumes through the async update when
            // its chain ends.
            if (m_pool.Add(entry.row->device->CollectSnapshotData(this, uint16_t(pass.kind), 0, 0, kBlockSize)))
                return;
            // Refused at once (a device gone missing): go on with the next entry.
            entry.refused = true;
        }
        if (state == kSystem)
            break;
        Log(state == kApplication ? "Collecting additional application data..."
                                  : "Collecting system data and connections...");
        m_index = 0;
        // Steps over the start state (6 to 8 to 10) and logs its message here instead.
        state += 2;
        m_state = state;
    }
    Write();
}

void PopupStore::Write()
{
    Log("Operation complete...");
    m_records.clear();
    // What the file holds, device by device in the order of the choice, told once it is written.
    juce::StringArray outcome;
    int saved = 0;
    for (const auto& entry : m_entries) {
        const juce::String text = DisplayText(*entry->row->device);
        // any means some kind kept blocks; incomplete means some kind was cut off and its blocks
        // dropped.
        bool any = false, incomplete = false;
        for (const Slot& slot : entry->slots) {
            any = any || !slot.items.empty();
            incomplete = incomplete || slot.incomplete;
        }
        // For example, a refused entry with no data reads "ERROR! name: not reachable, nothing
        // saved". An entry with some complete kinds is still counted as saved.
        if (entry->refused || incomplete)
            outcome.add("ERROR! " + text + (entry->refused ? ": not reachable" : ": data incomplete") +
                        (any ? ", only part saved" : ", nothing saved"));
        else if (any)
            outcome.add("Saved " + text);
        saved += any ? 1 : 0;
    }
    outcome.add(juce::String(saved) + " of " + juce::String(m_entries.size()) + " devices saved");
    constexpr int kKindsInOrder[3] = {kSnapshotKindApplication, kSnapshotKindAdditional, kSnapshotKindSystem};
    // Entries are taken from the back. Each non-empty slot becomes one record, in the kind order
    // application, additional, system.
    while (!m_entries.empty()) {
        Entry& entry = *m_entries.back();
        RemoteDevice* device = entry.row->device.Get();
        for (int kind : kKindsInOrder) {
            Slot& slot = entry.slots[kSlotOfKind[kind]];
            if (slot.items.empty())
                continue;
            auto record = std::make_unique<SnapshotRecord>();
            {
                // The device ID is read under the engine lock, as engine threads may change it.
                CVESKCoreLock lock(*m_core);
                record->device = device->device;
            }
            const ZVNS::UTF8String name = device->CopyName(), machine = device->CopyMachineName();
            record->deviceName.assign(name.GetData(), name.GetLength());
            record->machineName.assign(machine.GetData(), machine.GetLength());
            record->order = slot.order;
            record->kind = kind;
            // Moves the blocks out, leaving the slot empty; the entry itself is popped below.
            record->items = std::move(slot.items);
            m_records.Insert(std::move(record));
        }
        m_entries.pop_back();
    }
    juce::File folder(m_folder);
    folder.createDirectory();
    const juce::Time now = juce::Time::getCurrentTime();
    // juce::Time months count from 0, hence the + 1.
    const juce::String name = juce::String::formatted("ZV%04i%02i%02i_%02i%02i%02i.zvs", now.getYear(),
                                                      now.getMonth() + 1, now.getDayOfMonth(), now.getHours(),
                                                      now.getMinutes(), now.getSeconds());
    const juce::File file = folder.getChildFile(name);
    SnapshotSaveDialogs dialogs;
    // Tests may replace the save questions; otherwise the real dialogs are used.
    ISnapshotSavePrompts& prompts = m_prompts ? *m_prompts : dialogs;
    if (SaveSnapshotFile(m_records, file.getFullPathName().toStdString(), prompts)) {
        m_written = file;
        // The per-device lines are logged only once the file is written.
        for (const juce::String& line : outcome)
            Log(line);
        Log("Snapshot succeeded");
    } else {
        Log("ERROR! Impossible to save file...");
    }
    m_cancelButton.setVisible(false);
    m_ok.setVisible(true);
    // The dialog stays open, with only OK shown, so the user can read the log.
    Stop(false);
}

void PopupStore::Stop(bool closeDialog)
{
    // Called on every stop, whether or not BeginSnapshotSave's announcement went out.
    m_core->EndSnapshotOperation();
    m_pool.CancelAll();
    m_entries.clear();
    m_select.Clear();
    m_records.clear();
    // With the pool cancelled and the state idle, any late engine answer is ignored.
    m_state = kIdle;
    if (closeDialog)
        if (auto* window = FindParentDialogWindow(this))
            window->exitModalState(0);
}
