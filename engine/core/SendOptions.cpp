#include "engine/core/SendOptions.h"

void CSendOptions::SetUpFrame(ZVG::CPacket& frame, uint32_t tag) const
{
    frame.SetUp(Any() ? kFrameFlagsWithOptions : kFrameFlags, tag);
    ApplyTo(frame);
}

void CSendOptions::ApplyTo(ZVG::CPacket& frame) const
{
    if (options & kOptionFrameFlag)
        frame.SetExtensionFlag();
    if (options & kOptionExtensionValue)
        frame.SetExtensionValue(extension);
    if (options & kOptionTimestamp)
        frame.SetExtensionTimestamp(timestamp);
}
