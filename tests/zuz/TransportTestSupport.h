#pragma once
// Shared by the transport tests: test messages and a recording notification handler.
#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "protocol/wire/Packet.h"
#include "protocol/wire/WireCodec.h"
#include "zuz/transport/BootLoaderManager.h"
#include "zuz/transport/TransportNotificationHandler.h"

namespace ZTest {

using Mac = std::array<uint8_t, 6>;

inline ZVG::CTransportAddress EthAddress(const Mac& mac, uint8_t qualifier = 0)
{
    ZVG::CTransportAddress a;
    a.SetMAC(mac.data(), qualifier);
    return a;
}

// A message shaped like a protocol frame: header word, flags with the priority bits, then the id.
inline ZVG::CRefCountedBuffer* MakeMessage(uint32_t id, uint32_t size = 16, uint8_t priority = 0x80)
{
    ZVG::CRefCountedBuffer* b = ZVG::CRefCountedBuffer::Create(size);
    uint8_t* p = b->GetData();
    std::memset(p, 0x33, size);
    if (size >= 8) {
        ZVG::StoreU16(p, 0x0100);
        ZVG::StoreU16(p + 2, uint16_t(0x3700 | priority));
        ZVG::StoreU32(p + 4, id);
    }
    return b;
}

inline uint32_t MessageId(const ZVG::CRefCountedBuffer* b) { return b->GetSize() >= 8 ? ZVG::LoadU32(b->GetData() + 4) : 0; }

struct CFlowEvent {
    bool on;
    ZVG::CTransportAddress address;
    bool last;
};

class CRecordingHandler : public ZUZ::ITransportNotificationHandler {
public:
    void OnTransportError(uint32_t bits) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(bits);
    }
    void OnAddressLost(const ZVG::CTransportAddress& address) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        lost.push_back(address);
    }
    bool OnFlowControl(bool on, const ZVG::CTransportAddress& address, bool last) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        flow.push_back({on, address, last});
        congested = on;
        return true;
    }
    bool IsCongested()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return congested;
    }
    size_t LostCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lost.size();
    }
    // The owner's delivery on the receive thread: onQueued when set (true: all taken), else the
    // owner's thread is woken.
    bool OnMessagesQueued() override { return onQueued ? onQueued() : false; }

    std::function<bool()> onQueued; // set before the transport receives
    std::mutex mutex;
    std::vector<uint32_t> errors;
    std::vector<ZVG::CTransportAddress> lost;
    std::vector<CFlowEvent> flow;
    bool congested = false;
};

// Records the pass-through frames the transport hands on; the relay's other operations are not
// used by the transport.
class CRecordingBootLoader : public ZUZ::IBootLoaderManager {
public:
    bool Init(ZVG::CThreadManager*) override { return true; }
    bool Term() override { return true; }
    void SetEthernetTransport(ZUZ::CTransportEthernet*) override {}
    void ClearEthernetTransport() override {}
    void AddPipeSender(ZUZ::IBootLoaderPipeMessageSender*) override {}
    void RemovePipeSender(ZUZ::IBootLoaderPipeMessageSender*) override {}
    bool Start() override { return true; }
    bool Stop() override { return true; }
    void OnPipeMessageFrom(const uint8_t*, uint16_t, const uint8_t*, ZUZ::IBootLoaderPipeMessageSender*) override {}
    void OnPipeMessage(const uint8_t* frame, uint32_t length, const uint8_t* sourceMac) override
    {
        frames.emplace_back(frame, frame + length);
        Mac m;
        std::memcpy(m.data(), sourceMac, 6);
        sources.push_back(m);
    }
    std::vector<std::vector<uint8_t>> frames;
    std::vector<Mac> sources;
};

} // namespace ZTest
