// The device selection box: its rows as shown (headings, order, missing devices), how a click on
// a row or a heading spreads up and down, and the restore mode setting.
#include <gtest/gtest.h>

#include "SnapshotTestSupport.h"
#include "manager/tabs/snapshot/PopupSelectDevices.h"

namespace {

// One toggle row copied out of the box as plain values, so expectations compare data rather than
// live components; level is the indent depth, which these tests show as 0 for a device without a
// machine, 1 under a heading and 2 for a child.
struct ShownRow {
    juce::String text;
    juce::String tooltip;
    int level;
    // Holds a CheckButton state (kOff, kOn or kPartial), compared against those constants rather
    // than the row's own kChecked and kUnchecked.
    int state;
    bool enabled;
};

// The toggles of the box as shown, top to bottom (titles and separators left out).
std::vector<ShownRow> Toggles(SettingsBox& box)
{
    std::vector<ShownRow> rows;
    // Titles and separators fail the dynamic_cast and are skipped, and the order of GetRows is
    // kept, so an index into the result matches the position on screen.
    for (auto* row : box.GetItems().GetRows())
        if (auto* t = dynamic_cast<SettingsBoxToggleButton*>(row))
            rows.push_back({t->getName(), t->getTooltip(), t->GetLevel(), t->GetCheckButton().GetState(),
                            t->GetCheckButton().isEnabled()});
    return rows;
}

// Adds nothing to SnapshotHome; the tests use its `core` and the stored restore mode as they
// stand.
class PopupSelectDevicesTest : public SnapshotHome {};

TEST_F(PopupSelectDevicesTest, UncheckingEitherApplicationShowsTheMachinePartly)
{
    // Runs the same steps twice so both orders are covered: with which = 0 Synth is unchecked
    // first, with which = 1 Drums; either way the heading must go partial, then off, then back on.
    for (int which : {0, 1}) {
        PopupSelectDevices select("Take snapshot");
        // Both devices name the machine "studio", so they share one heading; a null parent puts
        // each directly under it.
        DeviceSelectionRow* rows[2] = {
            select.AddFoundDevice(MakeDevice({1, 2, 10, 1}, "Synth", "studio"), nullptr),
            select.AddFoundDevice(MakeDevice({1, 2, 10, 2}, "Drums", "studio"), nullptr),
        };
        // -5 only shows whether Show overwrote it; the check below expects the runner's 1 to come
        // back as Show's result.
        int result = -5;
        // The runner stands in for the user: it gets the dialog title and content, and its return
        // value is what Show returns.
        BaseDialogWindow::ScopedModalRunner runner([&](const juce::String& title, juce::Component&) {
            EXPECT_EQ(title, "Select what to save");
            SettingsBox& box = *select.GetBox();
            auto shown = Toggles(box);
            // One heading plus the two devices.
            EXPECT_EQ(shown.size(), 3u);
            EXPECT_EQ(shown[0].text, "studio");
            EXPECT_EQ(shown[0].tooltip, PopupSelectDevices::kHeadingTooltip);
            EXPECT_EQ(shown[1].level, 1);
            EXPECT_EQ(shown[1].tooltip, PopupSelectDevices::kRowTooltip);
            CheckButton* heading = rows[0]->group;
            EXPECT_EQ(heading, rows[1]->group);
            // Trace: one row off gives a partial heading, both off give kOff, and both on again
            // give kOn.
            Click(rows[which]->toggle);
            EXPECT_EQ(rows[which]->state, DeviceSelectionRow::kUnchecked);
            EXPECT_EQ(heading->GetState(), CheckButton::kPartial);
            Click(rows[1 - which]->toggle);
            EXPECT_EQ(heading->GetState(), CheckButton::kOff);
            Click(rows[which]->toggle);
            Click(rows[1 - which]->toggle);
            EXPECT_EQ(heading->GetState(), CheckButton::kOn);
            return 1;
        });
        result = select.Show("Select what to save", nullptr, false);
        EXPECT_EQ(result, 1);
    }
}

TEST_F(PopupSelectDevicesTest, HeadingClickSetsTheWholeMachineAndParentsFollowTheirChildren)
{
    PopupSelectDevices select("Take snapshot");
    // Host gets two children, a and b; other is a second top-level device on the same machine, so
    // all four sit under one heading.
    DeviceSelectionRow* host = select.AddFoundDevice(MakeDevice({1, 2, 10, 1}, "Host", "studio"), nullptr);
    DeviceSelectionRow* a = select.AddFoundDevice(MakeDevice({1, 2, 10, 3}, "Plug A", "studio"), host);
    DeviceSelectionRow* b = select.AddFoundDevice(MakeDevice({1, 2, 10, 4}, "Plug B", "studio"), host);
    DeviceSelectionRow* other = select.AddFoundDevice(MakeDevice({1, 2, 10, 2}, "Drums", "studio"), nullptr);
    BaseDialogWindow::ScopedModalRunner runner([&](const juce::String&, juce::Component&) {
        auto shown = Toggles(*select.GetBox());
        // Five toggles: the heading, host, a, b and other.
        EXPECT_EQ(shown.size(), 5u);
        // Stops before indexing past the end when the count is wrong.
        if (shown.size() != 5u)
            return 0;
        // Children follow their parent one level deeper.
        EXPECT_EQ(shown[1].level, 1);
        EXPECT_EQ(shown[2].text, "Plug A");
        EXPECT_EQ(shown[2].level, 2);
        CheckButton* heading = host->group;
        if (!heading) {
            ADD_FAILURE() << "no heading";
            return 0;
        }
        EXPECT_EQ(a->group, heading);

        // Unchecking one child leaves host with one child on and one off, so host turns partly
        // checked and the heading follows as partial.
        Click(a->toggle);
        EXPECT_EQ(host->state, DeviceSelectionRow::kPartly);
        EXPECT_EQ(host->toggle->GetState(), CheckButton::kPartial);
        EXPECT_EQ(heading->GetState(), CheckButton::kPartial);
        // A partly checked heading turns everything on, then everything off.
        Click(heading);
        for (auto* r : {host, a, b, other}) {
            EXPECT_EQ(r->state, DeviceSelectionRow::kChecked) << r->name;
            EXPECT_EQ(r->toggle->GetState(), CheckButton::kOn) << r->name;
        }
        Click(heading);
        for (auto* r : {host, a, b, other})
            EXPECT_EQ(r->state, DeviceSelectionRow::kUnchecked) << r->name;
        // A parent takes its children along.
        Click(host->toggle);
        EXPECT_EQ(a->state, DeviceSelectionRow::kChecked);
        EXPECT_EQ(b->toggle->GetState(), CheckButton::kOn);
        EXPECT_EQ(heading->GetState(), CheckButton::kPartial);
        return 0;
    });
    EXPECT_EQ(select.Show("Select what to save", nullptr, false), 0);
}

TEST_F(PopupSelectDevicesTest, RecallRowsMissingFirstThenByMachine)
{
    PopupSelectDevices select("Recall snapshot");
    // Each row keeps the pointer it was given; the mapEntry check on gone shows it is stored
    // unchanged.
    int entries[5] = {};
    // The third argument chooses the " (setup data)" suffix: alpha passes false and shows plain
    // "alpha", while the others show the suffix.
    select.AddRecallDevice(MakeDevice({1, 2, 20, 0}, "zeta-root", "zeta"), "zeta", true, &entries[0]);
    DeviceSelectionRow* app = select.AddRecallDevice(MakeDevice({1, 2, 20, 5}, "Synth", "zeta", false, {1, 2, 20, 0}),
                                                     "Synth on zeta", true, &entries[1]);
    select.AddRecallDevice(MakeDevice({1, 2, 30, 0}, "alpha-root", "alpha"), "alpha", false, &entries[2]);
    // Built with the flag true, this row is shown as "[Missing]" and, having no parent id, stays
    // top-level.
    DeviceSelectionRow* gone =
        select.AddRecallDevice(MakeDevice({1, 2, 40, 3}, "Old", "zeta", true), "Old on zeta", true, &entries[3]);
    select.AddRecallDevice(MakeDevice({7, 1, 1, 0}, "Box", ""), "Box", true, &entries[4]);
    // Parents are linked only here, after every row has been added: app finds the zeta root
    // through its parent id, which leaves four top rows (both roots, gone and Box).
    select.LinkRecallRows();
    EXPECT_EQ(app->parent, select.GetRows()[0].get());
    EXPECT_EQ(gone->parent, nullptr);
    EXPECT_EQ(select.GetTopRows().size(), 4u);
    EXPECT_EQ(gone->mapEntry, &entries[3]);

    BaseDialogWindow::ScopedModalRunner runner([&](const juce::String& title, juce::Component&) {
        EXPECT_EQ(title, "Select what to restore");
        auto shown = Toggles(*select.GetBox());
        std::vector<juce::String> texts;
        for (auto& r : shown)
            texts.push_back(r.text);
        // The two mode toggles, then the missing device's heading and row, then the machines in
        // name order; the device without a machine sorts with the empty name.
        const std::vector<juce::String> expected = {
            "Clean restore", "Fill up restore", "zeta", "[Missing] Old on zeta (setup data)", "Box (setup data)",
            "alpha", "alpha", "zeta", "zeta (setup data)", "Synth on zeta (setup data)"};
        EXPECT_EQ(texts, expected);
        if (shown.size() == expected.size()) {
            // shown[3] is the missing row: off and disabled.
            EXPECT_EQ(shown[3].state, CheckButton::kOff);
            EXPECT_FALSE(shown[3].enabled);
            EXPECT_EQ(shown[4].level, 0);
            // shown[9] is app, two levels deep under the zeta heading and its root row.
            EXPECT_EQ(shown[9].level, 2);
        }
        // The missing row cannot be chosen, not even through its heading.
        EXPECT_EQ(gone->group->GetState(), CheckButton::kOff);
        // Clicking the heading of the missing row does not check the row.
        Click(gone->group);
        EXPECT_EQ(gone->state, DeviceSelectionRow::kUnchecked);
        return 1;
    });
    // The third argument true adds the two mode toggles at the top; the save tests pass false and
    // get none.
    EXPECT_EQ(select.Show("Select what to restore", nullptr, true), 1);
}

TEST_F(PopupSelectDevicesTest, RestoreModeIsStoredAtOnceAndShownNextTime)
{
    PopupSelectDevices select("Recall snapshot");
    select.AddRecallDevice(MakeDevice({1, 2, 20, 0}, "root", "m"), "m", true, nullptr);
    // Before any click the stored mode is clean.
    EXPECT_EQ(GetSnapshotRestoreMode(), PopupSelectDevices::kModeClean);
    {
        BaseDialogWindow::ScopedModalRunner runner([&](const juce::String&, juce::Component&) {
            EXPECT_EQ(select.GetCleanToggle()->GetState(), CheckButton::kOn);
            EXPECT_EQ(select.GetFillUpToggle()->GetState(), CheckButton::kOff);
            // Clicking one mode unchecks the other and writes the setting at once, even though the
            // runner then closes with 0.
            Click(select.GetFillUpToggle());
            EXPECT_EQ(select.GetCleanToggle()->GetState(), CheckButton::kOff);
            EXPECT_EQ(GetSnapshotRestoreMode(), PopupSelectDevices::kModeFillUp);
            return 0;
        });
        // The second Show on the same object reads the stored mode back into the toggles.
        select.Show("Select what to restore", nullptr, true);
    }
    {
        BaseDialogWindow::ScopedModalRunner runner([&](const juce::String&, juce::Component&) {
            EXPECT_EQ(select.GetCleanToggle()->GetState(), CheckButton::kOff);
            EXPECT_EQ(select.GetFillUpToggle()->GetState(), CheckButton::kOn);
            // Unchecking the checked mode checks the other one.
            Click(select.GetFillUpToggle());
            EXPECT_EQ(select.GetCleanToggle()->GetState(), CheckButton::kOn);
            EXPECT_EQ(GetSnapshotRestoreMode(), PopupSelectDevices::kModeClean);
            return 0;
        });
        select.Show("Select what to restore", nullptr, true);
    }
}

TEST_F(PopupSelectDevicesTest, NoRowsReturnsCancelWithoutABoxAndRowsHoldTheirDevice)
{
    PopupSelectDevices select("Take snapshot");
    bool shown = false;
    BaseDialogWindow::ScopedModalRunner runner([&](const juce::String&, juce::Component&) {
        shown = true;
        return 1;
    });
    // With no rows, Show returns 0 and never opens the box, so the runner is not called.
    EXPECT_EQ(select.Show("Select what to save", nullptr, false), 0);
    EXPECT_FALSE(shown);

    // The row keeps the proxy alive after the finder dropped its own reference.
    RemoteDevice* d;
    {
        // The proxy is created and released under the core lock.
        CVESKCoreLock lock(*core);
        d = RemoteDevice::Create(core);
        d->name = ZVNS::UTF8String("Solo");
    }
    DeviceSelectionRow* row = select.AddFoundDevice(d, nullptr);
    {
        CVESKCoreLock lock(*core);
        // The finder's own reference is released here; the row still reads the device below.
        ZVG::CTrashCanItem::Release(d);
    }
    EXPECT_EQ(row->device->CopyName(), ZVNS::UTF8String("Solo"));
    EXPECT_EQ(row->name, "Solo");
    // Clear empties the row list.
    select.Clear();
    EXPECT_TRUE(select.GetRows().empty());
}

} // namespace
