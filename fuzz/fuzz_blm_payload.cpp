// Boot-loader payloads from devices, as the manager receives them: the receive check and the
// device state machine behind it, including data requests against a loaded firmware. The input is
// a series of records {u8 address selector, u16 length, payload}; a few addresses, so that
// payloads reach devices the earlier ones created.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "manager/upgrade/BootLoaderManager.h"
#include "protocol/wire/WireCodec.h"

namespace {

constexpr size_t kMaxInput = 16 * 1024;
constexpr size_t kAddresses = 4;

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// A plain two-slot image (vendor 0x0101, model 0x0033, revision 0x0100, slots of 64 and 16 bytes).
std::vector<uint8_t> MakeImage()
{
    using namespace ZVBLM;
    std::vector<uint8_t> image(kFirmwareHeaderSize + 64 + kFurtherHeaderSize + 16, 0);
    uint8_t* h = image.data();
    for (size_t i = kFirmwareHeaderSize; i < image.size(); ++i)
        image[i] = uint8_t(i * 7);
    std::memcpy(h, kFirmwareMagic, kFirmwareMagicSize);
    ZVG::StoreU32(h + kFwHeaderLengthOffset, kFirmwareHeaderSize);
    ZVG::StoreU32(h + kFwPayloadChecksumOffset, ComputeFirmwareChecksum(h + kFirmwareHeaderSize, 64));
    ZVG::StoreU32(h + kFwPayloadLengthOffset, 64);
    ZVG::StoreU16(h + kFwProtocolVersionOffset, 2);
    ZVG::StoreU16(h + kFwVendorIDOffset, 0x0101);
    ZVG::StoreU16(h + kFwModelIDOffset, 0x0033);
    ZVG::StoreU16(h + kFwRevisionOffset, 0x0100);
    ZVG::StoreU32(h + kFwImageMaskOffset, 0x3);
    uint8_t* f = h + kFirmwareHeaderSize + 64;
    std::memset(f, 0, kFurtherHeaderSize);
    std::memcpy(f, kFirmwareMagic, kFirmwareMagicSize);
    ZVG::StoreU32(f + kFhPayloadChecksumOffset, ComputeFirmwareChecksum(f + kFurtherHeaderSize, 16));
    ZVG::StoreU32(f + kFhPayloadLengthOffset, 16);
    ZVG::StoreU32(h + kFwHeaderChecksumOffset,
                  ComputeFirmwareChecksum(h + kFwHeaderChecksumStart, kFirmwareHeaderSize - kFwHeaderChecksumStart));
    return image;
}

class CUpgrader : public ZVBLM::IBootLoaderManagerHandler, public ZVBLM::IRemoteDeviceHandler {
public:
    explicit CUpgrader(ZVBLM::CFirmware* firmware) : m_firmware(firmware) {}
    void OnDeviceAdded(ZVBLM::IBootLoaderManager*, ZVBLM::IRemoteDevice* device) override
    {
        device->SetHandler(this);
        device->StartUpgrade(m_firmware); // no connection: the state still moves to upgrading
    }
    void OnDeviceEvent(ZVBLM::IRemoteDevice* device, int event, uint32_t value) override
    {
        if (event == ZVBLM::kDeviceEventProgress)
            Check(value <= 100);
        if (event == ZVBLM::kDeviceEventBackInBootLoader)
            device->StartUpgrade(m_firmware);
    }

private:
    ZVBLM::CFirmware* m_firmware;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    static const std::vector<uint8_t> image = MakeImage();
    ZVBLM::CFirmware* firmware = nullptr;
    Check(ZVBLM::CreateFirmware(&firmware, image.data(), image.size()) == ZVBLM::kFirmwareLoadOk);
    CUpgrader upgrader(firmware);
    // Port 1: nothing listens, nothing is started; payloads come in as the receive thread's would.
    ZVBLM::IBootLoaderManager* manager = ZVBLM::CreateBootLoaderManager(&upgrader, 1);
    auto* concrete = dynamic_cast<ZVBLM::CBootLoaderManager*>(manager);

    size_t at = 0;
    while (size - at >= 3) {
        const uint8_t address[ZVBLM::kDeviceAddressSize] = {0x00, 0x50, 0xC2, 0, 0, uint8_t(data[at] % kAddresses)};
        size_t length = ZVG::LoadU16(data + at + 1);
        at += 3;
        if (length > size - at)
            length = size - at;
        if (length > ZVBLM::kMaxBootLoaderPayload)
            length = ZVBLM::kMaxBootLoaderPayload;
        // A copy of exactly the payload, so an overread shows up.
        const std::vector<uint8_t> payload(data + at, data + at + length);
        concrete->OnFrame(payload.data(), uint16_t(payload.size()), address);
        at += length;
        Check(manager->GetDeviceCount() <= kAddresses);
    }
    concrete->OnThreadTimeout();
    manager->Release();
    firmware->Release();
    return 0;
}
