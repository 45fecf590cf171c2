#pragma once
// The device watcher's file "bb.dta" (little-endian, rewritten whole): u32 version (1, not checked
// when read), u32 entry count, then the entries, each on a 2-byte boundary: u32 sightings, the
// identifier's four fields (u16, u16, u32, u16), and six texts, each a u16 byte length, the UTF-8
// bytes and a pad byte when needed to reach a 2-byte boundary.
//
// Plain functions without threads or files, so that they can be tested and fuzzed byte for byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

namespace ZUZ {

constexpr char kBigBrotherFileName[] = "/bb.dta";
constexpr uint32_t kBigBrotherFileVersion = 1;
constexpr uint32_t kBigBrotherTextCount = 6;
constexpr size_t kBigBrotherHeaderSize = 8;
constexpr size_t kBigBrotherEntryFixedSize = 14;
// An entry is read only while more than this many bytes are left.
constexpr size_t kBigBrotherMinEntryRest = 25;
// The image grows in steps of this many bytes.
constexpr size_t kBigBrotherImageStep = 1024;

struct BigBrotherRecord {
    ZVNS::DeviceID device;
    uint32_t sightings = 0;
    std::array<ZVNS::UTF8String, kBigBrotherTextCount> texts;
};

// Appends the header for `count` entries to an empty image.
void WriteBigBrotherHeader(std::vector<uint8_t>& image, uint32_t count);
void AppendBigBrotherEntry(std::vector<uint8_t>& image, const BigBrotherRecord& record);

// Reads the entries of a file image in file order, handing each to `sink`; answers how many were
// read. Reading stops at the stated count, when 25 bytes or fewer are left, at an entry without
// an identifier, or at the first text whose length runs past the end (that entry is dropped). The image is whole when the stated
// entries were read and only zeros follow them; otherwise (*whole false) the entries behind the
// damage are found again where they begin and read as well: an entry with an identifier and texts
// without control characters, followed by the end, zeros, or another such entry.
uint32_t ReadBigBrotherFile(const uint8_t* data, size_t size, const std::function<void(BigBrotherRecord&&)>& sink,
                            bool* whole = nullptr);

} // namespace ZUZ
