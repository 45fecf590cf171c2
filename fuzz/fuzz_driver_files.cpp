// Files of a driver package, which the installer reads from any folder named on its command line:
// the "Version" section of a driver information file and the version header of a driver file.
// The first byte selects the parser. A header must parse exactly when its magic is there, and a
// parsed header must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "platform/driverstore/DriverStore.h"

using namespace ZPlatform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > kMaxInfBytes)
        return 0;
    const auto copy = ZFuzz::ExactCopy(data + 1, size - 1);
    if (data[0] & 1) {
        SInfVersion version;
        if (ParseInfVersion(std::string(reinterpret_cast<const char*>(copy.get()), size - 1), &version)) {
            ZFuzz::Check(version.provider.size() < size && version.classGuid.size() < size);
        }
    } else {
        SDriverVersion version;
        const bool parsed = ParseDriverVersionHeader(copy.get(), size - 1, &version);
        ZFuzz::Check(parsed == (size - 1 >= kDriverVersionHeaderSize &&
                                std::memcmp(copy.get(), kDriverVersionMagic, 4) == 0));
        if (parsed) {
            uint8_t again[kDriverVersionHeaderSize];
            EncodeDriverVersionHeader(version, again);
            ZFuzz::Check(std::memcmp(again, copy.get(), kDriverVersionHeaderSize) == 0);
        }
    }
    return 0;
}
