#pragma once
// The message model: what every message inside a protocol frame shares.
//
// A message class derives from ZVG::CZVMessage_Generic (or one of the request/reply bases below)
// and overrides the three wire operations, chaining to its base first:
//
//     uint32_t GetSize() const override { return CZVMessage_Generic::GetSize() + 4; }
//     void Serialize(uint8_t*& cursor) const override
//     {
//         CZVMessage_Generic::Serialize(cursor); // code and length (= GetSize())
//         PutU32(cursor, value);
//     }
//     bool Deserialize(CWireReader& in) override
//     {
//         if (!CZVMessage_Generic::Deserialize(in))
//             return false;
//         value = in.U32();
//         return in.ok();
//     }
//
// Deserialize reads from a bounds-checked reader that ends at the message's declared length (or at
// the end of the buffer, whichever comes first), so a reader can never pass the message. Counts
// read from the wire must be checked against in.left() before anything is sized by them.
// Padding: a message starts at a multiple of 4 in its frame, so "pad to 4 from the frame start"
// is the same as padding from the message start; capture the start (cursor / in.cursor()) before
// chaining to the base and use PutPad / SkipPad below.
#include <cstddef>
#include <cstdint>

#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"
#include "protocol/wire/WireCodec.h"
#include "protocol/runtime/ZVList.h"

namespace ZVNS {

// The wire interface of every message.
class ISerializable {
public:
    virtual ~ISerializable() = default;
    // Bytes that Serialize writes: the unpadded message, its 6-byte header included.
    virtual uint32_t GetSize() const = 0;
    // Writes exactly GetSize() bytes at the cursor and advances it past them. The caller has
    // reserved the space.
    virtual void Serialize(uint8_t*& cursor) const = 0;
    // Reads the message; false when the bytes are too few or malformed (the object may then be
    // partly filled). Consumes exactly what Serialize wrote.
    virtual bool Deserialize(ZVG::CWireReader& in) = 0;
};

} // namespace ZVNS

namespace ZVG {

// Message code layout: number in bits 0-7, family in 8-15, reply flag, request flag, and the
// marker nibble 0x1 in bits 28-31.
constexpr uint32_t kMessageCodeMarker = 0x10000000;
constexpr uint32_t kMessageReplyFlag = 0x00020000;
constexpr uint32_t kMessageRequestFlag = 0x00040000;

// Family bytes. A frame carries messages of one family, and its flags word's high byte is that
// family byte.
constexpr uint8_t kFamilyNCM = 0x10;  // network control between network managers
constexpr uint8_t kFamilySM = 0x23;   // device services between engines and network managers
constexpr uint8_t kFamilyAPP = 0x37;  // application payload between engines
constexpr uint8_t kFamilyLM = 0x42;   // link manager <-> engine, tray and manager applications
constexpr uint8_t kFamilyDiag = 0x5B; // timing diagnostics
constexpr uint8_t kFamilyHM = 0x63;   // warnings for a human monitor

constexpr uint32_t MakeMessageCode(uint8_t family, uint8_t number, uint32_t flags = 0)
{
    return kMessageCodeMarker | flags | (uint32_t(family) << 8) | number;
}
constexpr uint8_t MessageFamily(uint32_t code) { return uint8_t(code >> 8); }
constexpr uint8_t MessageNumber(uint32_t code) { return uint8_t(code); }
constexpr bool IsRequestCode(uint32_t code) { return (code & kMessageRequestFlag) != 0; }
constexpr bool IsReplyCode(uint32_t code) { return (code & kMessageReplyFlag) != 0; }

constexpr uint32_t RoundUp4(uint32_t n) { return (n + 3u) & ~3u; }
constexpr uint32_t RoundUp2(uint32_t n) { return (n + 1u) & ~1u; }

// Writes zero bytes until the cursor is a multiple of `align` (2 or 4) from `start`.
inline void PutPad(uint8_t*& cursor, const uint8_t* start, size_t align)
{
    size_t used = size_t(cursor - start) % align;
    if (used)
        PutZeros(cursor, align - used);
}
// Steps over pad bytes up to a multiple of `align` from `start`; the pad bytes must be there.
inline bool SkipPad(CWireReader& in, const uint8_t* start, size_t align)
{
    size_t used = size_t(in.cursor() - start) % align;
    return used ? in.Skip(align - used) : in.ok();
}

// Base of all messages: the 6-byte header {u32 code, u16 length}.
class CZVMessage_Generic : public ZVNS::ISerializable {
public:
    static constexpr uint32_t kHeaderSize = 6;

    CZVMessage_Generic() = default;
    explicit CZVMessage_Generic(uint32_t code_) : code(code_) {}
    CZVMessage_Generic(const CZVMessage_Generic& other) : code(other.code), length(other.length) {}
    CZVMessage_Generic& operator=(const CZVMessage_Generic& other)
    {
        code = other.code;
        length = other.length;
        return *this; // list links stay with the object
    }
    ~CZVMessage_Generic() override = default;

    uint32_t GetSize() const override { return kHeaderSize; }
    // Writes code and GetSize() as the length.
    void Serialize(uint8_t*& cursor) const override;
    // Reads code and length; false when fewer than 6 bytes remain or the length is below 6.
    bool Deserialize(CWireReader& in) override;

    uint8_t GetFamily() const { return MessageFamily(code); }
    uint8_t GetNumber() const { return MessageNumber(code); }
    bool IsRequest() const { return IsRequestCode(code); }
    bool IsReply() const { return IsReplyCode(code); }

    uint32_t code = 0;
    uint16_t length = 0; // as read from the wire; writers use GetSize()
    ZVListLinks<CZVMessage_Generic> links; // the owning frame's message list
};

using CMessageList = ZVList<CZVMessage_Generic, &CZVMessage_Generic::links>;

// Base of every message in a request/reply exchange. Replies are matched to waiting tasks by
// transactionId alone.
class CZVMessage_Generic_Reply_Request : public CZVMessage_Generic {
public:
    static constexpr uint32_t kWireSize = 18;

    CZVMessage_Generic_Reply_Request() = default;
    explicit CZVMessage_Generic_Reply_Request(uint32_t code_) : CZVMessage_Generic(code_) {}
    CZVMessage_Generic_Reply_Request(uint32_t code_, uint16_t transactionId_, const ZVNS::DeviceID& device_)
        : CZVMessage_Generic(code_), transactionId(transactionId_), device(device_)
    {
    }

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint16_t transactionId = 0;
    // Requests: the sender's own device. Replies: the device that asked.
    ZVNS::DeviceID device;
};

// Reply that carries only a status byte (also the body layout of a few other messages, each with
// its own meaning of the byte).
class CZVMessage_Generic_Reply : public CZVMessage_Generic_Reply_Request {
public:
    static constexpr uint32_t kWireSize = 19;

    CZVMessage_Generic_Reply() = default;
    explicit CZVMessage_Generic_Reply(uint32_t code_) : CZVMessage_Generic_Reply_Request(code_) {}
    CZVMessage_Generic_Reply(uint32_t code_, uint16_t transactionId_, const ZVNS::DeviceID& device_, uint8_t status_)
        : CZVMessage_Generic_Reply_Request(code_, transactionId_, device_), status(status_)
    {
    }

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint8_t status = 0;
};

// Reads one message from [cursor, end) and advances the cursor past what it read; the
// (cursor, end) form of ISerializable::Deserialize.
bool DeserializeMessage(ZVNS::ISerializable& message, const uint8_t*& cursor, const uint8_t* end);

// Text on the wire: u16 length and the bytes. Reading fails (text empty, reader failed) when the
// length word or the bytes it announces are missing.
inline uint32_t TextWireSize(const ZVNS::UTF8String& text) { return uint32_t(text.GetWireSize()); }
inline void PutText(uint8_t*& cursor, const ZVNS::UTF8String& text) { text.Write(cursor); }
inline bool ReadText(CWireReader& in, ZVNS::UTF8String& text) { return text.Deserialize(in); }

} // namespace ZVG
