#pragma once
// The send options of a sending port (outputs and pipes): a time stamp and an extension value the
// port's next frames carry, and the frame's extension flag. The port holds one of these and takes
// the core lock around changes; the frame set-up that honours them lives here once.
#include <cstdint>

#include "protocol/wire/Packet.h"

struct CSendOptions {
    static constexpr uint16_t kOptionExtensionValue = 0x0001;
    static constexpr uint16_t kOptionTimestamp = 0x0002;
    static constexpr uint16_t kOptionFrameFlag = 0x8000;

    // Application frames without and with options.
    static constexpr uint16_t kFrameFlags = 0x3784;
    static constexpr uint16_t kFrameFlagsWithOptions = 0x37A4;

    uint16_t options = 0;
    uint32_t extension = 0;
    uint64_t timestamp = 0;

    bool Any() const { return options != 0; }
    friend bool operator==(const CSendOptions&, const CSendOptions&) = default;
    void SetTimestamp(uint64_t value)
    {
        options |= kOptionTimestamp;
        timestamp = value;
    }
    void SetExtensionValue(uint32_t value)
    {
        options |= kOptionExtensionValue;
        extension = value;
    }
    void SetFrameFlag() { options |= kOptionFrameFlag; }
    void Clear() { *this = CSendOptions(); }

    // Starts a fresh application frame (flags by whether any option is set, the tag) and writes
    // the extension value and time stamp the options ask for.
    void SetUpFrame(ZVG::CPacket& frame, uint32_t tag) const;
    // Writes the extension value and time stamp the options ask for into a frame that already
    // carries kFrameFlagsWithOptions.
    void ApplyTo(ZVG::CPacket& frame) const;
};
