#pragma once
// Ethernet frames between the node's transport and a device in boot-loader mode: boot-loader
// payloads carried as pass-through frames of EtherType 0x8927.
#include <array>
#include <cstring>

#include "FirmwareImageBuilder.h"
#include "protocol/wire/WireCodec.h"
#include "zuz/transport/TransportFrame.h"

namespace ZTest {

using EthMac = std::array<uint8_t, 6>;

inline Bytes EthernetFrame(const EthMac& to, const EthMac& from, const Bytes& frame)
{
    Bytes eth(to.begin(), to.end());
    eth.insert(eth.end(), from.begin(), from.end());
    eth.push_back(0x89);
    eth.push_back(0x27);
    eth.insert(eth.end(), frame.begin(), frame.end());
    return eth;
}

// What the node's transport must write for payload to `to`: flags 0x01000011, length, payload,
// zero padding to the transport's frame size, check value.
inline Bytes PassThroughOnWire(const EthMac& node, const EthMac& to, const Bytes& payload)
{
    const uint32_t size = ZUZ::EthPassThroughFrameSize(uint32_t(8 + payload.size()));
    Bytes frame(size, 0);
    ZVG::StoreU32(frame.data(), 0x01000011);
    ZVG::StoreU32(frame.data() + 4, uint32_t(payload.size()));
    std::memcpy(frame.data() + 8, payload.data(), payload.size());
    ZVG::StoreU32(frame.data() + size - 4, ZUZ::ComputeEthCheckValue(frame.data(), size - 4));
    return EthernetFrame(to, node, frame);
}

// What a device's boot loader sends to the node (any flags of the pass-through range).
inline Bytes FromDeviceOnWire(const EthMac& node, const EthMac& device, const Bytes& payload)
{
    Bytes frame(ZUZ::kEthFrameMaxSize, 0);
    ZVG::StoreU32(frame.data(), 0x01000000);
    ZVG::StoreU32(frame.data() + 4, uint32_t(payload.size()));
    std::memcpy(frame.data() + 8, payload.data(), payload.size());
    const uint32_t size = ZUZ::SealEthPassThroughFrame(frame.data(), uint32_t(8 + payload.size()));
    frame.resize(size);
    return EthernetFrame(node, device, frame);
}

} // namespace ZTest
