#pragma once
// What the network transport tells its owner (the network manager core).
#include <cstdint>

#include "protocol/wire/ValueTypes.h"

namespace ZUZ {

// Bits of OnTransportError.
constexpr uint32_t kTransportErrorMessageTooLarge = 0x8;

// Called on the transport's own threads, never with a transport lock held.
class ITransportNotificationHandler {
public:
    // A transport error happened; `bits` say which (kTransportError...).
    virtual void OnTransportError(uint32_t bits) = 0;
    // The address stopped answering and its queued messages were dropped.
    virtual void OnAddressLost(const ZVG::CTransportAddress& address) = 0;
    // on: the queue toward `address` is congested; off: it drained or was given up. `last` marks
    // the last of one batch of releases (and every give-up).
    virtual bool OnFlowControl(bool on, const ZVG::CTransportAddress& address, bool last) = 0;
    // Messages were queued for Receive (on the driver's thread). The owner may take them at once
    // when that costs no wait; true when it took every one of them, false to be woken instead.
    virtual bool OnMessagesQueued() { return false; }

protected:
    ~ITransportNotificationHandler() = default;
};

} // namespace ZUZ
