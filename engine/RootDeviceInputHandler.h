#pragma once
// The core's link to its root local device: which device it is, and the application's signal
// handlers that hear the signals addressed to it.
#include <cstdint>

#include "engine/VESKNotificationHandlers.h"
#include "engine/VESKObject.h"

class CLocalDevice;
class CVESKCore;

class CRootDeviceInputHandler {
public:
    explicit CRootDeviceInputHandler(CVESKCore* core) : m_core(core) {}
    CRootDeviceInputHandler(const CRootDeviceInputHandler&) = delete;
    CRootDeviceInputHandler& operator=(const CRootDeviceInputHandler&) = delete;

    // With the core lock held. The handler holds no reference: the device manager's tree does.
    CLocalDevice* GetRootDevice() const { return m_root; }
    void SetRootDevice(CLocalDevice* root) { m_root = root; }
    void ForgetRootDevice() { m_root = nullptr; }

    void AddSignalHandler(ZVNS::IVESK_SignalNotificationHandler* handler) { m_signalHandlers.Add(handler); }
    void RemoveSignalHandler(ZVNS::IVESK_SignalNotificationHandler* handler) { m_signalHandlers.Remove(handler); }
    const CPointerArray<ZVNS::IVESK_SignalNotificationHandler>& GetSignalHandlers() const { return m_signalHandlers; }

    // OnSignal on every registered signal handler, each call timed.
    void CallSignalHandlers(uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                            const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint, const ZVNS::DeviceID& sender);
    // Broadcasts the signal from the root device; 1 when there is no root device.
    int BroadcastSignal(uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                        const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint);

private:
    CVESKCore* m_core;
    CLocalDevice* m_root = nullptr;
    CPointerArray<ZVNS::IVESK_SignalNotificationHandler> m_signalHandlers;
};
