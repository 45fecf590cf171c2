#pragma once
// The panel through which the manager looks for a newer version of itself and installs it: a
// check (by the button, or by its timer when checks at start are on), the new version's
// description, and "Proceed", which downloads the package into a private folder, checks its
// signature, unpacks it, starts its installer and asks the manager to quit. With no upgrade
// server in the settings it says so and asks nothing. Every failure is said in the panel. The
// check runs on a thread of its own and shows its result when the reply is in: the window never
// waits for the server.
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

#include "manager/upgrade/software/ZVS_Upgrader.h"
#include "manager/widgets/HTMLView.h"
#include "manager/widgets/PushButton.h"

class SoftwareUpgradeComponent : public juce::Component,
                                 public juce::ChangeBroadcaster,
                                 public juce::Timer,
                                 public juce::Button::Listener {
public:
    static constexpr int kPackage = 1;
    static constexpr int kCurrentVersion = 0x1207;
    static constexpr int kWidth = 300;
    static constexpr int kHeight = 80;
    static constexpr int kExpandedHeight = 300;
    static constexpr int kExpandMs = 200;
    static constexpr int kButtonWidth = 200;
    static constexpr int kButtonHeight = 20;
    static constexpr int kButtonCentreFromBottom = 30;
    static constexpr int kStartCheckMs = 5000;
    static constexpr int kNoUpdateShownMs = 5000;
    static constexpr int kRecheckMs = 14400000; // 4 hours
    static constexpr float kCornerRadius = 8.0f;

    static constexpr const char* kCheckText = "Check for new version";
    static constexpr const char* kCheckTooltip =
        "Click here to check if a new version of this software is available for download.";
    static constexpr const char* kNoUpdateText = "No update available.";
    static constexpr const char* kNoServerText = "No upgrade server is configured.";
    static constexpr const char* kProceedText = "Proceed";
    static constexpr const char* kProceedTooltip = "Click to download and install the latest version of this software.";

    class SoftwareUpgradeComponentHTMLStyle : public HTMLView::Style {
    public:
        void Apply(HTMLView::Item& item) const override;
    };

    SoftwareUpgradeComponent(bool checkAtStart, int mode);
    ~SoftwareUpgradeComponent() override;

    // Starts a check (nothing while one is running); the reply decides what shows.
    void CheckNow(bool fromButton);
    bool IsChecking() const { return check.IsBusy(); }
    void Install();

    void SetBackground(bool on, juce::Colour colour);

    int GetUpdateId() const { return updateId; }
    juce::Button& GetCheckButton() { return checkButton; }
    juce::Button& GetProceedButton() { return proceedButton; }
    juce::Label& GetLabel() { return label; }
    juce::Label& GetMessage() { return message; }
    HTMLView& GetDescription() { return description; }

    void resized() override;
    void paint(juce::Graphics& g) override;
    void timerCallback() override;
    void buttonClicked(juce::Button* button) override;

private:
    void ShowNoUpdate(const juce::String& text);
    void OnCheckReply(const BackgroundFetch::Reply& reply);
    void Fail(const juce::String& text, const juce::File& privateFolder);

    int mode;
    int updateId = 0;
    PushButton checkButton;
    juce::Label label;
    HTMLView description;
    PushButton proceedButton;
    juce::Label message;
    bool background = false;
    juce::Colour backgroundColour;
    BackgroundFetch check{"Update check"};

    JUCE_DECLARE_NON_COPYABLE(SoftwareUpgradeComponent)
};
