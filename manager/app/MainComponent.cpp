/*
 * Builds the main window's tabbed content around the engine. It registers for engine
 * notifications, creates the manager's local and shared-display devices, adds the four network
 * tabs and the Support tab, and connects. Engine callbacks are not handled in place: they become
 * BaseMessages posted to this component. HandleMessage then updates the connection state and the
 * status bar and passes every message to the settings and to each tab. A timer restarted on every
 * tick decides whether this manager owns the firmware upgrader, counts down before starting the
 * boot-loader manager, and checks the service link. The destructor detaches everything before the
 * engine disconnects.
 */
#include "manager/app/MainComponent.h"

#include "manager/widgets/CHelpEngine.h"

#include "engine/core/VESKCore.h"
#include "engine/devices/SharedDisplayLocalDevice.h"
#include "manager/app/BaseMainWindow.h"
#include "engine/local/LocalDevice.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/link/TCPIPVESKCore.h"
#include "manager/shell/EngineFunctions.h"
#include "manager/shell/ManagerSettings.h"
#include "manager/shell/NetworkText.h"
#include "manager/tabs/connect/ConnectionComponent.h"
#include "manager/tabs/edit/ParamsComponent.h"
#include "manager/tabs/overview/HomeComponent.h"
#include "manager/tabs/snapshot/SnapshotComponent.h"

namespace {

struct NetworkEventMessage {
    uint32_t code;
    int type;
};

// Codes missing from this table are dropped by OnNetworkNotification, because
// MessageTypeForNetworkEvent returns -1 for them.
constexpr NetworkEventMessage kNetworkEventMessages[] = {
    {ZVNS::CNT_Connected, MainComponent::kMsgConnected},
    {ZVNS::CNT_NetworkStable, MainComponent::kMsgNetworkStable},
    {ZVNS::CNT_NetworkChanged, MainComponent::kMsgNetworkChanged},
    {ZVNS::CNT_Disconnected, MainComponent::kMsgDisconnected},
    {ZVNS::CNT_GlobalLearningModeRunning, MainComponent::kMsgLearningRunning},
    {ZVNS::CNT_GlobalLearningModeLeaved, MainComponent::kMsgLearningLeft},
    {ZVNS::CNT_SnapshotSavingRunning, MainComponent::kMsgSnapshotSavingStarted},
    {ZVNS::CNT_SnapshotSavingComplete, MainComponent::kMsgSnapshotSavingEnded},
    {ZVNS::CNT_SnapshotRestoreRunning, MainComponent::kMsgSnapshotRestoreStarted},
    {ZVNS::CNT_SnapshotRestoreComplete, MainComponent::kMsgSnapshotRestoreEnded},
};

// Events that carry their endpoint to the message.
bool CarriesEndpoint(int type)
{
    // For any other type, the message's key and value stay as BaseMessage sets them.
    return type == MainComponent::kMsgLearningRunning || type == MainComponent::kMsgLearningLeft;
}

} // namespace

// The table is searched in order and the first matching code gives the type.
int MainComponent::MessageTypeForNetworkEvent(uint32_t code)
{
    for (const NetworkEventMessage& m : kNetworkEventMessages)
        if (m.code == code)
            return m.type;
    return -1;
}

MainComponent::MainComponent(StatusBar* bar, juce::Component* mainWindow, CTCPIPVESKCore* core,
                             bool forceFirmwareUpgrade)
    : engine(core), statusBar(bar), window(mainWindow)
{
    jassert(engine != nullptr);
    // The warnings log becomes JUCE's current logger. The destructor clears the logger before
    // deleting the log, so the logger never refers to a freed log.
    warningsLog.reset(WarningsLog::Create());
    juce::Logger::setCurrentLogger(warningsLog.get());
    statusBar->SetListener(this);

    const uint32_t groups = uint32_t(GetVESKGroups());
    engine->SetApplicationName(ZVNS::UTF8String(kApplicationName));
    engine->SetGroups(groups);
    {
        // The manager shows every device, the other programs' engines too.
        CVESKCoreLock lock(*engine);
        engine->m_reportAllDevices = 1;
    }
    engine->AddNotificationHandler(this);
    managerDevice = engine->CreateLocalDevice(kManagerDeviceMinor, GetManagerMachineID(), kIdentityPolicyResolvable,
                                              false, 0, ZVNS::UTF8String(kManagerDeviceName));
    // Removing before adding keeps a single registration, even if this component was already a
    // listener.
    controller.RemoveListener(this);
    controller.AddListener(this);
    controller.Start(engine, managerDevice);

    AddNetworkTabs();
    engine->SetWatcherHandler(kWatchMask, this);
    // The second argument is 0 when the test-software-upgrade switch is on the command line, and 1
    // otherwise.
    supportTab = std::make_unique<TabSupport>(
        GetStartupCheckUpdate(),
        ManagerSwitches::IsOn(juce::JUCEApplicationBase::getCommandLineParameters(), kSwitchTestSoftwareUpgrade) ? 0 : 1);
    AddTab(supportTab.get(), TabSupport::kTabName, false, false);
    supportTab->SetBlinkHandler([this](bool on) { SetTabBlinking(supportTab.get(), on); });
    // The Support tab, added last, is shown when its news server is asked (the page arrives in the
    // background), or when the stored tab is none.
    const int supportIndex = GetNumTabs() - 1;
    const bool newsLoaded = supportTab->LoadNews();
    const int latest = GetLatestTab();
    // For example, with five tabs supportIndex is 4. A stored tab of -1 or 7 gives 4. A stored tab
    // of 2 gives 2 unless LoadNews reported true, in which case it gives 4.
    SetCurrentTab(newsLoaded || latest < 0 || latest >= GetNumTabs() ? supportIndex : latest);

    // When the window is not a BaseMainWindow, the settings get no tooltip window and the popup
    // gets a null frame.
    auto* frame = dynamic_cast<BaseMainWindow*>(mainWindow);
    settings = std::make_unique<SettingsAndNotices>(*this, controller, engine, statusBar,
                                                    frame ? &frame->GetTooltipWindow() : nullptr);
    // The starting tab was shown before the tips existed.
    settings->OnTabShown(GetCurrentTab() >= 0 && GetTabContent(GetCurrentTab()) == supportTab.get());
    sharedDisplay = std::make_unique<PopupSharedDisplay>(frame);
    firmwareUpdate = std::make_unique<FirmwareUpdateComponent>(this, ZVBLM::GetBuiltInFirmwareRows(),
                                                               forceFirmwareUpgrade);

    statusBar->SetGroups(GroupMaskToText(groups));
    statusBar->SetState(StatusBar::kStateNoZelvor);
    // The popup holds this device until the destructor sets it to null.
    sharedDisplay->SetDevice(static_cast<CSharedDisplayLocalDevice*>(engine->CreateSharedDisplayLocalDevice(
        kSharedDisplayDeviceMinor, GetManagerMachineID(), kIdentityPolicyResolvable, false, 0,
        ZVNS::UTF8String(kSharedDisplayDeviceName))));

    // Connect comes after every handler, tab and status is set up, so the first notifications find
    // all of them in place.
    engine->Connect();
    startTimer(kFirstTimerMs);
    setBufferedToImage(true);
    engine->AddGlobalTimerHandler(kGlobalTimerMask, this);
}

MainComponent::~MainComponent()
{
    // The dialogs hear no more of the engine or the boot-loader manager once they are gone.
    firmwareUpdate.reset();
    // The popup lets go of its device before the tabs, handlers and engine connection are torn
    // down.
    sharedDisplay->SetDevice(nullptr);
    settings.reset();
    engine->RemoveWatcherHandler(this);
    ClearTabs();
    if (overviewTab)
        overviewTab->Reset();
    overviewTab.reset();
    if (connectTab)
        connectTab->Reset();
    connectTab.reset();
    if (editTab)
        editTab->Reset();
    editTab.reset();
    if (snapshotTab)
        snapshotTab->Reset();
    snapshotTab.reset();
    engine->RemoveGlobalTimerHandler(this);
    engine->RemoveNotificationHandler(this);
    // A find still outstanding from a NetworkStable message is cancelled before the controller
    // stops and the engine disconnects.
    if (findRequest)
        engine->CancelRequest(findRequest);
    controller.Stop();
    controller.RemoveListener(this);
    engine->Disconnect();
    stopTimer();
    ClearTabs();
    // No engine callback posts any more: what is still queued is dropped undelivered.
    VoidQueuedMessages();
    if (statusBar)
        statusBar->SetListener(nullptr);
    juce::Logger::setCurrentLogger(nullptr);
    warningsLog.reset();
    sharedDisplay.reset();
}

void MainComponent::OnNetworkNotification(CVESKCore*, uint32_t code, const ZVNS::Endpoint& endpoint)
{
    const int type = MessageTypeForNetworkEvent(code);
    if (type < 0)
        return;
    auto* message = new BaseMessage(type, this);
    // Only the learning-mode events put the endpoint's device and port into the message's key and
    // value.
    if (CarriesEndpoint(type)) {
        message->key = endpoint.device;
        message->value = endpoint.port;
    }
    PostMessage(message);
}

void MainComponent::OnDeviceDeclaration(CVESKCore*, uint32_t, RemoteDevice* device)
{
    PostMessage(new BaseMessage(kMsgDeviceDeclared, this, device));
}

void MainComponent::OnDeviceDisappearance(CVESKCore*, const ZVNS::DeviceID& device, uint32_t)
{
    PostMessage(new BaseMessage(this, kMsgDeviceDisappeared, device));
}

void MainComponent::OnDeviceIdentityChanged(CVESKCore*, const ZVNS::DeviceID&, const ZVNS::DeviceID&)
{
    PostMessage(new BaseMessage(kMsgDeviceIdentityChanged, this));
}

void MainComponent::OnWarning(CVESKCore*, const ZVNS::Endpoint&, uint16_t code, uint16_t domain,
                              const ZVNS::UTF8String& title, const ZVNS::UTF8String& content)
{
    if (warningsLog)
        WarningsLog::Write(*warningsLog, code, domain, NetworkText(title), NetworkText(content));
}

void MainComponent::OnDestinationsChanged(uint16_t major, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                          uint32_t)
{
    // The overview tab requeries connections for the device and the connect tab is told it
    // changed; either step is skipped while its tab is missing.
    const ZVNS::DeviceID key(major, minor, serial, subIndex);
    if (overviewTab)
        overviewTab->RequeryConnections(key);
    if (connectTab)
        connectTab->PostDeviceChanged(key);
}

void MainComponent::OnOutputDestinationsChanged(uint16_t major, uint16_t minor, uint32_t serial,
                                                uint16_t subIndex, uint32_t value)
{
    if (connectTab)
        connectTab->PostOutputControllersChanged(ZVNS::DeviceID(major, minor, serial, subIndex), uint16_t(value));
}

void MainComponent::OnGlobalTimer(CVESKCore* core, uint64_t, uint16_t bits)
{
    // Both bits may be set on one call, so each is checked on its own. The clock time is divided
    // down to whole seconds, dropping the fraction.
    if (bits & CGlobalTimer::kBitWholeSecondBegan)
        statusBar->SetGlobalTime(uint32_t(core->GetGlobalClockTime() / kMicrosecondsPerSecond),
                                 core->GetGlobalClockFlag() != 0);
    if (bits & CGlobalTimer::kBitHalfSecondBegan)
        statusBar->SetHalfSecond();
}

void MainComponent::OnServiceInfo(ZUZManagerController*, int currentIndex)
{
    // -1: the controller does not know the selection (yet); the state stays as it is.
    if (currentIndex < 0)
        return;
    statusBar->SetState(StatusBar::StateForAdapterReport(currentIndex, statusBar->GetState()));
    // noEthernetPending is true only for the first service report after the network became stable,
    // and it is cleared here on every report with a known index.
    if (settings)
        settings->OnServiceInfo(currentIndex, noEthernetPending);
    noEthernetPending = false;
}

void MainComponent::HandleMessage(MessengerBaseMessage& message)
{
    switch (message.type) {
    case kMsgConnected:
        // awaitingStable makes only the first NetworkStable after each connect do the one-time
        // setup below.
        connected = true;
        awaitingStable = true;
        statusBar->SetState(StatusBar::kStateConnecting);
        break;
    case kMsgNetworkStable:
        if (awaitingStable) {
            awaitingStable = false;
            noEthernetPending = true;
            versionText = NetworkText(engine->GetVersionText());
            statusBar->SetState(StatusBar::kStateLocal);
            controller.Connect();
        }
        // Every NetworkStable, not only the first, refreshes the firmware page and runs the find
        // again.
        if (firmwareUpdate->IsManagerRunning())
            firmwareUpdate->ScheduleRefresh(kFirmwareRefreshDelayMs);
        if (GetCheckFirmwareUpdate()) {
            const uint32_t any[CVESKCore::kFindMaskCount] = {0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0};
            using D = ZVG::CDeviceDescriptor;
            // The handle is kept so the destructor can cancel the request; the result comes to
            // OnFindResult.
            findRequest = engine->FindFirstDevice(CVESKCore::kFindOptionAnyScope, ZVNS::DeviceID(), any, 0, kManagerDeviceMajor,
                                    kManagerDeviceMinor, D::kAnyU32, D::kAnyU32, D::kAnyU16, D::kAnyU16, this, 0);
        } else {
            statusBar->SetFirmwareText({});
        }
        break;
    case kMsgDisconnected:
        // Ownership and the countdown are dropped, so the timer stops counting until a later find
        // result sets them again.
        firmwareUpdate->ShutdownBootLoaderManager();
        upgraderOwner = false;
        upgraderCountdown = 0;
        connected = false;
        controller.Disconnect();
        statusBar->SetState(StatusBar::kStateNoZelvor);
        break;
    default:
        break;
    }
    // Every message type reaches the settings and the tabs, including those the switch ignores.
    if (settings)
        settings->OnMessage(message.type, versionText);
    ForwardToTabs(message);
}

void MainComponent::AddNetworkTabs()
{
    const bool developer =
        ManagerSwitches::FromCommandLine(juce::JUCEApplicationBase::getCommandLineParameters()).developer;
    overviewTab = std::make_unique<HomeComponent>(engine, developer);
    overviewTab->Initialise();
    AddTab(overviewTab.get(), "Overview", false, false);
    connectTab = std::make_unique<ConnectionComponent>(engine, developer);
    connectTab->Initialise();
    AddTab(connectTab.get(), "Connect", false, false);
    editTab = std::make_unique<ParamsComponent>(engine, developer);
    editTab->Initialise();
    AddTab(editTab.get(), "Edit", false, false);
    snapshotTab = std::make_unique<SnapshotComponent>(engine, developer);
    snapshotTab->Initialise();
    AddTab(snapshotTab.get(), SnapshotComponent::kTabName, false, false);
}

void MainComponent::ForwardToTabs(MessengerBaseMessage& message)
{
    // Only BaseMessage messages are forwarded, and each tab gets its own copy.
    auto* m = dynamic_cast<BaseMessage*>(&message);
    if (!m)
        return;
    for (int i = 0; i < GetNumTabs(); ++i)
        if (auto* tab = dynamic_cast<BaseTabComponent*>(GetTabContent(i)))
            tab->PostMessage(new BaseMessage(*m));
}

void MainComponent::OnFirmwareLabelClicked() { firmwareUpdate->Poll(); }

void MainComponent::OnFindResult(ZVG::CRequestHandle, bool found, RemoteDevice* device, CFindCursor*)
{
    if (!found || !device)
        return;
    // The found device is compared with this manager's own device to tell whether this manager is
    // the first one.
    const bool self = managerDevice && device->device == managerDevice->GetID();
    firstManager = self ? FirstManager::kThis : FirstManager::kOther;
}

void MainComponent::TakeFirstManager()
{
    // exchange resets the value to kUnknown, so each find result is acted on once. For example, a
    // kThis result sets the countdown once, and later ticks see kUnknown and leave it running.
    const FirstManager first = firstManager.exchange(FirstManager::kUnknown);
    if (first == FirstManager::kThis && !upgraderOwner) {
        upgraderCountdown = kUpgraderCountdownTicks;
        upgraderOwner = true;
    } else if (first == FirstManager::kOther && upgraderOwner) {
        statusBar->SetFirmwareText({});
        upgraderOwner = false;
        upgraderCountdown = 0;
        firmwareUpdate->ShutdownBootLoaderManager();
    }
}

void MainComponent::timerCallback()
{
    // The timer is stopped here and restarted at the end, so each tick can choose the next
    // interval.
    stopTimer();
    TakeFirstManager();
    // The countdown drops by one on each tick; the boot-loader manager starts on the tick that
    // brings it to 0. A countdown already at 0 never starts it.
    if (upgraderOwner && upgraderCountdown > 0 && --upgraderCountdown == 0) {
        firmwareUpdate->StartBootLoaderManager();
        statusBar->SetFirmwareText(kFirmwareUpgraderText);
    }
    // An upgrade is flagged only while no firmware page is shown and updates are pending.
    statusBar->SetNeedsUpgrade(firmwareUpdate->GetPage() == FirmwareUpdateComponent::kPageNone &&
                               firmwareUpdate->GetPendingCount() > 0);
    CheckServiceLink();
    // The shorter countdown interval is used only while connected and counting down.
    startTimer(connected && upgraderCountdown > 0 ? kCountdownTimerMs : kWatchTimerMs);
}

void MainComponent::CheckServiceLink()
{
    // Without a TCP/IP link there is nothing to sample.
    CTCPIPMessageLinkVESK* link = engine->GetTCPIPLink();
    if (!link)
        return;
    ServiceLinkWatch::Sample sample;
    {
        // The link state and the session state are read together under the engine lock, so they
        // describe the same moment.
        CVESKCoreLock lock(*engine);
        sample.linkConnected = link->IsConnected();
        sample.sessionEstablished = engine->GetConnectionState() == kConnectionEstablished;
    }
    const auto counters = link->GetParserCounters();
    // Parser failures and queue overflows are summed into a single dropped-frame count for the
    // watch.
    sample.droppedFrames = counters.checkMismatches + counters.lengthsTooLarge + counters.zeroLengths +
                           counters.allocationFailures + link->GetQueueOverflows();
    sample.connections = link->GetConnectionCount();
    const ServiceLinkWatch::Result result = linkWatch.Check(sample, juce::Time::getMillisecondCounter());
    if (warningsLog)
        for (const ServiceLinkWatch::Warning& w : result.warnings)
            WarningsLog::Write(*warningsLog, w.code, ServiceLinkWatch::kWarningDomain,
                               ServiceLinkWatch::kWarningTitle, w.content);
    // A session on a new link: what the service said on the old one is asked again.
    if (result.reask && connected)
        controller.Connect();
    // The link is closed under the engine lock.
    if (result.closeLink) {
        // The link's loss brings the engine's reconnection.
        CVESKCoreLock lock(*engine);
        link->Disconnect();
    }
}

void MainComponent::OnTabHidden(juce::Component* content)
{
    // Only BaseTabComponent content is told it was hidden.
    if (auto* tab = dynamic_cast<BaseTabComponent*>(content))
        tab->TabHidden();
}

void MainComponent::OnTabShown(juce::Component* content)
{
    // A help bubble speaks of what was on screen: it goes with the tab it was asked on.
    CHelpEngine::HideAnyBubble();
    if (auto* tab = dynamic_cast<BaseTabComponent*>(content))
        tab->TabShown();
    // The shown index is stored so the next start can open the same tab.
    SetLatestTab(GetCurrentTab());
    const bool support = supportTab && content == supportTab.get();
    // The news is asked for again each time the Support tab is shown.
    if (support)
        supportTab->LoadNews();
    if (settings)
        settings->OnTabShown(support);
}

void MainComponent::resized()
{
    // Any help bubble is hidden before the layout changes.
    CHelpEngine::HideAnyBubble();
    TabbedBox::resized();
    if (settings)
        settings->Layout();
}
