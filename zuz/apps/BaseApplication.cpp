#include "zuz/apps/BaseApplication.h"

#include <new>

#include "engine/core/VESKCore.h"
#include "engine/devices/EngineSectionsMaker.h"

namespace ZUZ {

CBaseApplication::~CBaseApplication()
{
    // A destructor has nobody to report to.
    if (m_attached)
        (void)DetachSteps(false);
}

ELinkResult CBaseApplication::Attach(ZVG::CThreadManager* threadManager, ZVG::CNamedMutex* lock,
                                     CLinkCollection* collection, ILinkErrorNotificationHandler* linkErrorHandler,
                                     ZVG::CNamedEvent* event, bool hosted)
{
    // A second engine would leave the first one running with nobody to stop it.
    if (m_attached)
        return kLinkResultOK;
    CVESKCore* engine = new (std::nothrow)
        CVESKCore(hosted ? kHostedEngineModeHosted : kHostedEngineModeOwn, threadManager, kEngineSectionsMaker);
    if (!engine)
        return kHostedApplicationNoMemory;
    m_link.Setup(&engine->GetEvent(), event, lock, collection, linkErrorHandler);
    m_link.SetEngineEvent(&engine->GetEvent(), engine);
    engine->SetMessageLink(&m_link);
    m_engine = engine;
    m_attached = true;
    return kLinkResultOK;
}

ELinkResult CBaseApplication::Detach()
{
    if (!m_attached)
        return kHostedApplicationNoEngine;
    return DetachSteps(true);
}

ELinkResult CBaseApplication::DetachSteps(bool callStop)
{
    if (m_engine && m_engine->IsWorkerThread())
        return kHostedApplicationNoEngine;
    // An engine that was never started is detached all the same.
    if (callStop)
        (void)Stop();
    if (CVESKCore* engine = m_engine) {
        // Frames that still arrive must not wake an engine that is going.
        m_link.SetEngineEvent(nullptr);
        // Disconnects, takes the link back, stops the worker and deletes the engine.
        engine->Destroy();
        m_engine = nullptr;
    }
    m_link.Disconnect();
    m_attached = false;
    return kLinkResultOK;
}

ELinkResult CBaseApplication::Start()
{
    if (!m_attached || !m_engine)
        return kHostedApplicationNoEngine;
    m_engine->Start();
    if (!m_engine->IsThreadRunning())
        return kHostedApplicationNoEngine;
    return kLinkResultOK;
}

ELinkResult CBaseApplication::Stop()
{
    if (!m_attached || !m_engine)
        return kHostedApplicationNoEngine;
    m_engine->Stop();
    return kLinkResultOK;
}

} // namespace ZUZ
