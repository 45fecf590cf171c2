// The Overview tab of the real ZelvorManager against the real ZVVNM, under a private Xvfb: a
// program that joins the network with two devices shows them as items, a route between them shows
// as a curve, and they go when the program leaves. The program's state file tells what the window
// shows; xdotool clicks the tab. A screenshot of the run is kept in the build folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/VESKCore.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/link/TCPIPVESKCore.h"
#include "service/ProgramRunner.h"
#include "support/TempRoot.h"

namespace {

constexpr int kWaitMs = 40000; // a sanitizer build on a loaded machine
constexpr uint16_t kProbeMinor = 41;
constexpr uint32_t kSenderSerial = 0xE2A;
constexpr uint32_t kReceiverSerial = 0xE2B;
constexpr uint32_t kMidiPort = 0x1; // a port with a class bit: the items show their marks

juce::String FindLine(const juce::String& dump, const juce::StringArray& texts)
{
    juce::StringArray lines;
    lines.addLines(dump);
    for (const juce::String& line : lines) {
        bool all = true;
        for (const juce::String& t : texts)
            all = all && line.contains(t);
        if (all)
            return line;
    }
    return {};
}

int CountLines(const juce::String& dump, const juce::String& text)
{
    juce::StringArray lines;
    lines.addLines(dump);
    int n = 0;
    for (const juce::String& line : lines)
        n += line.contains(text) ? 1 : 0;
    return n;
}

juce::Rectangle<int> BoundsOf(const juce::String& line)
{
    const juce::String b = line.fromFirstOccurrenceOf("bounds=", false, false).upToFirstOccurrenceOf(" ", false, false);
    juce::StringArray v;
    v.addTokens(b, ",", "");
    if (v.size() != 4)
        return {};
    return {v[0].getIntValue(), v[1].getIntValue(), v[2].getIntValue(), v[3].getIntValue()};
}

juce::String ItemId(uint32_t serial)
{
    return "id=\"" + juce::String(ZVNS::DeviceID(1, kProbeMinor, serial, 0).ToString()) + "\"";
}

class OverviewProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZELVOR_REQUIRE_DISPLAY();
        ZELVOR_REQUIRE_PROGRAM("xdotool");
        home = juce::File::createTempFile("zelvor-overview-home");
        home.createDirectory();
        state = home.getChildFile("state.txt");
        oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
        setenv("ZELVOR_MANAGER_STATE_FILE", state.getFullPathName().toRawUTF8(), 1);
    }
    void TearDown() override
    {
        if (other)
            other->Destroy();
        manager.reset();
        service.reset();
        unsetenv("ZELVOR_MANAGER_STATE_FILE");
        setenv("HOME", oldHome.c_str(), 1);
        home.deleteRecursively();
    }

    juce::String Read() const { return state.loadFileAsString(); }
    std::string Log() const { return output.loadFileAsString().toStdString(); }
    bool WaitLine(const juce::StringArray& texts, int ms = kWaitMs)
    {
        return ZServiceTest::WaitFor([&] { return FindLine(Read(), texts).isNotEmpty(); }, ms);
    }
    bool WaitNoLine(const juce::StringArray& texts, int ms = kWaitMs)
    {
        return ZServiceTest::WaitFor([&] { return FindLine(Read(), texts).isEmpty(); }, ms);
    }
    void Click(const juce::String& line)
    {
        const auto c = BoundsOf(line).getCentre();
        EXPECT_EQ(ZTest::RunXTool("xdotool mousemove " + std::to_string(c.x) + " " + std::to_string(c.y) + " click 1"),
                  0);
    }

    ZTest::TempRoot root;
    juce::File home, state, output;
    std::string oldHome;
    std::unique_ptr<ZServiceTest::ProgramRunner> service;
    std::unique_ptr<ZServiceTest::ProgramRunner> manager;
    CTCPIPVESKCore* other = nullptr;
};

TEST_F(OverviewProgram, ShowsTheDevicesOfTheNetworkAndTheirRoutes)
{
    ZServiceTest::UseFreePort();
    service = std::make_unique<ZServiceTest::ProgramRunner>();
    ASSERT_TRUE(service->Start({"-console"}));
    ASSERT_TRUE(service->WaitForOutput("TCPIP Port: ")) << service->Output();

    output = home.getChildFile("manager-output.txt");
    manager = std::make_unique<ZServiceTest::ProgramRunner>();
    manager->SetProgram("/bin/sh");
    ASSERT_TRUE(manager->Start({"-c", "out=\"$1\"; shift; exec \"$@\" >\"$out\" 2>&1", "sh",
                                output.getFullPathName().toStdString(), ZELVOR_MANAGER_PATH}));
    ASSERT_TRUE(WaitLine({"juce::Label", "text=\"Local\"", "visible=1"})) << Read() << Log();

    // The Overview tab, chosen with the real pointer.
    const juce::String tab = FindLine(Read(), {"text=\"Overview\"", "visible=1"});
    ASSERT_TRUE(tab.isNotEmpty()) << Read();
    Click(tab);
    ASSERT_TRUE(WaitLine({"HomeComponent ", "visible=1", "showing=1"})) << Read();

    // A program joins with a sender and a receiver.
    other = CTCPIPVESKCore::Create();
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(ZServiceTest::WaitFor([&] { return other->Connect() == 0; }));
    CLocalDevice* sender = other->CreateLocalDevice(kProbeMinor, kSenderSerial, kIdentityPolicyFixed, false, 0,
                                                    ZVNS::UTF8String("E2E Sender"));
    CLocalDevice* receiver = other->CreateLocalDevice(kProbeMinor, kReceiverSerial, kIdentityPolicyFixed, false, 0,
                                                      ZVNS::UTF8String("E2E Receiver"));
    ASSERT_TRUE(sender && receiver);
    Output* out = nullptr;
    Input* in = nullptr;
    {
        CVESKCoreLock lock(*other);
        out = sender->CreateOutput(kMidiPort, ZVNS::UTF8String("Out"), ZVNS::SectionID());
        in = receiver->CreateInput(kMidiPort, ZVNS::UTF8String("In"), ZVNS::SectionID());
    }
    ASSERT_TRUE(out && in);
    EXPECT_TRUE(ZServiceTest::WaitFor([&] { return other->GetConnectionState() == kConnectionEstablished; }));

    ASSERT_TRUE(WaitLine({"HomeComponent::HomeSurfaceItem", ItemId(kSenderSerial), "showing=1"})) << Read();
    ASSERT_TRUE(WaitLine({"HomeComponent::HomeSurfaceItem", ItemId(kReceiverSerial), "showing=1"})) << Read();
    const juce::String curveId = juce::String(ZVNS::DeviceID(1, kProbeMinor, kSenderSerial, 0).ToString()) + ">" +
                                 juce::String(ZVNS::DeviceID(1, kProbeMinor, kReceiverSerial, 0).ToString());
    EXPECT_EQ(CountLines(Read(), curveId), 0);

    // A route from the sender to the receiver: drawn as a curve from one item to the other.
    {
        CVESKCoreLock lock(*other);
        EXPECT_EQ(out->AddDestination(ZVNS::Endpoint(receiver->GetID(), in->GetIndex())), 0);
    }
    ASSERT_TRUE(WaitLine({"SurfaceSpline", curveId, "visible=1"})) << Read();
    {
        const juce::String dump = Read();
        const auto from = BoundsOf(FindLine(dump, {"HomeComponent::HomeSurfaceItem", ItemId(kSenderSerial)}));
        const auto to = BoundsOf(FindLine(dump, {"HomeComponent::HomeSurfaceItem", ItemId(kReceiverSerial)}));
        const auto curve = BoundsOf(FindLine(dump, {"SurfaceSpline", curveId}));
        // The curve leaves the sender's right edge and reaches the receiver's left edge.
        EXPECT_TRUE(curve.expanded(1).contains(juce::Point<int>(from.getRight(), from.getCentreY())))
            << curve.toString() << " from " << from.toString();
        EXPECT_TRUE(curve.expanded(1).contains(juce::Point<int>(to.getX(), to.getCentreY())))
            << curve.toString() << " to " << to.toString();
        // The physics keeps the items apart.
        EXPECT_FALSE(from.intersects(to)) << from.toString() << " " << to.toString();
    }
    EXPECT_EQ(ZTest::RunXTool("import -window root " + std::string(ZELVOR_SHOT_DIR) + "/manager-overview-e2e.png"), 0);

    // The program leaves: its items and the curve go.
    other->Destroy();
    other = nullptr;
    EXPECT_TRUE(WaitNoLine({"HomeComponent::HomeSurfaceItem", ItemId(kSenderSerial)})) << Read();
    EXPECT_TRUE(WaitNoLine({"HomeComponent::HomeSurfaceItem", ItemId(kReceiverSerial)})) << Read();
    EXPECT_TRUE(WaitNoLine({"SurfaceSpline", curveId})) << Read();

    manager.reset();
    const std::string log = Log();
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}

} // namespace
