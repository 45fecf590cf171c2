// The USB plug-in's check of a device's configuration descriptor (the bytes a device answers),
// on an exactly sized copy so that any read past the end shows. A qualifying answer must name a
// port kind of 1 to 4, two different pipes and a usable packet size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "plugins/usb/UsbLinkConfiguration.h"

namespace {

constexpr size_t kMaxInput = 4096; // the driver answers at most this much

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
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(exact.get(), data, size);
    ZRoUSB::SUsbLinkPipes pipes;
    if (ZRoUSB::CheckUsbLinkConfiguration(exact.get(), size, pipes)) {
        Check(size >= 4 && (size_t(data[2]) | (size_t(data[3]) << 8)) == size);
        Check(pipes.kind >= 1 && pipes.kind <= 4);
        Check(pipes.readPipe != pipes.writePipe);
        Check(pipes.maxPacketSize > 0 && pipes.maxPacketSize <= 0x7FF);
    } else {
        Check(pipes.kind == 0 && pipes.maxPacketSize == 0);
    }
    return 0;
}
