// Received Ethernet transport frames: the frame reader on its own (with the input as it came and
// with a correct check value written over its last four bytes, so the search gets past the check),
// then the transport's whole receive path, whose queues are drained after every input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/wire/WireCodec.h"
#include "zuz/transport/TransportEthernet.h"
#include "zuz/transport/TransportFrame.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// Walks everything the reader offers and checks that every view lies inside the frame.
void Walk(const uint8_t* data, uint32_t size)
{
    ZUZ::CEthFrameReader reader;
    if (reader.Check(data, size) != ZUZ::EEthFrameError::None)
        return;
    Check(size >= ZUZ::kEthReceiveMinSize && size <= ZUZ::kEthFrameMaxSize && size % 4 == 0);
    ZVG::CTransportAddress destination, source;
    uint16_t count = 0;
    if (!reader.ReadHeader(&destination, &source, &count))
        return;
    const uint8_t* end = data + size - ZUZ::kEthCheckSize;
    for (uint32_t i = 0; i < count; ++i) {
        ZUZ::CEthMessageView view;
        if (reader.NextMessage(&view) != ZUZ::EEthFrameError::None)
            return;
        Check(view.length >= 1 && view.length <= ZUZ::kEthMaxMessageSize);
        Check(view.data >= data + ZUZ::kEthHeaderSize && view.data + view.length <= end);
    }
}

ZUZ::CTransportEthernet& Transport()
{
    static ZUZ::CTransportEthernet transport(nullptr, nullptr, nullptr, nullptr);
    return transport;
}

void Receive(const uint8_t* data, uint32_t size, const uint8_t* senderMac)
{
    ZUZ::CTransportEthernet& t = Transport();
    t.OnFrameReceived(data, size, senderMac);
    ZVG::CRefCountedBuffer* message = nullptr;
    while (t.Receive(&message, nullptr, nullptr, nullptr)) {
        Check(message->GetSize() >= 1 && message->GetSize() <= ZUZ::kEthMaxMessageSize);
        message->Release();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The driver never hands over more than an Ethernet payload (plus a little to reach the size
    // checks).
    if (size > ZUZ::kEthFrameMaxSize + 16)
        return 0;
    const uint8_t sender[6] = {0x02, 0x00, 0x00, 0x00, 0x00, uint8_t(size & 0x0F)};
    Walk(data, uint32_t(size));
    Receive(data, uint32_t(size), sender);
    if (size >= ZUZ::kEthCheckSize) {
        std::vector<uint8_t> sealed(data, data + size);
        const size_t n = size - ZUZ::kEthCheckSize;
        ZVG::StoreU32(sealed.data() + n, ZUZ::ComputeEthCheckValue(sealed.data(), n));
        Walk(sealed.data(), uint32_t(size));
        Receive(sealed.data(), uint32_t(size), sender);
    }
    return 0;
}
