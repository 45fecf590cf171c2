// Answers of a local device to device-information requests from another engine: the reply kinds
// of the direct questions, the delegated lookups with their completions, list replies cut at
// 1024 bytes, and the reply that a lookup which never completes gets after its time-out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServiceAnswerTestSupport.h"
#include "engine/local/Parameter.h"
#include "engine/local/TaskProcessSMGetDeviceInfo.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "protocol/os/OSName.h"

namespace {

using Task = CTaskProcessSMGetDeviceInfo;
using Reply = ZVG::CZVMessage_SM_GetDeviceInfoReply;

// Copies exactly GetLength() bytes from GetText(), so the result does not depend on a terminator;
// an empty text gives an empty string.
std::string Text(const ZVNS::UTF8String& text) { return std::string(text.GetText(), text.GetLength()); }

// Stands in for the parameter and list services: answers as a test scripts it.
class ScriptedCore : public CVESKCore {
public:
    using CVESKCore::CVESKCore;

    // Records every ask before deciding, so a test can see which inputs were tried, in which
    // order, and with which mode. It first offers a text-property completion to a parameter-info
    // task and keeps the result; the tests expect kCompleteNotServed, meaning a completion of the
    // wrong kind is refused. Returning false for any input other than parameterInput acts as "this
    // input has no parameters", so the task goes on to the next matching input.
    bool AnswerParameterInfo(Input* input, Task* task, uint32_t mode) override
    {
        parameterAsks.push_back({input->GetIndex(), mode});
        wrongCompletion = task->CompleteTextProperty(ZVNS::UTF8String("x"), 1);
        if (input->GetIndex() != parameterInput)
            return false;
        ZVNS::ParameterID id;
        id.kind = 2;
        id.inputIndex = input->GetIndex();
        id.number = 3;
        id.item = 0;
        ZVNS::SectionID section;
        section.SetType(0x11, 0x22);
        // In the reply the third number (12) moves to the last short and the others keep their
        // order; the test below checks {10, 11, 13, 14, 15, 12}.
        completion = task->CompleteSelectorParameterInfo(id, ZVNS::UTF8String("Cutoff"), section, 10, 11, 12, 13, 14,
                                                         15);
        // Returning true after a completion ends the search, so later matching inputs are never
        // asked.
        return true;
    }
    // Completes "item i" from the task's starting item, marking the text for listLength - 1 as the
    // last one. It records each result and stops at the first one that is not kCompleteTaken.
    // listResults therefore holds every taken text, plus one refusal if the reply filled up. For
    // example, listLength 3 from item 1 completes items 1 and 2, marks item 2 as last, and records
    // two results.
    bool AnswerIndexListTexts(Task* task) override
    {
        // Returning true without any completion leaves the task open, so only its time-out can
        // answer it.
        if (leavePending)
            return true; // never completes
        for (uint16_t i = task->GetItem(); i < listLength; ++i) {
            const std::string text = "item " + std::to_string(i);
            const int result = task->CompleteIndexListText(ZVNS::UTF8String(text.c_str()), i + 1 == listLength);
            listResults.push_back(result);
            if (result != Task::kCompleteTaken)
                break;
        }
        return true;
    }
    // Offers four values from the asked item on, each ten times its index, with text "sel", and
    // never marks a last one. From item 2 this gives 20, 30, 40 and 50. A single-text request
    // takes the first value and refuses the second. An all-texts request takes all four and then
    // waits for its time-out.
    bool AnswerSelectorTexts(Task* task) override
    {
        // A lookup that would go on: a single-text request ends after the first.
        for (uint16_t v = task->GetItem(); v < task->GetItem() + 4; ++v) {
            const int result = task->CompleteSelectorText(uint16_t(v * 10), ZVNS::UTF8String("sel"), false);
            listResults.push_back(result);
            if (result != Task::kCompleteTaken)
                break;
        }
        return true;
    }

    // One recorded call of AnswerParameterInfo: the input it was asked about and the mode it was
    // given.
    struct Ask {
        uint16_t input;
        uint32_t mode;
    };
    std::vector<Ask> parameterAsks;
    // With 0xFFFF, no input answers until a test names one.
    uint16_t parameterInput = 0xFFFF;
    // -1 means the matching completion was never tried.
    int wrongCompletion = -1;
    int completion = -1;
    // With 0, the loop in AnswerIndexListTexts offers no text at all.
    uint16_t listLength = 0;
    bool leavePending = false;
    // Accumulates across lookups until a test clears it.
    std::vector<int> listResults;
};

// Engine 1 hosts the answering device "Box" and the scripted core. Requests are built for the
// asker's device and delivered through the rig.
class DeviceInfoAnswerTest : public ZTest::ServiceAnswerTest {
protected:
    DeviceInfoAnswerTest()
        : ServiceAnswerTest([](ZVG::CThreadManager* threads) -> CVESKCore* {
              return new ScriptedCore(ZTest::EngineNetworkRig::kMode, threads, kEngineSectionsMaker);
          })
    {
    }

    // The answering device: a plain device of its own (the root device carries the engine's own
    // ports), declared so that requests reach it.
    void SetUp() override
    {
        ServiceAnswerTest::SetUp();
        // The name "Box" is what the name and information-item tests expect back.
        device = Core(1).CreateLocalDevice(40, 0x4000, kIdentityPolicyFixed, false, 0, ZVNS::UTF8String("Box"));
        ASSERT_NE(device, nullptr);
        // The new device becomes reachable only after it is declared again and the fake network
        // manager lists it. The wait below advances the rig until that happens, or fails SetUp.
        Core(1).RedeclareLocalDevices();
        ZTest::FakeNetworkManager::DeviceEntry entry;
        ASSERT_TRUE(rig.AdvanceUntil([&] { return rig.manager.FindDevice(device->GetID(), entry); }, 1000));
        // Discards the declaration traffic of both engines, so that later TakeSentWith calls see
        // only replies.
        TakeSent(0);
        TakeSent(1);
    }
    CLocalDevice* Answerer() { return device; }
    ScriptedCore& Answering() { return static_cast<ScriptedCore&>(Core(1)); }

    CLocalDevice* device = nullptr;

    // Mirrors the arguments of BuildSM_GetDeviceInfoRequest. Unset fields and selector shorts stay
    // zero.
    struct Request {
        uint16_t request = 0;
        uint16_t operand1 = 0;
        uint16_t operand2 = 0;
        uint16_t operand3 = 0;
        uint16_t operand4 = 0;
        uint16_t selectorA[5] = {};
        uint16_t selectorB[4] = {};
        uint16_t selectorC[3] = {};
    };

    // Sends the request to the answering root device and answers its replies so far.
    std::vector<std::unique_ptr<ZVG::CPacket>> Ask(const Request& r, uint16_t transactionId = 0x4242)
    {
        // Ask returns only the replies engine 1 has sent by the time SendFromAsker returns. A
        // lookup that is still pending therefore yields an empty vector, and its reply must be
        // collected after the rig advances.
        ZVG::CPacket frame;
        // A null result means the request frame could not be built.
        EXPECT_NE(frame.BuildSM_GetDeviceInfoRequest(Asker()->GetID(), Answerer()->GetID(), transactionId, r.request,
                                                     r.operand1, r.operand2, r.operand3, r.operand4, r.selectorA,
                                                     r.selectorB, r.selectorC),
                  nullptr);
        SendFromAsker(frame);
        return TakeSentWith<Reply>(1);
    }
    // The one reply the request got.
    std::unique_ptr<ZVG::CPacket> AskOne(const Request& r)
    {
        auto replies = Ask(r);
        EXPECT_EQ(replies.size(), 1u) << "request 0x" << std::hex << r.request;
        // A null return lets the caller's ASSERT_NE stop the test when no reply came.
        return replies.empty() ? nullptr : std::move(replies[0]);
    }
    // Dereferences the first Reply message in the frame without a check, so it is only used on
    // frames taken by TakeSentWith<Reply>.
    static const Reply& R(const std::unique_ptr<ZVG::CPacket>& frame) { return *ZTest::FirstMessage<Reply>(*frame); }

    Output* AddOutput(uint32_t flags, const char* name, uint64_t type = 0)
    {
        // Only the type of the section is set; the rest of the SectionID keeps its defaults.
        ZVNS::SectionID section;
        section.type = type;
        return Answerer()->CreateOutput(flags, ZVNS::UTF8String(name), section);
    }
    Input* AddInput(uint32_t flags, const char* name, uint64_t type = 0)
    {
        ZVNS::SectionID section;
        section.type = type;
        return Answerer()->CreateInput(flags, ZVNS::UTF8String(name), section);
    }
};

// A non-default transaction id proves that the reply echoes the request's id rather than a fixed
// one. The reply must come from the answering device and go to the asker alone.
TEST_F(DeviceInfoAnswerTest, TheReplyGoesBackToTheAskerWithTheRequestsTransactionId)
{
    Request r;
    r.request = Task::kRequestName;
    r.operand1 = CLocalDevice::kNameCreation;
    auto replies = Ask(r, 0x1234);
    ASSERT_EQ(replies.size(), 1u);
    const Reply& reply = R(replies[0]);
    EXPECT_EQ(reply.transactionId, 0x1234);
    EXPECT_EQ(replies[0]->GetSource().device, Answerer()->GetID());
    ASSERT_EQ(replies[0]->GetDestinations().GetCount(), 1u);
    EXPECT_EQ(replies[0]->GetDestinations().GetAt(0).device, Asker()->GetID());
    EXPECT_EQ(reply.GetContents(), Reply::kContents00020101);
    // The asked name kind comes back in the first short, ahead of the name text.
    EXPECT_EQ(reply.shorts[0], CLocalDevice::kNameCreation);
    EXPECT_EQ(Text(reply.GetTextA()), "Box");
}

// Every identity case shares one reply layout. Only text A varies with the asked port, and text B
// carries the application name in brackets.
TEST_F(DeviceInfoAnswerTest, IdentityAnswersCarryFlagsGroupsAndThePortsFullName)
{
    AddOutput(0, "Out");
    AddInput(0, "In");
    Core(1).SetApplicationName(ZVNS::UTF8String("Synth"));
    // Read after both ports exist, so the expected port names are built from the same full name
    // the device reports.
    const std::string full = Text(device->GetFullName());

    struct Case {
        uint16_t port;
        uint16_t of;
        std::string text;
    };
    // Port 0 of kind device gives the display name. Port 7 has no input, so only the full name and
    // a slash are returned. An unknown kind (9) gives an empty text but still the same reply
    // layout.
    const Case cases[] = {
        {0, Task::kIdentityOfDevice, Text(device->GetNameText(CLocalDevice::kNameDisplay))},
        {0, Task::kIdentityOfOutput, full + "/Out"},
        {0, Task::kIdentityOfInput, full + "/In"},
        {7, Task::kIdentityOfInput, full + "/"}, // no such input
        {0, 9, ""},
    };
    for (const Case& c : cases) {
        Request r;
        r.request = Task::kRequestIdentity;
        r.operand1 = c.port;
        r.operand2 = c.of;
        auto frame = AskOne(r);
        ASSERT_NE(frame, nullptr);
        const Reply& reply = R(frame);
        EXPECT_EQ(reply.GetContents(), Reply::kContents0001F302);
        EXPECT_EQ(Text(reply.GetTextA()), c.text) << c.port << "/" << c.of;
        EXPECT_EQ(Text(reply.GetTextB()), " [Synth]");
        EXPECT_TRUE(reply.deviceA.IsNull());
        EXPECT_EQ(reply.numbers[0], Core(1).GetGroups());
        EXPECT_EQ(reply.numbers[3], device->GetFlags());
        EXPECT_EQ(reply.numbers[6], device->GetAggregateFlags());
        EXPECT_EQ(reply.numbers[7], device->GetOptions());
    }
}

// Two inputs and two outputs, each with a distinct flag and section type. Only type 0x8 has a
// section name, so only O1 reports "Strings" as text B.
TEST_F(DeviceInfoAnswerTest, InputAndOutputWalksAnswerTheirPortOrAnEmptyReply)
{
    AddInput(0x10, "I0", 0x5);
    AddInput(0x20, "I1", 0x6);
    AddOutput(0x40, "O0", 0x7);
    AddOutput(0x80, "O1", 0x8);
    ZVNS::SectionID named;
    named.type = 0x8;
    Answerer()->SetSectionName(named, ZVNS::UTF8String("Strings"));

    struct Case {
        uint16_t request;
        uint16_t index;
        const char* name; // null: empty reply
    };
    // "Next" from the last index and "Previous" from the first answer with an empty reply, as do
    // exact indices past the end; 0x8001 also finds nothing.
    const Case cases[] = {
        {Task::kRequestInputFirst, 0, "I0"},     {Task::kRequestInputNext, 0, "I1"},
        {Task::kRequestInputNext, 1, nullptr},   {Task::kRequestInputPrevious, 1, "I0"},
        {Task::kRequestInputLast, 0, "I1"},      {Task::kRequestInputExact, 1, "I1"},
        {Task::kRequestInputExact, 5, nullptr},  {Task::kRequestInputExact, 0x8001, nullptr},
        {Task::kRequestOutputFirst, 0, "O0"},    {Task::kRequestOutputNext, 0, "O1"},
        {Task::kRequestOutputPrevious, 0, nullptr}, {Task::kRequestOutputLast, 0, "O1"},
        {Task::kRequestOutputExact, 0, "O0"},    {Task::kRequestOutputExact, 2, nullptr},
    };
    ASSERT_FALSE(Text(ZVG::GetOSName()).empty());
    for (const Case& c : cases) {
        Request r;
        r.request = c.request;
        r.operand2 = c.index;
        auto frame = AskOne(r);
        ASSERT_NE(frame, nullptr);
        const Reply& reply = R(frame);
        // Output replies carry the port flags in numbers[2] and the section name; input replies
        // carry the flags in numbers[1] and have a different layout.
        const bool output = c.request == Task::kRequestOutputFirst || c.request == Task::kRequestOutputNext ||
                            c.request == Task::kRequestOutputPrevious || c.request == Task::kRequestOutputLast ||
                            c.request == Task::kRequestOutputExact;
        if (!c.name) {
            EXPECT_EQ(reply.GetContents(), 0u) << std::hex << c.request << " " << c.index;
            continue;
        }
        EXPECT_EQ(Text(reply.GetTextA()), c.name) << std::hex << c.request << " " << c.index;
        // The port index is read from the name's second character: "I1" and "O1" are index 1, "I0"
        // and "O0" are index 0.
        const bool second = c.name[1] == '1';
        EXPECT_EQ(reply.shorts[0], second ? 1 : 0);
        if (output) {
            EXPECT_EQ(reply.GetContents(), Reply::kContents10024303);
            EXPECT_EQ(reply.numbers[2], second ? 0x80u : 0x40u);
            EXPECT_EQ(reply.selectorA[0], second ? 0x8 : 0x7);
            EXPECT_EQ(Text(reply.GetTextB()), second ? "Strings" : "");
        } else {
            EXPECT_EQ(reply.GetContents(), Reply::kContents10022104);
            EXPECT_EQ(reply.numbers[1], second ? 0x20u : 0x10u);
            EXPECT_EQ(reply.selectorA[0], second ? 0x6 : 0x5);
        }
    }
}

// Two ordinary destinations and one recording destination on the same output. The two are asked
// through separate requests, each counted from zero.
TEST_F(DeviceInfoAnswerTest, DestinationQueriesAnswerTheNthEntryOrNothingBeyondTheCount)
{
    Output* output = AddOutput(0, "O");
    ASSERT_NE(output, nullptr);
    const ZVNS::Endpoint first(Asker()->GetID(), 3);
    const ZVNS::Endpoint second(Asker()->GetID(), 4);
    const ZVNS::Endpoint recorder(Asker()->GetID(), 9);
    ASSERT_EQ(output->AddDestination(first), kResultOK);
    ASSERT_EQ(output->AddDestination(second), kResultOK);
    ASSERT_EQ(output->AddRecordingDestination(recorder), kResultOK);
    // Pumps the rig and then discards what engine 1 sent for the new destinations, so Ask sees
    // only replies.
    rig.Pump();
    TakeSent(1);

    struct Case {
        uint16_t request;
        uint16_t n;
        uint16_t port; // 0: empty reply
    };
    // The recording destination is entry 0 of its own list even though it was added third. Asking
    // past either count (2 and 1) gives an empty reply.
    const Case cases[] = {{Task::kRequestDestination, 0, 3},
                          {Task::kRequestDestination, 1, 4},
                          {Task::kRequestDestination, 2, 0},
                          {Task::kRequestRecordingDestination, 0, 9},
                          {Task::kRequestRecordingDestination, 1, 0}};
    for (const Case& c : cases) {
        Request r;
        r.request = c.request;
        r.operand2 = output->GetIndex();
        r.operand3 = c.n;
        auto frame = AskOne(r);
        ASSERT_NE(frame, nullptr);
        const Reply& reply = R(frame);
        if (c.port == 0) {
            EXPECT_EQ(reply.GetContents(), 0u);
            continue;
        }
        EXPECT_EQ(reply.GetContents(), Reply::kContents001E1005);
        EXPECT_EQ(reply.deviceA, Asker()->GetID());
        EXPECT_EQ(reply.shorts[0], output->GetIndex());
        // The reply echoes the output index and the entry number, then names the destination's
        // port.
        EXPECT_EQ(reply.shorts[1], c.n);
        EXPECT_EQ(reply.shorts[2], c.port);
    }
}

// Two inputs and a property under key 300 give the device items of each kind that the cases ask
// for.
TEST_F(DeviceInfoAnswerTest, InformationItemsAnswerTextsNumbersAndProperties)
{
    AddInput(0, "a");
    AddInput(0, "b");
    ASSERT_EQ(Answerer()->SetProperty(300, ZVNS::UTF8String("colour")), kResultOK);

    struct Case {
        uint16_t request;
        uint16_t key;
        uint16_t mode;
        uint32_t contents;
        uint16_t answeredKey;
        std::string text;
        uint32_t number;
    };
    // kInfoFirst from key 0 answers key 1, and kInfoNext from key 6 answers key 128. A key that
    // was never set (301) gives contents 0.
    const Case cases[] = {
        {Task::kRequestInfoItem, 0, CLocalDevice::kInfoFirst, Task::kContentsTextProperty, 1, "", 0},
        {Task::kRequestInfoItem, 4, CLocalDevice::kInfoByKey, Task::kContentsTextProperty, 4, "Box", 0},
        {Task::kRequestInfoItem, 6, CLocalDevice::kInfoNext, Task::kContentsNumericProperty, 128, "", 2},
        {Task::kRequestInfoItemByKey, 128, 0, Task::kContentsNumericProperty, 128, "", 2},
        // The system's name, as remote views show it.
        {Task::kRequestInfoItemByKey, 6, 0, Task::kContentsTextProperty, 6, Text(ZVG::GetOSName()), 0},
        {Task::kRequestInfoItemByKey, 300, 0, Task::kContentsTextProperty, 300, "colour", 0},
        {Task::kRequestInfoItemByKey, 301, 0, 0, 0, "", 0},
    };
    for (const Case& c : cases) {
        Request r;
        r.request = c.request;
        r.operand1 = c.key;
        r.operand2 = c.mode;
        auto frame = AskOne(r);
        ASSERT_NE(frame, nullptr);
        const Reply& reply = R(frame);
        EXPECT_EQ(reply.GetContents(), c.contents) << c.key;
        if (c.contents == 0)
            continue;
        EXPECT_EQ(reply.shorts[0], c.answeredKey);
        if (c.contents == Task::kContentsNumericProperty) {
            EXPECT_EQ(reply.value64[0], c.number);
            EXPECT_EQ(reply.value64[1], 0u);
        } else if (!c.text.empty()) {
            EXPECT_EQ(Text(reply.GetTextA()), c.text);
        }
    }
}

// Each of these gets its reply at once, inside Ask. No parameter ask was recorded, so the scripted
// service was never consulted for the missing port 0.
TEST_F(DeviceInfoAnswerTest, AnUnknownRequestOrAMissingLookupIsAnsweredAtOnceEmpty)
{
    for (uint16_t code : {uint16_t(0x9999), Task::kRequestControllerFirst, Task::kRequestValueEntry,
                          Task::kRequestParameterFirst}) {
        Request r;
        r.request = code;
        r.operand1 = 0; // no input or output 0 exists
        auto frame = AskOne(r);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(R(frame).GetContents(), 0u) << std::hex << code;
    }
    EXPECT_TRUE(Answering().parameterAsks.empty());
}

TEST_F(DeviceInfoAnswerTest, LastParameterOfAnyInputAsksTheMatchingInputsInOrderUntilOneAnswers)
{
    // The inputs get indices 0 to 3 in creation order. The filter below matches the type of inputs
    // 1 and 3.
    AddInput(0, "wrong type", 0x1000000000000001ull);
    AddInput(0, "no parameters", 0x2000000000000001ull);
    AddInput(0, "answers", 0x2000000000000003ull);
    AddInput(0, "not asked", 0x2000000000000001ull);
    Answering().parameterInput = 2;

    Request r;
    r.request = Task::kRequestParameterLast;
    r.operand1 = Task::kAnyPort;
    ZVNS::SectionID filter;
    filter.type = 0x2000000000000001ull;
    Task::SectionToSelector(filter, r.selectorA);
    auto frame = AskOne(r);
    ASSERT_NE(frame, nullptr);

    // Input 0 is skipped. Input 2 is asked although its type differs from the filter in its low
    // bits, and input 3 is never reached, because input 2 answered. Input 1 returned false, so the
    // search moved on.
    ASSERT_EQ(Answering().parameterAsks.size(), 2u);
    EXPECT_EQ(Answering().parameterAsks[0].input, 1);
    EXPECT_EQ(Answering().parameterAsks[1].input, 2);
    EXPECT_EQ(Answering().parameterAsks[1].mode, Task::kModeLast);
    EXPECT_EQ(Answering().wrongCompletion, Task::kCompleteNotServed);
    EXPECT_EQ(Answering().completion, Task::kCompleteTaken);

    const Reply& reply = R(frame);
    EXPECT_EQ(reply.GetContents(), Reply::kContents187E0119);
    EXPECT_EQ(Text(reply.GetTextA()), "Cutoff");
    // Section: typeLow, typeHigh, index; parameter: input index, kind, number, item.
    EXPECT_EQ(std::vector<uint16_t>(reply.selectorA, reply.selectorA + 5), (std::vector<uint16_t>{0x11, 0, 0x22, 0, 0}));
    // Input index 2, kind 2, number 3, item 0: the ParameterID completed in AnswerParameterInfo.
    EXPECT_EQ(std::vector<uint16_t>(reply.selectorB, reply.selectorB + 4), (std::vector<uint16_t>{2, 2, 3, 0}));
    // The selector-item list's id travels in the last short.
    EXPECT_EQ(std::vector<uint16_t>(reply.shorts, reply.shorts + 6), (std::vector<uint16_t>{10, 11, 13, 14, 15, 12}));
}

// The reply must stop growing at kMaxListReplySize. The count bounds leave room for any exact
// cut-off between 10 and 300 texts.
TEST_F(DeviceInfoAnswerTest, AllTextsOfALongListAreCutAtTheReplyLimit)
{
    Answering().listLength = 300;
    Request r;
    r.request = Task::kRequestIndexListTexts;
    r.operand1 = 7; // list id
    r.operand2 = 0; // from the first item
    auto frame = AskOne(r);
    ASSERT_NE(frame, nullptr);
    const Reply& reply = R(frame);
    EXPECT_EQ(reply.GetContents(), Reply::kContentsTextList);
    EXPECT_EQ(reply.shorts[0], 7);
    EXPECT_EQ(reply.shorts[1], 0);
    const uint16_t count = reply.GetTextCount();
    ASSERT_GT(count, 10);
    ASSERT_LT(count, 300);
    EXPECT_LE(reply.GetSize(), Reply::kMaxListReplySize);
    // The last text matching its own index shows that the texts start at item 0 with no gaps.
    EXPECT_EQ(Text(reply.GetTextAt(uint16_t(count - 1))), "item " + std::to_string(count - 1));
    // Every text that fitted was taken; the first refused one ended the lookup with 8.
    const auto& results = Answering().listResults;
    ASSERT_EQ(results.size(), size_t(count) + 1);
    EXPECT_EQ(results.back(), Task::kCompleteFull);

    // A short list ends with its last item.
    Answering().listResults.clear();
    Answering().listLength = 3;
    // Starting at item 1 of three, the reply holds items 1 and 2, and the starting item is echoed
    // in shorts[1].
    r.operand2 = 1;
    frame = AskOne(r);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(R(frame).GetTextCount(), 2);
    EXPECT_EQ(R(frame).shorts[1], 1);
    EXPECT_EQ(Answering().listResults, (std::vector<int>{0, 0}));

    // One text.
    r.request = Task::kRequestIndexListText;
    Answering().listResults.clear();
    frame = AskOne(r);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(R(frame).GetContents(), Reply::kContents00060121);
    EXPECT_EQ(Text(R(frame).GetTextA()), "item 1");
    EXPECT_EQ(Answering().listResults, (std::vector<int>{0, Task::kCompleteNotServed}));
}

TEST_F(DeviceInfoAnswerTest, SelectorTextsAnswerOneValueOrPairsFromTheAskedValueOn)
{
    Request r;
    r.request = Task::kRequestSelectorText;
    r.operand1 = 2; // value
    r.operand4 = 9; // list id
    auto frame = AskOne(r);
    ASSERT_NE(frame, nullptr);
    const Reply& one = R(frame);
    EXPECT_EQ(one.GetContents(), Reply::kContents000E011F);
    // The asked value 2, the completed value 20, and list id 9.
    EXPECT_EQ(std::vector<uint16_t>(one.shorts, one.shorts + 3), (std::vector<uint16_t>{2, 20, 9}));
    // The lookup would have gone on: its second completion is not served.
    EXPECT_EQ(Answering().listResults, (std::vector<int>{0, Task::kCompleteNotServed}));

    // All texts: the lookup never marks a last item, so the reply leaves at the time-out with
    // the pairs it holds.
    Answering().listResults.clear();
    r.request = Task::kRequestSelectorTexts;
    // No reply until the time-out, because no completion marked a last item.
    EXPECT_TRUE(Ask(r).empty());
    rig.Advance(Task::kAnswerTimeoutMs + 200);
    auto late = TakeSentWith<Reply>(1);
    ASSERT_EQ(late.size(), 1u);
    const Reply& pairs = R(late[0]);
    EXPECT_EQ(pairs.GetContents(), Reply::kContentsIndexedTextList);
    EXPECT_EQ(pairs.shorts[0], 9);
    EXPECT_EQ(pairs.shorts[1], 2);
    // Four pairs were taken from item 2 on, so the indices run from 20 to 50.
    ASSERT_EQ(pairs.GetIndexCount(), 4);
    EXPECT_EQ(pairs.GetIndexAt(0), 20);
    EXPECT_EQ(pairs.GetIndexAt(3), 50);
}

// Only time ends this lookup. The checks bracket the time-out on both sides and then make sure the
// empty reply is not repeated.
TEST_F(DeviceInfoAnswerTest, ALookupThatNeverCompletesIsAnsweredEmptyOnceAfterItsTimeOut)
{
    Answering().leavePending = true;
    Request r;
    r.request = Task::kRequestIndexListTexts;
    EXPECT_TRUE(Ask(r).empty());
    // 100 before the time-out, nothing may be sent yet.
    rig.Advance(Task::kAnswerTimeoutMs - 100);
    EXPECT_TRUE(TakeSentWith<Reply>(1).empty());
    // Now 300 past the time-out. The one empty reply must still carry Ask's default transaction
    // id, 0x4242.
    rig.Advance(400);
    auto replies = TakeSentWith<Reply>(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(R(replies[0]).GetContents(), 0u);
    EXPECT_EQ(R(replies[0]).transactionId, 0x4242);
    rig.Advance(3000);
    EXPECT_TRUE(TakeSentWith<Reply>(1).empty()) << "the reply goes out once";
}

} // namespace

namespace {

// With the engine's own parameter service answering: first and last parameter of an input.
class DeviceInfoParameterTest : public ZTest::ServiceAnswerTest {
protected:
    // Uses the engine's own core, not the scripted one. The device "Amp" gets one input with three
    // parameters numbered 1 to 3; the first two are value parameters and the third is a Kind4
    // parameter.
    void SetUp() override
    {
        ServiceAnswerTest::SetUp();
        device = Core(1).CreateLocalDevice(41, 0x4100, kIdentityPolicyFixed, false, 0, ZVNS::UTF8String("Amp"));
        ASSERT_NE(device, nullptr);
        Core(1).RedeclareLocalDevices();
        ZTest::FakeNetworkManager::DeviceEntry entry;
        ASSERT_TRUE(rig.AdvanceUntil([&] { return rig.manager.FindDevice(device->GetID(), entry); }, 1000));
        input = device->CreateInput(0, ZVNS::UTF8String("in"), ZVNS::SectionID());
        ASSERT_NE(input, nullptr);
        ASSERT_NE(input->CreateValueParameter(ZVNS::UTF8String("Level"), 1, nullptr, 1, 2, 3), nullptr);
        ASSERT_NE(input->CreateValueParameter(ZVNS::UTF8String("Gain"), 2, nullptr, 4, 5, 6), nullptr);
        ASSERT_NE(input->CreateKind4Parameter(ZVNS::UTF8String("Label"), 3, nullptr, 7, 8, 9), nullptr);
        // Discards what engine 1 sent while the input and its parameters were created.
        TakeSent(1);
    }
    // Uses transaction id 9 and filters on the input's own section, so that input always matches.
    // The returned pointer points into replies and is only valid until the next call.
    const Reply* AskParameter(uint16_t request, uint16_t inputIndex)
    {
        ZVG::CPacket frame;
        // The filter of the input's own port type.
        uint16_t filter[5];
        // Turns the input's section into the five selector shorts the request carries.
        Task::SectionToSelector(input->GetSection(), filter);
        const uint16_t none4[4] = {};
        const uint16_t none3[3] = {};
        EXPECT_NE(frame.BuildSM_GetDeviceInfoRequest(Asker()->GetID(), device->GetID(), 9, request, inputIndex, 0, 0,
                                                     0, filter, none4, none3),
                  nullptr);
        SendFromAsker(frame);
        replies = TakeSentWith<Reply>(1);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? nullptr : ZTest::FirstMessage<Reply>(*replies[0]);
    }

    CLocalDevice* device = nullptr;
    Input* input = nullptr;
    std::vector<std::unique_ptr<ZVG::CPacket>> replies;
};

// The last parameter is "Label", which is reported as kind text with number 3. It has its own
// contents layout, different from that of the first parameter, the value parameter "Level".
TEST_F(DeviceInfoParameterTest, TheLastOfThreeParametersAnswersInTheFormOfItsKind)
{
    const Reply* last = AskParameter(Task::kRequestParameterLast, input->GetIndex());
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->GetContents(), Reply::kContents181E011A);
    EXPECT_EQ(Text(last->GetTextA()), "Label");
    EXPECT_EQ(last->selectorB[0], input->GetIndex());
    EXPECT_EQ(last->selectorB[1], CParameter::kKindText);
    EXPECT_EQ(last->selectorB[2], 3);

    // kAnyPort finds the same last parameter through the filter, because only one input exists.
    const Reply* anyInput = AskParameter(Task::kRequestParameterLast, Task::kAnyPort);
    ASSERT_NE(anyInput, nullptr);
    EXPECT_EQ(Text(anyInput->GetTextA()), "Label");

    const Reply* first = AskParameter(Task::kRequestParameterFirst, input->GetIndex());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetContents(), Reply::kContents187E0F18);
    EXPECT_EQ(Text(first->GetTextA()), "Level");
}

} // namespace
