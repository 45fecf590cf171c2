/*
 * Checks and builds the boot-loader wire payloads: a header carrying a mark, the type, the
 * identity words, an image mask and the body length, followed by a body that depends on the type.
 * ParseBootLoaderPayload validates the mark and checks the body length against each type's
 * required size. It returns a view whose body points into the caller's buffer. Each Build function
 * writes the header through WriteHeader and fills the body, returning the bytes written or 0 when
 * the buffer is too small.
 */
#include "manager/upgrade/BootLoaderPayload.h"

#include <cstring>

#include "manager/upgrade/Firmware.h"
#include "protocol/wire/WireCodec.h"

namespace ZVBLM {

namespace {

// The body size a type requires; -1 for a data block (checked on its own), -2 for an unknown type.
constexpr long kDataBlockBody = -1;
constexpr long kUnknownType = -2;

// Maps each known type to its exact body length; the parser rejects any type not listed.
long RequiredBodySize(uint16_t type)
{
    switch (type) {
    case kPayloadUpgradeStart: return long(kUpgradeDescriptorSize);
    case kPayloadDataBlock: return kDataBlockBody;
    case kPayload0008: return 0;
    case kPayload0009: return long(kBody0009Size);
    case kPayloadDiscovery: return 0;
    case kPayloadEnterBootLoader: return 0;
    case kPayloadBootLoaderAnnouncement: return long(kAnnouncementBodySize);
    case kPayloadUpgradeRefusal: return long(kRefusalBodySize);
    case kPayloadDataRequest: return long(kDataRequestBodySize);
    case kPayloadUpgradeEnd: return long(kUpgradeEndBodySize);
    case kPayload8007: return long(kBody8007Size);
    case kPayload800A: return long(kBody800ASize);
    case kPayloadApplicationAnnouncement: return long(kAnnouncementBodySize);
    default: return kUnknownType;
    }
}

void WriteHeader(uint8_t* out, uint16_t type, const SBootLoaderIdentity& id, uint16_t bodyLength)
{
    // Put helpers advance p field by field in wire order; the last header word is always written
    // as zero.
    uint8_t* p = out;
    ZVG::PutU16(p, kPayloadMark);
    ZVG::PutU16(p, type);
    ZVG::PutU16(p, id.protocolVersion);
    ZVG::PutU16(p, id.vendorID);
    ZVG::PutU16(p, id.modelID);
    ZVG::PutU16(p, id.revision);
    ZVG::PutU32(p, id.imageMask);
    ZVG::PutU16(p, bodyLength);
    ZVG::PutU16(p, 0);
}

} // namespace

SBootLoaderIdentity IdentityOf(const CFirmware& firmware)
{
    return SBootLoaderIdentity{firmware.GetProtocolVersion(), firmware.GetVendorID(), firmware.GetModelID(),
                               firmware.GetRevision(), firmware.GetImageMask()};
}

bool ParseBootLoaderPayload(const uint8_t* payload, size_t length, SBootLoaderPayload& out)
{
    // The short-buffer and mark checks come before any other field is read.
    if (!payload || length < kPayloadHeaderSize || ZVG::LoadU16(payload + kPhMarkOffset) != kPayloadMark)
        return false;
    const uint16_t type = ZVG::LoadU16(payload + kPhTypeOffset);
    const uint16_t bodyLength = ZVG::LoadU16(payload + kPhBodyLengthOffset);
    const size_t following = length - kPayloadHeaderSize;
    const long required = RequiredBodySize(type);
    if (required == kUnknownType)
        return false;
    if (required == kDataBlockBody) {
        // A data block must fill exactly the rest of the payload, and its count, 4 bytes into the
        // body after the offset, must equal the data that follows and stay within
        // kMaxDataBlockData. For example, a body length of kDataBlockBodyHeaderSize + 100 needs a
        // count of 100.
        if (bodyLength != following || bodyLength < kDataBlockBodyHeaderSize)
            return false;
        const uint16_t n = ZVG::LoadU16(payload + kPayloadHeaderSize + 4);
        if (n != bodyLength - kDataBlockBodyHeaderSize || n > kMaxDataBlockData)
            return false;
    } else if (bodyLength != size_t(required) || following < size_t(required)) {
        return false;
    }
    out.type = type;
    out.identity.protocolVersion = ZVG::LoadU16(payload + kPhWord1Offset);
    out.identity.vendorID = ZVG::LoadU16(payload + kPhWord1Offset + 2);
    out.identity.modelID = ZVG::LoadU16(payload + kPhWord2Offset);
    out.identity.revision = ZVG::LoadU16(payload + kPhWord2Offset + 2);
    out.identity.imageMask = ZVG::LoadU32(payload + kPhWord3Offset);
    out.bodyLength = bodyLength;
    // body points into payload, so out is only usable while the caller's buffer lives.
    out.body = payload + kPayloadHeaderSize;
    return true;
}

size_t BuildDiscoveryPayload(uint8_t* out, size_t room)
{
    if (room < kPayloadHeaderSize)
        return 0;
    // Discovery carries an all-zero identity and no body.
    WriteHeader(out, kPayloadDiscovery, SBootLoaderIdentity{}, 0);
    return kPayloadHeaderSize;
}

size_t BuildEnterBootLoaderPayload(uint8_t* out, size_t room, const SBootLoaderIdentity& device)
{
    if (room < kPayloadHeaderSize)
        return 0;
    WriteHeader(out, kPayloadEnterBootLoader, device, 0);
    return kPayloadHeaderSize;
}

size_t BuildUpgradeStartPayload(uint8_t* out, size_t room, const CFirmware& firmware)
{
    // Every slot up to kMaxImageSlots gets a length and checksum entry, unloaded ones included;
    // the memset leaves every descriptor byte not written below as zero.
    const size_t size = kPayloadHeaderSize + kUpgradeDescriptorSize;
    if (room < size)
        return 0;
    WriteHeader(out, kPayloadUpgradeStart, IdentityOf(firmware), uint16_t(kUpgradeDescriptorSize));
    uint8_t* body = out + kPayloadHeaderSize;
    std::memset(body, 0, kUpgradeDescriptorSize);
    for (size_t k = 0; k < kMaxImageSlots; ++k) {
        ZVG::StoreU32(body + kUdLengthsOffset + 4 * k, firmware.GetSlot(k).length);
        ZVG::StoreU32(body + kUdChecksumsOffset + 4 * k, firmware.GetSlot(k).checksum);
    }
    std::memcpy(body + kUdRevisionWordsOffset, firmware.GetRevisionWords(), kImageWordsSize);
    std::memcpy(body + kUdAttributeWordsOffset, firmware.GetAttributeWords(), kImageWordsSize);
    ZVG::StoreU16(body + kUdFlagsOffset, firmware.GetFlags());
    std::memcpy(body + kUdNameOffset, firmware.GetName(), kFirmwareNameSize);
    return size;
}

size_t BuildDataBlockPayload(uint8_t* out, size_t room, const SBootLoaderIdentity& firmware, uint32_t mask,
                             uint32_t offset, uint16_t n, uint16_t requested, const uint8_t* data)
{
    // The header keeps the firmware identity but carries the mask of the single slot being sent.
    // The body is the offset, the count sent, the count the device asked for, then n data bytes.
    const size_t size = kPayloadHeaderSize + kDataBlockBodyHeaderSize + n;
    if (n > kMaxDataBlockData || room < size)
        return 0;
    SBootLoaderIdentity id = firmware;
    id.imageMask = mask;
    WriteHeader(out, kPayloadDataBlock, id, uint16_t(kDataBlockBodyHeaderSize + n));
    uint8_t* p = out + kPayloadHeaderSize;
    ZVG::PutU32(p, offset);
    ZVG::PutU16(p, n);
    ZVG::PutU16(p, requested);
    if (n > 0)
        std::memcpy(p, data, n);
    return size;
}

} // namespace ZVBLM
