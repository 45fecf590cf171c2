#pragma once
// Protocol frames: the reference-counted byte buffer they travel in, and the frame in memory
// (header, addressing and extension blocks, messages) with its wire form.
//
// Wire layout (little-endian, the frame starts 4-byte aligned):
//   u16 0x0100, u16 flags
//   [flags 0x0100] u32 tag
//   [flags 0x0200] 12-byte source endpoint; unless 0x0010: u16 R, R x 12-byte recording
//                  destinations, u16 D, D x 12-byte destinations; then zero padding to 4
//   [flags 0x0400 and 0x0020] byte extensionBits, byte 0, u16 0, [bit 0x01] u32 value,
//                  [bit 0x02] u64 timestamp
//   u16 message count N, u16 0
//   N messages, each padded with zeros to a multiple of 4
// A frame stays below 1420 bytes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "protocol/wire/Message.h"
#include "protocol/wire/ValueTypes.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/runtime/ZVList.h"

namespace ZVG {

constexpr uint16_t kPacketHeaderWord = 0x0100;
constexpr uint32_t kPacketHeaderSize = 4;
constexpr uint32_t kMaxPacketSize = 1420; // every frame stays below this
constexpr uint32_t kPacketEndpointWireSize = 12;
constexpr uint32_t kPacketMessageCountSize = 4; // count word and reserved word

// Frame flags. The high byte is the family byte of the frame's messages; its low three bits are
// the block bits 0x0100, 0x0200 and 0x0400 below.
constexpr uint16_t kPacketFlagTag = 0x0100;        // a u32 tag follows the header
constexpr uint16_t kPacketFlagAddressing = 0x0200; // an addressing block follows
constexpr uint16_t kPacketFlagExtension = 0x0400;  // the family carries an extension block ...
constexpr uint16_t kPacketFlagExtensionSet = 0x0020; // ... and this frame has one
constexpr uint16_t kPacketFlagSourceOnly = 0x0010; // addressing block holds only the source
constexpr uint16_t kPacketAddressingModeMask = 0x000C;
constexpr uint16_t kPacketAddressingMode4 = 0x0004; // the only mode with destination lists

// Extension bits.
constexpr uint8_t kPacketExtensionValue = 0x01;
constexpr uint8_t kPacketExtensionTimestamp = 0x02;
constexpr uint8_t kPacketExtensionFlag = 0x80; // carried for the applications, no field of its own

// Results of the frame operations and of the event-frame writer (values as stored in the logs).
enum class [[nodiscard]] EPacketResult : int {
    kPacketOK = 0,
    kPacketNotInitialised = 2,     // flags are 0
    kPacketNoDestinationLists = 5, // the frame kind has no destination lists
    kPacketNotEventFrame = 6,      // the event-frame writer met a message other than an event
    kPacketTooLarge = 255,         // the frame would reach 1420 bytes, or the list is full
};
using enum EPacketResult;

// The bytes of one frame, shared by reference count between links, queues and transports. The
// count is atomic; the bytes are not changed while anyone but their writer holds the buffer (a
// CReusableFrameBuffer writes a buffer again only once every other holder has released it).
// Buffers live on the heap and end through Release (or Destroy for a never-shared buffer).
class CRefCountedBuffer {
public:
    // Count 1, size 0, no data.
    CRefCountedBuffer() = default;
    CRefCountedBuffer(const CRefCountedBuffer&) = delete;
    CRefCountedBuffer& operator=(const CRefCountedBuffer&) = delete;

    // A buffer of `size` uninitialised bytes made with a single allocation; null when memory runs
    // out. Size 0 gives an empty buffer.
    static CRefCountedBuffer* Create(uint32_t size);
    // A new buffer (count 1) holding a copy of the source's bytes; null when memory runs out.
    static CRefCountedBuffer* Clone(const CRefCountedBuffer* source);

    // Replaces the data with `size` uninitialised bytes. Size 0, or no memory: false, empty.
    bool Allocate(uint32_t size);
    // The same, then copies the bytes.
    bool Assign(uint32_t size, const void* bytes);

    // Counts one more holder; answers the new count.
    uint32_t AddRef() { return refcount.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Counts one holder less; at zero frees the buffer. Answers the remaining count.
    uint32_t Release()
    {
        const uint32_t left = refcount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            Destroy();
        return left;
    }
    // Frees the buffer whatever its count (only for a buffer that was never shared).
    void Destroy();
    // AddRef for the one holder of a buffer that IsShared answered false for: no other holder can
    // change the count meanwhile, so a plain store does what the locked increment would.
    void AddSecondHolder() { refcount.store(2, std::memory_order_relaxed); }
    // True while another holder than the caller has a reference. Acquire: once it answers false,
    // everything the other holders did with the bytes happened before.
    bool IsShared() const { return refcount.load(std::memory_order_acquire) != 1; }
    // Sets the size of a buffer made by Create to n bytes, up to the size it was made with; false
    // (unchanged) above that. Only for the buffer's one holder.
    bool SetSize(uint32_t n)
    {
        if (!inlineData || n > capacity)
            return false;
        size = n;
        return true;
    }

    uint8_t* GetData() { return data; }
    const uint8_t* GetData() const { return data; }
    uint32_t GetSize() const { return size; }
    uint32_t GetRefCount() const { return refcount.load(std::memory_order_relaxed); }

    // A buffer sits in at most one ZVList at a time (link queues).
    ZVListLinks<CRefCountedBuffer> links;

private:
    ~CRefCountedBuffer();
    void FreeData();

    std::atomic<uint32_t> refcount{1};
    uint32_t size = 0;
    uint32_t capacity = 0; // bytes made by Create
    uint8_t* data = nullptr;
    bool inlineData = false; // data sits in the same allocation as the buffer
};

// One frame buffer kept by a sender for the frames it writes one after another: the frame's bytes
// go straight into it when every receiver of the previous frame has released it, so a sender whose
// frames are consumed before the next one is written allocates nothing per frame. While it is still
// held elsewhere a frame gets a new buffer of its exact size, so at most one buffer of the largest
// frame size stays with each sender. Belongs to one thread at a time.
class CReusableFrameBuffer {
public:
    CReusableFrameBuffer() = default;
    CReusableFrameBuffer(const CReusableFrameBuffer&) = delete;
    CReusableFrameBuffer& operator=(const CReusableFrameBuffer&) = delete;
    ~CReusableFrameBuffer() = default;

    // A buffer of n uninitialised bytes (1 to kMaxPacketSize) with one reference for the caller,
    // who fills it before handing it on. Null for a size out of range or when memory runs out.
    CRefCountedBuffer* Take(uint32_t n);
    // The kept buffer at kMaxPacketSize bytes with one reference for the caller when no one else
    // holds it (made on first use); null while it is still held elsewhere or memory runs out. The
    // caller sets the size it wrote.
    CRefCountedBuffer* TakeKept()
    {
        // In line: the usual frame finds the kept buffer free.
        if (held && !held->IsShared()) [[likely]] {
            held->SetSize(kMaxPacketSize);
            held->AddSecondHolder(); // the caller's
            lastReused = true;
            return held.Get();
        }
        return TakeKeptFirstOrHeld();
    }
    // True when the last Take or TakeKept answered the kept buffer.
    bool LastWasReused() const { return lastReused; }

private:
    CRefCountedBuffer* TakeKeptFirstOrHeld();

    CRefPtr<CRefCountedBuffer> held;
    bool lastReused = false;
};

// Destination list of a frame: a fixed capacity set by Reserve, entries only appended. The list of
// a received frame refers to the wire entries of the attached buffer instead of copying them.
// A few entries are kept inside the list, so a frame to a handful of destinations allocates
// nothing for them.
class CEndpointList {
public:
    static constexpr uint16_t kInlineEntries = 4;

    CEndpointList() = default;
    CEndpointList(const CEndpointList& other) { *this = other; }
    ~CEndpointList()
    {
        if (!IsInline())
            delete[] entries;
    }

    // Drops the entries; n = 0 leaves the list empty. False (and empty) when memory runs out.
    // Up to kInlineEntries nothing is made or allocated: Add makes each entry in place.
    bool Reserve(uint16_t n)
    {
        Free();
        if (n > kInlineEntries)
            return ReserveOnHeap(n);
        entries = n ? InlineEntries() : nullptr;
        capacity = n;
        return true;
    }
    // Reserve for n up to kInlineEntries: no allocation, no entry made.
    void ReserveInline(uint16_t n)
    {
        if (!IsInline() && entries)
            delete[] entries;
        entries = n ? InlineEntries() : nullptr;
        wire = nullptr;
        capacity = n;
        count = 0;
    }
    // False when the list is full.
    bool Add(const ZVNS::Endpoint& endpoint)
    {
        if (wire || count >= capacity)
            return false;
        new (entries + count) ZVNS::Endpoint(endpoint);
        ++count;
        return true;
    }
    // Entry i; the null endpoint when i is not below the capacity (or is a reserved entry not
    // yet added).
    ZVNS::Endpoint GetAt(uint32_t i) const;
    // Scans the first capacity entries for the device; index of the first match.
    bool FindDevice(const ZVNS::DeviceID& device, uint16_t& index) const;
    // Reserves the other's capacity and copies its entries (an empty list when memory runs out).
    CEndpointList& operator=(const CEndpointList& other);

    uint16_t GetCount() const { return count; }
    uint16_t GetCapacity() const { return capacity; }
    void Free()
    {
        if (!IsInline())
            delete[] entries;
        entries = nullptr;
        wire = nullptr;
        capacity = 0;
        count = 0;
    }

    // Refers to `n` wire entries (12 bytes each) that stay valid while the list uses them.
    void AttachWire(const uint8_t* p, uint16_t n)
    {
        if (entries || wire)
            Free();
        if (n == 0 || !p)
            return;
        wire = p;
        capacity = n;
        count = n;
    }
    // Writes the count entries in wire form; answers the position after them.
    uint8_t* Write(uint8_t* cursor) const
    {
        // Inline: a frame writes two lists, usually an empty one and a short one.
        if (wire)
            return WriteWire(cursor);
        for (uint16_t i = 0; i < count; ++i)
            entries[i].Write(cursor);
        return cursor;
    }

private:
    ZVNS::Endpoint* entries = nullptr; // in inlineStorage or a heap array
    const uint8_t* wire = nullptr;
    uint16_t capacity = 0;
    uint16_t count = 0;
    // Raw storage: a frame's lists cost nothing to construct; Reserve makes the entries it uses.
    alignas(ZVNS::Endpoint) unsigned char inlineStorage[kInlineEntries * sizeof(ZVNS::Endpoint)];

    bool IsInline() const { return static_cast<const void*>(entries) == static_cast<const void*>(inlineStorage); }
    ZVNS::Endpoint* InlineEntries() { return std::launder(reinterpret_cast<ZVNS::Endpoint*>(inlineStorage)); }
    bool ReserveOnHeap(uint16_t n);
    uint8_t* WriteWire(uint8_t* cursor) const;
};

class CPacketIterator;

// A protocol frame in memory. Built by the Build... functions (one per message kind that a
// program sends), serialised once into a buffer; on the receiving side attached to a buffer by
// ParseHeader and decoded by ParseMessages or walked by CPacketIterator. A frame belongs to one
// thread at a time.
class CPacket {
public:
    CPacket() = default;
    ~CPacket()
    {
        if (!messages.IsEmpty())
            DeleteMessages();
    }
    CPacket(const CPacket&) = delete;
    CPacket& operator=(const CPacket&) = delete;

    // Flags, tag, extension and header message count 0; frees both lists, deletes the messages,
    // releases the attached buffer. The source endpoint stays. Costs a few compares on a frame
    // that holds nothing.
    void Reset()
    {
        if ((flags | tag | messageCount | extensionBits | extensionValue | timestamp) != 0 || buffer ||
            !messages.IsEmpty() || destinations.GetCapacity() || recordingDestinations.GetCapacity())
            ResetHeld();
    }
    // Deletes every message and drops the held records (count 0); the header, both lists and the
    // source stay, so a sender that keeps one frame for the same destinations sets them up once.
    void ClearMessages()
    {
        if (!messages.IsEmpty())
            DeleteMessages();
        heldSize = 0;
        heldCount = 0;
        messageCount = 0;
        MarkChanged();
    }

    // Appends the message; the frame owns it only when the answer is kPacketOK. kPacketTooLarge
    // when the frame would reach 1420 bytes (with every reserved destination counted).
    EPacketResult AddMessage(CZVMessage_Generic* message);

    // Appends one record kept as its wire bytes rather than as a message object: `paddedSize`
    // bytes (a multiple of 4, the record's padding included) that the caller writes in full.
    // Answers where they go; null (nothing appended) when the flags are 0, the size is 0 or not a
    // multiple of 4, the frame would reach 1420 bytes (as for AddMessage), or memory runs out.
    // A frame that sends many records in turn keeps their storage across Reset, so gathering
    // allocates once per frame object, not per record. Held records go on the wire after the
    // message objects: a frame is meant to hold one kind or the other.
    uint8_t* AddHeldRecord(uint32_t paddedSize)
    {
        // In line, the usual record: one more behind records of a frame whose header size is known.
        if (heldRecords && !sizeDirty && messages.IsEmpty() && flags != 0 && paddedSize != 0 &&
            paddedSize % 4 == 0 && uint64_t(cachedSize) + heldSize + paddedSize < kMaxPacketSize) [[likely]]
            return TakeHeldRecordSpace(paddedSize);
        return AddHeldRecordMeasured(paddedSize);
    }
    const uint8_t* GetHeldRecords() const { return heldRecords.get(); }
    uint32_t GetHeldSize() const { return heldSize; }
    uint16_t GetHeldCount() const { return heldCount; }

    // Reserve the destination lists (dropping earlier entries); kPacketTooLarge when 12 bytes per
    // entry would bring the frame to 1420 bytes; needs flags with 0x0200, without 0x0010, in
    // addressing mode 4.
    EPacketResult ReserveDestinations(uint32_t n) { return ReserveList(destinations, n); }
    EPacketResult ReserveRecordingDestinations(uint32_t n) { return ReserveList(recordingDestinations, n); }
    // Append to the reserved list; kPacketTooLarge when it is full.
    EPacketResult AddDestination(const ZVNS::Endpoint& endpoint)
    {
        if (!destinations.Add(endpoint))
            return kPacketTooLarge;
        MarkChanged();
        return kPacketOK;
    }
    EPacketResult AddRecordingDestination(const ZVNS::Endpoint& endpoint);
    // Reserves one destination and adds {device, port 0} (or the given endpoint).
    EPacketResult AddDestinationDevice(const ZVNS::DeviceID& device);
    EPacketResult AddDestinationDevice(const ZVNS::Endpoint& endpoint);

    // Set flag 0x0020 and the extension bit; the family's builder sets 0x0400.
    EPacketResult SetExtensionValue(uint32_t value);
    EPacketResult SetExtensionTimestamp(uint64_t value);
    EPacketResult SetExtensionFlag();

    // Serialised size. The header part is computed once per change of the flags, the extension or
    // a list's reservation; the messages are measured on every call, so a message filled in after
    // it was appended is counted.
    uint32_t GetSize() const { return MeasureMessages(GetHeaderSize()); }
    // Bytes before the message area (computed once per change of the flags, the extension or a
    // list's reservation).
    uint32_t GetHeaderSize() const { return GetReservedHeaderSize() - GetUnfilledDestinationBytes(); }
    // A new buffer of exactly GetSize() bytes holding the wire form, with one reference for the
    // caller; null when memory runs out.
    CRefCountedBuffer* Serialize() const;
    // The same bytes in a buffer taken from the sender's reusable one.
    CRefCountedBuffer* Serialize(CReusableFrameBuffer& reusable) const;
    // The wire form up to the messages (GetHeaderSize() bytes, the message count word included)
    // written at `start`; answers where the messages go.
    uint8_t* WriteHeader(uint8_t* start) const;

    // Resets the frame and attaches the buffer, taking over the caller's reference (released by
    // the frame whether or not the parse succeeds). Reads the header and blocks; every field is
    // checked against the buffer. False (frame reset) on any shortfall.
    bool ParseHeader(CRefCountedBuffer* received);
    // For routing without a parse: true when the bytes hold a directed frame with exactly one
    // destination, no recording destinations and no extension block, whose header ParseHeader
    // would accept; gives its tag (0 without one) and destination. False says nothing about the
    // frame's validity, only that it needs ParseHeader.
    static bool PeekSingleDestination(const uint8_t* bytes, uint32_t size, uint32_t& tag, ZVNS::Endpoint& destination);
    // Decodes the message area into message objects through the message factory, stepping by
    // each message's declared length rounded up to 4. False at the first message that is cut
    // short, unlisted or malformed (messages decoded before it stay on the list).
    bool ParseMessages();

    // The frame's bytes with one reference for the caller: a copy of a received buffer, otherwise
    // the frame serialised once (the frame keeps the buffer until it changes).
    CRefCountedBuffer* GetBuffer();

    // Header and blocks.
    uint16_t GetFlags() const { return flags; }
    void SetFlags(uint16_t value)
    {
        flags = value;
        MarkSizeChanged();
    }
    uint8_t GetFamily() const { return uint8_t(flags >> 8); }
    uint32_t GetTag() const { return tag; }
    void SetTag(uint32_t value)
    {
        tag = value;
        MarkChanged();
    }
    const ZVNS::Endpoint& GetSource() const { return source; }
    void SetSource(const ZVNS::Endpoint& endpoint)
    {
        source = endpoint;
        MarkChanged();
    }
    void SetSourceDevice(const ZVNS::DeviceID& device) { SetSource(ZVNS::Endpoint(device, 0)); }
    const CEndpointList& GetDestinations() const { return destinations; }
    const CEndpointList& GetRecordingDestinations() const { return recordingDestinations; }
    uint8_t GetExtensionBits() const { return extensionBits; }
    uint32_t GetExtensionValue() const { return extensionValue; }
    uint64_t GetTimestamp() const { return timestamp; }

    // The header's message count (read from the wire, or counted by AddMessage).
    uint16_t GetMessageCount() const { return messageCount; }
    const CMessageList& GetMessages() const { return messages; }
    CZVMessage_Generic* GetFirstMessage() const { return messages.GetFirst(); }

    CRefCountedBuffer* GetAttachedBuffer() const { return buffer.Get(); }
    const uint8_t* GetMessageCursor() const { return messageCursor; }

    // Builder steps: the fixed flags and the tag, then the message appended or deleted.
    void SetUp(uint16_t flags_, uint32_t tag_ = 0)
    {
        SetFlags(flags_);
        SetTag(tag_);
    }
    // Appends a newly built message; destroys it and answers null when it is null or refused.
    template <class M>
    M* AddBuiltMessage(M* message)
    {
        if (!message)
            return nullptr;
        if (AddMessage(message) != kPacketOK) {
            DestroyMessage(message);
            return nullptr;
        }
        return message;
    }

    // Bytes inside the frame where one message lives without a heap allocation (the first that
    // fits: a one-event frame allocates nothing beyond its buffer).
    static constexpr size_t kInlineMessageSize = 112;

    // A new message for this frame, made in the frame's own storage when that is free and the
    // class fits, otherwise on the heap; null when memory runs out. Hand it to AddBuiltMessage
    // (or DestroyMessage); never delete it directly.
    template <class M, class... Args>
    M* NewMessage(Args&&... args)
    {
        if constexpr (sizeof(M) <= kInlineMessageSize && alignof(M) <= alignof(std::max_align_t)) {
            if (!inlineMessageInUse) {
                M* m = new (inlineMessage) M(std::forward<Args>(args)...);
                inlineMessageInUse = true;
                return m;
            }
        }
        return new (std::nothrow) M(std::forward<Args>(args)...);
    }
    // Ends a message made by NewMessage or on the heap that the frame does not hold.
    void DestroyMessage(CZVMessage_Generic* message)
    {
        if (!message)
            return;
        if (IsInlineMessage(message)) {
            message->~CZVMessage_Generic();
            inlineMessageInUse = false;
        } else {
            delete message;
        }
    }
    // True when the message lives in the frame's own storage.
    bool IsInlineMessage(const CZVMessage_Generic* message) const
    {
        const auto p = reinterpret_cast<uintptr_t>(message);
        const auto start = reinterpret_cast<uintptr_t>(inlineMessage);
        return p >= start && p < start + kInlineMessageSize;
    }

    // Message builders, one per message kind a program sends: BuildSM_..., BuildLM_..., ...
    // Each is a member function that sets this frame up (flags, tag, source, destination),
    // creates the message and appends it with AddBuiltMessage, answering the message or null.
    // Return types may be named with `class X*` before the family header is included.
#include "protocol/wire/PacketBuildersSM.inc"
#include "protocol/wire/PacketBuildersOther.inc"

private:
    friend class CPacketIterator;

    void ResetHeld();
    uint8_t* AddHeldRecordMeasured(uint32_t paddedSize);
    // The next record's place behind the held ones, once its room is known to be there.
    uint8_t* TakeHeldRecordSpace(uint32_t paddedSize)
    {
        uint8_t* p = heldRecords.get() + heldSize;
        heldSize += paddedSize;
        ++heldCount;
        ++messageCount;
        MarkChanged();
        return p;
    }
    // Bytes before the message area with every reserved destination counted: it changes only with
    // the flags, the extension or a reservation, so adding a destination keeps it.
    uint32_t GetReservedHeaderSize() const
    {
        if (sizeDirty) {
            cachedSize = ComputeReservedHeaderSize();
            sizeDirty = 0;
        }
        return cachedSize;
    }
    uint32_t ComputeReservedHeaderSize() const;
    uint32_t GetUnfilledDestinationBytes() const;
    // The size with every reserved but unfilled destination counted, for the 1420-byte bound.
    uint32_t GetReservedSize() const { return MeasureMessages(GetReservedHeaderSize()); }
    // `headerBytes` plus every message padded to 4, then the held records.
    uint32_t MeasureMessages(uint32_t headerBytes) const
    {
        for (CZVMessage_Generic* m = messages.GetFirst(); m; m = CMessageList::Next(m))
            headerBytes = RoundUp4(headerBytes + m->GetSize());
        return headerBytes + heldSize;
    }
    // Writes the wire form into n bytes (GetSize()); false when a message wrote another size.
    bool WriteTo(uint8_t* start, uint32_t n) const;
    // AddMessage for a message whose size the caller knows.
    EPacketResult AppendMessage(CZVMessage_Generic* message, uint32_t messageSize);
    void DeleteMessages();
    EPacketResult ReserveList(CEndpointList& list, uint32_t n)
    {
        // The usual frame reserves a short list before it holds any record: both lists inline
        // keep the header far below the bound, so neither the size nor the messages need measuring.
        if (n <= CEndpointList::kInlineEntries && messageCount == 0 &&
            destinations.GetCapacity() <= CEndpointList::kInlineEntries &&
            recordingDestinations.GetCapacity() <= CEndpointList::kInlineEntries &&
            (flags & (kPacketFlagAddressing | kPacketFlagSourceOnly | kPacketAddressingModeMask)) ==
                (kPacketFlagAddressing | kPacketAddressingMode4)) {
            const uint32_t oldCapacity = list.GetCapacity();
            list.ReserveInline(uint16_t(n));
            if (!sizeDirty)
                cachedSize = cachedSize - kPacketEndpointWireSize * oldCapacity + kPacketEndpointWireSize * n;
            MarkChanged();
            return kPacketOK;
        }
        return ReserveListMeasured(list, n);
    }
    EPacketResult ReserveListMeasured(CEndpointList& list, uint32_t n);
    void MarkChanged()
    {
        // A buffer that GetBuffer serialised no longer shows the frame.
        if (bufferIsOwnSerialisation)
            ReleaseBuffer();
    }
    void MarkSizeChanged()
    {
        sizeDirty = 1;
        MarkChanged();
    }
    void ReleaseBuffer()
    {
        buffer.Reset();
        messageCursor = nullptr;
        bufferIsOwnSerialisation = false;
    }

    CMessageList messages;
    std::unique_ptr<uint8_t[]> heldRecords; // kMaxPacketSize bytes once a record was held
    uint32_t heldSize = 0;
    uint16_t heldCount = 0;
    CEndpointList destinations;
    CEndpointList recordingDestinations;
    ZVNS::Endpoint source;
    uint64_t timestamp = 0;
    uint32_t extensionValue = 0;
    CRefPtr<CRefCountedBuffer> buffer;
    const uint8_t* messageCursor = nullptr;
    mutable uint32_t cachedSize = 0; // GetReservedHeaderSize, valid while sizeDirty is 0
    uint32_t tag = 0;
    uint16_t flags = 0;
    uint16_t messageCount = 0;
    uint8_t extensionBits = 0;
    mutable uint8_t sizeDirty = 1;
    bool bufferIsOwnSerialisation = false; // attached by GetBuffer, not received
    bool inlineMessageInUse = false;
    alignas(std::max_align_t) unsigned char inlineMessage[kInlineMessageSize];
};

// Walks a parsed frame without decoding it:
//
//     for (CPacketIterator it(frame); it.IsValid(); it.Advance()) { ... it.GetCode() ... }
//
// The walk ends early when a message is cut short (IsTruncated then answers true).
class CPacketIterator {
public:
    explicit CPacketIterator(const CPacket& frame);

    // Moves to the message at the next position unless the walk has ended.
    void Next();
    // Counts the current message as handled and moves on.
    void Advance()
    {
        ++index;
        Next();
    }

    bool IsValid() const { return current != nullptr && index < frame.messageCount; }
    bool IsTruncated() const { return truncated; }
    uint32_t GetCode() const { return code; }
    uint16_t GetLength() const { return length; }
    const uint8_t* GetMessage() const { return current; }
    uint16_t GetIndex() const { return index; }

    // Decodes the current message into an object the caller has made, reading no further than
    // the message's declared length.
    bool ReadMessage(ZVNS::ISerializable& message) const;

private:
    const CPacket& frame;
    uint32_t code = 0;
    const uint8_t* current = nullptr;
    uint16_t length = 0;
    const uint8_t* next = nullptr;
    const uint8_t* end = nullptr;
    uint16_t index = 0;
    bool truncated = false;
};

} // namespace ZVG
