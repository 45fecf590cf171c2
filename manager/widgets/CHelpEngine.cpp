/*
 * Runs context help through one process-wide engine that holds a root component, a page provider,
 * the components registered per page id, the automatic pages still pending and the ids the user
 * has hidden. Requests (ShowBubbleFor, ShowBubbleAt) and the timer both end in ShowPage, which
 * makes a CHelpBubble on the root, anchors it to the first registered component visible up to the
 * root and positions it with Place. The engine tracks one current bubble; HideBubble deletes it,
 * and a bubble deletes itself when its anchor is deleted. Init has to run first: with no provider
 * or root nothing registers or shows.
 */
#include "manager/widgets/CHelpEngine.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "manager/shell/ManagerSettings.h"

namespace {

// The bubble's size until SetPage computes it from the text.
constexpr int kBubbleStartSize = 300;
// The rounded body sits this far in on every side; the margin is where the tail goes.
constexpr int kBodyInset = 40;
constexpr float kBodyCorner = 8.0f;
// Place keeps a side-anchored bubble's top at least this far down the root.
constexpr int kTopLimit = 30;
// Place keeps a bubble above or below its anchor this far inside the root's left and right edges.
constexpr int kEdgeLimit = 8;
// SetPage adds these to the text block's size to get the bubble's size, leaving room for the
// inset, title, rule and toggle.
constexpr int kTextMarginW = 100;
constexpr int kTextMarginH = 156;
constexpr int kLinkHeight = 18;
// Marks the reset link, so buttonClicked knows it by property rather than by pointer.
constexpr const char* kActionProperty = "ACTION";
constexpr const char* kResetAction = "RESET";
const juce::Colour kBubbleFill(255, 255, 186);

// A function-local static is made on first use, so the slot and its lock exist whenever
// GetInstance is first called.
std::unique_ptr<CHelpEngine>& InstanceSlot()
{
    static std::unique_ptr<CHelpEngine> instance;
    return instance;
}

std::mutex& InstanceLock()
{
    static std::mutex lock;
    return lock;
}

// While any modal component is up, requests and the timer show nothing.
bool ModalActive() { return juce::ModalComponentManager::getInstance()->getNumModalComponents() > 0; }

// A running animation blocks hiding by mouse click and the fade-out in HideBubble.
bool AnimatorBusy() { return juce::Desktop::getInstance().getAnimator().isAnimating(); }

// The tail's two base points along an edge of length `size`, for an anchor centre at o.
std::pair<int, int> TailBase(int o, int size)
{
    // Near the start (o ≤ 55) the base is pinned to 48..56, near the end (o > size - 66) to
    // size-56..size-48, otherwise it runs from o-4 to o+25. Example, size 300: o 100 gives {96,
    // 125}; o 250 (> 234) gives {244, 252}.
    if (o <= 55)
        return {48, 56};
    if (o > size - 66)
        return {size - 56, size - 48};
    return {o - 4, o + 25};
}

} // namespace

// ---- placement ----------------------------------------------------------------------------------

CHelpEngine::Placement CHelpEngine::Place(int anchorMode, std::optional<juce::Rectangle<int>> anchor, int w, int h,
                                          int rootWidth, int rootHeight)
{
    Placement p;
    // Without an anchor the bubble is centred with no tail: width 300 in a root 1000 wide gives x
    // 350.
    if (!anchor) {
        p.bounds = {(rootWidth - w) / 2, (rootHeight - h) / 2, w, h};
        return p;
    }
    const juce::Rectangle<int> a = *anchor;
    p.hasTail = true;
    if (anchorMode == HelpPage::kAnchorHorizontal) {
        const int centreY = a.getCentreY();
        // Goes to the anchor's right when the anchor's left edge is closer than the bubble's width
        // to the root's left, otherwise to its left.
        const bool right = a.getX() < w;
        const int x = right ? a.getRight() : a.getX() - w;
        // The lower limit wins over the upper one.
        const int y = std::max(kTopLimit, std::min(centreY - h / 2, rootHeight - h - 8));
        // The anchor centre in bubble coordinates; the tail tip stays level with it (208 in the
        // example).
        const int o = centreY - y;
        const auto [y0, y2] = TailBase(o, h);
        // The tail's base lies on the body edge facing the anchor, and its tip on the bubble's
        // outer edge there.
        const int baseX = right ? kBodyInset : w - kBodyInset;
        const int tipX = right ? 0 : w;
        p.bounds = {x, y, w, h};
        p.base0 = {baseX, y0};
        p.base2 = {baseX, y2};
        p.tip = {tipX, o};
        return p;
    }
    const int centreX = a.getCentreX();
    // Below the anchor when the anchor's top is closer than the bubble's height to the root's top,
    // otherwise above it.
    const bool below = a.getY() < h;
    const int y = below ? a.getBottom() : a.getY() - h;
    // When the bubble is wider than the root allows, the outer max makes the left limit win.
    const int x = std::max(kEdgeLimit, std::min(centreX - w / 2, rootWidth - w - kEdgeLimit));
    const int o = centreX - x;
    const auto [x0, x2] = TailBase(o, w);
    const int baseY = below ? kBodyInset : h - kBodyInset;
    const int tipY = below ? 0 : h;
    p.bounds = {x, y, w, h};
    p.base0 = {x0, baseY};
    p.base2 = {x2, baseY};
    p.tip = {o, tipY};
    return p;
}

// ---- the bubble ---------------------------------------------------------------------------------

void CHelpEngine::CHelpBubble::HelpDoc::paint(juce::Graphics& g)
{
    g.setColour(juce::Colours::black);
    glyphs.draw(g);
}

CHelpEngine::CHelpBubble::CHelpBubble(CHelpEngine& e, juce::Component* a, const HelpPage& page)
    : engine(e), anchor(a)
{
    setComponentID("HelpBubble");
    // The height is set first, then changeWidthToFitText picks the width for it.
    hideToggle.setSize(10, 16);
    hideToggle.changeWidthToFitText();
    hideToggle.setColour(juce::ToggleButton::textColourId, juce::Colours::black);
    hideToggle.setColour(juce::ToggleButton::tickColourId, juce::Colours::black);
    hideToggle.setColour(juce::ToggleButton::tickDisabledColourId, juce::Colours::black);
    hideToggle.addListener(this);
    // Added hidden; SetPage shows it only for automatic pages.
    addChildComponent(hideToggle);
    doc = new HelpDoc();
    // The viewport owns doc (second argument true), so the bubble never deletes it.
    viewport.setViewedComponent(doc, true);
    viewport.setScrollBarsShown(true, false);
    addAndMakeVisible(viewport);
    setSize(kBubbleStartSize, kBubbleStartSize);
    // So the bubble can hold the keyboard focus, and focusLost can close it when the focus moves
    // away.
    setWantsKeyboardFocus(true);
    // Listening to the anchor lets the bubble follow its moves and delete itself with it.
    if (a)
        a->addComponentListener(this);
    // SetPage sizes the bubble; positioning waits for PlaceBubble, once it is on the root.
    SetPage(page);
}

CHelpEngine::CHelpBubble::~CHelpBubble()
{
    // The SafePointer is null when the anchor is already gone, so nothing is removed then.
    if (juce::Component* a = anchor.getComponent())
        a->removeComponentListener(this);
}

void CHelpEngine::CHelpBubble::SetPage(const HelpPage& page)
{
    pageId = page.id;
    title = page.title;
    anchorMode = page.anchorMode;
    hideToggle.setVisible(page.automatic);

    const juce::Font font(kTextFontHeight);
    int widest = 0;
    // Lines are measured unwrapped, then capped at a third of the root's width and kept at least
    // 1: a 600-pixel line in a root 1200 wide gives 400.
    for (const juce::String& line : page.lines)
        widest = std::max(widest, juce::roundToInt(font.getStringWidthFloat(line)));
    const juce::Component* rootComponent = engine.GetRoot();
    if (rootComponent)
        widest = std::min(widest, rootComponent->getWidth() / 3);
    textWidth = std::max(widest, 1);

    doc->glyphs.clear();
    // The old page's link, if any, is destroyed before the new lines are laid out.
    resetLink.reset();
    float bottom = 0.0f;
    for (const juce::String& line : page.lines) {
        if (line.isEmpty()) {
            bottom += font.getHeight(); // the height of a single space
        } else if (line.startsWith(kHelpResetLinkPrefix)) {
            // Characters 7 up to length-8 become the link's label; when that leaves nothing (end ≤
            // 7) the label is empty.
            const int end = line.length() - 8;
            const juce::String text = end > 7 ? line.substring(7, end) : juce::String();
            resetLink = std::make_unique<juce::HyperlinkButton>(text, juce::URL());
            resetLink->getProperties().set(kActionProperty, kResetAction);
            resetLink->setBounds(10, int(bottom), 10, kLinkHeight);
            resetLink->changeWidthToFitText();
            resetLink->addListener(this);
            doc->addAndMakeVisible(*resetLink);
            // A ">" glyph marks the link row at the left edge; the link itself starts at x 10.
            doc->glyphs.addLineOfText(font, ">", 0.0f, bottom + font.getAscent());
            bottom += float(kLinkHeight);
        } else {
            juce::GlyphArrangement laid;
            laid.addJustifiedText(font, line, 0.0f, bottom + font.getAscent(), float(textWidth),
                                  juce::Justification::left);
            // Includes whitespace, so trailing spaces count toward the wrapped block's height.
            const juce::Rectangle<float> box = laid.getBoundingBox(0, -1, true);
            doc->glyphs.addGlyphArrangement(laid);
            // Each line advances at least one font height; text that wrapped onto several lines
            // pushes bottom to its box's bottom.
            bottom = std::max(bottom + font.getHeight(), box.getBottom());
        }
    }
    const int textBottom = int(std::ceil(bottom));
    doc->setSize(textWidth, textBottom);
    // Example: textWidth 400 and textBottom 200 give a bubble of 500 by 356.
    setSize(textWidth + kTextMarginW, textBottom + kTextMarginH);
    // A new page always starts scrolled to the top.
    viewport.setViewPosition(0, 0);
}

void CHelpEngine::CHelpBubble::PlaceBubble()
{
    const juce::Component* rootComponent = engine.GetRoot();
    if (!rootComponent)
        return;
    std::optional<juce::Rectangle<int>> a;
    if (const juce::Component* anchored = anchor.getComponent())
        a = rootComponent->getLocalArea(anchored->getParentComponent(), anchored->getBounds());
    const Placement p = Place(anchorMode, a, getWidth(), getHeight(), rootComponent->getWidth(),
                              rootComponent->getHeight());
    setBounds(p.bounds);
    shape.clear();
    // The body is the bubble minus kBodyInset on each side; the tail is added to the same path, so
    // paint fills and strokes both together.
    shape.addRoundedRectangle(float(kBodyInset), float(kBodyInset), float(getWidth() - 2 * kBodyInset),
                              float(getHeight() - 2 * kBodyInset), kBodyCorner);
    if (p.hasTail)
        shape.addTriangle(p.base0.toFloat(), p.base2.toFloat(), p.tip.toFloat());
    repaint();
}

void CHelpEngine::CHelpBubble::paint(juce::Graphics& g)
{
    const int w = getWidth();
    g.setColour(kBubbleFill);
    g.fillPath(shape);
    g.setColour(juce::Colours::black);
    g.strokePath(shape, juce::PathStrokeType(2.0f));
    // A 1-pixel rule under the title across the text area.
    g.fillRect(50, 70, w - 100, 1);
    g.setFont(juce::Font(17.0f));
    g.drawText(title, 50, 50, w - 100, 18, juce::Justification::centred, true);
    // With the developer switch on the command line, the page id is drawn in small red text at the
    // title's left.
    if (ManagerSwitches::IsOn(juce::JUCEApplicationBase::getCommandLineParameters(), kSwitchDeveloper)) {
        g.setColour(juce::Colours::red);
        g.setFont(juce::Font(10.0f));
        g.drawText("{" + pageId + "}", 50, 50, 200, 14, juce::Justification::left, true);
    }
}

void CHelpEngine::CHelpBubble::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    viewport.setBounds(50, 74, w - 100, h - 128);
    hideToggle.setCentrePosition(w / 2, h - 70);
}

void CHelpEngine::CHelpBubble::mouseDown(const juce::MouseEvent&)
{
    // A click anywhere on the bubble closes it, unless an animation is running.
    if (!AnimatorBusy())
        engine.HideBubble();
}

void CHelpEngine::CHelpBubble::focusLost(FocusChangeType)
{
    juce::Component* now = juce::Component::getCurrentlyFocusedComponent();
    // Focus moving to the bubble itself or to one of its children, such as the toggle or the link,
    // keeps it open.
    if (now && (now == this || isParentOf(now)))
        return;
    engine.HideBubble();
}

void CHelpEngine::CHelpBubble::buttonClicked(juce::Button* button)
{
    if (button == &hideToggle) {
        // The hidden list is saved at once, before the bubble goes away.
        engine.HidePageForGood(pageId, hideToggle.getToggleState());
        // Not from inside the toggle's own click: hiding deletes the toggle.
        CHelpEngine* e = &engine;
        juce::Component::SafePointer<CHelpBubble> self(this);
        juce::MessageManager::callAsync([e, self] {
            // Runs only if this bubble still exists and is still the current one, so a bubble
            // shown in the meantime is not hidden.
            if (self && e->GetCurrentBubble() == self.getComponent())
                e->HideBubble();
        });
        return;
    }
    // The reset link unhides every page and queues all automatic pages again.
    if (button && button->getProperties()[kActionProperty].toString() == kResetAction)
        engine.ResetHiddenPages();
}

void CHelpEngine::CHelpBubble::componentMovedOrResized(juce::Component& c, bool, bool)
{
    if (&c == anchor.getComponent())
        PlaceBubble();
}

void CHelpEngine::CHelpBubble::componentBeingDeleted(juce::Component& c)
{
    if (&c != anchor.getComponent())
        return;
    // The anchor goes before the self-delete, so the destructor doesn't touch it; the engine's
    // SafePointer to this bubble turns null, and nothing may use the bubble after delete this.
    c.removeComponentListener(this);
    anchor = nullptr;
    delete this;
}

// ---- the engine ---------------------------------------------------------------------------------

CHelpEngine& CHelpEngine::GetInstance()
{
    // The lock covers only the engine's lazy creation; the engine itself is used from the GUI
    // thread.
    std::lock_guard<std::mutex> lock(InstanceLock());
    std::unique_ptr<CHelpEngine>& slot = InstanceSlot();
    if (!slot)
        slot = std::make_unique<CHelpEngine>();
    return *slot;
}

void CHelpEngine::HideAnyBubble()
{
    CHelpEngine* engine = nullptr;
    {
        std::lock_guard<std::mutex> lock(InstanceLock());
        // Only the pointer is read under the lock; HideBubble runs outside it.
        engine = InstanceSlot().get();
    }
    if (engine)
        engine->HideBubble();
}

void CHelpEngine::DeleteInstance()
{
    std::unique_ptr<CHelpEngine> gone;
    {
        std::lock_guard<std::mutex> lock(InstanceLock());
        // The engine is moved out under the lock and destroyed when gone leaves scope, after the
        // lock is released, so its destructor runs unlocked.
        gone = std::move(InstanceSlot());
    }
}

// From construction, automatic pages are tried every kAutoPeriodMs.
CHelpEngine::CHelpEngine() { startTimer(kAutoPeriodMs); }

CHelpEngine::~CHelpEngine()
{
    stopTimer();
    HideBubble();
    // Stops listening to every registered component still alive, so none calls back into the
    // deleted engine.
    for (auto& [id, components] : registered)
        for (auto& c : components)
            if (c)
                c->removeComponentListener(this);
}

void CHelpEngine::Init(juce::Component* r, const CHelpProviderBase* p)
{
    root = r;
    provider = p;
    hidden.clear();
    // The saved ids are split on ';' and empty tokens dropped.
    hidden.addTokens(GetHelpKeysToHide(), ";", "");
    hidden.removeEmptyStrings();
    CollectAutoPages();
}

void CHelpEngine::CollectAutoPages()
{
    pending.clear();
    if (!provider)
        return;
    const HelpPage* first = provider->GetNextAutoPage(nullptr, false);
    // Walks the provider's automatic pages from nullptr until it returns null, queueing automatic
    // ones in provider order without duplicates.
    for (const HelpPage* page = first; page; page = provider->GetNextAutoPage(page, false))
        if (page->automatic)
            pending.addIfNotAlreadyThere(page->id);
}

void CHelpEngine::RegisterComponent(const juce::String& pageId, juce::Component* component)
{
    // Components for pages the provider doesn't know are not registered.
    if (!component || !provider || !provider->FindPage(pageId) || pageId.isEmpty())
        return;
    // ShowBubbleFor, ShowBubbleAt and componentBeingDeleted find the page through this property.
    component->getProperties().set(kContextProperty, pageId);
    component->removeComponentListener(this); // listened to once
    component->addComponentListener(this);
    auto& list = registered[pageId];
    // A component already in this page's list is not added twice.
    for (auto& c : list)
        if (c.getComponent() == component)
            return;
    list.add(component);
}

void CHelpEngine::componentBeingDeleted(juce::Component& c)
{
    // The property says which list holds the component; it and any entries already dead are
    // dropped, counting down so removals don't skip entries.
    const juce::String id = c.getProperties()[kContextProperty].toString();
    const auto it = registered.find(id);
    if (it == registered.end())
        return;
    auto& list = it->second;
    for (int i = list.size(); --i >= 0;)
        if (list.getReference(i).getComponent() == &c || list.getReference(i).getComponent() == nullptr)
            list.remove(i);
}

std::pair<juce::String, juce::StringArray> CHelpEngine::GetPage(const juce::String& pageId) const
{
    if (provider && pageId.isNotEmpty())
        if (const HelpPage* page = provider->FindPage(pageId))
            return {page->title, page->lines};
    // Example: an unknown id "Foo" gives the body line "Key: Foo".
    return {kMissingTitle, juce::StringArray("Key: " + pageId)};
}

void CHelpEngine::ShowBubbleFor(juce::Component* component)
{
    if (!enabled || ModalActive() || !component || !provider)
        return;
    const juce::var context = component->getProperties()[kContextProperty];
    // A component without the property leaves the current bubble alone; one with it hides the
    // current bubble first, so an empty or unknown id leaves none shown.
    if (context.isVoid())
        return;
    HideBubble();
    const juce::String id = context.toString();
    if (id.isEmpty())
        return;
    if (const HelpPage* page = provider->FindPage(id))
        ShowPage(page);
}

void CHelpEngine::ShowBubbleAt(juce::Point<int> rootPosition)
{
    juce::Component* r = root.getComponent();
    if (!r)
        return;
    // Walks from the deepest component at the point up toward the root, the root excluded,
    // stopping at the first with a help page.
    for (juce::Component* c = r->getComponentAt(rootPosition); c && c != r; c = c->getParentComponent()) {
        if (c->getProperties().contains(kContextProperty)) {
            ShowBubbleFor(c);
            return;
        }
    }
}

void CHelpEngine::HideBubble()
{
    // Stops re-entry while the bubble is being deleted.
    if (hiding)
        return;
    hiding = true;
    if (CHelpBubble* bubble = current.getComponent()) {
        // Cleared before deletion, so nothing sees the dying bubble as current.
        current = nullptr;
        if (!AnimatorBusy() && bubble->isShowing())
            juce::Desktop::getInstance().getAnimator().fadeOut(bubble, kFadeMs);
        bubble->setVisible(false);
        delete bubble;
    }
    hiding = false;
}

void CHelpEngine::HidePageForGood(const juce::String& pageId, bool hide)
{
    if (hide)
        hidden.addIfNotAlreadyThere(pageId);
    else
        hidden.removeString(pageId);
    // The list is saved after each change as ids joined by ';'.
    SetHelpKeysToHide(hidden.joinIntoString(";"));
}

void CHelpEngine::ResetHiddenPages()
{
    hidden.clear();
    SetHelpKeysToHide({});
    CollectAutoPages();
}

bool CHelpEngine::IsShownInRoot(const juce::Component* c) const
{
    const juce::Component* r = root.getComponent();
    for (; c && r; c = c->getParentComponent()) {
        // True only on reaching the root with every component on the way visible; the root's own
        // visibility isn't checked, and a null component or a root that is gone gives false.
        if (c == r)
            return true;
        if (!c->isVisible())
            return false;
    }
    return false;
}

juce::Component* CHelpEngine::FirstShowing(const juce::String& pageId) const
{
    const auto it = registered.find(pageId);
    if (it == registered.end())
        return nullptr;
    // The first visible one in registration order.
    for (const auto& c : it->second)
        if (c && IsShownInRoot(c.getComponent()))
            return c.getComponent();
    return nullptr;
}

bool CHelpEngine::CanShowPage(const HelpPage* page) const
{
    // Hidden pages never show; pages with registered components need one visible, and pages
    // without any show only with no anchor mode.
    if (!page || hidden.contains(page->id))
        return false;
    const auto it = registered.find(page->id);
    const bool hasComponents = it != registered.end() && !it->second.isEmpty();
    if (hasComponents)
        return FirstShowing(page->id) != nullptr;
    return page->anchorMode == HelpPage::kAnchorNone;
}

void CHelpEngine::ShowPage(const HelpPage* page)
{
    stopTimer();
    juce::Component* r = root.getComponent();
    if (!page || !r)
        return;
    const auto it = registered.find(page->id);
    juce::Component* anchor = nullptr;
    if (it != registered.end() && !it->second.isEmpty()) {
        anchor = FirstShowing(page->id);
        if (!anchor)
            return; // waits; the timer stays stopped
    }
    auto* bubble = new CHelpBubble(*this, anchor, *page);
    // The bubble becomes current and leaves the pending list before it is shown, so the timer
    // won't offer it again.
    current = bubble;
    pending.removeString(page->id);
    r->addAndMakeVisible(bubble);
    // Positioned only after it is on the root, which PlaceBubble measures against.
    bubble->PlaceBubble();
    if (bubble->isShowing())
        juce::Desktop::getInstance().getAnimator().fadeIn(bubble, kFadeMs);
    // Brought to the front without taking the keyboard focus.
    bubble->toFront(false);
}

void CHelpEngine::timerCallback()
{
    // Nothing is offered while help bubbles are turned off in the settings, a modal is open or a
    // bubble is shown.
    if (!GetHelpEnableBubbles() || ModalActive() || current.getComponent())
        return;
    if (!provider)
        return;
    // The loop runs over a copy, since ShowPage removes the shown id from pending; each tick shows
    // at most the first showable page in pending order.
    const juce::StringArray order = pending;
    for (const juce::String& id : order) {
        const HelpPage* page = provider->FindPage(id);
        if (CanShowPage(page)) {
            ShowPage(page);
            return;
        }
    }
}
