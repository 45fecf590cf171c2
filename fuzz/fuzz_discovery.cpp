// A datagram to the discovery port, from anyone on the network: only the exact 7-byte query may be
// taken for one, and nothing may be read past the datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzCheck.h"
#include "zuz/links/TCPIPLinkController.h"

using ZFuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > ZUZ::kDiscoveryReceiveBufferSize)
        return 0;
    const std::unique_ptr<uint8_t[]> datagram = ZFuzz::ExactCopy(data, size);
    const bool query = ZUZ::IsDiscoveryQuery(datagram.get(), uint32_t(size));
    Check(query == (size == ZUZ::kDiscoveryDatagramSize &&
                    std::memcmp(data, ZUZ::kDiscoveryQuery, ZUZ::kDiscoveryDatagramSize) == 0));
    return 0;
}
