// One datagram from the kernel's uevent socket (any process of the machine can send to it as
// well). The parser must never read past the datagram, and what it accepts must be a kernel event
// with its action, device path and subsystem taken from the datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzCheck.h"
#include "platform/base/UEventListener.h"

using ZFuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > ZPlatform::kUEventBufferSize)
        return 0;
    const std::unique_ptr<uint8_t[]> datagram = ZFuzz::ExactCopy(data, size);
    ZPlatform::SUEvent event;
    if (!ZPlatform::ParseUEvent(datagram.get(), size, event))
        return 0;
    Check(!event.action.empty() && !event.devicePath.empty() && !event.subsystem.empty());
    // The header is "ACTION@DEVPATH" at the start of the datagram.
    const std::string header = event.action + "@" + event.devicePath;
    Check(header.size() <= size && std::memcmp(datagram.get(), header.data(), header.size()) == 0);
    return 0;
}
