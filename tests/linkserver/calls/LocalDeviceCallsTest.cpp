// Calls on the application's local devices (group 0x0800) through a link, against a real core.
#include <gtest/gtest.h>

#include "LocalObjectsRig.h"
#include "engine/local/DeviceManager.h"
#include "engine/local/Controller.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/local/Pipe.h"

using namespace ZLinkTest;
using namespace ZRS;

namespace {

using LocalDeviceCallsTest = LocalObjectsRig;

// Builds the 0x8800 payload: u32 zero, u32 user value, u16 device type, u16 sub-index, one byte 1,
// then "Sub" with its terminating zero. The whole payload is 17 bytes, and the default user value
// is 0x5150.
Bytes SubDevicePayload(uint16_t type, uint16_t subIndex, uint32_t userValue = 0x5150)
{
    return Join({U32(0), U32(userValue), U16(type), U16(subIndex), {1}, Text("Sub")});
}

// Each row gives a function id, the payload of a good call and the reply length that call must
// have. The input serves as the object of the wrong kind. The rows 0x8836, 0x8846 and 0x8855 come
// last, after every row that walks the ports. EverythingCreatedGoesWithTheLink uses 0x8836 and
// 0x8855 to make the device drop its output and pipe.
TEST_F(LocalDeviceCallsTest, EveryFunctionChecksObjectAndLength)
{
    // Four words, in the order that OutputWithControllerGivesBothHandles reads back: accept mask
    // 0x1000, default kind 1, default parameter 2, extra 3.
    const Bytes controllerSettings = Join({U16(0x1000), U16(1), U16(2), U16(3)});
    // 0x8829 replies with the device's full name and its terminating zero, hence the +1.
    const size_t fullName = Object<CLocalDevice>(device)->GetFullName().GetLength() + 1;
    // Good-call reply sizes follow from the layouts checked below. 0x8830 and 0x8840 give a u32
    // handle and a u16 index (6 bytes). 0x8839 gives two handles and an index (10 bytes). 0x8820
    // gives three 10-byte ids and a state byte (31 bytes).
    WalkTable(device, input,
              {
                  {0x8810, U32(0xFFFFFFFF), 0},
                  {0x8811, U32(0xFFFFFFFF), 0},
                  {0x8812, U32(0xFFFFFFFF), 0},
                  {0x8813, U32(0xFFFFFFFF), 0},
                  {0x8814, U32(0), 0},
                  {0x8829, {}, fullName},
                  {0x8800, SubDevicePayload(0x0100, 1), 4},
                  {0x8808, U16(5), 0},
                  {0x8820, {}, 31},
                  {0x8821, Text("User"), 0},
                  {0x8822, U16(1), 5}, // "User" and its zero
                  {0x8823, {1}, 0},
                  {0x8824, Join({kClassID, Text("Section")}), 0},
                  {0x8825, kClassID, 8},
                  {0x8826, {1}, 0},
                  {0x8827, Join({U16(300), Text("P")}), 0},
                  {0x8828, Join({U32(1), U32(2), U16(300)}), 0},
                  {0x8830, PortHead(0, 1, "O2"), 6},
                  {0x8831, {}, 2},
                  {0x8832, {}, 6},
                  {0x8833, U16(0), 6},
                  {0x8834, U16(1), 6},
                  {0x8835, U16(0), 4},
                  {0x8838, {}, 0},
                  {0x8839, Join({U32(0), U32(1), U32(2), kClassID, controllerSettings, Text("OC")}), 10},
                  {0x883A, {}, 0},
                  {0x8840, PortHead(0, 1, "I2"), 6},
                  {0x8841, {}, 2},
                  {0x8842, {}, 6},
                  {0x8843, U16(0), 6},
                  {0x8844, U16(1), 6},
                  {0x8845, U16(0), 4},
                  {0x8850, Join({U32(1), {0}}), 6},
                  {0x8851, {}, 2},
                  {0x8852, {}, 6},
                  {0x8853, U16(0xFFFE), 6},
                  {0x8854, U16(0xFFFE), 4},
                  {0x8858, {}, 0},
                  {0x8859, {}, 1},
                  {0x8860, Join({kDeviceID, kServiceMessage, Text("T")}), 0},
                  {0x8861, Join({kServiceMessage, Text("T")}), 0},
                  {0x8870, Join({U32(9), U16(0), U16(2), {1}, {1}, {0xAA, 0xBB}}), 0},
                  {0x8871, Join({U32(9), U16(0), {0}}), 0},
                  {0x8880, {7}, 0},
                  {0x8881, Join({kDeviceID, U16(1), kWordReversedDeviceID}), 1},
                  {0x8882, Join({kWordReversedDeviceID, U16(0), U16(5)}), 0},
                  {0x8883, Join({kWordReversedDeviceID, U32(5), U16(0)}), 0},
                  {0x8884, Join({kWordReversedDeviceID, U16(1), U16(2), U16(3), U16(0), controllerSettings}), 0},
                  {0x8885, Join({kWordReversedDeviceID, kEndpoint, U16(0)}), 0},
                  {0x8886, Join({kWordReversedDeviceID, kEndpoint, Bytes(12, 1), U16(0), U16(4), Text("T")}), 0},
                  {0x8887, Join({kWordReversedDeviceID, U16(0)}), 0},
                  {0x8888, Join({U16(0), {3}}), 0},
                  {0x8890, {0}, 0},
                  {0x8836, {}, 0},
                  {0x8846, {}, 0},
                  {0x8855, {}, 0},
              });
    // An id inside the group but past the table is rejected as an unknown function, not as a bad
    // length or object.
    EXPECT_EQ(CallOne(Message(device, 0x88FF)).result, kZRResultNoSuchFunction);
    // The core itself (handle 0) is not a local device.
    EXPECT_EQ(CallOne(Message(0, 0x8831)).result, kZRResultNoSuchObject);
}

// Creating and walking the ports: empty names, indices, the last input's successor.
TEST_F(LocalDeviceCallsTest, CreatedPortsAreWalkedByIndex)
{
    // This is a second output with an empty name and user value 0x77. The SetUp output already
    // holds index 0, so this one must get index 1.
    SReply created = CallOne(Message(device, 0x8830, PortHead(0, 0x77, "")));
    ASSERT_EQ(created.result, kZRResultOK);
    const uint32_t second = ReadU32(created.payload);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(ReadU16(created.payload, 4), 1);
    ASSERT_NE(Object<Output>(second), nullptr);
    EXPECT_TRUE(Object<Output>(second)->GetName().IsEmpty());
    // The user value sent with the creation is kept on the application's reference to the new
    // handle, not on the engine object.
    EXPECT_EQ(server->GetReferences().UserValueOf(second), 0x77u);

    // The count is 2: the output from SetUp plus the one just created.
    EXPECT_EQ(ReadU16(CallOne(Message(device, 0x8831)).payload), 2);
    // 0x8832 gives the first output, 0x8833 the one after an index, 0x8834 the one before it, and
    // 0x8835 the handle at an index.
    const SReply first = CallOne(Message(device, 0x8832));
    EXPECT_EQ(first.payload, Join({U32(output), U16(0)}));
    EXPECT_EQ(CallOne(Message(device, 0x8833, U16(0))).payload, Join({U32(second), U16(1)}));
    EXPECT_EQ(CallOne(Message(device, 0x8834, U16(1))).payload, Join({U32(output), U16(0)}));
    EXPECT_EQ(CallOne(Message(device, 0x8835, U16(1))).payload, U32(second));
    // Index 9 is past both outputs, so the lookup yields handle 0 rather than an error.
    EXPECT_EQ(CallOne(Message(device, 0x8835, U16(9))).payload, U32(0));

    // The only input is the last one: its successor is handle 0 and index 0.
    EXPECT_EQ(CallOne(Message(device, 0x8842)).payload, Join({U32(input), U16(0)}));
    // The same rule holds for inputs: with one input, the successor of index 0 is handle 0 at
    // index 0.
    EXPECT_EQ(CallOne(Message(device, 0x8843, U16(0))).payload, Join({U32(0), U16(0)}));

    // Pipes are numbered downwards from 0xFFFE.
    EXPECT_EQ(CallOne(Message(device, 0x8852)).payload, Join({U32(pipe), U16(0xFFFE)}));
    // There is a single pipe, so the pipe after 0xFFFE is handle 0 at index 0.
    EXPECT_EQ(CallOne(Message(device, 0x8853, U16(0xFFFE))).payload, Join({U32(0), U16(0)}));
}

// 0x8839 creates an output and a controller on it in one call. Its payload is flags, the output's
// user value 0xA1, the controller's user value 0xA2, the class id, the four settings words and the
// name.
TEST_F(LocalDeviceCallsTest, OutputWithControllerGivesBothHandles)
{
    const Bytes settings = Join({U16(0x1000), U16(1), U16(2), U16(3)});
    SReply r = CallOne(Message(device, 0x8839, Join({U32(0), U32(0xA1), U32(0xA2), kClassID, settings, Text("Knob")})));
    ASSERT_EQ(r.result, kZRResultOK);
    // The 10-byte reply is the output handle at 0, the controller handle at 4 and the output's
    // index at 8. The index is 1 because SetUp's output holds 0.
    ASSERT_EQ(r.payload.size(), 10u);
    const uint32_t out = ReadU32(r.payload);
    const uint32_t controller = ReadU32(r.payload, 4);
    EXPECT_EQ(ReadU16(r.payload, 8), 1);
    Output* o = Object<Output>(out);
    CController* c = Object<CController>(controller);
    ASSERT_NE(o, nullptr);
    ASSERT_NE(c, nullptr);
    // The controller is bound to the output created by the same call.
    EXPECT_EQ(c->GetOutput(), o);
    EXPECT_EQ(c->GetAcceptMask(), 0x1000);
    EXPECT_EQ(c->GetDefaultKind(), 1u);
    EXPECT_EQ(c->GetDefaultParameter(), 2);
    EXPECT_EQ(c->GetExtra(), 3);
    // Each of the two handles keeps its own user value from the payload.
    EXPECT_EQ(server->GetReferences().UserValueOf(out), 0xA1u);
    EXPECT_EQ(server->GetReferences().UserValueOf(controller), 0xA2u);
}

// Types 0x0100, 0x0101, 0x0106 and 0x0108 create a sub-device. 0x00FF and 0x0109 give
// DeviceNotCreated with an empty reply.
TEST_F(LocalDeviceCallsTest, SubDevicesByType)
{
    struct Case {
        uint16_t type;
        uint16_t result;
        bool created;
    };
    const Case cases[] = {
        {0x0100, kZRResultOK, true},
        {0x0101, kZRResultOK, true},
        {0x0106, kZRResultOK, true},
        {0x0108, kZRResultOK, true},
        {0x00FF, kZRResultDeviceNotCreated, false},
        {0x0109, kZRResultDeviceNotCreated, false},
    };
    // subIndex advances only after a creation, so the four created children get sub-indices 1 to 4
    // and user values 0x601 to 0x604.
    uint16_t subIndex = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.type);
        SReply r = CallOne(Message(device, 0x8800, SubDevicePayload(c.type, subIndex, 0x600u + subIndex)));
        EXPECT_EQ(r.result, c.result);
        if (!c.created) {
            EXPECT_TRUE(r.payload.empty());
            continue;
        }
        const uint32_t handle = ReadU32(r.payload);
        auto* child = Object<CLocalDevice>(handle);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->GetKind(), c.type);
        EXPECT_EQ(child->GetID().subIndex, subIndex);
        EXPECT_EQ(server->GetReferences().UserValueOf(handle), 0x600u + subIndex);
        // The sub-device answers the group's calls too.
        EXPECT_EQ(CallOne(Message(handle, 0x8831)).result, kZRResultOK);
        ++subIndex;
    }
    // A sub-index already taken creates nothing: handle 0, result 0.
    SReply taken = CallOne(Message(device, 0x8800, SubDevicePayload(0x0100, 1)));
    EXPECT_EQ(taken.result, kZRResultOK);
    EXPECT_EQ(taken.payload, U32(0));
}

TEST_F(LocalDeviceCallsTest, IdentityNamesAndSections)
{
    CLocalDevice* d = Object<CLocalDevice>(device);
    ASSERT_NE(d, nullptr);
    // The 31 bytes are the device's own id, its parent's and its top's. Each takes 10 bytes as
    // major, minor, serial and sub-index. A last byte holds the declaration state.
    const SReply identity = CallOne(Message(device, 0x8820));
    ASSERT_EQ(identity.payload.size(), 31u);
    // The identity reply uses the plain field order, not the word-reversed link form of
    // kWordReversedDeviceID.
    auto plain = [](const ZVNS::DeviceID& id) {
        return Join({U16(id.major), U16(id.minor), U32(id.serial), U16(id.subIndex)});
    };
    EXPECT_EQ(identity.payload, Join({plain(d->GetID()), plain(d->GetParentDeviceID()), plain(d->GetTopDeviceID()),
                                      {uint8_t(d->GetDeclarationState())}}));
    // A sub-device names its parent and its top.
    const uint32_t sub = ReadU32(CallOne(Message(device, 0x8800, SubDevicePayload(0x0100, 1))).payload);
    const SReply subIdentity = CallOne(Message(sub, 0x8820));
    ASSERT_EQ(subIdentity.payload.size(), 31u);
    // Bytes 10 to 29 hold the parent and top ids. For a direct child of the device, both are the
    // device's own id.
    EXPECT_EQ(Bytes(subIdentity.payload.begin() + 10, subIdentity.payload.begin() + 30),
              Join({plain(d->GetID()), plain(d->GetID())}));

    EXPECT_EQ(CallOne(Message(device, 0x8821, Text("Lead"))).result, kZRResultOK);
    // kNameUser selects the user name, which comes back as "Lead" with its zero.
    EXPECT_EQ(CallOne(Message(device, 0x8822, U16(CLocalDevice::kNameUser))).payload, Text("Lead"));

    // The section identifier arrives word-reversed and reads back the same way.
    EXPECT_EQ(CallOne(Message(device, 0x8824, Join({kClassID, Text("Drums")}))).result, kZRResultOK);
    EXPECT_EQ(CallOne(Message(device, 0x8825, kClassID)).payload, Text("Drums"));
    ZVNS::SectionID section;
    section.type = 0x0000000B000A0009ull;
    section.index = 3;
    EXPECT_EQ(d->GetSectionName(section).GetData(), std::string("Drums"));

    // The single byte sets or clears bit 0 of the device options; the two calls check both
    // directions.
    EXPECT_EQ(CallOne(Message(device, 0x8823, {1})).result, kZRResultOK);
    EXPECT_EQ(d->GetOptions() & 1u, 1u);
    EXPECT_EQ(CallOne(Message(device, 0x8823, {0})).result, kZRResultOK);
    EXPECT_EQ(d->GetOptions() & 1u, 0u);
    // The byte sent with 0x8880 lands in the first byte of the info block.
    EXPECT_EQ(CallOne(Message(device, 0x8880, {0x5A})).result, kZRResultOK);
    EXPECT_EQ(d->GetInfoBlock()[0], 0x5A);
}

// A binary property would be an address in this process: the link refuses it and stores nothing.
TEST_F(LocalDeviceCallsTest, BinaryPropertyIsRefused)
{
    // The payload is u32 0x1000, u32 16 and property id 300; the call fails outright.
    EXPECT_EQ(CallOne(Message(device, 0x8828, Join({U32(0x1000), U32(16), U16(300)}))).result, kZRResultFailed);
    // FindProperty runs on the engine object directly, so the core lock is held around it.
    CVESKCoreLock lock(*core);
    EXPECT_EQ(Object<CLocalDevice>(device)->FindProperty(300), nullptr);
}

// Each count must match the data that follows it exactly. One item short, one byte over, a zero
// count, or a count above or below the data all give BadLength.
TEST_F(LocalDeviceCallsTest, ListAndDataLengthsMustMatch)
{
    struct Case {
        const char* name;
        uint16_t id;
        Bytes payload;
        uint16_t result;
    };
    const Case cases[] = {
        {"two devices, 40 bytes", 0x8881, Join({kDeviceID, U16(2), kWordReversedDeviceID, kWordReversedDeviceID}),
         kZRResultOK},
        {"two devices, one missing", 0x8881, Join({kDeviceID, U16(2), kWordReversedDeviceID}), kZRResultBadLength},
        {"two devices, a byte over", 0x8881,
         Join({kDeviceID, U16(2), kWordReversedDeviceID, kWordReversedDeviceID, {0}}), kZRResultBadLength},
        {"no device", 0x8881, Join({kDeviceID, U16(0)}), kZRResultBadLength},
        {"count above the data", 0x8870, Join({U32(9), U16(0), U16(3), {1}, {1}, {0xAA, 0xBB}}), kZRResultBadLength},
        {"count below the data", 0x8870, Join({U32(9), U16(0), U16(1), {1}, {1}, {0xAA, 0xBB}}), kZRResultBadLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SReply r = CallOne(Message(device, c.id, c.payload));
        EXPECT_EQ(r.result, c.result);
        // A successful call replies with one byte. A refused one carries nothing.
        EXPECT_EQ(r.payload.size(), c.result == kZRResultOK ? 1u : 0u);
    }
}

// The application's holds on sending are its own: a release it does not owe leaves another
// holder's hold alone, and the holds it keeps end with the link.
TEST_F(LocalDeviceCallsTest, SendingHoldsEndWithTheLink)
{
    CFlowControl& flow = core->GetFlowControl();
    // The hold count may not start at zero, so every check is relative to this value.
    const uint32_t before = flow.GetHoldCount();
    // The application owes no hold yet, so its release changes nothing.
    EXPECT_EQ(CallOne(Message(device, 0x8890, {0})).result, kZRResultOK);
    EXPECT_EQ(flow.GetHoldCount(), before);
    {
        CVESKCoreLock lock(*core);
        // This hold is taken outside the link, under the core lock, as an engine-side holder
        // would.
        flow.Hold(); // someone else's
    }
    // The application still owes nothing, so its release must not take the other holder's hold.
    EXPECT_EQ(CallOne(Message(device, 0x8890, {0})).result, kZRResultOK);
    EXPECT_EQ(flow.GetHoldCount(), before + 1);
    CallOne(Message(device, 0x8890, {1}));
    CallOne(Message(device, 0x8890, {1}));
    // Two holds from the application on top of the other one make before + 3.
    EXPECT_EQ(flow.GetHoldCount(), before + 3);
    CallOne(Message(device, 0x8890, {0}));
    // One release by the application brings the count to before + 2, and the application still
    // owes one hold.
    EXPECT_EQ(flow.GetHoldCount(), before + 2);
    transport.Deliver(MakeFrame(ZRS::CStreamFraming::kTypeCloseFromApp, {}));
    EXPECT_FALSE(server->IsLinkUp());
    // Closing the link ends the application's remaining hold and leaves only the other holder's.
    EXPECT_EQ(flow.GetHoldCount(), before + 1);
    CVESKCoreLock lock(*core);
    // This drops the test's own hold so the count returns to where it started.
    flow.ReleaseHold();
}

// Whatever the application created through the link - devices, sub-devices, ports, parameters,
// controllers - goes when the link goes, even what its devices no longer hold.
TEST_F(LocalDeviceCallsTest, EverythingCreatedGoesWithTheLink)
{
    // A sub-device with an input of its own, so the cleanup must reach objects below the top
    // device.
    const uint32_t sub = ReadU32(CallOne(Message(device, 0x8800, SubDevicePayload(0x0100, 1))).payload);
    ASSERT_NE(sub, 0u);
    ASSERT_NE(ReadU32(CallOne(Message(sub, 0x8840, PortHead(0, 1, "SubIn"))).payload), 0u);
    const Bytes settings = Join({U16(0x1000), U16(1), U16(2), U16(3)});
    // Offset 4 of the 0x8839 reply is the controller handle.
    ASSERT_NE(ReadU32(CallOne(Message(device, 0x8839, Join({U32(0), U32(1), U32(2), kClassID, settings, Text("OC")})))
                          .payload, 4),
              0u);
    // A further object is created through a call on the output, with user value 5 and the same
    // settings words.
    ASSERT_NE(ReadU32(CallOne(Message(output, 0x8D70, Join({U32(5), settings, Text("K")}))).payload), 0u);
    // 0x86C0 on the core returns a list handle, which the 0x8C40 call below refers to.
    const uint32_t list = ReadU32(CallOne(Message(0, 0x86C0, U16(2))).payload);
    const Bytes description = Join({U32(1), U16(0x21), U16(1), U16(2), U16(3), U16(4), U16(5)});
    ASSERT_NE(ReadU32(CallOne(Message(input, 0x8C40, Join({U32(list), description, Text("P"), Text("a"), Text("b"),
                                                             Text("c")})))
                          .payload),
              0u);
    // The reply is not checked; this call adds one more thing the link must clean up.
    CallOne(Message(input, 0x8C43, Join({U16(1), Text("Default")})));
    // Ports the device dropped stay alive while the application holds them.
    CallOne(Message(device, 0x8836));
    CallOne(Message(device, 0x8855));
    // These objects still resolve because the link's references keep them alive.
    EXPECT_NE(Object<Output>(output), nullptr);
    EXPECT_NE(Object<Pipe>(pipe), nullptr);
    // There are more than eight handles: device, input, output, pipe, sub-device, its input,
    // output and controller, and the later objects.
    EXPECT_GT(server->GetReferences().GetHandleCount(), 8u);

    transport.Deliver(MakeFrame(ZRS::CStreamFraming::kTypeCloseFromApp, {}));
    ASSERT_FALSE(server->IsLinkUp());
    // The link releases every reference it held.
    EXPECT_EQ(server->GetReferences().GetHandleCount(), 0u);
    EXPECT_EQ(Object<CLocalDevice>(device), nullptr);
    EXPECT_EQ(Object<Output>(output), nullptr);
    // The trash can is back to the count taken in SetUp before the device existed, so nothing
    // created through the link survives it.
    EXPECT_EQ(ObjectCount(), baseObjects);
}

} // namespace
