#include "manager/shell/MarkupNesting.h"

#include <cctype>
#include <cstdint>

namespace MarkupNesting {
namespace {

constexpr std::string_view kCommentOpen = "<!--";
constexpr std::string_view kCommentClose = "-->";
constexpr std::string_view kInstructionOpen = "<?";
constexpr std::string_view kInstructionClose = "?>";
constexpr std::string_view kCDataOpen = "<![CDATA[";
constexpr std::string_view kCDataClose = "]]>";
constexpr std::string_view kDocType = "<!DOCTYPE";
constexpr int kMaxDocTypes = 4;

bool At(std::string_view text, size_t i, std::string_view what)
{
    return text.compare(i, what.size(), what) == 0;
}

// The position after the end marker searched from i, or the end of the text.
size_t After(std::string_view text, size_t i, std::string_view close)
{
    const size_t at = text.find(close, i);
    return at == std::string_view::npos ? text.size() : at + close.size();
}

// Comments and processing instructions, which the parser skips wherever it skips white space
// (also between the attributes of a tag). The position after one, or i when there is none.
size_t SkipIgnored(std::string_view text, size_t i)
{
    if (At(text, i, kCommentOpen))
        return After(text, i + kCommentOpen.size(), kCommentClose);
    if (At(text, i, kInstructionOpen))
        return After(text, i + kInstructionOpen.size(), kInstructionClose);
    return i;
}

// A document type declaration with an internal subset (where entities are declared) or with any
// markup inside. The parser reads one at the start of the text; every one is looked at, so that no
// difference in what counts as leading white space lets one through. The parser finds its end by
// balancing angle brackets, blind to instructions, comments and quotes, where the scan below skips
// those as it does in a tag: with a '<' inside, the two would end it at different places, and
// what the parser reads as elements after it could go uncounted. A page's declaration holds no
// markup. A text with more of them than any page has is refused as well, which keeps the look
// linear.
bool HasDeclarations(std::string_view text)
{
    int seen = 0;
    for (size_t at = text.find(kDocType); at != std::string_view::npos; at = text.find(kDocType, at + 1)) {
        if (++seen > kMaxDocTypes)
            return true;
        for (size_t i = at + kDocType.size(); i < text.size() && text[i] != '>'; ++i)
            if (text[i] == '<' || text[i] == '[')
                return true;
    }
    return false;
}

// A processing instruction after the first tag: the parser skips one where it skips white space,
// and inside an element it then rolls back to before it to read the text that follows, skips it
// again, and so on without end. Pages and settings files have none but the XML header before
// their root. Any "<?" after the first tag counts, also inside a quoted value.
bool HasInstructionInContent(std::string_view text)
{
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        const char next = text[i + 1];
        if (text[i] == '<' && next != '?' && next != '!')
            return text.find(kInstructionOpen, i) != std::string_view::npos;
    }
    return false;
}

bool IsMarkupChar(uint32_t c) { return c == '<' || c == '>' || c == '"' || c == '\''; }

size_t SequenceAt(std::string_view s, size_t i);

// The character at i as the parser reads it (it walks characters, not bytes), and its length.
struct SChar {
    uint32_t code;
    size_t length;
};
SChar CharAt(std::string_view s, size_t i)
{
    const size_t n = SequenceAt(s, i);
    if (n <= 1)
        return {uint8_t(s[i]), 1};
    uint32_t code = uint8_t(s[i]) & (0x7Fu >> n);
    for (size_t k = 1; k < n; ++k)
        code = (code << 6) | (uint8_t(s[i + k]) & 0x3Fu);
    return {code, n};
}

// What the parser adds to the text for a numeric reference is its value cut to 32 bits, whatever
// the digits were: only a Unicode character keeps the text well formed (beyond it, a copy of the
// text is longer than the parser measured it, and runs past its end).
bool IsCharacter(uint64_t value)
{
    const uint32_t c = uint32_t(value);
    return c != 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

// A numeric reference from its first character after "&#", read as the parser reads it: true when
// it yields no character, reaches past the end of the text, or takes in markup or a quote.
bool IsMisreadNumber(std::string_view text, size_t i)
{
    uint64_t value = 0;
    if (text[i] == 'x' || text[i] == 'X') {
        // Up to eight hexadecimal digits to the ';'; the character that ends them is stepped over.
        size_t j = i + 1;
        for (int digits = 0; j < text.size() && text[j] != ';'; ++j) {
            if (!std::isxdigit(static_cast<unsigned char>(text[j])) || ++digits > 8)
                break;
            const char d = char(std::tolower(static_cast<unsigned char>(text[j])));
            value = (value << 4) | uint64_t(d <= '9' ? d - '0' : d - 'a' + 10);
        }
        return j == text.size() || IsMarkupChar(CharAt(text, j).code) || !IsCharacter(value);
    }
    // Decimal: up to twelve characters of any kind to the ';', each taken as a digit, and the one
    // after them is stepped over. At the end of the text the parser gives it up and adds nothing.
    bool added = false;
    for (size_t j = i, taken = 0; j < text.size(); ++taken) {
        const SChar c = CharAt(text, j);
        if (c.code == ';' || (taken == 12 && !IsMarkupChar(c.code))) {
            added = true;
            break;
        }
        if (IsMarkupChar(c.code))
            return true;
        value = value * 10 + uint64_t(int64_t(c.code) - '0');
        j += c.length;
    }
    return added && !IsCharacter(value);
}

// References the parser reads differently from the scan below. It takes everything from an '&' up
// to the next ';' as one entity (a name it does not know stands for itself, and one that starts
// with '<' is then read as elements, in a text of its own; a decimal reference takes up to twelve
// characters of any kind), so markup or a quote there would be seen by the scan and not by the
// parser, or the other way round. Without a ';' after it, a numeric reference still goes on: a
// decimal one over up to twelve characters and the one after, a hexadecimal one over the
// character that ends its digits, which may be markup, or the end of the text. And a numeric
// reference must stand for a character.
bool HasMisreadReference(std::string_view text)
{
    bool open = false;   // an '&' not yet followed by ';'
    bool markup = false; // markup or a quote since the first such '&'
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ';') {
            if (open && markup)
                return true;
            open = markup = false;
        } else if (c == '&') {
            open = true;
            const bool numeric = i + 2 < text.size() && text[i + 1] == '#' &&
                                 (text[i + 2] == 'x' || text[i + 2] == 'X' || (text[i + 2] >= '0' && text[i + 2] <= '9'));
            if (numeric && IsMisreadNumber(text, i + 2))
                return true;
        } else if (open && IsMarkupChar(uint8_t(c))) {
            markup = true;
        }
    }
    return false;
}

// The length of the well-formed UTF-8 sequence at i, or 0.
size_t SequenceAt(std::string_view s, size_t i)
{
    const auto byte = [&](size_t k) { return k < s.size() ? uint8_t(s[k]) : uint8_t(0); };
    const uint8_t b0 = byte(i);
    if (b0 < 0x80)
        return 1;
    const auto cont = [&](size_t k, uint8_t lo = 0x80, uint8_t hi = 0xBF) { return byte(k) >= lo && byte(k) <= hi; };
    if (b0 >= 0xC2 && b0 <= 0xDF)
        return cont(i + 1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        // No overlong forms, no surrogates.
        const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
        const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
}

} // namespace

std::string ValidUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = SequenceAt(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool IsValidUtf8(std::string_view bytes)
{
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = SequenceAt(bytes, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

int Depth(std::string_view text, int limit)
{
    int depth = 0;
    int deepest = 0;
    size_t i = 0;
    while (i < text.size() && deepest <= limit) {
        if (text[i] != '<') {
            ++i;
            continue;
        }
        if (const size_t next = SkipIgnored(text, i); next != i) {
            i = next;
            continue;
        }
        if (At(text, i, kCDataOpen)) {
            i = After(text, i + kCDataOpen.size(), kCDataClose);
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '/') {
            // The parser ends the open element at any close tag, whatever its name.
            if (depth > 0)
                --depth;
            i = After(text, i + 2, ">");
            continue;
        }
        // An opening tag (or something the parser stops at, which costs nothing to count).
        ++depth;
        if (depth > deepest)
            deepest = depth;
        // Its attributes: a quoted value may hold '>' and "/>"; comments may sit between them.
        ++i;
        bool closed = false;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '"' || c == '\'') {
                // The parser reads a quoted value only after "name ="; at a stray quote it gives
                // the tag up and reads on as content, where the text up to the next quote may be
                // elements. So every '<' in it counts as an open (too many for a quoted '<' in a
                // value, never too few).
                const size_t end = text.find(c, i + 1);
                const size_t stop = end == std::string_view::npos ? text.size() : end;
                for (size_t k = i + 1; k < stop; ++k)
                    if (text[k] == '<' && ++depth > deepest)
                        deepest = depth;
                i = stop == text.size() ? stop : stop + 1;
                continue;
            }
            if (c == '<') {
                const size_t next = SkipIgnored(text, i);
                if (next != i) {
                    i = next;
                    continue;
                }
                // The parser fails on this tag; the next one is counted from here.
                break;
            }
            if (c == '/' && i + 1 < text.size() && text[i + 1] == '>') {
                closed = true;
                i += 2;
                break;
            }
            ++i;
            if (c == '>')
                break;
        }
        if (closed)
            --depth;
    }
    return deepest > limit ? limit + 1 : deepest;
}

Verdict Check(std::string_view text, int limit)
{
    if (HasDeclarations(text))
        return Verdict::kDeclarations;
    if (HasInstructionInContent(text))
        return Verdict::kInstructions;
    if (HasMisreadReference(text))
        return Verdict::kReferences;
    if (Depth(text, limit) > limit)
        return Verdict::kTooDeep;
    return Verdict::kOk;
}

const char* Describe(Verdict verdict)
{
    switch (verdict) {
    case Verdict::kTooDeep:
        return "its elements are nested too deeply";
    case Verdict::kDeclarations:
        return "it declares entities of its own";
    case Verdict::kInstructions:
        return "it holds processing instructions among its elements";
    case Verdict::kReferences:
        return "it holds references that could not be read safely";
    case Verdict::kOk:
        break;
    }
    return "";
}

} // namespace MarkupNesting
