// Calls on inputs (group 0x0C00), parameters (0x1100) and controllers (0x1200) through a link.
#include <gtest/gtest.h>

#include "LocalObjectsRig.h"
#include "engine/local/Controller.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/local/Input.h"
#include "engine/local/Parameter.h"
#include "linkserver/calls/ServerLists.h"

using namespace ZLinkTest;
using namespace ZRS;

namespace {

// Builds on a rig that supplies the input and output handles the calls target; the helpers below
// make the lists, parameters and controller those calls need, each through a link call whose reply
// carries the new handle in its first four payload bytes.
class InputParameterControllerCallsTest : public LocalObjectsRig {
protected:
    uint32_t CreateList(uint16_t id, uint16_t capacity)
    {
        // The only payload is the list's capacity as one little-endian word.
        SReply r = CallOne(Message(0, id, U16(capacity)));
        EXPECT_EQ(r.result, kZRResultOK);
        return ReadU32(r.payload);
    }
    // The description: user value, number, three attributes, two value attributes; four texts.
    static Bytes ValueParameter(uint32_t list, uint32_t userValue)
    {
        // The first word after the user value, 0x21, is the parameter number that GetId later
        // reports; the three texts after the name make the four texts the call requires.
        return Join({U32(list), U32(userValue), U16(0x21), U16(1), U16(2), U16(3), U16(4), U16(5), Text("Cutoff"),
                     Text("a"), Text("b"), Text("c")});
    }
    static Bytes SelectorParameter(uint32_t list, uint32_t items, uint32_t userValue)
    {
        // Here 0x22 is the parameter number, as the selector test checks through GetId.
        return Join({U32(list), U32(items), U32(userValue), U16(0x22), U16(1), U16(2), U16(3), Text("Wave")});
    }
    static Bytes Kind4Parameter(uint32_t list, uint32_t userValue)
    {
        return Join({U32(list), U32(userValue), U16(0x23), U16(1), U16(2), U16(3), Text("Patch")});
    }
    uint32_t CreateParameter(const Bytes& payload, uint16_t id = 0x8C40)
    {
        // Parameters are made on the input, so the message goes to its handle; 0x8C40 makes a
        // value parameter and 0x8C41 a selector one.
        SReply r = CallOne(Message(input, id, payload));
        EXPECT_EQ(r.result, kZRResultOK);
        return ReadU32(r.payload);
    }
    uint32_t CreateController()
    {
        // The controller is made on the output with user value 0xC0, which the controller test
        // reads back from the server's references.
        SReply r = CallOne(Message(output, 0x8D70, Join({U32(0xC0), U16(0x1000), U16(1), U16(0x21), U16(0), Text("K")})));
        EXPECT_EQ(r.result, kZRResultOK);
        return ReadU32(r.payload);
    }
};

TEST_F(InputParameterControllerCallsTest, EveryInputFunctionChecksObjectAndLength)
{
    // 0x86C0 gives a server index list and 0x86C8 a server selector list, as the casts in the list
    // test show; both are needed by the 0x8C40 and 0x8C41 rows.
    const uint32_t indexList = CreateList(0x86C0, 4);
    const uint32_t items = CreateList(0x86C8, 4);
    // The full name ends with the input's name, which 0x8C12 changes from "In" to "Keys".
    const size_t fullName = Object<Input>(input)->GetFullName().GetLength() + 3;
    // Table rows follow the pattern of the core-call test: id, good payload, length of the good
    // reply's payload.
    WalkTable(input, output,
              {
                  {0x8C00, U32(0xFFFFFFFF), 0},
                  {0x8C01, U32(0xFFFFFFFF), 0},
                  {0x8C02, U32(0xFFFFFFFF), 0},
                  {0x8C03, U32(0x1000000), 0},
                  {0x8C08, {3}, 0},
                  {0x8C10, {}, 27},
                  {0x8C11, {}, 3},
                  {0x8C12, Text("Keys"), 0},
                  {0x8C13, kClassID, 0},
                  {0x8C14, U32(0x8000), 0},
                  {0x8C15, {}, fullName},
                  {0x8C18, Join({kServiceMessage, Text("T")}), 0},
                  {0x8C20, {}, 0},
                  {0x8C30, {2}, 0},
                  {0x8C40, ValueParameter(indexList, 1), 4},
                  {0x8C41, SelectorParameter(indexList, items, 2), 4},
                  {0x8C42, Kind4Parameter(0, 3), 4},
                  {0x8C43, Join({U16(9), Text("Default")}), 0},
                  {0x8C49, {}, 0},
                  {0x8C48, {}, 0},
              });
    // An unknown id in the input's group is refused as a missing function, not as a bad length.
    EXPECT_EQ(CallOne(Message(input, 0x8CFF)).result, kZRResultNoSuchFunction);
}

TEST_F(InputParameterControllerCallsTest, InputStateAndSettings)
{
    EXPECT_EQ(CallOne(Message(input, 0x8C12, Text("Keys"))).result, kZRResultOK);
    EXPECT_EQ(CallOne(Message(input, 0x8C11)).payload, Text("Keys"));
    // Read as five little-endian words 0, 1, 2, 3, 4: the first four become the section type with
    // the first as most significant, giving 0x0000000100020003, and the last becomes the section
    // index 4.
    const Bytes otherClass = {0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00};
    EXPECT_EQ(CallOne(Message(input, 0x8C13, otherClass)).result, kZRResultOK);
    EXPECT_EQ(CallOne(Message(input, 0x8C14, U32(0x00808000))).result, kZRResultOK);
    EXPECT_EQ(CallOne(Message(input, 0x8C08, {3})).result, kZRResultOK);

    Input* in = Object<Input>(input);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->m_userByte, 3);
    // The section type and index come from otherClass, as set by 0x8C13.
    EXPECT_EQ(in->GetSection().type, 0x0000000100020003ull);
    EXPECT_EQ(in->GetSection().index, 4);
    const ZVNS::Endpoint endpoint = in->GetEndpoint();
    const SReply state = CallOne(Message(input, 0x8C10));
    // The state starts with the value set by 0x8C14, then the class from 0x8C13, then the
    // endpoint's device and port, and ends with a zero byte.
    EXPECT_EQ(state.payload, Join({U32(0x00808000), otherClass, U16(endpoint.device.major), U16(endpoint.device.minor),
                                   U32(endpoint.device.serial), U16(endpoint.device.subIndex), U16(endpoint.port),
                                   {0}}));
    const std::string fullName = in->GetFullName().GetData();
    EXPECT_EQ(CallOne(Message(input, 0x8C15)).payload, Text(fullName.c_str()));
}

// The input's subscription and option calls reach the notification side: the subscription is
// kept for the input's handle, and the option bits choose the blocks of its message notices.
TEST_F(InputParameterControllerCallsTest, SubscriptionAndOptionsReachTheNotifications)
{
    ZRS::CNotificationHandlerManager& notifications = server->GetNotificationManager();
    EXPECT_EQ(notifications.GetObjectSubscriptions(input), 0u);
    // Any nonzero mask makes a subscription for the input's handle; 0 clears it again.
    EXPECT_EQ(CallOne(Message(input, 0x8C03, U32(0x1000000))).result, kZRResultOK);
    EXPECT_NE(notifications.GetObjectSubscriptions(input), 0u);
    EXPECT_EQ(CallOne(Message(input, 0x8C08, {5})).result, kZRResultOK);
    EXPECT_EQ(notifications.GetOptionBits(input), 5);
    EXPECT_EQ(CallOne(Message(input, 0x8C03, U32(0))).result, kZRResultOK);
    EXPECT_EQ(notifications.GetObjectSubscriptions(input), 0u);
}

// Parameters refer to lists by the handle the application holds (its server list, or an engine
// list); a list of the other kind or an unknown one answers 0x030A, and the call leaves no
// reference on the lists behind.
TEST_F(InputParameterControllerCallsTest, ParameterCreationChecksItsLists)
{
    const uint32_t indexList = CreateList(0x86C0, 4);
    const uint32_t items = CreateList(0x86C8, 4);
    auto* serverIndex = Object<CZRSIndexList>(indexList);
    auto* serverItems = Object<CZRSSelectorList>(items);
    ASSERT_NE(serverIndex, nullptr);
    ASSERT_NE(serverItems, nullptr);
    // The engine lists' reference counts are taken before the refused calls, so a call that takes
    // a reference and then fails shows up as a changed count.
    const int32_t indexRefs = serverIndex->GetEngineList()->GetRefCount();
    const int32_t itemRefs = serverItems->GetEngineList()->GetRefCount();

    struct Case {
        const char* name;
        uint16_t id;
        Bytes payload;
        uint16_t result;
    };
    const Case cases[] = {
        {"value, unknown list", 0x8C40, ValueParameter(0x7FFFFF31, 1), kZRResultNoSuchObject},
        {"value, selector list as index list", 0x8C40, ValueParameter(items, 1), kZRResultNoSuchObject},
        {"selector, index list as item list", 0x8C41, SelectorParameter(0, indexList, 2), kZRResultNoSuchObject},
        {"selector, no item list", 0x8C41, SelectorParameter(indexList, 0, 2), kZRResultNoSuchObject},
        {"kind 4, input as list", 0x8C42, Kind4Parameter(input, 3), kZRResultNoSuchObject},
        {"value, a text missing", 0x8C40,
         Join({U32(indexList), U32(1), Bytes(12, 0), Text("a"), Text("b"), Text("c")}), kZRResultBadLength},
    };
    const uint32_t objects = ObjectCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SReply r = CallOne(Message(input, c.id, c.payload));
        EXPECT_EQ(r.result, c.result);
        EXPECT_TRUE(r.payload.empty());
    }
    // No refused call leaves an object behind in the trash can.
    EXPECT_EQ(ObjectCount(), objects);
    EXPECT_EQ(serverIndex->GetEngineList()->GetRefCount(), indexRefs);
    EXPECT_EQ(serverItems->GetEngineList()->GetRefCount(), itemRefs);

    // A good one refers to the engine lists; the application holds the parameter.
    const uint32_t parameter = CreateParameter(SelectorParameter(indexList, items, 0xBEEF), 0x8C41);
    CParameter* p = Object<CParameter>(parameter);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetParameterKind(), CParameter::kKindSelector);
    EXPECT_EQ(p->GetId(), 0x22);
    // The parameter points at the engine lists behind the server lists, not at the server list
    // objects the application holds.
    EXPECT_EQ(p->GetIndexList(), serverIndex->GetEngineList());
    EXPECT_EQ(p->GetSelectorList(), serverItems->GetEngineList());
    EXPECT_EQ(server->GetReferences().UserValueOf(parameter), 0xBEEFu);
    // The application holds exactly one reference to the new parameter.
    EXPECT_EQ(server->GetReferences().CountOf(parameter), 1u);
}

TEST_F(InputParameterControllerCallsTest, EveryParameterFunctionChecksObjectAndLength)
{
    // A value parameter accepts list 0, that is, no index list.
    const uint32_t parameter = CreateParameter(ValueParameter(0, 0x99));
    ASSERT_NE(parameter, 0u);
    // A 12-byte value: two words then two longs; 0x9104 takes three of them followed by a word.
    const Bytes value = Join({U16(1), U16(2), U32(3), U32(4)});
    WalkTable(parameter, input,
              {
                  {0x9100, Join({value, U16(0), U16(0), Text("v")}), 0},
                  {0x9101, Join({U16(0), U16(1), U16(0)}), 0},
                  {0x9102, Join({U16(0), U16(0), Text("t")}), 0},
                  {0x9103, Join({U16(0), U16(0x1234)}), 0},
                  {0x9104, Join({value, value, value, U16(7)}), 0},
              });
    // The value set by 0x9103 is the parameter's.
    CParameter* p = Object<CParameter>(parameter);
    ASSERT_NE(p, nullptr);
    // 0x9103's first word 0 picks the slot and 0x1234 is the value stored there.
    EXPECT_EQ(p->GetValue(0), 0x1234);
    // A kind-4 value on a value parameter is the engine's wrong-kind result.
    EXPECT_EQ(CallOne(Message(parameter, 0x9102, Join({U16(0), U16(0), Text("t")}))).result,
              uint16_t(kResultWrongKind));
    EXPECT_EQ(CallOne(Message(parameter, 0x91FF)).result, kZRResultNoSuchFunction);
}

TEST_F(InputParameterControllerCallsTest, EveryControllerFunctionChecksObjectAndLength)
{
    const uint32_t controller = CreateController();
    ASSERT_NE(controller, 0u);
    // The user value given at creation is kept per handle on the server side.
    EXPECT_EQ(server->GetReferences().UserValueOf(controller), 0xC0u);
    // Assignment link form: kind, parameter, item, maximum, value, mode's low byte, a byte not read.
    const Bytes assignment = Join({U16(1), U16(0x21), U16(2), U16(0x7F), U16(0x40), {5}, {0xEE}});
    WalkTable(controller, output,
              {
                  {0x9200, assignment, 0},
                  {0x9203, Join({U16(5), {1}}), 0},
                  {0x9204, Join({U16(5), {1}, {0}, {1}, {2}}), 0},
                  {0x9205, {}, 0},
                  {0x9206, {}, 0},
                  {0x9202, {}, 0},
                  {0x9201, {}, 0},
              });
    // Set again after the walk, since the table runs further calls on the controller after 0x9200,
    // so the check below reads this assignment.
    CallOne(Message(controller, 0x9200, assignment));
    CController* c = Object<CController>(controller);
    ASSERT_NE(c, nullptr);
    ControllerAssignment expected;
    expected.kind = 1;
    expected.parameter = 0x21;
    expected.item = 2;
    expected.maximum = 0x7F;
    expected.value = 0x40;
    // Only the mode's low byte 5 is taken; the trailing 0xEE is ignored.
    expected.mode = 5;
    EXPECT_EQ(c->GetAssignment(), expected);
    EXPECT_EQ(CallOne(Message(controller, 0x92FF)).result, kZRResultNoSuchFunction);
}

} // namespace
