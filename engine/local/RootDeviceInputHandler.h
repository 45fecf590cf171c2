#pragma once
// The core's link to its root local device: which device it is, and the application's signal
// handlers that hear the signals addressed to it.
#include <cstdint>

#include "engine/core/EngineSections.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "engine/local/Input.h"
#include "engine/core/VESKObject.h"

class CLocalDevice;
class CVESKCore;
class Output;

// Also the handler of the root device's "Mirror" input, which sends every message it receives
// straight back to its sender through the "Mirror" output (SignalsMirror.cpp).
class CRootDeviceInputHandler final : public ZVNS::IInput_NotificationHandler, public IRootDeviceInputHandler {
public:
    explicit CRootDeviceInputHandler(CVESKCore* core) : m_core(core) {}
    CRootDeviceInputHandler(const CRootDeviceInputHandler&) = delete;
    CRootDeviceInputHandler& operator=(const CRootDeviceInputHandler&) = delete;

    // With the core lock held. The handler holds no reference: the device manager's tree does.
    CLocalDevice* GetRootDevice() const override { return m_root; }
    void SetRootDevice(CLocalDevice* root) override { m_root = root; }
    ZVNS::DeviceID GetRootDeviceID() const override;
    void RenameRootDevice(const ZVNS::UTF8String& name) override;
    void ForgetRootDevice() override
    {
        m_root = nullptr;
        m_mirrorOutput = nullptr;
    }

    void AddSignalHandler(ZVNS::IVESK_SignalNotificationHandler* handler) override { m_signalHandlers.Add(handler); }
    void RemoveSignalHandler(ZVNS::IVESK_SignalNotificationHandler* handler) override
    {
        m_signalHandlers.Remove(handler);
    }
    const CPointerArray<ZVNS::IVESK_SignalNotificationHandler>& GetSignalHandlers() const { return m_signalHandlers; }

    // OnSignal on every registered signal handler, each call timed.
    void CallSignalHandlers(uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                            const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint, const ZVNS::DeviceID& sender);
    // Broadcasts the signal from the root device; 1 when there is no root device.
    int BroadcastSignal(uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                        const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint) override;

    // With the core lock held, right after the root device was made: its "Mirror" input (this
    // handler registered on it) and "Mirror" output.
    void CreateMirror() override;
    // The "Mirror" input received a message: it goes back to its source endpoint.
    void OnMessage(Input* input, BaseAppMessage* message, bool recording) override;
    void OnSourceChanged(Input*, const ZVNS::Endpoint&, uint32_t) override {}
    // The "Mirror" output while the root device still has it; none otherwise.
    Output* GetMirrorOutput() const;

private:
    CVESKCore* m_core;
    CLocalDevice* m_root = nullptr;
    // Compared with the root's outputs before use, never followed on its own: the application
    // may remove the root's outputs.
    Output* m_mirrorOutput = nullptr;
    CPointerArray<ZVNS::IVESK_SignalNotificationHandler> m_signalHandlers;
};
