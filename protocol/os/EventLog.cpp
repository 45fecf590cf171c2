/*
 * Formats a printf-style UTF-16 message into a fixed stack buffer, converts the message and the
 * source name to UTF-8, and passes both to the platform's event-log writer with a mapped event
 * type. FormatWide reads the format once. For each conversion it parses the flags, width,
 * precision and length modifier, then hands the work to PutInteger, PutString16, PutString8 or
 * PutPadded. All of these write through one CUnitSink, which drops every unit past its room. The
 * sink's count of stored units then bounds the UTF-8 conversion. ReportEventLog only brackets the
 * va_list variant with va_start and va_end.
 */
#include "protocol/os/EventLog.h"

#include "platform/settings/EventLog.h"

#include <iterator>
#include <string>

namespace ZVG {

namespace {

// Printed for a null string argument of either width.
constexpr char16_t kNullText[] = u"(null)";
// U+FFFD, written by ToUTF8 for a surrogate that has no partner.
constexpr uint32_t kReplacementCharacter = 0xFFFD;

// Output into a fixed number of units; everything past the room is dropped.
class CUnitSink {
public:
    CUnitSink(char16_t* out, size_t room) : m_out(out), m_room(room) {}
    void Put(char16_t c)
    {
        // One unit is always kept free for the terminator that Finish writes. With room 4, at most
        // 3 units are stored and every later Put is dropped, so Used never exceeds room - 1.
        if (m_used + 1 < m_room)
            m_out[m_used++] = c;
    }
    void Repeat(char16_t c, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            Put(c);
    }
    // Writes the terminator just after the last stored unit; call it once, after all output.
    void Finish() { m_out[m_used] = 0; }
    size_t Used() const { return m_used; }

private:
    char16_t* m_out;
    size_t m_room;
    size_t m_used = 0;
};

// One conversion as parsed by FormatWide. hasPrecision tells "%.0d" apart from a conversion with
// no precision.
struct SSpec {
    bool left = false;
    bool zero = false;
    bool alternate = false;
    size_t width = 0;
    bool hasPrecision = false;
    size_t precision = 0;
};

// Pads the body to the width: on the left with pad, or with spaces on the right when "-" is set.
// Width 5 and body "42" give "   42", or "42   " with "-". A body longer than the width is not cut
// here.
void PutPadded(CUnitSink& sink, const SSpec& conversion, const char16_t* body, size_t length, char16_t pad = u' ')
{
    size_t fill = conversion.width > length ? conversion.width - length : 0;
    if (!conversion.left)
        sink.Repeat(pad, fill);
    for (size_t i = 0; i < length; ++i)
        sink.Put(body[i]);
    if (conversion.left)
        sink.Repeat(u' ', fill);
}

// Builds the sign, a "0x" or "0X" prefix for "#" in base 16, the zero-filled digits, and then the
// padding. magnitude is the absolute value; negative only adds the "-".
void PutInteger(CUnitSink& sink, SSpec conversion, unsigned long long magnitude, bool negative, unsigned base, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Sign, two prefix units and at most 64 digits. minDigits is clamped to 64 below, so the body
    // always holds the longest result.
    char16_t body[2 + 2 + 64];
    char16_t reversed[64];
    size_t n = 0;
    // Digits come out lowest first. The do-while makes a zero value still produce one "0", even
    // for "%.0d".
    do {
        reversed[n++] = char16_t(digits[magnitude % base]);
        magnitude /= base;
    } while (magnitude && n < sizeof reversed / sizeof reversed[0]);
    size_t len = 0;
    if (negative)
        body[len++] = u'-';
    if (conversion.alternate && base == 16) {
        body[len++] = u'0';
        body[len++] = upper ? u'X' : u'x';
    }
    size_t prefix = len;
    // A precision only adds leading zeros. It never removes the digit that the loop above
    // produced.
    size_t minDigits = conversion.hasPrecision ? conversion.precision : 1;
    if (minDigits > sizeof reversed / sizeof reversed[0])
        minDigits = sizeof reversed / sizeof reversed[0];
    // The "0" flag zero-fills between the prefix and the digits up to the width. For "%#08x" of
    // 255: the prefix is "0x", n = 2, width 8 > 4, so minDigits = 6, giving "0x0000ff". The flag
    // is ignored with "-" or with a precision.
    if (conversion.zero && !conversion.left && !conversion.hasPrecision && conversion.width > prefix + n)
        minDigits = conversion.width - prefix;
    if (minDigits > sizeof reversed / sizeof reversed[0])
        minDigits = sizeof reversed / sizeof reversed[0];
    for (size_t i = n; i < minDigits; ++i)
        body[len++] = u'0';
    while (n > 0)
        body[len++] = reversed[--n];
    PutPadded(sink, conversion, body, len);
}

void PutString16(CUnitSink& sink, const SSpec& conversion, const char16_t* s)
{
    if (!s)
        s = kNullText;
    size_t length = 0;
    // The precision caps the units copied. It applies to "(null)" as well.
    while (s[length] && (!conversion.hasPrecision || length < conversion.precision))
        ++length;
    PutPadded(sink, conversion, s, length);
}

void PutString8(CUnitSink& sink, const SSpec& conversion, const char* s)
{
    // A null narrow string prints "(null)" in full, whatever the precision.
    if (!s) {
        PutPadded(sink, conversion, kNullText, std::size(kNullText) - 1);
        return;
    }
    // Narrow arguments are taken byte for byte, as the system's ANSI code page would for ASCII.
    std::u16string wide;
    for (size_t i = 0; s[i] && (!conversion.hasPrecision || i < conversion.precision); ++i)
        wide += char16_t(uint8_t(s[i]));
    PutPadded(sink, conversion, wide.data(), wide.size());
}

// Returns the units stored, terminator excluded, which is at most room - 1.
size_t FormatWide(char16_t* out, size_t room, const char16_t* format, va_list args)
{
    CUnitSink sink(out, room);
    for (const char16_t* f = format; *f; ++f) {
        if (*f != u'%') {
            sink.Put(*f);
            continue;
        }
        ++f;
        // "%%" emits one '%' and takes no argument.
        if (*f == u'%') {
            sink.Put(u'%');
            continue;
        }
        SSpec conversion;
        // Flags may come in any order and may repeat.
        for (;; ++f) {
            if (*f == u'-')
                conversion.left = true;
            else if (*f == u'0')
                conversion.zero = true;
            else if (*f == u'#')
                conversion.alternate = true;
            else
                break;
        }
        while (*f >= u'0' && *f <= u'9') {
            // The width stops growing once it reaches room, since the sink could not show a wider
            // field. This also keeps the value from wrapping on a long run of digits.
            if (conversion.width < room)
                conversion.width = conversion.width * 10 + size_t(*f - u'0');
            ++f;
        }
        if (*f == u'.') {
            conversion.hasPrecision = true;
            ++f;
            while (*f >= u'0' && *f <= u'9') {
                if (conversion.precision < room)
                    conversion.precision = conversion.precision * 10 + size_t(*f - u'0');
                ++f;
            }
        }
        // longs is 0, 1 or 2 for int, long or long long; "I64" counts as "ll". narrow ("h") only
        // affects c and s.
        int longs = 0;
        bool narrow = false;
        if (*f == u'l') {
            ++longs;
            ++f;
            if (*f == u'l') {
                ++longs;
                ++f;
            }
        } else if (*f == u'h') {
            narrow = true;
            ++f;
        } else if (f[0] == u'I' && f[1] == u'6' && f[2] == u'4') {
            longs = 2;
            f += 3;
        }
        switch (*f) {
        case u'd':
        case u'i': {
            long long v = longs == 2 ? va_arg(args, long long) : longs == 1 ? va_arg(args, long) : va_arg(args, int);
            // Negating in unsigned arithmetic keeps the magnitude of the most negative long long
            // exact: 9223372036854775808.
            unsigned long long magnitude = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
            PutInteger(sink, conversion, magnitude, v < 0, 10, false);
            break;
        }
        case u'u':
        case u'x':
        case u'X': {
            unsigned long long v = longs == 2   ? va_arg(args, unsigned long long)
                                   : longs == 1 ? va_arg(args, unsigned long)
                                                : va_arg(args, unsigned int);
            PutInteger(sink, conversion, v, false, *f == u'u' ? 10 : 16, *f == u'X');
            break;
        }
        case u'c':
        case u'C': {
            int v = va_arg(args, int);
            // "C" or "hc" takes the low byte of the argument; plain "c" takes it as one UTF-16
            // unit.
            char16_t c = (*f == u'C' || narrow) ? char16_t(uint8_t(v)) : char16_t(v);
            PutPadded(sink, conversion, &c, 1);
            break;
        }
        case u's':
            if (narrow)
                PutString8(sink, conversion, va_arg(args, const char*));
            else
                PutString16(sink, conversion, va_arg(args, const char16_t*));
            break;
        case u'S':
            PutString8(sink, conversion, va_arg(args, const char*));
            break;
        // The format ended right after '%'. Stepping back lets the loop's ++f land on the
        // terminator and end the loop.
        case 0:
            --f; // a lone '%' at the end
            break;
        default:
            sink.Put(*f); // unknown type: the character itself, no argument taken
            break;
        }
    }
    sink.Finish();
    return sink.Used();
}

// Combines a high surrogate followed by a low one into one code point; any other surrogate becomes
// U+FFFD. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, encoded as F0 9F 98 80.
std::string ToUTF8(const char16_t* text, size_t units)
{
    std::string out;
    for (size_t i = 0; i < units; ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacementCharacter;
        }
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::string ToUTF8(const char16_t* text)
{
    size_t units = 0;
    while (text[units])
        ++units;
    return ToUTF8(text, units);
}

// Error, warning and information keep their numbers. Any other kind, kEventLogSuccess included,
// becomes the success type 0.
uint16_t EventType(int kind)
{
    switch (kind) {
    case kEventLogError:
    case kEventLogWarning:
    case kEventLogInformation:
        return uint16_t(kind);
    default:
        return uint16_t(kEventLogSuccess);
    }
}

} // namespace

bool ReportEventLogV(const char16_t* sourceName, int kind, const char16_t* format, va_list args)
{
    // Nothing is formatted or written for a missing source name or format.
    if (!sourceName || !*sourceName || !format)
        return false;
    char16_t message[kEventLogMessageUnits];
    size_t units = FormatWide(message, kEventLogMessageUnits, format, args);
    // Converts only the units the sink stored, so a message cut at the buffer's end is encoded up
    // to the cut.
    return ZPlatform::WriteEventLog(ToUTF8(sourceName), EventType(kind), ToUTF8(message, units));
}

bool ReportEventLog(const char16_t* sourceName, int kind, const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    bool ok = ReportEventLogV(sourceName, kind, format, args);
    va_end(args);
    return ok;
}

} // namespace ZVG
