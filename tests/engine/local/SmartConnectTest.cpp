// Smart-connect exchanges between local devices of different engines on the fake network manager:
// the dialogue, refusals (including steps from a third device), roles, states and time-outs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "EngineNetworkRig.h"
#include "engine/messages/AppMessage.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/SmartConnect.h"
#include "engine/core/VESKCore.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/Packet.h"

using ZTest::EngineNetworkRig;

namespace {

// One recorded notification: `what` names its kind ("open", "98", "end" and so on), and only the
// fields that kind carries are filled. The other fields keep their defaults, so a test compares
// just the fields it expects.
struct Call {
    std::string what;
    uint16_t count = 0;
    std::vector<ZVNS::DeviceID> items;
    uint32_t value = 0;
    ZVNS::Endpoint first, second;
    std::string text;
    ZVNS::ControllerID controller;
    std::vector<uint16_t> words;
};

// Copies `count` IDs from the array. A null array gives an empty list even when `count` is not
// zero.
std::vector<ZVNS::DeviceID> Items(uint16_t count, const ZVNS::DeviceID* items)
{
    return items ? std::vector<ZVNS::DeviceID>(items, items + count) : std::vector<ZVNS::DeviceID>();
}

// `count` is stored as given, while `items` follows the null rule of `Items`. This lets a test
// check the reported count apart from the copied list, as the 128-item test does against
// `kMaxItems`.
Call MakeCall(const char* what, uint16_t count = 0, const ZVNS::DeviceID* items = nullptr, uint32_t value = 0)
{
    Call c;
    c.what = what;
    c.count = count;
    c.items = Items(count, items);
    c.value = value;
    return c;
}

class SourceLog : public ZVNS::IBaseLocalDevice_SmartConnectSourceNotificationHandler {
public:
    // The wiring notification carries one peer. It is stored as a one-element item list, so tests
    // compare it like the item lists of the other steps.
    void OnSmartConnectWire(CLocalDevice*, bool, const ZVNS::DeviceID& peer) override
    {
        Call c = MakeCall("wire");
        c.items = {peer};
        calls.push_back(c);
    }
    // The 16-bit value is widened into the 32-bit `value` field shared with the other kinds.
    void OnSmartConnect98(CLocalDevice*, bool, uint16_t count, const ZVNS::DeviceID* items, uint16_t value) override
    {
        calls.push_back(MakeCall("98", count, items, value));
    }
    void OnSmartConnect100(CLocalDevice*, bool, uint16_t count, const ZVNS::DeviceID* items,
                           const ZVNS::Endpoint& endpoint) override
    {
        Call c = MakeCall("100", count, items);
        c.first = endpoint;
        calls.push_back(c);
    }
    void OnSmartConnect102(CLocalDevice*, bool, uint16_t count, const ZVNS::DeviceID* items,
                           const ZVNS::Endpoint& first, const ZVNS::Endpoint& second, const ZVNS::UTF8String& text,
                           uint16_t value) override
    {
        Call c = MakeCall("102", count, items, value);
        c.first = first;
        c.second = second;
        // `GetText` may return null. An empty string is stored instead, so comparisons with a
        // `std::string` never read through a null pointer.
        c.text = text.GetText() ? text.GetText() : "";
        calls.push_back(c);
    }
    // The end reason goes into `value`, where tests compare it with the `SmartConnect::kReason...`
    // constants.
    void OnSmartConnectEnded(CLocalDevice*, bool, uint16_t reason) override { calls.push_back(MakeCall("end", 0, nullptr, reason)); }

    // Lists the kinds in arrival order, so one comparison checks both which notifications came and
    // their order.
    std::vector<std::string> What() const
    {
        std::vector<std::string> list;
        for (const Call& c : calls)
            list.push_back(c.what);
        return list;
    }
    // Appended in order and never cleared in these tests, so an index such as `calls[1]` counts
    // from the start of the test.
    std::vector<Call> calls;
};

// Records the target-side notifications the same way `SourceLog` records the source side,
// including the shared "end" kind.
class TargetLog : public ZVNS::IBaseLocalDevice_SmartConnectTargetNotificationHandler {
public:
    void OnSmartConnectOpen(CLocalDevice*, bool, uint16_t count, const ZVNS::DeviceID* items) override
    {
        calls.push_back(MakeCall("open", count, items));
    }
    void OnSmartConnect99(CLocalDevice*, bool, uint16_t count, const ZVNS::DeviceID* items, uint32_t value) override
    {
        calls.push_back(MakeCall("99", count, items, value));
    }
    void OnSmartConnect101(CLocalDevice*, bool, uint16_t count, const ZVNS::DeviceID* items,
                           const ZVNS::ControllerID& controller, uint16_t v0, uint16_t v1, uint16_t v2,
                           uint16_t v3) override
    {
        Call c = MakeCall("101", count, items);
        c.controller = controller;
        // The four words are kept in call order so they can be compared against a vector literal.
        c.words = {v0, v1, v2, v3};
        calls.push_back(c);
    }
    void OnSmartConnect103(CLocalDevice*, bool, uint16_t count, const ZVNS::DeviceID* items) override
    {
        calls.push_back(MakeCall("103", count, items));
    }
    void OnSmartConnectEnded(CLocalDevice*, bool, uint16_t reason) override { calls.push_back(MakeCall("end", 0, nullptr, reason)); }

    std::vector<std::string> What() const
    {
        std::vector<std::string> list;
        for (const Call& c : calls)
            list.push_back(c.what);
        return list;
    }
    std::vector<Call> calls;
};

using Strings = std::vector<std::string>;

// A smart-connect step some engine sent.
struct SentStep {
    // Index in the rig of the engine whose outgoing frame carried the step.
    size_t engine;
    // Always between `kStepOpen` and `kStep103`, since the observer drops other codes.
    uint8_t code;
    // For an end step, the tests read this as the reason and compare it with the `kReason...`
    // constants.
    uint32_t p1;
    // `StepsFrom` filters on this field.
    ZVNS::DeviceID from;
    // First destination of the frame, or a default `DeviceID` when the frame lists none.
    ZVNS::DeviceID to;
};

// Engine 0 holds the source A, engine 1 the target B, engine 2 a third device C that can act as
// either. All are declared, so steps travel as real frames.
class SmartConnectTest : public ::testing::Test {
protected:
    // Devices and handlers are set up before any core connects. The observer is installed only
    // after the one-second settle, so `steps` holds nothing from connection and declaration
    // traffic; the role test relies on that when it expects `steps` to be empty.
    void SetUp() override
    {
        a = rig[0].core->CreateLocalDevice(10, 0xA, kIdentityPolicyResolvable, false, 0, ZVNS::UTF8String("A"));
        b = rig[1].core->CreateLocalDevice(20, 0xB, kIdentityPolicyResolvable, false, 0, ZVNS::UTF8String("B"));
        c = rig[2].core->CreateLocalDevice(30, 0xC, kIdentityPolicyResolvable, false, 0, ZVNS::UTF8String("C"));
        ASSERT_TRUE(a && b && c);
        a->SetSmartConnectSourceNotificationHandler(&aLog);
        b->SetSmartConnectTargetNotificationHandler(&bLog);
        // C gets both handlers, so it can be addressed as a source or as a target.
        c->SetSmartConnectSourceNotificationHandler(&cSource);
        c->SetSmartConnectTargetNotificationHandler(&cTarget);
        // Each engine connects in turn, with a pump after each. Frames from one connection are
        // delivered before the next engine connects.
        for (size_t i = 0; i < rig.size(); ++i) {
            ASSERT_EQ(rig[i].core->Connect(), 0);
            rig.Pump();
        }
        rig.Advance(1000); // declarations settle
        // Called for each frame an engine sends. Every APP record is decoded, and only internal
        // control messages with a smart-connect step code are logged.
        rig.manager.SetObserver([this](size_t engine, const ZVG::CPacket& frame) {
            for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m)) {
                auto* record = dynamic_cast<ZVG::CZVMessage_APP_Generic*>(m);
                if (!record)
                    continue;
                // The decoded message is only read here. It is released at the end of the loop
                // body, whether or not it turned out to be a step.
                BaseAppMessage* built = BaseAppMessage::CreateFromRecord(*record, rig[engine].core);
                auto* control = dynamic_cast<CAppInternalControlMessage*>(built);
                // `dynamic_cast` of a null pointer gives null, so a record that could not be built
                // is skipped here.
                if (control && control->code >= SmartConnect::kStepOpen && control->code <= SmartConnect::kStep103) {
                    const ZVNS::DeviceID to =
                        frame.GetDestinations().GetCount() ? frame.GetDestinations().GetAt(0).device : ZVNS::DeviceID();
                    steps.push_back({engine, control->code, control->p1, frame.GetSource().device, to});
                }
                if (built)
                    built->Release();
            }
        });
    }
    // The observer captures `this`. Members declared after `rig`, such as `steps`, are destroyed
    // before it, so an observer left in place could reach them while the rig shuts down.
    void TearDown() override { rig.manager.SetObserver(nullptr); }

    // Looks the exchange up under the core lock. Returns null when the device has none; direct
    // calls such as `Exchange(b)->GetPeer()` assume one exists.
    SmartConnect* Exchange(CLocalDevice* device)
    {
        CVESKCoreLock lock(*device->GetCore());
        return device->GetCore()->FindSmartConnect(device);
    }
    // With no exchange this reports idle, so a device that never took part reads the same as one
    // whose exchange ended.
    uint32_t State(CLocalDevice* device)
    {
        SmartConnect* x = Exchange(device);
        return x ? x->GetState() : SmartConnect::kStateIdle;
    }
    // A step that the device's own operations would not send, put on the network as they would.
    void SendRaw(CLocalDevice* from, const ZVNS::DeviceID& to, CAppInternalControlMessage* message)
    {
        ASSERT_NE(message, nullptr);
        CVESKCore& core = *from->GetCore();
        {
            // The lock is held only while the frame is built and handed to the core. It is dropped
            // before the message is released and the network is pumped.
            CVESKCoreLock lock(core);
            ZVG::CPacket frame;
            frame.SetUp(SmartConnect::kFrameFlags, core.GetGroups());
            frame.SetSource(ZVNS::Endpoint(from->GetID(), 0));
            ASSERT_EQ(frame.AddDestinationDevice(ZVNS::Endpoint(to, 0)), ZVG::kPacketOK);
            uint16_t size = 0;
            ASSERT_TRUE(message->Serialise(frame, size));
            ASSERT_TRUE(core.SendFrame(frame));
        }
        message->Release();
        rig.Pump();
    }
    // Steps 96 and 98: the exchange between A and B is open on both sides.
    void Open()
    {
        // The single item is B's own ID. Later steps in the tests reuse it.
        const ZVNS::DeviceID item = b->GetID();
        uint16_t out = 0;
        ASSERT_EQ(a->SendSmartConnect96(b->GetID(), 1, &item, &out), kResultSent);
        // `out` reports how many items the opening step carries: one was given here, so one is
        // counted.
        EXPECT_EQ(out, 1);
        rig.Pump();
        // B's answer 98 moves both sides to open. The value 7 is only checked through A's log by
        // tests that read it.
        ASSERT_EQ(b->SendSmartConnect98(item, 7), kResultSent);
        rig.Pump();
        ASSERT_EQ(State(a), SmartConnect::kStateOpen);
        ASSERT_EQ(State(b), SmartConnect::kStateOpen);
    }
    // Keeps the order in which the observer saw the steps, so `back()` is the most recent step
    // from that device.
    std::vector<SentStep> StepsFrom(const CLocalDevice* device) const
    {
        std::vector<SentStep> list;
        for (const SentStep& s : steps)
            if (s.from == device->GetID())
                list.push_back(s);
        return list;
    }

    // Engines 0, 1 and 2 hold A, B and C in that order.
    EngineNetworkRig rig{3};
    CLocalDevice* a = nullptr;
    CLocalDevice* b = nullptr;
    CLocalDevice* c = nullptr;
    SourceLog aLog, cSource;
    TargetLog bLog, cTarget;
    std::vector<SentStep> steps;
};

TEST_F(SmartConnectTest, DialogueRunsThroughEveryStepToItsEnd)
{
    // The second item is an ID no engine holds. B must still receive both items, in order.
    const ZVNS::DeviceID items[2] = {b->GetID(), ZVNS::DeviceID(5, 6, 7, 8)};
    uint16_t out = 0;
    ASSERT_EQ(a->SendSmartConnect96(b->GetID(), 2, items, &out), kResultSent);
    EXPECT_EQ(State(a), SmartConnect::kStateStarted);
    // Sending the opening step arms A's countdown at its full value at once, before anything is
    // delivered.
    EXPECT_EQ(Exchange(a)->GetCountdown(), SmartConnect::kCountdownTicks);
    rig.Pump();
    ASSERT_EQ(bLog.What(), Strings{"open"});
    EXPECT_EQ(bLog.calls[0].items, std::vector<ZVNS::DeviceID>(items, items + 2));
    EXPECT_EQ(State(b), SmartConnect::kStateOpen);
    // B records the sender of the opening step as its peer.
    EXPECT_EQ(Exchange(b)->GetPeer(), a->GetID());

    const ZVNS::DeviceID item = items[1];
    ASSERT_EQ(b->SendSmartConnect98(item, 0x1234), kResultSent);
    rig.Pump();
    ASSERT_EQ(aLog.What(), Strings{"98"});
    EXPECT_EQ(aLog.calls[0].value, 0x1234u);
    EXPECT_EQ(aLog.calls[0].items, std::vector<ZVNS::DeviceID>{item});
    EXPECT_EQ(State(a), SmartConnect::kStateOpen);

    // A waits after sending 99 until B's 100 comes back, as the next checks show.
    ASSERT_EQ(a->SendSmartConnect99(item, 0x89ABCDEFu), kResultSent);
    EXPECT_EQ(State(a), SmartConnect::kStateWait99);
    rig.Pump();
    ASSERT_EQ(bLog.What(), (Strings{"open", "99"}));
    EXPECT_EQ(bLog.calls[1].value, 0x89ABCDEFu);
    EXPECT_EQ(State(b), SmartConnect::kStateWait99);

    const ZVNS::Endpoint endpoint(ZVNS::DeviceID(1, 2, 0x30405, 6), 9);
    // Sending 100 returns B to open at once, before A has received it.
    ASSERT_EQ(b->SendSmartConnect100(item, endpoint), kResultSent);
    EXPECT_EQ(State(b), SmartConnect::kStateOpen);
    rig.Pump();
    ASSERT_EQ(aLog.What(), (Strings{"98", "100"}));
    EXPECT_EQ(aLog.calls[1].first, endpoint);
    EXPECT_EQ(State(a), SmartConnect::kStateOpen);

    ZVNS::ControllerID controller;
    controller.words[0] = 0x11;
    controller.words[1] = 0x22;
    controller.words[2] = 0x33;
    // Step 101 puts A into its second waiting state, which B's 102 answers.
    ASSERT_EQ(a->SendSmartConnect101(item, controller, 1, 2, 3, 4), kResultSent);
    EXPECT_EQ(State(a), SmartConnect::kStateWait101);
    rig.Pump();
    ASSERT_EQ(bLog.What(), (Strings{"open", "99", "101"}));
    EXPECT_EQ(bLog.calls[2].controller, controller);
    EXPECT_EQ(bLog.calls[2].words, (std::vector<uint16_t>{1, 2, 3, 4}));
    EXPECT_EQ(State(b), SmartConnect::kStateWait101);

    ZVNS::Endpoint second(ZVNS::DeviceID(0xA1, 0xA2, 0xA3A4A5A6u, 0xA7), 0xA8);
    // The `disabled` flag must survive the round trip along with the device and port.
    second.disabled = 1;
    ASSERT_EQ(b->SendSmartConnect102(item, endpoint, second, ZVNS::UTF8String("Cutoff"), 42), kResultSent);
    EXPECT_EQ(State(b), SmartConnect::kStateOpen);
    rig.Pump();
    ASSERT_EQ(aLog.What(), (Strings{"98", "100", "102"}));
    EXPECT_EQ(aLog.calls[2].first, endpoint);
    EXPECT_EQ(aLog.calls[2].second, second);
    EXPECT_EQ(aLog.calls[2].second.disabled, 1);
    EXPECT_EQ(aLog.calls[2].text, "Cutoff");
    EXPECT_EQ(aLog.calls[2].value, 42u);
    EXPECT_EQ(State(a), SmartConnect::kStateOpen);

    // Step 103 is sent from open and leaves B open.
    ASSERT_EQ(a->SendSmartConnect103(item), kResultSent);
    rig.Pump();
    ASSERT_EQ(bLog.What(), (Strings{"open", "99", "101", "103"}));
    EXPECT_EQ(State(b), SmartConnect::kStateOpen);

    // Ending is local and immediate: A is idle with its countdown at 0 before the pump. The
    // exchange object is still found afterwards.
    ASSERT_EQ(a->SendSmartConnect97(50), kResultSent);
    EXPECT_EQ(State(a), SmartConnect::kStateIdle);
    EXPECT_EQ(Exchange(a)->GetCountdown(), 0u);
    rig.Pump();
    // Both sides are told the end, with the reason A gave.
    ASSERT_EQ(aLog.What().back(), "end");
    EXPECT_EQ(aLog.calls.back().value, 50u);
    ASSERT_EQ(bLog.What().back(), "end");
    EXPECT_EQ(bLog.calls.back().value, 50u);
    EXPECT_EQ(State(b), SmartConnect::kStateIdle);
    // Nothing in the dialogue was refused.
    size_t ends = 0;
    for (const SentStep& s : steps)
        if (s.code == SmartConnect::kStepEnd) {
            ++ends;
            EXPECT_EQ(s.p1, 50u);
        }
    EXPECT_EQ(ends, 1u);
}

TEST_F(SmartConnectTest, ThirdDeviceNeitherJoinsNorSteersNorEndsARunningExchange)
{
    Open();
    const ZVNS::DeviceID item = b->GetID();

    // An opening step from C is refused with 34; B stays with A.
    uint16_t out = 0;
    // C's opening is accepted for sending. The refusal only comes back through the network.
    ASSERT_EQ(c->SendSmartConnect96(b->GetID(), 1, &item, &out), kResultSent);
    rig.Pump();
    EXPECT_EQ(Exchange(b)->GetPeer(), a->GetID());
    EXPECT_EQ(State(b), SmartConnect::kStateOpen);
    ASSERT_EQ(cSource.What(), Strings{"end"});
    EXPECT_EQ(cSource.calls[0].value, SmartConnect::kReasonRefused);
    // The refusal ends C's exchange, leaving C idle.
    EXPECT_EQ(State(c), SmartConnect::kStateIdle);
    EXPECT_EQ(bLog.What(), Strings{"open"});

    // An end step and a later step from C change nothing on B; the later one is answered 35.
    SendRaw(c, b->GetID(), CAppInternalControlMessage::CreateSmartConnect97(rig[2].core, 1));
    // C has no exchange, so `SendRaw` is the only way to get this step out.
    SendRaw(c, b->GetID(), CAppInternalControlMessage::CreateSmartConnect99(rig[2].core, item, 1, 0));
    EXPECT_EQ(State(b), SmartConnect::kStateOpen);
    EXPECT_EQ(Exchange(b)->GetPeer(), a->GetID());
    EXPECT_EQ(bLog.What(), Strings{"open"});
    const std::vector<SentStep> fromB = StepsFrom(b);
    // Both refusals go to C alone; A's exchange with B is untouched.
    ASSERT_EQ(fromB.size(), 3u); // 98, then the two refusals
    EXPECT_EQ(fromB[1].code, SmartConnect::kStepEnd);
    EXPECT_EQ(fromB[1].p1, SmartConnect::kReasonRefused);
    EXPECT_EQ(fromB[1].to, c->GetID());
    EXPECT_EQ(fromB[2].code, SmartConnect::kStepEnd);
    EXPECT_EQ(fromB[2].p1, SmartConnect::kReasonWrongState);
    EXPECT_EQ(fromB[2].to, c->GetID());

    // A and B carry on.
    ASSERT_EQ(a->SendSmartConnect99(item, 5), kResultSent);
    rig.Pump();
    EXPECT_EQ(bLog.What(), (Strings{"open", "99"}));
    EXPECT_EQ(aLog.What(), Strings{"98"});
}

TEST_F(SmartConnectTest, OutOfOrderStepsAreAnsweredAndLeaveTheStateAlone)
{
    Open();
    const ZVNS::DeviceID item = b->GetID();
    // A waits for B's 100 from here on.
    ASSERT_EQ(a->SendSmartConnect99(item, 1), kResultSent);
    rig.Pump();
    ASSERT_EQ(State(a), SmartConnect::kStateWait99);
    // B may not send 98 now; a 98 that arrives anyway is answered 35 and A keeps waiting.
    EXPECT_EQ(b->SendSmartConnect98(item, 1), kResultWrongState);
    // This is the step B's own send just rejected. A answers it with a refusal, which in turn ends
    // B's exchange.
    SendRaw(b, a->GetID(), CAppInternalControlMessage::CreateSmartConnect98(rig[1].core, item, 1));
    EXPECT_EQ(State(a), SmartConnect::kStateWait99);
    const std::vector<SentStep> fromA = StepsFrom(a);
    ASSERT_FALSE(fromA.empty());
    EXPECT_EQ(fromA.back().code, SmartConnect::kStepEnd);
    EXPECT_EQ(fromA.back().p1, SmartConnect::kReasonWrongState);
    // The refusal came from B's peer: B's exchange ends with its reason.
    ASSERT_EQ(bLog.What().back(), "end");
    EXPECT_EQ(bLog.calls.back().value, SmartConnect::kReasonWrongState);
    EXPECT_EQ(State(b), SmartConnect::kStateIdle);

    // An opening step without items: 34.
    SendRaw(a, c->GetID(), CAppInternalControlMessage::CreateSmartConnectIdentities(rig[0].core, nullptr, 0));
    EXPECT_EQ(StepsFrom(c).back().p1, SmartConnect::kReasonRefused);
    EXPECT_EQ(State(c), SmartConnect::kStateIdle);
    EXPECT_TRUE(cTarget.calls.empty());
}

TEST_F(SmartConnectTest, RoleAndStateDecideTheSendingResults)
{
    // D gets no notification handler, and every send it makes below returns `kResultNoRole`.
    CLocalDevice* plain =
        rig[0].core->CreateLocalDevice(11, 0xD, kIdentityPolicyResolvable, false, 0, ZVNS::UTF8String("D"));
    ASSERT_NE(plain, nullptr);
    const ZVNS::DeviceID item = b->GetID();
    const ZVNS::Endpoint e;
    ZVNS::ControllerID controller;
    struct Case {
        const char* name;
        CLocalDevice* device;
        std::function<EEngineResult(CLocalDevice*)> send;
        EEngineResult expected;
    };
    // Each case fails before anything reaches the network; the empty `steps` after the pump checks
    // this.
    const std::vector<Case> cases = {
        {"96 without role", plain, [&](CLocalDevice* d) { return d->SendSmartConnect96(item, 1, &item, nullptr); },
         kResultNoRole},
        {"97 without role", plain, [](CLocalDevice* d) { return d->SendSmartConnect97(1); }, kResultNoRole},
        {"97 idle", a, [](CLocalDevice* d) { return d->SendSmartConnect97(1); }, kResultWrongState},
        {"98 by a source", a, [&](CLocalDevice* d) { return d->SendSmartConnect98(item, 1); },
         kResultNoRole},
        {"98 idle", b, [&](CLocalDevice* d) { return d->SendSmartConnect98(item, 1); }, kResultWrongState},
        {"99 by a target", b, [&](CLocalDevice* d) { return d->SendSmartConnect99(item, 1); },
         kResultNoRole},
        {"99 idle", a, [&](CLocalDevice* d) { return d->SendSmartConnect99(item, 1); }, kResultWrongState},
        {"100 idle", b, [&](CLocalDevice* d) { return d->SendSmartConnect100(item, e); },
         kResultWrongState},
        {"101 idle", a, [&](CLocalDevice* d) { return d->SendSmartConnect101(item, controller, 0, 0, 0, 0); },
         kResultWrongState},
        {"102 by a source", a,
         [&](CLocalDevice* d) { return d->SendSmartConnect102(item, e, e, ZVNS::UTF8String(), 0); },
         kResultNoRole},
        {"103 idle", a, [&](CLocalDevice* d) { return d->SendSmartConnect103(item); }, kResultWrongState},
    };
    // The case name is added to the failure message, so a wrong result shows which case it was.
    for (const Case& c : cases)
        EXPECT_EQ(c.send(c.device), c.expected) << c.name;
    rig.Pump();
    EXPECT_TRUE(steps.empty());
    EXPECT_TRUE(aLog.calls.empty()); // 97 in state 0 raises nothing
    EXPECT_TRUE(bLog.calls.empty());

    // A step for a role the device lacks is dropped without answer.
    SendRaw(b, a->GetID(), CAppInternalControlMessage::CreateSmartConnectIdentities(rig[1].core, &item, 1));
    EXPECT_TRUE(StepsFrom(a).empty());
    EXPECT_EQ(State(a), SmartConnect::kStateIdle);

    // A step the link refuses: 1, and the state change of step 99 is kept.
    Open();
    // From here on, engine 0's link refuses to send.
    rig[0].link->RefuseSend(true);
    EXPECT_EQ(a->SendSmartConnect99(item, 1), kResultNotSent);
    EXPECT_EQ(State(a), SmartConnect::kStateWait99);
    // A failed opening step leaves the running exchange as it was.
    EXPECT_EQ(a->SendSmartConnect96(c->GetID(), 1, &item, nullptr), kResultNotSent);
    EXPECT_EQ(Exchange(a)->GetPeer(), b->GetID());
    EXPECT_EQ(State(a), SmartConnect::kStateWait99);
    // Sending is allowed again, so tear-down runs on a working link.
    rig[0].link->RefuseSend(false);
}

TEST_F(SmartConnectTest, OpeningStepCarriesAtMost128Items)
{
    std::vector<ZVNS::DeviceID> items;
    // 200 distinct IDs, more than one opening step can carry.
    for (uint32_t i = 0; i < 200; ++i)
        items.push_back(ZVNS::DeviceID(3, 4, i, 0));
    // Too many items is not an error for the sender; the list is cut, not refused.
    ASSERT_EQ(a->SendSmartConnect96(b->GetID(), uint16_t(items.size()), items.data(), nullptr),
              kResultSent);
    rig.Pump();
    ASSERT_EQ(bLog.What(), Strings{"open"});
    EXPECT_EQ(bLog.calls[0].count, SmartConnect::kMaxItems);
    // The first 128 items arrive, in their original order.
    EXPECT_EQ(bLog.calls[0].items, std::vector<ZVNS::DeviceID>(items.begin(), items.begin() + 128));
}

TEST_F(SmartConnectTest, SilentExchangeTimesOutOnThisSideOnlyAndHoldStopsTheCountdown)
{
    Open();
    CVESKCore& core = *rig[1].core;
    // Runs B's countdown directly under the core lock, without moving the rig's clock.
    auto tick = [&](int n) {
        CVESKCoreLock lock(core);
        for (int i = 0; i < n; ++i)
            core.RunSmartConnectCountdown(b);
    };
    // Two ticks leave the countdown at 2. With the hold on, ten ticks change neither the count nor
    // the state. After the hold is released, the next tick leaves B open and the one after ends
    // it.
    tick(2);
    EXPECT_EQ(Exchange(b)->GetCountdown(), 2u);
    b->SetSmartConnectHold(1);
    tick(10);
    EXPECT_EQ(State(b), SmartConnect::kStateOpen);
    EXPECT_EQ(Exchange(b)->GetCountdown(), 2u);
    b->SetSmartConnectHold(0);
    tick(1);
    EXPECT_EQ(State(b), SmartConnect::kStateOpen);
    tick(1);
    EXPECT_EQ(State(b), SmartConnect::kStateIdle);
    ASSERT_EQ(bLog.What().back(), "end");
    EXPECT_EQ(bLog.calls.back().value, SmartConnect::kReasonTimeout);
    // A time-out sends nothing: B's only step is still the 98 from `Open`, and A stays open.
    rig.Pump();
    // Nothing told the peer.
    EXPECT_EQ(StepsFrom(b).size(), 1u); // the 98 of the opening
    EXPECT_EQ(State(a), SmartConnect::kStateOpen);
}

TEST_F(SmartConnectTest, DeviceTicksEndASilentExchangeAfterFourLearnPeriods)
{
    Open();
    // Real time is used here: the rig's clock drives the devices' own ticks.
    const uint32_t start = rig.Now();
    // B hears nothing more; A is held open by its application.
    a->SetSmartConnectHold(1);
    ASSERT_TRUE(rig.AdvanceUntil([&] { return State(b) == SmartConnect::kStateIdle; }, 4000));
    const uint32_t after = rig.Now() - start;
    // The end must come after more than three refresh periods, and no later than five periods plus
    // five idle intervals.
    EXPECT_GT(after, 3 * CLocalDevice::kLearnRefreshPeriodMs);
    EXPECT_LE(after, 5 * (CLocalDevice::kLearnRefreshPeriodMs + CVESKCore::kPassIdleIntervalMs));
    EXPECT_EQ(bLog.calls.back().value, SmartConnect::kReasonTimeout);
    // Another three seconds with the hold on still leave A open, so B's time-out told A nothing.
    rig.Advance(3000);
    EXPECT_EQ(State(a), SmartConnect::kStateOpen);
}

TEST_F(SmartConnectTest, WiringRequestReachesTheSourceHandler)
{
    // The wiring request is an SM frame from engine 1's root device, not from B.
    ZVG::CPacket frame;
    ASSERT_NE(frame.BuildSM_SmartConnectWire(a->GetID(), b->GetID()), nullptr);
    // Tagged with engine 1's groups before sending, as that core's own frames would be.
    frame.SetTag(rig[1].core->GetGroups());
    frame.SetSourceDevice(rig[1].core->GetRootDeviceID());
    {
        CVESKCoreLock lock(*rig[1].core);
        ASSERT_TRUE(rig[1].core->SendFrame(frame));
    }
    rig.Pump();
    ASSERT_EQ(aLog.What(), Strings{"wire"});
    // The handler receives B as the one peer.
    EXPECT_EQ(aLog.calls[0].items, std::vector<ZVNS::DeviceID>{b->GetID()});
}

TEST_F(SmartConnectTest, DeviceGoesWithoutTellingAnyone)
{
    Open();
    // B is deleted without sending an end step.
    rig[1].core->DeleteLocalDevice(b);
    b = nullptr;
    rig.Advance(500);
    // Deleting B raises no end notification on its handler.
    EXPECT_EQ(bLog.What(), Strings{"open"});
    // A's later steps find nobody; A ends by itself in time.
    ASSERT_TRUE(rig.AdvanceUntil([&] { return State(a) == SmartConnect::kStateIdle; }, 4000));
    EXPECT_EQ(aLog.calls.back().value, SmartConnect::kReasonTimeout);
}

} // namespace
