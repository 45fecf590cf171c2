/*
 * Gives the device-information request and reply their byte form. The request has fixed fields;
 * the reply's layout is chosen by its contents bitmask, where each set bit puts one field or group
 * on the wire in a fixed order, with pads to 2 or 4 bytes measured from the message's first byte.
 * ComputeSize walks the same order as Serialize and Deserialize, and GetSize caches its result
 * until a setter marks it dirty. The SetKind methods fill a reply for one contents constant, while
 * the list builders grow heap arrays of indices and texts step by step and refuse an entry that
 * would push the reply past kMaxListReplySize.
 */
#include "protocol/wire/MessagesSMDeviceInfo.h"

#include <cstring>
#include <new>

#include "protocol/wire/MessagesSMWire.h"

namespace ZVG {

using SMWire::PutWords;
using SMWire::ReadWords;

// ---- CZVMessage_SM_GetDeviceInfoRequest

CZVMessage_SM_GetDeviceInfoRequest::CZVMessage_SM_GetDeviceInfoRequest() : CZVMessage_Generic_Reply_Request(kCode) {}

uint32_t CZVMessage_SM_GetDeviceInfoRequest::GetSize() const { return kWireSize; }

void CZVMessage_SM_GetDeviceInfoRequest::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic_Reply_Request::Serialize(cursor);
    PutU16(cursor, request);
    PutU16(cursor, operand1);
    PutU16(cursor, operand2);
    PutU16(cursor, operand3);
    PutU16(cursor, operand4);
    // The three selectors follow the five operands with no pad between them.
    PutWords(cursor, selectorA);
    PutWords(cursor, selectorB);
    PutWords(cursor, selectorC);
}

bool CZVMessage_SM_GetDeviceInfoRequest::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic_Reply_Request::Deserialize(in))
        return false;
    request = in.U16();
    operand1 = in.U16();
    operand2 = in.U16();
    operand3 = in.U16();
    operand4 = in.U16();
    ReadWords(in, selectorA);
    ReadWords(in, selectorB);
    return ReadWords(in, selectorC);
}

// ---- CZVMessage_SM_GetDeviceInfoReply

namespace {

constexpr uint32_t kValue64Size = 8;
// Each selector takes two bytes per word.
constexpr uint32_t kSelectorASize = 2 * kDeviceInfoSelectorAWords;
constexpr uint32_t kSelectorBSize = 2 * kDeviceInfoSelectorBWords;
constexpr uint32_t kSelectorCSize = 2 * kDeviceInfoSelectorCWords;
constexpr uint32_t kTwoNumbersSize = 8;
constexpr uint32_t kThreeNumbersSize = 12;
constexpr uint32_t kNumberSize = 4;
constexpr uint32_t kShortSize = 2;
constexpr uint32_t kListCountSize = 2;
constexpr uint32_t kIndexEntrySize = 2;

// Lets every setter take a null pointer and store an empty text instead.
const char* OrEmpty(const char* text) { return text ? text : ""; }

// Both arrays must have the same element count, which the compiler checks from their types.
template <class T, size_t N>
void CopyArray(T (&dst)[N], const T (&src)[N])
{
    for (size_t i = 0; i < N; ++i)
        dst[i] = src[i];
}

} // namespace

CZVMessage_SM_GetDeviceInfoReply::CZVMessage_SM_GetDeviceInfoReply() : CZVMessage_Generic_Reply_Request(kCode) {}

// Marking the size dirty makes the next GetSize recompute it from the new bits.
void CZVMessage_SM_GetDeviceInfoReply::SetContents(uint32_t contents_)
{
    contents = contents_;
    sizeDirty = true;
}

void CZVMessage_SM_GetDeviceInfoReply::SetTextA(const char* text)
{
    textA = OrEmpty(text);
    sizeDirty = true;
}
void CZVMessage_SM_GetDeviceInfoReply::SetTextB(const char* text)
{
    textB = OrEmpty(text);
    sizeDirty = true;
}
void CZVMessage_SM_GetDeviceInfoReply::SetTextC(const char* text)
{
    textC = OrEmpty(text);
    sizeDirty = true;
}
void CZVMessage_SM_GetDeviceInfoReply::SetTextD(const char* text)
{
    textD = OrEmpty(text);
    sizeDirty = true;
}

const ZVNS::UTF8String& CZVMessage_SM_GetDeviceInfoReply::GetTextAt(uint16_t i) const
{
    // An index past the texts held returns the shared empty text, not an error.
    return i < textCount ? textList[i] : kEmptyText;
}

uint32_t CZVMessage_SM_GetDeviceInfoReply::ComputeSize() const
{
    // The same pieces in the same order as Serialize; a pad counts the bytes that bring the running
    // size to the boundary.
    uint32_t size = kFixedSize;
    if (contents & kTextA)
        size += TextWireSize(textA);
    // Like the unconditional pads in Serialize, this and the later RoundUp4 steps apply whether or
    // not the neighbouring fields are present; example: a running size of 13 becomes 16.
    size = RoundUp4(size);
    if (contents & kValue64)
        size += kValue64Size;
    if (contents & kSelectorB)
        size += kSelectorBSize;
    if (contents & kSelectorC)
        size += kSelectorCSize;
    if (contents & kDeviceA)
        size += uint32_t(ZVNS::DeviceID::kWireSize);
    size = RoundUp4(size);
    if (contents & kNumbers1And4)
        size += kTwoNumbersSize;
    if (contents & kNumbers2And5)
        size += kTwoNumbersSize;
    if (contents & kNumbers3To7)
        size += kThreeNumbersSize;
    if (contents & kSelectorA)
        size += kSelectorASize;
    // Each short has its own bit, kShort0 shifted by its index, and adds two bytes only when set.
    for (int i = 0; i < kShortCount; ++i)
        if (contents & (kShort0 << i))
            size += kShortSize;
    if (contents & kTextB)
        size += TextWireSize(textB);
    // The pad to 2 before textC and textD counts only when that text is present, matching the
    // conditional pads in Serialize.
    if (contents & kTextC)
        size = RoundUp2(size) + TextWireSize(textC);
    if (contents & kTextD)
        size = RoundUp2(size) + TextWireSize(textD);
    size = RoundUp4(size);
    if (contents & kNumber0)
        size += kNumberSize;
    if (contents & kValueA)
        size += uint32_t(ZVNS::Value::kWireSize);
    if (contents & kValueB)
        size += uint32_t(ZVNS::Value::kWireSize);
    if (contents & kValueC)
        size += uint32_t(ZVNS::Value::kWireSize);
    // Example: three indices take a 2-byte count plus 6 bytes of entries, 8 in all.
    if (contents & kIndexList)
        size += kListCountSize + kIndexEntrySize * indexCount;
    if (contents & kTextList) {
        size += kListCountSize;
        // Every text entry, the first included, is preceded by its own pad to 2, so an entry of
        // odd length pushes the next one forward by a byte.
        for (uint16_t i = 0; i < textCount; ++i)
            size = RoundUp2(size) + TextWireSize(textList[i]);
    }
    return size;
}

uint32_t CZVMessage_SM_GetDeviceInfoReply::GetSize() const
{
    // Anything that changes contents, a text or a list must set sizeDirty, as every setter here
    // does; otherwise the cached size is returned.
    if (sizeDirty) {
        cachedSize = ComputeSize();
        sizeDirty = false;
    }
    return cachedSize;
}

void CZVMessage_SM_GetDeviceInfoReply::Serialize(uint8_t*& cursor) const
{
    const uint8_t* start = cursor;
    CZVMessage_Generic_Reply_Request::Serialize(cursor);
    // Pads the header out to a multiple of 4 bytes from the message start before the contents
    // word.
    PutPad(cursor, start, 4);
    PutU32(cursor, contents);
    if (contents & kTextA)
        PutText(cursor, textA);
    PutPad(cursor, start, 4);
    // value64 travels as two u32 words, element 0 first.
    if (contents & kValue64) {
        PutU32(cursor, value64[0]);
        PutU32(cursor, value64[1]);
    }
    if (contents & kSelectorB)
        PutWords(cursor, selectorB);
    if (contents & kSelectorC)
        PutWords(cursor, selectorC);
    if (contents & kDeviceA)
        deviceA.Write(cursor);
    PutPad(cursor, start, 4);
    // The numbers go out in groups by bit, not by index: 1 and 4, 2 and 5, then 3, 6 and 7; number
    // 0 waits until after the later pad to 4.
    if (contents & kNumbers1And4) {
        PutU32(cursor, numbers[1]);
        PutU32(cursor, numbers[4]);
    }
    if (contents & kNumbers2And5) {
        PutU32(cursor, numbers[2]);
        PutU32(cursor, numbers[5]);
    }
    if (contents & kNumbers3To7) {
        PutU32(cursor, numbers[3]);
        PutU32(cursor, numbers[6]);
        PutU32(cursor, numbers[7]);
    }
    if (contents & kSelectorA)
        PutWords(cursor, selectorA);
    // Shorts go out in ascending index, skipping those whose bit is clear, so the reader finds
    // them by the same bits.
    for (int i = 0; i < kShortCount; ++i)
        if (contents & (kShort0 << i))
            PutU16(cursor, shorts[i]);
    if (contents & kTextB)
        PutText(cursor, textB);
    if (contents & kTextC) {
        PutPad(cursor, start, 2);
        PutText(cursor, textC);
    }
    if (contents & kTextD) {
        PutPad(cursor, start, 2);
        PutText(cursor, textD);
    }
    PutPad(cursor, start, 4);
    if (contents & kNumber0)
        PutU32(cursor, numbers[0]);
    if (contents & kValueA)
        valueA.Write(cursor);
    if (contents & kValueB)
        valueB.Write(cursor);
    if (contents & kValueC)
        valueC.Write(cursor);
    // The index count is written even when zero, so an empty list still takes two bytes.
    if (contents & kIndexList) {
        PutU16(cursor, indexCount);
        for (uint16_t i = 0; i < indexCount; ++i)
            PutU16(cursor, indexList[i]);
    }
    // The count is written before the entries, and each entry gets a pad to 2 measured from start.
    if (contents & kTextList) {
        PutU16(cursor, textCount);
        for (uint16_t i = 0; i < textCount; ++i) {
            PutPad(cursor, start, 2);
            PutText(cursor, textList[i]);
        }
    }
}

bool CZVMessage_SM_GetDeviceInfoReply::Deserialize(CWireReader& in)
{
    const uint8_t* start = in.cursor();
    // A reused message is cleared first: the size is recomputed and earlier lists are freed, so no
    // entries survive from a previous contents.
    sizeDirty = true;
    DropLists();
    if (!CZVMessage_Generic_Reply_Request::Deserialize(in))
        return false;
    SkipPad(in, start, 4);
    contents = in.U32();
    // contents must be valid before any branch on its bits.
    if (!in.ok())
        return false;
    if ((contents & kTextA) && !ReadText(in, textA))
        return false;
    SkipPad(in, start, 4);
    if (contents & kValue64) {
        value64[0] = in.U32();
        value64[1] = in.U32();
    }
    if (contents & kSelectorB)
        ReadWords(in, selectorB);
    if (contents & kSelectorC)
        ReadWords(in, selectorC);
    if (contents & kDeviceA)
        deviceA.Read(in);
    SkipPad(in, start, 4);
    if (contents & kNumbers1And4) {
        numbers[1] = in.U32();
        numbers[4] = in.U32();
    }
    if (contents & kNumbers2And5) {
        numbers[2] = in.U32();
        numbers[5] = in.U32();
    }
    if (contents & kNumbers3To7) {
        numbers[3] = in.U32();
        numbers[6] = in.U32();
        numbers[7] = in.U32();
    }
    if (contents & kSelectorA)
        ReadWords(in, selectorA);
    for (int i = 0; i < kShortCount; ++i)
        if (contents & (kShort0 << i))
            shorts[i] = in.U16();
    // Fixed fields are checked before the texts, so ReadText never starts after a short read.
    if (!in.ok())
        return false;
    if ((contents & kTextB) && !ReadText(in, textB))
        return false;
    if ((contents & kTextC) && !(SkipPad(in, start, 2) && ReadText(in, textC)))
        return false;
    if ((contents & kTextD) && !(SkipPad(in, start, 2) && ReadText(in, textD)))
        return false;
    SkipPad(in, start, 4);
    if (contents & kNumber0)
        numbers[0] = in.U32();
    if (contents & kValueA)
        valueA.Read(in);
    if (contents & kValueB)
        valueB.Read(in);
    if (contents & kValueC)
        valueC.Read(in);
    if (!in.ok())
        return false;
    if (contents & kIndexList) {
        // Example: a count of 1000 must be followed by at least 2000 bytes, or the message is
        // rejected before any allocation.
        uint16_t n = in.U16();
        // The entries must be there before the array is sized by the count.
        if (!in.ok() || !in.Has(size_t(n) * kIndexEntrySize))
            return false;
        // A zero count allocates nothing and leaves the list empty.
        if (n) {
            // An allocation failure returns false rather than throwing; the counts stay zero.
            indexList.reset(new (std::nothrow) uint16_t[n]);
            if (!indexList)
                return false;
            indexCapacity = n;
            for (uint16_t i = 0; i < n; ++i)
                indexList[i] = in.U16();
            // The count is set only after every entry is read.
            indexCount = n;
        }
    }
    if (contents & kTextList) {
        // The length-word check is a lower bound only; a count of 5 needs at least 10 bytes, and
        // each text is still checked as it is read.
        uint16_t n = in.U16();
        // Every entry takes at least its length word.
        if (!in.ok() || !in.Has(size_t(n) * kListCountSize))
            return false;
        if (n) {
            textList.reset(new (std::nothrow) ZVNS::UTF8String[n]);
            if (!textList)
                return false;
            textCapacity = n;
            for (uint16_t i = 0; i < n; ++i) {
                if (!SkipPad(in, start, 2) || !ReadText(in, textList[i]))
                    return false;
                // textCount grows entry by entry, so a failure midway leaves it covering only the
                // texts read whole, and GetTextAt returns empty for the rest.
                textCount = uint16_t(i + 1);
            }
        }
    }
    return in.ok();
}

// ---- kind setters

void CZVMessage_SM_GetDeviceInfoReply::SetKind00020101(uint16_t short0, const char* textA_)
{
    // Each kind setter fills its fields and then calls SetContents, which also dirties the size;
    // fields outside the chosen contents keep their old values and are written only if their bit
    // is set.
    shorts[0] = short0;
    textA = OrEmpty(textA_);
    SetContents(kContents00020101);
}

void CZVMessage_SM_GetDeviceInfoReply::SetKind0001F302(const ZVNS::DeviceID& deviceA_, uint32_t number1,
                                                       uint32_t number2, uint32_t number3, uint32_t number4,
                                                       uint32_t number5, uint32_t number6, uint32_t number7,
                                                       uint32_t number0, const char* textA_, const char* textB_)
{
    deviceA = deviceA_;
    // numbers is stored by index here; the wire order is decided in Serialize.
    numbers[1] = number1;
    numbers[2] = number2;
    numbers[3] = number3;
    numbers[4] = number4;
    numbers[5] = number5;
    numbers[6] = number6;
    numbers[7] = number7;
    numbers[0] = number0;
    textA = OrEmpty(textA_);
    textB = OrEmpty(textB_);
    SetContents(kContents0001F302);
}

void CZVMessage_SM_GetDeviceInfoReply::SetKind10024303(const char* textA_, uint16_t short0, uint32_t number2,
                                                       const SelectorA& selectorA_, const char* textB_)
{
    textA = OrEmpty(textA_);
    shorts[0] = short0;
    numbers[2] = number2;
    CopyArray(selectorA, selectorA_);
    textB = OrEmpty(textB_);
    SetContents(kContents10024303);
}

void CZVMessage_SM_GetDeviceInfoReply::SetKind10022104(const char* textA_, uint16_t short0, uint32_t number1,
                                                       const SelectorA& selectorA_)
{
    textA = OrEmpty(textA_);
    shorts[0] = short0;
    numbers[1] = number1;
    CopyArray(selectorA, selectorA_);
    SetContents(kContents10022104);
}

void CZVMessage_SM_GetDeviceInfoReply::SetKind001E1005(uint16_t short0, uint16_t short1, uint16_t short2,
                                                       uint16_t short3, const ZVNS::DeviceID& deviceA_)
{
    shorts[0] = short0;
    shorts[1] = short1;
    shorts[2] = short2;
    shorts[3] = short3;
    deviceA = deviceA_;
    SetContents(kContents001E1005);
}

void CZVMessage_SM_GetDeviceInfoReply::SetKind187E0F18(const SelectorA& selectorA_, const SelectorB& selectorB_,
                                                       const char* textA_, const char* textB_, const char* textC_,
                                                       const char* textD_, const uint16_t (&shorts_)[6])
{
    CopyArray(selectorA, selectorA_);
    CopyArray(selectorB, selectorB_);
    textA = OrEmpty(textA_);
    textB = OrEmpty(textB_);
    textC = OrEmpty(textC_);
    textD = OrEmpty(textD_);
    // CopyArray compiles only because shorts also holds six entries.
    CopyArray(shorts, shorts_);
    SetContents(kContents187E0F18);
}

void CZVMessage_SM_GetDeviceInfoReply::SetKind187E0119(const SelectorA& selectorA_, const SelectorB& selectorB_,
                                                       const char* textA_, const uint16_t (&shorts_)[6])
{
    CopyArray(selectorA, selectorA_);
    CopyArray(selectorB, selectorB_);
    textA = OrEmpty(textA_);
    CopyArray(shorts, shorts_);
    SetContents(kContents187E0119);
}

void CZVMessage_SM_GetDeviceInfoReply::SetKind181E011A(const SelectorA& selectorA_, const SelectorB& selectorB_,
                                                       const char* textA_, uint16_t short0, uint16_t short1,
                                                       uint16_t short2, uint16_t short3)
{
    CopyArray(selectorA, selectorA_);
    CopyArray(selectorB, selectorB_);
    textA = OrEmpty(textA_);
    shorts[0] = short0;
    shorts[1] = short1;
    shorts[2] = short2;
    shorts[3] = short3;
    SetContents(kContents181E011A);
}

void CZVMessage_SM_GetDeviceInfoReply::SetKind0F00001E(const SelectorB& selectorB_, const ZVNS::Value& valueA_,
                                                       const ZVNS::Value& valueB_, const ZVNS::Value& valueC_)
{
    CopyArray(selectorB, selectorB_);
    valueA = valueA_;
    valueB = valueB_;
    valueC = valueC_;
    SetContents(kContents0F00001E);
}

void CZVMessage_SM_GetDeviceInfoReply::SetKind000E011F(uint16_t short0, uint16_t short1, uint16_t short2,
                                                       const char* textA_)
{
    shorts[0] = short0;
    shorts[1] = short1;
    shorts[2] = short2;
    textA = OrEmpty(textA_);
    SetContents(kContents000E011F);
}

void CZVMessage_SM_GetDeviceInfoReply::SetKind307E0120(const SelectorA& selectorA_, const SelectorC& selectorC_,
                                                       const char* textA_, const uint16_t (&shorts_)[6])
{
    CopyArray(selectorA, selectorA_);
    CopyArray(selectorC, selectorC_);
    textA = OrEmpty(textA_);
    CopyArray(shorts, shorts_);
    SetContents(kContents307E0120);
}

void CZVMessage_SM_GetDeviceInfoReply::SetKind00060121(const char* textA_, uint16_t short0, uint16_t short1)
{
    textA = OrEmpty(textA_);
    shorts[0] = short0;
    shorts[1] = short1;
    SetContents(kContents00060121);
}

// ---- lists

void CZVMessage_SM_GetDeviceInfoReply::DropLists()
{
    // Capacities go to zero as well, so the next Grow call starts a fresh array of kListGrowth
    // entries.
    indexList.reset();
    indexCount = indexCapacity = 0;
    textList.reset();
    textCount = textCapacity = 0;
    sizeDirty = true;
}

bool CZVMessage_SM_GetDeviceInfoReply::GrowIndexList()
{
    // The new capacity is computed in 32 bits so that passing UINT16_MAX is caught instead of
    // wrapping the 16-bit capacity; on failure the old list is untouched.
    uint32_t capacity = uint32_t(indexCapacity) + kListGrowth;
    if (capacity > UINT16_MAX)
        return false;
    std::unique_ptr<uint16_t[]> grown(new (std::nothrow) uint16_t[capacity]);
    if (!grown)
        return false;
    // Only the first indexCount entries are copied; the old array is freed when grown replaces it.
    for (uint16_t i = 0; i < indexCount; ++i)
        grown[i] = indexList[i];
    indexList = std::move(grown);
    indexCapacity = uint16_t(capacity);
    return true;
}

bool CZVMessage_SM_GetDeviceInfoReply::GrowTextList()
{
    uint32_t capacity = uint32_t(textCapacity) + kListGrowth;
    if (capacity > UINT16_MAX)
        return false;
    std::unique_ptr<ZVNS::UTF8String[]> grown(new (std::nothrow) ZVNS::UTF8String[capacity]);
    if (!grown)
        return false;
    for (uint16_t i = 0; i < textCount; ++i)
        grown[i] = std::move(textList[i]);
    textList = std::move(grown);
    textCapacity = uint16_t(capacity);
    return true;
}

bool CZVMessage_SM_GetDeviceInfoReply::BeginIndexedTextList(uint16_t short0, uint16_t short1, uint16_t firstIndex,
                                                            const char* firstText)
{
    DropLists();
    // On any failure, including Assign, the lists are dropped again so no half-built list remains.
    if (!GrowIndexList() || !GrowTextList() || !textList[0].Assign(OrEmpty(firstText), std::strlen(OrEmpty(firstText)))) {
        DropLists();
        return false;
    }
    // shorts 0 and 1 and the contents are set only after both lists hold their first entry.
    shorts[0] = short0;
    shorts[1] = short1;
    indexList[0] = firstIndex;
    indexCount = 1;
    textCount = 1;
    SetContents(kContentsIndexedTextList);
    return true;
}

bool CZVMessage_SM_GetDeviceInfoReply::AddIndexedText(uint16_t index, const char* text)
{
    text = OrEmpty(text);
    size_t n = std::strlen(text);
    // The new text will be padded to 2, take its length word and bytes, and add a 2-byte index
    // entry; example: a current size of 101 rounds to 102 before those are added.
    if (RoundUp2(GetSize()) + ZVNS::UTF8String::kWireLengthSize + n + kIndexEntrySize > kMaxListReplySize)
        return false;
    // If the index list grows but the text list cannot, the extra index capacity stays unused and
    // the counts are unchanged.
    if (indexCount == indexCapacity && !GrowIndexList())
        return false;
    if (textCount == textCapacity && !GrowTextList())
        return false;
    if (!textList[textCount].Assign(text, n))
        return false;
    // The index is stored only after the text is assigned, so both counts advance together.
    indexList[indexCount++] = index;
    ++textCount;
    sizeDirty = true;
    return true;
}

bool CZVMessage_SM_GetDeviceInfoReply::BeginTextList(uint16_t short0, uint16_t short1, const char* firstText)
{
    DropLists();
    if (!GrowTextList() || !textList[0].Assign(OrEmpty(firstText), std::strlen(OrEmpty(firstText)))) {
        DropLists();
        return false;
    }
    shorts[0] = short0;
    shorts[1] = short1;
    textCount = 1;
    SetContents(kContentsTextList);
    return true;
}

bool CZVMessage_SM_GetDeviceInfoReply::AddText(const char* text)
{
    text = OrEmpty(text);
    size_t n = std::strlen(text);
    // Same check as AddIndexedText without the index entry.
    if (RoundUp2(GetSize()) + ZVNS::UTF8String::kWireLengthSize + n > kMaxListReplySize)
        return false;
    if (textCount == textCapacity && !GrowTextList())
        return false;
    if (!textList[textCount].Assign(text, n))
        return false;
    // The count rises only after Assign succeeds, so a failed add leaves the list as it was.
    ++textCount;
    sizeDirty = true;
    return true;
}

} // namespace ZVG
