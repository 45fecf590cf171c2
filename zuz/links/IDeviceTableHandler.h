#pragma once
// What the link collection asks of the device table's owner (the network manager core).
namespace ZUZ {

class CBaseMessageLinkZUZ;

class IDeviceTableHandler {
public:
    virtual ~IDeviceTableHandler() = default;
    // The link is going away: every device declared through it leaves the device table. Called
    // with the core lock held; the link object stays valid until the next purge.
    virtual void DetachLink(CBaseMessageLinkZUZ* link) = 0;
};

} // namespace ZUZ
