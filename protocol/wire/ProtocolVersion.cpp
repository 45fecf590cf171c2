/*
 * Turns a 16-bit protocol version code into its display text by comparing it against fixed range
 * boundaries. Codes outside kOldestKnownVersion..kProtocolVersion give "V?", and codes from
 * kFirst12Version up give a fixed "1.2(7)". The 1.0, RC3.0 and RC2.0 ranges each print a build
 * number that is derived from the code.
 */
#include "protocol/wire/ProtocolVersion.h"

namespace ZVG {

namespace {

// Boundaries of the release lines, by version code.
constexpr uint16_t kOldestKnownVersion = 5;
constexpr uint16_t kLastRC2Version = 24;
constexpr uint16_t kFirstRC3Version = 25;
constexpr uint16_t kLastRC3Version = 255;
constexpr uint16_t kFirst10Version = 256;
constexpr uint16_t kLast10Version = 4352;
constexpr uint16_t kFirst12Version = 4353;

// The build numbers are the low byte of a small offset from the code.
constexpr int kRC2Offset = 6;
constexpr int kRC3Offset = -30;
constexpr int k10Offset = 1;
constexpr uint8_t kFirstRC3Build = 1;

ZVNS::UTF8String WithBuild(const char* prefix, int build)
{
    ZVNS::UTF8String text(prefix);
    // Only the low byte of the build is printed, so 1.0 code 300 gives 301, whose low byte is 45,
    // and the text is "1.0(45)"; RC2.0 code 10 gives "RC2.0(16)".
    text.AppendDecimal(int(uint8_t(build)));
    text.Append(")");
    return text;
}

} // namespace

ZVNS::UTF8String FormatProtocolVersion(uint16_t version)
{
    if (version > kProtocolVersion || version < kOldestKnownVersion)
        return ZVNS::UTF8String("V?");
    if (version >= kFirst12Version)
        return ZVNS::UTF8String("1.2(7)");
    if (version >= kFirst10Version && version <= kLast10Version)
        return WithBuild("1.0(", version + k10Offset);
    if (version == kFirstRC3Version)
        return WithBuild("RC3.0(", kFirstRC3Build);
    if (version > kFirstRC3Version && version <= kLastRC3Version)
        return WithBuild("RC3.0(", version + kRC3Offset);
    // kOldestKnownVersion .. kLastRC2Version
    static_assert(kLastRC2Version + 1 == kFirstRC3Version);
    return WithBuild("RC2.0(", version + kRC2Offset);
}

} // namespace ZVG
