/*
 * Turns an incoming frame into its header fields and a checked reader over the payload, and reads
 * the link layouts of identifiers through that reader. Outgoing messages own a fixed, zero-filled
 * buffer whose write position starts behind the 8-byte header. Every write goes through Reserve,
 * so a write that does not fit leaves the message unchanged. The header can be filled at any time
 * because no write touches its bytes. Outgoing messages are reference counted and deleted on the
 * last release.
 */
#include "linkserver/framing/LinkMessages.h"

#include <cstring>
#include <new>

#include "engine/local/Controller.h"

namespace ZRS {

bool CIncomingZRMessage::Decode(const uint8_t* frame, uint32_t length)
{
    if (!frame || length < kZRHeaderSize)
        return false;
    m_handle = ZVG::LoadU32(frame);
    m_id = ZVG::LoadU16(frame + 4);
    m_word = ZVG::LoadU16(frame + 6);
    // The payload points into the caller's frame without a copy, so the frame must outlive the
    // message; an 8-byte frame gives an empty payload.
    m_payload = frame + kZRHeaderSize;
    m_payloadLength = length - kZRHeaderSize;
    m_reader = ZVG::CWireReader(m_payload, m_payloadLength);
    return true;
}

bool CIncomingZRMessage::ReadText(const char*& text, uint32_t& length)
{
    const uint8_t* start = m_reader.cursor();
    const size_t left = m_reader.left();
    // The zero is searched only within the bytes the reader has left, and a reader that has
    // already failed finds none.
    const void* zero = m_reader.ok() && left ? std::memchr(start, 0, left) : nullptr;
    if (!zero) {
        m_reader.Fail();
        return false;
    }
    length = uint32_t(static_cast<const uint8_t*>(zero) - start);
    text = reinterpret_cast<const char*>(start);
    // The length excludes the terminator, and the skip moves past it: "ab" followed by a zero
    // gives length 2 and skips 3 bytes.
    return m_reader.Skip(length + 1);
}

bool CIncomingZRMessage::ReadDeviceID(ZVNS::DeviceID& id) { return id.Read(m_reader); }

bool CIncomingZRMessage::ReadWordReversedDeviceID(ZVNS::DeviceID& id)
{
    const uint16_t serialHigh = m_reader.U16();
    const uint16_t serialLow = m_reader.U16();
    id.minor = m_reader.U16();
    id.major = m_reader.U16();
    id.subIndex = m_reader.U16();
    // The high word is read first, so 0x0001 then 0x0002 gives serial 0x00010002.
    id.serial = (uint32_t(serialHigh) << 16) | serialLow;
    return m_reader.ok();
}

bool CIncomingZRMessage::ReadEndpoint(ZVNS::Endpoint& endpoint)
{
    // A failure here is not returned early; the final reader check covers both the identifier and
    // the port.
    ReadDeviceID(endpoint.device);
    endpoint.port = m_reader.U16();
    return m_reader.ok();
}

bool CIncomingZRMessage::ReadControllerID(ZVNS::ControllerID& id)
{
    id.words[1] = m_reader.U16();
    id.words[0] = m_reader.U16();
    id.words[2] = m_reader.U16();
    return m_reader.ok();
}

bool CIncomingZRMessage::ReadParameterID(ZVNS::ParameterID& id)
{
    id.inputIndex = m_reader.U16();
    id.kind = m_reader.U16();
    id.number = m_reader.U16();
    id.item = m_reader.U16();
    return m_reader.ok();
}

bool CIncomingZRMessage::ReadWordReversedSectionID(ZVNS::SectionID& id)
{
    ZVNS::DeviceID shape;
    ReadWordReversedDeviceID(shape);
    // The type takes major as bits 0-15, minor as bits 16-31 and serial as bits 32-63. For
    // example, major 1, minor 2 and serial 3 give 0x0000000300020001.
    id.type = uint64_t(shape.major) | (uint64_t(shape.minor) << 16) | (uint64_t(shape.serial) << 32);
    id.index = shape.subIndex;
    return m_reader.ok();
}

bool CIncomingZRMessage::ReadControllerAssignment(ControllerAssignment& assignment)
{
    assignment.kind = m_reader.U16();
    assignment.parameter = m_reader.U16();
    assignment.item = m_reader.U16();
    assignment.maximum = m_reader.U16();
    assignment.value = m_reader.U16();
    assignment.mode = m_reader.U8();
    // The twelfth byte is read only to move the reader past it.
    m_reader.U8();
    return m_reader.ok();
}

COutgoingZRMessage* COutgoingZRMessage::Create(uint32_t capacity)
{
    if (capacity < kZRHeaderSize)
        return nullptr;
    uint8_t* data = new (std::nothrow) uint8_t[capacity]();
    if (!data)
        return nullptr;
    COutgoingZRMessage* message = new (std::nothrow) COutgoingZRMessage(data, capacity);
    if (!message)
        delete[] data;
    return message;
}

COutgoingZRMessage::~COutgoingZRMessage() { delete[] m_data; }

void COutgoingZRMessage::Release()
{
    // acq_rel ordering makes every earlier write by another holder visible to the thread that
    // deletes the message.
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void COutgoingZRMessage::WriteHeader(uint32_t handle, uint16_t id, uint16_t word)
{
    ZVG::StoreU32(m_data, handle);
    ZVG::StoreU16(m_data + 4, id);
    ZVG::StoreU16(m_data + 6, word);
}

uint8_t* COutgoingZRMessage::Reserve(uint32_t n)
{
    // Because of this check, the position never passes the capacity, so GetRoom cannot wrap.
    if (n > GetRoom())
        return nullptr;
    uint8_t* p = m_data + m_position;
    m_position += n;
    return p;
}

bool COutgoingZRMessage::WriteU8(uint8_t v)
{
    uint8_t* p = Reserve(1);
    if (p)
        ZVG::PutU8(p, v);
    return p != nullptr;
}

bool COutgoingZRMessage::WriteU16(uint16_t v)
{
    uint8_t* p = Reserve(2);
    if (p)
        ZVG::PutU16(p, v);
    return p != nullptr;
}

bool COutgoingZRMessage::WriteU32(uint32_t v)
{
    uint8_t* p = Reserve(4);
    if (p)
        ZVG::PutU32(p, v);
    return p != nullptr;
}

bool COutgoingZRMessage::WriteU64(uint64_t v)
{
    uint8_t* p = Reserve(8);
    if (p)
        ZVG::PutU64(p, v);
    return p != nullptr;
}

bool COutgoingZRMessage::WriteBytes(const void* bytes, uint32_t n)
{
    // A count of 0 with no bytes reserves nothing and succeeds.
    if (n > 0 && !bytes)
        return false;
    uint8_t* p = Reserve(n);
    if (p)
        ZVG::PutBytes(p, bytes, n);
    return p != nullptr;
}

bool COutgoingZRMessage::WriteText(const char* text, uint32_t length)
{
    const uint32_t room = GetRoom();
    if (room == 0)
        return false;
    if (!text)
        length = 0;
    const bool fits = length < room;
    // With 5 bytes of room and length 10, 4 bytes and a zero are written and false is returned. A
    // length of 4 fits and returns true.
    const uint32_t n = fits ? length : room - 1;
    uint8_t* p = Reserve(n + 1);
    ZVG::PutBytes(p, text, n);
    ZVG::PutU8(p, 0);
    return fits;
}

bool COutgoingZRMessage::WriteDeviceID(const ZVNS::DeviceID& id)
{
    uint8_t* p = Reserve(ZVNS::DeviceID::kWireSize);
    if (p)
        id.Write(p);
    return p != nullptr;
}

bool COutgoingZRMessage::WriteWordReversedDeviceID(const ZVNS::DeviceID& id)
{
    uint8_t* p = Reserve(10);
    if (!p)
        return false;
    ZVG::PutU16(p, uint16_t(id.serial >> 16));
    ZVG::PutU16(p, uint16_t(id.serial));
    ZVG::PutU16(p, id.minor);
    ZVG::PutU16(p, id.major);
    ZVG::PutU16(p, id.subIndex);
    return true;
}

bool COutgoingZRMessage::WriteEndpoint(const ZVNS::Endpoint& endpoint)
{
    // Checked up front so the identifier is never written without room for the port after it.
    if (GetRoom() < 12)
        return false;
    WriteDeviceID(endpoint.device);
    return WriteU16(endpoint.port);
}

bool COutgoingZRMessage::WriteControllerID(const ZVNS::ControllerID& id)
{
    uint8_t* p = Reserve(6);
    if (!p)
        return false;
    ZVG::PutU16(p, id.words[1]);
    ZVG::PutU16(p, id.words[0]);
    ZVG::PutU16(p, id.words[2]);
    return true;
}

bool COutgoingZRMessage::WriteParameterID(const ZVNS::ParameterID& id)
{
    uint8_t* p = Reserve(8);
    if (!p)
        return false;
    ZVG::PutU16(p, id.inputIndex);
    // Only the low 16 bits of the kind go on the wire.
    ZVG::PutU16(p, uint16_t(id.kind));
    ZVG::PutU16(p, id.number);
    ZVG::PutU16(p, id.item);
    return true;
}

bool COutgoingZRMessage::WriteWordReversedSectionID(const ZVNS::SectionID& id)
{
    // The type is split back into its low word, second word and high half, and written with the
    // index in the word-reversed device shape.
    return WriteWordReversedDeviceID(
        ZVNS::DeviceID(uint16_t(id.type), uint16_t(id.type >> 16), uint32_t(id.type >> 32), id.index));
}

} // namespace ZRS
