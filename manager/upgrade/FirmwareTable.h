#pragma once
// The firmware images built into the program, one row per device model. The firmware-upgrade
// dialog loads each row's image (CreateFirmware) when it builds its table.
#include <cstddef>
#include <cstdint>
#include <span>

namespace ZVBLM {

struct SFirmwareTableRow {
    uint16_t vendorID;
    uint16_t modelID;
    uint16_t revision;         // the revision the image carries
    const char* displayName;   // the model's name
    const char* releaseNote;
    const char* supportContact;
    const uint8_t* image;
    size_t imageSize;
};

// This build carries no device images.
std::span<const SFirmwareTableRow> GetBuiltInFirmwareRows();

} // namespace ZVBLM
