/*
 * Turns parsed markup into a tree of Item components and lays it out for a width. SetHtml clears
 * the old tree and parses, then Build walks the elements: block tags become items styled by the
 * view's Style, b and i open an inline style for the text below them, and AppendText gathers text
 * into runs. Layout happens once a width is known, from the caller or from resized. The items
 * vector owns every item below the root; parent components only hold them.
 */
#include "manager/widgets/HTMLView.h"

#include "manager/shell/ManagerNotices.h"
#include "manager/shell/MarkupText.h"
#include "manager/widgets/Palette.h"

namespace {

// Positions here are the Kind values kH1 to kI, so KindOfElement returns the kind directly; the
// order must match the enum.
const char* const kElementNames[] = {"h1", "h2", "p", "ul", "li", "b", "br", "i"};

constexpr float kDefaultFontHeight = 16.0f;
constexpr float kDefaultTitleHeight = 18.0f;
constexpr float kListIndent = 16.0f;
constexpr float kRootMargin = 8.0f;
constexpr float kRunBottomMargin = 4.0f;
constexpr int kTextRunExtraWidth = 2;

} // namespace

int HTMLView::KindOfElement(const juce::String& name)
{
    for (int i = 0; i < int(std::size(kElementNames)); ++i)
        if (name == kElementNames[i])
            return i;
    return -1;
}

HTMLView::Item::Item(int k) : kind(k), font(kDefaultFontHeight), colour(Palette::kLightText) {}

juce::Font HTMLView::Item::InlineFont() const
{
    // Inline styles only add bold or italic to the item's own flags: an h1 (bold) with an open i
    // gives bold italic.
    int flags = font.getStyleFlags();
    for (int s : inlineStyles)
        flags |= (s == kInlineBold) ? juce::Font::bold : juce::Font::italic;
    return font.withStyle(flags);
}

int HTMLView::Item::InnerWidth() const
{
    // Items without a width of their own take their parent's inner width, recursively; with no
    // item parent it is 0. A root at 400 with margins of 8 gives 384, a ul inside it 368 and an li
    // inside that 352.
    int width = availableWidth;
    if (width < 0) {
        auto* parent = dynamic_cast<Item*>(getParentComponent());
        width = parent ? parent->InnerWidth() : 0;
    }
    return width - int(marginLeft) - int(marginRight);
}

std::vector<HTMLView::Item*> HTMLView::Item::Children() const
{
    std::vector<Item*> children;
    for (juce::Component* c : getChildren())
        if (auto* item = dynamic_cast<Item*>(c))
            children.push_back(item);
    return children;
}

void HTMLView::Item::Layout()
{
    if (kind == kTextRun) {
        const float width = float(juce::jmax(kMinTextWidth, InnerWidth()));
        layout.createLayout(text, width);
        setSize(int(std::ceil(layout.getWidth())) + kTextRunExtraWidth + int(marginLeft + marginRight),
                int(std::ceil(layout.getHeight() + marginTop + marginBottom)));
        return;
    }
    // Containers stack their children top to bottom at the left margin and take the widest child's
    // width plus their margins.
    int y = int(marginTop);
    int widest = 0;
    for (Item* child : Children()) {
        child->Layout();
        child->setTopLeftPosition(int(marginLeft), y);
        y += child->getHeight();
        widest = juce::jmax(widest, child->getWidth());
    }
    setSize(int(marginLeft + marginRight) + widest, y + int(marginBottom));
}

void HTMLView::Item::paint(juce::Graphics& g)
{
    if (kind == kLi) {
        // The bullet sits in the left margin, on the first line of the first text.
        float centreY = marginTop + font.getHeight() / 2;
        const std::vector<Item*> children = Children();
        // Without a first text run that has lines, the bullet centres half a font height below the
        // top margin.
        if (!children.empty() && children[0]->kind == kTextRun && children[0]->layout.getNumLines() > 0) {
            const juce::TextLayout::Line& line = children[0]->layout.getLine(0);
            // From the run's top down to its first line's baseline, then back up by half of ascent
            // minus descent.
            centreY = float(children[0]->getY()) + children[0]->marginTop + line.lineOrigin.y -
                      (line.ascent - line.descent) / 2;
        }
        g.setColour(colour);
        // Centred in the left margin: with the list indent of 16, its centre is at x = 8.
        g.fillEllipse(marginLeft / 2 - kBulletSize / 2, centreY - kBulletSize / 2, kBulletSize, kBulletSize);
    }
    if (kind == kTextRun)
        layout.draw(g, juce::Rectangle<float>(marginLeft, marginTop, float(getWidth()) - marginLeft - marginRight,
                                              float(getHeight()) - marginTop - marginBottom));
}

void HTMLView::DefaultStyle::Apply(Item& item) const
{
    // Every field is reset first, so the result does not depend on what the item held before.
    item.font = juce::Font(kDefaultFontHeight);
    item.colour = Palette::kLightText;
    item.marginTop = item.marginLeft = item.marginRight = item.marginBottom = 0;
    switch (item.kind) {
    case kH1:
        item.font = juce::Font(kDefaultTitleHeight, juce::Font::bold);
        item.colour = Palette::kHighlight;
        break;
    case kH2:
        item.font = juce::Font(kDefaultFontHeight, juce::Font::underlined);
        break;
    case kUl:
    case kLi:
        item.marginLeft = kListIndent;
        break;
    case kRoot:
        item.marginTop = item.marginLeft = item.marginRight = item.marginBottom = kRootMargin;
        break;
    case kTextRun:
        item.marginBottom = kRunBottomMargin;
        break;
    default:
        break;
    }
}

// A null style falls back to DefaultStyle; the root item gets the root margins before it is shown.
HTMLView::HTMLView(std::unique_ptr<Style> s)
    : style(s ? std::move(s) : std::make_unique<DefaultStyle>()), content(std::make_unique<ViewContent>(kRoot))
{
    style->Apply(*content);
    content->setSize(0, kInitialContentHeight);
    setViewedComponent(content.get(), false);
    setScrollBarsShown(true, false);
}

HTMLView::~HTMLView()
{
    // The content is detached from the viewport and emptied before the items vector destroys the
    // items it owns.
    setViewedComponent(nullptr, false);
    content->removeAllChildren();
    items.clear();
}

bool HTMLView::SetHtml(const juce::String& html, int width)
{
    content->removeAllChildren();
    items.clear();
    // A width of 0 or less leaves the tree unlaid until resized supplies one.
    content->availableWidth = width;
    content->setSize(juce::jmax(0, width), kInitialContentHeight);
    MarkupText::Page page = MarkupText::ParsePage(html);
    refusal = page.refusal;
    if (refusal.isNotEmpty())
        ManagerNotices::Post(kRefusedTitle, refusal);
    if (page.root) {
        Build(*page.root, *content);
    } else if (page.plainText.isNotEmpty()) {
        // A description or page in plain words: one paragraph.
        auto item = std::make_unique<Item>(kP);
        style->Apply(*item);
        content->addAndMakeVisible(item.get());
        Item& paragraph = *item;
        items.push_back(std::move(item));
        AppendText(paragraph, page.plainText);
    }
    if (width > 0)
        Relayout();
    return page.root || page.plainText.isNotEmpty();
}

bool HTMLView::LoadFile(const juce::File& file, int width)
{
    // Nothing to show is not a failure: the view is left as it was.
    if (file.getFullPathName().isEmpty() || file.isDirectory())
        return true;
    juce::MemoryBlock bytes;
    // A missing file leaves the bytes empty; SetHtml still replaces the content with whatever that
    // empty text yields.
    if (file.existsAsFile())
        file.loadFileAsData(bytes);
    return SetHtml(MarkupText::TextFromBytes(bytes.getData(), bytes.getSize()), width);
}

bool HTMLView::AcceptUrlText(const juce::File& cacheFolder, const juce::URL& url, const juce::String& text, int width)
{
    if (text.isEmpty() || text.contains(kNotFoundMarker))
        return false;
    // A refused text is never cached: a copy the next start cannot show would only be refused again.
    if (const juce::String why = MarkupText::PageRefusal(text); why.isNotEmpty()) {
        refusal = why;
        ManagerNotices::Post(kRefusedTitle, refusal);
        return false;
    }
    const juce::String name = url.getFileName();
    // Only a name that createLegalFileName leaves unchanged, and not '.' or '..', is used, so the
    // copy lands directly in the cache folder.
    if (cacheFolder.isDirectory() && name.isNotEmpty() && juce::File::createLegalFileName(name) == name &&
        name != "." && name != "..") {
        const juce::File cached = cacheFolder.getChildFile(name);
        juce::MemoryBlock old;
        // Compared byte for byte with the text's UTF-8, so an unchanged page is not rewritten.
        if (!cached.existsAsFile() || !cached.loadFileAsData(old) ||
            old != juce::MemoryBlock(text.toRawUTF8(), text.getNumBytesAsUTF8()))
            cached.replaceWithText(text, false, false, nullptr);
    }
    SetHtml(text, width);
    return true;
}

juce::String HTMLView::GetPlainText() const
{
    juce::StringArray runs;
    std::function<void(const Item&)> walk = [&](const Item& item) {
        if (item.kind == kTextRun)
            runs.add(item.text.getText());
        for (Item* child : item.Children())
            walk(*child);
    };
    walk(*content);
    return runs.joinIntoString("\n");
}

void HTMLView::resized()
{
    juce::Viewport::resized();
    // Layout is skipped while this width is not positive or the view holds nothing.
    content->availableWidth = getWidth() - kScrollBarAllowance;
    if (content->availableWidth > 0 && !IsEmpty())
        Relayout();
}

void HTMLView::Relayout()
{
    content->Layout();
    // The content fills at least the view, so that it scrolls only when it is taller.
    content->setSize(juce::jmax(content->getWidth(), content->availableWidth),
                     juce::jmax(content->getHeight(), getHeight() - int(content->marginBottom)));
}

void HTMLView::Build(const juce::XmlElement& element, Item& parent)
{
    // Only \r\n pairs are dropped; a lone \n in the text is kept.
    if (element.isTextElement()) {
        AppendText(parent, element.getText().replace("\r\n", ""));
        return;
    }
    const int kind = KindOfElement(element.getTagName());
    switch (kind) {
    case kH1:
    case kH2:
    case kP:
    case kUl:
    case kLi: {
        auto item = std::make_unique<Item>(kind);
        style->Apply(*item);
        parent.addAndMakeVisible(item.get());
        Item& added = *item;
        items.push_back(std::move(item));
        for (const juce::XmlElement* child : element.getChildIterator())
            Build(*child, added);
        return;
    }
    case kB:
    case kI:
        // The style stays on the parent's stack only while the children are built, so text inside
        // b or i gets it through InlineFont and text after the closing tag does not.
        parent.inlineStyles.push_back(kind == kB ? kInlineBold : kInlineItalic);
        for (const juce::XmlElement* child : element.getChildIterator())
            Build(*child, parent);
        parent.inlineStyles.pop_back();
        return;
    case kBr:
        AppendText(parent, "\n");
        return;
    default:
        // Unknown tags add no item; their children are built straight into the parent.
        for (const juce::XmlElement* child : element.getChildIterator())
            Build(*child, parent);
        return;
    }
}

void HTMLView::AppendText(Item& parent, const juce::String& text)
{
    if (text.isEmpty())
        return;
    Item* run = nullptr;
    const std::vector<Item*> children = parent.Children();
    // Text continues the parent's last run when the last child is a run, so '<p>a<b>b</b></p>'
    // gives one run with a plain a and a bold b; text after a nested block starts a new run.
    if (!children.empty() && children.back()->kind == kTextRun) {
        run = children.back();
    } else {
        auto item = std::make_unique<Item>(kTextRun);
        style->Apply(*item);
        parent.addAndMakeVisible(item.get());
        run = item.get();
        items.push_back(std::move(item));
    }
    run->text.append(text, parent.InlineFont(), parent.colour);
}
