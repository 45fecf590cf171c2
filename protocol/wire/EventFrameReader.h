#pragma once
// Reads received application frames (every record of family 0x37) straight from their bytes: no
// frame or message objects, no factory, no reference count, nothing allocated. It accepts and
// refuses exactly what CPacket::ParseHeader followed by ParseMessages accepts and refuses for such
// a frame; a frame that holds any other record before the first fault is left to that general
// parse (kEventFrameOther).
//
//     CEventFrameReader reader;
//     if (reader.Parse(bytes, size) == kEventFrameOK)
//         for (SEventRecord r; reader.Next(r);) { ... r.payload, r.payloadLength ... }
//
// The reader refers into the bytes it parsed; they must stay unchanged while it is used.
#include <cstdint>

#include "protocol/wire/ValueTypes.h"

namespace ZVG {

// Results of CEventFrameReader::Parse.
constexpr int kEventFrameOK = 0;
constexpr int kEventFrameMalformed = 1; // the general parse refuses it too
constexpr int kEventFrameOther = 2;     // a well-formed start with a record of another family

// One record of an application frame: its message code (family 0x37 and the number byte), its
// declared length and the payload inside the frame's bytes.
struct SEventRecord {
    uint32_t code = 0;
    uint16_t length = 0;
    uint16_t payloadLength = 0;
    const uint8_t* payload = nullptr;

    uint8_t GetNumber() const { return uint8_t(code); }
};

class CEventFrameReader {
public:
    // Checks the whole frame: header, blocks and every record (each declared length within the
    // bytes left, each payload within its record). Answers kEventFrameOK, kEventFrameMalformed or
    // kEventFrameOther; the getters are valid only after kEventFrameOK.
    int Parse(const uint8_t* bytes, uint32_t size);

    uint16_t GetFlags() const { return flags; }
    uint32_t GetTag() const { return tag; }
    // The null endpoint when the frame has no addressing block.
    const ZVNS::Endpoint& GetSource() const { return source; }
    uint16_t GetDestinationCount() const { return destinationCount; }
    uint16_t GetRecordingCount() const { return recordingCount; }
    // Entry i (below its list's count) decoded from the wire.
    ZVNS::Endpoint GetDestination(uint16_t i) const { return EntryAt(destinations, i); }
    ZVNS::Endpoint GetRecordingDestination(uint16_t i) const { return EntryAt(recording, i); }
    uint8_t GetExtensionBits() const { return extensionBits; }
    uint32_t GetExtensionValue() const { return extensionValue; }
    uint64_t GetTimestamp() const { return timestamp; }
    uint16_t GetRecordCount() const { return recordCount; }

    // The records in order, from the first after a successful Parse; false after the last.
    bool Next(SEventRecord& record);

private:
    static ZVNS::Endpoint EntryAt(const uint8_t* list, uint16_t i);

    const uint8_t* destinations = nullptr;
    const uint8_t* recording = nullptr;
    const uint8_t* records = nullptr; // the record Next answers next
    const uint8_t* end = nullptr;
    ZVNS::Endpoint source;
    uint64_t timestamp = 0;
    uint32_t tag = 0;
    uint32_t extensionValue = 0;
    uint16_t flags = 0;
    uint16_t destinationCount = 0;
    uint16_t recordingCount = 0;
    uint16_t recordCount = 0;
    uint16_t recordsLeft = 0;
    uint8_t extensionBits = 0;
};

} // namespace ZVG
