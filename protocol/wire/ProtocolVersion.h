#pragma once
// The 16-bit protocol version code and its text form as shown to users.
#include <cstdint>

#include "protocol/wire/UTF8String.h"

namespace ZVG {

// The version this library speaks ("1.2(7)"); network managers report it in their info reply.
constexpr uint16_t kProtocolVersion = 4615;

// "V?" for codes outside 5..4615; otherwise the release line ("RC2.0(", "RC3.0(", "1.0(" or
// "1.2(7)") with the build number in brackets.
ZVNS::UTF8String FormatProtocolVersion(uint16_t version);

} // namespace ZVG
