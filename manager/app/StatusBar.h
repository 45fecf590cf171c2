#pragma once
// The strip at the bottom of the main window: the network's global time with a blinking star, the
// manager's groups, the firmware-upgrader state and the connection state.
//
// Thread safety: the time fields (SetGlobalTime, SetHalfSecond) and SetNeedsUpgrade may be set from
// engine threads; every writer then triggers the asynchronous update, which reads them on the
// message thread (a value overwritten before it is shown only delays the display by one tick).
// Everything else runs on the message thread.
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdint>
#include <functional>

class StatusBar : public juce::Component, public juce::AsyncUpdater {
public:
    // Connection states shown by the state label.
    static constexpr int kStateNone = 0;
    static constexpr int kStateNoZelvor = 1;
    static constexpr int kStateLocal = 3;
    static constexpr int kStateEthernet = 4;
    static constexpr int kStateConnecting = 6;

    static constexpr int kTimeLabelX = 60;
    static constexpr int kTimeLabelWidth = 60;
    static constexpr int kStarLabelWidth = 16;
    static constexpr int kStateLabelRightOffset = 108;
    static constexpr int kStateLabelWidth = 100;
    static constexpr int kGroupsLabelRightOffset = 308;
    static constexpr int kGroupsLabelWidth = 200;
    static constexpr int kFirmwareLabelRightOffset = 428;
    static constexpr int kFirmwareLabelWidth = 120;
    static constexpr int kInitialWidth = 100;
    static constexpr float kCaptionFontHeight = 10.0f;
    static constexpr int kSeparatorTop = 6;
    static constexpr int kSeparatorBottomMargin = 4;
    static constexpr int kSeparatorStep = 2;

    static constexpr const char* kTimeTooltip =
        "Zelvor global time. This is a time information synchronized between every Zelvor machines.";
    static constexpr const char* kGroupsTooltip = "The application belongs to these groups. (S) means 'super-group'.";
    static constexpr const char* kFirmwareUpgradeTooltip =
        "Hardware needing a firmware upgrade is present on the network.\nClick here to open the firmware "
        "upgrade dialog box.";
    static constexpr const char* kFirmwareInfoTooltip = "Firmware upgrader information";
    static constexpr const char* kTimeCaption = "Global Time";

    class Listener {
    public:
        virtual ~Listener() = default;
        // The mouse was pressed on the firmware label.
        virtual void OnFirmwareLabelClicked() = 0;
    };

    StatusBar();
    ~StatusBar() override;

    // The state label's short text and its tooltip; empty for states without one.
    static juce::String GetStateText(int state);
    static juce::String GetStateTooltip(int state);
    // The state the service's adapter report means: an adapter bound and up (value above 0) is
    // "Ethernet", none or one that is down (0) "Local"; an unknown value (below 0) keeps currentState.
    static int StateForAdapterReport(int adapterValue, int currentState);
    // "hh:mm:ss" of whole seconds, whole days dropped.
    static juce::String FormatTime(uint32_t seconds);

    void SetListener(Listener* l) { listener = l; }
    void SetState(int newState);
    void SetGroups(const juce::String& text);
    void SetFirmwareText(const juce::String& text);
    // A global second began: its number, the engine's global-clock flag; the star shows.
    void SetGlobalTime(uint32_t seconds, bool clockFlag);
    // The middle of the global second: the star hides.
    void SetHalfSecond();
    void SetNeedsUpgrade(bool on);

    int GetState() const { return state; }
    juce::Label& GetTimeLabel() { return timeLabel; }
    juce::Label& GetStarLabel() { return starLabel; }
    juce::Label& GetStateLabel() { return stateLabel; }
    juce::Label& GetGroupsLabel() { return groupsLabel; }
    juce::Label& GetFirmwareLabel() { return firmwareLabel; }
    bool GetClockFlag() const { return clockFlag.load(); }

    // Called on the message thread with each new state, before the label shows it (a state set
    // and replaced before the next update is never shown, but is still heard here).
    std::function<void(int)> onStateChanged;

    void resized() override;
    void paint(juce::Graphics& g) override;
    void mouseDown(const juce::MouseEvent& e) override;
    void handleAsyncUpdate() override;

private:
    void SetUpLabel(juce::Label& label);

    Listener* listener = nullptr;
    juce::Image background;
    juce::Label timeLabel;
    juce::Label starLabel;
    juce::Label stateLabel;
    juce::Label groupsLabel;
    juce::Label firmwareLabel;
    std::atomic<uint32_t> seconds{0};
    std::atomic<bool> timeValid{false};
    std::atomic<bool> clockFlag{false};
    juce::String groupsText;
    bool groupsDirty = false;
    juce::String firmwareText;
    bool firmwareDirty = false;
    std::atomic<bool> needsUpgrade{false};
    int state = kStateNone;
    bool stateDirty = false;
    std::atomic<bool> running{false};
    std::atomic<bool> timeDirty{false};

    JUCE_DECLARE_NON_COPYABLE(StatusBar)
};
