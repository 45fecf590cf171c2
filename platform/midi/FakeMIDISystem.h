#pragma once
// An in-process MIDI system for tests: ports are added and removed by name, bytes fed to an input
// go through the same sequencer codec and input assembler as on the ALSA sequencer, and what is
// sent to an output is kept as byte strings.
#include "platform/midi/MIDIEventCodec.h"
#include "platform/midi/MIDISystem.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace ZPlatform {

class CFakeMIDISystem final : public IMIDISystem {
public:
    void AddInput(const std::string& name);
    void AddOutput(const std::string& name);
    // The port disappears; an input open on it reports Close, an output open on it stops sending.
    void RemovePort(const std::string& name);
    // Bytes arriving at the named input (as a device sends them: running status allowed).
    void Feed(const std::string& input, const BYTE* bytes, size_t size);
    // Messages sent to the named output, as the device would receive them.
    std::vector<std::string> Sent(const std::string& output) const;
    size_t OpenInputCount() const;
    // Input callbacks running now (on any thread that feeds).
    size_t CallbacksRunning() const { return m_callbacksRunning.load(); }

    uint32_t InputCount() override;
    bool InputName(uint32_t device, std::string* name) override;
    uint32_t OutputCount() override;
    bool OutputName(uint32_t device, std::string* name) override;
    MIDIHandle OpenInput(uint32_t device, MIDIInputCallback callback) override;
    bool StartInput(MIDIHandle input) override;
    void StopInput(MIDIHandle input) override;
    void CloseInput(MIDIHandle input) override;
    MIDIHandle OpenOutput(uint32_t device) override;
    bool SendShort(MIDIHandle output, DWORD message) override;
    bool SendLong(MIDIHandle output, const BYTE* bytes, size_t size) override;
    void CloseOutput(MIDIHandle output) override;

private:
    struct COpenInput {
        explicit COpenInput(MIDIInputCallback cb) : callback(cb), assembler(std::move(cb)) {}
        std::string name;
        MIDIInputCallback callback;
        CMIDIInputAssembler assembler;
        CMIDIEventCodec encoder; // the device's side of the sequencer
        CMIDIEventCodec decoder;
        bool started = false;
        bool closed = false; // m_dispatchMutex
    };
    struct COpenOutput {
        std::string name;
        bool gone = false;
        CMIDIEventCodec encoder;
        CMIDIEventCodec decoder;
    };

    // Held while an input callback runs: CloseInput waits for the callback in flight, as on the
    // sequencer, and an input reports nothing once it is closed.
    std::recursive_mutex m_dispatchMutex;
    std::atomic<size_t> m_callbacksRunning{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_inputs;
    std::vector<std::string> m_outputs;
    std::map<MIDIHandle, std::shared_ptr<COpenInput>> m_openInputs;
    std::map<MIDIHandle, std::unique_ptr<COpenOutput>> m_openOutputs;
    std::map<std::string, std::vector<std::string>> m_sent;
    MIDIHandle m_nextHandle = 0;
};

} // namespace ZPlatform
