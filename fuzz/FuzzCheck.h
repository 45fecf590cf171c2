#pragma once
// What the fuzz targets share: a broken property stops the run at once, as a crash would, in the
// fuzzer and in the seed replay alike; inputs are copied to buffers of their exact size, so that
// the sanitizers see a read past them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace ZFuzz {

inline void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

inline std::unique_ptr<uint8_t[]> ExactCopy(const uint8_t* data, size_t size)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(copy.get(), data, size);
    return copy;
}

} // namespace ZFuzz
