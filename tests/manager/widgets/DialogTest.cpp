// Dialog base layout, the alert and About boxes, and modal runs: scripted through the runner seam
// without a display, and for real (buttons, Escape, the close button) in a window under Xvfb.
#include <gtest/gtest.h>

#include "WidgetTestUtil.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/widgets/BaseDialogWindow.h"
#include "manager/widgets/BaseLookAndFeel.h"
#include "manager/widgets/NativeWindowStack.h"
#include "manager/widgets/Palette.h"

namespace {

TEST(DialogLayoutTest, WithoutButtonsThePanelReachesNearlyToTheBottom)
{
    // Both a confirm text of only spaces and an empty cancel text produce no button, so the panel
    // keeps the whole lower area.
    BaseDialogWindow dialog(false, "  ", "");
    EXPECT_EQ(dialog.GetConfirmButton(), nullptr);
    EXPECT_EQ(dialog.GetCancelButton(), nullptr);
    dialog.setSize(300, 200);
    // The free height is the dialog's 200 minus a bottom margin of 8; with no buttons nothing else
    // is taken away.
    EXPECT_EQ(dialog.GetFreeHeight(), 192);
    // Content is inset 8 at each side (300 - 16 = 284) and starts at 28; 28 + 160 ends at 188,
    // four pixels above the free height of 192.
    EXPECT_EQ(dialog.GetContentBounds(), juce::Rectangle<int>(8, 28, 284, 160));
    const auto shot = ZTest::Snapshot(dialog);
    // Row 188 still shows the dark panel, while row 195 lies in the transparent margin below it.
    EXPECT_TRUE(ZTest::ColourNear(shot.getPixelAt(150, 188), Palette::kDarkPanel, 2));
    EXPECT_EQ(shot.getPixelAt(150, 195).getAlpha(), 0);
}

TEST(DialogLayoutTest, ButtonsSitAtTheSidesAboveTheBottom)
{
    struct Case {
        juce::String confirm, cancel;
        bool hasConfirm, hasCancel;
    };
    // An empty text leaves that button out, so each row also checks which getter returns null.
    const Case cases[] = {{"OK", "Cancel", true, true}, {"OK", "", true, false}, {"", "Close", false, true}};
    for (const auto& c : cases) {
        BaseDialogWindow dialog(true, c.confirm, c.cancel, "confirm tip", "cancel tip");
        dialog.setSize(400, 240);
        ASSERT_EQ(dialog.GetConfirmButton() != nullptr, c.hasConfirm);
        ASSERT_EQ(dialog.GetCancelButton() != nullptr, c.hasCancel);
        if (auto* b = dialog.GetConfirmButton()) {
            // With a dialog height of 240, buttons are 80 by 20 at y = 240 - 8 - 20 = 212; confirm
            // sits 20 from the left edge.
            EXPECT_EQ(b->getBounds(), juce::Rectangle<int>(20, 212, 80, 20));
            EXPECT_EQ(b->getTooltip(), "confirm tip");
        }
        if (auto* b = dialog.GetCancelButton()) {
            // Cancel mirrors confirm: 400 - 80 - 20 = 300 from the left.
            EXPECT_EQ(b->getBounds(), juce::Rectangle<int>(400 - 80 - 20, 212, 80, 20));
            EXPECT_EQ(b->getTooltip(), "cancel tip");
        }
        // 232 is the height above the bottom margin; the button row (20) and a gap of 8 leave 204
        // for content.
        EXPECT_EQ(dialog.GetFreeHeight(), 232 - 20 - 8);
    }
}

TEST(DialogLayoutTest, LongButtonTextWidensBothButtons)
{
    BaseDialogWindow dialog(true, "OK", "Cancel operation");
    // Button width comes from the 16-point string width of the longer label; a label narrower than
    // 80 keeps the 80-pixel minimum.
    const int textWidth = juce::roundToInt(juce::Font(16.0f).getStringWidthFloat("Cancel operation"));
    ASSERT_GT(textWidth, 80);
    EXPECT_EQ(dialog.GetConfirmButton()->getWidth(), textWidth);
    EXPECT_EQ(dialog.GetCancelButton()->getWidth(), textWidth);
    BaseDialogWindow shortOnes(true, "Yes", "No");
    EXPECT_EQ(shortOnes.GetConfirmButton()->getWidth(), 80);
    EXPECT_EQ(shortOnes.GetCancelButton()->getWidth(), 80);
}

TEST(DialogLayoutTest, BottomComponentGoesUnderTheButtons)
{
    struct WithBottom : BaseDialogWindow {
        WithBottom() : BaseDialogWindow(true, "OK", "Cancel")
        {
            bottom.setSize(100, 30);
            addAndMakeVisible(bottom);
            // The base class lays out m_bottomComponent only when the pointer is set; adding it as
            // a child alone would leave it unplaced.
            m_bottomComponent = &bottom;
        }
        juce::Component bottom;
    } dialog;
    dialog.setSize(400, 300);
    EXPECT_EQ(dialog.bottom.getBounds(), juce::Rectangle<int>(150, 262, 100, 30));
    // The button row moves up above the bottom component with a 4-pixel gap: 292 - 30 - 4 = 258,
    // buttons at 238, free height 230.
    const int base = 292 - 30 - 4;
    EXPECT_EQ(dialog.GetConfirmButton()->getY(), base - 20);
    EXPECT_EQ(dialog.GetFreeHeight(), base - 20 - 8);
}

TEST(DialogLayoutTest, OutsideADialogWindowButtonsDoNothing)
{
    juce::Component holder;
    BaseDialogWindow dialog(true, "OK", "Cancel");
    holder.addAndMakeVisible(dialog);
    // The lookup climbs the parent chain for a DialogWindow; a plain holder or a null start gives
    // null.
    EXPECT_EQ(BaseDialogWindow::FindParentDialogWindow(&dialog), nullptr);
    EXPECT_EQ(BaseDialogWindow::FindParentDialogWindow(nullptr), nullptr);
    // Without an enclosing DialogWindow the click has no window to close, so the dialog stays
    // visible.
    dialog.GetConfirmButton()->triggerClick();
    ZTest::PumpMessages(20);
    EXPECT_TRUE(dialog.isVisible());

    juce::DialogWindow window("d", juce::Colours::black, true, false);
    juce::Component middle;
    window.setContentNonOwned(&middle, false);
    juce::Component inner;
    middle.addAndMakeVisible(inner);
    EXPECT_EQ(BaseDialogWindow::FindParentDialogWindow(&inner), &window);
    // Locals are destroyed in reverse order, so middle would go before the window; clearing the
    // non-owned content first keeps the window from pointing at a destroyed component.
    window.clearContentComponent();
}

TEST(PopupAlertTest, ShowGoesThroughTheModalRunnerWithTheLaidOutAlert)
{
    juce::String seenTitle;
    juce::Rectangle<int> labelBounds;
    int kind = -1;
    // While the runner is in scope, ShowModal hands the title and content to this lambda instead
    // of opening a window, and its return value becomes the modal result.
    BaseDialogWindow::ScopedModalRunner runner([&](const juce::String& title, juce::Component& content) {
        seenTitle = title;
        auto* alert = dynamic_cast<PopupAlert*>(&content);
        if (alert) {
            labelBounds = alert->GetMessageLabel().getBounds();
            kind = alert->GetKind();
        }
        // Returning 1 only for the expected message proves that Show passed the laid-out alert
        // itself; the second call below gets 0.
        return alert && alert->GetMessageLabel().getText() == "Delete it?" ? 1 : 0;
    });
    EXPECT_EQ(PopupAlert::Show("Delete it?", "Yes", PopupAlert::kNoIcon, "Snapshot", "No"), 1);
    EXPECT_EQ(seenTitle, "Snapshot");
    EXPECT_EQ(kind, PopupAlert::kNoIcon);
    // Without an icon the message still keeps the right two thirds.
    EXPECT_EQ(labelBounds, juce::Rectangle<int>(133, 0, 266, 200));
    EXPECT_EQ(PopupAlert::Show("Other", "Yes", PopupAlert::kQuestion, "Snapshot", "No"), 0);
}

TEST(PopupAlertTest, MessageLabelAndSize)
{
    PopupAlert alert("Hello", "OK", PopupAlert::kWarning);
    EXPECT_EQ(alert.getWidth(), 400);
    EXPECT_EQ(alert.getHeight(), 240);
    EXPECT_TRUE(alert.HasWhitePanel());
    EXPECT_EQ(alert.GetMessageLabel().findColour(juce::Label::textColourId), juce::Colour(0xFF000000));
    EXPECT_EQ(alert.GetMessageLabel().getJustificationType(), juce::Justification::centred);
    EXPECT_TRUE(alert.GetMessageLabel().isVisible());
}

TEST(PopupAlertTest, IconsByKind)
{
    const int w = 400;
    // The icon side is a third of the width less 20: 400 / 3 = 133, so b = 113 and the icon spans
    // 10..123 across and 50..163 down.
    const float b = (float)(w / 3 - 20);
    struct Case {
        int kind;
        juce::Colour colour;
    };
    const Case cases[] = {{PopupAlert::kQuestion, juce::Colour(0xFFFFA500)},
                          {PopupAlert::kWarning, juce::Colour(0xFFFF0000)},
                          {PopupAlert::kInformation, juce::Colour(0xFF00008B)},
                          {7, juce::Colour(0xFFFFA500)}};
    for (const auto& c : cases) {
        juce::Colour colour;
        const auto path = PopupAlert::CreateIconPath(c.kind, w, &colour);
        EXPECT_EQ(colour, c.colour) << c.kind;
        const auto bounds = path.getBounds();
        EXPECT_NEAR(bounds.getX(), 10.0f, 1.0f) << c.kind;
        EXPECT_NEAR(bounds.getY(), 50.0f, 1.0f) << c.kind;
        EXPECT_NEAR(bounds.getRight(), 10.0f + b, 1.0f) << c.kind;
        EXPECT_NEAR(bounds.getBottom(), 50.0f + b, 1.0f) << c.kind;
        // The glyph is cut out: the shape's centre column has holes in the icon's colour.
        PopupAlert alert("", "OK", c.kind);
        const auto shot = ZTest::Snapshot(alert);
        const juce::Rectangle<int> box(10, 50, (int)b, (int)b);
        // At least a fifth of the icon box (113 * 113 / 5 = 2553 pixels) must carry the icon
        // colour.
        EXPECT_GT(ZTest::CountNear(shot, box, c.colour, 10), (int)(b * b / 5)) << c.kind;
        // A small centred box of 37 by 56 must show the white panel through the cut-out glyph.
        EXPECT_GT(ZTest::CountNear(shot, box.withSizeKeepingCentre((int)b / 3, (int)b / 2), Palette::kWhitePanel, 10),
                  10)
            << c.kind;
    }
    // kNoIcon gives an empty path, and a null colour pointer is accepted there.
    EXPECT_TRUE(PopupAlert::CreateIconPath(PopupAlert::kNoIcon, w, nullptr).isEmpty());
}

TEST(AboutBoxTest, LayoutAndTexts)
{
    AboutBox about;
    EXPECT_EQ(about.getName(), "About");
    EXPECT_EQ(about.getWidth(), 500);
    EXPECT_EQ(about.getHeight(), 350);
    EXPECT_FALSE(about.HasWhitePanel());
    EXPECT_EQ(about.GetConfirmButton(), nullptr);
    ASSERT_NE(about.GetCancelButton(), nullptr);
    EXPECT_EQ(about.GetCancelButton()->getButtonText(), "Close");
    EXPECT_EQ(about.GetCancelButton()->getTooltip(), "Close this window");
    EXPECT_EQ(about.GetLink().getBounds(), juce::Rectangle<int>(0, 290, 500, 20));
    EXPECT_EQ(about.GetLink().findColour(juce::HyperlinkButton::textColourId), juce::Colours::white);

    about.SetTexts("Zelvor Manager", "2.1.0", "Body text", "Visit us", "https://example.org/");
    EXPECT_EQ(about.GetLink().getButtonText(), "Visit us");
    EXPECT_EQ(about.GetLink().getURL().toString(false), "https://example.org/");
    const auto shot = ZTest::Snapshot(about);
    EXPECT_GT(ZTest::CountNear(shot, {30, 24, 440, 80}, juce::Colours::white, 30), 50); // the title
    EXPECT_GT(ZTest::CountNear(shot, {30, 104, 200, 20}, Palette::kLightGrey, 30), 10); // the version
}

// Real modal runs in a window: needs the display.
class ModalRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZELVOR_REQUIRE_DISPLAY();
        // Dialogs built while the test runs pick up this look and feel as the default.
        juce::LookAndFeel::setDefaultLookAndFeel(&lf);
    }
    // Reset to null in TearDown, which runs before the fixture's lf member is destroyed, so
    // nothing keeps using it afterwards.
    void TearDown() override { juce::LookAndFeel::setDefaultLookAndFeel(nullptr); }

    // Shows the alert and, once its window is up, acts on it; returns the modal result.
    int RunAlert(PopupAlert& alert, std::function<void(juce::DialogWindow&)> act)
    {
        bool acted = false;
        // Declared before the lambda so the lambda can reschedule itself by reference.
        std::function<void()> poll;
        poll = [&] {
            auto* window = BaseDialogWindow::FindParentDialogWindow(&alert);
            if (window && window->isShowing() && !acted) {
                acted = true;
                act(*window);
                return;
            }
            // The window may not be up yet; polling every 20 ms continues until it shows, and
            // acted keeps act from running twice.
            juce::Timer::callAfterDelay(20, poll);
        };
        juce::Timer::callAfterDelay(20, poll);
        // ShowModal blocks in a nested message loop, which is why the poll had to be scheduled
        // before this call.
        const int result = BaseDialogWindow::ShowModal("Question", alert);
        EXPECT_TRUE(acted);
        // The window is deleted once dismissed; the alert itself lives on.
        ZTest::PumpMessages(20);
        EXPECT_EQ(BaseDialogWindow::FindParentDialogWindow(&alert), nullptr);
        return result;
    }
    BaseLookAndFeel lf;
};

TEST_F(ModalRunTest, ResultIsOneOnlyForTheConfirmButton)
{
    struct Case {
        const char* what;
        std::function<void(PopupAlert&, juce::DialogWindow&)> act;
        int expected;
    };
    const Case cases[] = {
        {"Yes", [](PopupAlert& a, juce::DialogWindow&) { a.GetConfirmButton()->triggerClick(); }, 1},
        {"No", [](PopupAlert& a, juce::DialogWindow&) { a.GetCancelButton()->triggerClick(); }, 0},
        {"Escape",
         [](PopupAlert&, juce::DialogWindow& w) {
             // Calling through Component dispatches virtually to the window's own key handler, as
             // a real Escape would.
             static_cast<juce::Component&>(w).keyPressed(juce::KeyPress(juce::KeyPress::escapeKey));
         }, 0},
        {"close button",
         [](PopupAlert&, juce::DialogWindow& w) {
             // A failing ASSERT here returns only from this lambda, so the modal run still
             // finishes through the remaining checks.
             ASSERT_NE(w.getCloseButton(), nullptr);
             w.getCloseButton()->triggerClick();
         },
         0},
    };
    for (const auto& c : cases) {
        PopupAlert alert("Remove the device?", "Yes", PopupAlert::kQuestion, "No");
        const int result = RunAlert(alert, [&](juce::DialogWindow& w) { c.act(alert, w); });
        EXPECT_EQ(result, c.expected) << c.what;
    }
}

TEST_F(ModalRunTest, DialogWindowIsTitledBlackAndHoldsTheLaidOutContent)
{
    PopupAlert alert("Message", "OK", PopupAlert::kInformation);
    juce::String title;
    juce::Colour background;
    bool contentInside = false;
    const int result = RunAlert(alert, [&](juce::DialogWindow& w) {
        title = w.getName();
        background = w.getBackgroundColour();
        // The dialog window must hold the alert itself as its content, not a copy or a wrapper.
        contentInside = w.getContentComponent() == &alert;
        alert.GetConfirmButton()->triggerClick();
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(title, "Question");
    EXPECT_EQ(background, juce::Colour(0xFF000000));
    EXPECT_TRUE(contentInside);
}

} // namespace

namespace {

// A dialog opened from inside another stays in front of it, with the keyboard focus, also after
// the toolkit brought its modal windows to the front again (as a click on the blocked outer window
// or a focus change does).
TEST_F(ModalRunTest, NestedDialogStaysInFrontWithTheFocus)
{
    PopupAlert outer("Restoring", "OK", PopupAlert::kInformation);
    PopupAlert inner("Choose", "Go", PopupAlert::kQuestion, "Back");
    bool checked = false;
    int innerResult = -1;
    // The native handle of the window around a content, or null while it has no window or peer
    // yet.
    auto nativeOf = [](juce::Component& content) -> void* {
        auto* window = BaseDialogWindow::FindParentDialogWindow(&content);
        return window && window->getPeer() ? window->getPeer()->getNativeHandle() : nullptr;
    };
    auto inFrontWithFocus = [&] {
        auto* window = BaseDialogWindow::FindParentDialogWindow(&inner);
        return window && window->getPeer() && window->getPeer()->isFocused() &&
               NativeWindowStack::IsAbove(nativeOf(inner), nativeOf(outer));
    };
    std::function<void()> poll;
    poll = [&] {
        auto* window = BaseDialogWindow::FindParentDialogWindow(&inner);
        if (!window || !window->isShowing()) {
            juce::Timer::callAfterDelay(20, poll);
            return;
        }
        // Checks are posted to run after this timer callback returns, so the pumping inside them
        // does not nest within the timer.
        juce::MessageManager::callAsync([&] {
            EXPECT_TRUE(ZTest::PumpUntil(inFrontWithFocus)) << "on opening";
            // Each round repeats what the toolkit does on a click or a focus change; the inner
            // window must end up in front with the focus every time.
            for (int round = 0; round < 3; ++round) {
                juce::ModalComponentManager::getInstance()->bringModalComponentsToFront();
                EXPECT_TRUE(ZTest::PumpUntil(inFrontWithFocus)) << "after bringing to front, round " << round;
            }
            // A click that lands on the blocked outer window.
            outer.GetConfirmButton()->getTopLevelComponent()->inputAttemptWhenModal();
            EXPECT_TRUE(ZTest::PumpUntil(inFrontWithFocus)) << "after a click on the outer window";
            checked = true;
            inner.GetConfirmButton()->triggerClick();
        });
    };
    // Queued before the outer ShowModal, so it runs inside the outer dialog's modal loop and opens
    // the inner dialog on top of it.
    juce::MessageManager::callAsync([&] {
        juce::Timer::callAfterDelay(20, poll);
        innerResult = BaseDialogWindow::ShowModal("Inner", inner);
        // Closing the outer dialog only after the inner one has returned lets the outer ShowModal
        // below return in turn.
        outer.GetConfirmButton()->triggerClick();
    });
    const int result = BaseDialogWindow::ShowModal("Outer", outer);
    EXPECT_TRUE(checked);
    EXPECT_EQ(innerResult, 1);
    EXPECT_EQ(result, 1);
}

} // namespace
