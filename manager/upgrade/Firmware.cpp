/*
 * Loads a firmware image into a reference-counted object. LoadImage clears the object, checks the
 * main header's magic, length and checksum, and reads the identity and mask. It then walks slot 0
 * and each further slot in order, handing each payload to LoadSlot to copy and check. When the
 * image is enciphered, one cipher built from the main header serves every slot. Any failure clears
 * the object again, so callers get either a fully loaded firmware or an empty one.
 */
#include "manager/upgrade/Firmware.h"

#include <cstring>
#include <new>
#include <optional>

#include "protocol/wire/WireCodec.h"

namespace ZVBLM {

// Relaxed order is enough here: taking a reference needs only an atomic count, not ordering with
// other memory.
uint32_t CFirmware::AddRef() { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t CFirmware::Release()
{
    // Acquire-release makes earlier writes by every other holder visible to the thread that drops
    // the count to zero and deletes the object.
    const uint32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
        delete this;
    return left;
}

// Assigning empty slots frees their payload buffers; every other field returns to its constructed
// value.
void CFirmware::Clear()
{
    for (SImageSlot& slot : m_slots)
        slot = SImageSlot{};
    m_protocolVersion = m_vendorID = m_modelID = m_revision = 0;
    m_imageMask = 0;
    m_flags = 0;
    std::memset(m_name, 0, sizeof m_name);
    std::memset(m_revisionWords, 0, sizeof m_revisionWords);
    std::memset(m_attributeWords, 0, sizeof m_attributeWords);
    m_totalPayloadLength = 0;
}

// Copies one payload and deciphers the copy when a cipher is given, then compares its checksum
// with the stored one. On a match the stored bytes are copied back, so the slot keeps the stored
// form. A zero length allocates nothing and checks the checksum of an empty run. On a mismatch the
// slot may keep its buffer, which LoadImage's Clear then frees.
EFirmwareLoadResult CFirmware::LoadSlot(size_t k, const uint8_t* stored, uint32_t length, uint32_t checksum,
                        const CFirmwareCipher* cipher)
{
    SImageSlot& slot = m_slots[k];
    if (length > 0) {
        slot.payload.reset(new (std::nothrow) uint8_t[length]);
        if (!slot.payload)
            return kFirmwareOutOfMemory;
        std::memcpy(slot.payload.get(), stored, length);
        // The check is on the plain bytes; the slot keeps the stored (enciphered) form to send.
        if (cipher)
            cipher->Decipher(slot.payload.get(), length);
    }
    if (ComputeFirmwareChecksum(slot.payload.get(), length) != checksum)
        return kFirmwareInvalidImage;
    if (cipher && length > 0)
        std::memcpy(slot.payload.get(), stored, length);
    slot.length = length;
    slot.checksum = checksum;
    slot.loaded = true;
    return kFirmwareLoadOk;
}

EFirmwareLoadResult CFirmware::LoadImage(const uint8_t* image, size_t size)
{
    Clear();
    const EFirmwareLoadResult result = [&]() -> EFirmwareLoadResult {
        // Rejects a null image, one shorter than the main header, or one that does not begin with
        // the magic.
        if (!image || size < kFirmwareHeaderSize || std::memcmp(image, kFirmwareMagic, kFirmwareMagicSize) != 0)
            return kFirmwareInvalidImage;
        const uint32_t headerLength = ZVG::LoadU32(image + kFwHeaderLengthOffset);
        // The header length must reach the checksum start and lie inside the image; a stored
        // length of 100 sums the 92 bytes from offset 8.
        if (headerLength < kFwHeaderChecksumStart || headerLength > size ||
            ComputeFirmwareChecksum(image + kFwHeaderChecksumStart, headerLength - kFwHeaderChecksumStart) !=
                ZVG::LoadU32(image + kFwHeaderChecksumOffset))
            return kFirmwareInvalidImage;
        const uint32_t mask = ZVG::LoadU32(image + kFwImageMaskOffset);
        // The object has 16 slots: a mask naming more could never be served.
        if ((mask & 1) == 0 || (mask >> kMaxImageSlots) != 0)
            return kFirmwareInvalidImage;
        const uint32_t length0 = ZVG::LoadU32(image + kFwPayloadLengthOffset);
        // Slot 0 must be whole cipher blocks and fit after the main header; this also keeps size -
        // at from wrapping further down.
        if (length0 % kFirmwareCipherBlockSize != 0 || length0 > size - kFirmwareHeaderSize)
            return kFirmwareInvalidImage;

        m_protocolVersion = ZVG::LoadU16(image + kFwProtocolVersionOffset);
        m_vendorID = ZVG::LoadU16(image + kFwVendorIDOffset);
        m_modelID = ZVG::LoadU16(image + kFwModelIDOffset);
        m_revision = ZVG::LoadU16(image + kFwRevisionOffset);
        m_imageMask = mask;
        m_flags = ZVG::LoadU16(image + kFwFlagsOffset);
        std::memcpy(m_name, image + kFwNameOffset, kFirmwareNameSize);
        // Forces a terminator even when the stored name fills all 64 bytes.
        m_name[kFirmwareNameSize - 1] = 0;
        // Slot 0's revision and attribute words come from the main header; further slots fill the
        // pairs at 2 * k.
        std::memcpy(m_revisionWords, image + kFwRevisionOffset, 2);
        std::memcpy(m_attributeWords, image + kFwAttributeOffset, 2);

        // One cipher, keyed from the main header, deciphers every slot; without the flag the
        // payloads are checked as stored.
        std::optional<CFirmwareCipher> cipher;
        if (m_flags & kFirmwareFlagEnciphered)
            cipher.emplace(image);
        const CFirmwareCipher* decipher = cipher ? &*cipher : nullptr;

        EFirmwareLoadResult r = LoadSlot(0, image + kFirmwareHeaderSize, length0, ZVG::LoadU32(image + kFwPayloadChecksumOffset), decipher);
        if (r != kFirmwareLoadOk)
            return r;
        uint64_t total = length0;
        size_t at = kFirmwareHeaderSize + length0;
        // Further slots are read in bit order and the loop ends at the first clear bit, so mask
        // 0x7 reads slots 1 and 2, each from a further header that directly follows the previous
        // payload.
        for (size_t k = 1; k < kMaxImageSlots && (mask & (1u << k)); ++k) {
            if (size - at < kFurtherHeaderSize || std::memcmp(image + at, kFirmwareMagic, kFirmwareMagicSize) != 0)
                return kFirmwareInvalidImage;
            const uint8_t* header = image + at;
            const uint32_t length = ZVG::LoadU32(header + kFhPayloadLengthOffset);
            if (length % kFirmwareCipherBlockSize != 0 || length > size - at - kFurtherHeaderSize)
                return kFirmwareInvalidImage;
            r = LoadSlot(k, header + kFurtherHeaderSize, length, ZVG::LoadU32(header + kFhPayloadChecksumOffset), decipher);
            if (r != kFirmwareLoadOk)
                return r;
            std::memcpy(m_revisionWords + 2 * k, header + kFhRevisionOffset, 2);
            std::memcpy(m_attributeWords + 2 * k, header + kFhAttributeOffset, 2);
            total += length;
            // With a 160-byte slot 0, slot 1's header starts at 260 and slot 2's at 260 + 84 +
            // slot 1's length.
            at += kFurtherHeaderSize + length;
        }
        // Lengths of slots that all lie inside one in-memory image cannot pass 32 bits in sum
        // unless the image is larger than 4 GiB: such an image is not ours.
        if (total > UINT32_MAX)
            return kFirmwareInvalidImage;
        m_totalPayloadLength = uint32_t(total);
        return kFirmwareLoadOk;
    }();
    // A failure inside the lambda leaves some fields and buffers filled, so Clear runs again.
    if (result != kFirmwareLoadOk)
        Clear();
    return result;
}

} // namespace ZVBLM
