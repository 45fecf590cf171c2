/*
 * Holds the frame machinery of the wire layer: reference-counted byte buffers, a reusable buffer
 * for outgoing frames, endpoint lists that either own their entries or view them in a received
 * buffer, and CPacket with its iterator. An outgoing frame is built by setting flags, reserving
 * and adding destinations, extension fields, messages and raw held records, and each addition is
 * checked against kMaxPacketSize. Serialize writes the header, each message padded to 4 bytes and
 * the held records into one buffer, and it fails when the written length differs from GetSize. For
 * a received frame, ParseHeader attaches the buffer, decodes the header and leaves messageCursor
 * at the first message. ParseMessages then builds message objects, or CPacketIterator walks the
 * raw messages without building them.
 */
#include "protocol/wire/Packet.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "protocol/wire/MessageFactory.h"
#include "protocol/wire/MessagesAPP.h"

namespace ZVG {

// ---------------------------------------------------------------------------------------------
// CRefCountedBuffer

CRefCountedBuffer* CRefCountedBuffer::Create(uint32_t n)
{
    // One allocation for the buffer and its bytes: serialising a frame allocates once.
    void* memory = ::operator new(sizeof(CRefCountedBuffer) + n, std::nothrow);
    // Out of memory gives null; nothing has been constructed yet.
    if (!memory)
        return nullptr;
    CRefCountedBuffer* b = new (memory) CRefCountedBuffer();
    if (n) {
        // The bytes start just past the object in the same block. inlineData tells FreeData not to
        // delete[] them, because they go away with the object in Destroy. With n of 0 no data
        // pointer is set.
        b->data = reinterpret_cast<uint8_t*>(b + 1);
        b->size = n;
        b->capacity = n;
        b->inlineData = true;
    }
    return b;
}

// Copies only the used size; a null source gives null, and an empty source gives a buffer with no
// data.
CRefCountedBuffer* CRefCountedBuffer::Clone(const CRefCountedBuffer* source)
{
    if (!source)
        return nullptr;
    CRefCountedBuffer* b = Create(source->size);
    if (b && source->size)
        std::memcpy(b->data, source->data, source->size);
    return b;
}

CRefCountedBuffer::~CRefCountedBuffer() { FreeData(); }

void CRefCountedBuffer::FreeData()
{
    // Inline bytes belong to the object's own allocation, so only heap bytes are deleted here.
    if (!inlineData)
        delete[] data;
    data = nullptr;
    size = 0;
    // Once cleared, later data comes from the heap through Allocate, never from the inline space.
    inlineData = false;
}

// Always drops the old data first; a zero n or a failed allocation then fails with nothing held.
bool CRefCountedBuffer::Allocate(uint32_t n)
{
    FreeData();
    if (n == 0)
        return false;
    data = new (std::nothrow) uint8_t[n];
    if (!data)
        return false;
    size = n;
    return true;
}

bool CRefCountedBuffer::Assign(uint32_t n, const void* bytes)
{
    // A null source empties the buffer and fails instead of copying n bytes from null.
    if (!bytes) {
        FreeData();
        return false;
    }
    if (!Allocate(n))
        return false;
    std::memcpy(data, bytes, n);
    return true;
}

// Buffers from Create come from a raw ::operator new with the object placed in it, so they are
// freed by running the destructor and ::operator delete, never by delete.
void CRefCountedBuffer::Destroy()
{
    this->~CRefCountedBuffer();
    ::operator delete(this);
}

// ---------------------------------------------------------------------------------------------
// CReusableFrameBuffer

CRefCountedBuffer* CReusableFrameBuffer::TakeKeptFirstOrHeld()
{
    // Cleared first, so every failing path reports that no kept buffer was used.
    lastReused = false;
    if (!held) {
        // Created once at the largest frame size and kept; Attach takes over the creation
        // reference as the kept one.
        held.Attach(CRefCountedBuffer::Create(kMaxPacketSize));
        if (!held)
            return nullptr;
    }
    // Still held elsewhere: the previous frame is on its way, and the kept buffer waits for its
    // holders rather than being replaced by another large one.
    if (held->IsShared())
        return nullptr;
    // Restored to the full size each time; Take narrows it to the frame being written.
    held->SetSize(kMaxPacketSize);
    held->AddRef(); // the caller's
    lastReused = true;
    return held.Get();
}

// Frames of 0 bytes or above kMaxPacketSize are refused outright.
CRefCountedBuffer* CReusableFrameBuffer::Take(uint32_t n)
{
    if (n == 0 || n > kMaxPacketSize) {
        lastReused = false;
        return nullptr;
    }
    CRefCountedBuffer* b = TakeKept();
    // With no kept buffer free, a fresh buffer of exactly n bytes is made instead.
    if (!b)
        return CRefCountedBuffer::Create(n);
    // Only the reported size shrinks; the kept buffer still has kMaxPacketSize bytes behind it.
    b->SetSize(n);
    return b;
}

// ---------------------------------------------------------------------------------------------
// CEndpointList

static_assert(std::is_trivially_destructible_v<ZVNS::Endpoint>, "inline entries are never destroyed");
static_assert(std::is_trivially_copyable_v<ZVNS::Endpoint>, "entries are made in place over each other");

// Sets the capacity only; the count of filled entries is not changed here.
bool CEndpointList::ReserveOnHeap(uint16_t n)
{
    entries = new (std::nothrow) ZVNS::Endpoint[n];
    if (!entries)
        return false;
    capacity = n;
    return true;
}

// A received list decodes entry i from the viewed bytes, at offset i times Endpoint::kWireSize. An
// owned list returns a default Endpoint for slots past count, as does any index past capacity.
ZVNS::Endpoint CEndpointList::GetAt(uint32_t i) const
{
    if (i >= capacity)
        return ZVNS::Endpoint();
    if (wire) {
        const uint8_t* p = wire + size_t(i) * ZVNS::Endpoint::kWireSize;
        ZVNS::Endpoint e;
        e.Read(p);
        return e;
    }
    return i < count ? entries[i] : ZVNS::Endpoint();
}

bool CEndpointList::FindDevice(const ZVNS::DeviceID& device, uint16_t& index) const
{
    // Walks every slot up to capacity and reports the first match; index is left untouched when
    // there is none.
    for (uint16_t i = 0; i < capacity; ++i) {
        if (GetAt(i).device == device) {
            index = i;
            return true;
        }
    }
    return false;
}

CEndpointList& CEndpointList::operator=(const CEndpointList& other)
{
    if (this == &other)
        return *this;
    // Self-assignment returns early, because Free would otherwise destroy the source before it is
    // copied.
    Free();
    // A failed Reserve leaves this list empty. Otherwise the copy has the source's capacity, so
    // its unfilled room carries over.
    if (other.capacity == 0 || !Reserve(other.capacity))
        return *this;
    // Copies through GetAt, so a list that views received bytes becomes one that owns its entries.
    for (uint16_t i = 0; i < other.count; ++i)
        Add(other.GetAt(i));
    return *this;
}

uint8_t* CEndpointList::WriteWire(uint8_t* cursor) const
{
    // Writes the viewed bytes as they are, count entries of kWireSize each, and returns the
    // advanced cursor.
    PutBytes(cursor, wire, size_t(count) * ZVNS::Endpoint::kWireSize);
    return cursor;
}

// ---------------------------------------------------------------------------------------------
// CPacket

namespace {

// Bytes needed to reach a 4-byte boundary: offset 18 gives 2, and offset 20 gives 0.
uint32_t PadTo4(uint32_t offset) { return (4u - (offset & 3u)) & 3u; }

bool HasDestinationLists(uint16_t flags)
{
    // Destination lists travel only with addressing and without the source-only flag.
    return (flags & kPacketFlagAddressing) && !(flags & kPacketFlagSourceOnly);
}

bool HasExtensionBlock(uint16_t flags)
{
    // The extension block exists only when both flags are set.
    return (flags & kPacketFlagExtension) && (flags & kPacketFlagExtensionSet);
}

} // namespace

void CPacket::DeleteMessages()
{
    // The list is emptied as a whole and then walked: no unlinking message by message.
    CZVMessage_Generic* m = messages.GetFirst();
    messages.Reset();
    while (m) {
        // The next link is read before the message is destroyed.
        CZVMessage_Generic* next = CMessageList::Next(m);
        DestroyMessage(m);
        m = next;
    }
}

void CPacket::ResetHeld()
{
    // flags of 0 is the state that the setters reject as kPacketNotInitialised.
    flags = 0;
    tag = 0;
    extensionBits = 0;
    extensionValue = 0;
    timestamp = 0;
    messageCount = 0;
    // The held records' storage is kept; a heldSize of 0 only empties it for the next frame.
    heldSize = 0;
    heldCount = 0;
    sizeDirty = 1;
    // A frame that holds nothing (a new one, or one reset before) has nothing to free.
    if (destinations.GetCapacity())
        destinations.Free();
    if (recordingDestinations.GetCapacity())
        recordingDestinations.Free();
    if (!messages.IsEmpty())
        DeleteMessages();
    if (buffer)
        ReleaseBuffer();
}

// Counts list capacity rather than count, so reserved but unfilled destinations are included. For
// example, a tag plus two reserved destinations gives header + 4 + E + 4 + 2E, rounded up to 4,
// plus the message count word. The masked extension bits are multiplied by 4 as a byte count. This
// matches the 4-byte value and 8-byte timestamp that WriteHeader emits only if those bits are 1
// and 2.
uint32_t CPacket::ComputeReservedHeaderSize() const
{
    uint32_t s = kPacketHeaderSize;
    if (flags & kPacketFlagTag)
        s += 4;
    if (flags & kPacketFlagAddressing) {
        if (flags & kPacketFlagSourceOnly)
            s += kPacketEndpointWireSize;
        else
            s += kPacketEndpointWireSize + 4 +
                 kPacketEndpointWireSize *
                     (uint32_t(recordingDestinations.GetCapacity()) + destinations.GetCapacity());
        s = RoundUp4(s);
    }
    if (HasExtensionBlock(flags))
        s += 4 + 4 * (extensionBits & (kPacketExtensionValue | kPacketExtensionTimestamp));
    return s + kPacketMessageCountSize;
}

uint32_t CPacket::GetUnfilledDestinationBytes() const
{
    if (!HasDestinationLists(flags))
        return 0;
    // Reserved slots that were never filled; WriteHeader writes counts, so these bytes never
    // appear in the frame.
    return kPacketEndpointWireSize * (uint32_t(destinations.GetCapacity() - destinations.GetCount()) +
                                      uint32_t(recordingDestinations.GetCapacity() - recordingDestinations.GetCount()));
}

EPacketResult CPacket::AddMessage(CZVMessage_Generic* message)
{
    // A null message is reported as kPacketTooLarge; there is no separate result for it.
    if (!message)
        return kPacketTooLarge;
    return AppendMessage(message, message->GetSize());
}

EPacketResult CPacket::AppendMessage(CZVMessage_Generic* message, uint32_t messageSize)
{
    if (flags == 0)
        return kPacketNotInitialised;
    // Padded: the message's padding is part of the frame too.
    if (RoundUp4(GetReservedSize() + messageSize) >= kMaxPacketSize)
        return kPacketTooLarge;
    messages.AddTail(message);
    ++messageCount;
    MarkChanged();
    return kPacketOK;
}

uint8_t* CPacket::AddHeldRecordMeasured(uint32_t paddedSize)
{
    // Records must come already padded: their size must be a nonzero multiple of 4.
    if (flags == 0 || paddedSize == 0 || paddedSize % 4 != 0)
        return nullptr;
    // A frame of held records only has nothing to walk: its size is the header's and the records'.
    const uint32_t reserved = messages.IsEmpty() ? GetReservedHeaderSize() + heldSize : GetReservedSize();
    // Summed in 64 bits so that a huge paddedSize cannot wrap past the limit.
    if (uint64_t(reserved) + paddedSize >= kMaxPacketSize)
        return nullptr;
    // Sized for the largest frame: the bound above keeps every record inside it.
    if (!heldRecords) [[unlikely]] {
        // Allocated once at the largest frame size, and kept by ResetHeld for the frames that
        // follow.
        heldRecords.reset(new (std::nothrow) uint8_t[kMaxPacketSize]);
        if (!heldRecords)
            return nullptr;
    }
    return TakeHeldRecordSpace(paddedSize);
}

EPacketResult CPacket::ReserveListMeasured(CEndpointList& list, uint32_t n)
{
    // The list is replaced: its unfilled entries are no longer held for it.
    const uint32_t released = kPacketEndpointWireSize * uint32_t(list.GetCapacity() - list.GetCount());
    // The size is checked before the flags, so an uninitialised frame can also answer
    // kPacketTooLarge.
    if (uint64_t(GetReservedSize() - released) + uint64_t(kPacketEndpointWireSize) * n >= kMaxPacketSize)
        return kPacketTooLarge;
    if (flags == 0)
        return kPacketNotInitialised;
    // Lists can be reserved only in addressing mode 4 with destination lists present.
    if (!HasDestinationLists(flags) || (flags & kPacketAddressingModeMask) != kPacketAddressingMode4)
        return kPacketNoDestinationLists;
    const uint32_t oldCapacity = list.GetCapacity();
    const bool reserved = list.Reserve(uint16_t(n));
    // The lists are counted in the header: the cached size moves by the change of capacity.
    if (!sizeDirty)
        cachedSize = cachedSize - kPacketEndpointWireSize * oldCapacity + kPacketEndpointWireSize * list.GetCapacity();
    MarkChanged();
    // The size bookkeeping is updated even when Reserve fails, using whatever capacity the list
    // has afterwards.
    return reserved ? kPacketOK : kPacketTooLarge;
}


EPacketResult CPacket::AddRecordingDestination(const ZVNS::Endpoint& endpoint)
{
    // Reserves no room first, unlike AddDestinationDevice; any failure of Add is reported as
    // kPacketTooLarge.
    if (!recordingDestinations.Add(endpoint))
        return kPacketTooLarge;
    MarkChanged();
    return kPacketOK;
}

// Wraps the device in an Endpoint whose second field is 0.
EPacketResult CPacket::AddDestinationDevice(const ZVNS::DeviceID& device) { return AddDestinationDevice(ZVNS::Endpoint(device, 0)); }

EPacketResult CPacket::AddDestinationDevice(const ZVNS::Endpoint& endpoint)
{
    // Adds only when ReserveDestinations succeeds, and otherwise passes its result on.
    const EPacketResult r = ReserveDestinations(1);
    return r != kPacketOK ? r : AddDestination(endpoint);
}

EPacketResult CPacket::SetExtensionValue(uint32_t value)
{
    if (flags == 0)
        return kPacketNotInitialised;
    flags |= kPacketFlagExtensionSet;
    extensionBits |= kPacketExtensionValue;
    extensionValue = value;
    // The block's size depends on the bits, so the size is marked for recomputing; the flag bit
    // alone adds no field bytes.
    MarkSizeChanged();
    return kPacketOK;
}

EPacketResult CPacket::SetExtensionFlag()
{
    if (flags == 0)
        return kPacketNotInitialised;
    flags |= kPacketFlagExtensionSet;
    extensionBits |= kPacketExtensionFlag;
    MarkSizeChanged();
    return kPacketOK;
}

EPacketResult CPacket::SetExtensionTimestamp(uint64_t value)
{
    if (flags == 0)
        return kPacketNotInitialised;
    flags |= kPacketFlagExtensionSet;
    extensionBits |= kPacketExtensionTimestamp;
    timestamp = value;
    MarkSizeChanged();
    return kPacketOK;
}

// The order of fields must match ComputeReservedHeaderSize, ParseHeader and PeekSingleDestination.
uint8_t* CPacket::WriteHeader(uint8_t* const start) const
{
    uint8_t* p = start;
    PutU16(p, kPacketHeaderWord);
    PutU16(p, flags);
    if (flags & kPacketFlagTag)
        PutU32(p, tag);
    if (flags & kPacketFlagAddressing) {
        source.Write(p);
        if (!(flags & kPacketFlagSourceOnly)) {
            PutU16(p, recordingDestinations.GetCount());
            p = recordingDestinations.Write(p);
            PutU16(p, destinations.GetCount());
            p = destinations.Write(p);
        }
        // Padding is counted from the frame start, as ParseHeader does when it skips it.
        PutPad(p, start, 4);
    }
    if (HasExtensionBlock(flags)) {
        // The bits take one byte followed by three zero bytes; ParseHeader reads the first byte
        // and skips all four.
        PutU8(p, extensionBits);
        PutU8(p, 0);
        PutU16(p, 0);
        if (extensionBits & kPacketExtensionValue)
            PutU32(p, extensionValue);
        if (extensionBits & kPacketExtensionTimestamp)
            PutU64(p, timestamp);
    }
    // Held records count as messages in the frame's message count.
    PutU16(p, uint16_t(messages.GetCount() + heldCount));
    // Zero word after the count; ParseHeader steps over it.
    PutU16(p, 0);
    return p;
}

// Inlined into both Serialize forms: a call here costs a frame about 20 instructions.
[[gnu::always_inline]] inline bool CPacket::WriteTo(uint8_t* const start, uint32_t n) const
{
    // The messages write through a cursor of their own: the header's stays in a register.
    uint8_t* cursor = WriteHeader(start);
    for (CZVMessage_Generic* m = messages.GetFirst(); m; m = CMessageList::Next(m)) {
        m->Serialize(cursor);
        // Each message is padded to 4 from the frame start, which matches the RoundUp4 step that
        // parsing uses.
        PutPad(cursor, start, 4);
    }
    if (heldSize) {
        // Records are copied raw; AddHeldRecordMeasured required them to be padded already.
        std::memcpy(cursor, heldRecords.get(), heldSize);
        cursor += heldSize;
    }
    // A message class whose GetSize and Serialize disagree: never hand out such a frame.
    return size_t(cursor - start) == n;
}

CRefCountedBuffer* CPacket::Serialize() const
{
    const uint32_t n = GetSize();
    // A size of 0 yields no buffer.
    if (n == 0)
        return nullptr;
    CRefCountedBuffer* b = CRefCountedBuffer::Create(n);
    if (!b)
        return nullptr;
    if (!WriteTo(b->GetData(), n)) {
        // A freshly created buffer is destroyed outright.
        b->Destroy();
        return nullptr;
    }
    return b;
}

CRefCountedBuffer* CPacket::Serialize(CReusableFrameBuffer& reusable) const
{
    const uint32_t n = GetSize();
    if (n == 0)
        return nullptr;
    CRefCountedBuffer* b = reusable.Take(n);
    if (!b)
        return nullptr;
    if (!WriteTo(b->GetData(), n)) {
        // Released rather than destroyed, because it may be the kept buffer whose owner holds
        // another reference.
        b->Release();
        return nullptr;
    }
    return b;
}

bool CPacket::PeekSingleDestination(const uint8_t* bytes, uint32_t size, uint32_t& tag, ZVNS::Endpoint& destination)
{
    // The same checks as ParseHeader, for the one shape that routing sees most.
    if (!bytes || size < kPacketHeaderSize)
        return false;
    const uint8_t* const end = bytes + size;
    const uint8_t* p = bytes + 2;
    auto has = [&](size_t n) { return size_t(end - p) >= n; };
    const uint16_t f = GetU16(p);
    // Accepts only mode 4 with destination lists and no extension block, and below that only zero
    // recording destinations and exactly one destination.
    if (!HasDestinationLists(f) || (f & kPacketAddressingModeMask) != kPacketAddressingMode4 || HasExtensionBlock(f))
        return false;
    uint32_t t = 0;
    if (f & kPacketFlagTag) {
        if (!has(4))
            return false;
        t = GetU32(p);
    }
    if (!has(kPacketEndpointWireSize + 2))
        return false;
    p += kPacketEndpointWireSize; // source
    // The earlier check covered this recording count; has(2) then covers the destination count
    // that follows.
    if (GetU16(p) != 0 || !has(2))
        return false;
    if (GetU16(p) != 1 || !has(kPacketEndpointWireSize))
        return false;
    ZVNS::Endpoint d;
    d.Read(p);
    const uint32_t pad = PadTo4(uint32_t(p - bytes));
    // The pad and the message count must be present, but they are not consumed; the outputs are
    // set only on success.
    if (!has(size_t(pad) + kPacketMessageCountSize))
        return false;
    tag = t;
    destination = d;
    return true;
}

bool CPacket::ParseHeader(CRefCountedBuffer* received)
{
    Reset();
    // Attached before any check, so the packet holds the caller's reference from here on.
    buffer.Attach(received);
    if (!received || !received->GetData())
        return (Reset(), false);

    // Each block's size is checked against the bytes left before its fields are read.
    const uint8_t* const start = received->GetData();
    const uint8_t* const end = start + received->GetSize();
    const uint8_t* p = start;
    auto has = [&](size_t n) { return size_t(end - p) >= n; };
    if (!has(kPacketHeaderSize))
        return (Reset(), false);
    p += 2; // header word, not examined
    const uint16_t f = GetU16(p);
    uint32_t t = 0;
    if (f & kPacketFlagTag) {
        if (!has(4))
            return (Reset(), false);
        t = GetU32(p);
    }
    ZVNS::Endpoint src;
    if (f & kPacketFlagAddressing) {
        if (!has(kPacketEndpointWireSize))
            return (Reset(), false);
        src.Read(p);
        if (!(f & kPacketFlagSourceOnly)) {
            // Each count is checked against the bytes behind it before anything refers to them.
            if (!has(2))
                return (Reset(), false);
            const uint16_t r = GetU16(p);
            // Counts are widened to size_t before multiplying. For example, r = 3 needs 3 entries
            // plus the 2-byte destination count.
            if (!has(size_t(r) * kPacketEndpointWireSize + 2))
                return (Reset(), false);
            const uint8_t* rEntries = p;
            p += size_t(r) * kPacketEndpointWireSize;
            const uint16_t d = GetU16(p);
            if (!has(size_t(d) * kPacketEndpointWireSize))
                return (Reset(), false);
            const uint8_t* dEntries = p;
            p += size_t(d) * kPacketEndpointWireSize;
            // The lists view the received bytes without copying, so they depend on the buffer
            // staying attached.
            recordingDestinations.AttachWire(rEntries, r);
            destinations.AttachWire(dEntries, d);
        }
        const uint32_t pad = PadTo4(uint32_t(p - start));
        if (!has(pad))
            return (Reset(), false);
        p += pad;
    }
    uint8_t bits = 0;
    uint32_t value = 0;
    uint64_t time = 0;
    if (HasExtensionBlock(f)) {
        if (!has(4))
            return (Reset(), false);
        // Only the first byte holds bits; the three bytes after it are skipped.
        bits = *p;
        p += 4;
        const size_t fields = ((bits & kPacketExtensionValue) ? 4 : 0) + ((bits & kPacketExtensionTimestamp) ? 8 : 0);
        if (!has(fields))
            return (Reset(), false);
        if (bits & kPacketExtensionValue)
            value = GetU32(p);
        if (bits & kPacketExtensionTimestamp)
            time = GetU64(p);
    }
    if (!has(kPacketMessageCountSize))
        return (Reset(), false);
    const uint16_t count = GetU16(p);
    p += 2;
    // Members are set only after every check has passed, so a failure leaves the state that Reset
    // gave.
    flags = f;
    tag = t;
    if (f & kPacketFlagAddressing)
        source = src;
    extensionBits = bits;
    extensionValue = value;
    timestamp = time;
    messageCount = count;
    // ParseMessages and CPacketIterator both start from here.
    messageCursor = p;
    sizeDirty = 1;
    return true;
}

bool CPacket::ParseMessages()
{
    if (!messages.IsEmpty())
        DeleteMessages();
    if (!buffer || !messageCursor)
        return false;
    const uint8_t* const data = buffer->GetData();
    const size_t total = buffer->GetSize();
    size_t offset = size_t(messageCursor - data);
    for (uint32_t i = 0; i < messageCount; ++i) {
        // offset never passes total, because each step is capped by what was left.
        const size_t left = total - offset;
        if (left < CZVMessage_Generic::kHeaderSize)
            return false;
        const uint8_t* p = data + offset;
        const uint32_t code = LoadU32(p);
        const uint16_t length = LoadU16(p + 4);
        // The declared length must cover the message header and fit in the bytes left.
        if (length < CZVMessage_Generic::kHeaderSize || length > left)
            return false;
        CZVMessage_Generic* m = nullptr;
        if (MessageFamily(code) == kFamilyAPP) {
            // Every application message is an event: no factory look-up, no virtual decode.
            auto* event = NewMessage<CZVMessage_APP_Generic>();
            if (!event)
                return false;
            if (!event->Decode(p, length)) {
                DestroyMessage(event);
                return false;
            }
            m = event;
        } else {
            // One inline slot is offered to the first factory message; once it is taken, null is
            // passed so later messages are allocated elsewhere.
            m = CreateMessage(code, inlineMessageInUse ? nullptr : inlineMessage, kInlineMessageSize);
            if (!m)
                return false;
            if (IsInlineMessage(m))
                inlineMessageInUse = true;
            // The reader ends at the declared length: a message never reads into the next one.
            CWireReader in(p, length);
            if (!m->Deserialize(in)) {
                DestroyMessage(m);
                return false;
            }
        }
        messages.AddTail(m);
        // Step by the declared length, whatever the reader consumed.
        offset += std::min<size_t>(RoundUp4(length), left);
    }
    return true;
}

CRefCountedBuffer* CPacket::GetBuffer()
{
    // A received buffer is never handed out itself: the caller gets a copy, which is null if
    // memory runs out.
    if (buffer && !bufferIsOwnSerialisation)
        return CRefCountedBuffer::Clone(buffer.Get());
    if (!buffer) {
        CRefCountedBuffer* b = Serialize();
        if (!b)
            return nullptr;
        buffer.Attach(b);
        bufferIsOwnSerialisation = true;
        // The frame's own serialisation is kept, and messageCursor points past its header so that
        // the iterator can walk it.
        messageCursor = b->GetData() + GetHeaderSize();
    }
    buffer->AddRef(); // the caller's
    return buffer.Get();
}

// ---------------------------------------------------------------------------------------------
// CPacketIterator

CPacketIterator::CPacketIterator(const CPacket& frame_) : frame(frame_)
{
    // Without a buffer and cursor, next stays unset and the walk yields nothing.
    if (frame.buffer && frame.messageCursor) {
        next = frame.messageCursor;
        end = frame.buffer->GetData() + frame.buffer->GetSize();
    }
    // Positions the iterator on the first message.
    Next();
}

void CPacketIterator::Next()
{
    if (index >= frame.messageCount || !next)
        return;
    const size_t left = size_t(end - next);
    if (left >= CZVMessage_Generic::kHeaderSize) {
        const uint16_t n = LoadU16(next + 4);
        // These are the same bounds and step as ParseMessages.
        if (n >= CZVMessage_Generic::kHeaderSize && n <= left) {
            current = next;
            code = LoadU32(next);
            length = n;
            next += std::min<size_t>(RoundUp4(n), left);
            return;
        }
    }
    // A malformed message ends the walk: the cursors are cleared and truncated is set, so later
    // calls to Next return at once.
    current = nullptr;
    next = nullptr;
    end = nullptr;
    truncated = true;
}

bool CPacketIterator::ReadMessage(ZVNS::ISerializable& message) const
{
    if (!current)
        return false;
    // The reader is bounded by the declared length, so decoding cannot run into the next message.
    CWireReader in(current, length);
    return message.Deserialize(in);
}

} // namespace ZVG
