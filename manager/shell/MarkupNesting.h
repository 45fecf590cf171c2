#pragma once
// The gate in front of JUCE's XML parser for text from outside (pages from a server, the settings
// file): its parser recurses once per level of nested elements and expands the entities of a
// document's own declarations recursively, with no limit to either, so deep or self-referring
// text would end the program. This scan walks the text once, without recursion, and finds the
// deepest nesting the parser could reach: it never counts less (a close is counted only where the
// parser closes an element too; comments, processing instructions, CDATA and quoted attribute
// values are skipped as the parser skips them), so text it passes is safe to parse. It also
// refuses what the parser cannot leave again: a processing instruction followed by text inside an
// element sends it round the same spot for ever; and entities and references it reads otherwise
// than the scan does, or past the end of the text.
// No JUCE: plain functions on bytes (UTF-8), any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace MarkupNesting {

// Far deeper than any page or settings file the manager reads.
constexpr int kMaxDepth = 256;

enum class Verdict {
    kOk,
    kTooDeep,      // elements nested deeper than the limit
    kDeclarations, // a document type with declarations of its own (entities)
    kInstructions, // a processing instruction inside the document's elements
    kReferences,   // an entity or reference the parser reads other than the scan (markup before its
                   // ';', a cut-off hexadecimal reference)
};

// The deepest nesting of elements in the text, counting stops at limit + 1.
int Depth(std::string_view text, int limit = kMaxDepth);

Verdict Check(std::string_view text, int limit = kMaxDepth);

// What a notice says about a refused text ("" for kOk).
const char* Describe(Verdict verdict);

// Bytes from outside as valid UTF-8: every byte that does not belong to a well-formed sequence
// (a cut-off one at the end included) becomes U+FFFD. JUCE's strings walk UTF-8 by the lead byte
// alone, so a malformed sequence would carry them past the end of the text.
std::string ValidUtf8(std::string_view bytes);
// Whether the bytes are well-formed UTF-8 already.
bool IsValidUtf8(std::string_view bytes);

} // namespace MarkupNesting
