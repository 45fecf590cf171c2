/*
 * Simulates a MIDI system in memory for tests. AddInput and AddOutput fill the name lists that the
 * IMIDISystem calls index by device number, and OpenInput and OpenOutput keep per-handle state
 * under m_mutex. Feed pushes bytes through an encoder and decoder pair into the input's assembler,
 * which calls the user callback. Feed and RemovePort collect the affected inputs under m_mutex,
 * release it, and only then run callbacks under m_dispatchMutex, so a callback may call back into
 * the system. CloseInput takes m_dispatchMutex first, so it waits for a callback in flight. What
 * outputs send is decoded and kept per output name in m_sent.
 */
#include "platform/midi/FakeMIDISystem.h"

#include <algorithm>

namespace ZPlatform {

void CFakeMIDISystem::AddInput(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    m_inputs.push_back(name);
}

void CFakeMIDISystem::AddOutput(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    m_outputs.push_back(name);
}

// Outputs open on the port are only marked gone, so later SendLong calls on them fail but the
// handle stays until CloseOutput. Inputs are erased from the map and collected, so they can report
// Close after m_mutex is released.
void CFakeMIDISystem::RemovePort(const std::string& name)
{
    std::vector<std::shared_ptr<COpenInput>> closing;
    {
        std::lock_guard lock(m_mutex);
        std::erase(m_inputs, name);
        std::erase(m_outputs, name);
        for (auto& [handle, output] : m_openOutputs)
            if (output->name == name)
                output->gone = true;
        for (auto it = m_openInputs.begin(); it != m_openInputs.end();) {
            if (it->second->name == name) {
                closing.push_back(it->second);
                it = m_openInputs.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The Close callbacks run under m_dispatchMutex but not m_mutex, so they may call other
    // methods of this system. closed is set before each callback, so a Feed that already collected
    // this input skips it.
    std::lock_guard dispatch(m_dispatchMutex);
    for (auto& input : closing) {
        input->closed = true;
        input->callback(EMIDIInputEvent::Close, 0, nullptr, 0);
    }
}

// Only started inputs get the bytes; an input that is open but stopped drops them. The shared
// pointers keep each collected input alive even if CloseInput erases it from the map meanwhile.
void CFakeMIDISystem::Feed(const std::string& name, const BYTE* bytes, size_t size)
{
    std::vector<std::shared_ptr<COpenInput>> inputs;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [handle, input] : m_openInputs)
            if (input->name == name && input->started)
                inputs.push_back(input);
    }
    std::lock_guard dispatch(m_dispatchMutex);
    for (auto& input : inputs) {
        if (input->closed)
            continue;
        // The encoder plays the device's side and turns raw bytes, running status included, into
        // sequencer events. The decoder turns each event back into a whole message with its status
        // byte: for example, 90 3C 40 3C 00 yields 90 3C 40 and 90 3C 00.
        input->encoder.Encode(bytes, size, [&](snd_seq_event& ev) {
            input->decoder.Decode(ev, [&](const BYTE* out, size_t length) {
                // This is checked again for each message, because a callback for an earlier
                // message in the same Feed may close this input. The recursive dispatch mutex lets
                // that callback call CloseInput on this thread.
                if (input->closed)
                    return;
                // The counter is visible through CallbacksRunning while the assembler calls the
                // user callback.
                ++m_callbacksRunning;
                input->assembler.Message(out, length);
                --m_callbacksRunning;
            });
        });
    }
}

// Returns a copy, so the caller can read it while other threads keep sending. A name that was
// never sent to gives an empty list.
std::vector<std::string> CFakeMIDISystem::Sent(const std::string& output) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_sent.find(output);
    return it == m_sent.end() ? std::vector<std::string>{} : it->second;
}

size_t CFakeMIDISystem::OpenInputCount() const
{
    std::lock_guard lock(m_mutex);
    return m_openInputs.size();
}

uint32_t CFakeMIDISystem::InputCount()
{
    std::lock_guard lock(m_mutex);
    return uint32_t(m_inputs.size());
}

bool CFakeMIDISystem::InputName(uint32_t device, std::string* name)
{
    std::lock_guard lock(m_mutex);
    if (device >= m_inputs.size())
        return false;
    *name = m_inputs[device];
    return true;
}

uint32_t CFakeMIDISystem::OutputCount()
{
    std::lock_guard lock(m_mutex);
    return uint32_t(m_outputs.size());
}

bool CFakeMIDISystem::OutputName(uint32_t device, std::string* name)
{
    std::lock_guard lock(m_mutex);
    if (device >= m_outputs.size())
        return false;
    *name = m_outputs[device];
    return true;
}

// Handles come from one counter shared with outputs and start at 1. Because of this, 0 stays free
// to mean failure, and no input handle equals an output handle.
MIDIHandle CFakeMIDISystem::OpenInput(uint32_t device, MIDIInputCallback callback)
{
    std::lock_guard lock(m_mutex);
    if (device >= m_inputs.size())
        return 0;
    // The callback is kept on the input for Close and also moved into its assembler for Data and
    // LongData.
    auto input = std::make_shared<COpenInput>(std::move(callback));
    input->name = m_inputs[device];
    const MIDIHandle handle = ++m_nextHandle;
    m_openInputs[handle] = std::move(input);
    return handle;
}

// Nothing is delivered before this call, because Feed skips inputs whose started flag is false.
bool CFakeMIDISystem::StartInput(MIDIHandle handle)
{
    std::lock_guard lock(m_mutex);
    auto it = m_openInputs.find(handle);
    if (it == m_openInputs.end())
        return false;
    it->second->started = true;
    return true;
}

void CFakeMIDISystem::StopInput(MIDIHandle handle)
{
    std::lock_guard lock(m_mutex);
    auto it = m_openInputs.find(handle);
    if (it != m_openInputs.end())
        it->second->started = false;
}

// m_dispatchMutex is taken before m_mutex. Feed and RemovePort release m_mutex before they
// dispatch, so this order cannot deadlock with them. This call blocks until a callback running on
// another thread returns, and after it returns no callback runs for this handle.
void CFakeMIDISystem::CloseInput(MIDIHandle handle)
{
    std::lock_guard dispatch(m_dispatchMutex);
    std::lock_guard lock(m_mutex);
    auto it = m_openInputs.find(handle);
    if (it == m_openInputs.end())
        return;
    it->second->closed = true;
    m_openInputs.erase(it);
}

MIDIHandle CFakeMIDISystem::OpenOutput(uint32_t device)
{
    std::lock_guard lock(m_mutex);
    if (device >= m_outputs.size())
        return 0;
    auto output = std::make_unique<COpenOutput>();
    output->name = m_outputs[device];
    const MIDIHandle handle = ++m_nextHandle;
    m_openOutputs[handle] = std::move(output);
    return handle;
}

// Unpacks status | data1 << 8 | data2 << 16 into bytes and sends only as many as the status needs.
// For example, 0x00403C90 gives 90 3C 40 (three bytes), and 0x000005C0 gives C0 05 (two bytes).
bool CFakeMIDISystem::SendShort(MIDIHandle handle, DWORD message)
{
    const BYTE bytes[3] = {BYTE(message), BYTE(message >> 8), BYTE(message >> 16)};
    return SendLong(handle, bytes, MIDIShortMessageLength(bytes[0]));
}

// Each output has its own encoder, so running status, or a message split over several SendLong
// calls, joins up as a device would receive it. Decoded messages go to the list for the output's
// name, and that list outlives the handle.
bool CFakeMIDISystem::SendLong(MIDIHandle handle, const BYTE* bytes, size_t size)
{
    std::lock_guard lock(m_mutex);
    auto it = m_openOutputs.find(handle);
    if (it == m_openOutputs.end() || it->second->gone)
        return false;
    COpenOutput& output = *it->second;
    std::vector<std::string>& sent = m_sent[output.name];
    output.encoder.Encode(bytes, size, [&](snd_seq_event& ev) {
        output.decoder.Decode(ev, [&](const BYTE* out, size_t length) {
            sent.emplace_back(reinterpret_cast<const char*>(out), length);
        });
    });
    return true;
}

void CFakeMIDISystem::CloseOutput(MIDIHandle handle)
{
    std::lock_guard lock(m_mutex);
    m_openOutputs.erase(handle);
}

} // namespace ZPlatform
