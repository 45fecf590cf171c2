/*
 * Draws a connector between two components: each move, resize or visibility change of either end
 * re-runs UpdateGeometry, which derives four curve points in local coordinates and resizes the
 * component to enclose them, and paint strokes GetPath. Ends are held weakly, so once one is
 * deleted the last shape stays.
 */
#include "manager/surface/SurfaceSpline.h"

#include <algorithm>
#include <cstdlib>

#include "manager/surface/SurfaceItem.h"

namespace {
bool IsItem(juce::Component* c) { return c && c->getProperties().contains(SurfaceProperty::kSurfaceItem); }
} // namespace

// Only ends flagged as surface items are listened to, so other ends never trigger an update.
SurfaceSpline::SurfaceSpline(juce::Component* fromItem, juce::Component* toItem) : from(fromItem), to(toItem)
{
    if (IsItem(fromItem))
        fromItem->addComponentListener(this);
    if (IsItem(toItem))
        toItem->addComponentListener(this);
    getProperties().set(SurfaceProperty::kNoDrag, 1);
    setInterceptsMouseClicks(false, false);
    UpdateGeometry();
}

SurfaceSpline::~SurfaceSpline()
{
    if (auto* f = from.get())
        f->removeComponentListener(this);
    if (auto* t = to.get())
        t->removeComponentListener(this);
}

void SurfaceSpline::UpdateGeometry()
{
    juce::Component* a = from.get();
    juce::Component* b = to.get();
    if (!a || !b)
        return;
    const auto ra = a->getBounds();
    const auto rb = b->getBounds();
    const int sx = ra.getRight(), sy = ra.getY() + ra.getHeight() / 2;
    const int bx = rb.getX(), ey = rb.getY() + rb.getHeight() / 2;

    int left = std::min(bx, sx);
    int top = std::min(ey, sy);
    int width = std::abs(sx - bx);
    int height = std::max(1, std::abs(sy - ey));
    float s0x = (float)(sx - left), s0y = (float)(sy - top);
    float e0x = (float)(bx - left), e0y = (float)(ey - top);

    // Example with kReach 60: start (100, 20) and target (300, 120) give bounds (100, 20, 200,
    // 100), ends (0, 0) and (200, 100), and controls (60, 0) and (140, 100).
    if (sx < bx - kReach) {
        control1 = {s0x + kReach, s0y};
        control2 = {e0x - kReach, e0y};
    } else {
        // The target lies to the left or close: leave to the right, come in from the left.
        const bool loop = bx < sx && height < kReach;
        // A target to the left at almost the same height grows the bounds kReach upward and puts
        // both controls on the new top edge, so the curve arcs over the ends instead of folding
        // flat.
        if (loop) {
            s0y += kReach;
            e0y += kReach;
            top -= kReach;
            height += kReach;
        }
        left -= kReach;
        width += 2 * kReach;
        s0x += kReach;
        e0x += kReach;
        const float m1 = loop ? 0.0f : s0y + (e0y - s0y) / 2.0f;
        const float m2 = loop ? 0.0f : e0y - (e0y - s0y) / 2.0f;
        control1 = {s0x + kReach, m1};
        control2 = {e0x - kReach, m2};
    }
    start = {s0x, s0y};
    end = {e0x, e0y};
    setBounds(left, top, width, height);
    repaint();
}

juce::Path SurfaceSpline::GetPath() const
{
    juce::Path p;
    p.startNewSubPath(start);
    p.cubicTo(control1, control2, end);
    return p;
}

void SurfaceSpline::paint(juce::Graphics& g)
{
    g.setColour(kColour);
    g.strokePath(GetPath(), juce::PathStrokeType(1.0f));
}
