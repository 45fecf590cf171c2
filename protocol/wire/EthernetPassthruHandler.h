#pragma once
// What the network manager calls with an Ethernet pass-through payload for a registered handler.
#include <cstdint>

namespace ZVG {

class IEthernetPassthruHandler {
public:
    virtual ~IEthernetPassthruHandler() = default;
    virtual void OnPassthru(const uint8_t* bytes, uint32_t length) = 0;
};

} // namespace ZVG
