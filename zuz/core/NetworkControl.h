#pragma once
// This node's place among the nodes of its Ethernet network, learnt from the pings they broadcast
// once a second: its own transport address, its nearest neighbours below and above it in address
// order, the lowest nodes of the network and the highest node heard. From these follow whether
// this node gives the network its global clock (clock master) and when the network changed.
//
// Address order: type, then fitness byte, then the six MAC bytes, all unsigned (a lower fitness
// sorts lower; 0xF0 marks a node that wants to be clock master).
//
// Thread safety: none of its own; used with the core lock held.
#include <cstdint>
#include <cstdio>

#include "protocol/runtime/PerfCounter.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

namespace ZUZ {

class ISender;

constexpr uint32_t kNeighbourListLimit = 16; // previous and next lists
constexpr uint32_t kBottomListLimit = 4;
constexpr uint8_t kNeighbourAgeOnPing = 5;   // seconds a node stays without pinging
constexpr uint8_t kPreferredClockMasterFitness = 0xF0;

// One ordered, bounded list of nodes heard (doubly linked, nodes owned).
class CNeighbourList {
public:
    struct CNode {
        ZVG::CTransportAddress address;
        uint8_t age = kNeighbourAgeOnPing;
        uint8_t valid = 1;
        CNode* previous = nullptr;
        CNode* next = nullptr;
    };

    CNeighbourList() = default;
    ~CNeighbourList() { Clear(); }
    CNeighbourList(const CNeighbourList&) = delete;
    CNeighbourList& operator=(const CNeighbourList&) = delete;

    // Keeps the list ordered and bounded: an address already listed is renewed; otherwise it goes
    // before the first node it compares to as `side` (+1: it is higher, -1: lower), dropping the
    // tail past `limit`, or at the tail while there is room. True when the list changed.
    bool Insert(const ZVG::CTransportAddress& address, uint32_t limit, int side);
    // One second older; nodes that reach 0 are dropped.
    void Age();
    void Clear();

    CNode* GetHead() const { return head; }
    CNode* GetTail() const { return tail; }
    uint32_t GetCount() const { return count; }
    // The node at a 1-based position from the head, or null.
    const CNode* GetAt(uint32_t position) const;

private:
    void Unlink(CNode* node);

    CNode* head = nullptr;
    CNode* tail = nullptr;
    uint32_t count = 0;
};

class CNetworkControl {
public:
    explicit CNetworkControl(ISender* sender);
    CNetworkControl(const CNetworkControl&) = delete;
    CNetworkControl& operator=(const CNetworkControl&) = delete;

    // A ping from the node at `sender`; true when the nearest higher neighbour changed.
    bool OnPing(const ZVG::CTransportAddress& sender);
    // Every second: ages the lists and the top; when a side of the ring emptied or the nearest
    // higher neighbour went away, tells the network it was modified.
    void Age();
    // Forgets the neighbours and the top; the own address stays.
    void Reset();
    // The lowest node is master, unless nodes with fitness 0xF0 are present: then the highest of
    // those. A node without an own address is alone, and master.
    bool IsClockMaster() const;
    // The lists, lowest address first.
    void Print(std::FILE* out = stdout) const;

    void SetOwnAddress(const ZVG::CTransportAddress& address)
    {
        ownAddress = address;
        ownValid = 1;
    }
    // The node has no address on any network any more (type none, fitness 0, zero MAC).
    void InvalidateOwnAddress();
    const ZVG::CTransportAddress& GetOwnAddress() const { return ownAddress; }
    bool IsOwnValid() const { return ownValid != 0; }
    void SetMachineName(const ZVNS::UTF8String& name) { machineName = name; }
    const ZVNS::UTF8String& GetMachineName() const { return machineName; }
    ZVG::CPerfCounter& GetCounter() { return counter; }
    ISender* GetSender() const { return sender; }
    // Pings heard since construction (statistics and tests).
    uint32_t GetPingsHeard() const { return pingsHeard; }

    // Nodes below (nearest first), above (nearest first), the lowest ones (lowest first).
    const CNeighbourList& GetPreviousList() const { return previousList; }
    const CNeighbourList& GetNextList() const { return nextList; }
    const CNeighbourList& GetBottomList() const { return bottomList; }
    bool IsTopValid() const { return topValid != 0; }
    const ZVG::CTransportAddress& GetTop() const { return top; }

private:
    ZVG::CTransportAddress ownAddress;
    ZVNS::UTF8String machineName;
    uint8_t ownValid = 0;
    ISender* sender;
    CNeighbourList previousList;
    CNeighbourList nextList;
    CNeighbourList bottomList;
    ZVG::CTransportAddress top;
    uint8_t topAge = 0;
    uint8_t topValid = 0;
    uint32_t pingsHeard = 0;
    ZVG::CPerfCounter counter;
};

} // namespace ZUZ
