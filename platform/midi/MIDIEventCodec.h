#pragma once
// MIDI bytes to ALSA sequencer events and back, through ALSA's MIDI event codec: the encoder
// keeps running status and joins messages split across calls; the decoder always writes the
// status byte, so every decoded event is a whole message (or a piece of system exclusive).
#include "platform/base/WinTypes.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct snd_seq_event;

namespace ZPlatform {

class CMIDIEventCodec {
public:
    CMIDIEventCodec();
    ~CMIDIEventCodec();
    CMIDIEventCodec(const CMIDIEventCodec&) = delete;
    CMIDIEventCodec& operator=(const CMIDIEventCodec&) = delete;

    // False without ALSA support in the build or when the codec could not be made.
    bool IsValid() const;
    void Encode(const BYTE* bytes, size_t size, const std::function<void(snd_seq_event&)>& send);
    void Decode(const snd_seq_event& event, const std::function<void(const BYTE*, size_t)>& deliver);
    // Forgets running status and any half-encoded message.
    void Reset();

private:
    struct CState;
    CState* m_state = nullptr;
};

// Bytes through the encoder and back through the decoder: the messages a sequencer port would
// carry. Empty without ALSA support in the build.
std::vector<std::string> MIDISequencerRoundTrip(const BYTE* bytes, size_t size);

} // namespace ZPlatform
