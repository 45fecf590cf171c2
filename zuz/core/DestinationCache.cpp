/*
 * Maps device identifiers to the transport address each is reached at, using two trees:
 * destination entries keyed by device, and transport entries keyed by address that destinations
 * share. Resolve looks a device up; for an unknown one it makes a Requesting entry and broadcasts
 * a where-is request. Where-is replies, the device's own frames, declarations and identity changes
 * then move entries to Resolved. Age runs periodically: it reports queued notices, re-asks and
 * times out requests, drops unused entries, probes resolved devices one at a time through
 * Refreshing, and frees transports that no destination uses. Devices that cannot be resolved are
 * reported to the handler, directly or through the notice queue.
 */
#include "zuz/core/DestinationCache.h"

#include <new>

#include "protocol/runtime/Clock.h"
#include "protocol/wire/MessagesNCM.h"
#include "protocol/wire/Packet.h"
#include "zuz/links/Sender.h"

namespace ZUZ {

CDestinationCache::CDestinationCache(ISender* sender_, IDestinationCacheNotificationHandler* handler_)
    : sender(sender_), handler(handler_)
{
}

CDestinationCache::~CDestinationCache()
{
    Clear();
    // Clear reports nothing, and the queued notices are freed without being reported.
    FreePendingNotices();
}

void CDestinationCache::QueueNotice(const ZVNS::DeviceID& device, uint16_t reason)
{
    // When allocation fails the notice is lost and nothing is reported.
    auto* notice = new (std::nothrow) CPendingNotice();
    if (!notice)
        return;
    notice->device = device;
    notice->reason = reason;
    // Notices are appended at the tail, so they are reported in the order they were queued.
    if (pendingLast)
        pendingLast->next = notice;
    else
        pendingFirst = notice;
    pendingLast = notice;
}

void CDestinationCache::ReportPendingNotices()
{
    CPendingNotice* notice = pendingFirst;
    // The list is detached before the handler runs, so a notice queued during a handler call (for
    // example by Resolve taking an entry) waits for the next Age.
    pendingFirst = pendingLast = nullptr;
    while (notice) {
        CPendingNotice* next = notice->next;
        // A device asked for again meanwhile has a live entry: its queued frames wait for that one.
        if (handler && !destinations.Find(notice->device))
            handler->OnDestinationUnresolved(notice->device, notice->reason);
        delete notice;
        notice = next;
    }
}

void CDestinationCache::FreePendingNotices()
{
    while (pendingFirst) {
        CPendingNotice* next = pendingFirst->next;
        delete pendingFirst;
        pendingFirst = next;
    }
    pendingLast = nullptr;
}

CTransportEntry* CDestinationCache::FindTransport(const ZVG::CTransportAddress& address) const
{
    return transports.Find(address);
}

bool CDestinationCache::HasFlowControlledTransport() const
{
    // The flow-controlled bit is the only status bit that Age keeps between runs.
    for (CTransportEntry* t = transports.First(); t; t = TransportTree::Next(t))
        if (t->status & kTransportEntryFlowControlled)
            return true;
    return false;
}

CTransportEntry* CDestinationCache::FindOrCreateTransport(const ZVG::CTransportAddress& address)
{
    if (CTransportEntry* found = transports.Find(address))
        return found;
    auto* entry = new (std::nothrow) CTransportEntry();
    if (!entry)
        return nullptr;
    entry->address = address;
    // On a failed insert the new entry is deleted and the caller gets null.
    if (!transports.Insert(entry)) {
        delete entry;
        return nullptr;
    }
    ++transportCount;
    return entry;
}

void CDestinationCache::BroadcastWhereIs(const ZVNS::DeviceID& device)
{
    // The counter goes up even when the frame cannot be built or there is no sender.
    ++whereIsSent;
    ZVG::CPacket frame;
    if (frame.BuildNCM_WhereIsDeviceIDRequest(device) && sender)
        sender->SendBroadcast(frame);
}

void CDestinationCache::RemoveEntry(CDestinationEntry* entry)
{
    // The cursor is moved off first so it never points at a freed entry.
    if (refreshCursor == entry)
        refreshCursor = DestinationTree::Next(entry);
    destinations.Remove(entry->device);
    --destinationCount;
    delete entry;
}

CDestinationEntry* CDestinationCache::TakeReusableEntry()
{
    CDestinationEntry* oldest = nullptr;
    for (CDestinationEntry* e = destinations.First(); e; e = DestinationTree::Next(e)) {
        if (e->state != kDestinationResolved && e->state != kDestinationRefreshing)
            continue;
        // The signed difference keeps the order right across the wrap of the 32-bit clock:
        // 0xFFFFFF00 counts as older than 0x100.
        if (!oldest || int32_t(e->lastUsed - oldest->lastUsed) < 0)
            oldest = e;
    }
    // With no Resolved or Refreshing entry, the first entry in tree order is taken, whatever its
    // state.
    if (!oldest)
        oldest = destinations.First();
    if (!oldest)
        return nullptr;
    if (refreshCursor == oldest)
        refreshCursor = DestinationTree::Next(oldest);
    // Frames may wait for a device that was still being asked for: they must not wait for ever.
    if (oldest->state == kDestinationRequesting)
        QueueNotice(oldest->device, kDestinationNoAnswer);
    else if (oldest->state == kDestinationLost)
        QueueNotice(oldest->device, kDestinationAddressLost);
    // The entry leaves the tree and the count but is not deleted; the caller reuses its memory.
    destinations.Remove(oldest->device);
    --destinationCount;
    return oldest;
}

CDestinationEntry* CDestinationCache::Resolve(const ZVNS::Endpoint& endpoint)
{
    const uint32_t now = ZVG::GetMilliseconds32();
    if (CDestinationEntry* found = destinations.Find(endpoint.device)) {
        // lastUsed is refreshed even for an entry that is still unresolved, but only a Resolved or
        // Refreshing entry with a transport is returned.
        found->lastUsed = now;
        if ((found->state == kDestinationResolved || found->state == kDestinationRefreshing) && found->transport)
            return found;
        return nullptr;
    }

    CDestinationEntry* entry = nullptr;
    // A new entry is made only below the limit; at the limit an existing entry is taken over.
    if (destinationCount < kDestinationCacheMaxEntries)
        entry = new (std::nothrow) CDestinationEntry();
    if (!entry)
        entry = TakeReusableEntry();
    if (!entry)
        return nullptr;
    *entry = CDestinationEntry();
    entry->device = endpoint.device;
    entry->state = kDestinationRequesting;
    entry->requestTime = now;
    if (!destinations.Insert(entry)) {
        delete entry;
        return nullptr;
    }
    ++destinationCount;
    // The caller still gets null; the device becomes usable once an answer moves the entry to
    // Resolved.
    BroadcastWhereIs(endpoint.device);
    return nullptr;
}

bool CDestinationCache::SendToMarked(ZVG::CPacket& frame)
{
    bool sent = false;
    for (CTransportEntry* t = transports.First(); t; t = TransportTree::Next(t)) {
        if (!(t->status & kTransportEntryMark))
            continue;
        if (sender)
            sender->SendToAddress(frame, t->address);
        // The mark is cleared as the frame goes out, so each marked transport gets the frame once.
        t->status &= ~kTransportEntryMark;
        sent = true;
    }
    return sent;
}

void CDestinationCache::Age(uint32_t now)
{
    // Notices are reported even when the cache is empty.
    ReportPendingNotices();
    if (destinationCount == 0)
        return;
    agingCounter.Start();
    CDestinationEntry* e = destinations.First();
    while (e) {
        CDestinationEntry* next = DestinationTree::Next(e);
        bool remove = false;
        switch (e->state) {
        case kDestinationResolved:
            if (!e->transport) {
                // A resolved entry without a transport goes back to asking, with a fresh deadline.
                e->state = kDestinationRequesting;
                e->requestTime = now;
                e->lastUsed = 0;
                BroadcastWhereIs(e->device);
            } else if (ZVG::ElapsedMs32(ZVG::GetMilliseconds32(), e->lastUsed) > kDestinationUnusedMs) {
                remove = true;
            }
            break;
        case kDestinationRequesting:
            if (ZVG::ElapsedMs32(now, e->requestTime) > kDestinationRequestTimeoutMs) {
                // The handler only drops queued frames and tells the links; it leaves the cache
                // alone, so the saved successor stays valid.
                const ZVNS::DeviceID device = e->device;
                RemoveEntry(e);
                if (handler)
                    handler->OnDestinationUnresolved(device, kDestinationNoAnswer);
                e = next;
                continue;
            }
            // The request is a broadcast that nothing repeats: one lost on the way would have a
            // device that is there reported gone to every link, and its sources dropped by their
            // inputs. Unanswered after a second, it is asked again; the deadline stays the same.
            if (ZVG::ElapsedMs32(now, e->requestTime) >= kDestinationReaskMs)
                BroadcastWhereIs(e->device);
            break;
        case kDestinationRefreshing:
            if (e->refreshSent) {
                // Silence to a probe only ends the probe; just a negative presence reply in
                // OnPresenceReply removes the device.
                if (ZVG::ElapsedMs32(now, e->requestTime) > kDestinationRefreshWaitMs) {
                    e->state = kDestinationResolved;
                    e->requestTime = 0;
                    e->refreshSent = 0;
                }
            } else if (e->transport) {
                e->requestTime = now;
                e->refreshSent = 1;
                ZVG::CPacket frame;
                if (frame.BuildNCM_DevicePresenceRequest(e->device) && sender)
                    sender->SendToAddress(frame, e->transport->address);
            }
            break;
        // OnAddressLost puts entries in this state; each is removed here and reported as address
        // lost.
        case kDestinationLost: {
            const ZVNS::DeviceID device = e->device;
            RemoveEntry(e);
            if (handler)
                handler->OnDestinationUnresolved(device, kDestinationAddressLost);
            e = next;
            continue;
        }
        // Other states, such as Discarded from OnDeviceDiscarded, are removed without a report.
        default:
            remove = true;
            break;
        }
        if (remove) {
            RemoveEntry(e);
        } else if (e->transport) {
            // Each surviving destination adds one to its transport's count in the low bits. Two
            // destinations on one address leave it at 2.
            uint32_t count = (e->transport->status & kTransportEntryCountMask) + 1;
            e->transport->status = (e->transport->status & ~kTransportEntryCountMask) | (count & kTransportEntryCountMask);
        }
        e = next;
    }

    // One resolved device is probed per second, in turn.
    if (!refreshCursor)
        refreshCursor = destinations.First();
    else if (refreshCursor->state != kDestinationRefreshing)
        refreshCursor = DestinationTree::Next(refreshCursor);
    // The cursor stays on an entry that is still Refreshing until its probe ends; when it runs
    // past the last entry it is null, and the next Age starts again at the first.
    if (refreshCursor && refreshCursor->state == kDestinationResolved && refreshCursor->transport) {
        refreshCursor->state = kDestinationRefreshing;
        refreshCursor->refreshSent = 0;
    }

    CTransportEntry* t = transports.First();
    while (t) {
        CTransportEntry* next = TransportTree::Next(t);
        if ((t->status & kTransportEntryCountMask) == 0) {
            // No destination refers to it any more.
            transports.Remove(t->address);
            --transportCount;
            delete t;
        } else {
            // The count and the mark are cleared, so the next Age counts from zero.
            t->status &= kTransportEntryFlowControlled;
        }
        t = next;
    }
    agingCounter.Stop();
}

bool CDestinationCache::OnWhereIsReply(const ZVNS::DeviceID& device, const ZVNS::DeviceID& rootDevice,
                                       const ZVG::CTransportAddress& address)
{
    CDestinationEntry* e = destinations.Find(device);
    if (!e)
        return false;
    if (e->state != kDestinationRequesting) {
        // Resolved meanwhile by the device's own frames: the late answer still names its root.
        if (e->rootDevice.IsNull() && e->transport &&
            ZVG::CTransportAddress::CompareMAC(e->transport->address, address) == 0)
            e->rootDevice = rootDevice;
        return false;
    }
    // The transport entry is shared with any other device at the same address.
    CTransportEntry* t = FindOrCreateTransport(address);
    if (!t)
        return false;
    e->rootDevice = rootDevice;
    e->transport = t;
    e->requestTime = 0;
    e->state = kDestinationResolved;
    e->lastUsed = ZVG::GetMilliseconds32();
    return true;
}

bool CDestinationCache::OnFrameFromDevice(const ZVG::CTransportAddress& address, const ZVNS::DeviceID& device)
{
    // An empty cache returns at once.
    if (destinationCount == 0)
        return false;
    // The answer to a where-is request is a sequenced frame: under loss it can wait behind the
    // very frames the device keeps sending, past the deadline. Those frames show where it is.
    CDestinationEntry* e = destinations.Find(device);
    // Only a Requesting entry is resolved by the device's frames; true means it was resolved by
    // this frame.
    if (!e || e->state != kDestinationRequesting)
        return false;
    if (!TakeTransport(e, address))
        return false;
    e->state = kDestinationResolved;
    e->requestTime = 0;
    e->lastUsed = ZVG::GetMilliseconds32();
    return true;
}

bool CDestinationCache::OnPresenceReply(const ZVNS::DeviceID& device, bool present)
{
    CDestinationEntry* e = destinations.Find(device);
    // Only an answer to a probe is taken into account.
    if (!e || e->state != kDestinationRefreshing)
        return false;
    if (present) {
        e->requestTime = 0;
        e->state = kDestinationResolved;
        e->refreshSent = 0;
        return true;
    }
    RemoveEntry(e);
    if (handler)
        handler->OnDestinationUnresolved(device, kDestinationNoAnswer);
    return true;
}

bool CDestinationCache::TakeTransport(CDestinationEntry* entry, const ZVG::CTransportAddress& address)
{
    // The same MAC address keeps the current transport entry. Otherwise the entry moves to the one
    // for the new address, and Age frees the old one once nothing uses it.
    if (entry->transport && ZVG::CTransportAddress::CompareMAC(entry->transport->address, address) == 0)
        return true;
    CTransportEntry* t = FindOrCreateTransport(address);
    if (!t)
        return false;
    entry->transport = t;
    return true;
}

bool CDestinationCache::OnDeviceDeclared(const ZVG::CTransportAddress& address, const ZVNS::DeviceID& device,
                                         bool reannouncement, bool* resolvedNow)
{
    if (resolvedNow)
        *resolvedNow = false;
    CDestinationEntry* e = destinations.Find(device);
    if (!e)
        return false;
    if (!TakeTransport(e, address))
        return false;
    bool anySubDevice = false;
    // Every entry whose root is the declared device follows it to the transport it was declared
    // at.
    for (CDestinationEntry* sub = destinations.First(); sub; sub = DestinationTree::Next(sub)) {
        if (sub != e && !sub->rootDevice.IsNull() && sub->rootDevice == device) {
            sub->transport = e->transport;
            anySubDevice = true;
        }
    }
    // A re-announced resolved root that has sub-devices is put into Refreshing, so the next Age
    // probes it.
    if (anySubDevice && reannouncement && e->state == kDestinationResolved && e->transport) {
        e->state = kDestinationRefreshing;
        e->refreshSent = 0;
    }
    if (e->state == kDestinationRequesting) {
        e->state = kDestinationResolved;
        e->requestTime = 0;
        e->lastUsed = ZVG::GetMilliseconds32();
        if (resolvedNow)
            *resolvedNow = true;
    }
    return true;
}

bool CDestinationCache::OnIdentityChanged(const ZVG::CTransportAddress& address, const ZVNS::DeviceID& oldDevice,
                                          const ZVNS::DeviceID& newDevice, bool* resolvedNow)
{
    if (resolvedNow)
        *resolvedNow = false;
    CDestinationEntry* e = destinations.Find(oldDevice);
    if (!e)
        return false;
    // The new identifier may already have an entry of its own (asked for meanwhile): that one
    // gives way, so the tree never holds the key twice.
    if (oldDevice != newDevice) {
        if (CDestinationEntry* clash = destinations.Find(newDevice))
            RemoveEntry(clash);
    }
    // The entry leaves the tree under the old key and goes back under the new one; the cursor is
    // moved off it first.
    if (refreshCursor == e)
        refreshCursor = DestinationTree::Next(e);
    destinations.Remove(oldDevice);
    const bool tookTransport = TakeTransport(e, address);
    e->device = newDevice;
    // The entry is already out of the tree, so only the count and the memory are released; nothing
    // is reported.
    if (!destinations.Insert(e)) {
        --destinationCount;
        delete e;
        return false;
    }
    // Without the new transport the entry keeps its state, and its sub-devices keep the old root.
    if (!tookTransport)
        return true;
    for (CDestinationEntry* sub = destinations.First(); sub; sub = DestinationTree::Next(sub)) {
        if (sub != e && !sub->rootDevice.IsNull() && sub->rootDevice == oldDevice) {
            sub->rootDevice = newDevice;
            sub->transport = e->transport;
        }
    }
    if (e->state == kDestinationRequesting) {
        e->state = kDestinationResolved;
        e->requestTime = 0;
        e->lastUsed = ZVG::GetMilliseconds32();
        if (resolvedNow)
            *resolvedNow = true;
    }
    return true;
}

void CDestinationCache::OnDeviceDiscarded(const ZVNS::DeviceID& device)
{
    // Entries are only marked here, the device and its sub-devices alike; Age removes them without
    // a report.
    for (CDestinationEntry* e = destinations.First(); e; e = DestinationTree::Next(e))
        if (e->device == device || (!e->rootDevice.IsNull() && e->rootDevice == device))
            e->state = kDestinationDiscarded;
}

uint32_t CDestinationCache::OnAddressLost(const ZVG::CTransportAddress& address)
{
    uint32_t n = 0;
    // Each marked entry is removed and reported by the next Age; the count of marked entries is
    // returned.
    for (CDestinationEntry* e = destinations.First(); e; e = DestinationTree::Next(e)) {
        if (e->transport && ZVG::CTransportAddress::CompareMAC(e->transport->address, address) == 0) {
            e->state = kDestinationLost;
            ++n;
        }
    }
    return n;
}

void CDestinationCache::Clear()
{
    // Entries are deleted without reporting to the handler.
    while (CDestinationEntry* e = destinations.First()) {
        destinations.Remove(e->device);
        delete e;
    }
    while (CTransportEntry* t = transports.First()) {
        transports.Remove(t->address);
        delete t;
    }
    destinationCount = 0;
    transportCount = 0;
    refreshCursor = nullptr;
}

void CDestinationCache::Print(std::FILE* out) const
{
    std::fprintf(out, "Destination Cache:\n");
    if (destinationCount == 0)
        std::fprintf(out, "No entries\n");
    for (CDestinationEntry* e = destinations.First(); e; e = DestinationTree::Next(e)) {
        std::fprintf(out, "%s -> %s  %s | %d | %d\n", e->device.ToString().c_str(), e->rootDevice.ToString().c_str(),
                     e->transport ? e->transport->address.ToString().c_str() : "[NULL]", int(e->state),
                     int(e->lastUsed));
    }
    std::fprintf(out, "Transport Cache:\n");
    if (transportCount == 0)
        std::fprintf(out, "No entries\n");
    for (CTransportEntry* t = transports.First(); t; t = TransportTree::Next(t))
        std::fprintf(out, "%s %08x\n", t->address.ToString().c_str(), t->status);
}

} // namespace ZUZ
