/*
 * Validates a USB configuration descriptor by walking its descriptors one length byte at a time.
 * As it goes it tracks the latest interface of the link protocol, whether that interface's
 * class-specific descriptor followed, and which bulk endpoints came after. The walk ends as soon
 * as both pipes are found. Any other outcome resets pipes to its defaults before returning false.
 */
#include "plugins/usb/UsbLinkConfiguration.h"

#include "platform/usb/UsbLink.h"

namespace ZRoUSB {

namespace {
constexpr size_t kTotalLengthOffset = 2;
// wMaxPacketSize: bits 11-12 count extra transactions of high-bandwidth endpoints, never of bulk.
constexpr uint16_t kPacketSizeMask = 0x07FF;
constexpr uint32_t kLowestKind = 1;
constexpr uint32_t kHighestKind = 4;
} // namespace

bool CheckUsbLinkConfiguration(const uint8_t* bytes, size_t length, SUsbLinkPipes& pipes)
{
    using namespace ZPlatform;
    pipes = SUsbLinkPipes{};
    if (!bytes || length < kUsbConfigurationLength || bytes[1] != kUsbDescriptorConfiguration)
        return false;
    // wTotalLength is little-endian, so bytes 0x20 0x00 give 32. An answer cut short or padded
    // beyond the declared length fails here.
    const size_t total = size_t(bytes[kTotalLengthOffset]) | (size_t(bytes[kTotalLengthOffset + 1]) << 8);
    if (total != length)
        return false;

    bool inInterface = false;  // after an interface descriptor of the protocol
    bool classSeen = false;    // and its class-specific descriptor
    uint8_t interfaceNumber = 0;
    uint8_t endpointCount = 0;
    unsigned endpointIndex = 0; // position among all endpoint descriptors: the pipe number
    bool haveRead = false;
    bool haveWrite = false;
    // Stopping at the first complete pair means endpoints after it are never examined.
    for (size_t at = 0; at + 2 <= length && !(haveRead && haveWrite);) {
        const uint8_t size = bytes[at];
        const uint8_t type = bytes[at + 1];
        if (size < 2 || at + size > length)
            break;
        const uint8_t* d = bytes + at;
        // Advancing before the type checks lets a descriptor of unknown type or unexpected size be
        // skipped rather than end the walk.
        at += size;
        if (type == kUsbDescriptorInterface && size == kUsbInterfaceLength) {
            inInterface = d[5] == kUsbLinkInterfaceClass && d[6] == kUsbLinkInterfaceSubClass &&
                          d[7] == kUsbLinkInterfaceProtocol;
            // Every interface starts the search again: endpoints belong to the last one.
            classSeen = false;
            haveRead = haveWrite = false;
            // The packet size is cleared too, so an endpoint accepted under an earlier interface
            // cannot fix the size a later one must match.
            pipes.maxPacketSize = 0;
            if (inInterface) {
                interfaceNumber = d[2];
                endpointCount = d[4];
            }
        } else if (type == kUsbLinkClassDescriptorType && size == kUsbLinkClassDescriptorLength) {
            if (inInterface && d[2] == interfaceNumber && d[3] == kUsbLinkClassDescriptorSubType &&
                d[4] >= kLowestKind && d[4] <= kHighestKind) {
                classSeen = true;
                pipes.kind = d[4];
            }
        } else if (type == kUsbDescriptorEndpoint && size == kUsbEndpointLength) {
            // The index is counted before any filter, so the pipe number is the endpoint's
            // position across the whole configuration, not within its interface.
            const unsigned pipe = endpointIndex++;
            if (!inInterface || !classSeen || endpointCount != 2 || pipe > UINT8_MAX)
                continue;
            if ((d[3] & kUsbTransferTypeMask) != kUsbTransferBulk)
                continue;
            // For example, bytes 0x00 0x02 give 512; the mask drops bits 11 and up.
            const uint16_t packetSize = uint16_t((d[4] | (d[5] << 8)) & kPacketSizeMask);
            // The first accepted endpoint sets the size; a later one of a different size is
            // skipped, not rejected.
            if (packetSize == 0 || (pipes.maxPacketSize != 0 && packetSize != pipes.maxPacketSize))
                continue;
            const bool in = (d[2] & kUsbEndpointDirectionIn) != 0;
            if (in && !haveRead) {
                pipes.readPipe = uint8_t(pipe);
                haveRead = true;
            } else if (!in && !haveWrite) {
                pipes.writePipe = uint8_t(pipe);
                haveWrite = true;
            } else {
                // A second endpoint in a direction already filled is skipped and leaves the packet
                // size as it was.
                continue;
            }
            pipes.maxPacketSize = packetSize;
        }
    }
    if (!(haveRead && haveWrite)) {
        pipes = SUsbLinkPipes{};
        return false;
    }
    return true;
}

} // namespace ZRoUSB
