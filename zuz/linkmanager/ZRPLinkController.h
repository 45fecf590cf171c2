#pragma once
// The link controller for link-port plug-ins: loads the plug-ins of the folder "ZRP" beside the
// service's executable, initialises each with its arrival and removal callbacks, and turns every
// port a plug-in reports into a device context (zuz/linkmanager/ZRPDeviceContext.h).
//
// A port handed to the host belongs to exactly one side: when the arrival callback answers 0 the
// host frees it (ClosePort) when it is done with it; when it answers non-zero the plug-in frees it
// and the host has let go of everything it made for it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugins/ZRPInterface.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/runtime/Thread.h"
#include "zuz/links/BaseLinkController.h"
#include "zuz/links/ZRPPluginLoader.h"

namespace ZVG {
class CNamedEvent;
class CThreadManager;
} // namespace ZVG

namespace ZUZ {

class CLinkCollection;
class CLinkManager;
class CZRPDeviceContextBase;
class CZRPLinkController;
class IBootLoaderManager;
class ILinkErrorNotificationHandler;

constexpr char kZRPLinkControllerThreadName[] = "ZRPLnkCtlr";
constexpr uint32_t kZRPLinkControllerTickMs = 250;
// Longest executable path the plug-in folder is built from.
constexpr size_t kZRPMaxOwnPathLength = 512;
// Arrival answers.
constexpr uint32_t kZRPArrivalAccepted = 0;
constexpr uint32_t kZRPArrivalRefused = 1;
// An application link whose program has not opened it this long after the port arrived, or after
// the program closed it, is closed with a line in the event log: an idle connection must not keep
// its engine instance and its place for ever.
constexpr uint32_t kZRPOpenTimeoutMs = 10000;
// Environment variable that shortens or lengthens kZRPOpenTimeoutMs (tests): milliseconds,
// 1..86400000.
constexpr char kZRPOpenTimeoutVariable[] = "ZELVOR_APPLINK_OPEN_MS";
// At stop, how long to wait for arrival and removal callbacks still running on plug-in threads.
constexpr uint32_t kZRPCallbackDrainRounds = 10000;
constexpr uint32_t kZRPCallbackDrainRoundMs = 1;

// The context value of one plug-in's callbacks.
struct SZRPPortTableEntry {
    const ZRP_INTERFACE* table;
    CZRPLinkController* controller;
    uint8_t fourArgumentForm; // the plug-in reports port kinds
};

// Threads: Init, Start, Stop and Term come from the thread that starts or stops the service; the
// arrival and removal callbacks from the plug-ins' threads; ticks from the controller's thread.
// The context list has a lock of its own that is never held while calling out, so a plug-in that
// holds its own lock around its callbacks cannot close a cycle with the core lock.
class CZRPLinkController : public CBaseLinkController, public ZVG::IThreadNotificationHandler {
public:
    CZRPLinkController();
    ~CZRPLinkController() override;

    // Stores the values and loads the plug-ins: 0; 0x1903 when the executable's path cannot be
    // read, 0x1904 when it has no folder part, 0x1905 when loading fails.
    ELinkResult Init(CLinkCollection* collection, CLinkManager* linkManager, ZVG::CNamedEvent* event,
                     ZVG::CNamedMutex* lock, ILinkErrorNotificationHandler* linkErrorHandler,
                     ZVG::CThreadManager* threadManager, IBootLoaderManager* bootLoaderManager);
    // Starts the ticks and initialises every loaded plug-in with its callbacks (their Init
    // results are not examined). 0, or 0x1603 when the port table cannot be made.
    ELinkResult Start() override;
    // 0x1901 before Init. Ends every context (closing its port), then every plug-in (Term).
    ELinkResult Stop() override;
    // Stop, then unload the plug-ins; true when the stop succeeded.
    bool Term() override;

    // Plug-ins are read from this folder instead of the one beside the executable (tests). Before
    // Init.
    void SetPluginFolder(const std::string& folder) { m_pluginFolder = folder; }
    // The folder beside the executable: its path with the file name replaced by "ZRP/". False
    // when the path cannot be read (code 0x1903) or has no folder part (0x1904).
    static ELinkResult BuildPluginFolder(const std::string& executablePath, std::string& folder);

    // The plug-ins' callbacks; context is the plug-in's port-table entry.
    static uint32_t ArrivalV0(ZRP_PORT port, void* context, void** hostHandle);
    static uint32_t ArrivalV1(ZRP_PORT port, void* context, void** hostHandle, uint32_t kind);
    static void Removal(ZRP_PORT port, void* context, void* hostHandle);
    uint32_t OnPortArrival(ZRP_PORT port, SZRPPortTableEntry* entry, void** hostHandle, uint32_t kind);
    void OnPortRemoval(ZRP_PORT port, SZRPPortTableEntry* entry, void* hostHandle);

    // Ticks every listed context.
    void OnThreadTimeout() override;

    // Takes a listed context out of the list and ends it (Teardown, then the list's reference) on
    // a thread of its own, since ending an application link waits for its engine; inline when no
    // thread can be made. False when it was not listed. Stop waits for every such end.
    bool EndContext(CZRPDeviceContextBase* context);
    uint32_t GetOpenTimeoutMs() const { return m_openTimeoutMs.load(); }
    void SetOpenTimeoutMs(uint32_t ms) { m_openTimeoutMs.store(ms); }

    bool IsInitialised() const { return m_initialised; }
    // Arrival and removal callbacks running right now.
    uint32_t GetCallbacksInFlight() const { return m_callbacksInFlight.load(); }
    const CZRPPluginLoader& GetPluginLoader() const { return m_loader; }
    uint32_t GetPortTableCount() const { return m_portTableCount; }
    SZRPPortTableEntry* GetPortTableEntry(uint32_t index) const;
    uint32_t GetContextCount();
    // Whether the host handle is a listed context.
    bool IsListed(const void* hostHandle);

    CLinkCollection* GetLinkCollection() const { return m_collection; }
    CLinkManager* GetLinkManager() const { return m_linkManager; }
    ZVG::CNamedEvent* GetCoreEvent() const { return m_event; }
    ZVG::CNamedMutex* GetCoreLock() const { return m_lock; }
    ILinkErrorNotificationHandler* GetLinkErrorHandler() const { return m_linkErrorHandler; }
    ZVG::CThreadManager* GetThreadManager() const { return m_threadManager; }
    // The boot-loader relay, or null when the service runs without one.
    IBootLoaderManager* GetBootLoaderManager() const { return m_bootLoaderManager; }

private:
    uint32_t ArriveApplicationLink(ZRP_PORT port, SZRPPortTableEntry* entry, void** hostHandle);
    uint32_t ArriveEngineDevice(ZRP_PORT port, SZRPPortTableEntry* entry, void** hostHandle);
    uint32_t ArriveBootLoader(ZRP_PORT port, SZRPPortTableEntry* entry, void** hostHandle);
    using ContextRef = ZVG::CRefPtr<CZRPDeviceContextBase>;
    // Lists the context with a reference of the list's own; false while not started or when the
    // list cannot grow.
    bool ListContext(CZRPDeviceContextBase* context);
    // Unlists it and hands over the list's reference; empty when it was not listed.
    ContextRef UnlistContext(CZRPDeviceContextBase* context);
    // Ends the contexts side by side (each application link's engine takes a while to stop),
    // dropping each one's reference as soon as its teardown is done.
    static void TeardownAll(std::vector<ContextRef>& contexts);
    // Joins the ends EndContext started that have finished; with all, every one.
    void JoinEnding(bool all);
    struct SEnding {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Counts a callback in and out.
    struct SCallbackScope {
        explicit SCallbackScope(CZRPLinkController& c) : controller(c) { controller.m_callbacksInFlight.fetch_add(1); }
        ~SCallbackScope() { controller.m_callbacksInFlight.fetch_sub(1); }
        CZRPLinkController& controller;
    };

    ZVG::CWin32Thread m_thread;
    ZVG::CNamedMutex m_contextsLock{"ZRPCtxListMtx"};
    std::vector<ContextRef> m_contexts; // listed contexts, in arrival order; under m_contextsLock
    bool m_accepting = false; // under m_contextsLock: ports are taken between Start and Stop
    std::atomic<uint32_t> m_callbacksInFlight{0};
    std::atomic<uint32_t> m_openTimeoutMs{kZRPOpenTimeoutMs};
    std::mutex m_endingLock;
    std::vector<SEnding> m_ending; // under m_endingLock
    CLinkManager* m_linkManager = nullptr;
    CLinkCollection* m_collection = nullptr;
    ZVG::CNamedEvent* m_event = nullptr;
    ZVG::CNamedMutex* m_lock = nullptr;
    ILinkErrorNotificationHandler* m_linkErrorHandler = nullptr;
    ZVG::CThreadManager* m_threadManager = nullptr;
    IBootLoaderManager* m_bootLoaderManager = nullptr;
    std::unique_ptr<SZRPPortTableEntry[]> m_portTable;
    uint32_t m_portTableCount = 0;
    CZRPPluginLoader m_loader;
    std::string m_pluginFolder;
    bool m_initialised = false;
};

} // namespace ZUZ
