/*
 * Continues both Adler-32 sums over the bytes, reducing them modulo 65521 only after each run of
 * at most kAdlerBlockSize bytes rather than after every byte.
 */
#include "protocol/wire/Adler32.h"

namespace ZVG {

uint32_t ComputeAdler32(const uint8_t* data, uint32_t start, size_t length)
{
    if (length == 0)
        return start;
    uint32_t first = start & 0xFFFF;
    uint32_t second = start >> 16;
    while (length > 0) {
        size_t block = length < kAdlerBlockSize ? length : kAdlerBlockSize;
        length -= block;
        while (block--) {
            first += *data++;
            second += first;
        }
        first %= kAdlerModulus;
        second %= kAdlerModulus;
    }
    return (second << 16) | first;
}

} // namespace ZVG
