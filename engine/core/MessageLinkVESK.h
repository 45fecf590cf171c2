#pragma once
// The message link between an engine core and its network manager, as the core uses it. The
// in-process link of the service and the manager program's TCP link implement it.
#include <cstdint>

namespace ZVG {

class CRefCountedBuffer;

// What a message link tells its core about the connection.
class ILinkStateHandler {
public:
    virtual ~ILinkStateHandler() = default;
    // The link to the network manager is gone; any thread, without the core lock.
    virtual void OnLinkLost() = 0;
};

// Results are 0 for success; any other value is a refusal. Send and Post never take over the
// caller's reference: a link that keeps a buffer adds its own. Every operation is called with the
// core lock held; the link's queues have their own lock, and a link thread that queues an incoming
// frame only wakes the core (its event), never takes the core lock.
class IMessageLinkVESK {
public:
    virtual ~IMessageLinkVESK() = default;
    // Hands the frame to the network manager.
    virtual uint16_t Send(CRefCountedBuffer* buffer) = 0;
    // 0 and one reference handed over when a frame is waiting; otherwise non-zero or null.
    virtual uint16_t Receive(CRefCountedBuffer*& buffer) = 0;
    // Queues the frame on the link's own receive side, so the core receives it back.
    virtual uint16_t Post(CRefCountedBuffer* buffer) = 0;
    virtual bool HasPending() = 0;
    // Frames waiting on the receive side (diagnostics).
    virtual uint16_t GetPendingCount() = 0;
    // 0 when the link is up afterwards.
    virtual uint16_t Connect() = 0;
    virtual uint16_t Disconnect() = 0;
    virtual bool IsConnected() = 0;
    // The handler told when the link is lost (null: nobody).
    virtual void SetReceiver(ILinkStateHandler* handler) = 0;
    // Periodic work, called at most every 600 ms by the core's worker; may do nothing.
    virtual void Tick() = 0;
    // Two link counters reported by the diagnostics (argument 0).
    virtual uint32_t GetCounter1(uint32_t which) = 0;
    virtual uint32_t GetCounter2(uint32_t which) = 0;
};

} // namespace ZVG
