#pragma once
// Writes application frames (family 0x37 records) straight into their wire buffer: no frame or
// message objects in between, and the same bytes as a CPacket built and serialised with the same
// header, lists, extension and records. The buffer is the sender's reusable one when it is free,
// so a sender whose frames are consumed before the next is written allocates nothing per frame.
//
//     CEventFrameWriter writer(reusable);
//     if (writer.Begin(header) == kPacketOK)
//         if (uint8_t* payload = writer.AddEvent(number, size)) { ... fill size bytes ... }
//     CRefCountedBuffer* frame = writer.Finish();
//
// A frame gathered from message objects goes out the same way (WriteFrame) when every message in
// it is an event: its header and lists, then each record's bytes, with no virtual call per record,
// then the records the frame holds as bytes.
//
// A writer belongs to one thread at a time, like its reusable buffer.
#include <cstdint>

#include "protocol/wire/Packet.h"
#include "protocol/wire/ValueTypes.h"

namespace ZVG {

// Everything before the records of an application frame. The lists are written in this order;
// the extension block is written when the flags carry both 0x0400 and 0x0020.
struct SEventFrameHeader {
    uint16_t flags = 0;
    uint32_t tag = 0;
    ZVNS::Endpoint source;
    const ZVNS::Endpoint* recordingDestinations = nullptr;
    uint16_t recordingCount = 0;
    const ZVNS::Endpoint* destinations = nullptr;
    uint16_t destinationCount = 0;
    uint8_t extensionBits = 0;
    uint32_t extensionValue = 0;
    uint64_t timestamp = 0;
};

class CEventFrameWriter {
public:
    explicit CEventFrameWriter(CReusableFrameBuffer& reusable_) : reusable(reusable_) {}
    ~CEventFrameWriter() { Abandon(); }
    CEventFrameWriter(const CEventFrameWriter&) = delete;
    CEventFrameWriter& operator=(const CEventFrameWriter&) = delete;

    // Starts a frame (dropping an unfinished one) and writes its header. kPacketNotInitialised for
    // flags 0; kPacketNoDestinationLists for lists given with flags that carry none (no 0x0200,
    // 0x0010 set, or an addressing mode other than 4); kPacketTooLarge when the header would bring
    // the frame to 1420 bytes, or memory runs out. On any of these no frame is begun.
    EPacketResult Begin(const SEventFrameHeader& header);
    // Appends one record of `payloadSize` zeroed bytes (1 to the record's limit) with the number
    // byte; answers where the payload goes, for the caller to fill. Null (nothing appended) when
    // no frame is begun, the size is out of range, or the frame would reach 1420 bytes.
    uint8_t* AddEvent(uint8_t number, uint32_t payloadSize);
    // The frame with one reference for the caller; the writer is then free for the next frame.
    // Null when no frame is begun or memory runs out.
    CRefCountedBuffer* Finish();
    // Drops the frame being written.
    void Abandon();

    // The frame's wire form (the bytes CPacket::Serialize gives) in `written`, with one reference for
    // the caller, written from the frame's fields and its events' payloads. Drops an unfinished
    // frame first. kPacketNotEventFrame (no frame) when a message is not an event;
    // kPacketNotInitialised for flags 0; kPacketTooLarge when the frame would reach 1420 bytes
    // or memory runs out.
    EPacketResult WriteFrame(const CPacket& frame, CRefCountedBuffer*& written);

    bool IsWriting() const { return out != nullptr; }
    uint32_t GetSize() const { return size; }
    uint16_t GetRecordCount() const { return records; }

private:
    // The header with `listed` entries written by writeLists (nothing when lists is false), of
    // `headerSize` bytes (0: measured here).
    template <class WriteLists>
    EPacketResult BeginHeader(uint16_t flags, uint32_t tag, const ZVNS::Endpoint& source, bool lists, uint32_t listed,
                    WriteLists writeLists, uint8_t extensionBits, uint32_t extensionValue, uint64_t timestamp,
                    uint32_t headerSize);
    // Room for one record of the code and payload size: where the payload goes (padding zeroed).
    uint8_t* AddRecord(uint32_t code, uint32_t payloadSize);

    CReusableFrameBuffer& reusable;
    CRefPtr<CRefCountedBuffer> kept; // the reusable buffer, when it was free at Begin
    uint8_t* out = nullptr;            // kept's bytes or scratch while a frame is being written
    uint32_t size = 0;
    uint32_t countOffset = 0; // where the record count goes
    uint16_t records = 0;
    alignas(8) uint8_t scratch[kMaxPacketSize];
};

} // namespace ZVG
