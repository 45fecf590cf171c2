// Application-message payloads as a receiving core rebuilds them: the first input byte is the APP
// number byte, the rest the payload. A payload that gives a message must give the same message
// again from the bytes that message writes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/messages/AppMessage.h"

namespace {

// A frame holds less than this; larger inputs only slow the search down.
constexpr size_t kMaxInput = 2048;

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

std::vector<uint8_t> PayloadOf(const BaseAppMessage& message)
{
    std::vector<uint8_t> bytes(message.GetPayloadSize());
    message.WritePayload(bytes.data());
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > kMaxInput)
        return 0;
    const uint8_t number = data[0];
    const size_t n = size - 1;
    // Exactly sized, so that the sanitizers see a read past the payload.
    std::unique_ptr<uint8_t[]> payload(new uint8_t[n ? n : 1]);
    if (n)
        std::memcpy(payload.get(), data + 1, n);
    BaseAppMessage* message = BaseAppMessage::CreateFromPayload(payload.get(), payload.get() + n, nullptr, number);
    if (!message)
        return 0;
    Check(message->GetFlowSize() <= n);
    const std::vector<uint8_t> written = PayloadOf(*message);
    BaseAppMessage* again = BaseAppMessage::CreateFromPayload(written.data(), written.data() + written.size(), nullptr,
                                                              message->GetNumberByte());
    Check(again != nullptr);
    if (again) {
        Check(again->GetNumberByte() == message->GetNumberByte());
        Check(PayloadOf(*again) == written);
        again->Release();
    }
    message->Release();
    return 0;
}
