// Control requests of the virtual MIDI driver, which any local program can send to its device,
// interleaved with bytes that programs write to ports. The input is a sequence of records
// {u16 length (top bit: program data for port byte0 % 64); bytes}. Every request must be parsed
// or refused, every reply must parse back and never carry more than the request's capacity.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/eventfd.h>

#include "platform/vmidi/VMidiDriverCore.h"

using namespace ZPlatform;

namespace {

constexpr size_t kMaxInput = 64 * 1024;
constexpr uint16_t kProgramDataFlag = 0x8000;

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

struct Host : IVMidiPortHost {
    CVMidiDriverCore* core = nullptr;
    void OnPortAdded(const CVMidiPortInfo& port) override { Check(port.port < kVMidiMaxPorts); }
    void OnPortRemoved(DWORD port) override { Check(port < kVMidiMaxPorts); }
    void OnPortRenamed(const CVMidiPortInfo& port) override { Check(port.name.size() <= kVMidiMaxNameChars); }
    void OnDataToPrograms(DWORD port, const BYTE* data, size_t size) override
    {
        Check(port < kVMidiMaxPorts && size > 0);
        volatile BYTE sink = data[size - 1]; // the whole range is readable
        (void)sink;
    }
    DWORD PortUse(DWORD port) override { return port & 3; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    Host host;
    CVMidiDriverCore core(kVMidiDefaultPortCount, &host);
    core.Start();
    size_t pos = 0;
    while (pos + 2 <= size) {
        const uint16_t header = uint16_t(data[pos] | data[pos + 1] << 8);
        pos += 2;
        const size_t length = std::min<size_t>(header & ~kProgramDataFlag, size - pos);
        const uint8_t* record = data + pos;
        pos += length;
        if (header & kProgramDataFlag) {
            if (length > 0)
                core.OnDataFromPrograms(record[0] % kVMidiMaxPorts, record, length);
            continue;
        }
        CVMidiRequest request;
        if (!ParseVMidiRequest(record, length, &request))
            continue;
        // A start-read gets a real event, as it would from the library.
        CUniqueFd event(request.code == VMidiIoctl::StartRead ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
        std::vector<BYTE> reply;
        core.HandleRequest(1, request, std::move(event), &reply);
        CVMidiReply parsed;
        Check(ParseVMidiReply(reply.data(), reply.size(), &parsed));
        Check(parsed.outputLength <= request.outputCapacity);
        Check(parsed.ok || parsed.outputLength == 0);
        Check(core.PortCount() <= kVMidiMaxVirtualPorts);
    }
    core.OnOwnerClosed(1);
    return 0;
}
