// Surface physics: the world's pause nesting and timer, bodies that cover their item and its
// children, the copy-back of the world's moves, and a crowd of items that settles apart. Time is
// the world's own step, called by the test; no display needed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "SurfaceTestUtil.h"
#include "manager/guisupport/GuiTest.h"

namespace {

using ZTest::MakePlain;

constexpr int kSkin = 20;

class SurfacePhysicsTest : public ::testing::Test {
protected:
    SurfacePhysicsTest() { surface.setSize(1200, 800); }
    ~SurfacePhysicsTest() override { surface.GetWorld().stopTimer(); }

    MyWorld& World() { return surface.GetWorld(); }

    // A top-level item placed right of the root at (dx, dy), with a body as the Overview gives it.
    SurfaceItem* AddBodyItem(int dx, int dy, int w = 100, int h = 38)
    {
        SurfaceItem* item = MakePlain(w, h);
        surface.AddTopLevelItem(item);
        item->FollowComponent(surface.GetRoot(), SurfaceRelation::kRight, dx, dy);
        item->GetBody().SetSkin(kSkin);
        item->GetBody().Attach(item, &World());
        return item;
    }

    // Steps until every body sleeps or maxSteps pass; returns the steps taken.
    int StepUntilAsleep(int maxSteps)
    {
        for (int i = 1; i <= maxSteps; ++i) {
            World().Step();
            bool awake = false;
            for (b2Body* b = World().GetWorld().GetBodyList(); b; b = b->GetNext())
                awake = awake || b->IsAwake();
            if (!awake)
                return i;
        }
        return maxSteps + 1;
    }

    static b2Vec2 CentreOf(juce::Rectangle<int> r)
    {
        return {(float)(r.getX() + r.getWidth() / 2) / SurfacePhysics::kPixelsPerMetre,
                -(float)(r.getY() + r.getHeight() / 2) / SurfacePhysics::kPixelsPerMetre};
    }

    SurfaceContainer surface{true, juce::Colour(69, 77, 79)};
};

TEST_F(SurfacePhysicsTest, PausesNestAndOnlyAnEnabledWorldRuns)
{
    // Never enabled: no pause or resume starts it.
    World().Pause();
    World().Pause();
    World().Resume();
    World().Resume();
    World().Resume(); // one too many: ignored
    EXPECT_EQ(World().GetPauseCount(), 0);
    EXPECT_FALSE(World().IsRunning());

    SurfaceItem* item = AddBodyItem(0, 0);
    World().Enable();
    EXPECT_TRUE(World().IsRunning());
    World().Pause();
    World().Pause();
    EXPECT_FALSE(World().IsRunning());
    item->GetBody().GetBody()->SetAwake(false);
    World().Resume();
    EXPECT_FALSE(World().IsRunning());
    EXPECT_FALSE(item->GetBody().GetBody()->IsAwake());
    World().Resume();
    EXPECT_TRUE(World().IsRunning());
    EXPECT_TRUE(item->GetBody().GetBody()->IsAwake());

    // The surface's own programmatic moves pause and resume it, and leave it running.
    surface.CenterView();
    surface.SetZoom(SurfaceContainer::kZoomSwitch);
    surface.SetZoom(SurfaceContainer::kZoomNone);
    EXPECT_EQ(World().GetPauseCount(), 0);
    EXPECT_TRUE(World().IsRunning());
}

TEST_F(SurfacePhysicsTest, BodyCoversItemAndChildrenAndFollowsProgrammaticMoves)
{
    SurfaceItem* item = AddBodyItem(50, 20, 120, 40);
    MyBodyComponent& body = item->GetBody();
    ASSERT_TRUE(body.IsAttached());
    EXPECT_EQ(World().GetWorld().GetBodyCount(), 1);
    EXPECT_EQ(body.GetRectangle(), item->getBounds());
    EXPECT_NEAR(body.GetFixture()->GetShape()->m_radius * SurfacePhysics::kPixelsPerMetre, kSkin, 1e-3);
    EXPECT_FLOAT_EQ(body.GetFixture()->GetDensity(), 100.0f);
    EXPECT_TRUE(body.GetBody()->IsFixedRotation());

    // Two children below the item: the box grows over them; the density is shared by the slots.
    SurfaceItem* c1 = MakePlain(80, 30);
    SurfaceItem* c2 = MakePlain(80, 30);
    c1->AddToParent(item, SurfaceRelation::kBelowSubtree, 16, 4, true);
    c2->AddToParent(item, SurfaceRelation::kBelowSubtree, 16, 4, true);
    const auto all = item->getBounds().getUnion(c1->getBounds()).getUnion(c2->getBounds());
    EXPECT_EQ(body.GetRectangle(), all);
    EXPECT_EQ(body.GetLinkSlotCount(), 2u);
    EXPECT_FLOAT_EQ(body.GetFixture()->GetDensity(), 33.0f);
    const b2Vec2 c = CentreOf(all);
    EXPECT_NEAR(body.GetBody()->GetPosition().x, c.x, 1e-4);
    EXPECT_NEAR(body.GetBody()->GetPosition().y, c.y, 1e-4);

    // A child that goes empties its slot: the box shrinks, the density keeps the slot count.
    delete c2;
    EXPECT_EQ(body.GetLinkSlotCount(), 2u);
    EXPECT_EQ(body.GetRectangle(), item->getBounds().getUnion(c1->getBounds()));
    EXPECT_FLOAT_EQ(body.GetFixture()->GetDensity(), 33.0f);
    // The next child takes the empty slot.
    SurfaceItem* c3 = MakePlain(80, 30);
    c3->AddToParent(item, SurfaceRelation::kBelowSubtree, 16, 4, true);
    EXPECT_EQ(body.GetLinkSlotCount(), 2u);

    // A resize of the item rebuilds the box.
    item->setSize(300, 40);
    EXPECT_EQ(body.GetRectangle().getWidth(), 300);
    b2AABB box = body.GetFixture()->GetAABB(0);
    EXPECT_NEAR((box.upperBound.x - box.lowerBound.x) * SurfacePhysics::kPixelsPerMetre, 300 + 2 * kSkin, 0.5);

    // The surface moves its content: the body goes with the item.
    surface.CenterView();
    const b2Vec2 moved = CentreOf(body.GetRectangle());
    EXPECT_EQ(body.GetRectangle().getPosition(), item->getPosition());
    EXPECT_NEAR(body.GetBody()->GetPosition().x, moved.x, 1e-4);
    EXPECT_NEAR(body.GetBody()->GetPosition().y, moved.y, 1e-4);

    // Deleting the item takes its body out of the world.
    delete item;
    EXPECT_EQ(World().GetWorld().GetBodyCount(), 0);
}

TEST_F(SurfacePhysicsTest, CopyBackSkipsMovesOfOnePixel)
{
    SurfaceItem* item = AddBodyItem(100, 100);
    MyBodyComponent& body = item->GetBody();
    const auto r = body.GetRectangle();
    const b2Vec2 c = CentreOf(r);
    const float px = 1.0f / SurfacePhysics::kPixelsPerMetre;
    struct Case {
        float dx, dy;
        juce::Point<int> expected;
    };
    const Case cases[] = {
        {1.5f, 1.5f, r.getPosition()},                             // one pixel each way: stays
        {-0.5f, -0.5f, r.getPosition()},                           // truncated to nothing
        {2.5f, 0.5f, r.getPosition() + juce::Point<int>(2, 0)},    // two pixels: copied back
        {0.5f, 3.5f, r.getPosition() + juce::Point<int>(0, 3)},
    };
    for (const Case& k : cases) {
        item->setTopLeftPosition(r.getPosition()); // resyncs the body over the item
        body.GetBody()->SetTransform(b2Vec2(c.x + k.dx * px, c.y - k.dy * px), 0.0f);
        body.GetBody()->SetLinearVelocity(b2Vec2(0, 0));
        World().Step();
        EXPECT_EQ(item->getPosition(), k.expected) << k.dx << ", " << k.dy;
    }
}

TEST_F(SurfacePhysicsTest, HeldItemIsNeverMovedByTheWorld)
{
    SurfaceItem* held = AddBodyItem(0, 0);
    SurfaceItem* other = AddBodyItem(10, 5); // overlapping
    World().isHeld = [held](juce::Component& c) { return &c == held; };
    const auto heldAt = held->getPosition();
    const auto otherAt = other->getPosition();
    for (int i = 0; i < 50; ++i)
        World().Step();
    EXPECT_EQ(held->getPosition(), heldAt);
    EXPECT_NE(other->getPosition(), otherAt);

    // Let go: the next steps may move it too.
    World().isHeld = [](juce::Component&) { return false; };
    held->GetBody().Wake();
    const auto before = held->getPosition();
    other->setTopLeftPosition(before + juce::Point<int>(5, 2)); // pushed onto it again
    for (int i = 0; i < 50; ++i)
        World().Step();
    EXPECT_NE(held->getPosition(), before);
}

TEST_F(SurfacePhysicsTest, CrowdSettlesApartWithinBounds)
{
    // Thirty items dropped close together, as the Overview scatters new devices.
    constexpr int kItems = 30;
    juce::Random random(1234);
    std::vector<SurfaceItem*> items;
    for (int i = 0; i < kItems; ++i)
        items.push_back(AddBodyItem(random.nextInt(300), random.nextInt(200) - 100, 100 + random.nextInt(80), 38));
    // Two of them share one spot exactly.
    items[1]->setTopLeftPosition(items[0]->getPosition());

    const int steps = StepUntilAsleep(3000);
    EXPECT_LE(steps, 3000) << "the crowd never came to rest";
    std::printf("crowd at rest after %d steps\n", steps);

    for (int i = 0; i < kItems; ++i) {
        const auto a = items[(size_t)i]->getBounds();
        // Bounded: nothing flies off (the start area is a few hundred pixels wide).
        EXPECT_LT(std::abs(a.getCentreX()), 3000) << i;
        EXPECT_LT(std::abs(a.getCentreY()), 3000) << i;
        // The item sits where its body is.
        const b2Vec2 p = items[(size_t)i]->GetBody().GetBody()->GetPosition();
        EXPECT_NEAR(p.x * SurfacePhysics::kPixelsPerMetre, a.getX() + a.getWidth() / 2, 2.0) << i;
        EXPECT_NEAR(-p.y * SurfacePhysics::kPixelsPerMetre, a.getY() + a.getHeight() / 2, 2.0) << i;
        for (int j = i + 1; j < kItems; ++j)
            EXPECT_FALSE(a.intersects(items[(size_t)j]->getBounds())) << i << " overlaps " << j;
    }

    // At rest nothing moves any more.
    std::vector<juce::Point<int>> at;
    for (SurfaceItem* it : items)
        at.push_back(it->getPosition());
    for (int i = 0; i < 20; ++i)
        World().Step();
    for (int i = 0; i < kItems; ++i)
        EXPECT_EQ(items[(size_t)i]->getPosition(), at[(size_t)i]);
}

TEST_F(SurfacePhysicsTest, WorldAtRestStopsItsTimerAndAWokenBodyRestartsIt)
{
    SurfaceItem* a = AddBodyItem(0, 0);
    SurfaceItem* b = AddBodyItem(20, 10); // overlapping: the world has work to do
    World().Enable();
    ASSERT_TRUE(World().IsRunning());
    const int steps = StepUntilAsleep(3000);
    ASSERT_LE(steps, 3000) << "the pair never came to rest";
    // The step that found every body asleep stopped the timer; a surface at rest repaints nothing.
    EXPECT_FALSE(World().IsRunning());
    juce::Component::SafePointer<SurfaceItem> watched(a);
    const auto at = a->getPosition(), bt = b->getPosition();
    World().Step();
    EXPECT_EQ(a->getPosition(), at);
    EXPECT_EQ(b->getPosition(), bt);

    // Any change wakes the world again: a programmatic move, a new item.
    b->setTopLeftPosition(at + juce::Point<int>(4, 4));
    EXPECT_TRUE(World().IsRunning());
    ASSERT_LE(StepUntilAsleep(3000), 3000);
    EXPECT_FALSE(World().IsRunning());
    AddBodyItem(0, 0);
    EXPECT_TRUE(World().IsRunning());

    // A paused world stays stopped whatever wakes, and a resume restarts it.
    World().Pause();
    a->GetBody().Wake();
    EXPECT_FALSE(World().IsRunning());
    World().Resume();
    EXPECT_TRUE(World().IsRunning());
}

TEST_F(SurfacePhysicsTest, TwoHundredArrivalsComeToRestAndStayStill)
{
    // As the Overview receives 200 devices: each lands right of the root at a random offset of a
    // few item sizes while the world steps on, and the view is centred again now and then.
    constexpr int kItems = 200;
    constexpr int kW = 240, kH = 38;
    constexpr int kStepsBetweenArrivals = 2;
    constexpr int kCentreEvery = 10;
    constexpr int kRestLimitSteps = 10000 / SurfacePhysics::kStepMs; // ten seconds of the world's time
    juce::Random random(59);
    std::vector<SurfaceItem*> items;
    World().Enable();
    for (int i = 0; i < kItems; ++i) {
        items.push_back(AddBodyItem(random.nextInt(3 * kW), int((random.nextDouble() * 6.0 - 3.0) * kH), kW, kH));
        if (i % kCentreEvery == kCentreEvery - 1)
            surface.CenterView();
        for (int s = 0; s < kStepsBetweenArrivals; ++s)
            World().Step();
    }
    surface.CenterView();

    // From the last arrival the world runs until every body sleeps, and stops its timer then.
    int steps = 0;
    while (World().IsRunning() && steps <= kRestLimitSteps) {
        World().Step();
        ++steps;
    }
    int awake = 0;
    for (b2Body* b = World().GetWorld().GetBodyList(); b; b = b->GetNext())
        awake += b->IsAwake() ? 1 : 0;
    std::printf("200 arrivals at rest %d steps after the last one, %d bodies awake\n", steps, awake);
    ASSERT_FALSE(World().IsRunning()) << awake << " bodies still awake after " << steps << " steps";

    // At rest: stepping moves nothing.
    std::vector<juce::Point<int>> at;
    for (SurfaceItem* it : items)
        at.push_back(it->getPosition());
    for (int i = 0; i < 100; ++i)
        World().Step();
    for (int i = 0; i < kItems; ++i)
        EXPECT_EQ(items[(size_t)i]->getPosition(), at[(size_t)i]) << i;
    EXPECT_FALSE(World().IsRunning());
    // Moving the whole content (zooming out and back) wakes every body: the world rests again
    // soon, and no item moved by more than the rounding of its body's place.
    surface.SetZoom(SurfaceContainer::kZoomSwitch);
    surface.SetZoom(SurfaceContainer::kZoomNone);
    steps = 0;
    while (World().IsRunning() && steps <= kRestLimitSteps) {
        World().Step();
        ++steps;
    }
    EXPECT_FALSE(World().IsRunning()) << "no rest after a move of the whole content";
    for (int i = 0; i < kItems; ++i) {
        const auto d = items[(size_t)i]->getPosition() - at[(size_t)i];
        EXPECT_LE(std::abs(d.x), 2) << i;
        EXPECT_LE(std::abs(d.y), 2) << i;
    }
    for (int i = 0; i < kItems; ++i)
        for (int j = i + 1; j < kItems; ++j)
            EXPECT_FALSE(items[(size_t)i]->getBounds().intersects(items[(size_t)j]->getBounds()))
                << i << " overlaps " << j;
}

TEST_F(SurfacePhysicsTest, WorldGoneFirstLeavesItsBodiesDetached)
{
    juce::Component plain;
    plain.setBounds(10, 10, 50, 20);
    MyBodyComponent body;
    {
        MyWorld world(nullptr);
        body.Attach(&plain, &world);
        ASSERT_TRUE(body.IsAttached());
        EXPECT_EQ(world.GetWorld().GetBodyCount(), 1);
    }
    EXPECT_FALSE(body.IsAttached());
    EXPECT_EQ(body.GetBody(), nullptr);
    // It no longer listens to the component: moving it is harmless.
    plain.setTopLeftPosition(100, 100);
    EXPECT_FALSE(body.IsAttached());
}

} // namespace
