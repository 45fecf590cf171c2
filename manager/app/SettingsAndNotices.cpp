/*
 * Builds the main component's settings menu, notice panel and tip bubbles, and routes the main
 * component's reports to them. The constructor wires the panel's two actions to the engine and the
 * menu, loads the tips, and installs a sink so that ManagerNotices messages appear as notices. The
 * destructor removes that sink before anything else. OnMessage maps GUI message numbers to notices
 * and pauses the tips while learning runs. OnTabShown decides whether tips may show.
 */
#include "manager/app/SettingsAndNotices.h"

#include "engine/core/VESKCore.h"
#include "manager/shell/ManagerNotices.h"
#include "manager/shell/ManagerSettings.h"

namespace {

// The main component's GUI messages this reacts to.
constexpr int kNetworkStable = 1;
constexpr int kLearningRunning = 4;
constexpr int kLearningLeft = 5;
constexpr int kSavingStarted = 6;
constexpr int kSavingEnded = 7;
constexpr int kRestoreStarted = 8;
constexpr int kRestoreEnded = 9;
// Marks a signal as broadcast; the end-learning signal is checked against it at compile time
// below.
constexpr uint16_t kBroadcastSignalBit = 0x2000;

} // namespace

juce::File SettingsAndNotices::TipsFile()
{
    const juce::File file =
        juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory).getChildFile(kTipsFile);
    // The file is written with the default tips only when it is absent, after its folder is made,
    // so an existing file keeps its contents.
    if (!file.existsAsFile()) {
        file.getParentDirectory().createDirectory();
        file.replaceWithText(GetDefaultTipsText(), false, false, nullptr);
    }
    return file;
}

SettingsAndNotices::SettingsAndNotices(juce::Component& m, ZUZManagerController& controller, CVESKCore* e,
                                       StatusBar* statusBar, MyTooltipWindow* tooltips)
    : main(m), engine(e), bubbles(m), notices(bubbles), tipsDisplay(bubbles), tips(tipsDisplay), menu(&m, controller)
{
    main.addChildComponent(notices);
    // The first action ends learning through the engine and does nothing when the engine is null;
    // the second opens the settings menu.
    notices.SetActions(
        [this] {
            // Ends the network's learning (assignment) mode.
            if (engine)
                engine->SendSignal(InfoComponent::kEndLearningSignal, 0, 0, 0, 0, ZVNS::UTF8String(),
                                   ZVNS::Endpoint());
        },
        [this] { menu.SetOpen(true); });
    static_assert((InfoComponent::kEndLearningSignal & kBroadcastSignalBit) != 0, "a broadcast signal");

    tipsDisplay.SetTips(&tips);
    tips.Load(TipsFile().loadFileAsString());

    menu.Attach(engine, statusBar, &tips, &notices);
    // Before the rows are made: the help-bubble row applies the stored switch as it is made.
    menu.SetTooltipWindow(tooltips);
    menu.BuildMenu();
    main.addAndMakeVisible(menu);
    Layout();
    // What the settings file and the pages from servers had to say, now and later.
    ManagerNotices::SetSink([this](const ManagerNotices::Notice& n) { notices.ShowMessage(n.title, n.text); });
}

SettingsAndNotices::~SettingsAndNotices()
{
    // The sink goes first, so a notice that arrives during teardown no longer reaches the panel.
    ManagerNotices::SetSink(nullptr);
    tips.stopTimer();
    menu.SetOpen(false);
    main.removeChildComponent(&menu);
    main.removeChildComponent(&notices);
}

void SettingsAndNotices::Layout()
{
    // The menu takes a kMenuSize square in the top right corner: in a main component 800 wide it
    // starts at x 768.
    menu.setBounds(main.getWidth() - kMenuSize, 0, kMenuSize, kMenuSize);
    notices.setTopLeftPosition(InfoComponent::kX, InfoComponent::kY);
}

void SettingsAndNotices::OnServiceInfo(int currentIndex, bool noEthernetPending)
{
    if (currentIndex < 0)
        return;
    // The no-interface notice shows only for adapter index 0, while the first report after a
    // connection is pending and the user has not turned the notice off. Any other report hides it,
    // and a negative index changes nothing.
    if (noEthernetPending && currentIndex == 0 && GetInfoShowNoEthernet())
        notices.Show(InfoComponent::kNoNetworkInterface, true);
    else
        notices.Show(InfoComponent::kNoNetworkInterface, false);
}

void SettingsAndNotices::OnMessage(int type, const juce::String& versionText)
{
    switch (type) {
    case kNetworkStable:
        menu.SetAboutDetails(versionText);
        break;
    case kLearningRunning:
        tips.Suspend();
        notices.Show(InfoComponent::kAssignment, true);
        break;
    case kLearningLeft:
        notices.Show(InfoComponent::kAssignment, false);
        tips.Resume();
        // Once learning ends, the tips are enabled again only if the current tab allows them.
        tips.SetEnabled(tipsTab);
        break;
    case kSavingStarted:
    case kSavingEnded:
        // Start and end share one case: the notice shows on the start message and hides on the
        // end.
        notices.Show(InfoComponent::kSavingSnapshot, type == kSavingStarted);
        break;
    case kRestoreStarted:
    case kRestoreEnded:
        notices.Show(InfoComponent::kRestoringSnapshot, type == kRestoreStarted);
        break;
    default:
        break;
    }
}

void SettingsAndNotices::OnTabShown(bool supportTab)
{
    // Tips are allowed on every tab except the support tab; the bubbles are laid out again before
    // the change applies.
    tipsTab = !supportTab;
    bubbles.Layout();
    tips.SetEnabled(tipsTab);
}
