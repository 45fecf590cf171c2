#pragma once
// The boot-loader manager as the core, the transport manager, the Ethernet transport and the
// plug-in device contexts reach it. The relay (zuz/transport/BootLoaderManagerServer.h) implements it;
// tests put recording doubles in its place.
#include <cstdint>

namespace ZVG {
class CThreadManager;
}

namespace ZUZ {

class CTransportEthernet;
class IBootLoaderPipeMessageSender;

class IBootLoaderManager {
public:
    virtual ~IBootLoaderManager() = default;
    virtual bool Init(ZVG::CThreadManager* threadManager) = 0;
    virtual bool Term() = 0;
    // The transport that carries pass-through frames; it must stay valid until it is cleared.
    virtual void SetEthernetTransport(CTransportEthernet* transport) = 0;
    virtual void ClearEthernetTransport() = 0;
    // A sender must stay valid until it has been removed.
    virtual void AddPipeSender(IBootLoaderPipeMessageSender* sender) = 0;
    virtual void RemovePipeSender(IBootLoaderPipeMessageSender* sender) = 0;
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    // A pass-through frame (flags onward, without the check value; `length` bytes) from the device
    // with that MAC. Called on the driver's receive thread.
    virtual void OnPipeMessage(const uint8_t* frame, uint32_t length, const uint8_t* sourceMac) = 0;
    // A boot-loader message that a plug-in context received from the device at deviceAddress.
    virtual void OnPipeMessageFrom(const uint8_t* payload, uint16_t length, const uint8_t* deviceAddress,
                                   IBootLoaderPipeMessageSender* sender) = 0;
};

} // namespace ZUZ
