#pragma once
// The computer's MIDI ports as the MIDI bridge sees them, in the shape of a multimedia MIDI API:
// numbered input and output devices with names, opened by number; an open input reports short
// messages (status | data1 << 8 | data2 << 16) and system-exclusive data in buffers of at most
// kMIDILongBufferSize bytes through one callback; an output sends short and long messages.
//
// On Linux the devices are the ports of the ALSA sequencer (CreateAlsaMIDISystem); tests use
// CFakeMIDISystem. Device numbers index the list as it was at the last InputCount/OutputCount.
#include "platform/base/WinTypes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ZPlatform {

constexpr size_t kMIDILongBufferSize = 1024;
constexpr char kMIDISequencerDevice[] = "/dev/snd/seq";

using MIDIHandle = uint32_t; // 0: none

enum class EMIDIInputEvent {
    Data,     // a short message in `message`
    LongData, // system-exclusive bytes (at most kMIDILongBufferSize)
    Close,    // the port went away; the input is closed and reports nothing more
};

using MIDIInputCallback = std::function<void(EMIDIInputEvent event, DWORD message, const BYTE* bytes, size_t size)>;

class IMIDISystem {
public:
    virtual ~IMIDISystem() = default;

    virtual uint32_t InputCount() = 0;
    // False when the number is out of range.
    virtual bool InputName(uint32_t device, std::string* name) = 0;
    virtual uint32_t OutputCount() = 0;
    virtual bool OutputName(uint32_t device, std::string* name) = 0;

    // The callback runs on the system's own thread, never after CloseInput has returned.
    virtual MIDIHandle OpenInput(uint32_t device, MIDIInputCallback callback) = 0;
    virtual bool StartInput(MIDIHandle input) = 0;
    virtual void StopInput(MIDIHandle input) = 0;
    virtual void CloseInput(MIDIHandle input) = 0;

    virtual MIDIHandle OpenOutput(uint32_t device) = 0;
    virtual bool SendShort(MIDIHandle output, DWORD message) = 0;
    virtual bool SendLong(MIDIHandle output, const BYTE* bytes, size_t size) = 0;
    virtual void CloseOutput(MIDIHandle output) = 0;
};

// Length of the short message that starts with `status` (a data byte stands for a message in
// running status: 3).
size_t MIDIShortMessageLength(BYTE status);
DWORD PackMIDIShortMessage(const BYTE* bytes, size_t size);

// Turns the MIDI messages of one input, one at a time as the sequencer decodes them, into the
// callback's events: short messages packed, system exclusive gathered into buffers that are
// handed on when full or when the message ends.
class CMIDIInputAssembler {
public:
    explicit CMIDIInputAssembler(MIDIInputCallback callback) : m_callback(std::move(callback)) {}
    // One decoded message, or a piece of a system-exclusive message (first piece starts with
    // 0xF0, last ends with 0xF7).
    void Message(const BYTE* bytes, size_t size);

private:
    void FlushLong();

    MIDIInputCallback m_callback;
    BYTE m_long[kMIDILongBufferSize];
    size_t m_longSize = 0;
    bool m_inSysEx = false;
};

// The ALSA sequencer. `clientName` names our own sequencer client; `excludedClientNames` are the
// clients whose ports are never listed (the virtual MIDI driver's); the system client and our
// own client are never listed either. Without the sequencer device the system has no ports and
// writes one line to the event log under `eventSource`.
std::unique_ptr<IMIDISystem> CreateAlsaMIDISystem(const std::string& clientName,
                                                  const std::vector<std::string>& excludedClientNames,
                                                  const std::string& eventSource,
                                                  const std::string& devicePath = kMIDISequencerDevice);

} // namespace ZPlatform
