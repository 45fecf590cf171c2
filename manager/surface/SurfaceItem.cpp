/*
 * Maintains the item tree and each item's placement. Tree links are weak references plus a raw
 * first-child pointer. AddToParent, AppendSibling and InsertAfter splice an item in and make it
 * follow its parent or previous sibling; the destructor splices it out and re-anchors whatever
 * followed it. Placement runs forward through MoveToTarget, where the anchor's bounds plus
 * relation and offsets give a target. It runs back through moved, which turns a position set from
 * elsewhere (a drag, the physics world) into new offsets. The positioning flag keeps the two
 * apart, and anchor moves arrive through the ComponentListener callbacks.
 */
#include "manager/surface/SurfaceItem.h"

#include <algorithm>

#include "manager/surface/SurfaceContainer.h"

namespace {
// Anchor chains are short; the bound only stops a cycle from hanging the GUI.
constexpr int kMaxAnchorHops = 10000;
} // namespace

SurfaceItem::SurfaceItem(bool selectable_, bool levelSelect_, bool draggable_)
    : selectable(selectable_), levelSelect(levelSelect_), draggable(draggable_)
{
    // The mark lets followers' componentMovedOrResized tell an item anchor from any other
    // component.
    getProperties().set(SurfaceProperty::kSurfaceItem, true);
}

SurfaceItem::~SurfaceItem()
{
    // Saved before Unfollow clears them, so the followers can be handed this item's own place in
    // the chain.
    const juce::WeakReference<juce::Component> oldAnchor = anchor;
    const int oldRelation = relation;
    const int oldX = offsetX, oldY = offsetY;
    Unfollow();

    // Children go first; each child's destructor unlinks itself from this item while this item's
    // links are still intact.
    DeleteChildren();

    SurfaceItem* previous = GetPreviousSibling();
    SurfaceItem* next = GetNextSibling();
    SurfaceItem* parentItem = GetParentItem();
    // With no previous sibling this item was the first child, so the parent's head moves on to
    // next.
    if (previous)
        previous->nextSibling = next;
    else if (parentItem && parentItem->firstChild == this)
        parentItem->firstChild = next;
    if (next) {
        next->previousSibling = previous;
        // The next sibling drops its own offsets. It sits flush below the previous sibling or, as
        // the new first child, flush right of the parent. With neither it gets no anchor and is
        // placed at (0, 0).
        if (previous)
            next->FollowComponent(previous, SurfaceRelation::kBelow, 0, 0);
        else
            next->FollowComponent(parentItem, SurfaceRelation::kRight, 0, 0);
    }
    if (container)
        container->ItemDeleted(this, next);

    // Whatever still follows this item (outside the sibling list) takes over its anchor.
    const std::vector<SurfaceItem*> rest = followers;
    // Iterates a copy because each FollowComponent calls Unfollow, which erases that follower from
    // this item's list.
    for (SurfaceItem* f : rest)
        f->FollowComponent(oldAnchor.get(), oldRelation, oldX, oldY);
}

// Each link is a weak reference, so a deleted or non-item component reads as null.
SurfaceItem* SurfaceItem::GetParentItem() const { return dynamic_cast<SurfaceItem*>(parent.get()); }
SurfaceItem* SurfaceItem::GetNextSibling() const { return dynamic_cast<SurfaceItem*>(nextSibling.get()); }
SurfaceItem* SurfaceItem::GetPreviousSibling() const { return dynamic_cast<SurfaceItem*>(previousSibling.get()); }

void SurfaceItem::PlaceOnViewport()
{
    if (container) {
        auto& viewport = container->GetViewport();
        // A component already on the viewport is not added again; it is only shown.
        if (getParentComponent() != &viewport)
            viewport.addAndMakeVisible(this);
        else
            setVisible(true);
    } else {
        setVisible(true);
    }
}

void SurfaceItem::AddToParent(SurfaceItem* parentItem, int rel, int dx, int dy, bool belowSubtree)
{
    // Null or self is ignored, so an item is never its own parent.
    if (!parentItem || parentItem == this)
        return;
    parent = parentItem;
    container = parentItem->container;
    // Depth is one more than the parent's; Select and IsSelected key the current item by it.
    depth = parentItem->depth + 1;
    // Only the first child uses the given relation and offsets; later children ignore them and
    // stack under the last sibling.
    if (!parentItem->firstChild) {
        parentItem->firstChild = this;
        previousSibling = nullptr;
        nextSibling = nullptr;
        PlaceOnViewport();
        FollowComponent(parentItem, rel, dx, dy);
    } else {
        AppendSibling(parentItem->firstChild, belowSubtree);
    }
    // The items below the parent may be placed under its whole subtree.
    if (SurfaceItem* after = parentItem->GetNextSibling())
        after->componentMovedOrResized(*parentItem, true, true);
    // The parent's body, where it has one, grows to cover its children.
    parentItem->body.LinkComponent(this);
}

void SurfaceItem::AppendSibling(SurfaceItem* firstSibling, bool belowSubtree)
{
    if (!firstSibling || firstSibling == this)
        return;
    // The hop bound stops a cycle in the sibling links from hanging the walk.
    SurfaceItem* last = firstSibling;
    for (int hops = 0; last->GetNextSibling() && hops < kMaxAnchorHops; ++hops)
        last = last->GetNextSibling();
    last->nextSibling = this;
    previousSibling = last;
    nextSibling = nullptr;
    // Parent, container and depth come from the first sibling, so the whole list shares them.
    parent = firstSibling->parent;
    container = firstSibling->container;
    depth = firstSibling->depth;
    PlaceOnViewport();
    // For an item with a previous sibling, ReferenceBounds reports the last sibling's subtree
    // height. So kBelowSubtree places this item under that sibling's whole subtree, while kBelow
    // places it flush under the sibling itself.
    FollowComponent(last, belowSubtree ? SurfaceRelation::kBelowSubtree : SurfaceRelation::kBelow, 0, 0);
}

void SurfaceItem::InsertAfter(SurfaceItem* previous)
{
    if (!previous || previous == this)
        return;
    SurfaceItem* next = previous->GetNextSibling();
    previous->nextSibling = this;
    previousSibling = previous;
    nextSibling = next;
    if (next)
        next->previousSibling = this;
    parent = previous->parent;
    container = previous->container;
    depth = previous->depth;
    PlaceOnViewport();
    FollowComponent(previous, SurfaceRelation::kBelow, 0, 0);
    // The old next sibling is re-anchored on this item at offset (0, 0), losing any offsets it
    // had.
    if (next)
        next->FollowComponent(this, SurfaceRelation::kBelow, 0, 0);
}

void SurfaceItem::DeleteChildren()
{
    // Deleting from the tail means no destructor finds a next sibling to re-anchor. The previous
    // pointer is read before the delete frees the item.
    SurfaceItem* last = firstChild;
    while (last && last->GetNextSibling())
        last = last->GetNextSibling();
    while (last) {
        SurfaceItem* previous = last->GetPreviousSibling();
        delete last;
        last = previous;
    }
    firstChild = nullptr;
}

void SurfaceItem::Unfollow()
{
    // The anchor may be any component; only an item anchor keeps a followers list to leave.
    if (juce::Component* a = anchor.get()) {
        a->removeComponentListener(this);
        if (auto* item = dynamic_cast<SurfaceItem*>(a))
            item->followers.erase(std::remove(item->followers.begin(), item->followers.end(), this),
                                  item->followers.end());
    }
    anchor = nullptr;
}

void SurfaceItem::FollowComponent(juce::Component* newAnchor, int rel, int dx, int dy)
{
    // Leaves the old anchor first, so it drops this item from its listeners and followers before
    // the new anchor is recorded; an item told to follow itself gets no anchor.
    Unfollow();
    if (newAnchor == this)
        newAnchor = nullptr;
    anchor = newAnchor;
    relation = rel;
    offsetX = dx;
    offsetY = dy;
    if (newAnchor) {
        newAnchor->addComponentListener(this);
        if (auto* item = dynamic_cast<SurfaceItem*>(newAnchor))
            item->followers.push_back(this);
    }
    // Moves at once instead of waiting for the anchor to move.
    MoveToTarget();
}

void SurfaceItem::Reposition() { MoveToTarget(); }

int SurfaceItem::GetSubtreeHeight() const
{
    // Example: height 20 with two childless children of height 10 and offsetY 5 gives 20 + 15 + 15
    // = 50.
    int h = getHeight();
    for (SurfaceItem* c = firstChild; c; c = c->GetNextSibling())
        h += c->GetSubtreeHeight() + c->offsetY;
    return h;
}

juce::Rectangle<int> SurfaceItem::ReferenceBounds(int* subtreeHeight) const
{
    juce::Component* candidate = anchor.get();
    // Skips hidden items that themselves follow something, so an item behind a hidden one lines up
    // with what that one follows. The walk stops at a visible item, a non-item, or a hidden item
    // without an anchor.
    for (int hops = 0; hops < kMaxAnchorHops; ++hops) {
        auto* item = dynamic_cast<SurfaceItem*>(candidate);
        if (!item || item->isVisible() || !item->anchor)
            break;
        candidate = item->anchor.get();
    }
    auto* reference = dynamic_cast<SurfaceItem*>(candidate);
    // A non-item reference counts as empty bounds at the origin, so the offsets are then measured
    // from (0, 0).
    if (!reference) {
        if (subtreeHeight)
            *subtreeHeight = 0;
        return {};
    }
    // Only an item with a previous sibling gets the reference's subtree height; a first child gets
    // its anchor's own height.
    if (subtreeHeight)
        *subtreeHeight = previousSibling ? reference->GetSubtreeHeight() : reference->getHeight();
    return reference->getBounds();
}

juce::Point<int> SurfaceItem::ComputeTarget() const
{
    const juce::Point<int> bare{offsetX, offsetY};
    // Without an anchor the offsets are the position itself.
    if (!anchor)
        return bare;
    int subtree = 0;
    const auto r = ReferenceBounds(&subtree);
    const int w = getWidth(), h = getHeight();
    juce::Point<int> t;
    // Example: a reference at (100, 40) of width 80, offsets (5, 0) and kRight give (185, 40).
    // kAbove and kLeft subtract the item's own height or width and count offsets away from the
    // reference.
    switch (relation) {
    case SurfaceRelation::kAbove: t = {r.getX() + offsetX, r.getY() - h - offsetY}; break;
    case SurfaceRelation::kRight: t = {r.getRight() + offsetX, r.getY() + offsetY}; break;
    case SurfaceRelation::kBelow: t = {r.getX() + offsetX, r.getBottom() + offsetY}; break;
    case SurfaceRelation::kLeft: t = {r.getX() - w - offsetX, r.getY() + offsetY}; break;
    // Example: a reference at y 50 with subtree height 120 and offsetY 0 gives y 170.
    case SurfaceRelation::kBelowSubtree: t = {r.getX() + offsetX, r.getY() + subtree + offsetY}; break;
    default: return bare;
    }
    // Example: offsetX -10000 with kBelow gives a relative x of -10000, below the limit, so the
    // item sits at its bare offsets.
    if (t.x - r.getX() < kParkedRelativeX)
        return bare;
    return t;
}

void SurfaceItem::MoveToTarget()
{
    const auto t = ComputeTarget();
    targetX = t.x;
    targetY = t.y;
    // The flag makes the moved callback that setTopLeftPosition triggers skip its offset
    // recomputation, so a placement from the anchor never rewrites the offsets.
    positioning = true;
    setTopLeftPosition(t);
    positioning = false;
}

void SurfaceItem::moved()
{
    if (positioning)
        return;
    // A move from elsewhere becomes the new target, and inverting ComputeTarget gives new offsets,
    // so the item keeps this place relative to its anchor.
    const int x = getX(), y = getY(), w = getWidth(), h = getHeight();
    targetX = x;
    targetY = y;
    int dx = offsetX, dy = offsetY;
    if (!anchor) {
        dx = x;
        dy = y;
    } else {
        int subtree = 0;
        const auto r = ReferenceBounds(&subtree);
        const int ax = r.getX(), ay = r.getY(), aw = r.getWidth(), ah = r.getHeight();
        // Example for kBelow: a reference at (100, 50) of height 30 and the item moved to (110,
        // 95) give offsets (10, 15), which ComputeTarget maps back to (110, 95). An unknown
        // relation keeps the old offsets.
        switch (relation) {
        case SurfaceRelation::kAbove: dx = x - ax; dy = ay - h - y; break;
        case SurfaceRelation::kRight: dx = x - aw - ax; dy = y - ay; break;
        case SurfaceRelation::kBelow: dx = x - ax; dy = y - ah - ay; break;
        case SurfaceRelation::kLeft: dx = ax - w - x; dy = y - ay; break;
        case SurfaceRelation::kBelowSubtree: dx = x - ax; dy = y - ay - subtree; break;
        default: break;
        }
    }
    if (dx != offsetX || dy != offsetY) {
        offsetX = dx;
        offsetY = dy;
    }
}

void SurfaceItem::componentMovedOrResized(juce::Component& c, bool, bool)
{
    // Only an item anchor moves this item; moves of a non-item anchor are ignored.
    if (&c == anchor.get() && c.getProperties().contains(SurfaceProperty::kSurfaceItem))
        MoveToTarget();
}

// A visibility change matters because ReferenceBounds skips hidden items.
void SurfaceItem::componentVisibilityChanged(juce::Component& c) { componentMovedOrResized(c, true, false); }

void SurfaceItem::componentBeingDeleted(juce::Component& c)
{
    // Items hand their anchor over from their own destructor; anything else just goes away.
    if (&c == anchor.get()) {
        // The item keeps its offsets and stays put; with no anchor left, a later Reposition would
        // treat them as an absolute position.
        c.removeComponentListener(this);
        anchor = nullptr;
    }
}

bool SurfaceItem::IsSelected() const
{
    if (!container)
        return false;
    return container->GetSelectedItem() == this || container->GetCurrentItem((int)depth) == this;
}

void SurfaceItem::Select(bool force)
{
    if (!isEnabled())
        return;
    bool changed = false;
    // A level-select item replaces the current item of its depth, and the previous one is
    // deselected first.
    if (levelSelect && container) {
        SurfaceItem* previous = container->GetCurrentItem((int)depth);
        if (previous != this) {
            if (previous)
                previous->OnDeselected();
            container->SetCurrentItem((int)depth, this);
            changed = true;
        }
    }
    if (selectable && container)
        container->SetSelectedItem(this);
    if (auto* p = getParentComponent())
        p->repaint(getBounds());
    repaint();
    // OnSelected runs only when the current item changed or force is set, so an unforced repeat
    // select stays silent.
    if (changed || force)
        OnSelected();
}

void SurfaceItem::mouseUp(const juce::MouseEvent& e)
{
    // Wakes the body on every release, enabled or not, so the world steps again now that CopyBack
    // no longer skips the component as held.
    body.Wake();
    if (!isEnabled())
        return;
    // A release 8 pixels or more from the press ends a drag and selects nothing.
    if (e.getDistanceFromDragStart() >= kClickSlop)
        return;
    if (container)
        container->ScrollPathIntoView(this);
    // Forced, so OnSelected runs even when the item already was current.
    Select(true);
}
