#pragma once
// Link messages: the 8-byte header (u32 object handle, u16 message id, u16 result code or 0) and
// the payload, with the encoding rules every call, reply and server message shares.
#include <atomic>
#include <cstdint>

#include "protocol/wire/ValueTypes.h"
#include "protocol/wire/WireCodec.h"

struct ControllerAssignment;

namespace ZRS {

constexpr uint32_t kZRHeaderSize = 8;
// Bit 15 of a function id asks for a reply; bits 13-8 select the function group.
constexpr uint16_t kZRReplyBit = 0x8000;
constexpr uint16_t kZRGroupMask = 0x3F00;

// One call as it arrived, for the length of its dispatch; the payload stays in the framing's
// buffer. Reads go through the checked reader: a read past the payload fails it.
class CIncomingZRMessage {
public:
    // False for a frame shorter than the header.
    bool Decode(const uint8_t* frame, uint32_t length);

    uint32_t GetHandle() const { return m_handle; }
    uint16_t GetId() const { return m_id; }
    uint16_t GetWord() const { return m_word; }
    const uint8_t* GetPayload() const { return m_payload; }
    uint32_t GetPayloadLength() const { return m_payloadLength; }
    ZVG::CWireReader& Reader() { return m_reader; }

    // A zero-terminated text that must end inside the payload left; false (reader failed)
    // otherwise. The text stays in the payload.
    bool ReadText(const char*& text, uint32_t& length);

    // Identifier link forms.
    bool ReadDeviceID(ZVNS::DeviceID& id);
    // Five u16: serial high, serial low, second word, first word, last word.
    bool ReadWordReversedDeviceID(ZVNS::DeviceID& id);
    bool ReadEndpoint(ZVNS::Endpoint& endpoint);
    // Three u16: the second, the first, the third.
    bool ReadControllerID(ZVNS::ControllerID& id);
    // Four u16: the second field, the first field's low half (its high half becomes 0), the
    // third, the fourth.
    bool ReadParameterID(ZVNS::ParameterID& id);
    // Class and section identifiers: the word-reversed device-identifier shape (type low word,
    // type second word, type high half as the serial, index as the last word).
    bool ReadWordReversedSectionID(ZVNS::SectionID& id);
    // Six u16 (kind, parameter, item, maximum, value, then the mode's low byte and a byte not read).
    bool ReadControllerAssignment(ControllerAssignment& assignment);

private:
    uint32_t m_handle = 0;
    uint16_t m_id = 0;
    uint16_t m_word = 0;
    const uint8_t* m_payload = nullptr;
    uint32_t m_payloadLength = 0;
    ZVG::CWireReader m_reader{nullptr, 0};
};

// A message built by the server: a buffer of fixed capacity and a write position that starts
// behind the header. Reference counted (one reference at creation); the last release frees it.
// Writes never pass the capacity: one that does not fit writes nothing and answers false.
class COutgoingZRMessage {
public:
    // Null for a capacity below the header size or when memory runs out.
    static COutgoingZRMessage* Create(uint32_t capacity);

    void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release();

    void WriteHeader(uint32_t handle, uint16_t id, uint16_t word);
    bool WriteU8(uint8_t v);
    bool WriteU16(uint16_t v);
    bool WriteU32(uint32_t v);
    bool WriteU64(uint64_t v);
    bool WriteBytes(const void* bytes, uint32_t n);
    // At most the room left; a longer text is cut and still ends in a zero; a missing text is a
    // single zero (nothing when no room is left). False when the text was cut or not written.
    bool WriteText(const char* text, uint32_t length);
    bool WriteText(const ZVNS::UTF8String& text) { return WriteText(text.GetData(), text.GetLength()); }

    bool WriteDeviceID(const ZVNS::DeviceID& id);
    bool WriteWordReversedDeviceID(const ZVNS::DeviceID& id);
    bool WriteEndpoint(const ZVNS::Endpoint& endpoint);
    bool WriteControllerID(const ZVNS::ControllerID& id);
    bool WriteParameterID(const ZVNS::ParameterID& id);
    bool WriteWordReversedSectionID(const ZVNS::SectionID& id);

    const uint8_t* GetData() const { return m_data; }
    uint32_t GetLength() const { return m_position; }
    uint32_t GetCapacity() const { return m_capacity; }
    uint32_t GetRoom() const { return m_capacity - m_position; }

private:
    explicit COutgoingZRMessage(uint8_t* data, uint32_t capacity) : m_data(data), m_capacity(capacity) {}
    ~COutgoingZRMessage();
    // The cursor for n more bytes, or null when they do not fit.
    uint8_t* Reserve(uint32_t n);

    std::atomic<int32_t> m_refs{1};
    uint8_t* m_data;
    uint32_t m_capacity;
    uint32_t m_position = kZRHeaderSize;
};

} // namespace ZRS
