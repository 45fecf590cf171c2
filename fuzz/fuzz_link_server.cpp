// The application-link server's receive path on arbitrary streams: the stream framing, the link
// protocol and the call dispatcher of a started server on a real engine. The first three bytes
// choose the open (largest payload, flags); the rest is delivered in reads whose sizes the input
// chooses, with server ticks in between. Nothing may crash, and every frame the server sends must
// be well formed with a data payload never above the size the application negotiated.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/core/VESKCore.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "linkserver/server/VESKLinkServer.h"
#include "protocol/runtime/ThreadManager.h"

namespace {

constexpr size_t kMaxInput = 16384;

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

struct SOwner : ZRS::ILinkOwner {
    void OnDeferredCall(uint8_t) override {}
    void SetLinkValue(const uint8_t*, uint8_t* result) override { *result = 1; }
    void GetLinkValue(uint8_t* value6) override
    {
        for (int i = 0; i < 6; ++i)
            value6[i] = uint8_t(i);
    }
    void EnablePassthru(bool) override {}
    void SendPassthru(const uint8_t* bytes, uint32_t length) override { Check(length == 0 || bytes); }
    void SetPassthruHandler(ZVG::IEthernetPassthruHandler*) override {}
    void SetEnterBootLoaderHandler(ZVG::IVNMEnterBootLoaderHandler*) override {}
};

struct SRig {
    ZVG::CThreadManager threads;
    CVESKCore* core = nullptr;
    ZRS::CVESKLinkServer* server = nullptr;
    ZRS::StreamReceiveEntry entry = nullptr;
    void* framing = nullptr;
    SOwner owner;

    SRig()
    {
        core = new CVESKCore(3, &threads, kEngineSectionsMaker);
        core->ResetLocalDevices(true);
    }
};

SRig& Rig()
{
    static SRig rig;
    return rig;
}

bool Send(const uint8_t* bytes, uint32_t length, uint32_t* sent, void*)
{
    Check(length >= ZRS::CStreamFraming::kOverhead && length <= ZRS::CStreamFraming::kMaxFrame);
    Check(bytes[0] == ZRS::CStreamFraming::kSync0 && bytes[1] == ZRS::CStreamFraming::kSync1);
    const uint16_t word = uint16_t(bytes[2] | (bytes[3] << 8));
    const uint32_t payload = word & ZRS::CStreamFraming::kLengthMask;
    Check(payload + ZRS::CStreamFraming::kOverhead == length);
    Check(ZRS::CStreamFraming::ComputeCRC(bytes, payload + 4) == bytes[payload + 4]);
    if ((word & ZRS::CStreamFraming::kTypeMask) == ZRS::CStreamFraming::kTypeData)
        Check(payload >= ZRS::kZRHeaderSize && payload <= Rig().server->GetLargestPayload());
    *sent = length;
    return true;
}

void StartReceive(ZRS::StreamReceiveEntry entry, void* framing, void*)
{
    Rig().entry = entry;
    Rig().framing = framing;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 || size > kMaxInput)
        return 0;
    SRig& rig = Rig();
    ZRS::CVESKLinkServer server;
    rig.server = &server;
    ZRS::StreamTransport transport;
    transport.send = &Send;
    transport.startReceive = &StartReceive;
    Check(server.Open(&rig.owner, rig.core, transport));
    Check(server.Start());

    const uint16_t largestPayload = uint16_t(ZRS::CStreamFraming::kMinPayload + (data[0] | (data[1] << 8)) % 1129);
    std::vector<uint8_t> open = {0xFE, 0xA1, 0x05, 0x80, 0xFD, 0x05, uint8_t(largestPayload),
                                 uint8_t(largestPayload >> 8), data[2]};
    open.push_back(ZRS::CStreamFraming::ComputeCRC(open.data(), uint32_t(open.size())));
    rig.entry(open.data(), uint32_t(open.size()), rig.framing);

    // Each read: one control byte (size and whether a tick follows), then the bytes. The bytes are
    // copied into an exactly sized buffer, so a read past them shows under ASan.
    size_t at = 3;
    while (at < size) {
        const uint8_t control = data[at++];
        size_t n = size_t(control & 0x3F) + 1;
        if (n > size - at)
            n = size - at;
        std::vector<uint8_t> read(data + at, data + at + n);
        rig.entry(read.data(), uint32_t(read.size()), rig.framing);
        at += n;
        if (control & 0x80)
            server.OnPeriodic();
        if (control & 0x40) {
            const uint8_t passthru[1518] = {};
            server.OnPassthru(passthru, uint32_t(control) * 6);
            server.EnterBootLoader();
        }
    }
    server.Close();
    rig.server = nullptr;
    return 0;
}
