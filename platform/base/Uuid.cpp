#include "platform/base/Uuid.h"

#include <cerrno>
#include <sys/random.h>

namespace ZPlatform {

bool CreateUuid(uint8_t (&uuid)[kUuidSize])
{
    size_t filled = 0;
    while (filled < kUuidSize) {
        ssize_t n = ::getrandom(uuid + filled, kUuidSize - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        filled += size_t(n);
    }
    // Data3 is stored little-endian, so its version nibble is the high nibble of byte 7.
    uuid[7] = uint8_t((uuid[7] & 0x0F) | 0x40);
    uuid[8] = uint8_t((uuid[8] & 0x3F) | 0x80);
    return true;
}

} // namespace ZPlatform
