#pragma once
// The driver's ports as ALSA sequencer ports, so that every MIDI program of the machine can use
// them: one port per virtual or link port in the driver's own sequencer client, named like the
// driver's port. A port is in use while it has subscribers. Without a sequencer ("/dev/snd/seq"
// missing, or ALSA support not built) Open fails and the driver goes on with its port sockets.
#include "drivers/vmidi/zvvmidid/VMidiDriverCore.h"

#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

namespace ZPlatform {

constexpr char kVMidiSequencerDevice[] = "/dev/snd/seq";
constexpr char kVMidiSequencerClientName[] = "Zelvor Virtual MIDI";

// What the sequencer ports make of a byte stream: encoded into sequencer events as a port sends
// them and decoded back as a port receives them, one message per event. Empty without ALSA
// support in the build.
std::vector<std::string> VMidiSequencerRoundTrip(const BYTE* data, size_t size);

class CVMidiAlsaPorts {
public:
    CVMidiAlsaPorts();
    ~CVMidiAlsaPorts();
    CVMidiAlsaPorts(const CVMidiAlsaPorts&) = delete;
    CVMidiAlsaPorts& operator=(const CVMidiAlsaPorts&) = delete;

    // True when this build can reach an ALSA sequencer at all.
    static bool Supported();
    bool Open(const char* clientName);
    bool IsOpen() const;
    void Close();

    void AddPort(const CVMidiPortInfo& port);
    void RemovePort(DWORD port);
    void RenamePort(const CVMidiPortInfo& port);
    // MIDI bytes to the port's subscribers.
    void Send(DWORD port, const BYTE* data, size_t size);
    // kVMidiUse* bits of the port's subscriptions.
    DWORD PortUse(DWORD port);

    // Descriptors to wait on for input.
    std::vector<pollfd> PollDescriptors();
    // Takes every waiting event and hands its MIDI bytes to deliver(port, bytes, size).
    void HandleInput(const std::function<void(DWORD, const BYTE*, size_t)>& deliver);

private:
    struct CState;
    std::unique_ptr<CState> m_state;
};

} // namespace ZPlatform
