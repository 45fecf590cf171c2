/*
 * Implements the C Ethernet API over an IEthernetDriver: listing adapters, opening a handle bound
 * to one adapter, sending frames tagged with kZelvorEtherType, and a receive thread that filters
 * incoming frames and passes their payloads to a callback. Each handle record holds the driver,
 * its own MAC and the receive state, guarded by two mutexes: receiveControl orders start, stop and
 * close, and ioLock orders sends, reopens and cancelling a read. The driver factory and the waits
 * come from hooks copied when the handle opens, so tests can swap them. A handle is opened,
 * optionally receives between start and stop, and is closed last; a close from the thread's own
 * callback hands freeing the record to that thread.
 */
#include "drivers/ethapi/ZVoEthAPI.h"

#include "drivers/ethapi/EthApiHooks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace ZPlatform;

namespace ZVEth {

void CEvent::Set()
{
    // Set stays set until Reset, and notify_all under the lock wakes every WaitFor, including
    // those already waiting.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = true;
    m_changed.notify_all();
}

void CEvent::Reset()
{
    // No notify: waiters wait only for the set state.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = false;
}

bool CEvent::IsSet() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_set;
}

bool CEvent::WaitFor(uint32_t ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate form returns true at once if already set, ignores spurious wakeups, and at
    // timeout answers the flag's current value.
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_set; });
}

namespace {

std::mutex g_hooksMutex;
CHooks g_hooks;

CHooks CurrentHooks()
{
    // The copy is made under the lock so a concurrent SetHooks cannot change it; empty members get
    // the defaults, so callers may always invoke both.
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    CHooks hooks = g_hooks;
    if (!hooks.createDriver)
        hooks.createDriver = [] { return CreateEthernetDriver(); };
    if (!hooks.wait)
        hooks.wait = [](CEvent& event, uint32_t ms) { return event.WaitFor(ms); };
    return hooks;
}

} // namespace

void SetHooks(CHooks hooks)
{
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    g_hooks = std::move(hooks);
}

void ResetHooks()
{
    // Empty hooks make CurrentHooks fall back to the raw-socket driver and CEvent::WaitFor.
    SetHooks(CHooks{});
}

} // namespace ZVEth

using ZVEth::CEvent;

namespace {

// Room for a full-size frame plus a VLAN tag. A longer frame is seen truncated (its true length
// is reported) and dropped, never cut to fit.
constexpr DWORD kReadBufferSize = 1518;
// The largest frame ZVEth_Send builds, header plus the largest payload with no VLAN tag, smaller
// than the read buffer.
constexpr DWORD kMaxFrameSize = kEthHeaderSize + kEthMaxPayload;
constexpr uint32_t kListRoomStep = 10; // adapter arrays start with room for 10 and grow by 10
// Binding query buffer: the query, then the two texts, each in half of the rest.
constexpr DWORD kBindingTextBytes = (kEthBindingBufferSize - kEthBindingQuerySize) / 2;
// The name text starts right after the query and the description right after the name's half.
constexpr DWORD kBindingNameOffset = kEthBindingQuerySize;
constexpr DWORD kBindingDescriptionOffset = kBindingNameOffset + kBindingTextBytes;
constexpr const char* kReceiveThreadName = "ZVEth Receive";
// The lowest nice value; setpriority fails without the right to raise priority, and its result is
// ignored.
constexpr int kReceiveThreadNice = -20;

// Little-endian: v = 0x01020304 gives the bytes 04 03 02 01.
void PutLE32(BYTE* p, DWORD v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = BYTE(v >> (8 * i));
}

// For messages only; any name that cannot be converted prints as "?".
std::string Printable(const std::u16string& name)
{
    std::string text;
    return EthUtf16ToUtf8(name, &text) ? text : std::string("?");
}

// Opens, initialises, then binds with the name as little-endian UTF-16 bytes and no terminator, so
// u"A" is sent as 41 00. Any failure after Open closes the driver again, so it ends either open
// and bound or closed; the first error is returned.
DWORD OpenAndBind(IEthernetDriver& driver, const std::u16string& name)
{
    DWORD err = driver.Open();
    if (err != EthError::Success)
        return err;
    DWORD returned = 0;
    err = driver.Control(kEthIoctlInit, nullptr, 0, nullptr, 0, &returned);
    if (err == EthError::Success) {
        std::vector<BYTE> in(name.size() * 2);
        for (size_t i = 0; i < name.size(); ++i) {
            in[2 * i] = BYTE(name[i]);
            in[2 * i + 1] = BYTE(name[i] >> 8);
        }
        err = driver.Control(kEthIoctlBind, in.data(), DWORD(in.size()), nullptr, 0, &returned);
    }
    if (err != EthError::Success)
        driver.Close();
    return err;
}

} // namespace

// One per open handle, owned by the caller until ZVEth_Close, or by the receive thread once
// closeOnExit is set.
struct ZVETH_HANDLE_RECORD {
    std::mutex ioLock;         // sending and reopening the device
    std::mutex receiveControl; // starting and stopping the receiver, closing
    std::unique_ptr<IEthernetDriver> driver;
    std::u16string adapterName;
    BYTE ownMac[kEthMacSize] = {};
    std::function<bool(CEvent&, uint32_t)> wait;

    BYTE* buffer = nullptr;
    ZVETH_RECEIVE_CALLBACK callback = nullptr;
    ZVETH_IDLE_CALLBACK idle = nullptr;
    void* context = nullptr;
    std::thread thread;
    std::atomic<std::thread::id> threadId{};
    CEvent stop;
    CEvent ended;
    bool closeOnExit = false; // closed from its own callback: the thread frees the record

    // Bumped by the receive thread and senders, read one by one by GetStatistics.
    std::atomic<uint32_t> delivered{0}, runts{0}, ownFrames{0}, otherTypes{0}, oversized{0}, reopens{0},
        sendErrors{0};

    // threadId is the default id when no thread runs, which never equals a running thread's id.
    bool OnReceiveThread() const { return threadId.load() == std::this_thread::get_id(); }
};

namespace {

// After a failure: give the device a moment, then open it again and bind it to the same adapter.
// A failed bind leaves it closed, so the next read fails and this repeats.
void Reopen(ZVETH_HANDLE_RECORD* h)
{
    // A stop set during the delay cuts it short and skips the reopen. Runs on the receive thread
    // and also on a sender's thread from ZVEth_Send.
    if (h->wait(h->stop, ZVEth::kReopenDelayMs))
        return;
    // Holding ioLock keeps a send or a stop's CancelRead from landing between Close and the
    // reopen; the reopen's result is not checked, since a failure shows up in the next read.
    std::lock_guard<std::mutex> lock(h->ioLock);
    ++h->reopens;
    h->driver->Close();
    OpenAndBind(*h->driver, h->adapterName);
}

void Deliver(ZVETH_HANDLE_RECORD* h, const BYTE* frame, DWORD received)
{
    // Checks run in this order and only the first match is counted: a truncated read reports more
    // than kReadBufferSize, and a frame of exactly the header length counts as a runt.
    if (received > kReadBufferSize) {
        ++h->oversized;
        return;
    }
    if (received <= kEthHeaderSize) {
        ++h->runts;
        return;
    }
    // Compares the source address, which follows the destination, to filter out frames this
    // adapter sent itself.
    if (std::memcmp(frame + kEthMacSize, h->ownMac, kEthMacSize) == 0) {
        ++h->ownFrames;
        return;
    }
    if (frame[12] != BYTE(kZelvorEtherType >> 8) || frame[13] != BYTE(kZelvorEtherType & 0xFF)) {
        ++h->otherTypes;
        return;
    }
    // A tagged frame of up to kReadBufferSize can still carry more than kEthMaxPayload after the
    // header and is dropped here.
    const DWORD payload = received - kEthHeaderSize;
    if (payload > kEthMaxPayload) {
        ++h->oversized;
        return;
    }
    // The caller's buffer receives the payload; the source MAC passed to the callback points into
    // the thread's frame array.
    std::memcpy(h->buffer, frame + kEthHeaderSize, payload);
    ++h->delivered;
    h->callback(h->context, payload, frame + kEthMacSize);
}

void ReceiveThread(ZVETH_HANDLE_RECORD* h)
{
    h->threadId.store(std::this_thread::get_id()); // before the first callback can ask
    pthread_setname_np(pthread_self(), kReceiveThreadName);
    // Frames are time-critical: the highest ordinary priority (not a real-time class, so a busy
    // callback cannot starve the machine). Without the right to raise it the thread stays normal.
    setpriority(PRIO_PROCESS, id_t(gettid()), kReceiveThreadNice);

    // One frame at a time on the thread's stack, reused for every read.
    std::array<BYTE, kReadBufferSize> frame;
    static_assert(ZVETH_WAIT_FOREVER == kEthWaitForever);
    // Reads block until the idle callback, if any, asks for a shorter wait.
    DWORD waitMs = kEthWaitForever;
    for (;;) {
        DWORD received = 0;
        const DWORD err = h->driver->ReadWithin(frame.data(), DWORD(frame.size()), &received, waitMs);
        if (err == EthError::Success) {
            Deliver(h, frame.data(), received);
            // Checked after delivering, so a stop from inside the callback ends the loop before
            // another read; without an idle callback waitMs keeps its last value.
            if (h->stop.IsSet())
                break;
            if (h->idle)
                waitMs = h->idle(h->context);
            continue;
        }
        if (err == EthError::Timeout) {
            if (h->stop.IsSet())
                break;
            // Without an idle callback the thread waits forever again.
            waitMs = h->idle ? h->idle(h->context) : kEthWaitForever;
            continue;
        }
        // Any other error ends the loop once stop is set; otherwise the device is reopened.
        if (h->stop.IsSet())
            break;
        Reopen(h);
        // Reopen returns early when stop was set during its delay.
        if (h->stop.IsSet())
            break;
    }
    // Read before ended is set: once it is, StopLocked may return and ZVEth_Close may delete the
    // record, so nothing of it may be touched after.
    const bool freeRecord = h->closeOnExit;
    h->ended.Set();
    if (freeRecord)
        delete h;
}

// Caller holds receiveControl. Never ends a thread by force: one that does not leave in time is
// reported and waited for, so it never runs on a freed record.
int StopLocked(ZVETH_HANDLE_RECORD* h)
{
    // No thread started, or already collected: nothing to stop.
    if (!h->thread.joinable())
        return 0;
    // Stop already set means the thread was stopped from its own callback and this call only
    // collects it.
    const bool wasRunning = !h->stop.IsSet(); // else it was stopped from its own callback
    {
        // Under ioLock so setting stop and cancelling the read cannot interleave with a Reopen or
        // a send on the same driver.
        std::lock_guard<std::mutex> lock(h->ioLock);
        h->stop.Set();
        h->driver->CancelRead();
    }
    // The timeout only prints a warning; the join below still waits however long the callback
    // takes.
    if (!h->wait(h->ended, ZVEth::kStopTimeoutMs))
        std::fprintf(stderr,
                     "ZVoEthAPI: the receive thread of adapter %s has not ended after %u ms; waiting for it "
                     "(a receive callback does not return)\n",
                     Printable(h->adapterName).c_str(), unsigned(ZVEth::kStopTimeoutMs));
    h->thread.join();
    // Cleared so OnReceiveThread is false until the next start.
    h->threadId.store(std::thread::id());
    // 1 only when this call stopped a running thread.
    return wasRunning ? 1 : 0;
}

// Frees with free, matching the malloc, calloc and realloc that built it; entries past the filled
// count are never touched.
void FreeInfo(ZVETH_INTERFACES_INFO* info, uint32_t entries)
{
    for (uint32_t i = 0; i < entries; ++i) {
        std::free(info->names[i]);
        std::free(info->descriptions[i]);
    }
    std::free(info->names);
    std::free(info->descriptions);
    std::free(info);
}

// A NUL-terminated text of at most maxUnits from a byte buffer, in a new allocation.
char16_t* CopyText(const BYTE* at, DWORD maxBytes)
{
    // Stops at the first all-zero unit or at maxUnits: bytes 41 00 42 00 00 00 with maxBytes 8
    // give u"AB".
    const DWORD maxUnits = maxBytes / 2;
    DWORD units = 0;
    while (units < maxUnits && (at[2 * units] | at[2 * units + 1]))
        ++units;
    auto* text = static_cast<char16_t*>(std::malloc((size_t(units) + 1) * sizeof(char16_t)));
    if (!text)
        return nullptr;
    for (DWORD i = 0; i < units; ++i)
        text[i] = char16_t(at[2 * i] | at[2 * i + 1] << 8);
    text[units] = 0;
    return text;
}

} // namespace

namespace ZVEth {

bool GetStatistics(ZVETH_HANDLE h, CStatistics* s)
{
    if (!h || !s)
        return false;
    // Each counter is loaded separately, so the figures may come from slightly different moments.
    s->delivered = h->delivered;
    s->runts = h->runts;
    s->ownFrames = h->ownFrames;
    s->otherTypes = h->otherTypes;
    s->oversized = h->oversized;
    s->reopens = h->reopens;
    s->sendErrors = h->sendErrors;
    return true;
}

} // namespace ZVEth

extern "C" {

ZVETH_INTERFACES_INFO* ZVEth_GetInterfacesInfo(void)
{
    // A driver of its own, opened only for this listing and closed before returning, apart from
    // any open handle.
    std::unique_ptr<IEthernetDriver> driver = ZVEth::CurrentHooks().createDriver();
    if (!driver || driver->Open() != EthError::Success)
        return nullptr;
    DWORD returned = 0;
    if (driver->Control(kEthIoctlInit, nullptr, 0, nullptr, 0, &returned) != EthError::Success) {
        driver->Close();
        return nullptr;
    }
    auto* info = static_cast<ZVETH_INTERFACES_INFO*>(std::calloc(1, sizeof(ZVETH_INTERFACES_INFO)));
    uint32_t room = kListRoomStep;
    if (info) {
        info->names = static_cast<char16_t**>(std::calloc(room, sizeof(char16_t*)));
        info->descriptions = static_cast<char16_t**>(std::calloc(room, sizeof(char16_t*)));
    }
    bool ok = info && info->names && info->descriptions;
    // Asks for bindings by index 0, 1, 2, ... until the driver answers NoMoreItems; any other
    // error fails the whole list.
    for (DWORD index = 0; ok; ++index) {
        // Zeroed so texts the driver leaves short still end in a zero unit. The query is the
        // index, then offset and size for the name and for the description.
        BYTE buffer[kEthBindingBufferSize] = {};
        PutLE32(buffer, index);
        PutLE32(buffer + 4, kBindingNameOffset);
        PutLE32(buffer + 8, kBindingTextBytes);
        PutLE32(buffer + 12, kBindingDescriptionOffset);
        PutLE32(buffer + 16, kBindingTextBytes);
        const DWORD err = driver->Control(kEthIoctlDescribeBinding, buffer, kEthBindingQuerySize, buffer,
                                          sizeof buffer, &returned);
        if (err == EthError::NoMoreItems)
            break;
        if (err != EthError::Success) {
            ok = false;
            break;
        }
        // Grows both arrays by 10 when full: 23 adapters take room 10, then 20, then 30.
        if (info->count == room) {
            const uint32_t bigger = room + kListRoomStep;
            auto* names = static_cast<char16_t**>(std::realloc(info->names, bigger * sizeof(char16_t*)));
            // Each realloc result is kept as soon as it succeeds, so the block FreeInfo frees is
            // always the live one; room grows only when both succeed.
            if (names)
                info->names = names;
            auto* descriptions =
                static_cast<char16_t**>(std::realloc(info->descriptions, bigger * sizeof(char16_t*)));
            if (descriptions)
                info->descriptions = descriptions;
            if (!names || !descriptions) {
                ok = false;
                break;
            }
            room = bigger;
        }
        char16_t* name = CopyText(buffer + kBindingNameOffset, kBindingTextBytes);
        char16_t* description = CopyText(buffer + kBindingDescriptionOffset, kBindingTextBytes);
        if (!name || !description) {
            std::free(name);
            std::free(description);
            ok = false;
            break;
        }
        info->names[info->count] = name;
        info->descriptions[info->count] = description;
        ++info->count;
    }
    driver->Close();
    if (!ok) {
        // Frees only the count entries already filled.
        if (info)
            FreeInfo(info, info->count);
        return nullptr;
    }
    return info;
}

int ZVEth_GetLinkState(const char16_t* adapterName)
{
    std::string name;
    // -1 for a null name or one that does not convert; otherwise whatever AdapterLinkState
    // answers.
    if (!adapterName || !ZPlatform::EthUtf16ToUtf8(adapterName, &name))
        return -1;
    return ZPlatform::AdapterLinkState(name);
}

void ZVEth_FreeInterfacesInfo(ZVETH_INTERFACES_INFO* info)
{
    if (info)
        FreeInfo(info, info->count);
}

ZVETH_HANDLE ZVEth_Open(const char16_t* adapterName)
{
    if (!adapterName || !*adapterName)
        return nullptr;
    // The hooks are copied now; the handle keeps this wait even if the hooks change later.
    ZVEth::CHooks hooks = ZVEth::CurrentHooks();
    std::unique_ptr<IEthernetDriver> driver = hooks.createDriver();
    if (!driver)
        return nullptr;
    const std::u16string name(adapterName);
    if (OpenAndBind(*driver, name) != EthError::Success)
        return nullptr;
    auto* h = new (std::nothrow) ZVETH_HANDLE_RECORD;
    if (!h)
        return nullptr;
    h->driver = std::move(driver);
    h->adapterName = name;
    h->wait = std::move(hooks.wait);
    // The OID code goes in the first four bytes; the answer's value is read back at
    // kEthOidValueOffset.
    BYTE query[kEthOidBufferSize] = {};
    PutLE32(query, kOidCurrentAddress);
    DWORD returned = 0;
    if (h->driver->Control(kEthIoctlQueryOid, query, sizeof query, query, sizeof query, &returned) !=
        EthError::Success) {
        delete h;
        return nullptr;
    }
    // Cached for the source field of every send and for dropping this adapter's own frames.
    std::memcpy(h->ownMac, query + kEthOidValueOffset, kEthMacSize);
    return h;
}

void ZVEth_Close(ZVETH_HANDLE h)
{
    if (!h)
        return;
    // The caller must not use h after this returns; the detached thread deletes the record once
    // the callback returns.
    if (h->OnReceiveThread()) {
        // Closed from its own callback: the thread cannot wait for itself; it frees the record as
        // it leaves.
        std::lock_guard<std::mutex> control(h->receiveControl);
        h->closeOnExit = true;
        {
            std::lock_guard<std::mutex> lock(h->ioLock);
            h->stop.Set();
            h->driver->CancelRead();
        }
        h->thread.detach();
        return;
    }
    {
        std::lock_guard<std::mutex> control(h->receiveControl);
        // Joins any thread first, so delete never frees a record a receive thread still uses.
        StopLocked(h);
    }
    delete h; // closes the device
}

int ZVEth_GetInterfaceMac(ZVETH_HANDLE h, uint8_t mac[6])
{
    if (!h || !mac)
        return 0;
    std::memcpy(mac, h->ownMac, kEthMacSize);
    return 1;
}

int ZVEth_Send(ZVETH_HANDLE h, const void* payload, uint32_t length, const uint8_t destMac[6])
{
    // Rejects a null handle or destination, a null payload with a nonzero length, and a payload
    // above kEthMaxPayload.
    if (!h || !destMac || (!payload && length) || length > kEthMaxPayload)
        return 0;
    std::array<BYTE, kMaxFrameSize> frame{};
    std::memcpy(frame.data(), destMac, kEthMacSize);
    std::memcpy(frame.data() + kEthMacSize, h->ownMac, kEthMacSize);
    frame[12] = BYTE(kZelvorEtherType >> 8);
    frame[13] = BYTE(kZelvorEtherType & 0xFF);
    if (length)
        std::memcpy(frame.data() + kEthHeaderSize, payload, length);
    // veth does not pad short frames: pad here (the array is zeroed).
    const DWORD size = kEthHeaderSize + std::max<DWORD>(length, kEthMinPayload);
    DWORD err;
    {
        // Shares ioLock with Reopen and stopping, so a write never runs on a device being closed
        // and reopened.
        std::lock_guard<std::mutex> lock(h->ioLock);
        err = h->driver->Write(frame.data(), size);
    }
    if (err == EthError::Success)
        return 1;
    ++h->sendErrors;
    std::printf("Ethernet Send DLL Error (dwErrorCode = 0x%08x)!!!\r\n", unsigned(err));
    // A full queue, a bad buffer or a link that is down do not mean a broken device.
    if (err != EthError::InvalidUserBuffer && err != EthError::NotEnoughMemory &&
        err != EthError::NetworkUnreachable)
        Reopen(h);
    return 0;
}

int ZVEth_StartReceive(ZVETH_HANDLE h, void* buffer, ZVETH_RECEIVE_CALLBACK callback, void* context)
{
    return ZVEth_StartReceiveWithIdle(h, buffer, callback, nullptr, context);
}

int ZVEth_StartReceiveWithIdle(ZVETH_HANDLE h, void* buffer, ZVETH_RECEIVE_CALLBACK callback,
                               ZVETH_IDLE_CALLBACK idle, void* context)
{
    // From the receive thread itself a start would have to collect its own thread, so it is
    // refused.
    if (!h || !buffer || !callback || h->OnReceiveThread())
        return 0;
    std::lock_guard<std::mutex> control(h->receiveControl);
    // A running thread, with stop not set, is refused; one stopped from its own callback is joined
    // before the restart.
    if (h->thread.joinable()) {
        if (!h->stop.IsSet())
            return 0;
        StopLocked(h); // stopped from its own callback: collect it first
    }
    {
        // Events, cancel state and callback fields are reset under ioLock before the new thread
        // exists, so it never sees the old stop.
        std::lock_guard<std::mutex> lock(h->ioLock);
        h->stop.Reset();
        h->ended.Reset();
        h->driver->ResetCancel();
        h->buffer = static_cast<BYTE*>(buffer);
        h->callback = callback;
        h->idle = idle;
        h->context = context;
    }
    try {
        h->thread = std::thread(ReceiveThread, h);
    } catch (const std::system_error&) {
        // If the thread cannot be created, the new fields stay set but no thread runs, and the
        // next start tries again.
        return 0;
    }
    // Also stored by the thread itself; storing it here makes OnReceiveThread correct before the
    // thread has started running.
    h->threadId.store(h->thread.get_id());
    return 1;
}

int ZVEth_StopReceive(ZVETH_HANDLE h)
{
    if (!h)
        return 0;
    // Returns 1 the first time and 0 if stop was already set; the join is left to a later start,
    // stop or close.
    if (h->OnReceiveThread()) {
        // From its own callback: it cannot wait for itself; it leaves when the callback returns
        // and is collected by the next start, stop or close.
        std::lock_guard<std::mutex> lock(h->ioLock);
        if (h->stop.IsSet())
            return 0;
        h->stop.Set();
        h->driver->CancelRead();
        return 1;
    }
    std::lock_guard<std::mutex> control(h->receiveControl);
    return StopLocked(h);
}

} // extern "C"
