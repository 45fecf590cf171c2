/*
 * Runs the network node's core. Start brings up the threads, the saved adapter, the boot-loader
 * manager, the link manager and the own application in a fixed order, and Stop takes them down
 * again. The work loop alternates link frames and transport frames under the core lock. A
 * background tick runs steps every 50 ms, every second and every 2 s. Error callbacks only OR bits
 * into atomics, which the 2 s step takes one bit at a time and turns into warnings. The tables are
 * read and changed under the one recursive lock, while the own application is started, stopped and
 * removed outside it.
 */
#include "zuz/core/VNMCore.h"

#include <cstring>
#include <new>
#include <string>

#include "drivers/ethapi/ZVoEthAPI.h"
#include "protocol/runtime/Clock.h"
#include "protocol/os/MachineID.h"
#include "protocol/wire/MessagesHM.h"
#include "protocol/wire/MessagesNCM.h"
#include "protocol/runtime/Random.h"
#include "protocol/os/Registry.h"
#include "zuz/transport/BootLoaderManagerServer.h"
#include "zuz/transport/TransportEthernet.h"
#include "zuz/apps/BaseApplication.h"

namespace ZUZ {

// Read once by the constructor. Setting it after a core is built does not reach that core's
// transport manager or boot-loader relay.
CBootLoaderManagerServer* g_pBootLoaderManagerServer = nullptr;

namespace {

// Maps each transport error bit to a warning code and title, and says whether the warning is also
// broadcast. The entry with a null title sends the prebuilt out-of-memory warning instead. A bit
// with no entry, such as 0x400 or 0x800, is cleared and reports nothing.
const CErrorReport kTransportErrors[] = {
    {0x1, 0x6001, "Ethernet Send Queue Full", true},
    {0x2, 0x6002, "Ethernet Receive Queue Full", true},
    {0x4, 0x6003, "Ethernet Send Failed API", false},
    {0x8, 0x6004, "Ethernet Send Failed Packet too large", false},
    {0x10, 0x6005, "Ethernet Message List Full", false},
    {0x20, 0x6006, "Ethernet Header List Full", false},
    {0x40, 0xA013, "Ethernet Received Failed Bad Version", false},
    {0x80, 0x6008, "Ethernet Received Failed Packet Too Small", false},
    {0x100, 0x6009, "Ethernet Received Failed Packet Too Large", false},
    {0x200, 0x600A, "Ethernet Received Failed Loopback", false},
    {0x1000, 0x600D, "Ethernet Received Failed Unknown Version", false},
    {0x2000, 0xA00E, "Ethernet Received Failed Invalid CRC", false},
    {kTransportErrorOutOfMemory, 0, nullptr, false},
    {0x40000, 0xA011, "Ethernet Receive Queue Almost Full", false},
    {0x80000, 0xA012, "Ethernet Receive Queue Almost Empty", false},
};

// Same layout for link errors: the out-of-memory bit has no title, and only the two receive-queue
// entries are broadcast.
const CErrorReport kLinkErrors[] = {
    {kLinkErrorOutOfMemory, 0, nullptr, false},
    {kLinkErrorInvalidCheck, 0xA030, "Invalid CRC", false},
    {kLinkErrorReceiveQueueAlmostFull, 0xA031, "Receive Queue Almost Full", true},
    {kLinkErrorReceiveQueueFull, 0x6032, "Receive Queue Full", true},
};

void PrintCounter(std::FILE* out, const char* label, const ZVG::CPerfCounter& c)
{
    std::fprintf(out, "%sMin: %llu  Max: %llu  Avg: %llu\n", label, static_cast<unsigned long long>(c.GetMin()),
                 static_cast<unsigned long long>(c.GetMax()), static_cast<unsigned long long>(c.GetAverage()));
}

} // namespace

// Start gives this thread no event, so it runs only when its period elapses.
void CVNMCore::BackgroundThread::OnThreadTimeout() { core->OnBackgroundTick(); }

CVNMCore::CVNMCore(uint16_t tcpipPort_)
    : deviceTable(this, this),
      networkControl(this),
      destinationCache(this, this),
      transportManager(&wakeEvent, &threadManager, this, g_pBootLoaderManagerServer),
      tcpipPort(tcpipPort_),
      bootLoaderManager(g_pBootLoaderManagerServer)
{
    // Reserving up front lets a typical multi-link send fill the list without reallocating.
    selectedLinks.reserve(kSelectedLinksReserve);
}

CVNMCore::~CVNMCore()
{
    // A core that was never stopped still ends its threads before its tables go.
    linkManager.GetLinkCollection().SetFrameRouter(nullptr);
    coreThread.Stop();
    backgroundThread.Stop();
    FreeDelayedMessages();
    outOfMemoryFrame.Reset();
}

bool CVNMCore::BuildOutOfMemoryFrame()
{
    ZVG::CPacket frame;
    // The warning is serialised once ahead of time. SendOutOfMemoryWarning can then broadcast the
    // stored bytes without building a frame when memory is short.
    if (!frame.BuildHM_Warning(0, ZVNS::Endpoint(), kOutOfMemoryWarningCode, kOutOfMemoryWarningDomain,
                               kOutOfMemoryWarningTitle, ""))
        return false;
    outOfMemoryFrame.Attach(frame.Serialize());
    // False when either the build or the serialisation produced nothing; the caller ignores this,
    // and the warning is then simply never sent.
    return outOfMemoryFrame != nullptr;
}

bool CVNMCore::Start()
{
    ZVG::InitPerformanceCounter();

    // The thread fields must be filled before the threads start. The core thread wakes on
    // wakeEvent or its period, while the background thread has only its period.
    coreThread.name = kVNMCoreThreadName;
    coreThread.handler.store(this);
    coreThread.event = &wakeEvent;
    coreThread.manager = &threadManager;
    coreThread.priority = ZVG::kThreadPriorityTimeCritical;
    backgroundThread.name = kVNMCoreBackgroundThreadName;
    backgroundThread.handler.store(&backgroundHandler);
    backgroundThread.event = nullptr;
    backgroundThread.manager = &threadManager;
    backgroundThread.priority = ZVG::kThreadPriorityNormal;

    // Opening the saved adapter happens before the link manager starts, so the own address is set
    // when links first come up.
    OpenActiveAdapter();

    coreThread.period = kVNMCoreThreadPeriodMs;
    backgroundThread.period = kVNMCoreThreadPeriodMs;

    // With no server published before construction, boot-loader relay is skipped entirely.
    if (bootLoaderManager) {
        bootLoaderManager->Init(&threadManager);
        bootLoaderManager->Start();
    }

    bool result = false;
    // The router is installed only after a successful Init. A failed Init still lets the threads
    // and the application start, but Start then returns false.
    if (linkManager.Init(this, tcpipPort, &threadManager, &wakeEvent, &lock, this, bootLoaderManager) ==
        kLinkResultOK) {
        // Frames from the links are routed on their receive threads whenever the lock is free.
        linkManager.GetLinkCollection().SetFrameRouter(this);
        result = linkManager.Start() == kLinkResultOK;
    }

    {
        ZVG::CNamedMutexLock hold(lock);
        // Stop resets this frame, so each new Start rebuilds it.
        if (!outOfMemoryFrame)
            BuildOutOfMemoryFrame();
        // Set under the lock before the threads start, so the first once-a-second step sees the
        // settling window begin now.
        settleStart = ZVG::GetMilliseconds32();
        settling = 1;
    }

    coreThread.Start();
    backgroundThread.Start();

    // The application is created after the threads run. Without a factory, or if Create returns
    // null, the node has no own application.
    CBaseApplication* application = ownApplicationFactory ? ownApplicationFactory->Create() : nullptr;
    if (application) {
        {
            ZVG::CNamedMutexLock hold(lock);
            // Published under the lock because OnSystemEvent and Stop read it from other threads.
            ownApplication = application;
        }
        // Without an engine (no memory for it) the node runs without its own device: the start
        // then finds no engine and does nothing.
        (void)linkManager.AddApplication(application, false);
        application->SetEnabled(true);
        application->SetMachineID(ZVG::GetMachineID());
        (void)application->Start();
    }
    return result;
}

bool CVNMCore::Stop()
{
    // From here on every frame goes through the queues (and stays there once the core thread ends).
    linkManager.GetLinkCollection().SetFrameRouter(nullptr);
    CBaseApplication* application;
    {
        ZVG::CNamedMutexLock hold(lock);
        // The pointer is copied under the lock, but the application is stopped and removed without
        // it. By the lock order, an engine's lock comes before "ZUZCore", so doing engine work
        // while holding "ZUZCore" would invert that order.
        application = ownApplication;
    }
    if (application) {
        // Stopping and removing are best effort on the way down: an application that never
        // started or was never listed has nothing to undo.
        (void)application->Stop();
        application->SetEnabled(false);
        (void)linkManager.RemoveApplication(application);
        {
            ZVG::CNamedMutexLock hold(lock);
            ownApplication = nullptr;
        }
        delete application;
    }

    // A thread is marked and stopped only when its state is past Stopping, so a second Stop, or
    // the destructor after Stop, skips it.
    if (coreThread.state.load() > ZVG::kThreadStateStopping) {
        coreThread.state.store(ZVG::kThreadStateStopping);
        coreThread.Stop();
    }
    if (backgroundThread.state.load() > ZVG::kThreadStateStopping) {
        backgroundThread.state.store(ZVG::kThreadStateStopping);
        backgroundThread.Stop();
    }

    // Terminated only after both threads have ended.
    if (bootLoaderManager)
        bootLoaderManager->Term();

    {
        ZVG::CNamedMutexLock hold(lock);
        // Queued delayed messages are released while the lock still excludes any caller.
        FreeDelayedMessages();
    }

    linkManager.Stop();

    // The threads are gone: nothing else touches the transport now.
    if (CTransportEthernet* transport = transportManager.GetTransport()) {
        // Only an Ethernet transport is closed here.
        if (transport->GetType() == ZVG::CTransportAddress::kTypeEthernet)
            transportManager.CloseTransport();
    }

    ZVG::CNamedMutexLock hold(lock);
    destinationCache.Clear();
    // Dropped so the next Start builds a fresh warning frame.
    outOfMemoryFrame.Reset();
    return true;
}

// This core is the core thread's handler, so the boot-loader manager is stopped as that thread
// ends. The background thread's handler does not forward this.
void CVNMCore::OnThreadStop()
{
    if (bootLoaderManager)
        bootLoaderManager->Stop();
}

void CVNMCore::SetMachineName(const char16_t* name)
{
    // The UTF-16 name is converted before the lock is taken, which keeps the hold short.
    ZVNS::UTF8String text(name);
    ZVG::CNamedMutexLock hold(lock);
    networkControl.SetMachineName(text);
}

void CVNMCore::OnSystemEvent(int event)
{
    // Event 0 notifies the own application outside the lock, as in Stop; event 1 resets network
    // control under it.
    if (event == 0) {
        CBaseApplication* application;
        {
            ZVG::CNamedMutexLock hold(lock);
            application = ownApplication;
        }
        if (application)
            application->OnDevicesChanged();
    } else if (event == 1) {
        ZVG::CNamedMutexLock hold(lock);
        networkControl.Reset();
    }
}

// ---------------------------------------------------------------------------------------------
// Work loop and background schedule

void CVNMCore::OnThreadEvent()
{
    // Closes the wake-latency measurement that the wake statistics printed by PrintStatistics come
    // from.
    wakeEvent.StopMeasurement();
    bool tookFrame = false;
    {
        ZVG::CNamedMutexLock hold(lock);
        // Each link writes what the whole wake gave it at once.
        CLinkOutputBatch batch;
        processCounter.Start();
        uint32_t handled = 0;
        // Each pass takes at most one link frame and one transport frame, so neither source
        // starves the other. The test is made before a pass, so at handled 256 one more pass can
        // reach 258.
        while (handled <= kVNMCoreFramesPerWake) {
            tookFrame = false;
            if (ProcessLinkFrame()) {
                ++handled;
                tookFrame = true;
            }
            if (upLinkEnabled && ProcessTransportFrame()) {
                ++handled;
                tookFrame = true;
            }
            // A pass that took nothing ends the wake with tookFrame false, and no re-wake is
            // requested.
            if (!tookFrame)
                break;
        }
        processCounter.Stop();
    }
    // Work may remain: come straight back rather than wait for the period.
    if (tookFrame)
        wakeEvent.Set();
}

void CVNMCore::OnBackgroundTick()
{
    // Interface requests are served before any lock is taken, since they first list adapters from
    // the driver.
    ServeInterfaceRequests();
    // Each step reads the clock under the lock: a time read before another thread ran the step
    // would lie behind the step's own mark and count as a whole wrap of the clock.
    {
        // Each step takes and releases the lock on its own, so other threads can get in between
        // the steps.
        ZVG::CNamedMutexLock hold(lock);
        const uint32_t now = ZVG::GetMilliseconds32();
        if (ZVG::ElapsedMs32(now, last50Tick) >= kVNMCoreDeviceTablePeriodMs) {
            deviceTable.Tick(now);
            // The merger visits only links with frames; the others get their flow-control checks
            // (the idle off notice) here.
            linkManager.GetLinkCollection().RunIdleChecks();
            // The deadline is compared through a signed difference, so it survives the clock
            // wrapping. For example, deadline 0xFFFFFF00 and now 0x00000010 give +0x110, which
            // counts as passed.
            if (networkModifiedPending && int32_t(now - networkModifiedDeadline) > 0) {
                if (restartDuplicateChecks)
                    deviceTable.RestartDuplicateChecks();
                if (notifyLinks) {
                    ZVG::CPacket frame;
                    if (frame.BuildLM_NetworkModified())
                        SendToLinks(frame);
                }
                networkModifiedPending = 0;
                restartDuplicateChecks = 0;
                notifyLinks = 0;
            }
            // A new clock reading taken after the step's work, so the next 50 ms count from the
            // end of this step.
            last50Tick = ZVG::GetMilliseconds32();
        }
    }
    {
        ZVG::CNamedMutexLock hold(lock);
        const uint32_t now = ZVG::GetMilliseconds32();
        if (ZVG::ElapsedMs32(now, last1000Tick) >= kVNMCoreSecondPeriodMs) {
            PingAndClockStep(now);
            destinationCache.Age(now);
            // Unsigned subtraction stays correct across a counter wrap. For example, a remembered
            // value of 0xFFFFFFF0 and a current value of 0x10 give 0x20.
            downRate = counters.msgDown - rememberedMsgDown;
            upRate = counters.msgUp - rememberedMsgUp;
            rememberedMsgDown = counters.msgDown;
            rememberedMsgUp = counters.msgUp;
            linkManagerCounter.Start();
            // Only an uninitialised collection refuses, and the next pass tries again.
            (void)linkManager.PurgeDeletedLinks();
            linkManagerCounter.Stop();
            last1000Tick = now;
        }
    }
    {
        ZVG::CNamedMutexLock hold(lock);
        const uint32_t now = ZVG::GetMilliseconds32();
        if (ZVG::ElapsedMs32(now, last2000Tick) >= kVNMCoreErrorReportPeriodMs) {
            ReportErrors();
            last2000Tick = now;
        }
    }
}

void CVNMCore::ScheduleNetworkModified(bool restartChecks, bool notify)
{
    // Flags from an earlier, already carried-out notice are cleared. While one is still pending,
    // new requests are ORed into it, so a restart or notify is never lost.
    if (!networkModifiedPending) {
        restartDuplicateChecks = 0;
        notifyLinks = 0;
    }
    networkModifiedPending = 1;
    restartDuplicateChecks |= restartChecks ? 1 : 0;
    notifyLinks |= notify ? 1 : 0;
    // Every new notice postpones the pending one.
    networkModifiedDeadline = ZVG::GetMilliseconds32() + kNetworkModifiedDelayMs + ZVG::GetNextRandom() % kNetworkModifiedSpreadMs;
}

void CVNMCore::BroadcastNetworkModified(bool restartChecks, bool notify)
{
    {
        ZVG::CPacket frame;
        if (frame.BuildNCM_NetworkModified(networkControl.GetOwnAddress(), networkControl.IsClockMaster(),
                                           restartChecks, notify))
            SendBroadcast(frame);
    }
    // Links are told at once, and the scheduled step tells them again once the delay passes.
    if (notify) {
        ZVG::CPacket frame;
        if (frame.BuildLM_NetworkModified())
            SendToLinks(frame);
    }
    ScheduleNetworkModified(restartChecks, notify);
}

// ---------------------------------------------------------------------------------------------
// Errors

void CVNMCore::OnTransportError(uint32_t bits) { transportErrorBits.fetch_or(bits); }

void CVNMCore::OnLinkError(uint32_t bits) { linkErrorBits.fetch_or(bits); }

void CVNMCore::ReportErrors()
{
    // One bit of each source per call, so with the 2 s period a full 32-bit cycle takes 64 s.
    ReportOneOf(transportErrorBits, transportErrorCursor, &CVNMCore::ReportTransportError);
    ReportOneOf(linkErrorBits, linkErrorCursor, &CVNMCore::ReportLinkError);
}

void CVNMCore::ReportTransportError(uint32_t bit)
{
    ReportError(kTransportErrors, sizeof(kTransportErrors) / sizeof(kTransportErrors[0]), bit);
}

void CVNMCore::ReportLinkError(uint32_t bit)
{
    ReportError(kLinkErrors, sizeof(kLinkErrors) / sizeof(kLinkErrors[0]), bit);
}

void CVNMCore::ReportOneOf(std::atomic<uint32_t>& bits, uint32_t& cursor, void (CVNMCore::*report)(uint32_t))
{
    // The cursor is always a single bit.
    const uint32_t bit = cursor;
    // Cleared atomically, so a bit raised meanwhile by another thread is kept.
    if (bits.fetch_and(~bit) & bit)
        (this->*report)(bit);
    // After bit 31 the shift gives 0, and the cursor restarts at bit 0.
    cursor <<= 1;
    if (cursor == 0)
        cursor = 1;
}

void CVNMCore::ReportError(const CErrorReport* table, uint32_t count, uint32_t bit)
{
    // Linear search for the bit's entry; a bit with no entry falls through and reports nothing.
    for (uint32_t i = 0; i < count; ++i) {
        if (table[i].bit != bit)
            continue;
        if (!table[i].title) {
            SendOutOfMemoryWarning();
            return;
        }
        // The content reads as the own address, then the machine name in brackets. An unnamed node
        // gets empty brackets.
        std::string content = networkControl.GetOwnAddress().ToString();
        content += "[";
        const ZVNS::UTF8String& name = networkControl.GetMachineName();
        if (name.GetText())
            content += name.GetText();
        content += "]";
        ZVG::CPacket frame;
        // If the warning cannot be built, the bit is already cleared and this report is lost.
        if (!frame.BuildHM_Warning(0, ZVNS::Endpoint(), table[i].code, kWarningDomainNode, table[i].title,
                                   content.c_str()))
            return;
        SendToLinks(frame);
        if (table[i].broadcast)
            SendBroadcast(frame);
        return;
    }
}

bool CVNMCore::SendOutOfMemoryWarning()
{
    // Broadcast only on the transport, never to the links, and only when both the prebuilt frame
    // and a transport exist.
    if (!outOfMemoryFrame || !transportManager.GetTransport())
        return false;
    return transportManager.Broadcast(outOfMemoryFrame.Get());
}

ZVNS::UTF8String CVNMCore::GetMachineName() { return networkControl.GetMachineName(); }

// ---------------------------------------------------------------------------------------------
// Notifications from the tables and the transport

void CVNMCore::OnAddressLost(const ZVG::CTransportAddress& address)
{
    ZVG::CNamedMutexLock hold(lock);
    destinationCache.OnAddressLost(address);
}

bool CVNMCore::CheckPortLink(CBaseMessageLinkZUZ* link)
{
    // The link is checked by its id in the collection, so a pointer whose id has been removed
    // yields false, and so does null.
    return link && linkManager.GetLinkCollection().Contains(link->GetLinkID());
}

void CVNMCore::DetachLink(CBaseMessageLinkZUZ* link)
{
    ZVG::CNamedMutexLock hold(lock);
    deviceTable.DiscardLinkDevices(link);
}

// ---------------------------------------------------------------------------------------------
// Adapters

void CVNMCore::OpenActiveAdapter()
{
    // The buffer is zeroed, so a read that fills less than all of it stays terminated.
    DWORD size = kActiveAdapterNameReadBytes;
    char16_t name[kActiveAdapterNameUnits] = {};
    if (!ZVG::RegReadString(ZVG::kServiceRegistryKey, kRegistryActiveEthernet, name, size))
        return;
    if (name[0] == 0)
        return;
    ZVG::CNamedMutexLock hold(lock);
    // The whole buffer is copied, and the last unit is forced to 0 so the stored name always ends.
    std::memcpy(activeAdapterName, name, sizeof(activeAdapterName));
    activeAdapterName[kActiveAdapterNameUnits - 1] = 0;
    // Marked present before the open is tried, so a saved name stays present and is saved again
    // even if its adapter fails to open now.
    activeAdapterPresent = 1;
    OpenAdapter(activeAdapterName, nullptr, false);
}

bool CVNMCore::OpenAdapter(const char16_t* name, bool save)
{
    if (!name || !name[0])
        return false;
    ZVG::CNamedMutexLock hold(lock);
    CTransportEthernet* previous = transportManager.GetTransport();
    // Reopening the same adapter is not a replacement and keeps the caches.
    const bool replacing = previous && previous->GetAdapterName() &&
                           std::u16string(previous->GetAdapterName()) != std::u16string(name);
    // The windows of the old adapter go with it: nothing will ever end their congestion.
    if (replacing)
        ClearDestinationCaches();
    ZVG::CTransportAddress own;
    // While this is raised, the transport thread that AddAdapter waits on must not wait for the
    // core lock to report flow control.
    transportClosing.fetch_add(1);
    const bool added = transportManager.AddAdapter(name, &own, nullptr);
    transportClosing.fetch_sub(1);
    if (!added) {
        // A failed reopen of the same adapter, or of one with no name, clears the caches here. A
        // replacement has already cleared them.
        if (previous && !replacing)
            ClearDestinationCaches();
        return false;
    }
    // The node's fitness becomes both the transport's qualifier and part of the own address.
    own.qualifier = fitness;
    transportManager.SetAddressQualifier(fitness);
    networkControl.SetOwnAddress(own);
    // Copying is skipped when the name is the stored buffer itself. Longer names are cut to 1023
    // units plus the terminator; for example, a 1500-unit name keeps units 0 to 1022.
    if (name != activeAdapterName) {
        size_t n = 0;
        while (name[n] && n + 1 < kActiveAdapterNameUnits) {
            activeAdapterName[n] = name[n];
            ++n;
        }
        activeAdapterName[n] = 0;
    }
    activeAdapterPresent = 1;
    if (save)
        SaveActiveAdapter();
    return true;
}

bool CVNMCore::CloseAdapter()
{
    ZVG::CNamedMutexLock hold(lock);
    // Same guard as in OpenAdapter, so the transport thread does not block on the lock while the
    // close waits for it.
    transportClosing.fetch_add(1);
    transportManager.CloseTransport();
    transportClosing.fetch_sub(1);
    ClearDestinationCaches();
    return true;
}

void CVNMCore::ClearDestinationCaches()
{
    // The lock is recursive, so callers that already hold it, such as OpenAdapter, can call this.
    ZVG::CNamedMutexLock hold(lock);
    destinationCache.Clear();
    ClearTransportFlowControl();
}

uint16_t CVNMCore::ReadTCPIPPort()
{
    DWORD port = 0;
    // A missing value, 0, or anything above 0xFFFF falls back to the default. For example, 70000
    // gives kTCPIPLinkDefaultPort.
    if (!ZVG::RegReadDword(port, ZVG::kServiceRegistryKey, kRegistryTCPIPPort) || port == 0 || port > 0xFFFF)
        return kTCPIPLinkDefaultPort;
    return uint16_t(port);
}

bool CVNMCore::SaveActiveAdapter()
{
    ZVG::CNamedMutexLock hold(lock);
    // Writes an empty string when no adapter is present, which clears the saved choice.
    return ZVG::RegWriteString(activeAdapterPresent ? activeAdapterName : u"", ZVG::kServiceRegistryKey,
                               kRegistryActiveEthernet);
}

// ---------------------------------------------------------------------------------------------
// Statistics and reports

CVNMCore::CCounters CVNMCore::GetCounters()
{
    ZVG::CNamedMutexLock hold(lock);
    // Returned by value, so the caller gets a snapshot consistent under the lock.
    return counters;
}

uint32_t CVNMCore::GetDelayedCount()
{
    ZVG::CNamedMutexLock hold(lock);
    return delayedCount;
}

void CVNMCore::PrintStatistics(std::FILE* out)
{
    ZVG::CNamedMutexLock hold(lock);
    std::fprintf(out, "Msg Down: %d BW%d/sec\n", int(counters.msgDown), int(downRate));
    std::fprintf(out, "Msg Up: %d BW%d/sec\n", int(counters.msgUp), int(upRate));
    std::fprintf(out, "Transport Broadcast: %d\n", int(counters.transportBroadcast));
    std::fprintf(out, "Transport Directed: %d\n", int(counters.transportDirected));
    std::fprintf(out, "Dispatch Broadcast: %d\n", int(counters.dispatchBroadcast));
    std::fprintf(out, "Dispatch Directed: %d\n", int(counters.dispatchDirected));
    std::fprintf(out, "Delayed: %d\n", int(delayedCount));
    std::fprintf(out, "Delayed message queue, Max size : %d\n", int(counters.delayedMaximum));
    std::fprintf(out, "Delayed message queue, queue full: %d\n", int(counters.delayedFull));
    std::fprintf(out, "Delayed message queue, not enough memory: %d\n", int(counters.delayedOutOfMemory));
    std::fprintf(out, "Message with bad format: %d\n", int(counters.badFormat));
    std::fprintf(out, "Interface requests dropped (too many waiting): %d\n", int(counters.interfaceRequestsDropped));
    std::fprintf(out, "Unknown messages: %d\n", int(counters.unrecognised));
    std::fprintf(out, "Link frames dropped, receive queue full: %llu\n",
                 static_cast<unsigned long long>(linkManager.GetLinkCollection().GetReceiveQueueOverflows()));
    std::fprintf(out, "UpLink Enabled : %s\n", upLinkEnabled ? "True" : "False");
    PrintCounter(out, "PerfCnt UpStream processing: ", upStreamCounter);
    PrintCounter(out, "PerfCnt DownStream processing : ", downStreamCounter);
    PrintCounter(out, "PerfCnt Process: ", processCounter);
    PrintCounter(out, "PerfCnt Idle: ", idleCounter);
    PrintCounter(out, "PerfCnt LinkManager processing: ", linkManagerCounter);
    PrintCounter(out, "PerfCnt DeviceTable checking state machine processing: ", deviceTable.GetCheckingCounter());
    PrintCounter(out, "PerfCnt DeviceTable collecting processing: ", deviceTable.GetCollectingCounter());
    PrintCounter(out, "PerfCnt Network control processing: ", networkControl.GetCounter());
    PrintCounter(out, "PerfCnt Destination cache processing: ", destinationCache.GetAgingCounter());
    PrintCounter(out, "Event wakeup: ", wakeEvent.GetStatistics());
}

void CVNMCore::ResetStatistics()
{
    ZVG::CNamedMutexLock hold(lock);
    downRate = upRate = 0;
    // The remembered totals are zeroed along with the counters, so the next rate difference starts
    // from 0.
    rememberedMsgDown = rememberedMsgUp = 0;
    counters = CCounters();
    upStreamCounter.Reset();
    downStreamCounter.Reset();
    processCounter.Reset();
    idleCounter.Reset();
    linkManagerCounter.Reset();
    wakeEvent.ResetStatistics();
    deviceTable.GetCheckingCounter().Reset();
    deviceTable.GetCollectingCounter().Reset();
    networkControl.GetCounter().Reset();
    destinationCache.GetAgingCounter().Reset();
}

void CVNMCore::PrintTransport()
{
    ZVG::CNamedMutexLock hold(lock);
    if (transportManager.GetTransport())
        transportManager.PrintStatistics();
    else
        std::printf("No transport interfaces\n");
}

void CVNMCore::PrintLinkManager()
{
    ZVG::CNamedMutexLock hold(lock);
    linkManager.PrintLinks();
}

void CVNMCore::PrintDestinationCache(std::FILE* out)
{
    ZVG::CNamedMutexLock hold(lock);
    destinationCache.Print(out);
}

void CVNMCore::PrintDeviceTable(std::FILE* out)
{
    ZVG::CNamedMutexLock hold(lock);
    deviceTable.Print(out);
}

void CVNMCore::PrintNetworkControl(std::FILE* out)
{
    ZVG::CNamedMutexLock hold(lock);
    networkControl.Print(out);
    std::fprintf(out, "Is Clock Master : %s\n", networkControl.IsClockMaster() ? "True" : "False");
    std::fprintf(out, "Clock Master : %s\n", clockMaster.ToString().c_str());
}

void CVNMCore::PrintEthernetInterfaces(std::FILE* out)
{
    // Static and lock-free: it asks the driver directly and uses no core state.
    ZVETH_INTERFACES_INFO* info = ZVEth_GetInterfacesInfo();
    if (!info || info->count == 0) {
        std::fprintf(out, "No network interfaces!!\n");
        ZVEth_FreeInterfacesInfo(info);
        return;
    }
    std::fprintf(out, "#Interfaces: %d\n", int(info->count));
    for (uint32_t i = 0; i < info->count; ++i) {
        // Missing name or description arrays print as empty text.
        ZVNS::UTF8String name(info->names ? info->names[i] : nullptr);
        ZVNS::UTF8String description(info->descriptions ? info->descriptions[i] : nullptr);
        std::fprintf(out, "%2d. %s | %s\n", int(i), name.GetText() ? name.GetText() : "",
                     description.GetText() ? description.GetText() : "");
    }
    // Released on both paths, including the early return.
    ZVEth_FreeInterfacesInfo(info);
}

} // namespace ZUZ
