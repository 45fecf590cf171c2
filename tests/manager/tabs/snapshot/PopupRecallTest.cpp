// Recalling a snapshot file between two engines on a fake network: every chosen record's blocks
// reach the device in order, a device that is not on the network is shown missing and skipped
// while the others are restored, a damaged file is refused with nothing sent, and a network that
// changes while the user chooses asks whether to start again.
#include <gtest/gtest.h>

#include <fstream>

#include "../../../engine/EngineNetworkRig.h"
#include "SnapshotTestSupport.h"
#include "engine/local/SetupData.h"
#include "manager/tabs/snapshot/PopupRecall.h"
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/Packet.h"

namespace {

// A device that takes every restored block and says where the next one goes.
class SetupDataSink : public ZVNS::IBaseLocalDevice_SnapshotNotificationHandler {
public:
    struct Block {
        uint8_t mode;
        uint32_t cookie;
        uint32_t offset;
        bool last;
        std::vector<uint8_t> data;
        bool operator==(const Block&) const = default;
    };
    bool OnCollectSnapshotData(CLocalDevice*, uint32_t, uint8_t, uint32_t, uint32_t, uint16_t) override
    {
        return false;
    }
    bool OnRestoreSnapshotData(CLocalDevice*, uint32_t taskId, uint8_t mode, uint32_t cookie, uint32_t offset,
                               uint16_t length, bool last, const uint8_t* data) override
    {
        pending.push_back(taskId);
        if (events)
            events->push_back(std::to_string(mode));
        blocks.push_back({mode, cookie, offset, last, data ? std::vector<uint8_t>(data, data + length)
                                                           : std::vector<uint8_t>()});
        return true;
    }
    void AnswerAll(CLocalDevice* device)
    {
        auto waiting = std::move(pending);
        pending.clear();
        for (uint32_t taskId : waiting)
            // The outcome shows in what the test checks next.
            (void)device->RestoreSnapshotDataReply(taskId, status, 0x100 + uint32_t(blocks.size()));
    }
    std::vector<uint32_t> pending;
    std::vector<std::string>* events = nullptr;
    std::vector<Block> blocks;
    uint8_t status = 0;
};

class PopupRecallTest : public SnapshotHome {
protected:
    void SetUp() override
    {
        synth = rig[1].core->CreateLocalDevice(40, 0x40, kIdentityPolicyResolvable, false, 0,
                                               ZVNS::UTF8String("Synth"));
        ASSERT_NE(synth, nullptr);
        synth->SetSnapshotNotificationHandler(&sink);
        for (size_t i = 0; i < rig.size(); ++i) {
            ASSERT_EQ(rig[i].core->Connect(), 0);
            rig.Pump();
        }
        rig.Advance(1000);
        path = m_home.path() / "take.zvs";
        sink.events = &events;
        // What the recalling engine asks of the device's destinations, in order with the blocks.
        rig.manager.SetObserver([this](size_t engine, const ZVG::CPacket& frame) {
            if (engine != 0)
                return;
            for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m))
                if (auto* d = dynamic_cast<ZVG::CZVMessage_SM_Remote_Destination*>(m))
                    events.push_back(d->operation == RemoteDevice::kOpClearAllDestinationsWithSubDevices ? "clear"
                                                                                                          : "other");
        });
    }
    void TearDown() override { rig.manager.SetObserver(nullptr); }

    void WriteFile(const ZVNS::DeviceID& ghost)
    {
        SnapshotRecordList list;
        auto add = [&](const ZVNS::DeviceID& id, const char* name, const char* machine, int kind,
                       std::vector<SnapshotItem> items) {
            auto r = std::make_unique<SnapshotRecord>();
            r->device = id;
            r->deviceName = name;
            r->machineName = machine;
            r->kind = kind;
            r->items = std::move(items);
            list.Insert(std::move(r));
        };
        add(synth->GetID(), "Synth", "", kSnapshotKindApplication, {{0, {1, 2, 3}}, {3, {4, 5}}});
        add(synth->GetID(), "Synth", "", kSnapshotKindSystem, {{0, {7}}});
        add(ghost, "Ghost", "nowhere", kSnapshotKindApplication, {{0, {9}}});
        ASSERT_TRUE(WriteSnapshotFile(list, path));
    }

    void Run(PopupRecall& recall)
    {
        BaseDialogWindow::ScopedModalRunner runner([&](const juce::String& title, juce::Component&) {
            if (title == PopupRecall::kSelectTitle) {
                ++selections;
                for (auto& row : recall.GetSelection().GetRows())
                    rows.push_back({row->name, row->state, row->missing});
                return 1;
            }
            EXPECT_EQ(title, "Restoring Zelvor settings");
            RunToEnd(recall);
            return 0;
        });
        recall.Start();
    }
    // The dialog's own loop: the engines and the device answer until it stops.
    void RunToEnd(PopupRecall& recall)
    {
        for (int i = 0; i < 5000 && recall.GetState() != PopupRecall::kIdle && recall.GetState() != PopupRecall::kStopped;
             ++i) {
            recall.handleUpdateNowIfNeeded();
            rig.Pump();
            sink.AnswerAll(synth);
            rig.Advance(20);
        }
        recall.handleUpdateNowIfNeeded();
    }

    // Stopped early: the log says why, and only "Ok" is left.
    static void ExpectStopped(PopupRecall& recall, const juce::StringArray& log)
    {
        EXPECT_EQ(recall.GetState(), PopupRecall::kStopped);
        EXPECT_EQ(recall.GetLog().GetLines(), log);
        EXPECT_TRUE(recall.GetOkButton().isVisible());
        EXPECT_FALSE(recall.GetCancelButton().isVisible());
    }

    struct Row {
        juce::String name;
        int state;
        bool missing;
    };
    ZTest::EngineNetworkRig rig{2};
    CLocalDevice* synth = nullptr;
    SetupDataSink sink;
    std::filesystem::path path;
    std::vector<std::string> events;
    int selections = 0;
    std::vector<Row> rows;
};

TEST_F(PopupRecallTest, PresentDeviceIsRestoredAndTheMissingOneReported)
{
    SetSnapshotRestoreMode(PopupSelectDevices::kModeFillUp);
    WriteFile({1, 0x77, 0x999, 0});
    PopupRecall recall(rig[0].core, juce::String(path.string()));
    Run(recall);
    // Done: the dialog stays with what it did until "Ok".
    EXPECT_EQ(recall.GetState(), PopupRecall::kStopped);
    EXPECT_TRUE(recall.GetOkButton().isVisible());
    EXPECT_FALSE(recall.GetCancelButton().isVisible());
    EXPECT_EQ(selections, 1);
    ASSERT_EQ(rows.size(), 2u);
    // The map is in identifier order; the missing device cannot be chosen.
    EXPECT_EQ(rows[0].name, "Synth (setup data)");
    EXPECT_EQ(rows[0].state, DeviceSelectionRow::kChecked);
    EXPECT_EQ(rows[1].name, "[Missing] Ghost on nowhere (setup data)");
    EXPECT_TRUE(rows[1].missing);
    EXPECT_EQ(rows[1].state, DeviceSelectionRow::kUnchecked);

    // Kind 1 sorts before kind 2; each block goes to the device's position it gave for it (0 for
    // the first), with the block's offset in the file as the request's context.
    const std::vector<SetupDataSink::Block> expected = {
        {1, 0, 0, true, {7}},
        {2, 0, 0, false, {1, 2, 3}},
        {2, 3, 0x102, true, {4, 5}},
    };
    EXPECT_EQ(sink.blocks, expected);
    // Filling up leaves the current connections alone.
    EXPECT_EQ(events, (std::vector<std::string>{"1", "2", "2"}));
    const juce::StringArray& log = recall.GetLog().GetLines();
    EXPECT_EQ(log[0], "Loading file...");
    for (const auto& line : log)
        EXPECT_FALSE(line.startsWith("Error restoring")) << line;
    // It ends with what it did, device by device.
    const int done = log.indexOf("Operation completed...");
    ASSERT_GE(done, 0);
    EXPECT_EQ(juce::StringArray(log.begin() + done + 1, log.size() - done - 1),
              juce::StringArray("Restored Synth", "Not restored (missing): Ghost on nowhere", "1 of 1 devices restored"));
}

// A file that holds only a device below another: the one above is listed too, by its name.
TEST_F(PopupRecallTest, TheDeviceAboveIsShownByName)
{
    const ZVNS::UTF8String subName("Voice");
    CLocalDevice* voice = synth->CreateSubDevice(1, false, 0, &subName);
    ASSERT_NE(voice, nullptr);
    rig[1].core->RedeclareLocalDevices();
    ZTest::FakeNetworkManager::DeviceEntry entry;
    ASSERT_TRUE(rig.AdvanceUntil([&] { return rig.manager.FindDevice(voice->GetID(), entry); }, 2000));
    rig.Advance(1000); // the other engine hears of it before the recall starts
    std::string synthName;
    for (const auto& e : rig.manager.GetDevices())
        if (e.device == synth->GetID())
            synthName.assign(e.name.GetData(), e.name.GetLength());
    ASSERT_FALSE(synthName.empty());
    SnapshotRecordList list;
    auto r = std::make_unique<SnapshotRecord>();
    r->device = voice->GetID();
    r->deviceName = "Voice";
    r->kind = kSnapshotKindApplication;
    r->items = {{0, {1}}};
    list.Insert(std::move(r));
    ASSERT_TRUE(WriteSnapshotFile(list, path));

    PopupRecall recall(rig[0].core, juce::String(path.string()));
    Run(recall);
    ASSERT_EQ(rows.size(), 2u);
    std::vector<juce::String> names;
    for (const Row& row : rows)
        names.push_back(row.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<juce::String>{juce::String(synthName), "Voice (setup data)"}));
}

TEST_F(PopupRecallTest, CleanRestoreClearsTheDestinationsOnceBeforeTheSystemData)
{
    SetSnapshotRestoreMode(PopupSelectDevices::kModeClean);
    WriteFile({1, 0x77, 0x999, 0});
    PopupRecall recall(rig[0].core, juce::String(path.string()));
    Run(recall);
    EXPECT_EQ(events, (std::vector<std::string>{"clear", "1", "2", "2"}));
}

TEST_F(PopupRecallTest, RejectedBlockEndsThatRecordOnly)
{
    WriteFile({1, 0x77, 0x999, 0});
    sink.status = 5;
    PopupRecall recall(rig[0].core, juce::String(path.string()));
    Run(recall);
    // Both records of the device were tried; each stopped at its first block.
    ASSERT_EQ(sink.blocks.size(), 2u);
    const juce::StringArray& log = recall.GetLog().GetLines();
    int errors = 0;
    for (const auto& line : log)
        errors += line == "Error restoring Synth" ? 1 : 0;
    EXPECT_EQ(errors, 2);
    EXPECT_TRUE(log.contains("Operation completed..."));
    EXPECT_TRUE(log.contains("Not restored: Synth"));
    EXPECT_EQ(log[log.size() - 1], "0 of 1 devices restored");
}

TEST_F(PopupRecallTest, DamagedOrForeignFileIsRefusedWithNothingSent)
{
    WriteFile({1, 0x77, 0x999, 0});
    std::vector<char> bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    struct Case {
        const char* name;
        std::vector<char> content;
    } cases[] = {
        {"truncated", std::vector<char>(bytes.begin(), bytes.end() - 3)},
        {"foreign", std::vector<char>{'P', 'K', 3, 4, 0, 0, 0, 1, 0, 0}},
        {"end offset changed", [&] {
             auto b = bytes;
             b[kSnapshotHeaderSize + 7] ^= 1;
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(c.content.data(), std::streamsize(c.content.size()));
        }
        PopupRecall recall(rig[0].core, juce::String(path.string()));
        Run(recall);
        ExpectStopped(recall, {"Loading file...", "ERROR! Impossible to load file"});
    }
    EXPECT_EQ(selections, 0);
    EXPECT_TRUE(sink.blocks.empty());
}

// "Cancel" while the dialog still waits for the devices: it stops there, with no selection box and
// nothing sent.
TEST_F(PopupRecallTest, CancelWhileWaitingForTheDevicesSendsNothing)
{
    WriteFile({1, 0x77, 0x999, 0});
    PopupRecall recall(rig[0].core, juce::String(path.string()));
    BaseDialogWindow::ScopedModalRunner runner([&](const juce::String& title, juce::Component&) {
        if (title == PopupRecall::kSelectTitle) {
            ++selections;
            return 1;
        }
        recall.handleUpdateNowIfNeeded();
        EXPECT_EQ(recall.GetState(), PopupRecall::kWaitDevices);
        recall.GetCancelButton().triggerClick();
        EXPECT_TRUE(ZTest::PumpUntil([&] { return recall.GetState() != PopupRecall::kWaitDevices; }, 2000));
        RunToEnd(recall);
        return 0;
    });
    recall.Start();
    ExpectStopped(recall, {"Loading file...", "Operation canceled..."});
    EXPECT_EQ(selections, 0);
    EXPECT_TRUE(sink.blocks.empty());
}

// The network changes while the user chooses: a device that leaves closes the box and brings the
// question, where "Restart" loads the file again and restores each record once and "Cancel" stops
// with nothing sent; one that joins then, or one the node reports as not found, changes nothing.
TEST_F(PopupRecallTest, TheNetworkChangingWhileTheUserChoosesAsksWhetherToRestart)
{
    WriteFile({1, 0x77, 0x999, 0});
    enum Event { kLeaves, kJoins, kNotFound };
    struct Case {
        const char* name;
        Event event;
        int answer; // to the question, when asked
    };
    const Case cases[] = {
        {"leaves, restart", kLeaves, BaseDialogWindow::kResultConfirm},
        {"leaves, cancel", kLeaves, BaseDialogWindow::kResultCancel},
        {"joins", kJoins, BaseDialogWindow::kResultCancel},
        {"not found", kNotFound, BaseDialogWindow::kResultCancel},
    };
    uint32_t serial = 0x60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.blocks.clear();
        PopupRecall recall(rig[0].core, juce::String(path.string()));
        int selectionsSeen = 0, alerts = 0;
        BaseDialogWindow::ScopedModalRunner runner([&](const juce::String& title, juce::Component& content) {
            if (title == "Network changed") {
                ++alerts;
                ExpectNetworkChangedQuestion(content, "Restart procedure");
                return c.answer;
            }
            if (title == PopupRecall::kSelectTitle) {
                if (++selectionsSeen > 1)
                    return int(BaseDialogWindow::kResultConfirm);
                const ZVNS::DeviceID other(1, 42, serial++, 0);
                if (c.event == kJoins)
                    AnnounceDeclared(rig.manager, 0, other);
                else
                    AnnounceGone(rig.manager, 0, other,
                                 uint16_t(c.event == kNotFound ? PopupRecall::kReasonNotFound : ZVNS::DDR_Timeout));
                rig.Pump();
                if (c.event != kLeaves) {
                    EXPECT_EQ(recall.GetState(), PopupRecall::kChoose);
                    return int(BaseDialogWindow::kResultConfirm);
                }
                EXPECT_EQ(recall.GetState(), PopupRecall::kNetworkChanged);
                recall.handleUpdateNowIfNeeded();
                return PopupSelectDevices::kResultClosed; // the question closed the box
            }
            RunToEnd(recall);
            return 0;
        });
        recall.Start();
        EXPECT_EQ(alerts, c.event == kLeaves ? 1 : 0);
        const juce::StringArray& log = recall.GetLog().GetLines();
        if (c.event == kLeaves && c.answer == BaseDialogWindow::kResultCancel) {
            EXPECT_EQ(selectionsSeen, 1);
            EXPECT_EQ(recall.GetState(), PopupRecall::kStopped);
            EXPECT_EQ(log[log.size() - 1], "Operation canceled...");
            EXPECT_TRUE(recall.GetOkButton().isVisible());
            EXPECT_TRUE(sink.blocks.empty());
            continue;
        }
        EXPECT_EQ(selectionsSeen, c.event == kLeaves ? 2 : 1);
        EXPECT_EQ(recall.GetState(), PopupRecall::kStopped);
        // After a restart the file was read again; each record of the present device went once.
        EXPECT_EQ(log[0], "Loading file...");
        EXPECT_EQ(std::count(log.begin(), log.end(), juce::String("Loading file...")), 1);
        EXPECT_TRUE(log.contains("Operation completed..."));
        ASSERT_EQ(sink.blocks.size(), 3u);
        EXPECT_EQ(sink.blocks[0].mode, 1);
        EXPECT_EQ(sink.blocks[1].data, (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_EQ(sink.blocks[2].data, (std::vector<uint8_t>{4, 5}));
    }
}

} // namespace
