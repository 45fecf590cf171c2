// The Edit tab end to end. Two computers joined by Ethernet, each a network namespace with its
// own ZVVNM and virtual MIDI driver; on the first, ZelvorManager runs under a private Xvfb. The
// user picks the Edit tab, opens the first node's "ZUZ Manager" device and its "MIDI settings"
// input with the real pointer, and changes "Number of ports" from 4 to 8 with the keyboard: the
// node's virtual MIDI driver then serves 8 ports, and 4 again when it is changed back. Each change
// takes the node's device off the network and brings it back: the view comes back open where the
// user left it, its inputs listed once, and the change back is made without opening it again. The
// program's state file tells what the window shows; a screenshot is kept in the build folder.
// Needs root; skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "MIDINodePair.h"
#include "ManagerE2E.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/link/TCPIPVESKCore.h"
#include "service/midi/MIDIManager.h"
#include "service/ZVVNMController.h"

namespace {

using namespace ZE2E;

constexpr int kWaitMs = 60000;

// The first line holding every text, from line `from` on; -1 when none.
int FindLineIndex(const juce::StringArray& lines, const juce::StringArray& texts, int from = 0)
{
    for (int i = from; i < lines.size(); ++i) {
        bool all = true;
        for (const juce::String& t : texts)
            all = all && lines[i].contains(t);
        if (all)
            return i;
    }
    return -1;
}

juce::String FindLine(const juce::String& dump, const juce::StringArray& texts, const juce::StringArray& after = {})
{
    juce::StringArray lines;
    lines.addLines(dump);
    int from = 0;
    if (!after.isEmpty()) {
        from = FindLineIndex(lines, after);
        if (from < 0)
            return {};
    }
    const int i = FindLineIndex(lines, texts, from);
    return i < 0 ? juce::String() : lines[i];
}

juce::String Id(const std::string& id) { return "id=\"" + juce::String(id) + "\""; }

int CountPorts(const CMIDINode& node)
{
    int n = 0;
    while (std::filesystem::exists(node.PortPath(uint32_t(n))))
        ++n;
    return n;
}

// A program beside the manager on the first computer, with an engine of its own on the node's
// TCP link: it hears the node's own device leave the network and be declared again, so that the
// test knows when a settings change has taken the device away and brought it back. Its handlers
// run on engine threads under the core lock.
class DeviceWatch : public ZVNS::IVESK_NotificationHandler {
public:
    ~DeviceWatch() override { Close(); }

    // Empty on success, else why not.
    std::string Open(const std::string& ns, uint16_t port, const ZVNS::DeviceID& watched)
    {
        device = watched;
        const bool entered = ZTest::CNetnsPair::RunIn(ns, [&] {
            core = CTCPIPVESKCore::Create(port);
            if (!core)
                return;
            core->AddNotificationHandler(this);
            core->Connect();
        });
        if (!entered)
            return "cannot enter " + ns;
        if (!core)
            return "the watching program's engine did not start";
        const bool up = WaitUntil(
            [&] {
                CVESKCoreLock lock(*core);
                return core->GetConnectionState() == kConnectionEstablished;
            },
            kMIDIEngineConnectMs, 20);
        return up ? std::string() : "the watching program did not connect to the node";
    }
    void Close()
    {
        if (!core)
            return;
        {
            CVESKCoreLock lock(*core);
            core->RemoveNotificationHandler(this);
        }
        core->Destroy();
        core = nullptr;
    }
    int Departures()
    {
        CVESKCoreLock lock(*core);
        return departures;
    }
    // The device has left more than `before` times and been declared since it last left.
    bool BackAfter(int before)
    {
        CVESKCoreLock lock(*core);
        return departures > before && declaredSince;
    }

    void OnNetworkNotification(CVESKCore*, uint32_t, const ZVNS::Endpoint&) override {}
    void OnDeviceDeclaration(CVESKCore*, uint32_t, RemoteDevice* declared) override
    {
        if (declared && declared->device == device)
            declaredSince = true;
    }
    void OnDeviceDisappearance(CVESKCore*, const ZVNS::DeviceID& gone, uint32_t) override
    {
        if (gone == device) {
            ++departures;
            declaredSince = false;
        }
    }
    void OnDeviceIdentityChanged(CVESKCore*, const ZVNS::DeviceID&, const ZVNS::DeviceID&) override {}
    void OnWarning(CVESKCore*, const ZVNS::Endpoint&, uint16_t, uint16_t, const ZVNS::UTF8String&,
                   const ZVNS::UTF8String&) override
    {
    }

private:
    CTCPIPVESKCore* core = nullptr;
    ZVNS::DeviceID device;
    int departures = 0;
    bool declaredSince = false;
};

class EditNetns : public ::testing::Test {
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
        // The automatic help pages and tips stay off, as for a user who has seen them.
        ASSERT_TRUE(ZManagerE2E::QuietHelp(home));
    }
    void TearDown() override
    {
        manager.Kill();
        watch.Close();
        pair.Stop();
    }

    juce::String Dump() const { return state.loadFileAsString(); }
    juce::String ManagerLog() const { return juce::File(managerLog).loadFileAsString().getLastCharacters(4000); }
    // Waits for a showing line with the texts (after the line with `after`, when given).
    juce::String Showing(const juce::StringArray& texts, const juce::StringArray& after = {})
    {
        juce::StringArray all = texts;
        all.add("showing=1");
        juce::String line;
        WaitUntil(
            [&] {
                line = FindLine(Dump(), all, after);
                return line.isNotEmpty();
            },
            kWaitMs, 100);
        return line;
    }
    // Clicks the showing item with the texts until a showing line with `then` (after the line
    // with `after`, when given) comes. What a click opens comes from the node: a second click
    // would close it again, so it is made only after a long wait.
    bool ClickFor(const juce::StringArray& item, const juce::StringArray& then, const juce::StringArray& after = {})
    {
        juce::StringArray showingItem = item, showingThen = then;
        showingItem.add("showing=1");
        showingThen.add("showing=1");
        return ZManagerE2E::ClickUntil([&] { return ZManagerE2E::OnScreenCentre(FindLine(Dump(), showingItem)); },
                                       [&] { return FindLine(Dump(), showingThen, after).isNotEmpty(); },
                                       kWaitMs / 2, 2);
    }

    static juce::StringArray Parameter()
    {
        return {"ParamComponent", Id("param|2|" + std::to_string(ZUZ::kNumberOfPortsParameterID))};
    }
    // Whether the list comes to show the value: while the node declares its device again (it
    // does after its ports change) the device may close under the user, who opens it again.
    bool ShowsValue(const CMIDINode& node, const juce::String& value)
    {
        const juce::StringArray label = {"juce::Label", "text=\"" + value + "\"", "showing=1"};
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < until) {
            if (WaitUntil([&] { return FindLine(Dump(), label, Parameter()).isNotEmpty(); }, 3000, 100))
                return true;
            OpenNumberOfPorts(node);
        }
        return false;
    }
    // Whether the list, left alone, comes to show the value: the node drops its session and
    // declares its device again when its ports change, and the opened input comes back open.
    bool ComesBackShowing(const juce::String& value)
    {
        const juce::StringArray label = {"juce::Label", "text=\"" + value + "\"", "showing=1"};
        return WaitUntil([&] { return FindLine(Dump(), label, Parameter()).isNotEmpty(); }, kWaitMs, 100);
    }
    // The showing input items of the node's own device, by id, in one dump: each input once.
    static juce::StringArray ShowingInputs(const juce::String& dump, const CMIDINode& node)
    {
        const juce::String prefix = "id=\"" + juce::String(node.ServiceDevice().ToString()) + "|in";
        juce::StringArray lines, ids;
        lines.addLines(dump);
        for (const juce::String& line : lines) {
            if (!line.contains("InputComponent") || !line.contains("showing=1") || !line.contains(prefix))
                continue;
            ids.add(line.fromFirstOccurrenceOf(prefix, false, false).upToFirstOccurrenceOf("\"", false, false));
        }
        return ids;
    }
    // The device came back opened along the user's path, its inputs listed once.
    void ExpectInputsListedOnce(const CMIDINode& node)
    {
        const juce::String dump = Dump();
        const juce::StringArray ids = ShowingInputs(dump, node);
        juce::StringArray once = ids;
        once.removeDuplicates(false);
        EXPECT_EQ(ids.size(), once.size()) << ids.joinIntoString(",") << "\n" << dump;
        EXPECT_TRUE(ids.contains(juce::String(kZVVNMControllerMIDISettings))) << dump;
    }
    // Chooses the count next to the one shown with the keyboard: the list takes the focus with a
    // click, which opens its menu; once the menu shows it is closed again, and once the list holds
    // the focus one key moves the choice. The list is laid out again whenever the node reports its
    // value or declares its device again, which takes the focus from it: the user then clicks it
    // again. With `reopen` false the user never opens the device or its input again: they must
    // come back open by themselves after the node's earlier change.
    bool ChooseNext(const CMIDINode& node, const std::string& key, int ports, bool reopen = true)
    {
        const juce::StringArray menu = {"MenuWindow", "showing=1"};
        for (int attempt = 0; attempt < kChooseAttempts; ++attempt) {
            const juce::String list =
                reopen ? OpenNumberOfPorts(node) : Showing({"juce::ComboBox", "items=\"4|8|"}, Parameter());
            if (list.isEmpty())
                continue;
            juce::StringArray showingList = {"juce::ComboBox", "items=\"4|8|", "showing=1"};
            if (!ZManagerE2E::ClickUntil([&] { return ZManagerE2E::OnScreenCentre(FindLine(Dump(), showingList, Parameter())); },
                                         [&] { return FindLine(Dump(), menu).isNotEmpty(); }, kWaitMs / 4))
                continue;
            EXPECT_EQ(ZTest::RunXTool("xdotool key Escape"), 0);
            showingList.add("focus=1");
            if (!WaitUntil([&] { return FindLine(Dump(), menu).isEmpty() && FindLine(Dump(), showingList, Parameter()).isNotEmpty(); },
                           kWaitMs / 8, 100))
                continue;
            EXPECT_EQ(ZTest::RunXTool("xdotool key " + key), 0);
            if (WaitUntil([&] { return CountPorts(node) == ports; }, kWaitMs / kChooseAttempts, 100))
                return true;
        }
        return false;
    }
    static constexpr int kChooseAttempts = 4;
    // The list of "Number of ports" of the node's own device: the device and its MIDI settings
    // input are opened with the pointer unless the list already shows. Empty when it never does.
    juce::String OpenNumberOfPorts(const CMIDINode& node)
    {
        const juce::StringArray list = {"juce::ComboBox", "items=\"4|8|"};
        juce::StringArray showingList = list;
        showingList.add("showing=1");
        if (WaitUntil([&] { return FindLine(Dump(), showingList, Parameter()).isNotEmpty(); }, 3000, 100))
            return FindLine(Dump(), showingList, Parameter());
        const std::string device = node.ServiceDevice().ToString();
        const juce::StringArray deviceItem = {"DeviceComponent", Id(device)};
        const std::string input = device + "|in" + std::to_string(kZVVNMControllerMIDISettings);
        const juce::StringArray inputItem = {"InputComponent", Id(input)};
        juce::StringArray showingInput = inputItem;
        showingInput.add("showing=1");
        // The device stays open while its input shows: a click on it would close it.
        if (FindLine(Dump(), showingInput).isEmpty()) {
            if (Showing(deviceItem).isEmpty() || !ClickFor(deviceItem, inputItem))
                return {};
        }
        if (!ClickFor(inputItem, list, Parameter()))
            return {};
        return Showing(list, Parameter());
    }

    ZTest::CNetnsPair net{"zved-"};
    CMIDINodePair pair;
    DeviceWatch watch;
    CNodeProcess manager;
    std::string managerLog;
    juce::File state, home;
};

TEST_F(EditNetns, NumberOfPortsChangedInTheEditTabReachesTheVirtualMIDIDriver)
{
    const CMIDINode& a = pair.nodes[0];
    ASSERT_TRUE(WaitUntil([&] { return CountPorts(a) == int(kMIDIVirtualPorts); }, kWaitMs, 100)) << CountPorts(a);
    managerLog = a.root + "/manager.log";
    const std::string why = manager.StartProgram(
        a.ns, "nodea", a.root, managerLog, ZELVOR_MANAGER_PATH, {}, false,
        {"DISPLAY=" + ZTest::DisplayName(), "HOME=" + home.getFullPathName().toStdString(),
         "ZELVOR_MANAGER_STATE_FILE=" + state.getFullPathName().toStdString()});
    ASSERT_TRUE(why.empty()) << why;

    ASSERT_TRUE(Showing({"text=\"Edit\""}).isNotEmpty()) << Dump() << ManagerLog();
    ASSERT_TRUE(ClickFor({"text=\"Edit\""}, {"ParamsComponent"})) << Dump() << ManagerLog();

    // "Number of ports": a list of the counts, showing the node's 4.
    ASSERT_TRUE(OpenNumberOfPorts(a).isNotEmpty()) << Dump() << ManagerLog();
    ASSERT_TRUE(ShowsValue(a, "4")) << Dump();
    const std::string watching = watch.Open(a.ns, a.tcpPort, a.ServiceDevice());
    ASSERT_TRUE(watching.empty()) << watching;

    // One down: 8 ports at the node's driver. The node drops its session and declares its device
    // again: the list reads 8 back, still open where the user left it, the inputs listed once.
    int departures = watch.Departures();
    ASSERT_TRUE(ChooseNext(a, "Down", 8)) << CountPorts(a) << ManagerLog();
    ASSERT_TRUE(WaitUntil([&] { return watch.BackAfter(departures); }, kWaitMs, 100)) << "the device never left";
    ASSERT_TRUE(ComesBackShowing("8")) << Dump() << ManagerLog();
    ExpectInputsListedOnce(a);
    if (ZTest::HaveProgram("import")) {
        EXPECT_EQ(ZTest::RunXTool(std::string("import -window root ") + ZELVOR_SHOT_DIR + "/edit-number-of-ports.png"),
                  0);
    }

    // And back up, the device and its input never opened again by the user: 4 again.
    departures = watch.Departures();
    ASSERT_TRUE(ChooseNext(a, "Up", int(kMIDIVirtualPorts), false)) << Dump() << CountPorts(a) << ManagerLog();
    ASSERT_TRUE(WaitUntil([&] { return watch.BackAfter(departures); }, kWaitMs, 100)) << "the device never left";
    EXPECT_TRUE(ComesBackShowing("4")) << Dump() << ManagerLog();
    ExpectInputsListedOnce(a);
}

} // namespace
