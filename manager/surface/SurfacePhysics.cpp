/*
 * Runs a Box2D world that keeps top-level items apart and couples each body to its component.
 * Attach creates a body at a fixed spot, and RebuildFixture places it over the union of its
 * component and linked children. Component moves and resizes arrive as listener callbacks, which
 * re-place or rebuild the body and wake it. The world's timer steps only while some body is awake,
 * and each step copies every awake body's position back to its component. The moving flag stops
 * that copy from echoing back into the body, and Pause and Resume nest over the timer.
 */
#include "manager/surface/SurfacePhysics.h"

#include <algorithm>
#include <cstdlib>

using namespace SurfacePhysics;

namespace {

// The user data holds the MyBodyComponent stored by Attach; a body without one reads as null.
MyBodyComponent* BodyOf(b2Body* b)
{
    return reinterpret_cast<MyBodyComponent*>(b->GetUserData().pointer);
}

} // namespace

MyWorld::MyWorld(SurfaceContainer* o) : owner(o), world(b2Vec2(0.0f, 0.0f))
{
    // By default a component counts as held while a button is down on it or on any of its
    // children.
    isHeld = [](juce::Component& c) { return c.isMouseButtonDown(true); };
}

MyWorld::~MyWorld()
{
    stopTimer();
    // Bodies whose components outlive the world let go of it here.
    std::vector<MyBodyComponent*> left;
    // Bodies are collected first because Detach destroys each one, which would break the walk of
    // the body list.
    for (b2Body* b = world.GetBodyList(); b; b = b->GetNext())
        if (MyBodyComponent* bc = BodyOf(b))
            left.push_back(bc);
    for (MyBodyComponent* bc : left)
        bc->Detach();
}

void MyWorld::Enable()
{
    enabled = true;
    // A paused world only records the flag; the last Resume starts the timer.
    if (pauseCount == 0)
        startTimer(kStepMs);
}

void MyWorld::BodyWoken()
{
    if (enabled && pauseCount == 0 && !isTimerRunning())
        startTimer(kStepMs);
}

void MyWorld::Pause()
{
    if (pauseCount == 0)
        stopTimer();
    ++pauseCount;
}

void MyWorld::Resume()
{
    // An unbalanced Resume is ignored, so the count never goes negative.
    if (pauseCount == 0)
        return;
    if (--pauseCount != 0 || !enabled)
        return;
    // Bodies are woken before the restart, since Step stops the timer again at once when it finds
    // none awake.
    for (b2Body* b = world.GetBodyList(); b; b = b->GetNext())
        if (BodyOf(b))
            b->SetAwake(true); // also restarts its sleep time
    startTimer(kStepMs);
}

void MyWorld::Step()
{
    world.Step(kStepSeconds, kVelocityIterations, kPositionIterations);
    world.ClearForces();
    // Copying back moves components, whose listeners may rebuild fixtures but never destroy
    // bodies of other items; the list is still walked by a snapshot to be safe.
    std::vector<MyBodyComponent*> awake;
    for (b2Body* b = world.GetBodyList(); b; b = b->GetNext())
        if (MyBodyComponent* bc = BodyOf(b); bc && b->IsAwake())
            awake.push_back(bc);
    // A body detached as a side effect of an earlier copy no longer points at this world and is
    // skipped.
    for (MyBodyComponent* bc : awake)
        if (bc->GetMyWorld() == this)
            bc->CopyBack();
    // With every body asleep the timer stays off until BodyWoken or Resume restarts it.
    if (awake.empty())
        stopTimer();
}

MyBodyComponent::~MyBodyComponent() { Detach(); }

void MyBodyComponent::Attach(juce::Component* c, MyWorld* w)
{
    if (!c || !w)
        return;
    // Re-attaching first destroys the old body and drops its listeners and links.
    if (world)
        Detach();
    world = w;
    component = c;
    c->addComponentListener(this);
    bodyDef = b2BodyDef();
    bodyDef.type = b2_dynamicBody;
    bodyDef.position.Set(kAttachPosition, kAttachPosition);
    bodyDef.fixedRotation = true;
    // Lets BodyOf map the body back to this object.
    bodyDef.userData.pointer = reinterpret_cast<uintptr_t>(this);
    body = world->GetWorld().CreateBody(&bodyDef);
    RebuildFixture();
    Wake();
}

void MyBodyComponent::Detach()
{
    // Destroying a body also destroys its fixtures, so both pointers are cleared.
    if (world && body)
        world->GetWorld().DestroyBody(body);
    body = nullptr;
    fixture = nullptr;
    if (component)
        component->removeComponentListener(this);
    for (juce::Component* l : links)
        if (l)
            l->removeComponentListener(this);
    links.clear();
    world = nullptr;
    component = nullptr;
}

void MyBodyComponent::LinkComponent(juce::Component* child)
{
    if (!world || !child || child == component)
        return;
    // A slot emptied by a deleted link is reused before the list grows, and a component already
    // linked is not added twice.
    auto slot = std::find(links.begin(), links.end(), nullptr);
    if (std::find(links.begin(), links.end(), child) == links.end()) {
        if (slot != links.end())
            *slot = child;
        else
            links.push_back(child);
    }
    child->addComponentListener(this);
    RebuildFixture();
}

void MyBodyComponent::ComputeRectangle()
{
    if (!component)
        return;
    rectangle = component->getBounds();
    for (juce::Component* l : links)
        if (l)
            rectangle = rectangle.getUnion(l->getBounds());
}

void MyBodyComponent::RebuildFixture()
{
    if (!world || !body)
        return;
    ComputeRectangle();
    if (fixture) {
        body->DestroyFixture(fixture);
        fixture = nullptr;
    }
    // Example: a 120 by 60 pixel rectangle gives half extents of 2 and 1 metres.
    const float halfW = (float)rectangle.getWidth() / kPixelsPerMetre * 0.5f;
    const float halfH = (float)rectangle.getHeight() / kPixelsPerMetre * 0.5f;
    // Box2D refuses degenerate boxes; an item not yet sized gets the smallest one it takes.
    const float minHalf = b2_linearSlop;
    shape.SetAsBox(std::max(halfW, minHalf), std::max(halfH, minHalf));
    // The skin rounds the box outward by this radius, in metres.
    shape.m_radius = (float)skin / kPixelsPerMetre;
    fixtureDef = b2FixtureDef();
    fixtureDef.shape = &shape;
    // No friction and full restitution: boxes slide along each other and rebound elastically.
    fixtureDef.friction = 0.0f;
    fixtureDef.restitution = 1.0f;
    // Integer division over the slots plus one gives 100 with no link, 50 with one and 33 with
    // two.
    fixtureDef.density = (float)(kDensityBase / ((int)links.size() + 1));
    fixture = body->CreateFixture(&fixtureDef);
    body->ResetMassData();
    SyncPosition();
}

void MyBodyComponent::SyncPosition()
{
    if (!body)
        return;
    // Example: rectangle (60, 30, 120, 60) has its centre at (120, 60) pixels, which goes to (4,
    // -2) metres because world y points up.
    const int cx = rectangle.getX() + rectangle.getWidth() / 2;
    const int cy = rectangle.getY() + rectangle.getHeight() / 2;
    body->SetTransform(b2Vec2((float)cx / kPixelsPerMetre, -(float)cy / kPixelsPerMetre), 0.0f);
}

void MyBodyComponent::Wake()
{
    if (!body)
        return;
    body->SetAwake(true);
    world->BodyWoken();
}

void MyBodyComponent::CopyBack()
{
    if (!body || !component)
        return;
    const b2Vec2 p = body->GetPosition();
    const int halfW = rectangle.getWidth() / 2, halfH = rectangle.getHeight() / 2;
    // Inverts SyncPosition: a body at (4, -2) with a 120 by 60 rectangle gives a top-left of (60,
    // 30).
    const int x = (int)(p.x * kPixelsPerMetre - (float)halfW);
    const int y = (int)(-p.y * kPixelsPerMetre - (float)halfH);
    // A shift of at most one pixel on both axes is dropped, so a resting crowd causes no moves.
    if (std::abs(x - rectangle.getX()) <= kCopyBackSlop && std::abs(y - rectangle.getY()) <= kCopyBackSlop)
        return;
    // A held component is left to the user's drag.
    if (world->isHeld && world->isHeld(*component))
        return;
    // The flag makes this object's own listener ignore the move, so the truncated pixel position
    // is not fed back into the body. A running animation is cancelled so it does not pull the
    // component away again.
    moving = true;
    juce::Desktop::getInstance().getAnimator().cancelAnimation(component, false);
    component->setTopLeftPosition(x, y);
    moving = false;
}

void MyBodyComponent::componentMovedOrResized(juce::Component& c, bool wasMoved, bool wasResized)
{
    // Moves of linked children stop here, so the box takes their new bounds only at the next
    // rebuild.
    if (&c != component || moving)
        return;
    // A move from elsewhere, such as a drag or an item following its anchor, re-places the body; a
    // resize rebuilds the fixture, which re-places it too.
    if (wasMoved) {
        ComputeRectangle();
        SyncPosition();
    }
    if (wasResized)
        RebuildFixture();
    // Waking lets the world resolve any overlap the change caused.
    Wake();
}

void MyBodyComponent::componentBeingDeleted(juce::Component& c)
{
    if (&c == component) {
        Detach();
        return;
    }
    auto it = std::find(links.begin(), links.end(), &c);
    if (it == links.end())
        return;
    // The slot is nulled rather than erased, so it still counts for the density and LinkComponent
    // can reuse it.
    c.removeComponentListener(this);
    *it = nullptr;
    RebuildFixture();
}
