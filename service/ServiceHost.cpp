#include "service/ServiceHost.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "linkserver/server/VESKLinkServer.h"
#include "platform/settings/SettingsStore.h"
#include "platform/base/ZelvorRoot.h"
#include "protocol/os/EventLog.h"
#include "protocol/os/MachineID.h"
#include "protocol/os/Win32Sockets.h"
#include "protocol/os/Registry.h"
#include "protocol/wire/UTF8String.h"
#include "service/settings/ServiceSettings.h"
#include "zuz/transport/BootLoaderManagerServer.h"
#include "zuz/links/TCPIPLinkController.h"
#include "zuz/core/VNMCore.h"

namespace {

std::mutex g_seamsMutex;
SServiceHostSeams g_seams;
bool g_seamsSet = false;

SServiceHostSeams Seams()
{
    std::lock_guard<std::mutex> hold(g_seamsMutex);
    SServiceHostSeams defaults = DefaultServiceHostSeams();
    if (!g_seamsSet)
        return defaults;
    SServiceHostSeams s = g_seams;
    if (!s.registerHandler)
        s.registerHandler = defaults.registerHandler;
    if (!s.setStatus)
        s.setStatus = defaults.setStatus;
    if (!s.lastError)
        s.lastError = defaults.lastError;
    if (!s.createBootLoaderManager)
        s.createBootLoaderManager = defaults.createBootLoaderManager;
    if (!s.createCore)
        s.createCore = defaults.createCore;
    if (!s.createNotificationWindow)
        s.createNotificationWindow = defaults.createNotificationWindow;
    return s;
}

// Service main's status record and handle.
std::mutex g_statusMutex;
ZPlatform::SServiceStatus g_status;
uint32_t g_statusHandle = 0;

void WriteEvent(int kind, const char16_t* text) { ZVG::ReportEventLog(kEventSourceName, kind, u"%s", text); }

// Sets the state with exit code, check point and wait hint as given and reports it.
bool ReportStatus(const SServiceHostSeams& seams, uint32_t state, uint32_t win32ExitCode = 0,
                  uint32_t specificExitCode = 0)
{
    ZPlatform::SServiceStatus copy;
    {
        std::lock_guard<std::mutex> hold(g_statusMutex);
        g_status.currentState = state;
        g_status.win32ExitCode = win32ExitCode;
        g_status.serviceSpecificExitCode = specificExitCode;
        g_status.checkPoint = 0;
        g_status.waitHint = 0;
        copy = g_status;
    }
    return seams.setStatus(g_statusHandle, copy);
}

} // namespace

SServiceHostSeams DefaultServiceHostSeams()
{
    SServiceHostSeams s;
    s.registerHandler = [](const char* name, ZPlatform::ServiceControlHandler handler) {
        return ZPlatform::RegisterServiceControlHandler(name, handler);
    };
    s.setStatus = [](uint32_t handle, const ZPlatform::SServiceStatus& status) {
        return ZPlatform::SetServiceStatusEntry(handle, status);
    };
    s.lastError = [] { return ZPlatform::GetLastServiceError(); };
    s.createBootLoaderManager = []() -> ZUZ::CBootLoaderManagerServer* {
        return new (std::nothrow) ZUZ::CBootLoaderManagerServer(
            PortFromEnvironment(std::getenv(kBootLoaderManagerPortVariable), ZUZ::kBootLoaderManagerPort));
    };
    s.createCore = [](uint16_t port) -> ZUZ::CVNMCore* { return new (std::nothrow) ZUZ::CVNMCore(port); };
    s.createNotificationWindow = [] { return std::make_unique<CNotificationWindow>(); };
    return s;
}

void SetServiceHostSeams(const SServiceHostSeams& seams)
{
    std::lock_guard<std::mutex> hold(g_seamsMutex);
    g_seams = seams;
    g_seamsSet = true;
}

bool CheckServiceSettings()
{
    ZPlatform::CSettingsStore store(ZPlatform::GetRegistryFolder());
    std::string keptAs;
    if (store.RecoverKey(ZVG::kServiceRegistryKey, keptAs) != ZPlatform::kSettingsCorrupt)
        return false;
    std::printf("Settings file damaged: kept as %s, default settings used\n", keptAs.c_str());
    ZVG::ReportEventLog(kEventSourceName, ZVG::kEventLogWarning,
                        u"Settings file damaged: kept as %hs, default settings used", keptAs.c_str());
    return true;
}

uint32_t ReadServiceSetting(const ZService::SServiceSetting& setting)
{
    DWORD value = 0;
    if (!ZVG::RegReadDword(value, ZVG::kServiceRegistryKey, setting.name))
        return setting.defaultValue;
    if (ZService::IsServiceSettingInRange(setting, value))
        return value;
    const std::string text = ZService::ServiceSettingRangeText(setting, value);
    std::printf("%s: default %u used\n", text.c_str(), unsigned(setting.defaultValue));
    ZVG::ReportEventLog(kEventSourceName, ZVG::kEventLogWarning, u"%hs: default %u used", text.c_str(),
                        unsigned(setting.defaultValue));
    return setting.defaultValue;
}

uint16_t ReadServicePort() { return uint16_t(ReadServiceSetting(ZService::kTCPIPPortSetting)); }

uint16_t PortFromEnvironment(const char* value, uint16_t fixedPort)
{
    if (!value || !*value)
        return fixedPort;
    uint32_t port = 0;
    for (const char* c = value; *c; ++c) {
        if (*c < '0' || *c > '9')
            return fixedPort;
        port = port * 10 + uint32_t(*c - '0');
        if (port > 0xFFFF)
            return fixedPort;
    }
    return uint16_t(port);
}

namespace {

// The settings tool knows the service's values without linking the node; they must be the node's.
static_assert(std::string_view(ZService::kTCPIPPortName) == ZUZ::kRegistryTCPIPPort);
static_assert(std::string_view(ZService::kMaxTCPIPLinksName) == ZUZ::kRegistryMaxTCPIPLinks);
static_assert(std::string_view(ZService::kMachineIDName) == ZVG::kMachineIDValue);
static_assert(std::string_view(ZService::kActiveEthernetName) == ZUZ::kRegistryActiveEthernet);
static_assert(ZService::kDefaultTCPIPPort == ZUZ::kTCPIPLinkDefaultPort);
static_assert(ZService::kDefaultMaxTCPIPLinks == ZUZ::kTCPIPMaxLinksDefault);

void ReportPortTaken(uint16_t port, const char* reason)
{
    std::printf("Cannot listen on TCP port %d: %s\n", int(port), reason);
    std::fflush(stdout);
    ZVG::ReportEventLog(kEventSourceName, ZVG::kEventLogError, u"Cannot listen on TCP port %d: %hs", int(port),
                        reason);
}

// Binds the port as the link controller will, then lets it go: a port another program holds is
// refused before the core opens its Ethernet adapter. False with the reason.
bool CanBindPort(uint16_t port, std::string& reason)
{
    ZVG::CWin32TCPIPSocket probe;
    errno = 0;
    if (probe.Bind(port))
        return true;
    reason = errno ? std::strerror(errno) : "bind failed";
    return false;
}

} // namespace

CServiceHost& CServiceHost::Instance()
{
    static CServiceHost host;
    return host;
}

EStartUpResult CServiceHost::StartUp(uint16_t port, bool console)
{
    {
        std::lock_guard<std::mutex> hold(m_coreMutex);
        if (m_core)
            return kStartUpOK;
    }
    // Application-link ports of the plug-ins get real link servers.
    ZRS::InstallVESKLinkServer();
    const SServiceHostSeams seams = Seams();
    std::unique_ptr<ZUZ::CBootLoaderManagerServer> server(seams.createBootLoaderManager());
    if (!server) {
        std::printf("Cannot create Bootloader Manager\n");
        return kStartUpNoBootLoaderManager;
    }
    // The core's constructor takes the server from here.
    ZUZ::g_pBootLoaderManagerServer = server.get();
    std::unique_ptr<ZUZ::CVNMCore> core(seams.createCore(port));
    if (!core) {
        ZUZ::g_pBootLoaderManagerServer = nullptr;
        if (console)
            std::printf("Cannot create ZUZCore\n");
        return kStartUpNoCore;
    }
    // The node reaches the service's own application through its factory, unless the core came
    // with one of its own.
    if (!core->GetOwnApplicationFactory())
        core->SetOwnApplicationFactory(&m_ownApplicationFactory);
    std::string reason;
    if (port != 0 && !CanBindPort(port, reason)) {
        ReportPortTaken(port, reason.c_str());
        core.reset();
        ZUZ::g_pBootLoaderManagerServer = nullptr;
        return kStartUpPortTaken;
    }
    ZUZ::CVNMCore* started = core.get();
    {
        std::lock_guard<std::mutex> hold(m_coreMutex);
        m_bootLoaderManager = std::move(server);
        m_core = std::move(core);
    }
    ZUZ::CTCPIPLinkController& tcpip = started->GetLinkManager().GetTCPIPLinkController();
    ZUZ::CTCPIPLinkController::SSettings tcpipSettings = tcpip.GetSettings();
    tcpipSettings.maxLinks = ReadServiceSetting(ZService::kMaxTCPIPLinksSetting);
    tcpipSettings.discoveryQueryPort =
        PortFromEnvironment(std::getenv(kDiscoveryPortVariable), tcpipSettings.discoveryQueryPort);
    tcpip.SetSettings(tcpipSettings);
    // The core runs with whatever part of it could start, except without its TCP port: a port
    // taken between the check above and the core's own bind ends the node at once.
    started->Start();
    if (port != 0 && tcpip.GetListenPort() != port) {
        ReportPortTaken(port, "taken by another program while starting");
        Shutdown();
        return kStartUpPortTaken;
    }
    m_window = seams.createNotificationWindow();
    // Without the watcher the node still runs; it only misses the computer's device changes.
    if (m_window)
        (void)m_window->Start(this);

    const std::string name = ZPlatform::GetComputerName();
    char16_t units[kComputerNameUnits] = {};
    ZVNS::UTF8String(name.c_str()).ToUTF16(units, kComputerNameUnits - 1);
    started->SetMachineName(units);
    return kStartUpOK;
}

void CServiceHost::Shutdown()
{
    // The window first: it calls into the core.
    if (m_window) {
        m_window->Stop();
        m_window.reset();
    }
    std::unique_ptr<ZUZ::CVNMCore> core;
    std::unique_ptr<ZUZ::CBootLoaderManagerServer> server;
    {
        std::lock_guard<std::mutex> hold(m_coreMutex);
        core = std::move(m_core);
        server = std::move(m_bootLoaderManager);
    }
    if (core) {
        core->Stop();
        core.reset();
    }
    // The core has terminated the server during its stop; it has no user left.
    if (ZUZ::g_pBootLoaderManagerServer == server.get())
        ZUZ::g_pBootLoaderManagerServer = nullptr;
    server.reset();
}

ZUZ::CVNMCore* CServiceHost::GetCore()
{
    std::lock_guard<std::mutex> hold(m_coreMutex);
    return m_core.get();
}

void CServiceHost::OnSystemEvent(int event)
{
    // The window is stopped before the core goes, so the pointer stays valid for this call.
    if (ZUZ::CVNMCore* core = GetCore())
        core->OnSystemEvent(event);
}

void CServiceHost::RaiseRunFlag()
{
    std::lock_guard<std::mutex> hold(m_runMutex);
    m_runFlag = true;
    m_runEvent.Reset();
}

void CServiceHost::ClearRunFlag()
{
    {
        std::lock_guard<std::mutex> hold(m_runMutex);
        m_runFlag = false;
    }
    m_runEvent.Set();
}

bool CServiceHost::IsRunFlagRaised()
{
    std::lock_guard<std::mutex> hold(m_runMutex);
    return m_runFlag;
}

bool CServiceHost::WaitRunFlagCleared(uint32_t timeoutMs)
{
    m_runEvent.Wait(timeoutMs);
    return !IsRunFlagRaised();
}

void ServiceControlHandler(uint32_t control)
{
    // Every other control is ignored; the status is not re-reported.
    if (control == ZPlatform::kServiceControlStop)
        CServiceHost::Instance().ClearRunFlag();
}

ZPlatform::SServiceStatus GetLastReportedServiceStatus()
{
    std::lock_guard<std::mutex> hold(g_statusMutex);
    return g_status;
}

void ServiceMain()
{
    const SServiceHostSeams seams = Seams();
    CServiceHost& host = CServiceHost::Instance();
    {
        std::lock_guard<std::mutex> hold(g_statusMutex);
        g_status = ZPlatform::SServiceStatus();
        g_status.serviceType = ZPlatform::kServiceWin32;
        g_status.currentState = ZPlatform::kServiceStartPending;
        g_status.controlsAccepted = ZPlatform::kServiceAcceptStop;
    }
    WriteEvent(ZVG::kEventLogInformation, u"STARTING");

    // Raised before the handler can hear a stop and before the service is reported running: a
    // stop that comes as soon as the manager knows the service runs (or during the start-up) clears
    // it and takes effect once the start-up is complete, instead of being lost to a later raise.
    host.RaiseRunFlag();
    g_statusHandle = seams.registerHandler(kServiceName, ServiceControlHandler);
    if (g_statusHandle == 0) {
        ZVG::ReportEventLog(kEventSourceName, ZVG::kEventLogError, u"RegisterServiceCtrlHandler 0x%04x",
                            unsigned(seams.lastError()));
        return;
    }
    if (!ReportStatus(seams, ZPlatform::kServiceRunning)) {
        ZVG::ReportEventLog(kEventSourceName, ZVG::kEventLogError, u"SetServiceStatus 0x%04x",
                            unsigned(seams.lastError()));
        return;
    }

    CheckServiceSettings();
    const EStartUpResult startUp = host.StartUp(ReadServicePort(), false);
    if (startUp == kStartUpOK) {
        WriteEvent(ZVG::kEventLogInformation, u"STARTED");
        while (!host.WaitRunFlagCleared(kRunFlagPollMs)) {
        }
    }

    ReportStatus(seams, ZPlatform::kServiceStopPending);
    WriteEvent(ZVG::kEventLogInformation, u"STOPPING");
    host.Shutdown();
    // A service that could not create its parts says so in its exit code.
    if (startUp == kStartUpOK)
        ReportStatus(seams, ZPlatform::kServiceStopped);
    else
        ReportStatus(seams, ZPlatform::kServiceStopped, ZPlatform::kErrorServiceSpecificError,
                     ToServiceExitCode(startUp));
    WriteEvent(ZVG::kEventLogInformation, u"STOPPED");
}
