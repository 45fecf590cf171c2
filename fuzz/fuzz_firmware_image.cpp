// The firmware image loader on any bytes. The first byte picks whether the main header's checksum
// is made right first (so the fuzzer reaches the slot chain behind it). A loaded image must hold
// only slots that lie inside the input, chained from slot 0, with a total that adds up, and its
// upgrade descriptor must build.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "manager/upgrade/BootLoaderManager.h"
#include "protocol/wire/WireCodec.h"

namespace {

// Several slots' worth; larger inputs only slow the checksums down.
constexpr size_t kMaxInput = 64 * 1024;

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > kMaxInput)
        return 0;
    const bool seal = data[0] & 1;
    // A copy of exactly the image, so an overread shows up.
    std::vector<uint8_t> image(data + 1, data + size);
    if (seal && image.size() >= ZVBLM::kFirmwareHeaderSize) {
        const uint32_t headerLength = ZVG::LoadU32(image.data() + ZVBLM::kFwHeaderLengthOffset);
        if (headerLength >= ZVBLM::kFwHeaderChecksumStart && headerLength <= image.size())
            ZVG::StoreU32(image.data() + ZVBLM::kFwHeaderChecksumOffset,
                          ZVBLM::ComputeFirmwareChecksum(image.data() + ZVBLM::kFwHeaderChecksumStart,
                                                         headerLength - ZVBLM::kFwHeaderChecksumStart));
    }

    ZVBLM::CFirmware* firmware = nullptr;
    const ZVBLM::EFirmwareLoadResult result = ZVBLM::CreateFirmware(&firmware, image.data(), image.size());
    Check((result == ZVBLM::kFirmwareLoadOk) == (firmware != nullptr));
    if (!firmware)
        return 0;
    uint64_t total = 0;
    bool chained = true;
    for (size_t k = 0; k < ZVBLM::kMaxImageSlots; ++k) {
        const auto& slot = firmware->GetSlot(k);
        if (!slot.loaded) {
            chained = false;
            continue;
        }
        Check(chained);
        Check((firmware->GetImageMask() >> k) & 1);
        Check(slot.length % ZVBLM::kFirmwareCipherBlockSize == 0);
        Check(slot.length <= image.size());
        if (slot.length)
            Check(slot.payload != nullptr);
        total += slot.length;
    }
    Check(firmware->GetSlot(0).loaded);
    Check(total == firmware->GetTotalPayloadLength() && total <= image.size());
    Check(std::memchr(firmware->GetName(), 0, ZVBLM::kFirmwareNameSize) != nullptr);
    uint8_t start[ZVBLM::kMaxBuiltPayloadSize];
    Check(ZVBLM::BuildUpgradeStartPayload(start, sizeof start, *firmware) == sizeof start);
    ZVBLM::SBootLoaderPayload parsed;
    Check(ZVBLM::ParseBootLoaderPayload(start, sizeof start, parsed));
    firmware->Release();
    return 0;
}
