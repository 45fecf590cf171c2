/*
 * Mirrors the service's ports as ports of one ALSA sequencer client. Each added port gets a
 * sequencer port plus its own MIDI encoder and decoder, kept in two maps: service number to
 * sequencer port, and back. Send turns the service's bytes into events sent straight to the port's
 * subscribers. HandleInput drains incoming events and hands their decoded bytes back with the
 * service port number, the caller polling PollDescriptors to learn when. Every method returns at
 * once while no client is open, so Open must succeed first. Builds without ALSA get stubs that
 * report no support.
 */
#include "platform/vmidi/VMidiAlsa.h"

#include "platform/EthernetDriver.h"

#include <map>
#include <string>
#include <unistd.h>

#ifdef ZELVOR_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

namespace ZPlatform {

#ifdef ZELVOR_HAVE_ALSA

namespace {

// Room for the longest single event the encoder builds from a byte stream (long system-exclusive
// messages go out in pieces of this size).
constexpr size_t kEncoderBufferSize = 1024;
// This is also the largest non-sysex message DecodeEvent can turn back into bytes; sysex bypasses
// it.
constexpr size_t kDecodeBufferSize = 1024;

// Programs read a port the service writes and write a port the service reads. A link port flagged
// only kVMidiLinkToNetwork gets WRITE and SUBS_WRITE and no DUPLEX, while a port that is not a
// link gets all five flags.
unsigned Capabilities(const CVMidiPortInfo& port)
{
    unsigned caps = 0;
    if (!port.link || (port.directions & kVMidiLinkFromNetwork))
        caps |= SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    if (!port.link || (port.directions & kVMidiLinkToNetwork))
        caps |= SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    if ((caps & SND_SEQ_PORT_CAP_READ) && (caps & SND_SEQ_PORT_CAP_WRITE))
        caps |= SND_SEQ_PORT_CAP_DUPLEX;
    return caps;
}

// The sequencer events of a byte stream (running status and split messages are the encoder's
// to join), each handed to send.
template <class Send>
void EncodeEvents(snd_midi_event_t* encoder, const BYTE* data, size_t size, Send&& send)
{
    // The encoder consumes bytes until it has a whole event or runs out. A message split across
    // calls stays in the encoder's state, which is why each port keeps its own encoder.
    // SND_SEQ_EVENT_NONE marks bytes consumed without a complete event yet, and used <= 0 ends the
    // loop so an error cannot repeat forever.
    while (size > 0) {
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        const long used = snd_midi_event_encode(encoder, data, long(size), &ev);
        if (used <= 0)
            break;
        data += used;
        size -= size_t(used);
        if (ev.type != SND_SEQ_EVENT_NONE)
            send(ev);
    }
}

// The MIDI bytes of one sequencer event.
template <class Deliver>
void DecodeEvent(snd_midi_event_t* decoder, const snd_seq_event_t& ev, Deliver&& deliver)
{
    // A sysex event with no length or no data pointer yields no bytes.
    if (ev.type == SND_SEQ_EVENT_SYSEX) {
        // Passed as it came: it may be longer than any decode buffer.
        if (ev.data.ext.len && ev.data.ext.ptr)
            deliver(static_cast<const BYTE*>(ev.data.ext.ptr), size_t(ev.data.ext.len));
        return;
    }
    BYTE bytes[kDecodeBufferSize];
    // A result of 0 or below, meaning nothing decodable or an error, delivers nothing.
    const long size = snd_midi_event_decode(decoder, bytes, sizeof bytes, &ev);
    if (size > 0)
        deliver(bytes, size_t(size));
}

// Falls back to a 1-based label when the UTF-16 name cannot be converted or is empty: port 0
// becomes "Port 1".
std::string NameOf(const CVMidiPortInfo& port)
{
    std::string name;
    if (!EthUtf16ToUtf8(port.name, &name) || name.empty())
        name = "Port " + std::to_string(port.port + 1);
    return name;
}

} // namespace

// Exists only while a client is open, so a null m_state is what "not open" means. byAlsaPort must
// mirror ports in reverse, because HandleInput routes events through it.
struct CVMidiAlsaPorts::CState {
    snd_seq_t* seq = nullptr;
    struct CPort {
        int alsaPort = -1;
        snd_midi_event_t* encoder = nullptr;
        snd_midi_event_t* decoder = nullptr;
    };
    std::map<DWORD, CPort> ports;
    std::map<int, DWORD> byAlsaPort;

    // Releases only what was acquired, so it also serves a port whose creation stopped halfway in
    // AddPort. seq must still be open when it runs.
    void Free(CPort& port)
    {
        if (port.alsaPort >= 0)
            snd_seq_delete_simple_port(seq, port.alsaPort);
        if (port.encoder)
            snd_midi_event_free(port.encoder);
        if (port.decoder)
            snd_midi_event_free(port.decoder);
    }
};

bool CVMidiAlsaPorts::Supported() { return true; }

CVMidiAlsaPorts::CVMidiAlsaPorts() = default;

CVMidiAlsaPorts::~CVMidiAlsaPorts() { Close(); }

bool CVMidiAlsaPorts::Open(const char* clientName)
{
    // Reopening first drops the previous client and all its ports.
    Close();
    // Without read and write access to the sequencer device, no client is opened and no state is
    // created.
    if (access(kVMidiSequencerDevice, R_OK | W_OK) != 0)
        return false;
    snd_seq_t* seq = nullptr;
    // The client is nonblocking, so HandleInput's read loop ends when no event is left instead of
    // waiting.
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0)
        return false;
    snd_seq_set_client_name(seq, clientName);
    m_state = std::make_unique<CState>();
    m_state->seq = seq;
    return true;
}

bool CVMidiAlsaPorts::IsOpen() const { return m_state != nullptr; }

void CVMidiAlsaPorts::Close()
{
    if (!m_state)
        return;
    // Ports are deleted while seq is still open, since deleting a sequencer port needs the client
    // handle.
    for (auto& [number, port] : m_state->ports)
        m_state->Free(port);
    snd_seq_close(m_state->seq);
    m_state.reset();
}

void CVMidiAlsaPorts::AddPort(const CVMidiPortInfo& info)
{
    if (!m_state)
        return;
    // Adding a number that already exists replaces it: the old sequencer port and its reverse
    // entry go first. If creation then fails, the number is left with no port at all.
    RemovePort(info.port);
    CState::CPort port;
    port.alsaPort = snd_seq_create_simple_port(m_state->seq, NameOf(info).c_str(), Capabilities(info),
                                               SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port.alsaPort < 0)
        return;
    if (snd_midi_event_new(kEncoderBufferSize, &port.encoder) < 0 ||
        snd_midi_event_new(kDecodeBufferSize, &port.decoder) < 0) {
        m_state->Free(port);
        return;
    }
    // Every decoded message carries its status byte: the service reads chunks, not a stream.
    snd_midi_event_no_status(port.decoder, 1);
    // Both maps are filled only after every step succeeded, which keeps them in step.
    m_state->byAlsaPort[port.alsaPort] = info.port;
    m_state->ports[info.port] = port;
}

void CVMidiAlsaPorts::RemovePort(DWORD number)
{
    if (!m_state)
        return;
    auto it = m_state->ports.find(number);
    if (it == m_state->ports.end())
        return;
    m_state->byAlsaPort.erase(it->second.alsaPort);
    m_state->Free(it->second);
    m_state->ports.erase(it);
}

void CVMidiAlsaPorts::RenamePort(const CVMidiPortInfo& info)
{
    if (!m_state)
        return;
    auto it = m_state->ports.find(info.port);
    if (it == m_state->ports.end())
        return;
    // Reads the port's current info and writes it back with only the name changed, so capabilities
    // and type stay as created. If the read fails, the old name stays.
    snd_seq_port_info_t* portInfo;
    snd_seq_port_info_alloca(&portInfo);
    if (snd_seq_get_port_info(m_state->seq, it->second.alsaPort, portInfo) < 0)
        return;
    snd_seq_port_info_set_name(portInfo, NameOf(info).c_str());
    snd_seq_set_port_info(m_state->seq, it->second.alsaPort, portInfo);
}

void CVMidiAlsaPorts::Send(DWORD number, const BYTE* data, size_t size)
{
    if (!m_state)
        return;
    auto it = m_state->ports.find(number);
    if (it == m_state->ports.end())
        return;
    // Each event goes at once to every subscriber of the port, bypassing queues and the output
    // buffer. Bytes for an unknown number are dropped.
    EncodeEvents(it->second.encoder, data, size, [&](snd_seq_event_t& ev) {
        snd_seq_ev_set_source(&ev, it->second.alsaPort);
        snd_seq_ev_set_subs(&ev);
        snd_seq_ev_set_direct(&ev);
        snd_seq_event_output_direct(m_state->seq, &ev);
    });
}

DWORD CVMidiAlsaPorts::PortUse(DWORD number)
{
    if (!m_state)
        return 0;
    auto it = m_state->ports.find(number);
    if (it == m_state->ports.end())
        return 0;
    // Each direction asks for the subscriber at index 0, and success means at least one exists.
    // Read subscribers are programs receiving what Send emits; write subscribers are programs
    // sending to the port.
    snd_seq_query_subscribe_t* query;
    snd_seq_query_subscribe_alloca(&query);
    snd_seq_addr_t root{};
    // The root is this client's own port, given by its client id and sequencer port number.
    root.client = static_cast<unsigned char>(snd_seq_client_id(m_state->seq));
    root.port = static_cast<unsigned char>(it->second.alsaPort);
    snd_seq_query_subscribe_set_root(query, &root);
    DWORD use = 0;
    snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_READ);
    snd_seq_query_subscribe_set_index(query, 0);
    if (snd_seq_query_port_subscribers(m_state->seq, query) == 0)
        use |= kVMidiUseProgramsRead;
    snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_WRITE);
    snd_seq_query_subscribe_set_index(query, 0);
    if (snd_seq_query_port_subscribers(m_state->seq, query) == 0)
        use |= kVMidiUseProgramsWrite;
    return use;
}

std::vector<pollfd> CVMidiAlsaPorts::PollDescriptors()
{
    std::vector<pollfd> fds;
    if (!m_state)
        return fds;
    const int count = snd_seq_poll_descriptors_count(m_state->seq, POLLIN);
    if (count <= 0)
        return fds;
    // Sized to the reported count first, then trimmed to the number of descriptors the call
    // actually filled.
    fds.resize(size_t(count));
    fds.resize(size_t(snd_seq_poll_descriptors(m_state->seq, fds.data(), unsigned(count), POLLIN)));
    return fds;
}

void CVMidiAlsaPorts::HandleInput(const std::function<void(DWORD, const BYTE*, size_t)>& deliver)
{
    if (!m_state)
        return;
    // Drains every pending event. In nonblocking mode the input call fails once none is left, and
    // that ends the loop.
    for (;;) {
        snd_seq_event_t* ev = nullptr;
        const int rc = snd_seq_event_input(m_state->seq, &ev);
        if (rc < 0 || !ev)
            break;
        // Events addressed to a sequencer port with no service number, such as one just removed,
        // are skipped.
        auto port = m_state->byAlsaPort.find(ev->dest.port);
        if (port == m_state->byAlsaPort.end())
            continue;
        const DWORD number = port->second;
        DecodeEvent(m_state->ports[number].decoder, *ev,
                    [&](const BYTE* bytes, size_t size) { deliver(number, bytes, size); });
    }
}

// Runs the bytes through a fresh encoder and decoder set up as AddPort sets up a port's pair, and
// returns each decoded message as one string. Because the decoder adds a status byte to every
// message, notes written with running status come back as separate messages, each with its status.
// The result is empty when either allocation fails.
std::vector<std::string> VMidiSequencerRoundTrip(const BYTE* data, size_t size)
{
    std::vector<std::string> messages;
    snd_midi_event_t* encoder = nullptr;
    snd_midi_event_t* decoder = nullptr;
    if (snd_midi_event_new(kEncoderBufferSize, &encoder) == 0 && snd_midi_event_new(kDecodeBufferSize, &decoder) == 0) {
        snd_midi_event_no_status(decoder, 1);
        EncodeEvents(encoder, data, size, [&](snd_seq_event_t& ev) {
            DecodeEvent(decoder, ev, [&](const BYTE* bytes, size_t length) {
                messages.emplace_back(reinterpret_cast<const char*>(bytes), length);
            });
        });
    }
    if (encoder)
        snd_midi_event_free(encoder);
    if (decoder)
        snd_midi_event_free(decoder);
    return messages;
}

#else // no ALSA in this build

// Without ALSA, Supported and Open report false, so callers find no client and every other call
// does nothing.
std::vector<std::string> VMidiSequencerRoundTrip(const BYTE*, size_t) { return {}; }

struct CVMidiAlsaPorts::CState {};
bool CVMidiAlsaPorts::Supported() { return false; }
CVMidiAlsaPorts::CVMidiAlsaPorts() = default;
CVMidiAlsaPorts::~CVMidiAlsaPorts() = default;
bool CVMidiAlsaPorts::Open(const char*) { return false; }
bool CVMidiAlsaPorts::IsOpen() const { return false; }
void CVMidiAlsaPorts::Close() {}
void CVMidiAlsaPorts::AddPort(const CVMidiPortInfo&) {}
void CVMidiAlsaPorts::RemovePort(DWORD) {}
void CVMidiAlsaPorts::RenamePort(const CVMidiPortInfo&) {}
void CVMidiAlsaPorts::Send(DWORD, const BYTE*, size_t) {}
DWORD CVMidiAlsaPorts::PortUse(DWORD) { return 0; }
std::vector<pollfd> CVMidiAlsaPorts::PollDescriptors() { return {}; }
void CVMidiAlsaPorts::HandleInput(const std::function<void(DWORD, const BYTE*, size_t)>&) {}

#endif

} // namespace ZPlatform
