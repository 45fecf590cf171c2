#include "engine/core/SendOptions.h"

#include "engine/messages/AppMessage.h"

// A received message's options are relayed through the same set-up.
static_assert(CSendOptions::kOptionExtensionValue == BaseAppMessage::kSendOptionExtensionValue);
static_assert(CSendOptions::kOptionTimestamp == BaseAppMessage::kSendOptionTimestamp);
static_assert(CSendOptions::kOptionFrameFlag == BaseAppMessage::kSendOptionExtensionFlag);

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
