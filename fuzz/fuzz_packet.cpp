// Received protocol frames: header parse, message decoding through the factory, and the
// iterator's walk with in-place reads. A decoded frame must serialise again, and what it
// serialises to must parse again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "protocol/wire/Message.h"
#include "protocol/wire/MessageFactory.h"
#include "protocol/wire/Packet.h"
// Every family's table, so that every message class is reachable.
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/MessagesDiag.h"
#include "protocol/wire/MessagesHM.h"
#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/MessagesLMTray.h"
#include "protocol/wire/MessagesNCM.h"
#include "protocol/wire/MessagesSMRegistration.h"

namespace {

// Frames travel in Ethernet-sized pieces; larger inputs only slow the search down.
constexpr size_t kMaxInput = 4096;

ZVG::CRefCountedBuffer* BufferOf(const uint8_t* data, size_t size)
{
    ZVG::CRefCountedBuffer* b = ZVG::CRefCountedBuffer::Create(uint32_t(size));
    if (b && size)
        std::memcpy(b->GetData(), data, size);
    return b;
}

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
    ZVG::CPacket frame;
    if (!frame.ParseHeader(BufferOf(data, size)))
        return 0;

    for (ZVG::CPacketIterator it(frame); it.IsValid(); it.Advance()) {
        std::unique_ptr<ZVG::CZVMessage_Generic> m(ZVG::CreateMessage(it.GetCode()));
        if (m)
            it.ReadMessage(*m);
        if (ZVG::MessageFamily(it.GetCode()) == ZVG::kFamilyAPP) {
            // The frame's direct event decode agrees with the reader-based one.
            ZVG::CZVMessage_APP_Generic viaReader;
            ZVG::CZVMessage_APP_Generic direct;
            const bool readOk = it.ReadMessage(viaReader);
            const bool directOk = direct.Decode(it.GetMessage(), it.GetLength());
            Check(readOk == directOk);
            if (readOk)
                Check(viaReader.code == direct.code && viaReader.length == direct.length &&
                      viaReader.GetPayloadLength() == direct.GetPayloadLength() &&
                      viaReader.GetPayload() == direct.GetPayload());
        }
    }

    if (!frame.ParseMessages())
        return 0;
    Check(frame.GetMessages().GetCount() == frame.GetMessageCount());
    ZVG::CRefCountedBuffer* out = frame.Serialize();
    Check(out != nullptr && out->GetSize() == frame.GetSize());
    ZVG::CPacket again;
    Check(again.ParseHeader(out));
    Check(again.ParseMessages());
    Check(again.GetMessageCount() == frame.GetMessageCount());
    return 0;
}
