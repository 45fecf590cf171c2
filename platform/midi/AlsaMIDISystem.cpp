/*
 * Bridges the computer's ALSA sequencer ports to IMIDISystem. When the sequencer device cannot be
 * opened, it logs a warning and hands out a system with no ports. CAlsaMIDISystem creates one
 * input and one output port of its own and lists other clients' ports on request. It subscribes
 * its input port to each opened source and sends output events directly to the chosen destination.
 * A background thread polls the sequencer and decodes events from started inputs into their
 * callbacks. It also handles announcements, closing inputs whose port or client exits and marking
 * such outputs gone. m_mutex guards the sequencer handle and lists; m_dispatchMutex serialises
 * callbacks with CloseInput and is never taken while m_mutex is held.
 */
#include "platform/settings/EventLog.h"
#include "platform/base/ThreadSupport.h"
#include "platform/midi/MIDIEventCodec.h"
#include "platform/midi/MIDISystem.h"

#include <algorithm>
#include <unistd.h>

#ifdef ZELVOR_HAVE_ALSA
#include <alsa/asoundlib.h>
#include <atomic>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#endif

namespace ZPlatform {

namespace {

constexpr char kNoSequencerMessage[] =
    "No MIDI sequencer (%s): the computer's MIDI ports are not bridged. Load the ALSA sequencer "
    "(snd-seq) and restart the service to bridge them.";

std::string NoSequencerText(const std::string& devicePath)
{
    // snprintf cuts longer text to 511 bytes plus the terminator.
    char text[512];
    snprintf(text, sizeof text, kNoSequencerMessage, devicePath.c_str());
    return text;
}

// Without a sequencer: no ports at all.
class CNoMIDISystem final : public IMIDISystem {
public:
    uint32_t InputCount() override { return 0; }
    bool InputName(uint32_t, std::string*) override { return false; }
    uint32_t OutputCount() override { return 0; }
    bool OutputName(uint32_t, std::string*) override { return false; }
    MIDIHandle OpenInput(uint32_t, MIDIInputCallback) override { return 0; }
    bool StartInput(MIDIHandle) override { return false; }
    void StopInput(MIDIHandle) override {}
    void CloseInput(MIDIHandle) override {}
    MIDIHandle OpenOutput(uint32_t) override { return 0; }
    bool SendShort(MIDIHandle, DWORD) override { return false; }
    bool SendLong(MIDIHandle, const BYTE*, size_t) override { return false; }
    void CloseOutput(MIDIHandle) override {}
};

#ifdef ZELVOR_HAVE_ALSA

struct SAddress {
    int client = -1;
    int port = -1;
    bool operator==(const SAddress&) const = default;
};

struct SListedPort {
    SAddress address;
    std::string name;
};

class CAlsaMIDISystem final : public IMIDISystem {
public:
    CAlsaMIDISystem(snd_seq_t* seq, std::vector<std::string> excluded)
        : m_seq(seq), m_excluded(std::move(excluded))
    {
        // The own client id lets Excluded leave this bridge's own ports out of the lists.
        m_ownClient = snd_seq_client_id(seq);
        // A negative result means the port was not created; OpenInput or OpenOutput then refuses
        // every device.
        m_inPort = snd_seq_create_simple_port(seq, "Bridge input", SND_SEQ_PORT_CAP_WRITE,
                                              SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        m_outPort = snd_seq_create_simple_port(seq, "Bridge output", SND_SEQ_PORT_CAP_READ,
                                               SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        // Port and client exits, so that an open port that disappears is closed.
        if (m_inPort >= 0)
            snd_seq_connect_from(seq, m_inPort, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
        // The eventfd serves only to wake the poll in the destructor. It is never read, and the
        // loop ends once m_stop is set.
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // The thread starts last, after the ports and the eventfd exist, because Run reads them at
        // once.
        m_thread = std::thread([this] { Run(); });
    }

    ~CAlsaMIDISystem() override
    {
        // m_stop is set before the wake write so the woken loop exits. The join must come before
        // closing the eventfd and the sequencer, which the thread still polls.
        m_stop = true;
        const uint64_t one = 1;
        if (write(m_wake, &one, sizeof one) < 0) {
            // The poll also wakes every 200 ms.
        }
        m_thread.join();
        close(m_wake);
        snd_seq_close(m_seq);
    }

    // Counting rebuilds the cached port list. Device indexes in the Name and Open calls refer to
    // the list as last built, so a count should come first.
    uint32_t InputCount() override { return uint32_t(List(true).size()); }
    uint32_t OutputCount() override { return uint32_t(List(false).size()); }

    bool InputName(uint32_t device, std::string* name) override { return NameOf(m_inputs, device, name); }
    bool OutputName(uint32_t device, std::string* name) override { return NameOf(m_outputs, device, name); }

    MIDIHandle OpenInput(uint32_t device, MIDIInputCallback callback) override
    {
        std::lock_guard lock(m_mutex);
        if (device >= m_inputs.size() || m_inPort < 0)
            return 0;
        // Shared so the input thread can keep using an input after CloseInput or an exit has
        // removed it from the map; the closed flag then stops delivery.
        auto input = std::make_shared<COpenInput>(std::move(callback));
        input->address = m_inputs[device].address;
        // Subscribing the source to the bridge's input port is what makes its events arrive. The
        // input delivers them only after StartInput.
        if (!input->codec.IsValid() ||
            snd_seq_connect_from(m_seq, m_inPort, input->address.client, input->address.port) < 0)
            return 0;
        // One counter serves both inputs and outputs, so their handles never collide.
        const MIDIHandle handle = ++m_nextHandle;
        m_openInputs[handle] = input;
        return handle;
    }

    bool StartInput(MIDIHandle handle) override
    {
        std::lock_guard lock(m_mutex);
        auto it = m_openInputs.find(handle);
        if (it == m_openInputs.end())
            return false;
        it->second->started = true;
        return true;
    }

    void StopInput(MIDIHandle handle) override
    {
        std::lock_guard lock(m_mutex);
        auto it = m_openInputs.find(handle);
        if (it != m_openInputs.end())
            it->second->started = false;
    }

    void CloseInput(MIDIHandle handle) override
    {
        // Waits for a callback in flight on the input thread (unless called from that callback).
        std::lock_guard dispatch(m_dispatchMutex);
        // Taking m_dispatchMutex first keeps the lock order the input thread uses. Because it is
        // recursive, a callback on that thread can also close its own input.
        std::lock_guard lock(m_mutex);
        auto it = m_openInputs.find(handle);
        if (it == m_openInputs.end())
            return;
        if (!it->second->gone)
            snd_seq_disconnect_from(m_seq, m_inPort, it->second->address.client, it->second->address.port);
        // Marked for the input thread, which may already hold a pointer taken from the map before
        // this erase.
        it->second->closed = true;
        m_openInputs.erase(it);
    }

    MIDIHandle OpenOutput(uint32_t device) override
    {
        std::lock_guard lock(m_mutex);
        if (device >= m_outputs.size() || m_outPort < 0)
            return 0;
        // Outputs need no subscription because Send addresses every event directly to the
        // destination.
        auto output = std::make_unique<COpenOutput>();
        output->address = m_outputs[device].address;
        if (!output->codec.IsValid())
            return 0;
        const MIDIHandle handle = ++m_nextHandle;
        m_openOutputs[handle] = std::move(output);
        return handle;
    }

    bool SendShort(MIDIHandle handle, DWORD message) override
    {
        // The short message is packed low byte first, e.g. 0x00403C90 gives 0x90, 0x3C, 0x40. Only
        // as many bytes as MIDIShortMessageLength gives for the status byte are sent.
        const BYTE bytes[3] = {BYTE(message), BYTE(message >> 8), BYTE(message >> 16)};
        return Send(handle, bytes, MIDIShortMessageLength(bytes[0]));
    }

    bool SendLong(MIDIHandle handle, const BYTE* bytes, size_t size) override { return Send(handle, bytes, size); }

    void CloseOutput(MIDIHandle handle) override
    {
        std::lock_guard lock(m_mutex);
        m_openOutputs.erase(handle);
    }

private:
    struct COpenInput {
        // callback is declared before assembler, so it is copied from the parameter before the
        // parameter is moved into the assembler.
        explicit COpenInput(MIDIInputCallback callback) : callback(callback), assembler(std::move(callback)) {}
        SAddress address;
        MIDIInputCallback callback;
        CMIDIInputAssembler assembler;
        CMIDIEventCodec codec;
        bool started = false;
        bool gone = false;
        bool closed = false;
    };
    struct COpenOutput {
        SAddress address;
        CMIDIEventCodec codec;
        bool gone = false;
    };

    // Leaves out the system client, this bridge itself and any client whose name is in the
    // configured exclusion list.
    bool Excluded(int client, const char* name) const
    {
        return client == SND_SEQ_CLIENT_SYSTEM || client == m_ownClient ||
               std::find(m_excluded.begin(), m_excluded.end(), name) != m_excluded.end();
    }

    const std::vector<SListedPort>& List(bool inputs)
    {
        std::vector<SListedPort> found;
        // Inputs are ports the bridge can read from by subscription, and outputs are ports it can
        // write to by subscription; both capability bits must be present.
        const unsigned wanted = inputs ? (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ)
                                       : (SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
        std::lock_guard lock(m_mutex);
        snd_seq_client_info_t* client;
        snd_seq_port_info_t* port;
        snd_seq_client_info_alloca(&client);
        snd_seq_port_info_alloca(&port);
        // Client -1, and port -1 below, start the query_next enumerations at the first entry.
        snd_seq_client_info_set_client(client, -1);
        while (snd_seq_query_next_client(m_seq, client) >= 0) {
            const int id = snd_seq_client_info_get_client(client);
            const char* clientName = snd_seq_client_info_get_name(client);
            if (Excluded(id, clientName))
                continue;
            snd_seq_port_info_set_client(port, id);
            snd_seq_port_info_set_port(port, -1);
            while (snd_seq_query_next_port(m_seq, port) >= 0) {
                const unsigned caps = snd_seq_port_info_get_capability(port);
                // Ports flagged NO_EXPORT are skipped even when their capabilities match.
                if ((caps & wanted) != wanted || (caps & SND_SEQ_PORT_CAP_NO_EXPORT))
                    continue;
                // Listed names take the form client name, colon, port name.
                found.push_back({{id, snd_seq_port_info_get_port(port)},
                                 std::string(clientName) + ":" + snd_seq_port_info_get_name(port)});
            }
        }
        // The result replaces the cached list under m_mutex, and the returned reference points at
        // that member.
        std::vector<SListedPort>& list = inputs ? m_inputs : m_outputs;
        list = std::move(found);
        return list;
    }

    bool NameOf(const std::vector<SListedPort>& list, uint32_t device, std::string* name)
    {
        std::lock_guard lock(m_mutex);
        if (device >= list.size())
            return false;
        *name = list[device].name;
        return true;
    }

    bool Send(MIDIHandle handle, const BYTE* bytes, size_t size)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_openOutputs.find(handle);
        if (it == m_openOutputs.end() || it->second->gone)
            return false;
        COpenOutput& output = *it->second;
        bool sent = true;
        // If the codec produces several events, one failed output makes the result false, though
        // the remaining events are still sent.
        output.codec.Encode(bytes, size, [&](snd_seq_event& ev) {
            snd_seq_ev_set_source(&ev, m_outPort);
            snd_seq_ev_set_dest(&ev, output.address.client, output.address.port);
            // Direct events bypass the sequencer's queue and are delivered at once.
            snd_seq_ev_set_direct(&ev);
            if (snd_seq_event_output_direct(m_seq, &ev) < 0)
                sent = false;
        });
        return sent;
    }

    void Run()
    {
        SetCurrentThreadName("MIDI Input");
        std::vector<pollfd> fds;
        {
            std::lock_guard lock(m_mutex);
            const int count = snd_seq_poll_descriptors_count(m_seq, POLLIN);
            // Sized by the count first, then cut to the number of descriptors actually filled.
            fds.resize(size_t(std::max(count, 0)));
            fds.resize(size_t(snd_seq_poll_descriptors(m_seq, fds.data(), unsigned(fds.size()), POLLIN)));
        }
        // The eventfd goes last so the destructor can wake the poll.
        fds.push_back({m_wake, POLLIN, 0});
        while (!m_stop) {
            // The 200 ms timeout bounds how long the loop can miss m_stop. Timeouts and poll
            // errors just go round again.
            if (poll(fds.data(), nfds_t(fds.size()), 200) <= 0)
                continue;
            HandleEvents();
        }
    }

    void HandleEvents()
    {
        for (;;) {
            std::shared_ptr<COpenInput> input;
            snd_seq_event_t event;
            {
                std::lock_guard lock(m_mutex);
                snd_seq_event_t* ev = nullptr;
                // The sequencer was opened non-blocking, so an empty input buffer gives an error
                // here and ends this drain until the next poll.
                if (snd_seq_event_input(m_seq, &ev) < 0 || !ev)
                    return;
                if (ev->source.client == SND_SEQ_CLIENT_SYSTEM && ev->source.port == SND_SEQ_PORT_SYSTEM_ANNOUNCE) {
                    HandleAnnounce(*ev);
                    continue;
                }
                // Only started inputs subscribed to this source get the event. With several
                // matches, the last in handle order receives it.
                for (auto& [handle, open] : m_openInputs)
                    if (open->address == SAddress{ev->source.client, ev->source.port} && open->started)
                        input = open;
                if (!input)
                    continue;
                // Copied so it can be decoded after m_mutex is released.
                event = *ev;
            }
            // The event's system-exclusive bytes stay in the sequencer's input buffer until the
            // next input call, which only this thread makes.
            std::lock_guard dispatch(m_dispatchMutex);
            // An input closed between the lookup and taking m_dispatchMutex receives nothing more.
            if (input->closed)
                continue;
            // Decoded bytes pass through the assembler, which was built from the same callback.
            input->codec.Decode(event, [&](const BYTE* bytes, size_t size) { input->assembler.Message(bytes, size); });
        }
    }

    // With m_mutex held.
    void HandleAnnounce(const snd_seq_event_t& ev)
    {
        if (ev.type != SND_SEQ_EVENT_PORT_EXIT && ev.type != SND_SEQ_EVENT_CLIENT_EXIT)
            return;
        // A client exit matches every port of that client; a port exit matches only that one
        // address.
        const bool wholeClient = ev.type == SND_SEQ_EVENT_CLIENT_EXIT;
        auto matches = [&](const SAddress& a) {
            return a.client == ev.data.addr.client && (wholeClient || a.port == ev.data.addr.port);
        };
        for (auto& [handle, output] : m_openOutputs)
            if (matches(output->address))
                output->gone = true;
        for (auto it = m_openInputs.begin(); it != m_openInputs.end();) {
            if (!matches(it->second->address)) {
                ++it;
                continue;
            }
            std::shared_ptr<COpenInput> input = it->second;
            input->gone = true;
            // Removing the input at once makes a later CloseInput on its handle a no-op, so no
            // disconnect is attempted from a port that has exited.
            it = m_openInputs.erase(it);
            m_pendingClose.push_back(input);
        }
        if (!m_pendingClose.empty())
            DeliverCloses();
    }

    // Tells the owners of inputs that went away, outside m_mutex so that they may call back in.
    void DeliverCloses()
    {
        std::vector<std::shared_ptr<COpenInput>> closing;
        closing.swap(m_pendingClose);
        // Runs inside HandleEvents' lock_guard on m_mutex, so it must relock before returning; the
        // guard then unlocks as usual.
        m_mutex.unlock();
        {
            std::lock_guard dispatch(m_dispatchMutex);
            for (auto& input : closing)
                if (!input->closed) {
                    // An input already closed by CloseInput gets no Close event, and each input is
                    // told at most once.
                    input->closed = true;
                    input->callback(EMIDIInputEvent::Close, 0, nullptr, 0);
                }
        }
        m_mutex.lock();
    }

    snd_seq_t* m_seq;
    std::vector<std::string> m_excluded;
    int m_ownClient = -1;
    int m_inPort = -1;
    int m_outPort = -1;
    int m_wake = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;                    // the sequencer handle, the lists, the open ports
    std::recursive_mutex m_dispatchMutex; // held while an input callback runs
    std::vector<SListedPort> m_inputs;
    std::vector<SListedPort> m_outputs;
    std::map<MIDIHandle, std::shared_ptr<COpenInput>> m_openInputs;
    std::map<MIDIHandle, std::unique_ptr<COpenOutput>> m_openOutputs;
    std::vector<std::shared_ptr<COpenInput>> m_pendingClose;
    // Incremented before use, so the first handle is 1 and 0 stays free to mean failure.
    MIDIHandle m_nextHandle = 0;
};

#endif

} // namespace

std::unique_ptr<IMIDISystem> CreateAlsaMIDISystem(const std::string& clientName,
                                                  const std::vector<std::string>& excludedClientNames,
                                                  const std::string& eventSource, const std::string& devicePath)
{
#ifdef ZELVOR_HAVE_ALSA
    snd_seq_t* seq = nullptr;
    // The device path is checked for read and write access first, so a missing or unusable
    // sequencer device leads to the warning without an open attempt.
    if (access(devicePath.c_str(), R_OK | W_OK) == 0 &&
        snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) >= 0) {
        snd_seq_set_client_name(seq, clientName.c_str());
        // The system takes ownership of seq and closes it in its destructor.
        return std::make_unique<CAlsaMIDISystem>(seq, excludedClientNames);
    }
#else
    (void)clientName;
    (void)excludedClientNames;
#endif
    WriteEventLog(eventSource, kEventWarning, NoSequencerText(devicePath));
    // Without the sequencer every count is 0 and every open fails, so callers simply see no ports.
    return std::make_unique<CNoMIDISystem>();
}

} // namespace ZPlatform
