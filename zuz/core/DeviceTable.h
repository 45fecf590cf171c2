#pragma once
// The node's register of the devices behind its own message links: root devices with their
// duplicate resolution (a root identifier must be unique in the whole network, so the node
// negotiates with the other nodes before it hands an identifier out), and the sub-devices under
// them. Routing asks it which link serves a device; enumeration walks it with descriptor filters.
//
// Thread safety: none of its own; the network manager core calls every operation with the core
// lock held.
#include <cstdint>
#include <cstdio>

#include "protocol/runtime/PerfCounter.h"
#include "protocol/runtime/RTAATree.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"
#include "zuz/core/DuplicateRepository.h"

namespace ZUZ {

class CBaseMessageLinkZUZ;
class ICheckPortLink;
class ISender;

// Entry states (flags bits 0-3).
constexpr uint16_t kDeviceStateMask = 0x000F;
constexpr uint8_t kDeviceStateDiscarded = 0;
constexpr uint8_t kDeviceStateSleeping = 1; // waiting a random delay before asking the network
constexpr uint8_t kDeviceStateAwaken = 2;   // check broadcast, waiting for objections
constexpr uint8_t kDeviceStateActive = 3;   // identifier granted, waiting for the declaration
constexpr uint8_t kDeviceStateResolved = 4; // declared, routed to, announced

// Entry flags above the state.
constexpr uint16_t kDeviceFlagFixed = 0x10;
constexpr uint16_t kDeviceFlagIdentityRecheck = 0x20; // the identifier may have changed
constexpr uint16_t kDeviceFlagLinkGone = 0x40;        // discarded because its link went away
constexpr uint16_t kDeviceFlagCheckPending = 0x80;    // conflict check sent, waiting
constexpr uint16_t kDeviceFlagCheckRequested = 0x100; // conflict check to be sent

// Per-state counts: one slot per state number; slot 15 counts the pending conflict checks.
constexpr uint32_t kDeviceStateCountSlots = 16;
constexpr uint32_t kDeviceCheckPendingSlot = 15;

// Above this many entries the table refuses new ones.
constexpr uint32_t kDeviceTableMaxEntries = 0x1FFFF;

// Timing (milliseconds).
constexpr uint32_t kDeviceSleepStepMs = 50;      // a sleeping delay is (random mod 11) x 50
constexpr uint32_t kDeviceSleepSteps = 11;
constexpr uint32_t kDeviceAwakenWaitMs = 200;    // quiet time before an identifier is granted
constexpr uint32_t kDeviceActiveWaitMs = 30000;  // time for the application to declare
constexpr uint32_t kDeviceRecheckWaitMs = 500;   // quiet time before a re-checked device is re-announced
constexpr uint32_t kDeviceStaleStateMs = 30000;  // a negotiation stuck this long past its deadline ends
constexpr uint32_t kDeviceTwoSecondPassMs = 2000;

// Result codes of the operations, and what ReportResult sends for them.
enum class [[nodiscard]] EDeviceTableResult {
    kDeviceTableOK = 0,
    kDeviceTableParentNotFound = 0x01,     // LM_DeviceLostOrNotFound reason 7
    kDeviceTableOutOfMemory = 0x10,        // the out-of-memory warning
    kDeviceTableAlreadyPresent = 0x11,     // reason 5
    kDeviceTableFull = 0x12,               // reason 4
    kDeviceTableFixedConflict = 0x20,      // reason 1, and SM_DeviceDiscarded reason 1 to all links
    kDeviceTableRemoved = 0x21,            // reason 3
    kDeviceTableNothing = 0x22,            // nothing (a refusal that was answered already)
    kDeviceTableModifyNotFound = 0x1000,   // reason 16
    kDeviceTableRemoveNotFound = 0x1001,   // reason 17
    kDeviceTableDeclareNotFound = 0x1002,  // reason 18
};
using enum EDeviceTableResult;

// LM_DeviceLostOrNotFound reasons.
constexpr uint16_t kDeviceLostFixedConflict = 1;
constexpr uint16_t kDeviceLostTableFull = 4;
constexpr uint16_t kDeviceLostAlreadyPresent = 5;
constexpr uint16_t kDeviceLostRemoved = 3;
constexpr uint16_t kDeviceLostParentNotFound = 7;
constexpr uint16_t kDeviceLostModifyNotFound = 16;
constexpr uint16_t kDeviceLostRemoveNotFound = 17;
constexpr uint16_t kDeviceLostDeclareNotFound = 18;

// SM_DeviceDiscarded reasons.
constexpr uint16_t kDeviceDiscardedFixedConflict = 1;
constexpr uint16_t kDeviceDiscardedLinkGone = 2;
constexpr uint16_t kDeviceDiscardedRemoved = 3;
constexpr uint16_t kDeviceDiscardedLinkLost = 4; // found unregistered by the two-second pass

// LM_RootDeviceDuplicateResolutionReply statuses.
constexpr uint16_t kResolutionGranted = 1;
constexpr uint16_t kResolutionRefused = 4;

// The eight descriptor words of a declaration, in order.
constexpr uint32_t kDeviceWordCount = 8;
constexpr uint32_t kDeviceWordDC2 = 0;
constexpr uint32_t kDeviceWordODC = 1;
constexpr uint32_t kDeviceWordOIC = 2;
constexpr uint32_t kDeviceWordOOC = 3;
constexpr uint32_t kDeviceWordCDC = 4;
constexpr uint32_t kDeviceWordCIC = 5;
constexpr uint32_t kDeviceWordCOC = 6;
constexpr uint32_t kDeviceWordGroup = 7;
constexpr uint32_t kDeviceODCPrintH = 0x400;
constexpr uint32_t kDeviceODCPrintP = 0x800;

// A group word or tag with this bit reaches every group.
constexpr uint32_t kGroupAll = 0x80000000;

// Whether a frame's tag (group mask) reaches a device of the given group word: either is 0, either
// has bit 31 set, or they share a bit. Routing and enumeration use the same rule.
constexpr bool GroupsMatch(uint32_t mask, uint32_t group)
{
    return mask == 0 || group == 0 || (mask & kGroupAll) != 0 || (group & kGroupAll) != 0 || (mask & group) != 0;
}

class CDeviceEntry {
public:
    uint8_t GetState() const { return uint8_t(flags & kDeviceStateMask); }
    bool IsRoot() const { return parent == nullptr; }
    bool IsFixed() const { return (flags & kDeviceFlagFixed) != 0; }
    uint32_t GetGroup() const { return words[kDeviceWordGroup]; }

    ZVNS::DeviceID identifier;          // the current identifier, the tree key
    CBaseMessageLinkZUZ* link = nullptr; // null once discarded
    CDeviceEntry* parent = nullptr;     // the root entry of a sub-device
    ZVNS::DeviceID declaredIdentifier;  // what the application asked for
    ZVNS::DeviceID secondIdentifier;
    uint32_t words[kDeviceWordCount] = {};
    ZVNS::UTF8String name;
    uint32_t deadline = 0; // ms, when the current state's timer runs out
    uint16_t flags = 0;
    ZVG::CRTAANode<CDeviceEntry> treeNode;
    CDeviceEntry* batchNext = nullptr; // scratch list of one operation (an entry's sub-devices)
};

struct CDeviceEntryTreeTraits {
    using Key = ZVNS::DeviceID;
    static ZVG::CRTAANode<CDeviceEntry>& Node(CDeviceEntry& entry) { return entry.treeNode; }
    static const Key& KeyOf(const CDeviceEntry& entry) { return entry.identifier; }
    static int Compare(const Key& a, const Key& b) { return ZVNS::DeviceID::Compare(a, b); }
};

class CDeviceTable {
public:
    using Words = uint32_t[kDeviceWordCount];

    CDeviceTable(ISender* sender, ICheckPortLink* checkPortLink);
    ~CDeviceTable();
    CDeviceTable(const CDeviceTable&) = delete;
    CDeviceTable& operator=(const CDeviceTable&) = delete;

    // Operations for the link-manager requests. Each reports its own failure to the link concerned
    // (ReportResult) and answers the code.
    EDeviceTableResult ResolveRootDuplicate(const ZVNS::DeviceID& identifier, CBaseMessageLinkZUZ* link, bool fixed);
    EDeviceTableResult DeclareDevice(const ZVNS::DeviceID& identifier, CBaseMessageLinkZUZ* link, const ZVNS::DeviceID& second,
                      const Words& words, const ZVNS::UTF8String& name, bool flag);
    EDeviceTableResult ModifyDevice(const ZVNS::DeviceID& identifier, CBaseMessageLinkZUZ* link, const ZVNS::DeviceID& second,
                     const Words& words, const ZVNS::UTF8String& name);
    // link: the requesting link, told when the device is not in the table.
    EDeviceTableResult RemoveDevice(const ZVNS::DeviceID& identifier, CBaseMessageLinkZUZ* link = nullptr);
    EDeviceTableResult DeclareSubDevice(CBaseMessageLinkZUZ* link, const ZVNS::DeviceID& subIdentifier,
                         const ZVNS::DeviceID& parentIdentifier, const ZVNS::DeviceID& second, const Words& words,
                         const ZVNS::UTF8String& name, bool flag);
    // Every device declared through the link leaves the table (roots announced with reason 2).
    bool DiscardLinkDevices(CBaseMessageLinkZUZ* link);

    // The state machine, every 50 ms.
    void Tick(uint32_t now);
    // After a network change: negotiating roots start over, resolved roots re-check one per tick.
    void RestartDuplicateChecks();

    // The four duplicate messages from the network.
    void OnCheckDeviceExists(const ZVNS::DeviceID& identifier, bool remoteFixed);
    void OnDeviceExists(const ZVNS::DeviceID& identifier, uint32_t proposedSerial);
    void OnDuplicateRestart(const ZVNS::DeviceID& identifier);
    void OnFixedMismatch(const ZVNS::DeviceID& identifier);

    // Sends what a failure code calls for to the link (none: only the parts for all links).
    void ReportResult(EDeviceTableResult code, CBaseMessageLinkZUZ* link, const ZVNS::DeviceID& identifier);

    // Lookups and walks in identifier order.
    CDeviceEntry* Find(const ZVNS::DeviceID& identifier) const { return tree.Find(identifier); }
    // Find through a one-entry cache of the last hit and one of the last miss, for routing: a
    // stream of frames to one device searches the tree once, whether the device is behind one of
    // this node's links or elsewhere on the network. Every insertion into or removal from the tree
    // drops both.
    CDeviceEntry* FindForRoute(const ZVNS::DeviceID& identifier) const
    {
        if (routeEntry && routeEntry->identifier == identifier)
            return routeEntry;
        if (routeMissed && routeMiss == identifier)
            return nullptr;
        CDeviceEntry* entry = tree.Find(identifier);
        if (entry) {
            routeEntry = entry;
        } else {
            routeMiss = identifier;
            routeMissed = true;
        }
        return entry;
    }
    CDeviceEntry* GetFirst() const { return tree.First(); }
    static CDeviceEntry* GetNext(CDeviceEntry* entry) { return Tree::Next(entry); }

    // Enumeration: whether a resolved entry passes the descriptor's filter, and the searches
    // (next and previous start from the descriptor's cursor identifier, which need not be in the
    // table).
    static bool Matches(const CDeviceEntry& entry, const ZVG::CDeviceDescriptor& filter);
    CDeviceEntry* FindFirstMatch(const ZVG::CDeviceDescriptor& filter) const;
    CDeviceEntry* FindLastMatch(const ZVG::CDeviceDescriptor& filter) const;
    CDeviceEntry* FindNextMatch(const ZVG::CDeviceDescriptor& filter) const;
    CDeviceEntry* FindPreviousMatch(const ZVG::CDeviceDescriptor& filter) const;

    void Print(std::FILE* out = stdout) const;

    uint32_t GetCount() const { return tree.GetCount(); }
    uint32_t GetStateCount(uint32_t slot) const { return slot < kDeviceStateCountSlots ? stateCounts[slot] : 0; }
    uint32_t GetCheckRequestedCount() const { return checkRequestedCount; }
    ZVG::CPerfCounter& GetCheckingCounter() { return checkingCounter; }
    ZVG::CPerfCounter& GetCollectingCounter() { return collectingCounter; }
    CDuplicateRepository& GetDuplicateRepository() { return repository; }
    // For tests: the tree's own consistency check.
    bool CheckTree() const { return tree.CheckInvariants(); }

private:
    using Tree = ZVG::CRTAATree<CDeviceEntry, CDeviceEntryTreeTraits>;

    void SetState(CDeviceEntry& entry, uint8_t state);
    void SetCheckPending(CDeviceEntry& entry, bool on);
    void SetCheckRequested(CDeviceEntry& entry, bool on);
    void CountIn(const CDeviceEntry& entry, int step);

    // The entry's sub-devices as a scratch list through batchNext; the first one, or null.
    CDeviceEntry* CollectChildren(const CDeviceEntry& entry) const;
    uint32_t RandomDelay() const;
    // A serial (next random value + 1) that with the template's other fields names no entry; 0
    // when none was found in a bounded number of draws.
    uint32_t RandomFreeSerial(const ZVNS::DeviceID& like) const;

    void Sleep(CDeviceEntry& entry, uint32_t now);
    void Restart(CDeviceEntry& entry, uint32_t now);
    // Declared identifier = current and the identity re-check flag, for the entry and its
    // sub-devices.
    void MarkIdentityRecheck(CDeviceEntry& entry);
    void RestartWithRecheck(CDeviceEntry& entry, uint32_t now);
    void Discard(CDeviceEntry& entry);
    void Rekey(CDeviceEntry& entry, uint32_t serial);
    void RekeyOne(CDeviceEntry& entry, uint32_t serial);
    void Purge();

    // A root entry that the network's duplicate messages may act on.
    CDeviceEntry* FindNegotiating(const ZVNS::DeviceID& identifier) const;
    void PurgeIfNeeded()
    {
        if (stateCounts[kDeviceStateDiscarded] != 0)
            Purge();
    }

    void SendLost(CBaseMessageLinkZUZ* link, const ZVNS::DeviceID& identifier, uint16_t reason);
    void SendResolutionReply(CBaseMessageLinkZUZ* link, const ZVNS::DeviceID& requested,
                             const ZVNS::DeviceID& granted, uint16_t status);
    void SendIdentityChanged(CDeviceEntry& entry);
    void BroadcastCheck(const CDeviceEntry& entry);
    void BroadcastDeviceExists(const ZVNS::DeviceID& identifier);
    void BroadcastRestart(const ZVNS::DeviceID& identifier);
    void BroadcastFixedMismatch(const ZVNS::DeviceID& identifier);
    void AnnounceDeclaration(const CDeviceEntry& entry, uint8_t kind);
    void AnnounceIdentityChanged(const CDeviceEntry& entry);
    void AnnounceDiscarded(const ZVNS::DeviceID& identifier, uint16_t reason);

    void ForgetRoutes() const
    {
        routeEntry = nullptr;
        routeMissed = false;
    }
    bool InsertIntoTree(CDeviceEntry* entry)
    {
        ForgetRoutes();
        return tree.Insert(entry);
    }
    CDeviceEntry* RemoveFromTree(const ZVNS::DeviceID& identifier)
    {
        ForgetRoutes();
        return tree.Remove(identifier);
    }

    Tree tree;
    mutable CDeviceEntry* routeEntry = nullptr; // FindForRoute's last hit, always in the tree
    mutable ZVNS::DeviceID routeMiss;           // FindForRoute's last miss, when routeMissed,
    mutable bool routeMissed = false;           // never in the tree
    CDeviceEntry* checkCursor = nullptr;
    ISender* sender;
    ICheckPortLink* checkPortLink;
    uint32_t lastTwoSecondPass = 0;
    ZVG::CPerfCounter checkingCounter;
    ZVG::CPerfCounter collectingCounter;
    CDuplicateRepository repository;
    uint32_t stateCounts[kDeviceStateCountSlots] = {};
    uint32_t checkRequestedCount = 0;
    bool checkSentThisTick = false;
};

} // namespace ZUZ
