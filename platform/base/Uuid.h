#pragma once
// Stand-in for UuidCreate: a random (version 4) UUID from the kernel's random source, in the
// memory layout of a GUID (version nibble in byte 7, variant bits in byte 8).
#include <cstdint>

namespace ZPlatform {

constexpr unsigned kUuidSize = 16;

// False when the random source fails; the output is then unspecified.
bool CreateUuid(uint8_t (&uuid)[kUuidSize]);

} // namespace ZPlatform
