#include "engine/core/SendOptions.h"

void CSendOptions::SetUpFrame(ZVG::CPacket& frame, uint32_t tag) const
{
    frame.SetUp(Any() ? kFrameFlagsWithOptions : kFrameFlags, tag);
    ApplyTo(frame);
}

void CSendOptions::ApplyTo(ZVG::CPacket& frame) const
{
    // The extension setters fail only on a frame never set up (flags 0); every frame given here
    // has been set up, so their results carry nothing.
    if (options & kOptionFrameFlag)
        (void)frame.SetExtensionFlag();
    if (options & kOptionExtensionValue)
        (void)frame.SetExtensionValue(extension);
    if (options & kOptionTimestamp)
        (void)frame.SetExtensionTimestamp(timestamp);
}
