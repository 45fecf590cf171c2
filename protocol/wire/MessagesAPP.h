#pragma once
// Application payload between engines (family 0x37): opaque bytes whose layout belongs to the
// application message kinds of the engine. Every number 0x00 to 0xFF is this one class.
#include <cstdint>
#include <memory>

#include "protocol/wire/Message.h"
#include "protocol/wire/MessageFactory.h"

namespace ZVG {

constexpr uint32_t kCodeAPP_Generic = 0x10003700; // plus the application message number

class CZVMessage_APP_Generic final : public CZVMessage_Generic {
public:
    static constexpr uint32_t kFixedSize = 8; // plus the payload
    // The length field is 16 bits and counts the header too.
    static constexpr uint32_t kMaxPayloadSize = 0xFFFF - kFixedSize;
    // Payloads up to this size are kept inside the message: building an event allocates nothing.
    static constexpr uint32_t kInlinePayloadSize = 32;

    CZVMessage_APP_Generic() : CZVMessage_Generic(kCodeAPP_Generic) {}
    explicit CZVMessage_APP_Generic(uint8_t number) : CZVMessage_Generic(kCodeAPP_Generic | number) {}
    // The payload pointer may refer into the object itself.
    CZVMessage_APP_Generic(const CZVMessage_APP_Generic&) = delete;
    CZVMessage_APP_Generic& operator=(const CZVMessage_APP_Generic&) = delete;

    uint32_t GetSize() const override { return kFixedSize + payloadLength; }
    void Serialize(uint8_t*& cursor) const override;
    // Does not copy the payload: the message refers to the bytes it was read from, so it is
    // valid only while that buffer lives (a parsed frame keeps its buffer).
    bool Deserialize(CWireReader& in) override;
    // The same from the message's bytes (length as declared in its header, already checked
    // against the frame), without a reader: the frame's fast path for events.
    bool Decode(const uint8_t* bytes, uint16_t declaredLength)
    {
        if (declaredLength < kFixedSize)
            return false;
        const uint16_t n = LoadU16(bytes + kHeaderSize);
        if (n > declaredLength - kFixedSize)
            return false;
        if (writablePayload)
            DropPayload();
        code = LoadU32(bytes);
        length = declaredLength;
        payloadLength = n;
        receivedPayload = bytes + kFixedSize;
        return true;
    }

    // Replaces the payload by size zeroed bytes owned by the message; false (no payload) when
    // size is 0 or above kMaxPayloadSize, or memory runs out.
    bool AllocatePayload(uint32_t size);
    // The payload: the owned bytes of a message being built, the received bytes of a decoded one.
    const uint8_t* GetPayload() const { return writablePayload ? writablePayload : receivedPayload; }
    // Writable only for a message being built; null for a decoded one.
    uint8_t* GetWritablePayload() { return writablePayload; }
    uint16_t GetPayloadLength() const { return payloadLength; }

private:
    void DropPayload();

    uint16_t payloadLength = 0;
    uint8_t* writablePayload = nullptr; // inlinePayload or ownedPayload
    std::unique_ptr<uint8_t[]> ownedPayload;
    const uint8_t* receivedPayload = nullptr; // inside the received buffer
    uint8_t inlinePayload[kInlinePayloadSize];
};

} // namespace ZVG

ZVG_USE_MESSAGE_FACTORY(APP)
