// Connection curves: their geometry against the two ends, following the ends, an end that goes
// away, and the colour they are drawn in. No display needed.
#include <gtest/gtest.h>

#include "SurfaceTestUtil.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/surface/SurfaceSpline.h"

namespace {

using ZTest::MakePlain;

class SurfaceSplineTest : public ::testing::Test {
protected:
    SurfaceSplineTest() { surface.setSize(1000, 800); }
    SurfaceItem* Free(int x, int y, int w = 100, int h = 40)
    {
        SurfaceItem* item = MakePlain(w, h);
        surface.GetViewport().addAndMakeVisible(item);
        item->FollowComponent(nullptr, SurfaceRelation::kRight, x, y);
        return item;
    }
    // Curve points in surface coordinates.
    static juce::Point<float> Abs(const SurfaceSpline& s, juce::Point<float> p)
    {
        return p + s.getPosition().toFloat();
    }
    SurfaceContainer surface{true, juce::Colour(69, 77, 79)};
};

TEST_F(SurfaceSplineTest, GeometryByWhereTheTargetLies)
{
    using P = juce::Point<float>;
    struct Case {
        const char* what;
        juce::Rectangle<int> a, b;
        juce::Rectangle<int> bounds;
        P s, c1, c2, e; // in surface coordinates
    };
    const Case cases[] = {
        // Same line, 200 px to the right: a flat curve of height 1, control points 60 px inside.
        {"right, same line", {100, 100, 100, 40}, {400, 100, 100, 40}, {200, 120, 200, 1},
         {200, 120}, {260, 120}, {340, 120}, {400, 120}},
        // Right and lower, far enough: the box spans the two ends.
        {"right, lower", {100, 100, 100, 40}, {400, 300, 100, 40}, {200, 120, 200, 200},
         {200, 120}, {260, 120}, {340, 320}, {400, 320}},
        // Directly to the left at the same height: a loop over the top, 60 px above the ends.
        {"left, same line", {300, 100, 100, 40}, {100, 100, 100, 40}, {40, 60, 420, 61},
         {400, 120}, {460, 60}, {40, 60}, {100, 120}},
        // To the left and far below: an S that leaves right and comes in from the left.
        {"left, below", {300, 100, 100, 40}, {100, 300, 100, 40}, {40, 120, 420, 200},
         {400, 120}, {460, 220}, {40, 220}, {100, 320}},
        // To the right but within 60 px: widened like the backward case, no loop (bx >= S.x).
        {"close right", {100, 100, 100, 40}, {230, 130, 100, 40}, {140, 120, 150, 30},
         {200, 120}, {260, 135}, {170, 135}, {230, 150}},
    };
    for (const Case& k : cases) {
        SurfaceItem* a = Free(k.a.getX(), k.a.getY(), k.a.getWidth(), k.a.getHeight());
        SurfaceItem* b = Free(k.b.getX(), k.b.getY(), k.b.getWidth(), k.b.getHeight());
        SurfaceSpline s(a, b);
        EXPECT_EQ(s.getBounds(), k.bounds) << k.what;
        EXPECT_EQ(Abs(s, s.GetStart()), k.s) << k.what;
        EXPECT_EQ(Abs(s, s.GetControl1()), k.c1) << k.what;
        EXPECT_EQ(Abs(s, s.GetControl2()), k.c2) << k.what;
        EXPECT_EQ(Abs(s, s.GetEnd()), k.e) << k.what;
        delete a;
        delete b;
    }
}

TEST_F(SurfaceSplineTest, FollowsItsEndsUntilOneGoes)
{
    SurfaceItem* a = Free(100, 100);
    SurfaceItem* b = Free(400, 100);
    auto* s = new SurfaceSpline(a, b);
    surface.GetViewport().addAndMakeVisible(s);
    EXPECT_TRUE(s->getProperties().contains(SurfaceProperty::kNoDrag));
    bool self = true, children = true;
    s->getInterceptsMouseClicks(self, children);
    EXPECT_FALSE(self);
    EXPECT_FALSE(children);

    b->setTopLeftPosition(400, 300); // the target moves down
    EXPECT_EQ(s->getBounds(), juce::Rectangle<int>(200, 120, 200, 200));
    a->setSize(150, 40); // the start grows to the right
    EXPECT_EQ(s->getBounds(), juce::Rectangle<int>(250, 120, 150, 200));
    // Hiding and showing an end re-reads it too.
    a->setTopLeftPosition(0, 300);
    b->setVisible(false);
    b->setVisible(true);
    EXPECT_EQ(s->getBounds(), juce::Rectangle<int>(150, 320, 250, 1));

    // Either end deleted: the curve stays where it was, and later moves of the other end are ignored.
    const auto last = s->getBounds();
    delete b;
    a->setTopLeftPosition(0, 0);
    EXPECT_EQ(s->getBounds(), last);
    EXPECT_EQ(s->GetTo(), nullptr);
    delete s; // stops listening to the end that is left
    a->setTopLeftPosition(10, 10);
}

TEST_F(SurfaceSplineTest, DrawnInOrange)
{
    SurfaceItem* a = Free(100, 100);
    SurfaceItem* b = Free(400, 300);
    SurfaceSpline s(a, b);
    juce::Image image(juce::Image::ARGB, s.getWidth(), s.getHeight(), true);
    {
        juce::Graphics g(image);
        s.paint(g);
    }
    // Along the curve the pixels are orange; far from it they stay clear.
    const auto mid = s.GetPath().getPointAlongPath(s.GetPath().getLength() / 2);
    bool orange = false;
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy) {
            const auto c = image.getPixelAt((int)mid.x + dx, (int)mid.y + dy);
            if (c.getAlpha() > 100 && std::abs(c.getRed() - 255) < 30 && std::abs(c.getGreen() - 165) < 40 &&
                c.getBlue() < 40)
                orange = true;
        }
    EXPECT_TRUE(orange);
    EXPECT_EQ(image.getPixelAt(s.getWidth() - 2, 1).getAlpha(), 0);
}

} // namespace
