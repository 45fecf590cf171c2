// Debug panel and engine spy: what each engine notification logs, the table and its buttons, the
// saved file.
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "engine/core/VESKCore.h"
#include "manager/app/DebugPanel.h"
#include "manager/link/TCPIPVESKCore.h"

namespace {

// The device ID formats field by field in hex: 1 prints as 0x0001, 40 as 0x0028, 0x1234 as
// 0x00001234 and 0 as 0x0000, as the bracketed prefix in the expectations below shows.
const ZVNS::DeviceID kDevice{1, 40, 0x1234, 0};

TEST(SpyComponent, InfoTexts)
{
    // A known network code gives its name; code 9 has none, so its text is empty rather than a
    // number.
    EXPECT_EQ(SpyComponent::NetworkInfo(4), "CNT_NetworkStable");
    EXPECT_EQ(SpyComponent::NetworkInfo(9), ""); // no name
    // A declaration's text is the bracketed device ID, the notification name, then the device name
    // and "on" with the second string.
    EXPECT_EQ(SpyComponent::DeclarationInfo(0, kDevice, "Synth", "studio"),
              "[0x0001,0x0028,0x00001234,0x0000]DDNT_DeviceDeclared Synth on studio");
    EXPECT_EQ(SpyComponent::DisappearanceInfo(kDevice, 17), "[0x0001,0x0028,0x00001234,0x0000]DDR_Timeout");
    // A disappearance reason with no name (99) leaves only the bracketed ID, while 17 appends its
    // reason name.
    EXPECT_EQ(SpyComponent::DisappearanceInfo(kDevice, 99), "[0x0001,0x0028,0x00001234,0x0000]");
    EXPECT_EQ(SpyComponent::IdentityInfo(kDevice, ZVNS::DeviceID{1, 40, 0x1235, 0}),
              "[0x0001,0x0028,0x00001234,0x0000]->[0x0001,0x0028,0x00001235,0x0000]");
    const ZVNS::Endpoint source(kDevice, 3);
    EXPECT_EQ(SpyComponent::WarningInfo(&source, 0x1f, "Low battery", "12%"),
              juce::String(source.ToString()) + " 001f Low battery (12%)");
    // Without a source endpoint the warning text starts directly with the code, in lower-case hex
    // padded to four digits (0xabcd gives "abcd").
    EXPECT_EQ(SpyComponent::WarningInfo(nullptr, 0xabcd, "T", "C"), "abcd T (C)");
    // The time prints as hours, minutes, seconds and milliseconds joined by colons, the
    // milliseconds padded to three digits (42 gives 042).
    EXPECT_EQ(SpyComponent::FormatTime(juce::Time(2026, 11, 13, 7, 8, 9, 42, false)), "07:08:09:042");
}

// Each test gets a real engine core listening on a port no other test uses; TearDown destroys it
// before the settings close.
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

    // The network notification is raised between EnterLock and LeaveLock; the device and warning
    // callbacks below are called without them.
    core->EnterLock();
    core->NotifyNetwork(ZVNS::CNT_NetworkStable, ZVNS::Endpoint());
    core->NotifyNetwork(9, ZVNS::Endpoint());
    core->LeaveLock();
    core->OnDeviceDisappeared(kDevice, ZVNS::DDR_LinkClosed);
    core->OnWarningReceived(ZVNS::Endpoint(kDevice, 1), 0x22, 1, ZVNS::UTF8String("Title"),
                            ZVNS::UTF8String("Content"));

    // The table fills through the message loop, so the test pumps until all four rows appear: two
    // network items, one disappearance and one warning.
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
    // Twelve characters is the "HH:MM:SS:mmm" form checked in the InfoTexts test.
    EXPECT_EQ(items[0].timeText.length(), 12);

    // The clear button empties the table, again through the message loop.
    spy->GetClearButton().triggerClick();
    ASSERT_TRUE(ZTest::PumpUntil([&] { return spy->GetTable().getNumRows() == 0; }));
}

TEST_F(SpyWithEngine, SavingWritesOneLinePerItemAndReplacesTheFile)
{
    SpyComponent spy(core);
    const juce::File file = home.Dir().getChildFile("log.txt");
    // The file is filled first so the checks show that SaveTo replaces it rather than appending.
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
    // trimEnd removes the final line break so addLines does not produce an empty third line.
    lines.addLines(file.loadFileAsString().trimEnd());
    ASSERT_EQ(lines.size(), 2);
    // Each saved line is time, type and info joined by semicolons; the wildcard accepts any
    // twelve-character time.
    EXPECT_TRUE(lines[0].matchesWildcard("??:??:??:???;CN;CNT_Connected", false)) << lines[0];
    EXPECT_TRUE(lines[1].endsWith(";DDis;[0x0001,0x0028,0x00001234,0x0000]DDR_DeviceRemoved")) << lines[1];
}

// Records the header texts the file chooser dialog asks its look-and-feel to lay out.
class HeaderRecordingLook : public juce::LookAndFeel_V4 {
public:
    // The dialog builds its header through the look-and-feel, so this override records the title
    // and instructions and still returns the base result, keeping the layout the same.
    juce::AttributedString createFileChooserHeaderText(const juce::String& title,
                                                       const juce::String& instructions) override
    {
        titles.add(title);
        messages.add(instructions);
        return juce::LookAndFeel_V4::createFileChooserHeaderText(title, instructions);
    }
    juce::StringArray titles, messages;
};

TEST_F(SpyWithEngine, SaveOpensADialogWithItsTextsAndConfirmingWritesTheChosenFile)
{
    // With no display the test is skipped, unless the run demands a display, in which case it
    // fails.
    if (!ZTest::HasDisplay()) {
        if (ZTest::DisplayRequired())
            FAIL() << "no display";
        GTEST_SKIP() << "the save dialog is a window of its own: no display";
    }
    SpyComponent spy(core);
    spy.setSize(400, 200);
    core->EnterLock();
    core->NotifyNetwork(ZVNS::CNT_NetworkChanged, ZVNS::Endpoint());
    core->LeaveLock();
    ASSERT_TRUE(ZTest::PumpUntil([&] { return spy.GetItems().size() == 1; }));

    spy.GetSaveButton().triggerClick();
    ASSERT_TRUE(ZTest::PumpUntil([&] { return spy.GetSaveDialog() != nullptr; }));
    juce::FileChooserDialogBox& dialog = *spy.GetSaveDialog();
    juce::FileBrowserComponent& browser = *spy.GetSaveBrowser();
    EXPECT_EQ(dialog.getName(), "Save log file");
    EXPECT_TRUE(dialog.isCurrentlyModal());
    HeaderRecordingLook look;
    // A look-and-feel set and a resize make the dialog lay itself out again, which asks for the
    // header text; the last recorded entry is checked because a layout may run more than once.
    dialog.setLookAndFeel(&look);
    dialog.setSize(dialog.getWidth() + 10, dialog.getHeight() + 10);
    ASSERT_FALSE(look.messages.isEmpty());
    EXPECT_EQ(look.titles[look.titles.size() - 1], "Save log file");
    EXPECT_EQ(look.messages[look.messages.size() - 1], "Please choose where to save log file...");
    // Text files only, under the filter's own description; the name offered is "log.txt".
    EXPECT_TRUE(spy.GetSaveFilter().getDescription().startsWith("Txt files"))
        << spy.GetSaveFilter().getDescription();
    // The filter accepts a .txt file and rejects a .csv one.
    EXPECT_TRUE(browser.isFileSuitable(home.Dir().getChildFile("a.txt")));
    EXPECT_FALSE(browser.isFileSuitable(home.Dir().getChildFile("a.csv")));
    EXPECT_TRUE(browser.isSaveMode());
    EXPECT_EQ(browser.getSelectedFile(0).getFileName(), "log.txt");

    // A second click while the dialog is open opens no second one.
    spy.GetSaveButton().triggerClick();
    ZTest::PumpMessages(20);
    // The open dialog is the same object, so the click did not replace it.
    EXPECT_EQ(spy.GetSaveDialog(), &dialog);

    // Confirmed in another folder: the log is written there and the dialog goes.
    const juce::File folder = home.Dir().getChildFile("logs");
    ASSERT_TRUE(folder.createDirectory());
    // Moving the browser's root keeps the offered name, so the selection becomes log.txt inside
    // the new folder.
    browser.setRoot(folder);
    const juce::File chosen = folder.getChildFile("log.txt");
    ASSERT_EQ(browser.getSelectedFile(0), chosen);
    // The local look-and-feel is detached before the dialog is dismissed and torn down.
    dialog.setLookAndFeel(nullptr);
    // A modal result of 1 confirms the choice; the cancel case below passes 0.
    dialog.exitModalState(1);
    ASSERT_TRUE(ZTest::PumpUntil([&] { return spy.GetSaveDialog() == nullptr && chosen.existsAsFile(); }));
    EXPECT_TRUE(chosen.loadFileAsString().contains(";CN;CNT_NetworkChanged"));

    // Cancelled: nothing is written.
    ASSERT_TRUE(chosen.deleteFile());
    spy.GetSaveButton().triggerClick();
    ASSERT_TRUE(ZTest::PumpUntil([&] { return spy.GetSaveDialog() != nullptr; }));
    spy.GetSaveBrowser()->setRoot(folder);
    spy.GetSaveDialog()->exitModalState(0);
    ASSERT_TRUE(ZTest::PumpUntil([&] { return spy.GetSaveDialog() == nullptr; }));
    EXPECT_FALSE(chosen.exists());
}

} // namespace
