// zvvmidid, the virtual MIDI driver: serves the virtual MIDI device and its ports until SIGINT or
// SIGTERM. Usage: zvvmidid [--ports N] [--no-alsa] [--group NAME]
#include "platform/service/ServiceControl.h"
#include "drivers/vmidi/zvvmidid/VMidiDriver.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <grp.h>
#include <string>

using namespace ZPlatform;

namespace {

void PrintUsage()
{
    std::fprintf(stderr,
                 "Usage: zvvmidid [--ports N] [--no-alsa] [--group NAME]\n"
                 "  --ports N     virtual ports at start, 0 to %u (default %u)\n"
                 "  --no-alsa     no ALSA sequencer ports, only the port sockets\n"
                 "  --group NAME  the group of the MIDI users, who may use the device and port sockets\n"
                 "                (default: the driver's own group)\n",
                 unsigned(kVMidiMaxVirtualPorts), unsigned(kVMidiDefaultPortCount));
}

// Accepts only a whole decimal number from 0 to kVMidiMaxVirtualPorts: "3" passes, while "3x", an
// empty string or an overflow fails. A leading minus wraps in strtoul, so "-1" becomes a huge
// value that the range check refuses.
bool ParseCount(const char* text, DWORD* count)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno || !end || *end || end == text || value > kVMidiMaxVirtualPorts)
        return false;
    *count = DWORD(value);
    return true;
}

// Started through the service database (by the driver installer) the driver runs as the service
// "ZVVMidi": it reports running once its device is up and stops on the stop control.
constexpr char kServiceName[] = "ZVVMidi";
// main fills this in before the dispatcher calls ServiceMain, which uses it as its configuration.
CVMidiDriverConfig g_serviceConfig;
std::mutex g_stopLock;
std::condition_variable g_stopSignal;
// Guarded by g_stopLock: OnServiceControl sets it, and ServiceMain waits on g_stopSignal until it
// is set.
bool g_stopRequested = false;
uint32_t g_statusHandle = 0;

void ReportStatus(uint32_t state, uint32_t exitCode = 0)
{
    SServiceStatus status;
    status.currentState = state;
    // Stop is offered only while the service is running.
    status.controlsAccepted = state == kServiceRunning ? kServiceAcceptStop : 0;
    status.win32ExitCode = exitCode;
    SetServiceStatusEntry(g_statusHandle, status);
}

void OnServiceControl(uint32_t control)
{
    if (control != kServiceControlStop)
        return;
    std::lock_guard<std::mutex> hold(g_stopLock);
    g_stopRequested = true;
    g_stopSignal.notify_all();
}

// Registers the control handler, starts the driver, reports running and blocks until the stop
// control arrives. A driver that does not start is reported as stopped with a service-specific
// error.
void ServiceMain()
{
    g_statusHandle = RegisterServiceControlHandler(kServiceName, OnServiceControl);
    if (!g_statusHandle)
        return;
    CVMidiDriver driver(g_serviceConfig);
    if (!driver.Start()) {
        ReportStatus(kServiceStopped, kErrorServiceSpecificError);
        return;
    }
    ReportStatus(kServiceRunning);
    std::unique_lock<std::mutex> hold(g_stopLock);
    // The predicate covers a stop that came before the wait as well as spurious wakeups.
    g_stopSignal.wait(hold, [] { return g_stopRequested; });
    // Released before stopping the driver, so OnServiceControl never waits on the lock while the
    // driver stops.
    hold.unlock();
    ReportStatus(kServiceStopPending);
    driver.Stop();
    ReportStatus(kServiceStopped);
}

} // namespace

int main(int argc, char** argv)
{
    CVMidiDriverConfig config;
    for (int i = 1; i < argc; ++i) {
        // A missing or invalid count falls through to the usage error instead of being skipped.
        if (std::strcmp(argv[i], "--ports") == 0 && i + 1 < argc && ParseCount(argv[i + 1], &config.initialPortCount)) {
            ++i;
        } else if (std::strcmp(argv[i], "--no-alsa") == 0) {
            config.useAlsa = false;
        } else if (std::strcmp(argv[i], "--group") == 0 && i + 1 < argc) {
            const group* entry = getgrnam(argv[++i]);
            if (!entry) {
                std::fprintf(stderr, "zvvmidid: no group \"%s\"\n", argv[i]);
                return 2;
            }
            config.group = long(entry->gr_gid);
        } else {
            PrintUsage();
            return 2;
        }
    }

    // Under the service launcher, the parsed configuration goes to ServiceMain, and main returns
    // once the dispatcher does.
    if (std::getenv(kServiceLaunchVariable)) {
        g_serviceConfig = config;
        return StartServiceControlDispatcher(kServiceName, ServiceMain) ? 0 : 1;
    }

    // The signals are taken here by sigwait; the driver's thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    CVMidiDriver driver(config);
    if (!driver.Start()) {
        std::fprintf(stderr, "zvvmidid: cannot start the driver at %s (is another one running?)\n",
                     CVMidiDriver::DevicePath().c_str());
        return 1;
    }
    std::printf("zvvmidid: device %s, %u virtual ports, ALSA sequencer ports %s\n",
                CVMidiDriver::DevicePath().c_str(), unsigned(config.initialPortCount),
                driver.AlsaActive() ? "on" : "off");
    std::fflush(stdout);

    int signal = 0;
    // Either signal ends the wait; the driver then stops and the process exits with 0.
    sigwait(&signals, &signal);
    driver.Stop();
    return 0;
}
