/*
 * Answers device-enumeration requests from this node's device table and hands them along the ring
 * of nodes when the answer lies elsewhere. OnRequest dispatches by message number to one of four
 * walkers. Each walker either replies with a matching entry (Reply), ends the walk (Done), or
 * sends the frame, or a fresh find-first/find-last request, to a neighbour node. A reply's source
 * is this node's manager device, looked up again for every reply. No state is kept between
 * requests: the cursor and address echoed in each reply are what let the next request continue.
 */
#include "zuz/core/DeviceEnumeration.h"

#include <new>

#include "zuz/core/DeviceTable.h"
#include "zuz/core/NetworkControl.h"
#include "zuz/links/Sender.h"

namespace ZUZ {

namespace {

// The manager's identifier. FindManagerEntry looks for it, and the entry it finds is the source
// device of every reply.
constexpr uint16_t kManagerMajor = 1;
constexpr uint16_t kManagerMinor = 1;

// A hop byte of 0 means the first node.
uint32_t HopPosition(uint8_t hop) { return hop ? hop : 1; }

} // namespace

// Linear scan that stops as soon as it passes (1,1). For example, with entries (0,5),(1,0),(1,1)
// it returns the third; with (0,5),(2,0) it breaks at (2,0) and returns null.
CDeviceEntry* FindManagerEntry(const CDeviceTable& table)
{
    for (CDeviceEntry* e = table.GetFirst(); e; e = CDeviceTable::GetNext(e)) {
        if (e->identifier.major == kManagerMajor && e->identifier.minor == kManagerMinor)
            return e;
        // The table is in identifier order: nothing further can match.
        if (e->identifier.major > kManagerMajor ||
            (e->identifier.major == kManagerMajor && e->identifier.minor > kManagerMinor))
            break;
    }
    return nullptr;
}

CDeviceEnumeration::CDeviceEnumeration(CDeviceTable* table_, CNetworkControl* networkControl_, ISender* sender_)
    : table(table_), networkControl(networkControl_), sender(sender_)
{
}

// Without a manager entry, this yields a default DeviceID, and replies go out with it as their
// source.
ZVNS::DeviceID CDeviceEnumeration::ManagerDevice() const
{
    const CDeviceEntry* e = FindManagerEntry(*table);
    return e ? e->identifier : ZVNS::DeviceID();
}

void CDeviceEnumeration::OnRequest(uint8_t number, const ZVG::CZVMessage_SM_DeviceEnumerationRequest& request,
                                   ZVG::CPacket& frame, bool fromLink)
{
    // Numbers other than the four are dropped without any reply.
    switch (number) {
    case kSMFindFirst:
        FindFirst(request, frame, fromLink);
        break;
    case kSMFindLast:
        // A find-last from a link gets no answer at all, not even a done reply.
        if (!fromLink)
            FindLast(request, frame, fromLink);
        break;
    case kSMFindNext:
        FindNext(request, frame, fromLink);
        break;
    case kSMFindPrevious:
        FindPrevious(request, frame, fromLink);
        break;
    default:
        break;
    }
}

void CDeviceEnumeration::SendReply(ZVG::CPacket& reply, const ZVG::CPacket& frame, bool fromLink)
{
    if (fromLink)
        sender->SendToLinks(reply);
    else
        sender->SendToDevice(reply, frame.GetSource());
}

void CDeviceEnumeration::Reply(const CDeviceEntry& found, const ZVG::CZVMessage_SM_DeviceEnumerationRequest& request,
                               const ZVG::CPacket& frame, bool fromLink, uint8_t addedOptions)
{
    // The reply echoes the request's filter. The cursor becomes the found device so that a
    // following next/previous request continues from it. The address becomes this node, so that
    // FindNext and FindPrevious arriving from a link are routed back here.
    ZVG::CDeviceDescriptor descriptor = request.descriptor;
    descriptor.cursor = found.identifier;
    descriptor.options = uint8_t(descriptor.options | addedOptions);
    descriptor.address = networkControl->GetOwnAddress();
    ZVG::CPacket reply;
    // If the reply cannot be built, nothing is sent and the requester hears nothing.
    if (!reply.BuildSM_DeviceEnumerationReply(ManagerDevice(), request.device, request.transactionId, descriptor,
                                              found.identifier, found.secondIdentifier, found.words, found.name,
                                              networkControl->GetMachineName()))
        return;
    SendReply(reply, frame, fromLink);
}

void CDeviceEnumeration::Done(const ZVG::CZVMessage_SM_DeviceEnumerationRequest& request, const ZVG::CPacket& frame,
                              bool fromLink, uint8_t status)
{
    ZVG::CPacket reply;
    if (!reply.BuildSM_DeviceEnumerationDoneReply(request.device, request.transactionId, status))
        return;
    // The done reply gets the manager as its source afterwards, because its builder takes no
    // source.
    reply.SetSourceDevice(ManagerDevice());
    SendReply(reply, frame, fromLink);
}

void CDeviceEnumeration::SendNewRequest(bool last, const ZVG::CZVMessage_SM_DeviceEnumerationRequest& request,
                                        const ZVG::CPacket& frame, uint8_t options,
                                        const ZVG::CTransportAddress& address)
{
    ZVG::CPacket next;
    next.SetUp(kEnumerationRequestFlags, request.descriptor.groupMask);
    // The node that answers replies to the frame's source: the requester, as in the original.
    next.SetSource(frame.GetSource());
    ZVG::CZVMessage_SM_DeviceEnumerationRequest* m = nullptr;
    if (last)
        m = new (std::nothrow) ZVG::CZVMessage_SM_DeviceEnumerationFindLastRequest();
    else
        m = new (std::nothrow) ZVG::CZVMessage_SM_DeviceEnumerationFindFirstRequest();
    // If allocation fails, the walk silently stops here.
    if (!m)
        return;
    m->transactionId = request.transactionId;
    m->device = request.device;
    m->descriptor = request.descriptor;
    // A cleared cursor and address make the receiving node start from its own first (or last)
    // match. maxResults 1 makes that node's HopPosition pick neighbour position 1.
    m->descriptor.cursor = ZVNS::DeviceID();
    m->descriptor.options = options;
    m->descriptor.address.Clear();
    m->maxResults = 1;
    if (!next.AddBuiltMessage(m))
        return;
    sender->SendToAddress(next, address);
}

void CDeviceEnumeration::FindFirst(const ZVG::CZVMessage_SM_DeviceEnumerationRequest& request, ZVG::CPacket& frame,
                                   bool fromLink)
{
    const ZVG::CDeviceDescriptor& filter = request.descriptor;
    bool startSpansNetwork = false;
    // The start-device search applies only when any-scope and from-start-device are both clear,
    // start-search is set and a cursor is given. A cursor that is not in this table falls through
    // to the normal walk.
    if (!(filter.options & kEnumerationAnyScope) && !(filter.options & kEnumerationFromStartDevice) &&
        (filter.options & kEnumerationStartSearch) && !filter.cursor.IsNull()) {
        if (const CDeviceEntry* start = table->Find(filter.cursor)) {
            // The reply is flagged stay-on-node, so the requester's following FindNext ends with a
            // done reply here instead of moving to another node.
            if (!(start->words[kDeviceWordCDC] & kEnumerationCDCStartSpansNetwork)) {
                // A start device of this node keeps the search here.
                if (const CDeviceEntry* found = table->FindFirstMatch(filter))
                    Reply(*found, request, frame, fromLink, kEnumerationStayOnNode);
                else
                    Done(request, frame, fromLink, kEnumerationDoneEnd);
                return;
            }
            // The search continues normally, but the first reply is flagged from-start-device.
            startSpansNetwork = true;
        }
    }
    // From a link, when lower nodes exist, the unchanged frame goes to the bottom-list node at
    // position maxResults. Position 0 counts as 1, so maxResults 0 or 1 gives GetAt(1) and 3 gives
    // GetAt(3).
    if (fromLink && networkControl->GetPreviousList().GetCount() != 0) {
        // The walk starts at the lowest node.
        if (const CNeighbourList::CNode* lowest = networkControl->GetBottomList().GetAt(HopPosition(request.maxResults)))
            sender->SendToAddress(frame, lowest->address);
        else
            Done(request, frame, fromLink, kEnumerationDoneNoLowest);
        return;
    }
    if (const CDeviceEntry* found = table->FindFirstMatch(filter)) {
        const bool marked = (found->words[kDeviceWordCDC] & kEnumerationCDCMarked) != 0 || startSpansNetwork;
        Reply(*found, request, frame, fromLink, marked ? kEnumerationFromStartDevice : 0);
        return;
    }
    // With no match here, the unchanged frame goes to the first higher node; only the last node in
    // that direction answers done.
    if (const CNeighbourList::CNode* higher = networkControl->GetNextList().GetHead())
        sender->SendToAddress(frame, higher->address);
    else
        Done(request, frame, fromLink, kEnumerationDoneEnd);
}

void CDeviceEnumeration::FindNext(const ZVG::CZVMessage_SM_DeviceEnumerationRequest& request, ZVG::CPacket& frame,
                                  bool fromLink)
{
    const ZVG::CDeviceDescriptor& filter = request.descriptor;
    // A link request whose address is another node's is sent to that node, which holds the
    // cursor's position. Requests from the network skip this check and are answered from this
    // table.
    if (fromLink && ZVG::CTransportAddress::CompareMAC(filter.address, networkControl->GetOwnAddress()) != 0) {
        // The position lies on the node that gave the previous answer.
        sender->SendToAddress(frame, filter.address);
        return;
    }
    if (const CDeviceEntry* found = table->FindNextMatch(filter)) {
        Reply(*found, request, frame, fromLink,
              (found->words[kDeviceWordCDC] & kEnumerationCDCMarked) ? kEnumerationFromStartDevice : 0);
        return;
    }
    // A walk confined by a start device ends at this node's last match.
    if (filter.options & kEnumerationStayOnNode) {
        Done(request, frame, fromLink, kEnumerationDoneEnd);
        return;
    }
    if (const CNeighbourList::CNode* higher = networkControl->GetNextList().GetAt(HopPosition(request.maxResults)))
        SendNewRequest(false, request, frame, uint8_t(filter.options & kEnumerationCarriedOptions), higher->address);
    else
        Done(request, frame, fromLink, kEnumerationDoneNetworkEnd);
}

void CDeviceEnumeration::FindPrevious(const ZVG::CZVMessage_SM_DeviceEnumerationRequest& request,
                                      ZVG::CPacket& frame, bool fromLink)
{
    const ZVG::CDeviceDescriptor& filter = request.descriptor;
    if (fromLink && ZVG::CTransportAddress::CompareMAC(filter.address, networkControl->GetOwnAddress()) != 0) {
        sender->SendToAddress(frame, filter.address);
        return;
    }
    // Unlike FindNext, no stay-on-node check is made, and the full option byte goes to the lower
    // node's new find-last request.
    if (const CDeviceEntry* found = table->FindPreviousMatch(filter)) {
        Reply(*found, request, frame, fromLink, 0);
        return;
    }
    if (const CNeighbourList::CNode* lower = networkControl->GetPreviousList().GetHead())
        SendNewRequest(true, request, frame, filter.options, lower->address);
    else
        Done(request, frame, fromLink, kEnumerationDoneNetworkEnd);
}

void CDeviceEnumeration::FindLast(const ZVG::CZVMessage_SM_DeviceEnumerationRequest& request, ZVG::CPacket& frame,
                                  bool fromLink)
{
    // Only requests from the network reach this point. With no match here, the unchanged frame
    // goes to the first lower node.
    if (const CDeviceEntry* found = table->FindLastMatch(request.descriptor)) {
        Reply(*found, request, frame, fromLink, 0);
        return;
    }
    if (const CNeighbourList::CNode* lower = networkControl->GetPreviousList().GetHead())
        sender->SendToAddress(frame, lower->address);
    else
        Done(request, frame, fromLink, kEnumerationDoneNetworkEnd);
}

} // namespace ZUZ
