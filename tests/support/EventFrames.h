#pragma once
// What the tests of the event-frame reader and writer share: the application frame flags they
// build with and the endpoints they address.
#include <cstdint>
#include <vector>

#include "protocol/wire/ValueTypes.h"

namespace ZTest {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kAppFlags = 0x3704; // tag, addressing in mode 4, extension allowed

// A different endpoint for each i, with a sub-index and a port, so a swapped list entry shows.
inline ZVNS::Endpoint EndpointAt(uint32_t i)
{
    return ZVNS::Endpoint(ZVNS::DeviceID(0x0011, 0x0021, 1000 + i, uint16_t(i)), uint16_t(1 + i % 5));
}

} // namespace ZTest
