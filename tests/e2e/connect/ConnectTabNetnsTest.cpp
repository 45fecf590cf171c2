// The Connect tab end to end. Two computers joined by Ethernet, each a network namespace with its
// own ZVVNM and virtual MIDI driver (four virtual ports); on the first, ZelvorManager runs under a
// private Xvfb. With the real pointer the user opens the first node's device, the device of its
// virtual port 0 (what a program writes to port 0 enters the network there), its channel 1
// output, adds a destination from the output's bubble, opens the second node's device and its
// port-0 device in the search results, and picks their channel 1 input. Notes a program writes
// to port 0 on the first node then come out of port 0 on the second, in order, once. Deleting the
// destination from its bubble stops them. The second node leaving takes its items away. The
// program's state file tells what the window shows; screenshots are kept in the build folder.
// Needs root; skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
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
constexpr int kDeliveryMs = 20000;
constexpr int kSilenceMs = 2000;
constexpr int kWindowWidth = 1270;
constexpr int kWindowHeight = 1000;
// Output 2 of a "MIDI->ZV" device carries channel 1; input 1 of a "ZV->MIDI" device plays it.
constexpr uint16_t kChannel1Output = 2;
constexpr uint16_t kChannel1Input = 1;

struct Line {
    juce::String text;
    juce::Rectangle<int> bounds;
};

std::vector<Line> FindLines(const juce::String& dump, const juce::StringArray& texts)
{
    std::vector<Line> found;
    juce::StringArray lines;
    lines.addLines(dump);
    for (const juce::String& line : lines) {
        bool all = true;
        for (const juce::String& t : texts)
            all = all && line.contains(t);
        if (all)
            found.push_back({line, BoundsOf(line)});
    }
    return found;
}

juce::String Id(const ZVNS::DeviceID& d) { return "id=\"" + juce::String(d.ToString()); }

class ConnectTabNetns : public ::testing::Test {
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
        manager.Kill();
        pair.Stop();
    }

    juce::String Dump() const { return state.loadFileAsString(); }
    juce::String ManagerLog() const { return juce::File(managerLog).loadFileAsString().getLastCharacters(4000); }

    std::string StartManager()
    {
        managerLog = pair.nodes[0].root + "/manager.log";
        return manager.StartProgram(pair.nodes[0].ns, "nodea", pair.nodes[0].root, managerLog, ZELVOR_MANAGER_PATH, {},
                                    false,
                                    {"DISPLAY=" + ZTest::DisplayName(), "HOME=" + home.getFullPathName().toStdString(),
                                     "ZELVOR_MANAGER_STATE_FILE=" + state.getFullPathName().toStdString()});
    }

    // The showing lines with all the texts, once there are any; the rightmost first.
    std::vector<Line> WaitLines(const juce::StringArray& texts, int ms = kWaitMs)
    {
        std::vector<Line> found;
        juce::StringArray all = texts;
        all.add("showing=1");
        WaitUntil(
            [&] {
                found = FindLines(Dump(), all);
                return !found.empty();
            },
            ms, 100);
        std::sort(found.begin(), found.end(), [](const Line& a, const Line& b) { return a.bounds.getX() > b.bounds.getX(); });
        return found;
    }
    bool Gone(const juce::StringArray& texts, int ms = kWaitMs)
    {
        return WaitUntil([&] { return FindLines(Dump(), texts).empty(); }, ms, 100);
    }

    int Click(juce::Point<int> p)
    {
        return ZTest::RunXTool("xdotool mousemove " + std::to_string(p.x) + " " + std::to_string(p.y) +
                               " sleep 0.3 click 1 sleep 0.2");
    }
    // Drags the surface by (dx, dy) from a point of its background.
    int Drag(juce::Point<int> from, int dx, int dy)
    {
        return ZTest::RunXTool("xdotool mousemove " + std::to_string(from.x) + " " + std::to_string(from.y) +
                               " sleep 0.3 mousedown 1 sleep 0.3 mousemove " + std::to_string(from.x + dx) + " " +
                               std::to_string(from.y + dy) + " sleep 0.3 mousemove " + std::to_string(from.x + dx) +
                               " " + std::to_string(from.y + dy + 1) + " sleep 0.3 mouseup 1 sleep 1.5");
    }

    // Clicks the item the texts name (the rightmost when several match), first dragging the
    // surface so that it lies within the surface's visible part.
    // Clicks a surface item until its bubble shows at its corner (it was selected).
    void SelectItem(const juce::StringArray& texts, const char* what)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            ASSERT_NO_FATAL_FAILURE(ClickItem(texts, what));
            const bool selected = WaitUntil(
                [&] {
                    const auto items = FindLines(Dump(), texts);
                    const auto bubbles = FindLines(Dump(), {"ContextualBubble name", "showing=1"});
                    if (items.empty() || bubbles.empty())
                        return false;
                    for (const Line& item : items)
                        if (bubbles.front().bounds.getX() == item.bounds.getRight() - 10 &&
                            bubbles.front().bounds.getBottom() == item.bounds.getY() + 15)
                            return true;
                    return false;
                },
                5000, 200);
            if (selected)
                return;
            std::fprintf(stderr, "%s not selected by the click, again\n", what);
        }
        FAIL() << what << " could not be selected\n" << Dump();
    }

    void ClickItem(const juce::StringArray& texts, const char* what, bool onSurface = true)
    {
        SCOPED_TRACE(what);
        juce::Point<int> c;
        for (int attempt = 0;; ++attempt) {
            ASSERT_FALSE(WaitLines(texts).empty()) << what << " does not show\n" << Dump() << ManagerLog();
            // The surface settles (items scrolled into sight, lists still growing): two dumps in a
            // row agree on where the item is, and it has been laid out (an item just added shows
            // first with empty bounds above and left of the window; a bubble's button is clicked
            // where it stands, so it must lie on the screen).
            std::vector<Line> lines;
            juce::Rectangle<int> last{-1, -1, 0, 0};
            WaitUntil(
                [&] {
                    lines = WaitLines(texts, 0);
                    const juce::Rectangle<int> b = lines.empty() ? juce::Rectangle<int>() : lines.front().bounds;
                    const bool laidOut = !b.isEmpty() && (onSurface || (b.getX() >= 0 && b.getY() >= 0));
                    const bool same = b == last && !lines.empty() && laidOut;
                    last = b;
                    return same;
                },
                kWaitMs, 1000);
            ASSERT_FALSE(lines.empty()) << what << " went away\n" << Dump();
            ASSERT_FALSE(lines.front().bounds.isEmpty()) << what << " was not laid out\n" << Dump();
            // Low in the item: the bubble of the item at its left overlaps its top.
            const juce::Rectangle<int> b = lines.front().bounds;
            c = {b.getCentreX(), onSurface ? b.getBottom() - 8 : b.getCentreY()};
            const juce::Rectangle<int> surface = SurfaceBounds();
            const juce::Rectangle<int> inside = surface.reduced(60).withTrimmedRight(300);
            if (!onSurface || inside.contains(c))
                break;
            ASSERT_LT(attempt, 8) << what << " cannot be brought into sight\n" << Dump();
            // Aimed at the middle of the visible part: a drag shorter than a click's slop is a click.
            const int wantX = inside.getCentreX() - c.x;
            const int wantY = inside.getCentreY() - c.y;
            // The pointer stays on the screen: a drag leftwards starts from the right.
            const juce::Point<int> from = BackgroundPoint(wantX < 0);
            const int dx = juce::jlimit(surface.getX() + 4 - from.x, surface.getRight() - 4 - from.x, wantX);
            const int dy = juce::jlimit(surface.getY() + 4 - from.y, surface.getBottom() - 4 - from.y, wantY);
            std::fprintf(stderr, "drag for %s from %d,%d by %d,%d\n", what, from.x, from.y, dx, dy);
            ASSERT_EQ(Drag(from, dx, dy), 0);
        }
        std::fprintf(stderr, "click %s at %d,%d\n", what, c.x, c.y);
        ASSERT_EQ(Click(c), 0);
    }

    juce::Rectangle<int> SurfaceBounds()
    {
        const auto lines = FindLines(Dump(), {"ConnectionComponent", "showing=1"});
        return lines.empty() ? juce::Rectangle<int>() : lines.front().bounds;
    }
    // A point of the surface that no item covers: a corner of the bottom margin not under any
    // item's bounds.
    juce::Point<int> BackgroundPoint(bool fromRight)
    {
        const juce::Rectangle<int> s = SurfaceBounds();
        std::vector<juce::Rectangle<int>> covered;
        for (const char* kind : {"DeviceComponent ", "OutputComponent ", "InputComponent ", "TitleComponent ",
                                 "NetworkLinkComponent ", "DestinationComponent ", "MIDICableComponent ",
                                 "ContextualBubble ", "SideButtonBarComponent ", "juce::Label "})
            for (const Line& l : FindLines(Dump(), {kind, "showing=1"}))
                covered.push_back(l.bounds.expanded(6));
        for (int y = s.getBottom() - 12; y > s.getY() + 40; y -= 30)
            for (int i = 0; i < (s.getWidth() - 72) / 40; ++i) {
                const int x = fromRight ? s.getRight() - 60 - 40 * i : s.getX() + 12 + 40 * i;
                if (std::none_of(covered.begin(), covered.end(), [&](const auto& r) { return r.contains(x, y); }))
                    return {x, y};
            }
        return {s.getX() + 12, s.getBottom() - 12};
    }

    void Shot(const char* name)
    {
        if (ZTest::HaveProgram("import")) {
            EXPECT_EQ(ZTest::RunXTool(std::string("import -window root ") + ZELVOR_SHOT_DIR + "/" + name), 0);
        }
    }

    // Writes probe notes on channel 1 until one comes out; then lets the rest drain.
    bool WarmUp(CMIDIPortClient& in, CMIDIPortClient& out)
    {
        static const MIDIBytes on = {0x90, 0x01, 0x01}, off = {0x80, 0x01, 0x00};
        const bool through = WaitUntil(
            [&] { return in.Write(on) && in.Write(off) && !out.ReadFor(kMIDIProbeWaitMs).empty(); }, kMIDIWarmUpMs, 0);
        out.ReadFor(kMIDIQuietMs);
        return through;
    }

    ZTest::CNetnsPair net{"zvct-"};
    CMIDINodePair pair;
    CNodeProcess manager;
    std::string managerLog;
    juce::File state, home;
};

TEST_F(ConnectTabNetns, PointerRoutesPort0OfOneNodeToPort0OfTheOtherAndDeletingTheDestinationStopsIt)
{
    CMIDINode& a = pair.nodes[0];
    CMIDINode& b = pair.nodes[1];
    ASSERT_EQ(StartManager(), "");
    ASSERT_FALSE(WaitLines({"TabButton", "name=\"Connect\""}).empty()) << Dump() << ManagerLog();
    // Room for the items: the window takes most of the screen.
    const juce::String wide = "bounds=0,0," + juce::String(kWindowWidth) + "," + juce::String(kWindowHeight);
    ASSERT_TRUE(WaitUntil(
        [&] {
            ZTest::RunXTool("xdotool search --onlyvisible --name \"Zelvor Manager\" windowmove %@ 0 0 windowsize %@ " +
                            std::to_string(kWindowWidth) + " " + std::to_string(kWindowHeight));
            return WaitUntil([&] { return !FindLines(Dump(), {"MainWindow", wide}).empty(); }, 2000, 200);
        },
        kWaitMs, 0))
        << Dump();
    ASSERT_NO_FATAL_FAILURE(ClickItem({"TabButton", "name=\"Connect\""}, "the Connect tab", false));

    // The first node's service device, then the device of its virtual port 0.
    ASSERT_NO_FATAL_FAILURE(SelectItem({"DeviceComponent", Id(a.ServiceDevice())}, "node A's device"));
    ASSERT_NO_FATAL_FAILURE(SelectItem({"DeviceComponent", Id(a.MIDI2ZV(0))}, "node A's port 0 device"));
    ASSERT_NO_FATAL_FAILURE(SelectItem({"OutputComponent", Id(a.MIDI2ZV(0)) + "|out" + juce::String(kChannel1Output) + "\""}, "the channel 1 output"));
    Shot("connect-tab-before.png");
    // Its bubble offers, in order, Info... and Add destination.
    {
        const auto info = WaitLines({"ContextualBubbleButton", "name=\"Info...\""});
        const auto add = WaitLines({"ContextualBubbleButton", "name=\"Add destination\""});
        ASSERT_FALSE(info.empty() || add.empty()) << Dump();
        EXPECT_LT(info.front().bounds.getY(), add.front().bounds.getY());
    }
    ASSERT_NO_FATAL_FAILURE(ClickItem({"ContextualBubbleButton", "name=\"Add destination\""}, "Add destination", false));
    // The search lists the second node's device under the link; open it, then its port 0 device.
    ASSERT_FALSE(WaitLines({"NetworkLinkComponent"}).empty()) << Dump();
    ASSERT_NO_FATAL_FAILURE(SelectItem({"DeviceComponent", Id(b.ServiceDevice())}, "node B's device in the results"));
    ASSERT_NO_FATAL_FAILURE(SelectItem({"DeviceComponent", Id(b.ZV2MIDI(0))}, "node B's port 0 device"));
    ASSERT_NO_FATAL_FAILURE(ClickItem({"InputComponent", Id(b.ZV2MIDI(0)) + "|in" + juce::String(kChannel1Input) + "\""}, "the channel 1 input"));

    // The output shows its destination: the second node's port 0 device, input 1.
    const juce::String destinationId = "id=\"" + juce::String(ZVNS::Endpoint(b.ZV2MIDI(0), kChannel1Input).ToString());
    ASSERT_FALSE(WaitLines({"DestinationComponent", destinationId}).empty()) << Dump() << ManagerLog();
    EXPECT_TRUE(FindLines(Dump(), {"ConnectionComponent", "juce::Label", "showing=1"}).empty());

    // Notes written to port 0 on A come out of port 0 on B, in order, once.
    CMIDIPortClient in, out;
    ASSERT_TRUE(in.Connect(a.PortPath(0)));
    ASSERT_TRUE(out.Connect(b.PortPath(0)));
    ASSERT_TRUE(WarmUp(in, out)) << pair.Diagnostics();
    MIDIBytes notes;
    for (uint8_t n = 0; n < 24; ++n) {
        const MIDIBytes on = {0x90, uint8_t(0x30 + n), uint8_t(0x40 + n)};
        const MIDIBytes off = {0x80, uint8_t(0x30 + n), 0x40};
        notes.insert(notes.end(), on.begin(), on.end());
        notes.insert(notes.end(), off.begin(), off.end());
        ASSERT_TRUE(in.Write(on) && in.Write(off));
    }
    MIDIBytes got;
    EXPECT_TRUE(out.ReadUntil(got, notes.size(), kDeliveryMs)) << got.size() << " of " << notes.size();
    const MIDIBytes more = out.ReadFor(kMIDIQuietMs);
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_EQ(got, notes);
    Shot("connect-tab-after.png");

    // Deleting the destination from its bubble stops the notes.
    ASSERT_NO_FATAL_FAILURE(SelectItem({"DestinationComponent", destinationId}, "the destination"));
    ASSERT_NO_FATAL_FAILURE(ClickItem({"ContextualBubbleButton", "name=\"Delete\""}, "Delete", false));
    ASSERT_TRUE(Gone({"DestinationComponent", destinationId})) << Dump();
    out.ReadFor(kMIDIQuietMs);
    for (uint8_t n = 0; n < 8; ++n)
        ASSERT_TRUE(in.Write({0x90, uint8_t(0x50 + n), 0x40}));
    EXPECT_TRUE(out.ReadFor(kSilenceMs).empty());
    Shot("connect-tab-deleted.png");

    // The second node leaves: its items go, the manager stays.
    b.Stop();
    EXPECT_TRUE(Gone({"DeviceComponent", Id(b.ServiceDevice())})) << Dump();
    EXPECT_TRUE(manager.Running()) << ManagerLog();
    const juce::String log = ManagerLog();
    EXPECT_FALSE(log.contains("AddressSanitizer")) << log;
    EXPECT_FALSE(log.contains("runtime error")) << log;
}

} // namespace
