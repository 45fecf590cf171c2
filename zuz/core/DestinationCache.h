#pragma once
// Where the devices live that are not behind this node's own links: the destination cache maps a
// remote device to the transport entry (the Ethernet MAC of the node that serves it); the
// transport cache holds each such address once, with its flow-control state. Addresses are found
// by broadcasting a where-is request.
//
// Thread safety: none of its own; the network manager core calls every operation with the core
// lock held.
#include <cstdint>
#include <cstdio>

#include "protocol/runtime/PerfCounter.h"
#include "protocol/runtime/RTAATree.h"
#include "protocol/wire/ValueTypes.h"

namespace ZVG {
class CPacket;
}

namespace ZUZ {

class ISender;

// Reasons given with OnDestinationUnresolved (and passed on in LM_DeviceLostOrNotFound).
constexpr uint16_t kDestinationNoAnswer = 19;   // no where-is answer, or the presence check failed
constexpr uint16_t kDestinationAddressLost = 20; // the transport lost the address

constexpr uint32_t kDestinationCacheMaxEntries = 1024;
constexpr uint32_t kDestinationRequestTimeoutMs = 2000;
constexpr uint32_t kDestinationReaskMs = 1000; // an unanswered where-is is broadcast again
constexpr uint32_t kDestinationUnusedMs = 10000;
constexpr uint32_t kDestinationRefreshWaitMs = 500;

// Destination entry states.
constexpr uint32_t kDestinationResolved = 0;
constexpr uint32_t kDestinationRequesting = 1;
constexpr uint32_t kDestinationRefreshing = 2;
constexpr uint32_t kDestinationLost = 3;
constexpr uint32_t kDestinationDiscarded = 4;

// Transport entry status bits.
constexpr uint32_t kTransportEntryMark = 0x80000000;          // selected for one fan-out
constexpr uint32_t kTransportEntryFlowControlled = 0x40000000; // the transport reported congestion
constexpr uint32_t kTransportEntryCountMask = 0x3FFFFFFF;      // users during the last aging pass

// Told by the cache when a device could not be resolved (implemented by the core).
class IDestinationCacheNotificationHandler {
public:
    virtual void OnDestinationUnresolved(const ZVNS::DeviceID& device, uint16_t reason) = 0;

protected:
    ~IDestinationCacheNotificationHandler() = default;
};

struct CTransportEntry {
    ZVG::CTransportAddress address;
    uint32_t status = 0;
    ZVG::CRTAANode<CTransportEntry> treeNode;
};

struct CDestinationEntry {
    ZVNS::DeviceID device;
    ZVNS::DeviceID rootDevice;
    CTransportEntry* transport = nullptr;
    uint32_t state = kDestinationRequesting;
    uint32_t lastUsed = 0;
    uint32_t requestTime = 0;
    uint8_t refreshSent = 0;
    ZVG::CRTAANode<CDestinationEntry> treeNode;
};

class CDestinationCache {
public:
    CDestinationCache(ISender* sender, IDestinationCacheNotificationHandler* handler);
    ~CDestinationCache();
    CDestinationCache(const CDestinationCache&) = delete;
    CDestinationCache& operator=(const CDestinationCache&) = delete;

    // The entry when the device is resolved (state 0 or 2 with a transport); otherwise none, and
    // a where-is request is on its way for a device the cache did not know.
    CDestinationEntry* Resolve(const ZVNS::Endpoint& endpoint);
    // Sends the frame once to every marked transport entry and clears the marks; true when at
    // least one was sent.
    bool SendToMarked(ZVG::CPacket& frame);
    // Once a second.
    void Age(uint32_t now);
    bool OnWhereIsReply(const ZVNS::DeviceID& device, const ZVNS::DeviceID& rootDevice,
                        const ZVG::CTransportAddress& address);
    // A frame from the device came in through the node at the address. A device still being asked
    // for is resolved to that address (its root device is learnt from a where-is reply that comes
    // later from the same address); true when it was, so that its queued frames can go.
    bool OnFrameFromDevice(const ZVG::CTransportAddress& address, const ZVNS::DeviceID& device);
    bool OnPresenceReply(const ZVNS::DeviceID& device, bool present);
    // A declaration (F0, or F4 = re-announcement) from the node at the address. Only devices the
    // cache asked for are followed: false for any other. resolvedNow (may be null) tells whether
    // a requesting entry became resolved, so that its queued frames can go.
    bool OnDeviceDeclared(const ZVG::CTransportAddress& address, const ZVNS::DeviceID& device, bool reannouncement,
                          bool* resolvedNow = nullptr);
    // The device took a new identifier on the node at the address; its sub-devices follow.
    bool OnIdentityChanged(const ZVG::CTransportAddress& address, const ZVNS::DeviceID& oldDevice,
                           const ZVNS::DeviceID& newDevice, bool* resolvedNow = nullptr);
    // The device and its sub-devices are removed without notice at the next aging.
    void OnDeviceDiscarded(const ZVNS::DeviceID& device);
    // Every device behind the address becomes lost (reported at the next aging); how many.
    uint32_t OnAddressLost(const ZVG::CTransportAddress& address);
    // The transport entry with the address's MAC, or null.
    CTransportEntry* FindTransport(const ZVG::CTransportAddress& address) const;
    // Whether any transport entry is flow-controlled.
    bool HasFlowControlledTransport() const;
    void Clear();
    void Print(std::FILE* out = stdout) const;

    CDestinationEntry* Find(const ZVNS::DeviceID& device) const { return destinations.Find(device); }
    uint32_t GetDestinationCount() const { return destinationCount; }
    uint32_t GetTransportCount() const { return transportCount; }
    bool HasPendingNotices() const { return pendingFirst != nullptr; }
    // Where-is requests broadcast since construction (statistics and tests).
    uint32_t GetWhereIsSent() const { return whereIsSent; }
    ZVG::CPerfCounter& GetAgingCounter() { return agingCounter; }

private:
    struct CDestinationTraits {
        using Key = ZVNS::DeviceID;
        static ZVG::CRTAANode<CDestinationEntry>& Node(CDestinationEntry& e) { return e.treeNode; }
        static const Key& KeyOf(const CDestinationEntry& e) { return e.device; }
        static int Compare(const Key& a, const Key& b) { return ZVNS::DeviceID::Compare(a, b); }
    };
    struct CTransportTraits {
        using Key = ZVG::CTransportAddress;
        static ZVG::CRTAANode<CTransportEntry>& Node(CTransportEntry& e) { return e.treeNode; }
        static const Key& KeyOf(const CTransportEntry& e) { return e.address; }
        static int Compare(const Key& a, const Key& b) { return ZVG::CTransportAddress::CompareMAC(a, b); }
    };
    using DestinationTree = ZVG::CRTAATree<CDestinationEntry, CDestinationTraits>;
    using TransportTree = ZVG::CRTAATree<CTransportEntry, CTransportTraits>;

    // A reused entry whose device still waited (or was lost) is reported at the next aging, not
    // from inside Resolve: the caller may be in the middle of a fan-out.
    struct CPendingNotice {
        ZVNS::DeviceID device;
        uint16_t reason = 0;
        CPendingNotice* next = nullptr;
    };

    CTransportEntry* FindOrCreateTransport(const ZVG::CTransportAddress& address);
    // The entry takes the address's transport entry (found or created) unless it has it already.
    bool TakeTransport(CDestinationEntry* entry, const ZVG::CTransportAddress& address);
    void QueueNotice(const ZVNS::DeviceID& device, uint16_t reason);
    void ReportPendingNotices();
    void FreePendingNotices();
    void BroadcastWhereIs(const ZVNS::DeviceID& device);
    // Takes the entry out of the tree and frees it, moving the refresh cursor past it first.
    void RemoveEntry(CDestinationEntry* entry);
    CDestinationEntry* TakeReusableEntry();

    uint32_t destinationCount = 0;
    DestinationTree destinations;
    uint32_t transportCount = 0;
    TransportTree transports;
    CDestinationEntry* refreshCursor = nullptr;
    CPendingNotice* pendingFirst = nullptr;
    CPendingNotice* pendingLast = nullptr;
    uint32_t whereIsSent = 0;
    ISender* sender;
    IDestinationCacheNotificationHandler* handler;
    ZVG::CPerfCounter agingCounter;
};

} // namespace ZUZ
