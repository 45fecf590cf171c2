#pragma once
// Result codes of application-link calls (the third word of a reply). Small values below 0x0200
// are the engine operation's own result, passed through.
#include <cstdint>

namespace ZRS {

constexpr uint16_t kZRResultOK = 0;
constexpr uint16_t kZRResultFailed = 1;
constexpr uint16_t kZRResultNoSuchGroup = 0x0201;
constexpr uint16_t kZRResultAsyncNotRegistered = 0x0202;
constexpr uint16_t kZRResultNoOwner = 0x0203;
constexpr uint16_t kZRResultNoSuchFunction = 0x0304;
constexpr uint16_t kZRResultBadLength = 0x0305;
constexpr uint16_t kZRResultNoSuchObject = 0x030A;
constexpr uint16_t kZRResultNoMemory = 0x030B;
constexpr uint16_t kZRResultDeviceNotCreated = 0x030D;
constexpr uint16_t kZRResultBadIdentity = 0x0601;

} // namespace ZRS
