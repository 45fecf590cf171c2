#pragma once
// An application that the service hosts: an engine instance inside this process, reached by the
// network manager core through an in-process link.
#include <cstdint>

#include "protocol/wire/UTF8String.h"
#include "zuz/links/InternalMessageLink.h"

class CVESKCore;

namespace ZVG {
class CNamedEvent;
class CNamedMutex;
class CThreadManager;
} // namespace ZVG

namespace ZUZ {

class CLinkCollection;
class ILinkErrorNotificationHandler;

// Engine modes: the service's own application, and one serving a link-port application link.
constexpr uint32_t kHostedEngineModeOwn = 2;
constexpr uint32_t kHostedEngineModeHosted = 3;

// Threads: Attach and Detach come from the link manager with the core lock held; Start and Stop
// from the thread that starts or stops the service. Detach stops the engine, which joins its
// worker; a worker busy connecting waits for the core lock, so a running application is stopped
// (Stop, without the core lock) before it is removed. An application is removed before the link
// manager goes (its link withdraws itself from the manager's collection), and a derived
// application whose engine handlers use its own members stops the engine in its own destructor.
class CBaseApplication {
public:
    CBaseApplication() = default;
    // When attached: the Detach steps.
    virtual ~CBaseApplication();
    CBaseApplication(const CBaseApplication&) = delete;
    CBaseApplication& operator=(const CBaseApplication&) = delete;

    // Starts the engine's worker: 0x1B01 when not attached or when the worker does not run
    // afterwards (an engine starts once in its life).
    virtual ELinkResult Start();
    // Stops the engine's worker: 0x1B01 when not attached.
    virtual ELinkResult Stop();

    // Creates the engine instance (mode 3 when hosted, else 2) and hands it the in-process link,
    // set up toward the core (its lock, wake event, link collection and error handler). 0x1B04 when
    // the engine cannot be created. Already attached: 0, nothing changes.
    virtual ELinkResult Attach(ZVG::CThreadManager* threadManager, ZVG::CNamedMutex* lock, CLinkCollection* collection,
                               ILinkErrorNotificationHandler* linkErrorHandler, ZVG::CNamedEvent* event, bool hosted);
    // Stop, the engine released, the link disconnected: 0; 0x1B01 when not attached, or when called
    // on the engine's own worker (which cannot release the engine it runs on).
    virtual ELinkResult Detach();

    // The node's own application: the core enables it around Start and Stop, gives it the machine
    // identifier and passes on the computer's device changes. Other applications ignore them.
    virtual void SetEnabled(bool) {}
    virtual void SetMachineID(uint32_t) {}
    virtual void OnDevicesChanged() {}

    bool IsAttached() const { return m_attached; }
    // The hosted engine while attached (null otherwise).
    CVESKCore* GetEngine() const { return m_engine; }
    CInternalMessageLinkVESK& GetLink() { return m_link; }
    const ZVNS::UTF8String& GetName() const { return m_name; }
    void SetName(const ZVNS::UTF8String& name) { m_name = name; }

    // Links of the link manager's application list; only the link manager touches them.
    CBaseApplication* previous = nullptr;
    CBaseApplication* next = nullptr;

private:
    // Without virtual calls, so that the destructor can run them too.
    ELinkResult DetachSteps(bool callStop);

    ZVNS::UTF8String m_name;
    CVESKCore* m_engine = nullptr; // owned; released through its Destroy
    CInternalMessageLinkVESK m_link;
    bool m_attached = false;
};

} // namespace ZUZ
