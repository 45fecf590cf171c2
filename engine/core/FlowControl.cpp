/*
 * Keeps a send window for each destination device and a received-byte count for each sender and
 * local endpoint, and turns those counts into acknowledgement frames. On the sending side,
 * IsBlocked and AccountSentBytes create an entry per destination device, add the bytes sent to it
 * and report when it passes its limit. OnAcknowledgement replaces the entry's figures with the
 * peer's, and asks the core to flush when a blocked window reopens. Age reopens windows that stay
 * blocked too long. On the receiving side, AccountReceivedBytes adds up bytes, and
 * SendAcknowledgements reports and clears them, granting the held limit while any Hold is
 * outstanding.
 */
#include "engine/core/FlowControl.h"

#include <algorithm>
#include <new>

#include "engine/core/VESKCore.h"
#include "protocol/runtime/Clock.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/Packet.h"

namespace {

constexpr uint16_t kMaxAcknowledgedCount = 0xFFFF; // the count field is 16 bits wide

// Blocked-since 0 means "not timing", so a clock reading of 0 is stored as 1.
uint32_t TimingStamp(uint32_t nowMs) { return nowMs == 0 ? 1 : nowMs; }

} // namespace

// ---- collections -------------------------------------------------------------------------------

CFlowControlOutgoingCollectionItem* CFlowControlOutgoingCollection::FindOrCreate(const ZVNS::DeviceID& device)
{
    // std::map::operator[] value-constructs a missing entry and can throw bad_alloc. Turning that
    // into null is what lets AccountSentBytes answer kAccountNoMemory and lets IsBlocked treat the
    // destination as open.
    try {
        return &items[KeyOf(device)];
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

CFlowControlOutgoingCollectionItem* CFlowControlOutgoingCollection::Find(const ZVNS::DeviceID& device)
{
    auto it = items.find(KeyOf(device));
    return it == items.end() ? nullptr : &it->second;
}

CFlowControlIncomingCollectionItem* CFlowControlIncomingCollection::FindOrCreate(
    const CFlowControlIncomingCollectionItemKey& key)
{
    try {
        return &items[key];
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// ---- windows -----------------------------------------------------------------------------------

void CFlowControl::SetWindow(uint32_t value)
{
    window = value;
    // Every count is set to the maximum so SendAcknowledgements sends one for each entry with the
    // new window as limit; the count it sends is clamped to 0xFFFF.
    for (auto& entry : incoming.items)
        entry.second.count = kCountAll;
    SendAcknowledgements();
}

bool CFlowControl::IsBlocked(const ZVNS::DeviceID& destination)
{
    if (paused)
        return true;
    CFlowControlOutgoingCollectionItem* item = outgoing.FindOrCreate(destination);
    if (!item)
        return false;
    if (!IsOver(*item))
        return false;
    // Only the first blocked check stamps the time; later checks keep it, so Age measures from
    // when the block began.
    if (item->blockedSince == 0)
        item->blockedSince = TimingStamp(ZVG::GetMilliseconds32());
    return true;
}

uint8_t CFlowControl::AccountSentBytes(const ZVG::CPacket& frame, uint16_t size)
{
    if (paused)
        return kAccountPaused;
    uint8_t result = kAccountAccepted;
    auto account = [&](const ZVG::CEndpointList& list) {
        for (uint32_t i = 0; i < list.GetCount(); ++i) {
            CFlowControlOutgoingCollectionItem* item = outgoing.FindOrCreate(list.GetAt(i).device);
            // A failed insertion ends the accounting at once; entries already updated in this call
            // keep their added bytes.
            if (!item)
                return false;
            // With a limit, used saturates at 0xFFFF: 65000 plus 1000 gives 65535. Without a
            // limit, used stays 0.
            if (item->limit != 0)
                item->used = uint16_t(std::min<uint32_t>(uint32_t(item->used) + size, kMaxAcknowledgedCount));
            else
                item->used = 0;
            if (IsOver(*item))
                result = kAccountOverWindow;
        }
        return true;
    };
    if (!account(frame.GetDestinations()) || !account(frame.GetRecordingDestinations()))
        return kAccountNoMemory;
    return result;
}

void CFlowControl::OnAcknowledgement(const ZVNS::DeviceID& device, uint16_t count, uint32_t limit)
{
    CFlowControlOutgoingCollectionItem* item = outgoing.Find(device);
    if (!item)
        return;
    // The else branch runs only when the old figures were not open (used >= limit, which includes
    // limit 0) and the new ones are not over. For example, old used 200 with limit 100, then an
    // acknowledgement of count 0 with limit 100.
    const bool wasOpen = item->used < item->limit;
    item->used = count;
    item->limit = limit;
    if (wasOpen || IsOver(*item)) {
        item->blockedSince = TimingStamp(ZVG::GetMilliseconds32());
    } else {
        // It was blocked and is not any more: what the outputs hold back can go.
        item->blockedSince = 0;
        core->RequestFlush();
    }
}

// ---- receiver side -----------------------------------------------------------------------------

void CFlowControl::AccountReceivedBytes(const ZVNS::DeviceID& sender, const ZVNS::Endpoint& receiver, uint32_t size)
{
    // Nothing is counted while flow control is off (window 0) and no hold is active.
    if (window == 0 && holdCount == 0)
        return;
    CFlowControlIncomingCollectionItemKey key;
    // The sender's sub-index is zeroed so that every sub-device of one device shares an entry; the
    // receiver keeps its device and port.
    key.sender = ZVNS::DeviceID(sender.major, sender.minor, sender.serial, 0);
    key.receiver = ZVNS::Endpoint(receiver.device, receiver.port);
    CFlowControlIncomingCollectionItem* item = incoming.FindOrCreate(key);
    if (!item)
        return;
    // Saturates: a count that wrapped would tell the sender it has sent almost nothing.
    item->count = size > kCountAll - item->count ? kCountAll : item->count + size;
    item->acknowledge = 1;
}

bool CFlowControl::SendAcknowledgement(const CFlowControlIncomingCollectionItemKey& key, uint16_t count, uint32_t limit)
{
    ZVG::CPacket frame;
    frame.SetUp(kAcknowledgementFlags, 0);
    frame.SetSource(key.receiver);
    if (frame.AddDestinationDevice(key.sender) != ZVG::kPacketOK)
        return false;
    // Without a writer, nothing is sent and the call fails, so the caller leaves the entry's count
    // for a later pass.
    return writeAcknowledgement && writeAcknowledgement(*core, frame, count, limit) && core->SendFrame(frame);
}

bool CFlowControl::SendAcknowledgements()
{
    // While any hold is outstanding, every sender is granted the held limit of 1 instead of the
    // window.
    const uint32_t limit = holdCount != 0 ? kHeldLimit : window;
    bool result = true;
    for (auto& entry : incoming.items) {
        CFlowControlIncomingCollectionItem& item = entry.second;
        if (item.count == 0 && item.acknowledge == 0)
            continue;
        // A count of 70000 goes out as 65535, and the entry is then cleared to 0.
        const uint16_t count = uint16_t(std::min<uint32_t>(item.count, kMaxAcknowledgedCount));
        result = SendAcknowledgement(entry.first, count, limit);
        if (!result)
            break; // the rest goes at the next pass
        item.count = 0;
        item.acknowledge = 0;
    }
    return result;
}

void CFlowControl::ReleaseHold()
{
    if (holdCount == 0)
        return;
    // Only the release that brings the count to zero acknowledges everyone again and wakes the
    // worker; a release without a hold does nothing.
    if (--holdCount != 0)
        return;
    for (auto& entry : incoming.items)
        entry.second.acknowledge = 1;
    SendAcknowledgements();
    core->WakeWorker();
}

void CFlowControl::ResendAllWithTag(uint32_t tag)
{
    resendTag = tag;
    for (auto& entry : incoming.items)
        entry.second.acknowledge = 1;
    SendAcknowledgements();
}

void CFlowControl::MarkForSender(const ZVNS::DeviceID& device)
{
    const ZVNS::Endpoint receiver(device, 0);
    for (auto& entry : incoming.items) {
        if (entry.first.receiver == receiver)
            entry.second.acknowledge = 1;
    }
    SendAcknowledgements();
}

// ---- sender side -------------------------------------------------------------------------------

void CFlowControl::ResetOutgoing(const ZVNS::DeviceID& device)
{
    // The null identity resets every entry; any other device matches on major, minor and serial.
    // blockedSince is left as it is.
    const bool all = device.IsNull();
    const ZVNS::DeviceID key = CFlowControlOutgoingCollection::KeyOf(device);
    for (auto& entry : outgoing.items) {
        if (all || entry.first == key) {
            entry.second.used = 0;
            entry.second.limit = 0;
        }
    }
}

void CFlowControl::OnConnected()
{
    if (paused)
        SetPaused(false);
}

void CFlowControl::SetPaused(bool value)
{
    const uint8_t next = value ? 1 : 0;
    // Repeating the current state does nothing, so a flush is requested only on a real change.
    if (next == paused)
        return;
    paused = next;
    core->RequestFlush();
}

void CFlowControl::Age(uint32_t nowMs)
{
    // Entries are examined at most once per ageing period; ageingTime moves only when an
    // examination runs.
    if (ZVG::ElapsedMs32(nowMs, ageingTime) < kAgeingPeriodMs)
        return;
    ageingTime = nowMs;
    for (auto& entry : outgoing.items) {
        CFlowControlOutgoingCollectionItem& item = entry.second;
        // The timeout is strictly more than 500 ms: an entry stamped at 1000 is reopened by a
        // check at 1501 or later.
        if (item.blockedSince == 0 || ZVG::ElapsedMs32(nowMs, item.blockedSince) <= kBlockedTimeoutMs)
            continue;
        item.used = 0;
        item.limit = 0;
        item.blockedSince = 0;
        // A flush is requested for each entry that is reopened.
        core->RequestFlush();
    }
}
