// Saving over an existing snapshot file through the manager's dialogs: the overwrite question, the
// chooser it falls back to, and what ends up on disk.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "SnapshotTestSupport.h"
#include "manager/tabs/snapshot/SnapshotSaveDialogs.h"
#include "manager/widgets/BaseDialogWindow.h"

namespace {

// Reads the whole file as bytes, so each case can compare what is on disk with the encoded records
// or the old text byte for byte; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> ReadAll(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a list holding one application record with three data bytes, enough for the encoded file
// to differ from the old text and for the load test to check the name and data that come back.
SnapshotRecordList OneRecord()
{
    SnapshotRecordList list;
    auto r = std::make_unique<SnapshotRecord>();
    r->device = ZVNS::DeviceID(1, 2, 3, 4);
    r->deviceName = "Synth";
    r->kind = kSnapshotKindApplication;
    r->items.push_back({0, {1, 2, 3}});
    list.Insert(std::move(r));
    return list;
}

class SnapshotSaveDialogsTest : public SnapshotHome {
protected:
    // Writes "old content" under the temporary home and returns its path, so the save finds an
    // existing file and must ask before replacing it; each call rewrites the file, undoing
    // whatever the previous case did to it.
    std::filesystem::path Existing(const char* name)
    {
        const auto p = m_home.path() / name;
        std::ofstream(p, std::ios::binary) << "old content";
        return p;
    }
};

TEST_F(SnapshotSaveDialogsTest, AnswersToTheOverwriteQuestion)
{
    const SnapshotRecordList records = OneRecord();
    // The bytes a successful save must leave on disk; dereferencing assumes that encoding this
    // record succeeds.
    const std::vector<uint8_t> expected = *EncodeSnapshotFile(records);
    // The same eleven characters that Existing writes, spelled as bytes so they compare directly
    // with what ReadAll returns.
    const std::vector<uint8_t> old = {'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'};
    struct Case {
        const char* name;
        int answer;               // the alert's result
        bool choose;              // the chooser gives a new file (else it is cancelled)
        bool saved;
        bool oldReplaced;
    } cases[] = {
        {"yes replaces the file", 1, false, true, true},
        {"no leads to the chooser", 0, true, true, false},
        {"no, then cancel keeps everything", 0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = Existing("take.zvs");
        const auto other = m_home.path() / "other.zvs";
        // other.zvs is removed before each case, so its existence afterwards shows only whether
        // this case's chooser handed it out.
        std::filesystem::remove(other);
        int alerts = 0, choosers = 0;
        // The chooser callback counts its calls and returns other.zvs when the case chooses,
        // otherwise nullopt, as a cancelled chooser would.
        SnapshotSaveDialogs dialogs([&](const juce::String& title, const juce::File&, const juce::String& filter)
                                        -> std::optional<std::filesystem::path> {
            ++choosers;
            EXPECT_EQ(title, "Choose the file to save...");
            EXPECT_EQ(filter, "*.zvs");
            if (!c.choose)
                return std::nullopt;
            return other;
        });
        // While runner lives, each alert goes to this lambda instead of waiting for the user; its
        // return value is the answer, 1 for Yes and 0 for No as the cases use it.
        BaseDialogWindow::ScopedModalRunner runner([&](const juce::String& title, juce::Component& content) {
            ++alerts;
            EXPECT_EQ(title, "Overwrite confirmation");
            auto& alert = dynamic_cast<PopupAlert&>(content);
            EXPECT_EQ(alert.GetMessageLabel().getText(),
                      "The file \"" + juce::String(path.string()) + "\" already exists.\n Do you want to overwrite it?");
            EXPECT_EQ(alert.GetConfirmButton()->getButtonText(), "Yes");
            EXPECT_EQ(alert.GetConfirmButton()->getTooltip(), "Overwrite the file");
            EXPECT_EQ(alert.GetCancelButton()->getButtonText(), "No");
            EXPECT_EQ(alert.GetCancelButton()->getTooltip(), "Choose another file name");
            return c.answer;
        });
        EXPECT_EQ(SaveSnapshotFile(records, path, dialogs), c.saved);
        EXPECT_EQ(alerts, 1);
        // Trace: answer 1 writes to path without the chooser; answer 0 opens the chooser once, and
        // whether anything is saved then depends only on what the chooser returns.
        EXPECT_EQ(choosers, c.answer == 1 ? 0 : 1);
        EXPECT_EQ(ReadAll(path), c.oldReplaced ? expected : old);
        EXPECT_EQ(std::filesystem::exists(other), c.choose);
        if (c.choose) {
            EXPECT_EQ(ReadAll(other), expected);
        }
    }
}

TEST_F(SnapshotSaveDialogsTest, NewFileIsWrittenWithoutAQuestion)
{
    SnapshotSaveDialogs dialogs([](const juce::String&, const juce::File&, const juce::String&) {
        ADD_FAILURE() << "chooser";
        return std::optional<std::filesystem::path>();
    });
    // Both callbacks fail the test if called: a path that does not exist yet must be written with
    // no question and no chooser.
    BaseDialogWindow::ScopedModalRunner runner([](const juce::String&, juce::Component&) {
        ADD_FAILURE() << "alert";
        return 0;
    });
    const auto path = m_home.path() / "new.zvs";
    EXPECT_TRUE(SaveSnapshotFile(OneRecord(), path, dialogs));
    SnapshotRecordList back;
    // Loading the file back checks that it decodes to the same record, not only that a file
    // appeared.
    ASSERT_EQ(LoadSnapshotFile(path, back), kSnapshotLoadOk);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].deviceName, "Synth");
    EXPECT_EQ(back[0].items[0].data, (std::vector<uint8_t>{1, 2, 3}));
}

} // namespace
