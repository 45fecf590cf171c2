// Debug panel and engine spy: what each engine notification logs, the table and its buttons, the
// saved file.
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "engine/core/VESKCore.h"
#include "manager/app/DebugPanel.h"
#include "manager/link/TCPIPVESKCore.h"

namespace {

const ZVNS::DeviceID kDevice{1, 40, 0x1234, 0};

TEST(SpyComponent, InfoTexts)
{
    EXPECT_EQ(SpyComponent::NetworkInfo(4), "CNT_NetworkStable");
    EXPECT_EQ(SpyComponent::NetworkInfo(9), ""); // no name
    EXPECT_EQ(SpyComponent::DeclarationInfo(0, kDevice, "Synth", "studio"),
              "[0x0001,0x0028,0x00001234,0x0000]DDNT_DeviceDeclared Synth on studio");
    EXPECT_EQ(SpyComponent::DisappearanceInfo(kDevice, 17), "[0x0001,0x0028,0x00001234,0x0000]DDR_Timeout");
    EXPECT_EQ(SpyComponent::DisappearanceInfo(kDevice, 99), "[0x0001,0x0028,0x00001234,0x0000]");
    EXPECT_EQ(SpyComponent::IdentityInfo(kDevice, ZVNS::DeviceID{1, 40, 0x1235, 0}),
              "[0x0001,0x0028,0x00001234,0x0000]->[0x0001,0x0028,0x00001235,0x0000]");
    const ZVNS::Endpoint source(kDevice, 3);
    EXPECT_EQ(SpyComponent::WarningInfo(&source, 0x1f, "Low battery", "12%"),
              juce::String(source.ToString()) + " 001f Low battery (12%)");
    EXPECT_EQ(SpyComponent::WarningInfo(nullptr, 0xabcd, "T", "C"), "abcd T (C)");
    EXPECT_EQ(SpyComponent::FormatTime(juce::Time(2026, 11, 13, 7, 8, 9, 42, false)), "07:08:09:042");
}

class SpyWithEngine : public ZAppTest::SettingsFixture {
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        core = CTCPIPVESKCore::Create(ZAppTest::UnusedPort());
        ASSERT_NE(core, nullptr);
    }
    void TearDown() override
    {
        if (core)
            core->Destroy();
        SettingsFixture::TearDown();
    }

    CTCPIPVESKCore* core = nullptr;
};

TEST_F(SpyWithEngine, LogsEveryNotificationAndShowsItInTheTable)
{
    DebugPanelComponent panel(core);
    EXPECT_EQ(panel.getWidth(), 500);
    ASSERT_EQ(panel.GetNumTabs(), 1);
    EXPECT_EQ(panel.GetCurrentTab(), 0);
    EXPECT_EQ(panel.GetTabButton(0)->getButtonText(), "Log");
    SpyComponent* spy = panel.GetSpy();
    ASSERT_NE(spy, nullptr);
    EXPECT_EQ(spy->GetSaveButton().getTooltip(), "Save log to a txt file");
    EXPECT_EQ(spy->GetClearButton().getTooltip(), "Clear log");

    core->EnterLock();
    core->NotifyNetwork(ZVNS::CNT_NetworkStable, ZVNS::Endpoint());
    core->NotifyNetwork(9, ZVNS::Endpoint());
    core->LeaveLock();
    core->OnDeviceDisappeared(kDevice, ZVNS::DDR_LinkClosed);
    core->OnWarningReceived(ZVNS::Endpoint(kDevice, 1), 0x22, 1, ZVNS::UTF8String("Title"),
                            ZVNS::UTF8String("Content"));

    ASSERT_TRUE(ZTest::PumpUntil([&] { return spy->GetTable().getNumRows() == 4; }));
    const auto items = spy->GetItems();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].typeText, "CN");
    EXPECT_EQ(items[0].infoText, "CNT_NetworkStable");
    EXPECT_EQ(items[1].typeText, "CN");
    EXPECT_EQ(items[1].infoText, "");
    EXPECT_EQ(items[2].typeText, "DDis");
    EXPECT_EQ(items[2].infoText, "[0x0001,0x0028,0x00001234,0x0000]DDR_LinkClosed");
    EXPECT_EQ(items[3].typeText, "W");
    EXPECT_TRUE(items[3].infoText.endsWith(" 0022 Title (Content)"));
    EXPECT_EQ(items[0].timeText.length(), 12);

    spy->GetClearButton().triggerClick();
    ASSERT_TRUE(ZTest::PumpUntil([&] { return spy->GetTable().getNumRows() == 0; }));
}

TEST_F(SpyWithEngine, SavingWritesOneLinePerItemAndReplacesTheFile)
{
    SpyComponent spy(core);
    const juce::File file = home.Dir().getChildFile("log.txt");
    ASSERT_TRUE(file.replaceWithText("old content\n"));
    // An empty log leaves an empty file.
    ASSERT_TRUE(spy.SaveTo(file));
    EXPECT_TRUE(file.existsAsFile());
    EXPECT_EQ(file.getSize(), 0);

    core->EnterLock();
    core->NotifyNetwork(ZVNS::CNT_Connected, ZVNS::Endpoint());
    core->LeaveLock();
    core->OnDeviceDisappeared(kDevice, ZVNS::DDR_DeviceRemoved);
    ASSERT_TRUE(spy.SaveTo(file));
    juce::StringArray lines;
    lines.addLines(file.loadFileAsString().trimEnd());
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].matchesWildcard("??:??:??:???;CN;CNT_Connected", false)) << lines[0];
    EXPECT_TRUE(lines[1].endsWith(";DDis;[0x0001,0x0028,0x00001234,0x0000]DDR_DeviceRemoved")) << lines[1];
}

} // namespace
