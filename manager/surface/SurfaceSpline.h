#pragma once
// A curve on a work surface from the right side of one item to the left side of another, drawn as
// one cubic segment, that follows both ends as they move. Neither selectable nor clickable.
// GUI thread only.
#include <juce_gui_basics/juce_gui_basics.h>

class SurfaceSpline : public juce::Component, public juce::ComponentListener {
public:
    // How far the control points stand out from the ends, and how far the target must lie to the
    // right of the start for the plain curve (else the curve loops round).
    static constexpr int kReach = 60;
    static inline const juce::Colour kColour{255, 165, 0};

    SurfaceSpline(juce::Component* from, juce::Component* to);
    ~SurfaceSpline() override;

    // Recomputes the points and the bounds from the ends' bounds; nothing while an end is gone.
    void UpdateGeometry();

    juce::Component* GetFrom() const { return from.get(); }
    juce::Component* GetTo() const { return to.get(); }
    // In the curve's own coordinates.
    juce::Point<float> GetStart() const { return start; }
    juce::Point<float> GetControl1() const { return control1; }
    juce::Point<float> GetControl2() const { return control2; }
    juce::Point<float> GetEnd() const { return end; }
    juce::Path GetPath() const;

    void paint(juce::Graphics& g) override;
    void componentMovedOrResized(juce::Component&, bool, bool) override { UpdateGeometry(); }
    void componentVisibilityChanged(juce::Component&) override { UpdateGeometry(); }

private:
    juce::WeakReference<juce::Component> from, to;
    juce::Point<float> start, control1, control2, end;
};
