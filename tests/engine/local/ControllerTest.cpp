// Controllers and learn mode between two engines on the fake network manager: engine 0 owns the
// controllers, engine 1 the parameters. Assignment, the messages a controller sends, values that
// come back to the controller's handlers, and the learn round trip with its guards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ParameterTestSupport.h"
#include "engine/local/Controller.h"
#include "engine/local/DeviceManager.h"
#include "engine/local/Parameter.h"

using ZTest::ControllerLog;
using ZTest::InputLog;
using ZTest::OutputRecorder;
using ZTest::ParameterLog;
using ZTest::SentSignal;

namespace {

// The number both the knob's assignment and the Cutoff parameter use. The knob's reset assignment
// carries it as its second word ({1, 21, 0, 3, 0xFFFF, 0}), and the capture signal offers it by
// default.
constexpr uint16_t kParameterNumber = 21;

class ControllerTest : public ZTest::TwoEnginePorts {
protected:
    // Signals are watched before the knob exists, so the learn broadcasts of every test are
    // collected. Both log handlers go on the knob's output before any message flows, and the
    // parameter is created with the same number as the knob's assignment.
    void SetUp() override
    {
        TwoEnginePorts::SetUp();
        ZTest::WatchSignals(rig, signals);
        // Creates an output and its first controller together, with accept mask and kind both
        // value. Number 21 and the last argument 77 come back in the knob's info answer as {1, 21,
        // 1, 21, 0, 77}.
        knob = rig.Root(0)->CreateOutputWithController(0, ZVNS::UTF8String("Knob"), ZVNS::SectionID(),
                                                      CController::kAcceptValue, CController::kKindValue,
                                                      kParameterNumber, 77);
        ASSERT_NE(knob, nullptr);
        knobOutput = knob->GetOutput();
        knobOutput->AddControllerNotificationHandler(&controllerLog);
        knobOutput->AddNotificationHandler(&outputLog);
        input = NewInput(0);
        ASSERT_NE(input, nullptr);
        input->AddParameterNotificationHandler(&parameterLog);
        input->AddNotificationHandler(&general);
        parameter = input->CreateValueParameter(ZVNS::UTF8String("Cutoff"), kParameterNumber, nullptr, 0, 0, 0);
        ASSERT_NE(parameter, nullptr);
    }

    // Only the broadcasts with the global learning code. Their words[1] is 1 while learn runs and
    // 0 after StopLearn, as the learn test checks.
    std::vector<SentSignal> Learning() const { return ZTest::SignalsWithCode(signals, CController::kSignalGlobalLearning); }
    CDeviceManager& Manager(size_t i) { return *Core(i).GetDeviceManager(); }
    // The capture signal as engine 1's device would send it, handed to engine 0's device.
    void Capture(uint16_t kind, uint16_t number = kParameterNumber, uint16_t item = 0)
    {
        // Holds engine 0's core lock for the direct call into its root device.
        CVESKCoreLock lock(Core(0));
        // The signal carries the input's index, the parameter kind, number and item, a full name
        // text, and engine 1's root as sender. Passing the kind lets the guard test offer a
        // selector or an unknown kind to a value controller.
        rig.Root(0)->ProcessSignal(CController::kSignalLearnCapture, input->GetIndex(), kind, number, item,
                                   ZVNS::UTF8String("dev/in|Cutoff"), ZVNS::Endpoint(), rig.Root(1)->GetID());
    }

    // Filled by WatchSignals with every signal the rig sees; Learning() filters it.
    std::vector<SentSignal> signals;
    CController* knob = nullptr;
    Output* knobOutput = nullptr;
    Input* input = nullptr;
    CParameter* parameter = nullptr;
    ControllerLog controllerLog;
    OutputRecorder outputLog;
    ParameterLog parameterLog;
    InputLog general;
};

// Controller identifiers are {accept mask, output index, ordinal within that mask}. A second value
// controller gets ordinal 1, while the first selector controller starts again at 0.
TEST_F(ControllerTest, CreationNumbersPerAcceptMaskAndResetAssignments)
{
    CController* second = knobOutput->CreateController(ZVNS::UTF8String("b"), CController::kAcceptValue, 1, 3, 0);
    CController* sw = knobOutput->CreateController(ZVNS::UTF8String("s"), CController::kAcceptSelector, 2, 4, 0);
    ASSERT_TRUE(second && sw);
    const uint16_t index = knobOutput->GetIndex();
    EXPECT_EQ(knob->GetID(), (ZVNS::ControllerID{{CController::kAcceptValue, index, 0}}));
    EXPECT_EQ(second->GetID(), (ZVNS::ControllerID{{CController::kAcceptValue, index, 1}}));
    EXPECT_EQ(sw->GetID(), (ZVNS::ControllerID{{CController::kAcceptSelector, index, 0}}));
    // Holding both a value and a selector controller sets both controller class flags on the
    // output.
    EXPECT_EQ(knobOutput->GetFlags() & (Output::kClassController1000 | Output::kClassController2000),
              Output::kClassController1000 | Output::kClassController2000);

    // Reset assignments differ by accept mask. A value controller starts at {kind, number, 0, 3,
    // 0xFFFF, 0}; the selector at {2, 4, 0, 3, 1, 0}, whose fifth word 1 is the maximum its
    // SendMaximumValue sends in the messages test.
    EXPECT_EQ(knob->GetAssignment(), (ControllerAssignment{1, kParameterNumber, 0, 3, 0xFFFF, 0}));
    EXPECT_EQ(sw->GetAssignment(), (ControllerAssignment{2, 4, 0, 3, 1, 0}));
    // ResetAssignment goes back to the creation defaults, not to zeros, dropping the record set
    // just before.
    sw->SetAssignment(ControllerAssignment{1, 9, 2, 0, 5, 6});
    sw->ResetAssignment();
    EXPECT_EQ(sw->GetAssignment(), (ControllerAssignment{2, 4, 0, 3, 1, 0}));

    struct Case {
        uint32_t mode;
        ZVNS::ControllerID id;
        CController* expected;
    };
    // The list order is knob, second, sw. First and last take the ends, next and previous step
    // from the given identifier, previous of the first gives null, and an exact search for a
    // text-mask identifier no controller has gives null.
    const std::vector<Case> cases = {
        {CController::kFindFirst, {}, knob},
        {CController::kFindLast, {}, sw},
        {CController::kFindNext, knob->GetID(), second},
        {CController::kFindPrevious, sw->GetID(), second},
        {CController::kFindPrevious, knob->GetID(), nullptr},
        {CController::kFindExact, sw->GetID(), sw},
        {CController::kFindExact, ZVNS::ControllerID{{CController::kAcceptText, index, 0}}, nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CController::Find(knobOutput, c.mode, c.id), c.expected) << c.mode;
    // The info answer holds the name, the identity and six numbers. Expected are kind 1 and number
    // 21 twice, then 0 and the creation's last argument 77.
    ControllerInfoAnswer info;
    knob->AnswerInfo(info);
    EXPECT_EQ(ZTest::Text(info.name), "Knob");
    EXPECT_EQ(info.identity, knob->GetID());
    const uint16_t numbers[6] = {1, kParameterNumber, 1, kParameterNumber, 0, 77};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(info.numbers[i], numbers[i]) << i;
}

// SetAssignment raises the output's changed state and the root's pending controllers bit at once.
// Both clear only after kChangeReportDelayMs has passed; the extra 200 ms gives the device's tick
// room to run.
TEST_F(ControllerTest, AssignmentChangesAreReportedToWatchersLater)
{
    knob->SetAssignment(ControllerAssignment{1, 3, 0, 0, 0, 0});
    EXPECT_TRUE(knobOutput->GetState() & Output::kStateControllerChanged);
    EXPECT_TRUE(rig.Root(0)->GetPendingChanges() & kPendingControllers);
    rig.Advance(CLocalDevice::kChangeReportDelayMs + 200);
    EXPECT_FALSE(knobOutput->GetState() & Output::kStateControllerChanged);
    EXPECT_FALSE(rig.Root(0)->GetPendingChanges() & kPendingControllers);
}

TEST_F(ControllerTest, MessagesOfTheAssignment)
{
    Input* plain = NewInput(0); // no parameters: every message reaches the general handler
    ASSERT_NE(plain, nullptr);
    InputLog seen;
    plain->AddNotificationHandler(&seen);
    Connect(knobOutput, plain);
    // Records the control words and value of each modifier or selector message in arrival order,
    // so indices 0 to 5 match the six sends below.
    struct Keep : ZVNS::IInput_NotificationHandler {
        std::vector<std::vector<uint16_t>> words;
        std::vector<uint16_t> values;
        void OnMessage(Input*, BaseAppMessage* m, bool) override
        {
            if (auto* mod = dynamic_cast<AppModifierMessage*>(m)) {
                words.emplace_back(mod->words, mod->words + AppControlWords::kCount);
                values.push_back(mod->GetValueWord());
            } else if (auto* sel = dynamic_cast<AppSelectorMessage*>(m)) {
                words.emplace_back(sel->words, sel->words + AppControlWords::kCount);
                values.push_back(sel->words[AppSelectorMessage::kWordValue]);
            }
        }
        void OnSourceChanged(Input*, const ZVNS::Endpoint&, uint32_t) override {}
    } keep;
    plain->AddNotificationHandler(&keep);

    // Assignment {kind 1, number 40, item 3, 0, maximum 900, current 500}. SendCurrentValue
    // therefore sends 500 and SendMaximumValue 900, the first two entries of keep.values.
    knob->SetAssignment(ControllerAssignment{1, 40, 3, 0, 900, 500});
    EXPECT_EQ(knob->SendCurrentValue(), kResultOK);
    EXPECT_EQ(knob->SendMaximumValue(), kResultOK);
    EXPECT_EQ(knob->SendSimpleValue(7, CController::kTypeClamp), kResultOK);
    // The wrap send with both options set and 0x100 adds the option flag, and its option word is
    // expected to be 8 + 4 + 0x100.
    EXPECT_EQ(knob->SendValue(8, CController::kTypeWrap, true, true, 0x100), kResultOK);
    CController* sw = knobOutput->CreateController(ZVNS::UTF8String("s"), CController::kAcceptSelector, 2, 41, 0);
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->SendMaximumValue(), kResultOK); // a reset selector controller sends 1
    EXPECT_EQ(sw->SendSimpleValue(0x8000, CController::kTypeNormalised), kResultOK);
    rig.Pump();

    // Send order: current 500, maximum 900, the clamp 7, the wrap 8, the selector's maximum 1 and
    // the normalised 0x8000.
    ASSERT_EQ(keep.values, (std::vector<uint16_t>{500, 900, 7, 8, 1, 0x8000}));
    using W = AppControlWords;
    EXPECT_EQ(keep.words[0][W::kNumber], 40);
    EXPECT_EQ(keep.words[0][W::kItem], 3);
    // Item 3 of the knob's assignment puts the item flag on each of its messages; the selector,
    // assigned item 0, sends flags 0.
    EXPECT_EQ(keep.words[0][W::kFlags], W::kFlagItem);
    EXPECT_EQ(keep.words[2][W::kFlags], W::kFlagItem | W::kFlagRelativeClamp);
    EXPECT_EQ(keep.words[3][W::kFlags], W::kFlagItem | W::kFlagRelativeWrap | W::kFlagOption);
    EXPECT_EQ(keep.words[3][W::kOption], 8 + 4 + 0x100);
    EXPECT_EQ(keep.words[4][W::kNumber], 41);
    EXPECT_EQ(keep.words[4][W::kFlags], 0) << "no item word without an item";
    EXPECT_EQ(keep.words[5][W::kFlags], W::kFlagNormalised);

    // Kind 4 is not one a value controller sends for, so both sends return kResultWrongKind.
    knob->SetAssignment(ControllerAssignment{4, 1, 0, 0, 0, 0});
    EXPECT_EQ(knob->SendCurrentValue(), kResultWrongKind);
    EXPECT_EQ(knob->SendSimpleValue(1, 0), kResultWrongKind);
}

TEST_F(ControllerTest, ValuesForTheAssignedParameterGoToTheControllerHandlers)
{
    Connect(knobOutput, input);
    // On each modifier the parameter stores the value and sends it back with the text "set"; that
    // reply is what reaches the knob's handlers.
    parameterLog.onModifier = [&](CParameter* p, uint16_t v) {
        p->SetValue(0, v);
        ZVNS::Value value;
        value.word0 = v;
        // The outcome shows in what the test checks next.
        (void)p->SendValue(0, value, ZVNS::UTF8String("set"), 0);
    };
    // Type 0 is a plain value: no clamp, wrap or normalised flag.
    EXPECT_EQ(knob->SendSimpleValue(1234, 0), kResultOK);
    rig.Pump();
    ASSERT_EQ(parameterLog.Only("modifier").size(), 1u);
    const auto values = controllerLog.Only("value");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].controller, knob);
    EXPECT_EQ(values[0].value, 1234u);
    EXPECT_EQ(values[0].text, "set");
    EXPECT_EQ(outputLog.parameterValues, 0) << "a value a controller takes skips the output's handlers";

    // A parameter no controller drives reaches the output's handlers.
    CParameter* other = input->CreateValueParameter(ZVNS::UTF8String("other"), 99, nullptr, 0, 0, 0);
    ASSERT_NE(other, nullptr);
    ZVNS::Value v;
    EXPECT_EQ(other->SendValue(0, v, ZVNS::UTF8String(), 0), kResultOK);
    rig.Pump();
    EXPECT_EQ(outputLog.parameterValues, 1);
    EXPECT_EQ(controllerLog.Only("value").size(), 1u);
}

TEST_F(ControllerTest, LearnStartsOncePerNetworkAndPassesWithinADevice)
{
    EXPECT_FALSE(rig.Root(0)->IsLearning());
    // StartLearn puts the root device in learn mode and reports learn+ to the handlers at once.
    // The broadcast, with words[1] 1 and the knob output's endpoint, leaves only on the pump.
    ASSERT_EQ(knob->StartLearn(), kResultOK);
    EXPECT_TRUE(rig.Root(0)->IsLearning());
    EXPECT_EQ(controllerLog.What(), (std::vector<std::string>{"learn+"}));
    rig.Pump();
    ASSERT_EQ(Learning().size(), 1u);
    EXPECT_EQ(Learning()[0].words[1], 1);
    EXPECT_EQ(Learning()[0].endpoint, ZVNS::Endpoint(rig.Root(0)->GetID(), knobOutput->GetIndex()));
    // Engine 1 now knows that a device learns, and refuses learn of its own.
    EXPECT_EQ(rig[1].handler.Count(ZVNS::CNT_GlobalLearningModeRunning), 1u);
    Output* remoteOutput = NewOutput(0, 1);
    ASSERT_NE(remoteOutput, nullptr);
    CController* remote = remoteOutput->CreateController(ZVNS::UTF8String("r"), CController::kAcceptValue, 1, 1, 0);
    ASSERT_NE(remote, nullptr);
    // Refused because engine 1 has heard the running learn mode.
    EXPECT_EQ(remote->StartLearn(), kResultLearnRefused);

    // A second controller of the same device takes over without a new broadcast; the next
    // keep-alive goes out on the device's tick.
    CController* second = knobOutput->CreateController(ZVNS::UTF8String("b"), CController::kAcceptValue, 1, 3, 0);
    ASSERT_NE(second, nullptr);
    // A second controller of the same device takes over: the knob hears learn-, the second learn+.
    // The broadcast count stays at 1 after the pump.
    ASSERT_EQ(second->StartLearn(), kResultOK);
    EXPECT_EQ(controllerLog.What(), (std::vector<std::string>{"learn+", "learn-", "learn+"}));
    EXPECT_EQ(controllerLog.entries[1].controller, knob);
    EXPECT_EQ(controllerLog.entries[2].controller, second);
    rig.Pump();
    EXPECT_EQ(Learning().size(), 1u);
    // One refresh period plus the manager's first pass interval lets the device tick send the
    // keep-alive. It carries port 0 rather than the output's index.
    rig.Advance(CLocalDevice::kLearnRefreshPeriodMs + CDeviceManager::kInitialPassIntervalMs + 100);
    ASSERT_GE(Learning().size(), 2u);
    EXPECT_EQ(Learning()[1].words[1], 1);
    EXPECT_EQ(Learning()[1].endpoint, ZVNS::Endpoint(rig.Root(0)->GetID(), 0));

    // The keep-alive holds the network's learn mode past its 2000 ms expiry.
    rig.Advance(3 * CVESKCore::kLearningExpiryMs);
    EXPECT_EQ(rig[1].handler.Count(ZVNS::CNT_GlobalLearningModeLeaved), 0u);

    // StopLearn reports learn-, broadcasts words[1] 0 and makes engine 1 report the leave once.
    // After that, engine 1's own controller may learn; that learn is stopped before the test ends.
    rig.Root(0)->StopLearn();
    rig.Pump();
    EXPECT_FALSE(rig.Root(0)->IsLearning());
    EXPECT_EQ(controllerLog.What().back(), "learn-");
    EXPECT_EQ(Learning().back().words[1], 0);
    EXPECT_EQ(rig[1].handler.Count(ZVNS::CNT_GlobalLearningModeLeaved), 1u);
    EXPECT_EQ(remote->StartLearn(), kResultOK) << "once the network's learn mode is over";
    rig.Root(1)->StopLearn();
}

TEST_F(ControllerTest, CaptureGuards)
{
    ASSERT_EQ(knob->StartLearn(), kResultOK);
    rig.Pump();
    // 400 ms after the start: taken for the gesture that started learn; learn goes on.
    rig.clock.AdvanceMs(400);
    // Within the capture guard after StartLearn, so the capture neither assigns nor ends learn.
    Capture(CParameter::kKindValue);
    EXPECT_TRUE(rig.Root(0)->IsLearning());
    EXPECT_TRUE(controllerLog.Only("assigned").empty());
    // A value controller does not take a selector parameter.
    rig.clock.AdvanceMs(200);
    // A selector kind, an unknown kind 3 and kind 0 are all refused by a value controller, and
    // learn stays on.
    Capture(CParameter::kKindSelector);
    Capture(3);
    Capture(0);
    EXPECT_TRUE(rig.Root(0)->IsLearning());
    EXPECT_TRUE(controllerLog.Only("assigned").empty());
    // The owner cancels.
    {
        CVESKCoreLock lock(Core(0));
        // A cancel signal from engine 1's root ends learn on engine 0 and reports learn- to the
        // knob's handlers.
        rig.Root(0)->ProcessSignal(CController::kSignalLearnCancelled, 0, 0, 0, 0, ZVNS::UTF8String(),
                                   ZVNS::Endpoint(), rig.Root(1)->GetID());
    }
    EXPECT_FALSE(rig.Root(0)->IsLearning());
    EXPECT_EQ(controllerLog.What().back(), "learn-");
    // Without a learning controller a capture does nothing.
    rig.clock.AdvanceMs(600);
    Capture(CParameter::kKindValue);
    EXPECT_TRUE(controllerLog.Only("assigned").empty());
}

TEST_F(ControllerTest, LearnRoundTripRewiresTheControllerAndValuesComeBack)
{
    // The knob sends somewhere else before learning.
    Input* old = NewInput(0);
    ASSERT_NE(old, nullptr);
    // One destination before learn, so the single destination afterwards shows that learn replaced
    // it and did not add to it.
    Connect(knobOutput, old);
    ASSERT_EQ(knobOutput->GetDestinationCount(), 1);

    ASSERT_EQ(knob->StartLearn(), kResultOK);
    // Waiting past kLearnCaptureGuardMs keeps the coming capture from being taken as the gesture
    // that started learn; it also lets engine 1 hear the broadcast.
    rig.Advance(CController::kLearnCaptureGuardMs + 100);
    ASSERT_EQ(rig[1].handler.Count(ZVNS::CNT_GlobalLearningModeRunning), 1u);

    // The user moves the parameter on engine 1: it has no source yet, and is announced.
    ZVNS::Value touched;
    touched.word0 = 300;
    // Nothing is connected to the input yet, hence kResultNoSource; with the user-gesture flag the
    // move is still announced, and after the pump the knob holds the assignment.
    EXPECT_EQ(parameter->SendValue(0, touched, ZVNS::UTF8String(), CParameter::kSendFlagUserGesture),
              kResultNoSource);
    rig.Pump();

    const auto assigned = controllerLog.Only("assigned");
    ASSERT_EQ(assigned.size(), 1u);
    EXPECT_EQ(assigned[0].controller, knob);
    // The assigned text is the input's full name followed by "|Cutoff".
    EXPECT_EQ(assigned[0].text, ZTest::Text(input->GetFullName()) + "|Cutoff");
    EXPECT_EQ(assigned[0].assignment, (ControllerAssignment{CParameter::kKindValue, kParameterNumber, 0, 0, 0, 0}));
    EXPECT_EQ(knob->GetAssignment(), assigned[0].assignment);
    // The old destination is gone and the input's endpoint stands alone in its place.
    ASSERT_EQ(knobOutput->GetDestinationCount(), 1);
    EXPECT_EQ(knobOutput->GetDestination(0), input->GetEndpoint());
    EXPECT_FALSE(rig.Root(0)->IsLearning());
    EXPECT_EQ(controllerLog.What().back(), "learn-");
    // Both engines report leaving learn mode exactly once.
    EXPECT_EQ(rig[1].handler.Count(ZVNS::CNT_GlobalLearningModeLeaved), 1u);
    EXPECT_EQ(rig[0].handler.Count(ZVNS::CNT_GlobalLearningModeLeaved), 1u);

    // The new destination answers the probe; then the knob drives the parameter and the value the
    // application sends back reaches the knob's handlers.
    ASSERT_TRUE(rig.AdvanceUntil([&] { return knobOutput->HasActiveDestination(); }, 5000));
    parameterLog.onModifier = [&](CParameter* p, uint16_t v) {
        p->SetValue(0, v);
        ZVNS::Value value;
        value.word0 = v;
        // The outcome shows in what the test checks next.
        (void)p->SendValue(0, value, ZVNS::UTF8String("ok"), 0);
    };
    EXPECT_EQ(knob->SendSimpleValue(4321, 0), kResultOK);
    rig.Pump();
    ASSERT_EQ(parameterLog.Only("modifier").size(), 1u);
    EXPECT_EQ(parameterLog.Only("modifier")[0].value, 4321u);
    const auto back = controllerLog.Only("value");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].value, 4321u);
    EXPECT_EQ(back[0].text, "ok");
}

TEST_F(ControllerTest, RemoteAssignmentAndLearnRequests)
{
    // From these request words the controller is expected to hold {2, 55, 1, 9, 1, 0}; word 1 of
    // the request does not appear in the record.
    const uint16_t words[6] = {2, 0, 55, 1, 9, 0};
    Core(0).AssignOutputController(knobOutput, knob->GetID(), words, ZVNS::UTF8String("from afar"));
    EXPECT_EQ(knob->GetAssignment(), (ControllerAssignment{2, 55, 1, 9, 1, 0}));
    ASSERT_EQ(controllerLog.Only("assigned").size(), 1u);
    EXPECT_EQ(controllerLog.Only("assigned")[0].text, "from afar");
    // The handler gets the whole record, the request's mode words included.
    EXPECT_EQ(controllerLog.Only("assigned")[0].assignment, (ControllerAssignment{2, 55, 1, 9, 1, 0}));
    // An identifier no controller has changes nothing.
    Core(0).AssignOutputController(knobOutput, ZVNS::ControllerID{{1, 2, 3}}, words, ZVNS::UTF8String());
    EXPECT_EQ(controllerLog.Only("assigned").size(), 1u);

    // The core's learn request starts learn for the identified controller, and StopDeviceLearn
    // ends it for the whole device.
    Core(0).StartOutputControllerLearn(knobOutput, knob->GetID());
    EXPECT_TRUE(rig.Root(0)->IsLearning());
    Core(0).StopDeviceLearn(rig.Root(0));
    EXPECT_FALSE(rig.Root(0)->IsLearning());
}

TEST_F(ControllerTest, ALearningControllerWhoseOutputGoesLeavesNothingBehind)
{
    CController* held = knobOutput->CreateController(ZVNS::UTF8String("held"), CController::kAcceptValue, 1, 1, 0);
    ASSERT_NE(held, nullptr);
    // The extra reference keeps held alive past RemoveAllOutputs, so its behaviour without an
    // output can be checked; Release balances it.
    held->AddRef();
    ASSERT_EQ(knob->StartLearn(), kResultOK);
    // Removing every output ends the knob's learn. Held keeps no output: sends report
    // kResultNoDestination and learn is refused.
    rig.Root(0)->RemoveAllOutputs();
    EXPECT_FALSE(rig.Root(0)->IsLearning());
    EXPECT_EQ(held->GetOutput(), nullptr);
    EXPECT_EQ(held->SendCurrentValue(), kResultNoDestination);
    EXPECT_EQ(held->StartLearn(), kResultLearnRefused);
    // A refresh period passes before the release, so the device tick runs once with the learning
    // controller gone.
    rig.Advance(CLocalDevice::kLearnRefreshPeriodMs + 100);
    held->Release();

    // The network left learn mode with the output: learn can start again at once. This one is
    // still held by the application when the engine ends.
    CController* kept = rig.Root(0)->CreateOutputWithController(0, ZVNS::UTF8String("kept"), ZVNS::SectionID(),
                                                               CController::kAcceptValue, 1, 1, 0);
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->StartLearn(), kResultOK);
    kept->AddRef();
}

} // namespace
