/*
 * Keeps the engine core's lock bookkeeping, lifecycle, identity settings and the worker's loop.
 * Every operation here wraps itself in CVESKCoreLock, which goes through EnterLock and LeaveLock.
 * Those count recursive holds and record the owning thread, so ReleaseLockCompletely can drop
 * every hold and RetakeLock can restore them around a join. Start configures and launches the
 * worker, whose callbacks run RunEventPass and WorkerTick under the lock; WorkerTick reschedules
 * itself through m_tickDelay and the thread period. OnLinkLost only sets an atomic flag and wakes
 * the worker, which applies the flag under the lock at its next pass.
 */
#include "engine/core/VESKCore.h"

#include <cstdio>

#include "protocol/os/MachineID.h"
#include "protocol/runtime/Clock.h"
#include "protocol/wire/Packet.h"
#include "protocol/wire/ProtocolVersion.h"
#include "protocol/runtime/Random.h"
#include "protocol/runtime/ThreadManager.h"

namespace {

// Both the version this core reports as its own and the highest manager version that
// GetVersionText prints as a version.
constexpr uint16_t kVersionNewest = ZVG::kProtocolVersion;

} // namespace

CVESKCore::CVESKCore(uint32_t mode, ZVG::CThreadManager* threadManager, const CEngineSectionsMaker& maker)
    : m_mode(mode), m_threadManager(threadManager)
{
    // Until Start sets the real period, the worker settings carry the construction period.
    m_thread.period = kConstructionPeriodMs;
    // The timer and notification sections are built before maker.make, so sections made from *this
    // already find them; the acknowledgement writer comes from the made sections, so it must
    // follow.
    BuildTimerSection();
    BuildNotificationSection();
    m_sections = maker.make(*this);
    m_printFootprint = maker.printFootprint;
    m_flowControl.SetAcknowledgementWriter(m_sections.writeFlowAcknowledgement);
    BuildDeviceSection();
    // The counter is initialised before the first microsecond reading below.
    ZVG::InitPerformanceCounter();
    m_constructionUs = ZVG::GetMicroseconds();
    m_machineID = ZVG::GetMachineID();
    // The process-wide generator that the device table and network control draw from.
    ZVG::SeedRandom(ZVG::GetMilliseconds32());
    // Does nothing when the maker supplied no footprint printer.
    PrintFootprintReport();
}

CVESKCore::~CVESKCore()
{
    // A core deleted without Destroy: the worker must not run on a half-destroyed core.
    if (!IsWorkerThread())
        m_thread.Stop();
    {
        // While every member is alive: ending tasks and dying objects may still call into the
        // core, and they take its lock under the task manager's: it is held first.
        CVESKCoreLock frame(*this);
        m_taskManager.RemoveAll();
        DeleteAllTimers();
        ReleaseAllLists();
        m_trashCan.DeleteAll();
    }
    // The sections go outside the lock, in the reverse of their build order.
    FreeDeviceSection();
    FreeNotificationSection();
    FreeTimerSection();
}

// ---- call frame ------------------------------------------------------------------------------

void CVESKCore::EnterLock()
{
    m_lock.Lock();
    // Only the first hold records the owner. A handler calling a public operation takes holds from
    // 1 to 2 with the owner unchanged, and the owner is cleared only when the count returns to 0.
    if (m_lockHolds++ == 0)
        m_lockOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void CVESKCore::LeaveLock()
{
    // The owner is cleared before the mutex is released, so the next owner never finds it stale.
    if (--m_lockHolds == 0)
        m_lockOwner.store(std::thread::id(), std::memory_order_relaxed);
    m_lock.Unlock();
}

bool CVESKCore::TryEnterLock()
{
    // Never waits: a held lock means another thread is running engine code.
    if (!m_lock.TryLock())
        return false;
    if (m_lockHolds++ == 0)
        m_lockOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    // A stopping engine takes nothing in: its worker or its Stop does the rest.
    if (!IsThreadRunning() || m_stopDeferred) {
        LeaveLock();
        return false;
    }
    return true;
}

int CVESKCore::ReleaseLockCompletely()
{
    // A thread that is not the owner answers 0, so its RetakeLock(0) takes nothing. Reading
    // m_lockHolds here is sound because only the owner changes it.
    if (m_lockOwner.load(std::memory_order_relaxed) != std::this_thread::get_id())
        return 0;
    const int holds = m_lockHolds;
    for (int i = 0; i < holds; ++i)
        LeaveLock();
    return holds;
}

void CVESKCore::RetakeLock(int holds)
{
    // holds must be the count ReleaseLockCompletely answered, so that the caller's open frames
    // balance again.
    for (int i = 0; i < holds; ++i)
        EnterLock();
}

// ---- lifecycle -------------------------------------------------------------------------------

bool CVESKCore::Start()
{
    CVESKCoreLock frame(*this);
    // A second Start answers true and does nothing. m_started is never cleared here, so the worker
    // and the root device are built once.
    if (m_started)
        return true;
    // All thread settings are set before m_thread.Start, because the worker reads them.
    m_thread.event = &m_event;
    m_thread.handler.store(this);
    m_thread.priority = kThreadPriority;
    m_thread.name = kThreadName;
    m_thread.manager = m_threadManager;
    m_thread.period = kStartPeriodMs;
    m_thread.stopTimeoutMs = kThreadStopTimeoutMs;
    m_thread.Start();
    // The lock is still held, so the worker's first pass waits until the root device exists.
    ResetLocalDevices(true);
    m_started = true;
    return true;
}

void CVESKCore::Stop()
{
    {
        CVESKCoreLock frame(*this);
        // The handlers are dropped even when the worker is not running, so no callback reaches the
        // application after Stop.
        ClearHandlers();
        m_stHandler = nullptr;
        if (!IsThreadRunning())
            return;
        if (IsWorkerThread()) {
            // Joining itself would never end: the loop ends after this callback, and the
            // devices go in OnThreadStop, when no handler is on the worker's stack any more.
            m_stopDeferred = true;
            m_thread.RequestStop();
            return;
        }
    }
    // Called outside the frame; StopWorkerAndReset drops every hold this thread has by itself.
    StopWorkerAndReset();
}

void CVESKCore::StopWorkerAndReset()
{
    // The worker may be waiting for the lock: every hold of this thread goes while it is joined.
    const int holds = ReleaseLockCompletely();
    // Joined with no hold, so a worker blocked in EnterLock can finish its pass and end.
    m_thread.Stop();
    RetakeLock(holds);
    CVESKCoreLock frame(*this);
    // The core's own chains first, so that the sweep of the trash can frees nothing twice.
    DeleteAllTimers();
    ReleaseAllLists();
    ResetLocalDevices(false);
}

void CVESKCore::OnThreadStop()
{
    {
        CVESKCoreLock frame(*this);
        // Only a stop asked on the worker cleans up here; a stop from another thread has done this
        // in StopWorkerAndReset.
        if (m_stopDeferred) {
            m_stopDeferred = false;
            DeleteAllTimers();
            ReleaseAllLists();
            ResetLocalDevices(false);
        }
    }
    // A later thread may get the same id.
    m_workerThread.store(std::thread::id());
}

void CVESKCore::Destroy()
{
    // Deleting the core would destroy the thread object running this call.
    if (IsWorkerThread()) {
        std::fprintf(stderr, "VESK: Destroy called on the engine's own worker; refused\n");
        return;
    }
    // Runs while the link is still attached to the core.
    Disconnect();
    {
        CVESKCoreLock frame(*this);
        // The link outlives the core: it must not report to it any more.
        if (m_sender.link)
            m_sender.link->SetReceiver(nullptr);
        m_sender.link = nullptr;
    }
    // Stop takes and leaves the lock itself. Because Destroy is refused on the worker, Stop never
    // defers here.
    Stop();
    {
        CVESKCoreLock frame(*this);
        // Repeated because Stop returns before StopWorkerAndReset when the worker was not running;
        // both calls are safe to repeat.
        DeleteAllTimers();
        ReleaseAllLists();
    }
    // No hold may survive the core: the lock goes with it.
    ReleaseLockCompletely();
    delete this;
}

// ---- identity and versions -------------------------------------------------------------------

void CVESKCore::SetApplicationName(const ZVNS::UTF8String& name)
{
    CVESKCoreLock frame(*this);
    // For the name "Mixer": the text " [Mixer]" and the root device "Mixer's VESK".
    ZVNS::UTF8String text(" [");
    text.Append(name);
    text.Append("]");
    m_applicationNameText = text;
    ZVNS::UTF8String rootName(name);
    rootName.Append("'s VESK");
    RenameRootDevice(rootName);
}

ZVNS::UTF8String CVESKCore::GetApplicationNameText()
{
    CVESKCoreLock frame(*this);
    return m_applicationNameText;
}

void CVESKCore::SetGroups(uint32_t mask)
{
    CVESKCoreLock frame(*this);
    m_groupMask = mask;
    // Only an established connection redeclares the local devices with the new mask.
    if (m_connectionState == kConnectionEstablished)
        RedeclareLocalDevices();
}

uint32_t CVESKCore::GetGroups()
{
    CVESKCoreLock frame(*this);
    return m_groupMask;
}

ZVNS::UTF8String CVESKCore::GetVersionText()
{
    CVESKCoreLock frame(*this);
    ZVNS::UTF8String text("VESK: ");
    text.Append(ZVG::FormatProtocolVersion(kVersionNewest));
    text.Append(" ZUZ: ");
    const uint16_t manager = m_zuzProtocolVersion;
    // 0 (unknown) and 0xFFFF (information request outstanding) both fall outside the range and
    // print as "[newer(0)]" and "[newer(65535)]".
    if (manager >= 1 && manager <= kVersionNewest) {
        text.Append(ZVG::FormatProtocolVersion(manager));
    } else {
        text.Append("[newer(");
        text.AppendDecimal(manager);
        text.Append(")]");
    }
    return text;
}

void CVESKCore::GetProtocolVersions(uint16_t& own, uint16_t& manager)
{
    CVESKCoreLock frame(*this);
    own = kVersionNewest;
    manager = m_zuzProtocolVersion;
}

void CVESKCore::SetSTNotificationHandler(ZVVESK::IVESKSTNotificationHandler* handler)
{
    CVESKCoreLock frame(*this);
    m_stHandler = handler;
}

ZVVESK::IVESKSTNotificationHandler* CVESKCore::GetSTNotificationHandler()
{
    CVESKCoreLock frame(*this);
    return m_stHandler;
}

// A zero mask or bit 31 on either side matches anything; otherwise a shared bit is needed. 0x3 and
// 0x6 match through 0x2, while 0x1 and 0x2 do not.
bool CVESKCore::GroupsMatch(uint32_t a, uint32_t b)
{
    if (a == 0 || b == 0)
        return true;
    if ((a & kGroupsAll) || (b & kGroupsAll))
        return true;
    return (a & b) != 0;
}

// The top 4 bits are a class that must be equal, and the other 60 bits need a shared bit.
// 0x1000000000000003 matches 0x1000000000000002 but not 0x2000000000000002. A zero filter matches
// only a zero or all-ones entry.
bool CVESKCore::TypeFilterMatch(uint64_t filter, uint64_t entry)
{
    constexpr uint64_t kAll = ~uint64_t(0);
    constexpr uint64_t kClassMask = uint64_t(0xF) << 60;
    if (filter == 0 && entry == 0)
        return true;
    if (filter == kAll || entry == kAll)
        return true;
    return (filter & kClassMask) == (entry & kClassMask) && (filter & entry & ~kClassMask) != 0;
}

// ---- link state --------------------------------------------------------------------------------

void CVESKCore::OnLinkLost()
{
    // No lock is taken: the flag is set first, so the pass the event triggers finds it.
    m_linkLost.store(true);
    m_event.Set();
}

void CVESKCore::ApplyLinkLost()
{
    // The exchange consumes each report once. A report arriving while the connection is not
    // established is dropped.
    if (!m_linkLost.exchange(false))
        return;
    if (m_connectionState == kConnectionEstablished)
        m_connectionState = kConnectionLinkLost;
}

// ---- worker ------------------------------------------------------------------------------------

void CVESKCore::OnThreadStart()
{
    // IsWorkerThread compares against this id.
    m_workerThread.store(std::this_thread::get_id());
}

void CVESKCore::OnThreadTimeout()
{
    CVESKCoreLock frame(*this);
    ApplyLinkLost();
    WorkerTick(ZVG::GetMicroseconds(), ZVG::GetMilliseconds32());
}

void CVESKCore::OnThreadEvent()
{
    CVESKCoreLock frame(*this);
    m_event.StopMeasurement();
    RunEventPass();
}

void CVESKCore::RunEventPass()
{
    ApplyLinkLost();
    // Exactly kFramesPerPass taken means more frames may wait.
    if (ReceiveFrames() >= kFramesPerPass) {
        // Come back at once for the rest rather than hold the lock longer.
        m_event.Set();
    }
    m_flowControl.SendAcknowledgements();
    if (TakeFlushRequest())
        FlushDeviceOutputs();
    WorkerTick(ZVG::GetMicroseconds(), ZVG::GetMilliseconds32());
    ProcessTasks(ZVG::GetMilliseconds32());
}

void CVESKCore::ProcessTasks(uint32_t nowMs)
{
    CPerfScope timing(m_statistics.jobs[CEngineStatistics::kJobTaskManager]);
    m_taskManager.Process(nowMs);
}

void CVESKCore::WorkerTick(uint64_t nowUs, uint32_t nowMs)
{
    // The elapsed time is wrap-safe; a zero m_tickDelay from RequestTick makes the next pass tick
    // at once.
    if (ZVG::ElapsedMs32(nowMs, m_lastTickTime) < m_tickDelay)
        return;
    m_lastTickTime = nowMs;
    CPerfScope timing(m_statistics.workerTick);

    const uint64_t globalUs = ReadGlobalTime();
    // ProcessTimers answers the milliseconds until the next due timer, which seeds the next delay.
    uint32_t delay = ProcessTimers(nowUs, globalUs);
    ProcessGlobalTimer(nowMs, globalUs);
    RunDeviceSweep(nowMs);
    // While a device has more work, the delay is forced to 5 ms and the periodic jobs wait for a
    // quieter tick.
    if (RunDevicePass(nowMs))
        delay = kBusyTickDelayMs;
    else
        RunPeriodicJobs(nowMs);
    ProcessTasks(nowMs);

    // An answer of 250 ms becomes 40, and 0 becomes 1.
    if (delay > kMaxTickDelayMs)
        delay = kMaxTickDelayMs;
    if (delay < kMinTickDelayMs)
        delay = kMinTickDelayMs;
    m_tickDelay = delay;
    // Only the worker reads its period; a tick driven from another thread leaves it alone.
    if (IsWorkerThread())
        m_thread.period = delay;
}

void CVESKCore::RunPeriodicJobs(uint32_t nowMs)
{
    // Each job runs once strictly more than its period has passed since its last run; the times
    // start at 0.
    if (ZVG::ElapsedMs32(nowMs, m_jobTimes[kJob600]) > kLinkTickPeriodMs) {
        m_jobTimes[kJob600] = nowMs;
        if (m_sender.link)
            m_sender.link->Tick();
    }
    {
        CPerfScope timing(m_statistics.jobs[CEngineStatistics::kJobFlowControlAgeing]);
        m_flowControl.Age(nowMs);
    }
    if (m_connectionState == kConnectionEstablished) {
        if (ZVG::ElapsedMs32(nowMs, m_jobTimes[kJob700]) > kWatchPeriodMs) {
            m_jobTimes[kJob700] = nowMs;
            RunWatchSubscription();
            RunSnapshotCountdown();
        }
        if (ZVG::ElapsedMs32(nowMs, m_jobTimes[kJob900]) > kRemoteMaintenancePeriodMs) {
            m_jobTimes[kJob900] = nowMs;
            RunRemoteMaintenance(nowMs);
        }
    }
    AgeWatchers(nowMs);
    if (m_connectionState == kConnectionEstablished && m_networkChanged) {
        // The stable notice goes out once per change, because m_networkChanged is cleared only
        // when the state machine reaches stable.
        if (StepNetworkState()) {
            NotifyNetwork(kCNT_NetworkStable, ZVNS::Endpoint());
            m_networkChanged = false;
        }
    }
    CheckLearningExpiry(nowMs);
    RunWatchdog(nowMs);
    if (m_stHandler) {
        CPerfScope timing(m_statistics.jobs[CEngineStatistics::kJobSTHandler]);
        m_stHandler->OnPeriodic();
    }
    // Every 2 s, a lost link is taken down, and a connecting or lost connection tries again once 4
    // s have passed since the last Connect.
    if (ZVG::ElapsedMs32(nowMs, m_jobTimes[kJob2000]) > kConnectionCheckPeriodMs) {
        m_jobTimes[kJob2000] = nowMs;
        if (m_connectionState == kConnectionLinkLost) {
            HandleLinkLost();
        } else if (m_connectionState == kConnectionConnecting || m_connectionState == kConnectionLost) {
            if (ZVG::ElapsedMs32(nowMs, m_lastConnectTime) > kReconnectDelayMs)
                Connect();
        }
    }
}
