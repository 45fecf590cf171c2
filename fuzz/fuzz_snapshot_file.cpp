// Snapshot files as the manager reads them from disk: any bytes give a result, never a crash or an
// overread, and the records of a file that loads completely survive writing and reading again
// unchanged (writing the reread records gives the same bytes).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "manager/views/snapshot/SnapshotFile.h"

namespace {

// Files of this size already hold many records; larger inputs only slow the search down.
constexpr size_t kMaxInput = 1 << 16;

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    SnapshotRecordList records;
    const ESnapshotLoadResult result = DecodeSnapshotFile(data, size, records);
    Check(result == kSnapshotLoadOk || result == kSnapshotLoadDamaged);
    if (result != kSnapshotLoadOk)
        return 0;

    const auto encoded = EncodeSnapshotFile(records);
    Check(encoded.has_value());
    SnapshotRecordList again;
    Check(DecodeSnapshotFile(encoded->data(), encoded->size(), again) == kSnapshotLoadOk);
    Check(again.size() == records.size());
    for (size_t i = 0; i < records.size(); ++i)
        Check(CompareSnapshotRecords(records[i], again[i]) == 0 && records[i].items.size() == again[i].items.size() &&
              records[i].deviceName == again[i].deviceName && records[i].machineName == again[i].machineName);
    Check(EncodeSnapshotFile(again) == encoded);
    return 0;
}
