/*
 * Keeps the list of devices seen on the network and its file image in step. Device declarations
 * and a timed enumeration after each connection or network change queue devices in m_pending; each
 * tick of the thread either merges one queued device into m_entries or asks one missing text
 * through m_pool. Once no request is pooled, the list is dirty and it has stayed idle past the
 * write delay, the image is written. The lists, the pool and the dirty and idle state are touched
 * only under the engine lock, and the file is written outside it. Start reads the file before
 * registering, and Stop stops the thread before it cancels requests and writes the last image.
 */
#include "zuz/apps/BigBrother.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "protocol/os/DataFiles.h"
#include "protocol/os/EventLog.h"

namespace ZUZ {

namespace {

// Only a device whose major and minor both match the ignored kind is skipped; any other minor
// under the same major is watched.
bool IsIgnored(const ZVNS::DeviceID& device)
{
    return device.major == kBigBrotherIgnoredMajor && device.minor == kBigBrotherIgnoredMinor;
}

// The text position a property answers, or -1.
int TextOf(uint16_t property)
{
    // Linear scan of the six asked properties, for example property 260 gives position 2; any
    // other key gives -1, and its answer is then dropped.
    for (uint32_t i = 0; i < kBigBrotherTextCount; ++i)
        if (kBigBrotherTextProperties[i] == property)
            return int(i);
    return -1;
}

} // namespace

// The thread's handler is this object, whose OnThreadTimeout runs Tick every period; the path set
// here can be replaced with SetFilePath before Start.
CBigBrother::CBigBrother()
{
    m_thread.name = kBigBrotherThreadName;
    m_thread.handler.store(this);
    m_thread.event = &m_event;
    m_thread.period = kBigBrotherThreadPeriodMs;
    m_thread.priority = ZVG::kThreadPriorityNormal;
    m_path = ZVG::GetCommonAppDataPath(kBigBrotherFileName);
}

CBigBrother::~CBigBrother()
{
    // Stop returns at once when it has already run; the thread is stopped here either way.
    Stop();
    m_thread.Stop();
}

void CBigBrother::Start(CVESKCore* engine)
{
    // A null engine, or a second Start while one is held, changes nothing.
    if (!engine || m_engine)
        return;
    // The stored entries are loaded before the handlers are registered, so the first declarations
    // merge into them instead of creating fresh entries.
    ReadFile();
    {
        CVESKCoreLock frame(*engine);
        m_engine = engine;
        engine->AddNotificationHandler(this);
        m_timer = engine->CreateTimer(this);
        m_pool.SetEngine(engine);
    }
    m_thread.manager = engine->GetThreadManager();
    m_thread.Start();
}

void CBigBrother::Stop()
{
    CVESKCore* engine = m_engine;
    if (!engine)
        return;
    {
        CVESKCoreLock frame(*engine);
        engine->RemoveNotificationHandler(this);
        if (m_timer) {
            m_timer->Stop();
            engine->DeleteTimer(m_timer);
            m_timer = nullptr;
        }
    }
    // Outside the engine lock: the tick takes it. Once the thread has ended nothing starts a new
    // request, so the cancellation leaves none behind.
    if (IsThreadRunning())
        m_thread.Stop();
    // The thread has ended, so no tick can pool a new request after this cancellation.
    m_pool.CancelAll();
    std::vector<uint8_t> image;
    {
        CVESKCoreLock frame(*engine);
        // Queued devices that were never merged are lost; only merged entries reach the file.
        DropPending();
        image = BuildImage();
        FreeEntries();
    }
    WriteFile(image);
    m_pool.SetEngine(nullptr);
    m_engine = nullptr;
}

void CBigBrother::OnNetworkNotification(CVESKCore*, uint32_t code, const ZVNS::Endpoint&)
{
    if (code == ZVNS::CNT_Connected || code == ZVNS::CNT_NetworkChanged) {
        // Clearing the idle mark restarts the 5 s wait before a write; cancelled text requests are
        // asked again later.
        m_idleSinceUs = 0;
        m_pool.CancelAll();
        if (m_timer)
            m_timer->Start(kBigBrotherEnumerationDelayMs, true);
    } else if (code == ZVNS::CNT_Disconnected) {
        m_idleSinceUs = 0;
        m_pool.CancelAll();
    }
}

void CBigBrother::OnDeviceDeclaration(CVESKCore*, uint32_t, RemoteDevice* device) { AddPending(device); }

void CBigBrother::OnTimer(CVESKCore* core, CTimer*, uint64_t)
{
    if (!core)
        return;
    // Everything in flight is cancelled so that the enumeration's request is alone in the pool.
    m_idleSinceUs = 0;
    m_pool.CancelAll();
    // Every device: no flag condition, nothing excluded.
    m_pool.Add(core->FindFirstDeviceByFlags(ZVNS::DeviceID(), ~uint32_t(0), 0, this, 0));
}

void CBigBrother::OnFindResult(ZVG::CRequestHandle request, bool found, RemoteDevice* device, CFindCursor* cursor)
{
    // Each found device is queued and the search goes on from its cursor. The next request enters
    // the pool before this one leaves, so the pool stays non-empty and AskNextText waits until the
    // enumeration ends with a not-found result.
    if (found && device && m_engine) {
        AddPending(device);
        if (cursor)
            m_pool.Add(m_engine->FindNextDevice(cursor, this, 0));
    }
    m_pool.Remove(request);
}

void CBigBrother::AddPending(RemoteDevice* device)
{
    if (!device || !m_engine || IsIgnored(device->device))
        return;
    CVESKCoreLock frame(*m_engine);
    for (const ZVG::CRefPtr<RemoteDevice>& pending : m_pending)
        if (pending == device || pending->device == device->device)
            return;
    m_pending.emplace_back(device);
}

void CBigBrother::DropPending()
{
    m_pending.clear();
}

void CBigBrother::Tick()
{
    CVESKCore* engine = m_engine;
    if (!engine)
        return;
    std::vector<uint8_t> image;
    {
        CVESKCoreLock frame(*engine);
        if (!m_pending.empty()) {
            // The newest queued device is merged first; one device per tick, and the tick ends
            // without asking a text.
            const ZVG::CRefPtr<RemoteDevice> device = std::move(m_pending.back());
            m_pending.pop_back();
            Merge(device.Get());
            return;
        }
        AskNextText();
        if (!m_pool.IsEmpty() || !m_dirty)
            return;
        const uint64_t now = engine->GetMicroseconds();
        // The first idle tick only notes the time. With a 500 ms period, a note at t gives a
        // difference of exactly 5000000 µs at t+5 s, which is not enough, so the write comes at
        // about t+5.5 s.
        if (m_idleSinceUs == 0) {
            m_idleSinceUs = now;
            return;
        }
        if (now - m_idleSinceUs <= kBigBrotherWriteDelayUs)
            return;
        // The image is built under the lock and the flags are cleared; the write and its retries
        // then run without holding the engine.
        image = BuildImage();
        m_idleSinceUs = 0;
        m_dirty = false;
    }
    WriteFile(image);
}

void CBigBrother::Merge(RemoteDevice* device)
{
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [&](const Entry& entry) { return entry.device == device->device; });
    if (it != m_entries.end()) {
        // The count stops at 0xFFFFFFFE and never wraps.
        if (it->sightings < kBigBrotherMaxSightings)
            ++it->sightings;
        // Entries read from the file, or finished ones, have no remote; the device seen again
        // supplies one for the re-asked texts.
        if (!it->remote)
            it->remote.Reset(device);
        for (uint32_t text : kBigBrotherRefreshedTexts) {
            it->texts[text].Clear();
            // For a fully known entry, known 63 becomes 15, so texts 5 and 6 are asked again.
            it->known &= uint8_t(~(1u << text));
        }
        return;
    }
    Entry entry;
    entry.device = device->device;
    entry.sightings = 0;
    entry.remote.Reset(device);
    m_entries.push_front(std::move(entry));
    ++m_count;
    m_dirty = true;
}

void CBigBrother::AskNextText()
{
    // One request at a time: a text asked for is not asked again before its answer.
    if (!m_pool.IsEmpty())
        return;
    // Walks the list newest first, so new devices get their texts before older ones.
    for (Entry& entry : m_entries) {
        RemoteDevice* remote = entry.remote.Get();
        if (!remote || remote->IsUnreachable())
            continue;
        const uint32_t texts =
            (remote->flags & kBigBrotherOptionalTextFlag) ? kBigBrotherTextCount : kBigBrotherTextCount - 1;
        uint32_t text = 0;
        // The first text without an answer: known 0b000111 gives text 3, which asks property 5. A
        // device without flag bit 0 stops at five texts, and its sixth stays empty.
        while (text < texts && (entry.known & (1u << text)))
            ++text;
        if (text == texts) {
            // Everything is known: the entry asks nothing more.
            entry.remote.Reset();
            continue;
        }
        // The entry's address is the request's context; list nodes do not move, and at Stop the
        // entries are freed only after every request is cancelled.
        m_pool.Add(remote->GetProperty(this, kBigBrotherPropertyMode, kBigBrotherTextProperties[text], &entry));
        return;
    }
}

void CBigBrother::OnTextPropertyResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t key,
                                       const ZVNS::UTF8String& text)
{
    // A cancelled request says nothing about the device: its text is asked again later.
    const bool wanted = m_pool.IsWanted(request);
    const int position = TextOf(key);
    // A failed answer is stored as "-" and still marked known, so it is not asked again until a
    // refresh clears it.
    if (wanted && position >= 0 && request.Get()) {
        auto* entry = static_cast<Entry*>(request->GetContext());
        if (entry) {
            entry->texts[size_t(position)] = ok ? text : ZVNS::UTF8String(kBigBrotherFailedText);
            entry->known |= uint8_t(1u << position);
            m_dirty = true;
        }
    }
    m_pool.Remove(request);
}

void CBigBrother::OnNumericPropertyResult(ZVG::CRequestHandle request, uint8_t, uint16_t, uint32_t, uint32_t)
{
    // No numeric property is asked; an answer only frees its slot in the pool.
    m_pool.Remove(request);
}

std::vector<uint8_t> CBigBrother::BuildImage() const
{
    std::vector<uint8_t> image;
    WriteBigBrotherHeader(image, m_count);
    for (const Entry& entry : m_entries)
        AppendBigBrotherEntry(image, entry);
    return image;
}

void CBigBrother::WriteFile(const std::vector<uint8_t>& image)
{
    if (m_path.empty())
        return;
    // Up to four attempts with a 100 ms sleep before each retry, so at most 300 ms of sleeping.
    for (uint32_t attempt = 0; attempt < kBigBrotherWriteAttempts; ++attempt) {
        if (attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(kBigBrotherWriteRetryMs));
        if (ZVG::WriteWholeFile(m_path.c_str(), image.data(), image.size()))
            return;
    }
    ZVG::ReportEventLog(kBigBrotherEventSource, ZVG::kEventLogError,
                        u"%hs could not be written: the device list stays in memory until its next write",
                        m_path.c_str());
}

void CBigBrother::ReadFile()
{
    FreeEntries();
    if (m_path.empty())
        return;
    std::unique_ptr<uint8_t[]> buffer;
    uint64_t allocated = 0;
    uint64_t size = 0;
    uint64_t fileSize = 0;
    // A file larger than a data file may be is read as far as that: its entries come first.
    if (!ZVG::ReadFileHead(allocated, m_path.c_str(), buffer, size, fileSize))
        return;
    bool whole = false;
    ReadBigBrotherFile(
        buffer.get(), size_t(size),
        [this](BigBrotherRecord&& record) {
            Entry entry;
            static_cast<BigBrotherRecord&>(entry) = std::move(record);
            // All six bits (63) are set, so stored entries ask nothing until the device is seen
            // again.
            entry.known = uint8_t((1u << kBigBrotherTextCount) - 1);
            m_entries.push_front(std::move(entry));
            ++m_count;
        },
        &whole);
    // A size below fileSize means the read stopped at the data-file limit, and the file counts as
    // damaged.
    if (whole && size == fileSize)
        return;
    // Damaged: the file is kept as it was, and the entries read from it are written at once, so
    // that neither a later write nor a restart loses what the reader could not take.
    std::string keptAs;
    if (ZVG::KeepDamagedDataFile(m_path.c_str(), keptAs)) {
        ZVG::ReportEventLog(kBigBrotherEventSource, ZVG::kEventLogWarning,
                            u"%hs is damaged: kept as %hs; %u well-formed entries read from it", m_path.c_str(),
                            keptAs.c_str(), m_count);
        // The file is rewritten at once from what was read, so the damaged original and a good
        // copy both exist.
        WriteFile(BuildImage());
    } else {
        ZVG::ReportEventLog(kBigBrotherEventSource, ZVG::kEventLogError,
                            u"%hs is damaged and could not be kept aside; %u well-formed entries read from it",
                            m_path.c_str(), m_count);
    }
}

void CBigBrother::FreeEntries()
{
    m_entries.clear();
    m_count = 0;
    m_dirty = false;
    m_idleSinceUs = 0;
}

} // namespace ZUZ
