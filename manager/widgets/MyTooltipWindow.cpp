/*
 * Shows the tooltip of the component under the mouse in its own window, driven by a timer that
 * calls Poll every kTickMs. The Environment supplies the clock, mouse and desktop; the default one
 * reads JUCE's desktop. Poll compares each tick with the last (component, tip text, click and
 * wheel counters, mouse position) and decides whether to show, switch or hide the tip through
 * ShowTip and HideTip. The timer stops when a tick finds nothing to do; the MouseWatch listener on
 * every peer window restarts it through Wake.
 */
#include "manager/widgets/MyTooltipWindow.h"

#include <algorithm>

#include "manager/widgets/BaseLookAndFeel.h"

namespace {

class DesktopEnvironment : public MyTooltipWindow::Environment {
public:
    juce::uint32 Now() override { return juce::Time::getApproximateMillisecondCounter(); }
    bool MouseCanHover() override { return juce::Desktop::getInstance().getMainMouseSource().canHover(); }
    juce::Component* ComponentUnderMouse() override
    {
        return juce::Desktop::getInstance().getMainMouseSource().getComponentUnderMouse();
    }
    juce::Point<int> MouseScreenPosition() override
    {
        return juce::Desktop::getInstance().getMainMouseSource().getScreenPosition().roundToInt();
    }
    int ClickCounter() override { return juce::Desktop::getInstance().getMouseButtonClickCounter(); }
    int WheelCounter() override { return juce::Desktop::getInstance().getMouseWheelMoveCounter(); }
    bool IsForeground() override { return juce::Process::isForegroundProcess(); }
    bool IsMouseButtonDown() override { return juce::ModifierKeys::currentModifiers.isAnyMouseButtonDown(); }
    juce::Rectangle<int> UserAreaAt(juce::Point<int> p) override
    {
        // A point on no display gives an empty area, which PlaceTip then uses as is.
        if (auto* d = juce::Desktop::getInstance().getDisplays().getDisplayForPoint(p))
            return d->userArea;
        return {};
    }
};

// The size of a tip's window as the look-and-feel measures it; JUCE's own look-and-feels get the
// same layout rules through BaseLookAndFeel's static helpers.
void TooltipSize(juce::LookAndFeel& lf, const juce::String& text, int& w, int& h)
{
    // A BaseLookAndFeel measures the tip itself; any other look-and-feel gets BaseLookAndFeel's
    // layout plus its fixed extra width and height.
    if (auto* base = dynamic_cast<BaseLookAndFeel*>(&lf)) {
        base->getTooltipSize(text, w, h);
        return;
    }
    const auto layout = BaseLookAndFeel::CreateTooltipLayout(text);
    w = (int)layout.getWidth() + BaseLookAndFeel::kTooltipExtraWidth;
    h = (int)layout.getHeight() + BaseLookAndFeel::kTooltipExtraHeight;
}

} // namespace

std::unique_ptr<MyTooltipWindow::Environment> MyTooltipWindow::CreateDesktopEnvironment()
{
    return std::make_unique<DesktopEnvironment>();
}

MyTooltipWindow::MyTooltipWindow() : MyTooltipWindow(CreateDesktopEnvironment()) {}

MyTooltipWindow::MyTooltipWindow(std::unique_ptr<Environment> environment) : m_env(std::move(environment))
{
    setName("tooltip");
    // The first tip waits the full delay counted from construction.
    m_lastChangeTime = m_env->Now();
    WatchWindows();
    // Without a hovering mouse the timer never starts here, and Wake does not start it either.
    if (m_env->MouseCanHover())
        startTimer(kTickMs);
    setAlwaysOnTop(true);
    setOpaque(true);
}

MyTooltipWindow::~MyTooltipWindow()
{
    HideTip();
    stopTimer();
    // Only windows still alive are detached; the weak references of deleted ones are null.
    for (auto& w : m_watched)
        if (juce::Component* c = w.get())
            c->removeMouseListener(&m_mouseWatch);
}

void MyTooltipWindow::WatchWindows()
{
    // Drops watched windows that have been deleted, so a new window at the same address is not
    // mistaken for one already watched.
    m_watched.erase(std::remove_if(m_watched.begin(), m_watched.end(), [](const auto& w) { return w == nullptr; }),
                    m_watched.end());
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i) {
        juce::Component* c = &juce::ComponentPeer::getPeer(i)->getComponent();
        if (c == this || std::find(m_watched.begin(), m_watched.end(), c) != m_watched.end())
            continue;
        // True asks for the events of every nested child, so any mouse activity inside the window
        // reaches MouseWatch.
        c->addMouseListener(&m_mouseWatch, true);
        m_watched.emplace_back(c);
    }
}

// The mouse reaching the tip window itself hides it.
void MyTooltipWindow::mouseEnter(const juce::MouseEvent&) { HideTip(); }

void MyTooltipWindow::paint(juce::Graphics& g)
{
    getLookAndFeel().drawTooltip(g, m_tipShowing, getWidth(), getHeight());
}

juce::String MyTooltipWindow::TipForComponent(juce::Component* c)
{
    // No tip while the program is in the background, while a button is held, or with nothing under
    // the mouse.
    if (c == nullptr || !m_env->IsForeground() || m_env->IsMouseButtonDown())
        return {};
    if (auto* client = dynamic_cast<juce::TooltipClient*>(c))
        if (!c->isCurrentlyBlockedByAnotherModalComponent())
            return client->getTooltip();
    return {};
}

void MyTooltipWindow::HideTip()
{
    m_tipShowing.clear();
    removeFromDesktop();
    setVisible(false);
}

juce::Rectangle<int> MyTooltipWindow::PlaceTip(int w, int h, juce::Point<int> mouse, juce::Rectangle<int> area)
{
    // The tip goes to the side of the mouse facing the area's centre. Example: area (0, 0, 1000,
    // 800), mouse (700, 100), tip 200 by 40: 500 < 700 so x = 700 - 224 = 476; 400 < 100 is false
    // so y = 106.
    int x = area.getX() + area.getWidth() / 2 < mouse.x ? mouse.x - (w + kOffsetX) : mouse.x + kOffsetX;
    int y = area.getY() + area.getHeight() / 2 < mouse.y ? mouse.y - (h + kOffsetY) : mouse.y + kOffsetY;
    // Clamps: left of the area snaps to its left edge, otherwise the tip is pulled back so its
    // right edge stays inside.
    x = x < area.getX() ? area.getX() : std::min(x, area.getRight() - w);
    y = y < area.getY() ? area.getY() : std::min(y, area.getBottom() - h);
    return {x, y, w, h};
}

bool MyTooltipWindow::WouldShow(const juce::String& text) const
{
    return showAll || text.contains(kErrorMarker) || text.contains(kWarningMarker) || text.contains(kVisibleMarker);
}

void MyTooltipWindow::ShowTip(const juce::String& text)
{
    if (!WouldShow(text))
        return;
    // Repaints only when the text differs from the one on show.
    if (text != m_tipShowing)
        repaint();
    // The visible marker is stripped only when it starts the text; a marker elsewhere stays and is
    // drawn.
    m_tipShowing = text.startsWith(kVisibleMarker) ? text.substring((int)std::strlen(kVisibleMarker)) : text;

    juce::Rectangle<int> area;
    juce::Point<int> mouse = m_env->MouseScreenPosition();
    // Inside a parent component the tip is placed in the parent's coordinates; on the desktop it
    // stays inside the user area of the mouse's display.
    if (auto* parent = getParentComponent()) {
        area = parent->getLocalBounds();
        mouse = parent->getLocalPoint(nullptr, mouse);
    } else {
        area = m_env->UserAreaAt(mouse);
    }
    int w = 0, h = 0;
    TooltipSize(getLookAndFeel(), text, w, h);
    setBounds(PlaceTip(w, h, mouse, area));
    setVisible(true);
    if (getParentComponent() == nullptr)
        addToDesktop(kDesktopStyle);
    toFront(false);
}

void MyTooltipWindow::Poll(bool& active)
{
    const juce::uint32 now = m_env->Now();
    auto* c = m_env->ComponentUnderMouse();
    const auto newTip = TipForComponent(c);

    const bool changed = newTip != m_lastTip || c != m_lastComponent;
    m_lastComponent = c;
    m_lastTip = newTip;

    const int clicks = m_env->ClickCounter();
    const int wheels = m_env->WheelCounter();
    // A click or wheel move counts when the desktop's counters have grown since the last poll.
    const bool clicked = clicks > m_clicksSeen || wheels > m_wheelMovesSeen;
    m_clicksSeen = clicks;
    m_wheelMovesSeen = wheels;

    const auto pos = m_env->MouseScreenPosition();
    const bool moved = (int)pos.getDistanceFrom(m_lastMousePos) > kMoveThreshold;
    m_lastMousePos = pos;

    if (changed || clicked || moved)
        m_lastChangeTime = now;
    // The next tick still has work when something changed in this one, or while a tip waits to
    // show; otherwise only new input (Wake) changes anything.
    active = changed || clicked || moved;

    // Once the hide grace has passed, a hidden tip shows only after the mouse has been still for
    // longer than delay. Example: delay 800, last change at 1000 ms, so it first shows at a tick
    // with now above 1800.
    if (!isVisible() && now >= m_lastHideTime + kHideGraceMs) {
        if (newTip.isNotEmpty() && newTip != m_tipShowing && now > m_lastChangeTime + (juce::uint32)delay)
            ShowTip(newTip);
    } else if (c == nullptr || clicked) {
        if (isVisible()) {
            m_lastHideTime = now;
            HideTip();
        }
    } else if (newTip.isNotEmpty()) {
        // A changed tip shows at once with no delay, so moving from control to control switches
        // tips directly.
        if (changed)
            ShowTip(newTip);
    } else if (isVisible()) {
        m_lastHideTime = now;
        HideTip();
    }
    // A tip that waits for its delay keeps the timer running even when nothing moved.
    if (!isVisible() && newTip.isNotEmpty() && WouldShow(newTip))
        active = true;
}

void MyTooltipWindow::timerCallback()
{
    // Windows made since the last tick (a dialog opened by a click) wake it too.
    WatchWindows();
    // Poll overwrites this; it starts true only so that the variable has a value.
    bool active = true;
    Poll(active);
    if (!active)
        stopTimer();
}

void MyTooltipWindow::Wake()
{
    // Restarts only a stopped timer, so mouse events do not keep resetting the tick interval.
    if (!isTimerRunning() && m_env->MouseCanHover())
        startTimer(kTickMs);
}
