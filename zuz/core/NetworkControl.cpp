/*
 * Keeps this node's neighbour lists up to date from pings and judges from them whether it is clock
 * master and when to broadcast a network change. Each CNeighbourList is a doubly linked list it
 * owns, kept ordered by the side passed to Insert: the previous list runs from the nearest lower
 * address downward, while the next and bottom lists run upward. OnPing sorts each sender into the
 * lists for its side of the own address and raises the top, and the once-a-second Age drops nodes
 * that stopped pinging. Reset empties the lists and the top but leaves the own address.
 */
#include "zuz/core/NetworkControl.h"

#include <new>

#include "zuz/links/Sender.h"

namespace ZUZ {

// ---------------------------------------------------------------------------------------------
// Neighbour lists

const CNeighbourList::CNode* CNeighbourList::GetAt(uint32_t position) const
{
    // Positions are 1-based, so 0 has no node.
    if (position == 0)
        return nullptr;
    const CNode* node = head;
    // Stops early at the end of a short list and then returns null.
    for (uint32_t i = 1; node && i < position; ++i)
        node = node->next;
    return node;
}

void CNeighbourList::Unlink(CNode* node)
{
    if (node->previous)
        node->previous->next = node->next;
    else
        head = node->next;
    if (node->next)
        node->next->previous = node->previous;
    else
        tail = node->previous;
    // Owns the node: it is freed here, so callers must read its next link first.
    --count;
    delete node;
}

bool CNeighbourList::Insert(const ZVG::CTransportAddress& address, uint32_t limit, int side)
{
    for (CNode* node = head; node; node = node->next) {
        // A list kept in order meets an equal address before the point where the new one would go
        // in, so a renewal never also inserts.
        const int order = ZVG::CTransportAddress::Compare(address, node->address);
        if (order == 0) {
            node->age = kNeighbourAgeOnPing;
            node->valid = 1;
            return false;
        }
        // For the previous list (side +1) holding 9, 7, 4, a ping from 8 passes 9, goes in before
        // 7, and the list becomes 9, 8, 7, 4.
        if (order != side)
            continue;
        auto* added = new (std::nothrow) CNode();
        if (!added)
            return false;
        added->address = address;
        added->next = node;
        added->previous = node->previous;
        if (node->previous)
            node->previous->next = added;
        else
            head = added;
        node->previous = added;
        ++count;
        // The dropped tail is the farthest node, never the one just added, because that one sits
        // before an existing node.
        if (count > limit)
            Unlink(tail);
        return true;
    }
    // An address that belongs past the end of a full list is not kept.
    if (count >= limit)
        return false;
    auto* added = new (std::nothrow) CNode();
    if (!added)
        return false;
    added->address = address;
    added->previous = tail;
    if (tail)
        tail->next = added;
    else
        head = added;
    tail = added;
    ++count;
    return true;
}

void CNeighbourList::Age()
{
    CNode* node = head;
    while (node) {
        // The next link is read first because Unlink frees the node.
        CNode* next = node->next;
        if (node->age > 0)
            --node->age;
        // A new or renewed node starts at kNeighbourAgeOnPing, so it is dropped after that many
        // Age calls without a ping.
        if (node->age == 0)
            Unlink(node);
        node = next;
    }
}

void CNeighbourList::Clear()
{
    while (head)
        Unlink(head);
}

// ---------------------------------------------------------------------------------------------
// Network control

CNetworkControl::CNetworkControl(ISender* sender_) : sender(sender_) {}

void CNetworkControl::InvalidateOwnAddress()
{
    ownAddress.Clear();
    ownValid = 0;
}

bool CNetworkControl::OnPing(const ZVG::CTransportAddress& from)
{
    counter.Start();
    ++pingsHeard;
    bool nextHeadChanged = false;
    // A ping carrying the own address changes no list and sets no top.
    const int order = ZVG::CTransportAddress::Compare(from, ownAddress);
    if (order < 0) {
        previousList.Insert(from, kNeighbourListLimit, +1);
        bottomList.Insert(from, kBottomListLimit, -1);
    } else if (order > 0) {
        const CNeighbourList::CNode* before = nextList.GetHead();
        // The old head's address is copied, so a ping that only renews the head is not reported as
        // a change.
        const ZVG::CTransportAddress oldHead = before ? before->address : ZVG::CTransportAddress();
        nextList.Insert(from, kNeighbourListLimit, -1);
        const CNeighbourList::CNode* after = nextList.GetHead();
        nextHeadChanged = after && (!before || after->address != oldHead);
    }
    if (topValid) {
        const int againstTop = ZVG::CTransportAddress::Compare(from, top);
        if (againstTop == 0) {
            topAge = kNeighbourAgeOnPing;
        } else if (againstTop > 0) {
            top = from;
            topAge = kNeighbourAgeOnPing;
        }
    } else if (order > 0) {
        top = from;
        topAge = kNeighbourAgeOnPing;
        topValid = 1;
    }
    counter.Stop();
    return nextHeadChanged;
}

void CNetworkControl::Age()
{
    counter.Start();
    const uint32_t previousBefore = previousList.GetCount();
    const uint32_t nextBefore = nextList.GetCount();
    // Counts and the nearest higher address are taken before aging, so the losses can be judged
    // afterwards.
    const bool hadNextHead = nextList.GetHead() != nullptr;
    const ZVG::CTransportAddress nextHeadBefore = hadNextHead ? nextList.GetHead()->address : ZVG::CTransportAddress();
    previousList.Age();
    nextList.Age();
    bottomList.Age();
    if (topValid) {
        if (topAge > 0)
            --topAge;
        if (topAge == 0)
            topValid = 0;
    }
    const bool previousEmptied = previousBefore != 0 && previousList.GetCount() == 0;
    const bool nextEmptied = nextBefore != 0 && nextList.GetCount() == 0;
    // A next list that emptied completely is already covered by nextEmptied, so this only needs
    // the case where a new nearest neighbour remains.
    const bool nearestHigherGone = nextList.GetCount() < nextBefore && nextList.GetHead() && hadNextHead &&
                                   nextList.GetHead()->address != nextHeadBefore;
    counter.Stop();
    // The broadcast is sent after the counter stops, so its time is not counted.
    if ((previousEmptied || nextEmptied || nearestHigherGone) && sender)
        sender->BroadcastNetworkModified(false, true);
}

void CNetworkControl::Reset()
{
    previousList.Clear();
    nextList.Clear();
    bottomList.Clear();
    topValid = 0;
    topAge = 0;
}

bool CNetworkControl::IsClockMaster() const
{
    // A node without a valid own address counts as alone.
    if (!ownValid)
        return true;
    if (ownAddress.qualifier == kPreferredClockMasterFitness)
        return nextList.GetCount() == 0;
    if (topValid && top.qualifier == kPreferredClockMasterFitness)
        return false;
    // Otherwise, with no 0xF0 node heard as top, the lowest node is master.
    return previousList.GetCount() == 0;
}

void CNetworkControl::Print(std::FILE* out) const
{
    std::fprintf(out, "Network Control:\n");
    std::fprintf(out, "Own: %s \n", ownAddress.ToString().c_str());
    std::fprintf(out, "Neighbour list:\n");
    // The previous list runs nearest first, downward, so walking it from the tail prints the
    // lowest address first.
    for (const CNeighbourList::CNode* n = previousList.GetTail(); n; n = n->previous)
        std::fprintf(out, "PREVIOUS: %s [%d]\n", n->address.ToString().c_str(), int(n->age));
    for (const CNeighbourList::CNode* n = nextList.GetHead(); n; n = n->next)
        std::fprintf(out, "NEXT:     %s [%d]\n", n->address.ToString().c_str(), int(n->age));
    std::fprintf(out, "Bottom list:\n");
    for (const CNeighbourList::CNode* n = bottomList.GetHead(); n; n = n->next)
        std::fprintf(out, "BOTTOM:     %s [%d]\n", n->address.ToString().c_str(), int(n->age));
    if (topValid)
        std::fprintf(out, "TOP:     %s [%d]\n", top.ToString().c_str(), int(topAge));
}

} // namespace ZUZ
