#pragma once
// Smart connect: a guided exchange between a source device (controls) on one node and a target
// device (parameters) on another. Each step is one engine-internal control message (codes 96 to
// 103); the engine checks every step against the device's role and the exchange state, forwards
// it to the application's source or target handler, times the exchange out and ends it.
//
// An exchange talks to one peer: the peer is taken only from an opening step that is sent or
// accepted, and steps from any other device are refused without touching the exchange.
//
// The sending operations are CLocalDevice::SendSmartConnect96 to 103 (defined in SmartConnect.cpp).
// Everything runs with the core lock held.
#include "engine/core/EngineResult.h"
#include <cstdint>

#include "engine/core/VESKObject.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

class CLocalDevice;
class CAppInternalControlMessage;

namespace ZVNS {

// Every call passes the device and then the constant true. Items: the step's device identities.
class IBaseLocalDevice_SmartConnectSourceNotificationHandler {
public:
    // A wiring request from the network (SM_SmartConnectWire); called by the service dispatcher.
    virtual void OnSmartConnectWire(CLocalDevice* device, bool one, const DeviceID& peer) = 0;
    virtual void OnSmartConnect98(CLocalDevice* device, bool one, uint16_t count, const DeviceID* items,
                                  uint16_t value) = 0;
    virtual void OnSmartConnect100(CLocalDevice* device, bool one, uint16_t count, const DeviceID* items,
                                   const Endpoint& endpoint) = 0;
    virtual void OnSmartConnect102(CLocalDevice* device, bool one, uint16_t count, const DeviceID* items,
                                   const Endpoint& first, const Endpoint& second, const UTF8String& text,
                                   uint16_t value) = 0;
    virtual void OnSmartConnectEnded(CLocalDevice* device, bool one, uint16_t reason) = 0;
    virtual ~IBaseLocalDevice_SmartConnectSourceNotificationHandler() = default;
};

class IBaseLocalDevice_SmartConnectTargetNotificationHandler {
public:
    // The opening step.
    virtual void OnSmartConnectOpen(CLocalDevice* device, bool one, uint16_t count, const DeviceID* items) = 0;
    virtual void OnSmartConnect99(CLocalDevice* device, bool one, uint16_t count, const DeviceID* items,
                                  uint32_t value) = 0;
    virtual void OnSmartConnect101(CLocalDevice* device, bool one, uint16_t count, const DeviceID* items,
                                   const ControllerID& controller, uint16_t v0, uint16_t v1, uint16_t v2,
                                   uint16_t v3) = 0;
    virtual void OnSmartConnect103(CLocalDevice* device, bool one, uint16_t count, const DeviceID* items) = 0;
    virtual void OnSmartConnectEnded(CLocalDevice* device, bool one, uint16_t reason) = 0;
    virtual ~IBaseLocalDevice_SmartConnectTargetNotificationHandler() = default;
};

} // namespace ZVNS

// The exchange of one local device. It watches its device and goes with it, without telling
// anyone.
class SmartConnect : public ZVNS::IObject_NotificationHandler {
public:
    // States.
    static constexpr uint32_t kStateIdle = 0;
    static constexpr uint32_t kStateStarted = 1; // the source sent the opening step
    static constexpr uint32_t kStateOpen = 2;
    static constexpr uint32_t kStateWait99 = 3;  // the source waits for the answer to step 99
    static constexpr uint32_t kStateWait101 = 4; // the source waits for the answer to step 101
    // Steps (control codes).
    static constexpr uint8_t kStepOpen = 96;
    static constexpr uint8_t kStepEnd = 97;
    static constexpr uint8_t kStep98 = 98;
    static constexpr uint8_t kStep99 = 99;
    static constexpr uint8_t kStep100 = 100;
    static constexpr uint8_t kStep101 = 101;
    static constexpr uint8_t kStep102 = 102;
    static constexpr uint8_t kStep103 = 103;
    static constexpr uint16_t kMaxItems = 128;
    // Ticks of the device's 550 ms learn step before an exchange without traffic ends.
    static constexpr uint32_t kCountdownTicks = 4;
    // Reasons of step 97 and of the exchange-ended notification.
    static constexpr uint16_t kReasonTimeout = 28;
    static constexpr uint16_t kReasonRefused = 34;    // an opening step the target cannot take
    static constexpr uint16_t kReasonWrongState = 35; // a step the state or the sender does not allow
    // The watcher notice raised when an exchange starts or ends, and its value.
    static constexpr uint32_t kWatcherNotice = 4;
    static constexpr uint16_t kWatcherNoticeValue = 1;
    static constexpr uint16_t kFrameFlags = 0x3784;

    explicit SmartConnect(CLocalDevice* owner) : m_owner(owner) {}
    SmartConnect(const SmartConnect&) = delete;
    SmartConnect& operator=(const SmartConnect&) = delete;

    uint32_t GetState() const { return m_state; }
    uint32_t GetCountdown() const { return m_countdown; }
    const ZVNS::DeviceID& GetPeer() const { return m_peer; }
    CLocalDevice* GetOwner() const { return m_owner; }

    // The sending operations (see CLocalDevice::SendSmartConnect96 and friends).
    EEngineResult Send96(const ZVNS::DeviceID& peer, uint16_t count, const ZVNS::DeviceID* items, uint16_t* outValue);
    EEngineResult Send97(uint16_t reason);
    EEngineResult Send98(const ZVNS::DeviceID& item, uint16_t value);
    EEngineResult Send99(const ZVNS::DeviceID& item, uint32_t value);
    EEngineResult Send100(const ZVNS::DeviceID& item, const ZVNS::Endpoint& endpoint);
    EEngineResult Send101(const ZVNS::DeviceID& item, const ZVNS::ControllerID& controller, const uint16_t (&values)[4]);
    EEngineResult Send102(const ZVNS::DeviceID& item, const ZVNS::Endpoint& first, const ZVNS::Endpoint& second,
                const ZVNS::UTF8String& text, uint16_t value);
    EEngineResult Send103(const ZVNS::DeviceID& item);

    // A step received from the network.
    void Receive(CAppInternalControlMessage& step);
    // One tick of the device's learn step: a running countdown counts down unless held; reaching
    // 0 ends the exchange as timed out (nothing is sent to the peer).
    void Tick();

    // IObject_NotificationHandler: the device is going; the exchange leaves its core and goes.
    void OnObjectDestroyed(CVESKObject* object) override;

    // Step 102's second endpoint travels in the slots after the first (parameter identifier, then
    // two words) in its 12-byte wire order; its disabled word follows.
    static void PackSecondEndpoint(const ZVNS::Endpoint& endpoint, CAppInternalControlMessage& message);
    static ZVNS::Endpoint UnpackSecondEndpoint(const CAppInternalControlMessage& message);

private:
    bool IsSource() const;
    bool IsTarget() const;
    // Sends the message (released here) from the device to port 0 of `to`; true when the link took it.
    bool SendStep(const ZVNS::DeviceID& to, CAppInternalControlMessage* message);
    void Refuse(const ZVNS::DeviceID& to, uint16_t reason);
    // Role and state of a sending operation: kResultSent when both allow it.
    EEngineResult CheckSend(bool role, uint32_t requiredState) const;
    void NotifyEnded(uint16_t reason);
    void SendWatcherNotice();

    CLocalDevice* m_owner;
    uint32_t m_countdown = 0; // 0: not counting
    uint32_t m_state = kStateIdle;
    ZVNS::DeviceID m_peer;
};
