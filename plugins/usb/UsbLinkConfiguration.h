#pragma once
// The check of a USB link device's configuration descriptor: whether it carries the protocol's
// interface and, when it does, its port kind, its two bulk pipes and their packet size. A plain
// function over the bytes the driver answered, so it can be tested and fuzzed byte for byte.
#include <cstddef>
#include <cstdint>

namespace ZRoUSB {

struct SUsbLinkPipes {
    uint32_t kind = 0;          // from the class-specific descriptor, 1 to 4
    uint8_t readPipe = 0;       // bulk IN: position among the configuration's endpoint descriptors
    uint8_t writePipe = 0;      // bulk OUT
    uint16_t maxPacketSize = 0; // of both endpoints
};

// Walks the descriptors by their length bytes. True when the device qualifies: the answer's
// total length equals `length`, and after an interface of the protocol's class (with exactly two
// endpoints) and its class-specific descriptor come a bulk IN and a bulk OUT endpoint of one
// packet size. A descriptor whose length is 0, 1 or runs past the end ends the walk.
bool CheckUsbLinkConfiguration(const uint8_t* bytes, size_t length, SUsbLinkPipes& pipes);

} // namespace ZRoUSB
