#pragma once
// An engine message through its APP payload, as it crosses the network: written by the sender,
// rebuilt by the receiver. Shared by the benchmarks that measure a message's layout.
#include <cstdint>
#include <vector>

#include "engine/messages/AppMessage.h"

namespace ZBench {

// Writes the payload of `sent` into `payload` (reused, so no allocation once it is large enough)
// and rebuilds the message from it. Takes the caller's reference on `sent`; answers the rebuilt
// message, whose reference the caller releases, or null when either end failed.
inline BaseAppMessage* PayloadRoundTrip(BaseAppMessage* sent, std::vector<uint8_t>& payload)
{
    if (!sent)
        return nullptr;
    payload.resize(sent->GetPayloadSize());
    sent->WritePayload(payload.data());
    const uint8_t number = sent->GetNumberByte();
    sent->Release();
    return BaseAppMessage::CreateFromPayload(payload.data(), payload.data() + payload.size(), nullptr, number);
}

} // namespace ZBench
