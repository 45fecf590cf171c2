#pragma once
// The content of the main window: the tabbed box with the tabs, and what belongs to the program as
// a whole. It registers the manager with its engine (application name, groups, handlers, the
// manager's own device), turns engine callbacks into messages handled on the message thread,
// drives the status bar from the connection's progress and the global timer, and keeps the
// service device controller and the warnings log.
//
// Thread safety: the engine callbacks run on engine threads under the core lock; they only post
// messages, set the status bar's time fields or write the warnings log (which locks itself).
// Everything else runs on the message thread.
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/core/GlobalTimer.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "engine/remote/DeviceSearch.h"
#include "manager/app/FirmwareUpdateComponent.h"
#include "manager/app/PopupSharedDisplay.h"
#include "manager/app/ServiceLinkWatch.h"
#include "manager/app/SettingsAndNotices.h"
#include "manager/app/StatusBar.h"
#include "manager/app/TabbedBox.h"
#include "manager/link/MessengerListener.h"
#include "manager/link/ZUZManagerController.h"
#include "manager/tabs/support/TabSupport.h"

class BaseTabComponent;
class CLocalDevice;
class CTCPIPVESKCore;
class ConnectionComponent;
class HomeComponent;
class ParamsComponent;
class SnapshotComponent;

class MainComponent : public TabbedBox,
                      public juce::Timer,
                      public ZVNS::IVESK_NotificationHandler,
                      public ZVNS::IVESK_WatcherNotificationHandler,
                      public ZUZManagerControllerListener,
                      public ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler,
                      public ZVNS::IVESK_GlobalTimer_NotificationHandler,
                      public StatusBar::Listener,
                      public MessengerListener {
public:
    static constexpr const char* kApplicationName = "VEVozizor";
    static constexpr const char* kManagerDeviceName = "Manager";
    static constexpr uint16_t kManagerDeviceMinor = 32;
    static constexpr uint16_t kGlobalTimerMask = 0x6000;
    static constexpr int kFirstTimerMs = 1000;
    // The timer watches the service link and the firmware flags once a second, and ticks faster
    // only while the firmware upgrader's start is counted down.
    static constexpr int kWatchTimerMs = 1000;
    static constexpr int kCountdownTimerMs = 100;
    static constexpr uint64_t kMicrosecondsPerSecond = 1000000;
    static constexpr uint16_t kSharedDisplayDeviceMinor = 33;
    static constexpr const char* kSharedDisplayDeviceName = "Manager Display";
    static constexpr int kUpgraderCountdownTicks = 5;
    static constexpr int kFirmwareRefreshDelayMs = 5000;
    static constexpr const char* kFirmwareUpgraderText = "Firmware Upgrader";
    // Identifiers of manager programs begin with these.
    static constexpr uint16_t kManagerDeviceMajor = 1;

    // GUI message types.
    enum MessageType {
        kMsgConnected = 0,
        kMsgNetworkStable = 1,
        kMsgNetworkChanged = 2,
        kMsgDisconnected = 3,
        kMsgLearningRunning = 4,
        kMsgLearningLeft = 5,
        kMsgSnapshotSavingStarted = 6,
        kMsgSnapshotSavingEnded = 7,
        kMsgSnapshotRestoreStarted = 8,
        kMsgSnapshotRestoreEnded = 9,
        kMsgDeviceDeclared = 10,
        kMsgDeviceDisappeared = 11,
        kMsgDeviceIdentityChanged = 12,
    };
    // The GUI message posted for a network event; -1 for events that are ignored.
    static int MessageTypeForNetworkEvent(uint32_t code);

    // The engine core must not be null; it is not owned and must outlive the component.
    // forceFirmwareUpgrade: offer firmware to devices that are not older too.
    MainComponent(StatusBar* statusBar, juce::Component* mainWindow, CTCPIPVESKCore* core,
                  bool forceFirmwareUpgrade = false);
    ~MainComponent() override;

    CTCPIPVESKCore* GetEngine() const { return engine; }
    CLocalDevice* GetManagerDevice() const { return managerDevice; }
    ZUZManagerController& GetController() { return controller; }
    juce::FileLogger* GetWarningsLog() const { return warningsLog.get(); }
    bool IsConnected() const { return connected; }
    bool IsAwaitingStable() const { return awaitingStable; }
    const juce::String& GetVersionText() const { return versionText; }
    FirmwareUpdateComponent& GetFirmwareUpdate() { return *firmwareUpdate; }
    PopupSharedDisplay& GetSharedDisplay() { return *sharedDisplay; }
    TabSupport& GetSupportTab() { return *supportTab; }

    // IVESK_NotificationHandler (engine threads).
    void OnNetworkNotification(CVESKCore* core, uint32_t code, const ZVNS::Endpoint& endpoint) override;
    void OnDeviceDeclaration(CVESKCore* core, uint32_t code, RemoteDevice* device) override;
    void OnDeviceDisappearance(CVESKCore* core, const ZVNS::DeviceID& device, uint32_t reason) override;
    void OnDeviceIdentityChanged(CVESKCore* core, const ZVNS::DeviceID& previous,
                                 const ZVNS::DeviceID& device) override;
    void OnWarning(CVESKCore* core, const ZVNS::Endpoint& source, uint16_t code, uint16_t domain,
                   const ZVNS::UTF8String& title, const ZVNS::UTF8String& content) override;
    // The first manager program on the network (engine threads, or inside the call when not
    // connected): this one runs the firmware upgrader only when it is that one.
    void OnFindResult(ZVG::CRequestHandle request, bool found, RemoteDevice* device, CFindCursor* cursor) override;
    // IVESK_WatcherNotificationHandler (engine threads): a device's destinations changed, so the
    // Overview reads its connections again and the Connect tab refreshes the device.
    static constexpr uint16_t kWatchMask = 5;
    void OnDestinationsChanged(uint16_t major, uint16_t minor, uint32_t serial, uint16_t subIndex,
                               uint32_t value) override;
    void OnSourcesChanged(uint16_t, uint16_t, uint32_t, uint16_t, uint32_t) override {}
    // An output's controllers changed: the Connect tab lists them again.
    void OnOutputDestinationsChanged(uint16_t major, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                     uint32_t value) override;
    void OnSmartConnectExchange(uint16_t, uint16_t, uint32_t, uint16_t, uint32_t) override {}
    void OnSmartConnectExchangeReply(uint16_t, uint16_t, uint32_t, uint16_t, uint32_t) override {}
    void OnApplicationPropertyChanged(uint16_t, uint16_t, uint32_t, uint16_t, uint32_t) override {}
    // IVESK_GlobalTimer_NotificationHandler (engine threads).
    void OnGlobalTimer(CVESKCore* core, uint64_t globalUs, uint16_t bits) override;

    // ZUZManagerControllerListener, StatusBar::Listener, MessengerListener, juce::Timer.
    void OnServiceInfo(ZUZManagerController* controller, int currentIndex) override;
    void OnFirmwareLabelClicked() override;
    void HandleMessage(MessengerBaseMessage& message) override;
    void timerCallback() override;

    void OnTabShown(juce::Component* content) override;
    void OnTabHidden(juce::Component* content) override;
    void resized() override;

    ConnectionComponent* GetConnectTab() const { return connectTab.get(); }
    HomeComponent* GetOverviewTab() const { return overviewTab.get(); }
    ParamsComponent* GetEditTab() const { return editTab.get(); }
    SnapshotComponent* GetSnapshotTab() const { return snapshotTab.get(); }

private:
    void CheckServiceLink();
    // Creates the network tabs and adds them to the box.
    void AddNetworkTabs();
    // Each network tab gets a copy of every message this component handled.
    void ForwardToTabs(MessengerBaseMessage& message);

    CTCPIPVESKCore* engine;
    CLocalDevice* managerDevice = nullptr;
    StatusBar* statusBar;
    [[maybe_unused]] juce::Component* window;
    ZUZManagerController controller;
    std::unique_ptr<juce::FileLogger> warningsLog;
    ServiceLinkWatch linkWatch;
    juce::String versionText;
    bool connected = false;
    bool awaitingStable = true;
    bool noEthernetPending = true;
    // Settings menu, notices and tips; made after the controller, gone before it.
    std::unique_ptr<SettingsAndNotices> settings;
    std::unique_ptr<PopupSharedDisplay> sharedDisplay;
    std::unique_ptr<FirmwareUpdateComponent> firmwareUpdate;
    bool upgraderOwner = false;
    int upgraderCountdown = 0;
    // The last search's answer, taken up by the timer: none yet, this manager, another one.
    enum class FirstManager { kUnknown, kThis, kOther };
    std::atomic<FirstManager> firstManager{FirstManager::kUnknown};
    ZVG::CRequestHandle findRequest; // cancelled on destruction: its handler is this component
    void TakeFirstManager();
    // The network tabs; the box does not own them.
    std::unique_ptr<HomeComponent> overviewTab;
    std::unique_ptr<ConnectionComponent> connectTab;
    std::unique_ptr<SnapshotComponent> snapshotTab;
    std::unique_ptr<TabSupport> supportTab;
    std::unique_ptr<ParamsComponent> editTab;

    JUCE_DECLARE_NON_COPYABLE(MainComponent)
};
