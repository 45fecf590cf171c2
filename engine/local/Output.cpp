/*
 * Implements a local device's outputs. Each output is created into the device's output tree at the
 * next index and owns two destination lists, a plain one and a recording one. Both lists share the
 * device's peer-destination table and the core's flow control. Every list change flushes held-back
 * data first, then sends connect or disconnect messages, informs the notification handlers and
 * marks the device. Most entry points take the core lock, but the reachability, probing and
 * identity reactions do not. Static ForEach helpers apply one step to every output of a tree.
 * Setup records serialise both lists into fixed records and restore them through the normal add
 * path.
 */
#include "engine/local/Output.h"

#include <new>

#include "engine/local/Controller.h"
#include "engine/local/DeviceIDCollection.h"
#include "engine/local/LocalDevice.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/WireCodec.h"

// The first two checks keep the engine's too-many-destinations and held-back results equal to the
// matching public result codes.
static_assert(ToResultCode(kResultTooManyDestinations) == kVESKResultTooManyDestinations);
static_assert(ToResultCode(kResultHeldBack) == kVESKResultHeldBack);
static_assert(kResultNullEndpoint == kResultNullEndpoint);
// The output limit stays exactly one below the port limit. This matches the count check in Create,
// which admits indices 0 through kMaxOutputs.
static_assert(Output::kMaxOutputs + 1 == kMaxPorts);

// Returns null when the device has no core. On success the device is told the new output's flags
// so it can update its class bits.
Output* CLocalDevice::CreateOutput(uint32_t flags, const ZVNS::UTF8String& name, const ZVNS::SectionID& type)
{
    if (!m_core)
        return nullptr;
    CVESKCoreLock frame(*m_core);
    Output* output = Output::Create(this, name, flags, type);
    if (output)
        NoteOutputCreated(flags);
    return output;
}

// Creation stops with null at the first refusal: no device or core, a full tree, allocation, the
// trash can, or the tree insert.
Output* Output::Create(CLocalDevice* device, const ZVNS::UTF8String& name, uint32_t flags,
                       const ZVNS::SectionID& given)
{
    if (!device || !device->GetCore())
        return nullptr;
    COutputTree& tree = device->GetOutputs();
    CDeviceIDDestinationCollection* table = &device->GetPeerDestinations();
    const ZVNS::SectionID section = AssignPortSection(tree, given, kDefaultTypeHigh, kNoIndex);
    // The check runs before insertion, so a tree holding exactly kMaxOutputs outputs still accepts
    // one more at index kMaxOutputs. The next attempt is refused.
    if (tree.GetCount() > kMaxOutputs)
        return nullptr;
    // Adopt takes over the object's initial reference. Only the final Detach hands it on, so every
    // early return below leaves that reference with the smart pointer.
    auto output = ZVG::CRefPtr<Output>::Adopt(new (std::nothrow) Output(device, table, name, flags, section));
    if (!output)
        return nullptr;
    // The object is registered with the core's trash can before it goes into the tree.
    if (!device->GetCore()->GetTrashCan().Add(output.Get()))
        return nullptr;
    // The index is the count before insertion, so the output is appended and its index equals its
    // position in the tree.
    output->m_index = tree.GetCount();
    if (!tree.Insert(output->m_index, output.Get()))
        return nullptr;
    // The collection took the reference over.
    return output.Detach();
}

// m_core belongs to the base class, which is built before these members, so the lists can read it
// here. Both lists use the same peer table, and the final argument marks the recording list.
Output::Output(CLocalDevice* device, CDeviceIDDestinationCollection* table, const ZVNS::UTF8String& name,
               uint32_t flags, const ZVNS::SectionID& section)
    : CVESKObject(kOrderOther, kKind, device ? device->GetCore() : nullptr), m_flags(flags),
      m_destinations(table, m_core ? &m_core->GetFlowControl() : nullptr, false),
      m_recordingDestinations(table, m_core ? &m_core->GetFlowControl() : nullptr, true), m_device(device),
      m_name(name), m_section(section)
{
    // Every change of either list makes the next message start a new frame.
    m_destinations.SetRebuildMark(&m_state, kStateRebuild);
    m_recordingDestinations.SetRebuildMark(&m_state, kStateRebuild);
}

Output::~Output()
{
    m_notificationHandlers.Clear();
    m_clockGeneratorHandlers.Clear();
    m_controllerHandlers.Clear();
    m_pending.Reset();
    DetachController();
    m_destinations.Clear();
    m_recordingDestinations.Clear();
}

// After this call OwnEndpoint yields a null device ID, and the device-marking and device-event
// helpers do nothing. The output itself stays usable as an object.
void Output::DetachFromDevice()
{
    // The controllers reach the device's learn state: they go while it is still there.
    DetachController();
    ResetPending();
    m_destinations.DetachTable();
    m_recordingDestinations.DetachTable();
    m_clockInput = nullptr;
    m_device = nullptr;
}

// ---- helpers ---------------------------------------------------------------------------------

ZVNS::Endpoint Output::OwnEndpoint() const
{
    // Without a device the endpoint still carries this output's index, paired with a null device
    // ID.
    return ZVNS::Endpoint(m_device ? m_device->GetID() : ZVNS::DeviceID(), m_index);
}

// Without a core there are no groups, so the mask is 0.
uint32_t Output::GroupMask() const { return m_core ? m_core->GetGroups() : 0; }

void Output::MarkDeviceDestinationsChanged()
{
    if (m_device)
        m_device->MarkChanged(kPendingDestinations);
}

void Output::MarkDeviceOutputsChanged()
{
    if (m_device)
        m_device->NoteOutputCreated(m_flags);
}

void Output::NotifyDeviceEvent(uint32_t code)
{
    if (m_device)
        m_device->NotifyDeviceEvent(code);
}

void Output::NotifyDestinationChanged(const ZVNS::Endpoint& endpoint, uint32_t code)
{
    if (!m_core)
        return;
    CallEachHandler(m_core->GetStatistics(), m_notificationHandlers,
                    [&](ZVNS::IOutput_NotificationHandler* h) { h->OnDestinationChanged(this, endpoint, code); });
}

void Output::NotifyTransferAcknowledged()
{
    // The wait is cleared before the core check, so an acknowledgement lifts it even when no
    // handlers can be reached.
    m_longMessageWait = 0;
    if (!m_core)
        return;
    CallEachHandler(m_core->GetStatistics(), m_notificationHandlers,
                    [&](ZVNS::IOutput_NotificationHandler* h) { h->OnTransferAcknowledged(this); });
}

// Reads and clears the flag in one step, so each controller change is reported only once.
// ForEachReportControllerChanges relies on this.
bool Output::TakeControllerChanged()
{
    const bool changed = (m_state & kStateControllerChanged) != 0;
    m_state &= uint8_t(~kStateControllerChanged);
    return changed;
}

// ---- simple operations -----------------------------------------------------------------------

ZVNS::Endpoint Output::GetEndpoint()
{
    CVESKCoreLock frame(*m_core);
    return OwnEndpoint();
}

ZVNS::UTF8String Output::GetName()
{
    CVESKCoreLock frame(*m_core);
    return m_name;
}

void Output::SetFlags(uint32_t flags)
{
    CVESKCoreLock frame(*m_core);
    m_flags = flags;
    MarkDeviceOutputsChanged(); // the device looks at the class bits itself
}

void Output::SetOptions(uint8_t options)
{
    CVESKCoreLock frame(*m_core);
    m_options = options;
}

uint8_t Output::GetOptions()
{
    CVESKCoreLock frame(*m_core);
    return m_options;
}

uint16_t Output::GetDestinationCount()
{
    CVESKCoreLock frame(*m_core);
    return m_destinations.GetCount();
}

uint16_t Output::GetRecordingDestinationCount()
{
    CVESKCoreLock frame(*m_core);
    return m_recordingDestinations.GetCount();
}

ZVNS::Endpoint Output::GetDestination(uint16_t n)
{
    CVESKCoreLock frame(*m_core);
    return m_destinations.GetAt(n);
}

ZVNS::Endpoint Output::GetRecordingDestination(uint16_t n)
{
    CVESKCoreLock frame(*m_core);
    return m_recordingDestinations.GetAt(n);
}

uint32_t Output::GetDestinationState()
{
    CVESKCoreLock frame(*m_core);
    // Only the plain list counts. For example, 0 entries gives None, 3 gives Several, and a single
    // entry gives InputClass if it carries the input-class flag. A single entry without that flag,
    // or a missing item, gives Plain.
    const uint16_t count = m_destinations.GetCount();
    if (count == 0)
        return kDestinationStateNone;
    if (count > 1)
        return kDestinationStateSeveral;
    const CDestinationItem* item = m_destinations.GetItem(0);
    return item && (item->flags & CDestinationCollection::kDestinationFlagInputClass) ? kDestinationStateInputClass
                                                                                     : kDestinationStatePlain;
}

bool Output::HasActiveDestination()
{
    CVESKCoreLock frame(*m_core);
    return m_destinations.HasActive();
}

// ---- destination lists -----------------------------------------------------------------------

EEngineResult Output::AddTo(CDestinationCollection& list, const ZVNS::Endpoint& endpoint, bool singleRule, bool clock)
{
    // A null device is rejected before the lock is taken, and nothing is flushed in that case.
    if (endpoint.device.IsNull())
        return kResultNullEndpoint;
    CVESKCoreLock frame(*m_core);
    // A flush that cannot send leaves the output marked; not this call's outcome.
    (void)FlushPending();
    // Only AddDestination asks for the single rule. On a single-destination output, entries are
    // removed from the front until the list is empty or the front equals the new endpoint.
    // Example: with [A, B], adding C disconnects A and then B before adding C, while adding A
    // stops at once and leaves B in place.
    if (singleRule && (m_flags & kClassSingleDestination)) {
        // Bounded by the list's size: each pass removes one item.
        for (uint16_t budget = list.GetCount(); budget > 0 && list.GetCount() > 0; --budget) {
            ZVNS::Endpoint first = list.GetAt(0);
            // The disabled mark is cleared on the copy, so a disabled entry still matches the new
            // endpoint and the disconnect names the plain endpoint.
            first.disabled = 0;
            if (first == endpoint)
                break;
            list.RemoveAt(0);
            // Entries with a null device are dropped without a disconnect or a notification.
            if (!first.device.IsNull()) {
                SendDisconnect(first);
                NotifyDestinationChanged(first, list.ChangeCode(kDestinationChangeRemoved));
            }
        }
    }
    EEngineResult result = kResultOK;
    // When the list refuses, its reason is returned and nothing follows: no notification, no
    // connect. Entries already removed by the single rule stay removed.
    if (!list.Add(endpoint, result))
        return result;
    NotifyDestinationChanged(endpoint, list.ChangeCode(kDestinationChangeAdded));
    SendConnect(endpoint);
    // Only plain-list adds on a clock-generator output announce the clock resolution.
    if (clock && IsClockGenerator())
        // The resolution announcement is best effort; the setting stands.
        (void)SendClockResolution();
    MarkDeviceDestinationsChanged();
    return kResultOK;
}

// The plain list applies the single-destination rule and the clock step. The recording list
// applies neither.
EEngineResult Output::AddDestination(const ZVNS::Endpoint& endpoint) { return AddTo(m_destinations, endpoint, true, true); }

EEngineResult Output::AddRecordingDestination(const ZVNS::Endpoint& endpoint)
{
    return AddTo(m_recordingDestinations, endpoint, false, false);
}

EEngineResult Output::RemoveFrom(CDestinationCollection& list, const ZVNS::Endpoint& endpoint)
{
    CVESKCoreLock frame(*m_core);
    // A flush that cannot send leaves the output marked; not this call's outcome.
    (void)FlushPending();
    const bool removed = list.Remove(endpoint);
    if (removed) {
        // This runs only when an entry was actually removed.
        ReaddressPending();
        SendDisconnect(endpoint);
        NotifyDestinationChanged(endpoint, list.ChangeCode(kDestinationChangeRemoved));
        MarkDeviceDestinationsChanged();
    }
    // The empty notice is sent whenever the list ends up empty, even if nothing was removed.
    // Removing from an empty list returns NotFound and still sends the notice.
    if (list.GetCount() == 0)
        NotifyDestinationChanged(ZVNS::Endpoint(), list.ChangeCode(kDestinationChangeEmpty));
    return removed ? kResultOK : kResultNotFound;
}

EEngineResult Output::RemoveDestination(const ZVNS::Endpoint& endpoint) { return RemoveFrom(m_destinations, endpoint); }

EEngineResult Output::RemoveRecordingDestination(const ZVNS::Endpoint& endpoint)
{
    return RemoveFrom(m_recordingDestinations, endpoint);
}

EEngineResult Output::RemoveAllFrom(CDestinationCollection& list)
{
    CVESKCoreLock frame(*m_core);
    // What was held for these destinations goes to them before they leave; whatever cannot go
    // now is dropped with the frame rather than sent later to whoever is left.
    if (FlushPending() != kResultOK)
        ResetPending();
    for (uint16_t budget = list.GetCount(); budget > 0 && list.GetCount() > 0; --budget) {
        ZVNS::Endpoint first = list.GetAt(0);
        first.disabled = 0;
        list.RemoveAt(0);
        if (!first.device.IsNull()) {
            SendDisconnect(first);
            NotifyDestinationChanged(first, list.ChangeCode(kDestinationChangeRemoved));
        }
    }
    // The device is marked and the empty notice sent even when the list was already empty.
    MarkDeviceDestinationsChanged();
    NotifyDestinationChanged(ZVNS::Endpoint(), list.ChangeCode(kDestinationChangeEmpty));
    return kResultOK;
}

EEngineResult Output::RemoveAllDestinations() { return RemoveAllFrom(m_destinations); }

EEngineResult Output::RemoveAllRecordingDestinations() { return RemoveAllFrom(m_recordingDestinations); }

EEngineResult Output::ReplaceIn(CDestinationCollection& list, const ZVNS::Endpoint& from, const ZVNS::Endpoint& to, bool clock)
{
    // Only the new endpoint is checked for null. A null old endpoint simply goes to the list's
    // Replace.
    if (to.device.IsNull())
        return kResultNullNewEndpoint;
    CVESKCoreLock frame(*m_core);
    // A flush that cannot send leaves the output marked; not this call's outcome.
    (void)FlushPending();
    if (!list.Replace(from, to))
        return kResultNotFound;
    ReaddressPending();
    // The order is disconnect old, notify removed and then added, connect new.
    SendDisconnect(from);
    NotifyDestinationChanged(from, list.ChangeCode(kDestinationChangeRemoved));
    NotifyDestinationChanged(to, list.ChangeCode(kDestinationChangeAdded));
    SendConnect(to);
    if (clock && IsClockGenerator())
        // The resolution announcement is best effort; the setting stands.
        (void)SendClockResolution();
    MarkDeviceDestinationsChanged();
    return kResultOK;
}

EEngineResult Output::ReplaceDestination(const ZVNS::Endpoint& from, const ZVNS::Endpoint& to)
{
    return ReplaceIn(m_destinations, from, to, true);
}

EEngineResult Output::ReplaceRecordingDestination(const ZVNS::Endpoint& from, const ZVNS::Endpoint& to)
{
    return ReplaceIn(m_recordingDestinations, from, to, false);
}

void Output::Reset()
{
    CVESKCoreLock frame(*m_core);
    // An output without controllers is left untouched, so its destinations are kept. Otherwise
    // controllers are reset before the plain list is cleared; the recording list stays.
    if (!m_controllers)
        return;
    CController::ResetAll(*this);
    // Clearing a list cannot fail.
    (void)RemoveAllDestinations();
}

bool Output::UpdateReadyState()
{
    CVESKCoreLock frame(*m_core);
    // The output counts as ready only when both lists can send to all their destinations.
    const bool ready = m_destinations.CanSendToAll(false) && m_recordingDestinations.CanSendToAll(false);
    // Nothing is notified unless the state changed. Example: two calls in a row that both find
    // ready set the bit and notify once, then the second call just returns true.
    if (ready == ((m_state & kStateReady) != 0))
        return ready;
    if (ready)
        m_state |= kStateReady;
    else
        m_state &= uint8_t(~kStateReady);
    // Handlers are called only if the first handler slot is filled. Otherwise the device gets a
    // ready or not-ready event instead.
    if (m_notificationHandlers.Get(0)) {
        CallEachHandler(m_core->GetStatistics(), m_notificationHandlers,
                        [&](ZVNS::IOutput_NotificationHandler* h) { h->OnActiveChanged(this, ready); });
    } else {
        NotifyDeviceEvent(ready ? kDeviceEventReady : kDeviceEventNotReady);
    }
    return ready;
}

void Output::SetRecording(bool on)
{
    CVESKCoreLock frame(*m_core);
    // A flush that cannot send leaves the output marked; not this call's outcome.
    (void)FlushPending();
    // The rebuild mark is set below even when the recording bit already had the requested value.
    if (on)
        m_state |= kStateRecording;
    else
        m_state &= uint8_t(~kStateRecording);
    // The recording list enters or leaves the frame.
    m_state |= kStateRebuild;
}

void Output::DetachController()
{
    // The output holds the first controller, each controller the next.
    CController::ReleaseChain(*this);
}

EEngineResult Output::LinkClockInput(Input* input, uint32_t inputFlags)
{
    CVESKCoreLock frame(*m_core);
    // The class test uses the flags passed in, not anything read from the input. A null input is
    // also reported as the wrong class.
    if (!input || !(inputFlags & kClassClockControl))
        return kResultWrongClass;
    // Only a raw pointer is kept. DetachFromDevice clears it.
    m_clockInput = input;
    return kResultOK;
}

void Output::AddNotificationHandler(ZVNS::IOutput_NotificationHandler* handler)
{
    CVESKCoreLock frame(*m_core);
    m_notificationHandlers.Add(handler);
}

void Output::RemoveNotificationHandler(ZVNS::IOutput_NotificationHandler* handler)
{
    CVESKCoreLock frame(*m_core);
    m_notificationHandlers.Remove(handler);
}

void Output::AddClockGeneratorNotificationHandler(ZVNS::IOutput_ClockGeneratorNotificationHandler* handler)
{
    CVESKCoreLock frame(*m_core);
    m_clockGeneratorHandlers.Add(handler);
}

void Output::RemoveClockGeneratorNotificationHandler(ZVNS::IOutput_ClockGeneratorNotificationHandler* handler)
{
    CVESKCoreLock frame(*m_core);
    m_clockGeneratorHandlers.Remove(handler);
}

void Output::AddControllerNotificationHandler(ZVNS::IOutput_ControllerNotificationHandler* handler)
{
    CVESKCoreLock frame(*m_core);
    m_controllerHandlers.Add(handler);
}

void Output::RemoveControllerNotificationHandler(ZVNS::IOutput_ControllerNotificationHandler* handler)
{
    CVESKCoreLock frame(*m_core);
    m_controllerHandlers.Remove(handler);
}

// ---- reachability reactions ------------------------------------------------------------------

void Output::OnDeviceReachable(const ZVNS::DeviceID& device, bool announce)
{
    // A flush that cannot send leaves the output marked; not this call's outcome.
    (void)FlushPending();
    // The rebuild mark is set for every reachable report, matched or not.
    m_state |= kStateRebuild;
    uint16_t matched = m_destinations.ReportReachable(
        device, [&](const ZVNS::Endpoint& e, uint32_t code) { NotifyDestinationChanged(e, code); });
    matched = uint16_t(matched + m_recordingDestinations.ReportReachable(device, [&](const ZVNS::Endpoint& e,
                                                                                     uint32_t code) {
        NotifyDestinationChanged(e, code);
    }));
    // An announcement follows only if some entry in either list belongs to that device and the
    // caller asked for one.
    if (matched > 0 && announce)
        Announce(device);
}

bool Output::OnDeviceProbing(const ZVNS::DeviceID& device)
{
    // A flush that cannot send leaves the output marked; not this call's outcome.
    (void)FlushPending();
    uint16_t matched = m_destinations.ReportProbing(
        device, [&](const ZVNS::Endpoint& e, uint32_t code) { NotifyDestinationChanged(e, code); });
    // The acknowledgement a long message waits for cannot come from a device that left: without
    // this the output would refuse every later long message (its sweeps are off by default).
    if (matched > 0)
        m_longMessageWait = 0;
    matched = uint16_t(matched + m_recordingDestinations.ReportProbing(device, [&](const ZVNS::Endpoint& e,
                                                                                   uint32_t code) {
        NotifyDestinationChanged(e, code);
    }));
    // True when either list had an entry for the probed device.
    return matched > 0;
}

void Output::OnDeviceIdentityChanged(const ZVNS::DeviceID& old, uint32_t serial)
{
    m_destinations.ReplaceSerial(old, serial);
    m_recordingDestinations.ReplaceSerial(old, serial);
    // Unlike the reachable reaction, this announces every time, whether or not any entry carried
    // the old identity.
    Announce(ZVNS::DeviceID());
}

// ---- operations on all outputs of a device -----------------------------------------------------
// Each walk goes by position and re-reads the count, so a handler that adds outputs cannot make it
// read past the end.

void Output::ForEachUpdateReadyState(COutputTree& tree)
{
    for (uint32_t i = 0; i < tree.GetCount(); ++i)
        tree.GetAt(i)->UpdateReadyState();
}

void Output::ForEachClear(COutputTree& tree, bool destinations, bool recording)
{
    for (uint32_t i = 0; i < tree.GetCount(); ++i) {
        Output* output = tree.GetAt(i);
        // Internal outputs keep their lists.
        if (output->m_flags & kClassInternal)
            continue;
        if (destinations)
            // Clearing a list cannot fail.
            (void)output->RemoveAllDestinations();
        if (recording)
            // Clearing a list cannot fail.
            (void)output->RemoveAllRecordingDestinations();
    }
}

EEngineResult Output::ForEachFlush(COutputTree& tree)
{
    for (uint32_t i = 0; i < tree.GetCount(); ++i) {
        const EEngineResult result = tree.GetAt(i)->FlushPending();
        // The walk stops at the first failure, so outputs after it are not flushed in this call.
        if (result != kResultOK)
            return result;
    }
    return kResultOK;
}

void Output::ForEachSetRecording(COutputTree& tree, bool on)
{
    for (uint32_t i = 0; i < tree.GetCount(); ++i)
        tree.GetAt(i)->SetRecording(on);
}

void Output::ForEachSweep(COutputTree& tree)
{
    for (uint32_t i = 0; i < tree.GetCount(); ++i)
        tree.GetAt(i)->Sweep();
}

bool Output::ForEachRunPendingAnnounce(COutputTree& tree, uint64_t nowUs)
{
    bool waiting = false;
    for (uint32_t i = 0; i < tree.GetCount(); ++i)
        waiting = tree.GetAt(i)->RunPendingAnnounce(nowUs) || waiting;
    return waiting;
}

void Output::ForEachDeviceReachable(COutputTree& tree, const ZVNS::DeviceID& device, bool announce)
{
    for (uint32_t i = 0; i < tree.GetCount(); ++i)
        tree.GetAt(i)->OnDeviceReachable(device, announce);
}

bool Output::ForEachDeviceProbing(COutputTree& tree, const ZVNS::DeviceID& device)
{
    bool any = false;
    for (uint32_t i = 0; i < tree.GetCount(); ++i)
        any = tree.GetAt(i)->OnDeviceProbing(device) || any;
    return any;
}

void Output::ForEachDeviceIdentityChanged(COutputTree& tree, const ZVNS::DeviceID& old, uint32_t serial)
{
    for (uint32_t i = 0; i < tree.GetCount(); ++i)
        tree.GetAt(i)->OnDeviceIdentityChanged(old, serial);
}

uint32_t Output::TotalDestinations(COutputTree& tree, bool destinations, bool recording, bool skipInternal,
                                   bool* anyControllers)
{
    uint32_t total = 0;
    if (anyControllers)
        *anyControllers = false;
    for (uint32_t i = 0; i < tree.GetCount(); ++i) {
        const Output* output = tree.GetAt(i);
        // Controllers are checked before the internal skip, so an internal output with controllers
        // still sets the flag.
        if (anyControllers && output->m_controllers)
            *anyControllers = true;
        if (skipInternal && (output->m_flags & kClassInternal))
            continue;
        if (destinations)
            total += output->m_destinations.GetCount();
        if (recording)
            total += output->m_recordingDestinations.GetCount();
    }
    return total;
}

uint32_t Output::CombinedFlags(COutputTree& tree)
{
    uint32_t flags = 0;
    for (uint32_t i = 0; i < tree.GetCount(); ++i) {
        const Output* output = tree.GetAt(i);
        // A hidden output adds none of its bits, so the result never contains the hidden bit.
        if (!(output->m_flags & kClassHidden))
            flags |= output->m_flags;
    }
    return flags;
}

void Output::ForEachReportControllerChanges(COutputTree& tree, CLocalDevice* device)
{
    for (uint32_t i = 0; i < tree.GetCount(); ++i) {
        Output* output = tree.GetAt(i);
        // The flag is taken before the device check, so with a null device the change is cleared
        // without being reported.
        if (output->TakeControllerChanged() && device)
            device->SendChangeNotice(kWatcherNoticeOutputDestinations, output->m_index, 0);
    }
}

// ---- setup records ---------------------------------------------------------------------------

static bool KeepsSetupRecords(const Output& output)
{
    // Setup records cover outputs that are neither internal nor hidden.
    return (output.GetFlags() & (Output::kClassInternal | Output::kClassHidden)) == 0;
}

uint16_t Output::CountSetupRecords(COutputTree& tree)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < tree.GetCount(); ++i) {
        Output* output = tree.GetAt(i);
        if (KeepsSetupRecords(*output))
            count += output->m_destinations.GetCount() + output->m_recordingDestinations.GetCount();
    }
    // The sum is clamped to 16 bits. For example, 70000 records are reported as 65535.
    return count > 0xFFFF ? uint16_t(0xFFFF) : uint16_t(count);
}

// Each record is 19 bytes: two marker bytes, a zero byte, the version, a 16-bit output index, the
// kind, and then the endpoint's major, minor, serial, sub-index and port. The cursor is advanced
// by reference, so consecutive calls append. The disabled mark is not stored.
static void WriteSetupRecord(uint8_t*& cursor, uint16_t index, uint8_t kind, const ZVNS::Endpoint& endpoint)
{
    ZVG::PutU8(cursor, Output::kSetupRecordMarker0);
    ZVG::PutU8(cursor, Output::kSetupRecordMarker1);
    ZVG::PutU8(cursor, 0);
    ZVG::PutU8(cursor, Output::kSetupRecordVersion);
    ZVG::PutU16(cursor, index);
    ZVG::PutU8(cursor, kind);
    ZVG::PutU16(cursor, endpoint.device.major);
    ZVG::PutU16(cursor, endpoint.device.minor);
    ZVG::PutU32(cursor, endpoint.device.serial);
    ZVG::PutU16(cursor, endpoint.device.subIndex);
    ZVG::PutU16(cursor, endpoint.port);
}

uint16_t Output::WriteSetupRecords(COutputTree& tree, uint16_t maximum, uint8_t* records)
{
    if (!records)
        return 0;
    uint16_t written = 0;
    uint8_t* cursor = records;
    // The maximum counts records, not bytes, so the buffer must hold that many records. Records
    // follow output order, with each output's plain list before its recording list, and use the
    // same filter as CountSetupRecords.
    for (uint32_t i = 0; i < tree.GetCount() && written < maximum; ++i) {
        Output* output = tree.GetAt(i);
        if (!KeepsSetupRecords(*output))
            continue;
        CDestinationCollection* lists[] = {&output->m_destinations, &output->m_recordingDestinations};
        const uint8_t kinds[] = {kSetupKindDestination, kSetupKindRecording};
        for (int l = 0; l < 2; ++l) {
            for (uint16_t n = 0; n < lists[l]->GetCount() && written < maximum; ++n) {
                // The table's identifier whatever the device's state.
                WriteSetupRecord(cursor, output->m_index, kinds[l], lists[l]->GetAt(n));
                ++written;
            }
        }
    }
    return written;
}

int Output::RestoreSetupRecords(COutputTree& tree, uint32_t length, const uint8_t* records)
{
    // The length must be a whole number of records. An empty length with a null pointer is
    // accepted and restores nothing.
    if (length % kSetupRecordSize != 0 || (length != 0 && !records))
        return kRestoreBadLength;
    for (uint32_t at = 0; at < length; at += kSetupRecordSize) {
        const uint8_t* cursor = records + at;
        // Only the version byte is checked; the markers and the zero byte are skipped unread.
        if (cursor[3] != kSetupRecordVersion)
            return kRestoreBadVersion;
        cursor += 4;
        const uint16_t index = ZVG::GetU16(cursor);
        const uint8_t kind = ZVG::GetU8(cursor);
        ZVNS::Endpoint endpoint;
        endpoint.device.major = ZVG::GetU16(cursor);
        endpoint.device.minor = ZVG::GetU16(cursor);
        endpoint.device.serial = ZVG::GetU32(cursor);
        endpoint.device.subIndex = ZVG::GetU16(cursor);
        endpoint.port = ZVG::GetU16(cursor);
        // A bad index or kind ends the restore with an error, but records before it have already
        // been applied.
        if (index >= tree.GetCount())
            return kRestoreBadIndex;
        if (kind != kSetupKindDestination && kind != kSetupKindRecording)
            return kRestoreBadKind;
        Output* output = tree.Get(index);
        // Internal outputs are skipped silently. Hidden ones are not, even though they are never
        // written.
        if (!output || (output->m_flags & kClassInternal))
            continue;
        // Restoring goes through the normal add path, with its connects, notifications and
        // single-destination rule. On a single-destination output, several restored plain records
        // leave only the last one in place.
        if (kind == kSetupKindDestination)
            // The list refuses only what it cannot hold; the lists show what was applied.
            (void)output->AddDestination(endpoint);
        else
            // The list refuses only what it cannot hold; the lists show what was applied.
            (void)output->AddRecordingDestination(endpoint);
    }
    return kRestoreOK;
}
