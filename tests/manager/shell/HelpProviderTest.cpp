// Help pages: the built-in text's pages, the page-head rules and their edge cases, line endings,
// look-ups and the walk over automatic pages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/shell/HelpProvider.h"

namespace {

// Copies a page's lines into standard strings, so a whole page can be compared with a vector
// literal and both sides print on failure.
std::vector<std::string> Lines(const HelpPage& page)
{
    std::vector<std::string> out;
    for (const juce::String& line : page.lines)
        out.push_back(line.toStdString());
    return out;
}

TEST(HelpProvider, BuiltInPages)
{
    // One row per built-in page, in text order; anchor is the expected anchorMode, which is 0 on
    // pages whose head sets no anchor flag.
    struct Expected {
        const char* id;
        bool automatic;
        int anchor;
        const char* title;
    };
    // The CC_LEARNING title keeps its trailing space, so a title is taken from the head as it
    // stands, without trimming.
    const Expected pages[] = {
        {"WELCOME1_1", true, 0, "Zelvor Manager V1.2"},
        {"OVERVIEWTAB", false, 0, "Overview"},
        {"CONNECTTAB", false, 0, "Connect"},
        {"EDITTAB", false, 0, "Edit"},
        {"SNAPSHOTTAB", false, 0, "Snapshot"},
        {"NEWSTAB", false, 0, "News"},
        {"MIDI_DEVICE", false, 2, "MIDI management device"},
        {"MIDI_SETTINGS", false, 2, "MIDI settings"},
        {"MIDI_BRIDGE", false, 2, "MIDI port bridges"},
        {"CC_LEARNING", false, 2, "Creating controller for MIDI knob "},
        {"VMIDI_DEVICE", false, 2, "Virtual MIDI ports"},
        {"VMIDI_CABLE", false, 2, "Virtual MIDI cables"},
        {"CLOCK_OUTPUT", false, 2, "Clock source"},
        {"CONTROLLER_OUTPUT", false, 2, "Controller output"},
        {"MIDISYS_OUTPUT", false, 2, "MIDI sys source"},
        {"MIDICHAN_OUTPUT", false, 2, "MIDI channel source"},
    };
    CHelpProvider help;
    // Asserted rather than expected: the loop indexes pages by this table's size and must not ask
    // for a page the provider lacks.
    ASSERT_EQ(help.GetPageCount(), std::size(pages));
    for (size_t i = 0; i < std::size(pages); ++i) {
        const HelpPage* page = help.GetPage(i);
        SCOPED_TRACE(pages[i].id);
        // index must equal the position in text order: GetPage keeps text order even though
        // FindPage looks pages up by id.
        EXPECT_EQ(page->index, int(i));
        EXPECT_EQ(page->id, pages[i].id);
        EXPECT_EQ(page->title, pages[i].title);
        EXPECT_EQ(page->automatic, pages[i].automatic);
        EXPECT_EQ(page->anchorMode, pages[i].anchor);
        // At least one body line plus the closing empty line; this also keeps lines.size() - 1
        // from reaching below zero.
        ASSERT_GE(page->lines.size(), 2);
        EXPECT_EQ(page->lines[page->lines.size() - 1], "");
        // Line endings are cut off and '#' comment lines dropped before any line reaches a page.
        for (const juce::String& line : page->lines)
            EXPECT_FALSE(line.containsAnyOf("\r\n#"));
        // FindPage must hand back the same object GetPage gives, compared by address.
        EXPECT_EQ(help.FindPage(pages[i].id), page);
    }
    // The built-in text ends its lines with CR LF and a how-to question is a body line.
    EXPECT_NE(CHelpProvider::GetBuiltInText().find("]Overview\r\n"), std::string_view::npos);
    EXPECT_TRUE(help.FindPage("EDITTAB")->lines.contains("<How do I drive a network target from a MIDI controller?>"));
    // The empty id finds the page whose id sorts first.
    EXPECT_EQ(help.FindPage("")->id, "CC_LEARNING");
    // An unknown id gives null rather than some other page.
    EXPECT_EQ(help.FindPage("NOSUCHPAGE"), nullptr);
    EXPECT_EQ(help.FindPage("edittab"), nullptr); // case-sensitive
}

TEST(HelpProvider, PageHeads)
{
    CHelpProvider help("before any page\n"
                       "[EMPTY]\n"
                       "body of empty\n"
                       "[NOSEPARATOR\n"
                       "skipped body\n"
                       "[BOTH|AUTO|ANCHOREDV]Title\n"
                       "[H|ANCHOREDH]Horizontal\n"
                       "[U|OTHER]Unknown flag\n"
                       "[A||B]Third\n"
                       "[I|Plain]\n");
    struct Expected {
        const char* id;
        const char* title;
        bool automatic;
        int anchor;
    };
    // Heads split at '|' and ']': after '[' comes the id; with three or more tokens, token 1 is
    // the flag word and token 2 the title. So "[BOTH|AUTO|ANCHOREDV]Title" reads AUTO as its flag
    // and ANCHOREDV as its title, and "Title" is lost. ANCHOREDH gives anchor 1, and an unknown
    // flag sets nothing.
    const Expected pages[] = {
        {"EMPTY", "", false, 0},
        {"BOTH", "ANCHOREDV", true, 0}, // only one flag word is read
        {"H", "Horizontal", false, 1},
        {"U", "Unknown flag", false, 0},
        {"A", "B", false, 0}, // tokens "[A", "", "B", "Third": an empty flag word, "B" the title
        {"I", "", false, 0}, // the "]" makes "Plain" the flag word and the title empty
    };
    // Six pages: the text before the first head and the head with no ']' make none.
    ASSERT_EQ(help.GetPageCount(), std::size(pages));
    for (size_t i = 0; i < std::size(pages); ++i) {
        const HelpPage* page = help.GetPage(i);
        EXPECT_EQ(page->id, pages[i].id);
        EXPECT_EQ(page->title, pages[i].title) << pages[i].id;
        EXPECT_EQ(page->automatic, pages[i].automatic) << pages[i].id;
        EXPECT_EQ(page->anchorMode, pages[i].anchor) << pages[i].id;
    }
    // The ignored head's body does not join the page before it.
    EXPECT_EQ(Lines(*help.GetPage(0)), (std::vector<std::string>{"body of empty", ""}));
    // BOTH has no body line, so its list stays empty: the closing empty line is only added after
    // body lines.
    EXPECT_TRUE(help.GetPage(1)->lines.isEmpty());
}

TEST(HelpProvider, BodyLinesCommentsAndLineEndings)
{
    // CR LF, CR alone and LF alone each end a line; '#' lines are dropped anywhere, a blank line
    // stays as "", a line starting with '~' is plain body text, and the last head needs no line
    // end.
    CHelpProvider help("# header comment\r\n"
                       "[P]Page\r\n"
                       "first\r\n"
                       "# a comment between body lines\r\n"
                       "\r\n"
                       "third\rfourth\nfifth\r\n"
                       "~RESET: show hidden pages again\r\n"
                       "[Q]Last");
    ASSERT_EQ(help.GetPageCount(), 2u);
    EXPECT_EQ(Lines(*help.GetPage(0)),
              (std::vector<std::string>{"first", "", "third", "fourth", "fifth", "~RESET: show hidden pages again", ""}));
    EXPECT_EQ(help.GetPage(1)->title, "Last");
    EXPECT_TRUE(help.GetPage(1)->lines.isEmpty());
}

TEST(HelpProvider, EqualIdsKeepTextOrder)
{
    // Two pages share id B. The empty id finds A, which sorts first, and "B" finds the first B in
    // text order, so equal ids keep their order.
    CHelpProvider help("[B]1\n[A]2\n[B]3\n");
    EXPECT_EQ(help.FindPage("")->title, "2");
    EXPECT_EQ(help.FindPage("B")->title, "1");
}

TEST(HelpProvider, AutomaticPageWalk)
{
    // Automatic pages: 1 and 3 of 0..4.
    CHelpProvider help("[P0]t\n[P1|AUTO]t\n[P2]t\n[P3|AUTO]t\n[P4]t\n");
    auto page = [&](int i) { return help.GetPage(size_t(i)); };
    struct Case {
        int from; // -1: none given
        bool wrap;
        int next;     // -1: none
        int previous; // -1: none
    };
    // From 1 the next is 3, skipping the non-automatic 2. From 3 or 4 without wrap there is none;
    // with wrap the walk restarts at 1. The previous walk wraps unasked: from 0 or 1 it returns 3.
    const Case cases[] = {
        {-1, false, 0, 0}, // no page: the first in text order, automatic or not
        {0, false, 1, 3},
        {1, false, 3, 3},
        {3, false, -1, 1},
        {3, true, 1, 1},
        {4, false, -1, 3},
        {4, true, 1, 3},
    };
    for (const Case& c : cases) {
        const HelpPage* from = c.from < 0 ? nullptr : page(c.from);
        const HelpPage* next = help.GetNextAutoPage(from, c.wrap);
        const HelpPage* previous = help.GetPreviousAutoPage(from);
        EXPECT_EQ(next, c.next < 0 ? nullptr : page(c.next)) << c.from << " wrap " << c.wrap;
        EXPECT_EQ(previous, c.previous < 0 ? nullptr : page(c.previous)) << c.from;
    }

    // A single automatic page: a full turn ends on itself.
    CHelpProvider single("[X]t\n[ONLY|AUTO]t\n");
    EXPECT_EQ(single.GetNextAutoPage(single.GetPage(1), true), single.GetPage(1));
    EXPECT_EQ(single.GetNextAutoPage(single.GetPage(1), false), nullptr);
    EXPECT_EQ(single.GetPreviousAutoPage(single.GetPage(1)), single.GetPage(1));

    // With no automatic page, both walks return null even with wrap, rather than staying on X.
    CHelpProvider none("[X]t\n");
    EXPECT_EQ(none.GetNextAutoPage(none.GetPage(0), true), nullptr);
    EXPECT_EQ(none.GetPreviousAutoPage(none.GetPage(0)), nullptr);

    // After Clear there are no pages, so the empty id and a walk from null both give null instead
    // of a first page.
    none.Clear();
    EXPECT_EQ(none.GetPageCount(), 0u);
    EXPECT_EQ(none.FindPage(""), nullptr);
    EXPECT_EQ(none.GetNextAutoPage(nullptr, true), nullptr);
}

} // namespace
