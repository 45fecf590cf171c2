#pragma once
// The boot-loader manager as the Ethernet transport reaches it: pass-through frames from devices
// in boot-loader mode go to it.
#include <cstdint>

namespace ZUZ {

class IBootLoaderManager {
public:
    virtual ~IBootLoaderManager() = default;
    // A pass-through frame (flags onward, without the check value; `length` bytes) from the device
    // with that MAC. Called on the driver's receive thread.
    virtual void OnPipeMessage(const uint8_t* frame, uint32_t length, const uint8_t* sourceMac) = 0;
};

} // namespace ZUZ
