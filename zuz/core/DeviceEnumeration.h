#pragma once
// Answers the device-enumeration requests (find first, last, next, previous) from this node's
// device table, and passes a request along the ring of nodes (address order) when the answer lies
// elsewhere, so that the node that holds the answer replies straight to the requester. The node
// keeps no state for a request it passes on.
//
// Thread safety: none of its own; used by the core with the core lock held.
#include <cstdint>

#include "protocol/wire/MessagesSMEnumeration.h"
#include "protocol/wire/Packet.h"
#include "protocol/wire/ValueTypes.h"

namespace ZUZ {

class CDeviceEntry;
class CDeviceTable;
class CNetworkControl;
class ISender;

// Message numbers of the enumeration family.
constexpr uint8_t kSMFindFirst = 0x10;
constexpr uint8_t kSMFindLast = 0x11;
constexpr uint8_t kSMFindNext = 0x12;
constexpr uint8_t kSMFindPrevious = 0x13;

// Frame flags of a request passed on to another node (family 0x23, tag and addressing blocks,
// addressing mode 0).
constexpr uint16_t kEnumerationRequestFlags = 0x2340;

// Descriptor option bits the enumeration reads and writes.
constexpr uint8_t kEnumerationCarriedOptions = 0x0F;  // passed on unchanged to the next node
constexpr uint8_t kEnumerationAnyScope = 0x04;
constexpr uint8_t kEnumerationFromStartDevice = 0x10; // reply: the search left a start device
constexpr uint8_t kEnumerationStayOnNode = 0x20;      // reply and request: this node's table only
constexpr uint8_t kEnumerationStartSearch = 0x40;

// A device's CDC word: bit that keeps a start device's search on the network, bit that a reply
// marks.
constexpr uint32_t kEnumerationCDCStartSpansNetwork = 0x200000;
constexpr uint32_t kEnumerationCDCMarked = 0x100000;

// Done statuses.
constexpr uint8_t kEnumerationDoneEnd = 0;       // no (further) match on this node
constexpr uint8_t kEnumerationDoneNoLowest = 1;  // the lowest node is not known
constexpr uint8_t kEnumerationDoneNetworkEnd = 2; // no further node in that direction

// This node's own manager device (identifier major 1, minor 1), or null.
CDeviceEntry* FindManagerEntry(const CDeviceTable& table);

class CDeviceEnumeration {
public:
    CDeviceEnumeration(CDeviceTable* table, CNetworkControl* networkControl, ISender* sender);
    CDeviceEnumeration(const CDeviceEnumeration&) = delete;
    CDeviceEnumeration& operator=(const CDeviceEnumeration&) = delete;

    // One request of the frame (number 0x10 to 0x13). fromLink: the frame came from a local
    // link (replies go back through the links), otherwise from the network (replies go to the
    // frame's source device wherever it lives). A find-last request is only taken from the network.
    void OnRequest(uint8_t number, const ZVG::CZVMessage_SM_DeviceEnumerationRequest& request,
                   ZVG::CPacket& frame, bool fromLink);

private:
    void FindFirst(const ZVG::CZVMessage_SM_DeviceEnumerationRequest& request, ZVG::CPacket& frame, bool fromLink);
    void FindNext(const ZVG::CZVMessage_SM_DeviceEnumerationRequest& request, ZVG::CPacket& frame, bool fromLink);
    void FindPrevious(const ZVG::CZVMessage_SM_DeviceEnumerationRequest& request, ZVG::CPacket& frame,
                      bool fromLink);
    void FindLast(const ZVG::CZVMessage_SM_DeviceEnumerationRequest& request, ZVG::CPacket& frame, bool fromLink);

    void Reply(const CDeviceEntry& found, const ZVG::CZVMessage_SM_DeviceEnumerationRequest& request,
               const ZVG::CPacket& frame, bool fromLink, uint8_t addedOptions);
    void Done(const ZVG::CZVMessage_SM_DeviceEnumerationRequest& request, const ZVG::CPacket& frame, bool fromLink,
              uint8_t status);
    void SendReply(ZVG::CPacket& reply, const ZVG::CPacket& frame, bool fromLink);
    // A new find-first (or find-last) request for the same requester and filter, to the address.
    void SendNewRequest(bool last, const ZVG::CZVMessage_SM_DeviceEnumerationRequest& request,
                        const ZVG::CPacket& frame, uint8_t options, const ZVG::CTransportAddress& address);
    ZVNS::DeviceID ManagerDevice() const;

    CDeviceTable* table;
    CNetworkControl* networkControl;
    ISender* sender;
};

} // namespace ZUZ
