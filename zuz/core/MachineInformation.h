#pragma once
// Answers the machine-information requests (facts about this node: a summary, its threads, its
// links, its transport) and the neighbourhood requests (its nearest nodes below and above), and
// passes a request to the node it names when that is another one.
//
// Thread safety: none of its own; used by the core with the core lock held.
#include <cstdint>

#include "protocol/wire/MessagesSMMachine.h"
#include "protocol/wire/Packet.h"
#include "protocol/wire/ValueTypes.h"

namespace ZUZ {

class CBaseMessageLinkZUZ;
class CDeviceTable;
class CLinkManager;
class CNetworkControl;
class CTransportManager;
class CVNMCore;
class ISender;

// Message numbers.
constexpr uint8_t kSMMachineInformation = 0x20;
constexpr uint8_t kSMMachineNeighbourhood = 0x31;

// Selector word: kind (which node answers) and item.
constexpr uint16_t kMachineInfoKindMask = 0x0007;
constexpr uint16_t kMachineInfoKindLowest = 1;   // the lowest node of the network
constexpr uint16_t kMachineInfoKindAtAddress = 2; // the node at the address, with its higher neighbour
constexpr uint16_t kMachineInfoKindOnlyAt = 3;    // the node at the address
constexpr uint16_t kMachineInfoItemMask = 0x0FF8;
constexpr uint16_t kMachineInfoItemSummary = 0x008;
constexpr uint16_t kMachineInfoItemThread = 0x010;
constexpr uint16_t kMachineInfoItemLink = 0x018;
constexpr uint16_t kMachineInfoItemTransport = 0x020;
constexpr uint16_t kMachineInfoFlagLast = 0x4000;
constexpr uint16_t kMachineInfoFlagNoHigher = 0x8000;

class CMachineInformation {
public:
    CMachineInformation(ISender* sender, CDeviceTable* table, CNetworkControl* networkControl,
                        CTransportManager* transportManager, CLinkManager* linkManager, CVNMCore* core);
    CMachineInformation(const CMachineInformation&) = delete;
    CMachineInformation& operator=(const CMachineInformation&) = delete;

    // fromLink: the frame came from a local link (source set), otherwise from the node at
    // senderAddress.
    void OnInformationRequest(const ZVG::CZVMessage_SM_MachineInformationRequest& request, ZVG::CPacket& frame,
                              bool fromLink, const ZVG::CTransportAddress& senderAddress);
    void OnNeighbourhoodRequest(const ZVG::CZVMessage_SM_MachineNeighbourhoodRequest& request,
                                ZVG::CPacket& frame, bool fromLink, CBaseMessageLinkZUZ* source,
                                const ZVG::CTransportAddress& senderAddress);

private:
    void Answer(const ZVG::CZVMessage_SM_MachineInformationRequest& request, const ZVG::CPacket& frame,
                bool fromLink);
    // Fills the reply for the item; answers whether it is the last of its kind.
    bool FillItem(uint16_t item, uint16_t index, ZVG::CZVMessage_SM_MachineInformationReply& reply);

    ISender* sender;
    CDeviceTable* table;
    CNetworkControl* networkControl;
    CTransportManager* transportManager;
    CLinkManager* linkManager;
    CVNMCore* core;
};

} // namespace ZUZ
