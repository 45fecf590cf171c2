#pragma once
// The network manager core's single entry to its message links: the link collection, the merger
// over it, the two link controllers that create links (TCP/IP connections, link-port plug-ins)
// and the applications that the service hosts.
#include <cstdint>

#include "protocol/wire/UTF8String.h"
#include "zuz/links/BaseLinkController.h"
#include "zuz/links/LinkCollection.h"
#include "zuz/links/Merger.h"
#include "zuz/links/TCPIPLinkController.h"
#include "zuz/linkmanager/ZRPLinkController.h"

namespace ZVG {
class CNamedEvent;
class CNamedMutex;
class CThreadManager;
} // namespace ZVG

namespace ZUZ {

class CBaseApplication;
class IBootLoaderManager;
class IDeviceTableHandler;
class ILinkErrorNotificationHandler;

// At stop, how long the link manager waits for the TCP/IP links it withdraws to end their threads
// before it gives up on them (they are then left to the process end rather than freed under a
// running thread).
constexpr uint32_t kLinkManagerStopWaitRounds = 500;
constexpr uint32_t kLinkManagerStopWaitRoundMs = 10;

// Threads: Init, Start and Stop run on the thread that starts or stops the service, without the
// core lock (Stop waits for link threads that take it);
// AddApplication, RemoveApplication, PurgeDeletedLinks, PrintLinks and GetLinkInfo take the core
// lock and may come from any thread; the merger is read from the core's thread.
class CLinkManager {
public:
    CLinkManager() = default;
    // Stops, then the controllers, the collection and the merger go in that order.
    virtual ~CLinkManager();
    CLinkManager(const CLinkManager&) = delete;
    CLinkManager& operator=(const CLinkManager&) = delete;

    // 0x1102 without event, 0x1103 without device-table handler; the plug-in link controller's
    // own code when its Init fails (everything is undone then). A TCP/IP link controller whose
    // Init fails is left out without a word.
    ELinkResult Init(IDeviceTableHandler* deviceTableHandler, uint16_t port, ZVG::CThreadManager* threadManager,
                     ZVG::CNamedEvent* event, ZVG::CNamedMutex* lock, ILinkErrorNotificationHandler* linkErrorHandler,
                     IBootLoaderManager* bootLoaderManager);
    // Starts every controller (TCP/IP first), then every application listed before the
    // controllers started (those of ports that arrive meanwhile are started by their arrival);
    // their results are not examined. 0x1101 before Init.
    ELinkResult Start();
    // Stops and unlists the applications, terminates and unlists the controllers, then ends the
    // TCP/IP links still open and deletes every withdrawn link.
    void Stop();

    // Attaches a new engine instance to the application and lists it. hosted: false for the
    // service's own application, true for those serving a link-port application link.
    ELinkResult AddApplication(CBaseApplication* application, bool hosted);
    // Detaches the application (engine released, in-process link withdrawn) and unlists it; 0x110B
    // when it was not listed (it is detached all the same).
    ELinkResult RemoveApplication(CBaseApplication* application);

    ELinkResult PurgeDeletedLinks();
    void PrintLinks();
    // The index-th link in id order: its name, kind and counters; false when there is none.
    bool GetLinkInfo(uint32_t index, ZVNS::UTF8String& name, uint8_t& kind, uint32_t& totalIn, uint32_t& totalOut,
                     uint32_t& queued1, uint32_t& maxQueued1, uint32_t& queued2, uint32_t& maxQueued2);

    CMerger& GetMerger() { return m_merger; }
    CLinkCollection& GetLinkCollection() { return m_collection; }
    CTCPIPLinkController& GetTCPIPLinkController() { return m_tcpipController; }
    CZRPLinkController& GetZRPLinkController() { return m_zrpController; }
    bool IsInitialised() const { return m_initialised; }
    uint32_t GetControllerCount() const { return m_controllerCount; }
    // Under the core lock: applications come and go on plug-in threads.
    uint32_t GetApplicationCount() const;
    CBaseApplication* GetFirstApplication() const;

private:
    ELinkResult AppendController(CBaseLinkController* controller);
    void UnlistApplication(CBaseApplication* application);
    bool IsListed(CBaseApplication* application) const;
    // The stop steps, also used to undo a failed Init.
    void StopSteps();
    void EndTCPIPLinks();

    CMerger m_merger;
    CLinkCollection m_collection;
    CTCPIPLinkController m_tcpipController;
    CZRPLinkController m_zrpController;

    CBaseLinkController* m_firstController = nullptr;
    CBaseLinkController* m_lastController = nullptr;
    uint32_t m_controllerCount = 0;

    CBaseApplication* m_firstApplication = nullptr;
    CBaseApplication* m_lastApplication = nullptr;
    uint32_t m_applicationCount = 0;

    ZVG::CNamedEvent* m_event = nullptr;
    ZVG::CNamedMutex* m_lock = nullptr;
    ZVG::CThreadManager* m_threadManager = nullptr;
    ILinkErrorNotificationHandler* m_linkErrorHandler = nullptr;
    IBootLoaderManager* m_bootLoaderManager = nullptr;
    uint16_t m_port = kTCPIPLinkDefaultPort;
    bool m_initialised = false;
    bool m_started = false; // Start has taken its applications (until Stop)
};

} // namespace ZUZ
