#pragma once
// The work surface: a plane on which a tab shows its items. It owns the surface content (an
// invisible root item that the first top-level item follows, so that moving the root moves
// everything), remembers the selected item and the current item of each depth level, drags
// single items or the whole content with the mouse, zooms out while the right button is held or
// the zoom switch is on, centres the content, scrolls an item into view, and re-centres by
// itself when no item is left in sight. GUI thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

#include "manager/surface/SurfaceItem.h"

class BaseSurfaceComponent;

class SurfaceContainer : public juce::Component, public juce::ComponentDragger {
public:
    // After a change of the item set, the surface checks this much later whether any item is
    // still in sight.
    static constexpr int kVisibilityCheckMs = 300;

    enum Zoom { kZoomNone = 0, kZoomHeld = 1, kZoomSwitch = 2 };

    SurfaceContainer(bool scrollIntoViewEnabled, juce::Colour background);
    ~SurfaceContainer() override;

    // The component that holds every item as a direct child.
    class SurfaceViewport : public juce::Component {
    public:
        explicit SurfaceViewport(SurfaceContainer& owner);
        void childrenChanged() override;
        SurfaceContainer& GetContainer() { return owner; }

    private:
        SurfaceContainer& owner;
    };

    SurfaceViewport& GetViewport() { return viewport; }
    SurfaceItem* GetRoot() const { return root; }

    // Deletes every item and the root, makes a new root at the origin and forgets the selected
    // and current items. The zoom level stays.
    void ClearSurface();
    // Appends the item to the top-level list; the first one added centres the view.
    void AddTopLevelItem(SurfaceItem* item);
    // Inserts the item after `after`, or, without it, first in the top-level list (then it
    // becomes the first item and the view is centred).
    void InsertItem(SurfaceItem* after, SurfaceItem* item);

    void CenterView();
    void ScrollItemIntoView(juce::Component* item);
    // ScrollItemIntoView, then further right as far as the item and the room it reserves right of
    // it stay in view, so that the items above it in the tree (the drill-down that led to it) come
    // back into view as well.
    void ScrollPathIntoView(SurfaceItem* item);
    void SetZoom(int level);
    int GetZoom() const { return zoom; }

    // Makes item the current one of its depth level; the previous one loses its children.
    // Returns whether the current item changed.
    bool SetCurrentItem(int depth, SurfaceItem* item);
    BaseSurfaceComponent* GetItem(int depth) const;
    SurfaceItem* GetCurrentItem(int depth) const;
    SurfaceItem* GetFirstItem() const;
    SurfaceItem* GetSelectedItem() const;
    void SetSelectedItem(SurfaceItem* item);

    void SetMargins(int left, int top, int right, int bottom);
    // The part of the viewport that counts as in sight: its area less the margins.
    juce::Rectangle<int> GetVisibleArea() const;
    juce::Colour GetBackground() const { return background; }
    // The physics world of the items; it runs only when the owning tab enables it.
    MyWorld& GetWorld() { return world; }

    // The component a press started to drag (an item or the root), or null.
    juce::Component* GetDragged() const { return dragged.get(); }

    // Whether the re-centring check is waiting to run, and running it now (what its timer does).
    bool IsVisibilityCheckPending() const { return checker.isTimerRunning(); }
    void RunVisibilityCheck() { checker.timerCallback(); }

    // Called when an item has been selected; the tab that owns the surface shows the item's
    // action bubble here. A bare surface has none.
    virtual void ShowBubble(BaseSurfaceComponent* item);

    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) override {}
    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    friend class SurfaceItem;

    class SurfaceChecker : public juce::Timer {
    public:
        explicit SurfaceChecker(SurfaceContainer& owner) : owner(owner) {}
        void timerCallback() override;

    private:
        SurfaceContainer& owner;
    };

    void MakeRoot();
    void MoveRoot(int dx, int dy);
    // Called by an item being deleted, so that the first item moves on to its next sibling.
    void ItemDeleted(SurfaceItem* item, SurfaceItem* next);

    juce::Colour background;
    MyWorld world{this};
    SurfaceViewport viewport{*this};
    SurfaceItem* root = nullptr;
    juce::WeakReference<juce::Component> selected;
    juce::WeakReference<juce::Component> dragged;
    bool dragStarted = false;
    bool rootDragPaused = false;
    const bool scrollIntoViewEnabled;
    int marginLeft = 0, marginTop = 0, marginRight = 0, marginBottom = 0;
    int zoom = kZoomNone;
    std::vector<juce::WeakReference<juce::Component>> currentItems;
    juce::WeakReference<juce::Component> firstItem;
    SurfaceChecker checker{*this};
    bool clearing = false;
};
