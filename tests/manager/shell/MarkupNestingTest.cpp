// The nesting gate in front of the XML parser: it must never count less than the parser nests
// (else deep text would reach the parser's recursion), on text written to mislead a simpler count.
#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <string>
#include <utility>
#include <vector>

#include "manager/shell/MarkupNesting.h"

namespace {

// The depth of the tree the parser builds, walked without recursion (0 when it builds none).
int ParsedDepth(const std::string& text)
{
    const std::unique_ptr<juce::XmlElement> root = juce::XmlDocument::parse(juce::String::fromUTF8(text.c_str()));
    if (!root)
        return 0;
    int deepest = 0;
    std::vector<std::pair<const juce::XmlElement*, int>> stack{{root.get(), 1}};
    while (!stack.empty()) {
        const auto [element, depth] = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, depth);
        for (const juce::XmlElement* child : element->getChildIterator())
            if (!child->isTextElement())
                stack.push_back({child, depth + 1});
    }
    return deepest;
}

TEST(MarkupNesting, CountsWhatTheParserNestsAndNeverLess)
{
    struct Case {
        const char* text;
        int depth;
    };
    const Case cases[] = {
        {"", 0},
        {"plain words, 2 < 3", 1}, // a '<' that starts no tag is counted all the same
        {"<a/>", 1},
        {"<a><b/><c></c></a>", 2},
        {"<?xml version=\"1.0\"?><!-- <x><y> --><a><b>t</b></a>", 2},
        {"<a x=\"/>\" y='</a>'><b/></a>", 3},          // a quoted '<' counts, to be safe
        {"<a'<b><c><d>'><e/></a>", 5},                  // a stray quote hides elements
        {"<a <!-- /> -->><b></b></a>", 2},
        {"<a><![CDATA[</a><z>]]><b/></a>", 2},
        {"<a><?pi </a> ?><b><c/></b></a>", 3},
        {"<a></b><c><d/></c></a>", 2}, // any close tag ends the open element
        {"<a><b><c>", 3},              // unclosed: still counted
        {"<html><p>one</p><p>two<br/>three</p></html>", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MarkupNesting::Depth(c.text, 100), c.depth);
        EXPECT_GE(MarkupNesting::Depth(c.text, 100), ParsedDepth(c.text));
    }
}

TEST(MarkupNesting, StopsPastTheLimitAndRefusesDeclarations)
{
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<p>";
    EXPECT_EQ(MarkupNesting::Depth(deep, 256), 257);
    EXPECT_EQ(MarkupNesting::Check(deep), MarkupNesting::Verdict::kTooDeep);

    std::string limit;
    for (int i = 0; i < MarkupNesting::kMaxDepth; ++i)
        limit = "<p>" + limit + "</p>";
    EXPECT_EQ(MarkupNesting::Check(limit), MarkupNesting::Verdict::kOk);
    EXPECT_EQ(MarkupNesting::Check("<p>" + limit + "</p>"), MarkupNesting::Verdict::kTooDeep);

    const struct {
        const char* text;
        MarkupNesting::Verdict verdict;
    } declarations[] = {
        {"<!DOCTYPE html><html/>", MarkupNesting::Verdict::kOk},
        {"<!DOCTYPE a [<!ENTITY e \"&e;\">]><a>&e;</a>", MarkupNesting::Verdict::kDeclarations},
        {"  <!-- first --><!DOCTYPE a [ ]><a/>", MarkupNesting::Verdict::kDeclarations},
        {"<!DOCTYPE a><!DOCTYPE a><!DOCTYPE a><!DOCTYPE a><!DOCTYPE a><a/>", MarkupNesting::Verdict::kDeclarations},
        // The parser ends the declaration at the balancing '>', blind to the instruction that
        // never closes; the elements after it were left uncounted.
        {"<!DOCTYPE a <?x \">\"<>><p><p><p>", MarkupNesting::Verdict::kDeclarations},
        {"<!DOCTYPE a <!-- c -->><a/>", MarkupNesting::Verdict::kDeclarations},
        {"<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" \"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\"><html/>",
         MarkupNesting::Verdict::kOk},
        {"<a>[1] and [2]</a>", MarkupNesting::Verdict::kOk},
        // The parser steps over the end of the text after the digits.
        {"<X>&#X", MarkupNesting::Verdict::kReferences},
        {"<a b=\"&#x4F", MarkupNesting::Verdict::kReferences},
        {"<a>&#x4F;</a>", MarkupNesting::Verdict::kOk},
        {"<a>&#79;</a>", MarkupNesting::Verdict::kOk},
        // An unknown entity stands for its name, read as elements the scan would not follow (here
        // hidden behind a comment's opening) or cut before its ';'.
        {"<p>&<!-- c;<p><p><p>", MarkupNesting::Verdict::kReferences},
        {"<l>&<p>&#X;", MarkupNesting::Verdict::kReferences},
        {"<a>Tom &<b>Jerry</b></a>", MarkupNesting::Verdict::kOk},
        // The parser takes "&x</p><p" as one entity: the closes the scan saw were never made.
        {"<p>&x</p><p>;<p>", MarkupNesting::Verdict::kReferences},
        {"<p>&#1</p>;", MarkupNesting::Verdict::kReferences},
        {"<p><p>&#1</p></p>", MarkupNesting::Verdict::kReferences}, // no ';': twelve characters all the same
        {"<p>&#x4</p>", MarkupNesting::Verdict::kReferences},
        {"<p>a &amp; b &#x4F; &#79; &lt;c&gt;</p>", MarkupNesting::Verdict::kOk},
        // A numeric reference adds its value cut to 32 bits: only a Unicode character keeps the
        // parser's text well formed (a copy of it ran past its end). Letters count as digits.
        {"<a>&#1114111;&#x10FFFF;&#xD7FF;</a>", MarkupNesting::Verdict::kOk},
        {"<a>&#1114112;</a>", MarkupNesting::Verdict::kReferences},
        {"<a>&#x110000;</a>", MarkupNesting::Verdict::kReferences},
        {"<a>&#xFFFFFFFF;</a>", MarkupNesting::Verdict::kReferences},
        {"<a>&#55296;</a>", MarkupNesting::Verdict::kReferences}, // a surrogate
        {"<a>&#0;</a>", MarkupNesting::Verdict::kReferences},
        {"<a>&#x;</a>", MarkupNesting::Verdict::kReferences},
        {"<a b=\"&#6xxxxxxxxxxxxxxx\"/>", MarkupNesting::Verdict::kReferences},
        {"<a>&#999999999999;</a>", MarkupNesting::Verdict::kReferences},
        // Its reach is twelve characters, not bytes: the '<' after eleven two-byte letters is
        // stepped over.
        {"<p>&#1\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9<p>",
         MarkupNesting::Verdict::kReferences},
        {"<a>&amp; &#x4F;</a>", MarkupNesting::Verdict::kOk},
        // The parser skips the instruction, rolls back for the text, skips it again... for ever.
        {"<p><?" "?>b", MarkupNesting::Verdict::kInstructions},
        {"<?xml version=\"1.0\"?>\n<!-- a --><?pi before?><PROPERTIES/>", MarkupNesting::Verdict::kOk},
    };
    for (const auto& d : declarations) {
        SCOPED_TRACE(d.text);
        EXPECT_EQ(MarkupNesting::Check(d.text), d.verdict);
    }
}

TEST(MarkupNesting, OutsideBytesBecomeWellFormedUtf8)
{
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"plain <p>", "plain <p>"},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9"},
        {"cut \xF0\x9F", "cut " + fffd + fffd},       // a sequence cut off at the end
        {"\xF0", fffd},                                 // a lead byte alone, the last one
        {"\xC0\xAF", fffd + fffd},                     // an overlong form
        {"\xED\xA0\x80", fffd + fffd + fffd},         // a surrogate
        {"\xFF\xFEx", fffd + fffd + "x"},
        {"\x80x", fffd + "x"},                          // a continuation byte alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(MarkupNesting::ValidUtf8(c.bytes), c.text);
        EXPECT_TRUE(MarkupNesting::IsValidUtf8(MarkupNesting::ValidUtf8(c.bytes)));
        EXPECT_EQ(MarkupNesting::IsValidUtf8(c.bytes), c.bytes == c.text);
    }
}

} // namespace
