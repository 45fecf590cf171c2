#pragma once
// The physics of a work surface: a Box2D world stepped on a timer, in which the top-level items
// of a surface are rigid boxes that push each other apart, and the body of one item, which keeps
// its box the size of the item and its children and copies the world's moves back to the item.
// Only a surface whose tab enables the world ever steps it; elsewhere bodies stay detached.
// GUI thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <box2d/box2d.h>

#include <functional>
#include <vector>

class SurfaceContainer;

namespace SurfacePhysics {
// Pixels per metre of the world; the world's y axis points up, the screen's down.
constexpr float kPixelsPerMetre = 30.0f;
constexpr int kStepMs = 20;
constexpr float kStepSeconds = 0.02f;
constexpr int kVelocityIterations = 10;
// Box2D stops iterating as soon as every contact is within its tolerance, so the count only
// bounds the work on a crowd that still overlaps. Too few, and a dense crowd (a few hundred items
// stacked in a column) resolves by a fraction of a pixel per step: it never comes to rest, and
// creeps by a pixel now and then for minutes.
constexpr int kPositionIterations = 200;
// A body is created here and placed over its item by the first fixture build.
constexpr float kAttachPosition = 4.0f;
// Density of a body with no linked child; shared out over the link slots.
constexpr int kDensityBase = 100;
// Moves of this many pixels or fewer are not copied back, so resting bodies cause no repaints.
constexpr int kCopyBackSlop = 1;
} // namespace SurfacePhysics

class MyBodyComponent;

class MyWorld : public juce::Timer {
public:
    explicit MyWorld(SurfaceContainer* owner);
    // Detaches every body still in the world first.
    ~MyWorld() override;
    MyWorld(const MyWorld&) = delete;
    MyWorld& operator=(const MyWorld&) = delete;

    // The owning tab enables the world and starts its step timer (unless paused).
    void Enable();
    bool IsEnabled() const { return enabled; }
    // The step timer runs only while a body is awake: a world at rest costs nothing.
    bool IsRunning() const { return isTimerRunning(); }
    // Restarts the step timer after a body was woken (when enabled and not paused).
    void BodyWoken();

    // Pauses nest: the timer stops at the first pause and restarts at the last resume (when
    // enabled), with every body woken first.
    void Pause();
    void Resume();
    int GetPauseCount() const { return pauseCount; }

    // One time step: what the timer does every kStepMs. The timer stops once every body sleeps.
    void Step();
    void timerCallback() override { Step(); }

    b2World& GetWorld() { return world; }
    SurfaceContainer* GetOwner() const { return owner; }

    // Whether the user holds a mouse button down on a component (the world never moves it then).
    // Tests replace it; by default it asks JUCE.
    std::function<bool(juce::Component&)> isHeld;

private:
    SurfaceContainer* owner;
    b2World world;
    bool enabled = false;
    int pauseCount = 0;
};

class MyBodyComponent : public juce::ComponentListener {
public:
    MyBodyComponent() = default;
    ~MyBodyComponent() override;
    MyBodyComponent(const MyBodyComponent&) = delete;
    MyBodyComponent& operator=(const MyBodyComponent&) = delete;

    void Attach(juce::Component* component, MyWorld* world);
    void Detach();
    // Makes the body also cover a child component of its own.
    void LinkComponent(juce::Component* child);
    void RebuildFixture();
    // Places the body over the stored rectangle.
    void SyncPosition();
    void Wake();

    // Pixels of rounded margin around the box (becomes the shape's radius).
    void SetSkin(int pixels) { skin = pixels; }
    int GetSkin() const { return skin; }

    bool IsAttached() const { return world != nullptr; }
    MyWorld* GetMyWorld() const { return world; }
    juce::Component* GetComponent() const { return component; }
    b2Body* GetBody() const { return body; }
    b2Fixture* GetFixture() const { return fixture; }
    juce::Rectangle<int> GetRectangle() const { return rectangle; }
    // Link slots, emptied ones included (they still count for the density).
    size_t GetLinkSlotCount() const { return links.size(); }
    bool IsMoving() const { return moving; }

    // Copies the body's position back to the component (the world's step, per body).
    void CopyBack();

    void componentMovedOrResized(juce::Component& c, bool wasMoved, bool wasResized) override;
    void componentBeingDeleted(juce::Component& c) override;

private:
    void ComputeRectangle();

    MyWorld* world = nullptr;
    juce::Component* component = nullptr;
    std::vector<juce::Component*> links;
    juce::Rectangle<int> rectangle;
    bool moving = false;
    b2BodyDef bodyDef;
    b2Body* body = nullptr;
    b2PolygonShape shape;
    b2FixtureDef fixtureDef;
    b2Fixture* fixture = nullptr;
    int skin = 0;
};
