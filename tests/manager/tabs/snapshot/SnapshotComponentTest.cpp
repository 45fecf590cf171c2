// The Snapshot tab on the component tree: which files of the QuickSaves folder become items, and
// what rename and delete do to the files and the list.
#include <gtest/gtest.h>

#include <fstream>

#include "SnapshotTestSupport.h"
#include "manager/tabs/snapshot/SnapshotComponent.h"
#include "manager/widgets/BaseDialogWindow.h"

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
    // Rescans and waits for the listing to settle.
    std::vector<juce::String> Titles(size_t expected)
    {
        tab->Refresh();
        std::vector<juce::String> titles;
        ZTest::PumpUntil([&] {
            titles.clear();
            for (auto* item : tab->GetFileItems())
                titles.push_back(item->GetItemName());
            return !tab->IsListing() && titles.size() == expected;
        });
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
    EXPECT_EQ(Titles(2), (std::vector<juce::String>{"a", "b"}));
    SnapshotFileComponent* a = Item("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetType(), SnapshotFileComponent::kType);
    EXPECT_EQ(a->getWidth(), SnapshotFileComponent::kWidth);
    for (int code : {12, 13, 14})
        EXPECT_TRUE(a->GetBubbleAction(code)) << code;
    // A file another program drops in shows up.
    Put("c.zvs");
    EXPECT_EQ(Titles(3), (std::vector<juce::String>{"a", "b", "c"}));
}

TEST_F(SnapshotComponentTest, RenameMovesTheFileUnlessTheNameIsTaken)
{
    Put("a.zvs");
    Put("b.zvs");
    ASSERT_EQ(Titles(2).size(), 2u);
    SnapshotFileComponent* a = Item("a");
    ASSERT_NE(a, nullptr);
    a->OnBubbleAction(SnapshotFileComponent::kActionRename);
    EXPECT_TRUE(a->GetEditor().isVisible());
    EXPECT_EQ(a->GetEditor().getText(), "a");
    a->GetEditor().setText("Live set");
    a->textEditorReturnKeyPressed(a->GetEditor());
    EXPECT_FALSE(a->GetEditor().isVisible());
    EXPECT_TRUE(folder.getChildFile("Live set.zvs").existsAsFile());
    EXPECT_FALSE(folder.getChildFile("a.zvs").exists());
    EXPECT_EQ(a->GetFile(), folder.getChildFile("Live set.zvs"));

    SnapshotFileComponent* b = Item("b");
    ASSERT_NE(b, nullptr);
    b->OnBubbleAction(SnapshotFileComponent::kActionRename);
    b->GetEditor().setText("Live set");
    b->textEditorReturnKeyPressed(b->GetEditor());
    EXPECT_TRUE(folder.getChildFile("b.zvs").existsAsFile());
    EXPECT_EQ(folder.getChildFile("Live set.zvs").loadFileAsString(), "x");
    EXPECT_EQ(b->GetFile(), folder.getChildFile("b.zvs"));

    // Escape puts the old name back.
    b->OnBubbleAction(SnapshotFileComponent::kActionRename);
    b->GetEditor().setText("zzz");
    b->textEditorEscapeKeyPressed(b->GetEditor());
    EXPECT_EQ(b->GetEditor().getText(), "b");
    EXPECT_FALSE(b->GetEditor().isVisible());
}

TEST_F(SnapshotComponentTest, DeleteAsksFirst)
{
    Put("a.zvs");
    ASSERT_EQ(Titles(1).size(), 1u);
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
        EXPECT_EQ(Titles(answer == 0 ? 1 : 0).size(), answer == 0 ? 1u : 0u);
    }
}

} // namespace
