// zvvmidid, the virtual MIDI driver: serves the virtual MIDI device and its ports until SIGINT or
// SIGTERM. Usage: zvvmidid [--ports N] [--no-alsa]
#include "platform/vmidi/VMidiDriver.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace ZPlatform;

namespace {

// The ranges shown are read from the same constants ParseCount and the config default use.
void PrintUsage()
{
    std::fprintf(stderr,
                 "Usage: zvvmidid [--ports N] [--no-alsa]\n"
                 "  --ports N   virtual ports at start, 0 to %u (default %u)\n"
                 "  --no-alsa   no ALSA sequencer ports, only the port sockets\n",
                 unsigned(kVMidiMaxVirtualPorts), unsigned(kVMidiDefaultPortCount));
}

bool ParseCount(const char* text, DWORD* count)
{
    char* end = nullptr;
    errno = 0;
    // A negative text wraps to a huge value under strtoul and is refused by the range check.
    const unsigned long value = std::strtoul(text, &end, 10);
    // An empty text, trailing characters and values above kVMidiMaxVirtualPorts are all refused.
    if (errno || !end || *end || end == text || value > kVMidiMaxVirtualPorts)
        return false;
    *count = DWORD(value);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    CVMidiDriverConfig config;
    for (int i = 1; i < argc; ++i) {
        // A --ports with a missing or bad value falls through to the usage message.
        if (std::strcmp(argv[i], "--ports") == 0 && i + 1 < argc && ParseCount(argv[i + 1], &config.initialPortCount)) {
            ++i;
        } else if (std::strcmp(argv[i], "--no-alsa") == 0) {
            config.useAlsa = false;
        } else {
            PrintUsage();
            // Exit status 2 means bad arguments, 1 means the driver failed to start, and 0 means a
            // normal stop after a signal.
            return 2;
        }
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
    // This waits for the first SIGINT or SIGTERM. Because both are blocked, neither ends the
    // process before Stop runs.
    sigwait(&signals, &signal);
    driver.Stop();
    return 0;
}
