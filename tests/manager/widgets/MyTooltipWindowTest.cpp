// The tooltip window's timing and placement, driven by a fake mouse and clock: the window sits in
// a parent component, so nothing here needs a display.
#include <gtest/gtest.h>

#include "manager/guisupport/GuiTest.h"
#include "manager/widgets/BaseLookAndFeel.h"
#include "manager/widgets/MyTooltipWindow.h"

namespace {

struct FakeMouse {
    juce::uint32 now = 100000;
    bool canHover = true;
    juce::Component* under = nullptr;
    juce::Point<int> pos{100, 100};
    int clicks = 0;
    int wheels = 0;
    bool foreground = true;
    bool buttonDown = false;
    juce::Rectangle<int> userArea{0, 0, 1280, 1024};
};

class FakeEnvironment : public MyTooltipWindow::Environment {
public:
    explicit FakeEnvironment(FakeMouse& m) : m_m(m) {}
    juce::uint32 Now() override { return m_m.now; }
    bool MouseCanHover() override { return m_m.canHover; }
    juce::Component* ComponentUnderMouse() override { return m_m.under; }
    juce::Point<int> MouseScreenPosition() override { return m_m.pos; }
    int ClickCounter() override { return m_m.clicks; }
    int WheelCounter() override { return m_m.wheels; }
    bool IsForeground() override { return m_m.foreground; }
    bool IsMouseButtonDown() override { return m_m.buttonDown; }
    juce::Rectangle<int> UserAreaAt(juce::Point<int>) override { return m_m.userArea; }

private:
    FakeMouse& m_m;
};

class TipTarget : public juce::Component, public juce::SettableTooltipClient {};

class TooltipWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        parent.setBounds(0, 0, 1000, 800);
        parent.setLookAndFeel(&lf);
        window = std::make_unique<MyTooltipWindow>(std::make_unique<FakeEnvironment>(mouse));
        parent.addChildComponent(*window);
        for (auto* t : {&first, &second, &plain}) {
            parent.addAndMakeVisible(*t);
            t->setBounds(10, 10, 50, 20);
        }
        first.setTooltip("Open the settings popup menu");
        second.setTooltip("Close the window");
    }
    void TearDown() override
    {
        window.reset();
        parent.setLookAndFeel(nullptr);
    }

    // Ticks every tick period for ms milliseconds of the fake clock.
    void RunFor(juce::uint32 ms)
    {
        for (juce::uint32 t = 0; t < ms; t += MyTooltipWindow::kTickMs) {
            mouse.now += MyTooltipWindow::kTickMs;
            window->timerCallback();
        }
    }
    void Tick() { window->timerCallback(); }

    BaseLookAndFeel lf;
    juce::Component parent;
    TipTarget first, second, plain;
    FakeMouse mouse;
    std::unique_ptr<MyTooltipWindow> window;
};

TEST_F(TooltipWindowTest, FirstTipWaitsForStillnessThenShows)
{
    mouse.under = &first;
    Tick();
    mouse.now += 700;
    Tick();
    EXPECT_FALSE(window->isVisible());
    mouse.now += 150; // 850 ms after the change
    Tick();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->GetTipShowing(), "Open the settings popup menu");
}

TEST_F(TooltipWindowTest, MovingMoreThanTwelvePixelsRestartsTheWait)
{
    mouse.under = &first;
    Tick();
    mouse.now += 600;
    mouse.pos += juce::Point<int>(13, 0);
    Tick();
    mouse.now += 600; // 1200 ms after the first change, 600 after the move
    Tick();
    EXPECT_FALSE(window->isVisible());
    mouse.now += 300;
    mouse.pos += juce::Point<int>(12, 0); // not above the threshold
    Tick();
    EXPECT_TRUE(window->isVisible());
}

TEST_F(TooltipWindowTest, WhileShowingATipTheNextOneShowsAtOnce)
{
    mouse.under = &first;
    Tick();
    RunFor(1000);
    ASSERT_TRUE(window->isVisible());
    mouse.under = &second;
    mouse.now += 10;
    Tick();
    EXPECT_EQ(window->GetTipShowing(), "Close the window");
}

TEST_F(TooltipWindowTest, ClickHidesAndTheTipReturnsAfterTheDelay)
{
    mouse.under = &first;
    Tick();
    RunFor(1000);
    ASSERT_TRUE(window->isVisible());

    mouse.clicks++;
    mouse.now += 10;
    const auto clickTime = mouse.now;
    Tick();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->GetLastHideTime(), clickTime);

    // Resting on the same control: nothing before 800 ms after the click, the tip after.
    while (mouse.now + MyTooltipWindow::kTickMs <= clickTime + 800) {
        mouse.now += MyTooltipWindow::kTickMs;
        Tick();
        ASSERT_FALSE(window->isVisible()) << "at " << mouse.now - clickTime << " ms";
    }
    RunFor(2 * MyTooltipWindow::kTickMs);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(TooltipWindowTest, LeavingEveryComponentOrOneWithoutTipHides)
{
    for (juce::Component* next : {(juce::Component*)nullptr, (juce::Component*)&plain}) {
        mouse.under = &first;
        RunFor(2000);
        ASSERT_TRUE(window->isVisible());
        mouse.under = next;
        Tick();
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(window->GetLastHideTime(), mouse.now);
    }
}

TEST_F(TooltipWindowTest, NoTipWhileAButtonIsDownOrTheProgramIsInTheBackground)
{
    mouse.under = &first;
    mouse.buttonDown = true;
    EXPECT_EQ(window->TipForComponent(&first), "");
    mouse.buttonDown = false;
    mouse.foreground = false;
    EXPECT_EQ(window->TipForComponent(&first), "");
    RunFor(2000);
    EXPECT_FALSE(window->isVisible());
    mouse.foreground = true;
    EXPECT_EQ(window->TipForComponent(&first), "Open the settings popup menu");
    EXPECT_EQ(window->TipForComponent(&parent), "");
}

TEST_F(TooltipWindowTest, SwitchOffShowsOnlyMarkedTips)
{
    window->showAll = false;
    window->ShowTip("Open the settings popup menu");
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->GetTipShowing(), "");

    window->ShowTip("Device lost: $Warning$ check the cable");
    EXPECT_TRUE(window->isVisible());
    window->HideTip();

    window->ShowTip("$Error$Bad value");
    EXPECT_TRUE(window->isVisible());
}

TEST_F(TooltipWindowTest, VisibleMarkerIsDroppedButMeasured)
{
    window->showAll = false;
    const juce::String text = "$Visible$Connected to the service";
    window->ShowTip(text);
    ASSERT_TRUE(window->isVisible());
    EXPECT_EQ(window->GetTipShowing(), "Connected to the service");
    int w = 0, h = 0;
    lf.getTooltipSize(text, w, h);
    EXPECT_EQ(window->getWidth(), w);
    EXPECT_EQ(window->getHeight(), h);
}

TEST_F(TooltipWindowTest, MouseEnteringTheTipHidesIt)
{
    window->ShowTip("A tip");
    ASSERT_TRUE(window->isVisible());
    window->mouseEnter(juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {}, {}, {}, {}, {}, {}, {},
                                        window.get(), window.get(), juce::Time(), {}, juce::Time(), 0, false));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->GetTipShowing(), "");
    EXPECT_EQ(window->GetLastHideTime(), 0u);
}

TEST_F(TooltipWindowTest, WithoutHoveringMouseTheTimerNeverStarts)
{
    FakeMouse touch;
    touch.canHover = false;
    MyTooltipWindow touchWindow(std::make_unique<FakeEnvironment>(touch));
    EXPECT_FALSE(touchWindow.isTimerRunning());
    EXPECT_TRUE(window->isTimerRunning());
    EXPECT_EQ(window->getName(), "tooltip");
}

TEST_F(TooltipWindowTest, PollsOnlyWhileSomethingChangesOrATipWaits)
{
    constexpr juce::uint32 kTick = MyTooltipWindow::kTickMs;
    mouse.under = &first;
    window->Wake();
    ASSERT_TRUE(window->IsPolling());
    Tick(); // the mouse came onto a component
    // Polling goes on while the first tip waits for its delay, and stops at the first still tick
    // after it shows.
    for (int i = 0; i < 20 && !window->isVisible(); ++i) {
        EXPECT_TRUE(window->IsPolling()) << i;
        mouse.now += kTick;
        Tick();
    }
    ASSERT_TRUE(window->isVisible());
    mouse.now += kTick;
    Tick();
    EXPECT_FALSE(window->IsPolling());
    EXPECT_EQ(window->GetTipShowing(), "Open the settings popup menu");

    // Input restarts it; the next tip shows at once, then polling stops again.
    mouse.under = &second;
    window->Wake();
    EXPECT_TRUE(window->IsPolling());
    mouse.now += kTick;
    Tick();
    EXPECT_EQ(window->GetTipShowing(), "Close the window");
    mouse.now += kTick;
    Tick();
    EXPECT_FALSE(window->IsPolling());

    // With the switch off an unmarked tip never shows: there is nothing to wait for.
    window->showAll = false;
    window->HideTip();
    mouse.under = &first;
    window->Wake();
    mouse.now += 2000;
    Tick();
    mouse.now += kTick;
    Tick();
    EXPECT_FALSE(window->IsPolling());
    EXPECT_FALSE(window->isVisible());
}

TEST_F(TooltipWindowTest, TipIsPlacedAwayFromTheNearerHalvesAndKeptInside)
{
    struct Case {
        juce::Point<int> mouse;
        juce::Point<int> expected; // top-left, for a w x h tip
    };
    const juce::String text = "Some tip";
    int w = 0, h = 0;
    lf.getTooltipSize(text, w, h);
    const Case cases[] = {
        {{100, 100}, {124, 106}},                       // top-left quarter: right of and below
        {{900, 700}, {900 - (w + 24), 700 - (h + 6)}},  // bottom-right: left of and above
        {{900, 100}, {900 - (w + 24), 106}},
        {{990, 795}, {990 - (w + 24), 795 - (h + 6)}},
        {{3, 3}, {27, 9}},
        {{499, 399}, {523, 405}},                       // the halves' own line counts as the near side
        {{1100, 900}, {1000 - w, 800 - h}},             // outside the area: pushed back in
        {{-50, -50}, {0, 0}},
    };
    for (const auto& c : cases) {
        mouse.pos = c.mouse; // parent sits at the origin, so screen and parent points agree
        window->ShowTip(text);
        EXPECT_EQ(window->getBounds(), juce::Rectangle<int>(c.expected.x, c.expected.y, w, h))
            << "mouse " << c.mouse.toString();
    }
}

TEST(TooltipPlacement, UsesTheDisplayAreaWithoutParent)
{
    const juce::Rectangle<int> area(100, 50, 800, 600);
    EXPECT_EQ(MyTooltipWindow::PlaceTip(200, 40, {600, 400}, area), juce::Rectangle<int>(376, 354, 200, 40));
    EXPECT_EQ(MyTooltipWindow::PlaceTip(200, 40, {120, 60}, area), juce::Rectangle<int>(144, 66, 200, 40));
    // A tip wider than the space left of the mouse starts at the area's left edge.
    EXPECT_EQ(MyTooltipWindow::PlaceTip(700, 40, {600, 60}, area), juce::Rectangle<int>(100, 66, 700, 40));
}

} // namespace
