#pragma once
// The 32-bit identifier of this computer, made once from a new UUID and kept in the settings
// store as DWORD "MachineID" under the service key.
//
// Thread safety: any thread and process; concurrent first calls agree on one identifier.
#include "platform/base/Uuid.h"

#include <cstdint>
#include <functional>

namespace ZVG {

constexpr char kMachineIDValue[] = "MachineID";

// Makes a UUID; false when none can be made.
using UuidCreator = std::function<bool(uint8_t (&)[ZPlatform::kUuidSize])>;

// Byte j of the result (lowest first) is the 8-bit sum of UUID bytes j, j + 4, j + 8 and j + 12.
uint32_t FoldUuidToMachineID(const uint8_t (&uuid)[ZPlatform::kUuidSize]);

// The stored identifier; when there is none, a new one that is stored and returned. 0 (nothing
// stored) when no UUID can be made.
uint32_t GetMachineID();
uint32_t GetMachineID(const UuidCreator& createUuid);

} // namespace ZVG
