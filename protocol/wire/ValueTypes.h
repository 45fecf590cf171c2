#pragma once
// The small value types that every message, frame, engine object and network table carries, with
// their comparison orders, text forms and little-endian wire forms, and the process-wide null
// objects.
//
// Cursor reads named Read(const uint8_t*&) are unchecked: the caller has made sure that enough
// bytes remain. Bytes from outside go through the CWireReader overloads (or the (cursor, end)
// reads), which check first.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/wire/UTF8String.h"
#include "protocol/wire/WireCodec.h"

namespace ZVNS {

// Device identifier. The all-zero identifier is the null identifier (no device).
struct DeviceID {
    static constexpr size_t kWireSize = 10;

    uint16_t major = 0;
    uint16_t minor = 0;
    uint32_t serial = 0;
    uint16_t subIndex = 0; // 0 for a root device

    constexpr DeviceID() = default;
    constexpr DeviceID(uint16_t major_, uint16_t minor_, uint32_t serial_, uint16_t subIndex_ = 0)
        : major(major_), minor(minor_), serial(serial_), subIndex(subIndex_)
    {
    }

    // -1, 0 or 1: unsigned major, then minor, serial, subIndex. Every table keyed by a device
    // identifier uses this order.
    static int Compare(const DeviceID& a, const DeviceID& b);
    bool IsNull() const { return major == 0 && minor == 0 && serial == 0 && subIndex == 0; }
    // "[0xMMMM,0xmmmm,0xSSSSSSSS,0xIIII]"
    std::string ToString() const;

    void Read(const uint8_t*& cursor)
    {
        major = ZVG::GetU16(cursor);
        minor = ZVG::GetU16(cursor);
        serial = ZVG::GetU32(cursor);
        subIndex = ZVG::GetU16(cursor);
    }
    void Write(uint8_t*& cursor) const
    {
        ZVG::PutU16(cursor, major);
        ZVG::PutU16(cursor, minor);
        ZVG::PutU32(cursor, serial);
        ZVG::PutU16(cursor, subIndex);
    }
    // Checked read; on failure the identifier is null and the reader has failed.
    bool Read(ZVG::CWireReader& reader);

    friend bool operator==(const DeviceID& a, const DeviceID& b) { return Compare(a, b) == 0; }
    friend bool operator!=(const DeviceID& a, const DeviceID& b) { return Compare(a, b) != 0; }
    friend bool operator<(const DeviceID& a, const DeviceID& b) { return Compare(a, b) < 0; }
};

// A port of a device; port 0 addresses the device as a whole. `disabled` marks an endpoint that is
// known but not currently usable; it takes part in neither comparison nor the wire form.
struct Endpoint {
    static constexpr size_t kWireSize = 12;

    DeviceID device;
    uint16_t port = 0;
    uint16_t disabled = 0;

    constexpr Endpoint() = default;
    constexpr Endpoint(const DeviceID& device_, uint16_t port_) : device(device_), port(port_) {}

    // -1, 0 or 1: device order, then port; `disabled` ignored.
    static int Compare(const Endpoint& a, const Endpoint& b);
    // Identifier text without its closing bracket, "|0xPPPP]", then "(Disabled)" when disabled.
    std::string ToString() const;

    void Read(const uint8_t*& cursor)
    {
        device.Read(cursor);
        port = ZVG::GetU16(cursor);
    }
    void Write(uint8_t*& cursor) const
    {
        device.Write(cursor);
        ZVG::PutU16(cursor, port);
    }
    // Checked read; on failure device and port are null and the reader has failed.
    bool Read(ZVG::CWireReader& reader);

    friend bool operator!=(const Endpoint& a, const Endpoint& b) { return a.port != b.port || a.device != b.device; }
    friend bool operator==(const Endpoint& a, const Endpoint& b) { return !(a != b); }
    friend bool operator<(const Endpoint& a, const Endpoint& b) { return Compare(a, b) < 0; }
};

// Parameter identifier. On the wire (where a message carries it): four u16 - input index, the low
// 16 bits of kind, number, item; a read sets the high half of kind to 0.
struct ParameterID {
    static constexpr size_t kWireSize = 8;

    uint32_t kind = 0; // 1, 2 or 4
    uint16_t inputIndex = 0;
    uint16_t number = 0;
    uint16_t item = 0;

    void Read(const uint8_t*& cursor);
    void Write(uint8_t*& cursor) const;
    bool Read(ZVG::CWireReader& reader);

    friend bool operator==(const ParameterID&, const ParameterID&) = default;
};

// Controller identifier: three u16, on the wire in this order.
struct ControllerID {
    static constexpr size_t kWireSize = 6;
    static constexpr size_t kWordCount = 3;

    uint16_t words[kWordCount] = {0, 0, 0};

    void Read(const uint8_t*& cursor);
    void Write(uint8_t*& cursor) const;
    bool Read(ZVG::CWireReader& reader);
    // The form of the assignment and learn messages: the first two words exchanged.
    void ReadExchanged(const uint8_t*& cursor);
    void WriteExchanged(uint8_t*& cursor) const;
    bool ReadExchanged(ZVG::CWireReader& reader);

    friend bool operator==(const ControllerID&, const ControllerID&) = default;
};

// Section identifier: a 64-bit type handled as a low and a high u32, and an index.
struct SectionID {
    static constexpr size_t kWireSize = 10;

    uint64_t type = 0;
    uint16_t index = 0;

    uint32_t TypeLow() const { return uint32_t(type); }
    uint32_t TypeHigh() const { return uint32_t(type >> 32); }
    void SetType(uint32_t low, uint32_t high) { type = (uint64_t(high) << 32) | low; }

    void Read(const uint8_t*& cursor);
    void Write(uint8_t*& cursor) const;
    bool Read(ZVG::CWireReader& reader);

    friend bool operator==(const SectionID&, const SectionID&) = default;
};

// A parameter value: u16, u16, u32, u32, on the wire in field order.
struct Value {
    static constexpr size_t kWireSize = 12;

    uint16_t word0 = 0;
    uint16_t word1 = 0;
    uint32_t dword0 = 0;
    uint32_t dword1 = 0;

    void Read(const uint8_t*& cursor);
    void Write(uint8_t*& cursor) const;
    bool Read(ZVG::CWireReader& reader);

    friend bool operator==(const Value&, const Value&) = default;
};

// A selector value with its text.
struct SelectorItem {
    UTF8String text;
    uint16_t value = 0;
};

} // namespace ZVNS

namespace ZVG {

// Transport address of a device: none, or an Ethernet MAC with a qualifier byte.
class CTransportAddress {
public:
    static constexpr int32_t kTypeNone = 127;
    static constexpr int32_t kTypeEthernet = 7;
    static constexpr size_t kMACSize = 6;
    static constexpr size_t kWireSize = 8;

    constexpr CTransportAddress() = default;
    CTransportAddress(const CTransportAddress&) = default;
    CTransportAddress& operator=(const CTransportAddress&) = default;
    virtual ~CTransportAddress();

    // Sets none: type 127, qualifier 0, MAC zero.
    void Clear();
    // Sets an Ethernet address.
    void SetMAC(const uint8_t* mac, uint8_t qualifier);

    // Copies the six bytes; true only for an Ethernet address.
    bool GetMAC(uint8_t* mac) const;
    // -1, 0 or 1: signed type, then unsigned qualifier, then the MAC bytes, first most significant.
    static int Compare(const CTransportAddress& a, const CTransportAddress& b);
    // The MAC bytes alone, in the same order.
    static int CompareMAC(const CTransportAddress& a, const CTransportAddress& b);
    // "MAC[AA:BB:CC:DD:EE:FF]F:qq" for Ethernet, otherwise "Unknown[type]".
    std::string ToString() const;

    // With fewer than 8 bytes before end: none, false, cursor not moved. Otherwise reads 8 bytes.
    bool Read(const uint8_t*& cursor, const uint8_t* end);
    bool Read(CWireReader& reader);
    // Writes the 8-byte form (the type's low byte).
    void Write(uint8_t*& cursor) const;

    friend bool operator==(const CTransportAddress& a, const CTransportAddress& b) { return Compare(a, b) == 0; }
    friend bool operator!=(const CTransportAddress& a, const CTransportAddress& b) { return Compare(a, b) != 0; }
    friend bool operator<(const CTransportAddress& a, const CTransportAddress& b) { return Compare(a, b) < 0; }

    int32_t type = kTypeNone;
    uint8_t qualifier = 0;
    uint8_t mac[kMACSize] = {0, 0, 0, 0, 0, 0};
};

// Clock identifier: the device that serves the clock, its number and name.
class CClockIDData {
public:
    constexpr CClockIDData() = default;
    CClockIDData(const ZVNS::DeviceID& device_, uint16_t number_, const ZVNS::UTF8String& name_);
    CClockIDData(const CClockIDData&) = default;
    CClockIDData& operator=(const CClockIDData&) = default;
    virtual ~CClockIDData();

    ZVNS::DeviceID device;
    uint16_t number = 0;
    ZVNS::UTF8String name;
};

// Cursor and filter of a device enumeration walk.
class CDeviceDescriptor {
public:
    static constexpr size_t kWireSize = 73;
    static constexpr size_t kFixedWireSize = 64; // before the address
    static constexpr uint32_t kNoMaskTest = 0xFFFFFFFF;
    static constexpr uint16_t kAnyU16 = 0xFFFF;
    static constexpr uint32_t kAnyU32 = 0xFFFFFFFF;

    // Option bits. kOptionAnyScope skips the scope test; the others travel unchanged between a
    // request and its reply.
    static constexpr uint8_t kOptionAnyScope = 0x04;
    static constexpr uint8_t kOption01 = 0x01;
    static constexpr uint8_t kOption02 = 0x02;
    static constexpr uint8_t kOption08 = 0x08;
    static constexpr uint8_t kOption40 = 0x40;

    // The numbers of a filter, in field order.
    struct Numbers {
        uint32_t flagsIncludeA = 0;
        uint32_t flagsExcludeA = 0;
        uint32_t flagsIncludeB = 0;
        uint32_t flagsExcludeB = 0;
        uint32_t flagsIncludeC = 0;
        uint32_t flagsExcludeC = 0;
        uint32_t groupMask = 0;
        uint16_t majorFilter = 0;
        uint16_t minorFilter = 0;
        uint32_t serialMin = 0;
        uint32_t serialMax = 0;
        uint16_t subIndexMin = 0;
        uint16_t subIndexMax = 0;
    };

    // Every number and the options are zero and the address is none until Set, SetFilter or Read.
    CDeviceDescriptor() = default;
    CDeviceDescriptor(const CDeviceDescriptor&) = default;
    CDeviceDescriptor& operator=(const CDeviceDescriptor&) = default;

    // Cursor null, address none; options from the five booleans as bits 0x04, 0x02, 0x01, 0x08
    // and 0x40 in argument order.
    void SetFilter(const ZVNS::DeviceID& scope_, uint32_t flagsIncludeA_, uint32_t flagsExcludeA_,
                   uint32_t flagsIncludeB_, uint32_t flagsExcludeB_, uint32_t flagsIncludeC_,
                   uint32_t flagsExcludeC_, uint32_t groupMask_, uint16_t majorFilter_, uint16_t minorFilter_,
                   uint32_t serialMin_, uint32_t serialMax_, uint16_t subIndexMin_, uint16_t subIndexMax_,
                   bool anyScope, bool option02, bool option01, bool option08, bool option40);
    void SetFilter(const ZVNS::DeviceID& scope_, const Numbers& numbers, bool anyScope, bool option02,
                   bool option01, bool option08, bool option40);
    void Set(const ZVNS::DeviceID& scope_, const ZVNS::DeviceID& cursor_, const Numbers& numbers,
             uint8_t options_, const CTransportAddress& address_);

    Numbers GetNumbers() const;
    void SetNumbers(const Numbers& numbers);
    // Both identifiers null, every number and the options zero, address none.
    void Clear();

    // Writes the 73-byte form; the caller has reserved the space.
    void Write(uint8_t*& cursor) const;
    // Reads the 73-byte form between cursor and end. On a shortfall: false, the record cleared and
    // the cursor not moved.
    bool Read(const uint8_t*& cursor, const uint8_t* end);
    bool Read(CWireReader& reader);

    ZVNS::DeviceID cursor; // last device returned; null = start of the walk
    ZVNS::DeviceID scope;
    uint32_t flagsIncludeA = 0;
    uint32_t flagsExcludeA = 0;
    uint32_t flagsIncludeB = 0;
    uint32_t flagsExcludeB = 0;
    uint32_t flagsIncludeC = 0;
    uint32_t flagsExcludeC = 0;
    uint32_t groupMask = 0;
    uint16_t majorFilter = 0;
    uint16_t minorFilter = 0;
    uint32_t serialMin = 0;
    uint32_t serialMax = 0;
    uint16_t subIndexMin = 0;
    uint16_t subIndexMax = 0;
    uint8_t options = 0;
    CTransportAddress address;
};

// Process-wide null objects, constant-initialised so that they are ready before any other code
// runs (including other static constructors).
extern const ZVNS::DeviceID kNullDeviceID;
extern const ZVNS::UTF8String kEmptyText;
extern const CClockIDData kNullClockID;
// Two addresses of kind none for the network manager's tables where it has no address.
extern const CTransportAddress kNullTransportAddress;
extern const CTransportAddress kNullTransportAddress2;

} // namespace ZVG

namespace ZVNS {
using ZVG::kEmptyText;
using ZVG::kNullDeviceID;
} // namespace ZVNS
