// The Overview tab end to end. Two computers joined by Ethernet, each a network namespace with its
// own ZVVNM and virtual MIDI driver; on the first, ZelvorManager runs under a private Xvfb and the
// user picks the Overview tab with the real pointer. The devices of both nodes appear as items; a
// MIDI route from the first node's port 0 to the second's shows as a curve between the two
// nodes' items; the second node leaving takes its items and the curve away. The program's state
// file tells what the window shows; a screenshot is kept in the build folder. Needs root; skipped
// with the reason otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MIDINodePair.h"
#include "manager/guisupport/GuiTest.h"
#include "ManagerE2E.h"

namespace {

using namespace ZE2E;
using ZManagerE2E::BoundsOf;
using ZManagerE2E::FindLine;
using ZManagerE2E::QuietHelp;

constexpr int kWaitMs = 60000;

// The item of a device: its key is its component id.
juce::String ItemId(const ZVNS::DeviceID& d) { return "id=\"" + juce::String(d.ToString()) + "\""; }
// Any key of a node's devices, as it starts ("[0x0001,0x0002,0x4d000001,").
juce::String NodeKeyPrefix(const CMIDINode& node)
{
    const juce::String key = node.ServiceDevice().ToString();
    return key.upToLastOccurrenceOf(",", true, false);
}

class OverviewNetns : public ::testing::Test {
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
        // The automatic help pages and tips would cover the items the pointer goes for.
        ASSERT_TRUE(QuietHelp(home));
    }
    void TearDown() override
    {
        route.Close();
        manager.Kill();
        pair.Stop();
    }

    juce::String Dump() const { return state.loadFileAsString(); }
    juce::String ManagerLog() const { return juce::File(managerLog).loadFileAsString().getLastCharacters(4000); }
    bool Shows(const juce::StringArray& texts, int ms = kWaitMs)
    {
        juce::StringArray all = texts;
        all.add("showing=1");
        return WaitUntil([&] { return FindLine(Dump(), all).isNotEmpty(); }, ms, 100);
    }
    bool Gone(const juce::StringArray& texts, int ms = kWaitMs)
    {
        return WaitUntil([&] { return FindLine(Dump(), texts).isEmpty(); }, ms, 100);
    }

    ZTest::CNetnsPair net{"zvov-"};
    CMIDINodePair pair;
    CNodeProcess manager;
    CMIDIRouteClient route;
    std::string managerLog;
    juce::File state, home;
};

TEST_F(OverviewNetns, ShowsBothNodesAndTheRouteBetweenThemAndLosesTheNodeThatLeaves)
{
    const CMIDINode& a = pair.nodes[0];
    const CMIDINode& b = pair.nodes[1];
    managerLog = a.root + "/manager.log";
    const std::string why = manager.StartProgram(
        a.ns, "nodea", a.root, managerLog, ZELVOR_MANAGER_PATH, {}, false,
        {"DISPLAY=" + ZTest::DisplayName(), "HOME=" + home.getFullPathName().toStdString(),
         "ZELVOR_MANAGER_STATE_FILE=" + state.getFullPathName().toStdString()});
    ASSERT_TRUE(why.empty()) << why;
    // Connected to its node (which runs on an Ethernet adapter).
    ASSERT_TRUE(WaitUntil(
        [&] {
            const juce::String d = Dump();
            return FindLine(d, {"juce::Label", "text=\"Ethernet\"", "showing=1"}).isNotEmpty() ||
                   FindLine(d, {"juce::Label", "text=\"Local\"", "showing=1"}).isNotEmpty();
        },
        kWaitMs, 100))
        << Dump() << ManagerLog();

    const juce::String tab = FindLine(Dump(), {"text=\"Overview\"", "showing=1"});
    ASSERT_TRUE(tab.isNotEmpty()) << Dump();
    const auto c = BoundsOf(tab).getCentre();
    ASSERT_EQ(ZTest::RunXTool("xdotool mousemove " + std::to_string(c.x) + " " + std::to_string(c.y) +
                              " sleep 0.3 click 1"),
              0);
    ASSERT_TRUE(Shows({"HomeComponent "})) << Dump();

    // Both nodes' own devices, each an item of the Overview.
    EXPECT_TRUE(Shows({"HomeComponent::HomeSurfaceItem", ItemId(a.ServiceDevice())})) << Dump() << ManagerLog();
    EXPECT_TRUE(Shows({"HomeComponent::HomeSurfaceItem", ItemId(b.ServiceDevice())})) << Dump() << ManagerLog();

    // A route from the first node's port 0 to the second's: a curve from A's item to B's.
    ASSERT_EQ(route.Open(a.ns, a.tcpPort), "");
    ASSERT_EQ(route.RouteMIDI(a.MIDI2ZV(0), b.ZV2MIDI(0)), "");
    const juce::StringArray curve = {"SurfaceSpline", "id=\"" + NodeKeyPrefix(a), ">" + NodeKeyPrefix(b)};
    ASSERT_TRUE(Shows(curve)) << Dump();
    {
        const juce::String dump = Dump();
        const auto from = BoundsOf(FindLine(dump, {"HomeComponent::HomeSurfaceItem", ItemId(a.ServiceDevice())}));
        const auto to = BoundsOf(FindLine(dump, {"HomeComponent::HomeSurfaceItem", ItemId(b.ServiceDevice())}));
        const auto line = BoundsOf(FindLine(dump, curve));
        EXPECT_TRUE(line.expanded(1).contains(juce::Point<int>(from.getRight(), from.getCentreY())))
            << line.toString() << " from " << from.toString();
        EXPECT_TRUE(line.expanded(1).contains(juce::Point<int>(to.getX(), to.getCentreY())))
            << line.toString() << " to " << to.toString();
    }
    if (ZTest::HaveProgram("import")) {
        EXPECT_EQ(ZTest::RunXTool(std::string("import -window root ") + ZELVOR_SHOT_DIR + "/overview-two-nodes.png"),
                  0);
    }

    // The second node leaves: its items and the curve go; the first node's stay.
    route.Close();
    pair.nodes[1].Stop();
    EXPECT_TRUE(Gone({"HomeComponent::HomeSurfaceItem", ItemId(b.ServiceDevice())})) << Dump();
    EXPECT_TRUE(Gone({"SurfaceSpline", ">" + NodeKeyPrefix(b)})) << Dump();
    EXPECT_TRUE(Shows({"HomeComponent::HomeSurfaceItem", ItemId(a.ServiceDevice())})) << Dump();
}

} // namespace
