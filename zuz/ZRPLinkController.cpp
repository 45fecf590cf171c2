/*
 * Records the set-up that Init receives and tracks whether Init has run. Stop succeeds only after
 * Init, and Term runs Stop before clearing the flag, so a later Stop fails again.
 */
#include "zuz/ZRPLinkController.h"

#include "zuz/LinkResultCodes.h"

namespace ZUZ {

uint16_t CZRPLinkController::Init(CLinkCollection* collection, CLinkManager* linkManager, ZVG::CNamedEvent* event,
                                  ZVG::CNamedMutex* lock, ILinkErrorNotificationHandler* linkErrorHandler,
                                  ZVG::CThreadManager* threadManager, IBootLoaderManager* bootLoaderManager)
{
    m_collection = collection;
    m_linkManager = linkManager;
    m_event = event;
    m_lock = lock;
    m_linkErrorHandler = linkErrorHandler;
    m_threadManager = threadManager;
    m_bootLoaderManager = bootLoaderManager;
    m_initialised = true;
    return kLinkResultOK;
}

uint16_t CZRPLinkController::Start() { return kLinkResultOK; }

uint16_t CZRPLinkController::Stop()
{
    return m_initialised ? kLinkResultOK : kPluginLinkControllerNotInitialised;
}

bool CZRPLinkController::Term()
{
    // Stop must see the flag before it is cleared; in the other order Term would always report
    // failure.
    const uint16_t rc = Stop();
    m_initialised = false;
    return rc == kLinkResultOK;
}

} // namespace ZUZ
