#pragma once
// Payloads as a device (or the manager) puts them on the wire, written out field by field here
// so that the tests check the codec against an independent layout.
#include <cstring>
#include <string>

#include "FirmwareImageBuilder.h"

namespace ZTest {

struct SDeviceIdentity {
    uint16_t protocolVersion = 2;
    uint16_t vendorID = 0x0101;
    uint16_t modelID = 0x0033;
    uint16_t revision = 0x0100;
    uint32_t imageMask = 0x1;
};

inline void Put16(Bytes& b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void Put32(Bytes& b, uint32_t v)
{
    Put16(b, uint16_t(v));
    Put16(b, uint16_t(v >> 16));
}

inline Bytes PayloadBytes(uint16_t type, const SDeviceIdentity& id, const Bytes& body, int declaredBody = -1)
{
    Bytes b;
    Put16(b, 0x4310);
    Put16(b, type);
    Put16(b, id.protocolVersion);
    Put16(b, id.vendorID);
    Put16(b, id.modelID);
    Put16(b, id.revision);
    Put32(b, id.imageMask);
    Put16(b, uint16_t(declaredBody < 0 ? body.size() : size_t(declaredBody)));
    Put16(b, 0);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// 0x8001 (boot loader) or 0x8041 (application): revision words, attribute words, name.
inline Bytes AnnouncementBytes(uint16_t type, const SDeviceIdentity& id, const std::string& name,
                               uint8_t wordSeed = 0x10)
{
    Bytes body = Pattern(128, wordSeed);
    Bytes text(64, 'x'); // no terminator: the receiver must add one
    std::memcpy(text.data(), name.data(), std::min<size_t>(name.size(), 64));
    if (name.size() < 64)
        text[name.size()] = 0;
    body.insert(body.end(), text.begin(), text.end());
    return PayloadBytes(type, id, body);
}

inline Bytes DataRequestBytes(const SDeviceIdentity& firmware, uint32_t mask, uint32_t offset, uint16_t requested)
{
    SDeviceIdentity id = firmware;
    id.imageMask = mask;
    Bytes body;
    Put32(body, offset);
    Put16(body, requested);
    Put16(body, 0);
    return PayloadBytes(0x8004, id, body);
}

inline Bytes WordBody(uint32_t v)
{
    Bytes body;
    Put32(body, v);
    return body;
}

// The data block the manager must send for a request: header with the firmware's identity and the
// requested mask, u32 offset, u16 n, u16 requested, the data.
inline Bytes ExpectedDataBlock(const SDeviceIdentity& firmware, uint32_t mask, uint32_t offset, uint16_t requested,
                               const Bytes& data)
{
    SDeviceIdentity id = firmware;
    id.imageMask = mask;
    Bytes body;
    Put32(body, offset);
    Put16(body, uint16_t(data.size()));
    Put16(body, requested);
    body.insert(body.end(), data.begin(), data.end());
    return PayloadBytes(0x0005, id, body);
}

inline const Bytes kDiscoveryBytes = {0x10, 0x43, 0x40, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

} // namespace ZTest
