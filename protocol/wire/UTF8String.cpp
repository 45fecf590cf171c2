/*
 * Implements a heap-backed byte string with 16-bit length and capacity, with conversion from and
 * to UTF-16, comparison, search, appending and wire reading and writing as a 16-bit length
 * followed by the bytes. data may be null when nothing was assigned; GetText and the comparisons
 * then use an empty literal. Writers place a zero byte after the text. Assign and Append copy into
 * a fresh buffer before freeing the old one, so a source inside the current buffer stays readable.
 * Allocation uses nothrow new, and a failure leaves the string cleared or unchanged and returns
 * false.
 */
#include "protocol/wire/UTF8String.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace ZVNS {

namespace {

const char kEmptyLiteral[] = "";

// Counts units up to the zero terminator, as strlen does for bytes.
size_t UnitsLength(const char16_t* text)
{
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

// Bytes that one UTF-16 unit becomes; surrogates are dropped.
size_t EncodedSize(char16_t u)
{
    // For example 'A' needs 1 byte, U+00E9 needs 2 and U+20AC needs 3, while a surrogate unit
    // gives 0.
    if (u <= 0x7F)
        return 1;
    if (u <= 0x7FF)
        return 2;
    if (u >= 0xD800 && u <= 0xDFFF)
        return 0;
    return 3;
}

} // namespace

UTF8String::UTF8String(const char* text)
{
    if (text)
        Assign(text, std::strlen(text));
}

UTF8String::UTF8String(const char16_t* text)
{
    if (text)
        AssignUTF16(text, UnitsLength(text));
}

UTF8String::UTF8String(const char* bytes, size_t count) { Assign(bytes, count); }

UTF8String::UTF8String(const UTF8String& other) { *this = other; }

// The source is left with a null buffer and zero length, and no allocation takes place.
UTF8String::UTF8String(UTF8String&& other) noexcept
    : data(other.data), capacity(other.capacity), length(other.length)
{
    other.data = nullptr;
    other.capacity = 0;
    other.length = 0;
}

UTF8String::~UTF8String() { Clear(); }

void UTF8String::Clear()
{
    delete[] data;
    data = nullptr;
    capacity = 0;
    length = 0;
}

// The old content is discarded: the new buffer is zero-filled and length reset, and on failure the
// string ends with a null buffer and capacity 0.
bool UTF8String::Reallocate(size_t n)
{
    char* fresh = new (std::nothrow) char[n]();
    delete[] data;
    data = fresh;
    capacity = fresh ? uint16_t(n) : 0;
    length = 0;
    return fresh != nullptr;
}

UTF8String& UTF8String::operator=(const UTF8String& other)
{
    if (this == &other)
        return *this;
    Clear();
    if (other.capacity == 0 || !other.data)
        return *this;
    char* fresh = new (std::nothrow) char[other.capacity];
    if (!fresh)
        return *this;
    // The whole capacity is copied, terminator included, so the copy has the same capacity as the
    // source.
    std::memcpy(fresh, other.data, other.capacity);
    data = fresh;
    capacity = other.capacity;
    length = other.length;
    return *this;
}

UTF8String& UTF8String::operator=(UTF8String&& other) noexcept
{
    if (this != &other) {
        Clear();
        data = other.data;
        capacity = other.capacity;
        length = other.length;
        other.data = nullptr;
        other.capacity = 0;
        other.length = 0;
    }
    return *this;
}

UTF8String& UTF8String::operator=(const char* text)
{
    if (text)
        Assign(text, std::strlen(text));
    else
        Assign(nullptr, 0);
    return *this;
}

UTF8String& UTF8String::operator=(const char16_t* text)
{
    if (text)
        AssignUTF16(text, UnitsLength(text));
    else
        AssignUTF16(nullptr, 0);
    return *this;
}

bool UTF8String::Assign(const char* bytes, size_t count)
{
    // A null source empties the text but keeps the buffer, and it counts as success only when
    // count is 0.
    if (!bytes) {
        length = 0;
        if (data)
            data[0] = 0;
        return count == 0;
    }
    if (count > kMaxLength) {
        Clear();
        return false;
    }
    // The terminator needs one byte beyond the text: a capacity of 6 holds at most 5 bytes.
    if (capacity < count + 1) {
        // The source may lie in the old buffer: copy before freeing it.
        char* fresh = new (std::nothrow) char[count + 1];
        if (!fresh) {
            Clear();
            return false;
        }
        std::memcpy(fresh, bytes, count);
        fresh[count] = 0;
        delete[] data;
        data = fresh;
        capacity = uint16_t(count + 1);
    } else {
        // memmove, because bytes may overlap the current buffer.
        std::memmove(data, bytes, count);
        data[count] = 0;
    }
    length = uint16_t(count);
    return true;
}

bool UTF8String::AssignUTF16(const char16_t* units, size_t count)
{
    // The text is emptied first, so every failure below leaves an empty string.
    length = 0;
    if (data)
        data[0] = 0;
    if (!units)
        return count == 0;

    // Three bytes are reserved per unit; past kMaxUTF16Units that no longer fits the 16-bit
    // capacity, so such input is measured exactly instead and refused when its text is too long.
    size_t reserve = kBytesPerUTF16Unit * count + 1;
    if (count > kMaxUTF16Units) {
        size_t needed = 0;
        for (size_t i = 0; i < count && units[i] != 0; ++i)
            needed += EncodedSize(units[i]);
        if (needed > kMaxLength) {
            Clear();
            return false;
        }
        reserve = needed + 1;
    }
    if (capacity < reserve && !Reallocate(reserve))
        return false;

    auto* out = reinterpret_cast<uint8_t*>(data);
    size_t n = 0;
    // Stops at count or at the first zero unit, whichever comes first, matching the measuring loop
    // above.
    for (size_t i = 0; i < count && units[i] != 0; ++i) {
        char16_t u = units[i];
        switch (EncodedSize(u)) {
        case 1:
            out[n++] = uint8_t(u);
            break;
        case 2:
            // For example U+00E9 becomes 0xC3 0xA9.
            out[n++] = uint8_t(0xC0 | (u >> 6));
            out[n++] = uint8_t(0x80 | (u & 0x3F));
            break;
        case 3:
            // For example U+20AC becomes 0xE2 0x82 0xAC.
            out[n++] = uint8_t(0xE0 | (u >> 12));
            out[n++] = uint8_t(0x80 | ((u >> 6) & 0x3F));
            out[n++] = uint8_t(0x80 | (u & 0x3F));
            break;
        default: // surrogate: characters outside the basic plane are not carried
            break;
        }
    }
    out[n] = 0;
    length = uint16_t(n);
    return true;
}

// Never returns null, and it gives the literal whenever length is 0, even if a buffer exists.
const char* UTF8String::GetText() const { return length != 0 ? data : kEmptyLiteral; }

// Returns the unit count without the terminator. One slot must stay free for the terminator, so
// with maxUnits 3 the text "ab" decodes but "abc" fails and yields an empty output.
size_t UTF8String::ToUTF16(char16_t* out, size_t maxUnits) const
{
    if (!out || maxUnits == 0)
        return 0;
    out[0] = 0;
    if (length == 0)
        return 0;

    auto fail = [out] {
        out[0] = 0; // the caller sees an empty text, never a half-decoded one
        return size_t(0);
    };
    const auto* in = reinterpret_cast<const uint8_t*>(data);
    size_t count = 0;
    size_t i = 0;
    while (i < length) {
        uint8_t b = in[i++];
        char16_t unit;
        if ((b & 0xE0) == 0xE0) {
            if (i + 2 > length || !(in[i] & 0x80) || !(in[i + 1] & 0x80))
                return fail();
            // The four low bits of the lead byte and six bits from each continuation byte give the
            // 16-bit unit.
            unit = char16_t(((b & 0x0F) << 12) | ((in[i] & 0x3F) << 6) | (in[i + 1] & 0x3F));
            i += 2;
        } else if ((b & 0xC0) == 0xC0) {
            if (i + 1 > length || !(in[i] & 0x80))
                return fail();
            unit = char16_t(((b & 0x1F) << 6) | (in[i] & 0x3F));
            i += 1;
        } else {
            // A stray continuation byte comes out sign-extended (0xFF80-0xFFBF).
            unit = char16_t(int16_t(int8_t(b)));
        }
        out[count++] = unit;
        if (count >= maxUnits)
            return fail();
    }
    out[count] = 0;
    return count;
}

// Bytes compare as signed values, so bytes of 0x80 and above sort before ASCII; when one text is a
// prefix of the other, the shorter sorts first. The result is always -1, 0 or 1.
int UTF8String::Compare(const UTF8String& a, const UTF8String& b)
{
    // A string without a buffer and a received empty text are the same text.
    const char* pa = a.length ? a.data : kEmptyLiteral;
    const char* pb = b.length ? b.data : kEmptyLiteral;
    size_t na = a.length;
    size_t nb = b.length;
    size_t n = na < nb ? na : nb;
    for (size_t i = 0; i < n; ++i) {
        auto ca = int8_t(pa[i]);
        auto cb = int8_t(pb[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (na == nb)
        return 0;
    return na < nb ? -1 : 1;
}

int UTF8String::CompareText(const char* text) const
{
    // A null text sorts before every string, the empty one included.
    if (!text)
        return -1;
    size_t n = std::strlen(text);
    const char* pa = length ? data : kEmptyLiteral;
    size_t m = length < n ? length : n;
    for (size_t i = 0; i < m; ++i) {
        auto ca = int8_t(pa[i]);
        auto cb = int8_t(text[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (length == n)
        return 0;
    return length < n ? -1 : 1;
}

// Only the string's bytes are lowercased, and the pattern is compared as given: "ab" is found in
// "xAB", but "AB" is found nowhere, not even in "AB". An empty pattern matches only when a buffer
// exists.
bool UTF8String::ContainsNoCase(const char* pattern) const
{
    if (!data || !pattern)
        return false;
    size_t n = std::strlen(pattern);
    if (n == 0)
        return true;
    if (n > length)
        return false;
    for (size_t start = 0; start + n <= length; ++start) {
        size_t k = 0;
        while (k < n) {
            char c = data[start + k];
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
            if (c != pattern[k])
                break;
            ++k;
        }
        if (k == n)
            return true;
    }
    return false;
}

bool UTF8String::Append(const char* text)
{
    if (!text)
        return true;
    return Append(text, std::strlen(text));
}

bool UTF8String::Append(const char* bytes, size_t count)
{
    if (!bytes || count == 0)
        return true;
    // An empty string goes through Assign, which also handles a null buffer.
    if (length == 0)
        return Assign(bytes, count);
    // The limit is checked by subtraction, so adding the two lengths cannot exceed kMaxLength.
    if (count > kMaxLength - length)
        return false;
    size_t total = size_t(length) + count;
    if (capacity < total + 1) {
        // The added bytes may lie in the old buffer: copy before freeing it.
        char* fresh = new (std::nothrow) char[total + 1];
        if (!fresh)
            return false;
        std::memcpy(fresh, data, length);
        std::memcpy(fresh + length, bytes, count);
        fresh[total] = 0;
        delete[] data;
        data = fresh;
        capacity = uint16_t(total + 1);
    } else {
        std::memmove(data + length, bytes, count);
        data[total] = 0;
    }
    length = uint16_t(total);
    return true;
}

bool UTF8String::Append(const UTF8String& other)
{
    if (other.length == 0)
        return true;
    // operator= reports no failure, so success is judged by whether the lengths now match.
    if (length == 0) {
        *this = other;
        return length == other.length;
    }
    return Append(other.data, other.length);
}

bool UTF8String::AppendDecimal(int value)
{
    char text[16];
    int n = std::snprintf(text, sizeof text, "%d", value);
    return Append(text, size_t(n));
}

bool UTF8String::AppendHex(int value)
{
    char text[16];
    // The value is printed as unsigned, so -1 gives "ffffffff" with a 32-bit int.
    int n = std::snprintf(text, sizeof text, "%x", unsigned(value));
    return Append(text, size_t(n));
}

bool UTF8String::AppendHexBytes(const uint8_t* bytes)
{
    if (!bytes)
        return true;
    char text[kHexBytesTextLength + 1];
    for (size_t i = 0; i < kHexBytesCount; ++i)
        std::snprintf(text + 3 * i, 4, "%02x ", bytes[i]);
    return Append(text, kHexBytesTextLength);
}

void UTF8String::Write(uint8_t*& cursor) const
{
    // Writes the 16-bit length and then the bytes without a terminator, the layout both
    // Deserialize overloads read.
    ZVG::PutU16(cursor, length);
    ZVG::PutBytes(cursor, data, length);
}

bool UTF8String::Deserialize(const uint8_t* end, const uint8_t*& cursor)
{
    Clear();
    // At least the length field has to fit before end.
    if (!cursor || !end || end < cursor || size_t(end - cursor) < kWireLengthSize)
        return false;
    size_t n = ZVG::GetU16(cursor);
    // 0xFFFF cannot be held with its terminator in the 16-bit capacity.
    if (n > kMaxLength || size_t(end - cursor) < n)
        return false;
    if (!Reallocate(n + 1))
        return false;
    std::memcpy(data, cursor, n);
    data[n] = 0;
    length = uint16_t(n);
    cursor += n;
    return true;
}

bool UTF8String::Deserialize(ZVG::CWireReader& reader)
{
    Clear();
    size_t n = reader.U16();
    // A short input has already been recorded in the reader, so nothing more is done here.
    if (!reader.ok())
        return false;
    if (n > kMaxLength) {
        // Marks the reader failed as well, so the caller's later reads see the error instead of a
        // misaligned cursor.
        reader.Fail();
        return false;
    }
    const uint8_t* text = reader.View(n);
    if (!text)
        return false;
    if (!Reallocate(n + 1)) {
        reader.Fail();
        return false;
    }
    std::memcpy(data, text, n);
    data[n] = 0;
    length = uint16_t(n);
    return true;
}

} // namespace ZVNS
