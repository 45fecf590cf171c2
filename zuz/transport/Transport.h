#pragma once
// A network transport of the network manager: carries protocol frames to other computers.
#include <cstdint>
#include <string>

#include "protocol/runtime/NamedEvent.h"
#include "protocol/wire/Packet.h"
#include "protocol/wire/ValueTypes.h"

namespace ZUZ {

class CTransport {
public:
    // `wakeEvent` (not owned) is signalled when received messages wait for Receive.
    CTransport(int32_t type, ZVG::CNamedEvent* wakeEvent) : m_type(type), m_wakeEvent(wakeEvent) {}
    virtual ~CTransport() = default;
    CTransport(const CTransport&) = delete;
    CTransport& operator=(const CTransport&) = delete;

    virtual bool Init() = 0;
    // Called by the owner after closing, before deleting.
    virtual bool Term() = 0;
    // Queues a copy of the reference (the caller keeps its own) for one address.
    virtual bool SendTo(ZVG::CRefCountedBuffer* message, const ZVG::CTransportAddress& address) = 0;
    virtual bool Broadcast(ZVG::CRefCountedBuffer* message) = 0;
    // The next received message with one reference for the caller; false when none waits.
    virtual bool Receive(ZVG::CRefCountedBuffer** message, ZVG::CTransportAddress* sender,
                         ZVG::CTransportAddress* frameSource, ZVG::CTransportAddress* frameDestination) = 0;
    virtual bool GetInfo(std::u16string* name, uint32_t* received, uint32_t* sent, uint32_t* queued,
                         uint32_t* maxQueued, uint32_t* sendQueued, uint32_t* maxSendQueued) = 0;
    virtual void PrintStatistics() = 0;

    int32_t GetType() const { return m_type; }
    void SetAddressQualifier(uint8_t qualifier) { m_ownAddress.qualifier = qualifier; }

protected:
    int32_t m_type;
    ZVG::CNamedEvent* m_wakeEvent;
    ZVG::CTransportAddress m_ownAddress;
};

} // namespace ZUZ
