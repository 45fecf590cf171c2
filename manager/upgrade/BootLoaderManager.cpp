/*
 * Keeps one reference-counted remote device per device address in a tree keyed by that address.
 * The tree is fed by payloads that the client delivers to OnFrame and aged by OnThreadTimeout on
 * the manager's thread. OnFrame parses each payload and either passes it to the matching device's
 * state machine or creates a device from an announcement. A device answers data requests with
 * blocks cut from the firmware given to StartUpgrade. The manager and every device share one
 * CDeviceList, whose lock guards the tree, each device's state and the manager pointer; the
 * manager's destructor clears that pointer, so later device calls fail instead of sending.
 */
#include "manager/upgrade/BootLoaderManager.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "protocol/runtime/Clock.h"
#include "protocol/wire/WireCodec.h"

namespace ZVBLM {

// Packs the address bytes most significant first, so ascending keys are ascending addresses; for
// example, address 00 11 22 33 44 55 gives key 0x001122334455.
uint64_t DeviceKey(const uint8_t* address)
{
    uint64_t key = 0;
    for (size_t i = 0; i < kDeviceAddressSize; ++i)
        key = (key << 8) | address[i];
    return key;
}

bool FirmwareFits(const CFirmware& firmware, const SBootLoaderIdentity& device)
{
    const bool sameMask = firmware.GetImageMask() == device.imageMask;
    // A device that has never been programmed says nothing of itself but its slots.
    if (device.protocolVersion == 0 && device.vendorID == 0 && sameMask)
        return true;
    // Otherwise vendor, model and slot mask must all match; revision and protocol version are
    // never compared, so an older or newer image passes.
    if (firmware.GetVendorID() == device.vendorID && firmware.GetModelID() == device.modelID && sameMask)
        return true;
    // Vendor 1's images fit any slot layout of their own model, never another model.
    return firmware.GetVendorID() == 1 && firmware.GetModelID() == device.modelID;
}

// Adds the full lengths of every slot before this one to the bytes reached in this slot, then
// divides by the total. Example: slots of 1000 and 3000 bytes with a total of 4000, and a 512-byte
// block at offset 1024 of slot 1, give min(1536, 3000) = 1536, then (1000 + 1536) * 100 / 4000 =
// 63.
uint32_t UpgradeProgress(const CFirmware& firmware, size_t slot, uint32_t offset, uint32_t n)
{
    const uint64_t total = firmware.GetTotalPayloadLength();
    // An empty image counts as complete, which also keeps the division below from dividing by
    // zero.
    if (total == 0)
        return 100;
    // A request past the end of its slot has sent no more than the whole slot.
    uint64_t sent = std::min<uint64_t>(uint64_t(offset) + n, slot < kMaxImageSlots ? firmware.GetSlot(slot).length : 0);
    for (size_t k = 0; k < slot && k < kMaxImageSlots; ++k)
        sent += firmware.GetSlot(k).length;
    return uint32_t(sent * 100 / total);
}

// Past the null check, *firmware is null on every failure; on success Detach hands the adopted
// reference to the caller.
EFirmwareLoadResult CreateFirmware(CFirmware** firmware, const uint8_t* image, size_t size)
{
    if (!firmware)
        return kFirmwareInvalidImage;
    *firmware = nullptr;
    // A failed nothrow new yields null here, answered with kFirmwareOutOfMemory instead of an
    // exception.
    auto loaded = ZVG::CRefPtr<CFirmware>::Adopt(new (std::nothrow) CFirmware());
    if (!loaded)
        return kFirmwareOutOfMemory;
    const EFirmwareLoadResult result = loaded->LoadImage(image, size);
    // Returning lets loaded release the object that failed to load.
    if (result != kFirmwareLoadOk)
        return result;
    *firmware = loaded.Detach();
    return kFirmwareLoadOk;
}

// The manager starts with the single reference its count is initialised to; neither its thread nor
// its client runs until Start.
IBootLoaderManager* CreateBootLoaderManager(IBootLoaderManagerHandler* handler, uint16_t port)
{
    return new CBootLoaderManager(handler, port);
}

// The tree links devices through their embedded node and orders them by the address key.
ZVG::CRTAANode<CRemoteDevice>& CRemoteDeviceTreeTraits::Node(CRemoteDevice& device) { return device.m_node; }
uint64_t CRemoteDeviceTreeTraits::KeyOf(const CRemoteDevice& device) { return device.m_key; }

// ---- CRemoteDevice -------------------------------------------------------------------------

CRemoteDevice::CRemoteDevice(std::shared_ptr<CDeviceList> list, const uint8_t* address)
    : m_list(std::move(list)), m_key(DeviceKey(address))
{
    std::memcpy(m_address, address, kDeviceAddressSize);
}

CRemoteDevice::~CRemoteDevice() = default;

uint32_t CRemoteDevice::AddRef() { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t CRemoteDevice::Release()
{
    // acq_rel makes every earlier use of the device visible to the thread that drops the last
    // reference and deletes it.
    const uint32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        {
            // The tree links through m_node, so the device leaves the tree under the list lock
            // before it is freed; m_list keeps that lock alive even after the manager is gone.
            ZVG::CNamedMutexLock lock(m_list->lock);
            if (m_inList) {
                m_list->tree.Remove(m_key);
                m_inList = false;
            }
        }
        delete this;
    }
    return left;
}

// Changed under the same lock under which Report reads m_handler, so each event goes wholly to
// either the old or the new handler.
IRemoteDeviceHandler* CRemoteDevice::SetHandler(IRemoteDeviceHandler* handler)
{
    ZVG::CNamedMutexLock lock(m_list->lock);
    IRemoteDeviceHandler* previous = m_handler;
    m_handler = handler;
    return previous;
}

// Returns by value, so the copy is made while the lock is held.
template <typename T>
T CRemoteDevice::ReadLocked(const T& field)
{
    ZVG::CNamedMutexLock lock(m_list->lock);
    return field;
}

int CRemoteDevice::GetState() { return ReadLocked(m_state); }
uint16_t CRemoteDevice::GetProtocolVersion() { return ReadLocked(m_identity.protocolVersion); }
uint16_t CRemoteDevice::GetVendorID() { return ReadLocked(m_identity.vendorID); }
uint16_t CRemoteDevice::GetModelID() { return ReadLocked(m_identity.modelID); }
uint16_t CRemoteDevice::GetRevision() { return ReadLocked(m_identity.revision); }
uint32_t CRemoteDevice::GetImageMask() { return ReadLocked(m_identity.imageMask); }

// Returns the buffer itself without the lock; each announcement and each successful upgrade
// rewrite its contents.
const char* CRemoteDevice::GetName() { return m_name; }

// Only a device waiting in its boot loader whose identity the firmware fits can start. m_firmware
// then keeps the image for answering data requests.
bool CRemoteDevice::StartUpgrade(CFirmware* firmware)
{
    ZVG::CNamedMutexLock lock(m_list->lock);
    CBootLoaderManager* manager = m_list->manager;
    if (!firmware || !manager || m_state != kDeviceStateBootLoaderReady || !FirmwareFits(*firmware, m_identity))
        return false;
    m_state = kDeviceStateUpgrading;
    // Restarts the silence clock, so the upgrade time-out counts from the start request.
    m_lastHeard = ZVG::GetMilliseconds32();
    m_firmware.Reset(firmware);
    uint8_t payload[kMaxBuiltPayloadSize];
    // A size of 0 (buffer too small) makes SendTo refuse, so StartUpgrade answers false.
    const size_t size = BuildUpgradeStartPayload(payload, sizeof payload, *firmware);
    // The state stays "upgrading" when the send fails: the upgrade time-out ends it.
    return manager->SendTo(payload, size, m_address);
}

// Only a device running its application is asked. The state is left as it is: the boot-loader
// announcement that follows moves it to ready and reports kDeviceEventEnteredBootLoader.
bool CRemoteDevice::EnterBootLoader()
{
    ZVG::CNamedMutexLock lock(m_list->lock);
    CBootLoaderManager* manager = m_list->manager;
    if (!manager || m_state != kDeviceStateNormal)
        return false;
    uint8_t payload[kPayloadHeaderSize];
    const size_t size = BuildEnterBootLoaderPayload(payload, sizeof payload, m_identity);
    return manager->SendTo(payload, size, m_address);
}

void CRemoteDevice::Report(int event, uint32_t value)
{
    // With no handler the event is dropped; nothing is queued for a later handler.
    if (m_handler)
        m_handler->OnDeviceEvent(this, event, value);
}

// Copies identity, word blocks and name from fixed body offsets; ParseBootLoaderPayload has
// already required the body to be kAnnouncementBodySize long.
void CRemoteDevice::TakeAnnouncement(const SBootLoaderPayload& payload)
{
    m_identity = payload.identity;
    std::memcpy(m_revisionWords, payload.body + kAnRevisionWordsOffset, kImageWordsSize);
    std::memcpy(m_attributeWords, payload.body + kAnAttributeWordsOffset, kImageWordsSize);
    std::memcpy(m_name, payload.body + kAnNameOffset, kFirmwareNameSize);
    // Forces a terminator whatever the device sent, so the name is at most kFirmwareNameSize - 1
    // characters.
    m_name[kFirmwareNameSize - 1] = 0;
}

// After a successful upgrade the device is described by the firmware it was sent, until its next
// announcement.
void CRemoteDevice::TakeFirmwareData()
{
    m_identity = IdentityOf(*m_firmware);
    std::memcpy(m_revisionWords, m_firmware->GetRevisionWords(), kImageWordsSize);
    std::memcpy(m_attributeWords, m_firmware->GetAttributeWords(), kImageWordsSize);
    std::memcpy(m_name, m_firmware->GetName(), kFirmwareNameSize);
}

// Used only for a new device before it enters the tree; it reports no event, because OnDeviceAdded
// follows.
void CRemoteDevice::Announce(const SBootLoaderPayload& payload)
{
    m_state = payload.type == kPayloadBootLoaderAnnouncement ? kDeviceStateBootLoaderReady : kDeviceStateNormal;
    m_lastHeard = ZVG::GetMilliseconds32();
    TakeAnnouncement(payload);
}

void CRemoteDevice::HandlePayload(const SBootLoaderPayload& payload)
{
    // Any valid payload refreshes the silence clock, even one the current state ignores.
    m_lastHeard = ZVG::GetMilliseconds32();
    switch (payload.type) {
    case kPayloadBootLoaderAnnouncement:
        switch (m_state) {
        case kDeviceStateNormal:
            m_state = kDeviceStateBootLoaderReady;
            TakeAnnouncement(payload);
            Report(kDeviceEventEnteredBootLoader, 0);
            break;
        case kDeviceStateBootLoaderReady:
            TakeAnnouncement(payload);
            break;
        case kDeviceStateLost:
        case kDeviceStateUpgradeDone:
        case kDeviceStateUpgradeFailed:
            // Lost, done and failed devices return to ready only while a handler is set; without
            // one, state and data stay as they were. The firmware is dropped after a success but
            // kept after a failure.
            if (m_state == kDeviceStateUpgradeDone)
                m_firmware.Reset();
            if (m_handler) {
                m_state = kDeviceStateBootLoaderReady;
                TakeAnnouncement(payload);
                Report(kDeviceEventBackInBootLoader, 0);
            }
            break;
        default: // upgrading: the device's own announcement does not end an upgrade
            break;
        }
        break;
    case kPayloadApplicationAnnouncement:
        // An application announcement returns the device to normal from any state, even
        // mid-upgrade, and reports no event.
        m_state = kDeviceStateNormal;
        TakeAnnouncement(payload);
        break;
    case kPayloadUpgradeRefusal:
        // A refusal counts only during an upgrade; m_firmware is kept.
        if (m_state == kDeviceStateUpgrading) {
            m_state = kDeviceStateUpgradeFailed;
            Report(kDeviceEventUpgradeRefused, ZVG::LoadU32(payload.body));
        }
        break;
    case kPayloadDataRequest:
        if (m_state == kDeviceStateUpgrading && m_firmware)
            AnswerDataRequest(payload);
        break;
    case kPayloadUpgradeEnd:
        if (m_state == kDeviceStateUpgrading) {
            const uint32_t status = ZVG::LoadU32(payload.body);
            // A non-zero status means failure and reaches the handler unchanged as the event
            // value; zero adopts the firmware's identity as the device's own.
            if (status != 0) {
                m_state = kDeviceStateUpgradeFailed;
            } else {
                m_state = kDeviceStateUpgradeDone;
                if (m_firmware)
                    TakeFirmwareData();
            }
            Report(kDeviceEventUpgradeEnded, status);
        }
        break;
    default:
        break;
    }
}

// The request header must name exactly the firmware being sent (protocol, vendor, model, revision)
// and exactly one of its loaded slots; anything else gets no reply.
void CRemoteDevice::AnswerDataRequest(const SBootLoaderPayload& request)
{
    const CFirmware& firmware = *m_firmware;
    const SBootLoaderIdentity fw = IdentityOf(firmware);
    const SBootLoaderIdentity& asked = request.identity;
    if (asked.protocolVersion != fw.protocolVersion || asked.vendorID != fw.vendorID ||
        asked.modelID != fw.modelID || asked.revision != fw.revision)
        return;
    const uint32_t mask = asked.imageMask;
    // Exactly one bit must be set; for example, mask 0x4 gives slot 2 through countr_zero.
    if (std::popcount(mask) != 1 || (mask & fw.imageMask) == 0)
        return;
    const size_t slot = size_t(std::countr_zero(mask));
    if (slot >= kMaxImageSlots || !firmware.GetSlot(slot).loaded)
        return;
    const uint32_t offset = ZVG::LoadU32(request.body);
    const uint16_t requested = ZVG::LoadU16(request.body + 4);
    const uint32_t length = firmware.GetSlot(slot).length;
    uint16_t n = 0;
    // n is the smallest of the requested count, what is left of the slot and the block limit, so
    // an offset at or past the slot's end sends an empty block. Example: a 3000-byte slot, offset
    // 2900 and a request of 512 give n = 100 whenever the block limit is larger.
    if (offset < length) {
        const uint32_t left = length - offset;
        n = uint16_t(std::min<uint32_t>({uint32_t(requested), left, kMaxDataBlockData}));
    }
    uint8_t block[kPayloadHeaderSize + kDataBlockBodyHeaderSize + kMaxDataBlockData];
    // data stays null for an empty block; the builder copies only when n > 0.
    const uint8_t* data = n > 0 ? firmware.GetSlot(slot).payload.get() + offset : nullptr;
    const size_t size = BuildDataBlockPayload(block, sizeof block, fw, mask, offset, n, requested, data);
    CBootLoaderManager* manager = m_list->manager;
    // Progress is reported only for blocks the client accepted.
    if (!manager || !manager->SendTo(block, size, m_address))
        return;
    Report(kDeviceEventProgress, UpgradeProgress(firmware, slot, offset, n));
}

void CRemoteDevice::CheckTimeout(uint32_t now)
{
    // Only the ready and upgrading states age: a normal, lost or finished device is kept however
    // long it is silent. A silent upgrade also drops its firmware.
    const uint32_t silent = ZVG::ElapsedMs32(now, m_lastHeard);
    if (m_state == kDeviceStateBootLoaderReady && silent > kBootLoaderSilenceMs) {
        m_state = kDeviceStateLost;
        Report(kDeviceEventLost, 0);
    } else if (m_state == kDeviceStateUpgrading && silent > kUpgradeSilenceMs) {
        m_state = kDeviceStateLost;
        m_firmware.Reset();
        Report(kDeviceEventUpgradeEnded, kUpgradeEndSilent);
    }
}

// ---- CBootLoaderManager --------------------------------------------------------------------

CBootLoaderManager::CBootLoaderManager(IBootLoaderManagerHandler* handler, uint16_t port)
    : m_list(std::make_shared<CDeviceList>()), m_handler(handler)
{
    // Devices reach the manager through this pointer; it is set before Start lets the client or
    // the thread call back.
    m_list->manager = this;
    m_client.Init(this, port);
    m_thread.name = "Boot Loader Manager";
    m_thread.period = kBootLoaderManagerThreadPeriodMs;
    m_thread.priority = ZVG::kThreadPriorityNormal;
    m_thread.manager = &GetBootLoaderThreadManager();
    // Once the thread starts, this makes it call OnThreadTimeout every period.
    m_thread.handler.store(this);
}

CBootLoaderManager::~CBootLoaderManager()
{
    // Stops the thread and client first, so no callback reaches a half-destroyed manager. Then,
    // under the lock, it clears the manager pointer and drops the list's references; devices still
    // held by callers live on with the shared list.
    Stop();
    ZVG::CNamedMutexLock lock(m_list->lock);
    m_list->manager = nullptr;
    ClearList();
}

uint32_t CBootLoaderManager::AddRef() { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t CBootLoaderManager::Release()
{
    const uint32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
        delete this;
    return left;
}

bool CBootLoaderManager::Start()
{
    // The thread starts even when Connect fails; the result reports only the connection.
    m_thread.Start();
    return m_client.Connect();
}

void CBootLoaderManager::Stop()
{
    // The state check lets Stop run both from a caller and again from the destructor.
    if (m_thread.state.load() != ZVG::kThreadStateStopped)
        m_thread.Stop();
    m_client.Disconnect();
}

uint32_t CBootLoaderManager::GetDeviceCount()
{
    ZVG::CNamedMutexLock lock(m_list->lock);
    return m_list->tree.GetCount();
}

CRemoteDevice* CBootLoaderManager::FindFrom(CRemoteDevice* device, const CFirmware* firmware)
{
    // Walks forward in key order; the first device that matches gets a new reference, which the
    // caller must Release.
    for (; device; device = m_list->tree.Next(device)) {
        if (!firmware || FirmwareFits(*firmware, device->GetIdentity())) {
            // The manager's interface hands the caller's reference over by pointer.
            device->AddRef();
            return device;
        }
    }
    return nullptr;
}

IRemoteDevice* CBootLoaderManager::GetFirstDevice()
{
    ZVG::CNamedMutexLock lock(m_list->lock);
    return FindFrom(m_list->tree.First(), nullptr);
}

IRemoteDevice* CBootLoaderManager::GetNextDevice(IRemoteDevice* device)
{
    auto* remote = dynamic_cast<CRemoteDevice*>(device);
    ZVG::CNamedMutexLock lock(m_list->lock);
    // The dynamic_cast rejects another IRemoteDevice implementation. IsInList rejects a device
    // removed by Refresh, whose tree links can no longer be followed, and so ends the walk.
    if (!remote || !remote->IsInList())
        return nullptr;
    return FindFrom(m_list->tree.Next(remote), nullptr);
}

IRemoteDevice* CBootLoaderManager::FindFirstDevice(CFirmware* firmware)
{
    if (!firmware)
        return nullptr;
    ZVG::CNamedMutexLock lock(m_list->lock);
    return FindFrom(m_list->tree.First(), firmware);
}

IRemoteDevice* CBootLoaderManager::FindNextDevice(CFirmware* firmware, IRemoteDevice* device)
{
    auto* remote = dynamic_cast<CRemoteDevice*>(device);
    if (!firmware)
        return nullptr;
    ZVG::CNamedMutexLock lock(m_list->lock);
    if (!remote || !remote->IsInList())
        return nullptr;
    return FindFrom(m_list->tree.Next(remote), firmware);
}

void CBootLoaderManager::ClearList()
{
    // Runs under the list lock. Each device leaves the tree and has its flag cleared before the
    // list's reference goes, so if that is the last reference, Release finds nothing to remove.
    while (CRemoteDevice* device = m_list->tree.First()) {
        m_list->tree.Remove(device->GetKey());
        device->SetInList(false);
        // The list's reference ends with its place in the tree.
        const auto dropped = ZVG::CRefPtr<CRemoteDevice>::Adopt(device);
    }
}

// Forgets every device, then broadcasts discovery after the lock is released; devices return to
// the list only as their announcements arrive through OnFrame.
bool CBootLoaderManager::Refresh()
{
    {
        ZVG::CNamedMutexLock lock(m_list->lock);
        ClearList();
    }
    uint8_t payload[kPayloadHeaderSize];
    const size_t size = BuildDiscoveryPayload(payload, sizeof payload);
    return SendTo(payload, size, kBroadcastDeviceAddress);
}

bool CBootLoaderManager::SendTo(const uint8_t* payload, size_t length, const uint8_t* address)
{
    // A zero length, which the builders return for a buffer that is too small, never reaches the
    // client.
    return length > 0 && m_client.Send(payload, length, address);
}

// A payload from a known address goes to that device whatever its type. An unknown address creates
// a device only from an announcement, and only while fewer than kMaxRemoteDevices are kept.
void CBootLoaderManager::OnFrame(const uint8_t* payload, uint16_t length, const uint8_t* address)
{
    SBootLoaderPayload parsed;
    if (!ParseBootLoaderPayload(payload, length, parsed)) {
        m_payloadsDropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    ZVG::CNamedMutexLock lock(m_list->lock);
    if (CRemoteDevice* device = m_list->tree.Find(DeviceKey(address))) {
        // A handler may drop the list's reference (Refresh) while the payload is handled.
        const ZVG::CRefPtr<CRemoteDevice> hold(device);
        device->HandlePayload(parsed);
        return;
    }
    if (parsed.type != kPayloadBootLoaderAnnouncement && parsed.type != kPayloadApplicationAnnouncement)
        return;
    if (m_list->tree.GetCount() >= kMaxRemoteDevices) {
        m_devicesRefused.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    auto made = ZVG::CRefPtr<CRemoteDevice>::Adopt(new (std::nothrow) CRemoteDevice(m_list, address));
    if (!made)
        return;
    made->Announce(parsed);
    // On a failed insert, made releases the device; it was never in the tree, so its Release
    // removes nothing.
    if (!m_list->tree.Insert(made.Get()))
        return;
    // The tree links through the device itself: it keeps the reference by pointer.
    CRemoteDevice* const device = made.Detach();
    device->SetInList(true);
    // The handler gets the device without a reference of its own.
    if (m_handler)
        m_handler->OnDeviceAdded(this, device);
}

void CBootLoaderManager::OnThreadTimeout()
{
    // One clock reading serves the whole pass. Each held reference is dropped in turn under the
    // lock, so a device whose last reference ends here leaves the tree through Release.
    ZVG::CNamedMutexLock lock(m_list->lock);
    // A handler called from here may change the list: walk a held copy of it.
    std::vector<ZVG::CRefPtr<CRemoteDevice>> devices;
    devices.reserve(m_list->tree.GetCount());
    for (CRemoteDevice* d = m_list->tree.First(); d; d = m_list->tree.Next(d))
        devices.emplace_back(d);
    const uint32_t now = ZVG::GetMilliseconds32();
    for (ZVG::CRefPtr<CRemoteDevice>& d : devices) {
        if (d->IsInList())
            d->CheckTimeout(now);
        d.Reset();
    }
}

} // namespace ZVBLM
