#pragma once
// The link controller for link-port plug-ins, as the link manager drives it.
//
// Plug-in loading is not part of this build yet: this controller finds no plug-ins, so it creates
// no links and no applications; Init, Start, Stop and Term behave as with an empty plug-in folder.
#include <cstdint>

#include "zuz/BaseLinkController.h"

namespace ZVG {
class CNamedEvent;
class CNamedMutex;
class CThreadManager;
} // namespace ZVG

namespace ZUZ {

class CLinkCollection;
class CLinkManager;
class IBootLoaderManager;
class ILinkErrorNotificationHandler;

class CZRPLinkController : public CBaseLinkController {
public:
    CZRPLinkController() = default;
    ~CZRPLinkController() override = default;

    // Stores the values; 0, or a plug-in controller code when the plug-ins cannot be loaded.
    uint16_t Init(CLinkCollection* collection, CLinkManager* linkManager, ZVG::CNamedEvent* event,
                  ZVG::CNamedMutex* lock, ILinkErrorNotificationHandler* linkErrorHandler,
                  ZVG::CThreadManager* threadManager, IBootLoaderManager* bootLoaderManager);
    uint16_t Start() override;
    // 0x1901 before Init.
    uint16_t Stop() override;
    // Stop, then forget the set-up; true when the stop succeeded.
    bool Term() override;

    bool IsInitialised() const { return m_initialised; }

private:
    CLinkCollection* m_collection = nullptr;
    CLinkManager* m_linkManager = nullptr;
    ZVG::CNamedEvent* m_event = nullptr;
    ZVG::CNamedMutex* m_lock = nullptr;
    ILinkErrorNotificationHandler* m_linkErrorHandler = nullptr;
    ZVG::CThreadManager* m_threadManager = nullptr;
    IBootLoaderManager* m_bootLoaderManager = nullptr;
    bool m_initialised = false;
};

} // namespace ZUZ
