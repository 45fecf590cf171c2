#pragma once
// Asks the network manager core whether a link is still registered, so that the device table can
// drop devices of a link that went away without notice.
namespace ZUZ {

class CBaseMessageLinkZUZ;

class ICheckPortLink {
public:
    virtual ~ICheckPortLink() = default;
    // True when a link with this link's LinkID is in the link collection. Called with the core
    // lock held.
    virtual bool CheckPortLink(CBaseMessageLinkZUZ* link) = 0;
};

} // namespace ZUZ
