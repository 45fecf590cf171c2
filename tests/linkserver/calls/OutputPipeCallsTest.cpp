// Calls on outputs (group 0x0D00) and pipes (group 0x0E00) through a link.
#include <gtest/gtest.h>

#include "LocalObjectsRig.h"
#include "engine/local/Output.h"
#include "engine/local/Pipe.h"

using namespace ZLinkTest;
using namespace ZRS;

namespace {

using OutputPipeCallsTest = LocalObjectsRig;

// Application-message fields: modifier twelve u16, u32, u32, flag; event nine u16, flag;
// selector eleven u16, flag; text ten u16, flag, text.
const Bytes kModifierFields = Join({Bytes(24, 1), U32(2), U32(3), {0}});
// Nine u16 plus the flag byte make 19 bytes.
const Bytes kEventFields = Join({Bytes(18, 1), {0}});
// Eleven u16 plus the flag byte make 23 bytes.
const Bytes kSelectorFields = Join({Bytes(22, 1), {0}});
// Ten u16, the flag byte, then "hello" with its zero. CreateAndSendChecksTheFieldLengths shows the
// text must end exactly at its zero.
const Bytes kTextFields = Join({Bytes(20, 1), {0}, Text("hello")});
// Four u16 words, 8 bytes. With the 12-byte value and a u16 they make the 22 bytes of the 0x8E48
// parameter value.
const Bytes kParameterID = Join({U16(1), U16(1), U16(2), U16(0)});

// Writes an endpoint in the plain link order, as 0x8D08 and 0x8D14 return it: major, minor,
// serial, sub-index, port, 12 bytes.
Bytes EndpointOf(const ZVNS::Endpoint& e)
{
    return Join({U16(e.device.major), U16(e.device.minor), U32(e.device.serial), U16(e.device.subIndex), U16(e.port)});
}

TEST_F(OutputPipeCallsTest, EveryOutputFunctionChecksObjectAndLength)
{
    // 0x8693 on the core creates an application message. Its handle is what 0x8D21 needs to find.
    const SReply transfer = CallOne(Message(0, 0x8693, U16(0)));
    const uint32_t message = ReadU32(transfer.payload);
    ASSERT_NE(message, 0u);
    // The pipe serves as the object of the wrong kind. 0x8D08 replies 31 bytes: flags 4, class id
    // 10, endpoint 12, two words and a state byte. 0x8D09 gives "Out" and its zero, 4 bytes.
    WalkTable(output, pipe,
              {
                  {0x8D00, U32(0), 0},
                  {0x8D01, U32(0), 0},
                  {0x8D02, U32(0), 0},
                  {0x8D08, {}, 31},
                  {0x8D09, {}, 4},
                  {0x8D0A, Text("Lead"), 0},
                  {0x8D0B, kClassID, 0},
                  {0x8D0C, U32(0x8000), 0},
                  {0x8D11, Join({kEndpoint, {0}}), 0},
                  {0x8D12, Join({kEndpoint, {0}}), 0},
                  {0x8D13, Join({U16(0), {1}}), 0},
                  {0x8D14, Join({U16(0), {0}}), 12},
                  {0x8D10, {0}, 0},
                  {0x8D18, {}, 0},
                  {0x8D19, {}, 0},
                  {0x8D1A, U32(9), 0},
                  {0x8D1B, Join({U32(1), U32(2)}), 0},
                  {0x8D1C, {}, 0},
                  {0x8D20, {}, 1},
                  {0x8D21, Join({U32(message), {0}}), 0},
                  {0x8D22, {}, 0},
                  {0x8D23, kModifierFields, 0},
                  {0x8D24, kEventFields, 0},
                  {0x8D25, kSelectorFields, 0},
                  {0x8D26, kTextFields, 0},
                  {0x8D30, Join({kServiceMessage, Text("T")}), 0},
                  {0x8D40, {1}, 0},
                  {0x8D41, Join({U16(3), {2}}), 0},
                  {0x8D42, U16(4), 0},
                  {0x8D43, U32(input), 0},
                  {0x8D48, {1}, 0},
                  {0x8D49, {1}, 0},
                  {0x8D4A, {1}, 0},
                  {0x8D4B, Join({U32(96), {1}}), 0},
                  {0x8D4C, Join({U32(0), {1}}), 0},
                  {0x8D4D, {1}, 0},
                  {0x8D4E, {1}, 0},
                  {0x8D4F, {1, 1}, 0},
                  {0x8D60, {}, 0},
                  {0x8D70, Join({U32(5), U16(0x1000), U16(1), U16(2), U16(0), Text("K")}), 4},
                  {0x8D71, {}, 0},
                  {0x8D72, {}, 0},
              });
    // An id inside the output group but past the table is rejected as an unknown function.
    EXPECT_EQ(CallOne(Message(output, 0x8DFF)).result, kZRResultNoSuchFunction);
}

TEST_F(OutputPipeCallsTest, EveryPipeFunctionChecksObjectAndLength)
{
    const SReply transfer = CallOne(Message(0, 0x8693, U16(0)));
    const uint32_t message = ReadU32(transfer.payload);
    // Port 0x8001 is accepted as a pipe destination, while kEndpoint's port 7 is refused (see
    // PipeDestinations).
    const Bytes pipeEndpoint = Join({kDeviceID, U16(0x8001)});
    const Bytes value = Join({U16(1), U16(2), U32(3), U32(4)});
    // The output serves as the wrong kind. 0x8E10 replies 5 bytes, beginning with the pipe index
    // and its destination count. 0x8E1D returns a 12-byte endpoint.
    WalkTable(pipe, output,
              {
                  {0x8E00, U32(0), 0},
                  {0x8E08, {3}, 0},
                  {0x8E10, {}, 5},
                  {0x8E19, pipeEndpoint, 0},
                  {0x8E1A, pipeEndpoint, 0},
                  {0x8E1B, pipeEndpoint, 0},
                  {0x8E1C, U16(0), 0},
                  {0x8E1D, U16(0), 12},
                  {0x8E18, {}, 0},
                  {0x8E20, {}, 0},
                  {0x8E21, {}, 0},
                  {0x8E22, U32(9), 0},
                  {0x8E23, Join({U32(1), U32(2)}), 0},
                  {0x8E24, {}, 0},
                  {0x8E30, {}, 1},
                  {0x8E31, Join({U32(message), {0}}), 0},
                  {0x8E32, {}, 0},
                  {0x8E33, kModifierFields, 0},
                  {0x8E34, kEventFields, 0},
                  {0x8E35, kSelectorFields, 0},
                  {0x8E36, kTextFields, 0},
                  {0x8E40, Join({kServiceMessage, Text("T")}), 0},
                  {0x8E48, Join({kParameterID, value, U16(0), Text("v")}), 0},
                  {0x8E49, Join({kParameterID, U16(1), U16(0), U16(0), Text("s")}), 0},
                  {0x8E4A, Join({kParameterID, U16(1), Text("t")}), 0},
                  {0x8E4B, {}, 0},
                  {0x8E4C, {}, 0},
              });
    // Unknown function within the pipe group.
    EXPECT_EQ(CallOne(Message(pipe, 0x8EFF)).result, kZRResultNoSuchFunction);
}

TEST_F(OutputPipeCallsTest, OutputStateAndRecordingDestinations)
{
    Output* out = Object<Output>(output);
    ASSERT_NE(out, nullptr);
    const Bytes first = Join({kDeviceID, U16(1)});
    const Bytes second = Join({kDeviceID, U16(2)});
    // The last byte chooses the list: 0 adds an ordinary destination, 1 a recording one. After
    // these two calls each list holds one entry.
    ASSERT_EQ(CallOne(Message(output, 0x8D11, Join({first, {0}}))).result, kZRResultOK);
    ASSERT_EQ(CallOne(Message(output, 0x8D11, Join({second, {1}}))).result, kZRResultOK);
    EXPECT_EQ(out->GetDestinationCount(), 1);
    EXPECT_EQ(out->GetRecordingDestinationCount(), 1);
    // The same byte picks the list when reading a destination by index.
    EXPECT_EQ(CallOne(Message(output, 0x8D14, Join({U16(0), {0}}))).payload, first);
    EXPECT_EQ(CallOne(Message(output, 0x8D14, Join({U16(0), {1}}))).payload, second);

    const SReply state = CallOne(Message(output, 0x8D08));
    EXPECT_EQ(state.payload,
              Join({U32(out->GetFlags()), kClassID, EndpointOf(out->GetEndpoint()), U16(1), U16(1), {out->GetState()}}));

    // Removing by index with recording 1 touches the recording destinations only.
    EXPECT_EQ(CallOne(Message(output, 0x8D13, Join({U16(0), {1}}))).result, kZRResultOK);
    EXPECT_EQ(out->GetRecordingDestinationCount(), 0);
    EXPECT_EQ(out->GetDestinationCount(), 1);
    EXPECT_EQ(CallOne(Message(output, 0x8D0A, Text("Bass"))).result, kZRResultOK);
    // The name comes back with its terminating zero.
    EXPECT_EQ(CallOne(Message(output, 0x8D09)).payload, Text("Bass"));
}

// 0x8D21 and 0x8E31 send application-message objects the application holds, and nothing else.
TEST_F(OutputPipeCallsTest, AppMessageHandlesMustNameAppMessages)
{
    const uint32_t message = ReadU32(CallOne(Message(0, 0x8693, U16(0))).payload);
    ASSERT_NE(message, 0u);
    for (uint16_t id : {uint16_t(0x8D21), uint16_t(0x8E31)}) {
        SCOPED_TRACE(testing::Message() << std::hex << id);
        // 0x8D21 is sent to the output and 0x8E31 to the pipe.
        const uint32_t port = id == 0x8D21 ? output : pipe;
        // No destination: the engine's own result.
        EXPECT_EQ(CallOne(Message(port, id, Join({U32(message), {0}}))).result, uint16_t(kResultNoDestination));
        // The input is a live handle but not an application message, so it is rejected like handle
        // 0.
        EXPECT_EQ(CallOne(Message(port, id, Join({U32(input), {0}}))).result, kZRResultNoSuchObject);
        EXPECT_EQ(CallOne(Message(port, id, Join({U32(0), {0}}))).result, kZRResultNoSuchObject);
    }
    // The application's reference on the message is untouched by sending it.
    EXPECT_EQ(server->GetReferences().CountOf(message), 1u);
}

// A created message whose fields do not fill the call exactly is dropped unsent; none stays.
TEST_F(OutputPipeCallsTest, CreateAndSendChecksTheFieldLengths)
{
    struct Case {
        uint16_t id;
        Bytes payload;
        uint16_t result;
    };
    // An exact payload reaches the engine and gets NoDestination; any length error stops the call
    // first. For 0x8E36 the text must be present and end at its zero: a missing text or an
    // unterminated 'x' is refused, while a bare zero is an empty text.
    const Case cases[] = {
        {0x8D23, kModifierFields, uint16_t(kResultNoDestination)},
        {0x8D23, Join({kModifierFields, {0}}), kZRResultBadLength},
        {0x8D24, Bytes(18, 1), kZRResultBadLength},
        {0x8E35, Join({kSelectorFields, {0}}), kZRResultBadLength},
        {0x8E36, Join({Bytes(20, 1), {0}}), kZRResultBadLength},
        {0x8E36, Join({Bytes(20, 1), {0}, {'x'}}), kZRResultBadLength},
        {0x8E36, Join({Bytes(20, 1), {0}, {0}}), uint16_t(kResultNoDestination)},
    };
    // A message built for a call that is refused, or that reaches the engine, must not remain, so
    // the count stays fixed across every case.
    const uint32_t objects = ObjectCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id << " " << std::dec << c.payload.size());
        // The group comes from bits 8 to 13 of the id: 0x8D23 & 0x3F00 is 0x0D00 (output), and
        // 0x8E35 & 0x3F00 is 0x0E00 (pipe).
        const uint32_t port = (c.id & 0x3F00) == 0x0D00 ? output : pipe;
        EXPECT_EQ(CallOne(Message(port, c.id, c.payload)).result, c.result);
        EXPECT_EQ(ObjectCount(), objects);
    }
}

// The parameter value of 0x8E48 is 22 bytes: with an empty text the call is 31 bytes long.
TEST_F(OutputPipeCallsTest, PipeParameterValueTakesAnEmptyText)
{
    const Bytes value = Join({U16(1), U16(2), U32(3), U32(4)});
    const Bytes shortest = Join({kParameterID, value, U16(0), Text("")});
    // The payload is 8 + 12 + 2 + 1 = 23 bytes, and Message adds 8 bytes to reach 31.
    ASSERT_EQ(Message(pipe, 0x8E48, shortest).size(), 31u);
    EXPECT_LT(CallOne(Message(pipe, 0x8E48, shortest)).result, 0x0200);
    Bytes noText = shortest;
    // Removing the empty text's zero leaves 22 bytes, one short, which gives BadLength.
    noText.pop_back();
    EXPECT_EQ(CallOne(Message(pipe, 0x8E48, noText)).result, kZRResultBadLength);
}

TEST_F(OutputPipeCallsTest, PipeDestinations)
{
    Pipe* p = Object<Pipe>(pipe);
    ASSERT_NE(p, nullptr);
    // A destination must be a pipe index.
    EXPECT_EQ(CallOne(Message(pipe, 0x8E19, kEndpoint)).result, uint16_t(kResultNullEndpoint));
    const Bytes first = Join({kDeviceID, U16(0x8001)});
    const Bytes second = Join({kDeviceID, U16(0x8002)});
    EXPECT_EQ(CallOne(Message(pipe, 0x8E19, first)).result, kZRResultOK);
    EXPECT_EQ(CallOne(Message(pipe, 0x8E19, second)).result, kZRResultOK);
    // Destinations keep their order of addition, so index 1 is the second one added.
    EXPECT_EQ(CallOne(Message(pipe, 0x8E1D, U16(1))).payload, second);
    // Beyond the last destination: the engine's empty endpoint.
    EXPECT_EQ(CallOne(Message(pipe, 0x8E1D, U16(2))).payload, Bytes(12, 0));
    const SReply state = CallOne(Message(pipe, 0x8E10));
    // The first four bytes are the pipe's index 0xFFFE and its destination count, 2.
    EXPECT_EQ(Bytes(state.payload.begin(), state.payload.begin() + 4), Join({U16(0xFFFE), U16(2)}));
    EXPECT_EQ(CallOne(Message(pipe, 0x8E1C, U16(0))).result, kZRResultOK);
    EXPECT_EQ(p->GetDestinationCount(), 1);
    // After index 0 is removed, the remaining destination moves down to index 0.
    EXPECT_EQ(CallOne(Message(pipe, 0x8E1D, U16(0))).payload, second);
    EXPECT_EQ(CallOne(Message(pipe, 0x8E08, {2})).result, kZRResultOK);
    // The byte sent with 0x8E08 is stored in the pipe's m_userByte.
    EXPECT_EQ(p->m_userByte, 2);
}

} // namespace
