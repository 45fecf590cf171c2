// "DupRepos.dta" as it lies in the common application-data folder, which other programs can write.
// The repository reads whatever the file holds, answers look-ups, records a serial and writes the
// file back: nothing may be read past the content, and a serial it recorded must be found again by
// a repository that reads the file afresh.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzCheck.h"
#include "protocol/wire/WireCodec.h"
#include "support/TempRoot.h"
#include "zuz/core/DuplicateRepository.h"

using ZFuzz::Check;

namespace {

constexpr size_t kMaxInput = 8192;
// Look-ups of the first keys the input names.
constexpr size_t kLookups = 4;
constexpr uint32_t kLookupIndexes = 4;
// Serials a record may hold before the search for the recorded one gives up.
constexpr uint32_t kMaxSearch = kMaxInput / 4 + 2;

bool WriteFile(const char* path, const uint8_t* data, size_t size)
{
    std::FILE* f = std::fopen(path, "wb");
    if (!f)
        return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    // The data folder lives below a root of the run's own.
    static const ZTest::TempRoot root;
    ZVNS::DeviceID device(0x1234, 0x0002, 0x00000077, 0);
    {
        ZUZ::CDuplicateRepository repository;
        if (!repository.GetPath()[0] || !WriteFile(repository.GetPath(), data, size))
            return 0;
        const uint8_t* cursor = data;
        for (size_t i = 0; i < kLookups && size_t(cursor - data) + 8 <= size; ++i) {
            const uint32_t key = ZVG::GetU32(cursor);
            const uint32_t index = ZVG::GetU32(cursor) % kLookupIndexes;
            repository.Lookup(key, index);
        }
        if (size >= 4)
            device.serial = ZVG::LoadU32(data + size - 4);
        if (!repository.Record(device))
            return 0;
    }
    ZUZ::CDuplicateRepository again;
    const uint32_t key = ZUZ::CDuplicateRepository::MakeKey(device);
    bool found = false;
    // A stored 0 reads like "none", so the search goes on past it.
    for (uint32_t i = 0; i < kMaxSearch && !found; ++i)
        found = again.Lookup(key, i) == device.serial;
    Check(found || device.serial == 0);
    return 0;
}
