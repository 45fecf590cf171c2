/*
 * Implements the comparison orders, text forms and little-endian wire forms of the value types,
 * the transport address, the clock identifier and the device-walk descriptor, and defines the
 * process-wide null objects. Each three-way comparison is lexicographic: it walks the fields in a
 * fixed order and the first field that differs decides. Each type pairs an unchecked cursor
 * Read/Write with a checked read that tests the whole wire size first, so a short input never
 * reads part of a record. On a shortfall the checked read fails the reader and resets the value.
 * The descriptor's reader form reuses its (cursor, end) read on a local pointer and then advances
 * the reader.
 */
#include "protocol/wire/ValueTypes.h"

#include <cstdio>
#include <cstring>

namespace ZVNS {

namespace {

// Built only on operator<, so it works for any ordered field type; for example Order(3, 5) is -1,
// Order(5, 3) is 1 and Order(5, 5) is 0.
template <typename T>
int Order(T a, T b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

} // namespace

// ---- DeviceID ----

int DeviceID::Compare(const DeviceID& a, const DeviceID& b)
{
    // A nonzero result returns at once, so a lower field only matters when every earlier one is
    // equal; for example, with equal majors, minor 2 against minor 3 gives -1 whatever the serials
    // are.
    if (int c = Order(a.major, b.major))
        return c;
    if (int c = Order(a.minor, b.minor))
        return c;
    if (int c = Order(a.serial, b.serial))
        return c;
    return Order(a.subIndex, b.subIndex);
}

std::string DeviceID::ToString() const
{
    char text[48];
    // The widest text is 33 characters ("[0x" plus 4, ",0x" plus 4, ",0x" plus 8, ",0x" plus 4,
    // "]"), so the 48-byte buffer always holds it; the fields are unsigned and padded, never
    // truncated.
    std::snprintf(text, sizeof text, "[0x%04x,0x%04x,0x%08x,0x%04x]", unsigned(major), unsigned(minor),
                  unsigned(serial), unsigned(subIndex));
    return text;
}

bool DeviceID::Read(ZVG::CWireReader& reader)
{
    // The whole 10-byte size is tested before any field is read, so the U16/U32 calls below never
    // run past the end.
    if (!reader.Has(kWireSize)) {
        reader.Fail();
        *this = DeviceID();
        return false;
    }
    major = reader.U16();
    minor = reader.U16();
    serial = reader.U32();
    subIndex = reader.U16();
    return true;
}

// ---- Endpoint ----

int Endpoint::Compare(const Endpoint& a, const Endpoint& b)
{
    if (int c = DeviceID::Compare(a.device, b.device))
        return c;
    return Order(a.port, b.port);
}

std::string Endpoint::ToString() const
{
    std::string text = device.ToString();
    text.pop_back(); // the identifier's closing bracket follows the port
    char port_text[16];
    // For port 5, "[0x0001,0x0002,0x00000003,0x0000]" becomes
    // "[0x0001,0x0002,0x00000003,0x0000|0x0005]".
    std::snprintf(port_text, sizeof port_text, "|0x%04x]", unsigned(port));
    text += port_text;
    // The only place `disabled` shows; reads leave it untouched.
    if (disabled != 0)
        text += "(Disabled)";
    return text;
}

bool Endpoint::Read(ZVG::CWireReader& reader)
{
    // The 12-byte test covers the device's 10 bytes and the port's 2, so the nested device read
    // below cannot fail and its answer can be ignored.
    if (!reader.Has(kWireSize)) {
        reader.Fail();
        device = DeviceID();
        port = 0;
        return false;
    }
    device.Read(reader);
    port = reader.U16();
    return true;
}

// ---- ParameterID ----

void ParameterID::Read(const uint8_t*& cursor)
{
    inputIndex = ZVG::GetU16(cursor);
    kind = ZVG::GetU16(cursor); // the high half is never sent
    number = ZVG::GetU16(cursor);
    item = ZVG::GetU16(cursor);
}

void ParameterID::Write(uint8_t*& cursor) const
{
    ZVG::PutU16(cursor, inputIndex);
    // Only the low 16 bits of kind are written, so a kind above 0xFFFF does not survive a write
    // and read.
    ZVG::PutU16(cursor, uint16_t(kind));
    ZVG::PutU16(cursor, number);
    ZVG::PutU16(cursor, item);
}

bool ParameterID::Read(ZVG::CWireReader& reader)
{
    if (!reader.Has(kWireSize)) {
        reader.Fail();
        *this = ParameterID();
        return false;
    }
    inputIndex = reader.U16();
    // The u16 is zero-extended into the 32-bit kind, which clears its high half.
    kind = reader.U16();
    number = reader.U16();
    item = reader.U16();
    return true;
}

// ---- ControllerID ----

void ControllerID::Read(const uint8_t*& cursor)
{
    for (auto& w : words)
        w = ZVG::GetU16(cursor);
}

void ControllerID::Write(uint8_t*& cursor) const
{
    for (auto w : words)
        ZVG::PutU16(cursor, w);
}

bool ControllerID::Read(ZVG::CWireReader& reader)
{
    if (!reader.Has(kWireSize)) {
        reader.Fail();
        *this = ControllerID();
        return false;
    }
    for (auto& w : words)
        w = reader.U16();
    return true;
}

void ControllerID::ReadExchanged(const uint8_t*& cursor)
{
    // The wire holds words[1] first; for words {A, B, C}, WriteExchanged emits B, A, C and this
    // read puts them back, so the exchanged pair round-trips while mixing it with the plain
    // Read/Write swaps the first two words.
    words[1] = ZVG::GetU16(cursor);
    words[0] = ZVG::GetU16(cursor);
    words[2] = ZVG::GetU16(cursor);
}

void ControllerID::WriteExchanged(uint8_t*& cursor) const
{
    ZVG::PutU16(cursor, words[1]);
    ZVG::PutU16(cursor, words[0]);
    ZVG::PutU16(cursor, words[2]);
}

bool ControllerID::ReadExchanged(ZVG::CWireReader& reader)
{
    if (!reader.Has(kWireSize)) {
        reader.Fail();
        *this = ControllerID();
        return false;
    }
    words[1] = reader.U16();
    words[0] = reader.U16();
    words[2] = reader.U16();
    return true;
}

// ---- SectionID ----

void SectionID::Read(const uint8_t*& cursor)
{
    // The low half precedes the high half on the wire; low 0x1 and high 0x2 give type
    // 0x0000000200000001.
    uint32_t low = ZVG::GetU32(cursor);
    uint32_t high = ZVG::GetU32(cursor);
    SetType(low, high);
    index = ZVG::GetU16(cursor);
}

void SectionID::Write(uint8_t*& cursor) const
{
    ZVG::PutU32(cursor, TypeLow());
    ZVG::PutU32(cursor, TypeHigh());
    ZVG::PutU16(cursor, index);
}

bool SectionID::Read(ZVG::CWireReader& reader)
{
    if (!reader.Has(kWireSize)) {
        reader.Fail();
        *this = SectionID();
        return false;
    }
    uint32_t low = reader.U32();
    uint32_t high = reader.U32();
    SetType(low, high);
    index = reader.U16();
    return true;
}

// ---- Value ----

void Value::Read(const uint8_t*& cursor)
{
    // Fields are read in declaration order, 2 + 2 + 4 + 4 = 12 bytes.
    word0 = ZVG::GetU16(cursor);
    word1 = ZVG::GetU16(cursor);
    dword0 = ZVG::GetU32(cursor);
    dword1 = ZVG::GetU32(cursor);
}

void Value::Write(uint8_t*& cursor) const
{
    ZVG::PutU16(cursor, word0);
    ZVG::PutU16(cursor, word1);
    ZVG::PutU32(cursor, dword0);
    ZVG::PutU32(cursor, dword1);
}

bool Value::Read(ZVG::CWireReader& reader)
{
    if (!reader.Has(kWireSize)) {
        reader.Fail();
        *this = Value();
        return false;
    }
    word0 = reader.U16();
    word1 = reader.U16();
    dword0 = reader.U32();
    dword1 = reader.U32();
    return true;
}

} // namespace ZVNS

namespace ZVG {

// ---- CTransportAddress ----

CTransportAddress::~CTransportAddress() { Clear(); }

void CTransportAddress::Clear()
{
    // Type 127 is the none kind; the destructor also runs this.
    type = kTypeNone;
    qualifier = 0;
    std::memset(mac, 0, sizeof mac);
}

void CTransportAddress::SetMAC(const uint8_t* mac_, uint8_t qualifier_)
{
    type = kTypeEthernet;
    qualifier = qualifier_;
    // Copies six bytes from mac_, so the caller must pass at least six readable bytes.
    std::memcpy(mac, mac_, sizeof mac);
}

bool CTransportAddress::GetMAC(uint8_t* out) const
{
    // The bytes are copied even for a none address (zeros after Clear); only the answer tells
    // whether they are a MAC.
    std::memcpy(out, mac, sizeof mac);
    return type == kTypeEthernet;
}

int CTransportAddress::CompareMAC(const CTransportAddress& a, const CTransportAddress& b)
{
    // Bytes compare as unsigned values, the first byte most significant.
    for (size_t i = 0; i < kMACSize; ++i) {
        if (a.mac[i] != b.mac[i])
            return a.mac[i] < b.mac[i] ? -1 : 1;
    }
    return 0;
}

int CTransportAddress::Compare(const CTransportAddress& a, const CTransportAddress& b)
{
    // Type compares as a signed 32-bit value, so Ethernet (7) sorts before none (127).
    if (a.type != b.type)
        return a.type < b.type ? -1 : 1;
    if (a.qualifier != b.qualifier)
        return a.qualifier < b.qualifier ? -1 : 1;
    return CompareMAC(a, b);
}

std::string CTransportAddress::ToString() const
{
    char text[48];
    // For qualifier 3 the qualifier prints as "F:03"; the longest Ethernet text is 26 characters
    // and fits the buffer.
    if (type == kTypeEthernet)
        std::snprintf(text, sizeof text, "MAC[%02X:%02X:%02X:%02X:%02X:%02X]F:%02x", mac[0], mac[1], mac[2], mac[3],
                      mac[4], mac[5], unsigned(qualifier));
    else
        std::snprintf(text, sizeof text, "Unknown[%d]", int(type));
    return text;
}

bool CTransportAddress::Read(const uint8_t*& cursor, const uint8_t* end)
{
    // Null and reversed ranges are rejected before the subtraction, and the cursor is not moved on
    // failure.
    if (!cursor || !end || end < cursor || size_t(end - cursor) < kWireSize) {
        Clear();
        return false;
    }
    // Type is one byte on the wire and is zero-extended here; Write emits the low byte, so types 0
    // to 255 round-trip.
    type = GetU8(cursor);
    qualifier = GetU8(cursor);
    std::memcpy(mac, cursor, sizeof mac);
    cursor += sizeof mac;
    return true;
}

bool CTransportAddress::Read(CWireReader& reader)
{
    if (!reader.Has(kWireSize)) {
        reader.Fail();
        Clear();
        return false;
    }
    type = reader.U8();
    qualifier = reader.U8();
    reader.Bytes(mac, sizeof mac);
    return true;
}

void CTransportAddress::Write(uint8_t*& cursor) const
{
    PutU8(cursor, uint8_t(type));
    PutU8(cursor, qualifier);
    PutBytes(cursor, mac, sizeof mac);
}

// ---- CClockIDData ----

CClockIDData::CClockIDData(const ZVNS::DeviceID& device_, uint16_t number_, const ZVNS::UTF8String& name_)
    : device(device_), number(number_), name(name_)
{
}

CClockIDData::~CClockIDData() = default; // the name frees itself

// ---- CDeviceDescriptor ----

void CDeviceDescriptor::SetFilter(const ZVNS::DeviceID& scope_, uint32_t flagsIncludeA_, uint32_t flagsExcludeA_,
                                  uint32_t flagsIncludeB_, uint32_t flagsExcludeB_, uint32_t flagsIncludeC_,
                                  uint32_t flagsExcludeC_, uint32_t groupMask_, uint16_t majorFilter_,
                                  uint16_t minorFilter_, uint32_t serialMin_, uint32_t serialMax_,
                                  uint16_t subIndexMin_, uint16_t subIndexMax_, bool anyScope, bool option02,
                                  bool option01, bool option08, bool option40)
{
    // Packs the scalar arguments into Numbers so both overloads share a single path.
    Numbers n;
    n.flagsIncludeA = flagsIncludeA_;
    n.flagsExcludeA = flagsExcludeA_;
    n.flagsIncludeB = flagsIncludeB_;
    n.flagsExcludeB = flagsExcludeB_;
    n.flagsIncludeC = flagsIncludeC_;
    n.flagsExcludeC = flagsExcludeC_;
    n.groupMask = groupMask_;
    n.majorFilter = majorFilter_;
    n.minorFilter = minorFilter_;
    n.serialMin = serialMin_;
    n.serialMax = serialMax_;
    n.subIndexMin = subIndexMin_;
    n.subIndexMax = subIndexMax_;
    SetFilter(scope_, n, anyScope, option02, option01, option08, option40);
}

void CDeviceDescriptor::SetFilter(const ZVNS::DeviceID& scope_, const Numbers& numbers, bool anyScope,
                                  bool option02, bool option01, bool option08, bool option40)
{
    // A null cursor restarts the walk from its beginning.
    cursor = ZVNS::DeviceID();
    scope = scope_;
    SetNumbers(numbers);
    address.Clear();
    // For example anyScope and option40 true with the rest false gives 0x04 | 0x40 = 0x44.
    options = uint8_t((anyScope ? kOptionAnyScope : 0) | (option02 ? kOption02 : 0) | (option01 ? kOption01 : 0) |
                      (option08 ? kOption08 : 0) | (option40 ? kOption40 : 0));
}

void CDeviceDescriptor::Set(const ZVNS::DeviceID& scope_, const ZVNS::DeviceID& cursor_, const Numbers& numbers,
                            uint8_t options_, const CTransportAddress& address_)
{
    scope = scope_;
    cursor = cursor_;
    SetNumbers(numbers);
    options = options_;
    address = address_;
}

CDeviceDescriptor::Numbers CDeviceDescriptor::GetNumbers() const
{
    Numbers n;
    n.flagsIncludeA = flagsIncludeA;
    n.flagsExcludeA = flagsExcludeA;
    n.flagsIncludeB = flagsIncludeB;
    n.flagsExcludeB = flagsExcludeB;
    n.flagsIncludeC = flagsIncludeC;
    n.flagsExcludeC = flagsExcludeC;
    n.groupMask = groupMask;
    n.majorFilter = majorFilter;
    n.minorFilter = minorFilter;
    n.serialMin = serialMin;
    n.serialMax = serialMax;
    n.subIndexMin = subIndexMin;
    n.subIndexMax = subIndexMax;
    return n;
}

void CDeviceDescriptor::SetNumbers(const Numbers& n)
{
    flagsIncludeA = n.flagsIncludeA;
    flagsExcludeA = n.flagsExcludeA;
    flagsIncludeB = n.flagsIncludeB;
    flagsExcludeB = n.flagsExcludeB;
    flagsIncludeC = n.flagsIncludeC;
    flagsExcludeC = n.flagsExcludeC;
    groupMask = n.groupMask;
    majorFilter = n.majorFilter;
    minorFilter = n.minorFilter;
    serialMin = n.serialMin;
    serialMax = n.serialMax;
    subIndexMin = n.subIndexMin;
    subIndexMax = n.subIndexMax;
}

void CDeviceDescriptor::Clear()
{
    cursor = ZVNS::DeviceID();
    scope = ZVNS::DeviceID();
    SetNumbers(Numbers());
    options = 0;
    address.Clear();
}

void CDeviceDescriptor::Write(uint8_t*& p) const
{
    // Byte count: two identifiers 20, seven u32 28 (48), two u16 4 (52), two u32 8 (60), two u16 4
    // (64 = kFixedWireSize), address 8 (72), options 1 (73 = kWireSize).
    cursor.Write(p);
    scope.Write(p);
    PutU32(p, flagsIncludeA);
    PutU32(p, flagsExcludeA);
    PutU32(p, flagsIncludeB);
    PutU32(p, flagsExcludeB);
    PutU32(p, flagsIncludeC);
    PutU32(p, flagsExcludeC);
    PutU32(p, groupMask);
    PutU16(p, majorFilter);
    PutU16(p, minorFilter);
    PutU32(p, serialMin);
    PutU32(p, serialMax);
    PutU16(p, subIndexMin);
    PutU16(p, subIndexMax);
    address.Write(p);
    PutU8(p, options);
}

bool CDeviceDescriptor::Read(const uint8_t*& p, const uint8_t* end)
{
    // This single 73-byte test covers every unchecked read below.
    if (!p || !end || end < p || size_t(end - p) < kWireSize) {
        Clear();
        return false;
    }
    cursor.Read(p);
    scope.Read(p);
    flagsIncludeA = GetU32(p);
    flagsExcludeA = GetU32(p);
    flagsIncludeB = GetU32(p);
    flagsExcludeB = GetU32(p);
    flagsIncludeC = GetU32(p);
    flagsExcludeC = GetU32(p);
    groupMask = GetU32(p);
    majorFilter = GetU16(p);
    minorFilter = GetU16(p);
    serialMin = GetU32(p);
    serialMax = GetU32(p);
    subIndexMin = GetU16(p);
    subIndexMax = GetU16(p);
    // Its answer is ignored because the 73-byte test leaves at least the 9 bytes that the address
    // and options need.
    address.Read(p, end);
    options = GetU8(p);
    return true;
}

bool CDeviceDescriptor::Read(CWireReader& reader)
{
    // Reads through a local pointer so that the reader moves only when the whole record was read.
    const uint8_t* p = reader.cursor();
    const uint8_t* start = p;
    if (!reader.Has(kWireSize) || !Read(p, p + reader.left())) {
        reader.Fail();
        Clear();
        return false;
    }
    // p - start is the 73 bytes consumed.
    reader.Skip(size_t(p - start));
    return true;
}

// ---- Process-wide null objects ----

constinit const ZVNS::DeviceID kNullDeviceID;
// constinit needs constant initialisation, which the constexpr default constructors make possible:
// an empty text without a buffer, a clock with a null device, and addresses of kind none.
constinit const ZVNS::UTF8String kEmptyText;
constinit const CClockIDData kNullClockID;
constinit const CTransportAddress kNullTransportAddress;
constinit const CTransportAddress kNullTransportAddress2;

} // namespace ZVG
