/*
 * Lays out and draws the boxes of the surface. A BaseSurfaceComponent paints an outline, an
 * optional icon, a name and two smaller lines. It holds a SubContent below its header and a column
 * of BaseSurfaceButtons at its right edge. resized works out the text band between icon and
 * buttons, which both paint and the SubContent use, so it runs again whenever the icon or the
 * buttons change. Selection hides the help bubble, runs the hook and has the container show the
 * contextual bubble for this item. Because the bubble can move to another item, this one hides it
 * on destruction and lays it out again when moved.
 */
#include "manager/surface/BaseSurfaceComponent.h"

#include "manager/surface/ContextualBubble.h"
#include "manager/surface/SurfaceContainer.h"
#include "manager/surface/SurfaceLook.h"
#include "manager/widgets/CHelpEngine.h"

#include "SurfaceImages.h"

namespace {
using SurfaceLook::kCornerRadius;
using SurfaceLook::kOutline;
using SurfaceLook::kOutlineSelected;
using SurfaceLook::kSelectedFill;
const juce::Colour kArrowColour{128, 128, 128};
const juce::Colour kButtonSeparator{211, 211, 211};
const juce::Colour kBadgeFill{211, 211, 211};
constexpr float kSelectedBrighten = 0.4f;
constexpr int kNameHeight = 20;
constexpr int kNameHeightAlone = 34;
constexpr int kLinesY = 22;
constexpr int kLinesHeight = 14;
constexpr int kTextInset = 4;
constexpr int kButtonFontHeight = 10;

// Each channel c becomes 255 - (255 - c) / (1 + amount).
juce::Colour Brighter(juce::Colour c, float amount)
{
    // Each channel moves toward 255 by a share of its distance. With amount 0.4, a channel of 55
    // gives 255 - int(200 / 1.4) = 255 - 142 = 113, and 255 stays 255. Alpha is kept.
    auto up = [amount](juce::uint8 v) { return (juce::uint8)(255 - (int)((255 - v) / (1.0f + amount))); };
    return juce::Colour(up(c.getRed()), up(c.getGreen()), up(c.getBlue()), c.getAlpha());
}

} // namespace

// ---- BaseSurfaceButton ----------------------------------------------------------------------

BaseSurfaceButton::BaseSurfaceButton(BaseSurfaceComponent& o, const juce::String& tooltip)
    : juce::Button(tooltip), owner(o)
{
    setTooltip(tooltip);
    getProperties().set(SurfaceProperty::kNoDrag, 1);
}

bool BaseSurfaceButton::SetHighlighted(bool on)
{
    // The return value says whether the state changed, so paint repaints a button only when its
    // highlight flips.
    if (highlighted == on)
        return false;
    highlighted = on;
    return true;
}

const juce::Image& BaseSurfaceButton::GetArrowImage(bool toggledOn)
{
    using namespace SurfaceImages;
    // These are static locals: each image is loaded from the embedded PNG data on the first call,
    // and every button shares it.
    static const juce::Image closed = juce::ImageCache::getFromMemory(button_arrow_closed_png, button_arrow_closed_pngSize);
    static const juce::Image open = juce::ImageCache::getFromMemory(button_arrow_open_png, button_arrow_open_pngSize);
    return toggledOn ? open : closed;
}

void BaseSurfaceButton::clicked()
{
    // A fixed button keeps its toggle state and draws no arrow, but a click still selects the
    // owner and repaints.
    if (!fixed)
        toggled = !toggled;
    owner.Select(false);
    repaint();
}

void BaseSurfaceButton::paintButton(juce::Graphics& g, bool, bool)
{
    const int w = getWidth(), h = getHeight();
    g.setColour(highlighted ? juce::Colours::black : kButtonSeparator);
    // The dotted separator is one pixel on every third row, leaving 4 rows free at the top and
    // bottom. It sits at x 0 when leftEdge is set and at the last column otherwise.
    const int x = leftEdge ? 0 : w - 1;
    for (int y = 4; y < h - 4; y += 3)
        g.fillRect(x, y, 1, 1);

    int badgeHeight = 0;
    if (count > 0) {
        const juce::Font font(kButtonFontHeight);
        const juce::String text = juce::String::formatted("%i", count);
        // The badge is the count's text width plus 4, centred across the button, and its bottom
        // sits 3 pixels above the button's. Its height is kept so that the arrow below is drawn
        // that much higher and does not overlap it. A count of 0 or less draws no badge and does
        // not move the arrow.
        const int tw = font.getStringWidth(text) + 4;
        badgeHeight = (int)font.getHeight() + 2;
        const juce::Rectangle<float> badge((float)(w - tw) / 2.0f, (float)(h - badgeHeight - 3), (float)tw,
                                           (float)badgeHeight);
        g.setColour(highlighted ? kSelectedFill : kBadgeFill);
        g.fillRoundedRectangle(badge, 2.0f);
        g.setColour(highlighted ? juce::Colours::white : juce::Colours::black);
        g.setFont(font);
        g.drawText(text, badge, juce::Justification::centred, false);
    }
    if (!fixed) {
        const juce::Image& arrow = GetArrowImage(toggled);
        g.drawImageAt(arrow, (w - arrow.getWidth()) / 2, (h - arrow.getHeight()) / 2 - badgeHeight);
    }
}

// ---- BaseSurfaceComponent::SubContent --------------------------------------------------------

BaseSurfaceComponent::SubContent::SubContent(BaseSurfaceComponent& o) : owner(&o) {}

void BaseSurfaceComponent::SubContent::resized()
{
    // The dynamic_cast gives null when owner no longer refers to a BaseSurfaceComponent, and then
    // nothing is called.
    if (auto* item = dynamic_cast<BaseSurfaceComponent*>(owner.get()))
        item->OnSubContentResized(getWidth(), getHeight());
}

// ---- BaseSurfaceComponent --------------------------------------------------------------------

BaseSurfaceComponent::BaseSurfaceComponent(bool selectable, bool levelSelect, int type_, int subKind_, int width,
                                           bool compact_, const juce::String& name_,
                                           const juce::String& secondLine_, const juce::String& thirdLine_,
                                           bool draggable, MessengerListener* messenger_)
    : SurfaceItem(selectable, levelSelect, draggable), type(type_), subKind(subKind_), compact(compact_),
      name(name_), secondLine(secondLine_), thirdLine(thirdLine_),
      headerHeight(compact_ ? kCompactHeaderHeight : kHeaderHeight), messenger(messenger_)
{
    setName(name_);
    subContent = std::make_unique<SubContent>(*this);
    addAndMakeVisible(*subContent);
    // With false, only mouse events on the SubContent itself reach the item, not those on the
    // components added to it.
    subContent->addMouseListener(this, false);
    setSize(width, kInitialHeight);
}

BaseSurfaceComponent::~BaseSurfaceComponent()
{
    // The bubble stays on the surface for the next item; it must not point at nothing.
    if (ContextualBubble* b = GetBubble(); b && b->GetItem() == this)
        b->setVisible(false);
    // This removes the listener added in the constructor before the SubContent is destroyed with
    // this object.
    subContent->removeMouseListener(this);
}

void BaseSurfaceComponent::OnSelected()
{
    // The hook runs before the container shows the bubble, so the bubble appears after the
    // subclass has reacted; deselection hides the help bubble too.
    CHelpEngine::GetInstance().HideBubble();
    OnSelectedHook();
    if (SurfaceContainer* c = GetContainer())
        c->ShowBubble(this);
}

void BaseSurfaceComponent::OnDeselected()
{
    CHelpEngine::GetInstance().HideBubble();
    OnDeselectedHook();
}

void BaseSurfaceComponent::SetName(const juce::String& text)
{
    name = text;
    setName(text);
    repaint();
}

void BaseSurfaceComponent::SetLines(const juce::String& second, const juce::String& third)
{
    secondLine = second;
    thirdLine = third;
    repaint();
}

void BaseSurfaceComponent::SetBubbleAction(bool enabled, int code)
{
    // Codes outside 0 to kActionCount - 1 are ignored here, and GetBubbleAction answers false for
    // them.
    if (code < 0 || code >= kActionCount)
        return;
    const bool changed = actions[(size_t)code] != enabled;
    actions[(size_t)code] = enabled;
    // The bubble is laid out again only when the flag really changed. Unlike moved, this does not
    // check that the bubble belongs to this item.
    if (changed)
        if (ContextualBubble* b = GetBubble())
            b->Layout(true);
}

void BaseSurfaceComponent::SetBubble(ContextualBubble* b) { bubble = b; }

// A null reference, or one to a component that is not a ContextualBubble, gives nullptr.
ContextualBubble* BaseSurfaceComponent::GetBubble() const { return dynamic_cast<ContextualBubble*>(bubble.get()); }

void BaseSurfaceComponent::moved()
{
    SurfaceItem::moved();
    if (ContextualBubble* b = GetBubble(); b && b->GetItem() == this)
        b->Layout(false);
}

bool BaseSurfaceComponent::GetBubbleAction(int code) const
{
    return code >= 0 && code < kActionCount && actions[(size_t)code];
}

void BaseSurfaceComponent::SetHelpPage(const juce::String& pageId)
{
    CHelpEngine::GetInstance().RegisterComponent(pageId, this);
    SetBubbleAction(true, kActionHelp);
}

int BaseSurfaceComponent::GetViewReserve() const
{
    // This is the room kept beside the item for the bubble: the bubble's width less the part that
    // overlaps the item, or 0 when no bubble would show for it.
    return ContextualBubble::WouldShowFor(*this) ? ContextualBubble::kWidth - ContextualBubble::kOverlapX : 0;
}

void BaseSurfaceComponent::SetIcon(const juce::Image& image)
{
    icon = image;
    // This calls resized, not only repaint, because the icon's width moves where the text and the
    // SubContent begin.
    resized();
}

void BaseSurfaceComponent::AddToSubContent(juce::Component* component)
{
    if (!component)
        return;
    subContent->addAndMakeVisible(component);
    resized();
}

BaseSurfaceButton* BaseSurfaceComponent::AddRightButton(const juce::String& tooltip)
{
    auto button = std::make_unique<BaseSurfaceButton>(*this, tooltip);
    BaseSurfaceButton* b = button.get();
    addAndMakeVisible(b);
    // ownedButtons owns each button. rightButtons keeps the pointers in the order they were added,
    // and resized places them from the right edge inward, so the first button added sits
    // rightmost.
    ownedButtons.push_back(std::move(button));
    rightButtons.push_back(b);
    resized();
    return b;
}

void BaseSurfaceComponent::SetArrows(bool left, bool right)
{
    leftArrow = left;
    rightArrow = right;
    repaint();
}

void BaseSurfaceComponent::SetTitleStyle(bool on)
{
    titleStyle = on;
    repaint();
}

void BaseSurfaceComponent::SetSeparator(bool on)
{
    separator = on;
    repaint();
}

BaseSurfaceComponent* BaseSurfaceComponent::FindAncestor(int wantedType, int wantedSubKind)
{
    // The walk goes up through GetParentItem, starting with this item. kAnySubKind accepts any
    // subKind. The nearest match is returned, or nullptr once the top is passed.
    for (SurfaceItem* item = this; item; item = item->GetParentItem()) {
        auto* c = dynamic_cast<BaseSurfaceComponent*>(item);
        if (c && c->type == wantedType && (wantedSubKind == kAnySubKind || c->subKind == wantedSubKind))
            return c;
    }
    return nullptr;
}

BaseSurfaceComponent* BaseSurfaceComponent::GetSurfaceComponent(const juce::WeakReference<juce::Component>& ref)
{
    return dynamic_cast<BaseSurfaceComponent*>(ref.get());
}

void BaseSurfaceComponent::resized()
{
    const int w = getWidth(), h = getHeight();
    // textLeft = 4 + icon width + 4, and textRight = width - visible buttons *
    // BaseSurfaceButton::kWidth - 4. In a 200-wide item with a 16-pixel icon and no buttons, this
    // gives textLeft 24 and textRight 196. The SubContent then gets x 24 and width 172, from
    // headerHeight down to 2 pixels above the bottom.
    int x = kTextInset;
    iconX = x;
    if (icon.isValid())
        x += icon.getWidth();
    textLeft = x;
    int right = w;
    for (BaseSurfaceButton* b : rightButtons) {
        // Hidden buttons take no room, so showing or hiding one needs a resized call before the
        // text band follows.
        if (!b->isVisible())
            continue;
        right -= BaseSurfaceButton::kWidth;
        b->setBounds(right, 0, BaseSurfaceButton::kWidth, h);
    }
    textRight = right;
    textLeft += kTextInset;
    textRight -= kTextInset;
    subContent->setBounds(textLeft, headerHeight, textRight - textLeft, h - headerHeight - 2);
}

void BaseSurfaceComponent::paint(juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    SurfaceContainer* c = GetContainer();
    // There are two selection states. If the container's selected item is this one, the box is
    // filled and the outline brightened. IsSelected alone changes the outline colour and turns the
    // text black.
    const bool isContainerSelected = c && c->GetSelectedItem() == this;
    const bool selectedNow = IsSelected();

    if (!titleStyle) {
        const juce::Rectangle<float> box(1.0f, 1.0f, (float)(w - 3), (float)(h - 3));
        if (isContainerSelected) {
            g.setColour(kSelectedFill);
            g.fillRoundedRectangle(box, kCornerRadius);
        }
        juce::Colour outline = selectedNow ? kOutlineSelected : kOutline;
        if (isContainerSelected)
            outline = Brighter(outline, kSelectedBrighten);
        // A fully transparent outline colour is not drawn.
        if (!outline.isTransparent()) {
            g.setColour(outline);
            g.drawRoundedRectangle(box, kCornerRadius, 1.0f);
        }
    }
    if (separator) {
        g.setColour(juce::Colours::white);
        g.drawLine(10.0f, (float)(h - 1), (float)(w - 10), (float)(h - 1));
    }
    if (leftArrow || rightArrow) {
        g.setColour(kArrowColour);
        // Each arrow is a triangle 7 pixels wide and 10 tall, pointing right and centred
        // vertically. It is drawn at the left edge, the right edge or both.
        const float y = (float)((h - 10) / 2);
        auto arrow = [&](float x) {
            juce::Path p;
            p.addTriangle(x, y, x + 7.0f, y + 5.0f, x, y + 10.0f);
            g.fillPath(p);
        };
        if (leftArrow)
            arrow(0.0f);
        if (rightArrow)
            arrow((float)(w - 7));
    }
    if (icon.isValid())
        g.drawImageAt(icon, iconX, (h - icon.getHeight()) / 2);

    const juce::Colour text = selectedNow ? juce::Colours::black : juce::Colours::white;
    g.setColour(text);
    const int textWidth = textRight - textLeft;
    // Without a second or third line, the name is centred in 34 pixels instead of the top 20,
    // above the lines band at y 22.
    const int nameHeight = secondLine.isEmpty() && thirdLine.isEmpty() ? kNameHeightAlone : kNameHeight;
    juce::Font nameFont(16.0f, titleStyle ? juce::Font::bold | juce::Font::italic : juce::Font::plain);
    g.setFont(nameFont);
    const juce::Rectangle<int> nameArea(textLeft, 2, textWidth, nameHeight);
    g.drawFittedText(name, nameArea, titleStyle ? juce::Justification::centred : juce::Justification::centredLeft,
                     1, 0.5f);
    if (titleStyle) {
        const int nameWidth = juce::jmin(textWidth, nameFont.getStringWidth(name));
        const int nameLeft = textLeft + (textWidth - nameWidth) / 2;
        // The baseline is 2 + (nameHeight - font height) / 2 + ascent, the baseline of the text
        // centred vertically in nameArea. The rules stop 8 pixels short of the name on either
        // side.
        const float baseline = 2.0f + ((float)nameHeight - nameFont.getHeight()) / 2.0f + nameFont.getAscent();
        g.drawLine((float)textLeft, baseline, (float)(nameLeft - 8), baseline);
        g.drawLine((float)(nameLeft + nameWidth + 8), baseline, (float)textRight, baseline);
    }
    if (secondLine.isNotEmpty()) {
        g.setFont(juce::Font(10.0f, juce::Font::italic));
        // Both lines share the same band at y 22: the second is aligned left and the third right,
        // with its commas turned into spaces and its right end 4 pixels in.
        g.drawText(secondLine, textLeft, kLinesY, textWidth, kLinesHeight, juce::Justification::centredLeft, true);
    }
    if (thirdLine.isNotEmpty()) {
        g.setFont(juce::Font(8.0f, juce::Font::italic));
        g.drawText(thirdLine.replaceCharacter(',', ' '), textLeft, kLinesY, textWidth - 4, kLinesHeight,
                   juce::Justification::centredRight, true);
    }

    const bool highlight = selectedNow || isContainerSelected;
    // The buttons take the item's highlight. A button is repainted only when SetHighlighted
    // reports a change.
    for (BaseSurfaceButton* b : rightButtons)
        if (b->SetHighlighted(highlight))
            b->repaint();

    // The overlay is drawn last, over everything else.
    PaintOverlay(g, w, h);
}
