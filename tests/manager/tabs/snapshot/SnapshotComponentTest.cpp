// The Snapshot tab on the component tree: which files of the QuickSaves folder become items, what
// rename and delete do to the files and the list, the tab's device on the network and its help page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../../../engine/EngineNetworkRig.h"
#include "SnapshotTestSupport.h"
#include "manager/shell/HelpProvider.h"
#include "manager/tabs/snapshot/SnapshotComponent.h"
#include "manager/widgets/BaseDialogWindow.h"
#include "manager/widgets/CHelpEngine.h"

namespace {

class SnapshotComponentTest : public SnapshotHome {
protected:
    void SetUp() override
    {
        folder = SnapshotComponent::GetQuickSavesFolder();
        tab = std::make_unique<SnapshotComponent>(core, false);
        tab->setSize(1000, 700);
        tab->Initialise();
        ASSERT_TRUE(folder.isDirectory());
    }
    void TearDown() override { tab.reset(); }

    void Put(const char* name) { folder.getChildFile(name).replaceWithText("x"); }
    // Rescans, waits until the scan's result is on the surface and gives the items' names.
    std::vector<juce::String> Titles()
    {
        tab->Refresh();
        EXPECT_TRUE(ZTest::PumpUntil([&] { return !tab->IsListing(); }));
        std::vector<juce::String> titles;
        for (auto* item : tab->GetFileItems())
            titles.push_back(item->GetItemName());
        std::sort(titles.begin(), titles.end());
        return titles;
    }
    SnapshotFileComponent* Item(const juce::String& title)
    {
        for (auto* item : tab->GetFileItems())
            if (item->GetItemName() == title)
                return item;
        return nullptr;
    }

    juce::File folder;
    std::unique_ptr<SnapshotComponent> tab;
};

TEST_F(SnapshotComponentTest, OnlySnapshotFilesAreListed)
{
    Put("a.zvs");
    Put("b.zvs");
    Put("notes.txt");
    EXPECT_EQ(Titles(), (std::vector<juce::String>{"a", "b"}));
    SnapshotFileComponent* a = Item("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetType(), SnapshotFileComponent::kType);
    EXPECT_EQ(a->getWidth(), SnapshotFileComponent::kWidth);
    for (int code : {12, 13, 14})
        EXPECT_TRUE(a->GetBubbleAction(code)) << code;
    // A file another program drops in shows up.
    Put("c.zvs");
    EXPECT_EQ(Titles(), (std::vector<juce::String>{"a", "b", "c"}));
}

TEST_F(SnapshotComponentTest, RenameMovesTheFileInItsFolderAndTheListFollows)
{
    folder.getChildFile("a.zvs").replaceWithText("the snapshot");
    Put("b.zvs");
    ASSERT_EQ(Titles().size(), 2u);
    SnapshotFileComponent* a = Item("a");
    ASSERT_NE(a, nullptr);
    a->OnBubbleAction(SnapshotFileComponent::kActionRename);
    // The editor shows over the item's name, the name in it.
    juce::TextEditor& editor = a->GetEditor();
    EXPECT_TRUE(editor.isVisible());
    EXPECT_EQ(editor.getText(), "a");
    EXPECT_GE(editor.getHeight(), SnapshotFileComponent::kEditorHeight);
    EXPECT_GE(editor.getWidth(), SnapshotFileComponent::kWidth / 2);
    EXPECT_TRUE(a->getLocalBounds().contains(editor.getBounds()));
    EXPECT_EQ(a->getIndexOfChildComponent(&editor), a->getNumChildComponents() - 1) << "under another child";

    editor.setText("Live set");
    a->textEditorReturnKeyPressed(editor);
    EXPECT_FALSE(editor.isVisible());
    EXPECT_EQ(folder.getChildFile("Live set.zvs").loadFileAsString(), "the snapshot");
    EXPECT_FALSE(folder.getChildFile("a.zvs").exists());
    EXPECT_EQ(a->GetFile(), folder.getChildFile("Live set.zvs"));
    EXPECT_EQ(a->GetItemName(), "Live set");
    // The list is the folder's: the new name once, the old one gone.
    EXPECT_EQ(Titles(), (std::vector<juce::String>{"Live set", "b"}));

    // Escape puts the old name back.
    SnapshotFileComponent* b = Item("b");
    ASSERT_NE(b, nullptr);
    b->OnBubbleAction(SnapshotFileComponent::kActionRename);
    b->GetEditor().setText("zzz");
    b->textEditorEscapeKeyPressed(b->GetEditor());
    EXPECT_EQ(b->GetEditor().getText(), "b");
    EXPECT_FALSE(b->GetEditor().isVisible());
    EXPECT_TRUE(folder.getChildFile("b.zvs").existsAsFile());
}

TEST_F(SnapshotComponentTest, ARefusedOrFailedRenameSaysWhyAndKeepsTheFile)
{
    folder.getChildFile("a.zvs").replaceWithText("the snapshot");
    Put("b.zvs");
    ASSERT_EQ(Titles().size(), 2u);
    struct Case {
        const char* name;
        juce::String typed;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"empty", "", "empty"},
        {"blank", "   ", "empty"},
        {"separator", "x/y", "\"/\""},
        {"absolute", "/tmp/x", "\"/\""},
        {"backslash", "x\\y", "\"\\\""},
        {"parent", "../x", "\"/\""},
        {"dots", "..", "\"..\""},
        {"hidden", ".x", "start with"},
        {"home", "~x", "start with"},
        {"taken", "b", "already exists"},
        {"too long for the file system", juce::String::repeatedString("n", 300), "could not be renamed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshotFileComponent* item = Item("a");
        ASSERT_NE(item, nullptr);
        juce::String shown;
        int alerts = 0;
        BaseDialogWindow::ScopedModalRunner runner([&](const juce::String& title, juce::Component& content) {
            EXPECT_EQ(title, SnapshotFileComponent::kRenameAlertTitle);
            shown = dynamic_cast<PopupAlert&>(content).GetMessageLabel().getText();
            ++alerts;
            return 0;
        });
        item->OnBubbleAction(SnapshotFileComponent::kActionRename);
        item->GetEditor().setText(c.typed);
        item->textEditorReturnKeyPressed(item->GetEditor());
        EXPECT_EQ(alerts, 1);
        EXPECT_TRUE(shown.contains(c.says)) << shown;
        EXPECT_TRUE(shown.contains("keeps the name \"a\"")) << shown;
        EXPECT_FALSE(item->GetEditor().isVisible());
        EXPECT_EQ(item->GetItemName(), "a");
        EXPECT_EQ(item->GetFile(), folder.getChildFile("a.zvs"));
        // The file is whole where it was, the other untouched, nothing new beside them.
        EXPECT_EQ(folder.getChildFile("a.zvs").loadFileAsString(), "the snapshot");
        EXPECT_EQ(folder.getChildFile("b.zvs").loadFileAsString(), "x");
        const std::filesystem::path dir(folder.getFullPathName().toStdString());
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);
        EXPECT_EQ(Titles(), (std::vector<juce::String>{"a", "b"}));
    }
    EXPECT_FALSE(folder.getParentDirectory().getChildFile("x.zvs").exists());
}

// A rescan ends while the user renames a file (the list is refreshed after a take or a recall):
// the item, its editor and what was typed stay, and Return still renames the file.
TEST_F(SnapshotComponentTest, ARenameInProgressSurvivesARescan)
{
    Put("a.zvs");
    Put("b.zvs");
    ASSERT_EQ(Titles().size(), 2u);
    juce::Component::SafePointer<SnapshotFileComponent> a(Item("a"));
    ASSERT_NE(a.getComponent(), nullptr);
    a->OnBubbleAction(SnapshotFileComponent::kActionRename);
    a->GetEditor().setText("Live");

    // The change that ends a scan, heard in the middle of the rename, and then a whole rescan
    // that also finds a new file.
    tab->changeListenerCallback(nullptr);
    ASSERT_NE(a.getComponent(), nullptr) << "the item was rebuilt under the rename";
    Put("c.zvs");
    tab->Refresh();
    ASSERT_TRUE(ZTest::PumpUntil([&] { return !tab->IsListing(); }));
    ASSERT_NE(a.getComponent(), nullptr) << "the item was rebuilt under the rename";
    EXPECT_EQ(tab->GetFileItems().size(), 3u);
    EXPECT_NE(Item("c"), nullptr);
    EXPECT_TRUE(a->GetEditor().isVisible());
    EXPECT_EQ(a->GetEditor().getText(), "Live");

    a->textEditorReturnKeyPressed(a->GetEditor());
    EXPECT_TRUE(folder.getChildFile("Live.zvs").existsAsFile());
    EXPECT_FALSE(folder.getChildFile("a.zvs").exists());
    EXPECT_EQ(Titles(), (std::vector<juce::String>{"Live", "b", "c"}));
}

// Rescans and changes heard while the thread scans never put a partial or torn list on the
// surface: once the listing has settled, every file has one item and no file two.
TEST_F(SnapshotComponentTest, TheItemsFollowTheFolderOnceTheScanHasEnded)
{
    for (const char* name : {"a.zvs", "b.zvs", "c.zvs", "d.zvs"})
        Put(name);
    ASSERT_EQ(Titles().size(), 4u);
    const std::vector<juce::String> all{"a", "b", "c", "d"};
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        tab->Refresh();
        // Whatever the thread has found so far, the surface still shows the last whole list.
        tab->changeListenerCallback(nullptr);
        std::vector<juce::String> titles;
        for (auto* item : tab->GetFileItems())
            titles.push_back(item->GetItemName());
        std::sort(titles.begin(), titles.end());
        EXPECT_EQ(titles, all);
        ASSERT_TRUE(ZTest::PumpUntil([&] { return !tab->IsListing(); }));
        titles.clear();
        for (auto* item : tab->GetFileItems())
            titles.push_back(item->GetItemName());
        std::sort(titles.begin(), titles.end());
        EXPECT_EQ(titles, all);
    }
    // A file removed by another program goes once the scan that misses it has ended.
    folder.getChildFile("b.zvs").deleteFile();
    EXPECT_EQ(Titles(), (std::vector<juce::String>{"a", "c", "d"}));
}

TEST_F(SnapshotComponentTest, DeleteAsksFirst)
{
    Put("a.zvs");
    ASSERT_EQ(Titles().size(), 1u);
    for (int answer : {0, 1}) {
        SnapshotFileComponent* a = Item("a");
        ASSERT_NE(a, nullptr);
        BaseDialogWindow::ScopedModalRunner runner([&](const juce::String& title, juce::Component& content) {
            EXPECT_EQ(title, "Delete file a");
            auto& alert = dynamic_cast<PopupAlert&>(content);
            EXPECT_EQ(alert.GetMessageLabel().getText(), "Are you sure?");
            EXPECT_EQ(alert.GetConfirmButton()->getTooltip(), "Confirm file deletion");
            EXPECT_EQ(alert.GetCancelButton()->getTooltip(), "Cancel file deletion");
            return answer;
        });
        a->OnBubbleAction(SnapshotFileComponent::kActionDelete);
        EXPECT_EQ(folder.getChildFile("a.zvs").exists(), answer == 0);
        EXPECT_EQ(Titles().size(), answer == 0 ? 1u : 0u);
    }
}

TEST_F(SnapshotComponentTest, TheHelpButtonOpensTheTabsOwnPage)
{
    CHelpProvider provider;
    CHelpEngine::GetInstance().Init(tab.get(), &provider);
    SideButtonBarComponent& bar = tab->GetSideBar();
    bar.GetHelpButton().triggerClick();
    ZTest::PumpUntil([&] { return bar.IsExpanded(); });
    EXPECT_TRUE(bar.IsExpanded());
    EXPECT_EQ(bar.GetHelp().GetTitle(), "Snapshot");
    // The page itself, not the stand-in the engine shows for a key it does not know.
    EXPECT_TRUE(CHelpEngine::GetInstance().GetPage(SnapshotComponent::kHelpPageId).second.joinIntoString(" ").contains(
        "Fill up restore"));
    CHelpEngine::GetInstance().Init(nullptr, nullptr);
}

// The tab's "Snapshot" device below the manager's own device, as the rest of the network sees it.
// The main component sets its tabs up before the engine connects.
class SnapshotDeviceTest : public SnapshotHome {
protected:
    void Connect()
    {
        for (size_t i = 0; i < rig.size(); ++i) {
            ASSERT_EQ(rig[i].core->Connect(), 0);
            rig.Pump();
        }
        rig.Advance(1000);
    }
    // The devices the network lists with the sub-index under engine 0's root device.
    std::vector<ZTest::FakeNetworkManager::DeviceEntry> Declared(uint16_t subIndex)
    {
        const ZVNS::DeviceID root = rig[0].core->GetRootDeviceID();
        std::vector<ZTest::FakeNetworkManager::DeviceEntry> found;
        for (const auto& entry : rig.manager.GetDevices())
            if (entry.device.serial == root.serial && entry.device.minor == root.minor &&
                entry.device.subIndex == subIndex)
                found.push_back(entry);
        return found;
    }

    ZTest::EngineNetworkRig rig{2};
};

TEST_F(SnapshotDeviceTest, SetUpDeclaresOneSnapshotDeviceBelowTheManagersDevice)
{
    auto tab = std::make_unique<SnapshotComponent>(rig[0].core, false);
    EXPECT_EQ(tab->GetSnapshotDevice(), nullptr);
    tab->Initialise();
    CLocalDevice* device = tab->GetSnapshotDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_NO_FATAL_FAILURE(Connect());
    {
        CVESKCoreLock lock(*rig[0].core);
        EXPECT_EQ(device->GetID().subIndex, SnapshotComponent::kSubDeviceClass);
        EXPECT_EQ(device->GetID().serial, rig[0].core->GetRootDeviceID().serial);
        EXPECT_EQ(std::string(device->GetName().GetData(), device->GetName().GetLength()), "Snapshot");
    }
    auto declared = Declared(0x1005);
    ASSERT_EQ(declared.size(), 1u);
    EXPECT_EQ(std::string(declared[0].name.GetData(), declared[0].name.GetLength()), "Snapshot");
    EXPECT_EQ(declared[0].engine, 0u);
    EXPECT_EQ(declared[0].owner, rig[0].core->GetRootDeviceID());

    // Set up again after a tear-down: still the one device.
    tab->Reset();
    tab->Initialise();
    EXPECT_EQ(tab->GetSnapshotDevice(), device);
    rig[0].core->RedeclareLocalDevices();
    rig.Pump();
    rig.Advance(1000);
    EXPECT_EQ(Declared(0x1005).size(), 1u);
    tab.reset();
}

} // namespace
