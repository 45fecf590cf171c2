#pragma once
// What one ZVVNM process hosts, whatever its mode: one boot-loader manager server, one network
// manager core and the notification window, with the start-up routine that creates them, the
// shut-down that ends them, and the service's main function and control handler.
//
// Threads: the start-up and shut-down run on the thread of the mode (service main or console);
// the control handler runs on the dispatcher's thread and touches only the run flag, under its
// lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/service/ServiceControl.h"
#include "protocol/runtime/NamedEvent.h"
#include "service/NotificationWindow.h"
#include "service/ZVVNMController.h"

namespace ZService {
struct SServiceSetting;
}

namespace ZUZ {
class CBootLoaderManagerServer;
class CVNMCore;
} // namespace ZUZ

// Service identity.
constexpr char kServiceName[] = "ZVVNM";
constexpr char16_t kEventSourceName[] = u"ZVVNM";
constexpr char kServiceDisplayName[] = "ZVVNM Service";
constexpr char kServiceDescription[] = "Zelvor Virtual Network Manager";
// The virtual MIDI driver's service (registered by the driver installer), which ZVVNM starts after.
constexpr char kVirtualMidiServiceName[] = "ZVVMidi";

// The computer name is read into this many units.
constexpr uint32_t kComputerNameUnits = 1024;
// Service main looks at its run flag this often.
constexpr uint32_t kRunFlagPollMs = 1000;

// Results of the start-up routine; also the service's own exit codes when it cannot run, so the
// numbers stay.
enum class [[nodiscard]] EStartUpResult : uint32_t {
    kStartUpOK = 0,
    kStartUpNoBootLoaderManager = 1,
    kStartUpNoCore = 2,
    // The TCP port of the links is held by another program: the node does not run without it.
    kStartUpPortTaken = 3,
};
using enum EStartUpResult;

// The service-specific exit code the service reports for a start-up result.
constexpr uint32_t ToServiceExitCode(EStartUpResult result) { return static_cast<uint32_t>(result); }

// The calls service main and the start-up make outside this module; tests replace them.
struct SServiceHostSeams {
    std::function<uint32_t(const char* name, ZPlatform::ServiceControlHandler handler)> registerHandler;
    std::function<bool(uint32_t handle, const ZPlatform::SServiceStatus& status)> setStatus;
    std::function<uint32_t()> lastError;
    std::function<ZUZ::CBootLoaderManagerServer*()> createBootLoaderManager;
    std::function<ZUZ::CVNMCore*(uint16_t port)> createCore;
    // Null: the machine's uevent listener and clocks.
    std::function<std::unique_ptr<CNotificationWindow>()> createNotificationWindow;
};

SServiceHostSeams DefaultServiceHostSeams();
// Installs seams for the process (tests); empty members fall back to the defaults.
void SetServiceHostSeams(const SServiceHostSeams& seams);

// Sets a damaged settings file of the service's key aside (renamed beside it) so that the service
// starts from its defaults, and says so on the console and in the event log. Runs before any
// setting is read. True when a damaged file was set aside.
bool CheckServiceSettings();
// A DWORD setting of the service's key (service/settings/ServiceSettings.h): the default when
// absent; a value outside its range is refused with a line on the console and in the event log,
// and the default used.
uint32_t ReadServiceSetting(const ZService::SServiceSetting& setting);
// "TCPIPPort" (1-65535), or the default port when absent or out of range.
uint16_t ReadServicePort();

// The node's other fixed ports (the boot-loader manager's TCP port and the UDP port discovery
// queries come to) can be moved by these environment variables: a number 0-65535, 0 taking any
// free port. Unset, empty or anything else keeps the fixed port. Test programs that start nodes
// side by side on one machine set them; the installed service never does.
constexpr char kBootLoaderManagerPortVariable[] = "ZELVOR_BLM_PORT";
constexpr char kDiscoveryPortVariable[] = "ZELVOR_DISCOVERY_PORT";
uint16_t PortFromEnvironment(const char* value, uint16_t fixedPort);

class CServiceHost : public ISystemEventTarget {
public:
    static CServiceHost& Instance();

    // Creates the boot-loader manager server and the core for the port, starts the core and the
    // notification window and gives the core the computer's name. Nothing when a core exists.
    // console: the failure texts are printed (the service prints only the first). A TCP port that
    // cannot be bound is said on the console and in the event log in both modes, and nothing is
    // left running: the node never joins the network under a port it does not hold.
    EStartUpResult StartUp(uint16_t port, bool console);
    // Stops the notification window, then the core; deletes the core and the server it ended.
    void Shutdown();
    ZUZ::CVNMCore* GetCore();

    // The run flag of service main.
    void RaiseRunFlag();
    void ClearRunFlag();
    bool IsRunFlagRaised();
    // Waits up to timeoutMs for ClearRunFlag (real time); true when the flag is cleared.
    bool WaitRunFlagCleared(uint32_t timeoutMs);

    // ISystemEventTarget: forwards to the core while one exists.
    void OnSystemEvent(int event) override;

private:
    CServiceHost() = default;

    std::mutex m_coreMutex; // guards the pointers against the notification thread's reads
    std::unique_ptr<ZUZ::CBootLoaderManagerServer> m_bootLoaderManager;
    CZVVNMControllerFactory m_ownApplicationFactory; // outlives the core, which uses it
    std::unique_ptr<ZUZ::CVNMCore> m_core;
    std::unique_ptr<CNotificationWindow> m_window;

    std::mutex m_runMutex;
    bool m_runFlag = false;
    ZVG::CNamedEvent m_runEvent{"ZVVNMRunFlag"};
};

// Service main and its control handler (registered under "ZVVNM").
void ServiceMain();
void ServiceControlHandler(uint32_t control);
// The status service main last reported (for the program's exit code and tests).
ZPlatform::SServiceStatus GetLastReportedServiceStatus();
