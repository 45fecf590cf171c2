/*
 * Connects the core to its root local device: signals are passed to the registered signal
 * handlers, the root's ID and name are read or changed, and signals are broadcast as service
 * messages from the root. When there is no root, each method falls back: a default ID, no rename,
 * or kVESKResultNotSent.
 */
#include "engine/local/RootDeviceInputHandler.h"

#include "engine/local/LocalDevice.h"
#include "engine/core/VESKCore.h"

void CRootDeviceInputHandler::CallSignalHandlers(uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                                                 const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint,
                                                 const ZVNS::DeviceID& sender)
{
    // Each handler is called through CallEachHandler with the core's statistics, so every call is
    // timed.
    CallEachHandler(m_core->GetStatistics(), m_signalHandlers, [&](ZVNS::IVESK_SignalNotificationHandler* h) {
        h->OnSignal(m_core, code, p0, p1, p2, p3, text, endpoint, sender);
    });
}

ZVNS::DeviceID CRootDeviceInputHandler::GetRootDeviceID() const
{
    return m_root ? m_root->GetID() : ZVNS::DeviceID();
}

void CRootDeviceInputHandler::RenameRootDevice(const ZVNS::UTF8String& name)
{
    if (m_root)
        m_root->SetUserName(name);
}

int CRootDeviceInputHandler::BroadcastSignal(uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                                             const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint)
{
    if (!m_root)
        return kVESKResultNotSent;
    // The engine result of the service-message send is converted to a VESK result code.
    return ToResultCode(m_root->SendServiceMessage(code, p0, p1, p2, p3, text, endpoint));
}

// The core makes its root handler through the engine's sections, always of this class.
CRootDeviceInputHandler* CVESKCore::GetRootDeviceInputHandler()
{
    return static_cast<CRootDeviceInputHandler*>(GetRootHandler());
}
