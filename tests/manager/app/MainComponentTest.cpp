// Main component: registration with the engine, the status bar driven by the connection's progress,
// the controller's adapter report and the global timer, warnings logged, a broken service noted in
// the warnings log while the manager keeps retrying, and the engine left clean on destruction.
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "GarbageService.h"
#include "engine/core/VESKCore.h"
#include "engine/devices/SharedDisplayLocalDevice.h"
#include "engine/local/LocalDevice.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/app/DebugPanel.h"
#include "manager/app/MainComponent.h"
#include "manager/app/ServiceLinkWatch.h"
#include "manager/link/TCPIPVESKCore.h"
#include "manager/shell/ManagerSettings.h"
#include "manager/tabs/snapshot/SnapshotComponent.h"
#include "manager/tabs/connect/ConnectionComponent.h"
#include "manager/tabs/edit/ParamsComponent.h"
#include "manager/tabs/overview/HomeComponent.h"
#include "manager/upgrade/software/SoftwarePackage.h"
#include "support/LocalHttpServer.h"

namespace {

class MainComponentTest : public ZAppTest::SettingsFixture {
protected:
    void Make(uint16_t port = 0)
    {
        core = CTCPIPVESKCore::Create(port ? port : ZAppTest::UnusedPort());
        ASSERT_NE(core, nullptr);
        bar = std::make_unique<StatusBar>();
        bar->setSize(800, bar->getHeight());
        main = std::make_unique<MainComponent>(bar.get(), nullptr, core);
        main->setSize(800, 600);
    }
    void TearDown() override
    {
        main.reset();
        bar.reset();
        if (core)
            core->Destroy();
        SettingsFixture::TearDown();
    }
    void Notify(uint32_t code)
    {
        core->EnterLock();
        core->NotifyNetwork(code, ZVNS::Endpoint());
        core->LeaveLock();
    }
    bool StateBecomes(const char* text)
    {
        return ZTest::PumpUntil([&] { return bar->GetStateLabel().getText() == text; });
    }

    CTCPIPVESKCore* core = nullptr;
    std::unique_ptr<StatusBar> bar;
    std::unique_ptr<MainComponent> main;
};

TEST_F(MainComponentTest, FirstStartRegistersTheManagerAndShowsNoZelvor)
{
    Make();
    EXPECT_TRUE(StateBecomes("No Zelvor"));
    EXPECT_EQ(bar->GetStateLabel().getTooltip(), "Zelvor engine is not running on this computer.");
    EXPECT_EQ(bar->GetGroupsLabel().getText(), "(S)"); // the default group mask: the super-group
    ASSERT_NE(main->GetManagerDevice(), nullptr);
    EXPECT_EQ(main->GetManagerDevice()->GetID().minor, MainComponent::kManagerDeviceMinor);
    EXPECT_EQ(juce::String(main->GetManagerDevice()->GetName().GetData()), "Manager");
    // The network tabs come first; a first start, without news from the network, shows the
    // Support tab (added last).
    ASSERT_EQ(main->GetNumTabs(), 5);
    EXPECT_EQ(main->GetTabButton(0)->getName(), "Overview");
    EXPECT_EQ(main->GetTabContent(0), (juce::Component*)main->GetOverviewTab());
    EXPECT_EQ(main->GetTabButton(1)->getName(), "Connect");
    EXPECT_EQ(main->GetTabContent(1), (juce::Component*)main->GetConnectTab());
    EXPECT_EQ(main->GetTabButton(2)->getName(), "Edit");
    EXPECT_EQ(main->GetTabContent(2), (juce::Component*)main->GetEditTab());
    EXPECT_EQ(main->GetTabButton(3)->getName(), "Snapshot");
    EXPECT_EQ(main->GetTabContent(3), (juce::Component*)main->GetSnapshotTab());
    EXPECT_EQ(main->GetTabContent(main->GetNumTabs() - 1), &main->GetSupportTab());
    EXPECT_EQ(main->GetCurrentTab(), main->GetNumTabs() - 1);
    EXPECT_FALSE(main->GetTabButton(main->GetNumTabs() - 1)->IsBlinking());
    EXPECT_FALSE(main->IsConnected());
    // The first attempt is the component's own; the engine keeps retrying after it.
    EXPECT_EQ(core->GetConnectionState(), kConnectionConnecting);
}

TEST_F(MainComponentTest, EveryDeviceIsReportedTheOtherEnginesToo)
{
    ASSERT_NO_FATAL_FAILURE(Make());
    SpyComponent spy(core);
    const ZVNS::DeviceID otherEngine{1, 1, 0x77, 0};
    core->OnDeviceDisappeared(otherEngine, ZVNS::DDR_LinkClosed);
    const auto items = spy.GetItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].infoText, "[0x0001,0x0001,0x00000077,0x0000]DDR_LinkClosed");
}

TEST_F(MainComponentTest, GroupsFromTheSettings)
{
    SetVESKGroups(int(0x80000005u));
    Make();
    EXPECT_TRUE(ZTest::PumpUntil([&] { return bar->GetGroupsLabel().getText() == "(S),1,3"; }));
}

TEST_F(MainComponentTest, ConnectionProgressDrivesTheStatusBar)
{
    Make();
    ASSERT_TRUE(StateBecomes("No Zelvor"));
    Notify(ZVNS::CNT_Connected);
    EXPECT_TRUE(StateBecomes("Connecting"));
    EXPECT_TRUE(main->IsConnected());
    EXPECT_TRUE(main->IsAwaitingStable());
    Notify(ZVNS::CNT_NetworkStable);
    EXPECT_TRUE(StateBecomes("Local"));
    EXPECT_FALSE(main->IsAwaitingStable());
    EXPECT_TRUE(main->GetVersionText().isNotEmpty());

    // The service reports an adapter: Ethernet. A second stable network without a disconnection
    // does not start over (the state stays).
    main->OnServiceInfo(&main->GetController(), 2);
    EXPECT_TRUE(StateBecomes("Ethernet"));
    Notify(ZVNS::CNT_NetworkStable);
    ZTest::PumpMessages(20);
    EXPECT_EQ(bar->GetStateLabel().getText(), "Ethernet");

    Notify(ZVNS::CNT_Disconnected);
    EXPECT_TRUE(StateBecomes("No Zelvor"));
    EXPECT_FALSE(main->IsConnected());
    // Back: connecting, then stable reads everything again.
    Notify(ZVNS::CNT_Connected);
    EXPECT_TRUE(StateBecomes("Connecting"));
    Notify(ZVNS::CNT_NetworkStable);
    EXPECT_TRUE(StateBecomes("Local"));
}

TEST_F(MainComponentTest, NetworkMessagesReachTheConnectTabWhichRefreshesWhenShown)
{
    Make();
    ConnectionComponent* tab = main->GetConnectTab();
    ASSERT_NE(tab, nullptr);
    EXPECT_TRUE(tab->IsRefreshPending());
    // Shown before the engine is connected: nothing to show, the refresh stays due.
    main->SetCurrentTab(1);
    EXPECT_TRUE(tab->IsShown());
    EXPECT_TRUE(tab->IsRefreshPending());
    // A device that leaves reaches the shown tab as its own message.
    core->OnDeviceDisappeared({1, 2, 3, 0}, ZVNS::DDR_LinkClosed);
    EXPECT_TRUE(ZTest::PumpUntil([&] { return tab->GetQueuedCount() == 0 && main->GetQueuedCount() == 0; }));
    main->SetCurrentTab(-1);
    EXPECT_FALSE(tab->IsShown());
    // A device's destinations changed (the engine's watcher): the Overview reads its connections.
    HomeComponent* overview = main->GetOverviewTab();
    ASSERT_NE(overview, nullptr);
    const int queued = overview->GetQueuedCount();
    main->OnDestinationsChanged(1, 9, 0x100, 3, 0);
    EXPECT_EQ(overview->GetQueuedCount(), queued + 1);
}

TEST_F(MainComponentTest, AdapterReportSelectsLocalOrEthernet)
{
    Make();
    const std::pair<int, const char*> cases[] = {{0, "Local"}, {1, "Ethernet"}, {-1, "Ethernet"}, {0, "Local"},
                                                 {-1, "Local"}};
    for (const auto& [index, text] : cases) {
        SCOPED_TRACE(index);
        main->OnServiceInfo(&main->GetController(), index);
        EXPECT_TRUE(StateBecomes(text));
    }
}

TEST_F(MainComponentTest, OtherNetworkEventsPostNothing)
{
    const std::pair<uint32_t, int> cases[] = {
        {0, 0}, {1, 3}, {2, -1}, {3, -1}, {4, 1}, {5, 2}, {6, -1}, {7, -1}, {8, -1}, {9, -1},
        {10, 4}, {11, 5}, {12, -1}, {14, 6}, {15, 8}, {16, 7}, {17, 9}};
    for (const auto& [code, type] : cases)
        EXPECT_EQ(MainComponent::MessageTypeForNetworkEvent(code), type) << code;
}

TEST_F(MainComponentTest, GlobalTimerShowsTheTimeAndBlinksTheStar)
{
    Make();
    main->OnGlobalTimer(core, 0, 0x2000);
    ASSERT_TRUE(ZTest::PumpUntil([&] { return bar->GetTimeLabel().isVisible(); }));
    const juce::String expected = StatusBar::FormatTime(uint32_t(core->GetGlobalClockTime() / 1000000));
    // The clock moves on; the label shows the second the handler read.
    EXPECT_TRUE(bar->GetTimeLabel().getText() == expected ||
                bar->GetTimeLabel().getText() ==
                    StatusBar::FormatTime(uint32_t(core->GetGlobalClockTime() / 1000000) - 1));
    main->OnGlobalTimer(core, 0, 0x4000);
    EXPECT_TRUE(ZTest::PumpUntil([&] { return !bar->GetStarLabel().isVisible(); }));
    main->OnGlobalTimer(core, 0, 0x2000);
    EXPECT_TRUE(ZTest::PumpUntil([&] { return bar->GetStarLabel().isVisible(); }));
}

TEST_F(MainComponentTest, WarningsGoToTheWarningsLog)
{
    Make();
    ASSERT_NE(main->GetWarningsLog(), nullptr);
    core->OnWarningReceived(ZVNS::Endpoint(), 0x0102, 0x0a0b, ZVNS::UTF8String("Overheat"),
                            ZVNS::UTF8String("Amp 2"));
    const juce::File log = main->GetWarningsLog()->getLogFile();
    EXPECT_TRUE(log.isAChildOf(home.Dir()));
    EXPECT_TRUE(log.loadFileAsString().contains("0102;0a0b;Overheat;Amp 2"));
}

TEST_F(MainComponentTest, ABrokenServiceIsLoggedAndTriedAgain)
{
    ZAppTest::GarbageService service;
    ASSERT_NE(service.Port(), 0);
    Make(service.Port());
    const juce::File log = main->GetWarningsLog()->getLogFile();
    const auto logged = [&](const char* text) { return log.loadFileAsString().contains(text); };
    // The engine retries every few seconds; each attempt gets garbage and a frame cut off.
    EXPECT_TRUE(ZTest::PumpUntil([&] { return service.Connections() >= 2; }, 20000));
    EXPECT_TRUE(ZTest::PumpUntil([&] { return logged("malformed frames from the service were dropped"); }, 5000))
        << log.loadFileAsString();
    EXPECT_TRUE(logged("The service closed the link before the session started")) << log.loadFileAsString();
    EXPECT_EQ(bar->GetStateLabel().getText(), "No Zelvor");
    EXPECT_FALSE(main->IsConnected());
}

TEST_F(MainComponentTest, TheFirmwareUpgraderRunsFromTheStableNetworkToTheDisconnection)
{
    Make();
    // The shared-display dialog has its engine device.
    CSharedDisplayLocalDevice* display = main->GetSharedDisplay().GetDevice();
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(display->GetID().minor, MainComponent::kSharedDisplayDeviceMinor);
    EXPECT_EQ(juce::String(display->GetName().GetData()), "Manager Display");

    Notify(ZVNS::CNT_Connected);
    Notify(ZVNS::CNT_NetworkStable);
    ASSERT_TRUE(StateBecomes("Local"));
    EXPECT_FALSE(main->GetFirmwareUpdate().IsManagerRunning());
    // A few timer ticks later the boot-loader manager runs and the status bar says so.
    EXPECT_TRUE(ZTest::PumpUntil([&] { return bar->GetFirmwareLabel().getText() == "Firmware Upgrader"; }));
    EXPECT_TRUE(main->GetFirmwareUpdate().IsManagerRunning());
    EXPECT_EQ(bar->GetFirmwareLabel().getTooltip(), "Firmware upgrader information");
    // A stable network again: the gathered devices are dropped five seconds later.
    Notify(ZVNS::CNT_NetworkStable);
    EXPECT_TRUE(ZTest::PumpUntil([&] { return main->GetFirmwareUpdate().getTimerInterval() == 5000; }));

    // Another manager is found first: it runs the upgrader, this one stops.
    RemoteDevice* other = core->GetRemoteDevice(ZVNS::DeviceID(1, MainComponent::kManagerDeviceMinor, 0x0BAD, 0), nullptr);
    ASSERT_NE(other, nullptr);
    main->OnFindResult(nullptr, true, other, nullptr);
    other->Release();
    EXPECT_TRUE(ZTest::PumpUntil([&] { return !main->GetFirmwareUpdate().IsManagerRunning(); }));
    EXPECT_TRUE(ZTest::PumpUntil([&] { return bar->GetFirmwareLabel().getText().isEmpty(); }));
    // Found first again, it takes the upgrader back; a disconnection stops it.
    Notify(ZVNS::CNT_NetworkStable);
    EXPECT_TRUE(ZTest::PumpUntil([&] { return main->GetFirmwareUpdate().IsManagerRunning(); }));

    Notify(ZVNS::CNT_Disconnected);
    EXPECT_TRUE(ZTest::PumpUntil([&] { return !main->GetFirmwareUpdate().IsManagerRunning(); }));

    // Switched off in the settings, a stable network starts nothing and clears the label.
    SetCheckFirmwareUpdate(false);
    Notify(ZVNS::CNT_Connected);
    Notify(ZVNS::CNT_NetworkStable);
    EXPECT_TRUE(ZTest::PumpUntil([&] { return bar->GetFirmwareLabel().getText().isEmpty(); }));
    ZTest::PumpMessages(800);
    EXPECT_FALSE(main->GetFirmwareUpdate().IsManagerRunning());
}

TEST_F(MainComponentTest, DestructionLeavesTheEngineDisconnectedAndWithoutHandlers)
{
    Make();
    ASSERT_TRUE(StateBecomes("No Zelvor"));
    main.reset();
    EXPECT_EQ(core->GetConnectionState(), kConnectionIdle);
    // Handlers left behind would run on freed memory here.
    Notify(ZVNS::CNT_Connected);
    core->OnWarningReceived(ZVNS::Endpoint(), 1, 1, ZVNS::UTF8String("t"), ZVNS::UTF8String("c"));
    core->EnterLock();
    core->ProcessGlobalTimer(0, 5000000);
    core->LeaveLock();
    ZTest::PumpMessages(20);
    EXPECT_EQ(bar->GetStateLabel().getText(), "No Zelvor");
}

// ---- the link watch on its own ----------------------------------------------------------------

struct Step {
    bool connected;
    bool established;
    uint32_t dropped;
    uint32_t connections;
    uint32_t atMs;
    std::vector<uint16_t> codes;
    bool close;
};

TEST(ServiceLinkWatch, FindingsInOrder)
{
    using W = ServiceLinkWatch;
    const std::vector<Step> steps = {
        {false, false, 0, 0, 0, {}, false},
        {true, false, 0, 1, 1000, {}, false},
        {true, false, 2, 1, 2000, {W::kCodeFramesDropped}, false},
        {true, false, 2, 1, 3000, {}, false},
        {false, false, 2, 1, 4000, {W::kCodeClosedBeforeSession}, false}, // cut off before the session
        {false, false, 2, 1, 5000, {}, false},                            // still down: said once
        {false, false, 1, 2, 6000, {W::kCodeFramesDropped, W::kCodeClosedBeforeSession}, false}, // came, went
        {true, false, 0, 3, 7000, {}, false}, // counters start again
        {true, true, 0, 3, 8000, {}, false},
        {false, false, 0, 3, 9000, {}, false}, // a session ended: the engine reports that itself
        {true, false, 0, 4, 10000, {}, false},
        {true, false, 0, 4, 19999, {}, false},
        {true, false, 0, 4, 20000, {W::kCodeSessionTimeout}, true}, // holds the link without a session
        {true, false, 0, 4, 21000, {}, false},
        {false, false, 0, 4, 22000, {}, false}, // closed on request: no second line
    };
    ServiceLinkWatch watch;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(i);
        const auto result = watch.Check({s.connected, s.established, s.dropped, s.connections}, s.atMs);
        std::vector<uint16_t> codes;
        for (const auto& w : result.warnings)
            codes.push_back(w.code);
        EXPECT_EQ(codes, s.codes);
        EXPECT_EQ(result.closeLink, s.close);
    }
}

TEST(ServiceLinkWatch, ASessionOnANewLinkAsksTheServiceAgain)
{
    struct Case {
        bool connected;
        bool established;
        uint32_t connections;
        bool reask;
    };
    const Case cases[] = {
        {true, false, 1, false},
        {true, true, 1, false}, // the first session: the stable network asks
        {true, true, 1, false}, // the same session
        {false, false, 1, false},
        {true, false, 2, false},
        {true, true, 2, true},  // a session again, on a new link
        {true, true, 2, false}, // said once
        {true, true, 4, true},  // the link went and came back between two samples
        {false, false, 4, false},
        {true, false, 5, false}, // garbage: no session on this link
        {false, false, 5, false},
        {true, true, 6, true},
    };
    ServiceLinkWatch watch;
    uint32_t now = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        now += 100;
        EXPECT_EQ(watch.Check({c.connected, c.established, 0, c.connections}, now).reask, c.reask);
    }
}

TEST_F(MainComponentTest, AnUpdateFoundMakesTheSupportTabBlinkUntilARestartWithoutOne)
{
    std::string reply = "ZVRE2 14 5 %3Cp%3ENew%3C/p%3E";
    ZTest::LocalHttpServer server;
    ASSERT_TRUE(server.Start([&](const ZTest::LocalHttpServer::Request&) {
        ZTest::LocalHttpServer::Reply r;
        r.body = reply;
        return r;
    }));
    ManagerSettings::Set(SoftwarePackage::kServerAddress, juce::String(server.Url("/Upgrader.ashx")));
    ASSERT_NO_FATAL_FAILURE(Make());
    const int support = main->GetNumTabs() - 1;
    main->GetSupportTab().GetUpgradePanel().CheckNow(true);
    EXPECT_TRUE(ZTest::PumpUntil([&] { return main->GetTabButton(support)->IsBlinking(); }));

    // The next start finds nothing: no blinking.
    main.reset();
    core->Destroy();
    core = nullptr;
    reply = "ZVRE 0 none";
    ASSERT_NO_FATAL_FAILURE(Make());
    main->GetSupportTab().GetUpgradePanel().CheckNow(true);
    ZTest::PumpMessages(100);
    EXPECT_FALSE(main->GetTabButton(support)->IsBlinking());
}

TEST_F(MainComponentTest, StoredTabIsShownAgainAndAStoredTabThatIsGoneFallsBackToSupport)
{
    SetLatestTab(99);
    ASSERT_NO_FATAL_FAILURE(Make());
    EXPECT_EQ(main->GetCurrentTab(), main->GetNumTabs() - 1);
    main.reset();
    core->Destroy();
    core = nullptr;
    SetLatestTab(0);
    ASSERT_NO_FATAL_FAILURE(Make());
    EXPECT_EQ(main->GetCurrentTab(), 0);
}

} // namespace
