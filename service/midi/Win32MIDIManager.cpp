/*
 * Opens the virtual MIDI driver library, reads its port records, makes virtual, link and physical
 * ports, and delivers what the driver's readers receive to the ports' listeners. A reader's chunk
 * is delivered at once when nothing is queued and the engine lock is free; otherwise it joins
 * m_held, which the delivery thread drains under the engine lock. A listener holding
 * kHoldBackChunks or more makes the reader, or the delivery thread, wait for it up to a limit.
 * ReleaseReaders and HoldReadersAgain bracket driver calls that wait for the readers, and two
 * engine timers watch link port usage and the driver.
 */
#include "service/midi/Win32MIDIManager.h"

#include "engine/core/VESKCore.h"
#include "platform/ethernet/EthernetDriver.h"
#include "protocol/os/EventLog.h"
#include "protocol/wire/WireCodec.h"
#include "service/midi/VMIDILink.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace ZUZ {

namespace {
// Driver port records are read at this stride; the name is UTF-16 from byte 8, at most 62
// characters, ended earlier by a 0.
constexpr size_t kPortRecordSize = sizeof(ZVVMIDI_PORT_RECORD);
constexpr size_t kPortRecordNameOffset = 8;
constexpr size_t kPortRecordNameChars = 62;
constexpr size_t kLinkRecordSize = sizeof(ZVVMIDI_LINK_RECORD);
// Either direction's in-use bit counts the link port as in use.
constexpr uint32_t kLinkInUseBits = ZVVMIDI_LINK_IN_USE_TO_NETWORK | ZVVMIDI_LINK_IN_USE_FROM_NETWORK;
// OnReceive drops chunks larger than this.
constexpr uint32_t kMaxChunkBytes = 1024;
// The reader on this thread gave up waiting for a listener that took nothing for the limit: it
// waits again once that listener has caught up.
thread_local bool tHoldBackGivenUp = false;

// The driver's link list: {u32 count; count link records}; the port number and flags of each.
std::vector<std::pair<uint32_t, uint32_t>> ReadLinkList(ZVVMIDI_HANDLE library)
{
    // The buffer fits the most link records the driver can list; on a refused call, a size beyond
    // the buffer, a count over that most or too few bytes for the count, the list comes back
    // empty. Each record holds the port number at byte 0 and its flags at byte 4.
    std::vector<std::pair<uint32_t, uint32_t>> links;
    std::vector<uint8_t> buffer(4 + ZVVMIDI_MAX_LINK_PORTS * kLinkRecordSize);
    uint32_t size = uint32_t(buffer.size());
    if (!library || ZVVMidi_GetMIDILinkCaps(library, buffer.data(), &size) != 1 || size < 4 || size > buffer.size())
        return links;
    const uint32_t count = ZVG::LoadU32(buffer.data());
    if (count > ZVVMIDI_MAX_LINK_PORTS || size - 4 < count * kLinkRecordSize)
        return links;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* r = buffer.data() + 4 + i * kLinkRecordSize;
        links.emplace_back(ZVG::LoadU32(r), ZVG::LoadU32(r + 4));
    }
    return links;
}

} // namespace

// The blob is {u32 count; 2 * count port records}: count 3 needs at least 4 + 6 * kPortRecordSize
// bytes and gives six records. The count is checked against the driver's maximum before the size
// product is formed, and the list is cleared first, so a refused blob leaves it empty.
bool ParseVirtualPortCaps(const uint8_t* bytes, size_t size, std::vector<SVirtualPortRecord>* records)
{
    records->clear();
    if (size < 4)
        return false;
    const uint32_t count = ZVG::LoadU32(bytes);
    if (count > ZVVMIDI_MAX_VIRTUAL_PORTS || size - 4 < size_t(count) * 2 * kPortRecordSize)
        return false;
    for (uint32_t i = 0; i < 2 * count; ++i) {
        const uint8_t* r = bytes + 4 + i * kPortRecordSize;
        SVirtualPortRecord record;
        record.identifier = ZVG::LoadU32(r);
        record.flags = ZVG::LoadU32(r + 4);
        std::u16string name;
        for (size_t c = 0; c < kPortRecordNameChars; ++c) {
            const char16_t ch = char16_t(ZVG::LoadU16(r + kPortRecordNameOffset + 2 * c));
            if (ch == 0)
                break;
            name.push_back(ch);
        }
        ZPlatform::EthUtf16ToUtf8(name, &record.name);
        records->push_back(std::move(record));
    }
    return true;
}

// ---- virtual ports ---------------------------------------------------------------------------

bool CWin32VirtualMIDIInPort::Open()
{
    // Opening twice reads once; the port counts as open only when the driver accepts the read.
    if (!m_open)
        m_open = ZVVMidi_StartRead(m_library, m_record.identifier) == 1;
    return m_open;
}

bool CWin32VirtualMIDIInPort::RequestReoffer() { return m_manager.RequestOffer(m_record.identifier); }

bool CWin32VirtualMIDIInPort::Close()
{
    // False when the port was not open, so only the first Close stops the reading.
    if (!m_open)
        return false;
    ZVVMidi_StopRead(m_library, m_record.identifier);
    m_open = false;
    return true;
}

void CWin32VirtualMIDIOutPort::OnMIDIData(CLocalDevice*, uint16_t length, const uint8_t* bytes, const ZVNS::Endpoint&)
{
    if (length > 0)
        ZVVMidi_SendData(m_library, m_record.identifier, bytes, length);
}

void CWin32VirtualMIDIOutPort::OnSysExData(CLocalDevice* device, bool, uint8_t length, const uint8_t* bytes,
                                           const ZVNS::Endpoint&)
{
    if (length > 0)
        ZVVMidi_SendData(m_library, m_record.identifier, bytes, length);
    // Acknowledged even when the chunk was empty, so the device's transfer goes on.
    AcknowledgeSysExChunk(device);
}

// ---- the manager -----------------------------------------------------------------------------

CWin32MIDIManager::CWin32MIDIManager(ZPlatform::IMIDISystem& system, Sleeper sleep, Clock clock)
    : m_system(system), m_sleep(std::move(sleep)), m_clock(std::move(clock))
{
    // Without a sleep or clock given, the thread sleep and the steady clock are used.
    if (!m_sleep)
        m_sleep = [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    if (!m_clock)
        m_clock = [] { return std::chrono::steady_clock::now(); };
}

CWin32MIDIManager::~CWin32MIDIManager() { Term(); }

bool CWin32MIDIManager::Init(CVESKCore* engine)
{
    // The delivery thread runs before the library is opened, since the receive callback may queue
    // chunks as soon as the driver reads.
    m_engine = engine;
    if (m_engine)
        StartDelivery();
    m_library = ZVVMidi_Open(&CWin32MIDIManager::ReceiveCallback, this);
    if (!m_library)
        return false;
    const bool ok = ReadCapabilities();
    // Stale link ports are removed even when the capabilities could not be read; the result
    // reports only the capabilities.
    RemoveStaleLinkPorts();
    if (m_engine) {
        CVESKCoreLock lock(*m_engine);
        m_timer = m_engine->CreateTimer(this);
        if (m_timer)
            m_timer->Start(kLinkUsageCheckMs, false);
        m_driverTimer = m_engine->CreateTimer(this);
        if (m_driverTimer)
            m_driverTimer->Start(kDriverCheckMs, false);
    }
    return ok;
}

void CWin32MIDIManager::RemoveStaleLinkPorts()
{
    // None of the listed link ports belongs to this run.
    for (const auto& [port, flags] : ReadLinkList(m_library))
        ZVVMidi_RemoveMIDILinkPort(m_library, port);
}

void CWin32MIDIManager::Term()
{
    if (m_engine && (m_timer || m_driverTimer)) {
        CVESKCoreLock lock(*m_engine);
        for (CTimer* timer : {m_timer, m_driverTimer})
            if (timer)
                m_engine->DeleteTimer(timer);
    }
    m_timer = nullptr;
    m_driverTimer = nullptr;
    // The library waits for its readers: none may be waiting for room.
    ReleaseReaders();
    // Readers stay released across Close, so none is left waiting for room; the release is undone
    // afterwards to keep the count balanced.
    if (m_library)
        ZVVMidi_Close(m_library);
    m_library = nullptr;
    HoldReadersAgain();
    // Nothing is listening any more: what still waits is dropped.
    StopDelivery();
    // The records go last, once Close has waited for the readers that look listeners up in them.
    m_records.clear();
}

void CWin32MIDIManager::StartDelivery()
{
    // m_delivering lets RequestOffer accept requests; a thread is started only when none runs.
    std::lock_guard held(m_heldMutex);
    m_deliveryQuit = false;
    m_delivering = true;
    if (!m_deliveryThread.joinable())
        m_deliveryThread = std::thread(&CWin32MIDIManager::DeliveryThread, this);
}

void CWin32MIDIManager::StopDelivery()
{
    {
        // What waits is dropped under the mutex, then the thread is woken and joined outside it,
        // since the thread takes the same mutex.
        std::lock_guard held(m_heldMutex);
        m_deliveryQuit = true;
        m_delivering = false;
        m_held.clear();
        m_offerRequests.clear();
    }
    m_heldChanged.notify_all();
    if (m_deliveryThread.joinable())
        m_deliveryThread.join();
}

// Drains m_held and the offer requests under the engine lock. Each front chunk is delivered unless
// its listener holds kHoldBackChunks or more; then the chunk waits, the engine lock is given up,
// and the thread looks again every kHoldBackCheckMs. The wait lasts at most kHoldBackLimitMs,
// counted anew whenever the listener takes some of its chunks or the engine's sending is paused,
// after which the chunk is delivered anyway.
void CWin32MIDIManager::DeliveryThread()
{
    // Since when the front chunk's listener has taken none of the chunks it holds (only while
    // behind: the front chunk waits), and how many it held when last asked.
    bool wasBehind = false;
    std::chrono::steady_clock::time_point behindSince{};
    size_t behindLast = 0;
    for (;;) {
        {
            std::unique_lock held(m_heldMutex);
            // Wakes for quit, a held chunk or an offer request; quit wins over anything still
            // queued.
            m_heldChanged.wait(held,
                               [this] { return m_deliveryQuit || !m_held.empty() || !m_offerRequests.empty(); });
            if (m_deliveryQuit)
                return;
        }
        // The lock is held from before the first chunk is taken until the last is delivered, so a
        // reader that finds the queue empty cannot overtake a chunk in hand. A chunk whose
        // listener is behind waits at the front (the readers wait for room behind it), with the
        // lock given up meanwhile.
        bool behind = false;
        {
            CVESKCoreLock lock(*m_engine);
            // Chunks a listener holds since before the ones that wait here go first.
            std::vector<uint32_t> offers;
            {
                std::lock_guard held(m_heldMutex);
                // The requests are swapped out under the mutex and served with it released, so
                // RequestOffer is never kept waiting by an offer.
                offers.swap(m_offerRequests);
            }
            for (uint32_t identifier : offers)
                OfferWaitingChunks(identifier);
            for (;;) {
                uint32_t identifier = 0;
                {
                    std::lock_guard held(m_heldMutex);
                    if (m_held.empty() || m_deliveryQuit)
                        break;
                    identifier = m_held.front().identifier;
                }
                // Only this thread takes chunks: the front stays while the listener is asked.
                const size_t waiting = ReadersReleased() ? 0 : WaitingChunks(identifier, true);
                behind = waiting >= kHoldBackChunks;
                if (!behind) {
                    wasBehind = false;
                } else {
                    const auto now = m_clock();
                    // The limit restarts on the first behind sighting, when the count drops (40
                    // then 38) or while flow control is paused; the same 40 twice lets it run on.
                    if (!wasBehind || waiting < behindLast || m_engine->GetFlowControl().IsPaused())
                        behindSince = now;
                    wasBehind = true;
                    behindLast = waiting;
                    if (now - behindSince < std::chrono::milliseconds(kHoldBackLimitMs))
                        break;
                    behind = false; // waited long enough: delivered while the listener stays behind
                }
                SHeldChunk chunk;
                {
                    std::lock_guard held(m_heldMutex);
                    // Checked again under the mutex, since StopDelivery may have cleared the queue
                    // while the listener was asked.
                    if (m_held.empty() || m_deliveryQuit)
                        break;
                    chunk = std::move(m_held.front());
                    m_held.pop_front();
                }
                // A reader waiting for room may go on as soon as the chunk leaves the queue.
                m_heldRoom.notify_all();
                Deliver(chunk.identifier, uint32_t(chunk.bytes.size()), chunk.bytes.data());
            }
        }
        if (behind) {
            std::unique_lock held(m_heldMutex);
            // Only quit or the end of kHoldBackCheckMs ends this wait; new chunks do not.
            m_heldChanged.wait_for(held, std::chrono::milliseconds(kHoldBackCheckMs), [this] { return m_deliveryQuit; });
        }
    }
}

bool CWin32MIDIManager::ReadCapabilities()
{
    std::vector<SVirtualPortRecord> records;
    uint32_t size = 0;
    // The first call only asks the size; 0 means the driver gives nothing and the records are
    // emptied.
    ZVVMidi_GetCaps(m_library, nullptr, &size);
    bool ok = size != 0;
    if (ok) {
        std::vector<uint8_t> buffer(size);
        ok = ZVVMidi_GetCaps(m_library, buffer.data(), &size) == 1 &&
             ParseVirtualPortCaps(buffer.data(), std::min<size_t>(size, buffer.size()), &records);
    }
    if (!ok)
        records.clear();
    // The receive callback reads the records under the engine lock.
    if (m_engine) {
        CVESKCoreLock lock(*m_engine);
        m_records.swap(records);
    } else {
        m_records.swap(records);
    }
    return ok;
}

bool CWin32MIDIManager::SetVirtualPortCount(uint32_t n)
{
    if (!m_library)
        return false;
    // Readers are released around the driver call, as around Close in Term.
    ReleaseReaders();
    const bool set = ZVVMidi_SetPortCount(m_library, n) == 1;
    HoldReadersAgain();
    if (!set)
        return false;
    // Capabilities are read up to kPortCountChecks times, kPortCountCheckMs apart, until n virtual
    // inputs show; otherwise the call fails although the count was set.
    for (int check = 0; check < kPortCountChecks; ++check) {
        if (ReadCapabilities() && VirtualInputCount() == n)
            return true;
        m_sleep(kPortCountCheckMs);
    }
    return false;
}

IZVLMIDIInPort* CWin32MIDIManager::CreateVirtualInputPort(uint32_t n)
{
    const SVirtualPortRecord* record = SideRecord(true, n);
    if (!m_library || !record)
        return nullptr;
    auto* port = new CWin32VirtualMIDIInPort(*this, m_library, *record);
    // Kept under its index among the service-read records, the key ListenerOf looks up; a port
    // already at n is replaced in the map.
    m_virtualInputs[n] = port;
    return port;
}

IZVLMIDIOutPort* CWin32MIDIManager::CreateVirtualOutputPort(uint32_t n)
{
    const SVirtualPortRecord* record = SideRecord(false, n);
    if (!m_library || !record)
        return nullptr;
    // Output ports are not kept by the manager.
    return new CWin32VirtualMIDIOutPort(m_library, *record);
}

void CWin32MIDIManager::ReleasePort(IZVLMIDIInPort* port)
{
    if (!port)
        return;
    // Closed, unlinked from the map only when an entry still names it, then deleted.
    port->Close();
    for (auto it = m_virtualInputs.begin(); it != m_virtualInputs.end(); ++it)
        if (it->second == port) {
            m_virtualInputs.erase(it);
            break;
        }
    delete port;
}

void CWin32MIDIManager::ReceiveCallback(uint32_t, void* context, const void* data, uint32_t)
{
    // The context is the manager given to ZVVMidi_Open; the data starts {u32 identifier; u32
    // count} and the bytes follow.
    static_cast<CWin32MIDIManager*>(context)->OnReceive(static_cast<const uint8_t*>(data));
}

void CWin32MIDIManager::OnReceive(const uint8_t* data)
{
    const uint32_t identifier = ZVG::LoadU32(data);
    const uint32_t count = ZVG::LoadU32(data + 4);
    // Empty chunks, chunks over kMaxChunkBytes and every chunk while no engine is set are dropped.
    if (count == 0 || count > kMaxChunkBytes || !m_engine)
        return;
    const uint8_t* bytes = data + 8;
    {
        std::unique_lock held(m_heldMutex);
        // Chunks already waiting go first; a taken lock is not waited for (see StartDelivery).
        if (!m_held.empty() || !TryEngineLock()) {
            // Waits for room; when quit or released readers end the wait with the queue still
            // full, the chunk is counted as dropped.
            m_heldRoom.wait(held, [this] { return m_held.size() < kMaxHeldChunks || m_deliveryQuit || ReadersReleased(); });
            if (m_held.size() < kMaxHeldChunks)
                m_held.push_back({identifier, std::vector<uint8_t>(bytes, bytes + count)});
            else
                ++m_droppedChunks;
            m_heldChanged.notify_one();
            return;
        }
    }
    Deliver(identifier, count, bytes);
    // Asked while still under the engine lock; the lock is left before holding back so the engine
    // and the delivery thread can run.
    const size_t waiting = WaitingChunks(identifier, false);
    m_engine->LeaveLock();
    // A reader that gave up once delivers without holding back until its listener falls below
    // kHoldBackChunks again.
    if (waiting < kHoldBackChunks)
        tHoldBackGivenUp = false;
    else if (!tHoldBackGivenUp)
        tHoldBackGivenUp = !HoldBack(identifier, waiting);
}

bool CWin32MIDIManager::TryEngineLock()
{
    // A test that never blocks: once EnterLock has taken the core's hold, the test's own hold is
    // dropped, and the caller ends with LeaveLock.
    if (!m_engine->GetLock().TryLock())
        return false;
    m_engine->EnterLock(); // the core's own count of holds
    m_engine->GetLock().Unlock();
    return true;
}

IZVLMIDIInPortNotification* CWin32MIDIManager::ListenerOf(uint32_t identifier) const
{
    // Odd identifiers are link read identifiers, 2 * port + 1: identifier 41 looks up link port
    // 20. Any other falls to the virtual inputs, keyed by the record's position among service-read
    // records: with records [read, write, read] the third is index 1.
    if (identifier & 1) {
        auto link = m_linkPorts.find(identifier / 2);
        if (link != m_linkPorts.end())
            return link->second->Listener();
    }
    uint32_t index = 0;
    for (const SVirtualPortRecord& r : m_records) {
        if (!(r.flags & ZVVMIDI_PORT_SERVICE_READS))
            continue;
        if (r.identifier == identifier) {
            auto it = m_virtualInputs.find(index);
            return it != m_virtualInputs.end() ? it->second->Listener() : nullptr;
        }
        ++index;
    }
    return nullptr;
}

size_t CWin32MIDIManager::WaitingChunks(uint32_t identifier, bool resume) const
{
    // With resume the held chunks are offered first and the count left is returned; without, the
    // listener is only asked.
    if (resume)
        return OfferWaitingChunks(identifier);
    IZVLMIDIInPortNotification* listener = ListenerOf(identifier);
    return listener ? listener->WaitingChunks() : 0;
}

size_t CWin32MIDIManager::OfferWaitingChunks(uint32_t identifier) const
{
    // One chunk at a time, as the readers deliver them: a long held queue sent in one go would
    // leave the engine's link unread meanwhile (a new pause among it). The listener is looked up
    // again after each take-in, which may have removed it.
    for (;;) {
        TakeInEngineFrames();
        IZVLMIDIInPortNotification* listener = ListenerOf(identifier);
        if (!listener)
            return 0;
        // Stops once an offer of one chunk reports false; what is still held is the result.
        if (!listener->ResumeWaiting(1))
            return listener->WaitingChunks();
    }
}

bool CWin32MIDIManager::RequestOffer(uint32_t identifier)
{
    {
        std::lock_guard held(m_heldMutex);
        // Refused while no delivery thread runs, so the caller offers itself; a request already
        // queued is not added twice.
        if (!m_delivering || m_deliveryQuit)
            return false;
        if (std::find(m_offerRequests.begin(), m_offerRequests.end(), identifier) == m_offerRequests.end())
            m_offerRequests.push_back(identifier);
    }
    m_heldChanged.notify_one();
    return true;
}

void CWin32MIDIManager::TakeInEngineFrames() const
{
    ZVG::IMessageLinkVESK* link = m_engine->GetMessageLink();
    // At most kTakeInPasses receives, stopping early when the link has nothing pending or a
    // receive takes no frames.
    for (int pass = 0; link && pass < kTakeInPasses && link->HasPending(); ++pass)
        if (m_engine->ReceiveFrames() == 0)
            break;
}

// Holds a reader back while its listener is behind. True when the listener is down to
// kResumeChunks or fewer, or on quit or released readers; false once kHoldBackLimitMs pass without
// a drop or a pause (50 then 48 renews the limit, 48 again does not).
bool CWin32MIDIManager::HoldBack(uint32_t identifier, size_t waiting)
{
    // The limit counts from the last chunk the listener took, or from the last moment the network
    // manager held the engine's sending paused (its transport's queue towards a peer is full; it
    // lifts the pause when the queue drains or the peer is given up): a slow path is waited for, a
    // stuck one is not (its own bounded queue then drops, counted and logged).
    size_t last = waiting;
    auto giveUp = m_clock() + std::chrono::milliseconds(kHoldBackLimitMs);
    for (;;) {
        {
            std::unique_lock held(m_heldMutex);
            // Wakes early when a chunk leaves the queue, and at the latest after kHoldBackCheckMs.
            m_heldRoom.wait_for(held, std::chrono::milliseconds(kHoldBackCheckMs));
            if (m_deliveryQuit || ReadersReleased())
                return true;
        }
        const auto now = m_clock();
        if (now >= giveUp)
            return false;
        // A busy engine lock is not waited for; the check simply comes again.
        if (!TryEngineLock())
            continue;
        const size_t left = WaitingChunks(identifier, true);
        const bool paused = m_engine->GetFlowControl().IsPaused();
        m_engine->LeaveLock();
        if (left <= kResumeChunks)
            return true;
        if (left < last || paused)
            giveUp = now + std::chrono::milliseconds(kHoldBackLimitMs);
        last = left;
    }
}

void CWin32MIDIManager::ReleaseReaders()
{
    {
        std::lock_guard held(m_heldMutex);
        // A count, so nested releases stack; raised under the mutex so a reader between testing
        // its wait condition and waiting cannot miss it.
        m_readersReleased.fetch_add(1);
    }
    m_heldRoom.notify_all();
}

void CWin32MIDIManager::HoldReadersAgain() { m_readersReleased.fetch_sub(1); }

void CWin32MIDIManager::Deliver(uint32_t identifier, uint32_t count, const uint8_t* bytes)
{
    // Engine frames are taken in before the chunk, and a chunk with no listener is dropped.
    TakeInEngineFrames();
    if (IZVLMIDIInPortNotification* listener = ListenerOf(identifier))
        listener->OnMIDIData(count, bytes);
}

CWin32VMIDILinkPort* CWin32MIDIManager::AddLinkPort(bool in, bool out, const ZVNS::DeviceID& device,
                                                    const std::string& name)
{
    if (!m_library || !(in || out))
        return nullptr;
    std::u16string wide;
    ZPlatform::EthUtf8ToUtf16(name, &wide);
    // The name is cut to ZVVMIDI_MAX_NAME_CHARS UTF-16 units before the driver sees it.
    if (wide.size() > ZVVMIDI_MAX_NAME_CHARS)
        wide.resize(ZVVMIDI_MAX_NAME_CHARS);
    const uint32_t directions = (in ? ZVVMIDI_LINK_TO_NETWORK : 0) | (out ? ZVVMIDI_LINK_FROM_NETWORK : 0);
    int port = -1;
    // A port number outside the link range is refused like a failed call.
    if (ZVVMidi_AddMIDILinkPort(m_library, directions, device.major, device.minor, device.serial, device.subIndex,
                                wide.c_str(), &port) != 1 ||
        port < ZVVMIDI_FIRST_LINK_PORT || port >= ZVVMIDI_FIRST_LINK_PORT + ZVVMIDI_MAX_LINK_PORTS)
        return nullptr;
    // The port keeps the name as the driver shows it to programs.
    std::string shown;
    ZPlatform::EthUtf16ToUtf8(wide, &shown);
    auto* linkPort = new CWin32VMIDILinkPort(*this, m_library, uint32_t(port), shown);
    // ListenerOf and CheckLinkPortUsage find the port through this map.
    m_linkPorts[uint32_t(port)] = linkPort;
    return linkPort;
}

void CWin32MIDIManager::ForgetLinkPort(CWin32VMIDILinkPort* port)
{
    auto it = m_linkPorts.find(port->Port());
    // Only erased when the entry still names this object, so a newer port at the same number
    // stays.
    if (it != m_linkPorts.end() && it->second == port)
        m_linkPorts.erase(it);
}

void CWin32MIDIManager::CheckLinkPortUsage()
{
    if (m_linkPorts.empty())
        return;
    const auto links = ReadLinkList(m_library);
    // A port may leave while its listener hears of a change: walk a copy of the numbers.
    std::vector<uint32_t> ports;
    for (const auto& entry : m_linkPorts)
        ports.push_back(entry.first);
    for (uint32_t number : ports) {
        auto it = m_linkPorts.find(number);
        if (it == m_linkPorts.end())
            continue;
        // A port the driver does not list counts as not in use.
        bool inUse = false;
        for (const auto& [port, flags] : links)
            if (port == number)
                inUse = (flags & kLinkInUseBits) != 0;
        it->second->UpdateUsage(inUse);
    }
}

void CWin32MIDIManager::OnTimer(CVESKCore*, CTimer* timer, uint64_t)
{
    if (timer == m_timer)
        CheckLinkPortUsage();
    else if (timer == m_driverTimer)
        CheckDriver();
}

void CWin32MIDIManager::CheckDriver()
{
    if (!m_library)
        return;
    // The size of the port records: 0 only while the library has no driver to ask.
    uint32_t size = 0;
    ZVVMidi_GetCaps(m_library, nullptr, &size);
    const bool answers = size != 0;
    // Nothing changes while the driver's state matches what was last seen: only a loss or a return
    // is logged.
    if (answers == !m_driverLost)
        return;
    m_driverLost = !answers;
    if (m_driverLost) {
        ZVG::ReportEventLog(kVirtualMIDIEventSource, ZVG::kEventLogWarning, u"%s", kVirtualMIDILostText);
        return;
    }
    ZVG::ReportEventLog(kVirtualMIDIEventSource, ZVG::kEventLogInformation, u"%s", kVirtualMIDIBackText);
    // A driver started with other ports or names: the bridge sees them as they are now.
    ReadCapabilities();
}

void CWin32MIDIManager::LoadCapabilities(const uint8_t* bytes, size_t size)
{
    // Parses straight into the records without the engine lock; a refused blob leaves them empty.
    if (!ParseVirtualPortCaps(bytes, size, &m_records))
        m_records.clear();
}

std::string CWin32MIDIManager::InputDeviceName(uint32_t device)
{
    std::string name;
    m_system.InputName(device, &name);
    return name;
}

std::string CWin32MIDIManager::OutputDeviceName(uint32_t device)
{
    std::string name;
    m_system.OutputName(device, &name);
    return name;
}

const SVirtualPortRecord* CWin32MIDIManager::SideRecord(bool inSide, uint32_t n) const
{
    // The n-th record of one side, the in side being records the service reads: with [read, write,
    // read], SideRecord(true, 1) is the third and SideRecord(false, 0) the second.
    uint32_t seen = 0;
    for (const SVirtualPortRecord& r : m_records) {
        if (bool(r.flags & ZVVMIDI_PORT_SERVICE_READS) != inSide)
            continue;
        if (seen++ == n)
            return &r;
    }
    return nullptr;
}

bool CWin32MIDIManager::IsVirtualName(bool inSide, const std::string& name) const
{
    for (const SVirtualPortRecord& r : m_records)
        if (bool(r.flags & ZVVMIDI_PORT_SERVICE_READS) == inSide && r.name == name)
            return true;
    return false;
}

std::vector<uint32_t> CWin32MIDIManager::PhysicalDevices(bool inputs)
{
    // System device numbers whose names can be read and are not a virtual port of that side:
    // inputs 0 "Keys", 1 a virtual name, 2 "Pads" give [0, 2], so physical input 1 is device 2.
    std::vector<uint32_t> devices;
    const uint32_t count = inputs ? m_system.InputCount() : m_system.OutputCount();
    for (uint32_t d = 0; d < count; ++d) {
        std::string name;
        if (!(inputs ? m_system.InputName(d, &name) : m_system.OutputName(d, &name)))
            continue;
        if (!IsVirtualName(inputs, name))
            devices.push_back(d);
    }
    return devices;
}

int32_t CWin32MIDIManager::PhysicalDeviceId(bool inputs, uint32_t n)
{
    const std::vector<uint32_t> devices = PhysicalDevices(inputs);
    // -1 for n past the physical devices.
    return n < devices.size() ? int32_t(devices[n]) : -1;
}

std::string CWin32MIDIManager::PhysicalName(bool inputs, uint32_t n)
{
    const int32_t device = PhysicalDeviceId(inputs, n);
    if (device < 0)
        return kNoMIDIPortName;
    return inputs ? InputDeviceName(uint32_t(device)) : OutputDeviceName(uint32_t(device));
}

std::string CWin32MIDIManager::VirtualName(bool inSide, uint32_t n) const
{
    const SVirtualPortRecord* r = SideRecord(inSide, n);
    return r ? r->name : kNoMIDIPortName;
}

std::string CWin32MIDIManager::PhysicalInputName(uint32_t n) { return PhysicalName(true, n); }
uint32_t CWin32MIDIManager::PhysicalInputCount() { return uint32_t(PhysicalDevices(true).size()); }
int32_t CWin32MIDIManager::PhysicalInputDeviceId(uint32_t n) { return PhysicalDeviceId(true, n); }
std::string CWin32MIDIManager::VirtualInputName(uint32_t n) { return VirtualName(true, n); }
std::string CWin32MIDIManager::PhysicalOutputName(uint32_t n) { return PhysicalName(false, n); }
uint32_t CWin32MIDIManager::PhysicalOutputCount() { return uint32_t(PhysicalDevices(false).size()); }
int32_t CWin32MIDIManager::PhysicalOutputDeviceId(uint32_t n) { return PhysicalDeviceId(false, n); }
std::string CWin32MIDIManager::VirtualOutputName(uint32_t n) { return VirtualName(false, n); }

IZVLMIDIInPort* CWin32MIDIManager::OpenPhysicalInput(uint32_t n)
{
    const int32_t device = PhysicalInputDeviceId(n);
    if (device < 0)
        return nullptr;
    auto* port = new CWin32MIDIInPort(m_system);
    // Bound to the system device number, not to n; the caller owns the port.
    port->Bind(device);
    return port;
}

IZVLMIDIOutPort* CWin32MIDIManager::OpenPhysicalOutput(uint32_t n)
{
    const int32_t device = PhysicalOutputDeviceId(n);
    if (device < 0)
        return nullptr;
    auto* port = new CWin32MIDIOutPort(m_system);
    port->Bind(device);
    return port;
}

} // namespace ZUZ
