// Snapshots as a user takes and recalls them in ZelvorManager, under a private Xvfb, against the
// real ZVVNM on loopback. A program joins with two devices whose few parameters are their setup
// data. With the real pointer the user takes a snapshot of the devices the network offers (the
// manager's own device with its control device, and the program's two) from the Snapshot tab into
// a file; the parameters are then changed and one device leaves; recalling the file from its item
// puts every value back on the device that is still there (read back over the network by another
// program), and the one that left is shown missing and cannot be chosen. The file is read back with
// the format's own reader. The synth's output is routed to a third device: the file holds that
// route, and the recall (a clean restore) brings back the route cleared after the take and drops
// the one made after it. The dialogs end with what they did. The program's state file tells what
// the window shows; screenshots are kept in the build folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ManagerE2E.h"
#include "SnapshotParameterDevice.h"
#include "engine/core/VESKCore.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/local/Parameter.h"
#include "engine/local/SetupData.h"
#include "engine/remote/RemoteDevice.h"
#include "engine/remote/RemoteQuery.h"
#include "manager/link/TCPIPVESKCore.h"
#include "manager/widgets/NativeWindowStack.h"
#include "manager/views/snapshot/SnapshotFile.h"

namespace {

using namespace ZManagerE2E;
using namespace ZSnapshotE2E;

constexpr int kWaitMs = 40000; // a sanitizer build on a loaded machine
constexpr uint32_t kSynthSerial = 0x5A1;
constexpr uint32_t kDrumSerial = 0x5A2;
constexpr uint32_t kSinkSerial = 0x5A3;
constexpr const char* kSnapshotTooltip = "Take a snapshot of Zelvor application settings and connections on the network.";

// Another program on the network that asks a device for its application data, as the snapshot
// dialog does: what the device holds, read back over the network.
class NetworkReader : public ZVNS::IRemoteDevice_NotificationHandler,
                      public ZVNS::IRemoteDevice_CollectSnapshotData_AsyncReturnHandler {
public:
    explicit NetworkReader(CVESKCore& core) : core(core) {}

    // Empty when the device does not answer (or is not on the network).
    std::optional<std::vector<uint8_t>> Read(const ZVNS::DeviceID& id)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ready = collected = found = ok = false;
            bytes.clear();
        }
        RemoteDevice* device = nullptr;
        {
            CVESKCoreLock lock(core);
            device = core.GetRemoteDevice(id, this);
        }
        if (!device)
            return std::nullopt;
        std::optional<std::vector<uint8_t>> result;
        if (ZServiceTest::WaitFor([&] { return Get(ready); }, kWaitMs) && Get(found)) {
            {
                CVESKCoreLock lock(core);
                device->CollectSnapshotData(this, kSnapshotKindApplication, 0, 0, CSetupData::kMaxChunk);
            }
            if (ZServiceTest::WaitFor([&] { return Get(collected); }, kWaitMs) && Get(ok)) {
                std::lock_guard<std::mutex> lock(mutex);
                result = bytes;
            }
        }
        CVESKCoreLock lock(core);
        ZVG::CTrashCanItem::Release(device);
        return result;
    }

    void OnRemoteDeviceReady(RemoteDevice*, bool success) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        found = success;
        ready = true;
    }
    void OnCollectSnapshotDataResult(ZVG::CRequestHandle, uint8_t answered, uint8_t, uint8_t, uint32_t, uint32_t,
                                     uint16_t length, bool, const uint8_t* data) override
    {
        // The few bytes of these devices come in one block.
        std::lock_guard<std::mutex> lock(mutex);
        ok = answered != 0;
        if (ok && data)
            bytes.assign(data, data + length);
        collected = true;
    }

private:
    bool Get(const bool& flag)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return flag;
    }

    CVESKCore& core;
    std::mutex mutex;
    bool ready = false, collected = false, found = false, ok = false;
    std::vector<uint8_t> bytes;
};

class SnapshotProgram : public ManagerTest {
protected:
    void TearDown() override
    {
        ManagerTest::TearDown();
        synth.reset();
        drum.reset();
        sink.reset();
        if (program)
            program->Destroy();
        if (readerCore)
            readerCore->Destroy();
    }

    juce::File QuickSaves() const
    {
        return home.getChildFile(".config").getChildFile("Zelvor Manager").getChildFile("QuickSaves");
    }
    // The check box of the selection row whose text starts with `text`: the line under the row's.
    juce::String RowCheck(const juce::String& text)
    {
        juce::StringArray lines;
        lines.addLines(Dump());
        for (int i = 0; i + 1 < lines.size(); ++i)
            if (lines[i].contains("SettingsBoxToggleButton name=\"" + text) && lines[i].contains("showing=1") &&
                lines[i + 1].contains("CheckButton"))
                return lines[i + 1];
        return {};
    }
    bool WaitRow(const juce::String& text, const juce::String& check)
    {
        return ZServiceTest::WaitFor([&] { return RowCheck(text).contains(check); }, kWaitMs);
    }
    // Clicks a button of the dialogs once it shows.
    // The one X window with this title; null when there is none, or more than one.
    static void* WindowTitled(const std::string& title)
    {
        std::string out;
        if (ZTest::RunXTool("xdotool search --name '^" + title + "$'", &out) != 0)
            return nullptr;
        std::istringstream in(out);
        unsigned long id = 0, another = 0;
        if (!(in >> id) || (in >> another))
            return nullptr;
        return reinterpret_cast<void*>(uintptr_t(id));
    }
    // The dialog titled `upper` stands above the one titled `lower` on the screen and has the
    // keyboard focus.
    static bool InFrontWithFocus(const std::string& upper, const std::string& lower)
    {
        void* top = WindowTitled(upper);
        void* below = WindowTitled(lower);
        std::string focus;
        if (!top || !below || ZTest::RunXTool("xdotool getwindowfocus", &focus) != 0)
            return false;
        return NativeWindowStack::IsAbove(top, below) && std::strtoul(focus.c_str(), nullptr, 10) == uintptr_t(top);
    }

    void Press(const juce::StringArray& texts)
    {
        ASSERT_TRUE(WaitLine(texts)) << texts.joinIntoString(" ") << "\n" << Dump() << Output();
        EXPECT_EQ(ClickAt(CentreOf(FindLine(Dump(), texts)), true), 0);
    }

    CTCPIPVESKCore* program = nullptr;
    CTCPIPVESKCore* readerCore = nullptr;
    std::unique_ptr<ParameterDevice> synth, drum, sink;
};

// The devices an output sends to.
std::vector<ZVNS::Endpoint> RoutesOf(CVESKCore& core, ::Output* output)
{
    CVESKCoreLock lock(core);
    std::vector<ZVNS::Endpoint> list;
    for (uint16_t i = 0; i < output->GetDestinationCount(); ++i) {
        ZVNS::Endpoint e = output->GetDestination(i);
        e.disabled = 0;
        list.push_back(e);
    }
    return list;
}

TEST_F(SnapshotProgram, TakenThroughTheDialogsAndRecalledOntoTheDevices)
{
    ASSERT_TRUE(QuietHelp(home));
    ZServiceTest::UseFreePort();
    StartService();
    program = CTCPIPVESKCore::Create();
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(ZServiceTest::WaitFor([&] { return program->Connect() == 0; }, kWaitMs));
    synth = std::make_unique<ParameterDevice>(*program, kSynthSerial, "E2E Synth",
                                              std::vector<const char*>{"Volume", "Cutoff", "Resonance"});
    drum = std::make_unique<ParameterDevice>(*program, kDrumSerial, "E2E Drum", std::vector<const char*>{"Tune", "Decay"});
    sink = std::make_unique<ParameterDevice>(*program, kSinkSerial, "E2E Sink", std::vector<const char*>{"Level"});
    ASSERT_TRUE(synth->device && drum->device && sink->device);
    // The synth plays into the sink.
    ::Output* out = synth->device->CreateOutput(0, ZVNS::UTF8String("Notes"), ZVNS::SectionID());
    ASSERT_NE(out, nullptr);
    const ZVNS::Endpoint route(sink->device->GetID(), 0);
    ASSERT_EQ(out->AddDestination(route), kResultOK);
    ASSERT_EQ(synth->parameters.size(), 3u);
    ASSERT_EQ(drum->parameters.size(), 2u);
    const std::vector<uint16_t> synthValues = {100, 64, 17}, drumValues = {40, 90};
    synth->Set(synthValues);
    drum->Set(drumValues);
    ASSERT_TRUE(ZServiceTest::WaitFor([&] { return program->GetConnectionState() == kConnectionEstablished; }, kWaitMs));

    readerCore = CTCPIPVESKCore::Create();
    ASSERT_NE(readerCore, nullptr);
    ASSERT_TRUE(ZServiceTest::WaitFor([&] { return readerCore->Connect() == 0; }, kWaitMs));
    ASSERT_TRUE(ZServiceTest::WaitFor([&] { return readerCore->GetConnectionState() == kConnectionEstablished; }, kWaitMs));
    NetworkReader reader(*readerCore);
    const ZVNS::DeviceID synthId = synth->device->GetID(), drumId = drum->device->GetID();
    EXPECT_EQ(reader.Read(synthId), synth->Encode());

    StartManager();
    ASSERT_TRUE(WaitLine({"juce::Label", "text=\"Local\"", "visible=1"})) << Dump() << Output();

    // The Snapshot tab and its take-snapshot button, with the real pointer.
    Click({"text=\"Snapshot\"", "visible=1"});
    ASSERT_TRUE(WaitLine({"SnapshotComponent ", "showing=1"})) << Dump();
    Press({"tooltip=\"" + juce::String(kSnapshotTooltip) + "\"", "showing=1"});

    // The choice lists the manager's own device and the program's two, all checked.
    for (const char* name : {"Manager.", "E2E Synth", "E2E Drum"})
        ASSERT_TRUE(WaitRow(name, "check=2")) << name << "\n" << Dump();
    // The question stands in front of the operation's window and takes the keys.
    EXPECT_TRUE(ZServiceTest::WaitFor([] { return InFrontWithFocus("Select what to save", "Storing Zelvor settings"); },
                                      kWaitMs));
    Screenshot("manager-snapshot-choose.png");
    Press({"PushButton", "text=\"Take snapshot\"", "showing=1"});
    // Collected and written: "Ok" takes the place of "Cancel".
    Press({"PushButton", "text=\"Ok\"", "showing=1", "tooltip=\"Back to the Zelvor Manager main window\""});
    Screenshot("manager-snapshot-taken.png");

    // The file's item shows on the tab; the file is what was collected, field by field.
    ASSERT_TRUE(WaitLine({"SnapshotFileComponent", "showing=1"})) << Dump();
    const juce::Array<juce::File> files = QuickSaves().findChildFiles(juce::File::findFiles, false, "*.zvs");
    ASSERT_EQ(files.size(), 1) << QuickSaves().getFullPathName();
    SnapshotRecordList records;
    ASSERT_EQ(LoadSnapshotFile(files[0].getFullPathName().toStdString(), records), kSnapshotLoadOk);
    std::map<std::string, const SnapshotRecord*> application;
    const SnapshotRecord* control = nullptr;
    const SnapshotRecord* synthRoutes = nullptr;
    for (size_t i = 0; i < records.size(); ++i) {
        const SnapshotRecord& r = records[i];
        if (r.kind == kSnapshotKindSystem && r.device == synth->device->GetID())
            synthRoutes = &r;
        // The network tells devices of the same product apart by their serial: "E2E Synth.5a1".
        if (r.kind == kSnapshotKindApplication)
            application[r.deviceName.substr(0, r.deviceName.find('.'))] = &r;
        if (r.kind == kSnapshotKindSystem && r.deviceName == "ZUZCtrl")
            control = &r;
    }
    // The manager's own control device gives its connections.
    ASSERT_NE(control, nullptr);
    EXPECT_FALSE(control->items.empty());
    // The synth's program answers its own data; the engine gives the synth's route.
    ASSERT_NE(synthRoutes, nullptr);
    ASSERT_EQ(synthRoutes->items.size(), 1u);
    EXPECT_EQ(synthRoutes->items[0].data.size(), CSetupData::kChunkHeadSize + CSetupData::kRecordSize);
    ASSERT_TRUE(application.count("E2E Synth") && application.count("E2E Drum"));
    for (auto* d : {synth.get(), drum.get()}) {
        const std::string name = d == synth.get() ? "E2E Synth" : "E2E Drum";
        const SnapshotRecord& r = *application[name];
        EXPECT_EQ(r.device, d->device->GetID()) << name;
        EXPECT_EQ(r.order, kOrder);
        ASSERT_EQ(r.items.size(), 1u);
        EXPECT_EQ(r.items[0].offset, 0u);
        EXPECT_EQ(r.items[0].data, d->Encode()) << name;
    }

    // The parameters change, the route is cleared and another made; the drum leaves the network.
    const std::vector<uint8_t> taken = synth->Encode();
    synth->Set({1, 2, 3});
    ASSERT_EQ(out->RemoveAllDestinations(), kResultOK);
    const ZVNS::Endpoint later(drum->device->GetID(), 0);
    ASSERT_EQ(out->AddDestination(later), kResultOK);
    ASSERT_EQ(RoutesOf(*program, out), std::vector<ZVNS::Endpoint>{later});
    ASSERT_EQ(synth->Values(), (std::vector<uint16_t>{1, 2, 3}));
    ASSERT_NE(reader.Read(synthId), taken);
    {
        CVESKCoreLock lock(*program);
        drum->device->SetSnapshotNotificationHandler(nullptr);
        program->DeleteLocalDevice(drum->device);
    }

    // Restore, from the file item's bubble.
    for (int attempt = 0; attempt < 5 && FindLine(Dump(), {"ContextualBubbleButton", "name=\"Restore\"", "showing=1"}).isEmpty();
         ++attempt) {
        Click({"SnapshotFileComponent", "showing=1"});
        WaitLine({"ContextualBubbleButton", "name=\"Restore\"", "showing=1"}, 5000);
    }
    Press({"ContextualBubbleButton", "name=\"Restore\"", "showing=1"});
    // The device that left is listed first as missing, unchecked and out of reach; the others
    // are checked.
    ASSERT_TRUE(WaitRow("[Missing] E2E Drum", "enabled=0 check=0")) << Dump();
    EXPECT_TRUE(RowCheck("E2E Synth").contains("enabled=1 check=2")) << Dump();
    EXPECT_TRUE(FindLine(Dump(), {"SettingsBoxToggleButton", "name=\"E2E Synth", "(setup data)\""}).isNotEmpty());
    EXPECT_TRUE(ZServiceTest::WaitFor([] { return InFrontWithFocus("Restore options", "Restoring Zelvor settings"); },
                                      kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // its first paint
    Screenshot("manager-snapshot-recall-choose.png");
    Press({"PushButton", "text=\"Recall snapshot\"", "showing=1"});

    // Every value is back on the device, and so is the route, alone (a clean restore).
    EXPECT_TRUE(ZServiceTest::WaitFor([&] { return synth->Values() == synthValues; }, kWaitMs))
        << synth->Values()[0] << "," << synth->Values()[1] << "," << synth->Values()[2];
    EXPECT_TRUE(ZServiceTest::WaitFor([&] { return RoutesOf(*program, out) == std::vector<ZVNS::Endpoint>{route}; },
                                      kWaitMs))
        << RoutesOf(*program, out).size();
    EXPECT_EQ(synth->Restores(), 1);
    // Read back over the network: the device gives what the file holds; the one that left gives nothing.
    EXPECT_EQ(reader.Read(synthId), application["E2E Synth"]->items[0].data);
    EXPECT_FALSE(reader.Read(drumId).has_value());
    EXPECT_TRUE(WaitNoLine({"tooltip=\"Cancel operation\"", "showing=1"})) << Dump();
    // The dialog stays with what it did: the synth restored, the drum missing.
    EXPECT_TRUE(WaitLine({"text=\"Not restored (missing): E2E Drum", "showing=1"})) << Dump();
    Screenshot("manager-snapshot-recalled.png");
    Press({"PushButton", "text=\"Ok\"", "showing=1", "tooltip=\"Back to the Zelvor Manager main window\""});
    EXPECT_TRUE(WaitNoLine({"text=\"Ok\"", "showing=1", "tooltip=\"Back to the Zelvor Manager main window\""}));

    // Rename, with the keyboard: the editor shows over the item's name, which it holds selected;
    // the file takes the typed name in its folder. The bubble that ran the restore closes only
    // once its dialogs are done: its buttons are not clicked on their way out.
    EXPECT_TRUE(WaitNoLine({"ContextualBubbleButton", "name=\"Rename\"", "showing=1"})) << Dump();
    for (int attempt = 0; attempt < 5 && FindLine(Dump(), {"ContextualBubbleButton", "name=\"Rename\"", "showing=1"}).isEmpty();
         ++attempt) {
        Click({"SnapshotFileComponent", "showing=1"});
        WaitLine({"ContextualBubbleButton", "name=\"Rename\"", "showing=1"}, 5000);
    }
    Press({"ContextualBubbleButton", "name=\"Rename\"", "showing=1"});
    const juce::String oldName = files[0].getFileNameWithoutExtension();
    ASSERT_TRUE(WaitLine({"juce::TextEditor", "text=\"" + oldName + "\"", "showing=1", "focus=1"})) << Dump();
    const juce::Rectangle<int> box = BoundsOf(FindLine(Dump(), {"juce::TextEditor", "showing=1"}));
    EXPECT_GE(box.getHeight(), 22);
    EXPECT_GE(box.getWidth(), 200);
    Screenshot("manager-snapshot-rename.png");
    EXPECT_EQ(ZTest::RunXTool("xdotool type --delay 30 'Live set'"), 0);
    EXPECT_EQ(ZTest::RunXTool("xdotool key Return"), 0);
    EXPECT_TRUE(ZServiceTest::WaitFor([&] { return QuickSaves().getChildFile("Live set.zvs").existsAsFile(); }, kWaitMs));
    EXPECT_FALSE(files[0].exists());
    EXPECT_TRUE(WaitLine({"SnapshotFileComponent", "Live set", "showing=1"})) << Dump();
    Screenshot("manager-snapshot-renamed.png");
    CloseAndExpectCleanEnd();
}

} // namespace
