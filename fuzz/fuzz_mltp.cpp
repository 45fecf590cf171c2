// Link-port transport receive path: the frame reassembler and both endpoint roles fed the same
// bytes in pieces. Every handled frame must be within the payload limit, must build again into
// a frame, and that frame must parse back to the same message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zuz/links/ZRPVESKMsgLinkTransportProtocol.h"

namespace {

// Larger inputs only repeat what the reassembler does with its bounded buffer.
constexpr size_t kMaxInput = 8192;

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

struct Sink : ZVG::IMessageLinkTransportProtocolHandler {
    void OnData(const uint8_t* payload, uint32_t length) override
    {
        Check(length <= ZVG::kMLTPMaxPayload);
        if (length)
            bytes += payload[0] + payload[length - 1];
    }
    void OnBootLoaderData(const uint8_t* message, uint32_t length, const uint8_t* address) override
    {
        Check(length == ZVG::kMLTPBootLoaderMessageSize);
        bytes += message[length - 1] + address[5];
    }
    void OnLinkState(bool) override {}
    void OnSendEnable(bool) override {}
    uint32_t bytes = 0;
};

int32_t DropSend(ZRP_PORT, const uint8_t*, uint32_t length) { return int32_t(length); }
uint32_t ClosePort(ZRP_PORT) { return 0; }
uint32_t DeviceSend(void*, const uint8_t*, uint32_t) { return 1; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > kMaxInput)
        return 0;
    // The first byte picks the piece size, so the same frames are also seen cut at every place.
    const size_t chunk = size_t(data[0]) + 1;
    ++data;
    --size;

    ZVG::CMLTPFrameAssembler assembler;
    ZVG::CMLTPFrameAssembler again;
    std::vector<uint8_t> rebuilt(ZVG::kMLTPMaxFrameSize);
    auto sink = [&](uint16_t type, const uint8_t* payload, uint32_t length) {
        Check(length <= ZVG::kMLTPMaxPayload && (type & ~ZVG::kMLTPTypeMask) == 0);
        uint32_t n = ZVG::BuildMLTPFrame(rebuilt.data(), rebuilt.size(), type, payload, length);
        Check(n == ZVG::MLTPFrameSize(length));
        std::vector<uint8_t> copy(payload, payload + length);
        int seen = 0;
        again.Receive(rebuilt.data(), n, [&](uint16_t t, const uint8_t* p, uint32_t l) {
            Check(t == type && l == length && (l == 0 || std::memcmp(p, copy.data(), l) == 0));
            ++seen;
        });
        Check(seen == 1 && again.GetBufferedSize() == 0);
    };

    Sink hostSide, deviceSide;
    ZRP_INTERFACE plugin{};
    plugin.Size = kZRPInterfaceSize;
    plugin.Send = DropSend;
    plugin.ClosePort = ClosePort;
    plugin.Flags = kZRPFlagOwnReceiveBuffers;
    int port = 0;
    ZVG::CZRPVESKMsgLinkTransportProtocol host, device;
    Check(host.Init(&hostSide, &plugin, &port));
    Check(device.InitDevice(&deviceSide, DeviceSend, nullptr, nullptr, true));
    host.SetWaitFunction([](uint32_t) {});
    device.SetWaitFunction([](uint32_t) {});

    for (size_t at = 0; at < size; at += chunk) {
        size_t n = size - at < chunk ? size - at : chunk;
        std::vector<uint8_t> piece(data + at, data + at + n);
        assembler.Receive(piece.data(), piece.size(), sink);
        Check(assembler.GetBufferedSize() < ZVG::kMLTPMaxFrameSize);
        host.OnReceive(piece.data(), uint32_t(piece.size()));
        device.OnReceive(piece.data(), uint32_t(piece.size()));
    }
    return 0;
}
