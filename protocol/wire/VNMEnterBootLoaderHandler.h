#pragma once
// What the network manager calls to ask a device link to put its device into boot-loader mode.

namespace ZVG {

class IVNMEnterBootLoaderHandler {
public:
    virtual ~IVNMEnterBootLoaderHandler() = default;
    // Answers whether the request could be passed on to the device.
    virtual bool EnterBootLoader() = 0;
};

} // namespace ZVG
