/*
 * Routes the frames each engine's link sends. The on-send callback installed by AddEngine calls
 * OnFrame on the sending thread, which parses the bytes and dispatches them by flags and
 * addressing mode. Directed frames reach engines by looking up their destination devices in
 * m_devices, which declarations fill. Manager requests update m_devices and m_reserved and are
 * answered with replies to the asker or with SM notices to the other engines. One recursive mutex
 * guards all of this state, so a callback that re-enters the manager on the same thread does not
 * deadlock.
 */
#include "support/FakeNetworkManager.h"

#include <cstring>

#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/MessagesSMDeclaration.h"
#include "protocol/wire/Packet.h"
#include "protocol/wire/ProtocolVersion.h"

namespace ZTest {

namespace {

constexpr uint16_t kModeMask = ZVG::kPacketAddressingModeMask;
constexpr uint16_t kModeDirected = ZVG::kPacketAddressingMode4;
constexpr uint16_t kModeManager = 0x0008;
constexpr uint32_t kGroupsAll = 0x80000000u;
constexpr uint32_t kGroupsWord = ZVG::kLMPropertyCount - 1; // the engine tag of a declaration
constexpr uint32_t kSerialSearchLimit = 0x10000;            // free serials looked for on a conflict

// Two group masks match when either is 0, either has the all bit, or they share any bit. Example:
// 0x3 and 0x6 share 0x2 and match, 0x1 and 0x2 do not, and 0 matches anything.
bool GroupsMatch(uint32_t a, uint32_t b)
{
    return a == 0 || b == 0 || (a & kGroupsAll) || (b & kGroupsAll) || (a & b) != 0;
}

// A received copy of the bytes; false when they do not parse as a frame with messages.
bool Parse(const FakeNetworkManager::Bytes& bytes, ZVG::CPacket& frame)
{
    // A failed Create counts as an unparsable frame, because the caller adds every false result to
    // m_dropped.
    ZVG::CRefCountedBuffer* buffer = ZVG::CRefCountedBuffer::Create(uint32_t(bytes.size()));
    if (!buffer)
        return false;
    if (!bytes.empty())
        std::memcpy(buffer->GetData(), bytes.data(), bytes.size());
    // The frame owns the buffer from here on, parsed or not.
    return frame.ParseHeader(buffer) && frame.ParseMessages();
}

} // namespace

// Info replies carry the library's protocol version until SetProtocolVersion changes it.
FakeNetworkManager::FakeNetworkManager() : m_protocolVersion(ZVG::kProtocolVersion), m_machineName("FakeZUZ") {}

FakeNetworkManager::~FakeNetworkManager()
{
    // Links may still be attached to cores the test destroys later: no routing from here on.
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    for (Engine& engine : m_engines)
        engine.link->SetOnSend(nullptr);
}

// The engine's index is its position in m_engines and is captured by the link's callback; nothing
// here removes engines, so the index stays valid. The returned reference points into a unique_ptr,
// so it survives the vector growing.
FakeMessageLink& FakeNetworkManager::AddEngine()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    const size_t index = m_engines.size();
    Engine engine;
    engine.link = std::make_unique<FakeMessageLink>();
    engine.link->SetOnSend([this, index](const Bytes& bytes) { OnFrame(index, bytes); });
    m_engines.push_back(std::move(engine));
    return *m_engines.back().link;
}

// at throws std::out_of_range for an unknown index.
FakeMessageLink& FakeNetworkManager::GetLink(size_t engine)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return *m_engines.at(engine).link;
}

size_t FakeNetworkManager::GetEngineCount()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_engines.size();
}

// Each removal sends a discarded notice with kDiscardedLinkLost to the other engines, and any
// identities this engine had reserved are freed. The lost engine gets none of these notices,
// because DeliverToOthers skips it.
void FakeNetworkManager::LoseEngine(size_t engine)
{
    FakeMessageLink* link;
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        link = m_engines.at(engine).link.get();
        // IDs are collected first, since RemoveDevice erases from m_devices and would invalidate
        // the loop's iterator.
        std::vector<ZVNS::DeviceID> gone;
        for (const auto& [id, entry] : m_devices)
            if (entry.engine == engine)
                gone.push_back(id);
        for (const ZVNS::DeviceID& id : gone)
            RemoveDevice(id, kDiscardedLinkLost);
        // erase returns the next iterator, which keeps the loop valid while it removes entries.
        for (auto it = m_reserved.begin(); it != m_reserved.end();)
            it = it->second == engine ? m_reserved.erase(it) : std::next(it);
    }
    // Outside the manager's lock: the link tells its core, which may be sending right now.
    link->Lose();
}

void FakeNetworkManager::ForceDuplicateResult(uint16_t result)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_forcedDuplicateResult = result;
}

void FakeNetworkManager::SetAnswerInfoRequests(bool answer)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_answerInfo = answer;
}

void FakeNetworkManager::SetProtocolVersion(uint16_t version)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_protocolVersion = version;
}

void FakeNetworkManager::SetMachineName(const char* name)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_machineName = ZVNS::UTF8String(name);
}

// The observer runs under the manager's lock, on the thread of the engine that sent.
void FakeNetworkManager::SetObserver(std::function<void(size_t, const ZVG::CPacket&)> observer)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_observer = std::move(observer);
}

// Entries come out in DeviceID order, the map's key order.
std::vector<FakeNetworkManager::DeviceEntry> FakeNetworkManager::GetDevices()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    std::vector<DeviceEntry> devices;
    for (const auto& [id, entry] : m_devices)
        devices.push_back(entry);
    return devices;
}

bool FakeNetworkManager::FindDevice(const ZVNS::DeviceID& device, DeviceEntry& entry)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    auto it = m_devices.find(device);
    if (it == m_devices.end())
        return false;
    entry = it->second;
    return true;
}

uint32_t FakeNetworkManager::GetInfoRequestCount()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_infoRequests;
}

uint32_t FakeNetworkManager::GetDuplicateRequestCount()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_duplicateRequests;
}

uint32_t FakeNetworkManager::GetDroppedCount()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_dropped;
}

int FakeNetworkManager::GetLastFitness()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // Stays -1 until a SetFitness request arrives.
    return m_fitness;
}

// ---- routing -------------------------------------------------------------------------------

void FakeNetworkManager::OnFrame(size_t engine, const Bytes& bytes)
{
    // The lock is held for the whole routing. Unparsable bytes are only counted. Source-only
    // announcements go to every engine, sender included, unless the mode equals the whole mask.
    // Otherwise the mode picks manager handling or directed routing, and any other mode is
    // ignored. Forwarded frames are the original bytes, not re-serialised.
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    ZVG::CPacket frame;
    if (!Parse(bytes, frame)) {
        ++m_dropped;
        return;
    }
    if (m_observer)
        m_observer(engine, frame);

    const uint16_t flags = frame.GetFlags();
    const uint16_t mode = flags & kModeMask;
    if (flags & ZVG::kPacketFlagSourceOnly) {
        if (mode == kModeMask)
            return; // mode 0x0C: dropped, as the real manager does
        for (size_t i = 0; i < m_engines.size(); ++i)
            DeliverBytes(i, bytes);
        return;
    }
    if (mode == kModeManager)
        HandleRequest(engine, frame);
    else if (mode == kModeDirected)
        RouteDirected(frame, bytes);
    // Mode 0 (service requests to the node itself) is not modelled.
}

// Each engine is marked at most once. A frame naming several devices of one engine, or one device
// as both destination and recording destination, therefore reaches it once, in engine index order.
// Unknown devices and out-of-range engine indexes are skipped.
void FakeNetworkManager::RouteDirected(const ZVG::CPacket& frame, const Bytes& bytes)
{
    std::vector<bool> selected(m_engines.size(), false);
    auto select = [&](const ZVG::CEndpointList& list) {
        for (uint32_t i = 0; i < list.GetCount(); ++i) {
            auto it = m_devices.find(list.GetAt(i).device);
            if (it == m_devices.end() || it->second.engine >= selected.size())
                continue;
            if (GroupsMatch(frame.GetTag(), it->second.groups))
                selected[it->second.engine] = true;
        }
    };
    select(frame.GetDestinations());
    select(frame.GetRecordingDestinations());
    for (size_t i = 0; i < selected.size(); ++i)
        if (selected[i])
            DeliverBytes(i, bytes);
}

// A disconnected link drops the frame silently; nothing counts it.
void FakeNetworkManager::DeliverBytes(size_t engine, const Bytes& bytes)
{
    FakeMessageLink& link = *m_engines[engine].link;
    if (link.IsConnected())
        link.Deliver(bytes);
}

void FakeNetworkManager::DeliverTo(size_t engine, const ZVG::CPacket& frame)
{
    FakeMessageLink& link = *m_engines[engine].link;
    if (link.IsConnected())
        link.Deliver(frame);
}

void FakeNetworkManager::DeliverToOthers(size_t except, const ZVG::CPacket& frame)
{
    for (size_t i = 0; i < m_engines.size(); ++i)
        if (i != except)
            DeliverTo(i, frame);
}

// Taken means declared or reserved by a different engine. The asking engine's own entries never
// conflict, so it can ask again for an identity it already holds.
bool FakeNetworkManager::IdentityTaken(const ZVNS::DeviceID& device, size_t engine)
{
    auto it = m_devices.find(device);
    if (it != m_devices.end() && it->second.engine != engine)
        return true;
    auto reserved = m_reserved.find(device);
    return reserved != m_reserved.end() && reserved->second != engine;
}

// Clears any reservation and overwrites an entry with the same DeviceID, so a modification
// replaces the earlier entry. properties must hold kDevicePropertyWordCount words. The notice is
// F1 for a modification and F0 otherwise, and goes to every engine but the declarer. If building
// it fails, the table is still updated but no one hears.
void FakeNetworkManager::DeclareDevice(size_t engine, const DeviceEntry& entry, const uint32_t* properties,
                                       bool modified)
{
    m_reserved.erase(entry.device);
    m_devices[entry.device] = entry;
    uint32_t words[ZVG::kDevicePropertyWordCount] = {};
    for (int i = 0; i < ZVG::kDevicePropertyWordCount; ++i)
        words[i] = properties[i];
    ZVG::CPacket notice;
    const bool built = modified
                           ? notice.BuildSM_DeviceDeclarationF1(entry.device, entry.owner, words, entry.name, m_machineName)
                           : notice.BuildSM_DeviceDeclarationF0(entry.device, entry.owner, words, entry.name, m_machineName);
    if (built)
        DeliverToOthers(engine, notice);
}

// Unknown devices are ignored without a notice. The owning engine is read before erase, because
// the iterator dies with it; that engine is the one skipped.
void FakeNetworkManager::RemoveDevice(const ZVNS::DeviceID& device, uint16_t reason)
{
    auto it = m_devices.find(device);
    if (it == m_devices.end())
        return;
    const size_t engine = it->second.engine;
    m_devices.erase(it);
    ZVG::CPacket notice;
    if (notice.BuildSM_DeviceDiscarded(device, reason))
        DeliverToOthers(engine, notice);
}

// Every message of the frame is handled in order, so one frame may carry several requests.
void FakeNetworkManager::HandleRequest(size_t engine, const ZVG::CPacket& frame)
{
    for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m)) {
        if (m->GetFamily() != ZVG::kFamilyLM)
            continue; // requests of other families (device search) are not modelled
        switch (m->code) {
        // Example: engine 1 asks for serial 1000 while engine 0 has declared it. Without the
        // identity flag the serial climbs to 1001, 1002 and on until one is free (at most
        // kSerialSearchLimit steps), and that serial is granted. With the flag the reply is
        // kFixedConflict. A forced result skips the check and replies with the requested identity
        // unchanged.
        case ZVG::kCodeLM_RootDeviceDuplicateResolutionRequest: {
            ++m_duplicateRequests;
            auto* request = static_cast<ZVG::CZVMessage_LM_RootDeviceDuplicateResolutionRequest*>(m);
            ZVNS::DeviceID granted = request->device;
            uint16_t result = kGranted;
            if (m_forcedDuplicateResult != 0) {
                result = m_forcedDuplicateResult;
            } else if (IdentityTaken(granted, engine)) {
                if (request->identityFlag) {
                    result = kFixedConflict;
                } else {
                    for (uint32_t n = 0; n < kSerialSearchLimit && IdentityTaken(granted, engine); ++n)
                        ++granted.serial;
                }
            }
            // Reserving stops another engine from being granted the same identity before this
            // engine declares it.
            if (result == kGranted)
                m_reserved[granted] = engine;
            // The reply carries both the requested identity and the granted one, so the engine can
            // tell whether its serial moved.
            ZVG::CPacket reply;
            if (reply.BuildLM_RootDeviceDuplicateResolutionReply(request->device, granted, result))
                DeliverTo(engine, reply);
            break;
        }
        case ZVG::kCodeLM_DeviceDeclared:
        case ZVG::kCodeLM_DeviceModified: {
            // The groups come from the declaration's engine tag word; RouteDirected later matches
            // frame tags against them.
            auto* declared = static_cast<ZVG::CZVMessage_LM_DeviceDeclaredOrModified*>(m);
            DeviceEntry entry;
            entry.device = declared->device;
            entry.owner = declared->owner;
            entry.engine = engine;
            entry.groups = declared->properties[kGroupsWord];
            entry.name = declared->name;
            DeclareDevice(engine, entry, declared->properties, m->code == ZVG::kCodeLM_DeviceModified);
            break;
        }
        // Sub-device declarations always produce an F0 notice, never F1.
        case ZVG::kCodeLM_SubDeviceDeclared: {
            auto* declared = static_cast<ZVG::CZVMessage_LM_SubDeviceDeclared*>(m);
            DeviceEntry entry;
            entry.device = declared->device;
            entry.owner = declared->owner;
            entry.engine = engine;
            entry.groups = declared->properties[kGroupsWord];
            entry.name = declared->name;
            DeclareDevice(engine, entry, declared->properties, false);
            break;
        }
        case ZVG::kCodeLM_DeviceRemoved:
            RemoveDevice(static_cast<ZVG::CZVMessage_LM_DeviceRemoved*>(m)->device, kDiscardedRemoved);
            break;
        // Counted even when answers are suppressed, so a test can see the request arrived. The
        // reply echoes the transaction id and device, with the scripted machine name and protocol
        // version.
        case ZVG::kCodeLM_GetZUZInfoRequest: {
            ++m_infoRequests;
            if (!m_answerInfo)
                break;
            auto* request = static_cast<ZVG::CZVMessage_LM_GetZUZInfoRequest*>(m);
            ZVG::CPacket reply;
            if (auto* answer = reply.BuildLM_GetZUZInfoReply(request->transactionId, request->device, m_machineName,
                                                            nullptr)) {
                answer->protocolVersion = m_protocolVersion;
                DeliverTo(engine, reply);
            }
            break;
        }
        // Only the latest fitness is kept.
        case ZVG::kCodeLM_SetFitness:
            m_fitness = static_cast<ZVG::CZVMessage_LM_SetFitness*>(m)->fitness;
            break;
        default:
            break;
        }
    }
}

} // namespace ZTest
