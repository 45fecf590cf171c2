#pragma once
// The one text type of the protocol library, the engine and the network manager: an owned, counted
// buffer of 8-bit characters (UTF-8 when converted from UTF-16) with a 16-bit length on the wire.
#include <cstddef>
#include <cstdint>

#include "protocol/wire/WireCodec.h"

namespace ZVNS {

class UTF8String {
public:
    // Length and capacity are 16-bit and the capacity counts the terminator.
    static constexpr size_t kMaxLength = 65534;
    // Conversions from UTF-16 reserve three bytes per unit plus the terminator.
    static constexpr size_t kBytesPerUTF16Unit = 3;
    static constexpr size_t kMaxUTF16Units = kMaxLength / kBytesPerUTF16Unit; // 21844
    // Bytes that AppendHexBytes takes and the characters it adds ("%02x " each).
    static constexpr size_t kHexBytesCount = 6;
    static constexpr size_t kHexBytesTextLength = 18;
    // The 16-bit length word in front of the text on the wire.
    static constexpr size_t kWireLengthSize = 2;

    // Empty, without a buffer. constexpr so that the process-wide empty text is ready before any
    // other code runs.
    constexpr UTF8String() noexcept = default;
    UTF8String(const char* text);            // null = empty
    UTF8String(const char16_t* text);        // null = empty
    UTF8String(const char* bytes, size_t count);
    UTF8String(const UTF8String& other);
    UTF8String(UTF8String&& other) noexcept;
    ~UTF8String();

    UTF8String& operator=(const UTF8String& other);
    UTF8String& operator=(UTF8String&& other) noexcept;
    UTF8String& operator=(const char* text);     // Assign with strlen
    UTF8String& operator=(const char16_t* text); // AssignUTF16 with the unit count

    // Replaces the text with count bytes (a null source leaves it empty). The buffer is reused
    // when it is large enough. False (and empty) when out of memory or longer than kMaxLength.
    bool Assign(const char* bytes, size_t count);
    // Replaces the text with the UTF-8 form of up to count units, stopping at a zero unit.
    // Surrogate units are dropped. False (and empty) when out of memory or when the result would
    // not fit kMaxLength.
    bool AssignUTF16(const char16_t* units, size_t count);
    // Frees the buffer.
    void Clear();

    // Never null: the buffer when the text is not empty, otherwise a static empty literal.
    const char* GetText() const;
    // The owned buffer itself; null when nothing was ever allocated.
    const char* GetData() const { return data; }
    uint16_t GetLength() const { return length; }
    uint16_t GetCapacity() const { return capacity; }
    bool IsEmpty() const { return length == 0; }

    // Decodes into out (room for maxUnits units, terminator included). Answers the number of
    // units written before the terminator; 0 for an empty, malformed or too long text, in which
    // case out[0] is 0.
    size_t ToUTF16(char16_t* out, size_t maxUnits) const;

    // Three-way, byte by byte as signed 8-bit values; a proper prefix sorts first. A string that
    // never had a buffer is the empty text.
    static int Compare(const UTF8String& a, const UTF8String& b);
    // -1 for a null text, otherwise Compare with the text.
    int CompareText(const char* text) const;
    // True when the lower-case pattern occurs anywhere, folding 'A'-'Z' of this text only.
    bool ContainsNoCase(const char* pattern) const;

    // Appends leave the string unchanged and answer false when out of memory or when the result
    // would pass kMaxLength.
    bool Append(const char* text);
    bool Append(const char* bytes, size_t count);
    bool Append(const UTF8String& other);
    bool AppendDecimal(int value);              // "%d"
    bool AppendHex(int value);                  // "%x"
    bool AppendHexBytes(const uint8_t* bytes);  // six bytes, each "%02x "

    // Wire form: u16 length, then the bytes without terminator.
    size_t GetWireSize() const { return kWireLengthSize + length; }
    // The caller has reserved GetWireSize() bytes.
    void Write(uint8_t*& cursor) const;
    // Reads the wire form between cursor and end. Needs the length word (else false, cursor not
    // moved); when the text is shorter than its length word, the string is empty, the cursor
    // stays just past the length word and the answer is false.
    bool Deserialize(const uint8_t* end, const uint8_t*& cursor);
    // The same on a bounds-checked reader; a failure fails the reader.
    bool Deserialize(ZVG::CWireReader& reader);

    friend bool operator==(const UTF8String& a, const UTF8String& b) { return Compare(a, b) == 0; }
    friend bool operator!=(const UTF8String& a, const UTF8String& b) { return Compare(a, b) != 0; }
    friend bool operator<(const UTF8String& a, const UTF8String& b) { return Compare(a, b) < 0; }

private:
    // Replaces the buffer with a zero-filled one of n bytes; false when out of memory.
    bool Reallocate(size_t n);

    // Layout shared with applications: pointer, capacity, length (8 bytes on 32-bit builds,
    // 16 with 64-bit pointers).
    char* data = nullptr;
    uint16_t capacity = 0;
    uint16_t length = 0;
};

} // namespace ZVNS
