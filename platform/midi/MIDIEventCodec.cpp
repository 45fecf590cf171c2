/*
 * Wraps two ALSA snd_midi_event parsers: one encodes MIDI bytes into sequencer events, the other
 * decodes events back into bytes. Both sit behind a heap-allocated CState, so the header needs no
 * ALSA include. A codec whose construction failed has a null state, and every method then returns
 * at once. Without ALSA the methods are empty stubs that report invalid, and
 * MIDISequencerRoundTrip then returns an empty list.
 */
#include "platform/midi/MIDIEventCodec.h"

#ifdef ZELVOR_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

namespace ZPlatform {

#ifdef ZELVOR_HAVE_ALSA

namespace {
// Room for the longest event the encoder builds (longer system exclusive goes out in pieces of
// this size) and for the longest message the decoder writes.
constexpr size_t kEncoderBufferSize = 1024;
constexpr size_t kDecodeBufferSize = 1024;
} // namespace

struct CMIDIEventCodec::CState {
    snd_midi_event_t* encoder = nullptr;
    snd_midi_event_t* decoder = nullptr;
};

// If the encoder cannot be made, the decoder is never tried. If the decoder fails, the encoder
// made just before is freed. In both cases m_state stays null and IsValid reports false.
CMIDIEventCodec::CMIDIEventCodec()
{
    auto* state = new CState;
    if (snd_midi_event_new(kEncoderBufferSize, &state->encoder) < 0 ||
        snd_midi_event_new(kDecodeBufferSize, &state->decoder) < 0) {
        if (state->encoder)
            snd_midi_event_free(state->encoder);
        delete state;
        return;
    }
    // Turns off running status in the decoder's output, so every decoded event carries its status
    // byte and can be packed as a whole short message.
    snd_midi_event_no_status(state->decoder, 1);
    m_state = state;
}

CMIDIEventCodec::~CMIDIEventCodec()
{
    if (!m_state)
        return;
    snd_midi_event_free(m_state->encoder);
    snd_midi_event_free(m_state->decoder);
    delete m_state;
}

bool CMIDIEventCodec::IsValid() const { return m_state != nullptr; }

// Loops because one call may hold many messages: on each pass the encoder consumes some bytes and
// may complete an event. Bytes that only begin a message leave the event type NONE and stay inside
// the encoder, so the next Encode call continues that message. A result of zero or below ends the
// loop, and the remaining bytes of this call are not encoded.
void CMIDIEventCodec::Encode(const BYTE* bytes, size_t size, const std::function<void(snd_seq_event&)>& send)
{
    if (!m_state)
        return;
    while (size > 0) {
        snd_seq_event_t ev;
        // The event is cleared on each pass, so no field of the previous event carries into the
        // next.
        snd_seq_ev_clear(&ev);
        const long used = snd_midi_event_encode(m_state->encoder, bytes, long(size), &ev);
        if (used <= 0)
            break;
        bytes += used;
        size -= size_t(used);
        if (ev.type != SND_SEQ_EVENT_NONE)
            send(ev);
    }
}

void CMIDIEventCodec::Decode(const snd_seq_event& ev, const std::function<void(const BYTE*, size_t)>& deliver)
{
    if (!m_state)
        return;
    if (ev.type == SND_SEQ_EVENT_SYSEX) {
        // Passed as it came: it may be longer than the decode buffer.
        if (ev.data.ext.len && ev.data.ext.ptr)
            deliver(static_cast<const BYTE*>(ev.data.ext.ptr), size_t(ev.data.ext.len));
        return;
    }
    BYTE out[kDecodeBufferSize];
    // Events other than system exclusive decode into the stack buffer; a result of zero or below
    // delivers nothing.
    const long size = snd_midi_event_decode(m_state->decoder, out, sizeof out, &ev);
    if (size > 0)
        deliver(out, size_t(size));
}

void CMIDIEventCodec::Reset()
{
    if (!m_state)
        return;
    snd_midi_event_reset_encode(m_state->encoder);
    snd_midi_event_reset_decode(m_state->decoder);
}

#else // no ALSA in this build

struct CMIDIEventCodec::CState {};
CMIDIEventCodec::CMIDIEventCodec() = default;
CMIDIEventCodec::~CMIDIEventCodec() = default;
bool CMIDIEventCodec::IsValid() const { return false; }
void CMIDIEventCodec::Encode(const BYTE*, size_t, const std::function<void(snd_seq_event&)>&) {}
void CMIDIEventCodec::Decode(const snd_seq_event&, const std::function<void(const BYTE*, size_t)>&) {}
void CMIDIEventCodec::Reset() {}

#endif

// Fresh codecs are made on each call, so no running status or partial message carries over from an
// earlier call.
std::vector<std::string> MIDISequencerRoundTrip(const BYTE* bytes, size_t size)
{
    std::vector<std::string> messages;
    CMIDIEventCodec encoder;
    CMIDIEventCodec decoder;
    encoder.Encode(bytes, size, [&](snd_seq_event& ev) {
        decoder.Decode(ev, [&](const BYTE* out, size_t length) {
            messages.emplace_back(reinterpret_cast<const char*>(out), length);
        });
    });
    return messages;
}

} // namespace ZPlatform
