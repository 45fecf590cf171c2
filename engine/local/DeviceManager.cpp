/*
 * Owns the local devices: a tree keyed by device identity holds one reference per device, and
 * creation, re-keying and removal all go through that tree. A separate intrusive live list follows
 * every constructed device, even after it leaves the tree, so that a destroyed device can clear
 * the parent and top pointers of others. Peer events (reachable, probing, identity changed) are
 * fanned out to every device through ForEachHeldDevice, which holds each device while it works.
 * The core reaches devices only through raw references taken and given back here.
 */
#include "engine/local/DeviceManager.h"

#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/local/Pipe.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "protocol/runtime/Clock.h"
#include "protocol/runtime/RTAATree.h"
#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/Packet.h"

struct CDeviceManager::DeviceTree : ZVG::CRTAATree<CLocalDevice, LocalDeviceTreeTraits> {};

namespace {
// The serial at which ResolveNewIdentity stops searching, rather than wrap to 0.
constexpr uint32_t kLastSerial = 0xFFFFFFFFu;
// The width of one quarter of the 64-bit time that RootSerial folds together.
constexpr uint32_t kQuarterBits = 16;
} // namespace

CDeviceManager::CDeviceManager(CVESKCore* core, IRootDeviceInputHandler* rootHandler)
    : m_devices(std::make_unique<DeviceTree>()), m_core(core), m_rootHandler(rootHandler)
{
}

CDeviceManager::~CDeviceManager()
{
    // Devices still alive here (only when the core is torn down without its trash can) keep no
    // pointer back to this manager.
    for (CLocalDevice* d = m_live; d; d = d->m_liveNext)
        d->m_manager = nullptr;
    m_devices->Reset();
}

CLocalDevice* CDeviceManager::FindLocalDevice(const ZVNS::DeviceID& id) const { return m_devices->Find(id); }

CLocalDevice* CDeviceManager::GetFirstDevice() const { return m_devices->First(); }

CLocalDevice* CDeviceManager::GetNextDevice(CLocalDevice* device) { return DeviceTree::Next(device); }

uint32_t CDeviceManager::GetDeviceCount() const { return m_devices->GetCount(); }

// The core sees the device class only declared, so references cross the device table as raw
// counts: taken here, given back through GiveBackDevice.
CLocalDevice* CDeviceManager::TakeDevice(const ZVNS::DeviceID& id) const
{
    CLocalDevice* device = m_devices->Find(id);
    if (device)
        device->AddRef();
    return device;
}

// Appends to whatever the vector already holds. Each device pushed carries one reference, which
// the caller gives back with GiveBackDevice.
void CDeviceManager::TakeAllDevices(std::vector<CLocalDevice*>& devices) const
{
    for (CLocalDevice* d = m_devices->First(); d; d = DeviceTree::Next(d)) {
        d->AddRef();
        devices.push_back(d);
    }
}

bool CDeviceManager::Contains(const CLocalDevice* device) const
{
    // Compares the object found under the identity with the pointer itself. A device taken out of
    // the tree, or another object with the same identity, answers false.
    return device && m_devices->Find(device->GetID()) == device;
}

CVESKObject* CDeviceManager::ObjectOf(CLocalDevice* device) const { return device; }

const CVESKObject* CDeviceManager::ObjectOf(const CLocalDevice* device) const { return device; }

const ZVNS::DeviceID& CDeviceManager::IdentityOf(const CLocalDevice* device) const { return device->GetID(); }

CLocalDevice* CDeviceManager::ParentOf(const CLocalDevice* device) const { return device->GetParent(); }

CLocalDevice* CDeviceManager::TopOf(const CLocalDevice* device) const { return device->GetTop(); }

bool CDeviceManager::HasFixedIdentity(const CLocalDevice* device) const
{
    return device->GetIdentityPolicy() == kIdentityPolicyFixed;
}

ZVNS::UTF8String CDeviceManager::DeclaredNameOf(CLocalDevice* device) const
{
    return device->GetNameText(CLocalDevice::kNameDisplay);
}

void CDeviceManager::GetPropertyWords(const CLocalDevice* device, uint32_t (&words)[kPropertyWords]) const
{
    words[0] = device->GetOptions();
    words[1] = device->GetFlags();
    words[2] = device->GetOwnInputFlags();
    words[3] = device->GetOwnOutputFlags();
    words[4] = device->GetAggregateFlags();
    words[5] = device->GetAllInputFlags();
    words[6] = device->GetAllOutputFlags();
}

void CDeviceManager::NotifyDeviceEvent(CLocalDevice* device, uint32_t event) const
{
    device->NotifyDeviceEvent(event);
}

CLocalDevice* CDeviceManager::FindDeviceOfObject(CVESKObject* object) const
{
    // Answers null when the object has no owner, when the owner is not a local device, or when
    // that device is no longer this tree's entry.
    auto* device = object ? dynamic_cast<CLocalDevice*>(object->GetOwner()) : nullptr;
    return device && m_devices->Find(device->GetID()) == device ? device : nullptr;
}

void CDeviceManager::GiveBackDevice(CLocalDevice* device) const
{
    if (device)
        device->Release();
}

LocalDeviceFactory CDeviceManager::GetFactory(uint16_t kind) const
{
    return m_core ? m_core->GetLocalDeviceFactory(kind) : nullptr;
}

uint32_t CDeviceManager::CreationFlags(uint32_t options)
{
    // Only the creation bits of the options are looked at. Zero creation bits select the 20000
    // flag, and any combination other than the two named values gives no flag.
    switch (options & kOptionsCreationMask) {
    case 0:
        return kDeviceFlagCreation20000;
    case kOptionsCreation10000:
        return kDeviceFlagCreation10000;
    case kOptionsCreation8000:
        return kDeviceFlagCreation8000;
    default:
        return 0;
    }
}

uint32_t CDeviceManager::RootSerial(uint64_t t)
{
    // XORs the four 16-bit quarters of the time. For example, t 0x0001000200030004 gives a low
    // half of 4^3^2^1 = 4 and a high half of 3^2^1 = 0, so the result is 0x00000004 before the
    // mask.
    const uint64_t folded = (t >> (3 * kQuarterBits)) ^ (t >> (2 * kQuarterBits)) ^ (t >> kQuarterBits) ^ t;
    return uint32_t(folded) & kRootSerialMask;
}

uint32_t CDeviceManager::EffectiveOptions(uint32_t options) const
{
    // The flow-control option is added whenever the core's flow-control window is non-zero,
    // whatever the caller asked for.
    if (m_core && m_core->GetFlowControl().GetWindow() != 0)
        options |= kOptionsFlowControl;
    return options;
}

bool CDeviceManager::ResolveNewIdentity(ZVNS::DeviceID& id, uint32_t identityPolicy)
{
    if (!m_devices->Find(id))
        return true;
    // A fixed identity is never changed: the conflict is reported and creation fails.
    if (identityPolicy == kIdentityPolicyFixed) {
        m_core->NotifyNetwork(ZVNS::CNT_LocalFixedDuplicateConflict, ZVNS::Endpoint());
        return false;
    }
    ZVNS::DeviceID candidate = id;
    // The serial steps upwards to the first identity not in the tree. For example, if serial 7 is
    // taken and so is 8, the device gets 9.
    do {
        if (candidate.serial == kLastSerial)
            return false; // the serial would wrap
        ++candidate.serial;
    } while (m_devices->Find(candidate));
    id = candidate;
    m_core->NotifyNetwork(ZVNS::CNT_LocalDuplicateChanged, ZVNS::Endpoint());
    return true;
}

CLocalDevice* CDeviceManager::Insert(ZVG::CRefPtr<CLocalDevice> device)
{
    if (!device || !m_devices->Insert(device.Get()))
        return nullptr;
    // m_inTree, together with a Find that answers this object, is what Unlink, TakeOut and the
    // removal paths treat as "held by the tree".
    device->m_inTree = true;
    // The tree holds the reference from here on; TakeOut gives it back.
    return device.Detach();
}

CLocalDevice* CDeviceManager::CreateDevice(uint16_t kind, uint16_t minor, uint32_t serial, uint32_t identityPolicy,
                                           uint32_t flags, uint32_t options, const ZVNS::UTF8String& name)
{
    const LocalDeviceFactory factory = GetFactory(kind);
    if (!factory)
        return nullptr;
    // The identity is built from the core's major and sub-index 0. The factory receives the minor
    // and serial after any duplicate resolution.
    ZVNS::DeviceID id(m_core->m_deviceMajor, minor, serial, 0);
    if (!ResolveNewIdentity(id, identityPolicy))
        return nullptr;
    // The creation flags are derived from the caller's options before the flow-control bit is
    // added.
    flags |= CreationFlags(options);
    options = EffectiveOptions(options);
    return Insert(ZVG::CRefPtr<CLocalDevice>::Adopt(
        factory(*this, id.minor, id.serial, 0, identityPolicy, flags, options, name)));
}

CLocalDevice* CDeviceManager::CreateSubDevice(uint16_t kind, CLocalDevice* parent, uint16_t subIndex, uint32_t flags,
                                              uint32_t options, const ZVNS::UTF8String* name)
{
    const LocalDeviceFactory factory = GetFactory(kind);
    if (!factory || !parent)
        return nullptr;
    const ZVNS::DeviceID& parentId = parent->m_id;
    // A sub-device shares its parent's minor and serial and differs only in sub-index, so an
    // existing identity with that sub-index refuses the creation.
    if (m_devices->Find(ZVNS::DeviceID(parentId.major, parentId.minor, parentId.serial, subIndex)))
        return nullptr;
    flags |= CreationFlags(options);
    options = EffectiveOptions(options);
    const ZVNS::UTF8String& childName = name ? *name : parent->m_name;
    auto device = ZVG::CRefPtr<CLocalDevice>::Adopt(factory(*this, parentId.minor, parentId.serial, subIndex,
                                                            parent->m_identityPolicy, flags, options, childName));
    if (!device)
        return nullptr;
    // The family must be set before the device enters the tree. A parent with no top is itself the
    // top, so a child of the root gets the root as top, and so does a grandchild.
    device->SetFamily(parent, parent->m_top ? parent->m_top : parent);
    return Insert(std::move(device));
}

CLocalDevice* CDeviceManager::CreateRootDevice()
{
    // The serial comes from the microsecond clock through RootSerial. No duplicate check is made
    // for the root.
    const uint32_t serial = RootSerial(ZVG::GetMicroseconds());
    return Insert(ZVG::CRefPtr<CLocalDevice>::Adopt(BaseLocalDevice::Create(
        *this, kRootMinor, serial, 0, kRootIdentityPolicy, kRootFlags, 0, ZVNS::UTF8String(kRootName))));
}

void CDeviceManager::Unlink(CLocalDevice* device)
{
    // The tree entry is removed only when it is this object. The reference count is not touched
    // here.
    if (device->m_inTree && m_devices->Find(device->m_id) == device)
        m_devices->Remove(device->m_id);
    device->m_inTree = false;
    // The pass cursor and the root handler must not keep pointing at a device that has left the
    // tree.
    if (m_passCursor == device)
        m_passCursor = nullptr;
    if (m_rootHandler && m_rootHandler->GetRootDevice() == device)
        m_rootHandler->ForgetRootDevice();
}

ZVG::CRefPtr<CLocalDevice> CDeviceManager::TakeOut(CLocalDevice* device)
{
    // Membership is read before Unlink clears it. The tree's reference is adopted only if it was
    // really held, so it is given back exactly once.
    const bool inTree = device->m_inTree && m_devices->Find(device->m_id) == device;
    Unlink(device);
    return inTree ? ZVG::CRefPtr<CLocalDevice>::Adopt(device) : ZVG::CRefPtr<CLocalDevice>();
}

void CDeviceManager::RemoveDevice(CLocalDevice* device)
{
    // Only a device of this tree: a second removal must not drop the tree's reference again.
    if (!device || !device->m_inTree || m_devices->Find(device->m_id) != device)
        return;

    // The removal message goes out only over a connected link; the removal itself goes on either
    // way.
    ZVG::IMessageLinkVESK* link = m_core->GetMessageLink();
    if (link && link->IsConnected()) {
        ZVG::CPacket frame;
        if (frame.BuildLM_DeviceRemoved(device->m_id))
            m_core->SendFrame(frame);
    }

    // Deepest first: each sub-device leaves this array as it is removed.
    while (CLocalDevice* child = device->m_subDevices.Get(0)) {
        RemoveDevice(child);
        // If the child is still first, the recursive call returned early because the child was not
        // in the tree. It is dropped from the array here, or the loop would never end.
        if (device->m_subDevices.Get(0) == child) {
            // Not one of this tree's devices any more: only forget it.
            device->m_subDevices.Remove(child);
            child->m_parent = nullptr;
        }
    }

    if (CLocalDevice* parent = device->m_parent) {
        parent->m_subDevices.Remove(device);
        device->m_parent = nullptr;
    }
    // Sub-devices may have been removed as well, so the pass starts over whatever the cursor
    // pointed at.
    m_passCursor = nullptr;
    // held keeps the tree's reference until the end of the function, where it is given up.
    const ZVG::CRefPtr<CLocalDevice> held = TakeOut(device);
}

// Like RemoveDevice, but no removal message is sent and the sub-devices stay where they are.
void CDeviceManager::DiscardDevice(CLocalDevice* device)
{
    if (!device || !device->m_inTree || m_devices->Find(device->m_id) != device)
        return;
    if (CLocalDevice* parent = device->m_parent) {
        parent->m_subDevices.Remove(device);
        device->m_parent = nullptr;
    }
    const ZVG::CRefPtr<CLocalDevice> held = TakeOut(device);
}

void CDeviceManager::RemoveAll()
{
    while (CLocalDevice* device = m_devices->First()) {
        // TakeOut takes the device out of the tree, so First moves on and the loop ends. held
        // keeps the device alive while its resources are released.
        const ZVG::CRefPtr<CLocalDevice> held = TakeOut(device);
        device->ReleaseResources();
    }
    m_devices->Reset();
    m_passCursor = nullptr;
}

void CDeviceManager::RequestFlush()
{
    // The flag is consumed once by TakeFlushRequest; the worker is woken to see it.
    m_flush = true;
    m_core->WakeWorker();
}

bool CDeviceManager::TakeFlushRequest()
{
    const bool flush = m_flush;
    m_flush = false;
    return flush;
}

void CDeviceManager::OnDeviceConstructed(CLocalDevice* device)
{
    // New devices go at the head of the live list, whether or not they ever enter the tree.
    device->m_liveNext = m_live;
    device->m_livePrevious = nullptr;
    if (m_live)
        m_live->m_livePrevious = device;
    m_live = device;
}

void CDeviceManager::OnDeviceDestroyed(CLocalDevice* device)
{
    Unlink(device);
    if (CLocalDevice* parent = device->m_parent)
        parent->m_subDevices.Remove(device);
    // Devices kept alive by their application may outlive their parent or top device.
    for (CLocalDevice* d = m_live; d; d = d->m_liveNext) {
        if (d->m_parent == device)
            d->m_parent = nullptr;
        if (d->m_top == device)
            d->m_top = nullptr;
    }
    if (device->m_livePrevious)
        device->m_livePrevious->m_liveNext = device->m_liveNext;
    else if (m_live == device)
        m_live = device->m_liveNext;
    if (device->m_liveNext)
        device->m_liveNext->m_livePrevious = device->m_livePrevious;
    device->m_livePrevious = device->m_liveNext = nullptr;
}

namespace {

// Clamps to 16 bits, so 70000 is reported as 0xFFFF.
uint16_t Saturated(uint32_t value) { return value > 0xFFFF ? uint16_t(0xFFFF) : uint16_t(value); }

} // namespace

const uint16_t* CDeviceManager::GetStatistics()
{
    enum { kDevices, kInputs, kOutputs, kDestinations, kLargestDestinations };
    uint32_t inputs = 0;
    uint32_t outputs = 0;
    uint32_t destinations = 0;
    for (CLocalDevice* device = GetFirstDevice(); device; device = GetNextDevice(device)) {
        // The core lock is held for each device's counts in turn.
        CVESKCoreLock lock(*m_core);
        inputs += device->GetInputCount();
        outputs += device->GetOutputCount();
        destinations += Output::TotalDestinations(device->GetOutputs(), true, true, false);
    }
    m_statistics[kDevices] = Saturated(GetDeviceCount());
    m_statistics[kInputs] = Saturated(inputs);
    m_statistics[kOutputs] = Saturated(outputs);
    m_statistics[kDestinations] = Saturated(destinations);
    // The largest destination count is kept across calls as a high-water mark. The answered array
    // belongs to the manager and changes with the next call.
    if (m_statistics[kDestinations] > m_statistics[kLargestDestinations])
        m_statistics[kLargestDestinations] = m_statistics[kDestinations];
    return m_statistics;
}

void CDeviceManager::NotifyListChanged(CSelectorItemList* list, uint16_t item)
{
    for (CLocalDevice* device = GetFirstDevice(); device; device = GetNextDevice(device))
        m_core->NotifyInputsListChanged(device, list, item);
}

void CDeviceManager::NotifyIndexListChanged(CIndexList* list)
{
    for (CLocalDevice* device = GetFirstDevice(); device; device = GetNextDevice(device))
        m_core->NotifyInputsIndexListChanged(device, list);
}

bool CDeviceManager::ChangeSerial(CLocalDevice* device, uint32_t serial)
{
    if (!device || !device->m_inTree || m_devices->Find(device->m_id) != device)
        return false;
    const ZVNS::DeviceID previous = device->m_id;
    ZVNS::DeviceID next = previous;
    next.serial = serial;
    // The same serial answers true without touching the tree; a serial already taken by another
    // device answers false.
    if (next == previous)
        return true;
    if (m_devices->Find(next))
        return false;
    m_devices->Remove(previous);
    device->m_id = next;
    // The identity is the tree key, so the device has to be taken out before its identity changes,
    // and inserted again under the new one.
    if (!m_devices->Insert(device)) {
        // The tree refused the new key: the device goes back under its old one.
        device->m_id = previous;
        m_devices->Insert(device);
        return false;
    }
    // The pass walks the tree in key order; it starts over rather than jump.
    m_passCursor = nullptr;
    return true;
}

// ---- a device's own work ----------------------------------------------------------------------

void CDeviceManager::RecomputeAggregates(CLocalDevice* device) { device->RecomputeAggregates(); }

void CDeviceManager::ResetPeerTables(CLocalDevice* device) { device->ResetPeerTables(); }

bool CDeviceManager::TickDevice(CLocalDevice* device, uint32_t nowMs) { return device->Tick(nowMs); }

bool CDeviceManager::TakePendingChanges(CLocalDevice* device, uint8_t mask)
{
    return device->TakePendingChanges(mask);
}

template <class F>
void CDeviceManager::ForEachHeldDevice(F f)
{
    // Bounded by the device count: a device removed on the way cannot make the walk go round.
    const uint32_t count = GetDeviceCount();
    CLocalDevice* device = GetFirstDevice();
    for (uint32_t visited = 0; device && visited < count; ++visited) {
        // The device is held while f runs, so f may remove it from the tree without destroying it.
        const ZVG::CRefPtr<CLocalDevice> held(device);
        f(device);
        // When f has taken the device out of the tree, the walk ends there and the devices after
        // it are not visited.
        device = Contains(device) ? GetNextDevice(device) : nullptr;
    }
}

void CDeviceManager::MarkPeerReachable(const ZVNS::DeviceID& peer, bool force)
{
    ForEachHeldDevice([&](CLocalDevice* d) { d->OnPeerReachable(peer, force); });
}

void CDeviceManager::MarkPeerForProbe(const ZVNS::DeviceID& peer, bool lost)
{
    ForEachHeldDevice([&](CLocalDevice* d) { d->OnPeerProbing(peer, lost); });
}

void CDeviceManager::PeerIdentityChanged(const ZVNS::DeviceID& previous, const ZVNS::DeviceID& identity)
{
    // Only a new serial can be carried over to the destinations; any other change is a new device.
    if (previous.major != identity.major || previous.minor != identity.minor || previous.serial == identity.serial)
        return;
    // For example, previous {M,m,5,s} and identity {M,m,9,s} move every output and pipe
    // destination of that device to serial 9. The sub-indices are not compared.
    ForEachHeldDevice([&](CLocalDevice* d) {
        Output::ForEachDeviceIdentityChanged(d->GetOutputs(), previous, identity.serial);
        Pipe::ForEachDeviceIdentityChanged(d->GetPipes(), previous, identity.serial);
    });
}

// The core knows its device table by its interface; the floors that know the manager's class reach
// it here. The engine's sections make the table as a CDeviceManager and nothing else.
CDeviceManager* CVESKCore::GetDeviceManager() { return static_cast<CDeviceManager*>(GetDeviceTable()); }
