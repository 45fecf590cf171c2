/*
 * Answers the two machine queries of the network protocol: machine information and machine
 * neighbourhood. OnInformationRequest first decides whether a request is for this node; one meant
 * for the lowest node or for another address is passed on unchanged. A request that stays here
 * goes to Answer, which builds the reply header, sets the higher-neighbour fields and lets
 * FillItem put in the text and value words of the requested item. OnNeighbourhoodRequest fills one
 * reply with this node's previous and next neighbour lists. Replies to requests from a link go to
 * the links; the others go straight back to the requester.
 */
#include "zuz/core/MachineInformation.h"

#include <string>

#include "protocol/runtime/Thread.h"
#include "protocol/runtime/ThreadManager.h"
#include "zuz/core/DeviceTable.h"
#include "zuz/linkmanager/LinkManager.h"
#include "zuz/core/NetworkControl.h"
#include "zuz/links/Sender.h"
#include "zuz/transport/TransportEthernet.h"
#include "zuz/transport/TransportManager.h"
#include "zuz/core/VNMCore.h"

namespace ZUZ {

namespace {

// Puts the low 16 bits of each value in one word, low in bits 0-15 and high in bits 16-31;
// Pack16(3, 5) gives 0x00050003, and any bits above 16 are dropped.
uint32_t Pack16(uint32_t low, uint32_t high) { return (low & 0xFFFF) | ((high & 0xFFFF) << 16); }

// Stores the value in two consecutive words, the low half first.
void PutU64(uint32_t* words, uint64_t value)
{
    words[0] = uint32_t(value);
    words[1] = uint32_t(value >> 32);
}

} // namespace

CMachineInformation::CMachineInformation(ISender* sender_, CDeviceTable* table_, CNetworkControl* networkControl_,
                                         CTransportManager* transportManager_, CLinkManager* linkManager_,
                                         CVNMCore* core_)
    : sender(sender_),
      table(table_),
      networkControl(networkControl_),
      transportManager(transportManager_),
      linkManager(linkManager_),
      core(core_)
{
}

void CMachineInformation::OnInformationRequest(const ZVG::CZVMessage_SM_MachineInformationRequest& request,
                                               ZVG::CPacket& frame, bool fromLink,
                                               const ZVG::CTransportAddress& /*senderAddress*/)
{
    const uint16_t kind = request.info & kMachineInfoKindMask;
    if (kind == kMachineInfoKindLowest) {
        // Passed on only when it came from a link and this node has previous neighbours; otherwise
        // this node takes itself as the lowest one and answers.
        if (fromLink && networkControl->GetPreviousList().GetCount() != 0) {
            // Without a known lowest node the request is dropped; the requester times out.
            if (const CNeighbourList::CNode* lowest = networkControl->GetBottomList().GetHead())
                sender->SendToAddress(frame, lowest->address);
            return;
        }
    } else if (kind == kMachineInfoKindAtAddress || kind == kMachineInfoKindOnlyAt) {
        // These kinds are answered only by the node whose MAC matches the request's address; every
        // other node sends the frame on to that address.
        if (ZVG::CTransportAddress::CompareMAC(request.address, networkControl->GetOwnAddress()) != 0) {
            sender->SendToAddress(frame, request.address);
            return;
        }
    }
    Answer(request, frame, fromLink);
}

// Answers whether this is the last entry of the item. Single-entry items answer true; list items
// answer true at their last index or beyond it. With 3 links, index 1 gives false and index 2
// gives true. An unknown item gets only the machine name and false.
bool CMachineInformation::FillItem(uint16_t item, uint16_t index, ZVG::CZVMessage_SM_MachineInformationReply& reply)
{
    uint32_t* w = reply.values;
    switch (item) {
    case kMachineInfoItemSummary: {
        reply.text = networkControl->GetMachineName();
        const uint32_t threads = core ? core->GetThreadManager().GetCount() : 0;
        // w[0] holds the device-table count and the thread count; w[1] holds the link count and 1
        // when a transport exists.
        w[0] = Pack16(table->GetCount(), threads);
        w[1] = Pack16(linkManager->GetLinkCollection().GetCount(), transportManager->GetTransport() ? 1 : 0);
        w[2] = core ? core->GetUpRate() : 0;
        w[3] = core ? core->GetDownRate() : 0;
        return true;
    }
    case kMachineInfoItemThread: {
        if (!core)
            return true;
        ZVG::CThreadManager& threads = core->GetThreadManager();
        // Held while the thread is read: a thread leaves the list under it before it goes.
        ZVG::CNamedMutexLock hold(threads.GetMutex());
        const uint32_t count = threads.GetCount();
        ZVG::CThread* thread = threads.GetThreadAt(index);
        if (!thread)
            return true;
        reply.text = ZVNS::UTF8String(thread->name.c_str());
        if (thread->event) {
            const ZVG::CPerfCounter wake = thread->event->GetStatistics();
            PutU64(w + 0, wake.GetMin());
            PutU64(w + 2, wake.GetAverage());
            PutU64(w + 4, wake.GetMax());
        }
        // The count check keeps count - 1 from wrapping around when the list is empty.
        return count == 0 || index >= count - 1;
    }
    case kMachineInfoItemLink: {
        CLinkCollection& links = linkManager->GetLinkCollection();
        const uint32_t count = links.GetCount();
        CBaseMessageLinkZUZ* link = index < count ? links.GetAt(index) : nullptr;
        if (!link)
            return true;
        reply.text = link->GetName();
        w[0] = link->GetKind();
        link->GetStatistics(w[1], w[2], w[3], w[4], w[5], w[6]);
        return index >= count - 1;
    }
    case kMachineInfoItemTransport: {
        CTransportEthernet* transport = transportManager->GetTransport();
        if (index != 0 || !transport)
            return true;
        reply.text = ZVNS::UTF8String(transport->GetAdapterName());
        // Only index 0 carries data; w[1] to w[6] hold the transport's counters.
        w[1] = transport->GetCounter(kEthSent);
        w[2] = transport->GetCounter(kEthReceived);
        w[3] = transport->GetCounter(kEthSentBroadcast);
        w[4] = transport->GetCounter(kEthSentDirected);
        w[5] = transport->GetCounter(kEthReceivedMoreThanOnce);
        w[6] = transport->GetCounter(kEthSentRemoved);
        return true;
    }
    default:
        reply.text = networkControl->GetMachineName();
        return false;
    }
}

void CMachineInformation::Answer(const ZVG::CZVMessage_SM_MachineInformationRequest& request,
                                 const ZVG::CPacket& frame, bool fromLink)
{
    const uint16_t kind = request.info & kMachineInfoKindMask;
    uint16_t info = request.info;
    const CNeighbourList::CNode* higher = networkControl->GetNextList().GetHead();
    const bool withHigher = kind == kMachineInfoKindLowest || kind == kMachineInfoKindAtAddress;
    // Only the two kinds that report a higher neighbour are flagged: when this node's own address
    // is not valid, or when there is no next neighbour.
    if (withHigher && (!networkControl->IsOwnValid() || !higher))
        info |= kMachineInfoFlagNoHigher;
    ZVG::CPacket reply;
    ZVG::CZVMessage_SM_MachineInformationReply* m =
        reply.BuildSM_MachineInformationReply(request.device, request.transactionId, info,
                                              networkControl->GetOwnAddress());
    if (!m)
        return;
    if (withHigher && higher)
        m->address2 = higher->address;
    m->index = request.index;
    // The Last flag is added when FillItem reports the item's final entry.
    if (FillItem(uint16_t(request.info & kMachineInfoItemMask), request.index, *m))
        m->info = uint16_t(m->info | kMachineInfoFlagLast);
    // A request that came from a link is answered on every link; a local one is answered to the
    // frame's source device.
    if (fromLink)
        sender->SendToLinks(reply);
    else
        sender->SendToDevice(reply, frame.GetSource());
}

void CMachineInformation::OnNeighbourhoodRequest(const ZVG::CZVMessage_SM_MachineNeighbourhoodRequest& request,
                                                 ZVG::CPacket& frame, bool fromLink, CBaseMessageLinkZUZ* source,
                                                 const ZVG::CTransportAddress& senderAddress)
{
    // The request's status gives the number of positions to fill in each list.
    const uint32_t n = request.status;
    ZVG::CPacket reply;
    ZVG::CZVMessage_SM_MachineNeighbourhoodReply* m =
        reply.BuildSM_MachineNeighbourhoodReply(request.device, networkControl->GetOwnAddress());
    if (!m)
        return;
    // A list shorter than n: the position after its last node is empty, then it starts over.
    auto fill = [n](const CNeighbourList& list, uint8_t& count, std::unique_ptr<ZVG::CTransportAddress[]>& out,
                    bool (ZVG::CZVMessage_SM_MachineNeighbourhoodReply::*set)(uint32_t),
                    ZVG::CZVMessage_SM_MachineNeighbourhoodReply& msg) {
        // The setter sizes the reply for n positions; when it fails, the whole reply is dropped
        // and nothing is sent.
        if (!(msg.*set)(n))
            return false;
        const CNeighbourList::CNode* node = list.GetHead();
        // Example with n = 5 and a list A, B: the positions read A, B, empty, A, B.
        for (uint32_t i = 0; i < count; ++i) {
            if (node) {
                out[i] = node->address;
                node = node->next;
            } else {
                out[i].Clear();
                node = list.GetHead();
            }
        }
        return true;
    };
    // The previous list fills the first positions and the next list fills the second; both must
    // succeed before anything is sent.
    if (!fill(networkControl->GetPreviousList(), m->firstCount, m->firstAddresses,
              &ZVG::CZVMessage_SM_MachineNeighbourhoodReply::SetFirstCount, *m) ||
        !fill(networkControl->GetNextList(), m->secondCount, m->secondAddresses,
              &ZVG::CZVMessage_SM_MachineNeighbourhoodReply::SetSecondCount, *m))
        return;
    if (fromLink) {
        sender->SendToLink(reply, source);
        // The other nodes answer too.
        sender->SendBroadcast(frame);
    } else {
        // A local request goes back only to the transport address it came from.
        sender->SendToAddress(reply, senderAddress);
    }
}

} // namespace ZUZ
