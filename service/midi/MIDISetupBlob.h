#pragma once
// The settings blobs of the MIDI bridge modules, as plain byte codecs: the "Setup" value of a
// MIDI-to-protocol module (controller data and the sub-device's routing), the controller data of
// its controller helper, and the snapshot data a module exchanges with the network.
//
// These bytes come back from the registry and, through snapshot restore, from the network: every
// length inside is checked against the bytes present, and a blob whose lengths do not fit is
// refused whole (nothing of it is applied).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ZUZ {

using MIDIBytes = std::vector<uint8_t>;

constexpr size_t kMIDISetupTagSize = 8;
constexpr uint8_t kMIDI2ZVSetupTag[kMIDISetupTagSize] = {0xF1, 0xF2, 0xF3, 0xF4, 0xA1, 0xC2, 0x00, 0x00};
constexpr uint8_t kControllerDataTag[kMIDISetupTagSize] = {0xFF, 0xFE, 0xFD, 0xFC, 0xAB, 0xCD, 0x00, 0x01};
// A "Setup" value is read up to this size.
constexpr size_t kMIDISetupMaxRead = 2048;
constexpr size_t kLearnedControllerRecordSize = 8;

// One learned controller as stored: key = status byte << 8 | controller number.
struct SLearnedControllerRecord {
    uint16_t key = 0;
    uint16_t value1 = 0;
    uint16_t value2 = 0;
    uint16_t active = 0;
    bool operator==(const SLearnedControllerRecord&) const = default;
};

struct SControllerData {
    std::vector<SLearnedControllerRecord> controllers;
    MIDIBytes deviceSetup; // the "Controllers" sub-device's setup data
    bool operator==(const SControllerData&) const = default;
};

enum class EBlobParse {
    Ok,
    OtherTag,  // not this kind of blob (the caller treats it as its other form, or ignores it)
    Malformed, // the tag matches but a length does not fit the bytes present: refused
};

MIDIBytes BuildControllerData(const SControllerData& data);
EBlobParse ParseControllerData(const uint8_t* bytes, size_t size, SControllerData* out);

// The "Setup" value of a MIDI-to-protocol module.
struct SMIDI2ZVSetup {
    MIDIBytes controllerData; // empty for virtual modules
    MIDIBytes deviceSetup;
    bool operator==(const SMIDI2ZVSetup&) const = default;
};

MIDIBytes BuildMIDI2ZVSetup(const SMIDI2ZVSetup& setup);
// OtherTag: the value is not tagged (7 bytes or fewer, or another start) and is meant to be
// taken whole as the sub-device's setup data.
EBlobParse ParseMIDI2ZVSetup(const uint8_t* bytes, size_t size, SMIDI2ZVSetup* out);

// Snapshot data of a MIDI-to-protocol module: {tag; u32 n; n bytes of controller data}.
MIDIBytes BuildMIDI2ZVSnapshot(const MIDIBytes& controllerData);
EBlobParse ParseMIDI2ZVSnapshot(const uint8_t* bytes, size_t size, MIDIBytes* controllerData);

// The piece of `size` bytes a collect request at `offset` for at most `maximum` bytes gets (never
// more than `chunkLimit`): its length, the offset after it and whether it reaches the end. Nothing
// is left at or past the end, or without room.
struct SSnapshotPiece {
    size_t length = 0;
    uint32_t next = 0;
    bool last = false;
};
SSnapshotPiece SnapshotPiece(size_t size, uint32_t offset, size_t maximum, size_t chunkLimit);

// The largest controller data: 65535 learned controllers and the routing of as many outputs
// (19-byte records, at most 65535 of them), with the snapshot's own head.
constexpr size_t kMaxMIDI2ZVSnapshotSize =
    kMIDISetupTagSize + 4 + kMIDISetupTagSize + 2 + 0xFFFF * kLearnedControllerRecordSize + 3 + 4 + 0xFFFF * 19;

// The pieces of a snapshot restore as they arrive, gathered in a buffer that grows by 1024 bytes.
// A piece must continue what is gathered (offset 0 starts anew); one that does not, or that would
// pass kMaxMIDI2ZVSnapshotSize, refuses the whole restore.
class CMIDISnapshotGather {
public:
    static constexpr size_t kGrowth = 1024;
    enum class EPiece { More, Complete, Refused };

    EPiece Add(uint32_t offset, const uint8_t* data, size_t length, bool last);
    const MIDIBytes& Bytes() const { return m_bytes; }
    void Clear();

private:
    MIDIBytes m_bytes;
    bool m_refused = false;
};

} // namespace ZUZ
