#pragma once
// ZRoUSB.zrp, the USB link-port plug-in: every device of the USB link driver whose configuration
// carries the protocol's interface becomes a link port of the kind its configuration declares.
#include <cstddef>
#include <cstdint>

namespace ZRoUSB {

// Pause before a broken pipe pair is opened again.
constexpr uint32_t kReopenDelayMs = 500;
// A reader reads at most this much at a time, or a whole packet when packets are larger.
constexpr size_t kReadChunkSize = 64;
// Longest device-interface path.
constexpr size_t kMaxDevicePathLength = 512;

constexpr uint8_t kVersion[4] = {1, 0, 0, 1};
// {0BF3029A-D1AF-4514-A4C1-10C636D49029} in GUID memory layout.
constexpr uint8_t kPortTypeId[16] = {0x9A, 0x02, 0xF3, 0x0B, 0xAF, 0xD1, 0x14, 0x45,
                                     0xA4, 0xC1, 0x10, 0xC6, 0x36, 0xD4, 0x90, 0x29};
constexpr uint8_t kProperties[4] = {1, 1, 0, 0};
constexpr uint16_t kFlags = 0x0003;
constexpr char kVendor[] = "Nalt S.A.";
constexpr char kDescription[] = "VESK Link over USB Port Driver";

} // namespace ZRoUSB
