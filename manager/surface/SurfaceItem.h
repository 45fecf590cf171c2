#pragma once
// A surface item: a component on a work surface that sits in a tree of items (parent, children,
// siblings) and keeps its place by following another component, its anchor, at a fixed relation
// and offset. Items are child components of the surface viewport; the tree links below do not
// own them. GUI thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <vector>

#include "manager/surface/SurfacePhysics.h"

class SurfaceContainer;

// Component properties that mark what a press on the surface may do.
namespace SurfaceProperty {
// Integer 1: a press here never starts a surface drag (widgets on items, side buttons, curves).
inline const juce::Identifier kNoDrag{"NODRAG"};
inline const juce::Identifier kSurfaceItem{"SURFACEITEM"};
inline const juce::Identifier kSurfaceViewport{"SURFACEVIEWPORT"};
} // namespace SurfaceProperty

// Item type codes, the answers of GetType. Every output type carries kOutputBit.
namespace SurfaceItemType {
constexpr int kNone = -1; // a plain item: the surface root
constexpr int kDevice = 1;
constexpr int kInput = 5;
constexpr int kDestination = 6;
constexpr int kMIDICable = 7;
constexpr int kParameter = 8;
constexpr int kSnapshotFile = 9;
constexpr int kNetworkLink = 10;
constexpr int kSectionTitle = 12;
constexpr int kController = 14;
constexpr int kDestinationParam = 15;
constexpr int kOutputBit = 0x8000;
constexpr int kOutput = 0x8000;
constexpr int kOutputWholeCable = 0x8003;
constexpr int kOutputClock = 0x8004;
constexpr int kOutputController = 0x800D;

constexpr bool IsOutput(int type) { return type >= 0 && (type & kOutputBit) != 0; }
} // namespace SurfaceItemType

// How an item is placed against its anchor.
namespace SurfaceRelation {
constexpr int kAbove = 0;
constexpr int kRight = 1;
constexpr int kBelow = 2;
constexpr int kLeft = 3;
constexpr int kBelowSubtree = 4;
} // namespace SurfaceRelation

class SurfaceItem : public juce::Component, public juce::ComponentListener {
public:
    // A press-and-release that moved this far or more is a drag, not a click.
    static constexpr int kClickSlop = 8;
    // A relative x below this leaves the item at its bare offsets (items parked off the surface).
    static constexpr int kParkedRelativeX = -9998;

    SurfaceItem(bool selectable, bool levelSelect, bool draggable);
    // Stops following its anchor, deletes its children and unlinks itself from its siblings;
    // the items that followed it take over its anchor.
    ~SurfaceItem() override;

    virtual void OnSelected() {}
    virtual void OnDeselected() {}
    virtual int GetType() const { return SurfaceItemType::kNone; }
    // Room that stays in view right of the item when it is brought into view with the items it
    // was opened from (its bubble's).
    virtual int GetViewReserve() const { return 0; }

    // Tree.
    SurfaceItem* GetParentItem() const;
    SurfaceItem* GetNextSibling() const;
    SurfaceItem* GetPreviousSibling() const;
    SurfaceItem* GetFirstChild() const { return firstChild; }
    SurfaceContainer* GetContainer() const { return container; }
    uint32_t GetDepth() const { return depth; }

    // Links this item under parent: as its first child following it at (relation, dx, dy), or
    // after its last child. Makes the item visible on the surface viewport.
    void AddToParent(SurfaceItem* parent, int relation, int dx, int dy, bool belowSubtree);
    // Links this item right after previous, below it; the old next sibling follows this item.
    void InsertAfter(SurfaceItem* previous);
    // Links this item after the last sibling of firstSibling's list and follows that sibling.
    void AppendSibling(SurfaceItem* firstSibling, bool belowSubtree);
    // Deletes every child, last first.
    void DeleteChildren();

    // Follows anchor (null: stays where it is put) and moves to the target at once.
    void FollowComponent(juce::Component* anchor, int relation, int dx, int dy);
    juce::Component* GetAnchor() const { return anchor.get(); }
    int GetRelation() const { return relation; }
    juce::Point<int> GetOffset() const { return {offsetX, offsetY}; }
    juce::Point<int> GetTarget() const { return {targetX, targetY}; }
    juce::Rectangle<int> GetTargetBounds() const { return {targetX, targetY, getWidth(), getHeight()}; }
    // Recomputes the target from the anchor and moves there.
    void Reposition();
    // Own height plus, down the child list, each child's subtree height and vertical offset.
    int GetSubtreeHeight() const;

    // Selection.
    bool IsSelectable() const { return selectable; }
    bool IsLevelSelect() const { return levelSelect; }
    bool IsDraggable() const { return draggable; }
    // The container's selected item, or the current item of this item's depth level.
    bool IsSelected() const;
    void Select(bool force);

    // The item's physics body; attached only where the surface runs physics.
    MyBodyComponent& GetBody() { return body; }

    void SetDragMark(bool on) { dragMark = on; }
    bool GetDragMark() const { return dragMark; }

    void mouseUp(const juce::MouseEvent& e) override;
    void moved() override;
    void componentMovedOrResized(juce::Component& c, bool wasMoved, bool wasResized) override;
    void componentVisibilityChanged(juce::Component& c) override;
    void componentBeingDeleted(juce::Component& c) override;

protected:
    friend class SurfaceContainer;
    void SetContainer(SurfaceContainer* c) { container = c; }

private:
    // Bounds of the component whose place this item follows: along the line of anchors, past
    // hidden items that follow something; a component that is not an item counts as empty.
    juce::Rectangle<int> ReferenceBounds(int* subtreeHeight) const;
    juce::Point<int> ComputeTarget() const;
    void MoveToTarget();
    void PlaceOnViewport();
    void Unfollow();

    juce::WeakReference<juce::Component> anchor;
    int relation = SurfaceRelation::kAbove;
    int offsetX = 0, offsetY = 0;
    int targetX = 0, targetY = 0;
    uint32_t depth = 0;
    SurfaceContainer* container = nullptr;
    juce::WeakReference<juce::Component> parent;
    SurfaceItem* firstChild = nullptr;
    juce::WeakReference<juce::Component> previousSibling, nextSibling;
    // Items that follow this one; they take over its anchor when it is deleted (by then the
    // listener callback could no longer see that it was an item).
    std::vector<SurfaceItem*> followers;
    const bool selectable;
    const bool levelSelect;
    const bool draggable;
    bool dragMark = false;
    bool positioning = false;
    MyBodyComponent body;
};
