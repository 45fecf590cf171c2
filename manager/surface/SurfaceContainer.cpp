/*
 * Hosts surface items as children of a viewport, where they hang off an invisible zero-size root
 * item, and pans the content only by moving that root, pausing world around each move. Mouse
 * presses anywhere in the viewport reach this container. A plain left or right press drags the
 * nearest draggable item or, on empty space, the root, and a right press also zooms out until
 * release. Whenever children change, a one-shot timer checks that some item still overlaps the
 * visible area and recentres the view otherwise.
 */
#include "manager/surface/SurfaceContainer.h"

#include <algorithm>

#include "manager/surface/BaseSurfaceComponent.h"

namespace {
const juce::Colour kZoomFrameColour{255, 0, 0};
constexpr float kZoomScale = 0.5f;
} // namespace

SurfaceContainer::SurfaceViewport::SurfaceViewport(SurfaceContainer& o) : owner(o)
{
    // mouseDown stops its upward walk at a component with this property and drags the root.
    getProperties().set(SurfaceProperty::kSurfaceViewport, true);
}

void SurfaceContainer::SurfaceViewport::childrenChanged()
{
    // Deleting children while clearing would otherwise queue a check. Restarting the timer folds a
    // burst of changes into one check.
    if (!owner.clearing)
        owner.checker.startTimer(kVisibilityCheckMs);
}

void SurfaceContainer::SurfaceChecker::timerCallback()
{
    // One-shot: it is stopped at once, so it runs again only after the next change.
    stopTimer();
    const auto area = owner.GetVisibleArea();
    for (juce::Component* c : owner.viewport.getChildren()) {
        if (c == owner.root || !c->getProperties().contains(SurfaceProperty::kSurfaceItem))
            continue;
        // One item overlapping the area inside the margins is enough to keep the view; the root
        // and untagged children are not counted.
        if (auto* item = dynamic_cast<SurfaceItem*>(c); item && item->GetTargetBounds().intersects(area))
            return;
    }
    owner.CenterView();
}

SurfaceContainer::SurfaceContainer(bool scrollIntoView, juce::Colour backgroundColour)
    : background(backgroundColour), scrollIntoViewEnabled(scrollIntoView)
{
    addAndMakeVisible(viewport);
    // The surface sees every press on every item, to start drags and zoom.
    viewport.addMouseListener(this, true);
    MakeRoot();
}

SurfaceContainer::~SurfaceContainer()
{
    // Set first so the mass deletion below starts no visibility check.
    clearing = true;
    viewport.removeMouseListener(this);
    viewport.deleteAllChildren();
    root = nullptr;
    checker.stopTimer();
}

void SurfaceContainer::MakeRoot()
{
    // Added with addChildComponent at zero size, it is never drawn or hit. It is the start of the
    // item chain and the handle every pan moves.
    root = new SurfaceItem(false, false, false);
    root->SetContainer(this);
    root->setBounds(0, 0, 0, 0);
    viewport.addChildComponent(root);
}

void SurfaceContainer::ClearSurface()
{
    // The flag is dropped right after deletion so later child changes are checked again. The
    // selection, drag and first item are forgotten before a fresh root is made with world paused.
    clearing = true;
    viewport.deleteAllChildren();
    root = nullptr;
    clearing = false;
    currentItems.clear();
    selected = nullptr;
    dragged = nullptr;
    firstItem = nullptr;
    world.Pause();
    MakeRoot();
    world.Resume();
}

void SurfaceContainer::ItemDeleted(SurfaceItem* item, SurfaceItem* next)
{
    // The next item takes over as first item, the one mouseDown makes follow the root.
    if (firstItem.get() == item)
        firstItem = next;
    // A deleted component leaves its parent without telling it, so the check starts here too.
    if (!clearing)
        checker.startTimer(kVisibilityCheckMs);
}

void SurfaceContainer::AddTopLevelItem(SurfaceItem* item)
{
    if (!item || !root)
        return;
    // Appended to the chain that starts at the root; only the first item added recentres the view.
    item->AppendSibling(root, false);
    if (!firstItem) {
        firstItem = item;
        CenterView();
    }
}

void SurfaceContainer::InsertItem(SurfaceItem* after, SurfaceItem* item)
{
    if (!item || !root)
        return;
    // With an item given, the new one goes after it. With none, it goes straight after the root,
    // becomes the first item and the view is recentred.
    if (after) {
        item->InsertAfter(after);
        return;
    }
    item->InsertAfter(root);
    firstItem = item;
    CenterView();
}

void SurfaceContainer::MoveRoot(int dx, int dy)
{
    // A zero shift does nothing.
    if (root && (dx != 0 || dy != 0))
        root->setTopLeftPosition(root->getPosition() + juce::Point<int>(dx, dy));
}

void SurfaceContainer::CenterView()
{
    // Union of the target bounds of all items. With width 800 and items spanning x 100 to 300, the
    // shift is (800-200)/2-100 = 200, which puts them at 300 to 500. With no items the union stays
    // empty and the shift is half the viewport.
    juce::Rectangle<int> all;
    for (juce::Component* c : viewport.getChildren()) {
        if (c == root || !c->getProperties().contains(SurfaceProperty::kSurfaceItem))
            continue;
        if (auto* item = dynamic_cast<SurfaceItem*>(c))
            all = all.getUnion(item->GetTargetBounds());
    }
    world.Pause();
    MoveRoot((viewport.getWidth() - all.getWidth()) / 2 - all.getX(),
             (viewport.getHeight() - all.getHeight()) / 2 - all.getY());
    world.Resume();
}

void SurfaceContainer::ScrollItemIntoView(juce::Component* c)
{
    // Nothing to do for a null or empty component, for the viewport itself, or when scrolling into
    // view was turned off at construction.
    if (!c || c == &viewport || c->getWidth() == 0 || c->getHeight() == 0 || !scrollIntoViewEnabled)
        return;
    juce::Rectangle<int> r = c->getBounds();
    // Items are placed by their target bounds rather than by where they are now.
    if (c->getProperties().contains(SurfaceProperty::kSurfaceItem))
        if (auto* item = dynamic_cast<SurfaceItem*>(c))
            r = item->GetTargetBounds();
    const int w = viewport.getWidth(), h = viewport.getHeight();
    int dx = 0, dy = 0;
    // Each axis moves only when the item fits. With width 800, margins 40 left and 60 right, the
    // right limit is 780. An item at x 700 width 150 ends at 850, so dx = 780-150-700 = -70 and it
    // ends at 780.
    if (w - marginRight >= r.getWidth()) {
        if (r.getX() < marginLeft)
            dx = marginLeft - r.getX();
        else if (r.getRight() > w + marginLeft - marginRight)
            dx = w + marginLeft - marginRight - r.getWidth() - r.getX();
    }
    if (h - marginBottom >= r.getHeight()) {
        if (r.getY() < marginTop)
            dy = marginTop - r.getY();
        else if (r.getBottom() > h + marginTop - marginBottom)
            dy = h + marginTop - marginBottom - r.getHeight() - r.getY();
    }
    if (dx == 0 && dy == 0)
        return;
    world.Pause();
    MoveRoot(dx, dy);
    world.Resume();
}

void SurfaceContainer::ScrollPathIntoView(SurfaceItem* item)
{
    if (!item || item->getWidth() == 0 || item->getHeight() == 0 || !scrollIntoViewEnabled)
        return;
    ScrollItemIntoView(item);
    const juce::Rectangle<int> r = item->GetTargetBounds();
    // Then the leftmost visible ancestor is sought.
    int left = r.getX();
    for (SurfaceItem* p = item->GetParentItem(); p; p = p->GetParentItem())
        if (p->isVisible())
            left = std::min(left, p->GetTargetBounds().getX());
    const int rightLimit = viewport.getWidth() + marginLeft - marginRight;
    // Shifts right just enough to bring that ancestor to the left margin, but not so far that the
    // item's right edge plus its view reserve passes the limit. A zero or negative result moves
    // nothing, so this only ever moves right.
    const int dx = std::min(marginLeft - left, rightLimit - r.getRight() - item->GetViewReserve());
    if (dx <= 0)
        return;
    world.Pause();
    MoveRoot(dx, 0);
    world.Resume();
}

void SurfaceContainer::SetZoom(int level)
{
    const int w = getWidth(), h = getHeight();
    // Zooming halves the scale and doubles the viewport so it still covers the container. The root
    // moves by half the container, so content that was at 0..w sits at w/2..3w/2 and is drawn at
    // w/4..3w/4, inside the frame paint draws. Each call shifts the root, so zoom-on and zoom-off
    // calls must alternate.
    if (level != kZoomNone) {
        zoom = level;
        viewport.setTransform(juce::AffineTransform::scale(kZoomScale));
        viewport.setBounds(viewport.getX(), viewport.getY(), 2 * w, 2 * h);
        world.Pause();
        MoveRoot(w / 2, h / 2);
        world.Resume();
    } else {
        zoom = kZoomNone;
        viewport.setTransform({});
        viewport.setBounds(0, 0, w, h);
        world.Pause();
        MoveRoot(-w / 2, -h / 2);
        world.Resume();
    }
    repaint();
}

bool SurfaceContainer::SetCurrentItem(int depth, SurfaceItem* item)
{
    if (depth < 0)
        return false;
    // The list grows to reach depth; entries in between stay null.
    if (currentItems.size() <= (size_t)depth)
        currentItems.resize((size_t)depth + 1);
    SurfaceItem* previous = dynamic_cast<SurfaceItem*>(currentItems[(size_t)depth].get());
    const bool changed = previous != item;
    // The previous item at this depth loses its children, even when it is the item being set
    // again. The result says only whether the item changed.
    if (previous)
        previous->DeleteChildren();
    currentItems[(size_t)depth] = item;
    if (previous)
        previous->repaint();
    return changed;
}

SurfaceItem* SurfaceContainer::GetCurrentItem(int depth) const
{
    // Null out of range, or once the item is gone.
    if (depth < 0 || (size_t)depth >= currentItems.size())
        return nullptr;
    return dynamic_cast<SurfaceItem*>(currentItems[(size_t)depth].get());
}

BaseSurfaceComponent* SurfaceContainer::GetItem(int depth) const
{
    return dynamic_cast<BaseSurfaceComponent*>(GetCurrentItem(depth));
}

SurfaceItem* SurfaceContainer::GetFirstItem() const { return dynamic_cast<SurfaceItem*>(firstItem.get()); }
SurfaceItem* SurfaceContainer::GetSelectedItem() const { return dynamic_cast<SurfaceItem*>(selected.get()); }

void SurfaceContainer::SetSelectedItem(SurfaceItem* item)
{
    SurfaceItem* previous = GetSelectedItem();
    selected = item;
    // The old selection repaints so it can redraw without the selection.
    if (previous && previous != item)
        previous->repaint();
}

void SurfaceContainer::SetMargins(int left, int top, int right, int bottom)
{
    marginLeft = left;
    marginTop = top;
    marginRight = right;
    marginBottom = bottom;
}

juce::Rectangle<int> SurfaceContainer::GetVisibleArea() const
{
    // Viewport area inside the margins. The checker uses it, while CenterView centres in the whole
    // viewport.
    return {marginLeft, marginTop, viewport.getWidth() - marginLeft - marginRight,
            viewport.getHeight() - marginTop - marginBottom};
}

void SurfaceContainer::ShowBubble(BaseSurfaceComponent*) {}

void SurfaceContainer::mouseDown(const juce::MouseEvent& e)
{
    // The raw flags must equal exactly one mouse button, so a press with a modifier key held
    // starts nothing. A right press zooms out until release and also drags.
    const int flags = e.mods.getRawFlags();
    const int left = juce::ModifierKeys::leftButtonModifier;
    const int right = juce::ModifierKeys::rightButtonModifier;
    if (flags == right)
        SetZoom(kZoomHeld);
    if (flags != left && flags != right)
        return;

    dragged = nullptr;
    // The walk goes up from the pressed component. A kNoDrag mark anywhere cancels the press, the
    // first draggable item is dragged, items that cannot be dragged pass it to their parents, and
    // reaching the viewport drags the root.
    for (juce::Component* c = e.originalComponent; c && c != this; c = c->getParentComponent()) {
        const auto& props = c->getProperties();
        if (props.contains(SurfaceProperty::kNoDrag))
            return;
        if (props.contains(SurfaceProperty::kSurfaceItem)) {
            auto* item = dynamic_cast<SurfaceItem*>(c);
            if (item && item->IsDraggable()) {
                dragged = c;
                item->SetDragMark(true);
                break;
            }
            continue;
        }
        if (props.contains(SurfaceProperty::kSurfaceViewport)) {
            dragged = root;
            // Moving the whole content must not look like every body moving.
            if (!rootDragPaused) {
                world.Pause();
                // The flag makes the pause happen once and lets mouseUp resume it.
                rootDragPaused = true;
            }
            break;
        }
    }
    if (dragged) {
        dragStarted = false;
        SurfaceItem* first = GetFirstItem();
        // A first item not anchored to another item is made to follow the root on its right, so it
        // travels with a root drag.
        if (first && !dynamic_cast<SurfaceItem*>(first->GetAnchor()))
            first->FollowComponent(root, SurfaceRelation::kRight, 0, 0);
    }
}

void SurfaceContainer::mouseDrag(const juce::MouseEvent& e)
{
    juce::Component* d = dragged.get();
    if (!d)
        return;
    if (!dragStarted) {
        // The dragger starts on the first move, so a press without motion never moves anything.
        startDraggingComponent(d, e);
        dragStarted = true;
    }
    dragComponent(d, e, nullptr);
}

void SurfaceContainer::mouseUp(const juce::MouseEvent&)
{
    // Only the held zoom ends on release.
    if (zoom == kZoomHeld)
        SetZoom(kZoomNone);
    if (rootDragPaused) {
        rootDragPaused = false;
        world.Resume();
    }
    dragged = nullptr;
}

void SurfaceContainer::paint(juce::Graphics& g)
{
    g.fillAll(background);
    if (zoom != kZoomNone) {
        const int w = getWidth(), h = getHeight();
        g.setColour(kZoomFrameColour);
        // The frame marks the part that normal zoom shows: the middle half of each side.
        g.drawRect(w / 4, h / 4, w / 2, h / 2, 1);
    }
}

void SurfaceContainer::resized() { viewport.setBounds(getLocalBounds()); }
