#include "zuz/linkmanager/LinkManager.h"

#include <chrono>
#include <thread>
#include <vector>

#include "protocol/runtime/NamedMutex.h"
#include "zuz/apps/BaseApplication.h"
#include "zuz/links/MessageLink.h"

namespace ZUZ {


CLinkManager::~CLinkManager() { Stop(); }

ELinkResult CLinkManager::Init(IDeviceTableHandler* deviceTableHandler, uint16_t port,
                               ZVG::CThreadManager* threadManager, ZVG::CNamedEvent* event, ZVG::CNamedMutex* lock,
                               ILinkErrorNotificationHandler* linkErrorHandler, IBootLoaderManager* bootLoaderManager)
{
    if (!event)
        return kLinkManagerNoEvent;
    if (!deviceTableHandler)
        return kLinkManagerNoDeviceTableHandler;
    if (m_initialised)
        Stop();

    m_port = port;
    m_threadManager = threadManager;
    m_event = event;
    m_lock = lock;
    m_linkErrorHandler = linkErrorHandler;
    m_bootLoaderManager = bootLoaderManager;
    m_collection.Init(deviceTableHandler, lock);
    m_merger.Init(&m_collection);

    // A member controller is never null, so appending it cannot fail.
    if (m_tcpipController.Init(port, &m_collection, event, lock, linkErrorHandler, threadManager) == kLinkResultOK)
        (void)AppendController(&m_tcpipController);

    const ELinkResult rc = m_zrpController.Init(&m_collection, this, event, lock, linkErrorHandler, threadManager,
                                                bootLoaderManager);
    if (rc != kLinkResultOK) {
        StopSteps();
        return rc;
    }
    (void)AppendController(&m_zrpController);
    m_initialised = true;
    return kLinkResultOK;
}

ELinkResult CLinkManager::Start()
{
    if (!m_initialised)
        return kLinkManagerNotInitialised;
    // The applications to start are those listed before the controllers run. Once a controller
    // runs, its threads list, start, stop and free the applications of arriving and leaving ports
    // on their own: walking the list then would start an application twice (its second start
    // finds the port receiving and closes its link server) or touch one already freed. Taken
    // once: a later Start finds them started.
    std::vector<CBaseApplication*> listed;
    if (!m_started) {
        ZVG::COptionalNamedMutexLock scope(m_lock);
        for (CBaseApplication* a = m_firstApplication; a; a = a->next)
            listed.push_back(a);
        m_started = true;
    }
    // A controller or application that cannot start leaves the others running: the node works
    // with what it has, and the service checks its TCP port itself.
    for (CBaseLinkController* c = m_firstController; c; c = c->next)
        (void)c->Start();
    for (CBaseApplication* a : listed)
        (void)a->Start();
    return kLinkResultOK;
}

void CLinkManager::Stop()
{
    if (!m_initialised)
        return;
    m_initialised = false;
    m_started = false;
    StopSteps();
}

void CLinkManager::StopSteps()
{
    // The controllers end first. Applications still listed belong to the plug-in contexts: the
    // plug-in link controller's stop ends each of them once, through the same gate as a port the
    // plug-in removes on its own thread at that moment, and frees it. Stopping them here as well
    // would race that removal and touch an application its context has already freed.
    while (CBaseLinkController* c = m_firstController) {
        c->Term();
        m_firstController = c->next;
        if (m_firstController)
            m_firstController->previous = nullptr;
        c->previous = c->next = nullptr;
        --m_controllerCount;
    }
    m_lastController = nullptr;
    // What is left was registered by no controller: stopped and unlisted, never freed here.
    for (;;) {
        CBaseApplication* a = nullptr;
        {
            ZVG::COptionalNamedMutexLock scope(m_lock);
            a = m_firstApplication;
            if (a)
                UnlistApplication(a);
        }
        if (!a)
            break;
        // Stopping on the way down: one that never started has nothing to stop.
        (void)a->Stop();
    }
    EndTCPIPLinks();
}

void CLinkManager::EndTCPIPLinks()
{
    if (!m_collection.IsInitialised())
        return;
    // TCP/IP links belong to the collection alone; a receive thread left running would later
    // withdraw its link from a collection that no longer exists.
    m_collection.RemoveAllOfKind(kLinkKindTCPIP);
    for (uint32_t round = 0; round < kLinkManagerStopWaitRounds; ++round) {
        // The collection is initialised here (checked above), so the purge runs.
        (void)m_collection.Purge();
        if (m_collection.CountOfKind(kLinkKindTCPIP) == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(kLinkManagerStopWaitRoundMs));
    }
}

ELinkResult CLinkManager::AppendController(CBaseLinkController* controller)
{
    if (!controller)
        return kLinkManagerNullController;
    controller->next = nullptr;
    controller->previous = m_lastController;
    if (m_lastController)
        m_lastController->next = controller;
    else
        m_firstController = controller;
    m_lastController = controller;
    ++m_controllerCount;
    return kLinkResultOK;
}

ELinkResult CLinkManager::AddApplication(CBaseApplication* application, bool hosted)
{
    if (!application)
        return kLinkManagerAddNullApplication;
    // Attaching makes the engine and takes its lock, which comes before the core lock: it is done
    // before the core lock is taken.
    const ELinkResult rc = application->Attach(m_threadManager, m_lock, &m_collection, m_linkErrorHandler, m_event,
                                               hosted);
    if (rc != kLinkResultOK)
        return rc;
    ZVG::COptionalNamedMutexLock scope(m_lock);
    if (IsListed(application))
        return kLinkResultOK; // listed twice would corrupt the list
    application->next = nullptr;
    application->previous = m_lastApplication;
    if (m_lastApplication)
        m_lastApplication->next = application;
    else
        m_firstApplication = application;
    m_lastApplication = application;
    ++m_applicationCount;
    return kLinkResultOK;
}

ELinkResult CLinkManager::RemoveApplication(CBaseApplication* application)
{
    if (!application)
        return kLinkManagerRemoveNullApplication;
    bool listed = false;
    {
        ZVG::COptionalNamedMutexLock scope(m_lock);
        listed = IsListed(application);
        if (listed)
            UnlistApplication(application);
    }
    // Outside the core lock: stopping the engine waits for its worker, which may be waiting for
    // that lock to hand a frame to the node. The link's own disconnection takes the lock itself.
    // An application not attached (or detached by its own worker, which cannot) keeps what it
    // had; the caller learns only whether it was listed.
    (void)application->Detach();
    return listed ? kLinkResultOK : kLinkManagerApplicationNotListed;
}

uint32_t CLinkManager::GetApplicationCount() const
{
    ZVG::COptionalNamedMutexLock scope(m_lock);
    return m_applicationCount;
}

CBaseApplication* CLinkManager::GetFirstApplication() const
{
    ZVG::COptionalNamedMutexLock scope(m_lock);
    return m_firstApplication;
}

bool CLinkManager::IsListed(CBaseApplication* application) const
{
    for (CBaseApplication* a = m_firstApplication; a; a = a->next)
        if (a == application)
            return true;
    return false;
}

void CLinkManager::UnlistApplication(CBaseApplication* application)
{
    if (application->previous)
        application->previous->next = application->next;
    else
        m_firstApplication = application->next;
    if (application->next)
        application->next->previous = application->previous;
    else
        m_lastApplication = application->previous;
    application->previous = application->next = nullptr;
    --m_applicationCount;
}

ELinkResult CLinkManager::PurgeDeletedLinks()
{
    if (!m_initialised)
        return kLinkManagerNotInitialised;
    return m_collection.Purge();
}

void CLinkManager::PrintLinks() { m_collection.PrintAll(); }

bool CLinkManager::GetLinkInfo(uint32_t index, ZVNS::UTF8String& name, uint8_t& kind, uint32_t& totalIn,
                               uint32_t& totalOut, uint32_t& queued1, uint32_t& maxQueued1, uint32_t& queued2,
                               uint32_t& maxQueued2)
{
    ZVG::COptionalNamedMutexLock scope(m_lock);
    CBaseMessageLinkZUZ* link = m_collection.GetAt(index);
    if (!link)
        return false;
    name = link->GetName();
    kind = link->GetKind();
    link->GetStatistics(totalIn, totalOut, queued1, maxQueued1, queued2, maxQueued2);
    return true;
}

} // namespace ZUZ
