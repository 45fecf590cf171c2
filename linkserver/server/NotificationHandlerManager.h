#pragma once
// Every engine notification interface in one object per application link. The application
// subscribes by kind: each kind registers this object with an engine object (or the core) and
// keeps some bits of a 32-bit subscription word; each operation checks its gate bit in that word
// and posts one link message with the notification's exact bytes on the notification list.
//
// The core-level word lives here; the words of engine objects are kept per link, by handle, so
// that everything this link registered can be taken off again when the link goes (no engine
// object is left holding a handler of a server that is gone). Changed and read only with the
// engine core lock held; the engine calls the operations with that lock held.
#include <cstdint>
#include <map>

#include "engine/core/GlobalTimer.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "engine/devices/MIDILocalDevice.h"
#include "engine/devices/MIDITranslator.h"
#include "engine/devices/SharedDisplayLocalDevice.h"
#include "engine/devices/VMIDILinkLocalDevice.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/local/Pipe.h"
#include "engine/local/SetupData.h"
#include "engine/local/SmartConnect.h"
#include "engine/remote/RemoteDevice.h"

namespace ZVG {
class CTrashCanItem;
}

namespace ZRS {

class CVESKLinkServer;
class COutgoingZRMessage;

// Subscription kinds (the call families name them when they subscribe).
enum ESubscriptionKind : uint8_t {
    kSubscribeCore = 0,
    kSubscribeCoreSignal = 1,
    kSubscribeGlobalTimer = 2,
    kSubscribeDevice = 16,
    kSubscribeDeviceSnapshot = 17,
    kSubscribeDeviceSignal = 18,
    kSubscribeSmartConnectSource = 19,
    kSubscribeSmartConnectTarget = 20,
    kSubscribeZV2MIDI = 48,
    kSubscribeHybridMIDI = 49,
    kSubscribeVMIDILinkIn = 54,
    kSubscribeVMIDILinkOut = 55,
    kSubscribeVMIDIInOutLinkIn = 56,
    kSubscribeVMIDIInOutLinkOut = 57,
    kSubscribeSharedDisplay = 64,
    kSubscribeSharedDisplayClient = 65,
    kSubscribeInput = 160,
    kSubscribeInputClock = 161,
    kSubscribeInputSecond = 162,
    kSubscribeInputParameters = 163,
    kSubscribeOutput = 176,
    kSubscribeOutputClock = 177,
    kSubscribeOutputControllers = 178,
    kSubscribePipe = 192,
    kSubscribeRemoteDevice = 240,
};

class CNotificationHandlerManager final : public ZVNS::IVESK_NotificationHandler,
                                          public ZVNS::IVESK_GlobalTimer_NotificationHandler,
                                          public ZVNS::IVESK_SignalNotificationHandler,
                                          public ZVNS::IBaseLocalDevice_NotificationHandler,
                                          public ZVNS::IBaseLocalDevice_SnapshotNotificationHandler,
                                          public ZVNS::IBaseLocalDevice_SignalNotificationHandler,
                                          public ZVNS::IBaseLocalDevice_SmartConnectSourceNotificationHandler,
                                          public ZVNS::IBaseLocalDevice_SmartConnectTargetNotificationHandler,
                                          public ZVNS::IZV2MIDILocalDevice_NotificationHandler,
                                          public ZVNS::IInput_NotificationHandler,
                                          public ZVNS::IInput_ClockListenerControlNotificationHandler,
                                          public ZVNS::IInput_ParameterNotificationHandler,
                                          public ZVNS::IOutput_NotificationHandler,
                                          public ZVNS::IOutput_ClockGeneratorNotificationHandler,
                                          public ZVNS::IOutput_ControllerNotificationHandler,
                                          public ZVNS::IPipe_NotificationHandler,
                                          public ZVNS::IRemoteDevice_NotificationHandler,
                                          public ZVNS::IRemoteDevice_NotificationHandler2,
                                          public ZVNS::ISharedDisplayLocalDevice_NotificationHandler,
                                          public ZVNS::ISharedDisplayClientLocalDevice_NotificationHandler,
                                          public ZVNS::IVMIDILinkInLocalDevice_NotificationHandler,
                                          public ZVNS::IVMIDILinkOutLocalDevice_NotificationHandler {
public:
    // Bits of the core-level word.
    static constexpr uint32_t kCoreBits = 0x1F;
    static constexpr uint32_t kCoreSignalBit = 0x20;
    static constexpr uint32_t kGlobalTimerBit = 0x40;

    // Notification ids whose two operations share one id; the receiver tells them apart by the
    // message length (see ClockOrTransportLength).
    static constexpr uint16_t kNotifyLinkInClock = 0x5302;
    static constexpr uint32_t kLinkInClockPulseLength = 14;
    static constexpr uint32_t kLinkInTransportLength = 15;

    explicit CNotificationHandlerManager(CVESKLinkServer& server) : m_server(server) {}
    ~CNotificationHandlerManager() override;
    CNotificationHandlerManager(const CNotificationHandlerManager&) = delete;
    CNotificationHandlerManager& operator=(const CNotificationHandlerManager&) = delete;

    // Sets (mask not 0) or clears (mask 0) the subscription of that kind on the object (core
    // kinds: no object). The kept bits of the kind are copied from the mask and the handler is
    // registered once; clearing takes the handler off. False when the object does not have the
    // kind's type (nothing changes). extra: the global-timer filter of kind 2. Core lock held.
    bool SetSubscription(uint16_t extra, uint32_t mask, uint8_t kind, ZVG::CTrashCanItem* object);

    // The option bits of an input or pipe (sent with its application messages).
    void SetOptionBits(uint32_t handle, uint8_t bits);
    uint8_t GetOptionBits(uint32_t handle) const;

    // The display values a shared-display client received (three; 0 past them or before any).
    uint16_t GetDisplayValue(uint32_t handle, uint32_t index) const;

    uint32_t GetSubscriptions() const { return m_subscriptions; }
    uint16_t GetGlobalTimerFilter() const { return m_globalTimerFilter; }
    // The subscription word this link keeps for an engine object.
    uint32_t GetObjectSubscriptions(uint32_t handle) const;
    // How many engine objects carry a subscription of this link.
    size_t GetSubscribedObjectCount() const { return m_objects.size(); }
    // Takes every registration of this link off the core and its objects and clears every word.
    // Core lock held.
    void ClearSubscriptions();
    CVESKLinkServer& GetServer() const { return m_server; }

    // IVESK_NotificationHandler
    void OnNetworkNotification(CVESKCore* core, uint32_t code, const ZVNS::Endpoint& endpoint) override;
    void OnDeviceDeclaration(CVESKCore* core, uint32_t code, RemoteDevice* device) override;
    void OnDeviceDisappearance(CVESKCore* core, const ZVNS::DeviceID& device, uint32_t reason) override;
    void OnDeviceIdentityChanged(CVESKCore* core, const ZVNS::DeviceID& previous, const ZVNS::DeviceID& device) override;
    void OnWarning(CVESKCore* core, const ZVNS::Endpoint& source, uint16_t code, uint16_t domain,
                   const ZVNS::UTF8String& title, const ZVNS::UTF8String& content) override;
    // IVESK_GlobalTimer_NotificationHandler
    void OnGlobalTimer(CVESKCore* core, uint64_t globalUs, uint16_t bits) override;
    // IVESK_SignalNotificationHandler and IBaseLocalDevice_SignalNotificationHandler
    void OnSignal(CVESKCore* core, uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                  const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint, const ZVNS::DeviceID& sender) override;
    void OnSignal(CLocalDevice* device, uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                  const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint, const ZVNS::DeviceID& sender) override;
    // IBaseLocalDevice_NotificationHandler
    void OnDeviceEvent(CLocalDevice* device, uint32_t code) override;
    // IBaseLocalDevice_SnapshotNotificationHandler
    bool OnCollectSnapshotData(CLocalDevice* device, uint32_t taskId, uint8_t mode, uint32_t cookie, uint32_t offset,
                               uint16_t maximum) override;
    bool OnRestoreSnapshotData(CLocalDevice* device, uint32_t taskId, uint8_t mode, uint32_t cookie, uint32_t offset,
                               uint16_t length, bool last, const uint8_t* data) override;
    // Smart-connect source and target
    void OnSmartConnectWire(CLocalDevice* device, bool one, const ZVNS::DeviceID& peer) override;
    void OnSmartConnect98(CLocalDevice* device, bool one, uint16_t count, const ZVNS::DeviceID* items,
                          uint16_t value) override;
    void OnSmartConnect100(CLocalDevice* device, bool one, uint16_t count, const ZVNS::DeviceID* items,
                           const ZVNS::Endpoint& endpoint) override;
    void OnSmartConnect102(CLocalDevice* device, bool one, uint16_t count, const ZVNS::DeviceID* items,
                           const ZVNS::Endpoint& first, const ZVNS::Endpoint& second, const ZVNS::UTF8String& text,
                           uint16_t value) override;
    void OnSmartConnectOpen(CLocalDevice* device, bool one, uint16_t count, const ZVNS::DeviceID* items) override;
    void OnSmartConnect99(CLocalDevice* device, bool one, uint16_t count, const ZVNS::DeviceID* items,
                          uint32_t value) override;
    void OnSmartConnect101(CLocalDevice* device, bool one, uint16_t count, const ZVNS::DeviceID* items,
                           const ZVNS::ControllerID& controller, uint16_t v0, uint16_t v1, uint16_t v2,
                           uint16_t v3) override;
    void OnSmartConnect103(CLocalDevice* device, bool one, uint16_t count, const ZVNS::DeviceID* items) override;
    // Both roles end with the same operation; the role's own gate decides which id goes out.
    void OnSmartConnectEnded(CLocalDevice* device, bool one, uint16_t reason) override;
    // IZV2MIDILocalDevice_NotificationHandler
    void OnMIDIData(CLocalDevice* device, uint16_t length, const uint8_t* bytes, const ZVNS::Endpoint& origin) override;
    void OnSysExData(CLocalDevice* device, bool last, uint8_t length, const uint8_t* bytes,
                     const ZVNS::Endpoint& origin) override;
    // IInput_NotificationHandler
    void OnMessage(Input* input, BaseAppMessage* message, bool recording) override;
    void OnSourceChanged(Input* input, const ZVNS::Endpoint& endpoint, uint32_t code) override;
    // IInput_ClockListenerControlNotificationHandler
    void OnClockResolution(Input* input, const ZVNS::Endpoint& source, uint16_t clockId, uint8_t resolution) override;
    void OnClockPulse(Input* input, const ZVNS::Endpoint& source, uint16_t clockId, uint16_t divisionTimes24,
                      uint16_t scaledTick) override;
    void OnTransport(Input* input, const ZVNS::Endpoint& source, uint8_t command) override;
    void OnSongPosition(Input* input, const ZVNS::Endpoint& source, uint32_t argument, bool songPosition) override;
    // IInput_ParameterNotificationHandler
    void OnParameterValueChanged(CParameter* parameter, uint16_t item) override;
    void OnParameterModifier(CParameter* parameter, uint16_t value, BaseAppMessage* message) override;
    void OnParameterSelector(CParameter* parameter, uint16_t value, const ZVNS::UTF8String* text,
                             BaseAppMessage* message) override;
    void OnParameterText(CParameter* parameter, BaseAppMessage* message) override;
    // IOutput_NotificationHandler
    void OnActiveChanged(Output* output, bool ready) override;
    void OnTransferAcknowledged(Output* output) override;
    void OnDestinationChanged(Output* output, const ZVNS::Endpoint& endpoint, uint32_t code) override;
    void OnDestinationParametersChanged(Output* output, const ZVNS::Endpoint& input) override;
    void OnIndexListChanged(Output* output, CVESKObject* list) override;
    void OnSelectorListChanged(Output* output, CVESKObject* list, uint16_t item) override;
    void OnParameterValue(Output* output, const ZVNS::Endpoint& endpoint, const ZVNS::ParameterID& parameter,
                          const ZVNS::Value& value, const ZVNS::UTF8String& text, uint16_t extra) override;
    void OnParameterSelectorValue(Output* output, const ZVNS::Endpoint& endpoint, const ZVNS::ParameterID& parameter,
                                  uint16_t value, const ZVNS::UTF8String& text, uint16_t a, uint16_t b) override;
    void OnParameterKind4Value(Output* output, const ZVNS::Endpoint& endpoint, const ZVNS::ParameterID& parameter,
                               const ZVNS::UTF8String& text, uint16_t value) override;
    // IOutput_ClockGeneratorNotificationHandler
    void OnClockGenerator(Output* output, uint8_t value) override;
    // IOutput_ControllerNotificationHandler
    void OnControllerValue(CController* controller, const ZVNS::Value& value, const ZVNS::UTF8String& text,
                           uint16_t extra) override;
    void OnControllerSelectorValue(CController* controller, uint16_t value, const ZVNS::UTF8String& text, uint16_t a,
                                   uint16_t b) override;
    void OnControllerKind4Value(CController* controller, const ZVNS::UTF8String& text, uint16_t value) override;
    void OnLearnAssigned(CController* controller, const ControllerAssignment& assignment,
                         const ZVNS::UTF8String& text) override;
    void OnLearnChanged(CController* controller, bool learning) override;
    // IPipe_NotificationHandler
    void OnDestinationChanged(Pipe* pipe, const ZVNS::Endpoint& endpoint, bool connected) override;
    void OnTransferAcknowledged(Pipe* pipe) override;
    void OnMessage(Pipe* pipe, BaseAppMessage* message) override;
    void OnParameterValue(Pipe* pipe, const ZVNS::Endpoint& endpoint, const ZVNS::ParameterID& parameter,
                          const ZVNS::Value& value, const ZVNS::UTF8String& text, uint16_t extra) override;
    void OnParameterSelectorValue(Pipe* pipe, const ZVNS::Endpoint& endpoint, const ZVNS::ParameterID& parameter,
                                  uint16_t value, const ZVNS::UTF8String& text, uint16_t a, uint16_t b) override;
    void OnParameterKind4Value(Pipe* pipe, const ZVNS::Endpoint& endpoint, const ZVNS::ParameterID& parameter,
                               const ZVNS::UTF8String& text, uint16_t value) override;
    void OnParameterRefreshRequest(Pipe* pipe, const ZVNS::Endpoint& endpoint) override;
    // IRemoteDevice_NotificationHandler(2)
    void OnRemoteDeviceReady(RemoteDevice* device, bool success) override;
    void OnRemoteDeviceReady(RemoteDevice* device, bool success, const ZVNS::UTF8String& name,
                             const ZVNS::UTF8String& host) override;
    // ISharedDisplayLocalDevice_NotificationHandler
    void OnClientAnnounced(CLocalDevice* device, const ZVNS::DeviceID& client) override;
    void OnClientRemoved(CLocalDevice* device) override;
    void OnRequest(CLocalDevice* device) override;
    void OnTextEvent(CLocalDevice* device, uint16_t a, uint16_t b, const ZVNS::UTF8String& text) override;
    void OnEvent(CLocalDevice* device, uint16_t a, uint16_t b, uint8_t value) override;
    // ISharedDisplayClientLocalDevice_NotificationHandler
    void OnDisplayValues(CLocalDevice* device, uint16_t a, uint16_t b, uint16_t c) override;
    void OnDisplayRemoved(CLocalDevice* device) override;
    void OnDisplayText(CLocalDevice* device, uint16_t value, const ZVNS::UTF8String& text) override;
    // IVMIDILinkInLocalDevice_NotificationHandler. Both link interfaces name their connection
    // notice alike, so the link-out side is registered through GetLinkOutHandler, which tells
    // this manager which side spoke.
    void OnConnectionChanged(CLocalDevice* device, bool connected) override;
    void OnLinkOutConnectionChanged(CLocalDevice* device, bool connected);
    void OnLinkMessage(CLocalDevice* device, uint8_t channel, BaseAppMessage* message) override;
    void OnLinkClockPulse(CLocalDevice* device) override;
    void OnLinkTransport(CLocalDevice* device, uint32_t command) override;
    void OnLinkSongPosition(CLocalDevice* device, uint32_t position) override;
    void OnReadyForLongMessage(CLocalDevice* device) override;

    // The link-out notices of virtual MIDI link devices.
    class CLinkOutHandler final : public ZVNS::IVMIDILinkOutLocalDevice_NotificationHandler {
    public:
        explicit CLinkOutHandler(CNotificationHandlerManager& manager) : m_manager(manager) {}
        void OnConnectionChanged(CLocalDevice* device, bool connected) override
        {
            m_manager.OnLinkOutConnectionChanged(device, connected);
        }
        void OnReadyForLongMessage(CLocalDevice* device) override { m_manager.OnReadyForLongMessage(device); }

    private:
        CNotificationHandlerManager& m_manager;
    };
    CLinkOutHandler& GetLinkOutHandler() { return m_linkOut; }

    // The ready handlers given to the engine's remote-device lookups. The engine may call them
    // from a task that outlives this manager, so they are a process-wide relay that forwards to
    // the manager holding the proxy's kind-240 subscription, and to nobody once it is gone.
    static ZVNS::IRemoteDevice_NotificationHandler* GetRemoteReadyHandler();
    static ZVNS::IRemoteDevice_NotificationHandler2* GetRemoteReadyHandler2();

private:
    struct SObjectRecord {
        uint32_t word = 0;
        uint8_t options = 0;
        uint16_t display[3] = {};
    };

    bool SetObjectSubscription(uint32_t mask, uint8_t kind, ZVG::CTrashCanItem* object);
    // Takes every registration the word names off the object.
    void Unregister(ZVG::CTrashCanItem* object, uint32_t word);
    bool Gate(const ZVG::CTrashCanItem* object, uint32_t bit) const;
    uint32_t UserValueOf(const ZVG::CTrashCanItem* object) const;

    // A message of the capacity with its header (handle, id, 0); none when memory runs out.
    COutgoingZRMessage* Begin(uint32_t capacity, uint32_t handle, uint16_t id) const;
    // The largest message the application accepts (for messages with texts or lists).
    uint32_t LargestMessage() const;
    // Object prefix: header with the object's handle, its user value and (device level) its type.
    COutgoingZRMessage* BeginObject(uint32_t capacity, const ZVG::CTrashCanItem* object, uint16_t id,
                                    bool withType) const;
    void Post(COutgoingZRMessage* message, ZVG::CTrashCanItem* keep = nullptr);
    void PostAppMessage(ZVG::CTrashCanItem* port, uint16_t id, BaseAppMessage* message, uint8_t flag);
    void PostParameterValue(ZVG::CTrashCanItem* port, uint16_t id, uint32_t gate, const ZVNS::Endpoint& endpoint,
                            const ZVNS::ParameterID& parameter, const ZVNS::Value& value, const ZVNS::UTF8String& text,
                            uint16_t extra);
    void PostParameterSelectorValue(ZVG::CTrashCanItem* port, uint16_t id, uint32_t gate,
                                    const ZVNS::Endpoint& endpoint, const ZVNS::ParameterID& parameter,
                                    uint16_t value, const ZVNS::UTF8String& text, uint16_t a, uint16_t b);
    void PostParameterKind4Value(ZVG::CTrashCanItem* port, uint16_t id, uint32_t gate, const ZVNS::Endpoint& endpoint,
                                 const ZVNS::ParameterID& parameter, const ZVNS::UTF8String& text, uint16_t value);
    void PostSmartConnectList(CLocalDevice* device, uint16_t value, uint16_t count, const ZVNS::DeviceID* items);

    CVESKLinkServer& m_server;
    uint32_t m_subscriptions = 0;
    uint16_t m_globalTimerFilter = 0;
    std::map<uint32_t, SObjectRecord> m_objects;
    CLinkOutHandler m_linkOut{*this};
};

// The rule by which an application tells the two link-in notifications that share id 0x5302
// apart: a 14-byte message is a clock pulse, a 15-byte message a transport command (its last
// byte). Answers 0 for the pulse, 1 for a transport command, -1 for any other length.
int ClockOrTransportLength(uint32_t messageLength);

} // namespace ZRS
