// Restore chunks of setup data as a device receives them from the network. The input is a run of
// chunks, each {u32 offset, u16 length, u8 last} followed by up to `length` chunk bytes; they are
// handed one by one to the device's setup-data buffer, which must keep its bookkeeping whatever
// the offsets, lengths and announced sizes say.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/local/SetupData.h"
#include "protocol/wire/WireCodec.h"

namespace {

constexpr size_t kMaxInput = 16384;
constexpr size_t kStepHeadSize = 7;

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    CSetupData buffer;
    size_t at = 0;
    while (size - at >= kStepHeadSize) {
        const uint8_t* cursor = data + at;
        const uint32_t offset = ZVG::GetU32(cursor);
        const uint16_t declared = ZVG::GetU16(cursor);
        const bool last = (ZVG::GetU8(cursor) & 1) != 0;
        at += kStepHeadSize;
        const size_t length = declared < size - at ? declared : size - at;
        // Exactly sized, so that the sanitizers see a read past the chunk.
        std::unique_ptr<uint8_t[]> chunk(new uint8_t[length ? length : 1]);
        if (length)
            std::memcpy(chunk.get(), data + at, length);
        at += length;

        uint32_t next = 0;
        bool complete = false;
        const int status =
            buffer.TakeChunk(offset, length ? chunk.get() : nullptr, uint32_t(length), last, next, complete);
        if (status != CSetupData::kStatusOK) {
            Check(!buffer.HasBuffer() && buffer.GetSize() == 0 && next == 0 && !complete);
            continue;
        }
        Check(buffer.GetSize() <= CSetupData::kMaxSize);
        Check(buffer.GetSize() % CSetupData::kRecordSize == 0);
        Check(buffer.GetReceived() <= buffer.GetSize());
        Check(next == buffer.GetReceived());
        Check(!complete || (last && buffer.GetReceived() == buffer.GetSize()));
        if (complete && buffer.GetSize()) {
            // The whole blob is readable; touching every byte lets the sanitizers check it.
            uint32_t sum = 0;
            for (uint32_t i = 0; i < buffer.GetSize(); ++i)
                sum += buffer.GetData()[i];
            (void)sum;
        }
    }
    return 0;
}
