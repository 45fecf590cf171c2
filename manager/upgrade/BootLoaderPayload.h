#pragma once
// The boot-loader payloads that travel inside pipe frames between the manager and devices in (or
// entering) boot-loader mode: a 20-byte header, then a body whose size depends on the type.
// Plain codec: no threads, sockets or clocks.
#include <cstddef>
#include <cstdint>

#include "manager/upgrade/FirmwareImage.h"
#include "zuz/transport/BLMFrame.h"

namespace ZVBLM {

class CFirmware;

constexpr uint16_t kPayloadMark = 0x4310;
constexpr size_t kPayloadHeaderSize = 20;
constexpr size_t kPhMarkOffset = 0;
constexpr size_t kPhTypeOffset = 2;
constexpr size_t kPhWord1Offset = 4;
constexpr size_t kPhWord2Offset = 8;
constexpr size_t kPhWord3Offset = 12;
constexpr size_t kPhBodyLengthOffset = 16;

// Payload types.
constexpr uint16_t kPayloadUpgradeStart = 0x0002;
constexpr uint16_t kPayloadDataBlock = 0x0005;
constexpr uint16_t kPayload0008 = 0x0008;
constexpr uint16_t kPayload0009 = 0x0009;
constexpr uint16_t kPayloadDiscovery = 0x0040;
constexpr uint16_t kPayloadEnterBootLoader = 0x0042;
constexpr uint16_t kPayloadBootLoaderAnnouncement = 0x8001;
constexpr uint16_t kPayloadUpgradeRefusal = 0x8003;
constexpr uint16_t kPayloadDataRequest = 0x8004;
constexpr uint16_t kPayloadUpgradeEnd = 0x8006;
constexpr uint16_t kPayload8007 = 0x8007;
constexpr uint16_t kPayload800A = 0x800A;
constexpr uint16_t kPayloadApplicationAnnouncement = 0x8041;

// Body sizes.
constexpr size_t kUpgradeDescriptorSize = 452;
constexpr size_t kBody0009Size = 384;
constexpr size_t kAnnouncementBodySize = 192;
constexpr size_t kRefusalBodySize = 4;
constexpr size_t kDataRequestBodySize = 8;
constexpr size_t kUpgradeEndBodySize = 4;
constexpr size_t kBody8007Size = 128;
constexpr size_t kBody800ASize = 4;
constexpr size_t kDataBlockBodyHeaderSize = 8;
constexpr uint16_t kMaxDataBlockData = 1024;

// Announcement body.
constexpr size_t kAnRevisionWordsOffset = 0;
constexpr size_t kAnAttributeWordsOffset = 64;
constexpr size_t kAnNameOffset = 128;

// Upgrade descriptor.
constexpr size_t kUdLengthsOffset = 0;
constexpr size_t kUdChecksumsOffset = 128;
constexpr size_t kUdRevisionWordsOffset = 256;
constexpr size_t kUdAttributeWordsOffset = 320;
constexpr size_t kUdFlagsOffset = 384;
constexpr size_t kUdNameOffset = 386;

// What a device (or a firmware image) says of itself in the header's three words.
struct SBootLoaderIdentity {
    uint16_t protocolVersion = 0;
    uint16_t vendorID = 0;
    uint16_t modelID = 0;
    uint16_t revision = 0;
    uint32_t imageMask = 0;

    bool operator==(const SBootLoaderIdentity&) const = default;
};

SBootLoaderIdentity IdentityOf(const CFirmware& firmware);

// A received payload that passed the receive check. body points into the checked bytes.
struct SBootLoaderPayload {
    uint16_t type = 0;
    SBootLoaderIdentity identity;
    uint16_t bodyLength = 0;
    const uint8_t* body = nullptr;
};

// The receive check: mark, known type, and the body its type requires. False drops the payload.
bool ParseBootLoaderPayload(const uint8_t* payload, size_t length, SBootLoaderPayload& out);

// Builders answer the payload size, 0 when room is too small. The largest is the upgrade start.
constexpr size_t kMaxBuiltPayloadSize = kPayloadHeaderSize + kUpgradeDescriptorSize;
static_assert(kMaxBuiltPayloadSize <= kMaxBootLoaderPayload);
static_assert(kPayloadHeaderSize + kDataBlockBodyHeaderSize + kMaxDataBlockData <= kMaxBootLoaderPayload);

size_t BuildDiscoveryPayload(uint8_t* out, size_t room);
size_t BuildEnterBootLoaderPayload(uint8_t* out, size_t room, const SBootLoaderIdentity& device);
size_t BuildUpgradeStartPayload(uint8_t* out, size_t room, const CFirmware& firmware);
// n data bytes (at most kMaxDataBlockData) at offset of the slot named by the mask.
size_t BuildDataBlockPayload(uint8_t* out, size_t room, const SBootLoaderIdentity& firmware, uint32_t mask,
                             uint32_t offset, uint16_t n, uint16_t requested, const uint8_t* data);

} // namespace ZVBLM
