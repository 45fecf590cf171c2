#pragma once
// Flow control between engine cores: senders keep a send window per destination device, receivers
// count what each sender sent to each of their endpoints and acknowledge it with the window they
// grant. The network manager can pause all sending of a core (transport flow-control notice).
//
// Everything here runs with the core lock held.
#include <cstdint>
#include <map>

#include "protocol/wire/ValueTypes.h"

namespace ZVG {
class CPacket;
}
class CVESKCore;

// Send window towards one destination device (keyed by major, minor and serial).
struct CFlowControlOutgoingCollectionItem {
    uint16_t used = 0;         // bytes sent since the last acknowledgement
    uint32_t limit = 0;        // 0: no limit
    uint32_t blockedSince = 0; // ms; 0: not timing
};

class CFlowControlOutgoingCollection {
public:
    // Sub-index is not part of the key.
    static ZVNS::DeviceID KeyOf(const ZVNS::DeviceID& device)
    {
        return ZVNS::DeviceID(device.major, device.minor, device.serial, 0);
    }
    // The entry of the device, created (used 0, limit 0) when missing; null when memory runs out.
    CFlowControlOutgoingCollectionItem* FindOrCreate(const ZVNS::DeviceID& device);
    CFlowControlOutgoingCollectionItem* Find(const ZVNS::DeviceID& device);
    uint32_t GetCount() const { return uint32_t(items.size()); }

    std::map<ZVNS::DeviceID, CFlowControlOutgoingCollectionItem> items;
};

// The sending device (sub-index 0) and the receiving local endpoint.
struct CFlowControlIncomingCollectionItemKey {
    ZVNS::DeviceID sender;
    ZVNS::Endpoint receiver;

    friend bool operator<(const CFlowControlIncomingCollectionItemKey& a, const CFlowControlIncomingCollectionItemKey& b)
    {
        const int c = ZVNS::DeviceID::Compare(a.sender, b.sender);
        return c != 0 ? c < 0 : ZVNS::Endpoint::Compare(a.receiver, b.receiver) < 0;
    }
};

struct CFlowControlIncomingCollectionItem {
    uint32_t count = 0; // bytes received since the last acknowledgement
    uint8_t acknowledge = 0;
};

class CFlowControlIncomingCollection {
public:
    CFlowControlIncomingCollectionItem* FindOrCreate(const CFlowControlIncomingCollectionItemKey& key);
    uint32_t GetCount() const { return uint32_t(items.size()); }

    std::map<CFlowControlIncomingCollectionItemKey, CFlowControlIncomingCollectionItem> items;
};

class CFlowControl {
public:
    // Results of AccountSend.
    static constexpr uint8_t kAccountPaused = 0;
    static constexpr uint8_t kAccountNotSerialised = 1;
    static constexpr uint8_t kAccountNoMemory = 2;
    static constexpr uint8_t kAccountAccepted = 128; // or not subject to flow control
    static constexpr uint8_t kAccountOverWindow = 129;

    static constexpr uint32_t kAgeingPeriodMs = 230;
    static constexpr uint32_t kBlockedTimeoutMs = 500;
    // Limit acknowledged while a local device holds its senders back.
    static constexpr uint32_t kHeldLimit = 1;
    // Count that SetWindow gives every known sender, so each gets acknowledged at once.
    static constexpr uint32_t kCountAll = 0xFFFFFFFFu;
    // The acknowledgement frame: application family, tag, addressing, mode 4.
    static constexpr uint16_t kAcknowledgementFlags = 0x37C4;
    // Engine control message carrying the acknowledgement: APP kind 8, control code 68,
    // payload {u8 code, u8 0, u16 count, u32 limit}.
    static constexpr uint8_t kAcknowledgementAppKind = 8;
    static constexpr uint8_t kAcknowledgementCode = 68;
    static constexpr uint32_t kAcknowledgementPayloadSize = 8;
    // Network manager's transport flow-control notice.
    static constexpr uint8_t kTransportPause = 255;
    static constexpr uint8_t kTransportResume = 0;

    explicit CFlowControl(CVESKCore* core_) : core(core_) {}

    // Stores the window (0: flow control off) and acknowledges every known sender at once.
    void SetWindow(uint32_t window);
    uint32_t GetWindow() const { return window; }

    // True when paused or when the destination's window is used up (the entry is created when
    // missing; a newly blocked entry starts timing).
    bool IsBlocked(const ZVNS::DeviceID& destination);

    // Sender side, after a message was addressed: serialises it into the frame and accounts its
    // bytes. Message needs Serialise(CPacket&, uint16_t& size) -> bool and IsFlowControlled().
    template <class Message>
    uint8_t AccountSend(Message* message, ZVG::CPacket& frame)
    {
        return AccountSend(message, frame, [&](uint16_t& size) { return message->Serialise(frame, size); });
    }
    // The same with the message put into the frame by write(uint16_t& size) -> bool instead of its
    // Serialise (a frame that holds its records as bytes).
    template <class Message, class Write>
    uint8_t AccountSend(Message* message, const ZVG::CPacket& frame, Write write)
    {
        if (paused)
            return kAccountPaused;
        if (!message)
            return kAccountAccepted;
        uint16_t size = 0;
        if (!write(size))
            return kAccountNotSerialised;
        if (!message->IsFlowControlled())
            return kAccountAccepted;
        return AccountSentBytes(frame, size);
    }
    // Accounts `size` bytes to every destination and recording destination device of the frame.
    uint8_t AccountSentBytes(const ZVG::CPacket& frame, uint16_t size);

    // Receiver side, for a message delivered to a local endpoint. Message needs GetSource(),
    // GetFlowSize() and IsFlowControlled().
    template <class Message>
    void AccountReceived(const Message* message, const ZVNS::Endpoint& receiver)
    {
        if (message && message->IsFlowControlled())
            AccountReceivedBytes(message->GetSource().device, receiver, message->GetFlowSize());
    }
    void AccountReceivedBytes(const ZVNS::DeviceID& sender, const ZVNS::Endpoint& receiver, uint32_t size);

    // An acknowledgement (count, limit) arrived from the device.
    void OnAcknowledgement(const ZVNS::DeviceID& device, uint16_t count, uint32_t limit);
    // Writes the acknowledgement message (count, limit) into the frame; false when it cannot. The
    // message's layout belongs to the application messages, which supply the writer.
    using AcknowledgementWriter = bool (*)(CVESKCore& core, ZVG::CPacket& frame, uint16_t count, uint32_t limit);
    void SetAcknowledgementWriter(AcknowledgementWriter writer) { writeAcknowledgement = writer; }

    // Sends an acknowledgement for every entry that has a count or its flag; stops at the first
    // refused send. Answers the result of the last send (true when nothing had to go).
    bool SendAcknowledgements();

    void Hold() { ++holdCount; }
    void ReleaseHold();
    uint32_t GetHoldCount() const { return holdCount; }

    // Every entry whose receiving endpoint is (device, port 0) is acknowledged again.
    void MarkForSender(const ZVNS::DeviceID& device);
    // Keeps the caller's tag and acknowledges every known sender again at once.
    void ResendAllWithTag(uint32_t tag);
    uint32_t GetResendTag() const { return resendTag; }

    // Opens the windows of the device (the null identity: of every device). Leaves the network
    // manager's pause alone: only that manager lifts it, or a new connection (OnConnected).
    void ResetOutgoing(const ZVNS::DeviceID& device);
    // The link to the network manager was (re)established: a pause of the old link is void.
    void OnConnected();

    // From the transport flow-control notice (255 pauses, 0 resumes).
    void SetPaused(bool value);
    bool IsPaused() const { return paused != 0; }

    // Reopens windows that stayed blocked for more than 500 ms; runs at most every 230 ms.
    void Age(uint32_t nowMs);

    uint32_t GetIncomingCount() const { return incoming.GetCount(); }
    uint32_t GetOutgoingCount() const { return outgoing.GetCount(); }
    const CFlowControlOutgoingCollectionItem* FindOutgoing(const ZVNS::DeviceID& device)
    {
        return outgoing.Find(device);
    }

private:
    // Blocked when a limit is set and the bytes sent pass it; limit 0 is no limit.
    static bool IsOver(const CFlowControlOutgoingCollectionItem& item)
    {
        return item.limit != 0 && item.limit < item.used;
    }
    bool SendAcknowledgement(const CFlowControlIncomingCollectionItemKey& key, uint16_t count, uint32_t limit);

    CVESKCore* core;
    AcknowledgementWriter writeAcknowledgement = nullptr;
    uint32_t window = 0;
    uint32_t holdCount = 0;
    uint32_t ageingTime = 0;
    uint32_t resendTag = 0;
    uint8_t paused = 0;
    CFlowControlOutgoingCollection outgoing;
    CFlowControlIncomingCollection incoming;
};
