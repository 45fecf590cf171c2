/*
 * Maps the driver's port numbers onto ALSA sequencer ports of one client, turning bytes the
 * service sends into sequencer events and events that programs send back into bytes for the
 * service. CState holds the sequencer handle and two maps: one from driver port number to
 * sequencer port and codec, and one back from sequencer port to driver number. Open must succeed
 * before the other calls do anything, since each returns early without state. The caller polls
 * PollDescriptors and then calls HandleInput to drain input. Builds without ALSA get stubs that
 * report no support.
 */
#include "drivers/vmidi/zvvmidid/VMidiAlsa.h"

#include "platform/ethernet/EthernetDriver.h"
#include "platform/midi/MIDIEventCodec.h"

#include <map>
#include <memory>
#include <string>
#include <unistd.h>

#ifdef ZELVOR_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

namespace ZPlatform {

#ifdef ZELVOR_HAVE_ALSA

namespace {

// A virtual port gets both sides; a link port only the sides its directions allow. For example, a
// link with only kVMidiLinkToNetwork gets WRITE and SUBS_WRITE, so programs can write to it but
// not subscribe to read, and it gets no DUPLEX.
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

// Falls back to a one-based number when the UTF-16 name is empty or fails to convert: port 0
// becomes "Port 1" and link port 32 becomes "Port 33".
std::string NameOf(const CVMidiPortInfo& port)
{
    std::string name;
    if (!EthUtf16ToUtf8(port.name, &name) || name.empty())
        name = "Port " + std::to_string(port.port + 1);
    return name;
}

} // namespace

// ports and byAlsaPort must stay in step. AddPort fills both only after the port and codec exist,
// and RemovePort erases both, so HandleInput's lookup through ports[number] finds an existing
// entry.
struct CVMidiAlsaPorts::CState {
    snd_seq_t* seq = nullptr;
    struct CPort {
        int alsaPort = -1;
        std::shared_ptr<CMIDIEventCodec> codec;
    };
    std::map<DWORD, CPort> ports;
    std::map<int, DWORD> byAlsaPort;

    // Deletes the sequencer port only if one was created and drops the codec; the map entries are
    // left for the caller to erase.
    void Free(CPort& port)
    {
        if (port.alsaPort >= 0)
            snd_seq_delete_simple_port(seq, port.alsaPort);
        port.codec.reset();
    }
};

bool CVMidiAlsaPorts::Supported() { return true; }

CVMidiAlsaPorts::CVMidiAlsaPorts() = default;

CVMidiAlsaPorts::~CVMidiAlsaPorts() { Close(); }

bool CVMidiAlsaPorts::Open(const char* clientName)
{
    // Reopening first drops every port and the old client.
    Close();
    if (access(kVMidiSequencerDevice, R_OK | W_OK) != 0)
        return false;
    snd_seq_t* seq = nullptr;
    // Non-blocking, so HandleInput's drain loop ends when no events remain instead of waiting.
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
    for (auto& [number, port] : m_state->ports)
        m_state->Free(port);
    snd_seq_close(m_state->seq);
    m_state.reset();
}

void CVMidiAlsaPorts::AddPort(const CVMidiPortInfo& info)
{
    if (!m_state)
        return;
    // Re-adding a number replaces its old sequencer port rather than leaving it unreachable in the
    // maps.
    RemovePort(info.port);
    CState::CPort port;
    port.alsaPort = snd_seq_create_simple_port(m_state->seq, NameOf(info).c_str(), Capabilities(info),
                                               SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    // On failure the number stays unmapped, so Send, RenamePort and PortUse ignore it.
    if (port.alsaPort < 0)
        return;
    // Every decoded message carries its status byte: the service reads chunks, not a stream.
    port.codec = std::make_shared<CMIDIEventCodec>();
    if (!port.codec->IsValid()) {
        m_state->Free(port);
        return;
    }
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
    snd_seq_port_info_t* portInfo;
    snd_seq_port_info_alloca(&portInfo);
    // Renaming fails quietly when the port's info cannot be read.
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
    // One chunk may encode to several events; each goes straight to the port's subscribers without
    // a queue.
    it->second.codec->Encode(data, size, [&](snd_seq_event_t& ev) {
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
    snd_seq_query_subscribe_t* query;
    snd_seq_query_subscribe_alloca(&query);
    snd_seq_addr_t root{};
    root.client = static_cast<unsigned char>(snd_seq_client_id(m_state->seq));
    root.port = static_cast<unsigned char>(it->second.alsaPort);
    snd_seq_query_subscribe_set_root(query, &root);
    // Asking for subscriber index 0 succeeds only when at least one subscription of that type
    // exists, so each flag means "one or more programs".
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
    fds.resize(size_t(count));
    // Shrinks to the number of descriptors actually filled.
    fds.resize(size_t(snd_seq_poll_descriptors(m_state->seq, fds.data(), unsigned(count), POLLIN)));
    return fds;
}

void CVMidiAlsaPorts::HandleInput(const std::function<void(DWORD, const BYTE*, size_t)>& deliver)
{
    if (!m_state)
        return;
    // Drains every pending event; a negative result, including "nothing left" on the non-blocking
    // handle, ends the loop.
    for (;;) {
        snd_seq_event_t* ev = nullptr;
        const int rc = snd_seq_event_input(m_state->seq, &ev);
        if (rc < 0 || !ev)
            break;
        auto port = m_state->byAlsaPort.find(ev->dest.port);
        // Events addressed to sequencer ports this object did not create are skipped.
        if (port == m_state->byAlsaPort.end())
            continue;
        const DWORD number = port->second;
        m_state->ports[number].codec->Decode(*ev, [&](const BYTE* bytes, size_t size) { deliver(number, bytes, size); });
    }
}

#else // no ALSA in this build

// Without ALSA, Open always fails, PortUse reports no use and every other call does nothing.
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

// Passes the bytes to MIDISequencerRoundTrip and returns its result unchanged.
std::vector<std::string> VMidiSequencerRoundTrip(const BYTE* data, size_t size)
{
    return MIDISequencerRoundTrip(data, size);
}

} // namespace ZPlatform
