/*
 * Restores a snapshot file as a sequence of states that handleAsyncUpdate acts on. Load reads the
 * records and asks the engine for a proxy of each record's device. OnRemoteDeviceReady collects
 * the answers until every entry has answered. Choose lets the user pick devices, then NextRecord,
 * SendBlock and OnRestoreSnapshotDataResult send each chosen record block by block, and LogOutcome
 * sums up. m_map holds one Entry per device, shared by all records of that device, and owns the
 * proxy references. Requests in flight are kept in m_pool, and an answer whose request is no
 * longer there is dropped.
 */
#include "manager/tabs/snapshot/PopupRecall.h"

#include "manager/shell/ManagerSettings.h"

namespace {

juce::String Utf8(const std::string& s) { return juce::String::fromUTF8(s.data(), int(s.size())); }

// A device the file holds nothing of, shown by the name the network gives it (and its machine's),
// or by its identifier while it has no name.
juce::String NameOf(RemoteDevice& device)
{
    const ZVNS::UTF8String name = device.CopyName(), machine = device.CopyMachineName();
    // An unnamed device shows its identifier even when its machine has a name; a named one reads
    // like "Mixer on Studio" when the machine name is set.
    if (name.GetLength() == 0)
        return juce::String(device.device.ToString());
    juce::String text = juce::String::fromUTF8(name.GetData(), int(name.GetLength()));
    if (machine.GetLength() > 0)
        text << " on " << juce::String::fromUTF8(machine.GetData(), int(machine.GetLength()));
    return text;
}

} // namespace

PopupRecall::PopupRecall(CVESKCore* core, const juce::String& path)
    : SnapshotOperationDialog(core, kTitle, kSelectOk, kLoad, kCancelled),
      m_path(path)
{
    // Registered for the dialog's whole life; the handlers themselves decide by state whether a
    // network change matters.
    m_core->AddNotificationHandler(this);
}

PopupRecall::~PopupRecall()
{
    // Every source of callbacks is stopped first (core notifications, pending requests, a queued
    // asynchronous update) before the rows and entries holding device proxies are released.
    m_core->RemoveNotificationHandler(this);
    m_pool.CancelAll();
    cancelPendingUpdate();
    m_select.Clear();
    ClearMap();
}

void PopupRecall::ClearMap()
{
    // As with the selection rows, the last reference to a proxy removes it from the core's table,
    // so references are released and notifications cancelled under the core lock.
    CVESKCoreLock lock(*m_core);
    for (auto& [id, entry] : m_map)
        if (entry->device) {
            entry->device->CancelReadyNotification(this);
            entry->device.Reset();
        }
    m_map.clear();
}

void PopupRecall::OnDeviceDeclaration(CVESKCore*, uint32_t, RemoteDevice*)
{
    // A new device while proxies are awaited spoils the set being gathered; unlike an identity
    // change, it does not interrupt the choosing step.
    if (m_state == kLoad || m_state == kWaitDevices) {
        MoveTo(kNetworkChanged);
    }
}

void PopupRecall::OnDeviceIdentityChanged(CVESKCore*, const ZVNS::DeviceID&, const ZVNS::DeviceID&)
{
    const int state = m_state;
    if (state == kLoad || state == kWaitDevices || state == kChoose) {
        MoveTo(kNetworkChanged);
    }
}

void PopupRecall::RequestDevice(const ZVNS::DeviceID& id)
{
    // Precondition: the caller has already inserted the entry, since the dereference needs a
    // non-null pointer.
    Entry& entry = *m_map[id];
    // The proxy is asked for with this dialog as its handler, so its readiness comes back through
    // OnRemoteDeviceReady.
    entry.device.Attach(m_core->GetRemoteDevice(id, this));
    // The entry stays unfound, so it is counted as answered and later reported as missing.
    if (!entry.device)
        entry.answered = true; // the engine could not even make a proxy: missing
}

void PopupRecall::OnRemoteDeviceReady(RemoteDevice* device, bool success)
{
    // Answers that come after the waiting phase, for instance while the user is choosing, are
    // ignored.
    if (m_state != kWaitDevices || !device)
        return;
    const auto it = m_map.find(device->device);
    // Only the proxy this entry asked for counts, so another proxy with the same identifier cannot
    // answer for it.
    if (it == m_map.end() || it->second->device != device)
        return;
    it->second->answered = true;
    it->second->found = success;
    // Entries from the file keep the record's display text; only entries added for a root take the
    // network name.
    if (success && !it->second->hasData)
        it->second->text = NameOf(*device);
    // A sub-device whose root is not among the records gets an extra entry for that root, named by
    // its identifier, so the selection can hang the sub-device under it; that entry has no data
    // and is never restored itself.
    if (success && device->device.subIndex != 0 && !device->owner.IsNull() && !m_map.count(device->owner)) {
        auto root = std::make_unique<Entry>();
        root->text = juce::String(device->owner.ToString());
        m_map[device->owner] = std::move(root);
        RequestDevice(device->owner);
    }
    // Waiting ends only when every entry, including a root just added above, has answered.
    for (auto& [id, entry] : m_map)
        if (!entry->answered)
            return;
    MoveTo(kChoose);
}

void PopupRecall::handleAsyncUpdate()
{
    switch (m_state.load()) {
    case kNetworkChanged:
        NetworkChanged();
        break;
    case kLoad:
        Load();
        break;
    case kChoose:
        Choose();
        break;
    case kNextRecord:
        NextRecord();
        break;
    case kRecordFailed:
        RecordFailed();
        break;
    case kCancelled:
        Log("Operation canceled...");
        Stopped();
        break;
    case kDone:
        m_core->EndSnapshotOperation();
        m_pool.CancelAll();
        m_state = kIdle;
        if (auto* window = FindParentDialogWindow(this))
            window->exitModalState(1);
        break;
    default:
        break;
    }
}

void PopupRecall::NetworkChanged()
{
    // Closing the selection makes its Show return kResultClosed, so Choose leaves without
    // overriding the state chosen here.
    m_select.Close();
    const int answer = PopupAlert::Show("The network changed.\n\nDo you want to restart or cancel?", "Restart",
                                        PopupAlert::kQuestion, "Network changed", "Cancel", "Restart procedure",
                                        "Cancel procedure");
    // Requests still in flight are forgotten, so their answers are ignored whichever way the user
    // goes.
    m_pool.CancelAll();
    MoveTo(answer == kResultConfirm ? kLoad : kCancelled);
}

void PopupRecall::Load()
{
    m_log.Clear();
    Log("Loading file...");
    m_records.clear();
    if (LoadSnapshotFile(m_path.toStdString(), m_records) != kSnapshotLoadOk) {
        m_records.clear();
        m_core->EndSnapshotOperation();
        Log("ERROR! Impossible to load file");
        Stopped();
        return;
    }
    m_index = 0;
    m_select.Clear();
    // A restart after a network change begins with no rows and no entries.
    ClearMap();
    if (m_records.empty()) {
        Log("Nothing to restore...");
        Stopped();
        return;
    }
    // The state is set before any proxy is asked for, because an answer is only accepted in
    // kWaitDevices.
    m_state = kWaitDevices;
    {
        CVESKCoreLock lock(*m_core);
        for (const auto& record : m_records) {
            // Several records of one device share a single entry and a single request.
            if (m_map.count(record->device))
                continue;
            auto entry = std::make_unique<Entry>();
            entry->text = Utf8(record->GetDisplayText());
            entry->hasData = true;
            m_map[record->device] = std::move(entry);
            RequestDevice(record->device);
        }
        bool all = true;
        for (auto& [id, entry] : m_map)
            all = all && entry->answered;
        // Needed when every request failed at once: no answer would ever arrive to move things on.
        if (all) {
            MoveTo(kChoose);
        }
    }
    // The announcement only tells other managers that an operation runs; without it (busy, not
    // sent) the operation goes on as before.
    (void)m_core->BeginSnapshotRestore();
}

void PopupRecall::Choose()
{
    m_select.Clear();
    // Entries without a proxy get no row, so they cannot be chosen and fail later in NextRecord.
    for (auto& [id, entry] : m_map)
        if (entry->device)
            m_select.AddRecallDevice(entry->device.Get(), entry->text, entry->hasData, entry.get(), !entry->found);
    m_select.LinkRecallRows();
    const int result = m_select.Show(kSelectTitle, this, true);
    // Closed by NetworkChanged, which has already set the next state.
    if (result == PopupSelectDevices::kResultClosed)
        return;
    if (result != kResultConfirm) {
        MoveTo(kDone);
        return;
    }
    for (auto& row : m_select.GetRows())
        static_cast<Entry*>(row->mapEntry)->selected = row->state != DeviceSelectionRow::kUnchecked && !row->missing;
    MoveTo(kNextRecord);
}

void PopupRecall::NextRecord()
{
    // The loop only skips unchosen records; a chosen one sends its first block and returns, and
    // the rest is driven by the answers.
    for (;;) {
        if (m_index >= m_records.size()) {
            Log("Operation completed...");
            LogOutcome();
            Stopped();
            return;
        }
        const SnapshotRecord& record = m_records[m_index];
        const auto it = m_map.find(record.device);
        // A record whose device has no proxy fails even when it was not chosen, and RecordFailed
        // moves past it.
        if (it == m_map.end() || !it->second->device) {
            RecordFailed();
            return;
        }
        if (!it->second->selected) {
            ++m_index;
            continue;
        }
        CVESKCoreLock lock(*m_core);
        if (!SendBlock(0, 0)) {
            MoveTo(kRecordFailed);
        }
        return;
    }
}

bool PopupRecall::SendBlock(size_t index, uint32_t value)
{
    const SnapshotRecord& record = m_records[m_index];
    RemoteDevice* device = m_map[record.device]->device.Get();
    if (index == 0 && record.kind == kSnapshotKindSystem && GetSnapshotRestoreMode() == 0)
        // A refused request leaves the device's lists as they were; the restore goes on.
        (void)device->ClearAllDestinations(true);
    // Past the last block the record is whole. With three items: SendBlock(0,0), then the answers'
    // offsets v1, v2 and v3 lead to SendBlock(1,v1), SendBlock(2,v2) flagged last, and
    // SendBlock(3,v3), which lands here. A record with no items counts as restored at once.
    if (index >= record.items.size()) {
        ++m_map[record.device]->restored;
        ++m_index;
        MoveTo(kNextRecord);
        return true;
    }
    const SnapshotItem& item = record.items[index];
    // Kept so the answer knows which block comes next.
    m_block = index;
    // The device's own position of the block is the value it answered the previous one with (0
    // for the first); the item's offset travels as the request's context.
    const ZVG::CRequestHandle request =
        device->RestoreSnapshotData(this, uint8_t(record.kind), item.offset, value, uint16_t(item.data.size()),
                                    index + 1 == record.items.size() ? 1 : 0, item.data.data());
    // False when the engine gave no request or the pool refused it; either way no answer will
    // come.
    return request && m_pool.Add(request);
}

void PopupRecall::OnRestoreSnapshotDataResult(ZVG::CRequestHandle request, uint8_t status, uint32_t,
                                              uint32_t nextOffset)
{
    // Answers to requests removed by CancelAll, or otherwise unknown, are dropped.
    if (!m_pool.Contains(request))
        return;
    m_pool.Remove(request);
    if (status != 0 || !SendBlock(m_block + 1, nextOffset)) {
        MoveTo(kRecordFailed);
    }
}

void PopupRecall::RecordFailed()
{
    // Guards a failure reported after the last record, when there is nothing to log.
    if (m_index < m_records.size()) {
        const SnapshotRecord& record = m_records[m_index];
        Log("Error restoring " + Utf8(record.GetDisplayText()));
        const auto it = m_map.find(record.device);
        if (it != m_map.end())
            ++it->second->failed;
    }
    // The failed record is skipped, and the next one is tried regardless.
    ++m_index;
    MoveTo(kNextRecord);
}

void PopupRecall::LogOutcome()
{
    int restored = 0, chosen = 0;
    for (auto& [id, entry] : m_map) {
        // Only devices from the file are reported; roots added for sub-devices are not.
        if (!entry->hasData)
            continue;
        // Missing devices are listed whether chosen or not, and are left out of the count.
        if (!entry->found) {
            Log("Not restored (missing): " + entry->text);
            continue;
        }
        if (!entry->selected)
            continue;
        ++chosen;
        // One failed record keeps a device out of the restored count: two records, one whole and
        // one failed, log "Partly restored" and give "0 of 1".
        if (entry->failed > 0) {
            Log((entry->restored > 0 ? "Partly restored: " : "Not restored: ") + entry->text);
        } else {
            ++restored;
            Log("Restored " + entry->text);
        }
    }
    Log(juce::String(restored) + " of " + juce::String(chosen) + " devices restored");
}

void PopupRecall::Stopped()
{
    // The dialog then waits for the user's OK; handleAsyncUpdate does nothing in kStopped.
    m_cancelButton.setVisible(false);
    m_ok.setVisible(true);
    m_core->EndSnapshotOperation();
    m_pool.CancelAll();
    m_state = kStopped;
}
