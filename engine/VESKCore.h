#pragma once
// One engine instance: the worker thread "VESK Thread", the engine lock "VESKCore", the task
// manager, the trash can of engine objects, the outgoing path to the message link and the flow
// control. Every public operation takes the engine lock for its whole run (the call frame), and
// application handlers are called with it held, on whichever thread runs engine code; a handler
// may call back into the engine (the lock is recursive).
//
// Services built in their own files (connection, dispatch, notifications, timers, watchdog,
// devices, lists, remote devices) keep their state in a part the core holds by pointer: each such
// file defines its part struct and the core's Build.../Free... and hook functions declared below.
#include <atomic>
#include <cstdint>
#include <thread>

#include "engine/EngineSender.h"
#include "engine/EngineStatistics.h"
#include "engine/FlowControl.h"
#include "engine/MessageLinkVESK.h"
#include "engine/VESKSTNotificationHandler.h"
#include "protocol/NamedEvent.h"
#include "protocol/NamedMutex.h"
#include "protocol/Task.h"
#include "protocol/TaskManager.h"
#include "protocol/Thread.h"
#include "protocol/TrashCan.h"
#include "protocol/UTF8String.h"
#include "protocol/ValueTypes.h"

namespace ZVG {
class CPacket;
class CThreadManager;
}
namespace ZVNS {
class IVESK_NotificationHandler;
class IVESK_SignalNotificationHandler;
class IVESK_WatcherNotificationHandler;
class IVESK_Timer_NotificationHandler;
class IVESK_GlobalTimer_NotificationHandler;
}
class CTimer;
class CVESKObject;
class CLocalDevice;

// Engine result codes shared by many operations.
constexpr int kVESKResultOK = 0;
constexpr int kVESKResultNotSent = 1; // not handed to the link, or no root local device
constexpr int kVESKResultTooManyDestinations = 23;
constexpr int kVESKResultBusy = 25; // a snapshot save or restore is running
constexpr int kVESKResultHeldBack = 30;

// Connection states with the network manager.
constexpr uint32_t kConnectionIdle = 0;
constexpr uint32_t kConnectionConnecting = 1;
constexpr uint32_t kConnectionEstablished = 2;
constexpr uint32_t kConnectionLinkLost = 3;
constexpr uint32_t kConnectionLost = 4;

class CVESKCore : public ZVG::IThreadNotificationHandler,
                  public ZVG::ITaskSender,
                  public ZVG::ILinkStateHandler {
public:
    static constexpr const char* kLockName = "VESKCore";
    static constexpr const char* kEventName = "VESKCore";
    static constexpr const char* kThreadName = "VESK Thread";
    static constexpr uint32_t kConstructionPeriodMs = 1000;
    static constexpr uint32_t kStartPeriodMs = 250;
    static constexpr uint8_t kThreadPriority = ZVG::kThreadPriorityTimeCritical;
    static constexpr uint32_t kThreadStopTimeoutMs = 9999;
    static constexpr uint32_t kInitialTickDelayMs = 50;
    static constexpr uint32_t kMaxTickDelayMs = 40;
    // A zero delay (overdue timer) would make the worker spin.
    static constexpr uint32_t kMinTickDelayMs = 1;
    static constexpr uint32_t kBusyTickDelayMs = 5;
    static constexpr uint32_t kFramesPerPass = 16;
    static constexpr uint32_t kInitialNetworkState = 5;
    static constexpr uint16_t kDeviceMajor = 1;
    // Periods of the tick's jobs.
    static constexpr uint32_t kLinkTickPeriodMs = 600;
    static constexpr uint32_t kWatchPeriodMs = 700;
    static constexpr uint32_t kRemoteMaintenancePeriodMs = 900;
    static constexpr uint32_t kConnectionCheckPeriodMs = 2000;
    static constexpr uint32_t kReconnectDelayMs = 4000;
    // Global learning mode etc. tell the handlers through this code.
    static constexpr uint32_t kCNT_NetworkStable = 4;
    static constexpr uint32_t kGroupsAll = 0x80000000u;
    static constexpr uint16_t kFirstListId = 1;

    // mode: carried in diagnostics, not interpreted. The thread manager lists the worker.
    CVESKCore(uint32_t mode, ZVG::CThreadManager* threadManager);
    ~CVESKCore() override;
    CVESKCore(const CVESKCore&) = delete;
    CVESKCore& operator=(const CVESKCore&) = delete;

    // ---- lifecycle ------------------------------------------------------------------------
    // Starts the worker and builds the root local device, once in the life of the core; always
    // true.
    bool Start();
    // Drops the handlers, stops the worker and removes every local device and engine object. The
    // engine lock is released completely while the worker is joined. Asked from a handler on the
    // worker itself, the worker ends after the current callback and the removal follows there.
    void Stop();
    // Disconnects, detaches the link, stops, releases timers and lists, and deletes the core.
    // Refused (nothing happens) on the worker itself, which cannot delete the thread it runs on.
    virtual void Destroy();

    // ---- call frame -----------------------------------------------------------------------
    void EnterLock();
    void LeaveLock();
    ZVG::CNamedMutex& GetLock() { return m_lock; }

    // ---- identity and versions --------------------------------------------------------------
    void SetApplicationName(const ZVNS::UTF8String& name);
    ZVNS::UTF8String GetApplicationNameText();
    void SetGroups(uint32_t mask);
    uint32_t GetGroups();
    ZVNS::UTF8String GetVersionText();
    void GetProtocolVersions(uint16_t& own, uint16_t& manager);
    void SetSTNotificationHandler(ZVVESK::IVESKSTNotificationHandler* handler);
    ZVVESK::IVESKSTNotificationHandler* GetSTNotificationHandler();

    static bool GroupsMatch(uint32_t a, uint32_t b);
    static bool TypeFilterMatch(uint64_t filter, uint64_t entry);

    // Next free list identifier from the counter (1..0xFFFF, wrapping to 1), skipping those
    // inUse(id) reports; 0 when every identifier is taken.
    template <class InUse>
    static uint16_t NextListId(uint16_t& counter, InUse inUse)
    {
        for (uint32_t tries = 0; tries < 0xFFFFu; ++tries) {
            const uint16_t id = counter == 0 ? kFirstListId : counter;
            counter = id == 0xFFFF ? kFirstListId : uint16_t(id + 1);
            if (!inUse(id))
                return id;
        }
        return 0;
    }

    // ---- outgoing path and message link ------------------------------------------------------
    void SetMessageLink(ZVG::IMessageLinkVESK* link);
    ZVG::IMessageLinkVESK* GetMessageLink() { return m_sender.link; }
    // With the core lock held: hands the frame to the link, or posts it back when every
    // destination is a local device of this core. True when the link accepted it.
    bool SendFrame(ZVG::CPacket& frame);
    // Takes up to 16 frames from the link and dispatches them (a frame whose header does not
    // parse is dropped and counted); answers how many it took, so 16 means more may wait.
    uint16_t ReceiveFrames();
    void SetFlowControlWindow(uint32_t window);
    CFlowControl& GetFlowControl() { return m_flowControl; }
    CEngineSender& GetSender() { return m_sender; }

    // ---- worker -------------------------------------------------------------------------------
    // The worker's periodic work; the core lock must be held. Public so tests can drive it.
    void WorkerTick(uint64_t nowUs, uint32_t nowMs);
    uint32_t GetTickDelay() const { return m_tickDelay; }
    // With the lock held: the next worker pass ticks at once instead of waiting out the current
    // delay (a timer was armed), and the worker is woken.
    void RequestTick()
    {
        m_tickDelay = 0;
        m_event.Set();
    }
    uint32_t GetThreadPeriod() const { return m_thread.period; }
    bool IsWorkerThread() const { return m_workerThread.load() == std::this_thread::get_id(); }
    bool IsStarted() const { return m_started; }
    bool IsThreadRunning() const { return m_thread.state.load() > ZVG::kThreadStateStopping; }

    // IThreadNotificationHandler
    void OnThreadStart() override;
    void OnThreadTimeout() override;
    void OnThreadEvent() override;
    void OnThreadStop() override;
    // ITaskSender
    bool SendTaskFrame(ZVG::CPacket& frame) override { return SendFrame(frame); }
    void WakeWorker() override { m_event.Set(); }
    // ILinkStateHandler: from any thread, without the core lock (a link thread must not wait for
    // the engine); the worker takes the connection down at its next pass.
    void OnLinkLost() override;

    // ---- state that the services share (read and written with the core lock held) ------------
    uint32_t GetMode() const { return m_mode; }
    ZVG::CThreadManager* GetThreadManager() const { return m_threadManager; }
    ZVG::CTaskManager& GetTaskManager() { return m_taskManager; }
    ZVG::CTrashCan& GetTrashCan() { return m_trashCan; }
    ZVG::CNamedEvent& GetEvent() { return m_event; }
    CEngineStatistics& GetStatistics() { return m_statistics; }
    uint32_t GetConnectionState() const { return m_connectionState; }
    void SetConnectionState(uint32_t state) { m_connectionState = state; }

    bool m_networkChanged = false;
    uint32_t m_networkState = kInitialNetworkState;
    uint16_t m_zuzProtocolVersion = 0; // 0 unknown, 0xFFFF while the info request is out
    uint32_t m_machineID = 0;
    ZVNS::UTF8String m_zuzName;
    uint32_t m_networkChangeTime = 0;
    uint32_t m_zuzValue = 0;
    uint16_t m_zuzValueWord = 0;
    uint32_t m_lastConnectTime = 0;
    uint32_t m_snapshotOperation = 0; // 0 none, 1 save, 2 restore
    bool m_snapshotAnnounce = false;
    uint8_t m_snapshotCountdown = 0;
    uint16_t m_deviceMajor = kDeviceMajor;
    uint16_t m_nextSelectorListId = kFirstListId;
    uint16_t m_nextIndexListId = kFirstListId;

    // ---- services built in their own files ---------------------------------------------------
    // Parts, defined by the files that own them. Build...Part runs in the constructor;
    // Free...Part in the destructor, after the tasks, timers and lists are gone and the trash can
    // has been emptied.
    struct DevicePart;
    struct TimerPart;
    struct NotificationPart;
    struct ListPart;
    struct RemoteDevicePart;
    struct WatchListPart;
    DevicePart* m_devices = nullptr;
    TimerPart* m_timers = nullptr;
    NotificationPart* m_notifications = nullptr;
    ListPart* m_lists = nullptr;
    RemoteDevicePart* m_remoteDevices = nullptr;
    WatchListPart* m_watchList = nullptr;

    // Connection to the network manager.
    int Connect();
    int Disconnect();
    void RedeclareLocalDevices();
    // Tick hooks of the connection: a lost link is taken down; one step of the network-state
    // machine (true when it reached the stable state); the end of global learning mode; the
    // device sweep and pass (true when a device has more work) and the output flush.
    void HandleLinkLost();
    bool StepNetworkState();
    void CheckLearningExpiry(uint32_t nowMs);
    void RunDeviceSweep(uint32_t nowMs);
    bool RunDevicePass(uint32_t nowMs);
    void FlushDeviceOutputs();

    // Incoming frame dispatch of one parsed frame.
    void DispatchFrame(ZVG::CPacket& frame);

    // Application notifications.
    void BuildNotificationPart();
    void FreeNotificationPart();
    void ClearHandlers(); // notification and watcher handlers, watch mask 0
    void AddNotificationHandler(ZVNS::IVESK_NotificationHandler* handler);
    void RemoveNotificationHandler(ZVNS::IVESK_NotificationHandler* handler);
    void AddSignalHandler(ZVNS::IVESK_SignalNotificationHandler* handler);
    void RemoveSignalHandler(ZVNS::IVESK_SignalNotificationHandler* handler);
    void SetWatcherHandler(uint16_t watchMask, ZVNS::IVESK_WatcherNotificationHandler* handler);
    void NotifyNetwork(uint32_t code, const ZVNS::Endpoint& endpoint);
    void RunWatchSubscription();

    // Timers and the global clock.
    void BuildTimerPart();
    void FreeTimerPart();
    uint64_t ReadGlobalTime();
    // Fires due timers; answers the ms until the next one is due.
    uint32_t ProcessTimers(uint64_t nowUs, uint64_t globalUs);
    void ProcessGlobalTimer(uint32_t nowMs, uint64_t globalUs);
    // Stops, unlinks and releases every timer and global-timer item; safe to repeat.
    void DeleteAllTimers();
    CTimer* CreateTimer(ZVNS::IVESK_Timer_NotificationHandler* handler);
    bool DeleteTimer(CVESKObject* object);
    void AddGlobalTimerHandler(uint16_t mask, ZVNS::IVESK_GlobalTimer_NotificationHandler* handler);
    void RemoveGlobalTimerHandler(ZVNS::IVESK_GlobalTimer_NotificationHandler* handler);
    uint64_t GetMicroseconds();
    uint64_t GetGlobalClockTime();
    uint8_t GetGlobalClockFlag();

    // Watchdog, warnings, footprint report.
    void RunWatchdog(uint32_t nowMs);
    void PrintFootprintReport();
    int PostWarning(const ZVNS::Endpoint& source, uint16_t code, uint16_t domain, const ZVNS::UTF8String& title,
                    const ZVNS::UTF8String& content);

    // Local devices.
    void BuildDevicePart();
    void FreeDevicePart();
    void ResetLocalDevices(bool createRoot);
    ZVNS::DeviceID GetRootDeviceID();
    bool HasLocalDevice(const ZVNS::DeviceID& device);
    // Flush flag set and the worker woken; TakeFlushRequest answers and clears the flag.
    void RequestFlush();
    bool TakeFlushRequest();
    void RenameRootDevice(const ZVNS::UTF8String& name);
    void DeleteLocalDevice(CVESKObject* object);

    // Lists, remote devices, watchers, snapshots.
    void BuildListParts();
    void FreeListParts();
    // Unlinks and releases every index and selector list; safe to repeat.
    void ReleaseAllLists();
    void RunRemoteMaintenance(uint32_t nowMs);
    void RunSnapshotCountdown();
    void AgeWatchers(uint32_t nowMs);

private:
    // Job times of the tick, by period.
    enum JobTime : uint32_t { kJob900 = 0, kJob2000, kJob600, kJob700, kJobTimeCount };

    // With the lock held: runs the periodic jobs that a busy device pass defers.
    void RunPeriodicJobs(uint32_t nowMs);
    void ProcessTasks(uint32_t nowMs);
    // Releases every hold this thread has on the lock; answers how many to take back.
    int ReleaseLockCompletely();
    void RetakeLock(int holds);
    void StopWorkerAndReset();
    // With the lock held: a lost link reported since the last pass ends an established connection.
    void ApplyLinkLost();

    // Declared in the order of construction.
    uint32_t m_mode;
    ZVG::CNamedMutex m_lock{kLockName};
    std::atomic<std::thread::id> m_lockOwner{};
    int m_lockHolds = 0; // holds of m_lockOwner; changed only by the owner
    ZVG::CThreadManager* m_threadManager;
    bool m_started = false;
    uint32_t m_lastTickTime = 0;
    uint32_t m_tickDelay = kInitialTickDelayMs;
    uint32_t m_jobTimes[kJobTimeCount] = {};
    ZVNS::UTF8String m_applicationNameText;
    uint32_t m_groupMask = 0;
    ZVVESK::IVESKSTNotificationHandler* m_stHandler = nullptr;
    uint32_t m_connectionState = kConnectionIdle;
    bool m_stopDeferred = false;
    std::atomic<bool> m_linkLost{false};
    std::atomic<std::thread::id> m_workerThread{};
    ZVG::CNamedEvent m_event{kEventName};
    ZVG::CTaskManager m_taskManager{this};
    CEngineSender m_sender{this};
    ZVG::CTrashCan m_trashCan;
    CEngineStatistics m_statistics{this};
    CFlowControl m_flowControl{this};
    uint64_t m_constructionUs = 0;
    // Last: it must stop before anything it calls into goes away.
    ZVG::CWin32Thread m_thread;
};

// Holds the core lock for a scope (the call frame).
class CVESKCoreLock {
public:
    explicit CVESKCoreLock(CVESKCore& core) : m_core(core) { m_core.EnterLock(); }
    ~CVESKCoreLock() { m_core.LeaveLock(); }
    CVESKCoreLock(const CVESKCoreLock&) = delete;
    CVESKCoreLock& operator=(const CVESKCoreLock&) = delete;

private:
    CVESKCore& m_core;
};
