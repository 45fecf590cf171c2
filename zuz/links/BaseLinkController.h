#pragma once
// The common base of the link controllers, the components that create message links (TCP/IP
// connections, link-port plug-ins) and register them with the link collection.
#include <cstdint>

#include "zuz/links/LinkResultCodes.h"

namespace ZUZ {

class CBaseLinkController {
public:
    CBaseLinkController() = default;
    virtual ~CBaseLinkController() = default;
    CBaseLinkController(const CBaseLinkController&) = delete;
    CBaseLinkController& operator=(const CBaseLinkController&) = delete;

    // Stop, then forget the set-up; true when the stop succeeded.
    virtual bool Term() = 0;
    // Link-layer result codes (0 = success).
    virtual ELinkResult Start() = 0;
    virtual ELinkResult Stop() = 0;

    // Links of the link manager's controller list; only the link manager touches them.
    CBaseLinkController* previous = nullptr;
    CBaseLinkController* next = nullptr;
};

} // namespace ZUZ
