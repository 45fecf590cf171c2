#pragma once
// Shared by the message-link tests: frame bytes with chosen flags, notice decoding, a recording
// error handler and a registry that records withdrawals.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/wire/MessagesLM.h"
#include "protocol/runtime/NamedEvent.h"
#include "protocol/wire/Packet.h"
#include "protocol/wire/WireCodec.h"
#include "zuz/links/MessageLink.h"
#include "zuz/links/TCPIPLinkFraming.h"

namespace ZLinkTest {

using Bytes = std::vector<uint8_t>;

// A frame-shaped payload: header word, flags (low byte `lowFlags`, high byte `family`), then a
// sequence number and filler.
inline Bytes MakeFrameBytes(uint8_t family, uint8_t lowFlags, uint32_t size, uint32_t sequence = 0)
{
    Bytes b(size);
    for (uint32_t i = 0; i < size; ++i)
        b[i] = uint8_t(i * 7 + sequence);
    if (size >= 4) {
        b[0] = 0x00;
        b[1] = 0x01;
        b[2] = lowFlags;
        b[3] = family;
    }
    if (size >= 8) {
        uint8_t* p = b.data() + 4;
        ZVG::PutU32(p, sequence);
    }
    return b;
}

inline uint32_t SequenceOf(const Bytes& b)
{
    const uint8_t* p = b.data() + 4;
    return b.size() >= 8 ? ZVG::GetU32(p) : 0;
}

// One reference for the caller.
inline ZVG::CRefCountedBuffer* ToBuffer(const Bytes& bytes)
{
    ZVG::CRefCountedBuffer* b = ZVG::CRefCountedBuffer::Create(uint32_t(bytes.size()));
    if (b && !bytes.empty())
        std::memcpy(b->GetData(), bytes.data(), bytes.size());
    return b;
}

inline Bytes ToBytes(const ZVG::CRefCountedBuffer* b)
{
    return b ? Bytes(b->GetData(), b->GetData() + b->GetSize()) : Bytes();
}

// The stream form of one payload.
inline Bytes Framed(const Bytes& payload)
{
    Bytes out(payload.size() + ZUZ::kTCPIPLinkFrameOverhead);
    out.resize(ZUZ::WriteTCPIPLinkFrame(payload.data(), uint32_t(payload.size()), out.data(), uint32_t(out.size())));
    return out;
}

// A stream frame with a length field and check value of the caller's choosing.
inline Bytes RawStreamFrame(uint32_t lengthField, const Bytes& payload, uint32_t check)
{
    Bytes out(ZUZ::kTCPIPLinkHeaderSize + payload.size() + ZUZ::kTCPIPLinkCheckSize);
    uint8_t* p = out.data();
    ZVG::PutBytes(p, ZUZ::kTCPIPLinkStartPattern, ZUZ::kTCPIPLinkStartPatternSize);
    ZVG::PutU32(p, lengthField);
    ZVG::PutBytes(p, payload.data(), payload.size());
    ZVG::PutU32(p, check);
    return out;
}

inline void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// The state byte of a flow-control notice (255 on, 0 off); -1 when the bytes are not exactly one.
inline int NoticeState(const Bytes& bytes)
{
    ZVG::CRefCountedBuffer* b = ToBuffer(bytes);
    ZVG::CPacket frame;
    if (!b || !frame.ParseHeader(b) || !frame.ParseMessages())
        return -1;
    if (frame.GetFlags() != ZVG::kFlagsLM_SourceOnly || frame.GetMessageCount() != 1)
        return -1;
    ZVG::CZVMessage_Generic* m = frame.GetFirstMessage();
    if (!m || m->code != ZVG::kCodeLM_TransportFlowControl)
        return -1;
    return static_cast<ZVG::CZVMessage_LM_TransportFlowControl*>(m)->state;
}

class RecordingErrorHandler : public ZUZ::ILinkErrorNotificationHandler {
public:
    void OnLinkError(uint32_t b) override { bits.fetch_or(b); }
    std::atomic<uint32_t> bits{0};
};

// Marks a withdrawn link deleted, as the link collection does, and signals the test.
class RecordingRegistry : public ZUZ::ILinkRegistry {
public:
    ZUZ::ELinkResult Remove(ZUZ::CBaseMessageLinkZUZ* link) override
    {
        link->SetDeleted();
        removes.fetch_add(1);
        removed.Set();
        return ZUZ::kLinkResultOK;
    }
    std::atomic<int> removes{0};
    ZVG::CNamedEvent removed{"TestRegistryRemoved"};
};

} // namespace ZLinkTest
