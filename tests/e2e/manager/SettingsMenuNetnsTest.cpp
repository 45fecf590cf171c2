// Two computers joined by Ethernet, each a network namespace with its own ZVVNM: the second node is
// set to its interface in its settings store; on the first, ZelvorManager runs under a private Xvfb
// and the user chooses the Ethernet interface from the Settings menu with the real pointer and
// keys. The node opens its Ethernet transport on it, the two nodes see each other (the manager sees
// the second node's service device) and the status bar goes from "Local" to "Ethernet". The
// program's state file tells what the window shows; a screenshot of the run is kept in the build
// folder. Needs root; skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ManagerE2E.h"
#include "protocol/os/Registry.h"
#include "support/Netns.h"

namespace {

constexpr int kWaitMs = 60000; // sanitizer builds on a loaded machine, real time throughout

using namespace ZManagerE2E;

class SettingsMenuNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZELVOR_REQUIRE_DISPLAY();
        ZELVOR_REQUIRE_PROGRAM("xdotool");
        const std::string why = NetnsSkipReason(net);
        if (!why.empty())
            GTEST_SKIP() << why;
        dir = juce::File::createTempFile("zelvor-menu-e2e");
        dir.createDirectory();
        for (const char* d : {"rootA", "rootB", "home"})
            dir.getChildFile(d).createDirectory();
        state = dir.getChildFile("state.txt");
    }
    void TearDown() override
    {
        manager.reset();
        nodeA.reset();
        nodeB.reset();
        if (dir.exists())
            dir.deleteRecursively();
    }
    juce::File Root(const char* name) const { return dir.getChildFile(name); }
    std::string RootEnv(const char* name) const { return "ZELVOR_ROOT=" + Root(name).getFullPathName().toStdString(); }

    std::unique_ptr<ZServiceTest::ProgramRunner> StartNode(const std::string& ns, const char* root)
    {
        return StartNodeIn(ns, Root(root), dir.getChildFile(juce::String(root) + ".log"), kWaitMs);
    }
    bool WaitLine(const juce::StringArray& texts, int ms = kWaitMs)
    {
        return ZServiceTest::WaitFor([&] { return FindLine(Read(state), texts).isNotEmpty(); }, ms);
    }
    // ZelvorManager on the first node, with its home and state file here.
    std::unique_ptr<ZServiceTest::ProgramRunner> StartManagerInA(const juce::File& log, const std::vector<std::string>& args)
    {
        std::vector<std::string> command = {ZELVOR_MANAGER_PATH};
        command.insert(command.end(), args.begin(), args.end());
        return StartIn(net.nsA, log,
                       {RootEnv("rootA"), "HOME=" + Root("home").getFullPathName().toStdString(),
                        "ZELVOR_MANAGER_STATE_FILE=" + state.getFullPathName().toStdString(),
                        "DISPLAY=" + ZTest::DisplayName()},
                       command);
    }
    static int Click(juce::Point<int> p) { return ClickAt(p, true); }
    // Closes the window with its close button: the program ends at once and cleanly.
    void CloseAndCheckCleanEnd(const juce::File& managerLog)
    {
        const juce::String close = FindLine(Read(state), {"name=\"close\""});
        ASSERT_TRUE(close.isNotEmpty()) << Read(state);
        EXPECT_EQ(Click(CentreOf(close)), 0);
        EXPECT_EQ(manager->Wait(kWaitMs), 0) << Read(managerLog);
        const std::string out = Read(managerLog).toStdString();
        EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
    }

    ZTest::CNetnsPair net{"zvsm"};
    juce::File dir;
    juce::File state;
    std::unique_ptr<ZServiceTest::ProgramRunner> nodeA, nodeB, manager;
};

TEST_F(SettingsMenuNetns, ChoosingTheAdapterFromTheMenuJoinsTheTwoNodes)
{
    // The second node is set to its interface in its settings store.
    ASSERT_TRUE(SetActiveEthernet(Root("rootB"), net.ifB));
    nodeB = StartNode(net.nsB, "rootB");
    nodeA = StartNode(net.nsA, "rootA");
    ASSERT_TRUE(nodeA && nodeB);
    DWORD machineB = 0;
    ASSERT_TRUE(ZServiceTest::WaitFor([&] {
        StoreOf store(Root("rootB"));
        return ZVG::RegReadDword(machineB, ZVG::kServiceRegistryKey, "MachineID") && machineB != 0;
    }, kWaitMs));
    char serviceB[64];
    std::snprintf(serviceB, sizeof serviceB, "[0x0001,0x0002,0x%08x,0x0000]", unsigned(machineB));

    const juce::File managerLog = dir.getChildFile("manager.txt");
    manager = StartManagerInA(managerLog, {"-developer"});
    ASSERT_TRUE(manager);

    // Connected to its node, no interface chosen yet: "Local", and the notice says so.
    ASSERT_TRUE(WaitLine({"juce::Label", "text=\"Local\"", "visible=1"})) << Read(state) << Read(managerLog);
    EXPECT_TRUE(WaitLine({"InfoComponent::Item", "No network interface selected", "visible=1"})) << Read(state);
    EXPECT_TRUE(FindLine(Read(state), {"row DDcl;", serviceB}).isEmpty()); // the other node is not seen

    // The Settings menu lists the node's interfaces.
    ASSERT_EQ(Click(CentreOf(FindLine(Read(state), {"PopupSettings", "name=\"Settings\""}))), 0);
    ASSERT_TRUE(WaitLine({"juce::ComboBox", "Choose the Ethernet interface", "showing=1"})) << Read(state);
    ASSERT_TRUE(WaitLine({"juce::Label", "text=\"-- none --\"", "showing=1"})) << Read(state);
    // The panel is wider than the main component beside the debug panel, which clips it: the
    // list's middle and its arrow at the right end must be in the part that shows.
    const juce::Rectangle<int> list = BoundsOf(FindLine(Read(state), {"juce::ComboBox", "Choose the Ethernet interface"}));
    const juce::Rectangle<int> main = BoundsOf(FindLine(Read(state), {"MainComponent name="}));
    ASSERT_TRUE(!list.isEmpty() && main.contains(list.getCentre()) && list.getRight() <= main.getRight())
        << list.toString() << " cut off by " << main.toString();
    EXPECT_EQ(Click(list.getCentre()), 0);
    ZTest::PumpMessages(1000); // the list's pop-up opens
    // The node's only Ethernet interface follows "-- none --".
    EXPECT_EQ(ZTest::RunXTool("xdotool key Down sleep 0.3 key Return"), 0);

    // The node opens its Ethernet transport on it: the status bar says so and the second node's
    // service device appears.
    EXPECT_TRUE(WaitLine({"juce::Label", "text=\"Ethernet\"", "visible=1"})) << Read(state);
    EXPECT_TRUE(WaitLine({"row DDcl;", serviceB})) << Read(state) << Read(managerLog);
    {
        juce::StringArray states;
        states.addTokens(Read(state).fromFirstOccurrenceOf("states: ", false, false).upToFirstOccurrenceOf("\n", false, false),
                         ",", "");
        states.trim();
        EXPECT_EQ(states[states.size() - 1], "Ethernet");
        EXPECT_TRUE(states.contains("Local"));
        EXPECT_LT(states.indexOf("Local"), states.indexOf("Ethernet"));
    }
    // The notice went, nothing was refused.
    EXPECT_TRUE(FindLine(Read(state), {"InfoComponent::Message"}).isEmpty()) << Read(state);
    if (ZTest::HaveProgram("import"))
        Screenshot("manager-settings-menu-e2e.png");

    // Closing the menu; the window closes cleanly.
    EXPECT_EQ(ZTest::RunXTool("xdotool key Escape"), 0);
    CloseAndCheckCleanEnd(managerLog);
}

// The node's only interface goes away while the Settings menu shows it: the list follows the node
// and keeps no stale entry, the status stays "Local", and the program ends cleanly.
TEST_F(SettingsMenuNetns, AnInterfaceThatGoesWhileTheMenuIsOpenLeavesTheList)
{
    nodeA = StartNode(net.nsA, "rootA");
    ASSERT_TRUE(nodeA);
    const juce::File managerLog = dir.getChildFile("manager.txt");
    manager = StartManagerInA(managerLog, {});
    ASSERT_TRUE(manager);
    ASSERT_TRUE(WaitLine({"juce::Label", "text=\"Local\"", "visible=1"})) << Read(state) << Read(managerLog);

    ASSERT_EQ(Click(CentreOf(FindLine(Read(state), {"PopupSettings", "name=\"Settings\""}))), 0);
    // "-- none --" and the node's one interface.
    ASSERT_TRUE(WaitLine({"juce::ComboBox", "showing=1", "items=\"-- none --|", "(veth)\""})) << Read(state);

    const std::string del = IpProgram() + " -n " + net.nsA + " link del " + net.ifA;
    ASSERT_EQ(std::system(del.c_str()), 0) << del;
    EXPECT_TRUE(WaitLine({"juce::ComboBox", "showing=1", "items=\"-- none --\""})) << Read(state);
    EXPECT_TRUE(FindLine(Read(state), {"juce::ComboBox", "(veth)"}).isEmpty()) << Read(state);
    EXPECT_TRUE(FindLine(Read(state), {"juce::Label", "text=\"Local\"", "visible=1"}).isNotEmpty()) << Read(state);
    EXPECT_TRUE(FindLine(Read(state), {"InfoComponent::Message"}).isEmpty()) << Read(state); // nothing was chosen

    EXPECT_EQ(ZTest::RunXTool("xdotool key Escape"), 0);
    CloseAndCheckCleanEnd(managerLog);
}

// The node works on its interface: "Ethernet". The cable comes out (the link is set down): the node
// reports the adapter not in use and the status bar says "Local"; back in: "Ethernet" again.
TEST_F(SettingsMenuNetns, TheStatusBarFollowsTheAdaptersLinkDownAndUp)
{
    ASSERT_TRUE(SetActiveEthernet(Root("rootA"), net.ifA));
    nodeA = StartNode(net.nsA, "rootA");
    ASSERT_TRUE(nodeA);
    const juce::File managerLog = dir.getChildFile("manager.txt");
    manager = StartManagerInA(managerLog, {});
    ASSERT_TRUE(manager);
    const auto stateShown = [&](const char* text) {
        return WaitLine({"juce::Label", juce::String("text=\"") + text + "\"", "visible=1"});
    };
    ASSERT_TRUE(stateShown("Ethernet")) << Read(state) << Read(managerLog);

    const auto link = [&](const char* how) {
        const std::string command = IpProgram() + " -n " + net.nsA + " link set " + net.ifA + " " + how;
        return std::system(command.c_str());
    };
    ASSERT_EQ(link("down"), 0);
    EXPECT_TRUE(stateShown("Local")) << Read(state);
    if (ZTest::HaveProgram("import"))
        Screenshot("manager-status-link-down-e2e.png");
    ASSERT_EQ(link("up"), 0);
    EXPECT_TRUE(stateShown("Ethernet")) << Read(state);

    CloseAndCheckCleanEnd(managerLog);
}

} // namespace
