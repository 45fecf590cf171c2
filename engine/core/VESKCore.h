#pragma once
// One engine instance: the worker thread "VESK Thread", the engine lock "VESKCore", the task
// manager, the trash can of engine objects, the outgoing path to the message link and the flow
// control. Every public operation takes the engine lock for its whole run (the call frame), and
// application handlers are called with it held, on whichever thread runs engine code; a handler
// may call back into the engine (the lock is recursive).
//
// Services built in their own files (connection, dispatch, notifications, timers, watchdog,
// devices) keep their state in a part the core holds by pointer: each such file defines its part
// struct and the core's Build.../Free... and hook functions declared below. The sections of the
// floors above the core (lists, remote devices, search, the service dispatcher, the table of local
// devices, the local devices' ports and services) are classes of their own there, owned by the core
// and reached through the interfaces of EngineSections.h; the operations below forward to them.
#include <atomic>
#include <cstdint>
#include <thread>

#include "engine/core/DeviceTable.h"
#include "engine/core/EngineSections.h"
#include "engine/core/EngineSender.h"
#include "engine/core/EngineStatistics.h"
#include "engine/core/FlowControl.h"
#include "engine/core/MessageLinkVESK.h"
#include "engine/core/VESKSTNotificationHandler.h"
#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/tasks/Task.h"
#include "protocol/tasks/TaskManager.h"
#include "protocol/runtime/Thread.h"
#include "protocol/runtime/TrashCan.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

namespace ZVG {
class CEventFrameReader;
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
class CDeviceManager;
class CRootDeviceInputHandler;
class RemoteDevice;
namespace ZVG {
class CZVMessage_SM_DeviceDeclarationXXX;
}
// Remote devices and device search (the block of that name in CVESKCore).
class CRemoteDeviceTable;
class CFindCursor;
namespace ZVG {
class CBaseTask;
}
namespace ZVNS {
class IRemoteDevice_NotificationHandler;
class IRemoteDevice_NotificationHandler2;
class IVESK_RemoteDevice_Find_AsyncReturnHandler;
}
// Index and selector lists, remote queries (the block of that name in CVESKCore).
class CIndexList;
class CSelectorItemList;
class CRemoteListReference;
namespace ZVNS {
class IIndexList_NotificationHandler;
class ISelectorItemList_NotificationHandler;
}

// Engine result codes shared by many operations.
enum [[nodiscard]] EVESKResult : int {
    kVESKResultOK = 0,
    kVESKResultNotSent = 1, // not handed to the link, or no root local device
    kVESKResultTooManyDestinations = 23,
    kVESKResultBusy = 25, // a snapshot save or restore is running
    kVESKResultHeldBack = 30,
};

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

    // mode: carried in diagnostics, not interpreted. The thread manager lists the worker. The maker
    // comes from the engine's top floor (kEngineSectionsMaker, engine/devices/EngineSectionsMaker.h).
    CVESKCore(uint32_t mode, ZVG::CThreadManager* threadManager, const CEngineSectionsMaker& maker);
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
    // Takes the lock only when no other thread holds it and the worker runs (never waits); then
    // the caller runs RunEventPass and LeaveLock. For a thread of the node that has just handed
    // frames to this engine and may take them in on its own, saving the wake of the worker.
    bool TryEnterLock();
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
    // The same with the frame's bytes already written: takes the caller's reference of `bytes`.
    bool SendFrameBytes(const ZVG::CPacket& frame, ZVG::CRefCountedBuffer* bytes);
    // Takes up to 16 frames from the link and dispatches them (a frame whose header does not
    // parse is dropped and counted); answers how many it took, so 16 means more may wait.
    uint16_t ReceiveFrames();
    void SetFlowControlWindow(uint32_t window);
    CFlowControl& GetFlowControl() { return m_flowControl; }
    CEngineSender& GetSender() { return m_sender; }

    // ---- worker -------------------------------------------------------------------------------
    // With the lock held: what the worker does when woken (frames from the link, flow-control
    // acknowledgements, flushes, due timers and tasks), on the calling thread.
    void RunEventPass();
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
    uint32_t GetGroupMask() const { return m_groupMask; }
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
    // Sections, defined by the files that own them. Build...Section runs in the constructor;
    // Free...Section in the destructor, after the tasks, timers and lists are gone and the trash can
    // has been emptied.
    struct DeviceSection;
    struct TimerSection;
    struct NotificationSection;
    DeviceSection* m_devices = nullptr;
    TimerSection* m_timers = nullptr;
    NotificationSection* m_notifications = nullptr;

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
    // The usual frame (application records for local inputs, of this core's groups) dispatched
    // straight from its bytes, as DispatchFrame would; false (nothing done) for every other
    // frame, malformed ones included, which the general parse then takes.
    bool DispatchEventFrame(const ZVG::CRefCountedBuffer& bytes);

    // Application notifications.
    void BuildNotificationSection();
    void FreeNotificationSection();
    void ClearHandlers(); // notification and watcher handlers, watch mask 0
    void AddNotificationHandler(ZVNS::IVESK_NotificationHandler* handler);
    void RemoveNotificationHandler(ZVNS::IVESK_NotificationHandler* handler);
    void AddSignalHandler(ZVNS::IVESK_SignalNotificationHandler* handler);
    void RemoveSignalHandler(ZVNS::IVESK_SignalNotificationHandler* handler);
    void SetWatcherHandler(uint16_t watchMask, ZVNS::IVESK_WatcherNotificationHandler* handler);
    // Takes the handler out (the watch mask stays); a handler that goes away before its core must.
    void RemoveWatcherHandler(ZVNS::IVESK_WatcherNotificationHandler* handler);
    void NotifyNetwork(uint32_t code, const ZVNS::Endpoint& endpoint);
    void RunWatchSubscription();

    // Timers and the global clock.
    void BuildTimerSection();
    void FreeTimerSection();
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
    void PrintFootprintReport()
    {
        if (m_printFootprint)
            m_printFootprint();
    }
    int PostWarning(const ZVNS::Endpoint& source, uint16_t code, uint16_t domain, const ZVNS::UTF8String& title,
                    const ZVNS::UTF8String& content);

    // Local devices.
    void BuildDeviceSection();
    void FreeDeviceSection();
    void ResetLocalDevices(bool createRoot);
    ZVNS::DeviceID GetRootDeviceID();
    bool HasLocalDevice(const ZVNS::DeviceID& device);
    // Flush flag set and the worker woken; TakeFlushRequest answers and clears the flag.
    void RequestFlush();
    bool TakeFlushRequest();
    void RenameRootDevice(const ZVNS::UTF8String& name);
    void DeleteLocalDevice(CVESKObject* object);

    // Lists, remote devices, watchers, snapshots.
    // Unlinks and releases every index and selector list; safe to repeat.
    void ReleaseAllLists()
    {
        if (m_sections.lists)
            m_sections.lists->ReleaseAll();
    }
    void RunRemoteMaintenance(uint32_t)
    {
        if (m_sections.remoteDevices)
            m_sections.remoteDevices->RunMaintenance();
    }
    void RunSnapshotCountdown();
    void AgeWatchers(uint32_t nowMs)
    {
        if (m_sections.services)
            m_sections.services->AgeWatchers(nowMs);
    }

    // ==== Connection to the network manager and declaration of the local devices ===============
    // (VESKCoreConnection.cpp.) With the core lock held unless an operation says it takes it.
    static constexpr uint32_t kNetworkStateChanged = 0;
    static constexpr uint32_t kNetworkStateDeclared = 1;
    static constexpr uint32_t kNetworkStateWaitRemote = 2;
    static constexpr uint32_t kNetworkStateAsking = 3;
    static constexpr uint32_t kNetworkStateAnswered = 4;
    static constexpr uint32_t kNetworkStateStable = 5;
    static constexpr uint32_t kNetworkChangeSettleMs = 500;   // state 0 -> 3
    static constexpr uint32_t kNetworkDeclaredSettleMs = 200; // state 1 -> 2
    // A lost information answer would keep the network unstable for good: ask again.
    static constexpr uint32_t kInfoRequestRetryMs = 2000;
    static constexpr uint16_t kZUZOldestCompatibleVersion = 0x1101;
    static constexpr uint32_t kDeclarationPauseMs = 3;
    static constexpr uint32_t kDisconnectPauseMs = 500;
    static constexpr uint32_t kLearningExpiryMs = 2000;
    static constexpr uint16_t kSignalGlobalLearning = 0x3030;
    static constexpr uint32_t kSweepPeriodMs = 32;
    static constexpr uint32_t kPassBusyIntervalMs = 5;
    static constexpr uint32_t kPassIdleIntervalMs = 100;
    static constexpr uint8_t kPendingChangeParameters = 0x02;
    // Device events of the declaration.
    static constexpr uint32_t kDeviceEventSerialChanged = 0;
    static constexpr uint32_t kDeviceEventRefusedFixed = 1; // duplicate-resolution answer 4
    static constexpr uint32_t kDeviceEventDeclared = 2;
    static constexpr uint32_t kDeviceEventDeclarationReset = 3;
    static constexpr uint32_t kDeviceEventRefused = 4;       // answer 3
    static constexpr uint32_t kDeviceEventRefusedOther = 5;  // answer 5
    // Duplicate-resolution answers.
    static constexpr uint16_t kDuplicateGranted = 1;
    static constexpr uint16_t kDuplicateNoMemory = 2;

    // Takes the lock. Sends an LM_SetFitness frame to the network manager.
    void SetFitness(uint8_t value);
    void OnConnectionEstablished();
    void OnConnectionLost();
    void MarkNetworkChanged();
    void OnNetworkModified(bool notify);
    // value: the 6 bytes of the answer.
    void OnGetZUZInfoReply(uint16_t version, const ZVNS::UTF8String& name, const uint8_t* value);
    void ApplyNetworkGroups(uint32_t mask);
    bool IsInfoRequestOutstanding() const { return m_infoRequestOutstanding; }
    // Answers of the network manager about this core's devices.
    void OnDuplicateResolutionReply(const ZVNS::DeviceID& sent, const ZVNS::DeviceID& granted, uint16_t result);
    void OnLocalIdentityChanged(const ZVNS::DeviceID& previous, const ZVNS::DeviceID& identity);
    void OnDeviceLostOrNotFound(uint16_t kind, const ZVNS::DeviceID& device);
    static uint32_t LostReason(uint16_t kind);
    void SetGlobalLearning(bool on, const ZVNS::Endpoint& endpoint);
    // Declaration passes over the local devices.
    void DeclareAll();
    void RedeclareAll();
    void DeclareSubDevices(CLocalDevice* top);
    void ApplyIdentity(const ZVNS::DeviceID& previous, const ZVNS::DeviceID& identity, bool granted);
    void ResetAllDeclarations();
    void ResetSubDeclarations(const ZVNS::DeviceID& top);
    bool AnyDeviceDeclaring();
    // Declaration steps of one device.
    uint32_t GetDeclarationState(const CLocalDevice* device) const;
    void SetDeclarationState(CLocalDevice* device, uint32_t state, uint32_t event);
    void StartDeclaration(CLocalDevice* device);
    void MarkDeclared(CLocalDevice* device, bool serialChanged);
    void SendDeclaration(CLocalDevice* device, bool serialChanged);
    void SendModified(CLocalDevice* device);
    // The pauses taken with the lock held (after a disconnection, between declarations); null
    // sleeps for real. Tests put in one that does not wait.
    using PauseFunction = void (*)(uint32_t ms);
    void SetPauseFunction(PauseFunction pause) { m_pause = pause; }
    void Pause(uint32_t ms);
    // Receivers of the local devices and the remote-device table. Virtual so that tests can watch
    // the calls.
    virtual bool HasPendingRemoteWork()
    {
        return m_sections.remoteDevices && m_sections.remoteDevices->HasPendingWork();
    }
    virtual void RecomputeAggregates(CLocalDevice* device);
    virtual void ResetPeerTables(CLocalDevice* device);
    virtual bool TickLocalDevice(CLocalDevice* device, uint32_t nowMs); // true: more work
    virtual void FlushLocalDeviceInputs(CLocalDevice* device);
    virtual void FlushLocalDeviceOutputs(CLocalDevice* device);
    // Each output of the device tells its handlers whether it can send now (when that changed).
    virtual void UpdateLocalDeviceOutputsReady(CLocalDevice* device);
    virtual void MarkRemoteDevicesForCheck()
    {
        if (m_sections.remoteDevices)
            m_sections.remoteDevices->MarkAllForCheck();
    }
    // Re-keys the device to the serial the network manager granted; false when it cannot.
    virtual bool ChangeLocalSerial(CLocalDevice* device, uint32_t serial);
    // Clears the device's pending-change bits of `mask`; true when any was set.
    virtual bool TakePendingChanges(CLocalDevice* device, uint8_t mask);

    bool m_infoRequestOutstanding = false; // the information request waits for its answer
    uint32_t m_infoRequestTime = 0;
    PauseFunction m_pause = nullptr;
    // Declaration states of the local devices, by device (entries leave with their device).
    std::map<const CVESKObject*, uint32_t> m_declarationStates;
    // ==== end of the connection block ===========================================================

    // ==== Incoming frame dispatch ==============================================================
    // (VESKCoreDispatch.cpp.) With the core lock held.
    static constexpr uint8_t kAppNumberMask = 0x3F;
    static constexpr uint8_t kAppLastParameterNumber = 6;
    static constexpr uint8_t kAppNumberDiagnostics = 7;
    static constexpr uint8_t kAppNumberMessage = 8;
    static constexpr uint8_t kAppNumberSourceMessage = 9;

    void DispatchServiceMessage(ZVG::CPacket& frame, ZVG::CZVMessage_Generic* message);
    void DispatchApplicationMessage(ZVG::CPacket& frame, ZVG::CZVMessage_Generic* message);
    void DispatchLinkManagerMessage(ZVG::CPacket& frame, ZVG::CZVMessage_Generic* message);
    void DispatchParameterFrame(ZVG::CPacket& frame);
    // Local device of an endpoint (with one reference for the caller), or none.
    CLocalDevice* TakeLocalDevice(const ZVNS::DeviceID& device);
    // Receivers of the other services. Virtual so that tests can watch the routing.
    virtual void DeliverParameterMessage(CLocalDevice* device, ZVG::CPacket& frame, uint16_t port);
    virtual void DeliverToInputs(CLocalDevice* device, ZVG::CPacket& frame, uint16_t port);
    // Both of the above for a frame read straight from its bytes (recording: DeliverToInputs).
    virtual void DeliverEventFrame(CLocalDevice* device, const ZVG::CEventFrameReader& frame, uint16_t port,
                                   bool recording);
    virtual void DispatchServiceTask(CLocalDevice* device, ZVG::CZVMessage_Generic* message,
                                     const ZVNS::Endpoint& source);
    virtual void StartBroadcastServiceTask(CLocalDevice* device, ZVG::CZVMessage_Generic* message,
                                           const ZVNS::Endpoint& source);
    virtual void OnServiceMessage(CLocalDevice* device, const ZVNS::Endpoint& destination,
                                  const ZVNS::Endpoint& source, ZVG::CZVMessage_Generic* message);
    virtual bool RegisterWatcher(const ZVNS::Endpoint& source, uint16_t watchMask);
    virtual void MarkDevicesForWatchers();
    virtual void MarkPeerReachable(const ZVNS::DeviceID& device, bool force);
    // Every local device probes the device again; `lost` (it left the network) also expires the
    // inputs' sources from it. A modified declaration is no loss: the device still sends, and its
    // sources stay until they fall silent.
    virtual void MarkPeerForProbe(const ZVNS::DeviceID& device, bool lost);
    virtual void RemoteDevicesMarkReachable(const ZVNS::DeviceID& device)
    {
        if (m_sections.remoteDevices)
            m_sections.remoteDevices->MarkReachable(device);
    }
    virtual void RemoteDevicesMarkUnreachable(const ZVNS::DeviceID& device)
    {
        if (m_sections.remoteDevices)
            m_sections.remoteDevices->MarkUnreachable(device);
    }
    virtual void RemoteDevicesUpdateFromDeclaration(ZVG::CZVMessage_Generic* declaration)
    {
        if (m_sections.remoteDevices)
            m_sections.remoteDevices->UpdateFromDeclaration(declaration);
    }
    virtual void RemoteDevicesIdentityChanged(const ZVNS::DeviceID& previous, const ZVNS::DeviceID& identity)
    {
        if (m_sections.remoteDevices)
            m_sections.remoteDevices->IdentityChanged(previous, identity);
    }
    virtual void OnDiagnosticsMessage(ZVG::CPacket& frame, ZVG::CZVMessage_Generic* message);
    virtual void DeliverApplicationMessage(ZVG::CPacket& frame, ZVG::CZVMessage_Generic* message, uint8_t number);

    uint64_t m_framesOtherGroup = 0; // dropped by the group filter
    uint64_t m_framesUndecoded = 0;  // messages did not decode
    // ==== end of the dispatch block ============================================================

    // ==== Application messages and the diagnostics answer ======================================
    // (AppDiagnostics.cpp.) With the core lock held, on the worker.
    // Rebuilds a received diagnostics record, copies the frame's source into it and answers it.
    void ReceiveDiagnostics(ZVG::CPacket& frame, ZVG::CZVMessage_Generic* message);
    // A request (kind word below 0x10) is answered to its source's device; an answer goes to the
    // diagnostics query waiting for its transaction id.
    void AnswerDiagnostics(class CAppDiagnosticsMessage* message);
    // Take the lock. New application messages with their content set (AppMessage.cpp); none when
    // memory runs out. Type 1: relative with clamping, 2: relative with wrap-around, else absolute.
    static constexpr uint32_t kAppValueTypeClamp = 1;
    static constexpr uint32_t kAppValueTypeWrap = 2;
    class AppDataTransferMessage* CreateAppDataTransferMessage(uint16_t flags);
    class AppSelectorMessage* CreateSelectorMessage(uint16_t number, uint16_t item, uint16_t value, uint32_t type);
    class AppModifierMessage* CreateModifierMessage(uint16_t number, uint16_t item, const ZVNS::Value& value,
                                                    uint32_t type);
    // ==== end of the application-message block =================================================

    // ==== Local devices and application notifications ==========================================
    // (VESKCoreDevices.cpp, VESKCoreNotifications.cpp.)
    // The core's device table; the device manager behind it for the floors that know its class
    // (DeviceManager.h).
    IDeviceTable* GetDeviceTable() const;
    CDeviceManager* GetDeviceManager();
    LocalDeviceFactory GetLocalDeviceFactory(uint16_t kind) const
    {
        return m_sections.factoryOfKind ? m_sections.factoryOfKind(kind) : nullptr;
    }
    // The root-device input handler's own class (RootDeviceInputHandler.h), for the floors that
    // know it; the core itself reaches the handler through GetRootHandler.
    CRootDeviceInputHandler* GetRootDeviceInputHandler();
    IRootDeviceInputHandler* GetRootHandler();
    // Take the lock. New top-level devices of each kind, with device flags 1 when the option bit
    // is given; none when the identity cannot be made free or the kind cannot be built.
    CLocalDevice* CreateLocalDevice(uint16_t minor, uint32_t serial, uint32_t identityPolicy, bool option,
                                    uint32_t options, const ZVNS::UTF8String& name);
    CLocalDevice* CreateMIDI2ZVLocalDevice(uint16_t minor, uint32_t serial, uint32_t identityPolicy, bool option,
                                           uint32_t options, const ZVNS::UTF8String& name);
    CLocalDevice* CreateZV2MIDILocalDevice(uint16_t minor, uint32_t serial, uint32_t identityPolicy, bool option,
                                           uint32_t options, const ZVNS::UTF8String& name);
    CLocalDevice* CreateHybridMIDILocalDevice(uint16_t minor, uint32_t serial, uint32_t identityPolicy, bool option,
                                              uint32_t options, const ZVNS::UTF8String& name);
    CLocalDevice* CreateSharedDisplayLocalDevice(uint16_t minor, uint32_t serial, uint32_t identityPolicy,
                                                 bool option, uint32_t options, const ZVNS::UTF8String& name);
    CLocalDevice* CreateSharedDisplayClientLocalDevice(uint16_t minor, uint32_t serial, uint32_t identityPolicy,
                                                       bool option, uint32_t options, const ZVNS::UTF8String& name);
    CLocalDevice* CreateLocalDeviceOfKind(uint16_t kind, uint16_t minor, uint32_t serial, uint32_t identityPolicy,
                                          bool option, uint32_t options, const ZVNS::UTF8String& name);

    static constexpr uint16_t kWatchSubscriptionSignal = 0x2203;
    // Watcher notices 0..5: destinations, sources, output destinations, the two smart-connect
    // forms, application property. Each reaches the watcher handlers only when the watch mask has
    // its bit.
    static constexpr uint32_t kWatcherNoticeCount = 6;
    // The watch-mask bit that selects each notice.
    static constexpr uint16_t kWatcherNoticeMaskBits[kWatcherNoticeCount] = {0x01, 0x02, 0x04, 0x08, 0x08, 0x10};
    uint16_t GetWatchMask();
    // Root local devices of cores (major 1, minor 1) are not reported to the applications, unless
    // the report-all-devices flag is set (a program that shows every device, such as the manager,
    // sets it right after creating its core).
    static bool IsSuppressedIdentity(const ZVNS::DeviceID& device);
    bool IsReportedIdentity(const ZVNS::DeviceID& device) const
    {
        return m_reportAllDevices != 0 || !IsSuppressedIdentity(device);
    }
    uint8_t m_reportAllDevices = 0;
    // With the lock held: OnDeviceDeclaration on every handler.
    void NotifyDeviceDeclaration(uint32_t code, RemoteDevice* device);
    // Take the lock. Remote devices declared, gone or renamed, warnings received, and watcher
    // notices, passed on to the applications.
    void OnDeviceDeclared(uint32_t code, const ZVG::CZVMessage_SM_DeviceDeclarationXXX& declaration);
    void OnDeviceDisappeared(const ZVNS::DeviceID& device, uint32_t reason);
    void OnDeviceIdentityChanged(const ZVNS::DeviceID& previous, const ZVNS::DeviceID& device);
    void OnWarningReceived(const ZVNS::Endpoint& source, uint16_t code, uint16_t domain, const ZVNS::UTF8String& title,
                           const ZVNS::UTF8String& content);
    void NotifyWatchers(uint32_t notice, const ZVNS::DeviceID& sender, uint32_t value);
    // Receivers of the remote-device table; until it is built they do nothing (VESKCoreNotifications.cpp).
    // Virtual so that tests can watch the calls.
    // The proxy of the declared device, found or created and exactly identified, with one
    // reference for the caller; none when there is none.
    virtual RemoteDevice* TakeRemoteDeviceForDeclaration(const ZVG::CZVMessage_SM_DeviceDeclarationXXX& declaration)
    {
        return m_sections.remoteDevices ? m_sections.remoteDevices->TakeForDeclaration(declaration) : nullptr;
    }
    virtual void ReleaseRemoteDevice(RemoteDevice* device)
    {
        if (m_sections.remoteDevices)
            m_sections.remoteDevices->Release(device);
    }
    // Proxies with that major and minor are checked for presence again.
    virtual void RemoteDevicesMarkForCheck(uint16_t major, uint16_t minor)
    {
        if (m_sections.remoteDevices)
            m_sections.remoteDevices->MarkForCheck(major, minor);
    }
    // ==== end of the local-device and notification block ======================================

    // ==== Outputs ================================================================================
    // (Output.cpp, OutputSending.cpp.) Announces of the outputs of this core go out at least 2 ms
    // apart; the earliest time (µs) the next one may go.
    uint64_t m_nextOutputAnnounceUs = 0;
    // ==== end of the outputs block ===============================================================

    // ==== Local-device ports =======================================================================
    // Work a local device's periodic steps and reachability reactions hand to its ports (the port
    // section). Virtual so that tests can watch the calls. Core lock held.
    virtual uint32_t CombinedOutputFlags(CLocalDevice* device); // outputs without class 0x10000
    virtual uint32_t CombinedInputFlags(CLocalDevice* device);
    // Destinations and recording destinations of the outputs without class 0x1000000 or 0x10000;
    // sources of the inputs without class 0x10000.
    virtual uint16_t TotalOutputDestinations(CLocalDevice* device);
    virtual uint16_t TotalInputSources(CLocalDevice* device);
    virtual void SweepOutputs(CLocalDevice* device); // index order
    virtual void SweepInputs(CLocalDevice* device);
    virtual void SweepPipes(CLocalDevice* device);
    // Outputs whose controller-change mark is set clear it and send notice 3 with their index
    // (CLocalDevice::SendChangeNotice).
    virtual void ReportOutputControllerChanges(CLocalDevice* device);
    // Outputs and pipes: the peer device became reachable (announce: present themselves again) or
    // is probed again; inputs: expire the sources of the device.
    virtual void PortsDeviceReachable(CLocalDevice* device, const ZVNS::DeviceID& peer, bool announce);
    virtual void PortsDeviceProbing(CLocalDevice* device, const ZVNS::DeviceID& peer);
    virtual void InputsExpireDevice(CLocalDevice* device, const ZVNS::DeviceID& peer);
    // A remote device took a new serial: outputs and pipes of every local device re-address their
    // destinations to it and announce themselves again.
    void PortsIdentityChanged(const ZVNS::DeviceID& previous, const ZVNS::DeviceID& identity);
    // The core's watch list receives a device's change notice.
    virtual void SendCoreChangeNotice(CLocalDevice* device, uint32_t notice, uint16_t p1, uint16_t p2);
    // Learn mode of the device's controller and the smart-connect countdown (periodic step 2).
    virtual void RefreshDeviceLearning(CLocalDevice* device);
    // ==== end of the local-device port block =======================================================

    // ==== Parameters, controllers and learn mode ==================================================
    // (Parameter.cpp, ParameterAnswers.cpp, Controller.cpp.) Core lock held.
    // The smart-connect countdown of the device's 550 ms step; RefreshDeviceLearning calls it after
    // the learn keep-alive (the service section).
    virtual void RunSmartConnectCountdown(CLocalDevice* device);
    // ==== end of the parameter and controller block ===============================================

    // ==== Remote-device proxies and device search =================================================
    // (The remote-device section and the search section; VESKCoreServices.cpp forwards the search.)
    // The table of proxies, made on first use and let go when its last proxy leaves. Lock held.
    CRemoteDeviceTable* GetRemoteDeviceTable()
    {
        return m_sections.remoteDevices ? m_sections.remoteDevices->GetTable() : nullptr;
    }
    CRemoteDeviceTable* PeekRemoteDeviceTable()
    {
        return m_sections.remoteDevices ? m_sections.remoteDevices->PeekTable() : nullptr;
    }
    void FreeRemoteDeviceTableIfEmpty()
    {
        if (m_sections.remoteDevices)
            m_sections.remoteDevices->FreeTableIfEmpty();
    }
    // Take the lock. Each answers a proxy with one reference for the caller, or none.
    // A known identified proxy is answered at once and the handler hears on the next task tick;
    // otherwise a new proxy is answered and the handler hears when its identity query ends.
    RemoteDevice* GetRemoteDevice(const ZVNS::DeviceID& device, ZVNS::IRemoteDevice_NotificationHandler* handler)
    {
        return m_sections.remoteDevices ? m_sections.remoteDevices->GetRemoteDevice(device, handler) : nullptr;
    }
    // Always a new proxy for the endpoint's device, identified for the port as an output or input.
    RemoteDevice* GetRemoteDeviceForEndpoint(const ZVNS::Endpoint& endpoint, bool output,
                                             ZVNS::IRemoteDevice_NotificationHandler2* handler)
    {
        return m_sections.remoteDevices ? m_sections.remoteDevices->GetRemoteDeviceForEndpoint(endpoint, output, handler)
                                        : nullptr;
    }
    // The proxy of one of this core's local devices.
    RemoteDevice* GetRemoteDeviceOfObject(CLocalDevice* device)
    {
        return m_sections.remoteDevices ? m_sections.remoteDevices->GetRemoteDeviceOfObject(device) : nullptr;
    }

    // Device search. Connected: a search task is started and answered (the request handle); the
    // result reaches the handler later. Otherwise the local devices are searched at once, the
    // handler is called inside the call and the answer is null.
    static constexpr uint8_t kFindOptionAnyScope = 0x04;
    static constexpr int kFindMaskCount = IRemoteSearchSection::kFindMaskCount;
    virtual ZVG::CRequestHandle FindFirstDevice(uint8_t options, const ZVNS::DeviceID& scope,
                                            const uint32_t (&masks)[kFindMaskCount], uint32_t extraFilter,
                                            uint16_t majorFilter, uint16_t minorFilter, uint32_t serialMin,
                                            uint32_t serialMax, uint16_t subIndexMin, uint16_t subIndexMax,
                                            ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                                            uint32_t userValue);
    virtual ZVG::CRequestHandle FindFirstDeviceByMasks(uint8_t options, const ZVNS::DeviceID& scope,
                                                   const uint32_t (&masks)[kFindMaskCount],
                                                   ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                                                   uint32_t userValue);
    virtual ZVG::CRequestHandle FindFirstDeviceByFlags(const ZVNS::DeviceID& scope, uint32_t include, uint32_t exclude,
                                                   ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                                                   uint32_t userValue);
    virtual ZVG::CRequestHandle FindPreviousDevice(CFindCursor* cursor,
                                               ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                                               uint32_t userValue);
    virtual ZVG::CRequestHandle FindNextDevice(CFindCursor* cursor,
                                           ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                                           uint32_t userValue);
    // ==== end of the remote-device block ==========================================================

    // ==== Index and selector lists, remote queries ===============================================
    // (ListSection.cpp, IndexSelectorLists.cpp, RemoteQuery.cpp.)
    // Take the lock. A new list with a fresh id at the head of the core's linked list of its kind,
    // registered in the trash can, with one reference for the caller; none when memory or
    // registration fails. The table of CreateSelectorItemListFromTexts is not copied.
    CIndexList* CreateIndexList(uint16_t itemCount, ZVNS::IIndexList_NotificationHandler* handler)
    {
        return m_sections.lists ? m_sections.lists->CreateIndexList(itemCount, handler) : nullptr;
    }
    CSelectorItemList* CreateSelectorItemList(uint16_t itemCount, ZVNS::ISelectorItemList_NotificationHandler* handler)
    {
        return m_sections.lists ? m_sections.lists->CreateSelectorItemList(itemCount, handler) : nullptr;
    }
    CSelectorItemList* CreateSelectorItemListFromTexts(uint16_t itemCount, const ZVNS::SelectorItem* items)
    {
        return m_sections.lists ? m_sections.lists->CreateSelectorItemListFromTexts(itemCount, items) : nullptr;
    }
    // Unlinks the list and empties it (holders keep an empty list); true when it was linked.
    bool DeleteIndexList(CIndexList* list) { return m_sections.lists && m_sections.lists->DeleteIndexList(list); }
    bool DeleteSelectorItemList(CSelectorItemList* list)
    {
        return m_sections.lists && m_sections.lists->DeleteSelectorItemList(list);
    }
    // The first linked list of that id, without a reference (lock held by the caller), or none.
    CIndexList* FindIndexList(uint16_t id) { return m_sections.lists ? m_sections.lists->FindIndexList(id) : nullptr; }
    CSelectorItemList* FindSelectorItemList(uint16_t id)
    {
        return m_sections.lists ? m_sections.lists->FindSelectorItemList(id) : nullptr;
    }
    // The one reference object for (device, kind, id), with a reference for the caller; made when
    // none exists; none for the null device or when memory or registration fails.
    CRemoteListReference* GetListReference(const ZVNS::DeviceID& device, uint16_t listKind, uint16_t listId)
    {
        return m_sections.lists ? m_sections.lists->GetListReference(device, listKind, listId) : nullptr;
    }
    // A handler-backed list changed: the device's inputs that use it announce it (the port
    // section). Virtual so that tests can watch the calls. Core lock held.
    virtual void NotifyInputsListChanged(CLocalDevice* device, CSelectorItemList* list, uint16_t item);
    virtual void NotifyInputsIndexListChanged(CLocalDevice* device, CIndexList* list);

    // Take the lock. Whether the task manager still lists the request; a listed request is
    // aborted, so its handler hears the failure form before CancelRequest returns (true).
    // A handle whose task has ended is neither pending nor cancelled, even when a newer request's
    // task has taken its memory.
    bool IsRequestPending(const ZVG::CRequestHandle& request);
    bool CancelRequest(const ZVG::CRequestHandle& request);
    // (PassSignalToQueries, declared with the service dispatcher, is carried out by the search
    // section: the first unfinished signal query in task order that expects the code and sender,
    // and p0 where it must match, takes the signal.)
    // The proxy a detailed destination query makes for the destination it found, with the identity
    // query for the endpoint as an input started (GetRemoteDeviceForEndpoint); none when it cannot
    // start. Virtual so that tests can refuse it.
    virtual RemoteDevice* StartDestinationProxy(const ZVNS::Endpoint& endpoint,
                                                ZVNS::IRemoteDevice_NotificationHandler2* handler);
    // ==== end of the list and query block ========================================================

    // ==== Signals, recording control, snapshot announcements and answers, smart connect ==========
    // (Signals.cpp, SnapshotTasks.cpp, SmartConnect.cpp.) Public operations take the lock; the
    // receivers run with it held.
    static constexpr uint16_t kSignalSnapshotSaveEnded = 0x2050;
    static constexpr uint16_t kSignalSnapshotSaveRunning = 0x2051;
    static constexpr uint16_t kSignalSnapshotRestoreEnded = 0x2052;
    static constexpr uint16_t kSignalSnapshotRestoreRunning = 0x2053;
    static constexpr uint32_t kSnapshotNone = 0;
    static constexpr uint32_t kSnapshotSave = 1;
    static constexpr uint32_t kSnapshotRestore = 2;
    // Announcement periods (700 ms each) a running operation outlives its last announcement.
    static constexpr uint8_t kSnapshotCountdownPeriods = 2;
    static constexpr uint16_t kRecordingStartAll = 1;
    static constexpr uint16_t kRecordingStopAll = 2;
    static constexpr uint16_t kRecordingStartOutput = 5;
    static constexpr uint16_t kRecordingStopOutput = 6;

    // From the root local device: 20 when the code lacks its form bit (0x2000 broadcast, 0x1000
    // targeted), 1 when not sent or there is no root device, else 0.
    int SendSignal(uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3, const ZVNS::UTF8String& text,
                   const ZVNS::Endpoint& endpoint);
    int SendSignalToDevice(const ZVNS::DeviceID& target, uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2,
                           uint16_t p3, const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint);
    // Recording of other devices' outputs: 0 when the frame went to the link, else 1.
    EVESKResult StartRecordingAll();
    EVESKResult StopRecordingAll();
    EVESKResult StartRecordingOnDevice(const ZVNS::DeviceID& device);
    EVESKResult StopRecordingOnDevice(const ZVNS::DeviceID& device);
    EVESKResult StartRecordingOnOutput(const ZVNS::DeviceID& device, uint16_t output);
    EVESKResult StopRecordingOnOutput(const ZVNS::DeviceID& device, uint16_t output);
    // 25 while an operation runs (whoever started it); 1, with nothing announced, when the
    // announcement could not be sent; else 0 and the announcement repeats until
    // EndSnapshotOperation.
    EVESKResult BeginSnapshotSave();
    EVESKResult BeginSnapshotRestore();
    void EndSnapshotOperation();
    // The announcements as the root device receives them (operation kSnapshotSave or
    // kSnapshotRestore).
    void OnSnapshotRunning(uint32_t operation);
    void OnSnapshotComplete(uint32_t operation);
    // The root device's signals 0x2050 to 0x2053 mapped onto the two above; other codes: nothing.
    void OnSnapshotSignal(uint16_t code);

    // Service dispatcher entry for a setup-data collect or restore request addressed to the
    // device (also once per device for a request to every device): starts the answering task.
    // False, with nothing done, when the message is neither request. `source`: the asking side.
    bool AnswerSnapshotRequest(CLocalDevice* device, ZVG::CZVMessage_Generic* message, const ZVNS::Endpoint& source);
    // Signal 0x5208 to the device: starts the connected-devices answer to the sender (walk mode p0).
    void AnswerConnectedDevicesQuery(CLocalDevice* device, const ZVNS::DeviceID& asking, uint32_t walkMode);
    // The device's setup-data service: true when it has answered the task (by its transaction
    // id) or will.
    virtual bool CollectSetupDataChunk(CLocalDevice* device, uint16_t maximum, uint32_t taskId, uint8_t mode,
                                       uint32_t context, uint32_t offset);
    virtual bool RestoreSetupDataChunk(CLocalDevice* device, uint32_t offset, uint32_t taskId, uint8_t mode,
                                       uint32_t context, uint16_t length, bool last, const uint8_t* data);

    // Smart connect: a received step (control codes 96 to 103) for the device's exchange. The
    // exchange's countdown is RunSmartConnectCountdown (declared with the controllers, which run
    // it from the device's 550 ms learn step; the service section runs it).
    void ReceiveSmartConnectStep(CLocalDevice* device, class CAppInternalControlMessage& step);
    // The device's exchange, made on first use; none when memory runs out (Find: none yet).
    class SmartConnect* GetSmartConnect(CLocalDevice* device);
    class SmartConnect* FindSmartConnect(const CLocalDevice* device);
    struct SmartConnectSection;
    SmartConnectSection* m_smartConnects = nullptr; // freed when its last exchange goes
    // ==== end of the signals, snapshot and smart-connect block ===================================

    // ==== Local-device service dispatcher, watchers and device-information answers ================
    // (The service section, forwarded by VESKCoreServices.cpp; TaskProcessSMGetDeviceInfo.cpp.) Core
    // lock held, on the thread that runs the incoming dispatch.
    static constexpr uint16_t kSignalWatchDevice = 0x1203;
    static constexpr uint16_t kSignalChangeNotice = 0x9204;
    static constexpr uint16_t kDefaultWatchMask = 5; // a registration with mask 0
    static constexpr uint32_t kWatchListAgeingPeriodMs = 2000;
    // Device events of the network's generic change.
    static constexpr uint32_t kDeviceEventNameSetByNetwork = 6;
    static constexpr uint32_t kDeviceEventIdentityPolicyChanged = 7;
    // The core's watch list: the peers that registered for every local device (signal 0x2203).
    CSourceCollection& GetWatchList() { return m_sections.services->GetWatchList(); }
    // A signal addressed to this engine's root device: change notices go to the watcher handlers,
    // other signals to the waiting signal queries, then to the signal handlers.
    void OnRootDeviceSignal(const ZVNS::DeviceID& sender, uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2,
                            uint16_t p3, const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint);
    // The network gives the device a new serial: refused (false, nothing changed) when the device
    // or one of its sub-devices would take an identity another local device holds; otherwise the
    // device and all its sub-devices are re-keyed and declared again.
    bool ChangeSerialFromNetwork(CLocalDevice* device, uint32_t serial);

    // Receivers of the services that answer through this one (parameters, controllers and learn,
    // lists, setup data, pipes, smart connect, remote queries and proxies), each defined by its
    // service. Virtual so that tests can stand in for them.
    // Lookups for a device-information answer: true when the item was found and the lookup has
    // completed the task or will; the request's values are in the task.
    virtual bool AnswerParameterInfo(class Input* input, class CTaskProcessSMGetDeviceInfo* task, uint32_t mode);
    virtual bool AnswerControllerInfo(class Output* output, class CTaskProcessSMGetDeviceInfo* task, uint32_t mode);
    virtual bool AnswerParameterValueEntry(CLocalDevice* device, class CTaskProcessSMGetDeviceInfo* task, uint16_t key,
                                           uint32_t mode);
    virtual bool AnswerSelectorTexts(class CTaskProcessSMGetDeviceInfo* task);
    virtual bool AnswerIndexListTexts(class CTaskProcessSMGetDeviceInfo* task);
    // Setup-data collection (number 0x70) and restore (0x71) requests to the device.
    virtual void StartSetupDataTask(CLocalDevice* device, ZVG::CZVMessage_Generic* request,
                                    const ZVNS::Endpoint& source);
    // The device's pipes refresh their sources from the peer device; true when any had one.
    virtual bool PipesRefreshSourceDevice(CLocalDevice* device, const ZVNS::DeviceID& peer);
    // Controllers of an output (the identifier in memory order): assignment from the network,
    // with the output's controller handlers told; learn mode.
    virtual void AssignOutputController(class Output* output, const ZVNS::ControllerID& controller,
                                        const uint16_t (&parameter)[6], const ZVNS::UTF8String& name);
    virtual void StartOutputControllerLearn(class Output* output, const ZVNS::ControllerID& controller);
    virtual void StopDeviceLearn(CLocalDevice* device);
    // A smart-connect wiring request: the device's source handler, if any, is asked to wire.
    virtual void OnSmartConnectWire(CLocalDevice* device, const ZVNS::DeviceID& peer);
    // A change notice of a remote device for the watchers of its proxies (watcher slot and value).
    virtual void RemoteDevicesWatcherNotice(const ZVNS::DeviceID& sender, uint32_t slot, uint32_t value);
    // The signal offered to the waiting signal queries; true when one took it.
    virtual bool PassSignalToQueries(const ZVNS::DeviceID& sender, uint16_t code, uint16_t p0, uint16_t p1,
                                     uint16_t p2, uint16_t p3, const ZVNS::UTF8String& text,
                                     const ZVNS::Endpoint& endpoint);
    // ==== end of the service-dispatcher block ====================================================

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
    // Lock order of the process, outermost first; a thread holding one lock takes only locks
    // further down the list, never one above it:
    //   1. an engine's lock "VESKCore" (this one). Every public engine call, the worker's pass and
    //      the application callbacks run under it. Of two engines in one process neither lock is
    //      taken while the other is held.
    //   2. the network manager's core lock "ZUZCore" (ZUZ::CVNMCore), which its link collection and
    //      link manager share. An engine may hand a frame to the node while holding its own lock,
    //      so the node never calls into an engine (attach, connect, stop) while holding "ZUZCore".
    //      Only a try, which never waits, takes an engine's lock under it (TryEnterLock, for a
    //      delivery on the routing thread); that engine runs after "ZUZCore" is released.
    //   3. a network-manager component's own lock (a link's queue lock, a plug-in device context's
    //      link lock, the transport's locks): never held while "ZUZCore" or an engine lock is taken.
    //   4. the engine's task manager lock "TaskManagerMtx": task ends (OnEnd) run under it and call
    //      the application, so every path that ends a task holds the engine lock first.
    //   5. the engine's trash can lock "TrashCanMtx": innermost; nothing is called under it (the
    //      trash can destroys its items outside it).
    // Counts and lists that other threads read are read under their owner's lock or are atomic.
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
    // Before the task manager and the trash can: the tasks and objects they end may still reach
    // the sections.
    CEngineSections m_sections;
    void (*m_printFootprint)() = nullptr;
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
