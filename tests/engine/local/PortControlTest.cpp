// Port control between two engines on the fake network manager: the clock a generator distributes
// (resolution, ticks filtered and scaled per listener, values, transport commands and their
// relay), the clock division and the move of a listener to a new clock source, and the output's
// reactions to control codes.
#include <gtest/gtest.h>

#include <vector>

#include "PortTestSupport.h"
#include "engine/local/Input.h"
#include "engine/local/PortControl.h"
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/Packet.h"

using ZTest::InputLog;
using ZTest::OutputRecorder;

namespace {

TEST(PortControlDivision, TicksAListenerReceives)
{
    struct Case {
        uint8_t division;
        uint8_t resolution;
        std::vector<uint16_t> received; // of the ticks 0..12
    };
    const std::vector<Case> cases = {
        {0, 4, {}},                                     // no division reported: nothing
        {2, 4, {0, 2, 4, 6, 8, 10, 12}},                // every second tick
        {2, 3, {0, 3, 6, 9, 12}},                       // neither divides the other: multiples of 3
        {4, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}, // division above the resolution: all
        {1, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {3, 12, {0, 4, 8, 12}},
        {1, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}, // a zero resolution never divides by zero
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> received;
        for (uint16_t tick = 0; tick <= 12; ++tick)
            if (CPortControl::DivisionAllowsTick(c.division, c.resolution, tick))
                received.push_back(tick);
        EXPECT_EQ(received, c.received) << "division " << int(c.division) << " resolution " << int(c.resolution);
    }
}

class PortControlTest : public ZTest::TwoEnginePorts {
protected:
    // A clock listener on engine 1 following a generator on engine 0.
    void SetUpClock(uint8_t resolution)
    {
        listener = NewInput(Input::kClassClockListener);
        ASSERT_NE(listener, nullptr);
        listener->AddClockListenerControlNotificationHandler(&clock);
        generator = NewOutput(Output::kClassClockGenerator);
        ASSERT_NE(generator, nullptr);
        generator->AddClockGeneratorNotificationHandler(&generatorLog);
        ASSERT_EQ(CPortControl::SetClockResolution(*generator, kClockId, resolution), kResultOK);
        Connect(generator, listener);
    }
    std::vector<uint32_t> PulseTicks() const
    {
        std::vector<uint32_t> ticks;
        for (const auto& e : clock.Only("pulse"))
            ticks.push_back(e.c);
        return ticks;
    }

    static constexpr uint16_t kClockId = 7;
    Input* listener = nullptr;
    Output* generator = nullptr;
    InputLog clock;
    OutputRecorder generatorLog;
};

TEST_F(PortControlTest, ResolutionMakesTheGeneratorTheClockSourceAndLearnsItsDivision)
{
    SetUpClock(4);
    const auto resolutions = clock.Only("resolution");
    ASSERT_EQ(resolutions.size(), 1u);
    EXPECT_EQ(resolutions[0].endpoint, generator->GetEndpoint());
    EXPECT_EQ(resolutions[0].a, kClockId);
    EXPECT_EQ(resolutions[0].b, 4u);
    EXPECT_EQ(listener->GetClockSource(), generator->GetEndpoint());
    const CDestinationItem* item = ItemOf(generator, listener->GetEndpoint());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->clockDivision, Input::kInitialClockDivision);

    EXPECT_EQ(listener->SetClockDivision(2), kResultOK);
    rig.Pump();
    EXPECT_EQ(ItemOf(generator, listener->GetEndpoint())->clockDivision, 2);
}

TEST_F(PortControlTest, TicksAreFilteredAndScaledByTheListenersDivision)
{
    SetUpClock(4); // 96 pulses per quarter note
    ASSERT_EQ(listener->SetClockDivision(2), kResultOK);
    rig.Pump();
    for (uint16_t tick = 0; tick <= 8; ++tick)
        EXPECT_EQ(CPortControl::SendClockTicks(*generator, tick), kResultOK) << tick;
    rig.Pump();
    // Every second tick, scaled to 48 pulses: tick x 2 x 24 / 96.
    EXPECT_EQ(PulseTicks(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    const auto pulses = clock.Only("pulse");
    ASSERT_FALSE(pulses.empty());
    EXPECT_EQ(pulses[0].a, kClockId);
    EXPECT_EQ(pulses[0].b, 48u);
    EXPECT_EQ(pulses[0].endpoint, generator->GetEndpoint());

    // Resolution 3 with division 2: only multiples of 3.
    clock.entries.clear();
    ASSERT_EQ(CPortControl::SetClockResolution(*generator, kClockId, 3), kResultOK);
    rig.Pump();
    for (uint16_t tick = 0; tick <= 7; ++tick)
        // The outcome shows in what the test checks next.
        (void)CPortControl::SendClockTicks(*generator, tick);
    rig.Pump();
    EXPECT_EQ(PulseTicks(), (std::vector<uint32_t>{0, 2, 4})); // ticks 0, 3, 6 scaled by 48/72
}

TEST_F(PortControlTest, ClockTickResults)
{
    Output* plain = NewOutput(0);
    EXPECT_EQ(CPortControl::SendClockTicks(*plain, 0), kResultWrongClass);
    EXPECT_EQ(CPortControl::SetClockResolution(*plain, 1, 1), kResultWrongClass);
    Output* lonely = NewOutput(Output::kClassClockGenerator);
    EXPECT_EQ(CPortControl::SendClockTicks(*lonely, 0), kResultNoDestination);

    SetUpClock(1); // 24 pulses
    EXPECT_EQ(CPortControl::SendClockTicks(*generator, 200), kResultTickOutOfRange);
    EXPECT_EQ(CPortControl::SendClockTicks(*generator, 24), kResultOK);
    EXPECT_EQ(CPortControl::SendClockTicks(*generator, CPortControl::kAnyTick), kResultOK);
    EXPECT_EQ(CPortControl::SendClockTicks(*generator, 25), kResultTickOutOfRange);
}

TEST_F(PortControlTest, ListenerWithoutDivisionReceivesNoTicks)
{
    SetUpClock(4);
    // Division 0 reported: the generator leaves the listener out of every tick frame.
    ASSERT_EQ(listener->SetClockDivision(0), kResultOK);
    rig.Pump();
    rig[0].link->TakeSent();
    EXPECT_EQ(CPortControl::SendClockTicks(*generator, 0), kResultOK);
    EXPECT_TRUE(rig[0].link->TakeSent().empty());
    rig.Pump();
    EXPECT_TRUE(clock.Only("pulse").empty());
}

TEST_F(PortControlTest, ClockValueIsEchoedUpToTheGenerator)
{
    SetUpClock(1);
    EXPECT_EQ(CPortControl::SendClockValue(*generator, 0x5A), kResultOK);
    rig.Pump();
    EXPECT_EQ(generatorLog.clockValues, std::vector<uint8_t>{0x5A});
    EXPECT_EQ(CPortControl::SendClockValue(*NewOutput(0), 1), kResultWrongClass);
    EXPECT_EQ(CPortControl::SendClockValue(*NewOutput(Output::kClassClockControl), 1), kResultNoDestination);
}

TEST_F(PortControlTest, RelayedCommandGoesUpToTheGeneratorAndBackToEveryListener)
{
    SetUpClock(1);
    // The generator's own linked clock input on engine 0.
    Input* linked = NewInput(0, 0);
    InputLog linkedLog;
    linked->AddClockListenerControlNotificationHandler(&linkedLog);
    ASSERT_EQ(generator->LinkClockInput(linked, linked->GetFlags()), kResultOK);
    // A clock-control output on engine 1 drives the listener with relay on.
    Output* control = NewOutput(Output::kClassClockControl, 1);
    Connect(control, listener, 1);
    clock.entries.clear();

    EXPECT_EQ(CPortControl::SendClockStart(*control, 1), kResultOK);
    rig.Pump();
    // The listener hears the start once, from the generator, not from the relaying output.
    const auto transports = clock.Only("transport");
    ASSERT_EQ(transports.size(), 1u);
    EXPECT_EQ(transports[0].endpoint, generator->GetEndpoint());
    EXPECT_EQ(transports[0].a, CPortControl::kCommandStart);
    // The linked input hears it as the generator re-sends it (null endpoint), then with the listener
    // that relayed it.
    const auto linkedTransports = linkedLog.Only("transport");
    ASSERT_EQ(linkedTransports.size(), 2u);
    EXPECT_TRUE(linkedTransports[0].endpoint.device.IsNull());
    EXPECT_EQ(linkedTransports[1].endpoint, listener->GetEndpoint());

    // Song position without relay goes straight to the handlers with its argument.
    clock.entries.clear();
    EXPECT_EQ(CPortControl::SendSongPosition(*generator, 0, 1234), kResultOK);
    rig.Pump();
    const auto songs = clock.Only("song");
    ASSERT_EQ(songs.size(), 1u);
    EXPECT_EQ(songs[0].a, 1234u);
    EXPECT_EQ(songs[0].b, 1u);
}

TEST_F(PortControlTest, NewClockSourceMakesTheListenerLeaveTheOldOne)
{
    SetUpClock(1);
    Output* second = NewOutput(Output::kClassClockGenerator);
    ASSERT_EQ(CPortControl::SetClockResolution(*second, 9, 2), kResultOK);
    struct Drop {
        uint16_t operation;
        uint16_t index;
        ZVNS::Endpoint endpoint;
        ZVNS::Endpoint frameSource;
    };
    std::vector<Drop> drops;
    rig.manager.SetObserver([&](size_t engine, const ZVG::CPacket& frame) {
        if (engine != 1)
            return;
        for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m))
            if (auto* drop = dynamic_cast<ZVG::CZVMessage_SM_Remote_Destination*>(m))
                drops.push_back({drop->operation, drop->index, drop->endpoint, frame.GetSource()});
    });
    Connect(second, listener);
    rig.manager.SetObserver(nullptr);

    EXPECT_EQ(listener->GetClockSource(), second->GetEndpoint());
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].operation, Input::kRemoteDropDestination);
    EXPECT_EQ(drops[0].index, generator->GetIndex());
    EXPECT_EQ(drops[0].endpoint, listener->GetEndpoint());
    EXPECT_EQ(drops[0].frameSource.device, Core(1).GetRootDeviceID());
    // The new source learns the division at once.
    EXPECT_EQ(ItemOf(second, listener->GetEndpoint())->clockDivision, Input::kInitialClockDivision);
}

TEST_F(PortControlTest, ParameterValuesCountOnlyFromReachableDestinations)
{
    Input* input = NewInput(0);
    Output* output = NewOutput(0);
    OutputRecorder log;
    output->AddNotificationHandler(&log);
    Connect(output, input);

    CVESKCoreLock lock(Core(0));
    const ZVNS::ParameterID parameter;
    struct Case {
        ZVNS::Endpoint source;
        int expected;
    };
    const std::vector<Case> cases = {
        {ZVNS::Endpoint(ZVNS::DeviceID(1, 0x55, 0x9999, 0), 0), 0}, // not a destination
        {input->GetEndpoint(), 1},
    };
    for (const Case& c : cases) {
        log.parameterValues = 0;
        CAppInternalControlMessage* message =
            CAppInternalControlMessage::CreateKind4Parameter(&Core(0), parameter, 42, ZVNS::UTF8String("v"));
        ASSERT_NE(message, nullptr);
        message->SetSource(c.source);
        CPortControl::DeliverMessage(Sender(), output->GetIndex(), message);
        message->Release();
        EXPECT_EQ(log.parameterValues, c.expected);
    }
    EXPECT_EQ(log.lastKind4Value, 42);
}

TEST_F(PortControlTest, DeliveryCountsPortMessagesEvenForMissingPortsButNeverAcknowledgements)
{
    CVESKCore& core = Core(1);
    core.SetFlowControlWindow(4096);
    CVESKCoreLock lock(core);
    const ZVNS::Endpoint sender(ZVNS::DeviceID(1, 0x55, 0x4444, 0), 2);
    struct Case {
        CAppInternalControlMessage* message;
        uint16_t port;
        uint32_t incoming; // entries of the incoming flow control afterwards
    };
    const std::vector<Case> cases = {
        {CAppInternalControlMessage::CreateFlowAcknowledge(&core, 1, 100), 9, 0}, // to the flow control only
        {CAppInternalControlMessage::CreateParameterRefresh(&core), 9, 1},        // no input 9: dropped, counted
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.message, nullptr);
        c.message->SetSource(sender);
        CPortControl::DeliverMessage(Receiver(), c.port, c.message);
        c.message->Release();
        EXPECT_EQ(core.GetFlowControl().GetIncomingCount(), c.incoming) << "case " << (&c - cases.data());
    }
}

} // namespace
