// A key's values file of the settings store, as it lies on disk (any program of the machine, or a
// damaged disk, may have written it). Parsing must never read past the bytes, and a file it
// accepts must be exactly what writing its values back gives: the format has one spelling.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "platform/settings/SettingsStore.h"

using ZFuzz::Check;

namespace {

constexpr size_t kMaxInput = 1 << 16;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    // Exactly sized, so that the sanitizers see a read past the file.
    const std::vector<uint8_t> file(data, data + size);
    std::vector<ZPlatform::SSettingsFileValue> values;
    if (!ZPlatform::ParseSettingsFile(file, values))
        return 0;
    for (const ZPlatform::SSettingsFileValue& v : values) {
        Check(v.name.size() <= ZPlatform::kMaxSettingNameSize);
        Check(v.value.data.size() <= ZPlatform::kMaxSettingValueSize);
    }
    Check(ZPlatform::SerializeSettingsFile(values) == file);
    return 0;
}
