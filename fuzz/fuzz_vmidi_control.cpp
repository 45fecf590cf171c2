// Control requests of the virtual MIDI driver, which any program of the driver's group can send to
// its device from two connections, interleaved with bytes that programs write to ports. The input is a sequence of records
// {u16 length (top bit: program data for port byte0 % 64); bytes}. Every request must be parsed
// or refused, every reply must parse back and never carry more than the request's capacity.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "drivers/vmidi/zvvmidid/VMidiDriverCore.h"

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
        // A start-read gets a real channel, as it would from the library; the records the driver
        // writes into it must parse back as the library parses them.
        CUniqueFd channel;
        CUniqueFd reader;
        if (request.code == VMidiIoctl::StartRead) {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) {
                reader.Reset(pair[0]);
                channel.Reset(pair[1]);
            }
        }
        const DWORD identifier = request.inputLength >= 4 ? VMidiGet32(request.input) : 0;
        std::vector<BYTE> reply;
        const bool replied = core.HandleRequest(1 + (record[length - 1] & 1), request,
                                                std::move(channel), &reply);
        if (reader.Valid()) {
            // Bytes written now reach the reader, as records of its identifier only.
            core.OnDataFromPrograms(identifier / 2 % kVMidiMaxPorts, record, length);
            BYTE buffer[kVMidiMaxReadRecordSize + 1];
            ssize_t n;
            while ((n = recv(reader.Get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                DWORD count = 0;
                Check(ParseVMidiReadRecord(buffer, size_t(n), identifier, &count));
            }
        }
        if (!replied) {
            Check(request.noReply);
            continue;
        }
        CVMidiReply parsed;
        Check(ParseVMidiReply(reply.data(), reply.size(), &parsed));
        Check(parsed.outputLength <= request.outputCapacity);
        Check(parsed.ok || parsed.outputLength == 0);
        Check(core.PortCount() <= kVMidiMaxVirtualPorts);
    }
    core.OnOwnerClosed(1);
    core.OnOwnerClosed(2);
    return 0;
}
