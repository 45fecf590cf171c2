#pragma once
// The sending operations of the network manager core that its tables and reply builders use.
// Every call is made with the core lock held. A frame is serialised at most once: the first send
// attaches its buffer to the frame and later sends reuse it.
#include "protocol/wire/Packet.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

namespace ZUZ {

class CBaseMessageLinkZUZ;

class ISender {
public:
    virtual ~ISender() = default;

    // To the link that serves the endpoint's device, to the node that the destination cache
    // finds for it, or into the delayed-message queue until it is resolved. Senders that only
    // reach local links answer false.
    virtual bool SendToDevice(ZVG::CPacket& /*frame*/, const ZVNS::Endpoint& /*endpoint*/) { return false; }
    // Hands the frame to the Ethernet transport's broadcast; false without a transport.
    virtual bool SendBroadcast(ZVG::CPacket& frame) = 0;
    // Hands the frame to the transport for one Ethernet address; false without a transport or for
    // an address of another type.
    virtual bool SendToAddress(ZVG::CPacket& /*frame*/, const ZVG::CTransportAddress& /*address*/) { return false; }
    // Hands the frame to one link; false when the link is deleted or refuses it.
    virtual bool SendToLink(ZVG::CPacket& frame, CBaseMessageLinkZUZ* link) = 0;
    // An announcement (flag bit 0x10) goes to every link; otherwise to the links that serve the
    // frame's destinations, each link once.
    virtual bool SendToLinks(ZVG::CPacket& frame) = 0;
    // Tells the network (and, with notifyLinks, the local applications) that it changed.
    virtual void BroadcastNetworkModified(bool /*restartChecks*/, bool /*notifyLinks*/) {}
    // Broadcasts the pre-built "Out of memory" warning; builds nothing.
    virtual bool SendOutOfMemoryWarning() = 0;
    // A copy of this node's machine name.
    virtual ZVNS::UTF8String GetMachineName() = 0;
};

} // namespace ZUZ
