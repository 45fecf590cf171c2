#pragma once
// A loaded firmware image: identity, image mask, flag word, name and up to 16 payloads kept as
// stored (enciphered when the image is), each checked once when loaded.
//
// Thread safety: LoadImage before the firmware is shared; afterwards it is read-only and any
// thread may read it. AddRef and Release are interlocked.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "manager/upgrade/FirmwareImage.h"

namespace ZVBLM {

// LoadImage and CreateFirmware results.
enum class [[nodiscard]] EFirmwareLoadResult {
    kFirmwareLoadOk = 0,
    kFirmwareOutOfMemory = 1,
    kFirmwareInvalidImage = 2,
};
using enum EFirmwareLoadResult;

class IFirmware {
public:
    virtual ~IFirmware() = default;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual uint16_t GetProtocolVersion() const = 0;
    virtual uint16_t GetVendorID() const = 0;
    virtual uint16_t GetModelID() const = 0;
    virtual uint16_t GetRevision() const = 0;
    // kFirmwareNameSize bytes, the last always 0.
    virtual const char* GetName() const = 0;
};

class CFirmware final : public IFirmware {
public:
    struct SImageSlot {
        std::unique_ptr<uint8_t[]> payload; // as stored in the image
        uint32_t length = 0;
        uint32_t checksum = 0;              // over the plain payload
        bool loaded = false;
    };

    CFirmware() = default;
    CFirmware(const CFirmware&) = delete;
    CFirmware& operator=(const CFirmware&) = delete;

    // One reference at creation; the last Release deletes the object.
    uint32_t AddRef() override;
    uint32_t Release() override;

    // kFirmwareLoadOk, kFirmwareOutOfMemory or kFirmwareInvalidImage. Frees what was held first;
    // on failure the object holds nothing usable.
    EFirmwareLoadResult LoadImage(const uint8_t* image, size_t size);

    uint16_t GetProtocolVersion() const override { return m_protocolVersion; }
    uint16_t GetVendorID() const override { return m_vendorID; }
    uint16_t GetModelID() const override { return m_modelID; }
    uint16_t GetRevision() const override { return m_revision; }
    const char* GetName() const override { return m_name; }

    uint32_t GetImageMask() const { return m_imageMask; }
    uint16_t GetFlags() const { return m_flags; }
    const SImageSlot& GetSlot(size_t k) const { return m_slots[k]; }
    // Revision and attribute words of 32 slots, little-endian u16 each, as they travel.
    const uint8_t* GetRevisionWords() const { return m_revisionWords; }
    const uint8_t* GetAttributeWords() const { return m_attributeWords; }
    uint32_t GetTotalPayloadLength() const { return m_totalPayloadLength; }

private:
    ~CFirmware() override = default;
    void Clear();
    EFirmwareLoadResult LoadSlot(size_t k, const uint8_t* stored, uint32_t length, uint32_t checksum,
                 const CFirmwareCipher* cipher);

    std::atomic<uint32_t> m_refs{1};
    uint16_t m_protocolVersion = 0;
    uint16_t m_vendorID = 0;
    uint16_t m_modelID = 0;
    uint16_t m_revision = 0;
    uint32_t m_imageMask = 0;
    uint16_t m_flags = 0;
    char m_name[kFirmwareNameSize] = {};
    SImageSlot m_slots[kMaxImageSlots];
    uint8_t m_revisionWords[kImageWordsSize] = {};
    uint8_t m_attributeWords[kImageWordsSize] = {};
    uint32_t m_totalPayloadLength = 0;
};

} // namespace ZVBLM
