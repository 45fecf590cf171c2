// The HTML view: the item tree built from the subset, the inline styles of text runs, the layout
// for a width, and loading from a file or from a reply with its cached copy.
#include <gtest/gtest.h>

#include "manager/guisupport/GuiTest.h"
#include "manager/shell/ManagerNotices.h"
#include "manager/shell/MarkupNesting.h"
#include "manager/widgets/HTMLView.h"
#include "support/TempRoot.h"

namespace {

using Item = HTMLView::Item;

constexpr int kViewWidth = 300;

Item* Child(Item& parent, size_t index)
{
    const std::vector<Item*> children = parent.Children();
    return index < children.size() ? children[index] : nullptr;
}

TEST(HTMLView, BuildsItemsOfTheSubsetAndSkipsOtherElements)
{
    HTMLView view;
    view.setSize(kViewWidth, 200);
    view.SetHtml("<html><h1>Title</h1><div><p>One</p></div><ul><li>A</li><li>B</li></ul></html>", kViewWidth - 18);
    Item& root = view.GetContent();
    ASSERT_EQ(root.Children().size(), 3u);
    EXPECT_EQ(Child(root, 0)->kind, HTMLView::kH1);
    // The div makes no item: its paragraph lands in the root.
    EXPECT_EQ(Child(root, 1)->kind, HTMLView::kP);
    Item* list = Child(root, 2);
    ASSERT_EQ(list->kind, HTMLView::kUl);
    ASSERT_EQ(list->Children().size(), 2u);
    EXPECT_EQ(Child(*list, 1)->kind, HTMLView::kLi);
    EXPECT_EQ(Child(*Child(*list, 1), 0)->text.getText(), "B");
    EXPECT_EQ(view.GetPlainText(), "Title\nOne\nA\nB");
    // The default style: a bold title in the title colour, list items indented.
    EXPECT_TRUE(Child(root, 0)->font.isBold());
    EXPECT_EQ(Child(*list, 0)->marginLeft, 16.0f);
}

TEST(HTMLView, InlineStylesAndLineBreaksStayInOneRun)
{
    HTMLView view;
    view.setSize(kViewWidth, 200);
    view.SetHtml("<p>plain <i>it <b>both</b></i> end<br/>next</p>", kViewWidth - 18);
    Item* p = Child(view.GetContent(), 0);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->Children().size(), 1u);
    Item* run = Child(*p, 0);
    EXPECT_EQ(run->kind, HTMLView::kTextRun);
    EXPECT_EQ(run->text.getText(), "plain it both end\nnext");
    // Runs of equal style merge: plain, italic, bold-italic, plain.
    ASSERT_EQ(run->text.getNumAttributes(), 4);
    EXPECT_FALSE(run->text.getAttribute(0).font.isItalic());
    EXPECT_TRUE(run->text.getAttribute(1).font.isItalic());
    EXPECT_FALSE(run->text.getAttribute(1).font.isBold());
    const juce::Font both = run->text.getAttribute(2).font;
    EXPECT_TRUE(both.isBold() && both.isItalic());
    EXPECT_FALSE(run->text.getAttribute(3).font.isBold() || run->text.getAttribute(3).font.isItalic());
    // The break starts a second line of the same run.
    EXPECT_EQ(run->GetTextLayout().getNumLines(), 2);
    // The inline styles were popped again.
    EXPECT_TRUE(p->inlineStyles.empty());
}

TEST(HTMLView, LaysOutForTheWidthAndStacksItems)
{
    HTMLView view;
    view.setSize(kViewWidth, 100);
    const juce::String longText = juce::String("word ").repeatedString("word ", 60);
    view.SetHtml("<html><h2>Head</h2><p>" + longText + "</p></html>", kViewWidth - 18);
    Item& root = view.GetContent();
    Item* h2 = Child(root, 0);
    Item* p = Child(root, 1);
    EXPECT_TRUE(h2->font.isUnderlined());
    EXPECT_EQ(h2->getPosition(), juce::Point<int>(8, 8));
    EXPECT_EQ(p->getY(), h2->getBottom());
    // Wrapped within the width left inside the root's margins.
    EXPECT_LE(p->getWidth(), kViewWidth - 18 - 16);
    EXPECT_GT(Child(*p, 0)->GetTextLayout().getNumLines(), 3);
    EXPECT_EQ(root.getHeight(), 8 + h2->getHeight() + p->getHeight() + 8);
    // Taller than the view: it scrolls.
    EXPECT_GT(root.getHeight(), view.getHeight());

    // A narrower view wraps into more lines.
    const int linesBefore = Child(*p, 0)->GetTextLayout().getNumLines();
    view.setSize(150, 100);
    EXPECT_GT(Child(*p, 0)->GetTextLayout().getNumLines(), linesBefore);
}

TEST(HTMLView, MalformedTextOrAnUnreadableFileLeavesTheViewEmpty)
{
    HTMLView view;
    view.setSize(kViewWidth, 100);
    view.SetHtml("<p>first</p>", kViewWidth);
    EXPECT_FALSE(view.IsEmpty());
    view.SetHtml("<p>not closed", kViewWidth);
    EXPECT_TRUE(view.IsEmpty());

    view.SetHtml("<p>again</p>", kViewWidth);
    const juce::File folder = juce::File::createTempFile("htmlview");
    folder.createDirectory();
    // A folder or an empty path is ignored; a missing file empties the view.
    view.LoadFile(folder, kViewWidth);
    view.LoadFile(juce::File(), kViewWidth);
    EXPECT_EQ(view.GetPlainText(), "again");
    view.LoadFile(folder.getChildFile("missing.htm"), kViewWidth);
    EXPECT_TRUE(view.IsEmpty());
    folder.getChildFile("page.htm").replaceWithText("<p>from file</p>");
    view.LoadFile(folder.getChildFile("page.htm"), kViewWidth);
    EXPECT_EQ(view.GetPlainText(), "from file");
    folder.deleteRecursively();
}

TEST(HTMLView, AcceptedRepliesAreCachedOnlyWhenChangedAndNotFoundPagesAreRefused)
{
    HTMLView view;
    view.setSize(kViewWidth, 100);
    const juce::File cache = juce::File::createTempFile("htmlcache");
    cache.createDirectory();
    const juce::URL url("http://news.invalid/newsPages/VEVozizor/news.htm");
    const juce::File cached = cache.getChildFile("news.htm");

    ASSERT_TRUE(view.AcceptUrlText(cache, url, "<p>news one</p>", kViewWidth));
    EXPECT_EQ(view.GetPlainText(), "news one");
    EXPECT_EQ(cached.loadFileAsString(), "<p>news one</p>");

    // The same text again: the cached file is not rewritten.
    const juce::Time old = juce::Time::getCurrentTime() - juce::RelativeTime::hours(1);
    ASSERT_TRUE(cached.setLastModificationTime(old));
    ASSERT_TRUE(view.AcceptUrlText(cache, url, "<p>news one</p>", kViewWidth));
    EXPECT_EQ(cached.getLastModificationTime().toMilliseconds() / 1000, old.toMilliseconds() / 1000);

    // A not-found page and an empty reply change nothing.
    EXPECT_FALSE(view.AcceptUrlText(cache, url, "<html><h1>404 - File not found</h1></html>", kViewWidth));
    EXPECT_FALSE(view.AcceptUrlText(cache, url, "", kViewWidth));
    EXPECT_EQ(view.GetPlainText(), "news one");
    EXPECT_EQ(cached.loadFileAsString(), "<p>news one</p>");

    // No cache folder: shown, not stored.
    cache.deleteRecursively();
    ASSERT_TRUE(view.AcceptUrlText(cache, url, "<p>news two</p>", kViewWidth));
    EXPECT_EQ(view.GetPlainText(), "news two");
    EXPECT_FALSE(cached.exists());
}

TEST(HTMLView, ListItemsDrawTheirBulletInTheMargin)
{
    HTMLView view;
    view.setSize(kViewWidth, 100);
    view.SetHtml("<ul><li>point</li></ul>", kViewWidth - 18);
    Item* li = Child(*Child(view.GetContent(), 0), 0);
    ASSERT_NE(li, nullptr);
    juce::Image image = li->createComponentSnapshot(li->getLocalBounds(), false, 1.0f);
    // The dot is centred in the 16-pixel margin, on the first line.
    const int y = Child(*li, 0)->getY() + int(Child(*li, 0)->GetTextLayout().getLine(0).lineOrigin.y) - 4;
    EXPECT_GT(image.getPixelAt(8, y).getAlpha(), 128);
    EXPECT_EQ(image.getPixelAt(1, y).getAlpha(), 0);
}

juce::String Nested(const char* open, const char* close, int levels, const char* inner = "deep")
{
    return juce::String(open).repeatedString(open, levels) + inner + juce::String(close).repeatedString(close, levels);
}

TEST(HTMLView, TextNestedTooDeeplyOrDeclaringEntitiesIsRefusedWithANotice)
{
    constexpr int kLimit = MarkupNesting::kMaxDepth;
    struct Case {
        const char* name;
        juce::String html;
    };
    const Case cases[] = {
        {"40,000 paragraphs", Nested("<p>", "</p>", 40000)},
        {"one level too many", Nested("<p>", "</p>", kLimit + 1)},
        // Close tags the parser never sees as such must not be counted as closes.
        {"closes inside comments", Nested("<p><!-- </p></p> -->", "</p>", kLimit + 1)},
        {"closes inside attribute values", Nested("<p a=\"/>\" b='</p>'>", "</p>", kLimit + 1)},
        {"a comment between the attributes", Nested("<p <!-- /> -->>", "</p>", kLimit + 1)},
        {"closes inside CDATA", Nested("<b><![CDATA[</b></b>]]>", "</b>", kLimit + 1)},
        {"entities that refer to themselves",
         "<!DOCTYPE html [<!ENTITY a \"&b;&b;\"><!ENTITY b \"&a;&a;\">]><html><p>&a;</p></html>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerNotices::TakeHeld();
        HTMLView view;
        view.setSize(kViewWidth, 200);
        view.SetHtml("<p>before</p>", kViewWidth - 18);
        EXPECT_FALSE(view.SetHtml(c.html, kViewWidth - 18));
        EXPECT_TRUE(view.IsEmpty());
        EXPECT_TRUE(view.GetRefusal().startsWith("The page was not shown: "));
        const auto notices = ManagerNotices::TakeHeld();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].title, HTMLView::kRefusedTitle);
        EXPECT_EQ(notices[0].text, view.GetRefusal());
    }
}

TEST(HTMLView, NestingUpToTheLimitStillShows)
{
    ManagerNotices::TakeHeld();
    HTMLView view;
    view.setSize(kViewWidth, 200);
    // The root and its children make the limit exactly.
    ASSERT_TRUE(view.SetHtml("<html>" + Nested("<ul>", "</ul>", MarkupNesting::kMaxDepth - 2, "<li>x</li>") + "</html>",
                             kViewWidth - 18));
    EXPECT_EQ(view.GetPlainText(), "x");
    EXPECT_TRUE(view.GetRefusal().isEmpty());
    EXPECT_TRUE(ManagerNotices::TakeHeld().empty());
    // A plain document type is no declaration.
    ASSERT_TRUE(view.SetHtml("<!DOCTYPE html><html><p>typed</p></html>", kViewWidth - 18));
    EXPECT_EQ(view.GetPlainText(), "typed");
}

TEST(HTMLView, PlainTextShowsAsAParagraph)
{
    HTMLView view;
    view.setSize(kViewWidth, 200);
    // An update description without tags, as the upgrade server sends it.
    ASSERT_TRUE(view.SetHtml("New version", kViewWidth - 18));
    Item* p = Child(view.GetContent(), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind, HTMLView::kP);
    EXPECT_EQ(view.GetPlainText(), "New version");
    EXPECT_GT(p->getHeight(), 0);
    // The same words in a paragraph look the same.
    ASSERT_TRUE(view.SetHtml("<p>New version</p>", kViewWidth - 18));
    EXPECT_EQ(view.GetPlainText(), "New version");
    // Lines stay lines; a comparison is no tag.
    ASSERT_TRUE(view.SetHtml("  Faster start.\r\n2 < 3 fixes  ", kViewWidth - 18));
    EXPECT_EQ(view.GetPlainText(), "Faster start.\n2 < 3 fixes");
    // Tags that do not make a document still leave the view empty.
    EXPECT_FALSE(view.SetHtml("<p>open", kViewWidth - 18));
    EXPECT_TRUE(view.IsEmpty());
    EXPECT_FALSE(view.SetHtml("   ", kViewWidth - 18));
}

TEST(HTMLView, MalformedUtf8InAFileShowsAsReplacementCharacters)
{
    ZTest::TempRoot root;
    const juce::File file(juce::String(root.path().string()) + "/news.htm");
    // A cut-off sequence right at the end: JUCE's strings would step over the end of the text.
    const char bytes[] = "<p>caf\xC3\xA9 \xFF</p>\xF0";
    ASSERT_TRUE(file.replaceWithData(bytes, sizeof bytes - 1));
    HTMLView view;
    view.setSize(kViewWidth, 200);
    ASSERT_TRUE(view.LoadFile(file, kViewWidth - 18));
    EXPECT_EQ(view.GetPlainText(), juce::String::fromUTF8("caf\xC3\xA9 \xEF\xBF\xBD"));
    const char plain[] = "caf\xC3\xA9 \xFF\xF0";
    ASSERT_TRUE(file.replaceWithData(plain, sizeof plain - 1));
    ASSERT_TRUE(view.LoadFile(file, kViewWidth - 18));
    EXPECT_EQ(view.GetPlainText(), juce::String::fromUTF8("caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD"));
}

TEST(HTMLView, ARefusedReplyIsNeitherShownNorCached)
{
    ZTest::TempRoot root;
    const juce::File cache(juce::String(root.path().string()));
    const juce::URL url("http://127.0.0.1:1/newsPages/news.htm");
    HTMLView view;
    view.setSize(kViewWidth, 200);
    ASSERT_TRUE(view.AcceptUrlText(cache, url, "<p>good</p>", kViewWidth - 18));
    ManagerNotices::TakeHeld();
    EXPECT_FALSE(view.AcceptUrlText(cache, url, Nested("<p>", "</p>", 5000), kViewWidth - 18));
    EXPECT_EQ(view.GetPlainText(), "good");
    EXPECT_EQ(cache.getChildFile("news.htm").loadFileAsString(), "<p>good</p>");
    EXPECT_EQ(ManagerNotices::TakeHeld().size(), 1u);
}

} // namespace
