#pragma once
// The network node of the service: owns the message links and hosted applications (link
// manager), the Ethernet transport (transport manager), the device table, the destination and
// transport caches, the network-control record and the delayed-message queue, and moves protocol
// frames between them on its work loop "ZUZ Core". "ZUZ Core Bkg" runs the timed work.
//
// Locks: one recursive lock "ZUZCore" guards every table; the work loop holds it for a whole
// wake, the background tick for each of its steps. The error handlers only set bits (atomic) and
// take no lock. The process's lock order is written beside CVESKCore::m_lock: an engine's lock
// comes before "ZUZCore" (no engine is attached, connected or stopped under it), and a
// component's own lock comes after it (never held while it takes "ZUZCore").
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/wire/Packet.h"
#include "protocol/runtime/PerfCounter.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/runtime/Thread.h"
#include "protocol/runtime/ThreadManager.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"
#include "zuz/links/CheckPortLink.h"
#include "zuz/core/DestinationCache.h"
#include "zuz/core/DeviceEnumeration.h"
#include "zuz/core/DeviceTable.h"
#include "zuz/links/IDeviceTableHandler.h"
#include "zuz/linkmanager/LinkManager.h"
#include "zuz/core/MachineInformation.h"
#include "zuz/links/MessageLink.h"
#include "zuz/core/NetworkControl.h"
#include "zuz/links/Sender.h"
#include "zuz/transport/TransportManager.h"
#include "zuz/transport/TransportNotificationHandler.h"


namespace ZVG {
class CZVMessage_NCM_Ping;
}

namespace ZUZ {

class CBootLoaderManagerServer;
class CVNMCore;

// The service host creates the boot-loader manager server before the core and publishes it here;
// the core's constructor takes it (null: the node runs without boot-loader relay).
extern CBootLoaderManagerServer* g_pBootLoaderManagerServer;

constexpr char kVNMCoreThreadName[] = "ZUZ Core";
constexpr char kVNMCoreBackgroundThreadName[] = "ZUZ Core Bkg";
constexpr char kVNMCoreLockName[] = "ZUZCore";
constexpr char kVNMCoreEventName[] = "ZUZCore";
constexpr uint32_t kVNMCoreThreadPeriodMs = 50;

// Registry values under HKLM "Software\Zelvor\ZVVNM".
constexpr char kRegistryActiveEthernet[] = "ActiveEthernet";
constexpr char kRegistryTCPIPPort[] = "TCPIPPort";
constexpr uint32_t kActiveAdapterNameUnits = 1024;
constexpr uint32_t kActiveAdapterNameReadBytes = 1024; // what the start-up reads at most

// The work loop starts no new pass once a wake has handled more frames than this (so a wake
// handles at most 258).
constexpr uint32_t kVNMCoreFramesPerWake = 256;
// Tray interface requests waiting for the background thread; more are dropped and counted.
constexpr size_t kMaxPendingInterfaceRequests = 32;
// Room kept for the links one frame is sent to; more only grows the list once.
constexpr uint32_t kSelectedLinksReserve = 64;

// Background schedule (ms).
constexpr uint32_t kVNMCoreDeviceTablePeriodMs = 50;
constexpr uint32_t kVNMCoreSecondPeriodMs = 1000;
constexpr uint32_t kVNMCoreErrorReportPeriodMs = 2000;

constexpr uint8_t kVNMCoreInitialFitness = 64;

// A network-modified notice is carried out this long (plus a random part) after the last one.
constexpr uint32_t kNetworkModifiedDelayMs = 1500;
constexpr uint32_t kNetworkModifiedSpreadMs = 50;

// The global clock: a node that starts (or becomes master) listens this long for a master's pings
// before it takes over, and announces itself after this long when it heard nobody at all.
constexpr uint32_t kClockSettleListenMs = 2000;
constexpr uint32_t kClockSettleAloneMs = 5000;
// Ping flags: the sender gives the clock; its clock was not set since its previous announcement.
constexpr uint8_t kPingFlagMaster = 0x01;
constexpr uint8_t kPingFlagClockNotSet = 0x02;

// Frame flags the routing reads.
constexpr uint16_t kFrameFlagAnnouncement = 0x0010;
constexpr uint16_t kFrameModeService = 0x0000;
constexpr uint16_t kFrameModeDirected = 0x0004;
constexpr uint16_t kFrameModeManagement = 0x0008;
constexpr uint16_t kFrameModeNone = 0x000C;

// Warnings.
constexpr uint16_t kWarningDomainNode = 0x1000;
constexpr uint16_t kOutOfMemoryWarningCode = 0x2000;
constexpr uint16_t kOutOfMemoryWarningDomain = 0x20;
constexpr char kOutOfMemoryWarningTitle[] = "Out of memory";
constexpr uint32_t kTransportErrorOutOfMemory = 0x4000;

// One reportable error bit: its warning, or (code 0) the out-of-memory warning.
struct CErrorReport {
    uint32_t bit;
    uint16_t code;
    const char* title;
    bool broadcast;
};

// Builds the node's own in-process application as the core drives it: the service's own
// application in the service, another one in tests.
class IOwnApplicationFactory {
public:
    virtual ~IOwnApplicationFactory() = default;
    virtual CBaseApplication* Create() = 0;
};

class CVNMCore : public ZVG::IThreadNotificationHandler,
                 public ISender,
                 public ITransportNotificationHandler,
                 public ICheckPortLink,
                 public IDestinationCacheNotificationHandler,
                 public ILinkErrorNotificationHandler,
                 public ILinkFrameRouter,
                 public IDeviceTableHandler {
public:
    // The background thread's handler: runs the background tick on every period.
    class BackgroundThread : public ZVG::IThreadNotificationHandler {
    public:
        explicit BackgroundThread(CVNMCore* core_) : core(core_) {}
        void OnThreadTimeout() override;

    private:
        CVNMCore* core;
    };

    struct CCounters {
        uint32_t msgDown = 0;
        uint32_t msgUp = 0;
        uint32_t transportBroadcast = 0;
        uint32_t transportDirected = 0;
        uint32_t dispatchBroadcast = 0;
        uint32_t dispatchDirected = 0;
        uint32_t badFormat = 0;
        uint32_t unrecognised = 0;
        uint32_t delayedMaximum = 0;
        uint32_t delayedFull = 0; // printed, never counted: the queue has no limit
        uint32_t delayedOutOfMemory = 0;
        // Tray interface requests dropped because kMaxPendingInterfaceRequests were waiting.
        uint32_t interfaceRequestsDropped = 0;
    };

    explicit CVNMCore(uint16_t tcpipPort);
    ~CVNMCore() override;
    CVNMCore(const CVNMCore&) = delete;
    CVNMCore& operator=(const CVNMCore&) = delete;

    // ---- the service host's calls ----
    // True when the link manager initialised and started; everything else starts regardless.
    bool Start();
    bool Stop();
    void SetMachineName(const char16_t* name);
    // 0: the computer's devices changed; 1: resumed from suspend.
    void OnSystemEvent(int event);
    void PrintStatistics(std::FILE* out = stdout);
    void ResetStatistics();
    void PrintTransport();
    void PrintLinkManager();
    void PrintDestinationCache(std::FILE* out = stdout);
    void PrintDeviceTable(std::FILE* out = stdout);
    void PrintNetworkControl(std::FILE* out = stdout);
    static void PrintEthernetInterfaces(std::FILE* out = stdout);

    // ---- threads ----
    void OnThreadEvent() override; // the work loop
    void OnThreadStop() override;
    // The timed work; "ZUZ Core Bkg" calls it every 50 ms.
    void OnBackgroundTick();
    // At most one error of each source, every 2 seconds.
    void ReportErrors();
    // Reports one Ethernet transport error bit, or one link error bit: its warning to all links
    // (and broadcast where its entry says so), the out-of-memory warning for that bit, nothing
    // for a bit without an entry. Core lock held.
    void ReportTransportError(uint32_t bit);
    void ReportLinkError(uint32_t bit);

    // ---- ISender ----
    bool SendToDevice(ZVG::CPacket& frame, const ZVNS::Endpoint& endpoint) override;
    bool SendBroadcast(ZVG::CPacket& frame) override;
    bool SendToAddress(ZVG::CPacket& frame, const ZVG::CTransportAddress& address) override;
    bool SendToLink(ZVG::CPacket& frame, CBaseMessageLinkZUZ* link) override;
    bool SendToLinks(ZVG::CPacket& frame) override;
    void BroadcastNetworkModified(bool restartChecks, bool notifyLinks) override;
    bool SendOutOfMemoryWarning() override;
    ZVNS::UTF8String GetMachineName() override;

    // ---- notifications ----
    void OnTransportError(uint32_t bits) override;
    void OnAddressLost(const ZVG::CTransportAddress& address) override;
    bool OnFlowControl(bool on, const ZVG::CTransportAddress& address, bool last) override;
    // Routes the transport's queued messages on its driver thread when the core lock is free.
    bool OnMessagesQueued() override;
    bool CheckPortLink(CBaseMessageLinkZUZ* link) override;
    void OnDestinationUnresolved(const ZVNS::DeviceID& device, uint16_t reason) override;
    void OnLinkError(uint32_t bits) override;
    void DetachLink(CBaseMessageLinkZUZ* link) override;

    // ---- routing (with the core lock held) ----
    // Routes the next frame the merger finds; false when there was none (a dropped frame counts).
    bool ProcessLinkFrame();
    // A frame from a link, its header parsed.
    void RouteLinkFrame(ZVG::CPacket& frame, CBaseMessageLinkZUZ* source);
    // RouteLinkFrame's work without the downstream measurement.
    void DispatchLinkFrame(ZVG::CPacket& frame, CBaseMessageLinkZUZ* source);
    // Frames routed on a link's receive thread (ILinkFrameRouter): each destination link writes
    // what the whole batch gave it at once.
    void RouteLinkFrames(ZVG::CRefCountedBuffer* const* frames, uint32_t count, CBaseMessageLinkZUZ* source) override;
    void RouteReadFrames(const SLinkFrame* frames, uint32_t count, CBaseMessageLinkZUZ* source) override;
    // A directed frame to one device in the table, sent to its link as the full routing would;
    // false when the frame needs the full routing.
    bool ForwardToLocalDevice(const SLinkFrame& frame, CBaseMessageLinkZUZ* source);
    bool ProcessTransportFrame();
    void DispatchForwardedFrame(ZVG::CPacket& frame);
    void DispatchDirectedFrame(ZVG::CPacket& frame, CBaseMessageLinkZUZ* source);
    bool DelayMessage(ZVG::CPacket& frame, const ZVNS::Endpoint& endpoint);
    uint32_t FlushDelayedMessages(const ZVNS::DeviceID& device, const ZVG::CTransportAddress& address);
    uint32_t DropDelayedMessages(const ZVNS::DeviceID& device);
    // Requests to the node itself (addressing mode 0), to the local network manager (mode 8), and
    // the frames from the network addressed to the node.
    void DispatchServiceRequest(ZVG::CPacket& frame, CBaseMessageLinkZUZ* source);
    void DispatchManagementRequest(ZVG::CPacket& frame, CBaseMessageLinkZUZ* source);
    void HandleNetworkControlFrame(ZVG::CPacket& frame, const ZVG::CTransportAddress& sender);
    void HandleServiceFrame(ZVG::CPacket& frame, const ZVG::CTransportAddress& sender);

    // ---- adapters ----
    // Reads "ActiveEthernet" and opens that adapter (without saving it again).
    void OpenActiveAdapter();
    bool OpenAdapter(const char16_t* name, bool save);
    // Closes the transport: the caches are cleared and no link stays paused for it.
    bool CloseAdapter();
    bool SaveActiveAdapter();
    // Forgets every remote destination and transport address; the links paused for a congested
    // address resume, since nothing would ever release them.
    void ClearDestinationCaches();
    // The TCP/IP port the service host gives the core: "TCPIPPort", or 40987 when absent.
    static uint16_t ReadTCPIPPort();

    // ---- management requests (defined in zuz/core/ManagementRequests.cpp) ----
    // A tray interface request (list, add or remove an adapter), as it waits for its answer.
    struct SInterfaceRequest {
        uint8_t number = 0;
        uint16_t transactionId = 0;
        ZVNS::DeviceID device;
        uint8_t option = 0; // the list's options, or the add's and remove's option
        std::u16string name;
    };
    // Answers the interface requests waiting in arrival order, on the background thread: the
    // adapter list is taken once without the core lock (it asks the driver, which is slow), then
    // the requests are carried out under it.
    void ServeInterfaceRequests();
    void ServeInterfaceRequest(const SInterfaceRequest& request, const SAdapterSnapshot& adapters);
    // Carries out one message of a management frame (addressing mode 8) that is not a device
    // declaration: node information, global clock time, fitness, and the tray messages 0xF0 to
    // 0xF7. False when its number is none of these (the caller counts it unrecognised).
    bool DispatchManagerMessage(const ZVG::CPacketIterator& it, CBaseMessageLinkZUZ* source);
    // Binds the adapter, takes the fitness its description calls for (wireless adapters sort
    // higher) and makes it the own address; address (may be null) receives that address.
    bool OpenAdapter(const char16_t* name, ZVG::CTransportAddress* address, bool save,
                     const SAdapterSnapshot* adapters = nullptr);
    // Unbinds the Ethernet adapter, leaves the node without an own address, re-checks the root
    // identities and tells the links; clear also forgets the saved "ActiveEthernet".
    void CloseAdapter(bool clear);
    // Unbinds the transport only when it is bound to that adapter; forgets "ActiveEthernet".
    bool RemoveAdapter(const char16_t* name);
    // The network control's own address takes the address's type and MAC and the node's fitness.
    void SetOwnAddress(const ZVG::CTransportAddress& address);
    void SetFitness(uint8_t value);
    // Global time in microseconds: ignored on a node that is not the clock master.
    void SetGlobalClock(uint64_t time);
    uint64_t GetGlobalClock();
    // ---- end of management requests ----

    // ---- network of nodes (zuz/core/VNMCoreNetwork.cpp, with the core lock held) ----
    // Once a second: the ping broadcast, the clock-master announcement and the neighbour aging.
    void PingAndClockStep(uint32_t now);
    // A ping from the node at `sender` (the frame's source address).
    void HandlePing(const ZVG::CZVMessage_NCM_Ping& ping, const ZVG::CTransportAddress& sender);
    // The serial of this node's own manager device (identifier 1, 1, serial), 0 without one.
    uint32_t GetManagerSerial() const;
    ZVG::CTransportAddress GetClockMaster();
    bool IsSettling();
    // Frames per second from the links and from the transport, over the last second.
    uint32_t GetDownRate() const { return downRate; }
    uint32_t GetUpRate() const { return upRate; }
    // ---- end of network of nodes ----

    // ---- for the console, the management requests and tests ----
    ZVG::CNamedMutex& GetLock() { return lock; }
    ZVG::CNamedEvent& GetEvent() { return wakeEvent; }
    ZVG::CThreadManager& GetThreadManager() { return threadManager; }
    CLinkManager& GetLinkManager() { return linkManager; }
    CTransportManager& GetTransportManager() { return transportManager; }
    CDeviceTable& GetDeviceTable() { return deviceTable; }
    CDestinationCache& GetDestinationCache() { return destinationCache; }
    CNetworkControl& GetNetworkControl() { return networkControl; }
    CBaseApplication* GetOwnApplication() const { return ownApplication; }
    // The factory of the own application, given before Start (null, or none given: none is
    // created).
    void SetOwnApplicationFactory(IOwnApplicationFactory* factory) { ownApplicationFactory = factory; }
    IOwnApplicationFactory* GetOwnApplicationFactory() const { return ownApplicationFactory; }
    CCounters GetCounters();
    uint32_t GetDelayedCount();
    uint32_t GetTransportErrorBits() const { return transportErrorBits.load(); }
    uint32_t GetLinkErrorBits() const { return linkErrorBits.load(); }
    // The next transport bit and the next link bit to report.
    std::pair<uint32_t, uint32_t> GetErrorCursors()
    {
        ZVG::CNamedMutexLock hold(lock);
        return {transportErrorCursor, linkErrorCursor};
    }
    uint8_t GetFitness() const { return fitness; }
    uint16_t GetTCPIPPort() const { return tcpipPort; }
    const ZVG::CRefCountedBuffer* GetOutOfMemoryFrame() const { return outOfMemoryFrame.Get(); }
    bool IsUpLinkEnabled() const { return upLinkEnabled != 0; }

private:
    struct CDelayedMessage {
        ZVNS::DeviceID device;
        ZVG::CRefPtr<ZVG::CRefCountedBuffer> buffer;
        CDelayedMessage* older = nullptr;
        CDelayedMessage* newer = nullptr;
    };

    // The frame's bytes held for the caller: the bytes it arrived with, or its serialisation made
    // once and attached; empty when none can be made.
    static ZVG::CRefPtr<ZVG::CRefCountedBuffer> ObtainBuffer(ZVG::CPacket& frame);
    // Selects the links of the frame's destinations whose groups match (mark and sweep).
    void SelectDestinationLinks(ZVG::CPacket& frame);
    // Selects one link for the multi-link send (once, however often it is named).
    void SelectLink(CBaseMessageLinkZUZ* link);
    // Sends the buffer once to every selected link in id order and clears the marks; the result
    // of the last Send, or 0 when none was selected. Visits the selected links only.
    ELinkResult SendToSelectedLinks(ZVG::CRefCountedBuffer* buffer, bool& anySelected);
    void UnlinkDelayed(CDelayedMessage* node);
    void FreeDelayedMessages();
    // Flow-control reason 1 off on every live link.
    void ClearTransportFlowControl();
    void ReportError(const CErrorReport* table, uint32_t count, uint32_t bit);
    void ReportOneOf(std::atomic<uint32_t>& bits, uint32_t& cursor, void (CVNMCore::*report)(uint32_t));
    void ScheduleNetworkModified(bool restartChecks, bool notifyLinks);
    bool BuildOutOfMemoryFrame();

    // Members in the order they are built; the destructor tears them down in reverse.
    ZVG::CThreadManager threadManager; // first: every thread below unregisters from it at its end
    char16_t activeAdapterName[kActiveAdapterNameUnits] = {};
    uint32_t activeAdapterPresent = 0;
    ZVG::CNamedEvent wakeEvent{kVNMCoreEventName};
    ZVG::CWin32Thread coreThread;
    ZVG::CWin32Thread backgroundThread;
    // After every engine lock, before every component's own lock (see the file's head).
    ZVG::CNamedMutex lock{kVNMCoreLockName};
    BackgroundThread backgroundHandler{this};
    CDeviceTable deviceTable;
    CNetworkControl networkControl;
    CDestinationCache destinationCache;
    CLinkManager linkManager;
    CDeviceEnumeration enumeration{&deviceTable, &networkControl, this};
    CTransportManager transportManager;
    CMachineInformation machineInformation{this, &deviceTable, &networkControl, &transportManager, &linkManager, this};

    // The links marked for the multi-link send (their sendMark set); kept between frames so that
    // its storage is reused.
    std::vector<CBaseMessageLinkZUZ*> selectedLinks;

    CDelayedMessage* delayedOldest = nullptr;
    CDelayedMessage* delayedNewest = nullptr;
    uint32_t delayedCount = 0;
    std::vector<SInterfaceRequest> pendingInterfaceRequests; // under the lock

    uint32_t networkModifiedDeadline = 0;
    uint32_t last2000Tick = 0;
    uint32_t last1000Tick = 0;
    uint32_t last50Tick = 0;
    uint16_t tcpipPort;
    uint8_t fitness = kVNMCoreInitialFitness;
    uint8_t networkModifiedPending = 0;
    uint8_t restartDuplicateChecks = 0;
    uint8_t notifyLinks = 0;

    // Set from any thread without a lock, taken bit by bit under it.
    std::atomic<uint32_t> transportErrorBits{0};
    uint32_t transportErrorCursor = 1;
    std::atomic<uint32_t> linkErrorBits{0};
    uint32_t linkErrorCursor = 1;
    // Raised while the Ethernet transport is closed or replaced under the core lock: its thread,
    // which that waits for, must not then wait for the lock to report flow control (the close
    // resumes the links itself).
    std::atomic<uint32_t> transportClosing{0};

    ZVG::CRefPtr<ZVG::CRefCountedBuffer> outOfMemoryFrame;
    CBootLoaderManagerServer* bootLoaderManager;
    CBaseApplication* ownApplication = nullptr;
    IOwnApplicationFactory* ownApplicationFactory = nullptr;

    uint32_t downRate = 0;
    uint32_t upRate = 0;
    uint32_t rememberedMsgDown = 0;
    uint32_t rememberedMsgUp = 0;
    CCounters counters;
    ZVG::CPerfCounter upStreamCounter;
    ZVG::CPerfCounter downStreamCounter;
    ZVG::CPerfCounter processCounter;
    ZVG::CPerfCounter idleCounter;
    ZVG::CPerfCounter linkManagerCounter;

    ZVG::CTransportAddress clockMaster;
    int64_t globalClockOffset = 0;
    uint32_t settleStart = 0;
    uint8_t settling = 1;
    uint8_t masterHeard = 0;
    uint8_t clockSet = 0;
    uint8_t upLinkEnabled = 1;
};

} // namespace ZUZ
