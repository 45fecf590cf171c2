// A snapshot of two computers' connections, end to end. Two nodes joined by Ethernet, each a
// network namespace with its own ZVVNM and virtual MIDI driver; ZelvorManager runs on the first
// under a private Xvfb. The first node's "MIDI->ZV" cable of port 0 is routed to the second
// node's "ZV->MIDI" port 0, and a program on the second node has a device with parameters. With
// the real pointer the user takes a snapshot from the Snapshot tab; then the route is cleared,
// another one is made and a parameter changes; recalling the file (a clean restore) makes the
// cable carry notes to the second node's port again, drops the later route and puts the parameter
// back. The dialogs end with what they did. Screenshots are kept in the build folder. Needs root;
// skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MIDINodePair.h"
#include "ManagerE2E.h"
#include "SnapshotParameterDevice.h"
#include "engine/devices/MIDITranslator.h"
#include "engine/local/Output.h"
#include "engine/local/SetupData.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/views/snapshot/SnapshotFile.h"

namespace {

using namespace ZE2E;
using namespace ZSnapshotE2E;

constexpr int kWaitMs = 60000;
constexpr uint32_t kSynthSerial = 0x5B1;
constexpr const char* kSnapshotTooltip = "Take a snapshot of Zelvor application settings and connections on the network.";
constexpr const char* kOkTooltip = "Back to the Zelvor Manager main window";

class SnapshotNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZELVOR_REQUIRE_DISPLAY();
        ZELVOR_REQUIRE_PROGRAM("xdotool");
        const std::string skip = net.SkipReason();
        if (!skip.empty())
            GTEST_SKIP() << skip;
        const std::string why = pair.Start(net.nsA, net.ifA, net.nsB, net.ifB);
        ASSERT_TRUE(why.empty()) << why << pair.Logs();
        state = juce::File(pair.nodes[0].root).getChildFile("manager-state.txt");
        home = juce::File(pair.nodes[0].root).getChildFile("home");
        home.createDirectory();
        ASSERT_TRUE(ZManagerE2E::QuietHelp(home));
    }
    void TearDown() override
    {
        manager.Kill();
        synth.reset();
        if (program)
            program->Destroy();
        pair.Stop();
    }

    juce::String Dump() const { return state.loadFileAsString(); }
    juce::String ManagerLog() const { return juce::File(managerLog).loadFileAsString().getLastCharacters(4000); }
    juce::File QuickSaves() const
    {
        return home.getChildFile(".config").getChildFile("Zelvor Manager").getChildFile("QuickSaves");
    }
    // Waits for a showing line with the texts; empty when none comes.
    juce::String Showing(const juce::StringArray& texts, int ms = kWaitMs)
    {
        juce::StringArray all = texts;
        all.add("showing=1");
        juce::String line;
        WaitUntil(
            [&] {
                line = ZManagerE2E::FindLine(Dump(), all);
                return line.isNotEmpty();
            },
            ms, 100);
        return line;
    }
    // Clicks the showing item with the texts until a showing line with `then` comes.
    bool ClickFor(const juce::StringArray& item, const juce::StringArray& then)
    {
        juce::StringArray showingItem = item, showingThen = then;
        showingItem.add("showing=1");
        showingThen.add("showing=1");
        return ZManagerE2E::ClickUntil(
            [&] { return ZManagerE2E::OnScreenCentre(ZManagerE2E::FindLine(Dump(), showingItem)); },
            [&] { return ZManagerE2E::FindLine(Dump(), showingThen).isNotEmpty(); }, kWaitMs / 2, 3);
    }
    // Clicks the showing item with the texts until it is gone.
    bool Press(const juce::StringArray& item)
    {
        juce::StringArray showingItem = item;
        showingItem.add("showing=1");
        if (Showing(item).isEmpty())
            return false;
        return ZManagerE2E::ClickUntil(
            [&] { return ZManagerE2E::OnScreenCentre(ZManagerE2E::FindLine(Dump(), showingItem)); },
            [&] { return ZManagerE2E::FindLine(Dump(), showingItem).isEmpty(); }, kWaitMs / 2, 3);
    }
    static void Shot(const std::string& name)
    {
        if (ZTest::HaveProgram("import")) {
            EXPECT_EQ(ZTest::RunXTool(std::string("import -window root ") + ZELVOR_SHOT_DIR + "/" + name), 0);
        }
    }

    // The destinations of every output of the cable, as its node reports them.
    std::vector<int> CableRoutes()
    {
        std::vector<int> counts;
        for (uint16_t output = 0; output < CMIDITranslator::kOutputCount; ++output)
            counts.push_back(pair.router.CountDestinations(pair.nodes[0].MIDI2ZV(0), output));
        return counts;
    }

    ZTest::CNetnsPair net{"zvsn-"};
    CMIDINodePair pair;
    CNodeProcess manager;
    std::string managerLog;
    juce::File state, home;
    CTCPIPVESKCore* program = nullptr;
    std::unique_ptr<ParameterDevice> synth;
};

TEST_F(SnapshotNetns, RecallBringsBackTheCablesRouteAndTheProgramsValues)
{
    const CMIDINode& a = pair.nodes[0];
    const CMIDINode& b = pair.nodes[1];
    // The cable to the other node, carrying notes.
    std::string why = pair.Route(0, 0);
    ASSERT_TRUE(why.empty()) << why << pair.Logs();
    CMIDIPortClient in, out;
    ASSERT_TRUE(in.Connect(a.PortPath(0)) && out.Connect(b.PortPath(0)));
    why = WaitForMIDIThrough(in, out);
    ASSERT_TRUE(why.empty()) << why << pair.Logs();
    const std::vector<int> routed(CMIDITranslator::kOutputCount, 1);
    ASSERT_EQ(CableRoutes(), routed);

    // The program on the second node, its device with two parameters and an output of its own,
    // declared as its engine joins the node.
    ZTest::CNetnsPair::RunIn(b.ns, [&] { program = CTCPIPVESKCore::Create(b.tcpPort); });
    ASSERT_NE(program, nullptr);
    synth = std::make_unique<ParameterDevice>(*program, kSynthSerial, "E2E Synth",
                                              std::vector<const char*>{"Volume", "Cutoff"});
    ASSERT_NE(synth->device, nullptr);
    ASSERT_EQ(synth->parameters.size(), 2u);
    ASSERT_NE(synth->device->CreateOutput(0, ZVNS::UTF8String("Notes"), ZVNS::SectionID()), nullptr);
    ASSERT_TRUE(WaitUntil(
        [&] {
            bool connected = false;
            ZTest::CNetnsPair::RunIn(b.ns, [&] { connected = program->Connect() == 0; });
            return connected;
        },
        kWaitMs, 100));
    ASSERT_TRUE(WaitUntil(
        [&] {
            CVESKCoreLock lock(*program);
            return program->GetConnectionState() == kConnectionEstablished;
        },
        kWaitMs, 20));
    const std::vector<uint16_t> values = {100, 64};
    synth->Set(values);
    // Seen from the first node before the manager looks.
    int seen = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
            seen = pair.router.CountDestinations(synth->device->GetID(), 0);
            return seen == 0;
        },
        kWaitMs, 100))
        << seen << " " << synth->device->GetID().ToString() << "\n" << pair.Logs();

    managerLog = a.root + "/manager.log";
    why = manager.StartProgram(a.ns, "nodea", a.root, managerLog, ZELVOR_MANAGER_PATH, {}, false,
                               {"DISPLAY=" + ZTest::DisplayName(), "HOME=" + home.getFullPathName().toStdString(),
                                "ZELVOR_MANAGER_STATE_FILE=" + state.getFullPathName().toStdString()});
    ASSERT_TRUE(why.empty()) << why;

    // Take: the Snapshot tab, its button, every device chosen. A snapshot searches the network
    // through the manager's engine, so it waits for the status bar to show the engine joined.
    ASSERT_TRUE(Showing({"juce::Label", "text=\"Ethernet\""}).isNotEmpty()) << Dump() << ManagerLog();
    ASSERT_TRUE(Showing({"text=\"Snapshot\""}).isNotEmpty()) << Dump() << ManagerLog();
    ASSERT_TRUE(ClickFor({"text=\"Snapshot\""}, {"SnapshotComponent "})) << Dump();
    ASSERT_TRUE(ClickFor({"tooltip=\"" + juce::String(kSnapshotTooltip) + "\""}, {"PushButton", "text=\"Take snapshot\""}))
        << Dump() << ManagerLog();
    // The rows carry names, not identifiers.
    EXPECT_TRUE(Showing({"SettingsBoxToggleButton", "name=\"E2E Synth"}, 5000).isNotEmpty()) << Dump();
    EXPECT_TRUE(ZManagerE2E::FindLine(Dump(), {"SettingsBoxToggleButton", "name=\"[0x"}).isEmpty()) << Dump();
    Shot("snapshot-netns-choose.png");
    ASSERT_TRUE(ClickFor({"PushButton", "text=\"Take snapshot\""}, {"PushButton", "text=\"Ok\"", "tooltip=\"" + juce::String(kOkTooltip) + "\""}))
        << Dump() << ManagerLog();
    // It ends with what it saved.
    EXPECT_TRUE(Showing({"text=\"Snapshot succeeded\""}, 5000).isNotEmpty()) << Dump();
    EXPECT_TRUE(ZManagerE2E::FindLine(Dump(), {"devices saved\"", "showing=1"}).isNotEmpty()) << Dump();
    Shot("snapshot-netns-taken.png");
    ASSERT_TRUE(Press({"PushButton", "text=\"Ok\"", "tooltip=\"" + juce::String(kOkTooltip) + "\""})) << Dump();

    // The file holds the cable's route and the program's values.
    juce::Array<juce::File> files;
    ASSERT_TRUE(WaitUntil(
        [&] {
            files = QuickSaves().findChildFiles(juce::File::findFiles, false, "*.zvs");
            return files.size() == 1;
        },
        kWaitMs, 100));
    SnapshotRecordList records;
    ASSERT_EQ(LoadSnapshotFile(files[0].getFullPathName().toStdString(), records), kSnapshotLoadOk);
    const SnapshotRecord* cable = nullptr;
    const SnapshotRecord* saved = nullptr;
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].device == a.MIDI2ZV(0) && records[i].kind == kSnapshotKindSystem)
            cable = &records[i];
        if (records[i].device == synth->device->GetID() && records[i].kind == kSnapshotKindApplication)
            saved = &records[i];
    }
    ASSERT_NE(cable, nullptr) << records.size() << " records";
    ASSERT_EQ(cable->items.size(), 1u);
    EXPECT_EQ(cable->items[0].data.size(),
              CSetupData::kChunkHeadSize + CMIDITranslator::kOutputCount * CSetupData::kRecordSize);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->items[0].data, synth->Encode());

    // The route cleared (nothing goes to the other node), another made, a value changed.
    why = pair.router.ClearDestinations(a.MIDI2ZV(0));
    ASSERT_TRUE(why.empty()) << why;
    ASSERT_TRUE(WaitUntil([&] { return CableRoutes() == std::vector<int>(CMIDITranslator::kOutputCount, 0); }, kWaitMs, 100));
    why = pair.router.AddDestination(a.MIDI2ZV(0), 1, ZVNS::Endpoint(b.ZV2MIDI(1), 0));
    ASSERT_TRUE(why.empty()) << why;
    ASSERT_TRUE(WaitUntil([&] { return pair.router.CountDestinations(a.MIDI2ZV(0), 1) == 1; }, kWaitMs, 100));
    synth->Set({1, 2});

    // Recall, from the file's item.
    ASSERT_TRUE(ClickFor({"SnapshotFileComponent"}, {"ContextualBubbleButton", "name=\"Restore\""})) << Dump();
    ASSERT_TRUE(ClickFor({"ContextualBubbleButton", "name=\"Restore\""}, {"PushButton", "text=\"Recall snapshot\""}))
        << Dump() << ManagerLog();
    EXPECT_TRUE(ZManagerE2E::FindLine(Dump(), {"SettingsBoxToggleButton", "name=\"[0x"}).isEmpty()) << Dump();
    Shot("snapshot-netns-recall-choose.png");
    ASSERT_TRUE(ClickFor({"PushButton", "text=\"Recall snapshot\""}, {"PushButton", "text=\"Ok\"", "tooltip=\"" + juce::String(kOkTooltip) + "\""}))
        << Dump() << ManagerLog();
    EXPECT_TRUE(Showing({"text=\"Operation completed...\""}, 5000).isNotEmpty()) << Dump();
    EXPECT_TRUE(ZManagerE2E::FindLine(Dump(), {"devices restored\"", "showing=1"}).isNotEmpty()) << Dump();
    Shot("snapshot-netns-recalled.png");
    EXPECT_TRUE(Press({"PushButton", "text=\"Ok\"", "tooltip=\"" + juce::String(kOkTooltip) + "\""})) << Dump();

    // The values are back; the cable has its route alone again, and notes go through it.
    EXPECT_TRUE(WaitUntil([&] { return synth->Values() == values; }, kWaitMs, 100))
        << synth->Values()[0] << "," << synth->Values()[1];
    EXPECT_TRUE(WaitUntil([&] { return CableRoutes() == routed; }, kWaitMs, 100));
    why = WaitForMIDIThrough(in, out);
    ASSERT_TRUE(why.empty()) << why << pair.Logs();
    MIDIBytes notes, got;
    for (uint8_t n = 0; n < 100; ++n) {
        const MIDIBytes on = {0x90, uint8_t(0x20 + (n % 64)), 0x40};
        const MIDIBytes off = {0x80, uint8_t(0x20 + (n % 64)), 0x00};
        notes.insert(notes.end(), on.begin(), on.end());
        notes.insert(notes.end(), off.begin(), off.end());
    }
    ASSERT_TRUE(in.Write(notes));
    EXPECT_TRUE(out.ReadUntil(got, notes.size(), kWaitMs));
    EXPECT_EQ(got, notes);
}

} // namespace
