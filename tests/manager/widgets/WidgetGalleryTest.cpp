// One window with the value editors, a settings box, notification bubbles (a notice-like bubble and
// a tip), a help bubble and the open settings menu, as the user sees them: shown on the test's
// display when it has one and saved as "widget-gallery.png" beside the test program, in the build
// folder.
#include <gtest/gtest.h>

#include "SettingsHome.h"
#include "WidgetTestUtil.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/widgets/BaseLookAndFeel.h"
#include "manager/widgets/BitfieldComponent2.h"
#include "manager/widgets/CHelpEngine.h"
#include "manager/widgets/ModifierComponent.h"
#include "manager/widgets/NotificationBubbles.h"
#include "manager/widgets/Palette.h"
#include "manager/widgets/SelectorComponent.h"
#include "manager/widgets/SettingsBox.h"
#include "manager/widgets/SettingsMenu.h"
#include "manager/widgets/TipsBubbleDisplay.h"

namespace ZTest {
// Declared here and called only in the display branch below, just before the window is given a
// native peer on the desktop.
void IgnoreXErrors();
} // namespace ZTest

namespace {

// Help text handed to CHelpProvider; its bracketed tag starts with GALLERY, the same name the
// level editor is registered under, so ShowBubbleFor(&level) has an entry to show.
constexpr const char* kGalleryHelp = "[GALLERY|ANCHOREDH]Level\nDrag the bar to change the level;\nhold Ctrl to fine-tune.\n";

// A bubble with fixed content: Prepare ignores its int argument and sets the icon, title, body and
// footer each time it is called.
struct NoticeBubble : BaseNotificationBubble {
    NoticeBubble() : BaseNotificationBubble(false) {}
    void Prepare(int) override
    {
        SetIcon(BubbleIcons::Network());
        SetTitle("No network interface selected");
        SetBody("Your computer can't get connected to other computer or Zelvor Ethernet device.");
        SetFooter("Click here to select an interface.");
    }
};

// Top-level container; filling its whole area gives the snapshot an opaque dark background behind
// every widget.
struct Gallery : juce::Component {
    void paint(juce::Graphics& g) override { g.fillAll(Palette::kDarkPanel); }
};

// Makes a 16 by 16 transparent image with an orange triangle that points down when open and right
// when closed; the settings box gets one of each.
juce::Image Triangle(bool open)
{
    juce::Image image(juce::Image::ARGB, 16, 16, true);
    juce::Graphics g(image);
    juce::Path p;
    if (open)
        p.addTriangle(2.0f, 5.0f, 14.0f, 5.0f, 8.0f, 12.0f);
    else
        p.addTriangle(5.0f, 2.0f, 12.0f, 8.0f, 5.0f, 14.0f);
    g.setColour(Palette::kOrange);
    g.fillPath(p);
    return image;
}

class WidgetGallery : public SettingsHome {};

} // namespace

TEST_F(WidgetGallery, AllTheWidgetsInOneWindow)
{
    // The widgets live in the inner block, so all of them are destroyed before the default
    // look-and-feel is cleared and lf goes out of scope.
    BaseLookAndFeel lf;
    juce::LookAndFeel::setDefaultLookAndFeel(&lf);
    {
        Gallery window;
        window.setSize(1100, 700);

        ModifierComponent level("Level", "dB", 32768, false, true, false);
        level.SetValue("-3.5 dB", 45000, true);
        level.setBounds(20, 20, 420, 30);
        ModifierComponent shown("Gain", "%", 0, false, false, false);
        shown.SetValue("75 %", 49151, false);
        shown.SetDisplayOnly();
        shown.setBounds(20, 60, 420, 30);
        SelectorComponent two(false, false);
        two.SetItemAt(0, 1, "Off");
        two.SetItemAt(1, 2, "On");
        // SelectItem takes the item id, not the index: id 2 was given to index 1, so "On" is
        // selected; below, id 12 picks index 2, "Mode 3".
        two.SelectItem({}, 2);
        two.setBounds(60, 100, 300, 22);
        SelectorComponent listed(false, false);
        for (int i = 0; i < 4; ++i)
            listed.SetItemAt(i, 10 + i, "Mode " + juce::String(i + 1));
        listed.SelectItem({}, 12);
        listed.setBounds(60, 132, 300, 22);
        BitfieldComponent2 bits;
        // 0x80000005 sets bits 0, 2 and 31; the button for bit 31 is the one checked for red
        // pixels at the end.
        bits.SetValue(0x80000005u);
        bits.setTopLeftPosition(60, 166);
        for (juce::Component* c : {static_cast<juce::Component*>(&level), static_cast<juce::Component*>(&shown),
                                   static_cast<juce::Component*>(&two), static_cast<juce::Component*>(&listed),
                                   static_cast<juce::Component*>(&bits)})
            window.addAndMakeVisible(c);

        SettingsBox box;
        box.SetImages(Triangle(false), Triangle(true));
        box.AddTitle("Device");
        box.AddTitleAndLabel("Name", "MIDI management device of the computer \"studio\"");
        box.AddSeparator();
        box.AddToggleButton("Active", "Switches the device on");
        box.AddToggleButton("Details", "", 0, true);
        box.AddToggleButton("Shown under Details", "", 1);
        box.AddCombo("Mode", "How it runs")->GetComboBox().addItem("Automatic", 1);
        box.AddTextBox("User name", "Its name")->GetTextComponent().SetText("Studio A");
        box.AddBitField("Groups", "Its groups")->GetEditor().SetValue(0x3u);
        box.SizeFor(0, 700);
        box.setTopLeftPosition(20, 230);
        window.addAndMakeVisible(box);

        SettingsMenu menu(&window);
        menu.AddTitle("Network");
        menu.AddDropDown("Ethernet interface", "Choose")->addItem("Ethernet adapter (veth)", 1);
        menu.AddCheck("Enable tips", "Tips")->SetState(CheckButton::kOn);
        menu.AddSeparator();
        menu.AddBitField("Manager's Groups", "Groups")->SetValue(0x80000001u);
        window.addAndMakeVisible(menu);
        // A 32 by 32 button in the top-right corner: 1060 + 32 = 1092 stays inside the 1100-wide
        // window.
        menu.setBounds(1060, 8, 32, 32);
        menu.SetOpen(true);
        menu.GetPopup().FinishOpening();

        NotificationBubbleManager bubbles(window);
        // With its timer stopped, the bubbles only advance when the test calls timerCallback
        // itself, once, after the animations are cancelled.
        bubbles.stopTimer();
        bubbles.AddBubble(new NoticeBubble());
        TipsBubbleDisplay tips(bubbles);
        tips.ShowTip(1, "Tip #2", "Equipment can be split into groups on one physical network.");
        // Straight to their places (the slide is not what the picture shows), at their first glow.
        juce::Desktop::getInstance().getAnimator().cancelAllAnimations(true);
        bubbles.timerCallback();

        CHelpProvider provider(kGalleryHelp);
        CHelpEngine help;
        // Stopped for the same reason: no timer tick can change or hide the help bubble between
        // ShowBubbleFor and the snapshot.
        help.stopTimer();
        help.Init(&window, &provider);
        help.RegisterComponent("GALLERY", &level);
        help.ShowBubbleFor(&level);
        ASSERT_NE(help.GetCurrentBubble(), nullptr);

        // Without a display the window stays off the desktop and the snapshot is painted
        // off-screen, so the file and every pixel check still run.
        if (ZTest::HasDisplay()) {
            ZTest::IgnoreXErrors();
            window.addToDesktop(juce::ComponentPeer::windowHasTitleBar);
            window.setVisible(true);
            // Waits up to 3000 for the window to show, then pumps messages for 300 more so
            // painting has settled before the snapshot.
            ZTest::PumpUntil([&] { return window.isShowing(); }, 3000);
            ZTest::PumpMessages(300);
        }
        const juce::Image shot = ZTest::Snapshot(window);
        const juce::File file = juce::File::getSpecialLocation(juce::File::currentExecutableFile)
                                    .getSiblingFile("widget-gallery.png");
        // Removing the old file first makes the size check below measure only this run's output.
        file.deleteFile();
        {
            juce::FileOutputStream out(file);
            ASSERT_TRUE(out.openedOk());
            ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(shot, out));
        }
        EXPECT_GT(file.getSize(), 10000);

        // Each widget painted where it stands: the bar's orange fill, the bubbles' dark band, the
        // help bubble's yellow, the open menu's panel outline.
        EXPECT_GT(ZTest::CountNear(shot, level.getBounds(), Palette::kOrange), 20);
        // front() relies on the one bubble added above; the dark band is matched with tolerance 25
        // and must cover more than 200 pixels.
        EXPECT_GT(ZTest::CountNear(shot, bubbles.GetBubbles().front()->getBounds(), juce::Colour(5, 5, 20), 25), 200);
        EXPECT_GT(ZTest::CountNear(shot, help.GetCurrentBubble()->getBounds(), juce::Colour(255, 255, 186), 4), 1000);
        EXPECT_GT(ZTest::CountNear(shot, menu.GetPopup().getBounds(), Palette::kDarkPanel, 4), 1000);
        int red = 0; // "S" is on: its lozenge is red, shaded
        // Button bounds are relative to bits, so adding bits' position gives window coordinates,
        // the same space as the snapshot.
        const juce::Rectangle<int> s = bits.GetButton(31).getBounds() + bits.getPosition();
        for (int y = s.getY(); y < s.getBottom(); ++y)
            for (int x = s.getX(); x < s.getRight(); ++x) {
                const juce::Colour c = shot.getPixelAt(x, y);
                // A pixel counts as red when red is above 100 and green and blue are both below
                // 60, which also admits the shaded parts of the lozenge.
                red += c.getRed() > 100 && c.getGreen() < 60 && c.getBlue() < 60 ? 1 : 0;
            }
        EXPECT_GT(red, 20);

        // The help bubble and the menu popup are closed while their owners still exist, and the
        // window leaves the desktop only if the display branch put it there.
        help.HideBubble();
        menu.SetOpen(false);
        if (window.isOnDesktop())
            window.removeFromDesktop();
    }
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}
