#pragma once
// Display sharing: one application shows a display that others on the network fill and operate.
// The display side is a CSharedDisplayLocalDevice, each remote user a
// CSharedDisplayClientLocalDevice. Each owns one pipe (index 0xFFFE) and the two pipes are
// connected to each other; the display traffic travels as control messages 240 to 244 through
// them, and a client makes itself known with a broadcast signal. The engine only carries the
// messages and turns received ones into handler calls. Everything runs under the core lock.
#include "engine/core/EngineResult.h"
#include <cstdint>

#include "engine/local/LocalDevice.h"
#include "engine/local/Pipe.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

class CDeviceManager;

namespace ZVNS {

class ISharedDisplayLocalDevice_NotificationHandler {
public:
    // A client broadcast its announcement signal.
    virtual void OnClientAnnounced(CLocalDevice* device, const DeviceID& client) = 0;
    // A destination of the display's pipe went away.
    virtual void OnClientRemoved(CLocalDevice* device) = 0;
    virtual void OnRequest(CLocalDevice* device) = 0;                                            // 241
    virtual void OnTextEvent(CLocalDevice* device, uint16_t a, uint16_t b, const UTF8String& text) = 0; // 242
    virtual void OnEvent(CLocalDevice* device, uint16_t a, uint16_t b, uint8_t value) = 0;         // 243
    virtual ~ISharedDisplayLocalDevice_NotificationHandler() = default;
};

class ISharedDisplayClientLocalDevice_NotificationHandler {
public:
    virtual void OnDisplayValues(CLocalDevice* device, uint16_t a, uint16_t b, uint16_t c) = 0; // 240
    // A destination of the client's pipe went away.
    virtual void OnDisplayRemoved(CLocalDevice* device) = 0;
    virtual void OnDisplayText(CLocalDevice* device, uint16_t value, const UTF8String& text) = 0; // 244
    virtual ~ISharedDisplayClientLocalDevice_NotificationHandler() = default;
};

} // namespace ZVNS

struct SharedDisplayCodes {
    static constexpr uint16_t kSignalClientAnnounce = 0x2020;
    static constexpr uint16_t kPipeIndex = 0xFFFE;
    static constexpr uint32_t kDisplayFlag = kDeviceFlagSharedDisplay;
};

// Handler calls of a pipe that the display devices do not use.
class CSharedDisplayPipeHandler : public ZVNS::IPipe_NotificationHandler {
public:
    void OnTransferAcknowledged(Pipe*) override {}
    void OnParameterValue(Pipe*, const ZVNS::Endpoint&, const ZVNS::ParameterID&, const ZVNS::Value&,
                          const ZVNS::UTF8String&, uint16_t) override
    {
    }
    void OnParameterSelectorValue(Pipe*, const ZVNS::Endpoint&, const ZVNS::ParameterID&, uint16_t,
                                  const ZVNS::UTF8String&, uint16_t, uint16_t) override
    {
    }
    void OnParameterKind4Value(Pipe*, const ZVNS::Endpoint&, const ZVNS::ParameterID&, const ZVNS::UTF8String&,
                               uint16_t) override
    {
    }
    void OnParameterRefreshRequest(Pipe*, const ZVNS::Endpoint&) override {}
};

class CSharedDisplayLocalDevice : public CLocalDevice,
                                  public CSharedDisplayPipeHandler,
                                  public ZVNS::IBaseLocalDevice_SignalNotificationHandler {
public:
    explicit CSharedDisplayLocalDevice(CDeviceManager* manager);
    ~CSharedDisplayLocalDevice() override;

    static CLocalDevice* Create(CDeviceManager& manager, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                uint32_t identityPolicy, uint32_t flags, uint32_t options,
                                const ZVNS::UTF8String& name);

    // Each takes the core lock. Stores the display values and adds the client's pipe as a
    // destination of the display's pipe (the pipe's result); the client then receives the values.
    EEngineResult AttachClient(const ZVNS::DeviceID& client, uint16_t a, uint16_t b, uint16_t c);
    // Control 244 to every client: the pipe's result, 22 when the message cannot be had.
    EEngineResult SendText(uint16_t value, const ZVNS::UTF8String& text);
    void Disconnect();
    using CLocalDevice::AddNotificationHandler;
    using CLocalDevice::RemoveNotificationHandler;
    void AddNotificationHandler(ZVNS::ISharedDisplayLocalDevice_NotificationHandler* handler);
    void RemoveNotificationHandler(ZVNS::ISharedDisplayLocalDevice_NotificationHandler* handler);

    Pipe* GetDisplayPipe() const { return m_pipe.Get(); }
    uint16_t GetDisplayValue(uint32_t i) const { return i < kValueCount ? m_values[i] : 0; }

    // Pipe and signal notifications.
    void OnDestinationChanged(Pipe* pipe, const ZVNS::Endpoint& endpoint, bool connected) override;
    void OnMessage(Pipe* pipe, BaseAppMessage* message) override;
    void OnSignal(CLocalDevice* device, uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                  const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint,
                  const ZVNS::DeviceID& sender) override;

    static constexpr uint32_t kValueCount = 3;

    // The pipe and the registrations, after the identity; false when the pipe cannot be had.
    bool SetUpSection();

private:
    CPointerArray<ZVNS::ISharedDisplayLocalDevice_NotificationHandler> m_handlers;
    ZVG::CRefPtr<Pipe> m_pipe;
    uint16_t m_values[kValueCount] = {};
};

class CSharedDisplayClientLocalDevice : public CLocalDevice, public CSharedDisplayPipeHandler {
public:
    explicit CSharedDisplayClientLocalDevice(CDeviceManager* manager);
    ~CSharedDisplayClientLocalDevice() override;

    static CLocalDevice* Create(CDeviceManager& manager, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                uint32_t identityPolicy, uint32_t flags, uint32_t options,
                                const ZVNS::UTF8String& name);

    // Each takes the core lock. The announcement is broadcast (CLocalDevice::SendServiceMessage's
    // result); the controls go to every destination of the client's pipe.
    EEngineResult SendServiceMessage2020();
    EEngineResult SendRequest();
    EEngineResult SendTextEvent(uint16_t a, uint16_t b, const ZVNS::UTF8String& text);
    EEngineResult SendEvent(uint16_t a, uint16_t b, uint8_t value);
    void Disconnect();
    using CLocalDevice::AddNotificationHandler;
    using CLocalDevice::RemoveNotificationHandler;
    void AddNotificationHandler(ZVNS::ISharedDisplayClientLocalDevice_NotificationHandler* handler);
    void RemoveNotificationHandler(ZVNS::ISharedDisplayClientLocalDevice_NotificationHandler* handler);

    // The application connects this pipe to the display's pipe.
    Pipe* GetDisplayPipe() const { return m_pipe.Get(); }

    void OnDestinationChanged(Pipe* pipe, const ZVNS::Endpoint& endpoint, bool connected) override;
    void OnMessage(Pipe* pipe, BaseAppMessage* message) override;

    // The pipe and the registrations, after the identity; false when the pipe cannot be had.
    bool SetUpSection();

private:
    CPointerArray<ZVNS::ISharedDisplayClientLocalDevice_NotificationHandler> m_handlers;
    ZVG::CRefPtr<Pipe> m_pipe;
};
