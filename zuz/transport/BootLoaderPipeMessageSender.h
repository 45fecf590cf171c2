#pragma once
// A plug-in device context that carries boot-loader messages to the devices behind its port.
#include <cstdint>

namespace ZUZ {

class IBootLoaderPipeMessageSender {
public:
    virtual ~IBootLoaderPipeMessageSender() = default;
    // deviceAddress: 6 bytes; FF FF FF FF FF FF for every device. True when the bytes were written.
    virtual bool Send(const uint8_t* payload, uint16_t length, const uint8_t* deviceAddress) = 0;
};

} // namespace ZUZ
