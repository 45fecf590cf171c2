#pragma once
// The boot-loader relay as the core, the transport manager, the Ethernet transport and the
// plug-in device contexts see it.
#include <cstdint>

namespace ZVG {
class CThreadManager;
}

namespace ZUZ {

class CTransportEthernet;

// A plug-in device context that can carry boot-loader messages to the devices behind its port.
class IBootLoaderPipeMessageSender {
public:
    virtual ~IBootLoaderPipeMessageSender() = default;
    // deviceAddress: 6 bytes; FF FF FF FF FF FF for every device. True when the bytes were written.
    virtual bool Send(const uint8_t* payload, uint16_t length, const uint8_t* deviceAddress) = 0;
};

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
    // A pass-through frame from the Ethernet (flags onward, check value removed), from sourceMac.
    virtual void OnPipeMessage(const uint8_t* frame, uint32_t length, const uint8_t* sourceMac) = 0;
    // A boot-loader message that a plug-in context received from the device at deviceAddress.
    virtual void OnPipeMessageFrom(const uint8_t* payload, uint16_t length, const uint8_t* deviceAddress,
                                   IBootLoaderPipeMessageSender* sender) = 0;
};

} // namespace ZUZ
