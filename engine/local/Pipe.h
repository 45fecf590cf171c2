#pragma once
// Pipes: the two-way ports of a local device. A pipe sends application messages to its
// destinations, which are pipes of other devices, and receives from them; a pipe that hears from
// another one (a message or a connect) takes it as a source and as a destination, so a connection
// runs both ways. With relay set, what a pipe receives goes on to its other destinations.
//
// The local device creates its pipes in its pipe collection (indices 0xFFFE downwards), which owns
// one reference of each. Everything runs under the core lock: the public operations take it
// themselves, the internal ones expect it held.
#include "engine/core/EngineResult.h"
#include <cstdint>

#include "engine/local/DestinationCollection.h"
#include "engine/local/PortCollection.h"
#include "engine/core/SendOptions.h"
#include "engine/local/SourceCollection.h"
#include "engine/core/VESKObject.h"
#include "protocol/wire/Packet.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

class Pipe;
class CLocalDevice;
namespace ZVG {
class CEventFrameReader;
}
class BaseAppMessage;
class CAppInternalControlMessage;

namespace ZVNS {

class IPipe_NotificationHandler {
public:
    // connected: a destination was added or connected, or its device became reachable (true);
    // removed, disconnected, or its device is probed again (false).
    virtual void OnDestinationChanged(Pipe* pipe, const Endpoint& endpoint, bool connected) = 0;
    virtual void OnTransferAcknowledged(Pipe* pipe) = 0;
    virtual void OnMessage(Pipe* pipe, BaseAppMessage* message) = 0;
    virtual void OnParameterValue(Pipe* pipe, const Endpoint& endpoint, const ParameterID& parameter,
                                  const Value& value, const UTF8String& text, uint16_t extra) = 0;
    virtual void OnParameterSelectorValue(Pipe* pipe, const Endpoint& endpoint, const ParameterID& parameter,
                                          uint16_t value, const UTF8String& text, uint16_t a, uint16_t b) = 0;
    virtual void OnParameterKind4Value(Pipe* pipe, const Endpoint& endpoint, const ParameterID& parameter,
                                       const UTF8String& text, uint16_t value) = 0;
    virtual void OnParameterRefreshRequest(Pipe* pipe, const Endpoint& endpoint) = 0;
    virtual ~IPipe_NotificationHandler() = default;
};

} // namespace ZVNS

using CPipeTree = CPortCollection<Pipe>;

class Pipe : public CVESKObject {
public:
    static constexpr uint16_t kKind = 5;
    static constexpr uint16_t kNoIndex = 0xFFFF;
    // The low byte of the creation value turns relaying on.
    static constexpr uint32_t kRelayMask = 0xFF;

    // Send options (as for outputs).
    static constexpr uint16_t kOptionExtensionValue = CSendOptions::kOptionExtensionValue;
    static constexpr uint16_t kOptionTimestamp = CSendOptions::kOptionTimestamp;
    static constexpr uint16_t kOptionFrameFlag = CSendOptions::kOptionFrameFlag;

    // Frames.
    static constexpr uint16_t kFrameFlags = CSendOptions::kFrameFlags;
    static constexpr uint16_t kFrameFlagsWithOptions = CSendOptions::kFrameFlagsWithOptions;
    static constexpr uint16_t kControlFrameFlags = 0x37C4;
    static constexpr uint16_t kFrameClassApplication = 0x3700;
    static constexpr uint16_t kFrameClassService = 0x2300;
    static constexpr uint8_t kDiagnosticFamily = 0x5B;

    // A long message blocks the next one for this many sweeps unless acknowledged sooner.
    static constexpr uint8_t kLongMessageSweeps = 2;


    static constexpr uint16_t kServiceCodeBit = 0x1000;

    // Creation in the device's pipe collection, which keeps the creation reference; none when the
    // device holds every pipe index it can give or memory runs out.
    static Pipe* Create(CLocalDevice* device, uint32_t relay);

    Pipe(CLocalDevice* device, uint32_t relay);
    ~Pipe() override;

    // ---- public operations (each takes the core lock) --------------------------------------
    ZVNS::Endpoint GetEndpoint();
    uint16_t GetDestinationCount();
    ZVNS::Endpoint GetDestination(uint16_t n);
    bool CanSend();
    EEngineResult AddDestination(const ZVNS::Endpoint& endpoint);
    EEngineResult RemoveDestination(const ZVNS::Endpoint& endpoint);
    void RemoveAllDestinations();
    EEngineResult SetSingleDestination(const ZVNS::Endpoint& endpoint);
    EEngineResult FlushPending();
    EEngineResult SendAppMessage(BaseAppMessage* message, bool immediate);
    EEngineResult SendTransferAcknowledge();
    EEngineResult SendParameterValue(const ZVNS::ParameterID& parameter, const ZVNS::Value& value, const ZVNS::UTF8String& text,
                           uint16_t extra);
    EEngineResult SendParameterSelectorValue(const ZVNS::ParameterID& parameter, uint16_t value, const ZVNS::UTF8String& text,
                                   uint16_t a, uint16_t b);
    EEngineResult SendParameterKind4Value(const ZVNS::ParameterID& parameter, const ZVNS::UTF8String& text, uint16_t value);
    EEngineResult SendParameterRefreshRequest();
    EEngineResult SendServiceMessage(uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                           const ZVNS::UTF8String& text);
    void SetSendTimestampNow();
    void SetSendTimestamp(uint64_t timestamp);
    void SetSendExtensionValue(uint32_t value);
    void SetSendFrameFlag();
    void ClearSendOptions();
    // The caller holds the lock.
    void AddNotificationHandler(ZVNS::IPipe_NotificationHandler* handler) { m_notificationHandlers.Add(handler); }
    void RemoveNotificationHandler(ZVNS::IPipe_NotificationHandler* handler)
    {
        m_notificationHandlers.Remove(handler);
    }

    // ---- internal, with the core lock held -------------------------------------------------
    // The device lets the pipe go (removal, or the device's own end) while the application may
    // still hold it: the pipe drops what it keeps in the device's tables and answers as a port of
    // no device from then on, so a late call fails instead of reaching the freed device.
    void DetachFromDevice();
    // Starts a new pending frame to the reachable destinations (with includeProbing also those
    // being probed) other than `excluded`. A frame still holding messages that flow control keeps
    // back is left alone and 30 is the answer.
    EEngineResult PrepareFrame(const ZVNS::Endpoint& excluded, bool includeProbing);
    // A frame in which the pipe is a destination (its application records), and a message the
    // core built from another kind of frame.
    void ReceiveFrame(ZVG::CPacket& frame);
    void ReceiveFrame(const ZVG::CEventFrameReader& frame);
    void ReceiveMessage(BaseAppMessage* message);
    void HandleControlMessage(CAppInternalControlMessage* message);
    void Relay(BaseAppMessage* message);
    void Sweep();
    void OnDeviceReachable(const ZVNS::DeviceID& device);
    void OnDeviceProbing(const ZVNS::DeviceID& device);
    void OnDeviceIdentityChanged(const ZVNS::DeviceID& old, uint32_t serial);

    // Delivery inside a local device: the pipe of that index, if any, takes the frame, the control
    // message or the source message.
    static void DeliverFrame(CLocalDevice* device, ZVG::CPacket& frame, uint16_t port);
    static void DeliverFrame(CLocalDevice* device, const ZVG::CEventFrameReader& frame, uint16_t port);
    static void DeliverControl(CLocalDevice* device, uint16_t port, CAppInternalControlMessage* message);
    static void DeliverMessage(CLocalDevice* device, uint16_t port, BaseAppMessage* message);

    // Operations on every pipe of a tree.
    static void ForEachSweep(CPipeTree& tree);
    // Keep-alive from the device: its sources get their full age again; true when any pipe has it.
    static bool ForEachRefreshDevice(CPipeTree& tree, const ZVNS::DeviceID& device);
    static void ForEachDeviceReachable(CPipeTree& tree, const ZVNS::DeviceID& device);
    static void ForEachDeviceProbing(CPipeTree& tree, const ZVNS::DeviceID& device);
    static void ForEachDeviceIdentityChanged(CPipeTree& tree, const ZVNS::DeviceID& old, uint32_t serial);

    // ---- state readers (lock held) ----------------------------------------------------------
    uint16_t GetIndex() const { return m_index; }
    uint32_t GetRelay() const { return m_relay; }
    CLocalDevice* GetDevice() const { return m_device; }
    uint8_t GetLongMessageWait() const { return m_longMessageWait; }
    bool NeedsRebuild() const { return m_rebuild != 0; }
    CDestinationCollection& Destinations() { return m_destinations; }
    CSourceCollection& Sources() { return m_sources; }
    const ZVG::CPacket& GetPendingFrame() const { return m_pending; }
    uint8_t m_userByte = 0; // the application's; not used by the engine

private:
    template <class Frame>
    void ReceiveRecordsOf(Frame& frame);
    ZVNS::Endpoint OwnEndpoint() const;
    uint32_t GroupMask() const;
    static bool IsLongMessage(const BaseAppMessage* message);
    void NotifyDestinationChanged(const ZVNS::Endpoint& endpoint, bool connected);
    // Control code 0 (connect, followed by a probe of the device) or 6 (disconnect) in its own
    // frame to the one endpoint, under flow control.
    void SendConnect(const ZVNS::Endpoint& endpoint);
    void SendDisconnect(const ZVNS::Endpoint& endpoint);
    bool SendControlTo(const ZVNS::Endpoint& endpoint, CAppInternalControlMessage* message);
    // A control message to the sources (all, or those allowing upstream messages): 0, 1, 21, 23.
    EEngineResult SendControlToSources(CAppInternalControlMessage* message, bool onlyUpstream);
    // Sends the pending frame and starts over: false when the link refused it.
    bool SendPending();
    void ResetPending();
    // After destinations left: messages still held go only to those that remain.
    void ReaddressPending();
    // The sender is a source (refreshed when known); a new one becomes a destination too. True
    // when it was added as a destination.
    bool TakeSender(const ZVNS::Endpoint& sender);
    void DeliverToHandlers(BaseAppMessage* message);

    CLocalDevice* m_device;
    uint32_t m_relay;
    CDestinationCollection m_destinations;
    CSourceCollection m_sources;
    CSendOptions m_sendOptions;
    CPointerArray<ZVNS::IPipe_NotificationHandler> m_notificationHandlers;
    ZVG::CPacket m_pending;
    uint16_t m_index = kNoIndex;
    uint8_t m_rebuild = 1;
    uint8_t m_longMessageWait = 0;
};
