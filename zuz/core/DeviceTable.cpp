/*
 * Keeps the table of devices declared by the links, one entry per DeviceID in an ordered tree, and
 * runs the duplicate-identifier negotiation for each root entry. A link asks for an identifier
 * with ResolveRootDuplicate, which creates a sleeping entry. Tick moves it through awaken and
 * active, broadcasting checks and replying to the link, and DeclareDevice then makes it resolved.
 * The On* handlers react to duplicate messages from the network by re-keying, restarting or
 * discarding entries. Every state change goes through SetState, SetCheckPending and
 * SetCheckRequested so the per-state counters stay in step with the flags, and Purge is what
 * finally deletes discarded entries and their descendants.
 */
#include "zuz/core/DeviceTable.h"

#include <new>

#include "protocol/runtime/Clock.h"
#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/MessagesNCM.h"
#include "protocol/wire/MessagesSMDeclaration.h"
#include "protocol/wire/Packet.h"
#include "protocol/runtime/Random.h"
#include "zuz/links/CheckPortLink.h"
#include "zuz/links/MessageLink.h"
#include "zuz/links/Sender.h"

namespace ZUZ {

namespace {

// Kinds of SM_DeviceDeclaration announcements.
constexpr uint8_t kAnnounceDeclared = 0;  // F0
constexpr uint8_t kAnnounceModified = 1;  // F1
constexpr uint8_t kAnnounceRefreshed = 4; // F4

// Draws before a free random serial is given up (a table holds at most 2^17 of 2^31 serials).
constexpr int kRandomSerialAttempts = 64;

// Strictly after the deadline, across one wrap of the 32-bit clock.
bool IsPast(uint32_t now, uint32_t deadline) { return now != deadline && ZVG::IsTimeReached32(now, deadline); }

// True for sleeping, awaken and active; this relies on those three state constants being numbered
// consecutively between kDeviceStateSleeping and kDeviceStateActive.
bool IsNegotiating(uint8_t state) { return state >= kDeviceStateSleeping && state <= kDeviceStateActive; }

// With required set to kNoMaskTest only the exclusion is tested. Otherwise the word needs at least
// one required bit and no excluded bit. For example, with required 0x6 and excluded 0x1, word 0x4
// matches and word 0x5 fails on the excluded bit.
bool MaskMatches(uint32_t required, uint32_t excluded, uint32_t word)
{
    return (required == ZVG::CDeviceDescriptor::kNoMaskTest || (required & word) != 0) && (excluded & word) == 0;
}

} // namespace

// The sender is used without a null test everywhere, so it must be non-null. checkPortLink may be
// null; Tick then skips the link check.
CDeviceTable::CDeviceTable(ISender* sender_, ICheckPortLink* checkPortLink_)
    : sender(sender_), checkPortLink(checkPortLink_)
{
}

// The successor is fetched before each delete because a deleted entry can no longer be stepped
// from. Counters are not adjusted, since the table is going away.
CDeviceTable::~CDeviceTable()
{
    CDeviceEntry* entry = tree.First();
    while (entry) {
        CDeviceEntry* next = Tree::Next(entry);
        delete entry;
        entry = next;
    }
    tree.Reset();
    checkCursor = nullptr;
}

// ---- counts and steps ----

void CDeviceTable::CountIn(const CDeviceEntry& entry, int step)
{
    // Adds (step +1) or removes (step -1) every counter the entry contributes to. A step of -1
    // becomes 0xFFFFFFFF, which subtracts one modulo 2^32. It is called once after insertion and
    // once before deletion, and must pair with those.
    stateCounts[entry.GetState()] += uint32_t(step);
    if (entry.flags & kDeviceFlagCheckPending)
        stateCounts[kDeviceCheckPendingSlot] += uint32_t(step);
    if (entry.flags & kDeviceFlagCheckRequested)
        checkRequestedCount += uint32_t(step);
}

// Moves one count from the entry's current state to the new one. The entry must already be counted
// through CountIn, or the old state's counter underflows.
void CDeviceTable::SetState(CDeviceEntry& entry, uint8_t state)
{
    --stateCounts[entry.GetState()];
    ++stateCounts[state & kDeviceStateMask];
    entry.flags = uint16_t((entry.flags & ~kDeviceStateMask) | (state & kDeviceStateMask));
}

// Does nothing when the flag is already as asked, so the check-pending counter is changed only on
// a real transition.
void CDeviceTable::SetCheckPending(CDeviceEntry& entry, bool on)
{
    bool was = (entry.flags & kDeviceFlagCheckPending) != 0;
    if (was == on)
        return;
    if (on) {
        entry.flags |= kDeviceFlagCheckPending;
        ++stateCounts[kDeviceCheckPendingSlot];
    } else {
        entry.flags &= uint16_t(~kDeviceFlagCheckPending);
        --stateCounts[kDeviceCheckPendingSlot];
    }
}

// Same pattern as SetCheckPending, but for checkRequestedCount, which Tick adds to its busy count.
void CDeviceTable::SetCheckRequested(CDeviceEntry& entry, bool on)
{
    bool was = (entry.flags & kDeviceFlagCheckRequested) != 0;
    if (was == on)
        return;
    if (on) {
        entry.flags |= kDeviceFlagCheckRequested;
        ++checkRequestedCount;
    } else {
        entry.flags &= uint16_t(~kDeviceFlagCheckRequested);
        --checkRequestedCount;
    }
}

// Scans the whole tree, so it is linear in the table size. Only direct children (parent == &entry)
// are returned, in tree order, threaded through batchNext. The list is valid only until the next
// call, which rewrites batchNext.
CDeviceEntry* CDeviceTable::CollectChildren(const CDeviceEntry& entry) const
{
    CDeviceEntry* head = nullptr;
    CDeviceEntry** tail = &head;
    for (CDeviceEntry* e = tree.First(); e; e = Tree::Next(e)) {
        if (e->parent == &entry) {
            *tail = e;
            tail = &e->batchNext;
        }
    }
    *tail = nullptr;
    return head;
}

// A random whole number of sleep steps: from 0 up to (kDeviceSleepSteps - 1) * kDeviceSleepStepMs
// milliseconds.
uint32_t CDeviceTable::RandomDelay() const
{
    return (ZVG::GetNextRandom() % kDeviceSleepSteps) * kDeviceSleepStepMs;
}

// Keeps every field of like except the serial, and returns the first drawn serial with no entry in
// the tree. One is added to each draw so that a draw of 0 is not used; 0 is the failure value.
uint32_t CDeviceTable::RandomFreeSerial(const ZVNS::DeviceID& like) const
{
    ZVNS::DeviceID probe = like;
    for (int i = 0; i < kRandomSerialAttempts; ++i) {
        probe.serial = ZVG::GetNextRandom() + 1;
        if (!tree.Find(probe))
            return probe.serial;
    }
    return 0;
}

// The check flags are cleared through their setters so the counters follow. Tick wakes a root once
// its random deadline has passed.
void CDeviceTable::Sleep(CDeviceEntry& entry, uint32_t now)
{
    SetCheckPending(entry, false);
    SetCheckRequested(entry, false);
    SetState(entry, kDeviceStateSleeping);
    entry.deadline = now + RandomDelay();
}

// Only the entry and its direct children are put to sleep. Deeper descendants keep their state.
void CDeviceTable::Restart(CDeviceEntry& entry, uint32_t now)
{
    Sleep(entry, now);
    for (CDeviceEntry* child = CollectChildren(entry); child; child = child->batchNext)
        Sleep(*child, now);
}

// Snapshots the current identifier as the one the network knew. A later re-key can then be
// reported as a change from the old identifier to the new one, and Tick's awaken step returns the
// entry to resolved instead of active.
void CDeviceTable::MarkIdentityRecheck(CDeviceEntry& entry)
{
    entry.declaredIdentifier = entry.identifier;
    entry.flags |= kDeviceFlagIdentityRecheck;
    for (CDeviceEntry* child = CollectChildren(entry); child; child = child->batchNext) {
        child->declaredIdentifier = child->identifier;
        child->flags |= kDeviceFlagIdentityRecheck;
    }
}

void CDeviceTable::RestartWithRecheck(CDeviceEntry& entry, uint32_t now)
{
    MarkIdentityRecheck(entry);
    Restart(entry, now);
}

// Only marks the entry and its direct children, and cuts their links so nothing more is sent to
// them. Deletion, and the marking of deeper descendants, happen in Purge.
void CDeviceTable::Discard(CDeviceEntry& entry)
{
    SetState(entry, kDeviceStateDiscarded);
    entry.link = nullptr;
    for (CDeviceEntry* child = CollectChildren(entry); child; child = child->batchNext) {
        SetState(*child, kDeviceStateDiscarded);
        child->link = nullptr;
    }
}

// The entry is taken out of the tree before its key changes, because the tree orders by
// identifier. If the requested serial is taken, one random free serial is tried next.
void CDeviceTable::RekeyOne(CDeviceEntry& entry, uint32_t serial)
{
    uint32_t original = entry.identifier.serial;
    RemoveFromTree(entry.identifier);
    entry.identifier.serial = serial;
    if (InsertIntoTree(&entry))
        return;
    uint32_t other = RandomFreeSerial(entry.identifier);
    if (other != 0) {
        entry.identifier.serial = other;
        if (InsertIntoTree(&entry))
            return;
    }
    // No free serial could be had: the old key was freed above, so it goes back in.
    entry.identifier.serial = original;
    InsertIntoTree(&entry);
}

// Each child gets the serial the parent finally holds, which may differ from the one asked for.
// The child's other identifier fields are kept.
void CDeviceTable::Rekey(CDeviceEntry& entry, uint32_t serial)
{
    // The children are collected first: re-keying moves entries inside the tree.
    CDeviceEntry* children = CollectChildren(entry);
    RekeyOne(entry, serial);
    for (CDeviceEntry* child = children; child; child = child->batchNext)
        RekeyOne(*child, entry.identifier.serial);
}

// Runs in two passes. The first marks every live entry with a discarded ancestor anywhere up its
// parent chain, which reaches grandchildren that Discard does not. The second deletes.
// collectingCounter brackets the work.
void CDeviceTable::Purge()
{
    collectingCounter.Start();
    // A sub-device never outlives the entry it hangs from, so no parent pointer dangles.
    for (CDeviceEntry* e = tree.First(); e; e = Tree::Next(e)) {
        if (e->GetState() == kDeviceStateDiscarded)
            continue;
        for (CDeviceEntry* p = e->parent; p; p = p->parent) {
            if (p->GetState() == kDeviceStateDiscarded) {
                SetState(*e, kDeviceStateDiscarded);
                e->link = nullptr;
                break;
            }
        }
    }
    // The successor is taken before removal so the walk survives the delete. Only root entries
    // announce their discard; the reason depends on whether DiscardLinkDevices flagged the link as
    // gone.
    CDeviceEntry* entry = tree.First();
    while (entry) {
        CDeviceEntry* next = Tree::Next(entry);
        if (entry->GetState() == kDeviceStateDiscarded) {
            RemoveFromTree(entry->identifier);
            if (entry->IsRoot())
                AnnounceDiscarded(entry->identifier, (entry->flags & kDeviceFlagLinkGone) ? kDeviceDiscardedLinkGone
                                                                                          : kDeviceDiscardedRemoved);
            // Keeps the round-robin cursor of Tick on a live entry.
            if (checkCursor == entry)
                checkCursor = next;
            CountIn(*entry, -1);
            delete entry;
        }
        entry = next;
    }
    collectingCounter.Stop();
}

// Returns any live root entry, resolved ones included. Network duplicate messages never act on
// sub-devices or on discarded entries that wait for Purge.
CDeviceEntry* CDeviceTable::FindNegotiating(const ZVNS::DeviceID& identifier) const
{
    CDeviceEntry* entry = tree.Find(identifier);
    if (!entry || entry->GetState() == kDeviceStateDiscarded || !entry->IsRoot())
        return nullptr;
    return entry;
}

// ---- frames ----

void CDeviceTable::SendLost(CBaseMessageLinkZUZ* link, const ZVNS::DeviceID& identifier, uint16_t reason)
{
    // A null link, such as one cut by Discard, makes this a no-op. The frame is sent only if it
    // could be built.
    if (!link)
        return;
    ZVG::CPacket frame;
    if (frame.BuildLM_DeviceLostOrNotFound(identifier, reason))
        sender->SendToLink(frame, link);
}

void CDeviceTable::SendResolutionReply(CBaseMessageLinkZUZ* link, const ZVNS::DeviceID& requested,
                                       const ZVNS::DeviceID& granted, uint16_t status)
{
    if (!link)
        return;
    ZVG::CPacket frame;
    if (frame.BuildLM_RootDeviceDuplicateResolutionReply(requested, granted, status))
        sender->SendToLink(frame, link);
}

void CDeviceTable::SendIdentityChanged(CDeviceEntry& entry)
{
    if (!entry.link)
        return;
    ZVG::CPacket frame;
    if (frame.BuildLM_DeviceIdentityChanged(entry.declaredIdentifier, entry.identifier))
        sender->SendToLink(frame, entry.link);
}

// The second argument is 1 for a fixed entry and 0 otherwise.
void CDeviceTable::BroadcastCheck(const CDeviceEntry& entry)
{
    ZVG::CPacket frame;
    if (frame.BuildNCM_Duplicate_CheckDeviceExists(entry.identifier, entry.IsFixed() ? 1 : 0))
        sender->SendBroadcast(frame);
}

void CDeviceTable::BroadcastDeviceExists(const ZVNS::DeviceID& identifier)
{
    // Proposes a serial that is free in this table. If none is found within the attempts, any
    // nonzero random serial is proposed instead.
    uint32_t serial = RandomFreeSerial(identifier);
    if (serial == 0)
        serial = ZVG::GetNextRandom() + 1;
    ZVG::CPacket frame;
    if (frame.BuildNCM_Duplicate_DeviceExists(identifier, serial))
        sender->SendBroadcast(frame);
}

void CDeviceTable::BroadcastRestart(const ZVNS::DeviceID& identifier)
{
    ZVG::CPacket frame;
    if (frame.BuildNCM_Duplicate_Restart(identifier))
        sender->SendBroadcast(frame);
}

void CDeviceTable::BroadcastFixedMismatch(const ZVNS::DeviceID& identifier)
{
    ZVG::CPacket frame;
    if (frame.BuildNCM_Duplicate_Fixed_Mismatch(identifier))
        sender->SendBroadcast(frame);
}

void CDeviceTable::AnnounceDeclaration(const CDeviceEntry& entry, uint8_t kind)
{
    // The kind picks the F1 or F4 variant. Any other value, kAnnounceDeclared included, builds F0.
    // The frame goes both to the links and to the broadcast.
    ZVNS::UTF8String machineName = sender->GetMachineName();
    ZVG::CPacket frame;
    ZVG::CZVMessage_SM_DeviceDeclarationXXX* message = nullptr;
    if (kind == kAnnounceModified)
        message = frame.BuildSM_DeviceDeclarationF1(entry.identifier, entry.secondIdentifier, entry.words, entry.name,
                                                    machineName);
    else if (kind == kAnnounceRefreshed)
        message = frame.BuildSM_DeviceDeclarationF4(entry.identifier, entry.secondIdentifier, entry.words, entry.name,
                                                    machineName);
    else
        message = frame.BuildSM_DeviceDeclarationF0(entry.identifier, entry.secondIdentifier, entry.words, entry.name,
                                                    machineName);
    if (!message)
        return;
    sender->SendToLinks(frame);
    sender->SendBroadcast(frame);
}

void CDeviceTable::AnnounceIdentityChanged(const CDeviceEntry& entry)
{
    // From the identifier the network knew to the one the device has now.
    ZVG::CPacket frame;
    if (!frame.BuildSM_DeviceIdentityChanged(entry.declaredIdentifier, entry.identifier))
        return;
    sender->SendToLinks(frame);
    sender->SendBroadcast(frame);
}

void CDeviceTable::AnnounceDiscarded(const ZVNS::DeviceID& identifier, uint16_t reason)
{
    ZVG::CPacket frame;
    if (!frame.BuildSM_DeviceDiscarded(identifier, reason))
        return;
    sender->SendToLinks(frame);
    sender->SendBroadcast(frame);
}

// Turns a result code into the frame that tells the requesting link. Success and
// kDeviceTableNothing send nothing.
void CDeviceTable::ReportResult(EDeviceTableResult code, CBaseMessageLinkZUZ* link, const ZVNS::DeviceID& identifier)
{
    switch (code) {
    case kDeviceTableParentNotFound:
        SendLost(link, identifier, kDeviceLostParentNotFound);
        break;
    case kDeviceTableOutOfMemory:
        sender->SendOutOfMemoryWarning();
        break;
    case kDeviceTableAlreadyPresent:
        SendLost(link, identifier, kDeviceLostAlreadyPresent);
        break;
    case kDeviceTableFull:
        SendLost(link, identifier, kDeviceLostTableFull);
        break;
    case kDeviceTableFixedConflict: {
        SendLost(link, identifier, kDeviceLostFixedConflict);
        // For a fixed conflict, the discard announcement goes to the links only, not to the
        // broadcast.
        ZVG::CPacket frame;
        if (frame.BuildSM_DeviceDiscarded(identifier, kDeviceDiscardedFixedConflict))
            sender->SendToLinks(frame);
        break;
    }
    case kDeviceTableRemoved:
        SendLost(link, identifier, kDeviceLostRemoved);
        break;
    case kDeviceTableModifyNotFound:
        SendLost(link, identifier, kDeviceLostModifyNotFound);
        break;
    case kDeviceTableRemoveNotFound:
        SendLost(link, identifier, kDeviceLostRemoveNotFound);
        break;
    case kDeviceTableDeclareNotFound:
        SendLost(link, identifier, kDeviceLostDeclareNotFound);
        break;
    default: // success and kDeviceTableNothing
        break;
    }
}

// ---- requests from the links ----

EDeviceTableResult CDeviceTable::ResolveRootDuplicate(const ZVNS::DeviceID& identifier, CBaseMessageLinkZUZ* link, bool fixed)
{
    // The caller's identifier is kept in identifier; wanted is what the new entry will get.
    uint32_t now = ZVG::GetMilliseconds32();
    ZVNS::DeviceID wanted = identifier;
    bool newcomerRandom = false;

    // A live entry already holding the identifier decides who moves. If both are fixed, the
    // request is refused. A fixed newcomer displaces a non-fixed entry. Otherwise the newcomer
    // moves.
    if (CDeviceEntry* entry = tree.Find(identifier); entry && entry->GetState() != kDeviceStateDiscarded) {
        if (fixed && entry->IsFixed()) {
            SendResolutionReply(link, identifier, identifier, kResolutionRefused);
            return kDeviceTableNothing;
        }
        if (fixed) {
            // The fixed newcomer takes the identifier; the entry moves to another serial.
            bool resolved = entry->GetState() == kDeviceStateResolved;
            // A resolved entry that is pushed aside is marked for recheck, so its new identifier
            // is reported once negotiation ends.
            if (resolved)
                MarkIdentityRecheck(*entry);
            uint32_t serial = RandomFreeSerial(entry->identifier);
            if (serial != 0)
                Rekey(*entry, serial);
            Restart(*entry, now);
        } else {
            newcomerRandom = true;
        }
    }

    EDeviceTableResult result = kDeviceTableOK;
    // Capacity is refused only when the count is above kDeviceTableMaxEntries.
    if (tree.GetCount() > kDeviceTableMaxEntries) {
        result = kDeviceTableFull;
    } else {
        if (newcomerRandom) {
            uint32_t serial = RandomFreeSerial(wanted);
            if (serial != 0)
                wanted.serial = serial;
        } else if (wanted.serial == 0 && wanted.subIndex == 0) {
            // The serials handed to this kind before, in order, then a random one.
            uint32_t key = CDuplicateRepository::MakeKey(wanted);
            uint32_t chosen = 0;
            for (uint32_t index = 0;; ++index) {
                uint32_t stored = repository.Lookup(key, index);
                if (stored == 0)
                    break;
                ZVNS::DeviceID probe = wanted;
                probe.serial = stored;
                if (!tree.Find(probe)) {
                    chosen = stored;
                    break;
                }
            }
            if (chosen == 0)
                chosen = RandomFreeSerial(wanted);
            if (chosen != 0)
                wanted.serial = chosen;
        }

        // This also finds discarded entries not yet purged, and an existing holder whose re-key
        // found no free serial.
        if (tree.Find(wanted)) {
            result = kDeviceTableAlreadyPresent;
        } else {
            CDeviceEntry* entry = new (std::nothrow) CDeviceEntry();
            if (!entry) {
                result = kDeviceTableOutOfMemory;
            } else {
                entry->identifier = wanted;
                entry->link = link;
                // The original request is kept so the granted reply in Tick can report the
                // requested and granted identifiers together.
                entry->declaredIdentifier = identifier;
                entry->flags = uint16_t(kDeviceStateSleeping | (fixed ? kDeviceFlagFixed : 0));
                entry->deadline = now + RandomDelay();
                if (!InsertIntoTree(entry)) {
                    // Only a tree deeper than its insertion path refuses a new key.
                    delete entry;
                    result = kDeviceTableFull;
                } else {
                    CountIn(*entry, 1);
                }
            }
        }
    }
    // Failures are reported under the identifier the link asked for, not under wanted.
    ReportResult(result, link, identifier);
    return result;
}

EDeviceTableResult CDeviceTable::DeclareDevice(const ZVNS::DeviceID& identifier, CBaseMessageLinkZUZ* link,
                                const ZVNS::DeviceID& second, const Words& words, const ZVNS::UTF8String& name,
                                bool flag)
{
    // Any entry is accepted here, including a sub-device or a discarded one.
    CDeviceEntry* entry = tree.Find(identifier);
    if (!entry) {
        ReportResult(kDeviceTableDeclareNotFound, link, identifier);
        return kDeviceTableDeclareNotFound;
    }
    entry->secondIdentifier = second;
    for (uint32_t i = 0; i < kDeviceWordCount; ++i)
        entry->words[i] = words[i];
    entry->name = name;
    SetState(*entry, kDeviceStateResolved);
    // The deadline is set to now; Tick's resolved step measures the check-pending wait from
    // deadlines it sets itself.
    entry->deadline = ZVG::GetMilliseconds32();
    if (entry->IsRoot()) {
        // An entry under identity recheck announces the change of identifier instead of a fresh
        // declaration when the caller passes flag. Sub-devices are never announced.
        if ((entry->flags & kDeviceFlagIdentityRecheck) && flag)
            AnnounceIdentityChanged(*entry);
        else
            AnnounceDeclaration(*entry, kAnnounceDeclared);
    }
    return kDeviceTableOK;
}

EDeviceTableResult CDeviceTable::ModifyDevice(const ZVNS::DeviceID& identifier, CBaseMessageLinkZUZ* link,
                               const ZVNS::DeviceID& second, const Words& words, const ZVNS::UTF8String& name)
{
    CDeviceEntry* entry = tree.Find(identifier);
    if (!entry) {
        ReportResult(kDeviceTableModifyNotFound, link, identifier);
        return kDeviceTableModifyNotFound;
    }
    entry->secondIdentifier = second;
    for (uint32_t i = 0; i < kDeviceWordCount; ++i)
        entry->words[i] = words[i];
    entry->name = name;
    // Only root entries are announced, as the F1 modification kind.
    if (entry->IsRoot())
        AnnounceDeclaration(*entry, kAnnounceModified);
    return kDeviceTableOK;
}

EDeviceTableResult CDeviceTable::RemoveDevice(const ZVNS::DeviceID& identifier, CBaseMessageLinkZUZ* link)
{
    CDeviceEntry* entry = tree.Find(identifier);
    if (!entry) {
        ReportResult(kDeviceTableRemoveNotFound, link, identifier);
        return kDeviceTableRemoveNotFound;
    }
    // The entry and its descendants are deleted here and now. For a root, Purge announces the
    // discard with the removed reason unless the link-gone flag is set.
    Discard(*entry);
    Purge();
    return kDeviceTableOK;
}

EDeviceTableResult CDeviceTable::DeclareSubDevice(CBaseMessageLinkZUZ* link, const ZVNS::DeviceID& subIdentifier,
                                   const ZVNS::DeviceID& parentIdentifier, const ZVNS::DeviceID& second,
                                   const Words& words, const ZVNS::UTF8String& name, bool flag)
{
    uint32_t now = ZVG::GetMilliseconds32();
    CDeviceEntry* entry = nullptr;
    EDeviceTableResult result = kDeviceTableOK;
    // With flag set, an existing sub-device is re-declared and no parent is checked. Otherwise a
    // new one is created under a live parent.
    if (flag) {
        entry = tree.Find(subIdentifier);
        if (!entry)
            result = kDeviceTableDeclareNotFound;
    } else {
        CDeviceEntry* parent = tree.Find(parentIdentifier);
        if (!parent || parent->GetState() == kDeviceStateDiscarded) {
            result = kDeviceTableParentNotFound;
        } else if (tree.GetCount() > kDeviceTableMaxEntries) {
            result = kDeviceTableFull;
        } else if (tree.Find(subIdentifier)) {
            result = kDeviceTableAlreadyPresent;
        } else if (!(entry = new (std::nothrow) CDeviceEntry())) {
            result = kDeviceTableOutOfMemory;
        } else {
            entry->identifier = subIdentifier;
            entry->link = link;
            entry->parent = parent;
            entry->declaredIdentifier = subIdentifier;
            // A sub-device is resolved at once and inherits the fixed flag of its parent. It never
            // negotiates on its own.
            entry->flags = uint16_t(kDeviceStateResolved | (parent->flags & kDeviceFlagFixed));
            if (!InsertIntoTree(entry)) {
                delete entry;
                entry = nullptr;
                result = kDeviceTableFull;
            } else {
                CountIn(*entry, 1);
            }
        }
    }
    if (result != kDeviceTableOK) {
        ReportResult(result, link, subIdentifier);
        return result;
    }
    entry->secondIdentifier = second;
    for (uint32_t i = 0; i < kDeviceWordCount; ++i)
        entry->words[i] = words[i];
    entry->name = name;
    // Harmless for a newly created entry, which is already counted as resolved, and it moves a
    // re-declared entry to resolved.
    SetState(*entry, kDeviceStateResolved);
    entry->deadline = now;
    return kDeviceTableOK;
}

// No lost frame is sent, because the link is gone. The link-gone flag makes Purge announce root
// entries with kDeviceDiscardedLinkGone. Children on other links are discarded through Purge's
// ancestor pass.
bool CDeviceTable::DiscardLinkDevices(CBaseMessageLinkZUZ* link)
{
    if (!link)
        return false;
    bool any = false;
    for (CDeviceEntry* e = tree.First(); e; e = Tree::Next(e)) {
        if (e->link != link)
            continue;
        SetState(*e, kDeviceStateDiscarded);
        e->flags |= kDeviceFlagLinkGone;
        e->link = nullptr;
        any = true;
    }
    PurgeIfNeeded();
    return any;
}

// ---- the state machine ----

void CDeviceTable::Tick(uint32_t now)
{
    // The busy count covers the negotiating states and the pending or requested checks. With none
    // of them and no two-second pass due, the walk is skipped.
    if (tree.GetCount() == 0)
        return;
    bool twoSecondPass = ZVG::ElapsedMs32(now, lastTwoSecondPass) >= kDeviceTwoSecondPassMs;
    uint32_t busy = stateCounts[kDeviceStateSleeping] + stateCounts[kDeviceStateAwaken] +
                    stateCounts[kDeviceStateActive] + stateCounts[kDeviceCheckPendingSlot] + checkRequestedCount;
    if (busy == 0 && !twoSecondPass)
        return;

    checkingCounter.Start();
    // Limits the resolved entries to one requested check broadcast per tick.
    checkSentThisTick = false;
    for (CDeviceEntry* e = tree.First(); e; e = Tree::Next(e)) {
        switch (e->GetState()) {
        case kDeviceStateSleeping:
            // Only roots are advanced. Sub-devices follow their root through Restart and the
            // recheck branch below.
            if (e->IsRoot() && IsPast(now, e->deadline)) {
                SetState(*e, kDeviceStateAwaken);
                // Others now have kDeviceAwakenWaitMs to object to the identifier with a duplicate
                // message.
                e->deadline = now + kDeviceAwakenWaitMs;
                BroadcastCheck(*e);
            }
            break;
        case kDeviceStateAwaken:
            if (!e->IsRoot() || !IsPast(now, e->deadline))
                break;
            // No objection came. An entry under recheck was already declared, so it returns to
            // resolved without waiting for a new declaration.
            if (e->flags & kDeviceFlagIdentityRecheck) {
                SetState(*e, kDeviceStateResolved);
                e->deadline = now;
                // The sub-devices slept with their root; they come back with it.
                for (CDeviceEntry* child = CollectChildren(*e); child; child = child->batchNext) {
                    if (IsNegotiating(child->GetState())) {
                        SetState(*child, kDeviceStateResolved);
                        child->deadline = now;
                    }
                }
                // The link is told only if negotiation actually moved the identifier.
                if (e->identifier != e->declaredIdentifier)
                    SendIdentityChanged(*e);
            } else {
                // The link now has kDeviceActiveWaitMs to declare the device through DeclareDevice
                // before the entry is dropped.
                SetState(*e, kDeviceStateActive);
                e->deadline = now + kDeviceActiveWaitMs;
                // A serial 0 of the repository would read as "none recorded".
                if (e->declaredIdentifier.serial == 0 && e->identifier.serial != 0)
                    repository.Record(e->identifier);
                SendResolutionReply(e->link, e->declaredIdentifier, e->identifier, kResolutionGranted);
            }
            break;
        case kDeviceStateActive:
            // No declaration arrived in time.
            if (e->IsRoot() && IsPast(now, e->deadline)) {
                SendLost(e->link, e->identifier, kDeviceLostRemoved);
                Discard(*e);
            }
            break;
        case kDeviceStateResolved:
            if (e->IsRoot()) {
                // A pending check whose wait passed with no objection is confirmed by
                // re-announcing the declaration as the F4 kind.
                if ((e->flags & kDeviceFlagCheckPending) && IsPast(now, e->deadline)) {
                    SetCheckPending(*e, false);
                    AnnounceDeclaration(*e, kAnnounceRefreshed);
                }
                // A requested check becomes a pending one, with its own deadline and one
                // broadcast.
                if ((e->flags & kDeviceFlagCheckRequested) && !checkSentThisTick) {
                    SetCheckRequested(*e, false);
                    SetCheckPending(*e, true);
                    e->deadline = now + kDeviceRecheckWaitMs;
                    BroadcastCheck(*e);
                    checkSentThisTick = true;
                }
            }
            // Runs only on the two-second pass and only when a checkPortLink was given. An entry
            // whose link fails the check is discarded, and its link is cut.
            if (twoSecondPass && e->link && checkPortLink && !checkPortLink->CheckPortLink(e->link)) {
                SetState(*e, kDeviceStateDiscarded);
                e->link = nullptr;
                if (e->IsRoot())
                    AnnounceDiscarded(e->identifier, kDeviceDiscardedLinkLost);
            }
            break;
        default:
            break;
        }
        // Any entry left in a non-final state for kDeviceStaleStateMs past its deadline is
        // dropped. This includes sub-devices, which the switch never advances.
        uint8_t state = e->GetState();
        if (state != kDeviceStateDiscarded && state != kDeviceStateResolved &&
            ZVG::IsTimeReached32(now, e->deadline + kDeviceStaleStateMs)) {
            SendLost(e->link, e->identifier, kDeviceLostRemoved);
            SetState(*e, kDeviceStateDiscarded);
            e->link = nullptr;
        }
    }

    if (twoSecondPass) {
        // One entry per pass is re-announced to the network, in turn.
        if (!checkCursor)
            checkCursor = tree.First();
        // The cursor wraps to the first entry after the last. Purge moves it off deleted entries.
        if (checkCursor) {
            BroadcastCheck(*checkCursor);
            checkCursor = Tree::Next(checkCursor);
        }
        lastTwoSecondPass = ZVG::GetMilliseconds32();
    }
    checkingCounter.Stop();
    PurgeIfNeeded();
}

// Roots still negotiating start over with a fresh random delay. Resolved roots get a requested
// check, which Tick sends at the rate of one per tick. Sub-devices are skipped.
void CDeviceTable::RestartDuplicateChecks()
{
    uint32_t now = ZVG::GetMilliseconds32();
    for (CDeviceEntry* e = tree.First(); e; e = Tree::Next(e)) {
        if (!e->IsRoot())
            continue;
        uint8_t state = e->GetState();
        if (IsNegotiating(state))
            Sleep(*e, now);
        else if (state == kDeviceStateResolved)
            SetCheckRequested(*e, true);
    }
}

// ---- duplicate messages from the network ----

void CDeviceTable::OnCheckDeviceExists(const ZVNS::DeviceID& identifier, bool remoteFixed)
{
    // A check from the network names an identifier held here. Non-fixed asks are answered with a
    // counter-proposal. A fixed ask makes a non-fixed entry yield. Two fixed holders conflict, and
    // the local entry is dropped.
    CDeviceEntry* entry = FindNegotiating(identifier);
    if (!entry)
        return;
    uint32_t now = ZVG::GetMilliseconds32();
    bool resolved = entry->GetState() == kDeviceStateResolved;
    if (!remoteFixed) {
        BroadcastDeviceExists(identifier);
    } else if (!entry->IsFixed()) {
        if (resolved)
            RestartWithRecheck(*entry, now);
        else
            Restart(*entry, now);
    } else {
        if (resolved)
            ReportResult(kDeviceTableFixedConflict, entry->link, entry->identifier);
        else
            SendResolutionReply(entry->link, entry->declaredIdentifier, entry->identifier, kResolutionRefused);
        BroadcastFixedMismatch(identifier);
        Discard(*entry);
    }
    PurgeIfNeeded();
}

void CDeviceTable::OnDeviceExists(const ZVNS::DeviceID& identifier, uint32_t proposedSerial)
{
    CDeviceEntry* entry = FindNegotiating(identifier);
    if (!entry)
        return;
    uint32_t now = ZVG::GetMilliseconds32();
    // An entry still negotiating takes the proposed serial, or a random free one if the proposal
    // is 0. A fixed entry keeps its identifier but negotiates again.
    if (entry->GetState() != kDeviceStateResolved) {
        if (!entry->IsFixed()) {
            uint32_t serial = proposedSerial != 0 ? proposedSerial : RandomFreeSerial(entry->identifier);
            if (serial != 0)
                Rekey(*entry, serial);
        }
        Restart(*entry, now);
    } else if (entry->IsFixed()) {
        ReportResult(kDeviceTableFixedConflict, entry->link, entry->identifier);
        Discard(*entry);
    } else {
        // A resolved non-fixed entry tells the other side to restart and renegotiates itself under
        // recheck.
        BroadcastRestart(identifier);
        RestartWithRecheck(*entry, now);
    }
    PurgeIfNeeded();
}

void CDeviceTable::OnDuplicateRestart(const ZVNS::DeviceID& identifier)
{
    CDeviceEntry* entry = FindNegotiating(identifier);
    if (!entry)
        return;
    uint32_t now = ZVG::GetMilliseconds32();
    // A resolved fixed entry ignores the restart.
    if (entry->GetState() != kDeviceStateResolved)
        Restart(*entry, now);
    else if (!entry->IsFixed())
        RestartWithRecheck(*entry, now);
}

void CDeviceTable::OnFixedMismatch(const ZVNS::DeviceID& identifier)
{
    CDeviceEntry* entry = FindNegotiating(identifier);
    if (!entry)
        return;
    uint32_t now = ZVG::GetMilliseconds32();
    bool resolved = entry->GetState() == kDeviceStateResolved;
    // The mismatch ends a fixed entry: a resolved one reports the conflict, and one still
    // negotiating has its request refused. Non-fixed entries renegotiate.
    if (entry->IsFixed()) {
        if (resolved)
            ReportResult(kDeviceTableFixedConflict, entry->link, entry->identifier);
        else
            SendResolutionReply(entry->link, entry->declaredIdentifier, entry->identifier, kResolutionRefused);
        Discard(*entry);
    } else if (resolved) {
        RestartWithRecheck(*entry, now);
    } else {
        Restart(*entry, now);
    }
    PurgeIfNeeded();
}

// ---- enumeration ----

bool CDeviceTable::Matches(const CDeviceEntry& entry, const ZVG::CDeviceDescriptor& filter)
{
    // Only resolved entries are ever enumerated.
    if (entry.GetState() != kDeviceStateResolved)
        return false;
    if (!(filter.options & ZVG::CDeviceDescriptor::kOptionAnyScope) && filter.scope != entry.secondIdentifier)
        return false;
    if (!MaskMatches(filter.flagsIncludeA, filter.flagsExcludeA, entry.words[kDeviceWordCDC]) ||
        !MaskMatches(filter.flagsIncludeB, filter.flagsExcludeB, entry.words[kDeviceWordCIC]) ||
        !MaskMatches(filter.flagsIncludeC, filter.flagsExcludeC, entry.words[kDeviceWordCOC]))
        return false;
    if (!GroupsMatch(filter.groupMask, entry.words[kDeviceWordGroup]))
        return false;
    const ZVNS::DeviceID& id = entry.identifier;
    using D = ZVG::CDeviceDescriptor;
    if (filter.majorFilter != D::kAnyU16 && filter.majorFilter != id.major)
        return false;
    if (filter.minorFilter != D::kAnyU16 && filter.minorFilter != id.minor)
        return false;
    // The serial range is skipped only when both bounds are kAnyU32. Otherwise it is inclusive:
    // with min 10 and max 20, serials 10 and 20 match and 21 does not. The sub-index range works
    // the same way with kAnyU16.
    bool anySerial = filter.serialMin == D::kAnyU32 && filter.serialMax == D::kAnyU32;
    if (!anySerial && (id.serial < filter.serialMin || id.serial > filter.serialMax))
        return false;
    bool anySubIndex = filter.subIndexMin == D::kAnyU16 && filter.subIndexMax == D::kAnyU16;
    if (!anySubIndex && (id.subIndex < filter.subIndexMin || id.subIndex > filter.subIndexMax))
        return false;
    return true;
}

CDeviceEntry* CDeviceTable::FindFirstMatch(const ZVG::CDeviceDescriptor& filter) const
{
    for (CDeviceEntry* e = tree.First(); e; e = Tree::Next(e))
        if (Matches(*e, filter))
            return e;
    return nullptr;
}

CDeviceEntry* CDeviceTable::FindLastMatch(const ZVG::CDeviceDescriptor& filter) const
{
    for (CDeviceEntry* e = tree.Last(); e; e = tree.Previous(e))
        if (Matches(*e, filter))
            return e;
    return nullptr;
}

CDeviceEntry* CDeviceTable::FindNextMatch(const ZVG::CDeviceDescriptor& filter) const
{
    // Walks forward in tree order from tree.FindAbove(filter.cursor).
    for (CDeviceEntry* e = tree.FindAbove(filter.cursor); e; e = Tree::Next(e))
        if (Matches(*e, filter))
            return e;
    return nullptr;
}

CDeviceEntry* CDeviceTable::FindPreviousMatch(const ZVG::CDeviceDescriptor& filter) const
{
    // The position need not be in the table: a probe with its key finds the entry below it.
    CDeviceEntry probe;
    // The probe is never inserted and lives only for this call; only its key is used.
    probe.identifier = filter.cursor;
    for (CDeviceEntry* e = tree.Previous(&probe); e; e = tree.Previous(e))
        if (Matches(*e, filter))
            return e;
    return nullptr;
}

// ---- console ----

void CDeviceTable::Print(std::FILE* out) const
{
    // The counts come from stateCounts, not from a walk. The check-pending slot is printed as the
    // check conflict line.
    std::fprintf(out, "DEVICE TABLE: #entry: %d\n", int(tree.GetCount()));
    std::fprintf(out, "#Discarded: %8d\n", int(stateCounts[kDeviceStateDiscarded]));
    std::fprintf(out, "#Sleeping: %8d\n", int(stateCounts[kDeviceStateSleeping]));
    std::fprintf(out, "#Awaken: %8d\n", int(stateCounts[kDeviceStateAwaken]));
    std::fprintf(out, "#Active: %8d\n", int(stateCounts[kDeviceStateActive]));
    std::fprintf(out, "#Resolved: %8d\n", int(stateCounts[kDeviceStateResolved]));
    std::fprintf(out, "#Check conflict: %8d\n", int(stateCounts[kDeviceCheckPendingSlot]));
    for (CDeviceEntry* e = tree.First(); e; e = Tree::Next(e)) {
        const uint32_t* w = e->words;
        std::string parent = e->parent ? e->parent->identifier.ToString() : std::string("[NULL]");
        // Flags are printed in hex. H and P come from bits of the ODC word. An entry with no link
        // prints kLinkIDNone.
        std::fprintf(out,
                     "D%s %s%s S%02x L%p R%s I%s P%s DC2%08x ODC%08x OIC%08x OOC%08x CDC%08x CIC%08x COC%08x G%08x "
                     "%s LinkID(%u)\n",
                     e->identifier.ToString().c_str(), (w[kDeviceWordODC] & kDeviceODCPrintH) ? "H" : "",
                     (w[kDeviceWordODC] & kDeviceODCPrintP) ? "P" : "", unsigned(e->flags),
                     static_cast<void*>(e->link), parent.c_str(), e->declaredIdentifier.ToString().c_str(),
                     e->secondIdentifier.ToString().c_str(), w[kDeviceWordDC2], w[kDeviceWordODC], w[kDeviceWordOIC],
                     w[kDeviceWordOOC], w[kDeviceWordCDC], w[kDeviceWordCIC], w[kDeviceWordCOC], w[kDeviceWordGroup],
                     e->name.GetText(), unsigned(e->link ? e->link->GetLinkID() : kLinkIDNone));
    }
}

} // namespace ZUZ
