#pragma once
// The firmware-upgrade dialog: it watches the boot-loader manager for devices whose firmware is
// older than the image the program carries for their model, offers to upgrade them, and upgrades
// them one after the other with a progress bar, a log and a failure report that names whom to
// contact. The main component owns one, starts its boot-loader manager, polls it when the status
// bar's firmware label is clicked and shuts it down on disconnection.
//
// Thread safety: OnDeviceAdded and OnDeviceEvent come on the boot-loader client's threads with the
// device-list lock held; they touch the pending lists (under the component's lock), the flags, the
// progress and the timer, call device operations and post command messages. Labels, buttons and
// pages change on the message thread only. Everything public besides those two runs on the
// message thread.
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "manager/upgrade/BootLoaderManager.h"
#include "manager/upgrade/FirmwareTable.h"
#include "manager/widgets/BaseDialogWindow.h"
#include "protocol/runtime/RefPtr.h"

class FirmwareUpdateComponent : public BaseDialogWindow,
                                public ZVBLM::IBootLoaderManagerHandler,
                                public ZVBLM::IRemoteDeviceHandler,
                                public juce::Timer,
                                public juce::AsyncUpdater {
public:
    static constexpr int kWidth = 500;
    static constexpr int kHeight = 320;
    static constexpr int kButtonWidth = 80;
    static constexpr int kButtonHeight = 20;
    static constexpr int kButtonBottomGap = 20;
    static constexpr int kButtonCentreOffset = 40;
    static constexpr int kTitleHeight = 24;
    static constexpr int kQuestionHeight = 60;
    static constexpr int kTextMargin = 32;
    static constexpr int kTextLineHeight = 15;
    static constexpr float kTextFontHeight = 14.0f;
    static constexpr float kTextBackgroundAlpha = 0.2f;
    static constexpr int kProgressHeight = 30;
    static constexpr int kProgressWidthCut = 20;
    static constexpr size_t kTableBuckets = 101;
    static constexpr uint16_t kRevisionMask = 0x7FFF; // bit 15 is not part of the revision

    static constexpr int kOfferDelayMs = 4000;
    static constexpr int kBootLoaderWaitMs = 10000;
    static constexpr int kPowerCycleWaitMs = 10000;
    static constexpr int kOverlayRetryMs = 1;

    // Pages.
    static constexpr int kPageNone = 0;
    static constexpr int kPageOffer = 1;
    static constexpr int kPageUpgrading = 3;
    static constexpr int kPageCompleted = 5;
    static constexpr int kPagePowerCycle = 6;

    // Command messages.
    static constexpr int kCommandOffer = 1;
    static constexpr int kCommandNextDevice = 3;
    static constexpr int kCommandClose = 4;
    static constexpr int kCommandCompleted = 5;
    static constexpr int kCommandPowerCycle = 6;
    // Handed from the boot-loader threads to the message thread.
    static constexpr int kCommandHideMessage = 100;
    static constexpr int kCommandShowProgress = 101;
    // The dialog's timer is started and stopped on the message thread only (its period is read
    // there without a lock).
    static constexpr int kCommandStartOfferTimer = 102;
    static constexpr int kCommandStopTimer = 103;

    static constexpr const char* kDialogTitle = "Hardware firmware upgrade";
    static constexpr const char* kOfferTitle = "A new firmware is available for the following equipment:";
    static constexpr const char* kOfferQuestion =
        "The Zelvor Manager is able to perform firmware upgrading operation automatically.\n\nDo you want to "
        "upgrade now?";
    static constexpr const char* kInProgressText = "Firmware upgrade in progress. Please wait until it is finished.";
    static constexpr const char* kCompletedTitle = "Firmware upgrade completed.";
    static constexpr const char* kPowerCycleText = "Failed to enter bootloader mode. Please turn off/turn on the ";
    static constexpr const char* kUpgradingText = "Upgrading ";
    static constexpr const char* kFailedToStart = "Failed to start upgrade.";
    static constexpr const char* kFailedToEnterBootLoader = "Failed to enter boot loader.";
    static constexpr const char* kTimeoutText = "Timeout.";
    static constexpr const char* kRejectedText = "Rejected by the device.";
    // Refused before anything is sent to the device.
    static constexpr const char* kDamagedImageText =
        "The firmware image carried for this model is damaged and cannot be used.";
    static constexpr const char* kImageDoesNotFitText = "The firmware image does not fit this device.";

    // One built-in model: the row as given, and its image loaded (null when it did not load).
    struct Row {
        ZVBLM::SFirmwareTableRow row;
        ZVG::CRefPtr<ZVBLM::CFirmware> firmware;
        ZVBLM::EFirmwareLoadResult loadResult = ZVBLM::kFirmwareInvalidImage;
    };

    // owner: the main component (its window is asked whether it shows an overlay panel); may be
    // null. rows: the built-in table (the tests give their own). forceUpgrade: offer devices whose
    // revision is not older too. port: the boot-loader manager server's.
    explicit FirmwareUpdateComponent(juce::Component* owner,
                                     std::span<const ZVBLM::SFirmwareTableRow> rows = ZVBLM::GetBuiltInFirmwareRows(),
                                     bool forceUpgrade = false,
                                     uint16_t port = ZVBLM::kBootLoaderManagerPort);
    ~FirmwareUpdateComponent() override;

    static uint32_t KeyOf(uint16_t vendorID, uint16_t modelID) { return uint32_t(vendorID) * 65536u + modelID; }
    // Whether a device of this revision is offered the row's revision.
    static bool IsOlder(uint16_t deviceRevision, uint16_t rowRevision);

    void StartBootLoaderManager();
    void ShutdownBootLoaderManager();
    // The status bar's firmware label was clicked: offer what is pending, or look for devices again.
    void Poll();
    // The network became stable again: forget the devices gathered so far a while later and look
    // again then, unless a page is shown.
    void ScheduleRefresh(int delayMs);

    bool IsManagerRunning() const { return manager != nullptr; }
    ZVBLM::IBootLoaderManager* GetManager() const { return manager.Get(); }
    int GetPage() const { return page.load(); }
    size_t GetPendingCount();
    const Row* FindRow(uint32_t key) const;
    juce::String GetLogText();
    double GetProgress() const { return progressShown; }

    juce::Label& GetTitleLabel() { return titleLabel; }
    juce::Label& GetTextLabel() { return textLabel; }
    juce::Viewport& GetViewport() { return viewport; }
    juce::Label& GetQuestionLabel() { return questionLabel; }
    juce::Label& GetMessageLabel() { return messageLabel; }
    PushButton& GetYesButton() { return yesButton; }
    PushButton& GetPostponeButton() { return postponeButton; }
    PushButton& GetContinueButton() { return continueButton; }
    juce::ProgressBar& GetProgressBar() { return progressBar; }

    // ZVBLM handlers (boot-loader client threads).
    void OnDeviceAdded(ZVBLM::IBootLoaderManager* manager, ZVBLM::IRemoteDevice* device) override;
    void OnDeviceEvent(ZVBLM::IRemoteDevice* device, int event, uint32_t value) override;

    void timerCallback() override;
    void handleAsyncUpdate() override;
    void handleCommandMessage(int command) override;
    void buttonClicked(juce::Button* button) override;
    void resized() override;

private:
    void ShowOffer();
    void NextDevice();
    void ShowCompleted();
    void ShowPowerCycle();
    void Close();
    // Writes the failure report of the current device to the log and goes on with the next one.
    void ReportFailure(const juce::String& message);
    void GoOn(int command);
    void AppendLog(const juce::String& text);
    // Releases the pending devices and empties both lists.
    void DropPending();
    bool MainWindowShowsOverlay() const;
    void SetTextLabel(const juce::String& text);

    juce::Component* owner;
    bool forceUpgrade;
    uint16_t port;
    std::unordered_map<uint32_t, Row> table;
    ZVG::CRefPtr<ZVBLM::IBootLoaderManager> manager;

    std::mutex lock; // the pending devices and their keys
    std::vector<ZVG::CRefPtr<ZVBLM::IRemoteDevice>> pending;
    std::vector<uint32_t> pendingKeys;
    int index = -1;
    std::atomic<ZVBLM::IRemoteDevice*> current{nullptr};
    std::atomic<uint32_t> currentKey{0};

    std::mutex logLock;
    juce::String logText;

    std::atomic<int> page{kPageNone};
    std::atomic<bool> devicesPending{false};
    std::atomic<bool> waitingBootLoader{false};
    std::atomic<bool> waitingPowerCycle{false};
    std::atomic<double> progress{0.0};
    std::atomic<double> share{1.0};
    double progressShown = 0.0; // what the bar shows, copied on the message thread
    bool modalRunning = false;

    juce::Label titleLabel;
    juce::Viewport viewport;
    juce::Label textLabel;
    juce::Label questionLabel;
    juce::Label messageLabel;
    PushButton yesButton;
    PushButton postponeButton;
    PushButton continueButton;
    juce::ProgressBar progressBar;

    JUCE_DECLARE_NON_COPYABLE(FirmwareUpdateComponent)
};
