/*
 * Loads the plug-ins from a folder, gives each one arrival and removal callbacks whose context is
 * its own port table entry, and keeps a counted list of device contexts, one for each port it
 * accepted. An arrival builds a context for the port's kind, lists it and only then starts
 * receiving, undoing those steps in reverse when a step fails. A removal unlists the context and
 * tears it down, and the periodic thread ticks a counted snapshot of the list. Init must succeed
 * before Start builds the port table and calls each plug-in's Init. Stop closes the list, tears
 * everything down outside the locks, calls each plug-in's Term, and frees the table only after
 * that.
 */
#include "zuz/linkmanager/ZRPLinkController.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/PluginLibrary.h"
#include "zuz/transport/BootLoaderManager.h"
#include "zuz/linkmanager/LinkManager.h"
#include "zuz/links/LinkResultCodes.h"
#include "zuz/linkmanager/ZRPDeviceContext.h"

namespace ZUZ {

CZRPLinkController::CZRPLinkController()
{
    // The thread reports to this controller, and OnThreadTimeout below is its periodic step.
    m_thread.handler.store(static_cast<ZVG::IThreadNotificationHandler*>(this));
    m_thread.name = kZRPLinkControllerThreadName;
    m_thread.period = kZRPLinkControllerTickMs;
    m_thread.priority = ZVG::kThreadPriorityNormal;
}

CZRPLinkController::~CZRPLinkController()
{
    // Term only runs when Init succeeded, but Start may have run the thread without it, so the
    // thread is stopped in both cases.
    if (m_initialised)
        Term();
    m_thread.Stop();
}

ELinkResult CZRPLinkController::BuildPluginFolder(const std::string& executablePath, std::string& folder)
{
    // Example: "/opt/app/bin/zz" has its last slash at index 12, so the folder is "/opt/app/bin/"
    // followed by kZRPFolderName and "/". A path that is empty, too long or has no '/' is refused
    // with its own code.
    if (executablePath.empty() || executablePath.size() > kZRPMaxOwnPathLength)
        return kPluginLinkControllerNoOwnPath;
    const size_t slash = executablePath.rfind('/');
    if (slash == std::string::npos)
        return kPluginLinkControllerNoFolderSeparator;
    folder = executablePath.substr(0, slash + 1) + kZRPFolderName + "/";
    return kLinkResultOK;
}

ELinkResult CZRPLinkController::Init(CLinkCollection* collection, CLinkManager* linkManager, ZVG::CNamedEvent* event,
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
    m_thread.manager = threadManager;
    // Only a whole decimal number from 1 to 86400000 (one day in ms) replaces the open time-out.
    // "500ms" stops at 'm', so *end is not 0, and "0" fails the lower bound; both leave the
    // default in place.
    if (const char* value = std::getenv(kZRPOpenTimeoutVariable)) {
        char* end = nullptr;
        const unsigned long ms = std::strtoul(value, &end, 10);
        if (end != value && *end == 0 && ms > 0 && ms <= 86400000UL)
            m_openTimeoutMs.store(uint32_t(ms));
    }

    // A plug-in folder set beforehand wins over the one next to the executable.
    std::string folder = m_pluginFolder;
    if (folder.empty()) {
        std::string own;
        if (!ZPlatform::GetExecutablePath(own))
            return kPluginLinkControllerNoOwnPath;
        const ELinkResult rc = BuildPluginFolder(own, folder);
        if (rc != kLinkResultOK)
            return rc;
    }
    if (m_loader.LoadPlugins(folder) != kZRPLoaderOK)
        return kPluginLinkControllerLoadFailed;
    // Set only once the plug-ins have loaded, so after any failed Init, Stop and Term report not
    // initialised and Start only runs the thread.
    m_initialised = true;
    return kLinkResultOK;
}

ELinkResult CZRPLinkController::Start()
{
    // Every Start restarts the thread with the standard period. The table is built only once: with
    // no plug-ins, without Init, or with a table already present, the call ends after the restart.
    m_thread.Stop();
    m_thread.period = kZRPLinkControllerTickMs;
    m_thread.Start();
    if (!m_initialised || m_loader.GetPluginCount() == 0 || m_portTable)
        return kLinkResultOK;
    const uint32_t count = m_loader.GetPluginCount();
    // One entry for each plug-in, at the loader's index. The nothrow form gives a null pointer
    // instead of an exception.
    m_portTable.reset(new (std::nothrow) SZRPPortTableEntry[count]);
    if (!m_portTable)
        return kPluginPortTableNoMemory;
    m_portTableCount = count;
    {
        ZVG::CNamedMutexLock hold(m_contextsLock);
        // Set under the list lock before any plug-in Init, because a plug-in may report an arrival
        // from inside Init, and ListContext refuses while not accepting.
        m_accepting = true;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const ZRP_INTERFACE* table = m_loader.GetPluginTable(i);
        SZRPPortTableEntry& entry = m_portTable[i];
        entry.table = table;
        entry.controller = this;
        // The plug-in's version picks the arrival form it is given. The older form carries no port
        // kind, so ArrivalV0 treats every port as an application link.
        entry.fourArgumentForm = ZRPUsesPortKinds(table->Version[0]) ? 1 : 0;
        if (!table->Init)
            continue;
        ZRP_CALLBACKS callbacks{};
        callbacks.Size = kZRPCallbacksSize;
        if (entry.fourArgumentForm)
            callbacks.Arrival.v1 = &CZRPLinkController::ArrivalV1;
        else
            callbacks.Arrival.v0 = &CZRPLinkController::ArrivalV0;
        // Both callbacks reach the controller and the plug-in's table through the entry, so the
        // entries must outlive every callback; Stop frees them last.
        callbacks.ArrivalContext = &entry;
        callbacks.Removal = &CZRPLinkController::Removal;
        callbacks.RemovalContext = &entry;
        table->Init(&callbacks);
    }
    return kLinkResultOK;
}

ELinkResult CZRPLinkController::Stop()
{
    if (!m_initialised)
        return kPluginLinkControllerNotInitialised;
    // Stopped first so that no tick runs on contexts that are being torn down.
    m_thread.Stop();
    std::vector<ContextRef> contexts;
    {
        ZVG::CNamedMutexLock hold(m_contextsLock);
        // Cleared under the same lock as the swap. An arrival racing the stop is therefore either
        // listed before the swap and torn down here, or refused by ListContext.
        m_accepting = false;
        contexts.swap(m_contexts);
    }
    // Outside every lock: closing a port waits for the plug-in's reader, which may be waiting for
    // the core lock.
    TeardownAll(contexts);
    // With true, every ending thread is joined, finished or not, so no teardown started by a
    // removal outlives the stop.
    JoinEnding(true);
    // Term is called only for plug-ins that have a table and a Term entry. The drain after it is
    // bounded to kZRPCallbackDrainRounds waits of kZRPCallbackDrainRoundMs each.
    if (m_portTable) {
        for (uint32_t i = 0; i < m_portTableCount; ++i)
            if (m_portTable[i].table && m_portTable[i].table->Term)
                m_portTable[i].table->Term();
    }
    // The plug-ins report nothing after Term; a removal already running on one of their threads is
    // let finish before the entries and the plug-ins go away.
    for (uint32_t round = 0; round < kZRPCallbackDrainRounds && m_callbacksInFlight.load() != 0; ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(kZRPCallbackDrainRoundMs));
    m_portTable.reset();
    m_portTableCount = 0;
    return kLinkResultOK;
}

bool CZRPLinkController::Term()
{
    const ELinkResult rc = Stop();
    // The plug-ins are freed only after Stop has called their Term. The result is false when Stop
    // refused because Init never succeeded.
    m_loader.FreePlugins();
    m_initialised = false;
    return rc == kLinkResultOK;
}

SZRPPortTableEntry* CZRPLinkController::GetPortTableEntry(uint32_t index) const
{
    // Null for any index at or past the count. The count is 0 before Start and after Stop.
    return index < m_portTableCount ? &m_portTable[index] : nullptr;
}

uint32_t CZRPLinkController::GetContextCount()
{
    ZVG::CNamedMutexLock hold(m_contextsLock);
    return uint32_t(m_contexts.size());
}

bool CZRPLinkController::IsListed(const void* hostHandle)
{
    ZVG::CNamedMutexLock hold(m_contextsLock);
    // A null handle never matches. Entries are compared by address only.
    return hostHandle && std::any_of(m_contexts.begin(), m_contexts.end(),
                                     [hostHandle](const ContextRef& c) { return c.Get() == hostHandle; });
}

bool CZRPLinkController::ListContext(CZRPDeviceContextBase* context)
{
    ZVG::CNamedMutexLock hold(m_contextsLock);
    // Refused before Start, after Stop, or for null. A failed growth returns false with no
    // reference taken, and the arrival then refuses the port.
    if (!m_accepting || !context)
        return false;
    try {
        m_contexts.emplace_back(context);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

CZRPLinkController::ContextRef CZRPLinkController::UnlistContext(CZRPDeviceContextBase* context)
{
    ZVG::CNamedMutexLock hold(m_contextsLock);
    const auto it = std::find_if(m_contexts.begin(), m_contexts.end(),
                                 [context](const ContextRef& c) { return c.Get() == context; });
    if (it == m_contexts.end())
        return nullptr;
    // The list's reference moves to the caller. A removal and a stop racing for one context both
    // come here, and only one of them gets it, so Teardown runs once.
    ContextRef listed = std::move(*it);
    m_contexts.erase(it);
    return listed;
}

void CZRPLinkController::TeardownAll(std::vector<ContextRef>& contexts)
{
    // Application links are torn down in parallel on threads of their own, and every other kind
    // inline on this thread. When a thread cannot be made, the link is torn down inline too.
    std::vector<std::thread> threads;
    for (ContextRef& context : contexts) {
        // The threads share the vector's elements; it does not change until they are joined.
        auto end = [&context] {
            context->Teardown();
            // Drops the list's reference right after the teardown, which may delete the context.
            context.Reset();
        };
        // Only application links wait for anything worth running beside the others.
        if (context->GetKind() == kZRPPortKindApplicationLink) {
            try {
                threads.emplace_back(end);
                continue;
            } catch (const std::system_error&) {
            } catch (const std::bad_alloc&) {
            }
        }
        end();
    }
    for (std::thread& t : threads)
        t.join();
}

bool CZRPLinkController::EndContext(CZRPDeviceContextBase* context)
{
    // Null when the context was never listed or the stop already took it, so the caller knows it
    // has nothing to end.
    ContextRef listed = context ? UnlistContext(context) : nullptr;
    if (!listed)
        return false;
    // Reaps ending threads that have already finished before adding a new one.
    JoinEnding(false);
    try {
        // Set only after the thread's reference is dropped, so JoinEnding(false) joins only
        // threads that no longer block.
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard<std::mutex> hold(m_endingLock);
        // Reserving first means that once the thread exists, push_back cannot throw. A joinable
        // std::thread is therefore never destroyed unrecorded.
        m_ending.reserve(m_ending.size() + 1);
        // The thread takes the reference over only once it runs: a thread that cannot be made
        // leaves it here for the inline end below.
        m_ending.push_back({std::thread([context, done] {
                                {
                                    const ContextRef ending = ContextRef::Adopt(context);
                                    ending->Teardown();
                                }
                                done->store(true);
                            }),
                            done});
        (void)listed.Detach();
        return true;
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    // Fallback when no thread could be made: the teardown runs inline, and listed drops the
    // reference on return.
    listed->Teardown();
    return true;
}

void CZRPLinkController::JoinEnding(bool all)
{
    // The threads are taken out under the lock and joined outside it, so EndContext is never held
    // up by a join.
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> hold(m_endingLock);
        for (auto it = m_ending.begin(); it != m_ending.end();) {
            if (all || it->done->load()) {
                finished.push_back(std::move(it->thread));
                it = m_ending.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (std::thread& t : finished)
        t.join();
}

void CZRPLinkController::OnThreadTimeout()
{
    // Reaps finished ending threads on every tick.
    JoinEnding(false);
    // Tick a counted snapshot, holding no lock while a context works: a tick can take a link down,
    // which waits for the core lock.
    std::vector<ContextRef> contexts;
    {
        ZVG::CNamedMutexLock hold(m_contextsLock);
        try {
            // The copy takes one reference per context. A context that a removal unlists during
            // this tick therefore lives until its Reset below. When the copy fails, this tick is
            // skipped.
            contexts = m_contexts;
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    for (ContextRef& context : contexts) {
        context->Tick();
        // Each reference is dropped right after its tick, not at the end of the loop.
        context.Reset();
    }
}

// ---- callbacks -----------------------------------------------------------------------------------

uint32_t CZRPLinkController::ArrivalV0(ZRP_PORT port, void* context, void** hostHandle)
{
    auto* entry = static_cast<SZRPPortTableEntry*>(context);
    if (!entry || !entry->controller)
        return kZRPArrivalRefused;
    // The older form has no kind argument, so every port it reports arrives as an application
    // link.
    return entry->controller->OnPortArrival(port, entry, hostHandle, kZRPPortKindApplicationLink);
}

uint32_t CZRPLinkController::ArrivalV1(ZRP_PORT port, void* context, void** hostHandle, uint32_t kind)
{
    auto* entry = static_cast<SZRPPortTableEntry*>(context);
    if (!entry || !entry->controller)
        return kZRPArrivalRefused;
    return entry->controller->OnPortArrival(port, entry, hostHandle, kind);
}

void CZRPLinkController::Removal(ZRP_PORT port, void* context, void* hostHandle)
{
    auto* entry = static_cast<SZRPPortTableEntry*>(context);
    if (entry && entry->controller)
        entry->controller->OnPortRemoval(port, entry, hostHandle);
}

uint32_t CZRPLinkController::OnPortArrival(ZRP_PORT port, SZRPPortTableEntry* entry, void** hostHandle,
                                           uint32_t kind)
{
    SCallbackScope scope(*this);
    if (!port || !entry || !entry->table || !hostHandle)
        return kZRPArrivalRefused;
    *hostHandle = nullptr;
    switch (kind) {
    case kZRPPortKindApplicationLink:
        return ArriveApplicationLink(port, entry, hostHandle);
    case kZRPPortKindEngineDevice:
        return ArriveEngineDevice(port, entry, hostHandle);
    case kZRPPortKindBootLoader:
        return ArriveBootLoader(port, entry, hostHandle);
    default:
        return kZRPArrivalRefused;
    }
}

uint32_t CZRPLinkController::ArriveApplicationLink(ZRP_PORT port, SZRPPortTableEntry* entry, void** hostHandle)
{
    // The steps are: add the application, set the handle and list it, attach the server and start
    // it, then mark it arrived. A failure undoes what came before it, in reverse order.
    if (!m_linkManager)
        return kZRPArrivalRefused;
    // The arrival's own reference, dropped on every way out; the list takes one of its own.
    const auto context =
        ZVG::CRefPtr<CZRPDeviceContextVESKLink>::Adopt(new (std::nothrow) CZRPDeviceContextVESKLink());
    if (!context)
        return kZRPArrivalRefused;
    context->SetPort(entry, port);
    CZRApplication& application = context->GetApplication();
    if (m_linkManager->AddApplication(&application, true) != kLinkResultOK)
        return kZRPArrivalRefused;
    // Host handle and list entry before receiving starts, so that a removal reported at once finds
    // the context.
    *hostHandle = context.Get();
    if (!ListContext(context.Get())) {
        *hostHandle = nullptr;
        // Undoing the add just made: it was listed and is detached with it.
        (void)m_linkManager->RemoveApplication(&application);
        return kZRPArrivalRefused;
    }
    if (application.AttachLinkServer(&context->GetTable(), port, nullptr) == kLinkResultOK &&
        application.Start() == kLinkResultOK) {
        // Marked only after the start succeeds, so a tick never applies the open time-out to a
        // link whose arrival is still under way.
        context->MarkArrived();
        return kZRPArrivalAccepted;
    }
    // Refused: the plug-in frees the port, so nothing here may close it. The application does not
    // receive, so its Stop closes nothing and only stops the engine (without the core lock, which
    // its worker may be waiting for).
    *hostHandle = nullptr;
    UnlistContext(context.Get());
    // Tearing down: each step skips what was never made.
    (void)application.Stop();
    (void)application.DestroyLinkServer();
    (void)m_linkManager->RemoveApplication(&application);
    return kZRPArrivalRefused;
}

uint32_t CZRPLinkController::ArriveEngineDevice(ZRP_PORT port, SZRPPortTableEntry* entry, void** hostHandle)
{
    // The arrival's own reference, dropped on every way out; the list takes one of its own.
    const auto context =
        ZVG::CRefPtr<CZRPDeviceContextVESK>::Adopt(new (std::nothrow) CZRPDeviceContextVESK());
    if (!context)
        return kZRPArrivalRefused;
    context->SetPort(entry, port);
    // Both are checked before listing. Without StartReceive the port could never feed the
    // transport, and releasing leaves the port unclosed because the plug-in frees it.
    if (!context->InitTransport() || !context->GetTable().StartReceive) {
        context->ReleaseTransport();
        return kZRPArrivalRefused;
    }
    *hostHandle = context.Get();
    if (!ListContext(context.Get())) {
        *hostHandle = nullptr;
        context->ReleaseTransport();
        return kZRPArrivalRefused;
    }
    // Registered before receiving starts, and taken out again if StartReceive fails.
    if (m_bootLoaderManager)
        m_bootLoaderManager->AddPipeSender(context.Get());
    ZVG::CZRPVESKMsgLinkTransportProtocol& transport = context->GetTransport();
    const uint32_t rc = context->GetTable().StartReceive(port, transport.GetReceiveBuffer(),
                                                         transport.GetReceiveBufferSize(),
                                                         &CZRPDeviceContextVESK::ReceiveCallback);
    if (rc == kZRPResultSuccess)
        return kZRPArrivalAccepted;
    *hostHandle = nullptr;
    UnlistContext(context.Get());
    if (m_bootLoaderManager)
        m_bootLoaderManager->RemovePipeSender(context.Get());
    context->ReleaseTransport();
    // The plug-in's own StartReceive code is passed back, not kZRPArrivalRefused.
    return rc;
}

uint32_t CZRPLinkController::ArriveBootLoader(ZRP_PORT port, SZRPPortTableEntry* entry, void** hostHandle)
{
    // The arrival's own reference, dropped on every way out; the list takes one of its own.
    const auto context =
        ZVG::CRefPtr<CZRPDeviceContextBootLoader>::Adopt(new (std::nothrow) CZRPDeviceContextBootLoader());
    if (!context)
        return kZRPArrivalRefused;
    context->SetPort(entry, port);
    // No transport exists here, so a refusal has nothing to release. The receive buffer goes with
    // the context when the arrival's reference drops.
    if (!context->PrepareReceive() || !context->GetTable().StartReceive)
        return kZRPArrivalRefused;
    *hostHandle = context.Get();
    if (!ListContext(context.Get())) {
        *hostHandle = nullptr;
        return kZRPArrivalRefused;
    }
    if (m_bootLoaderManager)
        m_bootLoaderManager->AddPipeSender(context.Get());
    const uint32_t rc = context->GetTable().StartReceive(port, context->GetReceiveBuffer(),
                                                         context->GetReceiveBufferSize(),
                                                         &CZRPDeviceContextBootLoader::ReceiveCallback);
    if (rc == kZRPResultSuccess)
        return kZRPArrivalAccepted;
    *hostHandle = nullptr;
    UnlistContext(context.Get());
    if (m_bootLoaderManager)
        m_bootLoaderManager->RemovePipeSender(context.Get());
    return rc;
}

void CZRPLinkController::OnPortRemoval(ZRP_PORT /*port*/, SZRPPortTableEntry* entry, void* hostHandle)
{
    SCallbackScope scope(*this);
    if (!entry || !hostHandle)
        return;
    // A context the stop already took, or one refused, is not ours to end here.
    const ContextRef context = UnlistContext(static_cast<CZRPDeviceContextBase*>(hostHandle));
    if (!context)
        return;
    // The teardown runs on the plug-in's removal thread. The unlisted reference drops on return; a
    // plug-in engine message link may still hold another one.
    context->Teardown();
}

} // namespace ZUZ
