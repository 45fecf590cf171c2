/*
 * Builds a column of image buttons at fixed rows and turns their clicks into handler calls,
 * toggling the zoom, hidden and store buttons itself and lighting the chosen view slot. The help
 * button expands the bar with an animation and fills the SideBarHelp panel from the help engine's
 * page. That page's lines become plain text, titles and descriptions, which paint and mouseDown
 * walk in the same order. The bar listens to its owner and snaps to the owner's right edge at full
 * height on each owner resize; until the first one it keeps its constructor size.
 */
#include "manager/surface/SideButtonBarComponent.h"

#include "manager/surface/ViewPath.h"
#include "manager/widgets/CHelpEngine.h"

#include "SurfaceImages.h"

namespace {
const juce::Colour kLineColour{180, 180, 180};
const juce::Colour kTitleColour{255, 255, 0};
const juce::Colour kHelpBackground{42, 42, 42};
constexpr float kBarAlpha = 0.3f;
constexpr float kBarCorner = 8.0f;
constexpr int kLineInset = 4;
constexpr int kPanelX = 32;
constexpr int kPanelInset = 8;
constexpr int kTitleHeight = 20;
constexpr int kViewportY = 24;
constexpr float kPanelTitleFont = 18.0f;
constexpr int kSlotCount = 4;

// Embedded PNG data for one glyph: the normal picture and its lit form, each with its byte count
// for the image cache.
struct ButtonImages {
    const unsigned char* normal;
    int normalSize;
    const unsigned char* lit;
    int litSize;
};
// Expands a glyph name into the four embedded-data fields, so the table below lists each glyph
// once, in Glyph order; GetButtonImage indexes it by glyph.
#define ZELVOR_SIDE_IMAGES(name) {SurfaceImages::side_##name##_png, SurfaceImages::side_##name##_pngSize, \
                                  SurfaceImages::side_##name##_lit_png, SurfaceImages::side_##name##_lit_pngSize}
// By glyph: a round plate with the button's sign, the lit form brighter.
const ButtonImages kButtonImages[SideButtonBarComponent::kGlyphCount] = {
    ZELVOR_SIDE_IMAGES(help),     ZELVOR_SIDE_IMAGES(refresh), ZELVOR_SIDE_IMAGES(centre), ZELVOR_SIDE_IMAGES(zoom),
    ZELVOR_SIDE_IMAGES(hidden),   ZELVOR_SIDE_IMAGES(snapshot), ZELVOR_SIDE_IMAGES(store), ZELVOR_SIDE_IMAGES(slot1),
    ZELVOR_SIDE_IMAGES(slot2),    ZELVOR_SIDE_IMAGES(slot3),   ZELVOR_SIDE_IMAGES(slot4)};
#undef ZELVOR_SIDE_IMAGES
} // namespace

// ---- SideBarHelp -----------------------------------------------------------------------------

void SideBarHelp::ViewportContent::paint(juce::Graphics& g)
{
    g.fillAll(kHelpBackground);
    // Entries stack top-down. A description is drawn only while its section is the expanded one,
    // and each title gets a gap above it. mouseDown repeats this walk, so the two must stay in
    // step.
    float y = 0.0f;
    for (const Entry& e : entries) {
        if (e.kind == kKindDescription && e.section != expanded)
            continue;
        if (e.kind == kKindTitle)
            y += float(kTitleGap);
        e.layout.draw(g, {float(e.indent), y, e.layout.getWidth(), e.layout.getHeight()});
        y += e.layout.getHeight();
    }
}

void SideBarHelp::ViewportContent::mouseDown(const juce::MouseEvent& ev)
{
    float y = 0.0f;
    for (const Entry& e : entries) {
        if (e.kind == kKindDescription && e.section != expanded)
            continue;
        if (e.kind == kKindTitle)
            y += float(kTitleGap);
        const juce::Rectangle<float> area(float(e.indent), y, e.layout.getWidth(), e.layout.getHeight());
        // Only a hit on a title counts. That title becomes the expanded section, which hides
        // whatever description was open; clicks on other text or on gaps do nothing.
        if (e.kind == kKindTitle && area.contains(ev.position)) {
            expanded = e.section;
            repaint();
            return;
        }
        y += e.layout.getHeight();
    }
}

SideBarHelp::SideBarHelp()
{
    // The content is a member, so the viewport must not own and delete it. Only the vertical
    // scroll bar shows, since lines wrap to the width.
    viewport.setViewedComponent(&content, false);
    viewport.setScrollBarsShown(true, false);
    addAndMakeVisible(viewport);
}

void SideBarHelp::Clear()
{
    content.entries.clear();
    // -1 matches no section, so every description is closed.
    content.expanded = -1;
    content.tooltip.clear();
    Layout();
}

void SideBarHelp::SetPage(const juce::String& pageTitle, const juce::StringArray& lines)
{
    title = pageTitle;
    content.entries.clear();
    content.expanded = -1;
    for (const juce::String& line : lines) {
        Entry e;
        // A title line is wrapped in angle brackets, and the first and last characters are
        // dropped, so "<Add a device>" gives "Add a device". Its section is its own index in the
        // list, and its descriptions copy that index.
        if (line.startsWith("<") && line.contains(">")) {
            e.kind = kKindTitle;
            e.text = line.substring(1, line.length() - 1);
            e.section = int(content.entries.size());
        } else if (!content.entries.empty() && content.entries.back().section >= 0) {
            // Once a title has been seen, every later non-title line is a description of the
            // latest title; lines before the first title stay plain. Leading spaces set the indent
            // at five pixels each on top of four, so two spaces give 14.
            int spaces = 0;
            while (spaces < line.length() && line[spaces] == ' ')
                ++spaces;
            e.kind = kKindDescription;
            e.text = line.substring(spaces);
            e.indent = 5 * spaces + 4;
            e.section = content.entries.back().section;
        } else {
            e.text = line;
        }
        content.entries.push_back(std::move(e));
    }
    // After the first title every entry has a section, so the tooltip is offered exactly when the
    // page has a title.
    content.tooltip = !content.entries.empty() && content.entries.back().section >= 0 ? kTitleTooltip : "";
    Layout();
    repaint();
}

void SideBarHelp::Layout()
{
    const int w = viewport.getWidth();
    // Below this width no wrapping is done and the old layouts stay.
    if (w < kMinLayoutWidth)
        return;
    // Lines wrap short of the scroll bar, and each keeps at least one pixel after its indent. The
    // content height counts every entry, open or not, and is never less than the viewport height.
    const int contentWidth = w - kScrollbarRoom;
    float total = 0.0f;
    for (Entry& e : content.entries) {
        juce::AttributedString s;
        const bool isTitle = e.kind == kKindTitle;
        s.append(e.text, juce::Font(kFontHeight, isTitle ? juce::Font::italic : juce::Font::plain),
                 isTitle ? kTitleColour : juce::Colours::white);
        s.setWordWrap(juce::AttributedString::byWord);
        e.layout.createLayout(s, float(juce::jmax(1, contentWidth - e.indent)));
        total += e.layout.getHeight();
    }
    content.setSize(contentWidth, juce::jmax(int(std::ceil(total)), viewport.getHeight()));
}

void SideBarHelp::paint(juce::Graphics& g)
{
    g.setColour(juce::Colours::white);
    g.setFont(juce::Font(kPanelTitleFont, juce::Font::bold));
    // The page title sits in the band above the viewport, which resized places at y 24.
    g.drawText(title, 0, 0, getWidth(), kTitleHeight, juce::Justification::centred, true);
}

void SideBarHelp::resized()
{
    viewport.setBounds(0, kViewportY, getWidth(), juce::jmax(0, getHeight() - kPanelInset));
    // The width may have changed, so the lines are wrapped again.
    Layout();
}

// ---- SideButtonBarComponent ------------------------------------------------------------------

SideButtonBarComponent::SideButtonBarComponent(juce::Component& o, const juce::String& pageId,
                                               SideButtonBarHandler& h, ViewPath* path, bool snapshot,
                                               bool developer)
    : owner(o), helpPageId(pageId), handler(h), viewPath(path)
{
    // The four fixed rows come first. b tracks the last fixed row and moves down when the
    // developer-only hidden button is added.
    MakeButton(help, kGlyphHelp, kHelpY, kHelpTooltip);
    MakeButton(refresh, kGlyphRefresh, kRefreshY, kRefreshTooltip);
    MakeButton(centre, kGlyphCentre, kCentreY, kCentreTooltip);
    MakeButton(zoom, kGlyphZoom, kZoomY, kZoomTooltip);
    int b = kZoomY;
    if (developer) {
        MakeButton(hidden, kGlyphHidden, kHiddenY, kHiddenTooltip);
        b = kHiddenY;
    }
    // Snapshot sits 84 below b. The store and slot buttons start where snapshot would be, or 168
    // below b when it is there. With developer and snapshot: snapshot 232, store 316, slots 344,
    // 372, 400, 428.
    int s = b + kSnapshotOffset;
    if (snapshot) {
        MakeButton(snapshotButton, kGlyphSnapshot, b + kSnapshotOffset, kSnapshotTooltip);
        s = b + kSlotsAfterSnapshot;
    }
    if (viewPath) {
        MakeButton(store, kGlyphStore, s, kSlotTooltip);
        for (int i = 0; i < kSlotCount; ++i)
            MakeButton(slots[i], kGlyphSlot1 + i, s + kRowStep * (i + 1), kSlotTooltip);
    }
    // The help panel starts hidden and is shown only by SetExpanded; the bar's real bounds come
    // from componentMovedOrResized once the owner is resized.
    addChildComponent(helpPanel);
    setSize(kCollapsedWidth, kInitialHeight);
    owner.addComponentListener(this);
}

SideButtonBarComponent::~SideButtonBarComponent()
{
    // A running animation would keep driving this component after deletion, so it is cancelled
    // first.
    juce::Desktop::getInstance().getAnimator().cancelAnimation(this, false);
    owner.removeComponentListener(this);
}

juce::ImageButton* SideButtonBarComponent::MakeButton(std::unique_ptr<juce::ImageButton>& slot, int glyph, int y,
                                                      const char* tooltip)
{
    slot = std::make_unique<juce::ImageButton>();
    const juce::Image normal = SideButtonBarComponent::GetButtonImage(glyph, false);
    const juce::Image lit = SideButtonBarComponent::GetButtonImage(glyph, true);
    // The button does not resize to fit; images are scaled into the 19-pixel bounds keeping
    // proportions. The lit picture serves both hover and pressed, and ImageButton also shows the
    // pressed image while toggled on, which keeps zoom, hidden, store and slots lit.
    slot->setImages(false, true, true, normal, 1.0f, {}, lit, 1.0f, {}, lit, 1.0f, {});
    slot->setTooltip(tooltip);
    slot->setBounds(kButtonX, y, kButtonSize, kButtonSize);
    slot->addListener(this);
    addAndMakeVisible(*slot);
    return slot.get();
}

juce::Image SideButtonBarComponent::GetButtonImage(int glyph, bool lit)
{
    if (glyph < 0 || glyph >= kGlyphCount)
        return {};
    const ButtonImages& b = kButtonImages[glyph];
    // ImageCache keeps the decoded image, so repeated calls for a glyph do not decode it again.
    return lit ? juce::ImageCache::getFromMemory(b.lit, b.litSize)
               : juce::ImageCache::getFromMemory(b.normal, b.normalSize);
}

juce::ImageButton* SideButtonBarComponent::GetSlotButton(int i) const
{
    // Null for an index outside 0..3, and for every index when the bar has no view path.
    return i >= 0 && i < kSlotCount ? slots[i].get() : nullptr;
}

juce::Rectangle<int> SideButtonBarComponent::TargetBounds(int w, int y, int height, bool isExpanded)
{
    // Both forms end 4 pixels from the owner's right edge. For width 800, expanded is x 596 width
    // 200 and collapsed is x 764 width 32.
    if (isExpanded)
        return {w - w / 4 - 4, y, w / 4, height};
    return {w - kCollapsedInset, y, kCollapsedWidth, height};
}

void SideButtonBarComponent::SetExpanded(bool on)
{
    expanded = on;
    if (expanded) {
        // The page is fetched again on each expand, so it shows the engine's current text.
        const auto page = CHelpEngine::GetInstance().GetPage(helpPageId);
        helpPanel.SetPage(page.first, page.second);
    }
    helpPanel.setVisible(expanded);
    const juce::Rectangle<int> target = TargetBounds(owner.getWidth(), getY(), getHeight(), expanded);
    // Animates to the new x and width, keeping the current y and height, over 200 ms at full
    // opacity, starting at full speed and easing to a stop.
    juce::Desktop::getInstance().getAnimator().animateComponent(this, target, 1.0f, kAnimationMs, false, 1.0, 0.0);
}

void SideButtonBarComponent::ReleaseSlotButtons()
{
    // Slots are null without a view path.
    for (auto& s : slots)
        if (s)
            s->setToggleState(false, juce::dontSendNotification);
}

void SideButtonBarComponent::OnSlot(int index)
{
    chosenSlot = index;
    // An armed store button turns this click into saving the current view in the slot, and is then
    // disarmed; otherwise the handler is asked to show the slot. Either way only the chosen slot
    // stays lit. Slot buttons exist only with a view path, so slots and viewPath are non-null
    // here.
    if (store && store->getToggleState()) {
        viewPath->SaveSlot(index);
        store->setToggleState(false, juce::dontSendNotification);
    } else {
        handler.OnViewSlot(index);
    }
    for (int i = 0; i < kSlotCount; ++i)
        slots[i]->setToggleState(i == index, juce::dontSendNotification);
}

void SideButtonBarComponent::buttonClicked(juce::Button* b)
{
    if (b == help.get())
        SetExpanded(!expanded);
    else if (b == refresh.get())
        handler.OnSideButton(kCodeRefresh);
    else if (b == centre.get())
        handler.OnSideButton(kCodeCentre);
    else if (b == zoom.get()) {
        // These buttons do not toggle on click by themselves, so the state flips here without
        // notifying, and the handler hears the new state.
        zoom->setToggleState(!zoom->getToggleState(), juce::dontSendNotification);
        handler.OnSideButton(zoom->getToggleState() ? kCodeZoomOn : kCodeZoomOff);
    } else if (b == hidden.get()) {
        hidden->setToggleState(!hidden->getToggleState(), juce::dontSendNotification);
        handler.OnSideButton(hidden->getToggleState() ? kCodeHiddenOn : kCodeHiddenOff);
    } else if (b == snapshotButton.get())
        handler.OnSideButton(kCodeSnapshot);
    else if (b == store.get()) {
        // Arming or disarming store forgets the chosen slot.
        store->setToggleState(!store->getToggleState(), juce::dontSendNotification);
        chosenSlot = -1;
    } else
        for (int i = 0; i < kSlotCount; ++i)
            if (b == slots[i].get())
                OnSlot(i);
}

void SideButtonBarComponent::componentMovedOrResized(juce::Component& c, bool, bool wasResized)
{
    // Only the owner's own size changes matter.
    if (&c != &owner || !wasResized)
        return;
    // A running expand or collapse would fight the new bounds, so it is cut short and the bar
    // snaps to the owner's full height at y 0.
    juce::Desktop::getInstance().getAnimator().cancelAnimation(this, false);
    setBounds(TargetBounds(owner.getWidth(), 0, owner.getHeight(), expanded));
}

void SideButtonBarComponent::resized()
{
    // Sized from the owner's width, not the bar's, so the panel already has its expanded width
    // during the animation; x 32 leaves the button column clear.
    helpPanel.setBounds(kPanelX, kPanelInset, juce::jmax(0, owner.getWidth() / 4 - kPanelX),
                        juce::jmax(0, getHeight() - 2 * kPanelInset));
}

void SideButtonBarComponent::paint(juce::Graphics& g)
{
    // A translucent rounded backing with a grey line down the left edge.
    g.setColour(juce::Colours::black.withAlpha(kBarAlpha));
    g.fillRoundedRectangle(getLocalBounds().toFloat(), kBarCorner);
    g.setColour(kLineColour);
    g.drawVerticalLine(0, float(kLineInset), float(getHeight() - kLineInset));
}
