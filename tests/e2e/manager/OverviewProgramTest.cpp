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
#include "ManagerE2E.h"
#include "manager/link/TCPIPVESKCore.h"

namespace {

constexpr uint16_t kProbeMinor = 41;
constexpr uint32_t kSenderSerial = 0xE2A;
constexpr uint32_t kReceiverSerial = 0xE2B;
constexpr uint32_t kMidiPort = 0x1; // a port with a class bit: the items show their marks

using namespace ZManagerE2E;

juce::String ItemId(uint32_t serial)
{
    return "id=\"" + juce::String(ZVNS::DeviceID(1, kProbeMinor, serial, 0).ToString()) + "\"";
}

class OverviewProgram : public ManagerTest {
protected:
    void TearDown() override
    {
        if (other)
            other->Destroy();
        ManagerTest::TearDown();
    }

    CTCPIPVESKCore* other = nullptr;
};

TEST_F(OverviewProgram, ShowsTheDevicesOfTheNetworkAndTheirRoutes)
{
    ZServiceTest::UseFreePort();
    ASSERT_TRUE(QuietHelp(home));
    StartService();
    StartManager();
    ASSERT_TRUE(WaitLine({"juce::Label", "text=\"Local\"", "visible=1"})) << Dump() << Output();

    // The Overview tab, chosen with the real pointer.
    const juce::String tab = FindLine(Dump(), {"text=\"Overview\"", "visible=1"});
    ASSERT_TRUE(tab.isNotEmpty()) << Dump();
    ClickLine(tab);
    ASSERT_TRUE(WaitLine({"HomeComponent ", "visible=1", "showing=1"})) << Dump();

    // A program joins with a sender and a receiver.
    other = CTCPIPVESKCore::Create();
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(ZServiceTest::WaitFor([&] { return other->Connect() == 0; }));
    CLocalDevice* sender = other->CreateLocalDevice(kProbeMinor, kSenderSerial, kIdentityPolicyFixed, false, 0,
                                                    ZVNS::UTF8String("E2E Sender"));
    CLocalDevice* receiver = other->CreateLocalDevice(kProbeMinor, kReceiverSerial, kIdentityPolicyFixed, false, 0,
                                                      ZVNS::UTF8String("E2E Receiver"));
    ASSERT_TRUE(sender && receiver);
    ::Output* out = nullptr;
    Input* in = nullptr;
    {
        CVESKCoreLock lock(*other);
        out = sender->CreateOutput(kMidiPort, ZVNS::UTF8String("Out"), ZVNS::SectionID());
        in = receiver->CreateInput(kMidiPort, ZVNS::UTF8String("In"), ZVNS::SectionID());
    }
    ASSERT_TRUE(out && in);
    EXPECT_TRUE(ZServiceTest::WaitFor([&] { return other->GetConnectionState() == kConnectionEstablished; }));

    ASSERT_TRUE(WaitLine({"HomeComponent::HomeSurfaceItem", ItemId(kSenderSerial), "showing=1"})) << Dump();
    ASSERT_TRUE(WaitLine({"HomeComponent::HomeSurfaceItem", ItemId(kReceiverSerial), "showing=1"})) << Dump();
    const juce::String curveId = juce::String(ZVNS::DeviceID(1, kProbeMinor, kSenderSerial, 0).ToString()) + ">" +
                                 juce::String(ZVNS::DeviceID(1, kProbeMinor, kReceiverSerial, 0).ToString());
    EXPECT_EQ(CountLines(Dump(), curveId), 0);

    // A route from the sender to the receiver: drawn as a curve from one item to the other.
    {
        CVESKCoreLock lock(*other);
        EXPECT_EQ(out->AddDestination(ZVNS::Endpoint(receiver->GetID(), in->GetIndex())), kResultOK);
    }
    ASSERT_TRUE(WaitLine({"SurfaceSpline", curveId, "visible=1"})) << Dump();
    {
        const juce::String dump = Dump();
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
    Screenshot("manager-overview-e2e.png");

    // The program leaves: its items and the curve go.
    other->Destroy();
    other = nullptr;
    EXPECT_TRUE(WaitNoLine({"HomeComponent::HomeSurfaceItem", ItemId(kSenderSerial)})) << Dump();
    EXPECT_TRUE(WaitNoLine({"HomeComponent::HomeSurfaceItem", ItemId(kReceiverSerial)})) << Dump();
    EXPECT_TRUE(WaitNoLine({"SurfaceSpline", curveId})) << Dump();

    manager.reset();
    const std::string log = Output();
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}

} // namespace
