/*
 * Implements one local device of the engine: its identity and names, locked lookups over its
 * input, output and pipe collections, its tree of sub-devices, a sorted table of section names, a
 * linked list of application properties, the device-information items it answers, and the service
 * signals it sends and receives. Public accessors take the core lock around each read or write.
 * Internal steps such as RecomputeAggregates, RunChangeStep and Tick assume the caller already
 * holds that lock. Changes are recorded as bits in m_pendingChanges together with a time stamp;
 * Tick later turns them into notices to the core and to watchers. A device must pass InitIdentity,
 * which registers it with the core's trash can, before the rest of the engine uses it.
 */
#include "engine/local/LocalDevice.h"

#include "engine/local/Controller.h"
#include "engine/local/DeviceManager.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "engine/core/EngineStatistics.h"
#include "engine/local/Output.h"
#include "engine/local/Pipe.h"
#include "engine/local/TaskProcessSMGetDeviceInfo.h"
#include "protocol/runtime/Clock.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/Packet.h"
#include "protocol/os/OSName.h"

// The core comes from the manager. A device built without a manager has no core, so most methods
// below return early or give empty results.
CLocalDevice::CLocalDevice(uint16_t kind, CDeviceManager* manager)
    : CVESKObject(kOrderLocalDevice, kind, manager ? manager->GetCore() : nullptr), m_manager(manager)
{
    if (m_manager)
        m_manager->OnDeviceConstructed(this);
}

// Teardown runs entirely under the core lock, because the manager and the port collections are
// shared with engine threads.
CLocalDevice::~CLocalDevice()
{
    // The last release may come from an application thread outside any engine call.
    LockCore();
    // Port lists refer to the peer tables, which are members declared after the port trees.
    m_pipes.ReleaseAll();
    m_inputs.ReleaseAll();
    m_outputs.ReleaseAll();
    m_watchers.Clear();
    FreeProperties();
    m_deviceHandlers.Clear();
    m_signalHandlers.Clear();
    // The manager hears of the destruction last, after the device's own collections and handler
    // lists have been emptied.
    if (m_manager)
        m_manager->OnDeviceDestroyed(this);
    UnlockCore();
}

// Identity fields are filled in whatever happens. Only a true return means the device also holds a
// place in the core's trash can. It returns false when there is no core, when the name copy
// failed, or when the trash can refuses the device.
bool CLocalDevice::InitIdentity(const ZVNS::UTF8String& name, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                uint32_t identityPolicy, uint32_t flags, uint32_t options)
{
    // Root devices, and devices without a core, get kRootMajor. Every other device takes the major
    // number its core holds, so every non-root device of one core shares the same major.
    const uint16_t major = (flags & kDeviceFlagRoot) || !m_core ? kRootMajor : m_core->m_deviceMajor;
    m_id = ZVNS::DeviceID(major, minor, serial, subIndex);
    m_flags = flags;
    // The aggregate starts out as the device's own flags. RecomputeAggregates later adds the flags
    // of its sub-devices.
    m_aggregateFlags = flags;
    m_identityPolicy = identityPolicy;
    m_options = options;
    m_name = name;
    // A copy shorter than its source means the string could not allocate. An empty name still
    // passes, since both lengths are 0.
    if (m_name.GetLength() != name.GetLength())
        return false; // no memory for the name
    return m_core && m_core->GetTrashCan().Add(this);
}

// The copy is taken while the lock is held, so the caller never reads the member while another
// thread changes it.
ZVNS::UTF8String CLocalDevice::GetName()
{
    LockCore();
    ZVNS::UTF8String copy(m_name);
    UnlockCore();
    return copy;
}

ZVNS::UTF8String CLocalDevice::GetCoreName()
{
    // This reads the core without taking the lock, unlike the other name getters.
    return m_core ? m_core->GetApplicationNameText() : ZVNS::UTF8String();
}

void CLocalDevice::SetUserName(const ZVNS::UTF8String& name)
{
    LockCore();
    m_userName = name;
    UnlockCore();
}

ZVNS::DeviceID CLocalDevice::GetParentDeviceID()
{
    LockCore();
    // A default DeviceID stands for "no parent". GetTopDeviceID below does the same for the top
    // device.
    const ZVNS::DeviceID id = m_parent ? m_parent->m_id : ZVNS::DeviceID();
    UnlockCore();
    return id;
}

ZVNS::DeviceID CLocalDevice::GetTopDeviceID()
{
    LockCore();
    const ZVNS::DeviceID id = m_top ? m_top->m_id : ZVNS::DeviceID();
    UnlockCore();
    return id;
}

// Setting or clearing the option bit cannot fail, so the result is always kResultOK.
EEngineResult CLocalDevice::SetOptionFlag(bool on)
{
    LockCore();
    if (on)
        m_flags |= kDeviceFlagOption;
    else
        m_flags &= ~kDeviceFlagOption;
    UnlockCore();
    return kResultOK;
}

void CLocalDevice::AddNotificationHandler(ZVNS::IBaseLocalDevice_NotificationHandler* handler)
{
    LockCore();
    m_deviceHandlers.Add(handler);
    UnlockCore();
}

void CLocalDevice::RemoveNotificationHandler(ZVNS::IBaseLocalDevice_NotificationHandler* handler)
{
    LockCore();
    m_deviceHandlers.Remove(handler);
    UnlockCore();
}

void CLocalDevice::AddSignalNotificationHandler(ZVNS::IBaseLocalDevice_SignalNotificationHandler* handler)
{
    LockCore();
    m_signalHandlers.Add(handler);
    UnlockCore();
}

void CLocalDevice::RemoveSignalNotificationHandler(ZVNS::IBaseLocalDevice_SignalNotificationHandler* handler)
{
    LockCore();
    m_signalHandlers.Remove(handler);
    UnlockCore();
}

// Only codes with the broadcast bit set may be sent this way. Targeted codes go through
// SendServiceMessageWithData. The lock is held from building the packet until it is sent.
EEngineResult CLocalDevice::SendServiceMessage(uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                                     const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint)
{
    if (!(code & kServiceCodeBroadcastBit))
        return kResultWrongSignalForm;
    if (!m_core)
        return kResultNotSent;
    CVESKCoreLock frame(*m_core);
    // The words always run code, p0, p1, p2, p3. If kWordCount is larger than five, the remaining
    // words are zero-initialised.
    const uint16_t words[ZVG::CZVMessage_SM_Signal::kWordCount] = {code, p0, p1, p2, p3};
    ZVG::CPacket packet;
    if (!packet.BuildSM_SignalSourceOnly(m_id, m_core->GetGroups(), words, text.GetText(), endpoint))
        return kResultNotSent;
    return m_core->SendFrame(packet) ? kResultOK : kResultNotSent;
}

CLocalDevice* CLocalDevice::CreateSubDevice(uint16_t subIndex, bool option, uint32_t options,
                                            const ZVNS::UTF8String* name)
{
    return CreateSubDeviceOfKind(kKindBaseLocalDevice, subIndex, option, options, name);
}

// The manager builds and registers the child, and this device then records it in its sub-device
// array. If that array cannot grow, the manager discards the child, so a null result never leaves
// a half-attached device behind.
CLocalDevice* CLocalDevice::CreateSubDeviceOfKind(uint16_t kind, uint16_t subIndex, bool option, uint32_t options,
                                                  const ZVNS::UTF8String* name)
{
    if (!m_manager || !m_core)
        return nullptr;
    CVESKCoreLock frame(*m_core);
    CLocalDevice* child =
        m_manager->CreateSubDevice(kind, this, subIndex, option ? kDeviceFlagOption : 0, options, name);
    if (child && !AddSubDevice(child)) {
        m_manager->DiscardDevice(child); // no memory for the array entry
        child = nullptr;
    }
    return child;
}

// Does nothing without a core. Otherwise each device handler is called in turn, with the event
// code passed through unchanged.
void CLocalDevice::NotifyDeviceEvent(uint32_t code)
{
    if (!m_core)
        return;
    // A handler that drops the device must not free it under this loop.
    const ZVG::CRefPtr<CLocalDevice> self(this);
    CallEachHandler(m_core->GetStatistics(), m_deviceHandlers,
                    [&](ZVNS::IBaseLocalDevice_NotificationHandler* h) { h->OnDeviceEvent(this, code); });
}

// This takes no lock itself. It drops every handler and releases outputs and then inputs. Pipes,
// watchers, properties and section names are left as they are.
void CLocalDevice::ReleaseResources()
{
    m_deviceHandlers.Clear();
    m_signalHandlers.Clear();
    m_snapshotHandler = nullptr;
    m_smartConnectSourceHandler = nullptr;
    m_smartConnectTargetHandler = nullptr;
    m_outputs.ReleaseAll();
    m_inputs.ReleaseAll();
}

// Sub-device slots are filled from 0 upwards; the loops below stop at the first null slot. So a
// non-null slot 0 means there is at least one sub-device.
void CLocalDevice::UpdateSubDeviceFlag()
{
    if (m_subDevices.Get(0))
        m_flags |= kDeviceFlagHasSubDevices;
    else
        m_flags &= ~kDeviceFlagHasSubDevices;
}

// The RefPtr owns the only reference while the device is set up. On either failure that reference
// is released on return. On success Detach hands that one reference to the caller.
CLocalDevice* BaseLocalDevice::Create(CDeviceManager& manager, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                      uint32_t identityPolicy, uint32_t flags, uint32_t options,
                                      const ZVNS::UTF8String& name)
{
    auto device = ZVG::CRefPtr<BaseLocalDevice>::Adopt(new (std::nothrow) BaseLocalDevice(&manager));
    if (!device)
        return nullptr;
    // Unregistered, a device that fails here is deleted at once by the holder.
    if (!device->InitIdentity(name, minor, serial, subIndex, identityPolicy, flags, options))
        return nullptr;
    return device.Detach();
}

// ---- ports -----------------------------------------------------------------------------------------

namespace {

// Pipe indexes start at kLowestPipeIndex. kPortIndexAll lies in that range as well, but it is a
// wildcard and never names a single pipe.
bool IsPipeIndex(uint16_t index) { return index >= kLowestPipeIndex && index != kPortIndexAll; }

} // namespace

// Defines one locked accessor per line below. The expression is evaluated while the lock is held,
// and it may use the accessor's own parameters.
#define LOCKED_LOOKUP(Type, Name, expr)                                                                            \
    Type* CLocalDevice::Name                                                                                       \
    {                                                                                                              \
        LockCore();                                                                                                \
        Type* port = (expr);                                                                                       \
        UnlockCore();                                                                                              \
        return port;                                                                                               \
    }

// Indexes with the pipe bit set name pipes. The input and output lookups answer them with null and
// never pass them to their collections.
LOCKED_LOOKUP(Input, GetInput(uint16_t index), index & kPortIndexPipeBit ? nullptr : m_inputs.Get(index))
LOCKED_LOOKUP(Input, GetFirstInput(), m_inputs.GetFirst())
LOCKED_LOOKUP(Input, GetLastInput(), m_inputs.GetLast())
LOCKED_LOOKUP(Input, GetNextInput(uint16_t index), index & kPortIndexPipeBit ? nullptr : m_inputs.GetNext(index))
LOCKED_LOOKUP(Input, GetPreviousInput(uint16_t index),
              index & kPortIndexPipeBit ? nullptr : m_inputs.GetPrevious(index))
LOCKED_LOOKUP(Output, GetOutput(uint16_t index), index & kPortIndexPipeBit ? nullptr : m_outputs.Get(index))
LOCKED_LOOKUP(Output, GetFirstOutput(), m_outputs.GetFirst())
LOCKED_LOOKUP(Output, GetLastOutput(), m_outputs.GetLast())
LOCKED_LOOKUP(Output, GetNextOutput(uint16_t index), index & kPortIndexPipeBit ? nullptr : m_outputs.GetNext(index))
LOCKED_LOOKUP(Output, GetPreviousOutput(uint16_t index),
              index & kPortIndexPipeBit ? nullptr : m_outputs.GetPrevious(index))
LOCKED_LOOKUP(Pipe, GetPipe(uint16_t index), IsPipeIndex(index) ? m_pipes.Get(index) : nullptr)
// Pipes are numbered downwards: the last in index order is the first created.
LOCKED_LOOKUP(Pipe, GetLastPipe(), m_pipes.GetLast())
LOCKED_LOOKUP(Pipe, GetPreviousPipe(uint16_t index), IsPipeIndex(index) ? m_pipes.GetPrevious(index) : nullptr)

#undef LOCKED_LOOKUP

uint16_t CLocalDevice::GetInputCount()
{
    LockCore();
    const uint16_t n = m_inputs.GetCount();
    UnlockCore();
    return n;
}

uint16_t CLocalDevice::GetOutputCount()
{
    LockCore();
    const uint16_t n = m_outputs.GetCount();
    UnlockCore();
    return n;
}

uint16_t CLocalDevice::GetPipeCount()
{
    LockCore();
    const uint16_t n = m_pipes.GetCount();
    UnlockCore();
    return n;
}

// Releasing all inputs, outputs or pipes happens under the lock, because engine threads walk the
// same collections.
void CLocalDevice::RemoveAllInputs()
{
    LockCore();
    m_inputs.ReleaseAll();
    UnlockCore();
}

void CLocalDevice::RemoveAllOutputs()
{
    LockCore();
    m_outputs.ReleaseAll();
    UnlockCore();
}

void CLocalDevice::RemoveAllPipes()
{
    LockCore();
    m_pipes.ReleaseAll();
    UnlockCore();
}

// Unlisted outputs do not set kDeviceFlagHasOutputs. Nothing here ever clears the flag once it has
// been set.
void CLocalDevice::NoteOutputCreated(uint32_t outputFlags)
{
    if (!(outputFlags & kPortFlagOutputUnlisted))
        m_flags |= kDeviceFlagHasOutputs;
}

// The loop walks by position, not by port index, and skips empty positions.
void CLocalDevice::ResetOutputs()
{
    LockCore();
    for (uint32_t i = 0; i < m_outputs.GetCount(); ++i)
        if (Output* output = m_outputs.GetAt(i))
            output->Reset();
    UnlockCore();
}

// Flushing results are deliberately not checked, so this always reports kResultOK.
EEngineResult CLocalDevice::FlushOutputs()
{
    LockCore();
    // Each output keeps what it could not send.
    (void)Output::ForEachFlush(m_outputs);
    UnlockCore();
    return kResultOK;
}

// This takes no lock. With recurse set it descends depth-first through every sub-device, up to the
// first empty slot.
void CLocalDevice::ClearDestinations(bool destinations, bool recording, bool recurse)
{
    Output::ForEachClear(m_outputs, destinations, recording);
    if (!recurse)
        return;
    for (uint32_t i = 0; i < m_subDevices.GetCount(); ++i) {
        CLocalDevice* sub = m_subDevices.Get(i);
        if (!sub)
            break;
        sub->ClearDestinations(destinations, recording, true);
    }
}

// Answers true on the first device in the tree, this one or any descendant, whose outputs have at
// least one destination. The counting arguments match info item 130 when skipHidden is true.
bool CLocalDevice::HasDestinations(bool skipHidden) const
{
    if (Output::TotalDestinations(const_cast<CPortCollection<Output>&>(m_outputs), true, false, skipHidden) > 0)
        return true;
    for (uint32_t i = 0; i < m_subDevices.GetCount(); ++i) {
        const CLocalDevice* sub = m_subDevices.Get(i);
        if (!sub)
            break;
        if (sub->HasDestinations(skipHidden))
            return true;
    }
    return false;
}

// ---- names -----------------------------------------------------------------------------------------

void CLocalDevice::AppendSerialSuffix(ZVNS::UTF8String& text) const
{
    // Only top-level devices with a non-zero serial get the suffix. For serial 26 and subIndex 0,
    // the text gains "." followed by 26 written in hex. A sub-device with subIndex 2 gains
    // nothing.
    if (m_id.serial == 0 || m_id.subIndex != 0)
        return;
    text.Append(".");
    text.AppendHex(int(m_id.serial));
}

// Builds the requested form of the name. Kinds that depend on the core give an empty string when
// there is none, and unknown kinds also give an empty string.
ZVNS::UTF8String CLocalDevice::NameText(uint32_t kind) const
{
    ZVNS::UTF8String text;
    switch (kind) {
    case kNameDisplay:
        // For example, with no user name, m_name "Mixer" and serial 26, the display name is the
        // serial form "Mixer.", plus 26 in hex. A non-empty user name is returned as it is,
        // without a suffix.
        return m_userName.IsEmpty() ? NameText(kNameWithSerial) : m_userName;
    case kNameWithSerial:
        text = m_name;
        AppendSerialSuffix(text);
        return text;
    case kNameUser:
        return m_userName;
    case kNameCore:
        return m_core ? m_core->GetApplicationNameText() : text;
    case kNameCreation:
        return m_name;
    case kNameManager:
        return m_core ? m_core->m_zuzName : text;
    case kNameCoreAndDevice:
        if (m_core)
            text = m_core->GetApplicationNameText();
        // The space is appended even without a core, so the result then begins with " ".
        text.Append(" ");
        text.Append(m_name);
        AppendSerialSuffix(text);
        return text;
    default:
        return text;
    }
}

ZVNS::UTF8String CLocalDevice::GetNameText(uint32_t kind)
{
    LockCore();
    ZVNS::UTF8String text = NameText(kind);
    UnlockCore();
    return text;
}

// Joins the display names from the top device down to this one. For C under B under A, depth is 3:
// level 3 climbs two parents to A, level 2 climbs one to B, and level 1 is C, giving "A/B/C". The
// cost grows with the square of the depth.
ZVNS::UTF8String CLocalDevice::GetFullName()
{
    LockCore();
    ZVNS::UTF8String text;
    // Top-down: count the ancestors, then walk from the top for each depth. Bounded by the depth.
    uint32_t depth = 0;
    for (const CLocalDevice* d = this; d; d = d->m_parent)
        ++depth;
    for (uint32_t level = depth; level > 0; --level) {
        const CLocalDevice* d = this;
        for (uint32_t up = 1; up < level; ++up)
            d = d->m_parent;
        if (level != depth)
            text.Append("/");
        text.Append(d->NameText(kNameDisplay));
    }
    UnlockCore();
    return text;
}

// ---- sections ------------------------------------------------------------------------------------

SectionNameCollection::~SectionNameCollection()
{
    // Items are deleted from the last one down before the pointer array itself is freed. This
    // leaves m_count at 0.
    while (m_count > 0)
        delete m_items[--m_count];
    delete[] m_items;
}

// A total order over section ids: TypeHigh first, then TypeLow, then index. The item array is kept
// sorted by this order so that it can be searched with a binary search.
int SectionNameCollection::Compare(const ZVNS::SectionID& a, const ZVNS::SectionID& b)
{
    if (a.TypeHigh() != b.TypeHigh())
        return a.TypeHigh() < b.TypeHigh() ? -1 : 1;
    if (a.TypeLow() != b.TypeLow())
        return a.TypeLow() < b.TypeLow() ? -1 : 1;
    if (a.index != b.index)
        return a.index < b.index ? -1 : 1;
    return 0;
}

// Binary search for the first position whose id is not less than id. It returns m_count when every
// stored id is smaller, and 0 for an empty table.
uint32_t SectionNameCollection::LowerBound(const ZVNS::SectionID& id) const
{
    uint32_t lo = 0;
    uint32_t hi = m_count;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (Compare(m_items[mid]->id, id) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

SectionNameItem* SectionNameCollection::Find(const ZVNS::SectionID& id) const
{
    const uint32_t at = LowerBound(id);
    // A hit needs an exact match at the lower bound. Any other position means the id is absent.
    return at < m_count && Compare(m_items[at]->id, id) == 0 ? m_items[at] : nullptr;
}

// Inserting an id that is already present returns false without changing anything. Otherwise the
// pointer array is rebuilt one slot longer, with the new item at its sorted place. With stored ids
// [A, C], inserting B finds position 1 and gives [A, B, C]. If either allocation fails, the table
// is left unchanged.
bool SectionNameCollection::Insert(const ZVNS::SectionID& id, const ZVNS::UTF8String& name)
{
    const uint32_t at = LowerBound(id);
    if (at < m_count && Compare(m_items[at]->id, id) == 0)
        return false;
    auto* item = new (std::nothrow) SectionNameItem(id, name);
    auto** grown = new (std::nothrow) SectionNameItem*[m_count + 1];
    if (!item || !grown) {
        delete item;
        delete[] grown;
        return false;
    }
    for (uint32_t i = 0; i < at; ++i)
        grown[i] = m_items[i];
    grown[at] = item;
    for (uint32_t i = at; i < m_count; ++i)
        grown[i + 1] = m_items[i];
    delete[] m_items;
    m_items = grown;
    ++m_count;
    return true;
}

namespace {

// The exact id wins. Failing that, an entry of the same type stored with index kPortIndexAll
// serves as a name for every index of that type.
SectionNameItem* FindSection(const SectionNameCollection& names, const ZVNS::SectionID& id)
{
    if (SectionNameItem* item = names.Find(id))
        return item;
    ZVNS::SectionID every = id;
    every.index = kPortIndexAll;
    return names.Find(every);
}

} // namespace

// Because of the wildcard fallback, naming a specific index when only a kPortIndexAll entry of
// that type exists renames that shared entry. In that case no new entry is inserted.
bool CLocalDevice::SetSectionName(const ZVNS::SectionID& id, const ZVNS::UTF8String& name)
{
    LockCore();
    bool done = true;
    if (SectionNameItem* item = FindSection(m_sectionNames, id))
        item->name = name;
    else
        done = m_sectionNames.Insert(id, name);
    UnlockCore();
    return done;
}

ZVNS::UTF8String CLocalDevice::GetSectionName(const ZVNS::SectionID& id)
{
    LockCore();
    const SectionNameItem* item = FindSection(m_sectionNames, id);
    // An id with no entry, either exact or wildcard, gives an empty name.
    ZVNS::UTF8String name = item ? item->name : ZVNS::UTF8String();
    UnlockCore();
    return name;
}

// ---- properties ----------------------------------------------------------------------------------

const LocalDeviceProperty* CLocalDevice::FindProperty(uint16_t key) const
{
    // Linear search in insertion order. Keys are unique because the setters reuse an existing node
    // instead of appending a second one.
    for (const LocalDeviceProperty* node = m_properties; node; node = node->next)
        if (node->key == key)
            return node;
    return nullptr;
}

void CLocalDevice::FreeProperties()
{
    while (m_properties) {
        LocalDeviceProperty* next = m_properties->next;
        delete m_properties;
        m_properties = next;
    }
}

namespace {

// Appends a new node at the end of the list; none when out of memory.
LocalDeviceProperty* AppendProperty(LocalDeviceProperty*& head, uint16_t key, uint8_t kind)
{
    // The node is linked in at the tail through a pointer to the last link. This keeps creation
    // order, which is the order FindInfoItem follows when it enumerates properties.
    auto* node = new (std::nothrow) LocalDeviceProperty;
    if (!node)
        return nullptr;
    node->key = key;
    node->kind = kind;
    LocalDeviceProperty** link = &head;
    while (*link)
        link = &(*link)->next;
    *link = node;
    return node;
}

} // namespace

// Keys below kFirstPropertyKey are rejected before the lock is taken. A key first stored as data
// cannot later be given text. The result is then kResultWrongEntryKind, and the node is left
// unchanged.
EEngineResult CLocalDevice::SetProperty(uint16_t key, const ZVNS::UTF8String& text)
{
    if (key < kFirstPropertyKey)
        return kResultPropertyKeyRange;
    LockCore();
    EEngineResult result = kResultOK;
    auto* node = const_cast<LocalDeviceProperty*>(FindProperty(key));
    if (node && node->kind != LocalDeviceProperty::kKindText) {
        result = kResultWrongEntryKind;
    } else {
        if (!node)
            node = AppendProperty(m_properties, key, LocalDeviceProperty::kKindText);
        if (node)
            node->text = text;
        else
            result = kResultNoMemory;
    }
    UnlockCore();
    return result;
}

// Same key and kind rules as SetProperty. After a successful store, a property change notice
// carrying the key goes to the core and to the watchers.
EEngineResult CLocalDevice::SetPropertyData(uint16_t key, const void* data, uint32_t size)
{
    if (key < kFirstPropertyKey)
        return kResultPropertyKeyRange;
    LockCore();
    EEngineResult result = kResultOK;
    auto* node = const_cast<LocalDeviceProperty*>(FindProperty(key));
    if (node && node->kind != LocalDeviceProperty::kKindData) {
        result = kResultWrongEntryKind;
    } else {
        if (!node)
            node = AppendProperty(m_properties, key, LocalDeviceProperty::kKindData);
        if (node) {
            node->data = data;
            node->size = size;
            SendChangeNotice(kWatcherNoticeProperty, key, 0);
        } else {
            result = kResultNoMemory;
        }
    }
    UnlockCore();
    return result;
}

// ---- handlers and options ---------------------------------------------------------------------------

void CLocalDevice::SetSnapshotNotificationHandler(ZVNS::IBaseLocalDevice_SnapshotNotificationHandler* handler)
{
    // The kDeviceFlagOwnSetupData flag follows the handler: a non-null handler sets it, and null
    // clears it. The two smart-connect setters below do the same with their own flags.
    LockCore();
    m_snapshotHandler = handler;
    m_flags = handler ? m_flags | kDeviceFlagOwnSetupData : m_flags & ~kDeviceFlagOwnSetupData;
    UnlockCore();
}

void CLocalDevice::SetSmartConnectSourceNotificationHandler(
    ZVNS::IBaseLocalDevice_SmartConnectSourceNotificationHandler* h)
{
    LockCore();
    m_smartConnectSourceHandler = h;
    m_flags = h ? m_flags | kDeviceFlagSmartConnectSource : m_flags & ~kDeviceFlagSmartConnectSource;
    UnlockCore();
}

void CLocalDevice::SetSmartConnectTargetNotificationHandler(
    ZVNS::IBaseLocalDevice_SmartConnectTargetNotificationHandler* h)
{
    LockCore();
    m_smartConnectTargetHandler = h;
    m_flags = h ? m_flags | kDeviceFlagSmartConnectTarget : m_flags & ~kDeviceFlagSmartConnectTarget;
    UnlockCore();
}

void CLocalDevice::SetSmartConnectHold(uint8_t hold)
{
    LockCore();
    m_smartConnectHold = hold;
    UnlockCore();
}

// Stored as a bit among the pending changes. Tick checks it before sweeping outputs and pipes;
// input sweeps run either way.
void CLocalDevice::SetMaintenanceEnabled(bool on)
{
    LockCore();
    m_pendingChanges = on ? m_pendingChanges | kPendingMaintenance : m_pendingChanges & ~kPendingMaintenance;
    UnlockCore();
}

// Only codes with the targeted bit set are accepted. The signal is addressed to target, with this
// device as the source.
EEngineResult CLocalDevice::SendServiceMessageWithData(const ZVNS::DeviceID& target, uint16_t code, uint16_t p0, uint16_t p1,
                                             uint16_t p2, uint16_t p3, const ZVNS::UTF8String& text,
                                             const ZVNS::Endpoint& endpoint)
{
    if (!(code & kServiceCodeTargetedBit))
        return kResultWrongSignalForm;
    if (!m_core)
        return kResultNotSent;
    CVESKCoreLock frame(*m_core);
    const uint16_t words[ZVG::CZVMessage_SM_Signal::kWordCount] = {code, p0, p1, p2, p3};
    ZVG::CPacket packet;
    if (!packet.BuildSM_Signal(m_id, target, m_core->GetGroups(), words, text.GetText(), endpoint))
        return kResultNotSent;
    return m_core->SendFrame(packet) ? kResultOK : kResultNotSent;
}

// Without a core the call is ignored. Otherwise it holds or releases the core's flow control under
// the lock.
void CLocalDevice::HoldSending(bool hold)
{
    if (!m_core)
        return;
    CVESKCoreLock frame(*m_core);
    if (hold)
        m_core->GetFlowControl().Hold();
    else
        m_core->GetFlowControl().ReleaseHold();
}

// ---- device-information items ----------------------------------------------------------------------

namespace {

// Built-in items use two key ranges: text items from 1 to kInfoLastTextKey, and number items from
// kInfoFirstNumberKey to kInfoLastNumberKey.
bool IsBuiltInInfoKey(uint16_t key)
{
    return (key >= 1 && key <= CLocalDevice::kInfoLastTextKey) ||
           (key >= CLocalDevice::kInfoFirstNumberKey && key <= CLocalDevice::kInfoLastNumberKey);
}

} // namespace

// A false return means no reply is completed. That happens for a null reply or when FindInfoItem
// finds no item for this key and mode.
bool CLocalDevice::AnswerInfoItem(uint16_t key, CTaskProcessSMGetDeviceInfo* reply, uint32_t mode)
{
    LocalDeviceInfoItem item;
    if (!reply || !FindInfoItem(key, mode, item))
        return false;
    switch (item.kind) {
    case LocalDeviceInfoItem::kKindNumber:
        reply->CompleteNumericProperty(item.number, item.key);
        break;
    case LocalDeviceInfoItem::kKindData:
        // An application data block travels as the bytes of the text.
        reply->CompleteTextProperty(ZVNS::UTF8String(static_cast<const char*>(item.data), item.data ? item.size : 0),
                                    item.key);
        break;
    default:
        reply->CompleteTextProperty(item.text, item.key);
        break;
    }
    return true;
}

// Resolves the mode to a single item. kInfoFirst starts at key 1. kInfoNext moves on from key,
// through built-in text keys, then built-in number keys, then properties in creation order. Keys
// at or above kInfoFirstPropertyLookupKey are otherwise looked up among the properties, but only
// in kInfoByKey mode.
bool CLocalDevice::FindInfoItem(uint16_t key, uint32_t mode, LocalDeviceInfoItem& item) const
{
    item = LocalDeviceInfoItem();
    const LocalDeviceProperty* property = nullptr;
    if (mode == kInfoFirst) {
        key = 1;
    } else if (mode == kInfoNext) {
        if (key >= kInfoFirstPropertyLookupKey) {
            const LocalDeviceProperty* at = FindProperty(key);
            // The current key is not a property, or it is the last one, so enumeration ends here.
            if (!at || !at->next)
                return false;
            property = at->next;
        } else if (key == kInfoLastNumberKey) {
            if (!m_properties)
                return false;
            property = m_properties;
        } else if (key == kInfoLastTextKey) {
            key = kInfoFirstNumberKey;
        } else if (IsBuiltInInfoKey(key)) {
            // Within either built-in range the next key is simply one higher; key 3 is followed by
            // key 4.
            ++key;
        } else {
            return false;
        }
    } else if (key >= kInfoFirstPropertyLookupKey) {
        if (mode != kInfoByKey || !(property = FindProperty(key)))
            return false;
    }
    if (property) {
        item.key = property->key;
        if (property->kind == LocalDeviceProperty::kKindText) {
            item.kind = LocalDeviceInfoItem::kKindText;
            item.text = property->text;
        } else {
            item.kind = LocalDeviceInfoItem::kKindData;
            item.data = property->data;
            item.size = property->size;
        }
        return true;
    }
    // Keys outside both built-in ranges give no item, as do keys in a range without a case in the
    // switch.
    if (!IsBuiltInInfoKey(key))
        return false;
    item.key = key;
    // The kind follows the range: keys up to kInfoLastTextKey are text, and higher built-in keys
    // are numbers.
    item.kind = key <= kInfoLastTextKey ? LocalDeviceInfoItem::kKindText : LocalDeviceInfoItem::kKindNumber;
    CVESKCore* core = m_core;
    switch (key) {
    case 1:
        item.text = core ? core->GetVersionText() : ZVNS::UTF8String();
        break;
    case 2: {
        // GetFullName takes the lock; this runs with it held already (it is recursive).
        item.text = const_cast<CLocalDevice*>(this)->GetFullName();
        break;
    }
    case 3:
        item.text = NameText(kNameCore);
        break;
    case 4:
        item.text = m_name;
        break;
    case 5:
        if (core) {
            // Six bytes, least significant first: four from m_zuzValue, then two from
            // m_zuzValueWord. They are appended as hex text.
            const uint8_t bytes[6] = {uint8_t(core->m_zuzValue), uint8_t(core->m_zuzValue >> 8),
                                      uint8_t(core->m_zuzValue >> 16), uint8_t(core->m_zuzValue >> 24),
                                      uint8_t(core->m_zuzValueWord), uint8_t(core->m_zuzValueWord >> 8)};
            item.text.AppendHexBytes(bytes);
        }
        break;
    case 6:
        item.text = ZVG::GetOSName();
        break;
    case 128:
        item.number = m_inputs.GetCount();
        break;
    case 129:
        item.number = m_outputs.GetCount();
        break;
    case 130:
        // The two totals differ only in the flag pair passed, the same counting call used by
        // HasDestinations.
        item.number = Output::TotalDestinations(const_cast<CPortCollection<Output>&>(m_outputs), true, false, true);
        break;
    case 131:
        item.number = Output::TotalDestinations(const_cast<CPortCollection<Output>&>(m_outputs), false, true, true);
        break;
    case 132:
        item.number = HasDestinations(true) ? 1 : 0;
        break;
    case 133:
        item.number = core ? core->m_zuzProtocolVersion : 0;
        break;
    case 134:
        item.number = kProtocolVersionCode;
        break;
    case 135:
        item.number = m_identityPolicy;
        break;
    default:
        return false;
    }
    return true;
}

// ---- signals ------------------------------------------------------------------------------------------

void CLocalDevice::ProcessSignal(uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                                 const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint,
                                 const ZVNS::DeviceID& sender)
{
    if (!m_core)
        return;
    // Answers go back to the sender as a targeted signal with empty text and a default endpoint. A
    // failed build or send is silently dropped.
    auto answer = [&](uint16_t answerCode, uint16_t a, uint16_t b, uint16_t c) {
        const uint16_t words[ZVG::CZVMessage_SM_Signal::kWordCount] = {answerCode, a, b, c, 0};
        ZVG::CPacket frame;
        if (frame.BuildSM_Signal(m_id, sender, m_core->GetGroups(), words, "", ZVNS::Endpoint()))
            m_core->SendFrame(frame);
    };
    // The codes handled in this switch return early, so application signal handlers never see
    // them.
    switch (code) {
    // Learn mode belongs to the controllers; never the application's handlers.
    case kSignalLearnCapture:
        CController::OnLearnCapture(this, p0, p1, p2, p3, text, sender);
        return;
    case kSignalLearnCancelled:
        CController::OnLearnCancelled(this);
        return;
    case kSignalConnectedDevicesQuery:
        m_core->AnswerConnectedDevicesQuery(this, sender, p0);
        return;
    case kSignalAcknowledgeAgain:
        m_core->GetFlowControl().MarkForSender(m_id);
        return;
    // p0 names an output; pipe indexes and unknown outputs get no answer. Bit 0x1 of p1 adds the
    // ordinary destination count and bit 0x2 adds the recording count. With p1 = 3, two
    // destinations and one recording destination, the answer carries 3. The sum wraps at 16 bits.
    case kSignalDestinationCountQuery: {
        Output* output = p0 & kPortIndexPipeBit ? nullptr : m_outputs.Get(p0);
        if (!output)
            return;
        uint16_t count = 0;
        if (p1 & 0x1)
            count = uint16_t(count + output->GetDestinationCount());
        if (p1 & 0x2)
            count = uint16_t(count + output->GetRecordingDestinationCount());
        answer(kSignalDestinationCountAnswer, p0, p1, count);
        return;
    }
    // At most one answer is sent: for the first output, in position order, that has an active
    // destination and shares a flag bit with p0. If no output matches, nothing is sent.
    case kSignalOutputSearch:
        for (uint32_t i = 0; i < m_outputs.GetCount(); ++i) {
            Output* output = m_outputs.GetAt(i);
            if (output && output->HasActiveDestination() && (output->GetFlags() & p0)) {
                answer(kSignalOutputSearchAnswer, p0, output->GetIndex(), 0);
                break;
            }
        }
        return;
    default:
        break;
    }
    // Snapshot completion codes reach the core only through the root device. They then continue to
    // the application handlers like any other code.
    if (code >= kSignalSnapshotSaveComplete && code <= kSignalSnapshotRestoreComplete && (m_flags & kDeviceFlagRoot))
        m_core->OnSnapshotSignal(code);
    // A handler that drops the device must not free it under this loop.
    const ZVG::CRefPtr<CLocalDevice> self(this);
    CallEachHandler(m_core->GetStatistics(), m_signalHandlers, [&](ZVNS::IBaseLocalDevice_SignalNotificationHandler* h) {
        h->OnSignal(this, code, p0, p1, p2, p3, text, endpoint, sender);
    });
}

// ---- sub-device kinds ---------------------------------------------------------------------------------

CLocalDevice* CLocalDevice::CreateMIDI2ZVSubDevice(uint16_t subIndex, bool option, uint32_t options,
                                                   const ZVNS::UTF8String* name)
{
    return CreateSubDeviceOfKind(kKindMIDI2ZVLocalDevice, subIndex, option, options, name);
}

CLocalDevice* CLocalDevice::CreateZV2MIDISubDevice(uint16_t subIndex, bool option, uint32_t options,
                                                   const ZVNS::UTF8String* name)
{
    return CreateSubDeviceOfKind(kKindZV2MIDILocalDevice, subIndex, option, options, name);
}

CLocalDevice* CLocalDevice::CreateHybridMIDISubDevice(uint16_t subIndex, bool option, uint32_t options,
                                                      const ZVNS::UTF8String* name)
{
    return CreateSubDeviceOfKind(kKindHybridMIDILocalDevice, subIndex, option, options, name);
}

CLocalDevice* CLocalDevice::CreateSharedDisplaySubDevice(uint16_t subIndex, bool option, uint32_t options,
                                                         const ZVNS::UTF8String* name)
{
    return CreateSubDeviceOfKind(kKindSharedDisplayLocalDevice, subIndex, option, options, name);
}

CLocalDevice* CLocalDevice::CreateSharedDisplayClientSubDevice(uint16_t subIndex, bool option, uint32_t options,
                                                               const ZVNS::UTF8String* name)
{
    return CreateSubDeviceOfKind(kKindSharedDisplayClientLocalDevice, subIndex, option, options, name);
}

// The VMIDI link kinds are always created without the option flag and with options 0.
CLocalDevice* CLocalDevice::CreateVMIDILinkInSubDevice(uint16_t subIndex, const ZVNS::UTF8String* name)
{
    return CreateSubDeviceOfKind(kKindVMIDILinkInLocalDevice, subIndex, false, 0, name);
}

CLocalDevice* CLocalDevice::CreateVMIDILinkOutSubDevice(uint16_t subIndex, const ZVNS::UTF8String* name)
{
    return CreateSubDeviceOfKind(kKindVMIDILinkOutLocalDevice, subIndex, false, 0, name);
}

CLocalDevice* CLocalDevice::CreateVMIDILinkInOutSubDevice(uint16_t subIndex, const ZVNS::UTF8String* name)
{
    return CreateSubDeviceOfKind(kKindVMIDILinkInOutLocalDevice, subIndex, false, 0, name);
}

// ---- aggregates, pending changes, watchers ----------------------------------------------------------------

void CLocalDevice::RecomputeAggregates()
{
    // Rebuilds the aggregates bottom-up: each sub-device is fully recomputed before its values are
    // merged in. The walk stops at the first empty slot. The caller must hold the lock, since the
    // core's port data is read.
    UpdateSubDeviceFlag();
    m_ownInputFlags = m_core ? m_core->CombinedInputFlags(this) : 0;
    m_allInputFlags = m_ownInputFlags;
    m_ownOutputFlags = m_core ? m_core->CombinedOutputFlags(this) : 0;
    m_allOutputFlags = m_ownOutputFlags;
    // kDeviceFlagPortOption is set only when the device is not kDeviceFlagProtocolToMIDI and some
    // own input or output flag carries the kDeviceFlagOption bit.
    if ((m_flags & kDeviceFlagProtocolToMIDI) || !((m_ownInputFlags | m_ownOutputFlags) & kDeviceFlagOption))
        m_flags &= ~kDeviceFlagPortOption;
    else
        m_flags |= kDeviceFlagPortOption;
    m_aggregateFlags = m_flags;
    for (uint32_t i = 0; i < m_subDevices.GetCount(); ++i) {
        CLocalDevice* sub = m_subDevices.Get(i);
        if (!sub)
            break;
        sub->RecomputeAggregates();
        // An optional sub-device still adds its aggregate flags, without the option bit. Its input
        // and output flags are left out of m_allInputFlags and m_allOutputFlags.
        if (sub->m_flags & kDeviceFlagOption) {
            m_aggregateFlags |= sub->m_aggregateFlags & ~kDeviceFlagOption;
        } else {
            m_aggregateFlags |= sub->m_aggregateFlags;
            m_allInputFlags |= sub->m_allInputFlags;
            m_allOutputFlags |= sub->m_allOutputFlags;
        }
    }
}

void CLocalDevice::ResetPeerTables()
{
    // Both peer tables shrink back to their empty size, dropping every known source and
    // destination.
    m_peerSources.Resize(CDeviceIDSourceCollection::kEmptySize);
    m_peerDestinations.Resize(CDeviceIDDestinationCollection::kEmptySize);
}

void CLocalDevice::MarkChanged(uint8_t bits)
{
    m_pendingChanges |= bits;
    // 0 means "no change waiting"; a change at time 0 is stamped 1 ms later.
    const uint32_t now = ZVG::GetMilliseconds32();
    // Each call restarts the stamp. A burst of changes is therefore reported only once, after
    // kChangeReportDelayMs have passed without a new change.
    m_changeStamp = now ? now : 1;
}

// Test-and-clear: reports whether any bit of mask was pending, and clears those bits whether or
// not any were set.
bool CLocalDevice::TakePendingChanges(uint8_t mask)
{
    const bool any = (m_pendingChanges & mask) != 0;
    m_pendingChanges &= uint8_t(~mask);
    return any;
}

namespace {

// Watch-mask bit a watcher must hold to receive a notice.
uint16_t NoticeMaskBit(uint32_t notice)
{
    // Maps a notice number to a watch-mask bit. Notice numbers past the end of the table get 0.
    static constexpr uint16_t kBits[] = {0x01, 0x01, 0x02, 0x04, 0x08, 0x10};
    return notice < sizeof(kBits) / sizeof(kBits[0]) ? kBits[notice] : 0;
}

} // namespace

// Sends one frame, addressed to every watcher whose mask holds the notice's bit. Nothing is sent
// without a core, without watchers, when building the destination list fails, or when no watcher
// matches.
void CLocalDevice::SendWatcherNotice(uint32_t notice, uint16_t p1, uint16_t p2)
{
    if (!m_core || m_watchers.GetCount() == 0)
        return;
    ZVG::CPacket frame;
    if (m_watchers.BuildWatcherList(frame, m_core->GetGroups(), ZVNS::Endpoint(m_id, 0), NoticeMaskBit(notice)) !=
        kResultOK)
        return; // too many watchers for one frame: dropped
    if (frame.GetDestinations().GetCount() == 0)
        return;
    // The notice goes out as a change-notice signal: notice number, p1, p2 and a trailing 0.
    const uint16_t words[ZVG::CZVMessage_SM_Signal::kWordCount] = {kSignalChangeNotice, uint16_t(notice), p1, p2, 0};
    if (frame.AddSM_Signal(words, "", ZVNS::Endpoint()))
        m_core->SendFrame(frame);
}

void CLocalDevice::SendChangeNotice(uint32_t notice, uint16_t p1, uint16_t p2)
{
    // The core hears of the change before the device's watchers do.
    if (m_core)
        m_core->SendCoreChangeNotice(this, notice, p1, p2);
    SendWatcherNotice(notice, p1, p2);
}

void CLocalDevice::AgeWatchers(uint32_t nowMs)
{
    // Ageing runs at most once per kWatcherAgeingPeriodMs. Each run restarts the period from
    // nowMs.
    if (ZVG::ElapsedMs32(nowMs, m_stamps[kStampWatchers]) < kWatcherAgeingPeriodMs)
        return;
    m_stamps[kStampWatchers] = nowMs;
    // Expired entries are popped until one comes back with a null device or the table is empty.
    // The loop body is empty because PopExpired does all the work.
    while (m_watchers.GetCount() > 0 && !m_watchers.PopExpired().device.IsNull()) {
    }
    m_watchers.Age();
}

// ---- reachability -----------------------------------------------------------------------------------------

bool CLocalDevice::OnPeerReachable(const ZVNS::DeviceID& device, bool force)
{
    // Returns whether this peer's reachability changed. With force set, the pending mark and the
    // core's port update happen even without a change.
    const bool changed = m_peerDestinations.MarkReachable(device);
    if (changed || force) {
        MarkChanged(kPendingDestinations);
        if (m_core)
            m_core->PortsDeviceReachable(this, device, force);
    }
    return changed;
}

// The inputs drop the lost device even when its probing state did not change.
bool CLocalDevice::OnPeerProbing(const ZVNS::DeviceID& device, bool lost)
{
    const bool changed = m_peerDestinations.MarkProbing(device);
    if (changed) {
        MarkChanged(kPendingDestinations);
        if (m_core)
            m_core->PortsDeviceProbing(this, device);
    }
    if (lost && m_core)
        m_core->InputsExpireDevice(this, device);
    return changed;
}

// ---- periodic work ------------------------------------------------------------------------------------------

void CLocalDevice::RunChangeStep(uint32_t nowMs)
{
    // Reports only once the stamp is more than kChangeReportDelayMs old. With the stamp at 1000, a
    // tick at 1000 plus the delay does nothing, and the first tick after that reports. Clearing
    // the stamp first means a change marked during the reports starts a new delay.
    if (m_changeStamp == 0 || ZVG::ElapsedMs32(nowMs, m_changeStamp) <= kChangeReportDelayMs)
        return;
    m_changeStamp = 0;
    if (TakePendingChanges(kPendingDestinations) && m_core)
        SendChangeNotice(kWatcherNoticeDestinations, m_core->TotalOutputDestinations(this), 0);
    if (TakePendingChanges(kPendingSources) && m_core)
        SendChangeNotice(kWatcherNoticeSources, m_core->TotalInputSources(this), 0);
    if (TakePendingChanges(kPendingControllers) && m_core)
        m_core->ReportOutputControllerChanges(this);
}

// Runs the device's periodic steps in a fixed order. Each timed step has its own stamp and
// restarts its period when it runs. The return value comes from the pending-announce step. Without
// a core it returns false at once.
bool CLocalDevice::Tick(uint32_t nowMs)
{
    if (!m_core)
        return false;
    CEngineStatistics& stats = m_core->GetStatistics();
    // A handler called from a step may drop the device.
    const ZVG::CRefPtr<CLocalDevice> self(this);
    {
        CPerfScope timing(stats.jobs[CEngineStatistics::kJobDeviceStep1]);
        AgeWatchers(nowMs);
    }
    // Learning is refreshed only when the learn stamp is more than kLearnRefreshPeriodMs old.
    if (ZVG::ElapsedMs32(nowMs, m_stamps[kStampLearn]) > kLearnRefreshPeriodMs) {
        m_stamps[kStampLearn] = nowMs;
        CPerfScope timing(stats.jobs[CEngineStatistics::kJobDeviceStep2]);
        m_core->RefreshDeviceLearning(this);
    }
    {
        CPerfScope timing(stats.jobs[CEngineStatistics::kJobDeviceStep3]);
        RunChangeStep(nowMs);
    }
    if (ZVG::ElapsedMs32(nowMs, m_stamps[kStampOutputs]) > kOutputMaintenancePeriodMs) {
        m_stamps[kStampOutputs] = nowMs;
        CPerfScope timing(stats.jobs[CEngineStatistics::kJobDeviceStep4]);
        if (m_pendingChanges & kPendingMaintenance)
            m_core->SweepOutputs(this);
    }
    if (ZVG::ElapsedMs32(nowMs, m_stamps[kStampInputs]) > kInputMaintenancePeriodMs) {
        m_stamps[kStampInputs] = nowMs;
        CPerfScope timing(stats.jobs[CEngineStatistics::kJobDeviceStep5]);
        m_core->SweepInputs(this);
    }
    if (ZVG::ElapsedMs32(nowMs, m_stamps[kStampPipes]) > kPipeMaintenancePeriodMs) {
        m_stamps[kStampPipes] = nowMs;
        CPerfScope timing(stats.jobs[CEngineStatistics::kJobDeviceStep6]);
        if (m_pendingChanges & kPendingMaintenance)
            m_core->SweepPipes(this);
    }
    {
        // Steps 7 and 8 share the last slot.
        CPerfScope timing(stats.jobs[CEngineStatistics::kJobDeviceStep7]);
        // The keep-alive and probe cycles of the peer destinations take their own two stamps.
        m_peerDestinations.RunCycles(nowMs, m_stamps[kStampKeepAlive], m_stamps[kStampProbe]);
    }
    // Announces held back for spacing go out here; while any wait the device asks for the busy tick.
    return Output::ForEachRunPendingAnnounce(GetOutputs(), ZVG::GetMicroseconds());
}
