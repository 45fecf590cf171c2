// Taking a snapshot between two engines on a fake network: the search of the devices that give
// setup data, the three collection passes (several blocks per kind), the file written, cancel
// during the collection, and a network that changes while the user chooses.
#include <gtest/gtest.h>

#include "../../../engine/EngineNetworkRig.h"
#include "SnapshotTestSupport.h"
#include "engine/local/SetupData.h"
#include "engine/remote/RemoteDevice.h"
#include "engine/local/Output.h"
#include "manager/tabs/snapshot/PopupRecall.h"
#include "manager/tabs/snapshot/PopupStore.h"
#include "protocol/wire/MessagesSMEnumeration.h"
#include "protocol/wire/Packet.h"

namespace {

// The device class word among the property words of a search reply.
constexpr int kFlagsWord = 1;

// Answers the engines' device searches from the fake manager's table with the words given per
// device; engine root devices are not listed.
class SearchResponder {
public:
    SearchResponder(ZTest::FakeNetworkManager& manager, std::map<ZVNS::DeviceID, uint32_t> flags)
        : m_manager(manager), m_flags(std::move(flags))
    {
        manager.SetObserver([this](size_t engine, const ZVG::CPacket& frame) {
            for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m))
                if (auto* r = dynamic_cast<ZVG::CZVMessage_SM_DeviceEnumerationRequest*>(m))
                    Answer(engine, *r);
        });
    }
    ~SearchResponder() { m_manager.SetObserver(nullptr); }

private:
    void Answer(size_t engine, const ZVG::CZVMessage_SM_DeviceEnumerationRequest& request)
    {
        const ZVG::CDeviceDescriptor& d = request.descriptor;
        const uint8_t number = request.GetNumber();
        const ZTest::FakeNetworkManager::DeviceEntry* hit = nullptr;
        const auto devices = m_manager.GetDevices();
        for (const auto& entry : devices) {
            if (!m_flags.count(entry.device))
                continue;
            if ((number == 0x10 && !hit) || (number == 0x12 && d.cursor < entry.device && !hit))
                hit = &entry;
        }
        ZVG::CPacket reply;
        if (hit) {
            ZVG::CDeviceDescriptor found = d;
            found.cursor = hit->device;
            uint32_t words[8] = {};
            words[kFlagsWord] = m_flags[hit->device];
            reply.BuildSM_DeviceEnumerationReply(ZVNS::DeviceID(), request.device, request.transactionId, found,
                                                 hit->device, hit->owner, words, hit->name,
                                                 ZVNS::UTF8String("studio"));
        } else {
            reply.BuildSM_DeviceEnumerationDoneReply(request.device, request.transactionId, 0);
        }
        m_manager.GetLink(engine).Deliver(reply);
    }

    ZTest::FakeNetworkManager& m_manager;
    std::map<ZVNS::DeviceID, uint32_t> m_flags;
};

// A device's setup data: per kind, the blocks it hands out one request after the other.
class SetupDataSource : public ZVNS::IBaseLocalDevice_SnapshotNotificationHandler {
public:
    bool OnCollectSnapshotData(CLocalDevice*, uint32_t taskId, uint8_t mode, uint32_t, uint32_t offset,
                               uint16_t) override
    {
        pending.push_back({taskId, mode, offset});
        return true;
    }
    bool OnRestoreSnapshotData(CLocalDevice*, uint32_t, uint8_t, uint32_t, uint32_t, uint16_t, bool,
                               const uint8_t*) override
    {
        return false;
    }
    // Answers what is waiting: the block that starts at the asked offset, and where the next
    // one starts.
    void AnswerAll(CLocalDevice* device)
    {
        auto waiting = std::move(pending);
        pending.clear();
        for (const auto& p : waiting) {
            asked.push_back({p.mode, p.offset});
            if (p.offset >= failFrom) {
                // Gives up: the prepared answer, no data.
                (void)device->CompleteSnapshotTask(p.taskId);
                continue;
            }
            const auto& data = blocks[p.mode];
            size_t at = 0, start = 0;
            while (at < data.size() && start < p.offset)
                start += data[at++].size();
            const std::vector<uint8_t> none;
            const std::vector<uint8_t>& block = at < data.size() ? data[at] : none;
            // The outcome shows in what the test checks next.
            (void)device->CollectSnapshotDataReply(p.taskId, order, p.offset + uint32_t(block.size()),
                                                   uint16_t(block.size()), at + 1 >= data.size(), block.data());
        }
    }
    struct Pending {
        uint32_t taskId;
        uint8_t mode;
        uint32_t offset;
    };
    std::vector<Pending> pending;
    std::vector<std::pair<uint8_t, uint32_t>> asked;
    std::map<uint8_t, std::vector<std::vector<uint8_t>>> blocks;
    uint8_t order = 5;
    uint32_t failFrom = 0xFFFFFFFF; // the blocks from this offset on are refused
};

class PopupStoreTest : public SnapshotHome {
protected:
    void SetUp() override
    {
        synth = rig[1].core->CreateLocalDevice(40, 0x40, kIdentityPolicyResolvable, false, 0,
                                               ZVNS::UTF8String("Synth"));
        ASSERT_NE(synth, nullptr);
        synth->SetSnapshotNotificationHandler(&source);
        for (size_t i = 0; i < rig.size(); ++i) {
            ASSERT_EQ(rig[i].core->Connect(), 0);
            rig.Pump();
        }
        rig.Advance(1000);
        folder = juce::String(m_home.path().string()) + "/QuickSaves";
    }

    // Runs the dialog: the engines and the device answer while it waits; `onCollect` may step in
    // when the first collect request arrives.
    void Run(PopupStore& store, int selectResult, std::function<void()> onCollect = {})
    {
        BaseDialogWindow::ScopedModalRunner runner([&](const juce::String& title, juce::Component&) {
            if (title == PopupStore::kSelectTitle) {
                ++selections;
                for (auto& row : store.GetSelection().GetRows())
                    chosen.push_back(row->name);
                return selectResult;
            }
            EXPECT_EQ(title, "Storing Zelvor settings");
            RunToEnd(store, std::move(onCollect));
            return 0;
        });
        store.Start();
    }
    // The dialog's own loop: the engines and the device answer until it is done.
    void RunToEnd(PopupStore& store, std::function<void()> onCollect = {})
    {
        for (int i = 0; i < 400 && store.GetState() != PopupStore::kIdle; ++i) {
            store.handleUpdateNowIfNeeded();
            rig.Pump();
            if (!source.pending.empty() && onCollect) {
                onCollect();
                onCollect = {};
                continue;
            }
            source.AnswerAll(synth);
            rig.Advance(10);
        }
        store.handleUpdateNowIfNeeded();
    }

    ZTest::EngineNetworkRig rig{2};
    CLocalDevice* synth = nullptr;
    SetupDataSource source;
    juce::String folder;
    int selections = 0;
    std::vector<juce::String> chosen;
};

TEST_F(PopupStoreTest, CollectsEveryKindInBlocksAndWritesOneRecordPerKind)
{
    SearchResponder responder(rig.manager, {{synth->GetID(), SnapshotDeviceClass::kSupportSnapshot |
                                                                 SnapshotDeviceClass::kSupportInternalSnapshot}});
    source.blocks[2] = {{1, 2, 3}, {4, 5}, {6}};
    source.blocks[3] = {{9, 9}};
    source.blocks[1] = {{7, 7, 7, 7}};
    PopupStore store(rig[0].core, folder);
    Run(store, 1);
    // The name the network knows the device by.
    std::string name;
    for (const auto& entry : rig.manager.GetDevices())
        if (entry.device == synth->GetID())
            name.assign(entry.name.GetData(), entry.name.GetLength());
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(selections, 1);
    EXPECT_EQ(chosen, (std::vector<juce::String>{juce::String(name)}));
    // The next block is asked for where the last one ended.
    const std::vector<std::pair<uint8_t, uint32_t>> asked = {{2, 0}, {2, 3}, {2, 5}, {3, 0}, {1, 0}};
    EXPECT_EQ(source.asked, asked);

    const juce::StringArray& log = store.GetLog().GetLines();
    EXPECT_EQ(log[0], "Enumerating root devices...");
    EXPECT_TRUE(log.contains("Collecting application data..."));
    EXPECT_TRUE(log.contains("Collecting additional application data..."));
    EXPECT_TRUE(log.contains("Collecting system data and connections..."));
    EXPECT_TRUE(log.contains(juce::String("1/1:") + name + " on studio"));
    // It ends with what it saved.
    ASSERT_GE(log.size(), 3);
    EXPECT_EQ(log[log.size() - 3], juce::String("Saved ") + name + " on studio");
    EXPECT_EQ(log[log.size() - 2], "1 of 1 devices saved");
    EXPECT_EQ(log[log.size() - 1], "Snapshot succeeded");
    EXPECT_TRUE(store.GetOkButton().isVisible());
    EXPECT_FALSE(store.GetCancelButton().isVisible());

    const juce::File file = store.GetWrittenFile();
    ASSERT_TRUE(file.existsAsFile());
    EXPECT_TRUE(file.getFileName().matchesWildcard("ZV????????_??????.zvs", false)) << file.getFileName();
    SnapshotRecordList back;
    ASSERT_EQ(LoadSnapshotFile(file.getFullPathName().toStdString(), back), kSnapshotLoadOk);
    ASSERT_EQ(back.size(), 3u);
    const int kinds[3] = {1, 2, 3};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i].kind, kinds[i]);
        EXPECT_EQ(back[i].device, synth->GetID());
        EXPECT_EQ(back[i].deviceName, name);
        EXPECT_EQ(back[i].machineName, "studio");
        EXPECT_EQ(back[i].order, 5);
    }
    ASSERT_EQ(back[1].items.size(), 3u);
    EXPECT_EQ(back[1].items[0].offset, 0u);
    EXPECT_EQ(back[1].items[1].offset, 3u);
    EXPECT_EQ(back[1].items[1].data, (std::vector<uint8_t>{4, 5}));
    EXPECT_EQ(back[1].items[2].offset, 5u);
    EXPECT_EQ(back[0].items[0].data, (std::vector<uint8_t>{7, 7, 7, 7}));
}

TEST_F(PopupStoreTest, ADeviceCutOffInItsDataIsReportedAndKeepsNoPart)
{
    SearchResponder responder(rig.manager, {{synth->GetID(), SnapshotDeviceClass::kSupportSnapshot}});
    source.blocks[2] = {{1, 2, 3}, {4, 5}, {6}};
    source.blocks[3] = {{9, 9}};
    source.failFrom = 3; // the second block of kind 2 never comes
    PopupStore store(rig[0].core, folder);
    Run(store, 1);
    const juce::StringArray& log = store.GetLog().GetLines();
    ASSERT_GE(log.size(), 3);
    EXPECT_TRUE(log[log.size() - 3].startsWith("ERROR! ")) << log.joinIntoString("\n");
    EXPECT_TRUE(log[log.size() - 3].endsWith(": data incomplete, only part saved")) << log[log.size() - 3];
    EXPECT_EQ(log[log.size() - 2], "1 of 1 devices saved");
    EXPECT_EQ(log[log.size() - 1], "Snapshot succeeded");
    // Only the whole kind is in the file.
    SnapshotRecordList back;
    ASSERT_EQ(LoadSnapshotFile(store.GetWrittenFile().getFullPathName().toStdString(), back), kSnapshotLoadOk);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].kind, kSnapshotKindAdditional);
}

// The routing of a device's outputs, which the engine gives in blocks of its own, goes into the
// file and back onto the device: a cleared route returns and, with a clean restore, one made
// after the take is gone. The device's program has a handler for its own data only.
TEST_F(PopupStoreTest, TakenRoutingComesBackOnRecall)
{
    struct OwnDataOnly : ZVNS::IBaseLocalDevice_SnapshotNotificationHandler {
        bool OnCollectSnapshotData(CLocalDevice*, uint32_t, uint8_t, uint32_t, uint32_t, uint16_t) override
        {
            return false;
        }
        bool OnRestoreSnapshotData(CLocalDevice*, uint32_t, uint8_t, uint32_t, uint32_t, uint16_t, bool,
                                   const uint8_t*) override
        {
            return false;
        }
    } handler;
    CLocalDevice* router = rig[1].core->CreateLocalDevice(40, 0x41, kIdentityPolicyResolvable, false, 0,
                                                          ZVNS::UTF8String("Router"));
    ASSERT_NE(router, nullptr);
    router->SetSnapshotNotificationHandler(&handler);
    rig[1].core->RedeclareLocalDevices();
    rig.Advance(500);
    // 2 x 30 destinations: more than one block of 1024 bytes.
    Output* outputs[2] = {};
    for (auto*& output : outputs) {
        output = router->CreateOutput(0, ZVNS::UTF8String("out"), ZVNS::SectionID());
        ASSERT_NE(output, nullptr);
    }
    for (uint16_t i = 0; i < 60; ++i)
        ASSERT_EQ(outputs[i / 30]->AddDestination(ZVNS::Endpoint(ZVNS::DeviceID(2, 50, 1000u + i, 0), 3)), kResultOK);
    auto routes = [&](Output* output) {
        std::vector<ZVNS::DeviceID> list;
        for (uint16_t i = 0; i < output->GetDestinationCount(); ++i)
            list.push_back(output->GetDestination(i).device);
        return list;
    };
    const auto taken0 = routes(outputs[0]), taken1 = routes(outputs[1]);

    SearchResponder responder(rig.manager, {{router->GetID(), SnapshotDeviceClass::kSupportInternalSnapshot}});
    juce::File file;
    {
        PopupStore store(rig[0].core, folder);
        Run(store, 1);
        file = store.GetWrittenFile();
    }
    SnapshotRecordList back;
    ASSERT_EQ(LoadSnapshotFile(file.getFullPathName().toStdString(), back), kSnapshotLoadOk);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].kind, kSnapshotKindSystem);
    EXPECT_EQ(back[0].device, router->GetID());
    ASSERT_EQ(back[0].items.size(), 2u);
    EXPECT_EQ(back[0].items[0].offset, 0u);
    EXPECT_EQ(back[0].items[1].offset, back[0].items[0].data.size());

    // One route cleared, another made.
    ASSERT_EQ(outputs[0]->RemoveAllDestinations(), kResultOK);
    ASSERT_EQ(outputs[1]->AddDestination(ZVNS::Endpoint(ZVNS::DeviceID(2, 50, 7777, 0), 3)), kResultOK);
    SetSnapshotRestoreMode(PopupSelectDevices::kModeClean);
    PopupRecall recall(rig[0].core, file.getFullPathName());
    BaseDialogWindow::ScopedModalRunner runner([&](const juce::String& title, juce::Component&) {
        if (title == PopupRecall::kSelectTitle)
            return 1;
        for (int i = 0; i < 2000 && recall.GetState() != PopupRecall::kStopped; ++i) {
            recall.handleUpdateNowIfNeeded();
            rig.Advance(10);
        }
        return 0;
    });
    recall.Start();
    EXPECT_EQ(routes(outputs[0]), taken0);
    EXPECT_EQ(routes(outputs[1]), taken1);
    const juce::StringArray& log = recall.GetLog().GetLines();
    EXPECT_TRUE(log.contains(juce::String("Restored ") + juce::String(back[0].GetDisplayText()))) << log.joinIntoString("\n");
    EXPECT_EQ(log[log.size() - 1], "1 of 1 devices restored");
    router->SetSnapshotNotificationHandler(nullptr);
}

TEST_F(PopupStoreTest, CancelDuringCollectionWritesNothing)
{
    SearchResponder responder(rig.manager, {{synth->GetID(), SnapshotDeviceClass::kSupportSnapshot}});
    source.blocks[2] = {{1, 2, 3}};
    PopupStore store(rig[0].core, folder);
    Run(store, 1, [&] { store.GetCancelButton().triggerClick(); ZTest::PumpMessages(50); });
    EXPECT_EQ(store.GetState(), PopupStore::kIdle);
    EXPECT_TRUE(store.GetWrittenFile().getFullPathName().isEmpty());
    EXPECT_FALSE(juce::File(folder).exists() && juce::File(folder).getNumberOfChildFiles(juce::File::findFiles) > 0);
    EXPECT_FALSE(store.GetLog().GetLines().contains("Snapshot succeeded"));
}

TEST_F(PopupStoreTest, AFolderThatCannotBeWrittenIsReported)
{
    SearchResponder responder(rig.manager, {{synth->GetID(), SnapshotDeviceClass::kSupportSnapshot}});
    source.blocks[2] = {{1, 2, 3}};
    // A plain file where the folder should be: nothing can be created below it.
    juce::File(folder).replaceWithText("not a folder");
    PopupStore store(rig[0].core, folder);
    Run(store, 1);
    const juce::StringArray& log = store.GetLog().GetLines();
    EXPECT_EQ(log[log.size() - 1], "ERROR! Impossible to save file...");
    EXPECT_TRUE(store.GetWrittenFile().getFullPathName().isEmpty());
    EXPECT_EQ(juce::File(folder).loadFileAsString(), "not a folder");
    EXPECT_TRUE(store.GetOkButton().isVisible());
}

TEST_F(PopupStoreTest, NoDeviceFoundEndsWithoutSelectionOrFile)
{
    SearchResponder responder(rig.manager, {});
    PopupStore store(rig[0].core, folder);
    Run(store, 1);
    EXPECT_EQ(selections, 0);
    EXPECT_TRUE(store.GetWrittenFile().getFullPathName().isEmpty());
    EXPECT_EQ(store.GetState(), PopupStore::kIdle);
}

// The network changes while the user chooses: a device that joins closes the box and brings the
// question, where "Restart" searches afresh and takes the snapshot once and "Cancel" ends without
// a file; a device the node reports as not found changes nothing.
TEST_F(PopupStoreTest, TheNetworkChangingWhileTheUserChoosesAsksWhetherToRestart)
{
    SearchResponder responder(rig.manager, {{synth->GetID(), SnapshotDeviceClass::kSupportSnapshot}});
    source.blocks[2] = {{1, 2, 3}};
    struct Case {
        const char* name;
        bool joins;           // else it is reported not found
        int answer;           // to the question, when asked
        bool written;
    };
    const Case cases[] = {
        {"joins, restart", true, BaseDialogWindow::kResultConfirm, true},
        {"joins, cancel", true, BaseDialogWindow::kResultCancel, false},
        {"not found", false, BaseDialogWindow::kResultCancel, true},
    };
    uint32_t serial = 0x50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const juce::String sub = folder + "/" + juce::String(c.name).removeCharacters(" ,");
        PopupStore store(rig[0].core, sub);
        int selectionsSeen = 0, alerts = 0;
        BaseDialogWindow::ScopedModalRunner runner([&](const juce::String& title, juce::Component& content) {
            if (title == "Network changed") {
                ++alerts;
                ExpectNetworkChangedQuestion(content, "Restart settings collect procedure");
                return c.answer;
            }
            if (title == PopupStore::kSelectTitle) {
                if (++selectionsSeen > 1)
                    return int(BaseDialogWindow::kResultConfirm);
                // The notice comes while the box is up; the dialog asks from the box's loop.
                const ZVNS::DeviceID other(1, 41, serial++, 0);
                if (c.joins)
                    AnnounceDeclared(rig.manager, 0, other);
                else
                    AnnounceGone(rig.manager, 0, other, uint16_t(PopupStore::kReasonNotFound));
                rig.Pump();
                if (!c.joins)
                    return int(BaseDialogWindow::kResultConfirm);
                EXPECT_EQ(store.GetState(), PopupStore::kNetworkChanged);
                store.handleUpdateNowIfNeeded();
                return PopupSelectDevices::kResultClosed; // the question closed the box
            }
            RunToEnd(store);
            return 0;
        });
        store.Start();
        EXPECT_EQ(alerts, c.joins ? 1 : 0);
        EXPECT_EQ(store.GetState(), PopupStore::kIdle);
        const juce::StringArray& log = store.GetLog().GetLines();
        const auto searches = std::count(log.begin(), log.end(), juce::String("Enumerating root devices..."));
        const bool restarted = c.joins && c.answer == BaseDialogWindow::kResultConfirm;
        EXPECT_EQ(selectionsSeen, restarted ? 2 : 1);
        EXPECT_EQ(searches, restarted ? 2 : 1);
        if (c.written) {
            EXPECT_EQ(log[log.size() - 1], "Snapshot succeeded");
            // One record: what a first run had found was dropped before the second searched.
            SnapshotRecordList back;
            ASSERT_EQ(LoadSnapshotFile(store.GetWrittenFile().getFullPathName().toStdString(), back), kSnapshotLoadOk);
            ASSERT_EQ(back.size(), 1u);
            EXPECT_EQ(back[0].device, synth->GetID());
            EXPECT_EQ(back[0].items.size(), 1u);
        } else {
            EXPECT_TRUE(store.GetWrittenFile().getFullPathName().isEmpty());
            EXPECT_FALSE(juce::File(sub).exists() && juce::File(sub).getNumberOfChildFiles(juce::File::findFiles) > 0);
        }
    }
}

} // namespace
